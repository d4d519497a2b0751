// End to end: a built program stands in as the launcher in a test folder, a local HTTPS server publishes a
// newer build signed with a test key, and the real UpdateLauncher replaces the running program and starts
// the new one - in process, or through the detached helper when the swap meets access denied.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "core/file.h"
#include "core/fspath.h"
#include "core/paths.h"
#include "platform/child_process.h"
#include "update_fixture.h"

using namespace ef;
namespace sfs = std::filesystem;

namespace {

constexpr std::string_view kNewBuildTrailer = "\nEF-FAKE-LAUNCHER-BUILD:new\n";

// Starts `exe` with the variables of `extraEnv` set for it ("NAME=value"; an empty value removes one),
// what it logs appended to `logFile`.
std::shared_ptr<platform::ChildProcess> startProgram(const std::string& exe, std::vector<std::string> extraEnv,
                                                     const std::string& logFile) {
    extraEnv.push_back("EF_FAKE_LOG=" + logFile);
    // The program takes this process's environment as it is when it starts.
    std::vector<std::unique_ptr<test::ScopedEnv>> env;
    for (const auto& e : extraEnv) {
        size_t eq = e.find('=');
        std::string value = e.substr(eq + 1);
        env.push_back(std::make_unique<test::ScopedEnv>(e.substr(0, eq).c_str(), value.empty() ? nullptr : value.c_str()));
    }
    auto c = platform::startDetachedChild(exe, {}, winpath::parent(logFile));
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
}

// The exit code, or -1 when the program did not start or cannot be waited for.
int waitExit(const std::shared_ptr<platform::ChildProcess>& p) {
    if (!p) return -1;
    auto e = platform::waitChild(*p);
    return e.waitFailed ? -1 : static_cast<int>(e.code);
}

bool waitForFile(const std::string& path, int seconds) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < limit) {
        if (auto n = fs::fileSize(path); n && *n > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::vector<std::string> matching(const std::vector<std::string>& lines, const std::vector<std::string>& prefixes) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        for (const auto& p : prefixes)
            if (l.rfind(p, 0) == 0) {
                out.push_back(l);
                break;
            }
    return out;
}

#ifdef _WIN32
constexpr const char* kExeName = "Emberfield.exe";
#else
constexpr const char* kExeName = "Emberfield";
#endif

struct SelfUpdateE2E : ::testing::Test {
    explicit SelfUpdateE2E(const std::string& folder = "Emberfield Launcher") : dir(d.sub(folder)) {}
    test::TempDir d;
    std::string dir;
    std::string exe = in(kExeName);
    std::string staged = in("." + std::string(kExeName) + ".update");
    std::string leftover = in("." + std::string(kExeName) + ".old");
    std::string updateLog = in("launcher-update.log");
    std::string appLog = d.sub("app.log");
    std::string newBuild;
    test::MinisignKey key;
    test::UpdateServer server;

    // A file in the launcher's folder.
    std::string in(const std::string& name) const { return winpath::join({dir, name}); }

    void SetUp() override {
        sfs::create_directories(fs::u8path(dir));
        sfs::copy_file(EF_FAKE_LAUNCHER, fs::u8path(exe));
        sfs::permissions(fs::u8path(exe), static_cast<sfs::perms>(0755));
        newBuild = test::readFile(EF_FAKE_LAUNCHER) + std::string(kNewBuildTrailer);
        server.publish(newBuild, key.sign(newBuild));
        server.start();
        test::writeFile(d.sub("ca.pem"), server.srv.caPem());
    }

    // Runs the old build, which updates itself; returns its exit code.
    int runOldLauncher(std::vector<std::string> extraEnv) {
        extraEnv.push_back("EF_FAKE_UPDATE_URL=" + server.buildUrl());
        extraEnv.push_back("EF_FAKE_UPDATE_HASH=" + Sha256::hex(newBuild));
        extraEnv.push_back("EF_FAKE_UPDATE_SIZE=" + std::to_string(newBuild.size()));
        extraEnv.push_back("EF_FAKE_CA_FILE=" + d.sub("ca.pem"));
        extraEnv.push_back("EF_FAKE_PUBKEY=" + key.publicKey());
        std::string resolve;
        for (const auto& r : server.srv.transportConfig().resolve) resolve += (resolve.empty() ? "" : ",") + r;
        extraEnv.push_back("EF_FAKE_RESOLVE=" + resolve);
        extraEnv.push_back("EF_UPDATE_RELAY=");
        auto p = startProgram(exe, extraEnv, appLog);
        if (p) oldPid = platform::childId(*p);
        return waitExit(p);
    }
    int64_t oldPid = 0;

    void expectNewBuildInPlace() {
        EXPECT_EQ(test::readFile(exe), newBuild);
#ifndef _WIN32
        EXPECT_EQ(sfs::status(exe).permissions() & sfs::perms::all, static_cast<sfs::perms>(0755));
#endif
        EXPECT_FALSE(fs::entryExists(staged));
        EXPECT_FALSE(fs::entryExists(staged + ".minisig"));
        EXPECT_FALSE(fs::entryExists(in("update-result.txt"))) << test::readFile(in("update-result.txt"));
    }

    void expectInProcessSwapAndRelaunch();
};

// The launcher in a user's folder named outside ASCII ("Données", and a folder in another script below it).
struct SelfUpdateE2EOutsideAscii : SelfUpdateE2E {
    SelfUpdateE2EOutsideAscii() : SelfUpdateE2E("Donn\xc3\xa9" "es/\xe6\xb8\xb8\xe6\x88\x8f Emberfield") {}
};

}  // namespace

