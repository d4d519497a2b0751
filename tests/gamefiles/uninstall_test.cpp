#include <gtest/gtest.h>

#include <filesystem>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "app/app.h"
#include "core/paths.h"
#include "core/text.h"
#include "gamefiles/install.h"
#include "gamefiles/uninstall.h"
#include "support/temp_dir.h"
#include "support/tmpfs.h"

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

// A folder in which no entry can be added, removed or renamed once `lock` has run: a read-only file system
// mounted there for a superuser (whom permission bits do not stop), the write bits taken away otherwise.
class LockedFolder {
public:
    explicit LockedFolder(const std::string& dir) : dir_(dir) {
        sfs::create_directories(dir);
        if (::geteuid() != 0) return;
        fs_.emplace(dir, "1m");
        reason_ = fs_->reason();
    }
    ~LockedFolder() {
        if (!fs_) ::chmod(dir_.c_str(), 0755);
    }
    const std::string& reason() const { return reason_; }
    bool lock() { return fs_ ? fs_->makeReadOnly() : ::chmod(dir_.c_str(), 0555) == 0; }

private:
    std::string dir_;
    std::optional<test::Tmpfs> fs_;
    std::string reason_;
};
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
        // Earlier runs in this process may have left game folders of other install directories there.
        std::string info = readFile(kTrash + "/Trash/info/" + e.path().filename().string() + ".trashinfo");
        if (info.find("Path=" + games.sub("Heronfold-Vyrn") + "\n") != std::string::npos) found = true;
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

// The game folder is a link to a folder outside the install directory. The trash takes the link itself; when
// nothing can remove the link, the folder it points to is left whole rather than emptied.
TEST(Uninstall, ThroughALinkRemovesTheLinkAndNeverEmptiesItsTarget) {
    TempDir cfg;
    ScopedEnv env("XDG_CONFIG_HOME", cfg.path().c_str());
    App app;
    TempDir outside;
    writeFile(outside.sub("saves/slot1.sav"), "progress");
    writeFile(outside.sub("notes.txt"), "mine");

    TempDir games;
    sfs::create_directory_symlink(outside.path(), games.sub("Heronfold-Vyrn"));
    ASSERT_TRUE(app.RecordInstall(games.path(), "1.0"));
    ASSERT_TRUE(app.UninstallGame(games.path()));
    EXPECT_FALSE(sfs::exists(sfs::symlink_status(games.sub("Heronfold-Vyrn"))));
    EXPECT_EQ(readFile(outside.sub("saves/slot1.sav")), "progress");
    EXPECT_EQ(readFile(outside.sub("notes.txt")), "mine");
    EXPECT_EQ(app.InstalledVersion(games.path()).value(), "");

    // Neither the trash nor an outright deletion can take the link out of a locked install directory.
    TempDir base;
    std::string locked = base.sub("Locked");
    LockedFolder folder(locked);
    if (!folder.reason().empty()) GTEST_SKIP() << folder.reason();
    sfs::create_directory_symlink(outside.path(), locked + "/Heronfold-Vyrn");
    ASSERT_TRUE(app.RecordInstall(locked, "2.0"));
    ASSERT_TRUE(folder.lock());
    auto r = app.UninstallGame(locked);
    EXPECT_FALSE(r) << "reported success";
    std::string msg = r ? "" : r.error().message();
    EXPECT_NE(msg.find(locked + "/Heronfold-Vyrn"), std::string::npos) << msg;
    EXPECT_EQ(readFile(outside.sub("saves/slot1.sav")), "progress") << "the link's target was emptied";
    EXPECT_EQ(readFile(outside.sub("notes.txt")), "mine");
    EXPECT_TRUE(sfs::is_symlink(locked + "/Heronfold-Vyrn"));
    EXPECT_EQ(app.InstalledVersion(locked).value(), "2.0") << "the record stays";
}

TEST(Uninstall, TakesTheWinePrefixToTheTrashWithTheGame) {
    TempDir cfg;
    ScopedEnv env("XDG_CONFIG_HOME", cfg.path().c_str());
    App app;
    TempDir games;
    writeFile(games.sub("Heronfold-Vyrn/Vyrn.exe"), "game");
    std::string prefix = kTrash + "/Emberfield/prefixes/" + installRecordName(games.path());
    writeFile(prefix + "/drive_c/users/player/saves/slot1.sav", "progress");
    TempDir otherGames;
    std::string otherPrefix = kTrash + "/Emberfield/prefixes/" + installRecordName(otherGames.path());
    writeFile(otherPrefix + "/system.reg", "other");
    ASSERT_TRUE(app.RecordInstall(games.path(), "1.0"));

    ASSERT_TRUE(app.UninstallGame(games.path()));
    EXPECT_FALSE(sfs::exists(prefix));
    EXPECT_EQ(readFile(otherPrefix + "/system.reg"), "other") << "another install's prefix was touched";
    bool found = false;
    for (const auto& e : sfs::directory_iterator(kTrash + "/Trash/files")) {
        std::string info = readFile(kTrash + "/Trash/info/" + e.path().filename().string() + ".trashinfo");
        if (info.find("Path=" + prefix + "\n") != std::string::npos)
            found = readFile((e.path() / "drive_c/users/player/saves/slot1.sav").string()) == "progress";
    }
    EXPECT_TRUE(found) << "the prefix is not in the trash";

    // A game that never ran through wine has no prefix: uninstall is as before.
    writeFile(games.sub("Heronfold-Vyrn/Vyrn.exe"), "game");
    EXPECT_TRUE(app.UninstallGame(games.path()));
}
