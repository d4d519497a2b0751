// The in-process swap: the running executable moves aside, the staged file takes its place, and the new
// launcher starts while this process ends.
#include <thread>

#include "core/file.h"
#include "platform/platform.h"
#include "selfupdate/selfupdate.h"

namespace ef {

// The caller passes these operations in, so a launcher can swap the rename alone and keep the real
// sleep, as launcherRenameOps does.
RenameOps systemRenameOps() {
    return RenameOps{
        platform::renameReplacing,
        [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
    };
}

// Only AccessDenied is worth waiting for; another error returns at once. Five attempts leave four
// pauses of 250, 500, 1000 and 2000 ms, so a file that stays locked costs 3.75 seconds before its
// last error is returned.
Status renameWithRetries(const std::string& from, const std::string& to, const std::string& logPath,
                         const RenameOps& ops) {
    constexpr int kAttempts = 5;
    std::chrono::milliseconds pause(250);
    for (int attempt = 1;; ++attempt) {
        auto r = ops.rename(from, to);
        if (r) return {};
        const Error& err = r.error();
        if (!err.is(ErrorKind::AccessDenied) || attempt == kAttempts) {
            UpdateLogf(logPath, "rename %s -> %s failed at attempt %d: %v", from, to, attempt, err);
            return r;
        }
        UpdateLogf(logPath, "rename %s -> %s attempt %d: target is locked, retrying: %v", from, to, attempt, err);
        ops.sleep(pause);
        pause *= 2;
    }
}

// Success means the staged file now stands at exe. If exe cannot be moved aside, nothing has been
// replaced yet; if the second rename fails, the first one is undone.
Status SwapInProcess(const std::string& exe, const std::string& staged, const std::string& logPath,
                     const RenameOps& ops) {
    std::string old = previousExePath(exe);
    if (auto r = fs::remove(old); !r && !r.error().is(ErrorKind::NotFound))
        UpdateLogf(logPath, "could not remove leftover %s: %v (continuing)", old, r.error());
    if (auto r = renameWithRetries(exe, old, logPath, ops); !r) return r;

    // From the first rename until this one or the one back succeeds, no file stands at exe, so
    // neither of them pauses to retry.
    auto moved = ops.rename(staged, exe);
    if (moved) {
        // The old image stays mapped by this process where the system keeps it; it is removed at a later start.
        if (!fs::remove(old)) (void)platform::SetHiddenAttribute(old);
        UpdateLogf(logPath, "in-process swap complete; relaunching");
        return {};
    }
    const Error& swapErr = moved.error();
    auto back = ops.rename(old, exe);
    if (!back) {
        UpdateLogf(logPath, "swap failed AND recovery rename failed: swap=%v recovery=%v", swapErr, back.error());
        return fail(errorf("the swap failed and the old launcher could not be restored: %w", back.error()));
    }
    UpdateLogf(logPath, "swap failed, old launcher restored: %v", swapErr);
    // The rename's own error goes back unwrapped, so that updateLauncher can test it for
    // AccessDenied and turn to the detached helper.
    return moved;
}

Result<uint32_t> startRelaunched(const std::string& exe) {
    platform::SpawnSpec spec;
    spec.program = exe;
    spec.extraEnv = {{"EF_UPDATE_RELAY", "1"}};
    return platform::spawnProcess(spec);
}

Status relaunch(const std::string& exe) {
    auto pid = startRelaunched(exe);
    if (!pid) return fail(errorf("cannot start the new launcher: %w", pid.error()));
    platform::exitProcessNow(0);
}

}  // namespace ef
