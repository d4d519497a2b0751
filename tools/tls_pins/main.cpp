// tls_pins: prints the pin text (base64 SHA-256 of the SubjectPublicKeyInfo) of every certificate of the chain
// that verification builds for a host (leaf to trust anchor, the chain the launcher matches pins against), or
// of PEM files, so that the launcher's pin table can be renewed.
//
//   tls_pins [--ca FILE] HOST[:PORT]...   the verified chain of each host (port 443 by default)
//   tls_pins --pem FILE...                certificates in PEM files
//
// One line per certificate: the 44-character pin, two spaces, the certificate's subject. A host's chain
// is printed only after it verified against the system trust store (plus --ca anchors) for that name.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/fsutil.h"
#include "net/pins.h"
#ifdef _WIN32
#include "core/win32.h"
#endif

namespace {

std::string subjectOf(X509* x) {
    BIO* b = BIO_new(BIO_s_mem());
    X509_NAME_print_ex(b, X509_get_subject_name(x), 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(b);
    return s;
}

void printCert(X509* x) { std::printf("%s  %s\n", ef::net::spkiPinOf(x).c_str(), subjectOf(x).c_str()); }

std::string sslError() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (!e) return "unknown error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

bool pemFile(const std::string& path) {
    // Read through the file layer, which takes the path as UTF-8 on every system.
    auto text = ef::fs::readFile(path);
    if (!text) {
        std::fprintf(stderr, "tls_pins: %s: cannot open: %s\n", path.c_str(), text.error().message().c_str());
        return false;
    }
    BIO* b = BIO_new_mem_buf(text->data(), static_cast<int>(text->size()));
    int count = 0;
    while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
        printCert(x);
        X509_free(x);
        ++count;
    }
    ERR_clear_error();
    BIO_free(b);
    if (count == 0) {
        std::fprintf(stderr, "tls_pins: %s: no PEM certificate found\n", path.c_str());
        return false;
    }
    return true;
}

// Adds the certificates of a PEM file to the context's trust anchors; the reason when it cannot.
std::string addAnchors(SSL_CTX* ctx, const std::string& path) {
    auto text = ef::fs::readFile(path);
    if (!text) return text.error().message();
    BIO* b = BIO_new_mem_buf(text->data(), static_cast<int>(text->size()));
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    int count = 0;
    std::string why;
    while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, x) != 1 && why.empty()) why = sslError();
        X509_free(x);
        ++count;
    }
    ERR_clear_error();
    BIO_free(b);
    if (count == 0 && why.empty()) why = "no PEM certificate found";
    return why;
}

bool host(const std::string& arg, const std::vector<std::string>& caFiles) {
    // HOST, HOST:PORT, [IPv6]:PORT
    std::string name = arg, port = "443";
    if (!name.empty() && name.front() == '[') {
        size_t close = name.find(']');
        if (close == std::string::npos) {
            std::fprintf(stderr, "tls_pins: %s: bad host\n", arg.c_str());
            return false;
        }
        if (close + 1 < name.size() && name[close + 1] == ':') port = name.substr(close + 2);
        name = name.substr(1, close - 1);
    } else if (size_t colon = name.rfind(':'); colon != std::string::npos && name.find(':') == colon) {
        port = name.substr(colon + 1);
        name = name.substr(0, colon);
    }
    if (name.empty() || port.empty()) {
        std::fprintf(stderr, "tls_pins: %s: bad host\n", arg.c_str());
        return false;
    }

    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_default_verify_paths(ctx);
    for (const auto& f : caFiles) {
        if (std::string why = addAnchors(ctx, f); !why.empty()) {
            std::fprintf(stderr, "tls_pins: %s: cannot load: %s\n", f.c_str(), why.c_str());
            SSL_CTX_free(ctx);
            return false;
        }
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    BIO* bio = BIO_new_ssl_connect(ctx);
    SSL* ssl = nullptr;
    BIO_get_ssl(bio, &ssl);
    std::string target = (name.find(':') != std::string::npos ? "[" + name + "]" : name) + ":" + port;
    BIO_set_conn_hostname(bio, target.c_str());
    SSL_set_tlsext_host_name(ssl, name.c_str());
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
        ERR_clear_error();
        X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    }

    bool ok = false;
    if (BIO_do_connect(bio) <= 0 || BIO_do_handshake(bio) <= 0) {
        long v = SSL_get_verify_result(ssl);
        if (v != X509_V_OK)
            std::fprintf(stderr, "tls_pins: %s: certificate not trusted: %s\n", arg.c_str(),
                         X509_verify_cert_error_string(v));
        else
            std::fprintf(stderr, "tls_pins: %s: cannot connect: %s\n", arg.c_str(), sslError().c_str());
    } else {
        // The chain verification built, leaf first: certificates the server sent beyond it are not pins.
        STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl);
        for (int i = 0; chain && i < sk_X509_num(chain); ++i) printCert(sk_X509_value(chain, i));
        ok = chain && sk_X509_num(chain) > 0;
        if (!ok) std::fprintf(stderr, "tls_pins: %s: no certificate presented\n", arg.c_str());
    }
    BIO_free_all(bio);
    SSL_CTX_free(ctx);
    return ok;
}

int usage() {
    std::fprintf(stderr,
                 "usage: tls_pins [--ca FILE] HOST[:PORT]...\n"
                 "       tls_pins --pem FILE...\n"
                 "Prints the pin (base64 SHA-256 of the SubjectPublicKeyInfo) and subject of each certificate.\n");
    return 2;
}

int run(const std::vector<std::string>& args) {
    if (args.empty()) return usage();
    bool pem = args[0] == "--pem";
    std::vector<std::string> caFiles, items;
    for (size_t i = pem ? 1 : 0; i < args.size(); ++i) {
        if (!pem && args[i] == "--ca") {
            if (i + 1 >= args.size()) return usage();
            caFiles.push_back(args[++i]);
        } else if (args[i] == "-h" || args[i] == "--help") {
            return usage();
        } else {
            items.push_back(args[i]);
        }
    }
    if (items.empty()) return usage();
    bool allOk = true;
    for (const auto& it : items) allOk = (pem ? pemFile(it) : host(it, caFiles)) && allOk;
    return allOk ? 0 : 1;
}

}  // namespace

// File names arrive as UTF-8: on Windows from the wide-character command line, since the 8-bit one holds
// only what the system's code page can spell.
#ifdef _WIN32
int wmain(int argc, wchar_t** argv) { return run(ef::win32::argumentsFromWide(argc, argv)); }
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
