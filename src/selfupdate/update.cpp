// The update itself: download into a hidden staged file beside the executable, verify it, then swap it in
// place or leave the swap to the detached helper.
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "build_settings.h"
#include "core/file.h"
#include "core/fspath.h"
#include "platform/platform.h"
#include "selfupdate/selfupdate.h"

namespace ef {

RenameOps launcherRenameOps(const std::string& exe) {
    RenameOps ops = systemRenameOps();
    if constexpr (build::kTestHooks) {
        const char* deny = std::getenv("EF_TEST_SWAP_ACCESS_DENIED");
        if (deny && *deny) {
            ops.rename = [exe, real = ops.rename](const std::string& from, const std::string& to) -> Status {
                if (from == exe) return fail(sysError("rename", from + " " + to, EACCES));
                return real(from, to);
            };
        }
    }
    return ops;
}

namespace {

// The executable an update would replace, with links resolved, or why this launcher cannot replace it.
Result<std::string> replaceableExecutable(const std::function<Result<std::string>()>& executablePath) {
    auto located = executablePath();
    if (!located) return fail(errorf("cannot locate the running executable: %w", located.error()));
    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::canonical(fs::u8path(*located), ec);
    if (ec) return fail(errorf("cannot resolve the running executable: %w", sysError("resolve", *located, ec.value())));

#ifndef _WIN32
    // A launcher in a folder its user may not change was put there by the system (a package): the swap could
    // only fail, and the package manager would not know of a replaced file.
    std::string dir = fs::u8string(resolved.parent_path());
    if (::access(dir.c_str(), W_OK) != 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
        return fail(Error(kPackageManagedMessage));
#endif
    return fs::u8string(resolved);
}

}  // namespace

std::string launcherUpdateBlocked(const std::function<Result<std::string>()>& executablePath) {
    auto exe = replaceableExecutable(executablePath);
    return exe ? std::string() : exe.error().message();
}

Status updateLauncher(const LauncherUpdateDeps& deps, const std::string& url, const std::string& hash, int64_t size) {
    auto replaceable = replaceableExecutable(deps.executablePath);
    if (!replaceable) return fail(replaceable.error());
    const std::string& exe = *replaceable;

    if (deps.sameExeRunning(exe, platform::currentProcessId()))
        return fail(Error("another launcher instance is still running — quit it (check the system tray) and try again"));

    std::string staged = stagedUpdatePath(exe);
    // Created empty when missing, never truncated: a partial download from an earlier call is resumed.
    if (auto f = fs::File::open(staged, fs::OpenMode::Write, 0644); f) {
        (void)f->close();
        (void)platform::SetHiddenAttribute(staged);
    }

    if (auto r = deps.download(url, staged, hash, size); !r) return r;
    if (auto r = deps.verifySignature(url, staged); !r) return r;

    if (auto r = fs::setPermissions(staged, 0755); !r)
        return fail(errorf("cannot make the new launcher executable: %w", r.error()));
    (void)platform::ClearHiddenAttribute(staged);

    std::string log = updateLogPath(exe);
    RenameOps ops = deps.renameOps ? deps.renameOps(exe) : systemRenameOps();
    auto swapped = SwapInProcess(exe, staged, log, ops);
    if (swapped) return deps.relaunch(exe);
    if (swapped.error().is(ErrorKind::AccessDenied)) {
        UpdateLogf(log, "in-process swap could not release the image lock; scheduling the detached helper");
        return deps.finishDetached(staged, exe, log);
    }
    return swapped;
}

}  // namespace ef
