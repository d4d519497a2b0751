// The launcher's own version: shown on the page, compared with the offered launcher, sent to servers.
#pragma once

#include <string_view>

namespace ef {

// The version of this build. Its definition sits alone in its own source file, so that a build can link a
// copy of that one file compiled with another version (the demo's newer launcher) in place of the
// library's.
std::string_view launcherVersion();

}  // namespace ef
