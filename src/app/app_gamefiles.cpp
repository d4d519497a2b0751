// Bound methods of the game files.
#include "app/app.h"

namespace ef {

namespace {
Error notYet() { return Error("not available in this build"); }
}  // namespace

Result<int64_t> App::CheckDiskSpace(std::string) { return fail(notYet()); }
Result<std::vector<GameFile>> App::CheckFiles(std::string, Manifest) { return fail(notYet()); }
Result<std::vector<GameFile>> App::CheckForUpdates(std::string) { return fail(notYet()); }
Result<std::string> App::DetectGame(std::string) { return fail(notYet()); }
Status App::DownloadFile(std::string, std::string, std::string, int64_t) { return fail(notYet()); }
Status App::ExtractZip(std::string, std::string) { return fail(notYet()); }
Status App::InstallGame(std::string, std::string, int64_t, std::string) { return fail(notYet()); }
Result<std::string> App::InstalledVersion(std::string) { return fail(notYet()); }
Status App::LaunchGame(std::string, std::string) { return fail(notYet()); }
Result<std::string> App::PickDirectory(std::string) { return fail(notYet()); }
Status App::RecordInstall(std::string, std::string) { return fail(notYet()); }
Status App::UninstallGame(std::string) { return fail(notYet()); }

}  // namespace ef
