// Full-client installation and the per-user install record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/file.h"
#include "core/shell_context.h"
#include "core/timefmt.h"

namespace ef {

inline constexpr const char* kLegacyMarkerName = ".emberfield-installed.json";

// The file name of a download URL's path (percent-decoded), or `fallback` when it has none.
Result<std::string> urlBaseName(const std::string& url, const std::string& fallback);
// The temporary folder of one running install. Beside the folder lies its lock file ("<folder>.lock"), held
// locked for as long as this object lives, which tells the folder of a running install from one that an ended
// launcher left behind. Both go when this object goes (best effort).
class InstallTempDir {
public:
    InstallTempDir(std::string dir, std::string lockPath, fs::File lock);
    InstallTempDir(InstallTempDir&& o) noexcept;
    InstallTempDir& operator=(InstallTempDir&&) = delete;
    ~InstallTempDir();
    const std::string& path() const { return dir_; }

private:
    std::string dir_;
    std::string lockPath_;
    fs::File lock_;
};

// A new hidden folder "emberfield-install-<n>" (".emberfield-install-<n>" outside Windows) on the install
// directory's disk: at its volume's root on Windows, elsewhere in nearestExistingPath(installDir); in the
// system's temporary folder when it cannot be made there.
Result<InstallTempDir> installTempDir(const std::string& installDir);
// Removes what installs that no longer run left where installTempDir(installDir) makes its folders: a folder
// of that name whose lock file nobody holds, or that has none (a link of that name is never followed), and a
// lock file without its folder. Best effort.
void removeStaleInstallTemps(const std::string& installDir);
// The same in one folder.
void removeStaleInstallTempsIn(const std::string& folder);
// The path itself or its nearest parent that exists (a folder or a file), else "/" or "." for the current
// folder: the place whose disk CheckDiskSpace reports.
std::string nearestExistingPath(const std::string& path);

Result<std::string> installRecordsDir();
Result<std::string> installRecordPath(const std::string& installDir);
// The record's file name without its extension: the same for every spelling of one install directory.
std::string installRecordName(const std::string& installDir);
// The "version" of a record or legacy marker; read errors unchanged, bad content "corrupt install marker: %w".
Result<std::string> readInstallMarker(const std::string& path);
// The encoded record (exposed for tests).
std::string encodeInstallMarker(const std::string& version, const std::string& installedAtText);
// Writes the record of `dir` (already cleaned) through a temporary file and a rename.
Status recordInstall(const std::string& dir, const std::string& version, const Time& at);

Result<std::string> installedVersion(const std::string& installDir);
Status recordInstallNow(const std::string& installDir, const std::string& version);
Result<int64_t> checkDiskSpace(const std::string& path);

}  // namespace ef
