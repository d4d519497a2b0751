/*
 * Shows a web page in a window through WebView2's COM interface and passes its events to the
 * program's callbacks. Creation is a chain: create loads the loader DLL, asks for an environment
 * with a custom scheme, then for a controller, and hands the finished view to a callback. The
 * steps fill one heap-allocated Parts, which the view ends up owning and which the event handlers
 * reach by raw pointer. Callers should install events, filters and document scripts before they
 * navigate, or the first page loads without them.
 */
#include "shell/win/web_view_webview2.h"

#include <objbase.h>
#include <shlwapi.h>

#include <atomic>
#include <cstdio>
#include <utility>

#include "WebView2.h"
#include "core/win32.h"
#include "shell/page_rules.h"

namespace ef::winshell {

namespace {

// An owned reference to a COM object.
template <class T>
class Ref {
public:
    Ref() = default;
    // Adopts without AddRef, which fits a fresh object from new, because its count already stands
    // at 1. A pointer that is only borrowed, such as a callback argument, must go through share,
    // or its owner's reference would be released here.
    explicit Ref(T* p) : p_(p) {}  // takes a reference the caller owns
    Ref(const Ref& o) : p_(o.p_) { if (p_) p_->AddRef(); }
    Ref& operator=(Ref o) { std::swap(p_, o.p_); return *this; }
    ~Ref() { if (p_) p_->Release(); }
    static Ref share(T* p) { if (p) p->AddRef(); return Ref(p); }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    // Drops the held reference before giving out the address, so an out-parameter call cannot
    // overwrite a pointer that still needs its Release. The callee stores a pointer it has already
    // counted, and this object then owns that count.
    T** put() { *this = Ref(); return &p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // The same object through another of its interfaces, or an empty reference.
    template <class U>
    Ref<U> as(const IID& iid) const {
        Ref<U> r;
        if (p_) p_->QueryInterface(iid, reinterpret_cast<void**>(r.put()));
        return r;
    }

private:
    T* p_ = nullptr;
};

// The common part of the small COM objects of this file: reference counting and QueryInterface for IUnknown
// and the one interface `I` (whose IID is `iid`).
template <class I, const IID& iid>
class ComObject : public I {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid)) {
            *out = static_cast<I*>(this);
            this->AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }

protected:
    virtual ~ComObject() = default;

private:
    std::atomic<ULONG> refs_{1};
};

// A completion or event handler: one Invoke, forwarded to a function.
template <class I, const IID& iid, class... A>
class Handler final : public ComObject<I, iid> {
public:
    explicit Handler(std::function<HRESULT(A...)> fn) : fn_(std::move(fn)) {}
    // An empty function counts as success, so a handler can be made from nullptr where a call
    // takes a completion object but the result is not needed, as addDocumentScript does.
    HRESULT STDMETHODCALLTYPE Invoke(A... a) override { return fn_ ? fn_(a...) : S_OK; }

private:
    std::function<HRESULT(A...)> fn_;
};

using EnvironmentDone = Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                                ICoreWebView2Environment*>;
using ControllerDone = Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                               IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                               ICoreWebView2Controller*>;
using MessageHandler = Handler<ICoreWebView2WebMessageReceivedEventHandler, IID_ICoreWebView2WebMessageReceivedEventHandler,
                               ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>;
using NavigationHandler = Handler<ICoreWebView2NavigationStartingEventHandler, IID_ICoreWebView2NavigationStartingEventHandler,
                                  ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>;
using NewWindowHandler = Handler<ICoreWebView2NewWindowRequestedEventHandler, IID_ICoreWebView2NewWindowRequestedEventHandler,
                                 ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>;
using ResourceHandler = Handler<ICoreWebView2WebResourceRequestedEventHandler,
                                IID_ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                                ICoreWebView2WebResourceRequestedEventArgs*>;
using ProcessFailedHandler = Handler<ICoreWebView2ProcessFailedEventHandler, IID_ICoreWebView2ProcessFailedEventHandler,
                                     ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>;
using ScriptAdded = Handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                            IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>;

// A text the view hands out (freed with CoTaskMemFree) as UTF-8.
std::string takeText(LPWSTR w) {
    if (!w) return {};
    std::string s = win32::fromWide(w);
    CoTaskMemFree(w);
    return s;
}

// Copies a text into memory that the COM caller frees with CoTaskMemFree, so a literal must not be
// returned in its place. The length includes the terminator: "emberfield" has 10 characters, so 11
// are allocated and copied. Null means that memory ran out, which the getters turn into
// E_OUTOFMEMORY.
LPWSTR copyForCaller(const wchar_t* s) {
    size_t n = wcslen(s) + 1;
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc(n * sizeof(wchar_t)));
    if (out) wmemcpy(out, s, n);
    return out;
}

