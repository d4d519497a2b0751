// The sh variant of the update helper, run for real by /bin/sh: the swap, its failures and its time limits.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/platform.h"
#include "selfupdate/selfupdate.h"
#include "support/temp_dir.h"

using namespace ef;
namespace sfs = std::filesystem;

namespace {

std::vector<std::string> logMessages(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(test::readFile(path));
    for (std::string l; std::getline(in, l);) out.push_back(l.size() > 20 ? l.substr(20) : l);
    return out;
}

int waitExit(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool waitForFile(const std::string& path) {
    for (int i = 0; i < 500; ++i) {
        if (sfs::exists(path) && sfs::file_size(path) > 0) return true;
        ::usleep(20000);
    }
    return false;
}

}  // namespace

// The sh variant, run for real: a folder whose name needs quoting, a parent that ends while the helper
// waits (and stays unreaped, as a zombie, for a while), a new launcher that reports its environment.
TEST(HelperScript, ShVariantSwapsAndStartsTheNewLauncher) {
    test::TempDir d;
    std::string dir = d.sub("it's a \"folder\" $HOME `x`");
    sfs::create_directories(dir);
    std::string exe = dir + "/Emberfield";
    std::string staged = dir + "/.Emberfield.update";
    std::string log = dir + "/launcher-update.log";
    std::string marker = d.sub("started.txt");
    test::writeFile(exe, "old");
    test::writeFile(staged, "#!/bin/sh\nprintf 'relay=[%s] args=%s' \"$EF_UPDATE_RELAY\" \"$#\" > '" + marker + "'\n");
    sfs::permissions(staged, sfs::perms::owner_all);

    platform::SpawnSpec parentSpec;
    parentSpec.program = "/bin/sleep";
    parentSpec.args = {"30"};
    auto parent = platform::spawnProcess(parentSpec);
    ASSERT_TRUE(parent);

    std::string script = dir + "/.Emberfield.update.sh";
    test::writeFile(script, posixUpdateScript(*parent, staged, exe, log));
    test::ScopedEnv relay("EF_UPDATE_RELAY", "1");
    platform::SpawnSpec helper;
    helper.program = "/bin/sh";
    helper.args = {script};
    helper.nullOutput = true;
    helper.detached = true;
    auto hp = platform::spawnProcess(helper);
    ASSERT_TRUE(hp);

    // The script deletes itself first, then waits for the parent, which still runs: nothing may have moved.
    auto waiting = [&] { return !sfs::exists(script) && test::readFile(log).find("update helper started") != std::string::npos; };
    for (int i = 0; i < 1000 && !waiting(); ++i) ::usleep(20000);
    EXPECT_FALSE(sfs::exists(script)) << "the script deletes itself first";
    EXPECT_EQ(test::readFile(exe), "old") << "no move while the parent runs";
    ::kill(static_cast<pid_t>(*parent), SIGKILL);  // ends; reaped only after the helper is done
    EXPECT_EQ(waitExit(static_cast<pid_t>(*hp)), 0);
    waitExit(static_cast<pid_t>(*parent));

    EXPECT_FALSE(sfs::exists(staged));
    ASSERT_TRUE(waitForFile(marker));
    EXPECT_EQ(test::readFile(marker), "relay=[] args=0");
    EXPECT_EQ(logMessages(log), (std::vector<std::string>{
                                    "update helper started (parent pid " + std::to_string(*parent) + ")",
                                    "old launcher exited; swapping",
                                    "swap complete; starting the new launcher",
                                    "new launcher started",
                                }));
}

TEST(HelperScript, ShVariantReportsALauncherThatCannotStart) {
    test::TempDir d;
    std::string exe = d.sub("Emberfield");
    std::string staged = d.sub(".Emberfield.update");
    std::string log = d.sub("launcher-update.log");
    test::writeFile(exe, "old");
    test::writeFile(staged, "not a program");  // no execute bits
    // A parent that is long gone: the helper does not wait.
    platform::SpawnSpec gone;
    gone.program = "/bin/true";
    auto gp = platform::spawnProcess(gone);
    ASSERT_TRUE(gp);
    waitExit(static_cast<pid_t>(*gp));

    std::string script = d.sub(".Emberfield.update.sh");
    test::writeFile(script, posixUpdateScript(*gp, staged, exe, log));
    platform::SpawnSpec helper;
    helper.program = "/bin/sh";
    helper.args = {script};
    helper.nullOutput = true;
    auto hp = platform::spawnProcess(helper);
    ASSERT_TRUE(hp);
    EXPECT_EQ(waitExit(static_cast<pid_t>(*hp)), 1);
    EXPECT_EQ(test::readFile(exe), "not a program");
    EXPECT_EQ(logMessages(log), (std::vector<std::string>{
                                    "update helper started (parent pid " + std::to_string(*gp) + ")",
                                    "old launcher exited; swapping",
                                    "swap complete; starting the new launcher",
                                    "failed to start the new launcher: " + exe + " is not an executable file",
                                }));
}

// The helper's clock, paused: the script reads the time from a file of the test's instead of /proc/uptime,
// and the `sleep` it finds first on the PATH only moves that file's time forward. Its time limits (30 s and
// 60 s) then pass in no real time, however busy the machine is.
class FakeHelperClock {
public:
    explicit FakeHelperClock(test::TempDir& d)
        : uptime_(d.sub("fake-uptime")), bin_(d.sub("fake-bin")), path_("PATH", (bin_ + ":" + pathNow()).c_str()) {}

