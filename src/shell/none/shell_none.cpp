// A build without a desktop shell: the back end only.
#include "shell/shell.h"

namespace ef {

Status runShell(const ShellSettings&) {
    return fail(Error("this build has no desktop shell (the window is not yet available)"));
}

void StartTray(std::shared_ptr<ShellContext>, std::string_view) {}
std::string_view trayIcon() { return {}; }

}  // namespace ef
