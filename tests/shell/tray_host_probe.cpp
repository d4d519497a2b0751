// A stand-in tray host for the tests: owns org.kde.StatusNotifierWatcher on the session bus, waits for the
// launcher's item to register, prints the item's title, icon and menu as one JSON line, then clicks the
// menu items named on the command line, in order, one second apart.
// Usage: tray_host_probe SECONDS [LABEL...]
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Parsed in main, which registers interfaces[0], so this interface has to stay first. The method
// and property names here must match the strings that onMethod and onGetProperty compare against.
const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)";

// Lives on main's stack and reaches each callback as a raw pointer, which stays valid because main
// returns only after the loop ends. The callbacks all run on that loop, so the fields need no
// lock.
struct Probe {
    GMainLoop* loop = nullptr;
    GDBusConnection* bus = nullptr;
    // Empty until an item registers; onGetProperty relies on that to report an empty item list.
    std::string itemService, itemPath;
    int registrations = 0;
    std::vector<std::string> clicks;
    // Filled by describe and searched by clickNext, which needs the id to address an item.
    std::vector<std::pair<int, std::string>> menu;  // id, label
};

// Returns the text in quotes, with a backslash before each quote or backslash: a"b becomes "a\"b".
// UTF-8 bytes pass through unchanged.
std::string jsonText(const std::string& s) {
    std::string o = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') o += '\\';
        o += c;
    }
    return o + "\"";
}

// Blocks for up to 5000 ms and returns null on failure. Otherwise the caller owns the returned
// reference and must unref it.
GVariant* getProperty(Probe& p, const char* name) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(p.bus, p.itemService.c_str(), p.itemPath.c_str(),
                                              "org.freedesktop.DBus.Properties", "Get",
                                              g_variant_new("(ss)", "org.kde.StatusNotifierItem", name),
                                              G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (!r) {
        if (err) g_error_free(err);
        return nullptr;
    }
    GVariant* inner = nullptr;
    // Unpacking "v" yields a new reference to the inner value, so the reply can be released before
    // returning it.
    g_variant_get(r, "(v)", &inner);
    g_variant_unref(r);
    return inner;
}

// A failed read and a value of another type both give an empty string. Object paths are accepted
// too, because Menu is read through here. The text is copied before the variant that holds it is
// released.
std::string stringProperty(Probe& p, const char* name) {
    GVariant* v = getProperty(p, name);
    if (!v) return "";
    std::string s = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                        ? g_variant_get_string(v, nullptr)
                        : "";
    g_variant_unref(v);
    return s;
}