    // The generated script, reading this clock.
    std::string adapt(std::string script) const {
        const std::string line = "uptime_file=/proc/uptime\n";
        size_t at = script.find(line);
        EXPECT_NE(at, std::string::npos) << "the script no longer reads /proc/uptime through uptime_file";
        if (at != std::string::npos) script.replace(at, line.size(), "uptime_file='" + uptime_ + "'\n");
        return script;
    }
    // Hundredths of a second on the clock.
    long centiseconds() const {
        std::string t = test::readFile(uptime_);
        return std::stol(t.substr(0, t.find('.'))) * 100 + std::stol(t.substr(t.find('.') + 1, 2));
    }
    static constexpr long kStart = 500000;  // 5000.00 s since "boot"

private:
    static std::string pathNow() {
        const char* p = std::getenv("PATH");
        return p ? p : "/usr/bin:/bin";
    }
    bool setUp() {
        sfs::create_directories(bin_);
        test::writeFile(uptime_, "5000.00 0\n");
        test::writeFile(bin_ + "/sleep",
                        "#!/bin/sh\n"
                        "read -r up _ <'" + uptime_ + "'\n"
                        "cs=$(( ${up%.*} * 100 + 1${up#*.} - 100 ))\n"
                        "case \"$1\" in *.*) i=${1%.*}; f=${1#*.} ;; *) i=$1; f=0 ;; esac\n"
                        "f=$(printf '%s00' \"$f\" | cut -c1-2)\n"
                        "cs=$(( cs + ${i:-0} * 100 + 1$f - 100 ))\n"
                        "printf '%d.%02d 0\\n' $((cs / 100)) $((cs % 100)) >'" + uptime_ + "'\n");
        sfs::permissions(bin_ + "/sleep", sfs::perms::owner_all);
        return true;
    }
    std::string uptime_, bin_;
    bool ready_ = setUp();
    test::ScopedEnv path_;
};

TEST(HelperScriptTimeLimits, ShVariantGivesUpWhileTheOldLauncherStaysAfter30s) {
    test::TempDir d;
    FakeHelperClock clock(d);
    std::string exe = d.sub("Emberfield");
    std::string staged = d.sub(".Emberfield.update");
    std::string log = d.sub("launcher-update.log");
    test::writeFile(exe, "old");
    test::writeFile(staged, "new");
    platform::SpawnSpec parentSpec;
    parentSpec.program = "/bin/sleep";
    parentSpec.args = {"120"};
    auto parent = platform::spawnProcess(parentSpec);
    ASSERT_TRUE(parent);
    std::string script = d.sub(".Emberfield.update.sh");
    test::writeFile(script, clock.adapt(posixUpdateScript(*parent, staged, exe, log)));
    platform::SpawnSpec helper;
    helper.program = "/bin/sh";
    helper.args = {script};
    helper.nullOutput = true;
    auto hp = platform::spawnProcess(helper);
    ASSERT_TRUE(hp);
    int code = waitExit(static_cast<pid_t>(*hp));
    ::kill(static_cast<pid_t>(*parent), SIGKILL);
    waitExit(static_cast<pid_t>(*parent));
    EXPECT_EQ(code, 1);
    EXPECT_EQ(test::readFile(exe), "old");
    EXPECT_EQ(test::readFile(staged), "new");
    EXPECT_EQ(logMessages(log), (std::vector<std::string>{
                                    "update helper started (parent pid " + std::to_string(*parent) + ")",
                                    "giving up: old launcher still running after 30s",
                                }));
    // It gave up on the time limit, polling every 0.2 s: just past 30 s of the clock.
    EXPECT_GT(clock.centiseconds() - FakeHelperClock::kStart, 3000);
    EXPECT_LE(clock.centiseconds() - FakeHelperClock::kStart, 3020);
}

TEST(HelperScriptTimeLimits, ShVariantStopsMovingAfter60sAndLeavesTheStagedUpdate) {
    test::TempDir d;
    FakeHelperClock clock(d);
    std::string exe = d.sub("Emberfield");
    std::string staged = d.sub(".Emberfield.update");
    std::string log = d.sub("launcher-update.log");
    test::writeFile(exe, "#!/bin/sh\ntouch '" + d.sub("started") + "'\n");
    sfs::permissions(exe, sfs::perms::owner_all);
    sfs::create_directories(staged + "/content");  // a folder cannot replace the launcher's file
    std::string script = d.sub(".Emberfield.update.sh");
    test::writeFile(script, clock.adapt(posixUpdateScript(999999999, staged, exe, log)));  // no such parent
    platform::SpawnSpec helper;
    helper.program = "/bin/sh";
    helper.args = {script};
    helper.nullOutput = true;
    auto hp = platform::spawnProcess(helper);
    ASSERT_TRUE(hp);
    EXPECT_EQ(waitExit(static_cast<pid_t>(*hp)), 1);

    auto msgs = logMessages(log);
    ASSERT_GE(msgs.size(), 4u);
    EXPECT_EQ(msgs[0], "update helper started (parent pid 999999999)");
    EXPECT_EQ(msgs[1], "old launcher exited; swapping");
    EXPECT_EQ(msgs.back(), "swap failed after retries; the staged file stays for the next attempt");
    // One attempt every 0.5 s for 60 s of the clock: 120 attempts, the last at 59.5 s.
    size_t attempts = msgs.size() - 3;
    EXPECT_EQ(attempts, 120u);
    EXPECT_EQ(clock.centiseconds() - FakeHelperClock::kStart, 6000);
    for (size_t i = 0; i < attempts; ++i)
        EXPECT_EQ(msgs[2 + i].rfind("move attempt " + std::to_string(i + 1) + " failed: mv: ", 0), 0u) << msgs[2 + i];
    EXPECT_FALSE(sfs::exists(d.sub("started")));
    // The launcher in place still starts, and the waiting update is reported.
    test::ScopedEnv self("EF_TEST_LAUNCHER_PATH", exe.c_str());
    EXPECT_EQ(PendingUpdateFile(), staged);
    EXPECT_EQ(std::system(("'" + exe + "'").c_str()), 0);
    EXPECT_TRUE(sfs::exists(d.sub("started")));
}
