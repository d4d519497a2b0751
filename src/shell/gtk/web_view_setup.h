// How the launcher makes its web view's context and settings: the choices that weigh on start-up time and
// memory. The start-up benchmark's bare view makes its own the same way, so that the two compare like for like.
#pragma once

#include <string>

#include <webkit2/webkit2.h>

namespace ef::webview {

// A web context that keeps the page's data and the web view's cache under `folder` (or nothing past quit when
// `folder` is empty), with the cache model of a page whose files are in memory already.
WebKitWebContext* newContext(const std::string& folder);

// The view's settings: hardware acceleration by `gpuPolicy` (0 as WebKit decides, 1 always, 2 never); no page
// cache, WebGL, WebAudio, developer tools, swipe navigation or windows opened by script; console messages on
// standard output only when `consoleToStdout`.
WebKitSettings* newSettings(int gpuPolicy, bool consoleToStdout);

}  // namespace ef::webview
