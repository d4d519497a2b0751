#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include "app/app.h"
#include "app/startup_steps.h"
#include "core/fsutil.h"
#include "core/paths.h"
#include "core/text.h"
#ifdef _WIN32
#include "core/win32.h"
#endif
#include "fixtures.h"
#include "gamefiles/install.h"
#include "platform/platform.h"
#include "net/http.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

using namespace ef;
using ef::test::readFile;
using ef::test::ScopedEnv;
using ef::test::TempDir;
using ef::test::writeFile;
namespace sfs = std::filesystem;

namespace {
#ifdef _WIN32
const char* const kConfigVar = "APPDATA";
const std::string kTempPrefix = "emberfield-install-";  // hidden by its attribute
#else
const char* const kConfigVar = "XDG_CONFIG_HOME";
const std::string kTempPrefix = ".emberfield-install-";
#endif

// A configuration folder of the test's own.
struct ConfigHome {
    TempDir dir;
    ScopedEnv env{kConfigVar, dir.path().c_str()};
    std::string records() const { return winpath::join({dir.path(), "Emberfield", "installs"}); }
};

// The folder that receives an install's temporary folder: the volume's root on Windows, elsewhere the
// nearest folder that exists.
std::string tempParentOf(const std::string& existing) {
#ifdef _WIN32
    return winpath::volumeName(existing) + winpath::kSep;
#else
    return existing;
#endif
}

// The temporary install folders in `folder`.
std::set<std::string> installTempsIn(const std::string& folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : sfs::directory_iterator(folder, ec))
        if (text::hasPrefix(e.path().filename().string(), kTempPrefix)) out.insert(e.path().string());
    return out;
}
}  // namespace

TEST(InstallRecord, SpellingsOfOneFolderShareOneRecord) {
    ConfigHome home;
    struct Group {
        std::vector<std::string> spellings;
    };
    std::vector<Group> same = {
        {{"/srv/Games", "/srv/Games/", "/srv/games", "\\srv\\GAMES", "/srv/Games/Sub/..", "/srv/./Games//"}},
        {{"/srv/Äpfel", "/srv/äPFEL"}},  // full Unicode lower-casing
        {{"D:\\Games\\", "d:/games", "D:\\Games\\Sub\\.."}},
    };
    for (const auto& g : same) {
        auto first = installRecordPath(g.spellings[0]);
        ASSERT_TRUE(first);
        EXPECT_EQ(winpath::parent(*first), home.records());
        EXPECT_EQ(winpath::base(*first).size(), 64u + 5);
        for (const auto& s : g.spellings) EXPECT_EQ(installRecordPath(s).value(), *first) << s;
    }
    EXPECT_NE(installRecordPath("/srv/Games").value(), installRecordPath("/srv/Games2").value());
}

