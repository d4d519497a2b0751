/*
 * Decides which addresses belong to the packaged page, how its files are typed and which policy
 * they carry, and builds the scripts that join the page to the program. A call starts in the
 * page's world as a DOM event holding JSON text, the private world posts that text to the message
 * handler, and parseBridgeCall reads it. Answers and events go back as generated JavaScript that
 * raises a DOM event, which the page's script matches to a waiting promise or to its subscribers.
 * The event names are written out in several scripts and must stay the same in all of them. The
 * functions share no changing state.
 */
#include "shell/page_rules.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "core/json_rules.h"

namespace ef::page {

namespace {

// Works byte by byte, so the result has the same length as the input; inlineScriptText relies on
// that to use offsets from the lowered copy in the original.
std::string lower(std::string_view s) {
    std::string o(s);
    std::transform(o.begin(), o.end(), o.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return o;
}

// Only `s` is lowered, so `prefix` must be given in lower case or nothing will match.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && lower(s.substr(0, prefix.size())) == prefix;
}

// A JSON string literal, which is also a valid JavaScript string literal (U+2028/2029 escaped too).
std::string jsString(std::string_view s) {
    std::string out = json::dump(Json(std::string(s)));
    std::string fixed;
    fixed.reserve(out.size());
    for (size_t i = 0; i < out.size(); ++i) {
        // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9. Each is swapped for its
        // six-character escape; the skip of 2 plus the loop's own step passes all three bytes.
        if (i + 2 < out.size() && static_cast<unsigned char>(out[i]) == 0xE2 &&
            static_cast<unsigned char>(out[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(out[i + 2]) == 0xA8 || static_cast<unsigned char>(out[i + 2]) == 0xA9)) {
            fixed += static_cast<unsigned char>(out[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
            continue;
        }
        fixed.push_back(out[i]);
    }
    return fixed;
}

}  // namespace

bool isPackagedUri(std::string_view uri) {
    std::string prefix = std::string(kOrigin);
    if (!startsWithNoCase(uri, prefix)) return false;
    if (uri.size() == prefix.size()) return true;
    char next = uri[prefix.size()];
    return next == '/' || next == '?' || next == '#';
}

std::string filePathFor(std::string_view requestPath) {
    if (requestPath.empty() || requestPath == "/") return "/index.html";
    std::string p(requestPath);
    if (p.front() != '/') p.insert(p.begin(), '/');
    return p;
}

std::string mimeTypeFor(std::string_view path) {
    auto slash = path.rfind('/');
    // A dot before the last slash belongs to a folder, so "/v1.2/readme" has no extension and gets
    // the general binary type.
    auto dot = path.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return "application/octet-stream";
    std::string ext = lower(path.substr(dot + 1));
    static const std::pair<const char*, const char*> table[] = {
        {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"}, {"json", "application/json"},
        {"map", "application/json"}, {"txt", "text/plain; charset=utf-8"},
        {"svg", "image/svg+xml"}, {"png", "image/png"},
        {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},
        {"gif", "image/gif"}, {"webp", "image/webp"},
        {"avif", "image/avif"}, {"ico", "image/x-icon"},
        {"woff2", "font/woff2"}, {"woff", "font/woff"},
        {"ttf", "font/ttf"}, {"otf", "font/otf"},
        {"wasm", "application/wasm"},
    };
    for (const auto& [e, m] : table)
        if (ext == e) return m;
    return "application/octet-stream";
}

std::string contentSecurityPolicy(std::string_view cspFileText) {
    // Trimming both ends lets a file that closes with a newline still count as one line; a line
    // break or tab left inside makes the whole text fall back to the default.
    std::string_view t = cspFileText;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    // A header value holds one line of visible text; anything else falls back to the default.
    bool ok = !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
        unsigned char u = static_cast<unsigned char>(c);
        return u >= 0x20 && u != 0x7f;
    });
    return ok ? std::string(t) : std::string(kDefaultCsp);
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
    // An empty `from` would match at every position without moving on, and the loop would never
    // end.
    if (from.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    // The search resumes after the match in `text`, so inserted text is not searched again:
    // replacing "a" by "aa" in "aa" gives "aaaa" and stops.
    for (size_t hit; (hit = text.find(from, at)) != std::string_view::npos; at = hit + from.size()) {
        out.append(text.substr(at, hit - at));
        out.append(to);
    }
    out.append(text.substr(at));
    return out;
}

std::optional<std::string_view> inlineScriptText(std::string_view html) {
    // Tags are searched in the lowered copy, but the result is cut from `html` itself, because a
    // hash of the script needs its exact bytes. The returned view lives only as long as `html`.
    const std::string lowered = lower(html);
    std::optional<std::string_view> found;
    for (size_t at = 0; (at = lowered.find("<script", at)) != std::string::npos;) {
        size_t nameEnd = at + 7;
        if (nameEnd >= lowered.size()) break;
        char next = lowered[nameEnd];
        // The tag name must end here, so a longer name such as "<scripts>" is passed over.
        if (next != '>' && !std::isspace(static_cast<unsigned char>(next))) {
            at = nameEnd;
            continue;
        }
        size_t tagEnd = lowered.find('>', nameEnd);
        size_t close = tagEnd == std::string::npos ? std::string::npos : lowered.find("</script>", tagEnd + 1);
        // A script without its closing tag ends the search; an inline script found earlier is
        // still returned.
        if (close == std::string::npos) break;
        std::string_view attributes = std::string_view(lowered).substr(nameEnd, tagEnd - nameEnd);
        bool external = false;
        for (size_t s = attributes.find("src"); s != std::string_view::npos; s = attributes.find("src", s + 3)) {
            size_t e = s + 3;
            while (e < attributes.size() && std::isspace(static_cast<unsigned char>(attributes[e]))) ++e;
            // The word must start an attribute and be followed by "=", with spaces allowed
            // between: "src =" counts, while "data-src=" fails on the character before and
            // "srcset=" on the one after.
            bool wordStart = s == 0 || std::isspace(static_cast<unsigned char>(attributes[s - 1]));
            if (wordStart && e < attributes.size() && attributes[e] == '=') external = true;
        }
        if (!external) {
            if (found) return std::nullopt;
            // In "<script>a</script>" the tag ends at 7 and the closing tag starts at 9, so one
            // character is taken from 8. An empty inline script gives an empty view, which differs
            // from finding none.
            found = html.substr(tagEnd + 1, close - tagEnd - 1);
        }
        at = close + 9;
    }
    return found;
}

bool isOpenableUrl(std::string_view url) {
    std::string_view rest;
    if (startsWithNoCase(url, "https://"))
        rest = url.substr(8);
    else if (startsWithNoCase(url, "http://"))
        rest = url.substr(7);
    else
        return false;
    // Spaces, control characters and backslashes are refused anywhere in the URL. Browsers read a
    // backslash in a web address as a slash, so the host they open could differ from the one
    // worked out below.
    for (char c : url) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f || c == '\\') return false;
    }
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    auto at = authority.rfind('@');
    std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (!host.empty() && host.front() != '[') host = host.substr(0, host.find(':'));
    return !host.empty();
}

std::optional<BridgeCall> parseBridgeCall(std::string_view text) {
    auto msg = json::parseWhole(text);
    if (!msg || !msg->is_object()) return std::nullopt;
    const Json* idj = json::field(*msg, "id");
    const Json* kindj = json::field(*msg, "kind");
    const Json* namej = json::field(*msg, "name");
    if (!idj || !idj->is_number_integer() || !kindj || !kindj->is_string() || !namej || !namej->is_string())
        return std::nullopt;
    // Only the types of id, kind and name are checked. Whether the kind and name are known, and
    // whether the arguments form an array, is left to the code that uses the call.
    BridgeCall c;
    c.id = idj->get<long long>();
    c.kind = kindj->get<std::string>();
    c.name = namej->get<std::string>();
    // The arguments can be large (a manifest of many files): moved, not copied.
    if (Json* argsj = const_cast<Json*>(json::field(*msg, "args")))
        c.args = std::move(*argsj);
    else
        c.args = Json::array();
    return c;
}

std::optional<int> windowCoordinate(const Json& args, size_t i) {
    // The arguments are as the page sent them, so their shape, count and type are tested before
    // the value is read.
    if (!args.is_array() || args.size() <= i || !args[i].is_number()) return std::nullopt;
    double d = args[i].get<double>();
    // The limit is applied before the conversion, so the result fits an int. Halves round away
    // from zero: 10.5 gives 11 and -2.5 gives -3.
    if (!std::isfinite(d) || std::fabs(d) > 1e6) return std::nullopt;
    return static_cast<int>(std::lround(d));
}

std::string pageWorldScript(const std::vector<std::string>& methodNames) {
    // Starting from an explicit array makes an empty list come out as [], which the script can
    // loop over.
    Json names = Json::array();
    for (const auto& n : methodNames) names.push_back(n);
    // Each call is stored under its id before the event is sent, because dispatch runs listeners
    // at once and an answer must find its entry. A reply removes the entry, so a second one for
    // the same id is ignored. On success an empty value resolves to undefined and other text is
    // parsed as JSON; on failure the value is the error text. Subscribers are called from a copy
    // of the set, so a handler may unsubscribe while it runs, and an exception in one does not
    // stop the rest.
    std::string script = R"JS((() => {
  'use strict';
  if (window.emberfield) return;
  const CALL = 'emberfield-bridge-call', REPLY = 'emberfield-bridge-reply', EVENT = 'emberfield-bridge-event';
  const EVENTS = ['download-progress', 'extract-progress', 'game-exited'];
  const methods = __EF_METHODS__;
  const pending = new Map();
  const handlers = new Map();
  let seq = 0;
  const dispatch = document.dispatchEvent.bind(document);
  const send = (kind, name, args) => new Promise((resolve, reject) => {
    const id = ++seq;
    let text;
    try {
      text = JSON.stringify({ id, kind, name, args: args.map((a) => (a === undefined ? null : a)) });
    } catch (e) {
      reject(String((e && e.message) || e));
      return;
    }
    pending.set(id, { resolve, reject });
    dispatch(new CustomEvent(CALL, { detail: text }));
  });
  document.addEventListener(REPLY, (e) => {
    let m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    const p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (!m.ok) { p.reject(String(m.value)); return; }
    if (m.value === '') { p.resolve(undefined); return; }
    try { p.resolve(JSON.parse(m.value)); } catch (err) { p.reject(String(err)); }
  });
  document.addEventListener(EVENT, (e) => {
    let m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    const list = handlers.get(m.name);
    if (!list) return;
    let payload;
    try { payload = JSON.parse(m.payload); } catch (_) { payload = null; }
    for (const h of [...list]) {
      try { h(payload); } catch (err) { console.error(err); }
    }
  });
  const app = {};
  for (const name of methods) {
    app[name] = (...args) => send('app', name, args);
  }
  const shell = {
    on(eventName, handler) {
      if (typeof handler !== 'function') throw new TypeError('handler must be a function');
      if (!EVENTS.includes(eventName)) throw new TypeError('unknown event ' + eventName);
      if (!handlers.has(eventName)) handlers.set(eventName, new Set());
      const entry = (payload) => handler(payload);
      handlers.get(eventName).add(entry);
      return () => { const s = handlers.get(eventName); if (s) s.delete(entry); };
    },
    windowGetPosition: () => send('shell', 'windowGetPosition', []),
    windowSetPosition: (x, y) => send('shell', 'windowSetPosition', [x, y]),
    windowMinimise: () => send('shell', 'windowMinimise', []),
    quit: () => send('shell', 'quit', []),
    openURL: (url) => send('shell', 'openURL', [url]),
  };
  Object.defineProperty(window, 'emberfield', {
    value: Object.freeze({ app: Object.freeze(app), shell: Object.freeze(shell) }),
    writable: false, configurable: false, enumerable: false,
  });
})();
)JS";
    // The marker is 14 characters long and must stay in the script, since replace throws when the
    // position is npos. Methods "a" and "b" turn the line into `const methods = ["a","b"];`.
    auto at = script.find("__EF_METHODS__");
    script.replace(at, 14, json::dump(names));
    return script;
}

