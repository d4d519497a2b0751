#include <gtest/gtest.h>

#include <filesystem>

#include "app/app.h"
#include "core/paths.h"
#include "core/text.h"
#include "gamefiles/install.h"
#include "gamefiles/uninstall.h"
#include "support/temp_dir.h"

using namespace ef;
using ef::test::readFile;
using ef::test::ScopedEnv;
using ef::test::TempDir;
using ef::test::writeFile;
namespace sfs = std::filesystem;

namespace {
// The desktop trash of this test program: GIO reads $XDG_DATA_HOME once, so it is set before any test runs.
const std::string& trashHome() {
    static TempDir* dir = new TempDir();  // removed at exit below
    static bool set = [] {
        ::setenv("XDG_DATA_HOME", dir->path().c_str(), 1);
        std::atexit([] { delete dir; });
        return true;
    }();
    (void)set;
    return dir->path();
}
const std::string& kTrash = trashHome();
}  // namespace

TEST(IsVolumeRoot, RootsAndOthers) {
    struct Case {
        std::string path;
        bool root;
    };
    for (const Case& c : std::vector<Case>{
             {"\\", true}, {"/", true}, {"C:.", true}, {"C:\\", true}, {"C:/", true}, {"C:", true},
             {"\\\\server\\share", true}, {"\\\\server\\share\\", true},
             {"C:\\Games", false}, {"games", false}, {".", false}, {"\\\\server\\share\\x", false}, {"/srv", false},
         })
        EXPECT_EQ(isVolumeRoot(winpath::clean(c.path)), c.root) << c.path;
}

TEST(Uninstall, RefusalsAndMissingGameFolder) {
    TempDir cfg;
    ScopedEnv env("XDG_CONFIG_HOME", cfg.path().c_str());
    App app;
    struct Case {
        std::string dir, want;
    };
    for (const Case& c : std::vector<Case>{
             {"", "missing install directory"},
             {"a/..", "missing install directory"},
             {"D:\\", "refusing to remove volume root D:/"},
             {"D:", "refusing to remove volume root D:."},
             {"\\\\server\\share\\", "refusing to remove volume root //server/share/"},
             {"/", "refusing to remove volume root /"},
         }) {
        auto r = app.UninstallGame(c.dir);
        ASSERT_FALSE(r) << c.dir;
        EXPECT_EQ(r.error().message(), c.want);
    }

    TempDir games;
    ASSERT_TRUE(app.RecordInstall(games.path(), "1.0"));
    auto r = app.UninstallGame(games.path());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::NotFound)) << r.error().message();
    EXPECT_EQ(app.InstalledVersion(games.path()).value(), "1.0") << "the record stays";

    writeFile(games.sub("Heronfold-Vyrn"), "a file");
    auto notDir = app.UninstallGame(games.path());
    ASSERT_FALSE(notDir);
    EXPECT_EQ(notDir.error().message(), "game folder is not a directory: " + games.sub("Heronfold-Vyrn"));
}

TEST(Uninstall, MovesTheGameFolderToTheTrashAndForgetsTheVersion) {
    TempDir cfg;
    ScopedEnv env("XDG_CONFIG_HOME", cfg.path().c_str());
    App app;
    TempDir games;
    writeFile(games.sub("Heronfold-Vyrn/Vyrn.exe"), "game");
    writeFile(games.sub("Heronfold-Vyrn/Data/a.bin"), "data");
    writeFile(games.sub("keep.txt"), "mine");
    ASSERT_TRUE(app.RecordInstall(games.path(), "1.0"));

    // Another spelling of the same folder removes the same record.
    ASSERT_TRUE(app.UninstallGame(games.path() + "//./"));
    EXPECT_FALSE(sfs::exists(games.sub("Heronfold-Vyrn")));
    EXPECT_EQ(readFile(games.sub("keep.txt")), "mine");
    EXPECT_EQ(app.InstalledVersion(games.path()).value(), "");

    // The folder sits in the trash whole, with the note that lets the desktop restore it.
    bool found = false;
    for (const auto& e : sfs::directory_iterator(kTrash + "/Trash/files")) {
        if (!text::hasPrefix(e.path().filename().string(), "Heronfold-Vyrn")) continue;
        if (readFile((e.path() / "Data/a.bin").string()) != "data") continue;
        std::string info = readFile(kTrash + "/Trash/info/" + e.path().filename().string() + ".trashinfo");
        EXPECT_NE(info.find("Path=" + games.sub("Heronfold-Vyrn")), std::string::npos) << info;
        found = true;
    }
    EXPECT_TRUE(found);
}

TEST(Uninstall, DeletesOutrightWhenTheTrashRefuses) {
    TempDir cfg;
    ScopedEnv env("XDG_CONFIG_HOME", cfg.path().c_str());
    App app;
    TempDir games;
    writeFile(games.sub("Heronfold-Vyrn/Vyrn.exe"), "game");
    ASSERT_TRUE(app.RecordInstall(games.path(), "1.0"));
    // A file where the trash folder belongs makes the move fail.
    std::string trash = kTrash + "/Trash";
    std::string saved = kTrash + "/Trash.saved";
    if (sfs::exists(trash)) sfs::rename(trash, saved);
    writeFile(trash, "not a folder");
    auto r = app.UninstallGame(games.path());
    sfs::remove(trash);
    if (sfs::exists(saved)) sfs::rename(saved, trash);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(sfs::exists(games.sub("Heronfold-Vyrn")));
    EXPECT_TRUE(sfs::exists(games.path()));
    EXPECT_EQ(app.InstalledVersion(games.path()).value(), "");
}
