// The operating-system layer: per-user folders, disk and file attributes, the Recycle Bin and
// process queries. One implementation per platform (linux/, windows/), behind this one interface.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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
// An environment variable's value as UTF-8 (on Windows from the wide-character environment, which holds
// names outside the code page); "" when it is not set.
std::string environmentVariable(const char* name);

// Free bytes available to the calling user on the volume of `path`.
Result<uint64_t> DiskFreeBytes(const std::string& path);
Status SetHiddenAttribute(const std::string& path);
Status ClearHiddenAttribute(const std::string& path);
// Moves a folder (with its content) or file to the Recycle Bin / desktop trash in one operation.
Status RemoveToRecycleBin(const std::string& path);

// --- Processes and renames used by the launcher's self-update ---

// The calling process's id.
uint32_t currentProcessId();

// Something a process can be queried through: a process handle on Windows, the process id elsewhere.
using ProcessRef = intptr_t;
// Full path of the process's executable, or "" when it cannot be asked (another user's or a protected process,
// a path longer than the system's buffer).
std::string queryImageName(ProcessRef process);
// Whether two paths name the same file by their text: both cleaned lexically (either separator, no "."
// elements, ".." resolved), then compared ignoring letter case. False when either is empty.
bool SameImagePath(const std::string& a, const std::string& b);
// Whether a process other than `ownPid` runs the executable file at `exePath`.
bool SameExeRunning(const std::string& exePath, uint32_t ownPid);

// Renames a file, replacing an existing file at the target (MoveFileEx with MOVEFILE_REPLACE_EXISTING on
// Windows). A target held by a running image fails with an error of kind AccessDenied.
Status renameReplacing(const std::string& from, const std::string& to);

// A process to start without waiting for it.
struct SpawnSpec {
    // A path, or a bare name looked up through the search path; on Windows only the system folder and the
    // absolute PATH entries are searched, never the current folder nor this program's folder.
    std::string program;
    std::vector<std::string> args;  // the arguments after the program's own name
    // Added to the current environment; an entry here overrides an inherited one of the same name.
    std::vector<std::pair<std::string, std::string>> extraEnv;
    // Standard output and error on the null device instead of this process's own streams. Standard input
    // is always the null device.
    bool nullOutput = false;
    // Detached from this process: on Windows CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS, elsewhere a new
    // session (setsid), so that it outlives this process and its group.
    bool detached = false;
};
// Starts the process in this process's working directory and returns its id.
Result<uint32_t> spawnProcess(const SpawnSpec& spec);
// Ends this process at once with the code: no clean-up, no handlers.
[[noreturn]] void exitProcessNow(int code);

}  // namespace ef::platform
