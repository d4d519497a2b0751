/*
 * Converts text between UTF-8 and UTF-16 for Windows calls and turns system error codes into Error
 * values. Each conversion calls the system twice, first to learn the length and then to fill a
 * string of that size. The two directions fail differently: toWide returns an error, while
 * fromWide returns an empty string. winError reads the system's message through fromWide before
 * tidying it.
 */
#include "platform/windows/wide_windows.h"

namespace ef::platform::win {

Result<std::wstring> toWide(const std::string& s) {
    if (s.find('\0') != std::string::npos) return fail(Error("invalid argument: text contains a NUL character"));
    // The system call rejects a length of zero, so without this return an empty string would be
    // reported as invalid UTF-8.
    if (s.empty()) return std::wstring();
    int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0) return fail(Error("invalid argument: text is not valid UTF-8"));
    std::wstring w(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

std::string fromWide(const wchar_t* s, int len) {
    if (!s) return "";
    int n = ::WideCharToMultiByte(CP_UTF8, 0, s, len, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return "";
    std::string out(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, s, len, out.data(), n, nullptr, nullptr);
    // A length of -1 makes the system count the terminator: "ab" yields three bytes and the last
    // is dropped here.
    if (len == -1 && !out.empty() && out.back() == '\0') out.pop_back();
    return out;
}

Error winError(const char* op, const std::string& path, DWORD code) {
    wchar_t* msg = nullptr;
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, code, 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
    std::string text = n ? fromWide(msg, static_cast<int>(n)) : "error " + std::to_string(code);
    if (msg) ::LocalFree(msg);
    // "Access is denied.\r\n" ends up as "access is denied", so it reads on after the colon.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z'))
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    std::string full = op;
    if (!path.empty()) full += " " + path;
    full += ": " + text;
    ErrorKind k = ErrorKind::None;
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
            k = ErrorKind::NotFound;
            break;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            k = ErrorKind::AccessDenied;
            break;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            k = ErrorKind::Exists;
            break;
        default:
            break;
    }
    Error e(full, k);
    e.sysErrno = static_cast<int>(code);
    return e;
}

}  // namespace ef::platform::win
