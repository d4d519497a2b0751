// Minisign signatures (Ed25519, plain "Ed" or BLAKE2b-512 pre-hashed "ED", with the global signature over
// the trusted comment), and the two checks the launcher makes with the service's key.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ef {

namespace minisign {

struct PublicKey {
    std::array<uint8_t, 2> algorithm{};
    std::array<uint8_t, 8> keyId{};
    std::array<uint8_t, 32> key{};
};

struct Signature {
    std::string untrustedComment;
    std::array<uint8_t, 2> algorithm{};
    std::array<uint8_t, 8> keyId{};
    std::array<uint8_t, 64> signature{};
    std::string trustedComment;  // the whole line, "trusted comment: " included
    std::array<uint8_t, 64> globalSignature{};
};

// The one-line base64 form (42 bytes): "Invalid encoded public key" otherwise.
Result<PublicKey> parsePublicKey(std::string_view base64);
// The text of a signature file; LF or CR LF line ends.
Result<Signature> decodeSignature(std::string_view text);
// Reads a signature file and decodes it; the file error or a decoding error.
Result<Signature> readSignatureFile(const std::string& path);
// true when valid; every failure comes back as an error with the verifier's text.
Result<bool> verify(const PublicKey& key, std::string_view message, const Signature& sig);
Result<bool> verifyFile(const PublicKey& key, const std::string& path, const Signature& sig);

}  // namespace minisign

// The service's key as built in (launcherPublicKey); "" when the build carries none.
std::string launcherPublicKey();
// Test builds only: replaces the built-in key (nullopt restores it). Ignored without the test hooks.
void setLauncherPublicKeyForTests(std::optional<std::string> key);

// The manifest's bytes and its signature file's bytes, exactly as received.
Status VerifyManifestBytes(std::string_view document, std::string_view signature);
// A downloaded launcher executable on disk.
Status VerifyMinisignFile(const std::string& path, const minisign::PublicKey& key, const minisign::Signature& sig);

// The shape of App::DownloadFile: URL, destination, expected SHA-256 (may be empty), expected size (0: none).
using DownloadFunc = std::function<Status(const std::string& url, const std::string& dest,
                                          const std::string& sha256, int64_t size)>;
// Fetches "<url>.minisig" beside the executable and checks the executable with it. Any failure deletes
// the executable (and the signature file); on success only the executable stays.
Status VerifyLauncherSignature(const DownloadFunc& download, const std::string& url, const std::string& path);

}  // namespace ef
