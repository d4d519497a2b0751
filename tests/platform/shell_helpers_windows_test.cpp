#include <gtest/gtest.h>

#include <string>

#include "core/fsutil.h"
#include "platform/platform.h"
#include "support/temp_dir.h"
#include "windows_test_util.h"

#include <shellapi.h>

using namespace ef;

namespace {

bool setAttributes(const std::string& path, DWORD attrs) {
    return SetFileAttributesW(win32::toWide(path)->c_str(), attrs) != 0;
}

// The number of items in the Recycle Bins of all drives.
long long recycledItems() {
    SHQUERYRBINFO info {};
    info.cbSize = sizeof info;
    if (SHQueryRecycleBinW(nullptr, &info) != S_OK) return -1;
    return static_cast<long long>(info.i64NumItems);
}

}  // namespace

TEST(WindowsDiskFree, CurrentFolderAndAFolderReportTheirVolume) {
    test::TempDir dir;
    for (const std::string& p : {std::string("."), dir.path()}) {
        auto r = platform::DiskFreeBytes(p);
        ASSERT_TRUE(r) << p << ": " << r.error().message();
        EXPECT_GT(*r, 0u) << p;
        // The older cluster-based figure of the same volume, allowing for other writers meanwhile.
        DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
        std::string root = p == "." ? "" : winpath::volumeName(winpath::clean(p)) + "\\";
        ASSERT_TRUE(GetDiskFreeSpaceW(root.empty() ? nullptr : win32::toWide(root)->c_str(), &sectorsPerCluster,
                                      &bytesPerSector, &freeClusters, &clusters));
        uint64_t other = uint64_t(sectorsPerCluster) * bytesPerSector * freeClusters;
        uint64_t diff = *r > other ? *r - other : other - *r;
        EXPECT_LT(diff, 256ull << 20) << p << ": " << *r << " vs " << other;
    }
}

TEST(WindowsDiskFree, MissingPathAndNulFail) {
    test::TempDir dir;
    auto missing = platform::DiskFreeBytes(winpath::join({dir.path(), "nope", "deeper"}));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(ErrorKind::NotFound)) << missing.error().message();
    EXPECT_FALSE(platform::DiskFreeBytes(dir.path() + std::string("\0x", 2)));
}

TEST(WindowsHiddenAttribute, ReadOnlyFileStaysReadOnly) {
    test::TempDir dir;
    std::string file = winpath::join({dir.path(), "staged.exe"});
    ASSERT_TRUE(fs::writeFileAtomic(file, "x"));
    ASSERT_TRUE(setAttributes(file, FILE_ATTRIBUTE_READONLY));

    ASSERT_TRUE(platform::SetHiddenAttribute(file));
    DWORD a = test::attributesOf(file);
    EXPECT_TRUE(a & FILE_ATTRIBUTE_HIDDEN);
    EXPECT_TRUE(a & FILE_ATTRIBUTE_READONLY);

    ASSERT_TRUE(platform::ClearHiddenAttribute(file));
    a = test::attributesOf(file);
    EXPECT_FALSE(a & FILE_ATTRIBUTE_HIDDEN);
    EXPECT_TRUE(a & FILE_ATTRIBUTE_READONLY);

    setAttributes(file, FILE_ATTRIBUTE_NORMAL);  // so that the folder can be removed
}

TEST(WindowsHiddenAttribute, FolderKeepsBeingAFolder) {
    test::TempDir dir;
    // No leading dot: wine shows every dot-name as hidden, whatever its attributes say.
    std::string folder = winpath::join({dir.path(), "install-tmp"});
    ASSERT_TRUE(fs::mkdirAll(folder));
    ASSERT_TRUE(platform::SetHiddenAttribute(folder));
    EXPECT_EQ(test::attributesOf(folder) & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY),
              DWORD(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY));
    ASSERT_TRUE(platform::ClearHiddenAttribute(folder));
    EXPECT_EQ(test::attributesOf(folder) & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY), DWORD(FILE_ATTRIBUTE_DIRECTORY));
}

TEST(WindowsHiddenAttribute, MissingPathFailsAndNulPathTouchesNothing) {
    test::TempDir dir;
    std::string ghost = winpath::join({dir.path(), "ghost"});
    for (auto* fn : {&platform::SetHiddenAttribute, &platform::ClearHiddenAttribute}) {
        auto r = fn(ghost);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(ErrorKind::NotFound)) << r.error().message();
        EXPECT_EQ(test::attributesOf(ghost), INVALID_FILE_ATTRIBUTES) << "nothing is created";
    }
    // Cut at its NUL the path would name the existing file, which must stay visible.
    std::string file = winpath::join({dir.path(), "a"});
    ASSERT_TRUE(fs::writeFileAtomic(file, "x"));
    EXPECT_FALSE(platform::SetHiddenAttribute(file + std::string("\0b", 2)));
    EXPECT_FALSE(test::attributesOf(file) & FILE_ATTRIBUTE_HIDDEN);
}

// One test, so that no other test of this program recycles while the bin is counted.
TEST(WindowsRecycleBin, FolderGoesInOneOperationAndFailuresCarryTheShellsCode) {
    test::TempDir dir;
    {
        // shell32 is loaded by the first recycle, not at start: seen in a fresh process, the helper, which
        // links the platform layer as the launcher does.
        std::string addon = winpath::join({dir.path(), "old-addon"});
        ASSERT_TRUE(fs::mkdirAll(addon));
        std::string out = winpath::join({dir.path(), "answer.txt"});
        std::string helper = test::childHelperPath();
        ASSERT_EQ(test::runAndWait(helper, "\"" + helper + "\" recycle \"" + out + "\" \"" + addon + "\""), 0u);
        EXPECT_EQ(test::readWholeFile(out), "before=0 after=1");
        EXPECT_FALSE(fs::exists(addon));
    }

    std::string game = winpath::join({dir.path(), "Heronfold-Vyrn"});
    ASSERT_TRUE(fs::mkdirAll(winpath::join({game, "Interface", "AddOns", "Lib"})));
    ASSERT_TRUE(fs::writeFileAtomic(winpath::join({game, "Vyrn.exe"}), "MZ"));
    ASSERT_TRUE(fs::writeFileAtomic(winpath::join({game, "Interface", "AddOns", "Lib", "lib.lua"}), "--"));

    long long before = recycledItems();
    auto r = platform::RemoveToRecycleBin(game);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(test::attributesOf(game), INVALID_FILE_ATTRIBUTES) << "the folder is gone from its place";
    if (before >= 0) {
        EXPECT_EQ(recycledItems(), before + 1) << "the whole folder is one item in the bin";
    }

    std::string ghost = winpath::join({dir.path(), "ghost"});
    auto missing = platform::RemoveToRecycleBin(ghost);
    ASSERT_FALSE(missing);
    const std::string& m = missing.error().message();
    std::string head = "could not move " + ghost + " to the Recycle Bin (code ";
    ASSERT_EQ(m.rfind(head, 0), 0u) << m;
    ASSERT_EQ(m.back(), ')') << m;
    std::string code = m.substr(head.size(), m.size() - head.size() - 1);
    ASSERT_FALSE(code.empty());
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << "unsigned decimal: " << m;
    EXPECT_NE(code, "0") << m;

    // Cut at its NUL the path would name the folder beside it, which must stay.
    std::string keep = winpath::join({dir.path(), "keep"});
    ASSERT_TRUE(fs::mkdirAll(keep));
    EXPECT_FALSE(platform::RemoveToRecycleBin(keep + std::string("\0x", 2)));
    EXPECT_TRUE(fs::isDir(keep));
}

