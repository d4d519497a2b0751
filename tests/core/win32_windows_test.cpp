/*
 * Checks the Windows text conversions in both directions and the errors built from system codes.
 * Conversion to UTF-16 can fail and returns a result to test first, while the way back yields a
 * plain string.
 */
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "core/win32.h"

using namespace ef;

TEST(WindowsText, Utf8AndUtf16RoundTrip) {
    struct Case {
        std::string utf8;
        std::wstring utf16;
    };
    const Case cases[] = {
        {"", L""},
        {"C:\\Games\\Heronfold-Vyrn", L"C:\\Games\\Heronfold-Vyrn"},
        {"Zo\xc3\xab", L"Zo\u00eb"},                     // two-byte sequence
        {"\xe2\x9c\x93 \xe6\x97\xa5", L"\u2713 \u65e5"},  // three-byte sequences
        {"\xf0\x9f\x8e\xae", L"\xd83c\xdfae"},            // four bytes: a surrogate pair in UTF-16
    };
    for (const auto& c : cases) {
        auto w = win32::toWide(c.utf8);
        ASSERT_TRUE(w) << c.utf8;
        EXPECT_EQ(*w, c.utf16) << c.utf8;
        EXPECT_EQ(win32::fromWide(*w), c.utf8);
    }
    // Malformed input is replaced, never dropped silently or passed through.
    EXPECT_EQ(*win32::toWide("a\xff" "b"), L"a\ufffdb");
    // An unpaired surrogate becomes U+FFFD, three bytes in UTF-8. The literals are split because
    // "b" would otherwise be read as another hex digit.
    EXPECT_EQ(win32::fromWide(std::wstring(L"a\xd800" L"b")), "a\xef\xbf\xbd" "b");
}

TEST(WindowsText, NulIsRefusedBeforeTheSystemSeesThePath) {
    // The explicit length 6 keeps the NUL and the "y" after it; without it the string would end at
    // "x".
    auto w = win32::toWide(std::string("C:\\x\0y", 6));
    ASSERT_FALSE(w);
    EXPECT_NE(w.error().message().find("NUL"), std::string::npos) << w.error().message();
}

TEST(WindowsErrors, MessageAndKindFollowTheCode) {
    struct Case {
        DWORD code;
        ErrorKind kind;
    };
    const Case cases[] = {
        {ERROR_FILE_NOT_FOUND, ErrorKind::NotFound},   {ERROR_PATH_NOT_FOUND, ErrorKind::NotFound},
        {ERROR_ACCESS_DENIED, ErrorKind::AccessDenied}, {ERROR_SHARING_VIOLATION, ErrorKind::None},
        {ERROR_ALREADY_EXISTS, ErrorKind::Exists},      {ERROR_DIR_NOT_EMPTY, ErrorKind::Exists},
    };
    for (const auto& c : cases) {
        Error e = win32::winError("open", "C:\\x", c.code);
        EXPECT_EQ(e.kind(), c.kind) << e.message();
        // The raw code is kept even where the kind is None, as for a sharing violation.
        EXPECT_EQ(e.sysErrno, static_cast<int>(c.code));
        const std::string& m = e.message();
        ASSERT_EQ(m.rfind("open C:\\x: ", 0), 0u) << m;
        // The prefix "open C:\x: " is 11 characters long, so the reason starts at index 11.
        std::string reason = m.substr(11);
        ASSERT_FALSE(reason.empty());
        // A leading capital passes only when a second capital follows, as in an acronym: "DLL" is
        // accepted, "The" is not.
        EXPECT_FALSE(reason[0] >= 'A' && reason[0] <= 'Z' && !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z'))
            << "starts in lower case: " << m;
        // System message texts usually end with a full stop and a line break, which must be gone
        // here.
        EXPECT_NE(m.back(), '.') << m;
        EXPECT_NE(m.back(), '\n') << m;
    }
}
