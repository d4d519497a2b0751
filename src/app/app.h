// The one back-end object: the shell context, the cancellable operation slot, the running game's handle,
// and the methods bound to the page.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "content/documents.h"
#include "core/context.h"
#include "core/error.h"
#include "core/shell_context.h"
#include "net/ratelimit.h"

namespace ef {

struct GameProcess;  // the running game, owned by the launch code

class App {
public:
    App() = default;
    // `downloadClock` is the clock the download speed limit runs on (tests pass one they move).
    explicit App(net::RateLimiter::Now downloadClock) : downloadClock_(std::move(downloadClock)) {}
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // The shell's start-up hook: stores the context, then starts the tray through `startTray` when set.
    void startup(std::shared_ptr<ShellContext> ctx);
    // The stored shell context, or nullptr before the start-up hook has run.
    std::shared_ptr<ShellContext> shell() const;
    // Set by main before the shell runs; called once by startup.
    std::function<void(std::shared_ptr<ShellContext>)> startTray;

    // Operation slot.
    Context startOperation();
    Context operationContext();
    static Error operationError(const Context& c);

    // --- Bound methods ---
    std::string AppVersion();
    void CancelOperation();
    Result<int64_t> CheckDiskSpace(std::string path);
    Result<std::vector<GameFile>> CheckFiles(std::string installDir, std::optional<Manifest> manifest);
    Result<std::vector<GameFile>> CheckForUpdates(std::string installDir);
    Result<std::string> DetectGame(std::string installDir);
    Status DownloadFile(std::string url, std::string dest, std::string hash, int64_t size);
    Status ExtractZip(std::string archive, std::string dest);
    Result<LauncherInfo> FetchLauncherInfo();
    Result<std::vector<NewsItem>> FetchNews();
    Result<Manifest> FetchRemoteManifest();
    std::string GetInstallDir();
    std::string GetLaunchArgs();
    Status InstallAddon(std::string url, std::string hash, int64_t size, std::string addonDir);
    Status InstallAddonFromURL(std::string url, std::string addonDir);
    Status InstallGame(std::string url, std::string hash, int64_t size, std::string installDir);
    Result<std::string> InstalledVersion(std::string installDir);
    // Refused while the game this launcher started last still runs.
    Status LaunchGame(std::string installDir, std::string args);
    // Why this launcher cannot update itself (for example a package manager owns it), or "" when it can: the
    // page shows an offered update as a notice instead of offering to install it.
    std::string LauncherUpdateBlocked();
    std::vector<std::string> ListInstalledAddons(std::string installDir);
    double GetDownloadLimit();
    std::string PendingUpdate();
    Result<std::string> PickDirectory(std::string startDir);
    Status RecordInstall(std::string installDir, std::string version);
    Status RemoveAddon(std::string installDir, std::string relPath);
    Status SetDownloadLimit(std::string mbps);
    Status SetInstallDir(std::string dir);
    Status SetLaunchArgs(std::string args);
    Status UninstallGame(std::string installDir);
    bool UpdateAvailable(std::string latest);
    Status UpdateLauncher(std::string url, std::string hash, int64_t size);

    // The running game (guarded by gameMu); used by the launch code and its exit watcher. `gameStarting` is
    // set while a LaunchGame call starts the game, so that a second call meanwhile is refused too.
    std::mutex gameMu;
    std::shared_ptr<GameProcess> gameCmd;
    bool gameStarting = false;
    // The exit watcher of one started game: sends "game-exited" when it is still the current game.
    void watchGameExit(std::shared_ptr<GameProcess> g);
    // Exit watchers that still run: an App must outlive them (the launcher's lives as long as the process; a
    // test waits for none before it lets its App go).
    std::atomic<int> gameWatchers{0};

    // The one bucket every file download draws from (documents never do); its rate starts from the stored
    // setting on first use and follows SetDownloadLimit, running transfers included.
    std::shared_ptr<net::RateLimiter> downloadLimiter();

private:
    std::shared_ptr<ShellContext> ctx_;  // written once by startup
    std::atomic<bool> hasCtx_{false};
    Context lifeCtx_ = Context::background();

    std::mutex opMu_;
    std::optional<Context> opCtx_;
    std::function<void()> opCancel_;

    net::RateLimiter::Now downloadClock_;  // none: the steady clock
    std::once_flag limiterOnce_;
    std::shared_ptr<net::RateLimiter> limiter_;
};

class Bridge;
// Registers every bound method of `app` in the table.
void registerBoundMethods(Bridge& bridge, App& app);

}  // namespace ef
