// What the Windows shell decides about its web view: the packaged page served on the "emberfield" scheme,
// the bridge between the page and the App over web messages, the navigation lock and the shell calls. It
// sees the view only through the WebView seam and the window only through WindowOps.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/bridge.h"
#include "core/error.h"
#include "core/json_rules.h"
#include "shell/embedded.h"
#include "shell/win/web_view.h"

namespace ef::winshell {

struct WindowOps {
    std::function<std::pair<int, int>()> position;   // screen pixels of the window's top-left corner
    std::function<void(int x, int y)> move;
    std::function<void()> minimise;
    std::function<void()> quit;                       // called after the quit call's answer was posted
    std::function<Status(const std::string& url)> openUrl;  // only URLs the page may open reach it
};

struct PageHostSettings {
    // The page's files: the executable's own (findPageFile) or a test's.
    std::function<const EmbeddedFile*(std::string_view path)> findFile;
    std::vector<std::string> methodNames;
    // Runs a bound method away from the UI thread and calls `done` back on the UI thread.
    std::function<void(std::string name, std::string argsJson, std::function<void(BridgeAnswer)> done)> callApp;
    WindowOps window;
};

// The script that carries the page's bridge events over chrome.webview, in the packaged top document only.
std::string webViewTransportScript();

class PageHost {
public:
    PageHost(WebView& view, PageHostSettings settings);
    // Subscribes the view's events, registers the scheme's filter and the document script, and navigates
    // to the start page.
    Status start();

    // Sends one named event to the page.
    void emitEvent(std::string_view name, const Json& payload);

    // The view's events (public so that a test may call them as the view would).
    void onWebMessage(std::string_view sourceUri, bool topFrame, std::string_view messageJson);
    bool onNavigationStarting(std::string_view uri, bool topFrame);
    void onNewWindowRequested(std::string_view uri);
    WebResponse onResourceRequested(std::string_view uri) const;

private:
    void reply(long long id, bool ok, const std::string& value);
    void shellCall(long long id, const std::string& name, const Json& args);

    WebView& view_;
    PageHostSettings settings_;
    std::string csp_;
};

}  // namespace ef::winshell
