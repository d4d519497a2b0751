// The start-up self-heal: the leftover of an in-process swap is deleted once the launcher is in place,
// and moved back when the launcher is missing.
#include "core/file.h"
#include "core/fsutil.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "platform/platform.h"
#include "selfupdate/selfupdate.h"

namespace ef {

Status HealLauncherFilesAt(const std::string& path) {
    std::string dir = winpath::parent(path);
    std::string name = winpath::base(path);
    // Started from the leftover itself: ".X.old" (or "X.old") belongs to the launcher "X".
    if (text::hasSuffix(name, ".old")) {
        name.resize(name.size() - 4);
        if (text::hasPrefix(name, ".")) name.erase(0, 1);
    }
    std::string launcher = winpath::join({dir, name});
    std::string leftover = winpath::join({dir, "." + name + ".old"});

    if (!fs::exists(launcher)) {
        if (!fs::entryExists(leftover)) return {};
        if (auto r = platform::renameReplacing(leftover, launcher); !r)
            return fail(errorf("restoring the launcher from its leftover: %w", r.error()));
        logf("self-healed the launcher: restored %s from %s", launcher, leftover);
        return {};
    }
    if (!fs::entryExists(leftover)) return {};
    if (auto r = fs::remove(leftover); !r)
        logf("leftover %s not removed yet: %v (will retry at next boot)", leftover, r.error());
    return {};
}

void HealLauncherFiles() {
    auto exe = selfExecutablePath();
    if (!exe) return;
    if (auto r = HealLauncherFilesAt(*exe); !r) logf("update self-heal failed: %v", r.error());
}

}  // namespace ef
