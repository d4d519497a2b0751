/*
 * Converts text between the program's UTF-8 and the UTF-16 of the Windows API, and turns Windows
 * error codes into Error values. Both conversions ask the system for the length first, then fill a
 * string of exactly that size. An error passes from lastError through winError to systemMessage,
 * whose text comes back through fromWide; a failed toWide takes the same path.
 */
#ifdef _WIN32

#include "core/win32.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <climits>

namespace ef::win32 {

Result<std::wstring> toWide(std::string_view s) {
    if (s.find('\0') != std::string_view::npos)
        return fail(Error(sprintf("invalid argument: %q holds a NUL character", s)));
    // MultiByteToWideChar rejects a length of zero, so empty text would otherwise be reported as a
    // failure.
    if (s.empty()) return std::wstring();
    if (s.size() > static_cast<size_t>(INT_MAX)) return fail(Error("invalid argument: text too long for the system"));
    int len = static_cast<int>(s.size());
    // The explicit length keeps the terminator out of the count: the two bytes of "é" give n = 1.
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), len, nullptr, 0);
    if (n <= 0) return fail(lastError("convert to UTF-16", ""));
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), len, w.data(), n);
    return w;
}

std::string fromWide(std::wstring_view w) {
    // There is no error to return here: empty, oversized and unconvertible input all give an empty
    // string.
    if (w.empty() || w.size() > static_cast<size_t>(INT_MAX)) return {};
    int len = static_cast<int>(w.size());
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), len, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), len, s.data(), n, nullptr, nullptr);
    return s;
}

std::vector<std::string> argumentsFromWide(int argc, wchar_t** argv) {
    std::vector<std::string> out;
    for (int i = 1; i < argc; ++i) out.push_back(fromWide(argv[i]));
    return out;
}

std::string systemMessage(unsigned long code) {
    wchar_t* buf = nullptr;
    // The system allocates the buffer and stores its address in buf. Inserts such as %1 stay as
    // written, since no arguments are supplied.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    if (n == 0 && buf == nullptr)  // no English text installed: the user's language
        n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string msg;
    if (n > 0 && buf) msg = fromWide(std::wstring_view(buf, n));
    // Only after msg holds its own copy may the buffer go.
    if (buf) LocalFree(buf);
    // "Access is denied.\r\n" becomes "Access is denied".
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' ' || msg.back() == '.'))
        msg.pop_back();
    if (msg.empty()) return "system error " + std::to_string(code);
    // Messages start in lower case, like the rest of the system's texts (but "DLL", "CRC" stay).
    if (msg[0] >= 'A' && msg[0] <= 'Z' && !(msg.size() > 1 && msg[1] >= 'A' && msg[1] <= 'Z'))
        msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
    return msg;
}

Error winError(std::string_view op, std::string_view path, unsigned long code) {
    std::string text(op);
    // With code 5, "open" and "a.txt" give "open a.txt: access is denied"; an empty path gives
    // "open: access is denied".
    if (!path.empty()) {
        text += ' ';
        text += path;
    }
    text += ": ";
    text += systemMessage(code);
    ErrorKind k = ErrorKind::None;
    switch (code) {
        case ERROR_ACCESS_DENIED: k = ErrorKind::AccessDenied; break;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME: k = ErrorKind::NotFound; break;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
        case ERROR_DIR_NOT_EMPTY: k = ErrorKind::Exists; break;
        default: break;
    }
    Error e(text, k);
    e.sysErrno = static_cast<int>(code);
    return e;
}

// Call this straight after the failing call, as another system call may replace the thread's error
// code.
Error lastError(std::string_view op, std::string_view path) { return winError(op, path, GetLastError()); }

}  // namespace ef::win32

#endif  // _WIN32
