// The Linux shell: a GTK 3 window holding one WebKitGTK view of the packaged page, served from the
// executable on the "emberfield" scheme, with the bridge between the page and the App.
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "app/app.h"
#include "app/bridge.h"
#include "build_settings.h"
#include "content/documents.h"
#include "core/file.h"
#include "core/fsutil.h"
#include "core/json_rules.h"
#include "core/log.h"
#include "core/paths.h"
#include "platform/platform.h"
#include "shell/embedded.h"
#include "shell/gtk/ui_thread.h"
#include "shell/gtk/web_view_setup.h"
#include "shell/page_rules.h"
#include "shell/shell.h"
#include "shell/single_instance.h"

namespace ef {

namespace gtkshell {

namespace {
// Set by runShell once GTK is initialised. Until then onUiThread() answers false on every thread,
// the main one included.
GThread* g_uiThread = nullptr;

// Runs the queued function once and leaves it allocated. GLib calls freeQueued when it drops the
// source, so the function is deleted in one place only.
gboolean runQueued(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}
void freeQueued(gpointer data) { delete static_cast<std::function<void()>*>(data); }
}  // namespace

bool onUiThread() { return g_uiThread != nullptr && g_thread_self() == g_uiThread; }

// On the UI thread fn runs before this returns, so the caller sees its effects at once. From
// another thread a heap copy goes to the default main context and the caller does not wait, so
// whatever fn captures must outlive the calling function.
void onUi(std::function<void()> fn) {
    if (onUiThread()) {
        fn();
        return;
    }
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, runQueued, new std::function<void()>(std::move(fn)),
                               freeQueued);
}

}  // namespace gtkshell

namespace {

using gtkshell::onUi;

// Test hooks: one line added to a file the test reads (best effort).
void appendLine(const std::string& path, const std::string& line) {
    if (auto f = fs::File::open(path, fs::OpenMode::Append, 0644)) (void)f->write(line + "\n");
}

// Keeps long addresses from flooding the log and the error messages. The limit counts bytes: 200
// pass unchanged, 201 become the first 200 and an ellipsis.
std::string shorten(std::string_view s) {
    if (s.size() <= 200) return std::string(s);
    return std::string(s.substr(0, 200)) + "…";
}

// Everything the UI thread owns; created once by runShell.
struct GtkShell {
    // Borrowed from the caller of runShell, which has to keep the settings alive for as long as
    // the shell handles events.
    const ShellSettings* settings = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // The policy sent with each packaged file. It has to be final before the first load, because
    // the start page is served with it.
    std::string csp;
    // True from just before the first load until quit() or the end of the main loop. Late events
    // and answers test it and are dropped once it is false.
    std::atomic<bool> running{false};
    // Test-only hooks (demo builds): where the page's test messages go, and where opened URLs are noted.
    std::string testStatePath;
    std::string testOpenedUrlsPath;
    // The page's files that name the content origin, as served when the tests moved it to another port.
    std::map<std::string, std::string, std::less<>> movedFiles;

    // The script runs in the bridge's own script world, apart from the page's scripts. No callback
    // is passed, so an error inside the script is not reported back to this code.
    void runInBridgeWorld(const std::string& script) {
        if (!view) return;
        webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                            std::string(page::kBridgeWorld).c_str(), nullptr, nullptr, nullptr,
                                            nullptr);
    }
    void reply(long long id, bool ok, const std::string& value) { runInBridgeWorld(page::deliverReplyScript(id, ok, value)); }

    // Brings the window back whether it is minimised, hidden or behind others. A request that
    // comes before the window exists is dropped, not remembered.
    void present() {
        if (!window) return;
        if constexpr (build::kTestHooks) {
            if (!testStatePath.empty()) appendLine(testStatePath, "{\"shown\":true}");
        }
        gtk_window_deiconify(GTK_WINDOW(window));
        gtk_widget_show(window);
        gtk_window_present(GTK_WINDOW(window));
    }
    void quit() {
        // The exchange lets only the first request through, so closing the window while a quit
        // from the page is pending does not call gtk_main_quit twice.
        if (running.exchange(false)) gtk_main_quit();
    }
};

// Null until runShell sets it and never cleared afterwards. It points at a static object, so work
// that arrives after the main loop has ended still finds a valid shell.
GtkShell* g_shell = nullptr;