// Handles one label per tick and quits the loop on the tick that finds none left. With two labels,
// the clicks come about 1 and 2 seconds after describe and the quit at about 3. A label that
// matches no menu entry uses up its tick and prints nothing.
gboolean clickNext(gpointer data) {
    auto* p = static_cast<Probe*>(data);
    if (p->clicks.empty()) {
        g_main_loop_quit(p->loop);
        return G_SOURCE_REMOVE;
    }
    std::string label = p->clicks.front();
    p->clicks.erase(p->clicks.begin());
    std::string menuPath = stringProperty(*p, "Menu");
    for (auto& [id, l] : p->menu) {
        if (l != label) continue;
        g_dbus_connection_call_sync(p->bus, p->itemService.c_str(), menuPath.c_str(), "com.canonical.dbusmenu", "Event",
                                    g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        std::printf("{\"clicked\":%s}\n", jsonText(label).c_str());
        std::fflush(stdout);
    }
    return G_SOURCE_CONTINUE;
}

gboolean describe(gpointer data) {
    auto* p = static_cast<Probe*>(data);
    std::string title = stringProperty(*p, "Title");
    std::string icon = stringProperty(*p, "IconName");
    std::string themePath = stringProperty(*p, "IconThemePath");
    std::string menuPath = stringProperty(*p, "Menu");
    GError* err = nullptr;
    // Asks for the tree from the root (id 0), at unlimited depth (-1), with an empty name list
    // meaning all properties. Only the root's direct children are read below.
    GVariant* layout = g_dbus_connection_call_sync(
        p->bus, p->itemService.c_str(), menuPath.c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    std::string labels = "[";
    if (layout) {
        guint rev = 0;
        GVariant* root = nullptr;
        g_variant_get(layout, "(u@(ia{sv}av))", &rev, &root);
        GVariant* children = g_variant_get_child_value(root, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            // Each child arrives wrapped in a variant, so it is unboxed before its id and
            // properties can be read.
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* item = g_variant_get_variant(boxed);
            gint32 id = 0;
            GVariant* props = nullptr;
            g_variant_get_child(item, 0, "i", &id);
            props = g_variant_get_child_value(item, 1);
            const char* label = nullptr;
            const char* type = nullptr;
            // "&s" borrows the text from props, so l must be built before props is released.
            g_variant_lookup(props, "label", "&s", &label);
            g_variant_lookup(props, "type", "&s", &type);
            // An entry without a label is shown by its type, so a separator becomes <separator>.
            // The same text is what a command-line label has to equal.
            std::string l = label ? label : (type ? std::string("<") + type + ">" : "");
            p->menu.emplace_back(id, l);
            labels += (labels.size() > 1 ? "," : "") + jsonText(l);
            g_variant_unref(props);
            g_variant_unref(item);
            g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(root);
        g_variant_unref(layout);
    } else if (err) {
        g_error_free(err);
    }
    labels += "]";
    std::string iconFile = themePath + "/" + icon + ".png";
    std::printf("{\"title\":%s,\"icon\":%s,\"iconFileExists\":%s,\"menu\":%s,\"registrations\":%d}\n",
                jsonText(title).c_str(), jsonText(icon).c_str(),
                g_file_test(iconFile.c_str(), G_FILE_TEST_IS_REGULAR) ? "true" : "false", labels.c_str(),
                p->registrations);
    std::fflush(stdout);
    // Started even when no clicks were asked for; the first tick then ends the run.
    g_timeout_add(1000, clickNext, p);
    return G_SOURCE_REMOVE;
}

void onMethod(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
              GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* p = static_cast<Probe*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        const char* arg = nullptr;
        g_variant_get(params, "(&s)", &arg);
        // The item is addressed by the caller's bus name, not by the argument. An argument
        // starting with '/' is taken as the object path; anything else selects the default path.
        p->itemService = sender;
        p->itemPath = arg && arg[0] == '/' ? arg : "/StatusNotifierItem";
        // A repeated registration updates the service, path and count but does not schedule
        // describe again.
        if (p->registrations++ == 0) g_timeout_add(500, describe, p);  // let the item finish its properties
    }
    // Both methods get this empty reply; without it the caller would wait until its call timed
    // out.
    g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                        gpointer data) {
    auto* p = static_cast<Probe*>(data);
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    const char* items[] = {p->itemService.c_str(), nullptr};
    return g_variant_new_strv(p->itemService.empty() ? nullptr : items, p->itemService.empty() ? 0 : 1);
}

// Limits the whole run, not just the wait for an item. With two labels, SECONDS must exceed
// roughly 3.5 after registration: 0.5 before describe and three one-second ticks.
gboolean giveUp(gpointer data) {
    std::printf("{\"timeout\":true}\n");
    std::fflush(stdout);
    g_main_loop_quit(static_cast<Probe*>(data)->loop);
    return G_SOURCE_REMOVE;
}

}  // namespace

// Returns 2 without SECONDS and 1 when a bus call fails. A timeout still returns 0, so callers
// must tell it by the printed line.
int main(int argc, char** argv) {
    if (argc < 2) return 2;
    Probe p;
    for (int i = 2; i < argc; ++i) p.clicks.emplace_back(argv[i]);
    p.loop = g_main_loop_new(nullptr, FALSE);
    GError* err = nullptr;
    p.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!p.bus) {
        std::fprintf(stderr, "no session bus: %s\n", err ? err->message : "?");
        return 1;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    GDBusInterfaceVTable vt{onMethod, onGetProperty, nullptr, {}};
    // Exported before the name is requested, so a client that sees the name appear finds the
    // object already there.
    g_dbus_connection_register_object(p.bus, "/StatusNotifierWatcher", info->interfaces[0], &vt, &p, nullptr, nullptr);
    GVariant* r = g_dbus_connection_call_sync(p.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (!r) return 1;
    g_variant_unref(r);
    std::printf("{\"ready\":true}\n");
    // Flushed at once so that a test reading through a pipe can wait for this line before starting
    // the launcher.
    std::fflush(stdout);
    g_timeout_add_seconds(static_cast<guint>(std::atoi(argv[1])), giveUp, &p);
    g_main_loop_run(p.loop);
    return 0;
}
