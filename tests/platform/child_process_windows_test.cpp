/*
 * Starts a helper program as a child and checks what reached it: its arguments, folder, standard
 * streams and exit code. The child's streams are the null device, so it answers through a file in
 * a temporary folder. A test therefore passes the file's path as an argument, waits for the child
 * to end, and only then reads the answer. The last test covers starts that must be refused.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fsutil.h"
#include "core/text.h"
#include "platform/child_process.h"
#include "support/temp_dir.h"
#include "windows_test_util.h"

using namespace ef;

namespace {

// Starts the helper (or a copy of it) with the arguments and waits for its end.
platform::ChildExit runHelper(const std::vector<std::string>& args, const std::string& workDir,
                              const std::string& exe = test::childHelperPath()) {
    auto child = platform::startDetachedChild(exe, args, workDir);
    EXPECT_TRUE(child) << child.error().message();
    // The failed start is already recorded by the EXPECT; returning here keeps the missing child
    // from being dereferenced.
    if (!child) return platform::ChildExit {true, false, 0};
    return platform::waitChild(**child);
}

// What the helper's "echo" mode wrote: the pieces it received.
std::vector<std::string> echoed(const std::string& file) {
    std::string data = test::readWholeFile(file);
    std::vector<std::string> out;
    size_t i = 0;
    // Lengths count bytes, so a piece may itself hold a colon or a newline. For "3:a b\n0:\n" the
    // first colon is at 1, giving "a b" and moving i to 1 + 1 + 3 + 1 = 6; there the length 0
    // gives an empty piece.
    while (i < data.size()) {
        size_t colon = data.find(':', i);
        if (colon == std::string::npos) break;
        size_t len = std::stoul(data.substr(i, colon - i));
        out.push_back(data.substr(colon + 1, len));
        i = colon + 1 + len + 1;
    }
    return out;
}

}  // namespace

// Each row is a list of pieces that must arrive exactly as they are, through the command line and the C
// runtime's parser in the child.
TEST(WindowsCommandLine, EveryPieceArrivesExactly) {
    // Windows passes a child one string, not a list, so the rows aim at the quoting rules. An
    // empty piece needs quotes to exist at all. Backslashes are special only before a quote, so a
    // quoted path ending in one needs it doubled. The %PATH% row would change if a command shell
    // stood in between. The UTF-8 literals are split because a hex escape would swallow a
    // following "c" or "d".
    const std::vector<std::vector<std::string>> rows = {
        {},
        {"-console", "-windowed"},
        {""},
        {"", "", "between empties", ""},
        {"two words", "tab\there", "new\nline"},
        {"say \"hi\"", "\"", "\"\"", "\"quoted\""},
        {"C:\\Games\\", "C:\\Program Files\\Vyrn\\", "\\\\server\\share\\"},
        {"a\\\\b", "a\\\"b", "a\\\\\"b", "\\\"", "\\\\\\"},
        {"trailing\\\\", "end with space\\ ", " lead", "trail "},
        {"\xc3\x9cn\xc3\xaf" "c\xc3\xb8" "d\xc3\xa9 \xe2\x9c\x93", "\xf0\x9f\x8e\xae"},
        {"%PATH%", "^&|<>()", "*?", "'single'"},
    };
    test::TempDir dir;
    int n = 0;
    for (const auto& row : rows) {
        std::string out = winpath::join({dir.path(), "echo" + std::to_string(n++) + ".txt"});
        std::vector<std::string> args = {"echo", out};
        args.insert(args.end(), row.begin(), row.end());
        auto exit = runHelper(args, dir.path());
        ASSERT_FALSE(exit.waitFailed);
        ASSERT_EQ(exit.code, 0u) << platform::windowsCommandLine("helper.exe", args);
        EXPECT_EQ(echoed(out), row) << platform::windowsCommandLine("helper.exe", args);
    }
}

TEST(WindowsCommandLine, ProgramPathWithSpacesStarts) {
    test::TempDir dir;
    std::string folder = winpath::join({dir.path(), "Program Files", "Heronfold Vyrn"});
    ASSERT_TRUE(fs::mkdirAll(folder));
    std::string exe = winpath::join({folder, "Vyrn Game.exe"});
    // The program is copied because both its folder and its file name need a space, where an
    // unquoted command line could be cut.
    ASSERT_TRUE(CopyFileW(win32::toWide(test::childHelperPath())->c_str(), win32::toWide(exe)->c_str(), FALSE));
    std::string out = winpath::join({dir.path(), "args.txt"});
    auto exit = runHelper({"echo", out, "-console"}, folder, exe);
    ASSERT_EQ(exit.code, 0u);
    EXPECT_EQ(echoed(out), std::vector<std::string>({"-console"}));
}

TEST(WindowsChildProcess, RunsInItsFolderWithNullStreams) {
    test::TempDir dir;
    std::string work = winpath::join({dir.path(), "Heronfold-Vyrn"});
    ASSERT_TRUE(fs::mkdirAll(work));
    std::string cwd = winpath::join({dir.path(), "cwd.txt"});
    ASSERT_EQ(runHelper({"cwd", cwd}, work).code, 0u);
    // Case and form are evened out, since Windows may report the same folder in another spelling.
    EXPECT_EQ(text::toLower(winpath::clean(test::readWholeFile(cwd))), text::toLower(winpath::clean(work)));

    std::string streams = winpath::join({dir.path(), "stdio.txt"});
    ASSERT_EQ(runHelper({"stdio", streams}, work).code, 0u);
    EXPECT_EQ(test::readWholeFile(streams), "null\nnull\nnull\n");
}

TEST(WindowsChildProcess, ExitCodesAreUnsigned32Bit) {
    test::TempDir dir;
    struct Case {
        const char* arg;
        uint32_t code;
    };
    // The helper reads the number with base 0, so the 0x forms work.
    const Case cases[] = {
        {"0", 0},
        {"1", 1},
        {"0xC0000005", 0xC0000005u},  // an access violation's status: a large positive number
        {"0xFFFFFFFF", 0xFFFFFFFFu},
    };
    for (const auto& c : cases) {
        auto exit = runHelper({"exit", c.arg}, dir.path());
        EXPECT_FALSE(exit.waitFailed) << c.arg;
        EXPECT_EQ(exit.code, c.code) << c.arg;
        // Codes with the top bit set count as failures too: 0xC0000005 would be negative as a
        // signed int, and a test for "greater than 0" would miss it.
        EXPECT_EQ(exit.exitedNonZero, c.code != 0) << c.arg;
    }
}

TEST(WindowsChildProcess, StartFailuresAreErrors) {
    test::TempDir dir;
    auto missing = platform::startDetachedChild(winpath::join({dir.path(), "Vyrn.exe"}), {}, dir.path());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(ErrorKind::NotFound)) << missing.error().message();

    // Here the file exists, so the refusal has to come from its content and not from a missing
    // path.
    std::string notProgram = winpath::join({dir.path(), "text.exe"});
    ASSERT_TRUE(fs::writeFileAtomic(notProgram, "this is not a program"));
    EXPECT_FALSE(platform::startDetachedChild(notProgram, {}, dir.path()));

    // The explicit length keeps the null character in the string. A command line ends at its first
    // null, so such a piece could not arrive whole and must be refused.
    EXPECT_FALSE(platform::startDetachedChild(test::childHelperPath(), {std::string("a\0b", 3)}, dir.path()));
}