// The back end's handle on the shell, meant to be called from its own threads. Each method passes
// its work through onUi; pickDirectory is the one that waits for a result, the others return
// without knowing whether anything happened.
class GtkShellContext : public ShellContext {
public:
    void emitEvent(std::string_view name, const Json& payload) override {
        // The payload is turned into text here, on the calling thread, because the reference may
        // be gone by the time the queued function runs.
        std::string script = page::deliverEventScript(name, json::dump(payload));
        onUi([script] {
            if (g_shell && g_shell->running) g_shell->runInBridgeWorld(script);
        });
    }
    void showWindow() override {
        onUi([] {
            if (g_shell) g_shell->present();
        });
    }
    void quit() override {
        onUi([] {
            if (g_shell) g_shell->quit();
        });
    }
    // Called from another thread, this blocks until the user closes the dialog. The caller must
    // therefore not hold anything the UI thread needs meanwhile.
    Result<std::string> pickDirectory(const std::string& startDir) override {
        if (gtkshell::onUiThread()) return pickOnUi(startDir);
        // A std::function must be copyable and a promise is not, so the promise is shared through
        // a pointer. That also keeps it alive until the dialog has answered.
        auto done = std::make_shared<std::promise<Result<std::string>>>();
        auto answer = done->get_future();
        onUi([done, startDir] { done->set_value(pickOnUi(startDir)); });
        return answer.get();
    }

private:
    // Cancelling is not an error: it gives a successful result holding an empty string, which
    // callers have to tell apart from a chosen folder.
    static Result<std::string> pickOnUi(const std::string& startDir) {
        if (!g_shell || !g_shell->window) return fail(Error("the launcher window is not open"));
        GtkFileChooserNative* dlg = gtk_file_chooser_native_new(nullptr, GTK_WINDOW(g_shell->window),
                                                                GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
        GtkFileChooser* fc = GTK_FILE_CHOOSER(dlg);
        gtk_file_chooser_set_create_folders(fc, TRUE);
        gtk_file_chooser_set_show_hidden(fc, FALSE);
        // The result is handed on as a file system path, so places without a local path are left
        // out of the choice.
        gtk_file_chooser_set_local_only(fc, TRUE);
        if (!startDir.empty()) gtk_file_chooser_set_current_folder(fc, startDir.c_str());
        std::string chosen;
        // This runs a nested main loop: bridge messages, events and a quit request can be handled
        // while the dialog is open.
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
            // GTK hands over ownership of the returned name, hence the copy and the g_free.
            if (char* f = gtk_file_chooser_get_filename(fc)) {
                chosen = f;
                g_free(f);
            }
        }
        g_object_unref(dlg);
        return chosen;
    }
};

// --- The packaged page on the "emberfield" scheme ---

void finishNotFound(WebKitURISchemeRequest* req, const std::string& what) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", what.c_str());
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
}

// Answers one request for a packaged file: the address must be on the packaged origin, its path is
// mapped to a file name, and the embedded bytes go out with their type and the policy. It reads
// g_shell directly, so the shell must be set up before a view loads anything.
void onSchemeRequest(WebKitURISchemeRequest* req, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(req);
    if (!uri || !page::isPackagedUri(uri)) {
        finishNotFound(req, uri ? uri : "");
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(req);
    std::string file = page::filePathFor(path ? path : "/");
    // The policy text is embedded beside the page's files but is input for runShell, so the page
    // gets "not found" for it.
    const EmbeddedFile* f = file == "/csp.txt" ? nullptr : findPageFile(file);
    if (!f) {
        finishNotFound(req, file);
        return;
    }
    std::string_view data = f->data;
    if constexpr (build::kTestHooks) {
        // A moved file takes the place of the embedded one under the same path. The stream reads
        // these bytes without a copy, so movedFiles must not change once loading has begun.
        if (auto moved = g_shell->movedFiles.find(file); moved != g_shell->movedFiles.end()) data = moved->second;
    }
    // The data lives in the executable (or in the shell) for the life of the process: no copy, nothing to free.
    GInputStream* stream = g_memory_input_stream_new_from_data(data.data(), static_cast<gssize>(data.size()), nullptr);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(data.size()));
    webkit_uri_scheme_response_set_status(resp, 200, "OK");
    std::string mime = page::mimeTypeFor(file);
    webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", g_shell->csp.c_str());
    // Makes the web view hold to the declared type instead of guessing one from the content.
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(req, resp);
    // The request keeps its own references to what it still needs; these two calls give up the
    // ones created here.
    g_object_unref(resp);
    g_object_unref(stream);
}

