/*
 * Lets one process per folder and id be the first instance, and lets later starts pass it their
 * arguments and working directory as one JSON object over a UNIX stream socket. The lock file
 * alone decides who is first; the socket is created only by the process that holds it. A later
 * start whose acquire answers false can call handOver with the same folder and id, and the first
 * instance picks the message up with acceptOne. The sender closing its end marks the end of the
 * message, and nothing is sent back.
 */
#include "shell/single_instance.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "core/fspath.h"
#include "core/fsutil.h"
#include "core/json_rules.h"
#include "core/paths.h"
#include "platform/platform.h"

namespace ef {

namespace {

std::string errnoText(int e) { return std::strerror(e); }

bool isDir(const std::string& p) { return !p.empty() && fs::isDir(p); }

Result<sockaddr_un> socketAddress(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // sun_path must also hold the closing NUL, so a path that just fills it is refused: with
    // Linux's 108 bytes, 107 is the longest that passes.
    if (path.size() >= sizeof(a.sun_path))
        return fail(errorf("single-instance socket path too long: %s", path));
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return a;
}

std::string join(const std::string& folder, const std::string& name) { return winpath::join({folder, name}); }

}  // namespace

// The socket file goes while lock_ is still held, because members are destroyed after this body.
// Removing it later could delete the socket of a process that had just taken the lock.
InstanceLock::~InstanceLock() {
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        (void)fs::remove(socketPath_);
    }
}

std::string InstanceLock::defaultFolder() {
    const char* rt = std::getenv("XDG_RUNTIME_DIR");
    if (rt && isDir(rt)) return rt;
    if (auto cfg = platform::appConfigDir()) {
        (void)fs::mkdirAll(*cfg);
        if (isDir(*cfg)) return *cfg;
    }
    std::string tmp = join(platform::tempDir(), "emberfield-" + std::to_string(::getuid()));
    (void)fs::makeDir(tmp, 0700);
    return tmp;
}

Result<bool> InstanceLock::acquire(const std::string& folder, const std::string& uniqueId) {
    std::string lockPath = join(folder, uniqueId + ".lock");
    auto lock = fs::File::open(lockPath, fs::OpenMode::Write, 0600);
    if (!lock) return fail(errorf("could not open single-instance lock %s: %w", lockPath, lock.error()));
    auto taken = lock->tryLock();
    if (!taken) return fail(errorf("could not lock %s: %w", lockPath, taken.error()));
    // Another holder is a normal answer, not an error, and its socket file is left untouched.
    if (!*taken) return false;
    // Holding the lock: a socket file left by a process that died is stale.
    std::string sock = join(folder, uniqueId + ".sock");
    auto addr = socketAddress(sock);
    if (!addr) return fail(addr.error());
    (void)fs::remove(sock);
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return fail(errorf("could not create single-instance socket: %s", errnoText(errno)));
    // bind creates the socket file under the umask, so 0077 keeps group and others out. The umask
    // belongs to the whole process and is put back at once.
    mode_t old = ::umask(0077);
    int rc = ::bind(s, reinterpret_cast<sockaddr*>(&*addr), sizeof(*addr));
    ::umask(old);
    if (rc != 0 || ::listen(s, 8) != 0) {
        int e = errno;
        ::close(s);
        return fail(errorf("could not listen on %s: %s", sock, errnoText(e)));
    }
    lock_ = std::move(*lock);
    listenFd_ = s;
    socketPath_ = sock;
    return true;
}

std::optional<Handover> InstanceLock::acceptOne() {
    if (listenFd_ < 0) return std::nullopt;
    // The listening socket is non-blocking, so with no start waiting this fails at once and the
    // caller gets none.
    int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return std::nullopt;
    // Only a process of this same user may hand over.
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
        ::close(c);
        return std::nullopt;
    }
    std::string data;
    char buf[4096];
    // The two seconds cover the whole message, not each read, so a peer that trickles bytes cannot
    // stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (data.size() < (1u << 20)) {
        pollfd p{c, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = ::read(c, buf, sizeof(buf));
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(c);
    Handover h;
    auto j = json::parseWhole(data);
    if (j && j->is_object()) {
        if (auto* a = json::field(*j, "args"); a && a->is_array())
            for (const auto& e : *a)
                if (e.is_string()) h.args.push_back(e.get<std::string>());
        (void)json::readString(*j, "cwd", h.workingDir);
    }
    // A start that connected but sent nothing usable still counts as a second start.
    return h;
}

Status InstanceLock::handOver(const std::string& folder, const std::string& uniqueId, const Handover& h,
                              std::chrono::milliseconds wait, const WaitClock& clock) {
    auto now = [&] { return clock.now ? clock.now() : std::chrono::steady_clock::now(); };
    auto pause = [&](std::chrono::milliseconds d) {
        if (clock.pause) clock.pause(d);
        else std::this_thread::sleep_for(d);
    };
    std::string sock = join(folder, uniqueId + ".sock");
    auto addr = socketAddress(sock);
    if (!addr) return fail(addr.error());
    Json m = Json::object();
    Json args = Json::array();
    for (const auto& a : h.args) args.push_back(a);
    m["args"] = args;
    m["cwd"] = h.workingDir;
    std::string text = json::dump(m);
    auto deadline = now() + wait;
    int lastErr = 0;
    // Connecting is tried before the deadline is looked at, so even a zero wait gets one attempt.
    // With a wait of 100 ms and a clock that only the pauses move, attempts fall at 0, 50 and 100
    // ms.
    for (;;) {
        int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) return fail(errorf("could not create socket: %s", errnoText(errno)));
        if (::connect(s, reinterpret_cast<sockaddr*>(&*addr), sizeof(*addr)) == 0) {
            size_t off = 0;
            while (off < text.size()) {
                // A stream may take only part of the text, hence the loop. MSG_NOSIGNAL turns a
                // peer that has gone into an error return instead of a SIGPIPE.
                ssize_t n = ::send(s, text.data() + off, text.size() - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += static_cast<size_t>(n);
            }
            ::close(s);
            if (off == text.size()) return {};
            return fail(errorf("could not hand over to the running launcher at %s", sock));
        }
        lastErr = errno;
        ::close(s);
        if (now() >= deadline) break;
        pause(std::chrono::milliseconds(50));
    }
    return fail(errorf("could not reach the running launcher at %s: %s", sock, errnoText(lastErr)));
}

Handover InstanceLock::ownHandover() {
    Handover h;
    std::string all = fs::readFile("/proc/self/cmdline").value_or(std::string());
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\0', start);
        // Each argument ends in a NUL, and two NULs in a row keep an empty argument. A last one
        // without its NUL runs to the end of the text, and start then passes the size and ends the
        // loop.
        if (end == std::string::npos) end = all.size();
        h.args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    std::error_code ec;
    h.workingDir = fs::u8string(std::filesystem::current_path(ec));
    return h;
}

}  // namespace ef
