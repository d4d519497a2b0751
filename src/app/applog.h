// The application log: launcher.log in the configuration folder, rotated once at start-up.
#pragma once

#include <cstdint>
#include <string>

namespace ef {

inline constexpr int64_t kLogRotateAbove = 5242880;

// Opens the log and sends the logger, standard output and standard error to it. Never fails visibly:
// without a configuration folder, or when the file cannot be opened, nothing is redirected.
void initAppLog();
// The same for an explicit log path (tests); returns the file descriptor or -1.
int openAppLogAt(const std::string& logPath);
// A descriptor of the standard error the process was started with (before any redirection).
int originalStderr();

}  // namespace ef
