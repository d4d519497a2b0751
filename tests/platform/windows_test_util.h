// Helpers of the Windows platform tests: the child helper program beside the test program, and a plain
// CreateProcessW start that does not depend on the code under test.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <string>

#include "core/paths.h"
#include "core/win32.h"

namespace ef::test {

// The folder of the running test program.
inline std::string testProgramDir() {
    wchar_t buf[MAX_PATH * 4];
    DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH * 4);
    return winpath::parent(win32::fromWide(std::wstring_view(buf, n)));
}

// The child helper (tests/platform/child_helper_windows.cpp), built beside the test program.
inline std::string childHelperPath() { return winpath::join({testProgramDir(), "ef_child_helper.exe"}); }

// Starts `commandLine` with `program` as the image, waits at most `timeoutMs`, and returns its exit code
// (UINT32_MAX when it could not be started or did not end in time; it is then ended).
inline uint32_t runAndWait(const std::string& program, const std::string& commandLine, DWORD timeoutMs = 30000) {
    auto app = win32::toWide(program);
    auto cmd = win32::toWide(commandLine);
    if (!app || !cmd) return UINT32_MAX;
    STARTUPINFOW si {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi {};
    if (!CreateProcessW(app->c_str(), cmd->data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return UINT32_MAX;
    CloseHandle(pi.hThread);
    DWORD code = UINT32_MAX;
    if (WaitForSingleObject(pi.hProcess, timeoutMs) != WAIT_OBJECT_0) {
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, 5000);
    } else if (!GetExitCodeProcess(pi.hProcess, &code)) {
        code = UINT32_MAX;
    }
    CloseHandle(pi.hProcess);
    return code;
}

inline std::string readWholeFile(const std::string& path) {
    auto w = win32::toWide(path);
    if (!w) return {};
    HANDLE h = CreateFileW(w->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {};
    std::string out;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    CloseHandle(h);
    return out;
}

inline DWORD attributesOf(const std::string& path) {
    auto w = win32::toWide(path);
    return w ? GetFileAttributesW(w->c_str()) : INVALID_FILE_ATTRIBUTES;
}

}  // namespace ef::test
