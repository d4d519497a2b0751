/*
 * Creates and renews the demo's key material: a local certificate authority, the localhost
 * certificate with its key, a backup key, the pin table and the minisign pair. initDemoHome goes
 * in order of dependence, since the authority signs the server certificate and the server and
 * backup keys determine the pins. Each step keeps what is still usable, so a repeated run replaces
 * only what is missing, mismatched or close to expiry. Keys and certificates pass between OpenSSL
 * and the files as PEM text through memory BIOs.
 */
#include "demo_service/demo_keys.h"

#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/minisign.h"
#include "core/file.h"
#include "core/fsutil.h"

namespace ef::demo {

namespace {

constexpr const char* kHost = "localhost";
constexpr int kLeafDays = 825;
// 30 days, or 2592000 seconds: a certificate with no more than this left is replaced.
constexpr long kRenewBeforeSeconds = 30L * 24 * 3600;

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

bool exists(const std::string& p) { return fs::exists(p); }

// Through a temporary file and a rename, with exactly these permission bits.
Status writeText(const std::string& path, const std::string& data, unsigned mode) {
    return fs::writeFileAtomic(path, data, mode);
}

Result<std::string> readText(const std::string& path) { return fs::readFile(path); }

// Takes the oldest entry of OpenSSL's error queue; with an empty queue the buffer keeps its
// initial text.
Error sslError(const std::string& what) {
    char buf[256] = "unknown error";
    if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, buf, sizeof buf);
    return errorf("%s: %s", what, buf);
}

// No cipher is given, so the PEM text is unencrypted and callers write it with mode 0600. The data
// pointer refers to the BIO's own memory, so the text is copied before the BIO is freed.
std::string pemOfKey(EVP_PKEY* k) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, static_cast<size_t>(n));
    BIO_free(b);
    return s;
}

std::string pemOfCert(X509* c) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, c);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, static_cast<size_t>(n));
    BIO_free(b);
    return s;
}

Result<PKey> readKey(const std::string& path) {
    auto text = fs::readFile(path);
    if (!text) return fail(text.error());
    // The BIO reads straight from text without copying it, so text has to outlive the parsing.
    BIO* b = BIO_new_mem_buf(text->data(), static_cast<int>(text->size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    if (!k) return fail(sslError("cannot read the key " + path));
    return PKey(k, EVP_PKEY_free);
}

Result<Cert> readCert(const std::string& path) {
    auto text = fs::readFile(path);
    if (!text) return fail(text.error());
    BIO* b = BIO_new_mem_buf(text->data(), static_cast<int>(text->size()));
    X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    if (!c) return fail(sslError("cannot read the certificate " + path));
    return Cert(c, X509_free);
}

Result<PKey> newKey() {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    if (!k) return fail(sslError("cannot make a key"));
    return PKey(k, EVP_PKEY_free);
}

// The context gives OpenSSL both certificates, from which it computes values such as "hash" and
// "keyid:always"; the subject's public key must therefore be set already. X509_add_ext stores a
// copy, so the extension is freed here.
Status addExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return fail(sslError(std::string("cannot make the extension ") + value));
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    return {};
}

// A null issuer makes a self-signed certificate: it serves as its own issuer and is signed with
// its own key. Signing comes last because the signature covers every field set before it.
Result<Cert> makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long days, bool ca) {
    Cert cert(X509_new(), X509_free);
    // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the serial positive within its 16 bytes: a first byte of 0xff
    // becomes 0x7f.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Valid from an hour ago, which tolerates a clock that runs slightly behind. The end is
    // counted from now, not from this start.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Emberfield demo service"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509* iss = issuer ? issuer : cert.get();
    // For a self-signed certificate this copies its own subject, so the name entries have to be
    // added first.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(iss));
    std::vector<std::pair<int, const char*>> exts;
    if (ca) {
        // A path length of 0 lets this authority sign server certificates but no further
        // authorities.
        exts = {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                {NID_key_usage, "critical,keyCertSign,cRLSign"},
                {NID_subject_key_identifier, "hash"}};
    } else {
        // The alternative names cover connections by address as well as by name; "IP:::1" is the
        // prefix "IP:" followed by the IPv6 address ::1. The authority key identifier is taken
        // from the issuer's subject key identifier, which the branch above adds.
        exts = {{NID_basic_constraints, "critical,CA:FALSE"},
                {NID_key_usage, "critical,digitalSignature"},
                {NID_ext_key_usage, "serverAuth"},
                {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1"},
                {NID_subject_key_identifier, "hash"},
                {NID_authority_key_identifier, "keyid:always"}};
    }
    for (auto [nid, value] : exts)
        if (auto r = addExt(cert.get(), iss, nid, value); !r) return fail(r.error());
    if (X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) <= 0) return fail(sslError("cannot sign the certificate"));
    return cert;
}

