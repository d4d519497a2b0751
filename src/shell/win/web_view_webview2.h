// The WebView seam on the system web view (WebView2, through its COM interface and the SDK's loader).
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "shell/win/web_view.h"

namespace ef::winshell {

class WebView2View : public WebView {
public:
    // Makes the environment (user data in `userDataFolder`, the "emberfield" scheme registered as secure
    // with an authority) and a view filling `parent`. `done` runs on the UI thread once the view exists or
    // its creation failed. The loader is the program's WebView2Loader.dll.
    static void create(HWND parent, const std::string& userDataFolder, const std::string& loaderPath,
                       std::function<void(Result<std::unique_ptr<WebView2View>>)> done);
    ~WebView2View() override;

    // Follows the parent's client area.
    void setBounds(const RECT& bounds);

    void setEvents(WebViewEvents events) override;
    Status addResourceFilter(const std::string& uriPattern) override;
    Status addDocumentScript(const std::string& script) override;
    Status navigate(const std::string& uri) override;
    std::string currentUri() const override;
    Status postMessageJson(const std::string& json) override;

    struct Parts;

private:
    explicit WebView2View(std::unique_ptr<Parts> parts);
    std::unique_ptr<Parts> parts_;
};

}  // namespace ef::winshell
