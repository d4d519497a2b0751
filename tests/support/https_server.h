// A local HTTPS (or plain HTTP) server for tests, on cpp-httplib, with certificates made in the test:
// one test CA and one intermediate for the whole test program, and a leaf per server.
//
//   ef::test::HttpsServer srv;                       // leaf for "localhost" and 127.0.0.1
//   srv.server().Get("/x", [](const httplib::Request&, httplib::Response& res) { ... });
//   srv.start();                                     // or the first url() call starts it
//   ef::net::configureTransport(srv.transportConfig());
//   ... srv.url("/x") ...                            // "https://localhost:PORT/x"
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "net/http.h"

namespace ef::test {

// The test CA and intermediate shared by every server of the test program.
struct TestPki {
    static const TestPki& get();
    std::string caPem;
    std::string intermediatePem;
    std::string caPin;
    std::string intermediatePin;
    X509* ca = nullptr;
    X509* intermediate = nullptr;
    EVP_PKEY* caKey = nullptr;
    EVP_PKEY* intermediateKey = nullptr;
};

class HttpsServer {
public:
    struct Options {
        bool tls = true;
        std::vector<std::string> dnsNames{"localhost"};  // subject-alternative DNS names of the leaf
        bool ipLoopback = true;                          // also the IP name 127.0.0.1
        bool sendIntermediate = true;                    // leaf alone when false
        bool signedByRoot = false;                       // leaf issued by the CA itself, no intermediate
        // PEM certificates the server appends to its chain, as a misconfigured or hostile server might.
        std::vector<std::string> appendedPem;
    };

    HttpsServer();
    explicit HttpsServer(Options opt);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    // Register handlers before start().
    httplib::Server& server() { return *server_; }
    void start();
    void stop();

    int port();
    // "https://localhost:PORT/path" ("http://127.0.0.1:PORT/path" for a plain server).
    std::string url(const std::string& path);
    std::string origin();  // without a trailing slash
    // The same server under another name (which must be a name of the leaf and resolve to it).
    std::string urlAs(const std::string& host, const std::string& path);

    std::string caPem() const { return TestPki::get().caPem; }
    const std::string& leafPin() const { return leafPin_; }
    const std::string& leafPem() const { return leafPem_; }
    // TLS handshakes completed by this server so far.
    long handshakes() const;
    // Of those, the ones that resumed an earlier session.
    long resumedHandshakes() const;

    // A transport configuration that trusts the test CA and resolves the leaf's names to this server.
    // No pins and no GitHub hosts.
    net::TransportConfig transportConfig();

private:
    Options opt_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    bool started_ = false;
    std::string leafPin_, leafPem_;
    X509* leaf_ = nullptr;
    EVP_PKEY* leafKey_ = nullptr;
};

// A plain-HTTP server on 127.0.0.1.
inline HttpsServer::Options plainHttp() {
    HttpsServer::Options o;
    o.tls = false;
    return o;
}

}  // namespace ef::test