TEST_F(SelfUpdateE2E, InProcessSwapRelaunchesTheNewBuild) { expectInProcessSwapAndRelaunch(); }

// Every file the update touches there (the staged build, its signature, the leftover, the update log) is
// reached by its UTF-8 name: a correctly signed update succeeds at the first try.
TEST_F(SelfUpdateE2EOutsideAscii, InProcessSwapRelaunchesTheNewBuild) { expectInProcessSwapAndRelaunch(); }

void SelfUpdateE2E::expectInProcessSwapAndRelaunch() {
    EXPECT_EQ(runOldLauncher({}), 0) << test::readFile(appLog) << test::readFile(in("update-result.txt"));
    ASSERT_TRUE(waitForFile(in("ran-new.txt"), 20)) << test::readFile(appLog);
    std::string ran = test::readFile(in("ran-new.txt"));
    EXPECT_EQ(ran.rfind("relay=[1] ", 0), 0u) << ran;
    EXPECT_NE(ran.find(" exe=" + exe), std::string::npos) << ran;
    expectNewBuildInPlace();
    EXPECT_EQ(test::logMessagesOf(updateLog), std::vector<std::string>{"in-process swap complete; relaunching"});
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"GET /launcher/Emberfield-linux-amd64",
                                                           "GET /launcher/Emberfield-linux-amd64.minisig"}));
#ifndef _WIN32
    // This system lets the running image be deleted at once, so the swap leaves no leftover. (Windows keeps
    // it while the old build runs; the new build's start removes it only once the old one has ended.)
    EXPECT_FALSE(fs::entryExists(leftover));
#endif
    // A leftover (as a system that keeps the image locked leaves it) goes at the next start.
    test::writeFile(leftover, "previous launcher");
    ASSERT_TRUE(fs::remove(in("ran-new.txt")));
    EXPECT_EQ(waitExit(startProgram(exe, {}, appLog)), 0);
    EXPECT_FALSE(fs::entryExists(leftover));
    EXPECT_TRUE(fs::entryExists(in("ran-new.txt")));
}

TEST_F(SelfUpdateE2E, LockedImageGoesThroughTheDetachedHelper) {
    EXPECT_EQ(runOldLauncher({"EF_TEST_SWAP_ACCESS_DENIED=1"}), 0)
        << test::readFile(appLog) << test::readFile(in("update-result.txt"));
#ifdef _WIN32
    std::string script = in("." + std::string(kExeName) + ".update.ps1");
#else
    std::string script = in("." + std::string(kExeName) + ".update.sh");
#endif
    // The old build's part, done before it exits.
    std::string rename = "rename " + exe + " -> " + leftover + " ";
    std::string denied = "rename " + exe + " " + leftover + ": permission denied";
    EXPECT_EQ(matching(test::logMessagesOf(updateLog), {"rename ", "in-process", "detached"}),
              (std::vector<std::string>{
                  rename + "attempt 1: target is locked, retrying: " + denied,
                  rename + "attempt 2: target is locked, retrying: " + denied,
                  rename + "attempt 3: target is locked, retrying: " + denied,
                  rename + "attempt 4: target is locked, retrying: " + denied,
                  rename + "failed at attempt 5: " + denied,
                  "in-process swap could not release the image lock; scheduling the detached helper",
                  "detached helper scheduled (" + script + "); exiting",
              }));
#ifdef _WIN32
    GTEST_SKIP() << "the detached helper is a PowerShell script, and wine's powershell is a stub that runs nothing";
#endif

    ASSERT_TRUE(waitForFile(in("ran-new.txt"), 40)) << test::readFile(updateLog);
    // The helper's launcher starts without the relay variable: the old one has exited by then.
    std::string ran = test::readFile(in("ran-new.txt"));
    EXPECT_EQ(ran.rfind("relay=[] ", 0), 0u) << ran;
    expectNewBuildInPlace();
    EXPECT_FALSE(fs::entryExists(script));
    EXPECT_EQ(matching(test::logMessagesOf(updateLog), {"update helper", "old launcher", "swap ", "new launcher",
                                                        "move attempt", "giving up", "failed to start"}),
              (std::vector<std::string>{
                  "update helper started (parent pid " + std::to_string(oldPid) + ")",
                  "old launcher exited; swapping",
                  "swap complete; starting the new launcher",
                  "new launcher started",
              }));
}

TEST_F(SelfUpdateE2E, StartedFromTheLeftoverTheLauncherPutsItselfBack) {
    ASSERT_TRUE(fs::rename(exe, leftover));
    EXPECT_EQ(waitExit(startProgram(leftover, {"EF_FAKE_HEAL_ONLY=1"}, appLog)), 0);
    EXPECT_EQ(test::readFile(exe), test::readFile(EF_FAKE_LAUNCHER));
    EXPECT_FALSE(fs::entryExists(leftover));
    std::string log = test::readFile(appLog);
    EXPECT_NE(log.find(" self-healed the launcher: restored " + exe + " from " + leftover + "\n"), std::string::npos)
        << log;
}
