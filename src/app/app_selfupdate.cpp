// Bound methods of the launcher's self-update.
#include "app/app.h"

namespace ef {

std::string App::PendingUpdate() { return ""; }
bool App::UpdateAvailable(std::string) { return false; }
Status App::UpdateLauncher(std::string, std::string, int64_t) { return fail(Error("not available in this build")); }

}  // namespace ef