// The view never leaves the packaged origin, in any frame, and never opens a window.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    // Other decisions, such as the one on a response, return FALSE and are left to WebKit's
    // default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    // Both conditions matter: a new window is refused even for a packaged address, and so is a
    // navigation whose address is missing.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && page::isPackagedUri(uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    logf("shell: refused %s to %s", type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? "a new window" : "navigation",
         shorten(uri ? uri : ""));
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// Returning no view denies a script's request for a window, behind the refusal already made in
// onDecidePolicy.
GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
    logf("shell: the web process ended (%s)",
         reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
         : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "over its memory limit"
                                                              : "terminated");
}

gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
    // A refused navigation reports itself as a cancelled load: the refusal is logged already.
    if (!g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
        logf("shell: could not load %s: %s", shorten(uri ? uri : ""), error ? error->message : "unknown error");
    // FALSE lets WebKit carry on with its own handling of the failure; this handler only adds the
    // log line.
    return FALSE;
}

// --- The bridge ---

Json shellCall(long long id, const std::string& name, const Json& args, bool& ok, bool& deferQuit) {
    // Each branch that fails clears ok and returns its message as a plain string; the branches
    // that succeed return the result or null. onBridgeMessage picks the form of the reply from
    // this flag.
    ok = true;
    auto num = [&](size_t i) { return page::windowCoordinate(args, i); };
    (void)id;
    GtkWindow* win = GTK_WINDOW(g_shell->window);
    if (name == "windowGetPosition") {
        int x = 0, y = 0;
        gtk_window_get_position(win, &x, &y);
        Json r = Json::object();
        r["x"] = x;
        r["y"] = y;
        return r;
    }
    if (name == "windowSetPosition") {
        auto x = num(0), y = num(1);
        // This asks whether a coordinate was given, not whether it is zero, so a move to 0, 0 goes
        // through.
        if (!x || !y) {
            ok = false;
            return "windowSetPosition expects two numbers";
        }
        gtk_window_move(win, *x, *y);
        return nullptr;
    }
    if (name == "windowMinimise") {
        gtk_window_iconify(win);
        return nullptr;
    }
    if (name == "quit") {
        // Quitting here would stop the main loop before the page has its reply, so the caller is
        // only told to quit later.
        deferQuit = true;
        return nullptr;
    }
    if (name == "openURL") {
        // A missing argument or one of another type becomes an empty string, since reading it as a
        // string directly would throw.
        std::string url = args.is_array() && !args.empty() && args[0].is_string() ? args[0].get<std::string>() : "";
        // The check comes before the test hook and the launch alike. The desktop would otherwise
        // pass any scheme to whichever application is registered for it.
        if (!page::isOpenableUrl(url)) {
            ok = false;
            return ef::sprintf("refused to open %q: only http and https addresses open in the browser", shorten(url));
        }
        if constexpr (build::kTestHooks) {
            // A noted address counts as opened: the page gets a success and no browser starts.
            if (!g_shell->testOpenedUrlsPath.empty()) {
                appendLine(g_shell->testOpenedUrlsPath, url);
                return nullptr;
            }
        }
        GError* err = nullptr;
        if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
            ok = false;
            // The message is built before the error is freed, because it reads the text the error
            // owns.
            std::string msg = ef::sprintf("could not open %s: %s", shorten(url), err ? err->message : "unknown error");
            if (err) g_error_free(err);
            return msg;
        }
        return nullptr;
    }
    ok = false;
    return ef::sprintf("no shell call named %q", name);
}

