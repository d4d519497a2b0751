// Bound methods of the addons.
#include "addons/addons.h"
#include "app/app.h"
#include "build_settings.h"
#include "gamefiles/install.h"
#include "net/http.h"

namespace ef {

namespace {
// Lends the App's own download and extraction to the addon code, so addon transfers share the
// operation slot and the speed limit with game downloads. The steps hold the App by reference and
// must not outlive it.
addons::InstallSteps stepsOf(App& app) {
    addons::InstallSteps s;
    s.download = [&app](const std::string& url, const std::string& dest, const std::string& hash, int64_t size) {
        return app.DownloadFile(url, dest, hash, size);
    };
    // Runs under the operation the download step started, as long as that has not been cancelled
    // in between.
    s.extract = [&app](const std::string& archive, const std::string& dest) { return app.ExtractZip(archive, dest); };
    s.urlBaseName = [](const std::string& url, const std::string& fallback) { return urlBaseName(url, fallback); };
    return s;
}

// Fetches through the shared HTTP client; the parsed document goes to `out`, the return value
// tells only success or failure.
addons::JsonGetter githubGetter() {
    return [](const std::string& url, Json& out) { return net::getJSON(net::httpClient, url, out); };
}
}  // namespace

Status App::InstallAddon(std::string url, std::string hash, int64_t size, std::string addonDir) {
    return addons::installAddon(stepsOf(*this), url, hash, size, addonDir);
}

Status App::InstallAddonFromURL(std::string url, std::string addonDir) {
    // The API base and web host come from the build settings, so the addon code gets them as plain
    // arguments.
    return addons::installAddonFromURL(stepsOf(*this), githubGetter(), url, addonDir, std::string(build::kGithubApiBase),
                                       std::string(build::kGithubWebHost));
}

std::vector<std::string> App::ListInstalledAddons(std::string installDir) {
    return addons::listInstalledAddons(installDir);
}

Status App::RemoveAddon(std::string installDir, std::string relPath) { return addons::removeAddon(installDir, relPath); }

}  // namespace ef
