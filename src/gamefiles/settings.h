// The launcher's user settings, kept in settings.json in the configuration folder.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace ef {

struct LauncherSettings {
    std::string installDir;
    std::string launchArgs;
    // Download speed limit in MB/s (10^6 bytes a second); 0 = no limit. Written only when set, so a file
    // without the key (or from an older launcher) means no limit.
    double downloadLimitMBps = 0;
};

// Bytes a second for a limit in MB/s; 0 for no limit.
int64_t downloadLimitBytesPerSecond(double mbps);

Result<std::string> launcherSettingsPath();
// Never fails: a missing or broken file reads as empty settings.
LauncherSettings readLauncherSettings();
Status writeLauncherSettings(const std::string& installDir, const std::string& launchArgs);
Status writeLauncherSettings(const LauncherSettings& s);
// The encoded file content (exposed for tests).
std::string encodeLauncherSettings(const LauncherSettings& s);
LauncherSettings decodeLauncherSettings(std::string_view text);

Status setInstallDir(const std::string& dir);
Status setLaunchArgs(const std::string& args);
// `text` as typed in the settings dialog: a number of MB/s, white space around it ignored; empty or 0 for
// no limit. Returns the limit stored.
Result<double> setDownloadLimit(const std::string& text);

}  // namespace ef
