#include "gamefiles/settings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>

#include "core/fsutil.h"
#include "core/json_rules.h"
#include "core/paths.h"
#include "core/text.h"
#include "platform/platform.h"

namespace ef {

namespace {
constexpr double kMaxDownloadLimitMBps = 1e6;  // a terabyte a second: beyond any line, still no overflow
}  // namespace

Result<std::string> launcherSettingsPath() {
    auto dir = platform::appConfigDir();
    if (!dir) return fail(dir.error());
    return winpath::join({*dir, "settings.json"});
}

std::string encodeLauncherSettings(const LauncherSettings& s) {
    Json j = Json::object();
    j["install_dir"] = s.installDir;
    j["launch_args"] = s.launchArgs;
    if (s.downloadLimitMBps > 0) {
        // Whole numbers as written by a person ("4", not "4.0").
        double whole = std::floor(s.downloadLimitMBps);
        if (whole == s.downloadLimitMBps && whole < 1e15) j["download_limit"] = static_cast<int64_t>(whole);
        else j["download_limit"] = s.downloadLimitMBps;
    }
    return json::dump(j);
}

LauncherSettings decodeLauncherSettings(std::string_view text) {
    LauncherSettings s;
    auto j = json::parseWhole(text);
    if (!j || !j->is_object()) return s;
    // A field of the wrong type stays empty; the other field is still taken.
    if (const Json* v = json::field(*j, "install_dir"); v && v->is_string()) s.installDir = v->get<std::string>();
    if (const Json* v = json::field(*j, "launch_args"); v && v->is_string()) s.launchArgs = v->get<std::string>();
    // Anything but a usable number means no limit.
    if (const Json* v = json::field(*j, "download_limit"); v && v->is_number()) {
        double mbps = v->get<double>();
        if (std::isfinite(mbps) && mbps > 0 && mbps <= kMaxDownloadLimitMBps) s.downloadLimitMBps = mbps;
    }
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
    return writeLauncherSettings(LauncherSettings{installDir, launchArgs});
}

Status writeLauncherSettings(const LauncherSettings& s) {
    auto path = launcherSettingsPath();
    if (!path) return fail(path.error());
    if (auto r = fs::mkdirAll(winpath::parent(*path), 0755); !r) return r;
    // Through a temporary file and a rename: a failed write leaves the previous file whole.
    return fs::writeFileAtomic(*path, encodeLauncherSettings(s), 0644);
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
    cur.installDir = trimmed;
    return writeLauncherSettings(cur);
}

Status setLaunchArgs(const std::string& args) {
    std::lock_guard lk(settingsMu);
    auto cur = readLauncherSettings();
    cur.launchArgs = text::trimSpace(args);
    return writeLauncherSettings(cur);
}

Result<double> setDownloadLimit(const std::string& raw) {
    std::string t = text::trimSpace(raw);
    double mbps = 0;
    if (!t.empty()) {
        // Plain decimal only: digits with at most one point; no sign, exponent, unit or hex.
        bool digits = false, point = false, ok = true;
        for (char c : t) {
            if (c >= '0' && c <= '9') digits = true;
            else if (c == '.' && !point) point = true;
            else ok = false;
        }
        if (ok && digits) {
            auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), mbps);
            ok = ec == std::errc() && end == t.data() + t.size() && std::isfinite(mbps);
        }
        if (!ok || !digits || mbps > kMaxDownloadLimitMBps)
            return fail(errorf("invalid download speed limit %q: enter MB/s as a number, or 0 for no limit", t));
    }
    std::lock_guard lk(settingsMu);
    auto cur = readLauncherSettings();
    cur.downloadLimitMBps = mbps;
    if (auto r = writeLauncherSettings(cur); !r) return fail(r.error());
    return mbps;
}

int64_t downloadLimitBytesPerSecond(double mbps) {
    if (!(mbps > 0)) return 0;
    return std::max<int64_t>(1, std::llround(mbps * 1e6));
}

}  // namespace ef
