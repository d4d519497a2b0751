// Whether the system web view can carry the launcher's window: the WebView2 runtime, found through the
// SDK's loader beside the program, installed and new enough. Asked before any window is created.
#pragma once

#include <string>
#include <string_view>

namespace ef::winshell {

// The oldest runtime with what the shell uses: registration of its own scheme (environment options 4) and
// web messages as JSON.
inline constexpr std::string_view kMinimumRuntime = "101.0.1210.39";
inline constexpr std::string_view kRuntimeName = "Microsoft Edge WebView2 Runtime";
inline constexpr std::string_view kRuntimeDownload = "https://developer.microsoft.com/microsoft-edge/webview2/";
// The exit code of a start that found no usable runtime.
inline constexpr int kExitNoWebView = 2;

struct RuntimeCheck {
    bool usable = false;
    std::string version;  // as the runtime reports it ("" when none was found)
    std::string why;      // why it is not usable, for the log
};

// Compares dotted version numbers ("120.0.2210.91", a suffix after a space is ignored): true when `have`
// is at least `minimum`. A text that does not start with a number is never at least anything.
bool versionAtLeast(std::string_view have, std::string_view minimum);

// What the loader's version query answered (its result code and version text) means for the shell.
RuntimeCheck judgeRuntime(long result, const std::string& version);

// Loads the SDK's loader from `loaderPath` and asks it for the installed runtime's version.
RuntimeCheck checkWebViewRuntime(const std::string& loaderPath);

// The message box's text for a start without a usable runtime.
std::string missingRuntimeMessage(const RuntimeCheck& check);

// Logs why, shows the message box (a test build with EF_TEST_MESSAGE_BOX set appends its title and text to
// that file instead) and ends the process with kExitNoWebView. Never returns.
[[noreturn]] void refuseToStart(const RuntimeCheck& check);

}  // namespace ef::winshell