// Receives each call the page makes. After the origin check and the parse, kind "app" goes to the
// bound back end on a thread of its own, and kind "shell" is handled right here on the UI thread.
// Any other kind is answered with an error, so the page is not left waiting.
void onBridgeMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    if (!g_shell || !g_shell->view) return;
    // Belt and braces: the handler lives in a world injected only into the packaged top frame.
    const char* current = webkit_web_view_get_uri(g_shell->view);
    if (!current || !page::isPackagedUri(current)) {
        logf("shell: refused a bridge message while showing %s", shorten(current ? current : ""));
        return;
    }
    JSCValue* v = webkit_javascript_result_get_js_value(result);
    if (!v || !jsc_value_is_string(v)) return;
    char* raw = jsc_value_to_string(v);
    std::string text = raw ? raw : "";
    g_free(raw);
    auto call = page::parseBridgeCall(text);
    // Without a parsed call there is no id to answer to, so such a message is dropped silently.
    if (!call) return;
    long long id = call->id;
    const std::string& kind = call->kind;
    const std::string& name = call->name;
    const Json& args = call->args;

    if (kind == "app") {
        const Bridge* bridge = g_shell->settings->bridge;
        if (!bridge) {
            g_shell->reply(id, false, "no back end is bound");
            return;
        }
        // The new thread outlives this handler and its parsed call, so it gets copies: the
        // arguments travel as JSON text, the form in which bridge->call takes them.
        std::string argsText = json::dump(args);
        // Each bound call runs on a task of its own; its answer goes back on the UI thread.
        std::thread([bridge, id, name, argsText] {
            // A slow method holds up only this thread, not the window. Calls may overlap and
            // finish in a different order than they were made; the id ties each answer to its
            // call.
            BridgeAnswer a = bridge->call(name, argsText);
            onUi([id, a] {
                if (g_shell && g_shell->running) g_shell->reply(id, a.ok, a.value);
            });
        }).detach();
        return;
    }
    if (kind == "shell") {
        bool ok = true, deferQuit = false;
        // shellCall uses GTK directly, which is why it is not moved to a thread as the back end's
        // calls are.
        Json r = shellCall(id, name, args, ok, deferQuit);
        // A null result is sent as an empty string and other results as JSON, so a position
        // arrives as {"x":10,"y":20}. A failure sends its message as bare text, without JSON
        // quotes.
        if (ok)
            g_shell->reply(id, true, r.is_null() ? std::string() : json::dump(r));
        else
            g_shell->reply(id, false, r.is_string() ? r.get<std::string>() : json::dump(r));
        // The quit waits for the main loop to become idle, which lets this handler return and the
        // reply be handed over first.
        if (deferQuit)
            g_idle_add(
                [](gpointer) -> gboolean {
                    if (g_shell) g_shell->quit();
                    return G_SOURCE_REMOVE;
                },
                nullptr);
        return;
    }
    g_shell->reply(id, false, ef::sprintf("unknown bridge call kind %q", kind));
}

// --- Test-only hooks (builds with kTestHooks) ---

void onTestMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    if (!g_shell) return;
    JSCValue* v = webkit_javascript_result_get_js_value(result);
    if (!v || !jsc_value_is_string(v)) return;
    char* raw = jsc_value_to_string(v);
    std::string text = raw ? raw : "";
    g_free(raw);
    // The prefix is five characters long with its space, and the rest must be a JSON object with
    // "name" and "payload". A missing payload is sent as null, and a line that does not parse is
    // dropped without reaching the state file.
    if (text.rfind("emit ", 0) == 0) {
        // Sends an event through the stored shell context from a task of its own, as the back end does.
        auto m = json::parseWhole(text.substr(5));
        if (m && m->is_object() && g_shell->settings->app) {
            App* app = g_shell->settings->app;
            std::string name;
            (void)json::readString(*m, "name", name);
            Json payload = json::field(*m, "payload") ? *json::field(*m, "payload") : Json(nullptr);
            std::thread([app, name, payload] {
                if (auto s = app->shell()) s->emitEvent(name, payload);
            }).detach();
        }
        return;
    }
    if (!g_shell->testStatePath.empty()) appendLine(g_shell->testStatePath, text);
}

std::string readFile(const std::string& path) { return fs::readFile(path).value_or(std::string()); }

