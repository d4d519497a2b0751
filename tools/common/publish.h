// What a service operator publishes on the content server: the signed client manifest with the full-client
// archive, the client files and the addon archives; the news feed; the launcher information with a signed
// launcher build. Shared by `ef-publish` and the demo service's content step.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/minisign.h"
#include "content/documents.h"
#include "core/error.h"

namespace ef::tools {

using Log = std::function<void(const std::string&)>;

struct ReleaseOptions {
    std::string releaseDir;                    // the client as it lies in an install directory
    std::string outDir;                        // the content server's folder
    std::string version;
    std::string archiveName = "full-game.zip";
    std::string addonsDir;                     // optional: addon archives and their addons.json
    int zipLevel = 6;
};

struct ReleaseSummary {
    Manifest manifest;
    int64_t clientBytes = 0;
};

// Writes the full-client archive, copies every client file below the out folder at its manifest path,
// publishes the addons, and writes manifest.json with manifest.json.minisig. Each client file is read once.
Result<ReleaseSummary> publishRelease(const ReleaseOptions& opts, const minisign::SecretKey& key, const Log& log);

// Copies the addon archives of a folder to <out>/addons/ and describes them. The folder's addons.json (an
// array of {name, description, version, archive, folder, folders, dependencies}) gives the metadata; without
// it every *.zip is one addon. Folders missing from the metadata are read from the archive's top-level
// folders, without a branch suffix ("-master", "-main", "-full").
Result<std::vector<AddonInfo>> publishAddons(const std::string& addonsDir, const std::string& outDir, const Log& log);

// The folder name an addon archive's top folder gets in the game's addon folder.
std::string stripAddonSuffix(const std::string& name);

// news.json from an input array of {title, date, url, content | content_file, image | image_file};
// image files are copied to <out>/news/ and linked below `baseUrl`.
Result<std::vector<NewsItem>> publishNews(const std::string& input, const std::string& outDir,
                                           const std::string& baseUrl, const Log& log);

struct LauncherInfoOptions {
    std::string input;            // optional JSON object with the launcher information's keys
    std::string outDir;
    std::string baseUrl;
    std::string launcherFile;     // optional launcher build to publish and sign
    std::string launcherVersion;  // overrides latest_launcher_version
};

// launcher-info.json; with a launcher build, copies it to <out>/launcher/, signs it (<name>.minisig beside
// it) and fills the download URL, SHA-256 and size. An empty latest client version and full-client URL are
// taken from the published manifest when there is one.
Result<LauncherInfo> publishLauncherInfo(const LauncherInfoOptions& opts, const minisign::SecretKey* key, const Log& log);

// Writes `bytes` to `path` and its signature to `path`.minisig (signature first, each through a temporary
// file), and checks the result against the key's public half.
Status writeSignedFile(const std::string& path, const std::string& bytes, const minisign::SecretKey& key);

// The public half of a secret key.
minisign::PublicKey publicKeyOf(const minisign::SecretKey& key);

// "https://host[:port]" without a trailing slash, or an error for anything else.
Result<std::string> normalizeBaseUrl(const std::string& url);
std::string percentEncodePath(const std::string& path);

}  // namespace ef::tools
