// Removing the game folder to the Recycle Bin and forgetting the installed version.
#pragma once

#include <string>

#include "core/error.h"

namespace ef {

// `p` already cleaned: "\" (or "/"), a volume alone ("C:." / "\\server\share") or a volume with one separator.
bool isVolumeRoot(const std::string& p);
Status uninstallGame(const std::string& installDir);

}  // namespace ef
