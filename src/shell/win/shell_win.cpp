// The Windows shell: the launcher's window on the system web view (WebView2).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "core/log.h"
#include "core/paths.h"
#include "core/win32.h"
#include "shell/shell.h"
#include "shell/win/runtime_check.h"

namespace ef {

namespace {

// WebView2Loader.dll is shipped beside the program.
std::string loaderPath() {
    std::wstring buf(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    return winpath::join({winpath::parent(win32::fromWide(std::wstring_view(buf.data(), n))), "WebView2Loader.dll"});
}

}  // namespace

Status runShell(const ShellSettings&) {
    // Before any window: without a usable web view the user is told what to install, never left with an
    // empty window.
    winshell::RuntimeCheck runtime = winshell::checkWebViewRuntime(loaderPath());
    if (!runtime.usable) winshell::refuseToStart(runtime);
    logf("shell: %s %s", winshell::kRuntimeName, runtime.version);
    return fail(Error("the window on the system web view is not yet available"));
}

void StartTray(std::shared_ptr<ShellContext>, std::string_view) {}
std::string_view trayIcon() { return {}; }

}  // namespace ef
