// Installed addons: the folders of the game's addon folder, their installation from an archive and removal,
// and the resolution of a repository or archive link to a download URL.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json_rules.h"

namespace ef::addons {

using NameSet = std::set<std::string>;

// join(clean(installDir), "Heronfold-Vyrn", "Interface", "AddOns").
std::string addonFolderOf(const std::string& installDir);
// Folder names in the addon folder, sorted by their bytes; empty when it cannot be listed.
std::vector<std::string> listInstalledAddons(const std::string& installDir);
// The names of the sub-folders; an empty set when the folder does not exist.
Result<NameSet> listDirs(const std::string& folder);
// Cuts one branch suffix ("-master", "-main", "-full", tried in this order, without regard to case).
std::string stripAddonSuffix(const std::string& name);
// Renames the folders that the extraction added and that carry a branch suffix.
Status normalizeAddonFolders(const NameSet& before, const NameSet& after, const std::string& addonFolder);

// The steps of an installation that belong to other subsystems.
struct InstallSteps {
    std::function<Status(const std::string& url, const std::string& dest, const std::string& hash, int64_t size)> download;
    std::function<Status(const std::string& archive, const std::string& dest)> extract;
    std::function<Result<std::string>(const std::string& url, const std::string& fallback)> urlBaseName;
};
Status installAddon(const InstallSteps& steps, const std::string& url, const std::string& hash, int64_t size,
                    const std::string& addonFolder);
Status removeAddon(const std::string& installDir, const std::string& relPath);

// --- Links ---
bool isLocalHost(const std::string& url);
// `webHost`: the GitHub web host (a build setting).
bool isGitHubRepoURL(const std::string& url, const std::string& webHost);
// Fetches a JSON document (status 200 only), as getJSON does.
using JsonGetter = std::function<Status(const std::string& url, Json& out)>;
Result<std::string> resolveGitHubArchive(const JsonGetter& get, const std::string& url, const std::string& apiBase,
                                         const std::string& webHost);
// The first .zip asset of the latest release, or nothing.
std::optional<std::string> latestReleaseZip(const JsonGetter& get, const std::string& apiBase, const std::string& owner,
                                            const std::string& repo);
// Checks the link, resolves a repository link, then installs like installAddon without a hash check.
Status installAddonFromURL(const InstallSteps& steps, const JsonGetter& get, const std::string& link,
                           const std::string& addonFolder, const std::string& apiBase, const std::string& webHost);

}  // namespace ef::addons
