/*
 * Reads and writes Minisign keys and signatures on top of libsodium. Both are fixed byte layouts
 * held in base64 lines, and the parsers check length and algorithm tag before they copy fields out
 * by offset. Signing reduces the input to a 64-byte BLAKE2b digest, which signDigest signs before
 * signing the result once more together with its comment. verifyBytes and verifyFile parse the
 * signature text, choose the digest or the whole message by its tag, and finish in verifyParsed.
 */
#include "common/minisign.h"

#include <cstring>
#include <ctime>
#include <vector>

#include <sodium.h>

#include "core/file.h"
#include "core/fsutil.h"

namespace ef::tools::minisign {

namespace {

// In a signature, "Ed" means that the message itself was signed and "ED" that its BLAKE2b digest
// was. Keys carry "Ed" here, while signDigest writes "ED".
constexpr char kSigAlg[2] = {'E', 'd'};
constexpr char kSigAlgHashed[2] = {'E', 'D'};
constexpr char kKdfScrypt[2] = {'S', 'c'};
constexpr char kKdfNone[2] = {0, 0};
constexpr char kChkAlg[2] = {'B', '2'};
constexpr size_t kKeynumSkLen = 8 + 64 + 32;
// Three 2-byte tags, a 32-byte salt at offset 6, the two scrypt limits at 38 and 46, and from 54
// the 104-byte block of key id, secret key and checksum: 158 bytes in all. The offsets in
// secretKeyFile and parseSecretKeyFile must follow any change here.
constexpr size_t kSecretKeyLen = 2 + 2 + 2 + 32 + 8 + 8 + kKeynumSkLen;

bool ensureSodium() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

std::string toBase64(const uint8_t* p, size_t n) {
    // The length macro counts the terminating NUL, so 42 bytes ask for 57 characters and the
    // resize below leaves 56.
    std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), p, n, sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::optional<std::vector<uint8_t>> fromBase64(std::string_view text) {
    std::vector<uint8_t> out(text.size());
    size_t len = 0;
    // No ignorable characters and no end pointer are passed, so a stray space or trailing text
    // makes the decoding fail. The buffer has one byte per input character, more than the three
    // per four that base64 needs.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

uint64_t le64(const uint8_t* p) {
    uint64_t v = 0;
    // Goes from the highest byte down, so p[0] ends up lowest: the bytes 01 02 followed by zeros
    // give 0x0201, whatever the byte order of the host.
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

void putLe64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The lines of a key or signature file, without their CR LF / LF ends.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    // The views point into text, which must outlive them. A line end at the very end adds no empty
    // line, while a blank line in the middle is kept, so line positions stay true to the file.
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

// A 32-byte BLAKE2b hash over the tag, the key id and the secret key, computed on the unencrypted
// values. As secretKeyFile encrypts it along with them, it later shows whether the password was
// right.
std::array<uint8_t, 32> keyChecksum(const SecretKey& sec) {
    std::array<uint8_t, 32> chk{};
    crypto_generichash_state st;
    crypto_generichash_init(&st, nullptr, 0, chk.size());
    crypto_generichash_update(&st, reinterpret_cast<const uint8_t*>(kSigAlg), 2);
    crypto_generichash_update(&st, sec.keyId.data(), sec.keyId.size());
    crypto_generichash_update(&st, sec.sk.data(), sec.sk.size());
    crypto_generichash_final(&st, chk.data(), chk.size());
    return chk;
}

// Stretches the password with scrypt into n bytes that are XORed over the key block. The same
// password, salt and limits give the same bytes, so one function serves encryption and decryption.
Status keyStream(uint8_t* stream, size_t n, const std::string& password, const uint8_t* salt, uint64_t opslimit,
                 uint64_t memlimit) {
    if (crypto_pwhash_scryptsalsa208sha256(stream, n, password.data(), password.size(), salt, opslimit,
                                           static_cast<size_t>(memlimit)) != 0)
        return fail(Error("cannot derive the key from the password (out of memory?)"));
    return {};
}

struct ParsedSignature {
    bool hashed = false;
    KeyId keyId{};
    std::array<uint8_t, 64> sig{};
    std::string trustedComment;
    std::array<uint8_t, 64> globalSig{};
};

Result<ParsedSignature> parseSignature(std::string_view text) {
    auto lines = splitLines(text);
    if (lines.size() < 4) return fail(Error("incomplete signature file: fewer than four lines"));
    ParsedSignature s;
    auto raw = fromBase64(lines[1]);
    // The 74 bytes are 2 of tag, 8 of key id and 64 of signature. The first line of the file is
    // not examined, and lines after the fourth are ignored.
    if (!raw || raw->size() != 74) return fail(Error("invalid signature: the second line is not a base64 signature"));
    if (std::memcmp(raw->data(), kSigAlg, 2) == 0) s.hashed = false;
    else if (std::memcmp(raw->data(), kSigAlgHashed, 2) == 0) s.hashed = true;
    else return fail(Error("unsupported signature algorithm"));
    std::memcpy(s.keyId.data(), raw->data() + 2, 8);
    std::memcpy(s.sig.data(), raw->data() + 10, 64);
    constexpr std::string_view prefix = "trusted comment: ";
    if (lines[2].substr(0, prefix.size()) != prefix)
        return fail(Error("invalid signature: the third line is not a trusted comment"));
    s.trustedComment = std::string(lines[2].substr(prefix.size()));
    auto global = fromBase64(lines[3]);
    if (!global || global->size() != 64) return fail(Error("invalid signature: the fourth line is not a global signature"));
    std::memcpy(s.globalSig.data(), global->data(), 64);
    return s;
}

// msg must be the raw message or its digest, according to s.hashed; the caller picks. The second
// signature covers the 64 signature bytes followed by the comment, so a comment moved over from
// another signature fails. The comment is returned only after both checks pass.
Result<std::string> verifyParsed(const PublicKey& pub, const ParsedSignature& s, const uint8_t* msg, size_t n) {
    // Neither signature covers the id. Comparing it first gives a mismatched key a clear message
    // instead of a plain verification failure.
    if (s.keyId != pub.keyId)
        return fail(errorf("signature key id %s does not match public key id %s", keyIdHex(s.keyId), keyIdHex(pub.keyId)));
    if (crypto_sign_verify_detached(s.sig.data(), msg, n, pub.pk.data()) != 0) return fail(Error("signature verification failed"));
    std::vector<uint8_t> global(s.sig.begin(), s.sig.end());
    global.insert(global.end(), s.trustedComment.begin(), s.trustedComment.end());
    if (crypto_sign_verify_detached(s.globalSig.data(), global.data(), global.size(), pub.pk.data()) != 0)
        return fail(Error("global signature verification failed (the trusted comment was changed)"));
    return s.trustedComment;
}

}  // namespace

SecretKey::~SecretKey() { sodium_memzero(sk.data(), sk.size()); }

KeyPair generate() {
    ensureSodium();
    KeyPair kp;
    // The id is random, not derived from the key, and both halves must carry the same one because
    // verifyParsed compares them.
    randombytes_buf(kp.sec.keyId.data(), kp.sec.keyId.size());
    crypto_sign_keypair(kp.pub.pk.data(), kp.sec.sk.data());
    kp.pub.keyId = kp.sec.keyId;
    return kp;
}

std::string keyIdHex(const KeyId& id) {
    char buf[17];
    // Sixteen digits and the NUL fill buf exactly. The id is read as little-endian, so a stored 01
    // followed by seven zero bytes prints as 0000000000000001.
    std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(le64(id.data())));
    return buf;
}

std::string publicKeyBase64(const PublicKey& pub) {
    uint8_t raw[42];
    std::memcpy(raw, kSigAlg, 2);
    std::memcpy(raw + 2, pub.keyId.data(), 8);
    std::memcpy(raw + 10, pub.pk.data(), 32);
    return toBase64(raw, sizeof raw);
}

std::string publicKeyFile(const PublicKey& pub) {
    return "untrusted comment: minisign public key " + keyIdHex(pub.keyId) + "\n" + publicKeyBase64(pub) + "\n";
}

// An empty string still counts as a password and encrypts; only an absent one gives the plain
// form. Salt and limits are written in both cases, so the layout and length stay the same.
Result<std::string> secretKeyFile(const SecretKey& sec, const std::optional<std::string>& password) {
    ensureSodium();
    std::array<uint8_t, kSecretKeyLen> raw{};
    uint8_t* p = raw.data();
    std::memcpy(p, kSigAlg, 2);
    std::memcpy(p + 2, password ? kKdfScrypt : kKdfNone, 2);
    std::memcpy(p + 4, kChkAlg, 2);
    uint8_t* salt = p + 6;
    randombytes_buf(salt, 32);
    const uint64_t ops = crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_SENSITIVE;
    const uint64_t mem = crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_SENSITIVE;
    // The limits travel with the key because parseSecretKeyFile derives the stream from the stored
    // values, not from these constants.
    putLe64(p + 38, ops);
    putLe64(p + 46, mem);
    uint8_t* keynum = p + 54;
    std::memcpy(keynum, sec.keyId.data(), 8);
    std::memcpy(keynum + 8, sec.sk.data(), 64);
    auto chk = keyChecksum(sec);
    std::memcpy(keynum + 72, chk.data(), 32);
    if (password) {
        std::array<uint8_t, kKeynumSkLen> stream{};
        auto derived = keyStream(stream.data(), stream.size(), *password, salt, ops, mem);
        if (!derived) {
            sodium_memzero(raw.data(), raw.size());
            return fail(derived.error());
        }
        // Covers the 104 bytes from offset 54: id, key and checksum. The tags, salt and limits
        // before them stay readable, since they are needed to derive the stream again.
        for (size_t i = 0; i < kKeynumSkLen; ++i) keynum[i] ^= stream[i];
        sodium_memzero(stream.data(), stream.size());
    }
    std::string out = std::string("untrusted comment: ") +
                      (password ? "minisign encrypted secret key" : "minisign unencrypted secret key") + "\n" +
                      toBase64(raw.data(), raw.size()) + "\n";
    sodium_memzero(raw.data(), raw.size());
    return out;
}

Result<PublicKey> parsePublicKey(std::string_view line) {
    auto raw = fromBase64(line);
    if (!raw || raw->size() != 42) return fail(Error("invalid public key: not the base64 of a Minisign public key"));
    if (std::memcmp(raw->data(), kSigAlg, 2) != 0) return fail(Error("invalid public key: unsupported algorithm"));
    PublicKey pub;
    std::memcpy(pub.keyId.data(), raw->data() + 2, 8);
    std::memcpy(pub.pk.data(), raw->data() + 10, 32);
    return pub;
}

Result<PublicKey> parsePublicKeyFile(std::string_view text) {
    auto lines = splitLines(text);
    for (auto line : lines) {
        // Blank lines and the comment are skipped, so a bare base64 line is accepted too. The
        // first other line decides the result, whether it parses or not.
        if (line.empty() || line.starts_with("untrusted comment:")) continue;
        return parsePublicKey(line);
    }
    return fail(Error("invalid public key file: no key line"));
}

Result<bool> secretKeyIsEncrypted(std::string_view text) {
    auto lines = splitLines(text);
    if (lines.size() < 2) return fail(Error("invalid secret key file: fewer than two lines"));
    auto raw = fromBase64(lines[1]);
    if (!raw || raw->size() != kSecretKeyLen) return fail(Error("invalid secret key file: not a Minisign secret key"));
    // Separates scrypt from everything else: an unknown key derivation also gives false here, and
    // parseSecretKeyFile refuses it later.
    bool enc = std::memcmp(raw->data() + 2, kKdfScrypt, 2) == 0;
    sodium_memzero(raw->data(), raw->size());
    return enc;
}

Result<SecretKey> parseSecretKeyFile(std::string_view text, const std::optional<std::string>& password) {
    ensureSodium();
    auto lines = splitLines(text);
    if (lines.size() < 2) return fail(Error("invalid secret key file: fewer than two lines"));
    auto raw = fromBase64(lines[1]);
    if (!raw || raw->size() != kSecretKeyLen) return fail(Error("invalid secret key file: not a Minisign secret key"));
    uint8_t* p = raw->data();
    // Declared after raw, so it is destroyed first, while the vector still exists. It clears the
    // decoded bytes on each way out from here, including the error returns.
    struct Wipe {
        std::vector<uint8_t>& v;
        ~Wipe() { sodium_memzero(v.data(), v.size()); }
    } wipe{*raw};
    if (std::memcmp(p, kSigAlg, 2) != 0) return fail(Error("invalid secret key file: unsupported signature algorithm"));
    if (std::memcmp(p + 4, kChkAlg, 2) != 0) return fail(Error("invalid secret key file: unsupported checksum algorithm"));
    uint8_t* keynum = p + 54;
    if (std::memcmp(p + 2, kKdfScrypt, 2) == 0) {
        if (!password) return fail(Error("the secret key is encrypted: a password is needed"));
        std::array<uint8_t, kKeynumSkLen> stream{};
        if (auto r = keyStream(stream.data(), stream.size(), *password, p + 6, le64(p + 38), le64(p + 46)); !r)
            return fail(r.error());
        for (size_t i = 0; i < kKeynumSkLen; ++i) keynum[i] ^= stream[i];
        sodium_memzero(stream.data(), stream.size());
    } else if (std::memcmp(p + 2, kKdfNone, 2) != 0) {
        return fail(Error("invalid secret key file: unsupported key derivation"));
    }
    SecretKey sec;
    std::memcpy(sec.keyId.data(), keynum, 8);
    std::memcpy(sec.sk.data(), keynum + 8, 64);
    const bool encrypted = std::memcmp(p + 2, kKdfScrypt, 2) == 0;
    // The tool leaves the checksum of an unencrypted key (-W) as zeros; any other checksum must match.
    static const uint8_t zeros[32] = {};
    const bool skipChecksum = !encrypted && std::memcmp(keynum + 72, zeros, 32) == 0;
    auto chk = keyChecksum(sec);
    if (!skipChecksum && sodium_memcmp(chk.data(), keynum + 72, 32) != 0)
        return fail(Error(encrypted ? "wrong password for the secret key (checksum mismatch)"
                                    : "corrupt secret key (checksum mismatch)"));
    // The second half of an Ed25519 secret key is its public key; it must be the one the seed gives.
    uint8_t pk[32], skCheck[64];
    // The seed is the first 32 bytes of sk; deriving the pair from it again yields the public key
    // to compare with bytes 32 to 63.
    crypto_sign_seed_keypair(pk, skCheck, sec.sk.data());
    bool consistent = sodium_memcmp(pk, sec.sk.data() + 32, 32) == 0;
    sodium_memzero(skCheck, sizeof skCheck);
    if (!consistent) return fail(Error("corrupt secret key (its two halves do not belong together)"));
    return sec;
}

// Gives the same digest as the one-shot crypto_generichash in signBytes and verifyBytes, so a
// signature made from a file also verifies against the same bytes in memory. For an empty file the
// loop ends at once and the digest of zero bytes is returned.
Result<std::array<uint8_t, 64>> blake2bFile(const std::string& path) {
    ensureSodium();
    auto f = fs::File::open(path, fs::OpenMode::Read);
    if (!f) return fail(f.error());
    crypto_generichash_state st;
    crypto_generichash_init(&st, nullptr, 0, 64);
    std::vector<uint8_t> buf(1 << 20);
    for (;;) {
        auto n = f->read(reinterpret_cast<char*>(buf.data()), buf.size());
        if (!n) return fail(n.error());
        if (*n == 0) break;
        crypto_generichash_update(&st, buf.data(), *n);
    }
    std::array<uint8_t, 64> out{};
    crypto_generichash_final(&st, out.data(), out.size());
    return out;
}

// trustedComment must be a single line, since parseSignature takes it from the third line alone;
// signFile checks this for the comment it is given. The untrusted comment is written out but not
// signed.
std::string signDigest(const SecretKey& sec, const std::array<uint8_t, 64>& digest, std::string_view trustedComment,
                       std::string_view untrustedComment) {
    ensureSodium();
    uint8_t raw[74];
    std::memcpy(raw, kSigAlgHashed, 2);
    std::memcpy(raw + 2, sec.keyId.data(), 8);
    crypto_sign_detached(raw + 10, nullptr, digest.data(), digest.size(), sec.sk.data());
    // The range from 10 to 74 is the signature without its tag and key id, the same sequence that
    // verifyParsed rebuilds.
    std::vector<uint8_t> global(raw + 10, raw + 74);
    global.insert(global.end(), trustedComment.begin(), trustedComment.end());
    uint8_t globalSig[64];
    crypto_sign_detached(globalSig, nullptr, global.data(), global.size(), sec.sk.data());
    std::string out;
    out += "untrusted comment: ";
    out += untrustedComment;
    out += "\n";
    out += toBase64(raw, sizeof raw);
    out += "\ntrusted comment: ";
    out += trustedComment;
    out += "\n";
    out += toBase64(globalSig, sizeof globalSig);
    out += "\n";
    return out;
}

std::string signBytes(const SecretKey& sec, std::string_view message, std::string_view trustedComment) {
    ensureSodium();
    std::array<uint8_t, 64> digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                       nullptr, 0);
    return signDigest(sec, digest, trustedComment);
}

std::string defaultTrustedComment(std::string_view fileName) {
    return "timestamp:" + std::to_string(static_cast<long long>(std::time(nullptr))) + "\tfile:" +
           std::string(fileName) + "\thashed";
}

Result<std::string> signFile(const SecretKey& sec, const std::string& path, std::string_view trustedComment) {
    // The comment is one line of the signature file: a verifier reads it up to the line end, so a comment with
    // a line break would make a signature that nothing accepts.
    if (trustedComment.find_first_of("\r\n") != std::string_view::npos)
        return fail(Error("the trusted comment must be a single line: it contains a line break"));
    auto digest = blake2bFile(path);
    if (!digest) return fail(digest.error());
    std::string comment(trustedComment);
    if (comment.empty()) {
        // An empty comment asks for the default one, which names only the last path component:
        // "out/a.zip" gives "a.zip".
        auto slash = path.find_last_of('/');
        comment = defaultTrustedComment(slash == std::string::npos ? path : path.substr(slash + 1));
    }
    return signDigest(sec, *digest, comment);
}

Result<std::string> verifyBytes(const PublicKey& pub, std::string_view message, std::string_view signatureText) {
    ensureSodium();
    auto s = parseSignature(signatureText);
    if (!s) return fail(s.error());
    if (!s->hashed) return verifyParsed(pub, *s, reinterpret_cast<const uint8_t*>(message.data()), message.size());
    std::array<uint8_t, 64> digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                       nullptr, 0);
    return verifyParsed(pub, *s, digest.data(), digest.size());
}

Result<std::string> verifyFile(const PublicKey& pub, const std::string& path, std::string_view signatureText) {
    ensureSodium();
    auto s = parseSignature(signatureText);
    if (!s) return fail(s.error());
    if (!s->hashed) {
        // The plain form signs the whole message, so it has to be in memory.
        auto data = fs::readFile(path);
        if (!data) return fail(data.error());
        return verifyParsed(pub, *s, reinterpret_cast<const uint8_t*>(data->data()), data->size());
    }
    // The hashed form is read in blocks, so memory use does not grow with the size of the file.
    auto digest = blake2bFile(path);
    if (!digest) return fail(digest.error());
    return verifyParsed(pub, *s, digest->data(), digest->size());
}

}  // namespace ef::tools::minisign
