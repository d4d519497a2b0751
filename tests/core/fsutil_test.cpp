/*
 * Checks the helpers that make folders and read or write whole files, mostly by writing with
 * writeFileAtomic and reading back with readFile. Each test works in a temporary folder of its
 * own. Failures are checked for their kind or text, and for leaving existing content alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/fsutil.h"
#include "core/paths.h"
#include "support/temp_dir.h"

using namespace ef;

// "Ünïcødé ✓" in UTF-8: file names must reach the file system unchanged on every platform.
static const std::string kWideName = "\xc3\x9cn\xc3\xaf" "c\xc3\xb8" "d\xc3\xa9 \xe2\x9c\x93";

TEST(FileHelpers, MakeWriteReadWithNonAsciiNames) {
    test::TempDir dir;
    std::string folder = winpath::join({dir.path(), kWideName, "deeper", "deepest"});
    ASSERT_TRUE(fs::mkdirAll(folder));
    EXPECT_TRUE(fs::isDir(folder));
    ASSERT_TRUE(fs::mkdirAll(folder)) << "an existing folder is fine";

    std::string file = winpath::join({folder, kWideName + ".json"});
    // The length is given because a plain literal would end at the NUL: 5 + 1 + 6 = 12 bytes, all
    // of which must come back.
    ASSERT_TRUE(fs::writeFileAtomic(file, std::string("first\0second", 12)));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(fs::isDir(file));
    auto back = fs::readFile(file);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, std::string("first\0second", 12));
}

TEST(FileHelpers, AtomicWriteReplacesAndLeavesNoTemporaryFile) {
    test::TempDir dir;
    std::string file = winpath::join({dir.path(), "settings.json"});
    ASSERT_TRUE(fs::writeFileAtomic(file, "a much longer first version of the file"));
    // Shorter than the first version, so bytes left over from the old content would show.
    ASSERT_TRUE(fs::writeFileAtomic(file, "short"));
    EXPECT_EQ(*fs::readFile(file), "short");
    // Empty content still makes a file, and reading it succeeds with an empty text.
    ASSERT_TRUE(fs::writeFileAtomic(file, ""));
    EXPECT_EQ(*fs::readFile(file), "");
    int entries = 0;
    // Listing the folder catches a leftover temporary file under whatever name it was given.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        ++entries;
        EXPECT_EQ(e.path().filename().string(), "settings.json");
    }
    EXPECT_EQ(entries, 1);
}

TEST(FileHelpers, FailuresCarryTheirKindAndPath) {
    test::TempDir dir;
    std::string missing = winpath::join({dir.path(), "nope", "file.txt"});
    auto r = fs::readFile(missing);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::NotFound)) << r.error().message();
    EXPECT_NE(r.error().message().find(missing), std::string::npos) << r.error().message();
    EXPECT_FALSE(fs::exists(missing));

    // The parent folder "nope" does not exist, and the write must report that rather than create
    // it.
    auto w = fs::writeFileAtomic(missing, "x");
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().is(ErrorKind::NotFound)) << w.error().message();

    std::string file = winpath::join({dir.path(), "plain"});
    ASSERT_TRUE(fs::writeFileAtomic(file, "x"));
    // A plain file stands where a parent folder is needed, which is a different failure from a
    // missing one.
    auto m = fs::mkdirAll(winpath::join({file, "sub"}));
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().message().find("not a directory"), std::string::npos) << m.error().message();
}

TEST(FileHelpers, PathWithNulIsRefused) {
    test::TempDir dir;
    std::string real = winpath::join({dir.path(), "a"});
    ASSERT_TRUE(fs::writeFileAtomic(real, "keep"));
    // Cut at the NUL, the path would name the existing file "a".
    std::string withNul = real + std::string("\0b", 2);
    EXPECT_FALSE(fs::readFile(withNul));
    // exists returns a plain bool, so a refused path reads as not there.
    EXPECT_FALSE(fs::exists(withNul));
    EXPECT_FALSE(fs::writeFileAtomic(withNul, "overwritten"));
    EXPECT_EQ(*fs::readFile(real), "keep");
}
