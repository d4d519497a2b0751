// The operating-system layer: per-user folders, disk and file attributes, the Recycle Bin and
// process queries. One implementation per platform (linux/, windows/), behind this one interface.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace ef::platform {

// The per-user configuration base folder (Windows: %AppData%; Linux: $XDG_CONFIG_HOME, else ~/.config).
// Fails when the system cannot name it.
Result<std::string> userConfigDir();
// The launcher's own configuration folder: userConfigDir() joined with "Emberfield".
Result<std::string> appConfigDir();
// The system's temporary folder.
std::string tempDir();
// The running executable's path with symbolic links resolved.
Result<std::string> executablePath();

// Free bytes available to the calling user on the volume of `path`.
Result<uint64_t> DiskFreeBytes(const std::string& path);
Status SetHiddenAttribute(const std::string& path);
Status ClearHiddenAttribute(const std::string& path);
// Moves a folder (with its content) or file to the Recycle Bin / desktop trash in one operation.
Status RemoveToRecycleBin(const std::string& path);

}  // namespace ef::platform
