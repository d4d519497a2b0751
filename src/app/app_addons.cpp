// Bound methods of the addons.
#include "app/app.h"

namespace ef {

Status App::InstallAddon(std::string, std::string, int64_t, std::string) { return fail(Error("not available in this build")); }
Status App::InstallAddonFromURL(std::string, std::string) { return fail(Error("not available in this build")); }
std::vector<std::string> App::ListInstalledAddons(std::string) { return {}; }
Status App::RemoveAddon(std::string, std::string) { return fail(Error("not available in this build")); }

}  // namespace ef
