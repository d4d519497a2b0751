// UpdateLauncher through the real App: the transfer, the signature check and their failures, with the
// launcher's own path pointed at a test folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "../gamefiles/fixtures.h"
#include "app/app.h"
#include "core/file.h"
#include "core/fspath.h"
#include "core/paths.h"
#include "gamefiles/progress.h"
#include "net/http.h"
#include "platform/child_process.h"
#include "platform/platform.h"
#include "selfupdate/selfupdate.h"
#include "trust/minisign.h"
#include "update_fixture.h"

using namespace ef;
namespace sfs = std::filesystem;

namespace {

// Polls `done` every 10 ms for up to 20 seconds.
bool waitUntil(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Another instance of the launcher: a copy of the idle program at the launcher's path, started in `workDir`
// and running until stop() (or the end of the object) drops the file that lets it end, then waited for.
class RunningInstance {
public:
    RunningInstance(const std::string& exe, const std::string& workDir)
        : stopFile_(fs::u8string(fs::u8path(workDir) / "stop")) {
        sfs::copy_file(EF_IDLE_PROGRAM, fs::u8path(exe), sfs::copy_options::overwrite_existing);
        auto c = platform::startDetachedChild(exe, {}, workDir);
        if (!c) throw std::runtime_error(c.error().message());
        child_ = *c;
    }
    ~RunningInstance() { stop(); }
    RunningInstance(const RunningInstance&) = delete;
    RunningInstance& operator=(const RunningInstance&) = delete;

    void stop() {
        if (!child_) return;
        test::writeFile(stopFile_, "");
        platform::waitChild(*child_);
        child_.reset();
    }

private:
    std::string stopFile_;
    std::shared_ptr<platform::ChildProcess> child_;
};

struct AppUpdate : ::testing::Test {
    explicit AppUpdate(const std::string& folder = "") : dir(folder.empty() ? d.path() : d.sub(folder)) {}
    test::TempDir d;
    std::string dir;  // the launcher's folder
#ifdef _WIN32
    std::string exe = winpath::join({dir, "Emberfield.exe"});
    std::string staged = winpath::join({dir, ".Emberfield.exe.update"});
#else
    std::string exe = winpath::join({dir, "Emberfield"});
    std::string staged = winpath::join({dir, ".Emberfield.update"});
#endif
    test::ScopedEnv self{"EF_TEST_LAUNCHER_PATH", exe.c_str()};
    test::MinisignKey key;
    test::UpdateServer server;
    std::string build = std::string(200000, 'n') + "new launcher build";
    App app;

    void SetUp() override {
        test::writeFile(exe, "old launcher");
        setLauncherPublicKeyForTests(key.publicKey());
        server.start();
        net::configureTransport(server.srv.transportConfig());
    }
    void TearDown() override { setLauncherPublicKeyForTests(std::nullopt); }

    void expectSignatureOfAnotherKeyLeavesNeitherFile();
};

// The launcher in a user's folder named outside ASCII.
struct AppUpdateOutsideAscii : AppUpdate {
    AppUpdateOutsideAscii() : AppUpdate("Donn\xc3\xa9" "es/\xe6\xb8\xb8\xe6\x88\x8f") {}
};

}  // namespace

TEST_F(AppUpdate, RefusedBeforeAnyTransferWhileTheSameLauncherRuns) {
    RunningInstance other(exe, d.path());
    ASSERT_TRUE(waitUntil([&] { return platform::SameExeRunning(exe, platform::currentProcessId()); }));
    server.publish(build, key.sign(build));

    auto r = app.UpdateLauncher(server.buildUrl(), Sha256::hex(build), static_cast<int64_t>(build.size()));
    other.stop();

    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "another launcher instance is still running — quit it (check the system tray) and try again");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(fs::entryExists(staged));
}

TEST_F(AppUpdate, SignatureOfAnotherKeyLeavesNeitherFile) { expectSignatureOfAnotherKeyLeavesNeitherFile(); }

// There the check reads the staged build and removes both files by their UTF-8 names, as everywhere.
TEST_F(AppUpdateOutsideAscii, SignatureOfAnotherKeyLeavesNeitherFile) { expectSignatureOfAnotherKeyLeavesNeitherFile(); }

