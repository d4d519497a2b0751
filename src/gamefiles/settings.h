// The launcher's two user settings, kept in settings.json in the configuration folder.
#pragma once

#include <string>

#include "core/error.h"

namespace ef {

struct LauncherSettings {
    std::string installDir;
    std::string launchArgs;
};

Result<std::string> launcherSettingsPath();
// Never fails: a missing or broken file reads as empty settings.
LauncherSettings readLauncherSettings();
Status writeLauncherSettings(const std::string& installDir, const std::string& launchArgs);
// The encoded file content (exposed for tests).
std::string encodeLauncherSettings(const LauncherSettings& s);
LauncherSettings decodeLauncherSettings(std::string_view text);

Status setInstallDir(const std::string& dir);
Status setLaunchArgs(const std::string& args);

}  // namespace ef
