// Bound methods of the launcher's self-update.
#include <unistd.h>

#include "app/app.h"
#include "build_settings.h"
#include "platform/platform.h"
#include "selfupdate/selfupdate.h"

namespace ef {

std::string App::PendingUpdate() { return PendingUpdateFile(); }

bool App::UpdateAvailable(std::string latest) { return launcherUpdateAvailable(build::kVersion, latest); }

Status App::UpdateLauncher(std::string url, std::string hash, int64_t size) {
    LauncherUpdateDeps deps;
    deps.sameExeRunning = platform::SameExeRunning;
    deps.download = [this](const std::string& u, const std::string& d, const std::string& h, int64_t s) {
        return DownloadFile(u, d, h, s);
    };
    deps.verifySignature = [](const std::string&, const std::string& path) -> Status {
        // Until the signature check is built in, nothing unverified may stay on disk.
        ::unlink(path.c_str());
        return fail(Error("refusing self-update: no launcher signing key is embedded in this build"));
    };
    deps.renameOps = launcherRenameOps;
    return updateLauncher(deps, url, hash, size);
}

}  // namespace ef
