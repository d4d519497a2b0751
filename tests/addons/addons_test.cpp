#include <gtest/gtest.h>

#include <filesystem>

#include "addons/addons.h"
#include "core/file.h"
#include "core/fsutil.h"
#include "core/paths.h"
#include "support/temp_dir.h"

using namespace ef;
using namespace ef::addons;
namespace sfs = std::filesystem;

namespace {
std::string native(std::string s) {
    for (char& c : s)
        if (c == '\\') c = winpath::kSep;
    return s;
}

void mkdirs(const std::string& p) { sfs::create_directories(p); }
}  // namespace

TEST(AddonSuffix, OneSuffixCutInOrderKeepingCase) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"MyAddon-main", "MyAddon"}, {"X-Master", "X"}, {"Pack-FULL", "Pack"}, {"X-full-main", "X-full"},
        {"-main", "-main"},          {"-master", "-master"}, {"Plain", "Plain"}, {"a-mainx", "a-mainx"},
        {"-full-main", "-full"},     {"main", "main"},
    };
    for (const auto& c : cases) EXPECT_EQ(stripAddonSuffix(c.in), c.out) << c.in;
}

TEST(AddonFolders, ListsFoldersOnlySortedByBytes) {
#ifdef _WIN32
    GTEST_SKIP() << "makes a folder symlink, which std::filesystem of the Windows C++ library cannot make";
#endif
    test::TempDir d;
    std::string addons = addonFolderOf(d.path());
    EXPECT_TRUE(listInstalledAddons(d.path()).empty()) << "no game folder: an empty list, not an error";
    for (const char* n : {"beta", "Alpha", "_under", "Zeta"}) mkdirs(addons + "/" + n);
    test::writeFile(addons + "/readme.txt", "a file is not an addon");
    sfs::create_directory_symlink(addons + "/beta", addons + "/link");
    EXPECT_EQ(listInstalledAddons(d.path()), (std::vector<std::string>{"Alpha", "Zeta", "_under", "beta"}));
}

TEST(AddonFolders, NormalizeRenamesOnlyNewSuffixedFolders) {
    test::TempDir d;
    std::string f = d.path();
    // Before the extraction: an older MyAddon with a stale file, and a suffixed folder of the user's own.
    mkdirs(f + "/MyAddon");
    test::writeFile(f + "/MyAddon/old.lua", "old");
    mkdirs(f + "/Kept-main");
    auto before = listDirs(f);
    ASSERT_TRUE(before);
    // The extraction adds MyAddon-main, A-master and B, and writes into Kept-main.
    test::writeFile(f + "/MyAddon-main/new.lua", "new");
    test::writeFile(f + "/A-master/a.lua", "a");
    test::writeFile(f + "/B/b.lua", "b");
    test::writeFile(f + "/Kept-main/k.lua", "k");
    auto after = listDirs(f);
    ASSERT_TRUE(after);
    ASSERT_TRUE(normalizeAddonFolders(*before, *after, f));
    EXPECT_EQ(*listDirs(f), (NameSet{"A", "B", "Kept-main", "MyAddon"}));
    EXPECT_TRUE(sfs::exists(f + "/MyAddon/new.lua"));
    EXPECT_FALSE(sfs::exists(f + "/MyAddon/old.lua")) << "the older copy is replaced whole";
}

TEST(AddonFolders, NormalizeReplacesAFileInTheWayAndReportsRenameFailure) {
    test::TempDir d;
    std::string f = d.path();
    test::writeFile(f + "/Tool", "a file with the plain name");
    mkdirs(f + "/Tool-main");
    ASSERT_TRUE(normalizeAddonFolders({}, {"Tool-main"}, f));
    EXPECT_TRUE(sfs::is_directory(f + "/Tool"));

    // The source vanished between listing and renaming: the rename error names both folders.
    auto r = normalizeAddonFolders({}, {"Gone-main"}, f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("could not rename addon folder Gone-main to Gone: ", 0), 0u) << r.error().message();
}

