/*
 * Picks the game's executable out of an install directory, starts it as a detached child process
 * and later turns its end into an exit code. startGame goes through detectGameExe; outside Windows
 * it then reads the file's header and runs a Windows program through wine in a prefix of its own,
 * and any other file directly. The GameProcess it returns is what waitGameExitCode blocks on.
 */
#include "gamefiles/launch.h"

#include <cstdint>
#include <cstdlib>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "core/file.h"
#include "core/fsutil.h"
#include "core/paths.h"
#include "core/text.h"
#include "gamefiles/install.h"

namespace ef {

std::array<std::string, 2> gameExeCandidates(const std::string& installDir) {
    std::string d = winpath::clean(installDir);
    // Order matters: detectGameExe takes the first match, so the copy in the subfolder wins over
    // one directly in the install directory.
    return {winpath::join({d, "Heronfold-Vyrn", "Vyrn.exe"}), winpath::join({d, "Vyrn.exe"})};
}

std::string detectGameExe(const std::string& installDir) {
    for (const auto& c : gameExeCandidates(installDir)) {
        if (auto s = fs::status(c); s && s->type == fs::EntryType::File) return c;
    }
    return "";
}

#ifndef _WIN32
bool isWindowsProgram(const std::string& path) {
    auto in = fs::File::open(path, fs::OpenMode::Read);
    if (!in) return false;
    // Reads exactly n bytes at `offset`, or fails.
    auto readExactly = [&](char* buf, size_t n, int64_t offset) {
        // One read may return fewer bytes than asked, so reading goes on from where it stopped; a
        // read of 0 bytes means the file ended too early.
        size_t got = 0;
        while (got < n) {
            auto r = in->readAt(buf + got, n - got, offset + static_cast<int64_t>(got));
            if (!r || *r == 0) return false;
            got += *r;
        }
        return true;
    };
    unsigned char dos[64];
    if (!readExactly(reinterpret_cast<char*>(dos), sizeof dos, 0) || dos[0] != 'M' || dos[1] != 'Z') return false;
    // Little-endian, lowest byte first: the bytes 80 00 00 00 give 0x80, so the signature is read
    // at offset 128.
    uint32_t peAt = uint32_t(dos[0x3c]) | uint32_t(dos[0x3d]) << 8 | uint32_t(dos[0x3e]) << 16 | uint32_t(dos[0x3f]) << 24;
    if (peAt < sizeof dos) return false;  // it would point into the DOS header itself
    char sig[4];
    if (!readExactly(sig, sizeof sig, peAt)) return false;
    return sig[0] == 'P' && sig[1] == 'E' && sig[2] == 0 && sig[3] == 0;
}

Result<std::string> winePrefixDir(const std::string& installDir) {
    std::string base;
    // Relative values are invalid by the XDG rules and ignored.
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/') base = x;
    else if (const char* h = std::getenv("HOME"); h && *h) base = winpath::join({h, ".local", "share"});
    else return fail(Error("neither $XDG_DATA_HOME nor $HOME are defined"));
    // uninstallGame finds the prefix through this same path, so changing the layout would leave
    // existing prefixes, with the saves in them, behind.
    return winpath::join({base, "Emberfield", "prefixes", installRecordName(installDir)});
}

std::string findOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (!path) return "";
    std::string_view rest(path);
    while (true) {
        size_t colon = rest.find(':');
        // Without a further colon the count is npos and substr takes the rest, so the last element
        // is tried before the loop ends.
        std::string dir(rest.substr(0, colon));
        // An empty element means the current folder; the launcher never runs what lies there.
        if (!dir.empty() && dir[0] == '/') {
            std::string c = dir + "/" + name;
            auto s = fs::status(c);
            // The type check is needed because access with X_OK also succeeds on a folder that may
            // be searched.
            if (s && s->type == fs::EntryType::File && ::access(c.c_str(), X_OK) == 0) return c;
        }
        if (colon == std::string_view::npos) return "";
        rest.remove_prefix(colon + 1);
    }
}
#endif

Result<std::shared_ptr<GameProcess>> startGame(const std::string& installDir, const std::string& launchArgs) {
    std::string exe = detectGameExe(installDir);
    if (exe.empty()) {
        auto c = gameExeCandidates(installDir);
        return fail(errorf("game not found: %s or %s", c[0], c[1]));
    }
#ifndef _WIN32
    if (isWindowsProgram(exe)) {
        std::string wine = findOnPath("wine");
        if (wine.empty()) return fail(Error(kNoWineMessage));
        auto prefix = winePrefixDir(installDir);
        if (!prefix) return fail(errorf("could not start the game: %w", prefix.error()));
        if (auto r = fs::mkdirAll(*prefix); !r) return fail(errorf("could not start the game: %w", r.error()));
        // The program comes first, since wine takes what follows it as the game's own arguments.
        std::vector<std::string> args{exe};
        for (auto& a : text::fields(launchArgs)) args.push_back(std::move(a));
        auto child = platform::startDetachedChild(wine, args, winpath::parent(exe), {{"WINEPREFIX", *prefix}});
        if (!child) return fail(errorf("could not start the game: %w", child.error()));
        auto g = std::make_shared<GameProcess>();
        g->proc = *child;
        return g;
    }
    // Extracted and downloaded files carry no exec bit (they are written 0666), while on Windows any program
    // file runs: let whoever may read the game also run it, as Windows would.
    if (auto st = fs::status(exe); st && !(st->mode & 0100))
        (void)fs::setPermissions(exe, st->mode | ((st->mode & 0444) >> 2));
#endif
    auto child = platform::startDetachedChild(exe, text::fields(launchArgs), winpath::parent(exe));
    if (!child) return fail(errorf("could not start the game: %w", child.error()));
    auto g = std::make_shared<GameProcess>();
    g->proc = *child;
    return g;
}

// A wait that failed also gives 0, so 0 alone does not prove that the game ended normally.
uint32_t waitGameExitCode(GameProcess& g) {
    platform::ChildExit e = platform::waitChild(*g.proc);
    if (e.waitFailed || !e.exitedNonZero) return 0;
    return e.code;
}

}  // namespace ef
