#include "net/pins.h"

#include <algorithm>
#include <set>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

namespace ef::net {

namespace {

std::string base64(const unsigned char* data, size_t n) {
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
    out.resize(static_cast<size_t>(len));
    return out;
}

std::string opensslErrorText() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "malformed certificate";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parseDer(std::string_view der, std::string* why) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!x) {
        if (why) *why = opensslErrorText();
        else ERR_clear_error();
        return nullptr;
    }
    return X509Ptr(x);
}

}  // namespace

std::string spkiPinOf(const X509* cert) {
    // The SubjectPublicKeyInfo exactly as it stands in the certificate.
    X509_PUBKEY* pub = X509_get_X509_PUBKEY(cert);
    unsigned char* der = nullptr;
    int len = i2d_X509_PUBKEY(pub, &der);
    if (len <= 0) return {};
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<size_t>(len), digest);
    OPENSSL_free(der);
    return base64(digest, sizeof digest);
}

Result<std::string> spkiPinOfDer(std::string_view der) {
    std::string why;
    X509Ptr x = parseDer(der, &why);
    if (!x) return fail(Error(why));
    return spkiPinOf(x.get());
}

Status spkiVerify(const std::vector<std::string>& rawCerts, const PinTable& pins) {
    if (rawCerts.empty()) return fail(Error("tls: empty certificate chain from pinned peer", ErrorKind::Tls));
    std::string why;
    X509Ptr leaf = parseDer(rawCerts.front(), &why);
    if (!leaf) {
        Error e = errorf("tls: parsing leaf certificate: %w", Error(why));
        return fail(Error(e.message(), ErrorKind::Tls).setCause(Error(why)));
    }

    std::set<std::string> claimed;  // sorted, duplicates once
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf.get(), NID_subject_alt_name, nullptr, nullptr));
    if (names) {
        for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
            const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
            if (gn->type != GEN_DNS) continue;
            const ASN1_IA5STRING* s = gn->d.dNSName;
            std::string name(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                             static_cast<size_t>(ASN1_STRING_length(s)));
            if (pins.count(name)) claimed.insert(name);
        }
        GENERAL_NAMES_free(names);
    }
    if (claimed.empty()) return {};

    std::set<std::string> allowed;
    for (const auto& n : claimed)
        for (const auto& p : pins.at(n)) allowed.insert(p);

    for (size_t i = 0; i < rawCerts.size(); ++i) {
        X509Ptr c = i == 0 ? std::move(leaf) : parseDer(rawCerts[i], nullptr);
        if (!c) continue;
        if (allowed.count(spkiPinOf(c.get()))) return {};
    }

    std::string list;
    for (const auto& n : claimed) {
        if (!list.empty()) list += ", ";
        list += n;
    }
    return fail(Error(ef::sprintf("tls: connection claiming %s presented no pinned certificate (pin rotation "
                                  "required — see tools/tls_pins)",
                                  list),
                      ErrorKind::Tls));
}

PinTable parsePinTable(std::string_view text) {
    PinTable table;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
        size_t j = i;
        while (j < text.size() && text[j] != ' ' && text[j] != '\t' && text[j] != '\n') ++j;
        std::string_view entry = text.substr(i, j - i);
        i = j;
        size_t eq = entry.find('=');
        if (entry.empty() || eq == std::string_view::npos || eq == 0) continue;
        std::string host(entry.substr(0, eq));
        std::string_view rest = entry.substr(eq + 1);
        auto& list = table[host];
        while (!rest.empty()) {
            size_t c = rest.find(',');
            std::string_view pin = rest.substr(0, c);
            if (!pin.empty()) list.emplace_back(pin);
            if (c == std::string_view::npos) break;
            rest.remove_prefix(c + 1);
        }
    }
    return table;
}

}  // namespace ef::net
