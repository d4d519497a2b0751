// Running the tools as real processes in tests: a finished run with its output, or a background service.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ef::test {

// Starts child processes through one fork-and-exec helper and reports how they ended as the exit
// code, or as 128 plus the signal number. The blocking call collects both output streams until
// they close and then reaps the child. The background service reads its pipe in the constructor
// until the ready line, then hands the same pipe to a thread, and stop() ends the process before
// it joins that thread.
struct ProcResult {
    // Stays -1 when the pipes cannot be made, a value that no finished child gives.
    int code = -1;
    std::string out;
    std::string err;
};

namespace detail {
inline pid_t spawn(const std::vector<std::string>& argv, int in, int out, int err, const std::string& cwd) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // The child reports its own setup failures as exit codes, 126 for a folder it cannot enter
        // and 127 for a program it cannot start. _exit skips the exit handlers and buffered output
        // copied from the parent.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // A signal mask survives fork and exec, so a SIGTERM blocked in the calling thread would
        // stay blocked in the tool.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}
}  // namespace detail

// Runs a command to its end, feeding `input` on its standard input.
inline ProcResult run(const std::vector<std::string>& argv, const std::string& input = "", const std::string& cwd = "") {
    int inP[2], outP[2], errP[2];
    // Close-on-exec keeps these descriptors out of the new program, apart from the copies dup2
    // makes on 0, 1 and 2. A child that held inP[1] would never see its own input end.
    if (::pipe2(inP, O_CLOEXEC) || ::pipe2(outP, O_CLOEXEC) || ::pipe2(errP, O_CLOEXEC)) return {};
    pid_t pid = detail::spawn(argv, inP[0], outP[1], errP[1], cwd);
    ::close(inP[0]);
    ::close(outP[1]);
    ::close(errP[1]);
    if (!input.empty()) (void)!::write(inP[1], input.data(), input.size());
    ::close(inP[1]);
    ProcResult r;
    pollfd fds[2] = {{outP[0], POLLIN, 0}, {errP[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP can come without POLLIN once the writer has gone, and it takes a read to
            // reach the end of file. A finished stream has fd -1, which poll ignores.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by SIGKILL, signal 9, gives 137.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// A service started in the background; its standard output is read until a line starting with `readyPrefix`.
class Service {
public:
    Service(const std::vector<std::string>& argv, const std::string& readyPrefix) {
        int outP[2];
        if (::pipe2(outP, O_CLOEXEC)) return;
        int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        pid_ = detail::spawn(argv, devnull, outP[1], outP[1], "");
        ::close(outP[1]);
        ::close(devnull);
        out_ = outP[0];
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::string line;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            // The short wait lets the loop look at the deadline again while the service prints
            // nothing.
            if (::poll(&p, 1, 200) <= 0) continue;
            char c;
            // The output ended before the ready line, so readyLine_ stays empty and ready() is
            // false.
            if (::read(out_, &c, 1) != 1) break;
            log_.push_back(c);
            if (c != '\n') {
                line.push_back(c);
                continue;
            }
            if (line.rfind(readyPrefix, 0) == 0) {
                readyLine_ = line;
                // Keep reading, so that a service that logs every request never blocks on a full pipe.
                drain_ = std::thread([this] {
                    char buf[4096];
                    for (;;) {
                        ssize_t n = ::read(out_, buf, sizeof buf);
                        if (n <= 0) break;
                        // log() may run in another thread from now on; the constructor's own
                        // appends came before this thread existed.
                        std::lock_guard lk(mu_);
                        log_.append(buf, static_cast<size_t>(n));
                    }
                });
                return;
            }
            line.clear();
        }
    }
    ~Service() { stop(); }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    bool ready() const { return !readyLine_.empty(); }
    const std::string& readyLine() const { return readyLine_; }
    std::string log() {
        std::lock_guard lk(mu_);
        return log_;
    }

    // Sends SIGTERM and returns the exit code (or 128 + signal).
    int stop() {
        // Makes a second call harmless, such as the destructor's after an explicit stop(): it
        // returns the remembered code and signals nothing.
        if (pid_ <= 0) return exit_;
        ::kill(pid_, SIGTERM);
        int status = 0;
        // 100 rounds of 50 ms give the service about five seconds to end before SIGKILL.
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) break;
            if (i == 99) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        pid_ = -1;
        if (drain_.joinable()) drain_.join();  // ends at end of file, once the service has gone
        if (out_ >= 0) ::close(out_);
        out_ = -1;
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int exit_ = -1;
    std::mutex mu_;
    std::string log_;
    std::string readyLine_;
    std::thread drain_;
};

}  // namespace ef::test
