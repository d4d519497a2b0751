/*
 * Decodes minisign public keys and signature texts, and checks the manifest and a downloaded
 * launcher with the key built into the program. The two verify functions share one path:
 * checkHeader settles algorithm, key id and comment form, the message or its BLAKE2b hash is made
 * ready, and finish runs the two Ed25519 checks. The manifest is checked in memory, while the
 * launcher check also fetches the signature and deletes the executable when a step fails. A mutex
 * guards the key override that tests can set.
 */
#include "trust/minisign.h"

#include <mutex>
#include <vector>

#include <sodium.h>

#include "build_settings.h"
#include "core/file.h"
#include "core/fsutil.h"
#include "core/text.h"

namespace ef {

namespace minisign {

namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

bool ensureSodium() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

// Standard base64 with padding; `ignore` lists characters skipped wherever they stand.
bool decodeBase64(std::string_view in, std::vector<uint8_t>& out, const char* ignore) {
    // Never an empty buffer: the decoder's output pointer must not be null, even for empty input.
    out.assign(in.size() + 1, 0);
    size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), in.data(), in.size(), ignore, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    // Because an end pointer is passed, the decoder stops at a character it does not accept and
    // can still report success; this comparison refuses such a partly read text.
    if (end != in.data() + in.size()) return false;
    out.resize(len);
    return true;
}

std::string_view trimCR(std::string_view s) {
    while (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    return s;
}

}  // namespace

// The 42 bytes are 2 of algorithm, 8 of key id and 32 of key, or 56 base64 characters. No
// character is ignored, so a space or line break around the text is an error. The algorithm is
// only copied here; checkHeader compares it.
Result<PublicKey> parsePublicKey(std::string_view base64) {
    ensureSodium();
    std::vector<uint8_t> bin;
    if (!decodeBase64(base64, bin, nullptr) || bin.size() != 42) return fail(Error("Invalid encoded public key"));
    PublicKey k;
    std::copy(bin.begin(), bin.begin() + 2, k.algorithm.begin());
    std::copy(bin.begin() + 2, bin.begin() + 10, k.keyId.begin());
    std::copy(bin.begin() + 10, bin.end(), k.key.begin());
    return k;
}

Result<Signature> decodeSignature(std::string_view text) {
    ensureSodium();
    // Four lines; whatever follows the third line break belongs to the fourth.
    std::string_view lines[4];
    std::string_view rest = text;
    for (int i = 0; i < 3; ++i) {
        size_t nl = rest.find('\n');
        if (nl == std::string_view::npos) return fail(Error("Incomplete encoded signature"));
        lines[i] = rest.substr(0, nl);
        rest.remove_prefix(nl + 1);
    }
    lines[3] = rest;
    // A file whose third line ends in a line break still has only three lines.
    if (rest.find_first_not_of("\r\n") == std::string_view::npos) return fail(Error("Incomplete encoded signature"));

    Signature s;
    s.untrustedComment = std::string(trimCR(lines[0]));
    std::vector<uint8_t> bin;
    if (!decodeBase64(lines[1], bin, "\r\n") || bin.size() != 74) return fail(Error("Invalid encoded signature"));
    std::copy(bin.begin(), bin.begin() + 2, s.algorithm.begin());
    std::copy(bin.begin() + 2, bin.begin() + 10, s.keyId.begin());
    std::copy(bin.begin() + 10, bin.end(), s.signature.begin());
    // Splitting at LF leaves a CR here when the file has CR LF line ends. It must go, since the
    // global signature covers the comment's text without it.
    s.trustedComment = std::string(trimCR(lines[2]));
    std::vector<uint8_t> global;
    // The fourth part runs to the end of the text, so trailing line breaks are skipped, while
    // anything else after the 88 base64 characters is an error.
    if (!decodeBase64(lines[3], global, "\r\n") || global.size() != 64) return fail(Error("Invalid encoded signature"));
    std::copy(global.begin(), global.end(), s.globalSignature.begin());
    return s;
}

Result<Signature> readSignatureFile(const std::string& path) {
    auto data = fs::readFile(path);
    if (!data) return fail(data.error());
    return decodeSignature(*data);
}

namespace {

// Checks everything except the message signature; tells whether the message is pre-hashed.
Result<bool> checkHeader(const PublicKey& key, const Signature& sig) {
    // The key's algorithm is "Ed" in both modes. Only the signature's second letter tells them
    // apart: "ED" means that the BLAKE2b-512 hash was signed, "Ed" the message itself.
    if (key.algorithm != std::array<uint8_t, 2>{'E', 'd'}) return fail(Error("Incompatible signature algorithm"));
    bool prehashed = false;
    if (sig.algorithm == std::array<uint8_t, 2>{'E', 'D'}) prehashed = true;
    else if (sig.algorithm != std::array<uint8_t, 2>{'E', 'd'}) return fail(Error("Unsupported signature algorithm"));
    if (key.keyId != sig.keyId) return fail(Error("Incompatible key identifiers"));
    // finish cuts this prefix off by its length, so a comment that passes here is long enough for
    // that substr, which would throw on a shorter one.
    if (!text::hasPrefix(sig.trustedComment, kTrustedPrefix))
        return fail(Error("Unexpected format for the trusted comment"));
    return prehashed;
}

// Expects a signature that passed checkHeader; signedData is either the raw message or its 64-byte
// hash. The result is true or an error, never false.
Result<bool> finish(const PublicKey& key, const Signature& sig, const uint8_t* signedData, size_t signedLen) {
    if (crypto_sign_verify_detached(sig.signature.data(), signedData, signedLen, key.key.data()) != 0)
        return fail(Error("Invalid signature"));
    // The global signature covers the signature and the trusted comment's text.
    std::vector<uint8_t> global(sig.signature.begin(), sig.signature.end());
    // For "trusted comment: v1" the 17 characters of the prefix go, and the bytes checked are the
    // 64 of the signature plus "v1", 66 in all.
    std::string_view comment = std::string_view(sig.trustedComment).substr(kTrustedPrefix.size());
    global.insert(global.end(), comment.begin(), comment.end());
    if (crypto_sign_verify_detached(sig.globalSignature.data(), global.data(), global.size(), key.key.data()) != 0)
        return fail(Error("Invalid global signature"));
    return true;
}

}  // namespace

Result<bool> verify(const PublicKey& key, std::string_view message, const Signature& sig) {
    ensureSodium();
    auto pre = checkHeader(key, sig);
    if (!pre) return fail(pre.error());
    const auto* data = reinterpret_cast<const uint8_t*>(message.data());
    if (!*pre) return finish(key, sig, data, message.size());
    uint8_t digest[crypto_generichash_BYTES_MAX];
    // Without a key and with 64 bytes of output this is plain BLAKE2b-512. verifyFile must use the
    // same settings, or one message would give two digests.
    crypto_generichash(digest, sizeof digest, data, message.size(), nullptr, 0);
    return finish(key, sig, digest, sizeof digest);
}

Result<bool> verifyFile(const PublicKey& key, const std::string& path, const Signature& sig) {
    ensureSodium();
    auto pre = checkHeader(key, sig);
    if (!pre) return fail(pre.error());
    // Ed25519 verification takes the message in one piece, so a file signed without pre-hashing is
    // read whole into memory; the other branch needs only a 64 KiB buffer.
    if (!*pre) {
        auto data = fs::readFile(path);
        if (!data) return fail(data.error());
        return finish(key, sig, reinterpret_cast<const uint8_t*>(data->data()), data->size());
    }
    // Pre-hashed: stream the file through BLAKE2b-512.
    auto f = fs::File::open(path, fs::OpenMode::Read);
    if (!f) return fail(f.error());
    f->adviseSequential();
    crypto_generichash_state st;
    crypto_generichash_init(&st, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<char> buf(1 << 16);
    for (;;) {
        auto n = f->read(buf.data(), buf.size());
        if (!n) return fail(n.error());
        if (*n == 0) break;
        crypto_generichash_update(&st, reinterpret_cast<const uint8_t*>(buf.data()), *n);
    }
    uint8_t digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&st, digest, sizeof digest);
    return finish(key, sig, digest, sizeof digest);
}

}  // namespace minisign

