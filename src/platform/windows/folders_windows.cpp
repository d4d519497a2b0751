// Per-user folders and the executable's path on Windows.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

#include "core/paths.h"
#include "core/win32.h"
#include "platform/platform.h"

namespace ef::platform {

namespace {

// A text from a system call that fills a caller's buffer and, when the buffer is too small, answers with
// the size it needs. `call(buffer, size)` returns the length written (without the NUL), 0 on failure.
template <class Call>
bool systemText(Call call, std::wstring& out) {
    std::wstring buf(MAX_PATH, L'\0');
    for (int round = 0; round < 8; ++round) {
        DWORD n = call(buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return false;
        if (n < buf.size()) {
            buf.resize(n);
            out = std::move(buf);
            return true;
        }
        size_t want = static_cast<size_t>(n) + 1;
        buf.assign(want > buf.size() * 2 ? want : buf.size() * 2, L'\0');
    }
    return false;
}

// "\\?\C:\x" → "C:\x", "\\?\UNC\server\share\x" → "\\server\share\x"; other texts unchanged.
std::wstring stripLongPrefix(const std::wstring& p) {
    if (p.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + p.substr(8);
    if (p.rfind(L"\\\\?\\", 0) == 0 && p.size() >= 6 && p[5] == L':') return p.substr(4);
    return p;
}

}  // namespace

std::string environmentVariable(const char* name) {
    auto w = win32::toWide(name);
    if (!w) return "";
    std::wstring value;
    if (!systemText([&](wchar_t* b, DWORD n) { return GetEnvironmentVariableW(w->c_str(), b, n); }, value)) return "";
    return win32::fromWide(value);
}

// %AppData%, as the user's environment names it.
Result<std::string> userConfigDir() {
    std::wstring dir;
    bool ok = systemText([](wchar_t* b, DWORD n) { return GetEnvironmentVariableW(L"APPDATA", b, n); }, dir);
    if (!ok || dir.empty()) return fail(Error("%AppData% is not defined"));
    return win32::fromWide(dir);
}

Result<std::string> appConfigDir() {
    auto base = userConfigDir();
    if (!base) return fail(base.error());
    return winpath::join({*base, "Emberfield"});
}

// GetTempPathW (TMP, TEMP, USERPROFILE, then the Windows folder) without its trailing backslash, unless
// that backslash is a drive's root.
std::string tempDir() {
    std::wstring dir;
    if (!systemText([](wchar_t* b, DWORD n) { return GetTempPathW(n, b); }, dir) || dir.empty()) return "C:\\Windows\\Temp";
    size_t n = dir.size();
    if (n > 3 && dir[n - 1] == L'\\' && dir[n - 2] != L':') dir.pop_back();
    return win32::fromWide(dir);
}

// The module's own path, then its final path with every link on the way (symbolic link, junction) resolved.
// When the final path cannot be had, the module's path as the system reports it.
Result<std::string> executablePath() {
    std::wstring self;
    bool ok = systemText(
        [](wchar_t* b, DWORD n) {
            DWORD r = GetModuleFileNameW(nullptr, b, n);
            return r;  // r == n means truncated: systemText asks again with a larger buffer
        },
        self);
    if (!ok) return fail(win32::lastError("GetModuleFileName", ""));
    HANDLE h = CreateFileW(self.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return win32::fromWide(self);
    std::wstring final;
    ok = systemText([h](wchar_t* b, DWORD n) { return GetFinalPathNameByHandleW(h, b, n, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS); },
                    final);
    CloseHandle(h);
    if (!ok || final.empty()) return win32::fromWide(self);
    return win32::fromWide(stripLongPrefix(final));
}

}  // namespace ef::platform
