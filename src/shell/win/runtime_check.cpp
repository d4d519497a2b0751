/*
 * Decides whether the installed WebView2 runtime can be used, and ends the process with a message
 * when it cannot. checkWebViewRuntime loads the loader library, asks it for a version and passes
 * the answer to judgeRuntime, which compares it with kMinimumRuntime through versionAtLeast. The
 * resulting RuntimeCheck feeds refuseToStart: why goes to the log, and an empty version makes
 * missingRuntimeMessage speak of a missing runtime rather than an old one.
 */
#include "shell/win/runtime_check.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "build_settings.h"
#include "core/error.h"
#include "core/log.h"
#include "core/win32.h"

namespace ef::winshell {

namespace {

// The leading numbers of a dotted version, or an empty list when it does not start with one.
std::vector<unsigned long long> versionParts(std::string_view v) {
    std::vector<unsigned long long> parts;
    size_t i = 0;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
        unsigned long long n = 0;
        while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
            n = n * 10 + static_cast<unsigned>(v[i] - '0');
            // Tested after each digit, so n cannot wrap round. A part above 32 bits makes the
            // whole version unreadable, not merely cut short.
            if (n > 0xFFFFFFFFull) return {};
            ++i;
        }
        parts.push_back(n);
        // A dot is stepped over only when a digit follows: "120.0.x" gives 120 and 0.
        if (i < v.size() && v[i] == '.' && i + 1 < v.size() && v[i + 1] >= '0' && v[i + 1] <= '9')
            ++i;
        else
            break;
    }
    return parts;
}

// A result code as the system's documentation writes it: 0x and eight hexadecimal digits.
std::string systemMessage(DWORD code) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08lx", static_cast<unsigned long>(code));
    return buf;
}

// GetAvailableCoreWebView2BrowserVersionString of the SDK's loader.
using VersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR browserExecutableFolder, LPWSTR* versionInfo);

}  // namespace

bool versionAtLeast(std::string_view have, std::string_view minimum) {
    auto h = versionParts(have), m = versionParts(minimum);
    if (h.empty()) return false;
    for (size_t i = 0; i < std::max(h.size(), m.size()); ++i) {
        // Parts missing from the shorter version count as 0: "101.0.1210" against "101.0.1210.39"
        // is equal up to the fourth part, where 0 is less than 39, so the answer is false.
        unsigned long long a = i < h.size() ? h[i] : 0, b = i < m.size() ? m[i] : 0;
        if (a != b) return a > b;
    }
    return true;
}

RuntimeCheck checkWebViewRuntime(const std::string& loaderPath) {
    RuntimeCheck r;
    auto wide = win32::toWide(loaderPath);
    // With this flag the loader's own dependencies are looked for from its folder first, and
    // Windows requires loaderPath to be absolute.
    HMODULE loader = wide ? LoadLibraryExW(wide->c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH) : nullptr;
    if (!loader) {
        r.why = ef::sprintf("the web view's loader %s could not be loaded (%s)", loaderPath,
                            systemMessage(GetLastError()));
        return r;
    }
    auto fn = reinterpret_cast<VersionFn>(
        reinterpret_cast<void*>(GetProcAddress(loader, "GetAvailableCoreWebView2BrowserVersionString")));
    if (!fn) {
        r.why = ef::sprintf("the web view's loader %s has no version query", loaderPath);
        return r;
    }
    LPWSTR version = nullptr;
    // A null folder asks for the runtime installed on the system. The query allocates the version
    // text, which has to be freed with CoTaskMemFree.
    HRESULT hr = fn(nullptr, &version);
    std::string text;
    if (version) {
        text = win32::fromWide(version);
        CoTaskMemFree(version);
    }
    return judgeRuntime(static_cast<long>(hr), text);
}

RuntimeCheck judgeRuntime(long result, const std::string& version) {
    RuntimeCheck r;
    r.version = version;
    if (FAILED(result) || r.version.empty()) {
        // A text that came with a failure is dropped, as missingRuntimeMessage would otherwise
        // name it as an installed version.
        r.version.clear();
        r.why = FAILED(result) ? ef::sprintf("no %s is installed (the loader answered %s)", kRuntimeName,
                                             systemMessage(static_cast<DWORD>(result)))
                               : ef::sprintf("no %s is installed", kRuntimeName);
        return r;
    }
    if (!versionAtLeast(r.version, kMinimumRuntime)) {
        r.why = ef::sprintf("the installed %s %s is older than %s", kRuntimeName, r.version, kMinimumRuntime);
        return r;
    }
    r.usable = true;
    return r;
}

std::string missingRuntimeMessage(const RuntimeCheck& check) {
    std::string text = check.version.empty()
                           ? ef::sprintf("Emberfield needs the %s, which is not installed on this computer.", kRuntimeName)
                           : ef::sprintf("Emberfield needs the %s version %s or newer; this computer has %s.",
                                         kRuntimeName, kMinimumRuntime, check.version);
    text += ef::sprintf("\n\nInstall the %s (the \"Evergreen\" edition) from\n%s\nand start Emberfield again.",
                        kRuntimeName, kRuntimeDownload);
    return text;
}

void refuseToStart(const RuntimeCheck& check) {
    logf("shell: cannot open the window: %s; asking the user to install the %s (%s)", check.why, kRuntimeName,
         kRuntimeDownload);
    std::string title = "Emberfield cannot start";
    std::string text = missingRuntimeMessage(check);
    bool shown = false;
    if constexpr (build::kTestHooks) {
        // Tests read the message from a file instead of a box that would wait for a click.
        wchar_t path[4096];
        DWORD n = GetEnvironmentVariableW(L"EF_TEST_MESSAGE_BOX", path, 4096);
        // n is 0 for an unset variable and at least 4096 when the value does not fit, so only a
        // complete path is used.
        if (n > 0 && n < 4096) {
            HANDLE h = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
            if (h != INVALID_HANDLE_VALUE) {
                std::string record = title + "\n" + text + "\n";
                DWORD written = 0;
                WriteFile(h, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
                CloseHandle(h);
            }
            // Set even when the file could not be opened, so a test run never waits at the box.
            shown = true;
        }
    }
    if (!shown) {
        auto wt = win32::toWide(title), wx = win32::toWide(text);
        if (wt && wx) MessageBoxW(nullptr, wx->c_str(), wt->c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    }
    // _Exit runs no destructors or exit handlers and may leave buffered output unwritten, so all
    // streams are flushed by hand.
    std::fflush(nullptr);
    std::_Exit(kExitNoWebView);
}

}  // namespace ef::winshell
