/*
 * Takes paths apart and puts them together as text, without asking the file system. Every function
 * that needs the drive or share measures it with volumeLen first, so that separators inside a
 * share name are not taken for path separators. The results of join and parent pass through clean,
 * which settles "." and ".." elements, repeated separators and the separator character.
 */
#include "core/paths.h"

#include <vector>

namespace ef::winpath {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

namespace {
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the volume prefix: "C:" (2) or "\\server\share" (up to the share's end).
size_t volumeLen(std::string_view p) {
    if (p.size() >= 2 && p[1] == ':' && isLetter(p[0])) return 2;
    // The test for '.' keeps device paths such as \\.\pipe from being read as a share.
    if (p.size() >= 5 && isSeparator(p[0]) && isSeparator(p[1]) && !isSeparator(p[2]) && p[2] != '.') {
        // UNC: \\server\share
        size_t n = 3;
        while (n < p.size() && !isSeparator(p[n])) ++n;
        if (n >= p.size()) return 0;
        ++n;
        if (n >= p.size() || isSeparator(p[n])) return 0;
        while (n < p.size() && !isSeparator(p[n])) ++n;
        return n;
    }
    return 0;
}
}  // namespace

std::string volumeName(std::string_view p) {
    std::string v(p.substr(0, volumeLen(p)));
    for (char& c : v)
        if (isSeparator(c)) c = kSep;
    return v;
}

bool isAbs(std::string_view p) {
    size_t l = volumeLen(p);
    if (l == 0) return false;  // a path without a volume is relative on Windows
    if (l > 2) return true;    // UNC
    // "C:x" is relative to the current folder of drive C, so only a separator right after the
    // colon makes the path absolute.
    return p.size() > l && isSeparator(p[l]);
}

std::string clean(std::string_view p) {
    std::string vol = volumeName(p);
    std::string_view rest = p.substr(volumeLen(p));
    if (rest.empty()) {
        if (vol.size() > 2) return vol + kSep;  // a share alone is its own root
        return vol.empty() ? "." : vol + ".";
    }
    // A share counts as rooted even without a separator after it; a drive does not.
    bool rooted = isSeparator(rest[0]) || vol.size() > 2;
    std::vector<std::string_view> elems;
    size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && isSeparator(rest[i])) ++i;
        size_t start = i;
        while (i < rest.size() && !isSeparator(rest[i])) ++i;
        std::string_view e = rest.substr(start, i - start);
        if (e.empty() || e == ".") continue;
        if (e == "..") {
            // ".." removes the element before it. With none left it is kept in a relative path and
            // dropped at a root: a\..\..\b becomes ..\b, but \..\b becomes \b.
            if (!elems.empty() && elems.back() != "..") {
                elems.pop_back();
            } else if (!rooted) {
                elems.push_back(e);
            }
            continue;
        }
        elems.push_back(e);
    }
    std::string out = vol;
    if (rooted) out += kSep;
    for (size_t k = 0; k < elems.size(); ++k) {
        if (k) out += kSep;
        out += elems[k];
    }
    if (out.empty()) return ".";
    if (out == vol) out += ".";  // "C:" followed by nothing relative
    // A relative path whose first element now reads as a drive ("a\..\C:\x" -> "C:\x") would turn
    // absolute when cleaned again; ".\" keeps it relative, and cleaning stays idempotent.
    if (vol.empty() && !rooted && volumeLen(out) > 0) out = std::string(".") + kSep + out;
    return out;
}

std::string join(std::initializer_list<std::string_view> parts) {
    std::string out;
    bool first = true;
    for (std::string_view e : parts) {
        // Skipping empty parts keeps an empty first part from adding a leading separator, which
        // would turn a relative path into a rooted one.
        if (e.empty()) continue;
        if (!first) out += kSep;
        out += e;
        first = false;
    }
    if (out.empty()) return "";
    return clean(out);
}

bool isDotsAndSpaces(std::string_view name) {
    return !name.empty() && name.find_first_not_of(". ") == std::string_view::npos;
}

std::string base(std::string_view p) {
    if (p.empty()) return ".";
    while (!p.empty() && isSeparator(p.back())) p.remove_suffix(1);
    p = p.substr(volumeLen(p));
    size_t i = p.size();
    while (i > 0 && !isSeparator(p[i - 1])) --i;
    p = p.substr(i);
    if (p.empty()) return std::string(1, kSep);
    return std::string(p);
}

std::string parent(std::string_view p) {
    size_t vl = volumeLen(p);
    size_t i = p.size();
    while (i > vl && !isSeparator(p[i - 1])) --i;
    std::string_view dir = p.substr(0, i);
    std::string d = clean(dir);
    if (d == "." && vl > 0) d = std::string(volumeName(p)) + ".";
    return d;
}

}  // namespace ef::winpath
