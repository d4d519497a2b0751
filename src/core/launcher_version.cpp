// Nothing else may live in this file: a build that links its own copy of it (compiled with
// EF_LAUNCHER_VERSION) must never need this library member for another symbol.
#include "core/launcher_version.h"

#include "build_settings.h"

namespace ef {

std::string_view launcherVersion() {
#ifdef EF_LAUNCHER_VERSION
    return EF_LAUNCHER_VERSION;
#else
    return build::kVersion;
#endif
}

}  // namespace ef
