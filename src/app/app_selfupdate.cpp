// Bound methods of the launcher's self-update.
#include "app/app.h"
#include "core/launcher_version.h"
#include "platform/platform.h"
#include "selfupdate/selfupdate.h"
#include "trust/minisign.h"

namespace ef {

std::string App::PendingUpdate() { return PendingUpdateFile(); }

std::string App::LauncherUpdateBlocked() { return launcherUpdateBlocked(); }

bool App::UpdateAvailable(std::string latest) { return launcherUpdateAvailable(launcherVersion(), latest); }

Status App::UpdateLauncher(std::string url, std::string hash, int64_t size) {
    LauncherUpdateDeps deps;
    deps.sameExeRunning = platform::SameExeRunning;
    // Going through DownloadFile puts the launcher's own update under CancelOperation and the
    // download limit too.
    deps.download = [this](const std::string& u, const std::string& d, const std::string& h, int64_t s) {
        return DownloadFile(u, d, h, s);
    };
    // Copies deps.download as it is now, so that step must be assigned first: an empty function
    // copied here would throw when the signature check calls it.
    deps.verifySignature = [download = deps.download](const std::string& u, const std::string& path) {
        return VerifyLauncherSignature(download, u, path);
    };
    deps.renameOps = launcherRenameOps;
    // The steps capture this App and are passed for this call.
    return updateLauncher(deps, url, hash, size);
}

}  // namespace ef
