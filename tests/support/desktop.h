// Child processes and a private X display for the tests that start real programs (the launcher, Xvfb,
// the demo service's tools): spawn with a given environment, wait with a limit, kill and reap.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// An end-to-end test that cannot run fails in CI (CI is set), where a skip would hide in a green run; elsewhere
// it skips, saying why.
#define EF_E2E_CANNOT_RUN(why)                             \
    do {                                                   \
        if (const char* ci = std::getenv("CI"); ci && *ci) \
            FAIL() << why;                                 \
        else                                               \
            GTEST_SKIP() << why;                           \
    } while (0)

namespace ef::test {

// The first executable `name` on the PATH, or "".
inline std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream ss(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        std::string p = dir + "/" + name;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
}

// Starts `argv` with exactly the environment `env`; its output goes to `outPath` when one is given.
// The process id, or -1.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& outPath = "") {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!outPath.empty()) {
        posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// The exit status of `pid` within `limit` (128 + the signal when a signal ended it), or -1 while it runs.
inline int waitExit(pid_t pid, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (std::chrono::steady_clock::now() >= end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

inline void killAndReap(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int st;
    ::waitpid(pid, &st, 0);
}

// A private X server (1280 × 800) for the life of the object; Xvfb picks a free display number itself.
class Xvfb {
public:
    Xvfb() = default;
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    ~Xvfb() { killAndReap(pid_); }

    bool start() {
        std::string xvfb = findProgram("Xvfb");
        if (xvfb.empty()) return false;
        int p[2];
        if (::pipe(p) != 0) return false;
        pid_ = spawn({xvfb, "-displayfd", std::to_string(p[1]), "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"},
                     {"PATH=/usr/bin:/bin"});
        ::close(p[1]);
        std::string num;
        pollfd pf{p[0], POLLIN, 0};
        // Generous: a loaded machine can take long to start a server, and nothing else waits on it.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end && ::poll(&pf, 1, 200) >= 0) {
            char c;
            if (pf.revents & (POLLIN | POLLHUP)) {
                if (::read(p[0], &c, 1) != 1 || c == '\n') break;
                num.push_back(c);
            }
        }
        ::close(p[0]);
        if (num.empty()) return false;
        display_ = ":" + num;
        return true;
    }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace ef::test
