/*
 * Serves the packaged page to the web view, answers the calls the page makes and keeps the view
 * from navigating off the packaged origin. start comes first: it hooks the view's events to the
 * methods here and then loads the page. A call travels from a document event through the transport
 * script to onWebMessage, which checks where it came from and passes it to settings_.callApp or
 * shellCall. Answers go back through reply, and unasked events through emitEvent, both wrapped by
 * bridgeMessage in the form the transport script accepts.
 */
#include "shell/win/page_host.h"

#include "core/log.h"
#include "shell/page_rules.h"

namespace ef::winshell {

namespace {

std::string shorten(std::string_view s) {
    if (s.size() <= 200) return std::string(s);
    return std::string(s.substr(0, 200)) + "…";
}

// The path of a URI on the packaged origin, without query or fragment ("" for the origin alone).
std::string_view packagedPath(std::string_view uri) {
    std::string_view rest = uri.substr(page::kOrigin.size());
    return rest.substr(0, rest.find_first_of("?#"));
}

std::string bridgeMessage(std::string_view kind, const Json& detail) {
    Json m = Json::object();
    m["kind"] = std::string(kind);
    // The detail travels as text inside the message, because the transport script drops one that
    // is not a string.
    m["detail"] = json::dump(detail);
    return json::dump(m);
}

}  // namespace

// dispatchEvent and postMessage are bound up front, so page code that replaces them later does not
// change what the bridge uses. Calls are forwarded as plain strings, which is why onWebMessage
// unwraps a JSON string first.
std::string webViewTransportScript() {
    // chrome.webview exists in every document of the view; the bridge speaks only for the packaged top
    // document. The page script (page::pageWorldScript) sends its calls as document events and hears its
    // answers and events the same way.
    return R"JS((() => {
  'use strict';
  const wv = window.chrome && window.chrome.webview;
  if (!wv || window.top !== window || location.origin !== 'emberfield://app') return;
  const dispatch = document.dispatchEvent.bind(document);
  const post = wv.postMessage.bind(wv);
  document.addEventListener('emberfield-bridge-call', (e) => {
    if (typeof e.detail === 'string') post(e.detail);
  });
  wv.addEventListener('message', (e) => {
    const m = e.data;
    if (!m || (m.kind !== 'emberfield-bridge-reply' && m.kind !== 'emberfield-bridge-event')) return;
    if (typeof m.detail === 'string') dispatch(new CustomEvent(m.kind, { detail: m.detail }));
  });
})();
)JS";
}

PageHost::PageHost(WebView& view, PageHostSettings settings) : view_(view), settings_(std::move(settings)) {
    const EmbeddedFile* cspFile = settings_.findFile ? settings_.findFile("/csp.txt") : nullptr;
    csp_ = page::contentSecurityPolicy(cspFile ? cspFile->data : std::string_view());
}

Status PageHost::start() {
    WebViewEvents ev;
    // These handlers capture this, so the host must outlive the view's use of them.
    ev.webMessage = [this](std::string_view src, bool top, std::string_view json) { onWebMessage(src, top, json); };
    ev.navigationStarting = [this](std::string_view uri, bool top) { return onNavigationStarting(uri, top); };
    ev.newWindowRequested = [this](std::string_view uri) { onNewWindowRequested(uri); };
    ev.resourceRequested = [this](std::string_view uri) { return onResourceRequested(uri); };
    ev.processFailed = [](std::string_view what) { logf("shell: the web view's %s", std::string(what)); };
    view_.setEvents(std::move(ev));
    // A failure here or below returns before navigate, so the page is never loaded without its
    // files or its bridge.
    if (auto r = view_.addResourceFilter(std::string(page::kOrigin) + "/*"); !r) return r;
    if (auto r = view_.addDocumentScript(webViewTransportScript() + page::pageWorldScript(settings_.methodNames)); !r)
        return r;
    return view_.navigate(std::string(page::kStartUri));
}

WebResponse PageHost::onResourceRequested(std::string_view uri) const {
    // WebResponse::body is a view, so this text must live on after the return.
    static constexpr std::string_view kNotFound = "not found";
    WebResponse r;
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    const EmbeddedFile* f = nullptr;
    std::string file;
    if (page::isPackagedUri(uri)) {
        file = page::filePathFor(packagedPath(uri));
        // The policy is served as the header, never as a file of the page.
        if (file != "/csp.txt" && settings_.findFile) f = settings_.findFile(file);
    }
    if (!f) {
        r.status = 404;
        r.reason = "Not Found";
        r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
        r.body = kNotFound;
        return r;
    }
    r.reason = "OK";
    r.headers.emplace_back("Content-Type", page::mimeTypeFor(file));
    r.headers.emplace_back("Content-Security-Policy", csp_);
    r.body = f->data;
    return r;
}

