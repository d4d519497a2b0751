/*
 * Keeps the App's shell context, its cancellable operation slot and the settings the page reads
 * and writes. DownloadFile joins the slot through startOperation, ExtractZip reads it through
 * operationContext, and CancelOperation ends it for both. A mutex guards the slot, while an atomic
 * flag publishes the shell context to other threads.
 */
#include "app/app.h"

#include "core/launcher_version.h"
#include "core/log.h"
#include "gamefiles/settings.h"

namespace ef {

void App::startup(std::shared_ptr<ShellContext> ctx) {
    if (!hasCtx_.load()) {
        ctx_ = std::move(ctx);
        // Set after the pointer is written, so a thread that sees true in shell() also sees the
        // finished ctx_.
        hasCtx_.store(true);
    }
    if (startTray) startTray(ctx_);
}

std::shared_ptr<ShellContext> App::shell() const {
    if (!hasCtx_.load()) return nullptr;
    return ctx_;
}

Context App::startOperation() {
    std::lock_guard lk(opMu_);
    // A slot still armed is handed out again, so one cancel reaches every holder of that context.
    if (opCancel_ && opCtx_) return *opCtx_;
    auto [c, cancel] = Context::withCancel(lifeCtx_);
    opCtx_ = c;
    opCancel_ = std::move(cancel);
    return c;
}

Context App::operationContext() {
    std::lock_guard lk(opMu_);
    if (opCtx_ && opCancel_) return *opCtx_;
    return Context::background();
}

void App::CancelOperation() {
    std::lock_guard lk(opMu_);
    if (!opCancel_) return;
    opCancel_();
    // Disarms the slot: opCtx_ stays set but no longer counts, and the next startOperation makes a
    // fresh context.
    opCancel_ = nullptr;
}

Error App::operationError(const Context& c) {
    if (c.cancelled()) return cancelledError("cancelled by user");
    return c.err();
}

std::string App::AppVersion() { return std::string(launcherVersion()); }

std::string App::GetInstallDir() { return readLauncherSettings().installDir; }
std::string App::GetLaunchArgs() { return readLauncherSettings().launchArgs; }
Status App::SetInstallDir(std::string dir) { return setInstallDir(dir); }
Status App::SetLaunchArgs(std::string args) { return setLaunchArgs(args); }

double App::GetDownloadLimit() { return readLauncherSettings().downloadLimitMBps; }

Status App::SetDownloadLimit(std::string mbps) {
    auto stored = setDownloadLimit(mbps);
    if (!stored) return fail(stored.error());
    // The rate comes from the value setDownloadLimit returned, not from the page's text.
    downloadLimiter()->setRate(downloadLimitBytesPerSecond(*stored));
    return {};
}

std::shared_ptr<net::RateLimiter> App::downloadLimiter() {
    std::call_once(limiterOnce_, [this] {
        limiter_ = std::make_shared<net::RateLimiter>(
            downloadLimitBytesPerSecond(readLauncherSettings().downloadLimitMBps), downloadClock_);
    });
    return limiter_;
}

}  // namespace ef
