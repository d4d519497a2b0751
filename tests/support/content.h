// Test content that does not compress (so an archive is as large as its files) and is the same for the
// same seed (so a failure can be run again).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ef::test {

inline std::string pseudoRandomBytes(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = 2463534242u + seed;
    if (x == 0) x = 1;  // xorshift stays at zero forever
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

}  // namespace ef::test