// HRESULT is signed, and the cast prints its bit pattern: E_FAIL gives 0x80004005, which with its
// terminator takes 11 of the 16 characters. A success code with a null object also ends here and
// shows 0x00000000.
std::unexpected<Error> failed(std::string_view what, HRESULT hr) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(hr));
    return fail(Error(ef::sprintf("%s failed (%s)", what, code)));
}

// The "emberfield" scheme: secure (the page keeps its storage and its policy), with the authority "app", and
// no other origin may load from it.
class SchemeRegistration final
    : public ComObject<ICoreWebView2CustomSchemeRegistration, IID_ICoreWebView2CustomSchemeRegistration> {
public:
    HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) override {
        if (!name) return E_POINTER;
        *name = copyForCaller(L"emberfield");
        return *name ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* v) override { return v ? (*v = TRUE, S_OK) : E_POINTER; }
    HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
        if (!count || !origins) return E_POINTER;
        *count = 0;
        *origins = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32, LPCWSTR*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* v) override { return v ? (*v = TRUE, S_OK) : E_POINTER; }
    HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL) override { return S_OK; }
};

// The environment's options: defaults everywhere, and the scheme registration (options 4).
class EnvironmentOptions final
    : public ComObject<ICoreWebView2EnvironmentOptions, IID_ICoreWebView2EnvironmentOptions>,
      public ICoreWebView2EnvironmentOptions4 {
public:
    EnvironmentOptions() : scheme_(new SchemeRegistration) {}

    // Both bases derive from IUnknown, so the object has two different interface pointers. Only
    // options 4 is answered here; IUnknown goes to ComObject, which gives the first base's pointer
    // whichever interface was asked, as COM identity requires.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (out && IsEqualIID(riid, IID_ICoreWebView2EnvironmentOptions4)) {
            *out = static_cast<ICoreWebView2EnvironmentOptions4*>(this);
            AddRef();
            return S_OK;
        }
        return ComObject::QueryInterface(riid, out);
    }
    // These two override the AddRef and Release of both bases, so references taken through either
    // interface change the single count in ComObject.
    ULONG STDMETHODCALLTYPE AddRef() override { return ComObject::AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return ComObject::Release(); }

    HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* v) override { return empty(v); }
    HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* v) override { return empty(v); }
    HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* v) override {
        if (!v) return E_POINTER;
        *v = copyForCaller(L"101.0.1210.39");
        return *v ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* v) override {
        return v ? (*v = FALSE, S_OK) : E_POINTER;
    }
    HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return S_OK; }

    // The caller frees the array with CoTaskMemFree and releases its one element, which is why the
    // element gets a reference of its own beside the one scheme_ keeps. The outputs are written
    // only after the allocation has succeeded.
    HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(UINT32* count,
                                                           ICoreWebView2CustomSchemeRegistration*** out) override {
        if (!count || !out) return E_POINTER;
        auto** list = static_cast<ICoreWebView2CustomSchemeRegistration**>(
            CoTaskMemAlloc(sizeof(ICoreWebView2CustomSchemeRegistration*)));
        if (!list) return E_OUTOFMEMORY;
        list[0] = scheme_.get();
        list[0]->AddRef();
        *count = 1;
        *out = list;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetCustomSchemeRegistrations(UINT32, ICoreWebView2CustomSchemeRegistration**) override {
        return S_OK;
    }

private:
    static HRESULT empty(LPWSTR* v) {
        if (!v) return E_POINTER;
        *v = copyForCaller(L"");
        return *v ? S_OK : E_OUTOFMEMORY;
    }
    Ref<SchemeRegistration> scheme_;
};

