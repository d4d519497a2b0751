#include "gamefiles/launch.h"

#include <sys/stat.h>

#include "core/paths.h"
#include "core/text.h"

namespace ef {

std::array<std::string, 2> gameExeCandidates(const std::string& installDir) {
    std::string d = winpath::clean(installDir);
    return {winpath::join({d, "Heronfold-Vyrn", "Vyrn.exe"}), winpath::join({d, "Vyrn.exe"})};
}

std::string detectGameExe(const std::string& installDir) {
    for (const auto& c : gameExeCandidates(installDir)) {
        struct stat st {};
        if (::stat(c.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return c;
    }
    return "";
}

Result<std::shared_ptr<GameProcess>> startGame(const std::string& installDir, const std::string& launchArgs) {
    std::string exe = detectGameExe(installDir);
    if (exe.empty()) {
        auto c = gameExeCandidates(installDir);
        return fail(errorf("game not found: %s or %s", c[0], c[1]));
    }
#ifndef _WIN32
    // Extracted and downloaded files carry no exec bit (they are written 0666), while on Windows any program
    // file runs: let whoever may read the game also run it, as Windows would.
    if (struct stat st {}; ::stat(exe.c_str(), &st) == 0 && !(st.st_mode & S_IXUSR))
        ::chmod(exe.c_str(), (st.st_mode & 07777) | ((st.st_mode & 0444) >> 2));
#endif
    auto child = platform::startDetachedChild(exe, text::fields(launchArgs), winpath::parent(exe));
    if (!child) return fail(errorf("could not start the game: %w", child.error()));
    auto g = std::make_shared<GameProcess>();
    g->proc = *child;
    return g;
}

uint32_t waitGameExitCode(GameProcess& g) {
    platform::ChildExit e = platform::waitChild(*g.proc);
    if (e.waitFailed || !e.exitedNonZero) return 0;
    return e.code;
}

}  // namespace ef
