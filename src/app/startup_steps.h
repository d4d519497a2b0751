// The start-up steps that main runs before the shell.
#pragma once

#include <optional>

#include "shell/shell.h"

namespace ef {

class App;
class Bridge;

// Repairs what an interrupted self-update left beside the executable. Never stops the start.
void healLauncherFilesAtStart();
// Removes the temporary folders that installs into the stored install folder left when the launcher ended
// during them. Never stops the start.
void removeStaleInstallTempsAtStart();
// The lock settings, or none while EF_UPDATE_RELAY is non-empty.
std::optional<SingleInstanceLock> singleInstanceLock(App& app);
// The window and shell settings.
ShellSettings windowSettings(App& app, Bridge& bridge, std::optional<SingleInstanceLock> lock);

}  // namespace ef
