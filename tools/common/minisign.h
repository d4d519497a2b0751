// Minisign keys and signatures for the publishing tools: key files in the format the `minisign` tool reads
// and writes, and signatures in its current default form (Ed25519 over the BLAKE2b-512 digest, tag "ED",
// with a global signature over the trusted comment).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ef::tools::minisign {

using KeyId = std::array<uint8_t, 8>;

struct PublicKey {
    KeyId keyId{};
    std::array<uint8_t, 32> pk{};
};

struct SecretKey {
    KeyId keyId{};
    std::array<uint8_t, 64> sk{};  // Ed25519 secret key (seed followed by the public key)
    ~SecretKey();
};

struct KeyPair {
    PublicKey pub;
    SecretKey sec;
};

KeyPair generate();

// The key identifier as the tool prints it: 16 upper-case hex digits of the little-endian number.
std::string keyIdHex(const KeyId& id);
// The one-line base64 form of a public key (56 characters), as a build embeds it.
std::string publicKeyBase64(const PublicKey& pub);
// A public key file: an untrusted comment line and the base64 line.
std::string publicKeyFile(const PublicKey& pub);
// A secret key file. With a password the key is encrypted (scrypt, as the tool does); without one it is
// stored unencrypted (the tool's -W form).
Result<std::string> secretKeyFile(const SecretKey& sec, const std::optional<std::string>& password);

// Parses the base64 line of a public key ("Ed" keys only).
Result<PublicKey> parsePublicKey(std::string_view base64Line);
// Parses a public key file's text (or a bare base64 line).
Result<PublicKey> parsePublicKeyFile(std::string_view text);
// Parses a secret key file's text. An encrypted key needs the password; a wrong one fails the checksum.
Result<SecretKey> parseSecretKeyFile(std::string_view text, const std::optional<std::string>& password);
// Whether a secret key file's text holds an encrypted key (so the caller knows to ask for a password).
Result<bool> secretKeyIsEncrypted(std::string_view text);

// The BLAKE2b-512 digest of a file, read in blocks.
Result<std::array<uint8_t, 64>> blake2bFile(const std::string& path);

// A signature file's text for a message with the given BLAKE2b-512 digest.
std::string signDigest(const SecretKey& sec, const std::array<uint8_t, 64>& digest, std::string_view trustedComment,
                       std::string_view untrustedComment = "signature from ef-publish secret key");
std::string signBytes(const SecretKey& sec, std::string_view message, std::string_view trustedComment);
// Signs a file without loading it whole; the default trusted comment names the time and the file. A comment
// holding a line break is refused.
Result<std::string> signFile(const SecretKey& sec, const std::string& path, std::string_view trustedComment = {});
// The trusted comment the tool writes by default: "timestamp:<unix time>\tfile:<name>\thashed".
std::string defaultTrustedComment(std::string_view fileName);

// Verifies a message (or a file) against a signature file's text. Accepts both the plain ("Ed") and the
// pre-hashed ("ED") form and checks the global signature. On success returns the trusted comment.
Result<std::string> verifyBytes(const PublicKey& pub, std::string_view message, std::string_view signatureText);
Result<std::string> verifyFile(const PublicKey& pub, const std::string& path, std::string_view signatureText);

}  // namespace ef::tools::minisign
