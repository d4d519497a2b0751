#include "support/https_server.h"

#include <chrono>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "net/pins.h"

namespace ef::test {

namespace {

EVP_PKEY* newKey() {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    if (!k) throw std::runtime_error("key generation failed");
    return k;
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The values "hash" and "keyid:always" are worked out from these two certificates, so the
    // subject must already hold its public key and the issuer its key identifier.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) throw std::runtime_error("bad extension " + value);
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
}

// issuer == nullptr makes a self-signed certificate.
X509* makeCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool isCa,
               const std::string& san) {
    X509* x = X509_new();
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(x, 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    // With the top bit clear the serial fits in eight bytes; a first byte of 0x80 or more would
    // need a zero byte in front to stay positive in DER.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
    BN_free(bn);
    // Valid from an hour ago, so a clock that runs slightly behind still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 7 * 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Emberfield Test"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                               0);
    // The name is copied here, so a self-signed certificate must have its subject filled in first.
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    X509* iss = issuer ? issuer : x;
    if (isCa) {
        addExt(x, iss, NID_basic_constraints, "critical,CA:TRUE");
        addExt(x, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExt(x, iss, NID_basic_constraints, "critical,CA:FALSE");
        addExt(x, iss, NID_key_usage, "critical,digitalSignature");
        addExt(x, iss, NID_ext_key_usage, "serverAuth");
        if (!san.empty()) addExt(x, iss, NID_subject_alt_name, san);
    }
    addExt(x, iss, NID_subject_key_identifier, "hash");
    if (issuer) addExt(x, iss, NID_authority_key_identifier, "keyid:always");
    // The signature covers every field and extension, so nothing may be changed after it.
    if (!X509_sign(x, issuer ? issuerKey : key, EVP_sha256())) throw std::runtime_error("signing failed");
    return x;
}

std::string pemOf(X509* x) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    // The data belongs to the BIO and has no terminating zero, so it is copied by length before
    // the BIO is freed.
    std::string out(data, static_cast<size_t>(n));
    BIO_free(b);
    return out;
}

}  // namespace

const TestPki& TestPki::get() {
    // Initialised once, even with several threads calling. The raw pointers are kept until the
    // process ends; callers borrow them and must not free them.
    static const TestPki pki = [] {
        TestPki p;
        p.caKey = newKey();
        p.ca = makeCert("Emberfield Test Root CA", p.caKey, nullptr, nullptr, true, "");
        p.intermediateKey = newKey();
        p.intermediate = makeCert("Emberfield Test Intermediate CA", p.intermediateKey, p.ca, p.caKey, true, "");
        p.caPem = pemOf(p.ca);
        p.intermediatePem = pemOf(p.intermediate);
        p.caPin = net::spkiPinOf(p.ca);
        p.intermediatePin = net::spkiPinOf(p.intermediate);
        return p;
    }();
    return pki;
}

HttpsServer::HttpsServer() : HttpsServer(Options{}) {}

HttpsServer::HttpsServer(Options opt) : opt_(std::move(opt)) {
    if (!opt_.tls) {
        server_ = std::make_unique<httplib::Server>();
    } else {
        const TestPki& pki = TestPki::get();
        std::string san;
        for (const auto& n : opt_.dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + n;
        if (opt_.ipLoopback) san += (san.empty() ? "" : ",") + std::string("IP:127.0.0.1");
        leafKey_ = newKey();
        X509* issuer = opt_.signedByRoot ? pki.ca : pki.intermediate;
        EVP_PKEY* issuerKey = opt_.signedByRoot ? pki.caKey : pki.intermediateKey;
        std::string cn = opt_.dnsNames.empty() ? "127.0.0.1" : opt_.dnsNames.front();
        leaf_ = makeCert(cn, leafKey_, issuer, issuerKey, false, san);
        leafPin_ = net::spkiPinOf(leaf_);
        leafPem_ = pemOf(leaf_);
        X509* leaf = leaf_;
        EVP_PKEY* key = leafKey_;
        // A leaf issued by the root has no intermediate in its path, so sendIntermediate has no
        // effect then.
        bool chain = opt_.sendIntermediate && !opt_.signedByRoot;
        std::vector<std::string> appended = opt_.appendedPem;
        // The context takes references of its own to leaf and key, so the destructor still
        // releases this object's.
        server_ = std::make_unique<httplib::SSLServer>([leaf, key, chain, appended](SSL_CTX& ctx) {
            SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
            if (SSL_CTX_use_certificate(&ctx, leaf) != 1) return false;
            if (SSL_CTX_use_PrivateKey(&ctx, key) != 1) return false;
            if (chain) {
                // The context takes over the reference it is given. Without an extra one, freeing
                // the first server's context would release the intermediate that later servers
                // share.
                X509_up_ref(TestPki::get().intermediate);
                SSL_CTX_add_extra_chain_cert(&ctx, TestPki::get().intermediate);
            }
            for (const auto& pem : appended) {
                BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
                X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
                BIO_free(b);
                if (!x || SSL_CTX_add_extra_chain_cert(&ctx, x) != 1) return false;  // takes ownership
            }
            return true;
        });
    }
    // One connection serves a whole test's worth of requests.
    server_->set_keep_alive_max_count(1000);
    server_->set_keep_alive_timeout(30);
    // Headers and body go out in separate writes; without this each answer waits for a delayed ACK.
    server_->set_tcp_nodelay(true);
}

HttpsServer::~HttpsServer() {
    stop();
    server_.reset();
    if (leaf_) X509_free(leaf_);
    if (leafKey_) EVP_PKEY_free(leafKey_);
}

void HttpsServer::start() {
    if (started_) return;
    started_ = true;
    // Binding on the calling thread makes the port known before the listener thread starts.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test server: cannot bind");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Waits for the accept loop, sleeping at most 500 × 5 ms = 2.5 s.
    for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void HttpsServer::stop() {
    if (!started_) return;
    // The server waits for its kept-alive connections to end, so the client lets go of them first.
    net::closeIdleConnections();
    server_->stop();
    if (thread_.joinable()) thread_.join();
    started_ = false;
}

int HttpsServer::port() {
    start();
    return port_;
}

std::string HttpsServer::origin() {
    start();
    return (opt_.tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::string HttpsServer::url(const std::string& path) {
    // Both "x" and "/x" give origin + "/x"; an empty path gives the bare origin.
    return origin() + (path.empty() || path.front() == '/' ? "" : "/") + path;
}

std::string HttpsServer::urlAs(const std::string& host, const std::string& path) {
    start();
    return std::string(opt_.tls ? "https://" : "http://") + host + ":" + std::to_string(port_) +
           (path.empty() || path.front() == '/' ? "" : "/") + path;
}

long HttpsServer::handshakes() const {
    if (!opt_.tls) return 0;
    // The cast holds because the constructor makes an SSLServer exactly when opt_.tls is set.
    auto* s = static_cast<httplib::SSLServer*>(server_.get());
    return SSL_CTX_sess_accept_good(s->ssl_context());
}

long HttpsServer::resumedHandshakes() const {
    if (!opt_.tls) return 0;
    auto* s = static_cast<httplib::SSLServer*>(server_.get());
    return SSL_CTX_sess_hits(s->ssl_context());
}

net::TransportConfig HttpsServer::transportConfig() {
    start();
    net::TransportConfig c;
    c.extraCaPem = caPem();
    for (const auto& n : opt_.dnsNames) c.resolve.push_back(n + ":" + std::to_string(port_) + ":127.0.0.1");
    return c;
}

}  // namespace ef::test
