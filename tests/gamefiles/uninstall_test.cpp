#include <gtest/gtest.h>

#include <filesystem>
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "app/app.h"
#include "core/file.h"
#include "core/fsutil.h"
#include "core/paths.h"
#include "core/text.h"
#include "gamefiles/install.h"
#include "gamefiles/uninstall.h"
#include "support/temp_dir.h"
#ifdef _WIN32
#include "core/win32.h"
#else
#include "support/tmpfs.h"
#endif

using namespace ef;
using ef::test::readFile;
using ef::test::ScopedEnv;
using ef::test::TempDir;
using ef::test::writeFile;
namespace sfs = std::filesystem;

namespace {
#ifdef _WIN32
const char* const kConfigVar = "APPDATA";

// Under wine the Recycle Bin is the desktop's trash folder, named by the Unix environment that wine passes
// on; wine's own calls translate between its paths and ours. Empty where they are missing (not wine).
std::string dosPathOf(const std::string& unixPath) {
    using Fn = WCHAR* (*)(const char*);
    auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
    if (!fn) return {};
    WCHAR* w = fn(unixPath.c_str());
    if (!w) return {};
    std::string out = win32::fromWide(w);
    ::HeapFree(::GetProcessHeap(), 0, w);
    return out;
}
std::string unixPathOf(const std::string& dosPath) {
    using Fn = char* (*)(const WCHAR*);
    auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    auto w = win32::toWide(dosPath);
    if (!fn || !w) return {};
    char* u = fn(w->c_str());
    if (!u) return {};
    std::string out = u;
    ::HeapFree(::GetProcessHeap(), 0, u);
    return out;
}
// Wine offers its Recycle Bin only when the desktop's data folder exists (else it deletes outright): the
// folder is made before any test runs.
std::string trashHome() {
    const char* data = std::getenv("XDG_DATA_HOME");
    if (!data || !*data) return {};
    std::string dir = dosPathOf(data);
    std::error_code ec;
    if (!dir.empty()) sfs::create_directories(dir, ec);
    return dir;
}
const std::string kTrash = trashHome();
std::string trashDir() { return kTrash.empty() ? std::string() : winpath::join({kTrash, "Trash"}); }
// The path a trash note records for a folder.
std::string trashedFrom(const std::string& path) { return unixPathOf(path); }
#else
const char* const kConfigVar = "XDG_CONFIG_HOME";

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
std::string trashDir() { return kTrash + "/Trash"; }
std::string trashedFrom(const std::string& path) { return path; }
#endif

// Whether the trash holds `folder` (moved there from `from`) with a file `rel` in it that reads `content`,
// and the note that lets the desktop restore it.
bool inTrash(const std::string& from, const std::string& rel, const std::string& content) {
    const std::string trash = trashDir();
    std::error_code ec;
    for (const auto& e : sfs::directory_iterator(trash + "/files", ec)) {
        const std::string name = e.path().filename().string();
        // Earlier runs may have left folders of other install directories there.
        if (readFile((e.path() / rel).string()) != content) continue;
        std::string info = readFile(trash + "/info/" + name + ".trashinfo");
        if (info.find("Path=" + trashedFrom(from) + "\n") != std::string::npos) return true;
    }
    return false;
}

// A folder in which no entry can be removed or renamed once `lock` has run. On Linux: a read-only file system
// mounted there for a superuser (whom permission bits do not stop), the write bits taken away otherwise. On
// Windows: every entry in it held open without leave to delete it.
class LockedFolder {
public:
    explicit LockedFolder(const std::string& dir) : dir_(dir) {
        sfs::create_directories(dir);
#ifndef _WIN32
        if (::geteuid() != 0) return;
        fs_.emplace(dir, "1m");
        reason_ = fs_->reason();
#endif
    }
    ~LockedFolder() {
#ifdef _WIN32
        for (HANDLE h : held_) ::CloseHandle(h);
#else
        if (!fs_) ::chmod(dir_.c_str(), 0755);
#endif
    }
    const std::string& reason() const { return reason_; }
    bool lock() {
#ifdef _WIN32
        std::error_code ec;
        for (const auto& e : sfs::directory_iterator(dir_, ec)) {
            auto w = win32::toWide(winpath::join({dir_, e.path().filename().string()}));
            HANDLE h = ::CreateFileW(w->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
            if (h == INVALID_HANDLE_VALUE) return false;
            held_.push_back(h);
        }
        return !ec;
#else
        return fs_ ? fs_->makeReadOnly() : ::chmod(dir_.c_str(), 0555) == 0;
#endif
    }

private:
    std::string dir_;
    std::string reason_;
#ifdef _WIN32
    std::vector<HANDLE> held_;
#else
    std::optional<test::Tmpfs> fs_;
#endif
};

bool isLink(const std::string& path) {
#ifdef _WIN32
    auto w = win32::toWide(path);
    DWORD attrs = w ? ::GetFileAttributesW(w->c_str()) : INVALID_FILE_ATTRIBUTES;
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
#else
    return sfs::is_symlink(path);
#endif
}

// A symbolic link to a folder; false where the system cannot make one.
bool makeFolderLink(const std::string& target, const std::string& link) {
#ifdef _WIN32
    auto t = win32::toWide(target);
    auto l = win32::toWide(link);
    // 0x2: SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE, for a user without the privilege in developer mode.
    if (!t || !l || !::CreateSymbolicLinkW(l->c_str(), t->c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY | 0x2)) return false;
    return isLink(link);
#else
    std::error_code ec;
    sfs::create_directory_symlink(target, link, ec);
    return !ec;
#endif
}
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
    ScopedEnv env(kConfigVar, cfg.path().c_str());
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
        std::string want = c.want;  // the cleaned path, spelled with the system's separator
        std::replace(want.begin(), want.end(), '/', winpath::kSep);
        EXPECT_EQ(r.error().message(), want);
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
    ScopedEnv env(kConfigVar, cfg.path().c_str());
    App app;
    TempDir base;
    struct Case {
        std::string installDir;
        bool lookInTrash;  // the trash's note writes other names escaped
    };
    for (const Case& c : std::vector<Case>{
             {base.path(), true},
             {winpath::join({base.path(), "Spiele \xc3\x84pfel \xe6\xb8\xb8\xe6\x88\x8f"}), false},
         }) {
        SCOPED_TRACE(c.installDir);
        // Made through the file layer, which spells every name as UTF-8 on every system.
        const std::string game = winpath::join({c.installDir, "Heronfold-Vyrn"});
        ASSERT_TRUE(fs::mkdirAll(winpath::join({game, "Data"})));
        ASSERT_TRUE(fs::writeFileAtomic(winpath::join({game, "Vyrn.exe"}), "game"));
        ASSERT_TRUE(fs::writeFileAtomic(winpath::join({game, "Data", "a.bin"}), "data"));
        ASSERT_TRUE(fs::writeFileAtomic(winpath::join({c.installDir, "keep.txt"}), "mine"));
        ASSERT_TRUE(app.RecordInstall(c.installDir, "1.0"));

        // Another spelling of the same folder removes the same record.
        auto r = app.UninstallGame(c.installDir + "//./");
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_FALSE(fs::entryExists(game));
        EXPECT_EQ(fs::readFile(winpath::join({c.installDir, "keep.txt"})).value(), "mine");
        EXPECT_EQ(app.InstalledVersion(c.installDir).value(), "");

        // The folder sits in the trash whole, with the note that lets the desktop restore it.
        if (!c.lookInTrash) continue;
        if (trashDir().empty()) GTEST_SKIP() << "the Recycle Bin is looked into only under wine, where it is a folder";
        EXPECT_TRUE(inTrash(game, "Data/a.bin", "data"));
    }
}

TEST(Uninstall, DeletesOutrightWhenTheTrashRefuses) {
#ifdef _WIN32
    // The shell itself deletes what the Recycle Bin cannot take (SHFileOperation with no confirmation), and
    // under wine the bin is the one trash folder of every test program of the run, which must not go away.
    GTEST_SKIP() << "on Windows the shell deletes outright what the Recycle Bin refuses";
#endif
    const std::string trash = trashDir();
    TempDir cfg;
    ScopedEnv env(kConfigVar, cfg.path().c_str());
    App app;
    TempDir games;
    writeFile(games.sub("Heronfold-Vyrn/Vyrn.exe"), "game");
    ASSERT_TRUE(app.RecordInstall(games.path(), "1.0"));
    // A file where the trash folder belongs makes the move fail.
    std::string saved = trash + ".saved";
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
    ScopedEnv env(kConfigVar, cfg.path().c_str());
    App app;
    TempDir outside;
    writeFile(outside.sub("saves/slot1.sav"), "progress");
    writeFile(outside.sub("notes.txt"), "mine");

    TempDir games;
    const std::string link = winpath::join({games.path(), "Heronfold-Vyrn"});
    if (!makeFolderLink(outside.path(), link))
        GTEST_SKIP() << "no symbolic link to a folder can be made here (wine's CreateSymbolicLink makes none)";
    ASSERT_TRUE(app.RecordInstall(games.path(), "1.0"));
    ASSERT_TRUE(app.UninstallGame(games.path()));
    EXPECT_FALSE(fs::entryExists(link));
    EXPECT_EQ(readFile(outside.sub("saves/slot1.sav")), "progress");
    EXPECT_EQ(readFile(outside.sub("notes.txt")), "mine");
    EXPECT_EQ(app.InstalledVersion(games.path()).value(), "");

    // Neither the trash nor an outright deletion can take the link out of a locked install directory.
    TempDir base;
    std::string locked = base.sub("Locked");
    LockedFolder folder(locked);
    if (!folder.reason().empty()) GTEST_SKIP() << folder.reason();
    const std::string lockedLink = winpath::join({locked, "Heronfold-Vyrn"});
    ASSERT_TRUE(makeFolderLink(outside.path(), lockedLink));
    ASSERT_TRUE(app.RecordInstall(locked, "2.0"));
    ASSERT_TRUE(folder.lock());
    auto r = app.UninstallGame(locked);
    EXPECT_FALSE(r) << "reported success";
    std::string msg = r ? "" : r.error().message();
    EXPECT_NE(msg.find(lockedLink), std::string::npos) << msg;
    EXPECT_EQ(readFile(outside.sub("saves/slot1.sav")), "progress") << "the link's target was emptied";
    EXPECT_EQ(readFile(outside.sub("notes.txt")), "mine");
    EXPECT_TRUE(isLink(lockedLink));
    EXPECT_EQ(app.InstalledVersion(locked).value(), "2.0") << "the record stays";
}

// A game run through wine has a prefix of its own, which goes with it; a Windows game has none.
#ifndef _WIN32
TEST(Uninstall, TakesTheWinePrefixToTheTrashWithTheGame) {
    TempDir cfg;
    ScopedEnv env(kConfigVar, cfg.path().c_str());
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
#endif
