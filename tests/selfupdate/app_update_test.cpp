// UpdateLauncher through the real App: the transfer, the signature check and their failures, with the
// launcher's own path pointed at a test folder.
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <future>
#include <sys/wait.h>
#include <unistd.h>

#include "app/app.h"
#include "net/http.h"
#include "platform/platform.h"
#include "selfupdate/selfupdate.h"
#include "trust/minisign.h"
#include "update_fixture.h"

using namespace ef;
namespace sfs = std::filesystem;

namespace {

struct AppUpdate : ::testing::Test {
    test::TempDir d;
    std::string exe = d.sub("Emberfield");
    std::string staged = d.sub(".Emberfield.update");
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
};

}  // namespace

TEST_F(AppUpdate, RefusedBeforeAnyTransferWhileTheSameLauncherRuns) {
    sfs::copy_file("/bin/sleep", exe, sfs::copy_options::overwrite_existing);
    platform::SpawnSpec s;
    s.program = exe;
    s.args = {"60"};
    auto pid = platform::spawnProcess(s);
    ASSERT_TRUE(pid);
    for (int i = 0; i < 200 && platform::queryImageName(*pid) != exe; ++i) ::usleep(10000);
    server.publish(build, key.sign(build));

    auto r = app.UpdateLauncher(server.buildUrl(), Sha256::hex(build), static_cast<int64_t>(build.size()));
    ::kill(static_cast<pid_t>(*pid), SIGKILL);
    ::waitpid(static_cast<pid_t>(*pid), nullptr, 0);

    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "another launcher instance is still running — quit it (check the system tray) and try again");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(sfs::exists(staged));
}

TEST_F(AppUpdate, SignatureOfAnotherKeyLeavesNeitherFile) {
    test::MinisignKey other;
    server.publish(build, other.sign(build));
    auto r = app.UpdateLauncher(server.buildUrl(), "", 0);  // no digest: the signature alone decides
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("launcher signature verification failed: "), std::string::npos) << r.error().message();
    EXPECT_NE(r.error().message().find("Incompatible key identifiers"), std::string::npos) << r.error().message();
    EXPECT_FALSE(sfs::exists(staged));
    EXPECT_FALSE(sfs::exists(staged + ".minisig"));
    EXPECT_EQ(test::readFile(exe), "old launcher");
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"GET /launcher/Emberfield-linux-amd64",
                                                           "GET /launcher/Emberfield-linux-amd64.minisig"}));
}

TEST_F(AppUpdate, CancelKeepsTheStagedBytesAndTheNextCallResumesThem) {
    const size_t half = build.size() / 2;
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    std::atomic<bool> holding{false};
    // First request: half the build, then nothing until the test releases the server.
    server.intercept = [&](const httplib::Request& req, httplib::Response& res) {
        if (req.has_header("Range")) return false;
        res.set_content_provider(build.size(), "application/octet-stream",
                                 [&](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset == 0) return sink.write(build.data(), half);
                                     holding = true;
                                     std::unique_lock lk(mu);
                                     cv.wait_for(lk, std::chrono::seconds(20), [&] { return released; });
                                     return false;
                                 });
        return true;
    };
    server.publish(build, "");  // no signature published: the second call stops at the signature check

    auto first = std::async(std::launch::async, [&] {
        return app.UpdateLauncher(server.buildUrl(), Sha256::hex(build), static_cast<int64_t>(build.size()));
    });
    for (int i = 0; i < 1000 && !holding; ++i) ::usleep(10000);
    ASSERT_TRUE(holding);
    ::usleep(300000);  // let the client take in what was sent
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
    ASSERT_TRUE(sfs::exists(staged));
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
    EXPECT_FALSE(sfs::exists(staged));
    EXPECT_FALSE(sfs::exists(staged + ".minisig"));
    EXPECT_EQ(test::readFile(exe), "old launcher");
}
