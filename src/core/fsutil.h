// Small file helpers shared by the subsystems.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace ef::fs {

// Creates the folder and every missing parent with the given mode.
Status mkdirAll(const std::string& path, unsigned mode = 0755);
// Creates one folder whose parent exists; anything already at the path fails with the Exists kind.
Status makeDir(const std::string& path, unsigned mode = 0755);
// Reads a whole file.
Result<std::string> readFile(const std::string& path);
// Writes `data` to a temporary file in the same folder, flushes it and renames it over `path`,
// so that a crash or a full disk never leaves `path` truncated.
Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0644);
bool exists(const std::string& path);
bool isDir(const std::string& path);

}  // namespace ef::fs
