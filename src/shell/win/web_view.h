// The system web view as the Windows shell uses it: the few calls and events the shell needs, so that
// everything the shell decides runs the same against the real view (web_view_webview2.cpp) and against a
// view of the tests' own.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace ef::winshell {

// The answer to a request on the packaged scheme. `body` points into data that outlives the answer (the
// files carried by the executable, or a static text).
struct WebResponse {
    int status = 200;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string_view body;

    // The value of a header by its exact name, or "" when absent.
    std::string header(std::string_view name) const {
        for (const auto& [k, v] : headers)
            if (k == name) return v;
        return {};
    }
};

// What the view reports to the shell. Each is called on the UI thread.
struct WebViewEvents {
    // A web message: the URI of the document that posted it, whether that document is the top frame, and
    // the message as JSON text (a string message arrives as a JSON string).
    std::function<void(std::string_view sourceUri, bool topFrame, std::string_view messageJson)> webMessage;
    // A navigation is about to start in the top frame or in a sub-frame: true lets it go on.
    std::function<bool(std::string_view uri, bool topFrame)> navigationStarting;
    // The page asked for a new window (window.open, a link with a target): the view opens none whatever
    // the answer; the shell only learns of it.
    std::function<void(std::string_view uri)> newWindowRequested;
    // A request for a URI under a registered resource filter.
    std::function<WebResponse(std::string_view uri)> resourceRequested;
    // The view's browser or renderer process failed; `what` names the kind.
    std::function<void(std::string_view what)> processFailed;
};

class WebView {
public:
    virtual ~WebView() = default;
    // Subscribes the events; called once, before any navigation.
    virtual void setEvents(WebViewEvents events) = 0;
    // Requests under `uriPattern` ("emberfield://app/*") go to `resourceRequested`.
    virtual Status addResourceFilter(const std::string& uriPattern) = 0;
    // Runs `script` in every top-level document before the document's own scripts.
    virtual Status addDocumentScript(const std::string& script) = 0;
    virtual Status navigate(const std::string& uri) = 0;
    // The URI of the top-level document the view shows now.
    virtual std::string currentUri() const = 0;
    // Hands `json` to the top-level document as a web message (chrome.webview's "message" event).
    virtual Status postMessageJson(const std::string& json) = 0;
};

}  // namespace ef::winshell
