// End to end: a built program stands in as the launcher in a test folder, a local HTTPS server publishes a
// newer build signed with a test key, and the real UpdateLauncher replaces the running program and starts
// the new one - in process, or through the detached helper when the swap meets access denied.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "update_fixture.h"

extern char** environ;

using namespace ef;
namespace sfs = std::filesystem;

namespace {

constexpr std::string_view kNewBuildTrailer = "\nEF-FAKE-LAUNCHER-BUILD:new\n";

// Starts `exe` with the extra environment, its output and errors appended to `logFile`.
pid_t startProgram(const std::string& exe, const std::vector<std::string>& extraEnv, const std::string& logFile) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    for (const auto& e : extraEnv) envs.push_back(e);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = exe;
    char* argv[] = {arg0.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

int waitExit(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool waitForFile(const std::string& path, int seconds) {
    for (int i = 0; i < seconds * 50; ++i) {
        if (sfs::exists(path) && sfs::file_size(path) > 0) return true;
        ::usleep(20000);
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

struct SelfUpdateE2E : ::testing::Test {
    test::TempDir d;
    std::string dir = d.sub("Emberfield Launcher");
    std::string exe = dir + "/Emberfield";
    std::string staged = dir + "/.Emberfield.update";
    std::string updateLog = dir + "/launcher-update.log";
    std::string appLog = d.sub("app.log");
    std::string newBuild;
    test::MinisignKey key;
    test::UpdateServer server;

    void SetUp() override {
        sfs::create_directories(dir);
        sfs::copy_file(EF_FAKE_LAUNCHER, exe);
        sfs::permissions(exe, static_cast<sfs::perms>(0755));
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
        pid_t pid = startProgram(exe, extraEnv, appLog);
        EXPECT_GT(pid, 0);
        oldPid = pid;
        return waitExit(pid);
    }
    pid_t oldPid = 0;

    void expectNewBuildInPlace() {
        EXPECT_EQ(test::readFile(exe), newBuild);
        EXPECT_EQ(sfs::status(exe).permissions() & sfs::perms::all, static_cast<sfs::perms>(0755));
        EXPECT_FALSE(sfs::exists(staged));
        EXPECT_FALSE(sfs::exists(staged + ".minisig"));
        EXPECT_FALSE(sfs::exists(dir + "/update-result.txt")) << test::readFile(dir + "/update-result.txt");
    }
};

}  // namespace

TEST_F(SelfUpdateE2E, InProcessSwapRelaunchesTheNewBuild) {
    EXPECT_EQ(runOldLauncher({}), 0) << test::readFile(appLog) << test::readFile(dir + "/update-result.txt");
    ASSERT_TRUE(waitForFile(dir + "/ran-new.txt", 20)) << test::readFile(appLog);
    std::string ran = test::readFile(dir + "/ran-new.txt");
    EXPECT_EQ(ran.rfind("relay=[1] ", 0), 0u) << ran;
    EXPECT_NE(ran.find(" exe=" + exe), std::string::npos) << ran;
    expectNewBuildInPlace();
    EXPECT_EQ(test::logMessagesOf(updateLog), std::vector<std::string>{"in-process swap complete; relaunching"});
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"GET /launcher/Emberfield-linux-amd64",
                                                           "GET /launcher/Emberfield-linux-amd64.minisig"}));
    // This system lets the running image be deleted at once, so the swap leaves no leftover. One placed
    // there (as a system that keeps the image locked leaves it) goes at the next start.
    EXPECT_FALSE(sfs::exists(dir + "/.Emberfield.old"));
    test::writeFile(dir + "/.Emberfield.old", "previous launcher");
    sfs::remove(dir + "/ran-new.txt");
    EXPECT_EQ(waitExit(startProgram(exe, {}, appLog)), 0);
    EXPECT_FALSE(sfs::exists(dir + "/.Emberfield.old"));
    EXPECT_TRUE(sfs::exists(dir + "/ran-new.txt"));
}

TEST_F(SelfUpdateE2E, LockedImageGoesThroughTheDetachedHelper) {
    EXPECT_EQ(runOldLauncher({"EF_TEST_SWAP_ACCESS_DENIED=1"}), 0)
        << test::readFile(appLog) << test::readFile(dir + "/update-result.txt");
    ASSERT_TRUE(waitForFile(dir + "/ran-new.txt", 40)) << test::readFile(updateLog);
    // The helper's launcher starts without the relay variable: the old one has exited by then.
    std::string ran = test::readFile(dir + "/ran-new.txt");
    EXPECT_EQ(ran.rfind("relay=[] ", 0), 0u) << ran;
    expectNewBuildInPlace();
    std::string script = dir + "/.Emberfield.update.sh";
    EXPECT_FALSE(sfs::exists(script));

    auto lines = test::logMessagesOf(updateLog);
    std::string rename = "rename " + exe + " -> " + dir + "/.Emberfield.old ";
    std::string denied = "rename " + exe + " " + dir + "/.Emberfield.old: permission denied";
    EXPECT_EQ(matching(lines, {"rename ", "in-process", "detached"}),
              (std::vector<std::string>{
                  rename + "attempt 1: target is locked, retrying: " + denied,
                  rename + "attempt 2: target is locked, retrying: " + denied,
                  rename + "attempt 3: target is locked, retrying: " + denied,
                  rename + "attempt 4: target is locked, retrying: " + denied,
                  rename + "failed at attempt 5: " + denied,
                  "in-process swap could not release the image lock; scheduling the detached helper",
                  "detached helper scheduled (" + script + "); exiting",
              }));
    EXPECT_EQ(matching(lines, {"update helper", "old launcher", "swap ", "new launcher", "move attempt", "giving up",
                               "failed to start"}),
              (std::vector<std::string>{
                  "update helper started (parent pid " + std::to_string(oldPid) + ")",
                  "old launcher exited; swapping",
                  "swap complete; starting the new launcher",
                  "new launcher started",
              }));
}

TEST_F(SelfUpdateE2E, StartedFromTheLeftoverTheLauncherPutsItselfBack) {
    sfs::rename(exe, dir + "/.Emberfield.old");
    EXPECT_EQ(waitExit(startProgram(dir + "/.Emberfield.old", {"EF_FAKE_HEAL_ONLY=1"}, appLog)), 0);
    EXPECT_EQ(test::readFile(exe), test::readFile(EF_FAKE_LAUNCHER));
    EXPECT_FALSE(sfs::exists(dir + "/.Emberfield.old"));
    std::string log = test::readFile(appLog);
    EXPECT_NE(log.find(" self-healed the launcher: restored " + exe + " from " + dir + "/.Emberfield.old\n"), std::string::npos)
        << log;
}
