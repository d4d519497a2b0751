// The launcher's back end against what the publisher and the demo service publish and serve: the signed
// manifest through the pinned transport, the news, the launcher information, a resumed download, and the
// refusal of a manifest changed by one byte or of a server whose key the pins do not list.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <csignal>
#include <thread>

#include "platform/child_process.h"
#include "gamefiles/download.h"
#include "gamefiles/launch.h"

#include "app/app.h"
#include "content/documents.h"
#include "core/text.h"
#include "demo_service/demo_keys.h"
#include "net/http.h"
#include "gamefiles/fixtures.h"
#include "support/temp_dir.h"
#include "tools/tool_process.h"
#include "trust/minisign.h"

namespace ef::demo {
namespace {

namespace stdfs = std::filesystem;
using test::readFile;
using test::run;
using test::Service;
using test::TempDir;
using test::writeFile;

const std::string kDemo = EF_DEMO_EXE;

// The demo home's pin table, "host=PIN,PIN", as the transport takes it.
std::map<std::string, std::vector<std::string>> readPins(const std::string& path) {
    std::string line = readFile(path);
    line = line.substr(0, line.find('\n'));
    std::map<std::string, std::vector<std::string>> pins;
    auto eq = line.find('=');
    std::string host = line.substr(0, eq), rest = line.substr(eq + 1);
    for (size_t start = 0; start <= rest.size();) {
        size_t comma = rest.find(',', start);
        pins[host].push_back(rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return pins;
}

class DemoAcceptance : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tmp_ = new TempDir();
        home_ = new DemoHome{tmp_->sub("home")};
        writeFile(tmp_->sub("launcher-build"), "a launcher build");
        auto r = run({kDemo, "publish", "--home", home_->dir, "--release", "1.0.0", "--launcher", tmp_->sub("launcher-build")});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        svc_ = new Service({kDemo, "serve", "--home", home_->dir, "--port", "0"}, "listening on ");
        ASSERT_TRUE(svc_->ready()) << svc_->log();
        std::string line = svc_->readyLine();
        origin_ = "https://localhost:" + line.substr(line.rfind(':') + 1);
        origin_.pop_back();  // the trailing "/"
    }
    static void TearDownTestSuite() {
        delete svc_;
        delete home_;
        delete tmp_;
        svc_ = nullptr;
    }

    void SetUp() override {
        ASSERT_NE(svc_, nullptr);
        net::TransportConfig cfg;
        cfg.extraCaPem = readFile(home_->caCert());
        cfg.pins = readPins(home_->pins());
        net::configureTransport(cfg);
        setContentOriginForTests(origin_);
        std::string pub = readFile(home_->minisignPub());
        pub = pub.substr(pub.find('\n') + 1);
        setLauncherPublicKeyForTests(pub.substr(0, pub.find('\n')));
    }
    void TearDown() override {
        setContentOriginForTests(std::nullopt);
        setLauncherPublicKeyForTests(std::nullopt);
        net::configureTransport(net::defaultTransportConfig());
    }

    static TempDir* tmp_;
    static DemoHome* home_;
    static Service* svc_;
    static std::string origin_;
};

TempDir* DemoAcceptance::tmp_ = nullptr;
DemoHome* DemoAcceptance::home_ = nullptr;
Service* DemoAcceptance::svc_ = nullptr;
std::string DemoAcceptance::origin_;

TEST_F(DemoAcceptance, TheBackEndAcceptsWhatIsPublished) {
    App app;
    auto m = app.FetchRemoteManifest();
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->version, "1.0.0");
    EXPECT_EQ(m->baseDownload.archive, "full-game.zip");
    EXPECT_EQ(m->addons.size(), 3u);
    bool hasGame = false;
    for (const auto& f : m->clientFiles) hasGame |= f.path == "Heronfold-Vyrn/Vyrn.exe";
    EXPECT_TRUE(hasGame);

    auto news = app.FetchNews();
    ASSERT_TRUE(news) << news.error().message();
    EXPECT_GE(news->size(), 3u);

