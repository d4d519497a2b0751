/*
 * Fills the bridge's table, so that a call by name from the page reaches the App method of the
 * same name. The argument types are taken from each member pointer, so changing a method's
 * signature also changes what the page must send.
 */
#include "app/app.h"
#include "app/bridge.h"

namespace ef {

// The table keeps the App's address, so the App must outlive the bridge. Binding a name twice
// replaces the earlier entry.
void registerBoundMethods(Bridge& b, App& a) {
    b.bind("AppVersion", &a, &App::AppVersion);
    // Returns nothing, so its answer is ok with an empty text.
    b.bind("CancelOperation", &a, &App::CancelOperation);
    b.bind("CheckDiskSpace", &a, &App::CheckDiskSpace);
    // The second argument is marked as a manifest; null there arrives as no manifest, not as an
    // empty one.
    b.bind("CheckFiles", &a, &App::CheckFiles);
    b.bind("CheckForUpdates", &a, &App::CheckForUpdates);
    b.bind("DetectGame", &a, &App::DetectGame);
    b.bind("DownloadFile", &a, &App::DownloadFile);
    b.bind("ExtractZip", &a, &App::ExtractZip);
    b.bind("FetchLauncherInfo", &a, &App::FetchLauncherInfo);
    b.bind("FetchNews", &a, &App::FetchNews);
    b.bind("FetchRemoteManifest", &a, &App::FetchRemoteManifest);
    b.bind("GetDownloadLimit", &a, &App::GetDownloadLimit);
    b.bind("GetInstallDir", &a, &App::GetInstallDir);
    b.bind("GetLaunchArgs", &a, &App::GetLaunchArgs);
    b.bind("InstallAddon", &a, &App::InstallAddon);
    b.bind("InstallAddonFromURL", &a, &App::InstallAddonFromURL);
    b.bind("InstallGame", &a, &App::InstallGame);
    b.bind("InstalledVersion", &a, &App::InstalledVersion);
    b.bind("LaunchGame", &a, &App::LaunchGame);
    b.bind("LauncherUpdateBlocked", &a, &App::LauncherUpdateBlocked);
    b.bind("ListInstalledAddons", &a, &App::ListInstalledAddons);
    b.bind("PendingUpdate", &a, &App::PendingUpdate);
    b.bind("PickDirectory", &a, &App::PickDirectory);
    b.bind("RecordInstall", &a, &App::RecordInstall);
    b.bind("RemoveAddon", &a, &App::RemoveAddon);
    // Takes text: a bare number such as 5 is refused with "argument 1 of SetDownloadLimit must be
    // text".
    b.bind("SetDownloadLimit", &a, &App::SetDownloadLimit);
    b.bind("SetInstallDir", &a, &App::SetInstallDir);
    b.bind("SetLaunchArgs", &a, &App::SetLaunchArgs);
    b.bind("UninstallGame", &a, &App::UninstallGame);
    b.bind("UpdateAvailable", &a, &App::UpdateAvailable);
    b.bind("UpdateLauncher", &a, &App::UpdateLauncher);
}

}  // namespace ef
