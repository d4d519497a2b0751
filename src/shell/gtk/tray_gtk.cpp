// The tray icon on libayatana-appindicator3: the application icon, the title "Emberfield" as its tooltip,
// and a menu of "Show launcher" and "Quit".
#include <atomic>
#include <cstdint>
#include <thread>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "core/fsutil.h"
#include "core/log.h"
#include "core/paths.h"
#include "shell/embedded.h"
#include "shell/gtk/ui_thread.h"
#include "shell/shell.h"

namespace ef {

namespace {

// Reads four bytes, lowest first, so 10 01 00 00 gives 0x110. The caller must have checked that
// `at + 3` lies inside `b`. Each byte passes through unsigned char, since a plain char of 0x80 or
// more may be negative and its sign bits would spoil the result.
uint32_t le32(std::string_view b, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// The largest image of a Windows icon file whose entries hold PNG data; empty when there is none.
std::string_view largestPng(std::string_view ico) {
    // The header takes 6 bytes, with the image count in bytes 4 and 5; shorter input has no count
    // to read.
    if (ico.size() < 6) return {};
    size_t count = static_cast<unsigned char>(ico[4]) | static_cast<unsigned char>(ico[5]) << 8;
    std::string_view best;
    unsigned bestSize = 0;
    // The count comes from the data, so each 16-byte entry must also fit: with 40 bytes only
    // entries 0 and 1 are read, as 6 + 16 * 2 is 38 and the next would end at 54.
    for (size_t i = 0; i < count && 6 + 16 * (i + 1) <= ico.size(); ++i) {
        size_t e = 6 + 16 * i;
        unsigned w = static_cast<unsigned char>(ico[e]);
        // The width has one byte, so 256 is stored as 0; left at 0, that image could never be
        // chosen.
        if (w == 0) w = 256;
        uint32_t len = le32(ico, e + 8), off = le32(ico, e + 12);
        // Testing `off` first keeps the subtraction from wrapping, and comparing `len` with what
        // remains avoids a sum that could overflow. An entry that fails is skipped, not the whole
        // file.
        if (off > ico.size() || len > ico.size() - off || len < 8) continue;
        std::string_view img = ico.substr(off, len);
        if (img.substr(1, 3) != "PNG") continue;
        // Strictly greater, so of two images with equal width the first one stays.
        if (w > bestSize) {
            bestSize = w;
            best = img;
        }
    }
    // This is a view into `ico` and stays valid only as long as those bytes do.
    return best;
}

// Why no tray host can show the icon, or "" when one is there.
std::string missingTrayHost() {
    const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!addr || !*addr)
        return "no session bus (DBUS_SESSION_BUS_ADDRESS is not set), so no tray host can be reached";
    // Both bus calls share `err`: it is still null for the second, because a failure of the first
    // returns.
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
        std::string why = std::string("the session bus cannot be reached: ") + (err ? err->message : "unknown error");
        if (err) g_error_free(err);
        return why;
    }
    // Asks the bus itself whether the watcher name has an owner. The call blocks for up to 2000
    // ms, so it must stay off the UI thread.
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner",
                                              g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
    std::string why;
    if (!r) {
        why = std::string("the session bus did not answer: ") + (err ? err->message : "unknown error");
        if (err) g_error_free(err);
    } else {
        gboolean owned = FALSE;
        g_variant_get(r, "(b)", &owned);
        g_variant_unref(r);
        if (!owned) why = "no tray host on this desktop (nothing owns org.kde.StatusNotifierWatcher on the session bus)";
    }
    g_object_unref(bus);
    return why;
}

// The menu signals hold this as a raw pointer, so it must outlive the menu; the shared pointer in
// it keeps the shell context alive for the callbacks.
struct TrayState {
    std::shared_ptr<ShellContext> ctx;
    AppIndicator* indicator = nullptr;
};

void onShow(GtkMenuItem*, gpointer data) {
    auto* t = static_cast<TrayState*>(data);
    if (t->ctx) t->ctx->showWindow();
}

void onQuit(GtkMenuItem*, gpointer data) {
    auto* t = static_cast<TrayState*>(data);
    if (t->ctx) t->ctx->quit();
}

}  // namespace

std::string_view trayIcon() { return appIconIco(); }

void StartTray(std::shared_ptr<ShellContext> ctx, std::string_view icon) {
    static std::atomic<bool> started{false};
    // The exchange sets the flag and returns the old value in one step, so of two threads calling
    // at once just one goes on. The flag is never cleared, so a failed start is not tried again.
    if (started.exchange(true)) return;
    // Copied here because the detached thread may outlast the bytes that `icon` views.
    std::string iconBytes(largestPng(icon));
    std::thread([ctx = std::move(ctx), iconBytes = std::move(iconBytes)] {
        std::string why = missingTrayHost();
        // These prefixes must match the texts that missingTrayHost returns. Without a usable bus
        // the thread ends here; when the bus does not answer or the watcher name has no owner, the
        // indicator is still made and `why` is only logged.
        if (why.rfind("no session bus", 0) == 0 || why.rfind("the session bus cannot", 0) == 0) {
            logf("tray: %s; the launcher runs without a tray icon", why);
            return;
        }
        // The indicator names its icon by file: put the packaged image where only this user can write.
        std::string dir = winpath::join({g_get_user_runtime_dir(), "emberfield-tray"});
        (void)fs::mkdirAll(dir);
        // The file is this name plus ".png"; the indicator gets the bare name and finds the file
        // through the theme path set below.
        std::string iconName = "emberfield-launcher";
        if (auto r = fs::writeFileAtomic(winpath::join({dir, iconName + ".png"}), iconBytes); !r)
            logf("tray: could not write the tray icon to %s: %v", dir, r.error());
        // Captured by value, because this thread may end before the UI thread runs the work.
        gtkshell::onUi([ctx, dir, iconName, why] {
            auto* t = new TrayState{ctx};  // lives as long as the process
            t->indicator = app_indicator_new("emberfield-launcher", iconName.c_str(),
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
            app_indicator_set_icon_theme_path(t->indicator, dir.c_str());
            app_indicator_set_icon_full(t->indicator, iconName.c_str(), "Emberfield");
            app_indicator_set_title(t->indicator, "Emberfield");

            GtkWidget* menu = gtk_menu_new();
            GtkWidget* show = gtk_menu_item_new_with_label("Show launcher");
            gtk_widget_set_tooltip_text(show, "Bring the launcher window to the front");
            g_signal_connect(show, "activate", G_CALLBACK(onShow), t);
            GtkWidget* quit = gtk_menu_item_new_with_label("Quit");
            gtk_widget_set_tooltip_text(quit, "Quit Emberfield");
            g_signal_connect(quit, "activate", G_CALLBACK(onQuit), t);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), show);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
            gtk_widget_show_all(menu);
            app_indicator_set_menu(t->indicator, GTK_MENU(menu));
            // Indicator hosts open the menu on a click; the secondary click shows the window directly.
            app_indicator_set_secondary_activate_target(t->indicator, show);
            // An indicator starts out passive, so it is made active last, once its icon, title and
            // menu are in place.
            app_indicator_set_status(t->indicator, APP_INDICATOR_STATUS_ACTIVE);
            if (!why.empty()) logf("tray: %s; the icon shows only where the desktop offers a legacy tray", why);
        });
    }).detach();
}

}  // namespace ef
