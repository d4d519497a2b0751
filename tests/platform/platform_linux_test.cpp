/*
 * Checks the platform layer's free-space, hidden-attribute and recycle calls on Linux against real
 * files in temporary folders. Before the tests run, the trash is redirected into a folder of the
 * test program's own, so recycling leaves the user's real trash alone. Each test also covers
 * failures: a missing path must give an error and create nothing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/statvfs.h>

#include "core/text.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

using namespace ef;
using ef::test::readFile;
using ef::test::TempDir;
using ef::test::writeFile;
namespace sfs = std::filesystem;

namespace {
const std::string& trashHome() {
    static TempDir* dir = new TempDir();
    static bool set = [] {
        ::setenv("XDG_DATA_HOME", dir->path().c_str(), 1);
        // The folder lives on the heap and is deleted at exit, so it outlasts the tests that read
        // the trash.
        std::atexit([] { delete dir; });
        return true;
    }();
    (void)set;
    return dir->path();
}
// Initialising this constant at namespace scope sets the variable before a test body can recycle
// anything.
const std::string& kTrash = trashHome();
}  // namespace

TEST(DiskFree, ReportsTheUsersFreeBytes) {
    TempDir t;
    for (const std::string& p : {std::string("."), t.path()}) {
        auto r = platform::DiskFreeBytes(p);
        ASSERT_TRUE(r) << p;
        struct ::statvfs vs {};
        ASSERT_EQ(::statvfs(p.c_str(), &vs), 0);
        uint64_t want = static_cast<uint64_t>(vs.f_bavail) * vs.f_frsize;
        // The values are unsigned, so the smaller is taken from the larger. The 256 MiB margin
        // allows for other programs writing between the two calls.
        EXPECT_LT(*r > want ? *r - want : want - *r, 256ull * 1024 * 1024);
    }
    auto missing = platform::DiskFreeBytes(t.sub("nope"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
    // The explicit length 3 keeps the NUL inside the string; without it the path would be just
    // "a".
    EXPECT_FALSE(platform::DiskFreeBytes(std::string("a\0b", 3)));
}

TEST(HiddenAttribute, SucceedsOnExistingPathsOnlyAndChangesNothing) {
    TempDir t;
    writeFile(t.sub("ro.txt"), "x");
    sfs::permissions(t.sub("ro.txt"), sfs::perms::owner_read);
    ASSERT_TRUE(platform::SetHiddenAttribute(t.sub("ro.txt")));
    ASSERT_TRUE(platform::ClearHiddenAttribute(t.sub("ro.txt")));
    ASSERT_TRUE(platform::SetHiddenAttribute(t.path()));
    EXPECT_EQ(sfs::status(t.sub("ro.txt")).permissions(), sfs::perms::owner_read);
    EXPECT_EQ(readFile(t.sub("ro.txt")), "x");

    for (auto* fn : {&platform::SetHiddenAttribute, &platform::ClearHiddenAttribute}) {
        auto r = fn(t.sub("ghost"));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(ErrorKind::NotFound));
        EXPECT_FALSE(sfs::exists(t.sub("ghost")));
    }
}

TEST(RecycleBin, MovesAFolderWholeAndReportsFailures) {
    TempDir t;
    writeFile(t.sub("Game/a.txt"), "a");
    writeFile(t.sub("Game/sub/b.txt"), "b");
    ASSERT_TRUE(platform::RemoveToRecycleBin(t.sub("Game")));
    EXPECT_FALSE(sfs::exists(t.sub("Game")));
    bool found = false;
    for (const auto& e : sfs::directory_iterator(kTrash + "/Trash/files")) {
        // The entry is recognised by its content, since its name in the trash need not be "Game".
        if (readFile((e.path() / "sub/b.txt").string()) == "b") {
            found = true;
            EXPECT_EQ(readFile((e.path() / "a.txt").string()), "a");
            EXPECT_TRUE(sfs::exists(kTrash + "/Trash/info/" + e.path().filename().string() + ".trashinfo"));
        }
    }
    EXPECT_TRUE(found);

    auto r = platform::RemoveToRecycleBin(t.sub("ghost"));
    ASSERT_FALSE(r);
    const std::string prefix = "could not move " + t.sub("ghost") + " to the Recycle Bin (code ";
    EXPECT_TRUE(text::hasPrefix(r.error().message(), prefix)) << r.error().message();
    // The failure must carry a real code, so a message ending in "(code 0)" does not pass.
    EXPECT_NE(r.error().message(), prefix + "0)");
}
