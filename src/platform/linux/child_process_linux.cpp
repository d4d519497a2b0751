/*
 * Starts a program through posix_spawn with the null device on its three standard streams, and
 * later collects its exit status with waitpid. The shorter overload forwards to the one with extra
 * variables, which builds the environment and argument arrays and returns the new process id in a
 * shared ChildProcess. waitChild then blocks on that id and reaps the process, so it is meant to
 * run once for a started child.
 */
#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>

#include "platform/child_process.h"

extern char** environ;

namespace ef::platform {

struct ChildProcess {
    pid_t pid = -1;
};

Result<std::shared_ptr<ChildProcess>> startDetachedChild(const std::string& exe, const std::vector<std::string>& args,
                                                          const std::string& workDir) {
    return startDetachedChild(exe, args, workDir, {});
}

Result<std::shared_ptr<ChildProcess>> startDetachedChild(const std::string& exe, const std::vector<std::string>& args,
                                                          const std::string& workDir,
                                                          const std::vector<std::pair<std::string, std::string>>& extraEnv) {
    std::vector<std::string> envText;
    // environ itself may be null, for example after clearenv, so the pointer is tested as well as
    // the entry.
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        std::string_view name = kv.substr(0, kv.find('='));
        bool overridden = false;
        for (const auto& [k, v] : extraEnv) overridden = overridden || k == name;
        if (!overridden) envText.emplace_back(kv);
    }
    for (const auto& [k, v] : extraEnv) envText.push_back(k + "=" + v);
    std::vector<char*> envp;
    // envp points into the strings of envText, so envText must be complete first: a later
    // push_back could move the strings and leave these pointers dangling.
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // The actions run in the child in the order added, before the exec, so a relative `exe` is
    // resolved from workDir.
    posix_spawn_file_actions_addchdir_np(&fa, workDir.c_str());
    // The game gets none of the launcher's own descriptors (sockets, log, lock).
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn (not the p variant) runs the file as given and reports a failed exec as its result.
    int rc = ::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return fail(sysError("fork/exec", exe, rc));
    auto p = std::make_shared<ChildProcess>();
    p->pid = pid;
    return p;
}

ChildExit waitChild(ChildProcess& p) {
    ChildExit out;
    int status = 0;
    pid_t r;
    // A signal handler can interrupt the wait without the child having ended, so EINTR only
    // repeats the call.
    do {
        r = ::waitpid(p.pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        out.waitFailed = true;
        return out;
    }
    if (WIFEXITED(status)) {
        out.code = static_cast<uint32_t>(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        // Follows the shell convention: a child killed by signal 9 yields 137, which also makes
        // exitedNonZero true below.
        out.code = 128u + static_cast<uint32_t>(WTERMSIG(status));
    }
    out.exitedNonZero = out.code != 0;
    return out;
}

int64_t childId(const ChildProcess& p) { return p.pid; }

}  // namespace ef::platform
