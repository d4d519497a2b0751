// Process queries, renames and process start on Linux: /proc/<pid>/exe for the image of a process,
// rename(2) for a replacing rename, posix_spawn for new processes.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include "core/file.h"
#include "core/paths.h"
#include "core/text.h"
#include "platform/platform.h"

extern char** environ;

namespace ef::platform {

uint32_t currentProcessId() { return static_cast<uint32_t>(::getpid()); }

// readlink reports a length and adds no terminator, so the string is built from n. A failed or
// empty read becomes "", which callers treat as unknown.
std::string queryImageName(ProcessRef process) {
    std::string link = "/proc/" + std::to_string(process) + "/exe";
    char buf[PATH_MAX + 1];
    ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
    if (n <= 0) return "";
    return std::string(buf, static_cast<size_t>(n));
}

bool SameImagePath(const std::string& a, const std::string& b) {
    // Two failed image queries both give "", and without this test they would count as the same
    // program.
    if (a.empty() || b.empty()) return false;
    return text::toLower(winpath::clean(a)) == text::toLower(winpath::clean(b));
}

// Walks the numeric entries of /proc and compares each image with exePath, first by base name and
// then by whole path. False also covers the case where /proc cannot be opened.
bool SameExeRunning(const std::string& exePath, uint32_t ownPid) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return false;
    std::string want = text::toLower(winpath::base(exePath));
    bool found = false;
    while (dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        unsigned long pid = std::strtoul(e->d_name, &end, 10);
        // Keeps names that are digits to the end: "123" passes, while "self" stops strtoul at its
        // first character.
        if (end == e->d_name || *end != 0 || pid == 0) continue;
        if (static_cast<uint32_t>(pid) == ownPid) continue;
        // The image of a process that cannot be asked (another user's) reads as "" and is skipped.
        std::string image = queryImageName(static_cast<ProcessRef>(pid));
        if (image.empty() || text::toLower(winpath::base(image)) != want) continue;
        if (SameImagePath(image, exePath)) {
            found = true;
            break;
        }
    }
    ::closedir(proc);
    // The directory is closed on the one path out of the loop, whether it broke off at a match or
    // ran to the end.
    return found;
}

Status renameReplacing(const std::string& from, const std::string& to) { return fs::rename(from, to); }

// Returns as soon as the child has started and does not wait for it. Unlike startDetachedChild it
// leaves the working directory alone and takes a bare program name as well as a path.
Result<uint32_t> spawnProcess(const SpawnSpec& spec) {
    std::vector<std::string> envStore;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        bool overridden = false;
        // The '=' must follow the name directly: an extra "FOO" replaces "FOO=1" but leaves
        // "FOOBAR=1" in place.
        for (const auto& [k, v] : spec.extraEnv)
            if (kv.size() > k.size() && kv.substr(0, k.size()) == k && kv[k.size()] == '=') overridden = true;
        if (!overridden) envStore.emplace_back(kv);
    }
    for (const auto& [k, v] : spec.extraEnv) envStore.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envStore) envp.push_back(s.data());
    envp.push_back(nullptr);

    // posix_spawn wants char* while spec is const, so the arguments are copied. As with envStore,
    // the pointers are taken only after the last push_back and stay valid until the spawn call.
    std::vector<std::string> argStore;
    argStore.push_back(spec.program);
    for (const auto& a : spec.args) argStore.push_back(a);
    std::vector<char*> argv;
    for (auto& s : argStore) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (spec.nullOutput) {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    // An attribute takes effect only if its flag is set, and setflags replaces the whole set, so
    // the flags are gathered here and stored once.
    short flags = 0;
    if (spec.detached) flags |= POSIX_SPAWN_SETSID;
    // Start with the default signal dispositions and an empty mask, whatever this process has set up.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    // Ignored signals and the blocked mask survive an exec, so without these two settings the new
    // program could start with, say, SIGINT ignored.
    posix_spawnattr_setsigdefault(&attr, &all);
    flags |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    posix_spawnattr_setflags(&attr, flags);

    pid_t pid = 0;
    // Only a name without a slash goes through the search path; "./tool" or "/usr/bin/tool" is run
    // as given.
    bool search = spec.program.find('/') == std::string::npos;
    int rc = search ? ::posix_spawnp(&pid, spec.program.c_str(), &fa, &attr, argv.data(), envp.data())
                    : ::posix_spawn(&pid, spec.program.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself instead of setting errno, so rc is what gets
    // reported.
    if (rc != 0) return fail(sysError("start", spec.program, rc));
    return static_cast<uint32_t>(pid);
}

// _exit runs no atexit handlers or static destructors and does not flush stdio buffers, so output
// that matters must be flushed before the call.
void exitProcessNow(int code) { ::_exit(code); }

}  // namespace ef::platform