void AppUpdate::expectSignatureOfAnotherKeyLeavesNeitherFile() {
    test::MinisignKey other;
    server.publish(build, other.sign(build));
    auto r = app.UpdateLauncher(server.buildUrl(), "", 0);  // no digest: the signature alone decides
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("launcher signature verification failed: "), std::string::npos) << r.error().message();
    EXPECT_NE(r.error().message().find("Incompatible key identifiers"), std::string::npos) << r.error().message();
    EXPECT_FALSE(fs::entryExists(staged));
    EXPECT_FALSE(fs::entryExists(staged + ".minisig"));
    EXPECT_EQ(test::readFile(exe), "old launcher");
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"GET /launcher/Emberfield-linux-amd64",
                                                           "GET /launcher/Emberfield-linux-amd64.minisig"}));
}

TEST_F(AppUpdate, CancelKeepsTheStagedBytesAndTheNextCallResumesThem) {
    const size_t half = build.size() / 2;
    std::mutex mu;
    std::condition_variable cv;
    bool sendBody = false, released = false;
    std::atomic<bool> holding{false};
    // First request: the head, then half the build when the test says so, then nothing until the test
    // releases the server.
    server.intercept = [&](const httplib::Request& req, httplib::Response& res) {
        if (req.has_header("Range")) return false;
        res.set_content_provider(build.size(), "application/octet-stream",
                                 [&](size_t offset, size_t, httplib::DataSink& sink) {
                                     std::unique_lock lk(mu);
                                     if (offset == 0) {
                                         cv.wait_for(lk, std::chrono::seconds(20), [&] { return sendBody; });
                                         return sink.write(build.data(), half);
                                     }
                                     holding = true;
                                     cv.wait_for(lk, std::chrono::seconds(20), [&] { return released; });
                                     return false;
                                 });
        return true;
    };
    server.publish(build, "");  // no signature published: the second call stops at the signature check
    // The progress events tell what the client has taken in (the bytes themselves stay in its write buffer).
    auto shell = std::make_shared<test::RecordingShell>();
    app.startup(shell);

    auto first = std::async(std::launch::async, [&] {
        return app.UpdateLauncher(server.buildUrl(), Sha256::hex(build), static_cast<int64_t>(build.size()));
    });
    // The head has arrived (the event for nothing received yet). Events are spaced by the emitter's
    // interval: once it has passed, the arrival of the body shows as an event of its own.
    ASSERT_TRUE(shell->waitFor("download-progress", 1, std::chrono::seconds(20)));
    std::this_thread::sleep_for(progressEmitter::kInterval);
    {
        std::lock_guard lk(mu);
        sendBody = true;
    }
    cv.notify_all();
    ASSERT_TRUE(waitUntil([&] {
        auto events = shell->events("download-progress");
        return holding && std::any_of(events.begin(), events.end(),
                                      [](const auto& e) { return e.payload.at("received").template get<int64_t>() > 0; });
    }));
    app.CancelOperation();
    auto r1 = first.get();
    {
        std::lock_guard lk(mu);
        released = true;
    }
    cv.notify_all();
    ASSERT_FALSE(r1);
    EXPECT_EQ(r1.error().message(), "cancelled by user");
    // The bytes received stay in the staged file.
    ASSERT_TRUE(fs::entryExists(staged));
    std::string kept = test::readFile(staged);
    ASSERT_GT(kept.size(), 0u);
    ASSERT_LE(kept.size(), half);
    EXPECT_EQ(kept, build.substr(0, kept.size()));

    auto r2 = app.UpdateLauncher(server.buildUrl(), Sha256::hex(build), static_cast<int64_t>(build.size()));
    ASSERT_FALSE(r2);
    // The digest matched (the resumed file is whole); the missing signature then removes both files.
    EXPECT_EQ(r2.error().message().rfind("cannot download launcher signature: ", 0), 0u) << r2.error().message();
    EXPECT_NE(r2.error().message().find("HTTP 404 from "), std::string::npos);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[1], "GET /launcher/Emberfield-linux-amd64 bytes=" + std::to_string(kept.size()) + "-");
    EXPECT_FALSE(fs::entryExists(staged));
    EXPECT_FALSE(fs::entryExists(staged + ".minisig"));
    EXPECT_EQ(test::readFile(exe), "old launcher");
}
