#include "gamefiles/settings.h"

#include <mutex>

#include "core/fsutil.h"
#include "core/json_rules.h"
#include "core/paths.h"
#include "core/text.h"
#include "platform/platform.h"

namespace ef {

Result<std::string> launcherSettingsPath() {
    auto dir = platform::appConfigDir();
    if (!dir) return fail(dir.error());
    return winpath::join({*dir, "settings.json"});
}

std::string encodeLauncherSettings(const LauncherSettings& s) {
    Json j = Json::object();
    j["install_dir"] = s.installDir;
    j["launch_args"] = s.launchArgs;
    return json::dump(j);
}

LauncherSettings decodeLauncherSettings(std::string_view text) {
    LauncherSettings s;
    auto j = json::parseWhole(text);
    if (!j || !j->is_object()) return s;
    // A field of the wrong type stays empty; the other field is still taken.
    if (const Json* v = json::field(*j, "install_dir"); v && v->is_string()) s.installDir = v->get<std::string>();
    if (const Json* v = json::field(*j, "launch_args"); v && v->is_string()) s.launchArgs = v->get<std::string>();
    return s;
}

LauncherSettings readLauncherSettings() {
    auto path = launcherSettingsPath();
    if (!path) return {};
    auto data = fs::readFile(*path);
    if (!data) return {};
    return decodeLauncherSettings(*data);
}

Status writeLauncherSettings(const std::string& installDir, const std::string& launchArgs) {
    auto path = launcherSettingsPath();
    if (!path) return fail(path.error());
    if (auto r = fs::mkdirAll(winpath::parent(*path), 0755); !r) return r;
    // Through a temporary file and a rename: a failed write leaves the previous file whole.
    return fs::writeFileAtomic(*path, encodeLauncherSettings({installDir, launchArgs}), 0644);
}

namespace {
// The two setters each read the file and write it back whole; the page fires both at once on "Save", so
// they take turns, or one of them would write back the other's old value.
std::mutex settingsMu;
}  // namespace

Status setInstallDir(const std::string& dir) {
    std::string trimmed = text::trimSpace(dir);
    if (trimmed.empty()) return fail(Error("missing install directory"));
    std::lock_guard lk(settingsMu);
    auto cur = readLauncherSettings();
    return writeLauncherSettings(trimmed, cur.launchArgs);
}

Status setLaunchArgs(const std::string& args) {
    std::lock_guard lk(settingsMu);
    auto cur = readLauncherSettings();
    return writeLauncherSettings(cur.installDir, text::trimSpace(args));
}

}  // namespace ef