TEST(InstallRecord, RecordThenReadAndFormat) {
    ConfigHome home;
    TempDir games;
    App app;
    EXPECT_EQ(app.InstalledVersion(games.path()).value(), "") << "nothing recorded yet";

    ASSERT_TRUE(app.RecordInstall(games.path() + "/", "1.2.3<&>"));
    EXPECT_EQ(app.InstalledVersion(games.path()).value(), "1.2.3<&>");
    std::string rec = installRecordPath(games.path()).value();
    std::string body = readFile(rec);
    EXPECT_TRUE(text::hasPrefix(body, "{\"version\":\"1.2.3\\u003c\\u0026\\u003e\",\"installed_at\":\"")) << body;
    EXPECT_TRUE(text::hasSuffix(body, "Z\"}")) << body;
#ifdef _WIN32
    // No permission bits: the file must merely not be read-only.
    EXPECT_EQ(::GetFileAttributesW(win32::toWide(rec)->c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
#else
    struct ::stat st {};
    ASSERT_EQ(::stat(rec.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
#endif
    // Written through a temporary file and a rename: nothing else is left in the folder.
    EXPECT_EQ(std::distance(sfs::directory_iterator(home.records()), sfs::directory_iterator()), 1);

    // A later record replaces the earlier one.
    ASSERT_TRUE(app.RecordInstall(games.path(), "2.0"));
    EXPECT_EQ(app.InstalledVersion(games.path()).value(), "2.0");

    for (const char* bad : {"", ".", "a/.."}) {
        auto r = app.RecordInstall(bad, "1");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "missing install directory");
    }
}

TEST(InstallRecord, LegacyMarkerMigrationAndCorruptFiles) {
    ConfigHome home;
    App app;
    {
        // A valid legacy marker moves into the record with its own time, and is deleted.
        TempDir games;
        std::string marker = games.sub(".emberfield-installed.json");
        writeFile(marker, R"({"Version":"0.9","installed_at":"2023-05-06T07:08:09.5+02:00","extra":1})");
        EXPECT_EQ(app.InstalledVersion(games.path()).value(), "0.9");
        EXPECT_FALSE(sfs::exists(marker));
        std::string rec = readFile(installRecordPath(games.path()).value());
        EXPECT_NE(rec.find("\"installed_at\":\"2023-05-06T07:08:09.5+02:00\""), std::string::npos) << rec;
        EXPECT_EQ(app.InstalledVersion(games.path()).value(), "0.9") << "second call reads the record";
    }
    {
        // A broken legacy marker is dropped without an error.
        TempDir games;
        std::string marker = games.sub(".emberfield-installed.json");
        writeFile(marker, "{not json");
        EXPECT_EQ(app.InstalledVersion(games.path()).value(), "");
        EXPECT_FALSE(sfs::exists(marker));
    }
    {
        // A broken record is an error, even with a valid legacy marker beside it; the marker is not consulted.
        struct Case {
            std::string content;
        };
        for (const Case& c : std::vector<Case>{{"{oops"}, {R"({"version":5})"}, {R"({"installed_at":"yesterday"})"}, {"[1]"}}) {
            TempDir games;
            std::string marker = games.sub(".emberfield-installed.json");
            writeFile(marker, R"({"version":"0.9"})");
            std::string rec = installRecordPath(games.path()).value();
            writeFile(rec, c.content);
            auto r = app.InstalledVersion(games.path());
            ASSERT_FALSE(r) << c.content;
            EXPECT_TRUE(text::hasPrefix(r.error().message(), "corrupt install marker: ")) << r.error().message();
            EXPECT_TRUE(sfs::exists(marker));
        }
    }
    {
        // A record write removes a marker that is still there.
        TempDir games;
        writeFile(games.sub(".emberfield-installed.json"), R"({"version":"0.1"})");
        ASSERT_TRUE(app.RecordInstall(games.path(), "3"));
        EXPECT_FALSE(sfs::exists(games.sub(".emberfield-installed.json")));
    }
}

TEST(InstallRecord, ConfigFolderUnknownIsTheSystemsError) {
#ifdef _WIN32
    ScopedEnv a("APPDATA", nullptr);
#else
    ScopedEnv x("XDG_CONFIG_HOME", nullptr);
    ScopedEnv h("HOME", nullptr);
#endif
    App app;
    auto r = app.InstalledVersion("/srv/games");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), platform::appConfigDir().error().message());
    EXPECT_FALSE(app.RecordInstall("/srv/games", "1"));
}

TEST(UrlBaseName, PathsQueriesAndFallback) {
    struct Case {
        std::string url, want;
    };
    for (const Case& c : std::vector<Case>{
             {"https://cdn.example/files/full-game.zip?token=abc#frag", "full-game.zip"},
             {"https://cdn.example/", "game.zip"},
             {"https://cdn.example", "game.zip"},
             {"https://cdn.example/a/b%20c.zip", "b c.zip"},
             {"https://cdn.example/dir/", "dir"},
             {"https://cdn.example/a%5Cb.zip", "b.zip"},
         })
        EXPECT_EQ(urlBaseName(c.url, "game.zip").value(), c.want) << c.url;
    for (const std::string bad : {"http://[::1", "not a url", ""}) {
        auto r = urlBaseName(bad, "game.zip");
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(text::hasPrefix(r.error().message(), "bad download URL: ")) << r.error().message();
    }
    // Escaped, a parent step reaches the decoded name; so do names that Windows reads as the folder itself or its
    // parent. None of them names a file in the temporary folder.
    struct Refused {
        std::string url, name;
    };
    for (const Refused& c : std::vector<Refused>{
             {"https://cdn.example/files/%2E%2E", ".."},
             {"https://cdn.example/files/a%5C..", ".."},
             {"https://cdn.example/files/%2e%2e?x=1", ".."},
             {"https://cdn.example/files/%2E%2E%2E", "..."},
             {"https://cdn.example/files/%20", " "},
             {"https://cdn.example/files/..%20", ".. "},
         }) {
        auto r = urlBaseName(c.url, "game.zip");
        ASSERT_FALSE(r) << c.url << " gave " << *r;
        EXPECT_EQ(r.error().message(), "bad download URL: \"" + c.url + "\" names no file: its path ends in \"" + c.name + "\"");
    }
}

// The archive is downloaded where the free space was checked: on the install directory's own file system (at
// its volume's root on Windows, beside it elsewhere), not in a temporary folder that may be a small RAM disk.
TEST(InstallTempDir, HiddenPrivateFolderOnTheInstallFileSystem) {
    TempDir t;
    // The system's temporary folder does not exist: nothing can be made there.
    ScopedEnv env("TMPDIR", t.sub("unusable").c_str());
    ScopedEnv tmp("TMP", t.sub("unusable").c_str());
    sfs::create_directories(t.sub("Games"));
    struct Case {
        std::string installDir, parent;
    };
    for (const Case& c : std::vector<Case>{
             {t.sub("Games"), tempParentOf(t.sub("Games"))},
             {t.sub("Games") + "/", tempParentOf(t.sub("Games"))},
             {t.sub("New/Deeper"), tempParentOf(t.path())},  // not made yet: the nearest folder that exists
         }) {
        SCOPED_TRACE(c.installDir);
        std::vector<std::string> made;
        {
            auto a = installTempDir(c.installDir);
            auto b = installTempDir(c.installDir);
            ASSERT_TRUE(a) << a.error().message();
            ASSERT_TRUE(b) << b.error().message();
            EXPECT_NE(a->path(), b->path());
            made = {a->path(), b->path()};
            for (const auto& d : made) {
                EXPECT_EQ(winpath::parent(d), winpath::clean(c.parent));
                EXPECT_TRUE(text::hasPrefix(winpath::base(d), kTempPrefix)) << d;
                EXPECT_TRUE(sfs::is_directory(d)) << d;
                EXPECT_TRUE(sfs::is_regular_file(d + ".lock")) << "the running install's lock file lies beside it";
#ifdef _WIN32
                for (const std::string& p : {d, d + ".lock"}) {
                    DWORD attrs = ::GetFileAttributesW(win32::toWide(p)->c_str());
                    EXPECT_NE(attrs & FILE_ATTRIBUTE_HIDDEN, 0u) << p;
                }
#else
                struct ::stat st {}, pst {};
                ASSERT_EQ(::stat(d.c_str(), &st), 0);
                ASSERT_EQ(::stat(c.parent.c_str(), &pst), 0);
                EXPECT_EQ(st.st_mode & 0777, 0700u);
                EXPECT_EQ(st.st_dev, pst.st_dev);
#endif
            }
        }
        for (const auto& d : made) {
            EXPECT_FALSE(sfs::exists(d)) << "gone with the install";
            EXPECT_FALSE(sfs::exists(d + ".lock"));
        }
    }
    EXPECT_FALSE(sfs::exists(t.sub("New")));

    // Where nothing can be made on the install directory's disk, the system's temporary folder serves.
#ifdef _WIN32
    const std::string nowhere = "Q:\\Games";  // a drive letter with no drive behind it
#else
    writeFile(t.sub("afile"), "x");
    const std::string nowhere = t.sub("afile/sub");
#endif
    ScopedEnv usable("TMPDIR", t.sub("Games").c_str());
    ScopedEnv usableTmp("TMP", t.sub("Games").c_str());
    auto f = installTempDir(nowhere);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(winpath::parent(f->path()), t.sub("Games"));
}

// A quit in the middle of a full install leaves its temporary folder, with the partial archive, on the install
// directory's disk. The next install, and the next start, remove what ended installs left there and in the
// system's temporary folder: only folders of that exact name, never through a link, and never the folder of an
// install that still runs (its lock file is held).
TEST(InstallTempDir, LeftoversOfEndedInstallsGoAtTheNextInstallAndStart) {
    ConfigHome home;
    TempDir t;
    const std::string games = t.sub("Games");
    sfs::create_directories(games);
    const std::string systemTemp = t.sub("tmp");
    sfs::create_directories(systemTemp);
    ScopedEnv env("TMPDIR", systemTemp.c_str());
    ScopedEnv tmp("TMP", systemTemp.c_str());
    const std::string beside = winpath::clean(tempParentOf(games));
    // Numbers of this test's own, so that a volume's root shared with other runs is left as it is.
    const std::string tag = std::to_string(4000000000ULL + static_cast<uint64_t>(std::hash<std::string>{}(t.path()) % 100000000ULL));
    auto at = [&](const std::string& folder, const std::string& suffix) {
        return winpath::join({folder, kTempPrefix + tag + suffix});
    };

    struct Leftovers {
        std::vector<std::string> gone, kept;
    };
    auto leave = [&]() {
        Leftovers l;
        // What today's launcher leaves after a quit during the download: the folder and the partial archive.
        writeFile(at(beside, "1") + "/full-game.zip", std::string(5000, 'z'));
        l.gone.push_back(at(beside, "1"));
        // The same, with its lock file, which nobody holds any more.
        writeFile(at(beside, "2") + "/full-game.zip", "part");
        writeFile(at(beside, "2.lock"), "");
        l.gone.insert(l.gone.end(), {at(beside, "2"), at(beside, "2.lock")});
        // A lock file whose folder is already gone.
        writeFile(at(beside, "3.lock"), "");
        l.gone.push_back(at(beside, "3.lock"));
        // In the system's temporary folder, where an install goes when the install disk has no room for a folder.
        writeFile(at(systemTemp, "4") + "/full-game.zip", "part");
        l.gone.push_back(at(systemTemp, "4"));
        // Not ours: other names, and a file of our name.
        writeFile(at(beside, "5x") + "/keep.txt", "k");
        writeFile(at(beside, "6") + ".old/keep.txt", "k");
        writeFile(at(beside, "7"), "a file");
        l.kept.insert(l.kept.end(), {at(beside, "5x") + "/keep.txt", at(beside, "6") + ".old/keep.txt", at(beside, "7")});
#ifndef _WIN32
        // A link of our name to a folder elsewhere: neither followed nor removed.
        writeFile(t.sub("elsewhere/keep.txt"), "k");
        if (!sfs::is_symlink(at(beside, "8"))) sfs::create_directory_symlink(t.sub("elsewhere"), at(beside, "8"));
        l.kept.insert(l.kept.end(), {at(beside, "8"), t.sub("elsewhere/keep.txt")});
#endif
        return l;
    };
    auto check = [&](const Leftovers& l, const std::string& running) {
        for (const auto& p : l.gone) EXPECT_FALSE(sfs::exists(sfs::symlink_status(p))) << p;
        for (const auto& p : l.kept) EXPECT_TRUE(sfs::exists(sfs::symlink_status(p))) << p;
        EXPECT_EQ(readFile(running + "/full-game.zip"), "still downloading");
        EXPECT_TRUE(sfs::exists(running + ".lock"));
    };

    // An install that runs meanwhile (in this process here; its lock keeps out other processes the same way).
    auto running = installTempDir(games);
    ASSERT_TRUE(running) << running.error().message();
    writeFile(running->path() + "/full-game.zip", "still downloading");

    {
        SCOPED_TRACE("at the next install");
        Leftovers l = leave();
        App app;
        auto r = app.InstallGame("not a url", "", 0, games);  // stops after the clean-up
        ASSERT_FALSE(r);
        EXPECT_TRUE(text::hasPrefix(r.error().message(), "bad download URL: ")) << r.error().message();
        check(l, running->path());
    }
    {
        SCOPED_TRACE("at the next start");
        Leftovers l = leave();
        App app;
        ASSERT_TRUE(app.SetInstallDir(games));
        removeStaleInstallTempsAtStart();
        check(l, running->path());
    }
    for (const std::string& p : {at(beside, "5x"), at(beside, "6") + ".old", at(beside, "7"), at(beside, "8")})
        sfs::remove_all(p);
}

TEST(InstallGame, DownloadsBesideTheInstallDirectoryAndCleansUpOnEveryPath) {
    ConfigHome home;
    TempDir t;
    ScopedEnv env("TMPDIR", t.sub("unusable").c_str());
    ScopedEnv tmp("TMP", t.sub("unusable").c_str());
    std::string zip = t.sub("src.zip");
    test::writeZip(zip, {{"Heronfold-Vyrn/Vyrn.exe", "game"}, {"Heronfold-Vyrn/Data/a.bin", std::string(100000, 'd')}});
    std::string zipBytes = readFile(zip);
    sfs::remove(zip);

    // Halfway through serving the archive, the server waits for the folder the download is written into.
    // A volume's root may hold the folders of other installs running meanwhile: this download's folder is
    // the one that holds a file of the archive's name.
    std::mutex mu;
    std::string games = t.sub("Games");  // not made yet: its parent is the nearest folder
    std::string where = tempParentOf(t.path());  // guarded by mu below
    const std::string archiveName = "vyrn-" + winpath::base(t.path()) + ".zip";
    auto holdingTheArchive = [&] {
        std::vector<std::string> out;
        std::error_code ec;
        std::string folder;
        {
            std::lock_guard lk(mu);
            folder = where;
        }
        for (const auto& d : installTempsIn(folder))
            if (sfs::exists(sfs::path(d) / archiveName, ec)) out.push_back(d);
        return out;
    };
    std::vector<std::string> seenDuringDownload;
    test::HttpsServer srv;
    srv.server().Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/missing.zip") {
            res.status = 404;
            return;
        }
        res.set_content_provider(zipBytes.size(), "application/zip",
                                 [&](size_t offset, size_t, httplib::DataSink& sink) {
                                     const size_t half = zipBytes.size() / 2;
                                     if (offset == 0) return sink.write(zipBytes.data(), half);
                                     std::vector<std::string> seen;
                                     for (int i = 0; i < 6000 && seen.empty(); ++i) {
                                         seen = holdingTheArchive();
                                         if (seen.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                     }
                                     {
                                         std::lock_guard lk(mu);
                                         seenDuringDownload = seen;
                                     }
                                     return sink.write(zipBytes.data() + half, zipBytes.size() - half);
                                 });
    });
    srv.start();
    auto seenFolder = [&]() -> std::string {
        std::lock_guard lk(mu);
        EXPECT_EQ(seenDuringDownload.size(), 1u) << "the download's folder is not on the install directory's disk";
        std::string d = seenDuringDownload.empty() ? std::string() : seenDuringDownload[0];
        seenDuringDownload.clear();
        return d;
    };

    App app;
    net::configureTransport(srv.transportConfig());
    auto r = app.InstallGame(srv.url("/" + archiveName), "", static_cast<int64_t>(zipBytes.size()), games);
    net::configureTransport(net::defaultTransportConfig());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(readFile(games + "/Heronfold-Vyrn/Vyrn.exe"), "game");
    std::string first = seenFolder();
    EXPECT_FALSE(first.empty() || sfs::exists(first)) << first;
    EXPECT_TRUE(installTempsIn(games).empty());

    // Into the existing install directory: an archive that fails its check takes its folder with it.
    {
        std::lock_guard lk(mu);
        where = tempParentOf(games);
    }
    net::configureTransport(srv.transportConfig());
    auto bad = app.InstallGame(srv.url("/" + archiveName), std::string(64, '0'), static_cast<int64_t>(zipBytes.size()), games);
    net::configureTransport(net::defaultTransportConfig());
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is(ErrorKind::HashMismatch)) << bad.error().message();
    std::string second = seenFolder();
    EXPECT_FALSE(second.empty() || sfs::exists(second)) << second;
    EXPECT_TRUE(installTempsIn(games).empty());

    // A download that never starts.
    net::configureTransport(srv.transportConfig());
    auto missing = app.InstallGame(srv.url("/missing.zip"), "", 0, games);
    net::configureTransport(net::defaultTransportConfig());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "HTTP 404 from " + srv.url("/missing.zip"));
    EXPECT_TRUE(installTempsIn(games).empty());
