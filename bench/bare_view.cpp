// The floor for the launcher's start-up: the same toolkit and web view, made with the launcher's own context
// and settings (cache model, acceleration, page cache, WebGL, WebAudio), a window of the same size loading a
// one-line page from the same custom scheme, and nothing else. Prints the page's load event time
// (milliseconds since the epoch, from the page's own clock) on stdout, then idles until it is ended.
// A script file given as the one argument runs in the page as well, each of its messages to the "bare"
// handler printed as a line of its own: the tests ask the page what the view's settings allow.
#include <cstdio>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/gtk/web_view_setup.h"
#include "shell/shell.h"

namespace {

constexpr char kPage[] = "<!doctype html><title>bare</title><p>bare</p>";

void onScheme(WebKitURISchemeRequest* req, gpointer) {
    GInputStream* s = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
    webkit_uri_scheme_request_finish(req, s, sizeof kPage - 1, "text/html");
    g_object_unref(s);
}

void onLoadMessage(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer) {
    char* s = jsc_value_to_string(webkit_javascript_result_get_js_value(r));
    std::printf("%s\n", s);
    std::fflush(stdout);
    g_free(s);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    // Its data where the launcher keeps its own: under the configuration folder.
    WebKitWebContext* ctx = ef::webview::newContext(std::string(g_get_user_config_dir()) + "/ef-bare-view/webview");
    webkit_web_context_register_uri_scheme(ctx, "emberfield", onScheme, nullptr, nullptr);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    g_signal_connect(ucm, "script-message-received::bare", G_CALLBACK(onLoadMessage), nullptr);
    webkit_user_content_manager_register_script_message_handler(ucm, "bare");
    // The same figure the launcher's start-up probe reports: the navigation's load event on the page's clock.
    WebKitUserScript* script = webkit_user_script_new(
        "window.addEventListener('load', () => {"
        "  const nav = performance.getEntriesByType('navigation')[0];"
        "  window.webkit.messageHandlers.bare.postMessage("
        "    String(performance.timeOrigin + (nav ? nav.loadEventStart : performance.now())));"
        "});",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    if (argc > 1) {
        gchar* text = nullptr;
        if (!g_file_get_contents(argv[1], &text, nullptr, nullptr)) {
            std::fprintf(stderr, "cannot read %s\n", argv[1]);
            return 1;
        }
        WebKitUserScript* probe = webkit_user_script_new(text, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, probe);
        webkit_user_script_unref(probe);
        g_free(text);
    }

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare");
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    WebKitSettings* settings = ef::webview::newSettings(ef::ShellSettings{}.gpuPolicy, false);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm,
                                              "settings", settings, nullptr));
    g_object_unref(settings);
    gtk_widget_set_size_request(view, 1100, 680);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "emberfield://app/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
