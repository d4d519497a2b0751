#include "gamefiles/install.h"

#include <cerrno>
#include <filesystem>
#include <random>
#include <utility>
#include <vector>

#include <curl/curl.h>
#ifdef _WIN32
#include <windows.h>
#undef near  // old names that <windows.h> still defines away
#undef far
#else
#include <glib.h>
#endif

#include "core/file.h"
#include "core/fspath.h"
#include "core/fsutil.h"
#include "core/json_rules.h"
#include "core/paths.h"
#include "core/text.h"
#ifdef _WIN32
#include "core/win32.h"
#endif
#include "gamefiles/sha256.h"
#include "platform/platform.h"

namespace ef {

namespace {

// Full Unicode lower-casing of UTF-8 text, so that "Ä" and "ä" spell one folder.
std::string unicodeLower(const std::string& s) {
#ifdef _WIN32
    // The system's own case mapping, the one its file names follow. Malformed text is lowered as ASCII.
    const int n = s.empty() ? 0
                            : ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                                                    nullptr, 0);
    if (n <= 0) {
        std::string out = s;
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    std::wstring w(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    const int m = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, w.data(), n, nullptr, 0, nullptr, nullptr, 0);
    std::wstring low(static_cast<size_t>(m), L'\0');
    ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, w.data(), n, low.data(), m, nullptr, nullptr, 0);
    return win32::fromWide(low);
#else
    if (!g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) {
        std::string out = s;
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    gchar* low = g_utf8_strdown(s.data(), static_cast<gssize>(s.size()));
    std::string out(low);
    g_free(low);
    return out;
#endif
}

bool isRootAlone(const std::string& p) { return p.size() == 1 && winpath::isSeparator(p[0]); }

struct Marker {
    std::string version;
    std::string installedAt;  // as written in the file
};

Result<Marker> decodeMarker(std::string_view data) {
    auto j = json::parseWhole(data);
    if (!j) return fail(errorf("corrupt install marker: %w", j.error()));
    if (auto r = json::expectObject(*j, "installMarker"); !r) return fail(errorf("corrupt install marker: %w", r.error()));
    Marker m;
    if (j->is_null()) return m;
    if (auto r = json::readString(*j, "version", m.version); !r) return fail(errorf("corrupt install marker: %w", r.error()));
    Time t = Time::zero();
    if (auto r = json::readTime(*j, "installed_at", t); !r) return fail(errorf("corrupt install marker: %w", r.error()));
    m.installedAt = formatRFC3339(t);
    // A time read from a legacy marker keeps the text (and offset) it was written with.
    if (const Json* v = json::field(*j, "installed_at"); v && v->is_string()) m.installedAt = v->get<std::string>();
    return m;
}

Status writeRecord(const std::string& dir, const std::string& version, const std::string& atText) {
    if (dir.empty() || dir == ".") return fail(Error("missing install directory"));
    auto rec = installRecordPath(dir);
    if (!rec) return fail(rec.error());
    if (auto r = fs::mkdirAll(winpath::parent(*rec), 0755); !r) return r;
    if (auto r = fs::writeFileAtomic(*rec, encodeInstallMarker(version, atText), 0644); !r) return r;
    (void)fs::remove(winpath::join({dir, kLegacyMarkerName}));
    return {};
}

}  // namespace

Result<std::string> urlBaseName(const std::string& url, const std::string& fallback) {
    CURLU* h = curl_url();
    if (!h) return fail(errorf("bad download URL: %w", Error("out of memory")));
    CURLUcode rc = curl_url_set(h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    char* path = nullptr;
    if (rc == CURLUE_OK) rc = curl_url_get(h, CURLUPART_PATH, &path, CURLU_URLDECODE);
    if (rc != CURLUE_OK) {
        curl_url_cleanup(h);
        std::string why = curl_url_strerror(rc);
        if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z') why[0] = static_cast<char>(why[0] - 'A' + 'a');
        return fail(errorf("bad download URL: %w", Error(ef::sprintf("parse %q: %s", url, why))));
    }
    std::string p = path ? path : "";
    curl_free(path);
    curl_url_cleanup(h);
    std::string b = p.empty() ? "" : winpath::base(p);
    if (b.empty() || b == "." || b == "/" || b == "\\") return fallback;
    // An escaped "..", or a name that Windows reads as the folder or its parent, would put the download
    // beside the temporary folder or over it.
    if (winpath::isDotsAndSpaces(b))
        return fail(errorf("bad download URL: %w", Error(ef::sprintf("%q names no file: its path ends in %q", url, b))));
    return b;
}

namespace {

#ifdef _WIN32
const std::string kTempPrefix = "emberfield-install-";
#else
const std::string kTempPrefix = ".emberfield-install-";  // hidden by its name: there is no attribute
#endif
constexpr std::string_view kLockSuffix = ".lock";

// "<prefix><digits>", the name of a temporary install folder and nothing else.
bool isInstallTempName(std::string_view name) {
    if (name.substr(0, kTempPrefix.size()) != kTempPrefix) return false;
    std::string_view digits = name.substr(kTempPrefix.size());
    return !digits.empty() && digits.size() <= 20 && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

// Whether `path` still names the lock file this process holds locked: a second handle on it finds it taken.
bool stillNamesOurLock(const std::string& path) {
    auto g = fs::File::open(path, fs::OpenMode::ReadWrite);
    if (!g) return false;
    auto taken = g->tryLock();
    return taken && !*taken;
}

// Where installTempDir makes its folder first: the disk whose free space was checked, not a temporary folder
// that may be a small RAM disk. The volume's root on Windows, elsewhere the folder the free-space check looks at.
std::string installTempParent(const std::string& installDir) {
#ifdef _WIN32
    std::string vol = winpath::volumeName(installDir);
    return vol.empty() ? std::string() : vol + winpath::kSep;
#else
    return nearestExistingPath(installDir);
#endif
}

}  // namespace

InstallTempDir::InstallTempDir(std::string dir, std::string lockPath, fs::File lock)
    : dir_(std::move(dir)), lockPath_(std::move(lockPath)), lock_(std::move(lock)) {}

InstallTempDir::InstallTempDir(InstallTempDir&& o) noexcept
    : dir_(std::exchange(o.dir_, {})), lockPath_(std::exchange(o.lockPath_, {})), lock_(std::move(o.lock_)) {}

InstallTempDir::~InstallTempDir() {
    if (dir_.empty()) return;
    // The folder first: while the lock file is there and held, nobody takes the folder for a leftover.
    (void)fs::removeTree(dir_);
    (void)fs::remove(lockPath_);
}

Result<InstallTempDir> installTempDir(const std::string& installDir) {
    std::random_device rd;
    std::mt19937_64 rng((static_cast<uint64_t>(rd()) << 32) ^ rd());
    // The lock file comes first and is locked before the folder exists, so that a folder without a held lock
    // is always one whose install has ended.
    auto makeIn = [&](const std::string& parent) -> Result<InstallTempDir> {
        for (int tries = 0; tries < 10000; ++tries) {
            std::string p = winpath::join({parent, kTempPrefix + std::to_string(rng() % 4294967296ULL)});
            std::string lockPath = p + std::string(kLockSuffix);
            auto lock = fs::File::open(lockPath, fs::OpenMode::CreateNew, 0600);
            if (!lock) {
                if (lock.error().is(ErrorKind::Exists)) continue;
                return fail(lock.error());
            }
            // Taken by a clean-up that found it without its folder: that one removes it.
            auto taken = lock->tryLock();
            if (taken && !*taken) continue;
            // A file system without locks: the folder then never passes for a leftover (its lock cannot be taken).
            const bool locked = taken.has_value();
            if (auto made = fs::makeDir(p, 0700); !made) {
                (void)fs::remove(lockPath);
                if (made.error().is(ErrorKind::Exists)) continue;
                return fail(made.error());
            }
            // A clean-up may have removed the lock file between its creation and the lock.
            if (locked && !stillNamesOurLock(lockPath)) {
                (void)fs::removeTree(p);
                continue;
            }
            (void)platform::SetHiddenAttribute(lockPath);
            return InstallTempDir(p, lockPath, std::move(*lock));
        }
        return fail(sysError("mkdir", winpath::join({parent, kTempPrefix + "*"}), EEXIST));
    };
    std::string near = installTempParent(installDir);
    if (!near.empty()) {
        if (auto dir = makeIn(near)) {
            (void)platform::SetHiddenAttribute(dir->path());
            return dir;
        }
    }
    auto dir = makeIn(platform::tempDir());
    if (dir) (void)platform::SetHiddenAttribute(dir->path());
    return dir;
}

void removeStaleInstallTempsIn(const std::string& folder) {
    std::error_code ec;
    std::filesystem::directory_iterator it(fs::u8path(folder), ec);
    if (ec) return;
    std::vector<std::string> names;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) names.push_back(fs::u8string(it->path().filename()));
    for (const std::string& name : names) {
        const bool lockName = text::hasSuffix(name, kLockSuffix);
        const std::string dirName = lockName ? name.substr(0, name.size() - kLockSuffix.size()) : name;
        if (!isInstallTempName(dirName)) continue;
        const std::string dir = winpath::join({folder, dirName});
        const std::string lockPath = dir + std::string(kLockSuffix);
        if (lockName) {
            // A lock file whose folder is there goes with it, below.
            if (fs::entryExists(dir)) continue;
            auto lock = fs::File::open(lockPath, fs::OpenMode::ReadWrite);
            if (!lock) continue;
            if (auto taken = lock->tryLock(); taken && *taken) (void)fs::remove(lockPath);
            continue;
        }
        // A folder itself, never a link of that name.
        if (fs::isLink(dir)) continue;
        auto st = fs::status(dir);
        if (!st || st->type != fs::EntryType::Folder) continue;
        auto lock = fs::File::open(lockPath, fs::OpenMode::ReadWrite);
        if (!lock) {
            // No lock file: a folder of an install that has ended (its lock file is made first, removed last).
            if (fs::isMissing(lock.error())) (void)fs::removeTree(dir);
            continue;
        }
        auto taken = lock->tryLock();
        if (!taken || !*taken) continue;  // a running install, or no telling
        if (fs::removeTree(dir)) (void)fs::remove(lockPath);
    }
}

void removeStaleInstallTemps(const std::string& installDir) {
    std::string near = installTempParent(installDir);
    if (!near.empty()) removeStaleInstallTempsIn(near);
    removeStaleInstallTempsIn(platform::tempDir());
}

Result<std::string> installRecordsDir() {
    auto cfg = platform::appConfigDir();
    if (!cfg) return fail(cfg.error());
    return winpath::join({*cfg, "installs"});
}

std::string installRecordName(const std::string& installDir) {
    return Sha256::hex(unicodeLower(winpath::clean(installDir)));
}

Result<std::string> installRecordPath(const std::string& installDir) {
    auto dir = installRecordsDir();
    if (!dir) return fail(dir.error());
    return winpath::join({*dir, installRecordName(installDir) + ".json"});
}

std::string encodeInstallMarker(const std::string& version, const std::string& installedAtText) {
    Json j = Json::object();
    j["version"] = version;
    j["installed_at"] = installedAtText;
    return json::dump(j);
}

Result<std::string> readInstallMarker(const std::string& path) {
    auto data = fs::readFile(path);
    if (!data) return fail(data.error());
    auto m = decodeMarker(*data);
    if (!m) return fail(m.error());
    return m->version;
}

Status recordInstall(const std::string& dir, const std::string& version, const Time& at) {
    return writeRecord(dir, version, formatRFC3339(at));
}

Status recordInstallNow(const std::string& installDir, const std::string& version) {
    return recordInstall(winpath::clean(installDir), version, nowUTC());
}

Result<std::string> installedVersion(const std::string& installDir) {
    std::string c = winpath::clean(installDir);
    std::string legacy = winpath::join({c, kLegacyMarkerName});
    auto rec = installRecordPath(installDir);
    if (!rec) return fail(rec.error());
    auto v = readInstallMarker(*rec);
    if (v) {
        (void)fs::remove(legacy);
        return v;
    }
    if (!fs::isMissing(v.error())) return fail(v.error());

    auto data = fs::readFile(legacy);
    if (!data) {
        if (fs::isMissing(data.error())) return std::string();
        return fail(data.error());
    }
    auto m = decodeMarker(*data);
    if (!m) {
        (void)fs::remove(legacy);
        return std::string();
    }
    (void)writeRecord(c, m->version, m->installedAt);
    (void)fs::remove(legacy);
    return m->version;
}

std::string nearestExistingPath(const std::string& path) {
    std::string p = winpath::clean(path);
    while (p != "." && !isRootAlone(p)) {
        if (fs::exists(p)) return p;
        std::string q = winpath::parent(p);
        if (q == p) break;
        p = q;
    }
    // "/" on Linux is the root of the one tree; "." stands for the current folder's volume.
    return isRootAlone(p) ? p : ".";
}

Result<int64_t> checkDiskSpace(const std::string& path) {
    auto free = platform::DiskFreeBytes(nearestExistingPath(path));
    if (!free) return fail(free.error());
    return static_cast<int64_t>(*free);
}

}  // namespace ef
