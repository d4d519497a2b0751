// Windows only: text conversion for system calls and errors from Windows error codes.
// The one conversion: every subsystem that calls the Windows API directly converts through here, so that a
// path holding a NUL character is refused before any system call sees a shortened copy of it.
#pragma once

#ifdef _WIN32

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ef::win32 {

// UTF-8 to UTF-16, ready to pass as a NUL-terminated string (c_str()). Fails, without calling into the
// system, when the text holds a NUL character. Malformed UTF-8 becomes U+FFFD.
Result<std::wstring> toWide(std::string_view s);
// UTF-16 from the system to UTF-8. Unpaired surrogates become U+FFFD.
std::string fromWide(std::wstring_view w);

// A program's arguments as UTF-8, from wmain's wide-character ones, without the program's own name.
std::vector<std::string> argumentsFromWide(int argc, wchar_t** argv);

// The system's text for an error code, first letter in lower case and without the final full stop.
std::string systemMessage(unsigned long code);
// "op path: reason" for a Windows error code. Kinds: ERROR_ACCESS_DENIED → AccessDenied;
// ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_INVALID_DRIVE, ERROR_BAD_NETPATH, ERROR_BAD_NET_NAME →
// NotFound; ERROR_FILE_EXISTS, ERROR_ALREADY_EXISTS, ERROR_DIR_NOT_EMPTY → Exists. `sysErrno` holds the
// Windows code.
Error winError(std::string_view op, std::string_view path, unsigned long code);
// winError with GetLastError().
Error lastError(std::string_view op, std::string_view path);

}  // namespace ef::win32

#endif  // _WIN32
