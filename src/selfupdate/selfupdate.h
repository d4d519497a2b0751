// The launcher's self-update: version check, the staged and verified download, the in-process swap with
// relaunch, the detached helper script, the update log and the start-up self-heal.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ef {

// ---- Versions ----

// Dot-separated decimal integers, each 0 or more and within 64 bits (an optional sign is accepted),
// after trimming white space at both ends. Anything else is invalid (nullopt).
std::optional<std::vector<int64_t>> parseLauncherVersion(std::string_view text);
// True only when both versions are valid and `latest` is greater; missing parts count as 0.
bool launcherUpdateAvailable(std::string_view current, std::string_view latest);

// ---- Files beside the executable ----

// The running launcher's executable path (symbolic links resolved). Builds with test hooks honour
// EF_TEST_LAUNCHER_PATH, so that tests can stand a program in a temporary folder in for the launcher.
Result<std::string> selfExecutablePath();
std::string stagedUpdatePath(const std::string& exe);    // .<name>.update
std::string previousExePath(const std::string& exe);     // .<name>.old
std::string helperScriptPath(const std::string& exe);    // .<name>.update.ps1 (.update.sh where sh runs it)
std::string updateLogPath(const std::string& exe);       // launcher-update.log

// ---- Update log ----

// Appends "YYYY-MM-DD HH:MM:SS message\n" (local time) to the log; an empty path or a file that cannot
// be opened loses the entry silently.
void appendUpdateLog(const std::string& logPath, std::string_view message);
template <class... A>
void UpdateLogf(const std::string& logPath, std::string_view fmt, const A&... args) {
    if (logPath.empty()) return;
    appendUpdateLog(logPath, ef::sprintf(fmt, args...));
}

// ---- Swap and relaunch ----

// The rename and the pause that the swap uses; tests replace them.
struct RenameOps {
    std::function<Status(const std::string& from, const std::string& to)> rename;
    std::function<void(std::chrono::milliseconds)> sleep;
};
RenameOps systemRenameOps();

// One rename under the retry schedule: up to 5 attempts, pauses of 250, 500, 1000 and 2000 ms, and only
// access-denied errors retried.
Status renameWithRetries(const std::string& from, const std::string& to, const std::string& logPath,
                         const RenameOps& ops = systemRenameOps());
// Moves the running executable aside to .<name>.old and the staged file onto its path; on a failed second
// move the old executable is moved back.
Status SwapInProcess(const std::string& exe, const std::string& staged, const std::string& logPath,
                     const RenameOps& ops = systemRenameOps());
// Starts `exe` with EF_UPDATE_RELAY=1 (the process's working directory and streams) and returns its id.
Result<uint32_t> startRelaunched(const std::string& exe);
// Starts the new launcher and ends this process with code 0; returns only when the start failed.
Status relaunch(const std::string& exe);

// ---- Detached helper ----

// The PowerShell helper's text. Paths are single-quoted, with quote characters doubled.
std::string WindowsUpdateScript(uint32_t parentPid, const std::string& staged, const std::string& exe,
                                const std::string& logPath);
// The same steps, log lines and timing as a POSIX sh script, for systems without PowerShell.
std::string posixUpdateScript(uint32_t parentPid, const std::string& staged, const std::string& exe,
                              const std::string& logPath);
// Writes the helper script beside the executable, starts it detached and ends this process with code 0;
// returns only on failure.
Status FinishWindowsUpdate(const std::string& staged, const std::string& exe, const std::string& logPath);
// Path of an existing staged update beside the running executable, or "".
std::string PendingUpdateFile();

// ---- Start-up self-heal ----

void HealLauncherFiles();
Status HealLauncherFilesAt(const std::string& path);

// ---- The update ----

using DownloadFn = std::function<Status(const std::string& url, const std::string& dest, const std::string& hash,
                                        int64_t size)>;

// What an update uses from the rest of the launcher; the App fills it in, tests may replace parts.
struct LauncherUpdateDeps {
    std::function<Result<std::string>()> executablePath = selfExecutablePath;
    std::function<bool(const std::string& exe, uint32_t ownPid)> sameExeRunning;
    DownloadFn download;
    // Downloads url + ".minisig" beside `path` and checks `path` against the built-in key; on failure
    // neither file remains.
    std::function<Status(const std::string& url, const std::string& path)> verifySignature;
    // Builds the rename operations for the swap of the given executable.
    std::function<RenameOps(const std::string& exe)> renameOps;
    std::function<Status(const std::string& exe)> relaunch = ef::relaunch;
    std::function<Status(const std::string& staged, const std::string& exe, const std::string& log)> finishDetached =
        FinishWindowsUpdate;
};

// The swap's rename operations for `exe`: the system's, except that builds with test hooks refuse the
// move of `exe` aside with access denied while EF_TEST_SWAP_ACCESS_DENIED is set (as a locked image does).
RenameOps launcherRenameOps(const std::string& exe);

// The message of an update refused because the launcher's folder belongs to the system (a package).
inline constexpr const char* kPackageManagedMessage =
    "this launcher is managed by your system's package manager: update it there";

// Why this launcher cannot replace its own executable, whatever is offered: the message an update would fail
// with before anything is downloaded (its executable cannot be found, or a package manager owns its folder),
// or "" when nothing stands in the way. Another running instance is not counted: the player can quit it.
std::string launcherUpdateBlocked(const std::function<Result<std::string>()>& executablePath = selfExecutablePath);

// Downloads, verifies and installs the launcher at `url`; returns only on failure.
Status updateLauncher(const LauncherUpdateDeps& deps, const std::string& url, const std::string& hash, int64_t size);

}  // namespace ef
