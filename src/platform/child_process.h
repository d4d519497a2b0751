// Starting a program directly (no command interpreter) and waiting for its end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace ef::platform {

struct ChildProcess;  // one started process; owned through shared_ptr

// Starts `exe` with `args` (not including the program name) in `workDir`, with the launcher's environment
// and standard input, output and error on the null device.
Result<std::shared_ptr<ChildProcess>> startDetachedChild(const std::string& exe, const std::vector<std::string>& args,
                                                          const std::string& workDir);
#ifndef _WIN32
// The same, with `extraEnv` added to the launcher's environment (an entry overrides an inherited one of
// the same name).
Result<std::shared_ptr<ChildProcess>> startDetachedChild(const std::string& exe, const std::vector<std::string>& args,
                                                          const std::string& workDir,
                                                          const std::vector<std::pair<std::string, std::string>>& extraEnv);
#endif

struct ChildExit {
    bool waitFailed = false;  // the wait itself failed: the final state is unknown
    bool exitedNonZero = false;
    uint32_t code = 0;        // exit code as an unsigned 32-bit number (Linux: 128 + signal after a signal)
};
// Blocks until the process has ended. Call from one task only.
ChildExit waitChild(ChildProcess& p);
// The process id (for tests and logs).
int64_t childId(const ChildProcess& p);

// The command line that makes a program which parses it by the Microsoft C runtime's rules receive
// exactly `exe` followed by `args`.
std::string windowsCommandLine(const std::string& exe, const std::vector<std::string>& args);

}  // namespace ef::platform
