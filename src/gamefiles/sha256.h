// Streaming SHA-256 through OpenSSL's EVP interface, which picks the CPU's SHA instructions when present.
#pragma once

#include <cstddef>
#include <string>

namespace ef {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, size_t n);
    // The digest as 64 lower-case hexadecimal digits. Ends the digest: call once.
    std::string hexDigest();

    // Digest of a whole text (record names, tests).
    static std::string hex(std::string_view data);

private:
    void* ctx_;  // EVP_MD_CTX
};

}  // namespace ef
