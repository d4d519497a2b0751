/*
 * Decides whether one dotted version is newer than another. Both texts are parsed into lists of
 * numbers, which are compared from the left, and a text that does not parse means no update is
 * offered.
 */
#include <charconv>

#include "core/text.h"
#include "selfupdate/selfupdate.h"

namespace ef {

std::optional<std::vector<int64_t>> parseLauncherVersion(std::string_view text) {
    std::string trimmed = text::trimSpace(text);
    std::vector<int64_t> parts;
    std::string_view rest = trimmed;
    for (;;) {
        size_t dot = rest.find('.');
        std::string_view part = rest.substr(0, dot);
        std::string_view digits = part;
        if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
        if (digits.empty()) return std::nullopt;
        for (char c : digits)
            if (c < '0' || c > '9') return std::nullopt;
        int64_t v = 0;
        // from_chars takes a leading '-' but not '+'; the sign is checked here instead.
        auto [p, ec] = std::from_chars(part.data() + (part[0] == '+' ? 1 : 0), part.data() + part.size(), v);
        // Catches a number too large for 64 bits, which from_chars reports through ec.
        if (ec != std::errc() || p != part.data() + part.size()) return std::nullopt;
        if (v < 0) return std::nullopt;
        parts.push_back(v);
        if (dot == std::string_view::npos) break;
        // After a trailing dot, as in "1.2.", rest is empty and the next round rejects the text.
        rest.remove_prefix(dot + 1);
    }
    return parts;
}

bool launcherUpdateAvailable(std::string_view current, std::string_view latest) {
    auto cur = parseLauncherVersion(current);
    auto lat = parseLauncherVersion(latest);
    if (!cur || !lat) return false;
    size_t n = std::max(cur->size(), lat->size());
    for (size_t i = 0; i < n; ++i) {
        // A missing part counts as zero: 1.2 equals 1.2.0, and 1.2.1 is newer than 1.2.
        int64_t c = i < cur->size() ? (*cur)[i] : 0;
        int64_t l = i < lat->size() ? (*lat)[i] : 0;
        if (c != l) return l > c;
    }
    return false;
}

}  // namespace ef