TEST(RemoveAddon, PathChecks) {
    test::TempDir d;
    mkdirs(d.sub("Heronfold-Vyrn/Interface/AddOns/Real"));
    // Expected paths are written with Windows separators; messages show the native ones.
    auto invalid = [](const char* p) { return errorf("invalid addon path: %q", native(p)).message(); };
    auto escapes = [](const char* p) { return errorf("addon path escapes install directory: %q", native(p)).message(); };
    struct {
        std::string dir;
        std::string rel;
        std::string err;  // "" = success
    } cases[] = {
        {d.path(), "../x", invalid("..\\x")},
        {d.path(), "a..b", invalid("a..b")},
        {d.path(), "C:\\x", invalid("C:\\x")},
        {d.path(), "", invalid(".")},
        {d.path(), "./", invalid(".")},
        {d.path(), "\\\\srv\\share\\x", invalid("\\\\srv\\share\\x")},
        // Names that Windows reads as the folder itself or its parent.
        {d.path(), "Heronfold-Vyrn/Interface/AddOns/ ", invalid("Heronfold-Vyrn\\Interface\\AddOns\\ ")},
        {d.path(), "Heronfold-Vyrn/Interface/AddOns/. ", invalid("Heronfold-Vyrn\\Interface\\AddOns\\. ")},
        {d.path(), "Heronfold-Vyrn/Interface/ /AddOns", invalid("Heronfold-Vyrn\\Interface\\ \\AddOns")},
        {"", "Heronfold-Vyrn", escapes("Heronfold-Vyrn")},
        {d.path(), "Heronfold-Vyrn/Interface/AddOns/Missing",
         native("addon not found in install directory: Heronfold-Vyrn\\Interface\\AddOns\\Missing")},
        // A volume root as install directory: paths below it are inside (nothing there to delete here).
        {"/", "emberfield-no-such-addon-folder", "addon not found in install directory: emberfield-no-such-addon-folder"},
        {d.path(), "Heronfold-Vyrn/Interface/AddOns/Real", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.rel);
        auto r = removeAddon(c.dir, c.rel);
        if (c.err.empty()) {
            EXPECT_TRUE(r) << r.error().message();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.err);
        }
    }
    EXPECT_FALSE(sfs::exists(d.sub("Heronfold-Vyrn/Interface/AddOns/Real")));
    // A single leading separator counts as relative and lands below the install directory.
    mkdirs(d.sub("Heronfold-Vyrn/Interface/AddOns/Other"));
    EXPECT_TRUE(removeAddon(d.path(), "\\Heronfold-Vyrn\\Interface\\AddOns\\Other"));
    EXPECT_FALSE(sfs::exists(d.sub("Heronfold-Vyrn/Interface/AddOns/Other")));
}

// A game below a folder named in another script: its addons are found there and go, folders and files alike,
// while the others stay.
TEST(RemoveAddon, FromAGameBelowANonAsciiFolder) {
    test::TempDir d;
    const std::string install = winpath::join({d.path(), "Spiele \xc3\x84pfel \xe6\xb8\xb8\xe6\x88\x8f"});
    const std::string addons = winpath::join({install, "Heronfold-Vyrn", "Interface", "AddOns"});
    // Made through the file layer, which spells every name as UTF-8 on every system.
    ASSERT_TRUE(fs::mkdirAll(winpath::join({addons, "Paket \xc3\xa9", "Sub"})));
    ASSERT_TRUE(fs::writeFileAtomic(winpath::join({addons, "Paket \xc3\xa9", "Sub", "a.lua"}), "x"));
    ASSERT_TRUE(fs::writeFileAtomic(winpath::join({addons, "loose.lua"}), "y"));
    ASSERT_TRUE(fs::mkdirAll(winpath::join({addons, "Kept"})));

    for (const char* rel : {"Heronfold-Vyrn/Interface/AddOns/Paket \xc3\xa9", "Heronfold-Vyrn\\Interface\\AddOns\\loose.lua"}) {
        auto r = removeAddon(install, rel);
        ASSERT_TRUE(r) << rel << ": " << r.error().message();
    }
    EXPECT_FALSE(fs::entryExists(winpath::join({addons, "Paket \xc3\xa9"})));
    EXPECT_FALSE(fs::entryExists(winpath::join({addons, "loose.lua"})));
    EXPECT_TRUE(fs::isDir(winpath::join({addons, "Kept"})));

    auto again = removeAddon(install, "Heronfold-Vyrn/Interface/AddOns/loose.lua");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), native("addon not found in install directory: Heronfold-Vyrn\\Interface\\AddOns\\loose.lua"));
}