// The pin is the Base64 form of the SHA-256 of the encoded public key: 32 bytes give 44 characters
// and a terminating zero, which fits the buffer.
std::string pinOfSpki(const unsigned char* der, int len) {
    unsigned char md[32];
    unsigned int mdLen = 0;
    EVP_Digest(der, static_cast<size_t>(len), md, &mdLen, EVP_sha256(), nullptr);
    unsigned char out[64] = {};
    EVP_EncodeBlock(out, md, 32);
    return reinterpret_cast<char*>(out);
}

bool expiresSoon(X509* cert) {
    time_t limit = std::time(nullptr) + kRenewBeforeSeconds;
    // X509_cmp_time returns 0 on an error, so an end date it cannot read also counts as expiring.
    return X509_cmp_time(X509_get0_notAfter(cert), &limit) <= 0;
}

}  // namespace

// The first variable that is set and not empty wins. EF_DEMO_HOME is used as it stands, while the
// others get a subfolder added; with none of them the result is
// "/tmp/.local/share/emberfield-demo".
std::string defaultDemoHome() {
    if (const char* e = std::getenv("EF_DEMO_HOME"); e && *e) return e;
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return std::string(x) + "/emberfield-demo";
    const char* h = std::getenv("HOME");
    return std::string(h && *h ? h : "/tmp") + "/.local/share/emberfield-demo";
}

// Hashes the public key, not the whole certificate, so a certificate reissued for the same key
// keeps its pin. With a null pointer given, OpenSSL allocates the output, which is freed here.
Result<std::string> pinOfCertFile(const std::string& pemPath) {
    auto cert = readCert(pemPath);
    if (!cert) return fail(cert.error());
    unsigned char* der = nullptr;
    int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert->get()), &der);
    if (len <= 0) return fail(sslError("cannot encode the public key of " + pemPath));
    std::string pin = pinOfSpki(der, len);
    OPENSSL_free(der);
    return pin;
}

// Encodes the public half in the same form as pinOfCertFile, so a key can be pinned before any
// certificate exists for it.
Result<std::string> pinOfKeyFile(const std::string& pemPath) {
    auto key = readKey(pemPath);
    if (!key) return fail(key.error());
    unsigned char* der = nullptr;
    int len = i2d_PUBKEY(key->get(), &der);
    if (len <= 0) return fail(sslError("cannot encode the public key of " + pemPath));
    std::string pin = pinOfSpki(der, len);
    OPENSSL_free(der);
    return pin;
}

