#include "gamefiles/uninstall.h"

#include <filesystem>

#include "core/file.h"
#include "core/fspath.h"
#include "core/fsutil.h"
#include "core/paths.h"
#include "gamefiles/launch.h"
#include "gamefiles/install.h"
#include "platform/platform.h"
#ifdef _WIN32
#include <windows.h>

#include "core/win32.h"
#endif

namespace ef {

namespace {

Error fsError(const char* op, const std::string& path, const std::error_code& ec) {
    return sysError(op, path, ec.value());
}

// Entry by entry: what can go goes, and the first that cannot is the answer.
Status emptyFolder(const std::string& g) {
    std::error_code ec;
    std::filesystem::directory_iterator it(fs::u8path(g), ec);
    if (ec) return fail(fsError("open", g, ec));
    std::vector<std::string> names;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return fail(fsError("readdirent", g, ec));
        names.push_back(fs::u8string(it->path()));
    }
    if (ec) return fail(fsError("readdirent", g, ec));
    // Links in it go as themselves.
    for (const auto& n : names)
        if (auto r = fs::removeTree(n); !r) return r;
    return {};
}

}  // namespace

bool isVolumeRoot(const std::string& p) {
    if (p.size() == 1 && winpath::isSeparator(p[0])) return true;
    std::string vol = winpath::volumeName(p);
    if (vol.empty()) return false;
    if (p == vol || p == vol + ".") return true;
    return p.size() == vol.size() + 1 && p.compare(0, vol.size(), vol) == 0 && winpath::isSeparator(p.back());
}

Status uninstallGame(const std::string& installDir) {
    std::string c = winpath::clean(installDir);
    if (installDir.empty() || c == ".") return fail(Error("missing install directory"));
    if (isVolumeRoot(c)) return fail(errorf("refusing to remove volume root %s", c));
    std::string g = winpath::join({c, "Heronfold-Vyrn"});
#ifdef _WIN32
    auto wg = win32::toWide(g);
    if (!wg) return fail(wg.error());
    const DWORD ga = ::GetFileAttributesW(wg->c_str());
    if (ga == INVALID_FILE_ATTRIBUTES) return fail(fs::systemError("stat", g, static_cast<int>(::GetLastError())));
    if (!(ga & FILE_ATTRIBUTE_DIRECTORY)) return fail(errorf("game folder is not a directory: %s", g));
    // A symbolic link or a junction: both are reparse points.
    const bool link = (ga & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
#else
    auto st = fs::status(g);
    if (!st) return fail(st.error());
    if (st->type != fs::EntryType::Folder) return fail(errorf("game folder is not a directory: %s", g));
#endif

    if (!platform::RemoveToRecycleBin(g) && !fs::removeTree(g)) {
        // A game folder that is a link to a folder elsewhere is the link alone: emptying it would empty a
        // folder outside the install directory.
#ifndef _WIN32
        const bool link = fs::isLink(g);
#endif
        if (auto r = link ? fs::remove(g) : emptyFolder(g); !r) return r;
    }

#ifndef _WIN32
    // The Wine prefix holds the game's own settings and saves: it goes to the Trash with the game, where the
    // player can still get it back. Nothing to do for a native game that never had one.
    if (auto prefix = winePrefixDir(c); prefix && fs::exists(*prefix)) {
        if (!platform::RemoveToRecycleBin(*prefix)) (void)fs::removeTree(*prefix);
    }
#endif
    if (auto rec = installRecordPath(c)) (void)fs::remove(*rec);
    return {};
}

}  // namespace ef