std::string bridgeWorldScript() {
    // The two worlds share the document but not their globals, so they talk through DOM events
    // whose detail is a string. Without the message handler the script stops early and
    // __emberfieldDeliver stays undefined, which the delivery scripts test for.
    std::string script = R"JS((() => {
  'use strict';
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.__EF_HANDLER__;
  if (!handler) return;
  document.addEventListener('emberfield-bridge-call', (e) => {
    if (typeof e.detail === 'string') handler.postMessage(e.detail);
  });
  window.__emberfieldDeliver = (kind, text) => {
    document.dispatchEvent(new CustomEvent(kind, { detail: text }));
  };
})();
)JS";
    auto at = script.find("__EF_HANDLER__");
    script.replace(at, 14, kBridgeHandler);
    return script;
}

// The value is text inside JSON inside a string literal, and each layer is undone in turn. For id
// 3 and value "5" the page parses the detail, finds the promise of call 3, then parses "5" into
// the number 5.
std::string deliverReplyScript(long long id, bool ok, std::string_view value) {
    Json m = Json::object();
    m["id"] = id;
    m["ok"] = ok;
    m["value"] = std::string(value);
    return "window.__emberfieldDeliver && window.__emberfieldDeliver('emberfield-bridge-reply', " +
           jsString(json::dump(m)) + ");";
}

// The payload travels as text and is parsed apart from its envelope, so a payload that is not
// valid JSON reaches the handlers as null instead of losing the event. An event without
// subscribers is dropped.
std::string deliverEventScript(std::string_view name, std::string_view payloadJson) {
    Json m = Json::object();
    m["name"] = std::string(name);
    m["payload"] = std::string(payloadJson);
    return "window.__emberfieldDeliver && window.__emberfieldDeliver('emberfield-bridge-event', " +
           jsString(json::dump(m)) + ");";
}

}  // namespace ef::page