// Safe to repeat in the sense that usable material is kept; messages about what was made are
// appended to log, which may be null.
Status initDemoHome(const DemoHome& home, std::string* log) {
    auto note = [&](const std::string& s) {
        if (log) *log += s + "\n";
    };
    std::string dir = home.dir;
    // The mode passed here matters for a new folder; setting the permissions afterwards also
    // covers one that already existed.
    if (auto r = fs::mkdirAll(dir, 0700); !r) return r;
    (void)fs::setPermissions(dir, 0700);
    if (!exists(dir + "/README.txt")) {
        writeText(dir + "/README.txt",
                  "Material of the Emberfield DEMO service (a demo and test fixture, not part of the launcher).\n"
                  "ca.pem/ca.key: the local certificate authority that demo builds trust. server.*: the\n"
                  "certificate of localhost and its backup key (both pinned in demo builds). minisign.*: the demo\n"
                  "signing key. site/: the published demo content. accounts.json: demo accounts.\n"
                  "Delete this folder to start over; reconfigure the demo build afterwards.\n",
                  0644);
    }

    // Certificate authority.
    bool newCa = false;
    PKey caKey(nullptr, EVP_PKEY_free);
    Cert caCert(nullptr, X509_free);
    // Both files must exist, otherwise a new pair is made. A file that exists but cannot be read
    // is an error and is not replaced.
    if (exists(home.caCert()) && exists(home.caKey())) {
        auto k = readKey(home.caKey());
        auto c = readCert(home.caCert());
        if (!k) return fail(k.error());
        if (!c) return fail(c.error());
        caKey = std::move(*k);
        caCert = std::move(*c);
        if (expiresSoon(caCert.get())) newCa = true;
    } else {
        newCa = true;
    }
    // A renewal makes a new key too, so the old server certificate no longer chains to the
    // authority; newLeaf therefore starts from newCa.
    if (newCa) {
        auto k = newKey();
        if (!k) return fail(k.error());
        caKey = std::move(*k);
        auto c = makeCert(caKey.get(), "Emberfield Demo CA (local only)", nullptr, nullptr, 3650, true);
        if (!c) return fail(c.error());
        caCert = std::move(*c);
        if (auto r = writeText(home.caKey(), pemOfKey(caKey.get()), 0600); !r) return r;
        if (auto r = writeText(home.caCert(), pemOfCert(caCert.get()), 0644); !r) return r;
        note("made the demo certificate authority " + home.caCert());
    }

    // Server key, backup key and certificate.
    for (const auto& path : {home.serverKey(), home.backupKey()}) {
        // Existing keys are never replaced here, so the pins outlast renewals of the certificate
        // and the authority.
        if (exists(path)) continue;
        auto k = newKey();
        if (!k) return fail(k.error());
        if (auto r = writeText(path, pemOfKey(k->get()), 0600); !r) return r;
        note("made the key " + path);
    }
    bool newLeaf = newCa || !exists(home.serverCert());
    if (!newLeaf) {
        auto c = readCert(home.serverCert());
        // Unlike the authority, an unreadable server certificate is simply issued again, since
        // everything needed for it is at hand.
        if (!c || expiresSoon(c->get())) newLeaf = true;
        else {
            // A certificate made for another key (a replaced server.key) must be reissued.
            auto k = readKey(home.serverKey());
            if (!k || X509_check_private_key(c->get(), k->get()) != 1) newLeaf = true;
        }
    }
    if (newLeaf) {
        auto k = readKey(home.serverKey());
        if (!k) return fail(k.error());
        auto c = makeCert(k->get(), kHost, caCert.get(), caKey.get(), kLeafDays, false);
        if (!c) return fail(c.error());
        if (auto r = writeText(home.serverCert(), pemOfCert(c->get()), 0644); !r) return r;
        note("issued the certificate of localhost " + home.serverCert());
    }
    auto pinLeaf = pinOfCertFile(home.serverCert());
    if (!pinLeaf) return fail(pinLeaf.error());
    auto pinBackup = pinOfKeyFile(home.backupKey());
    if (!pinBackup) return fail(pinBackup.error());
    // The line has the form host=pin,pin, with the server key's pin first and the backup key's
    // second.
    std::string pins = std::string(kHost) + "=" + *pinLeaf + "," + *pinBackup + "\n";
    auto oldPins = readText(home.pins());
    // Written only when the content differs, so an unchanged table keeps its modification time.
    if (!oldPins || *oldPins != pins) {
        if (auto r = writeText(home.pins(), pins, 0644); !r) return r;
        note("wrote the pin table " + home.pins());
    }

    // Minisign key pair (unencrypted: the demo publishes without a person at the keyboard).
    if (!exists(home.minisignKey()) || !exists(home.minisignPub())) {
        // If either file is missing both are made anew, because the two halves must belong
        // together.
        auto kp = tools::minisign::generate();
        auto sec = tools::minisign::secretKeyFile(kp.sec, std::nullopt);
        if (!sec) return fail(sec.error());
        if (auto r = writeText(home.minisignKey(), *sec, 0600); !r) return r;
        if (auto r = writeText(home.minisignPub(), tools::minisign::publicKeyFile(kp.pub), 0644); !r) return r;
        note("made the demo signing key " + home.minisignKey());
    }
    return {};
}

}  // namespace ef::demo
