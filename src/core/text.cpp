/*
 * Trims, splits and compares UTF-8 text. Trimming and splitting step through the text one code
 * point at a time with the same decoder and white space test, and bytes that do not decode are
 * kept as ordinary text. The other routines work on plain bytes.
 */
#include "core/text.h"

namespace ef::text {

namespace {
// Decodes the code point at s[i] (UTF-8); returns its length, or 0 when the bytes are not valid UTF-8.
size_t decodeAt(std::string_view s, size_t i, char32_t& cp) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    // The top bits of the first byte give the length: 110 means two bytes, 1110 three and 11110
    // four. A continuation byte in this place gives 0.
    size_t n = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    // Keeps the payload bits of the first byte; each following byte adds six more. E2 80 89 goes
    // 0x2, 0x80, 0x2009, a thin space.
    cp = c & (0x7f >> n);
    for (size_t k = 1; k < n; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc >> 6) != 2) return 0;
        cp = (cp << 6) | (cc & 0x3f);
    }
    return n;
}

bool isSpace(char32_t c) {
    switch (c) {
        case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}
}  // namespace

std::string trimSpace(std::string_view s) {
    size_t start = 0;
    while (start < s.size()) {
        char32_t cp;
        size_t n = decodeAt(s, start, cp);
        if (n == 0 || !isSpace(cp)) break;
        start += n;
    }
    size_t end = s.size();
    while (end > start) {
        // Step back to the start of the last code point.
        size_t b = end - 1;
        while (b > start && (static_cast<unsigned char>(s[b]) >> 6) == 2) --b;
        char32_t cp;
        size_t n = decodeAt(s, b, cp);
        // The code point must end exactly at `end`. For a space followed by a stray 0x80 byte, the
        // step back lands on the space, whose length of 1 falls short, so both bytes stay.
        if (n == 0 || b + n != end || !isSpace(cp)) break;
        end = b;
    }
    return std::string(s.substr(start, end - start));
}

// Working bytewise is sound in UTF-8, because the bytes of longer sequences are all 0x80 or above.
std::string toLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The size test must come first: without it the subtraction would wrap round when `s` is the
// shorter one.
bool hasSuffix(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::vector<std::string> fields(std::string_view s) {
    std::vector<std::string> out;
    std::string cur;
    bool inPiece = false;
    for (size_t i = 0; i < s.size();) {
        char32_t cp;
        size_t n = decodeAt(s, i, cp);
        if (n == 0) n = 1;  // a stray byte is not white space
        else if (isSpace(cp)) {
            if (inPiece) out.push_back(std::move(cur));
            cur.clear();
            inPiece = false;
            i += n;
            continue;
        }
        cur.append(s.substr(i, n));
        inPiece = true;
        i += n;
    }
    // Text that does not end in white space leaves its last piece open.
    if (inPiece) out.push_back(std::move(cur));
    return out;
}

}  // namespace ef::text
