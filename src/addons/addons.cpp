#include "addons/addons.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>

#include "core/file.h"
#include "core/fspath.h"
#include "core/fsutil.h"
#include "core/paths.h"
#include "core/text.h"
#include "platform/platform.h"

namespace ef::addons {

namespace sfs = std::filesystem;

namespace {
Error fsError(const char* op, const std::string& path, const std::error_code& ec) {
    return sysError(op, path, ec.value() ? ec.value() : EIO);
}

// A new folder "emberfield-addon-<random>" in the system's temporary folder.
Result<std::string> makeAddonTempDir() {
    std::random_device rd;
    std::mt19937_64 rng(rd());
    std::string base = platform::tempDir();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string p = winpath::join({base, "emberfield-addon-" + std::to_string(rng() % 10000000000ULL)});
        auto made = fs::makeDir(p, 0700);
        if (made) return p;
        if (!made.error().is(ErrorKind::Exists)) return fail(made.error());
    }
    return fail(sysError("mkdir", winpath::join({base, "emberfield-addon-*"}), EEXIST));
}

// Whether `name` joined to `folder` names an entry directly inside it.
bool isDirectChildName(const std::string& folder, const std::string& name) {
    // Dots and spaces alone would name the folder itself or its parent on Windows.
    if (name.empty() || winpath::isDotsAndSpaces(name)) return false;
    for (char c : name)
        if (winpath::isSeparator(c)) return false;
    std::string target = winpath::join({folder, name});
    return winpath::base(target) == name && winpath::parent(target) == winpath::clean(folder);
}

// Whether an element of the path is made only of dots and spaces: on Windows "AddOns\ " is the addon folder
// itself.
bool holdsDotsAndSpacesName(std::string_view path) {
    size_t start = 0;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || winpath::isSeparator(path[i])) {
            if (winpath::isDotsAndSpaces(path.substr(start, i - start))) return true;
            start = i + 1;
        }
    }
    return false;
}

struct RemoveOnExit {
    std::string path;
    ~RemoveOnExit() {
        (void)fs::removeTree(path);  // best effort
    }
};
}  // namespace

std::string addonFolderOf(const std::string& installDir) {
    return winpath::join({winpath::clean(installDir), "Heronfold-Vyrn", "Interface", "AddOns"});
}

std::vector<std::string> listInstalledAddons(const std::string& installDir) {
    std::vector<std::string> out;
    auto dirs = listDirs(addonFolderOf(installDir));
    if (!dirs) return out;
    out.assign(dirs->begin(), dirs->end());  // std::set<std::string> orders by bytes
    return out;
}

Result<NameSet> listDirs(const std::string& folder) {
    NameSet names;
    std::error_code ec;
    sfs::directory_iterator it(fs::u8path(folder), ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return names;
        return fail(fsError("open", folder, ec));
    }
    for (; it != sfs::directory_iterator(); it.increment(ec)) {
        // Folders themselves only: a link to a folder is not an addon folder.
        std::error_code sec;
        if (it->is_directory(sec) && !it->is_symlink(sec)) names.insert(fs::u8string(it->path().filename()));
    }
    if (ec) return fail(fsError("readdir", folder, ec));
    return names;
}

std::string stripAddonSuffix(const std::string& name) {
    std::string lower = text::toLower(name);
    for (std::string_view suffix : {"-master", "-main", "-full"}) {
        if (lower.size() > suffix.size() && text::hasSuffix(lower, suffix))
            return name.substr(0, name.size() - suffix.size());
    }
    return name;
}

Status normalizeAddonFolders(const NameSet& before, const NameSet& after, const std::string& addonFolder) {
    // Every plain name is checked before anything is replaced: a top folder such as "..-main" must not
    // take the addon folder's parent, or the addon folder itself, with it.
    std::vector<std::pair<std::string, std::string>> renames;
    for (const std::string& n : after) {
        if (before.count(n)) continue;
        std::string m = stripAddonSuffix(n);
        if (m == n) continue;
        if (!isDirectChildName(addonFolder, m))
            return fail(errorf("refusing to rename addon folder %s to %q: not a folder inside the addon folder", n, m));
        renames.emplace_back(n, m);
    }
    for (const auto& [n, m] : renames) {
        std::string source = winpath::join({addonFolder, n});
        std::string target = winpath::join({addonFolder, m});
        std::error_code ec;
        if (sfs::symlink_status(fs::u8path(target), ec).type() != sfs::file_type::not_found && !ec) {
            if (auto rm = fs::removeTree(target); !rm)
                return fail(errorf("could not replace existing %s: %w", m, rm.error()));
        }
        sfs::rename(fs::u8path(source), fs::u8path(target), ec);
        if (ec) return fail(errorf("could not rename addon folder %s to %s: %w", n, m, fsError("rename", source, ec)));
    }
    return {};
}

Status installAddon(const InstallSteps& steps, const std::string& url, const std::string& hash, int64_t size,
                    const std::string& addonFolder) {
    auto tmp = makeAddonTempDir();
    if (!tmp) return fail(errorf("could not create temp dir: %w", tmp.error()));
    RemoveOnExit cleanup{*tmp};
    auto name = steps.urlBaseName(url, "addon.zip");
    if (!name) return fail(name.error());
    std::string archive = winpath::join({*tmp, *name});
    if (auto r = steps.download(url, archive, hash, size); !r) return r;
    auto before = listDirs(addonFolder);
    if (!before) return fail(before.error());
    if (auto r = steps.extract(archive, addonFolder); !r) return r;
    auto after = listDirs(addonFolder);
    if (!after) return fail(after.error());
    return normalizeAddonFolders(*before, *after, addonFolder);
}

Status removeAddon(const std::string& installDir, const std::string& relPath) {
    std::string r = winpath::clean(relPath);
    if (r.empty() || r == "." || winpath::isAbs(r) || r.find("..") != std::string::npos || holdsDotsAndSpacesName(r))
        return fail(errorf("invalid addon path: %q", r));
    std::string b = winpath::clean(installDir);
    std::string t = winpath::join({b, r});
    bool inside = winpath::isSeparator(b.back()) ? text::hasPrefix(t, b) : text::hasPrefix(t, b + winpath::kSep);
    // An empty install directory cleans to ".", whose join drops the "." prefix: nothing is below it.
    if (!inside) return fail(errorf("addon path escapes install directory: %q", r));
    auto st = fs::status(t);
    if (!st) {
        if (st.error().kind() == ErrorKind::NotFound) return fail(errorf("addon not found in install directory: %s", r));
        return fail(st.error());
    }
    // A folder goes with everything in it, a link as itself (never what it leads to).
    if (st->type == fs::EntryType::Folder) {
        if (auto rm = fs::removeTree(t); !rm) return rm;
    } else if (auto rm = fs::remove(t); !rm) {
        return fail(rm.error());
    }
    return {};
}

}  // namespace ef::addons
