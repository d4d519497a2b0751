// Rules of the packaged page that every platform shell shares: its origin, how its files are served, the
// URLs the page may open outside, and the bridge script injected before the page's own scripts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_rules.h"

namespace ef::page {

inline constexpr std::string_view kScheme = "emberfield";
inline constexpr std::string_view kHost = "app";
inline constexpr std::string_view kOrigin = "emberfield://app";
inline constexpr std::string_view kStartUri = "emberfield://app/index.html";

// The private script world that alone holds the bridge's message handler.
inline constexpr std::string_view kBridgeWorld = "emberfield-bridge";
inline constexpr std::string_view kBridgeHandler = "efBridge";

// Whether `uri` lies on the packaged origin: exactly scheme "emberfield" and host "app", no user, no port.
bool isPackagedUri(std::string_view uri);
// The embedded file that answers a request path ("/" is the start page).
std::string filePathFor(std::string_view requestPath);
// MIME type (with charset for texts) by the file name's extension.
std::string mimeTypeFor(std::string_view path);
// The page's Content-Security-Policy: the page build's csp.txt when it holds one line, else a strict default.
std::string contentSecurityPolicy(std::string_view cspFileText);
inline constexpr std::string_view kDefaultCsp =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self'; font-src 'self'; object-src 'none'; base-uri 'none'";
// Every occurrence of `from` in `text` replaced by `to`.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to);
// The text of the page's one inline script (a <script> element without src), which the policy admits by its
// SHA-256; nothing when the page holds no such script or more than one.
std::optional<std::string_view> inlineScriptText(std::string_view html);
// Whether the page may open `url` in the system browser: an absolute http or https URL with a host.
bool isOpenableUrl(std::string_view url);

// One call of the page over the bridge: the page sends {"id", "kind", "name", "args"} as JSON text.
struct BridgeCall {
    long long id = 0;
    std::string kind;  // "app" (a bound method) or "shell"
    std::string name;
    Json args;         // the arguments as sent (an empty array when absent)
};
// Reads a call; nullopt when the text is not an object with an integer id and a text kind and name (such a
// message gets no answer). The arguments are moved out of the parsed text, never copied.
std::optional<BridgeCall> parseBridgeCall(std::string_view text);
// Argument `i` of a window call as a screen coordinate: a finite number within a million, rounded.
std::optional<int> windowCoordinate(const Json& args, size_t i);

// The script for the page's own world: defines window.emberfield with one async function per bound
// method, the event subscription and the shell calls.
std::string pageWorldScript(const std::vector<std::string>& methodNames);
// The script for the private world: carries calls to the message handler and answers back to the page.
std::string bridgeWorldScript();
// JavaScript run in the private world to hand one answer or event to the page.
std::string deliverReplyScript(long long id, bool ok, std::string_view value);
std::string deliverEventScript(std::string_view name, std::string_view payloadJson);

}  // namespace ef::page