bool PageHost::onNavigationStarting(std::string_view uri, bool topFrame) {
    if (page::isPackagedUri(uri)) return true;
    logf("shell: refused navigation%s to %s", topFrame ? "" : " of a frame", shorten(uri));
    return false;
}

void PageHost::onNewWindowRequested(std::string_view uri) {
    logf("shell: refused a new window to %s", shorten(uri));
}

// value is text in both cases: the result when ok, otherwise the reason for the failure. id
// repeats the call's own.
void PageHost::reply(long long id, bool ok, const std::string& value) {
    Json d = Json::object();
    d["id"] = id;
    d["ok"] = ok;
    d["value"] = value;
    (void)view_.postMessageJson(bridgeMessage("emberfield-bridge-reply", d));
}

void PageHost::emitEvent(std::string_view name, const Json& payload) {
    Json d = Json::object();
    d["name"] = std::string(name);
    // The payload is encoded here and again within the detail by bridgeMessage, so the page
    // decodes the detail first and then the payload in it.
    d["payload"] = json::dump(payload);
    (void)view_.postMessageJson(bridgeMessage("emberfield-bridge-event", d));
}

void PageHost::onWebMessage(std::string_view sourceUri, bool topFrame, std::string_view messageJson) {
    std::string current = view_.currentUri();
    // The message must come from the packaged top document, and the view must still show it: a document
    // that navigated away, or a frame of any origin, never reaches the App.
    if (!topFrame || !page::isPackagedUri(sourceUri) || !page::isPackagedUri(current)) {
        logf("shell: refused a bridge message from %s%s while showing %s", shorten(sourceUri),
             topFrame ? "" : " (a frame)", shorten(current));
        return;
    }
    // The page posts its call as a string.
    auto outer = json::parseWhole(messageJson);
    if (!outer || !outer->is_string()) return;
    auto call = page::parseBridgeCall(outer->get_ref<const std::string&>());
    // Text that cannot be read as a call is dropped without an answer, since there is no id to
    // answer to.
    if (!call) return;
    long long id = call->id;
    const std::string& kind = call->kind;
    const std::string& name = call->name;
    const Json& args = call->args;

    if (kind == "app") {
        if (!settings_.callApp) {
            reply(id, false, "no back end is bound");
            return;
        }
        // The answer may come after this method has returned, so the callback holds a copy of id,
        // not a reference into call.
        settings_.callApp(name, json::dump(args), [this, id](BridgeAnswer a) { reply(id, a.ok, a.value); });
        return;
    }
    if (kind == "shell") {
        shellCall(id, name, args);
        return;
    }
    reply(id, false, ef::sprintf("unknown bridge call kind %q", kind));
}

void PageHost::shellCall(long long id, const std::string& name, const Json& args) {
    auto num = [&](size_t i) { return page::windowCoordinate(args, i); };
    const WindowOps& w = settings_.window;
    if (name == "windowGetPosition") {
        auto [x, y] = w.position ? w.position() : std::pair<int, int>{0, 0};
        Json r = Json::object();
        r["x"] = x;
        r["y"] = y;
        reply(id, true, json::dump(r));
        return;
    }
    if (name == "windowSetPosition") {
        auto x = num(0), y = num(1);
        // Both numbers must be valid before the window moves, so a bad y never leaves x applied
        // alone.
        if (!x || !y) {
            reply(id, false, "windowSetPosition expects two numbers");
            return;
        }
        // A window operation that is not set is skipped and still answered as done.
        if (w.move) w.move(*x, *y);
        reply(id, true, "");
        return;
    }
    if (name == "windowMinimise") {
        if (w.minimise) w.minimise();
        reply(id, true, "");
        return;
    }
    if (name == "quit") {
        // Answered first, because the view may be gone once quit has run.
        reply(id, true, "");
        if (w.quit) w.quit();
        return;
    }
    if (name == "openURL") {
        // A missing or non-string argument becomes "" and meets the same check as any address.
        std::string url = args.is_array() && !args.empty() && args[0].is_string() ? args[0].get<std::string>() : "";
        if (!page::isOpenableUrl(url)) {
            reply(id, false,
                  ef::sprintf("refused to open %q: only http and https addresses open in the browser", shorten(url)));
            return;
        }
        // A missing openUrl becomes a failed Status, so both failures take the one path below.
        Status s = w.openUrl ? w.openUrl(url) : fail(Error("no browser is available"));
        if (!s) {
            reply(id, false, ef::sprintf("could not open %s: %s", shorten(url), s.error().message()));
            return;
        }
        reply(id, true, "");
        return;
    }
    reply(id, false, ef::sprintf("no shell call named %q", name));
}

}  // namespace ef::winshell
