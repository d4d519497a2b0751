// Between our UTF-8 path strings and std::filesystem::path. On Windows the C++ library reads a plain
// std::string as the C runtime's 8-bit code page, not UTF-8: "Jürgen" becomes "JÃ¼rgen" on the way in, and a
// name outside that code page throws on the way out. Every std::filesystem call on a path of ours goes
// through these two; on other systems they copy the bytes as they are.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ef::fs {

inline std::filesystem::path u8path(std::string_view utf8) {
    return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

inline std::string u8string(const std::filesystem::path& p) {
    std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

// With '/' between the parts on every system (names inside a manifest or an archive).
inline std::string u8generic(const std::filesystem::path& p) {
    std::u8string s = p.generic_u8string();
    return std::string(s.begin(), s.end());
}

}  // namespace ef::fs
