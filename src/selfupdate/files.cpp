// Names beside the executable, the launcher's own path and the update log.
#include <cstdlib>
#include <ctime>

#include "build_settings.h"
#include "core/file.h"
#include "core/paths.h"
#include "platform/platform.h"
#include "selfupdate/selfupdate.h"

namespace ef {

Result<std::string> selfExecutablePath() {
    // Settled at compile time, so a build without hooks never reads the variable; an empty value
    // falls through to the real path.
    if constexpr (build::kTestHooks) {
        if (std::string p = platform::environmentVariable("EF_TEST_LAUNCHER_PATH"); !p.empty()) return p;
    }
    return platform::executablePath();
}

namespace {
std::string besideExe(const std::string& exe, const std::string& name) {
    return winpath::join({winpath::parent(exe), name});
}
}  // namespace

// For an executable "ef.exe" this names ".ef.exe.update" in the same folder, which keeps the later
// move onto the executable within one directory.
std::string stagedUpdatePath(const std::string& exe) { return besideExe(exe, "." + winpath::base(exe) + ".update"); }
// HealLauncherFilesAt builds this same name by itself, so a change here must be made there too, or
// leftovers are no longer found.
std::string previousExePath(const std::string& exe) { return besideExe(exe, "." + winpath::base(exe) + ".old"); }
std::string helperScriptPath(const std::string& exe) {
#ifdef _WIN32
    return besideExe(exe, "." + winpath::base(exe) + ".update.ps1");
#else
    return besideExe(exe, "." + winpath::base(exe) + ".update.sh");
#endif
}
std::string updateLogPath(const std::string& exe) { return besideExe(exe, "launcher-update.log"); }

void appendUpdateLog(const std::string& logPath, std::string_view message) {
    if (logPath.empty()) return;
    std::time_t t = std::time(nullptr);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    char stamp[32];
    // The stamp is 20 characters with its trailing space, so it fits the buffer together with the
    // NUL.
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &tm);
    std::string line = stamp;
    line += message;
    line += '\n';
    auto f = fs::File::open(logPath, fs::OpenMode::Append, 0644);
    if (!f) return;
    // One write per entry keeps lines whole when the helper appends to the same file.
    (void)f->write(line);
}

}  // namespace ef