// Unset and empty variables look the same to the callers. The test is needed because a string
// cannot be built from the null that getenv returns.
std::string envOr(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// When the test creates its quit file, the page hears "emberfield-test-quit" and quits through the bridge.
gboolean checkTestQuitFile(gpointer data) {
    // The timer never stops itself, so the path allocated in addTestHooks is needed for the rest
    // of the process. While the file exists, the event is sent again on every tick of 100 ms.
    auto* path = static_cast<std::string*>(data);
    if (!g_shell || !g_shell->view || !fs::exists(*path)) return G_SOURCE_CONTINUE;
    const char* js = "window.dispatchEvent(new Event('emberfield-test-quit'));";
    webkit_web_view_evaluate_javascript(g_shell->view, js, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    return G_SOURCE_CONTINUE;
}

void addTestHooks(WebKitUserContentManager* ucm) {
    if constexpr (!build::kTestHooks) return;
    if (std::string quitFile = envOr("EF_TEST_QUIT_FILE"); !quitFile.empty())
        g_timeout_add(100, checkTestQuitFile, new std::string(quitFile));
    g_shell->testStatePath = envOr("EF_TEST_STATE");
    g_shell->testOpenedUrlsPath = envOr("EF_TEST_OPENED_URLS");
    if (!g_shell->testStatePath.empty()) {
        // The signal is connected before the handler is registered, so that no message can arrive
        // without a receiver.
        g_signal_connect(ucm, "script-message-received::efTest", G_CALLBACK(onTestMessage), nullptr);
        webkit_user_content_manager_register_script_message_handler(ucm, "efTest");
    }
    std::string scriptPath = envOr("EF_TEST_SCRIPT");
    if (!scriptPath.empty()) {
        std::string src = readFile(scriptPath);
        WebKitUserScript* s = webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, s);
        webkit_user_script_unref(s);
    }
}

// Encodes the 32 raw digest bytes, not their hexadecimal form, because a content security policy
// expects its hashes that way. The result is 44 characters long.
std::string sha256Base64(std::string_view text) {
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(sum, reinterpret_cast<const guchar*>(text.data()), static_cast<gssize>(text.size()));
    guint8 digest[32];
    gsize length = sizeof digest;
    g_checksum_get_digest(sum, digest, &length);
    g_checksum_free(sum);
    gchar* b64 = g_base64_encode(digest, length);
    std::string out(b64);
    g_free(b64);
    return out;
}

// The tests serve the content origin on a port of their own (EF_TEST_CONTENT_PORT): the page, which has the
// origin built in, is served naming the moved one, and its policy lets the page reach it and still admits the
// start page's inline script by the hash of its text as served.
void moveContentOrigin(GtkShell& shell) {
    if constexpr (!build::kTestHooks) return;
    const std::string from(build::kContentOrigin), to = contentOrigin();
    if (to == from) return;
    for (const EmbeddedFile& f : pageFiles()) {
        std::string mime = page::mimeTypeFor(f.path);
        bool text = mime.rfind("text/", 0) == 0 || mime == "application/json";
        // Only textual files that name the origin are rewritten and stored. Others, such as
        // pictures, keep being served from the embedded bytes.
        if (text && f.data.find(from) != std::string_view::npos)
            shell.movedFiles.emplace(std::string(f.path), page::replaceAll(f.data, from, to));
    }
    shell.csp = page::replaceAll(shell.csp, from, to);
    const EmbeddedFile* index = findPageFile("/index.html");
    auto moved = shell.movedFiles.find("/index.html");
    if (index && moved != shell.movedFiles.end()) {
        auto before = page::inlineScriptText(index->data), after = page::inlineScriptText(moved->second);
        // Naming the new origin can change the inline script's text and so its hash. The old hash
        // in the policy is replaced by the new one, otherwise the web view would refuse to run the
        // script.
        if (before && after)
            shell.csp = page::replaceAll(shell.csp, "'sha256-" + sha256Base64(*before) + "'",
                                         "'sha256-" + sha256Base64(*after) + "'");
    }
    logf("shell: the content origin is %s for this run", to);
}

// --- Window and view ---

// Demo builds only: the page's own requests (sign-in, wallpapers, news pictures) go to the local demo service,
// whose certificate comes from a local CA that the web view does not know. Release builds carry no certificate.
void allowDemoCertificate(WebKitWebContext* ctx) {
    if (build::kWebviewTrustedCertPem.empty()) return;
    std::string pem(build::kWebviewTrustedCertPem);
    GError* err = nullptr;
    GTlsCertificate* cert = g_tls_certificate_new_from_pem(pem.c_str(), -1, &err);
    if (!cert) {
        logf("shell: the demo certificate does not parse: %s", err ? err->message : "unknown error");
        if (err) g_error_free(err);
        return;
    }
    for (std::string_view origin : {build::kContentOrigin, build::kRegisterApiOrigin}) {
        std::string host(origin.substr(origin.find("://") == std::string_view::npos ? 0 : origin.find("://") + 3));
        host = host.substr(0, host.find_first_of(":/"));
        // The exception is made per host, so every other host still goes through the normal
        // certificate check.
        if (!host.empty()) webkit_web_context_allow_tls_certificate_for_host(ctx, cert, host.c_str());
    }
    g_object_unref(cert);
}

WebKitWebContext* makeWebContext() {
    std::string folder;
    if (auto cfg = platform::appConfigDir())
        folder = winpath::join({*cfg, "webview"});
    else
        logf("shell: no configuration folder; the page's local storage lasts only until quit");
    WebKitWebContext* ctx = webview::newContext(folder);
    // The scheme has to be registered on the context before a view loads the start address, which
    // lies on it.
    webkit_web_context_register_uri_scheme(ctx, std::string(page::kScheme).c_str(), onSchemeRequest, nullptr, nullptr);
    allowDemoCertificate(ctx);
    return ctx;
}

// The icon is optional: if the picture cannot be decoded, the window simply opens without it.
void setWindowIcon(GtkWindow* w) {
    std::string_view png = appIconPng256();
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        // The loader owns the picture, and the window takes a reference of its own, so the loader
        // can be released below.
        if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(w, pb);
    }
    g_object_unref(loader);
}

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer) {
    if (g_shell) g_shell->quit();
    // TRUE stops GTK from destroying the window, so the window and view pointers in the shell stay
    // valid while the main loop winds down.
    return TRUE;
}