    auto info = app.FetchLauncherInfo();
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_FALSE(info->newsBanner.empty());
    EXPECT_EQ(info->latestClientVersion, "1.0.0");
    EXPECT_FALSE(info->launcherDownloadUrl.empty());  // named for this platform, so it stays
    EXPECT_EQ(info->launcherSha256.size(), 64u);
}

TEST_F(DemoAcceptance, ADownloadResumesWithARangeRequestAndIsVerified) {
    App app;
    auto m = app.FetchRemoteManifest();
    ASSERT_TRUE(m) << m.error().message();
    const GameFile* pak = nullptr;
    for (const auto& f : m->clientFiles)
        if (f.path == "Heronfold-Vyrn/Data/world.pak") pak = &f;
    ASSERT_NE(pak, nullptr);
    std::string whole = readFile(home_->site() + "/" + pak->path);
    ASSERT_EQ(static_cast<int64_t>(whole.size()), pak->size);

    TempDir t;
    std::string dest = t.sub("install/Heronfold-Vyrn/Data/world.pak");
    const size_t part = 1 << 20;
    // An earlier transfer of this file stopped here: its bytes, and the record the downloader keeps of them.
    writeFile(dest, whole.substr(0, part));
    recordPartialDownload(dest, origin_ + "/" + pak->path, pak->hash, pak->size);
    auto r = app.DownloadFile(origin_ + "/" + pak->path, dest, pak->hash, pak->size);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(readFile(dest) == whole);
    EXPECT_NE(svc_->log().find("GET /" + pak->path + " -> 206  Range: bytes=" + std::to_string(part) + "-"), std::string::npos)
        << svc_->log();

    // The full-client archive arrives whole and verified too.
    auto zip = app.DownloadFile(origin_ + "/" + m->baseDownload.archive, t.sub("full-game.zip"), m->baseDownload.hash,
                                m->baseDownload.size);
    ASSERT_TRUE(zip) << zip.error().message();
    EXPECT_EQ(static_cast<int64_t>(stdfs::file_size(t.sub("full-game.zip"))), m->baseDownload.size);
}

TEST_F(DemoAcceptance, TheFullClientInstallsAndTheDemoGameStarts) {
    App app;
    auto m = app.FetchRemoteManifest();
    ASSERT_TRUE(m) << m.error().message();
    TempDir t;
    auto r = app.InstallGame(origin_ + "/" + m->baseDownload.archive, m->baseDownload.hash, m->baseDownload.size, t.path());
    ASSERT_TRUE(r) << r.error().message();
    auto changed = app.CheckFiles(t.path(), *m);
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_TRUE(changed->empty());  // the archive holds exactly the listed files
    auto exe = app.DetectGame(t.path());
    ASSERT_TRUE(exe);
    EXPECT_EQ(*exe, t.sub("Heronfold-Vyrn/Vyrn.exe"));

    auto waitForTheWatcher = [&app] {  // the exit watcher lets go of the game once it has ended
        EXPECT_TRUE(test::waitForExitWatchers(app));
        std::lock_guard lk(app.gameMu);
        EXPECT_FALSE(app.gameCmd);
    };

    if (isWindowsProgram(*exe)) {
        // The published game is the Windows program, which the launcher hands to wine: a stand-in here that notes
        // its arguments (the journey plays the game through the real one).
        TempDir bin;
        writeFile(bin.sub("wine"), "#!/bin/sh\nfor a; do echo \"$a\"; done > \"$EF_WINE_ARGS\"\n");
        stdfs::permissions(bin.sub("wine"), stdfs::perms::owner_all);
        test::ScopedEnv path("PATH", bin.path().c_str());
        test::ScopedEnv data("XDG_DATA_HOME", t.sub("data").c_str());
        test::ScopedEnv args("EF_WINE_ARGS", t.sub("wine-args").c_str());
        auto l = app.LaunchGame(t.path(), "-console");
        ASSERT_TRUE(l) << l.error().message();
        waitForTheWatcher();
        EXPECT_EQ(readFile(t.sub("wine-args")), *exe + "\n-console\n");
        return;
    }

    auto l = app.LaunchGame(t.path(), "-console");  // no window: the demo game waits for a signal
    ASSERT_TRUE(l) << l.error().message();
    int64_t pid = 0;
    {
        std::lock_guard lk(app.gameMu);
        ASSERT_TRUE(app.gameCmd && app.gameCmd->proc);
        pid = platform::childId(*app.gameCmd->proc);
    }
    ASSERT_GT(pid, 0);
    // The child runs the launcher's program until its exec: poll for the game's.
    const std::string procExe = "/proc/" + std::to_string(pid) + "/exe";
    std::error_code ec;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         stdfs::read_symlink(procExe, ec) != stdfs::path(*exe) && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(stdfs::read_symlink(procExe, ec), stdfs::path(*exe));
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    waitForTheWatcher();
}

TEST_F(DemoAcceptance, AManifestChangedByOneByteIsRefused) {
    std::string path = home_->site() + "/manifest.json";
    std::string original = readFile(path);
    std::string changed = original;
    size_t at = changed.find("1.0.0");
    ASSERT_NE(at, std::string::npos);
    changed[at + 4] = '1';  // "1.0.1": one byte
    writeFile(path, changed);
    App app;
    auto m = app.FetchRemoteManifest();
    writeFile(path, original);
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().message().find("manifest signature verification failed"), std::string::npos) << m.error().message();
    EXPECT_NE(m.error().message().find("Invalid signature"), std::string::npos) << m.error().message();
    EXPECT_TRUE(app.FetchRemoteManifest());
}

TEST_F(DemoAcceptance, AServerKeyMissingFromThePinsIsRefused) {
    net::TransportConfig cfg;
    cfg.extraCaPem = readFile(home_->caCert());
    cfg.pins["localhost"] = {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB="};
    net::configureTransport(cfg);
    App app;
    auto m = app.FetchRemoteManifest();
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().message().find("presented no pinned certificate"), std::string::npos) << m.error().message();

    // Without the demo CA the certificate fails standard verification before any pin is looked at.
    net::configureTransport(net::TransportConfig{});
    EXPECT_FALSE(app.FetchNews());
}

}  // namespace
}  // namespace ef::demo