using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                     ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

}  // namespace

// Members are destroyed in reverse order: the events first, then the view, the controller and last
// the environment that made them. The struct keeps its address when the owning pointer moves, and
// the handlers set up in setEvents depend on that.
struct WebView2View::Parts {
    Ref<ICoreWebView2Environment> environment;
    Ref<ICoreWebView2Controller> controller;
    Ref<ICoreWebView2> view;
    WebViewEvents events;
};

WebView2View::WebView2View(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

WebView2View::~WebView2View() {
    // Close shuts the browser side down while the references are still held; releasing them alone
    // would leave that to whoever drops the last one.
    if (parts_ && parts_->controller) parts_->controller->Close();
}

// Reports through done, not through a return value. A failure at the loader or at the first call
// reaches done before create returns, so the caller must be ready for that; otherwise done runs
// later, from a completion handler that needs this thread's message loop.
void WebView2View::create(HWND parent, const std::string& userDataFolder, const std::string& loaderPath,
                          std::function<void(Result<std::unique_ptr<WebView2View>>)> done) {
    auto loaderW = win32::toWide(loaderPath);
    auto dataW = win32::toWide(userDataFolder);
    HMODULE loader = loaderW ? LoadLibraryExW(loaderW->c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH) : nullptr;
    auto createEnv = loader ? reinterpret_cast<CreateEnvironmentFn>(reinterpret_cast<void*>(
                                  GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")))
                            : nullptr;
    if (!createEnv || !dataW) {
        done(fail(Error(ef::sprintf("the web view's loader %s could not be used", loaderPath))));
        return;
    }
    // std::function needs copyable lambdas, and a lambda that holds a unique_ptr is not copyable.
    // The shared pointer lets both handlers hold the same unique_ptr until the last step moves
    // Parts out of it.
    auto parts = std::make_shared<std::unique_ptr<Parts>>(std::make_unique<Parts>());
    auto onController = [parts, done](HRESULT hr, ICoreWebView2Controller* controller) -> HRESULT {
        if (FAILED(hr) || !controller) {
            done(failed("creating the web view", hr));
            return S_OK;
        }
        Parts& p = **parts;
        p.controller = Ref<ICoreWebView2Controller>::share(controller);
        if (HRESULT h = controller->get_CoreWebView2(p.view.put()); FAILED(h) || !p.view) {
            done(failed("reaching the web view", h));
            return S_OK;
        }
        // Nothing of a browser: no developer tools, menus, status bar, zoom, browser keys, autofill or host
        // objects; script and web messages on.
        Ref<ICoreWebView2Settings> s;
        // Settings take effect at the next navigation, so they are made before done hands out the
        // view. They are best effort: a put that fails does not fail the creation.
        if (SUCCEEDED(p.view->get_Settings(s.put())) && s) {
            s->put_IsScriptEnabled(TRUE);
            s->put_IsWebMessageEnabled(TRUE);
            s->put_AreDevToolsEnabled(FALSE);
            s->put_AreDefaultContextMenusEnabled(FALSE);
            s->put_IsStatusBarEnabled(FALSE);
            s->put_IsZoomControlEnabled(FALSE);
            s->put_AreHostObjectsAllowed(FALSE);
            s->put_AreDefaultScriptDialogsEnabled(TRUE);
            // Later groups of settings have interfaces of their own. With a runtime that does not
            // know them, as gives an empty reference and these settings are skipped.
            if (auto s3 = s.as<ICoreWebView2Settings3>(IID_ICoreWebView2Settings3)) s3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
            if (auto s4 = s.as<ICoreWebView2Settings4>(IID_ICoreWebView2Settings4)) {
                s4->put_IsPasswordAutosaveEnabled(FALSE);
                s4->put_IsGeneralAutofillEnabled(FALSE);
            }
        }
        done(std::unique_ptr<WebView2View>(new WebView2View(std::move(*parts))));
        return S_OK;
    };
    auto onEnvironment = [parts, parent, done, onController](HRESULT hr, ICoreWebView2Environment* env) -> HRESULT {
        if (FAILED(hr) || !env) {
            done(failed("creating the web view's environment", hr));
            return S_OK;
        }
        (*parts)->environment = Ref<ICoreWebView2Environment>::share(env);
        Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> h(new ControllerDone(onController));
        if (HRESULT c = env->CreateCoreWebView2Controller(parent, h.get()); FAILED(c)) done(failed("creating the web view", c));
        return S_OK;
    };
    Ref<ICoreWebView2EnvironmentOptions> options(new EnvironmentOptions);
    Ref<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> h(new EnvironmentDone(onEnvironment));
    // The null first argument selects the installed WebView2 runtime instead of a fixed folder.
    // The local references to options and h end with this function.
    if (HRESULT hr = createEnv(nullptr, dataW->c_str(), options.get(), h.get()); FAILED(hr))
        done(failed("creating the web view's environment", hr));
}

void WebView2View::setBounds(const RECT& bounds) {
    if (parts_->controller) parts_->controller->put_Bounds(bounds);
}

// Meant to be called once: a call adds a full set of handlers and removes none, so after a second
// one an event would reach the new callbacks twice. The handlers read p->events when they run, so
// p, the Parts owned by this view, must outlive them.
void WebView2View::setEvents(WebViewEvents events) {
    Parts* p = parts_.get();
    p->events = std::move(events);
    EventRegistrationToken token{};
    // Messages of the top document only: frames speak to CoreWebView2Frame, which gets no handler, so a
    // frame's message never arrives here.
    Ref<ICoreWebView2WebMessageReceivedEventHandler> msg(new MessageHandler(
        [p](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* a) -> HRESULT {
            LPWSTR src = nullptr, json = nullptr;
            a->get_Source(&src);
            a->get_WebMessageAsJson(&json);
            std::string source = takeText(src), text = takeText(json);
            // The message is JSON text, so a page that posts the string hi delivers "hi" with its
            // quotes. The source is the address of the posting document, so the callback can judge
            // the sender.
            if (p->events.webMessage) p->events.webMessage(source, true, text);
            return S_OK;
        }));
    p->view->add_WebMessageReceived(msg.get(), &token);
    auto navigation = [p](bool top, ICoreWebView2NavigationStartingEventArgs* a) -> HRESULT {
        LPWSTR uri = nullptr;
        a->get_Uri(&uri);
        std::string u = takeText(uri);
        // Denies by default: without a callback, or when it returns false, the navigation is
        // cancelled. The same rule serves both events below, with top telling the page's own
        // navigation from that of a frame.
        bool allow = p->events.navigationStarting && p->events.navigationStarting(u, top);
        if (!allow) a->put_Cancel(TRUE);
        return S_OK;
    };
    Ref<ICoreWebView2NavigationStartingEventHandler> nav(new NavigationHandler(
        [navigation](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* a) { return navigation(true, a); }));
    p->view->add_NavigationStarting(nav.get(), &token);
    Ref<ICoreWebView2NavigationStartingEventHandler> frameNav(new NavigationHandler(
        [navigation](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* a) { return navigation(false, a); }));
    p->view->add_FrameNavigationStarting(frameNav.get(), &token);
    Ref<ICoreWebView2NewWindowRequestedEventHandler> win(new NewWindowHandler(
        [p](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* a) -> HRESULT {
            // Handled with no window: the view opens none.
            a->put_Handled(TRUE);
            LPWSTR uri = nullptr;
            a->get_Uri(&uri);
            std::string u = takeText(uri);
            if (p->events.newWindowRequested) p->events.newWindowRequested(u);
            return S_OK;
        }));
    p->view->add_NewWindowRequested(win.get(), &token);
    Ref<ICoreWebView2WebResourceRequestedEventHandler> res(new ResourceHandler(
        [p](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* a) -> HRESULT {
            Ref<ICoreWebView2WebResourceRequest> req;
            // Returning S_OK without a response lets WebView2 load the request in its usual way;
            // the same happens below when a text cannot be converted.
            if (FAILED(a->get_Request(req.put())) || !req || !p->events.resourceRequested) return S_OK;
            LPWSTR uri = nullptr;
            req->get_Uri(&uri);
            WebResponse r = p->events.resourceRequested(takeText(uri));
            std::string headers;
            // Lines are joined by CR LF with none after the last: the pairs A, 1 and B, 2 become
            // "A: 1", a line break and "B: 2".
            for (const auto& [k, v] : r.headers) headers += (headers.empty() ? "" : "\r\n") + k + ": " + v;
            auto reasonW = win32::toWide(r.reason);
            auto headersW = win32::toWide(headers);
            if (!reasonW || !headersW) return S_OK;
            // A read-only stream over a copy of the bytes.
            Ref<IStream> body(SHCreateMemStream(reinterpret_cast<const BYTE*>(r.body.data()), static_cast<UINT>(r.body.size())));
            Ref<ICoreWebView2WebResourceResponse> response;
            if (SUCCEEDED(p->environment->CreateWebResourceResponse(body.get(), r.status, reasonW->c_str(),
                                                                     headersW->c_str(), response.put())))
                a->put_Response(response.get());
            return S_OK;
        }));
    p->view->add_WebResourceRequested(res.get(), &token);
    Ref<ICoreWebView2ProcessFailedEventHandler> crash(new ProcessFailedHandler(
        [p](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* a) -> HRESULT {
            COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
            a->get_ProcessFailedKind(&kind);
            const char* what = kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED ? "browser process ended"
                               : kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED ? "renderer process ended"
                               : kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE
                                   ? "renderer stopped responding"
                                   : "helper process failed";
            if (p->events.processFailed) p->events.processFailed(what);
            return S_OK;
        }));
    p->view->add_ProcessFailed(crash.get(), &token);
}

// The resourceRequested callback hears only of addresses that match a pattern added here; without
// one it stays idle. A pattern may use the wildcards * and ?, and patterns add up over several
// calls.
Status WebView2View::addResourceFilter(const std::string& uriPattern) {
    auto w = win32::toWide(uriPattern);
    if (!w) return fail(w.error());
    HRESULT hr = parts_->view->AddWebResourceRequestedFilter(w->c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    if (FAILED(hr)) return failed("adding the resource filter", hr);
    return {};
}

// WebView2 runs the script in new documents before the page's own scripts; the document already
// shown is not affected. Registration finishes asynchronously with a handler that does nothing, so
// the Status covers only the conversion and the start of the call.
Status WebView2View::addDocumentScript(const std::string& script) {
    auto w = win32::toWide(script);
    if (!w) return fail(w.error());
    Ref<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> h(new ScriptAdded(nullptr));
    HRESULT hr = parts_->view->AddScriptToExecuteOnDocumentCreated(w->c_str(), h.get());
    if (FAILED(hr)) return failed("adding the page script", hr);
    return {};
}

// Success means that the navigation was started, not that the page loaded. It still passes through
// the NavigationStarting handler, so the callback given to setEvents can cancel it.
Status WebView2View::navigate(const std::string& uri) {
    auto w = win32::toWide(uri);
    if (!w) return fail(w.error());
    HRESULT hr = parts_->view->Navigate(w->c_str());
    if (FAILED(hr)) return failed("navigating", hr);
    return {};
}

std::string WebView2View::currentUri() const {
    LPWSTR src = nullptr;
    if (FAILED(parts_->view->get_Source(&src))) return {};
    return takeText(src);
}

// The text must be valid JSON, or WebView2 refuses the call and the error is returned. The page
// receives the parsed value in a message event of window.chrome.webview.
Status WebView2View::postMessageJson(const std::string& json) {
    auto w = win32::toWide(json);
    if (!w) return fail(w.error());
    HRESULT hr = parts_->view->PostWebMessageAsJson(w->c_str());
    if (FAILED(hr)) return failed("posting a message to the page", hr);
    return {};
}

}  // namespace ef::winshell