gboolean onSecondStart(gint fd, GIOCondition, gpointer data) {
    (void)fd;
    auto* lock = static_cast<InstanceLock*>(data);
    // One wake-up may stand for several waiting starts, so all of them are accepted before
    // returning to the main loop.
    while (auto h = lock->acceptOne()) {
        if (g_shell && g_shell->settings->singleInstance && g_shell->settings->singleInstance->onSecondInstance)
            g_shell->settings->singleInstance->onSecondInstance(h->args, h->workingDir);
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

// Runs the whole life of the shell and returns when the main loop ends, or at once when another
// instance has taken over the start; both count as success. The order matters: lock, display,
// policy, context and scripts, view, first load, window, and last the back end's start-up.
Status runShell(const ShellSettings& settings) {
    // The lock comes first: a later start hands over without touching the display.
    static InstanceLock lock;
    if (settings.singleInstance) {
        std::string folder = InstanceLock::defaultFolder();
        auto first = lock.acquire(folder, settings.singleInstance->uniqueId);
        // Three outcomes: an error means the lock could not be tried and the launcher starts
        // without it, false means another instance holds it, and true means this is the first.
        if (!first) {
            logf("shell: single-instance lock unavailable (%s); starting anyway", first.error().message());
        } else if (!*first) {
            // A failed handover ends this start with an error instead of opening a second window.
            if (auto r = InstanceLock::handOver(folder, settings.singleInstance->uniqueId, InstanceLock::ownHandover()); !r)
                return fail(r.error());
            return {};
        }
    }

    // The window's class, which the desktop entry names (StartupWMClass) so that the desktop groups the
    // window with the launcher whatever the executable's file is called.
    gdk_set_program_class("Emberfield");
    // The checking form reports a missing display to the caller, where plain gtk_init would end
    // the process.
    if (!gtk_init_check(nullptr, nullptr)) return fail(Error("cannot open the display"));
    gtkshell::g_uiThread = g_thread_self();

    static GtkShell shell;
    g_shell = &shell;
    shell.settings = &settings;
    const EmbeddedFile* cspFile = findPageFile("/csp.txt");
    shell.csp = page::contentSecurityPolicy(cspFile ? cspFile->data : std::string_view());
    moveContentOrigin(shell);

    // Without a listening descriptor there is nothing to watch. The lock is static, so the pointer
    // given to the watch stays valid.
    if (lock.listenFd() >= 0) g_unix_fd_add(lock.listenFd(), G_IO_IN, onSecondStart, &lock);

    WebKitWebContext* webContext = makeWebContext();
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    g_signal_connect(ucm, ("script-message-received::" + std::string(page::kBridgeHandler)).c_str(),
                     G_CALLBACK(onBridgeMessage), nullptr);
    // Registered for the bridge's world only, so the page's own scripts do not see this handler.
    webkit_user_content_manager_register_script_message_handler_in_world(
        ucm, std::string(page::kBridgeHandler).c_str(), std::string(page::kBridgeWorld).c_str());
    // With no back end the list is empty, and an "app" call that comes anyway is refused in
    // onBridgeMessage.
    std::vector<std::string> names = settings.bridge ? settings.bridge->names() : std::vector<std::string>{};
    std::string worldScript = page::bridgeWorldScript();
    // Both bridge scripts are injected at document start, so the calls exist before the page's own
    // scripts run, and only in the top frame.
    WebKitUserScript* ws = webkit_user_script_new_for_world(worldScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                            std::string(page::kBridgeWorld).c_str(), nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, ws);
    webkit_user_script_unref(ws);
    std::string pageScript = page::pageWorldScript(names);
    WebKitUserScript* ps = webkit_user_script_new(pageScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, ps);
    webkit_user_script_unref(ps);
    addTestHooks(ucm);

    WebKitSettings* webSettings = webview::newSettings(settings.gpuPolicy, build::kTestHooks);
    // The context and the content manager can be set only while the view is being constructed,
    // hence one g_object_new call with all three properties.
    shell.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webContext, "user-content-manager",
                                              ucm, "settings", webSettings, nullptr));
    g_object_unref(webSettings);
    g_signal_connect(shell.view, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);
    g_signal_connect(shell.view, "create", G_CALLBACK(onCreate), nullptr);
    g_signal_connect(shell.view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), nullptr);
    g_signal_connect(shell.view, "load-failed", G_CALLBACK(onLoadFailed), nullptr);
    // Settings give each channel as 0 to 255 and GDK wants 0 to 1: 51 becomes 0.2.
    GdkRGBA bg{settings.bgRed / 255.0, settings.bgGreen / 255.0, settings.bgBlue / 255.0, settings.bgAlpha / 255.0};
    webkit_web_view_set_background_color(shell.view, &bg);
    // The load starts the web process: it starts up while the window is built and mapped, not after.
    shell.running = true;
    // The running flag is already set at this point, otherwise replies to the page's first calls
    // could be dropped.
    webkit_web_view_load_uri(shell.view, std::string(page::kStartUri).c_str());

    shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(shell.window);
    gtk_window_set_title(win, settings.title.c_str());
    gtk_window_set_decorated(win, settings.frameless ? FALSE : TRUE);
    gtk_window_set_resizable(win, settings.resizable ? TRUE : FALSE);
    // The size is asked for on the view, not the window, so the page area gets these dimensions
    // and cannot shrink below them.
    gtk_widget_set_size_request(GTK_WIDGET(shell.view), settings.width, settings.height);
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    // The visual has to be chosen before the window is shown. On a screen without an alpha visual
    // the default one stays. Marking the window as app-paintable keeps the theme from drawing an
    // opaque background behind the view.
    if (settings.translucent) {
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(shell.window)))
            gtk_widget_set_visual(shell.window, rgba);
        gtk_widget_set_app_paintable(shell.window, TRUE);
    }
    setWindowIcon(win);
    g_signal_connect(shell.window, "delete-event", G_CALLBACK(onDelete), nullptr);
    gtk_container_add(GTK_CONTAINER(shell.window), GTK_WIDGET(shell.view));
    gtk_widget_show_all(shell.window);

    // The start-up hook runs on a task of its own; the page may call bound methods before it has run.
    if (settings.app) {
        App* app = settings.app;
        auto ctx = std::make_shared<GtkShellContext>();
        // The thread shares ownership of the context, so it lives on after this block. The App is
        // a plain pointer and must outlive the thread.
        std::thread([app, ctx] { app->startup(ctx); }).detach();
    }

    gtk_main();
    // The loop has ended, so answers still coming from detached threads find the flag false and do
    // not touch the view.
    shell.running = false;
    return {};
}

}  // namespace ef