namespace {
std::mutex keyMu;
std::optional<std::string> keyOverride;
}  // namespace

// An override is returned as it stands, so a test can set "" to act like a build without a key.
// The built-in text is trimmed because parsePublicKey accepts no white space.
std::string launcherPublicKey() {
    if constexpr (ef::build::kTestHooks) {
        std::lock_guard lk(keyMu);
        if (keyOverride) return *keyOverride;
    }
    return text::trimSpace(ef::build::kMinisignPublicKey);
}

void setLauncherPublicKeyForTests(std::optional<std::string> key) {
    if constexpr (ef::build::kTestHooks) {
        std::lock_guard lk(keyMu);
        keyOverride = std::move(key);
    }
}

Status VerifyManifestBytes(std::string_view document, std::string_view signature) {
    std::string keyText = launcherPublicKey();
    if (keyText.empty()) return fail(Error("cannot verify the manifest: no launcher signing key is embedded in this build"));
    auto key = minisign::parsePublicKey(keyText);
    if (!key) return fail(errorf("embedded launcher public key is invalid: %w", key.error()));
    auto sig = minisign::decodeSignature(signature);
    if (!sig) return fail(errorf("cannot parse the manifest signature: %w", sig.error()));
    auto ok = minisign::verify(*key, document, *sig);
    if (!ok) return fail(errorf("manifest signature verification failed: %w", ok.error()));
    if (!*ok)
        return fail(Error("manifest signature is INVALID — manifest.json and/or its .minisig do not match the embedded "
                          "public key; refusing the manifest"));
    return {};
}

