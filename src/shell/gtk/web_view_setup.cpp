/*
 * Builds the two WebKitGTK objects a web view is created from: a context, which decides where site
 * data and cache go, and the view's settings. Neither function keeps any state, and each hands its
 * caller a new reference to release.
 */
#include "shell/gtk/web_view_setup.h"

#include "core/fsutil.h"

namespace ef::webview {

WebKitWebContext* newContext(const std::string& folder) {
    WebKitWebsiteDataManager* dm = nullptr;
    if (!folder.empty()) {
        std::string data = folder + "/data", cache = folder + "/cache";
        (void)fs::mkdirAll(data);
        (void)fs::mkdirAll(cache);
        // The directories can be given only at construction, and the list of property names and
        // values must end with nullptr.
        dm = webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(),
                                             nullptr);
    } else {
        dm = webkit_website_data_manager_new_ephemeral();
    }
    WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(dm);
    // The context holds its own reference to the data manager, so the one from the constructor is
    // dropped here.
    g_object_unref(dm);
    // One page that keeps its files in the executable: no memory cache worth its footprint.
    webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    return ctx;
}

WebKitSettings* newSettings(int gpuPolicy, bool consoleToStdout) {
    WebKitSettings* ws = webkit_settings_new();
    // Any other value, 0 included, leaves the policy as WebKit sets it.
    if (gpuPolicy == 2)
        webkit_settings_set_hardware_acceleration_policy(ws, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    else if (gpuPolicy == 1)
        webkit_settings_set_hardware_acceleration_policy(ws, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
    webkit_settings_set_enable_developer_extras(ws, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(ws, FALSE);
    webkit_settings_set_enable_page_cache(ws, FALSE);
    webkit_settings_set_enable_webgl(ws, FALSE);
    webkit_settings_set_enable_webaudio(ws, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(ws, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(ws, consoleToStdout ? TRUE : FALSE);
    return ws;
}

}  // namespace ef::webview
