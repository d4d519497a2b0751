/*
 * Finds per-user folders from environment variables and the executable's own path from /proc. An
 * empty variable counts as unset throughout, so each lookup moves on to its next source.
 */
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <unistd.h>

#include "core/paths.h"
#include "platform/platform.h"

namespace ef::platform {

std::string environmentVariable(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

Result<std::string> userConfigDir() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg) {
        // Relative values are invalid by the XDG rules and ignored.
        if (xdg[0] == '/') return std::string(xdg);
    }
    const char* home = std::getenv("HOME");
    if (home && *home) return winpath::join({home, ".config"});
    return fail(Error("neither $XDG_CONFIG_HOME nor $HOME are defined"));
}

Result<std::string> appConfigDir() {
    auto base = userConfigDir();
    if (!base) return fail(base.error());
    return winpath::join({*base, "Emberfield"});
}

std::string tempDir() {
    const char* t = std::getenv("TMPDIR");
    if (t && *t) return t;
    return "/tmp";
}

// readlink writes no terminator, hence the spare byte in buf for n up to PATH_MAX. If realpath
// fails, for example because the running file was deleted, the link's own text is returned.
Result<std::string> executablePath() {
    char buf[PATH_MAX + 1];
    ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    if (n < 0) return fail(sysError("readlink", "/proc/self/exe", errno));
    buf[n] = 0;
    char real[PATH_MAX + 1];
    if (::realpath(buf, real) == nullptr) return std::string(buf, static_cast<size_t>(n));
    return std::string(real);
}

}  // namespace ef::platform
