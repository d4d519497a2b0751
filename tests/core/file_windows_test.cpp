/*
 * Checks how file attributes and sharing modes on Windows affect rename, open, remove and
 * setPermissions. The state is set up or read back through the Win32 API itself, so the wrappers
 * are compared with what the system holds.
 */
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

#include "core/file.h"
#include "core/win32.h"
#include "support/temp_dir.h"

using namespace ef;

namespace {
// A missing file gives INVALID_FILE_ATTRIBUTES, which has every bit set, so a test of a single
// flag does not prove that the file exists.
DWORD attributesOf(const std::string& path) { return GetFileAttributesW(win32::toWide(path)->c_str()); }
}  // namespace

// The self-update waits and retries on AccessDenied: a target another program holds open without delete
// sharing must read as that, whichever code the system picks for it.
TEST(WindowsFile, RenameOverAFileHeldOpenIsAccessDenied) {
    test::TempDir d;
    std::string from = d.sub("new.exe");
    std::string to = d.sub("running.exe");
    test::writeFile(from, "new");
    test::writeFile(to, "old");
    // Sharing reads but not deletes is what blocks the replacement while this handle is open.
    HANDLE held = CreateFileW(win32::toWide(to)->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    auto r = fs::rename(from, to);
    // Closed before the assertions, since a failing ASSERT leaves the function at once and would
    // keep the file held.
    CloseHandle(held);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::AccessDenied) << r.error().message();
    EXPECT_EQ(test::readFile(to), "old");
    ASSERT_TRUE(fs::rename(from, to)) << "free again once the other handle is closed";
    EXPECT_EQ(test::readFile(to), "new");
}

// Staged and partial files are hidden; writing them again from the start must still work.
TEST(WindowsFile, HiddenFilesCanBeRewrittenAndRemoved) {
    test::TempDir d;
    std::string path = d.sub("staged.bin");
    test::writeFile(path, "an older, longer content");
    ASSERT_TRUE(SetFileAttributesW(win32::toWide(path)->c_str(), FILE_ATTRIBUTE_HIDDEN));
    // Windows denies CREATE_ALWAYS on a hidden file unless the call asks for the hidden attribute
    // too, so a plain truncating open would fail here.
    auto f = fs::File::open(path, fs::OpenMode::WriteTruncate);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(f->write("new"));
    ASSERT_TRUE(f->close());
    EXPECT_EQ(test::readFile(path), "new");
    EXPECT_TRUE(attributesOf(path) & FILE_ATTRIBUTE_HIDDEN);
    ASSERT_TRUE(fs::remove(path));
    EXPECT_EQ(attributesOf(path), INVALID_FILE_ATTRIBUTES);
}

TEST(WindowsFile, PermissionsFollowTheReadOnlyAttribute) {
    test::TempDir d;
    std::string path = d.sub("f.txt");
    test::writeFile(path, "x");
    // 0444 has no write bit, which sets the attribute; the owner's write bit in 0644 clears it
    // again.
    ASSERT_TRUE(fs::setPermissions(path, 0444));
    EXPECT_TRUE(attributesOf(path) & FILE_ATTRIBUTE_READONLY);
    ASSERT_TRUE(fs::setPermissions(path, 0644));
    EXPECT_FALSE(attributesOf(path) & FILE_ATTRIBUTE_READONLY);

    std::string created = d.sub("created.txt");
    auto f = fs::File::open(created, fs::OpenMode::CreateNew, 0444);
    ASSERT_TRUE(f) << f.error().message();
    // The read-only attribute stops later opens for writing, not the handle that created the file.
    ASSERT_TRUE(f->write("written through the handle that made it"));
    ASSERT_TRUE(f->close());
    EXPECT_TRUE(attributesOf(created) & FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(test::readFile(created), "written through the handle that made it");
}
