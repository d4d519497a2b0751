// The launcher's entry point. No command-line options are read; the exit code is 0 on every regular end.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/app.h"
#include "app/applog.h"
#include "app/bridge.h"
#include "app/startup_steps.h"
#include "core/file.h"
#include "net/http.h"
#include "shell/shell.h"

int main() {
    using namespace ef;
    initAppLog();                                           // 1
    net::configureTransport(net::defaultTransportConfig()); // the network settings and pins, before any request
    healLauncherFilesAtStart();                             // 2
    removeStaleInstallTempsAtStart();
    static App app;                                         // 3
    static Bridge bridge;
    registerBoundMethods(bridge, app);
    app.startTray = [](std::shared_ptr<ShellContext> ctx) { StartTray(std::move(ctx), trayIcon()); };
    auto lock = singleInstanceLock(app);                    // 4
    ShellSettings s = windowSettings(app, bridge, lock);    // 5
    if (auto r = runShell(s); !r) {                         // 6
        std::string line = "Error: " + r.error().message() + "\n";  // 7
        (void)fs::writeAll(originalStderr(), line.data(), line.size(), "standard error");
    }
    // Bound calls, the tray and exit watchers may still run on their own tasks: end the process here
    // rather than destroy objects they use.
    std::fflush(nullptr);
    std::_Exit(0);
}
