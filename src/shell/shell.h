// The desktop shell: one window whose surface is the packaged page, bound to the App.
// Each platform provides runShell; the rest of the program only sees these settings.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/shell_context.h"

namespace ef {

class App;
class Bridge;

struct SingleInstanceLock {
    std::string uniqueId;
    // Runs in the first process when a second one starts; receives its arguments and working directory.
    std::function<void(const std::vector<std::string>& args, const std::string& workingDir)> onSecondInstance;
};

struct ShellSettings {
    std::string title;
    int width = 0;
    int height = 0;
    bool resizable = false;
    bool frameless = true;
    unsigned char bgRed = 0, bgGreen = 0, bgBlue = 0, bgAlpha = 0;
    bool translucent = true;
    // Linux web view: hardware acceleration never. The launcher's choice, which the start-up benchmark's bare
    // view takes from here too.
    int gpuPolicy = 2;
    App* app = nullptr;
    Bridge* bridge = nullptr;
    std::optional<SingleInstanceLock> singleInstance;
};

// Takes the single-instance lock, creates the window, calls app->startup on a task of its own, loads the
// page and serves bound calls until quit. A second instance hands over and returns without error.
Status runShell(const ShellSettings& settings);

// The tray icon: `icon` holds the bytes of the Windows icon file with the application icon's sizes. Only
// the first call in a process has an effect; it returns at once, the tray lives on the shell's own loop.
void StartTray(std::shared_ptr<ShellContext> ctx, std::string_view icon);
// The application icon as a Windows icon file (seven sizes), carried by the executable.
std::string_view trayIcon();

}  // namespace ef
