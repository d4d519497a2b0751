// The per-user single-instance lock: a lock file held for the life of the first process, and a UNIX socket
// beside it through which a later start hands over its arguments and working directory.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/file.h"

namespace ef {

struct Handover {
    std::vector<std::string> args;
    std::string workingDir;
};

class InstanceLock {
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // The folder for the lock of the current user: $XDG_RUNTIME_DIR, else the launcher's configuration
    // folder, else a folder of this user's own in the temporary folder.
    static std::string defaultFolder();

    // Tries to become the first instance for `uniqueId` in `folder`. True: this process holds the lock and
    // listens for later starts. False: another process holds it.
    Result<bool> acquire(const std::string& folder, const std::string& uniqueId);
    // The listening socket of the first instance (-1 when not holding the lock).
    int listenFd() const { return listenFd_; }
    // Accepts one pending handover on the listening socket; none when the peer sent nothing readable.
    std::optional<Handover> acceptOne();

    // The clock a handover's wait runs on: the time now and a pause. Empty members use the steady clock
    // and a real sleep; tests pass a clock that each pause moves on.
    struct WaitClock {
        std::function<std::chrono::steady_clock::time_point()> now;
        std::function<void(std::chrono::milliseconds)> pause;
    };

    // From a later start: hands `h` to the first instance. Waits up to `wait` for the first instance to
    // start listening, so a start during the first one's own start-up is not lost.
    static Status handOver(const std::string& folder, const std::string& uniqueId, const Handover& h,
                           std::chrono::milliseconds wait = std::chrono::milliseconds(5000),
                           const WaitClock& clock = {});

    // This process's own arguments (from /proc/self/cmdline) and working directory.
    static Handover ownHandover();

private:
    fs::File lock_;
    int listenFd_ = -1;
    std::string socketPath_;
};

}  // namespace ef
