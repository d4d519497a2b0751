// Bound methods of the game files.
#include <filesystem>
#include <thread>

#include "app/app.h"
#include "core/file.h"
#include "core/fsutil.h"
#include "core/paths.h"
#include "core/text.h"
#include "gamefiles/download.h"
#include "gamefiles/filecheck.h"
#include "gamefiles/install.h"
#include "gamefiles/launch.h"
#include "gamefiles/uninstall.h"
#include "gamefiles/zip_extract.h"

namespace ef {

Result<int64_t> App::CheckDiskSpace(std::string path) { return checkDiskSpace(path); }

Result<std::vector<GameFile>> App::CheckFiles(std::string installDir, std::optional<Manifest> manifest) {
    return checkFiles(installDir, manifest ? &*manifest : nullptr);
}

Result<std::vector<GameFile>> App::CheckForUpdates(std::string installDir) {
    auto m = FetchRemoteManifest();
    if (!m) return fail(errorf("failed to fetch remote manifest: %w", m.error()));
    return checkFiles(installDir, &*m);
}

Result<std::string> App::DetectGame(std::string installDir) {
    if (text::trimSpace(installDir).empty()) return std::string();
    return detectGameExe(installDir);
}

Status App::DownloadFile(std::string url, std::string dest, std::string hash, int64_t size) {
    Context op = startOperation();
    return downloadFile(op, shell(), url, dest, hash, size, downloadLimiter());
}

Status App::ExtractZip(std::string archive, std::string dest) {
    // Taken once: a cancel reaches the extraction only through the operation live at its start.
    Context op = operationContext();
    return extractZip(op, shell(), archive, dest);
}

Status App::InstallGame(std::string url, std::string hash, int64_t size, std::string installDir) {
    // What an install that ended with the launcher (a quit in the middle of the download) left there.
    removeStaleInstallTemps(installDir);
    // The folder and the archive in it go on every path out; a failure to remove them is ignored.
    auto tmp = installTempDir(installDir);
    if (!tmp) return fail(errorf("could not create temp dir: %w", tmp.error()));
    auto name = urlBaseName(url, "game.zip");
    if (!name) return fail(name.error());
    std::string archive = winpath::join({tmp->path(), *name});
    if (auto r = DownloadFile(url, archive, hash, size); !r) return r;
    return ExtractZip(archive, installDir);
}

Result<std::string> App::InstalledVersion(std::string installDir) { return installedVersion(installDir); }

Status App::LaunchGame(std::string installDir, std::string args) {
    // One game at a time: the start is claimed under the lock, so that of two calls at once one is refused,
    // and the claim holds until the game's exit watcher lets it go. A first start through Wine can take many
    // seconds before a window shows; a second click in that time must not start a second game.
    {
        std::lock_guard lk(gameMu);
        if (gameCmd || gameStarting) return fail(Error(kGameRunningMessage));
        gameStarting = true;
    }
    auto game = startGame(installDir, args);
    std::shared_ptr<GameProcess> g = game ? *game : nullptr;
    {
        std::lock_guard lk(gameMu);  // setGameCmd
        gameStarting = false;
        if (g) gameCmd = g;
    }
    if (!game) return fail(game.error());
    ++gameWatchers;
    std::thread([this, g] {
        watchGameExit(g);
        --gameWatchers;  // the watcher's last use of the App
    }).detach();
    return {};
}

void App::watchGameExit(std::shared_ptr<GameProcess> g) {
    uint32_t code = waitGameExitCode(*g);
    bool current = false;
    {
        std::lock_guard lk(gameMu);
        if (gameCmd == g) {
            gameCmd.reset();
            current = true;
        }
    }
    auto sink = shell();
    if (!current || !sink) return;
    Json payload = Json::object();
    payload["code"] = code;
    sink->emitEvent("game-exited", payload);
}

Result<std::string> App::PickDirectory(std::string startDir) {
    auto sink = shell();
    if (!sink) return std::string();
    std::string start = text::trimSpace(startDir);
    if (start.empty() || !fs::isDir(start)) start.clear();
    return sink->pickDirectory(start);
}

Status App::RecordInstall(std::string installDir, std::string version) {
    return recordInstallNow(installDir, version);
}

Status App::UninstallGame(std::string installDir) { return uninstallGame(installDir); }

}  // namespace ef