Status VerifyMinisignFile(const std::string& path, const minisign::PublicKey& key, const minisign::Signature& sig) {
    auto ok = minisign::verifyFile(key, path, sig);
    if (!ok) return fail(errorf("launcher signature verification failed: %w", ok.error()));
    if (!*ok)
        return fail(Error("launcher binary signature is INVALID — the binary and/or its .minisig do not match the "
                          "embedded public key; update aborted"));
    return {};
}

// Expects the executable to be at path already. The key is checked first, so nothing is downloaded
// when it is empty or cannot be decoded.
Status VerifyLauncherSignature(const DownloadFunc& download, const std::string& url, const std::string& path) {
    // Deletions are best effort: their own failures do not change the answer.
    auto drop = [](const std::string& p) { (void)fs::remove(p); };
    std::string keyText = launcherPublicKey();
    if (keyText.empty()) {
        drop(path);
        return fail(Error("refusing self-update: no launcher signing key is embedded in this build"));
    }
    auto key = minisign::parsePublicKey(keyText);
    if (!key) {
        drop(path);
        return fail(errorf("embedded launcher public key is invalid: %w", key.error()));
    }
    const std::string sigUrl = url + ".minisig";
    const std::string sigPath = path + ".minisig";
    // No hash or size is expected of the signature file, since the decoding and the check that
    // follow judge its content. It is dropped even when the download fails, as part of it may have
    // been written.
    if (auto r = download(sigUrl, sigPath, "", 0); !r) {
        drop(sigPath);
        drop(path);
        return fail(errorf("cannot download launcher signature: %w", r.error()));
    }
    auto sig = minisign::readSignatureFile(sigPath);
    if (!sig) {
        drop(sigPath);
        drop(path);
        return fail(errorf("cannot parse launcher signature: %w", sig.error()));
    }
    if (auto r = VerifyMinisignFile(path, *key, *sig); !r) {
        drop(sigPath);
        drop(path);
        return r;
    }
    drop(sigPath);
    return {};
}

}  // namespace ef
