// UTF-8 <-> UTF-16 for the system calls, and system error values.
#pragma once

#include <string>
#include <windows.h>

#include "core/error.h"

namespace ef::platform::win {

// A NUL-terminated UTF-16 string for a system call; fails on an embedded NUL or invalid UTF-8.
Result<std::wstring> toWide(const std::string& s);
std::string fromWide(const wchar_t* s, int len = -1);
// "<op> <path>: <system message>", with NotFound / AccessDenied / Exists kinds for the usual codes.
Error winError(const char* op, const std::string& path, DWORD code);

}  // namespace ef::platform::win