#ifndef _WIN32
    // The folder the temporary folders went into is the test's own: nothing at all is left in it.
    EXPECT_TRUE(installTempsIn(t.path()).empty());
    EXPECT_TRUE(installTempsIn(games).empty());
#endif
}

TEST(CheckDiskSpace, NearestExistingFolderDecides) {
    TempDir t;
    App app;
    auto sameVolume = [](int64_t a, int64_t b) { return std::llabs(a - b) < 256LL * 1024 * 1024; };
    // The free space available to this user, as the standard library reads it.
    int64_t want = static_cast<int64_t>(sfs::space(t.path()).available);
    for (const std::string& p : std::vector<std::string>{t.path(), t.sub("not/yet/there"), t.path() + "/./x/../y", "  "}) {
        auto r = app.CheckDiskSpace(p);
        ASSERT_TRUE(r) << p;
        if (p != "  ") {
            EXPECT_TRUE(sameVolume(*r, want)) << p;
        }
    }
    // A drive letter with nothing behind it ends at the current folder's volume, without looping.
    auto drive = app.CheckDiskSpace("Q:\\Games\\Vyrn");
    ASSERT_TRUE(drive);
    EXPECT_GT(*drive, 0);
}

TEST(PickDirectory, GoesThroughTheShellWithAnExistingStartFolder) {
    TempDir t;
    App app;
    EXPECT_EQ(app.PickDirectory(t.path()).value(), "") << "no shell: no picker, no error";
    auto shell = std::make_shared<test::RecordingShell>();
    shell->pickAnswer = "/chosen";
    app.startup(shell);
    EXPECT_EQ(app.PickDirectory("  " + t.path() + "\n").value(), "/chosen");
    EXPECT_EQ(app.PickDirectory(t.sub("missing")).value(), "/chosen");
    writeFile(t.sub("file"), "x");
    EXPECT_EQ(app.PickDirectory(t.sub("file")).value(), "/chosen");
    // A folder whose name is not ASCII is found as it is spelled (UTF-8).
    std::string unicode = winpath::join({t.path(), "Spiele \xc3\x84pfel \xe6\xb8\xb8\xe6\x88\x8f"});
    ASSERT_TRUE(fs::mkdirAll(unicode));
    EXPECT_EQ(app.PickDirectory(unicode).value(), "/chosen");
    EXPECT_EQ(shell->pickedFrom, (std::vector<std::string>{t.path(), "", "", unicode}));
}
