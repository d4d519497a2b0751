// Windows keeps its trust anchors in the system's certificate store: a server whose CA is one of them is
// trusted with no extra anchor, and one whose CA is not stays refused.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <winsock2.h>  // before <windows.h>, as the test server's header wants it
#include <windows.h>
#include <wincrypt.h>

#include "net/http.h"
#include "support/https_server.h"

using namespace ef;

namespace {

// A certificate in the machine's root store for the length of a test (the machine's store: adding to the
// user's one asks the user first).
class RootStoreEntry {
public:
    explicit RootStoreEntry(X509* cert) {
        store_ = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
        if (!store_) {
            error_ = ::GetLastError();
            return;
        }
        unsigned char* der = nullptr;
        int len = i2d_X509(cert, &der);
        if (!::CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der, static_cast<DWORD>(len),
                                                CERT_STORE_ADD_REPLACE_EXISTING, &added_))
            error_ = ::GetLastError();
        OPENSSL_free(der);
    }
    ~RootStoreEntry() {
        if (added_) ::CertDeleteCertificateFromStore(added_);  // frees the context too
        if (store_) ::CertCloseStore(store_, 0);
    }
    RootStoreEntry(const RootStoreEntry&) = delete;
    RootStoreEntry& operator=(const RootStoreEntry&) = delete;
    bool added() const { return added_ != nullptr; }
    DWORD error() const { return error_; }

private:
    HCERTSTORE store_ = nullptr;
    PCCERT_CONTEXT added_ = nullptr;
    DWORD error_ = 0;
};

}  // namespace

TEST(WindowsTrustStore, AnchorsOfTheSystemStoreAreTrusted) {
    test::HttpsServer srv;
    srv.server().Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    net::TransportConfig cfg = srv.transportConfig();
    cfg.extraCaPem.clear();  // only the system's anchors

    net::configureTransport(cfg);
    auto before = net::fetchBytes(net::httpClient, srv.url("/ok"));
    EXPECT_FALSE(before) << "trusted a CA that is in no store";
    if (::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version"))
        GTEST_SKIP() << "wine's root store is the build machine's certificate bundle: an anchor added to the "
                        "system store does not show in it";

    {
        RootStoreEntry entry(test::TestPki::get().ca);
        if (entry.error() == ERROR_ACCESS_DENIED)
            GTEST_SKIP() << "adding a trust anchor to the machine's root store needs administrator rights";
        ASSERT_TRUE(entry.added()) << "cannot add the test CA to the root store: error " << entry.error();
        net::configureTransport(cfg);
        auto trusted = net::fetchBytes(net::httpClient, srv.url("/ok"));
        ASSERT_TRUE(trusted) << trusted.error().message();
        EXPECT_EQ(*trusted, "ok");
    }

    // Gone from the store, it is refused again (on a new transport, which reads the store afresh).
    net::configureTransport(cfg);
    auto after = net::fetchBytes(net::httpClient, srv.url("/ok"));
    EXPECT_FALSE(after);
    net::configureTransport(net::TransportConfig{});
}
