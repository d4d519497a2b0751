/*
 * Supplies the steps main takes around its App and Bridge: file clean-up before they exist, then
 * the single-instance lock, then the window settings that carry the lock to the shell.
 */
#include "app/startup_steps.h"

#include <cstdlib>

#include "app/app.h"
#include "gamefiles/install.h"
#include "gamefiles/settings.h"
#include "selfupdate/selfupdate.h"

namespace ef {

void healLauncherFilesAtStart() { HealLauncherFiles(); }

void removeStaleInstallTempsAtStart() {
    std::string dir = readLauncherSettings().installDir;
    // Without a stored install folder there is nothing to clean.
    if (!dir.empty()) removeStaleInstallTemps(dir);
}

std::optional<SingleInstanceLock> singleInstanceLock(App& app) {
    const char* relay = std::getenv("EF_UPDATE_RELAY");
    // A non-empty EF_UPDATE_RELAY starts this process without the lock; set but empty counts as
    // unset.
    if (relay && *relay) return std::nullopt;
    SingleInstanceLock lock;
    lock.uniqueId = "emberfield-launcher";
    lock.onSecondInstance = [&app](const std::vector<std::string>&, const std::string&) {
        // Before the start-up hook has stored a shell context, a second start is ignored.
        if (auto shell = app.shell()) shell->showWindow();
    };
    return lock;
}

ShellSettings windowSettings(App& app, Bridge& bridge, std::optional<SingleInstanceLock> lock) {
    ShellSettings s;
    s.title = "Emberfield";
    s.width = 1100;
    s.height = 680;
    s.resizable = false;
    s.frameless = true;
    s.bgRed = 10;
    s.bgGreen = 10;
    s.bgBlue = 10;
    s.bgAlpha = 0;
    s.translucent = true;
    // Plain pointers: both objects must outlive the shell.
    s.app = &app;
    s.bridge = &bridge;
    s.singleInstance = std::move(lock);
    return s;
}

}  // namespace ef
