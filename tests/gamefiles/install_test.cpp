#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "app/app.h"
#include "core/fsutil.h"
#include "core/paths.h"
#include "core/text.h"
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
// A configuration folder of the test's own.
struct ConfigHome {
    TempDir dir;
    ScopedEnv env{"XDG_CONFIG_HOME", dir.path().c_str()};
    std::string records() const { return dir.sub("Emberfield/installs"); }
};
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
        EXPECT_TRUE(text::hasPrefix(*first, home.records() + "/"));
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
    struct ::stat st {};
    ASSERT_EQ(::stat(rec.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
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
    ScopedEnv x("XDG_CONFIG_HOME", nullptr);
    ScopedEnv h("HOME", nullptr);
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
}

// The archive is downloaded where the free space was checked: beside the install directory, on its own file
// system, not in a temporary folder that may be a small RAM disk.
TEST(InstallTempDir, HiddenPrivateFolderOnTheInstallFileSystem) {
    TempDir t;
    ScopedEnv env("TMPDIR", t.sub("unusable").c_str());  // does not exist: nothing can be made there
    sfs::create_directories(t.sub("Games"));
    struct Case {
        std::string installDir, parent;
    };
    for (const Case& c : std::vector<Case>{
             {t.sub("Games"), t.sub("Games")},
             {t.sub("Games") + "/", t.sub("Games")},
             {t.sub("New/Deeper"), t.path()},  // not made yet: the nearest folder that exists
         }) {
        SCOPED_TRACE(c.installDir);
        auto a = installTempDir(c.installDir);
        auto b = installTempDir(c.installDir);
        ASSERT_TRUE(a) << a.error().message();
        ASSERT_TRUE(b) << b.error().message();
        EXPECT_NE(*a, *b);
        for (const auto& d : {*a, *b}) {
            EXPECT_EQ(winpath::parent(d), c.parent);
            EXPECT_TRUE(text::hasPrefix(winpath::base(d), ".emberfield-install-")) << d;
            struct ::stat st {}, pst {};
            ASSERT_EQ(::stat(d.c_str(), &st), 0);
            ASSERT_EQ(::stat(c.parent.c_str(), &pst), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0700u);
            EXPECT_EQ(st.st_dev, pst.st_dev);
            sfs::remove(d);
        }
    }
    EXPECT_FALSE(sfs::exists(t.sub("New")));

    // Where nothing can be made beside the install directory, the system's temporary folder serves.
    writeFile(t.sub("afile"), "x");
    ScopedEnv usable("TMPDIR", t.sub("Games").c_str());
    auto f = installTempDir(t.sub("afile/sub"));
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(winpath::parent(*f), t.sub("Games"));
}

TEST(InstallGame, DownloadsBesideTheInstallDirectoryAndCleansUpOnEveryPath) {
    ConfigHome home;
    TempDir t;
    ScopedEnv env("TMPDIR", t.sub("unusable").c_str());
    std::string zip = t.sub("src.zip");
    test::writeZip(zip, {{"Heronfold-Vyrn/Vyrn.exe", "game"}, {"Heronfold-Vyrn/Data/a.bin", std::string(100000, 'd')}});
    std::string zipBytes = readFile(zip);
    sfs::remove(zip);

    // While the archive is served, the folder it is downloaded into is looked at.
    auto tempsIn = [](const std::string& folder) {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : sfs::directory_iterator(folder, ec))
            if (text::hasPrefix(e.path().filename().string(), ".emberfield-install-")) out.push_back(e.path().string());
        return out;
    };
    std::mutex mu;
    std::vector<std::string> seenDuringDownload;
    test::HttpsServer srv;
    srv.server().Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lk(mu);
            seenDuringDownload = tempsIn(t.path());
        }
        if (req.path == "/missing.zip") {
            res.status = 404;
            return;
        }
        res.set_content(zipBytes, "application/zip");
    });
    srv.start();
    net::configureTransport(srv.transportConfig());

    App app;
    std::string games = t.sub("Games");  // not made yet: its parent is the nearest folder
    auto r = app.InstallGame(srv.url("/full-game.zip"), "", static_cast<int64_t>(zipBytes.size()), games);
    net::configureTransport(net::defaultTransportConfig());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(readFile(games + "/Heronfold-Vyrn/Vyrn.exe"), "game");
    {
        std::lock_guard lk(mu);
        ASSERT_EQ(seenDuringDownload.size(), 1u) << "the download's folder is not beside the install directory";
    }
    EXPECT_TRUE(tempsIn(t.path()).empty());
    EXPECT_TRUE(tempsIn(games).empty());

    // Into the existing install directory; the failed download takes its folder with it.
    net::configureTransport(srv.transportConfig());
    auto missing = app.InstallGame(srv.url("/missing.zip"), "", 0, games);
    net::configureTransport(net::defaultTransportConfig());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "HTTP 404 from " + srv.url("/missing.zip"));
    EXPECT_TRUE(tempsIn(games).empty());
    EXPECT_TRUE(tempsIn(t.path()).empty());
}

TEST(CheckDiskSpace, NearestExistingFolderDecides) {
    TempDir t;
    App app;
    auto sameVolume = [](int64_t a, int64_t b) { return std::llabs(a - b) < 256LL * 1024 * 1024; };
    struct ::statvfs vs {};
    ASSERT_EQ(::statvfs(t.path().c_str(), &vs), 0);
    int64_t want = static_cast<int64_t>(vs.f_bavail * vs.f_frsize);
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
    EXPECT_EQ(shell->pickedFrom, (std::vector<std::string>{t.path(), "", ""}));
}
