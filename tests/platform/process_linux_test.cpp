// The platform layer's process queries and detached start on Linux; process_windows_test.cpp holds their Windows twins.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/platform.h"
#include "support/temp_dir.h"

using namespace ef;
namespace sfs = std::filesystem;

namespace {

// A copy of a small system program, running from a test folder until the end of the test.
class RunningCopy {
public:
    explicit RunningCopy(const std::string& path) : path_(path) {
        sfs::create_directories(sfs::path(path).parent_path());
        sfs::copy_file("/bin/sleep", path, sfs::copy_options::overwrite_existing);
        platform::SpawnSpec s;
        s.program = path;
        s.args = {"60"};
        auto pid = platform::spawnProcess(s);
        if (!pid) throw std::runtime_error(pid.error().message());
        pid_ = static_cast<pid_t>(*pid);
        // Wait until the program image is the copy (the start has replaced the spawning image).
        for (int i = 0; i < 2000 && platform::queryImageName(pid_) != path; ++i) ::usleep(10000);
    }
    ~RunningCopy() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    std::string path_;
    pid_t pid_ = 0;
};

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

}  // namespace

TEST(ProcessQueries, ImageNameOfARunningProcess) {
    test::TempDir d;
    RunningCopy p(d.sub("Launcher"));
    EXPECT_EQ(platform::queryImageName(p.pid()), d.sub("Launcher"));
    EXPECT_EQ(platform::queryImageName(static_cast<platform::ProcessRef>(0x7ffffff0)), "");
}

TEST(ProcessQueries, SameExeRunningFindsOnlyAnotherProcessOfTheSameFile) {
    test::TempDir d;
    std::string exe = d.sub("Launcher");
    RunningCopy p(exe);
    uint32_t self = platform::currentProcessId();
    EXPECT_TRUE(platform::SameExeRunning(exe, self));
    EXPECT_TRUE(platform::SameExeRunning(upper(exe), self));
    EXPECT_TRUE(platform::SameExeRunning(d.path() + "//./Launcher", self));
    // The process itself is not "another" one.
    EXPECT_FALSE(platform::SameExeRunning(exe, static_cast<uint32_t>(p.pid())));
    // Same file name, other folder.
    EXPECT_FALSE(platform::SameExeRunning(d.sub("elsewhere/Launcher"), self));
    EXPECT_FALSE(platform::SameExeRunning(d.sub("Launcher2"), self));
}

TEST(ProcessQueries, DetachedProcessRunsInItsOwnSessionWithNullStreams) {
    test::TempDir d;
    std::string prog = d.sub("probe.sh");
    std::string out = d.sub("out.txt");
    test::writeFile(prog, "#!/bin/sh\n{ cut -d' ' -f6 /proc/$$/stat; readlink /proc/$$/fd/2; readlink /proc/$$/fd/0; } > '" + out + "'\n");
    sfs::permissions(prog, sfs::perms::owner_all);
    platform::SpawnSpec s;
    s.program = prog;
    s.nullOutput = true;
    s.detached = true;
    auto pid = platform::spawnProcess(s);
    ASSERT_TRUE(pid) << pid.error().message();
    ASSERT_EQ(::waitpid(static_cast<pid_t>(*pid), nullptr, 0), static_cast<pid_t>(*pid));
    std::string text = test::readFile(out);
    // Its session is its own: the session id is its process id.
    EXPECT_EQ(std::stoul(text), *pid) << text;
    EXPECT_NE(text.find("/dev/null\n/dev/null"), std::string::npos) << text;
}
