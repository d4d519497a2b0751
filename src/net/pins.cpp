/*
 * Decides whether a TLS chain that has already been verified satisfies the key pins of the hosts
 * it speaks for. spkiVerify parses the leaf, gathers the table hosts claimed by the dialled name
 * and the leaf's DNS names, then looks for one chain certificate whose key hash is pinned for
 * them. parsePinTable builds that table from text, and both sides pass host names through
 * pinHostKey so that lookups agree. Nothing is kept between calls, but parse failures go through
 * OpenSSL's error queue, which is emptied each time.
 */
#include "net/pins.h"

#include <algorithm>
#include <map>
#include <set>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

namespace ef::net {

namespace {

// EVP_EncodeBlock also writes a final NUL, hence the extra byte, which the resize then cuts off. A
// 32-byte digest gets 4 * 11 + 1 = 45 bytes and ends as 44 characters.
std::string base64(const unsigned char* data, size_t n) {
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
    out.resize(static_cast<size_t>(len));
    return out;
}

std::string opensslErrorText() {
    unsigned long code = ERR_get_error();
    // Only the oldest error is reported; the rest are dropped so that they cannot surface in a
    // later OpenSSL call on this thread.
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
    // d2i_X509 advances the pointer it is given, so it works on this local copy.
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
    // A null pointer makes i2d_X509_PUBKEY allocate the buffer, which must then be released with
    // OPENSSL_free. The key object itself still belongs to the certificate and is not freed.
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

std::string pinHostKey(std::string_view host) {
    std::string h(host);
    for (char& c : h)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    while (!h.empty() && h.back() == '.') h.pop_back();
    return h;
}

namespace {

// Keeps empty labels and returns at least one element, even for an empty name. The views point
// into the caller's text.
std::vector<std::string_view> labels(std::string_view name) {
    std::vector<std::string_view> out;
    for (;;) {
        size_t dot = name.find('.');
        out.push_back(name.substr(0, dot));
        if (dot == std::string_view::npos) return out;
        name.remove_prefix(dot + 1);
    }
}

// One label against a pattern label in which each "*" stands for any run of characters.
bool labelMatches(std::string_view pattern, std::string_view label) {
    // Matches the text before the first star, then recurses on what follows it. For "a*c" against
    // "abbc", the rest "c" is tried on "bbc", "bc" and "c", and the last one matches. A star may
    // also stand for nothing.
    size_t star = pattern.find('*');
    if (star == std::string_view::npos) return pattern == label;
    std::string_view head = pattern.substr(0, star), rest = pattern.substr(star + 1);
    if (!label.starts_with(head)) return false;
    label.remove_prefix(head.size());
    // Try every split; labels are short.
    for (size_t i = 0; i <= label.size(); ++i)
        if (labelMatches(rest, label.substr(i))) return true;
    return false;
}

// Whether a certificate name that holds a wildcard could stand for `host`. Broader than any TLS library's
// rule on purpose (a star anywhere, in any label): a name that covers a pinned host holds it to its pins.
bool wildcardCovers(std::string_view pattern, std::string_view host) {
    auto p = labels(pattern), h = labels(host);
    // A star never spans a dot: "*.example.com" covers "a.example.com" but neither "example.com"
    // nor "a.b.example.com".
    if (p.size() != h.size()) return false;
    for (size_t i = 0; i < p.size(); ++i)
        if (!labelMatches(p[i], h[i])) return false;
    return true;
}

}  // namespace

Status spkiVerify(std::string_view dialledHost, const std::vector<std::string>& verifiedChain, const PinTable& pins) {
    if (verifiedChain.empty()) return fail(Error("tls: empty certificate chain from pinned peer", ErrorKind::Tls));
    std::string why;
    X509Ptr leaf = parseDer(verifiedChain.front(), &why);
    if (!leaf) {
        Error e = errorf("tls: parsing leaf certificate: %w", Error(why));
        // Rebuilt from the message so that the error carries the Tls kind as well as the parse
        // failure as its cause.
        return fail(Error(e.message(), ErrorKind::Tls).setCause(Error(why)));
    }

    // The table as it should be, whatever its letter case.
    std::map<std::string, std::vector<std::string>> table;
    for (const auto& [host, list] : pins) {
        // Keys that differ only in case or a final dot fall together here, and their pin lists are
        // joined.
        auto& into = table[pinHostKey(host)];
        into.insert(into.end(), list.begin(), list.end());
    }

    std::set<std::string> claimed;  // sorted, duplicates once
    // The dialled host counts even when the leaf does not name it, but only if the table lists it.
    if (std::string d = pinHostKey(dialledHost); table.count(d)) claimed.insert(d);
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf.get(), NID_subject_alt_name, nullptr, nullptr));
    if (names) {
        for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
            const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
            if (gn->type != GEN_DNS) continue;
            const ASN1_IA5STRING* s = gn->d.dNSName;
            std::string name = pinHostKey(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                                           static_cast<size_t>(ASN1_STRING_length(s))));
            // A plain name needs one exact lookup, while a wildcard has to be tried against every
            // table host.
            if (name.find('*') == std::string::npos) {
                if (table.count(name)) claimed.insert(name);
                continue;
            }
            for (const auto& [host, list] : table)
                if (wildcardCovers(name, host)) claimed.insert(host);
        }
        GENERAL_NAMES_free(names);
    }
    // No pinned host is involved, so standard verification alone decides.
    if (claimed.empty()) return {};

    // The pins of all claimed hosts are pooled: one certificate matching a pin of any of them is
    // enough.
    std::set<std::string> allowed;
    for (const auto& n : claimed)
        for (const auto& p : table.at(n)) allowed.insert(p);

    for (size_t i = 0; i < verifiedChain.size(); ++i) {
        // The leaf is moved out rather than parsed again, so it must not be used after this loop.
        // A later certificate that does not parse is skipped, since another may still match.
        X509Ptr c = i == 0 ? std::move(leaf) : parseDer(verifiedChain[i], nullptr);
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
        // Splits at the first "=", so the "=" padding at the end of a base64 pin stays in the pin.
        size_t eq = entry.find('=');
        if (entry.empty() || eq == std::string_view::npos || eq == 0) continue;
        std::string host = pinHostKey(entry.substr(0, eq));
        std::string_view rest = entry.substr(eq + 1);
        // Creates the host even when no pin follows. With "host=" the list stays empty, and
        // spkiVerify then refuses a connection that claims only that host.
        auto& list = table[host];
        while (!rest.empty()) {
            size_t c = rest.find(',');
            std::string_view pin = rest.substr(0, c);
            // Empty pieces, as in "P1,,P2", are dropped, so the empty string spkiPinOf returns on
            // failure matches no pin read here.
            if (!pin.empty()) list.emplace_back(pin);
            if (c == std::string_view::npos) break;
            rest.remove_prefix(c + 1);
        }
    }
    return table;
}

}  // namespace ef::net
