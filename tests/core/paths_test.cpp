/*
 * Checks the winpath helpers against fixed tables of inputs and expected strings, without touching
 * the file system. One shared table feeds both the clean, base and volumeName checks and the test
 * that cleaning a cleaned path changes nothing. Parent and join have their own cases, since their
 * results are cleaned after elements are dropped or combined.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/paths.h"

using namespace ef;

namespace {
// Expected values are written with Windows separators; on other platforms the helpers answer with '/'.
std::string native(std::string s) {
    // Every backslash is swapped, so on a platform whose separator is '/' no expected value can
    // contain a literal backslash.
    for (char& c : s)
        if (c == '\\') c = winpath::kSep;
    return s;
}

struct PathCase {
    const char* in;
    const char* clean;
    const char* base;
    const char* parent;
    const char* volume;
};

// A root absorbs surplus "..", so "\..\x" cleans to "\x", while the relative "a/../../x" keeps one
// and gives "..\x". A bare "C:" has no root and becomes "C:.", not "C:\".
const PathCase kCases[] = {
    {"", ".", ".", ".", ""},
    {".", ".", ".", ".", ""},
    {"..", "..", "..", ".", ""},
    {"a/b/../c", "a\\c", "c", "a\\b\\..", ""},
    {"a//b\\\\c/", "a\\b\\c", "c", "a\\b", ""},
    {"./a/./b/.", "a\\b", ".", "a\\b", ""},
    {"../../x", "..\\..\\x", "x", "..\\..", ""},
    {"a/../../x", "..\\x", "x", "..", ""},
    {"\\", "\\", "\\", "\\", ""},
    {"/", "\\", "\\", "\\", ""},
    {"\\\\\\", "\\", "\\", "\\", ""},
    {"\\..\\x", "\\x", "x", "\\", ""},
    {"/a/b/", "\\a\\b", "b", "\\a", ""},
    {"C:\\", "C:\\", "\\", "C:\\", "C:"},
    {"C:/", "C:\\", "\\", "C:\\", "C:"},
    {"C:\\..", "C:\\", "..", "C:\\", "C:"},
    {"C:\\Games\\..\\..\\x", "C:\\x", "x", "C:\\Games\\..\\..", "C:"},
    {"c:/games/vyrn/", "c:\\games\\vyrn", "vyrn", "c:\\games", "c:"},
    {"C:", "C:.", "\\", "C:.", "C:"},
    {"C:foo", "C:foo", "foo", "C:.", "C:"},
    {"\\\\server\\share", "\\\\server\\share\\", "\\", "\\\\server\\share\\", "\\\\server\\share"},
    {"\\\\server\\share\\", "\\\\server\\share\\", "\\", "\\\\server\\share\\", "\\\\server\\share"},
    {"//server/share/dir/../f", "\\\\server\\share\\f", "f", "\\\\server\\share\\dir\\..", "\\\\server\\share"},
    {"\\\\server\\share\\..\\..", "\\\\server\\share\\", "..", "\\\\server\\share\\..", "\\\\server\\share"},
};
}  // namespace

TEST(Paths, CleanBaseVolumeTable) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(winpath::clean(c.in), native(c.clean));
        // The base comes from the raw input: "./a/./b/." cleans to "a\b", yet its base is ".".
        EXPECT_EQ(winpath::base(c.in), native(c.base));
        EXPECT_EQ(winpath::volumeName(c.in), native(c.volume));
    }
}

TEST(Paths, ParentIsCleanedAndRootIsItsOwnParent) {
    struct {
        const char* in;
        const char* want;
    } cases[] = {
        {"a\\b\\c", "a\\b"}, {"a", "."}, {"", "."}, {"\\a", "\\"}, {"\\", "\\"}, {"C:\\", "C:\\"},
        {"C:\\a", "C:\\"}, {"\\\\srv\\sh\\x", "\\\\srv\\sh\\"}, {"a/b/../c", "a"}, {"a//b//", "a\\b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // For "a/b/../c", dropping "c" leaves "a/b/..", which cleans to "a".
        EXPECT_EQ(winpath::parent(c.in), native(c.want));
    }
}

TEST(Paths, CleanIsIdempotent) {
    for (const auto& c : kCases) {
        std::string once = winpath::clean(c.in);
        EXPECT_EQ(winpath::clean(once), once) << c.in;
    }
}

TEST(Paths, JoinSkipsEmptyElementsAndCleans) {
    EXPECT_EQ(winpath::join({"C:\\Games", "Heronfold-Vyrn", "Vyrn.exe"}), native("C:\\Games\\Heronfold-Vyrn\\Vyrn.exe"));
    EXPECT_EQ(winpath::join({"base", "", "x"}), native("base\\x"));
    // The first ".." cancels "base" and the second survives, so a joined path can lie outside its
    // first element.
    EXPECT_EQ(winpath::join({"base", "../../evil"}), native("..\\evil"));
    EXPECT_EQ(winpath::join({"base", "sub\\..\\..\\evil"}), native("evil"));
    // A later element with a leading separator is appended; it does not restart the path.
    EXPECT_EQ(winpath::join({"base", "/abs"}), native("base\\abs"));
    // With nothing to join the result stays empty, although clean turns "" into ".".
    EXPECT_EQ(winpath::join({"", ""}), "");
    EXPECT_EQ(winpath::join({"/tmp/x/", "a/b"}), native("\\tmp\\x\\a\\b"));
}
