// Per-user folders and the executable's path on Windows.
#include <vector>

#include "core/paths.h"
#include "platform/platform.h"
#include "platform/windows/wide_windows.h"

namespace ef::platform {

Result<std::string> userConfigDir() {
    DWORD n = ::GetEnvironmentVariableW(L"AppData", nullptr, 0);
    if (n == 0) return fail(Error("%AppData% is not defined"));
    std::vector<wchar_t> buf(n);
    n = ::GetEnvironmentVariableW(L"AppData", buf.data(), n);
    if (n == 0) return fail(Error("%AppData% is not defined"));
    return win::fromWide(buf.data(), static_cast<int>(n));
}

Result<std::string> appConfigDir() {
    auto base = userConfigDir();
    if (!base) return fail(base.error());
    return winpath::join({*base, "Emberfield"});
}

std::string tempDir() {
    wchar_t buf[MAX_PATH + 2];
    DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
    if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
    return winpath::clean(win::fromWide(buf, static_cast<int>(n)));
}

Result<std::string> executablePath() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return fail(win::winError("GetModuleFileName", "", ::GetLastError()));
        if (n < buf.size()) {
            // Links resolved: the final path of the file itself.
            HANDLE h = ::CreateFileW(buf.data(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
            if (h == INVALID_HANDLE_VALUE) return win::fromWide(buf.data(), static_cast<int>(n));
            std::vector<wchar_t> fin(32768);
            DWORD m = ::GetFinalPathNameByHandleW(h, fin.data(), static_cast<DWORD>(fin.size()), FILE_NAME_NORMALIZED);
            ::CloseHandle(h);
            if (m == 0 || m >= fin.size()) return win::fromWide(buf.data(), static_cast<int>(n));
            std::string p = win::fromWide(fin.data(), static_cast<int>(m));
            if (p.rfind("\\\\?\\UNC\\", 0) == 0) return "\\\\" + p.substr(8);
            if (p.rfind("\\\\?\\", 0) == 0) return p.substr(4);
            return p;
        }
        buf.resize(buf.size() * 2);
    }
}

}  // namespace ef::platform
