// Public-key pinning: the check itself on certificate bytes, and through real TLS handshakes.
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include "net/http.h"
#include "net/pins.h"
#include "support/https_server.h"

using namespace ef;

namespace {

std::string derOf(const std::string& pem) {
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    X509_free(x);
    return out;
}

std::string rotation(const std::string& names) {
    return "tls: connection claiming " + names +
           " presented no pinned certificate (pin rotation required — see tools/tls_pins)";
}

const std::string kOtherPin = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

}  // namespace

TEST(SpkiPin, IsBase64OfTheKeyDigest) {
    const auto& pki = test::TestPki::get();
    EXPECT_EQ(pki.caPin.size(), 44u);
    EXPECT_EQ(pki.caPin.back(), '=');
    auto viaDer = net::spkiPinOfDer(derOf(pki.caPem));
    ASSERT_TRUE(viaDer);
    EXPECT_EQ(*viaDer, pki.caPin);
    EXPECT_NE(pki.caPin, pki.intermediatePin);
    EXPECT_FALSE(net::spkiPinOfDer("not a certificate"));
}

TEST(SpkiVerify, ChecksTheCertificatesAsPresented) {
    const auto& pki = test::TestPki::get();
    test::HttpsServer::Options o;
    o.dnsNames = {"localhost", "pinned-b.test", "pinned-a.test", "pinned-a.test", "*.wild.test"};
    test::HttpsServer srv(o);
    std::string leaf = derOf(srv.leafPem());
    std::string inter = derOf(pki.intermediatePem);
    std::string garbage = "\x30\x03\x02\x01";

    net::PinTable pins{{"pinned-a.test", {kOtherPin, pki.intermediatePin}}, {"pinned-b.test", {srv.leafPin()}}};
    struct Case {
        const char* name;
        std::vector<std::string> chain;
        net::PinTable pins;
        std::string error;  // "" = accepted
    } cases[] = {
        {"empty chain", {}, pins, "tls: empty certificate chain from pinned peer"},
        {"leaf pin of one claimed name", {leaf}, pins, ""},
        {"intermediate pin when sent", {leaf, inter}, {{"pinned-a.test", {pki.intermediatePin}}}, ""},
        {"intermediate pin, leaf alone", {leaf}, {{"pinned-a.test", {pki.intermediatePin}}}, rotation("pinned-a.test")},
        {"no claimed name", {leaf}, {{"other.test", {kOtherPin}}}, ""},
        {"wildcard entries do not claim", {leaf}, {{"x.wild.test", {kOtherPin}}}, ""},
        {"names are exact text", {leaf}, {{"PINNED-A.test", {kOtherPin}}}, ""},
        {"two names, sorted, none matching", {leaf, inter},
         {{"pinned-a.test", {kOtherPin}}, {"pinned-b.test", {kOtherPin}}}, rotation("pinned-a.test, pinned-b.test")},
        {"unparsable intermediate skipped", {leaf, garbage, inter}, {{"pinned-a.test", {pki.intermediatePin}}}, ""},
        {"root pin when the root is sent", {leaf, inter, derOf(pki.caPem)}, {{"pinned-b.test", {pki.caPin}}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = net::spkiVerify(c.chain, c.pins);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error().message();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
        }
    }

    auto bad = net::spkiVerify({garbage, leaf, inter}, pins);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message().rfind("tls: parsing leaf certificate: ", 0), 0u) << bad.error().message();
    ASSERT_NE(bad.error().cause(), nullptr);
}

TEST(PinTable, ReadsTheBuildSettingForm) {
    auto t = net::parsePinTable(" a.example=P1=,P2= b.example=P3=  ");
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t["a.example"], (std::vector<std::string>{"P1=", "P2="}));
    EXPECT_EQ(t["b.example"], (std::vector<std::string>{"P3="}));
    EXPECT_TRUE(net::parsePinTable("").empty());
}

// Through real handshakes: the hook's message reaches the caller's error.
class PinnedTransport : public ::testing::Test {
protected:
    static test::HttpsServer::Options opts(bool sendIntermediate) {
        test::HttpsServer::Options o;
        o.dnsNames = {"localhost", "pinned-a.test", "pinned-b.test"};
        o.sendIntermediate = sendIntermediate;
        return o;
    }
    Result<std::string> fetchWith(test::HttpsServer& srv, net::PinTable pins, bool trustIntermediate = false) {
        srv.server().Get("/doc", [](const httplib::Request&, httplib::Response& res) { res.set_content("doc", "text/plain"); });
        auto cfg = srv.transportConfig();
        cfg.pins = std::move(pins);
        if (trustIntermediate) cfg.extraCaPem += test::TestPki::get().intermediatePem;
        net::configureTransport(cfg);
        return net::fetchBytes(net::httpClient, srv.url("/doc"));
    }
};

TEST_F(PinnedTransport, LeafPinPasses) {
    test::HttpsServer srv(opts(true));
    auto r = fetchWith(srv, {{"pinned-a.test", {kOtherPin, srv.leafPin()}}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "doc");
}

TEST_F(PinnedTransport, IntermediatePinPassesOnlyWhenSent) {
    const auto& pki = test::TestPki::get();
    {
        test::HttpsServer srv(opts(true));
        auto r = fetchWith(srv, {{"pinned-b.test", {pki.intermediatePin}}});
        ASSERT_TRUE(r) << r.error().message();
    }
    {
        // The client knows the intermediate, so standard verification passes; the pin sees the leaf alone.
        test::HttpsServer srv(opts(false));
        auto r = fetchWith(srv, {{"pinned-b.test", {pki.intermediatePin}}}, true);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message().find(rotation("pinned-b.test")), std::string::npos) << r.error().message();
        EXPECT_TRUE(r.error().is(ErrorKind::Tls));
    }
}

TEST_F(PinnedTransport, FailureNamesEveryClaimedHostAndIsNotCached) {
    test::HttpsServer srv(opts(true));
    net::PinTable pins{{"pinned-b.test", {kOtherPin}}, {"pinned-a.test", {kOtherPin}}};
    auto r = fetchWith(srv, pins);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "GET \"" + srv.url("/doc") + "\": " + rotation("pinned-a.test, pinned-b.test"));
    long before = srv.handshakes();
    auto again = net::fetchBytes(net::httpClient, srv.url("/doc"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), r.error().message());
    // The server never completes a handshake that the client refused; no connection was kept.
    EXPECT_EQ(srv.handshakes(), before);
}

TEST_F(PinnedTransport, UnpinnedHostsPassOnStandardVerification) {
    test::HttpsServer srv;
    auto r = fetchWith(srv, {{"pinned-a.test", {kOtherPin}}});
    ASSERT_TRUE(r) << r.error().message();
}

TEST_F(PinnedTransport, StandardVerificationComesFirst) {
    test::HttpsServer srv(opts(true));
    srv.server().Get("/doc", [](const httplib::Request&, httplib::Response& res) { res.set_content("doc", "text/plain"); });
    auto cfg = srv.transportConfig();
    cfg.extraCaPem.clear();  // the test CA is unknown to the system store
    cfg.pins = {{"pinned-a.test", {kOtherPin}}};
    net::configureTransport(cfg);
    auto r = net::fetchBytes(net::httpClient, srv.url("/doc"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().find("pin rotation"), std::string::npos) << r.error().message();
    EXPECT_TRUE(r.error().is(ErrorKind::Tls)) << r.error().message();
}
