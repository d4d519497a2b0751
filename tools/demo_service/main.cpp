// ef-demo: the Emberfield demo service - a local content server and registration API stand-in for trying
// the launcher and for tests. A demo and test fixture, not part of the launcher.
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <string>
#include <vector>

#include "build_settings.h"
#include "common/cli.h"
#include "core/file.h"
#include "core/fsutil.h"
#include "demo_service/content.h"
#include "demo_service/demo_keys.h"
#include "demo_service/server.h"

using namespace ef;
using namespace ef::demo;
using ef::tools::Args;

// The newer launcher of this build, which demo builds make.
#ifndef EF_DEMO_NEXT_LAUNCHER
#define EF_DEMO_NEXT_LAUNCHER ""
// cmdPublish reads an empty path as "no newer launcher" and refuses --launcher-update, so a build
// that sets the path has to set the version with it.
#define EF_DEMO_NEXT_VERSION ""
#endif

namespace {

// Printed as it stands for help, on stdout. The option names here have to stay in step with the
// two lists given to Args::parse in main and with the defaults the cmd functions use.
constexpr const char* kUsage = R"(ef-demo - the Emberfield DEMO service (a demo and test fixture, not the real service)

Usage:
  ef-demo init [--home DIR]
      Make what is missing in the demo folder: a local certificate authority, the certificate of
      localhost with a backup key, the pin table, and the demo Minisign key pair.

  ef-demo settings [--home DIR]
      Print the demo build settings taken from the demo folder (public key, pins, CA file).

  ef-demo publish [--home DIR] [--site DIR] [--release 1.0.0|1.1.0] [--sources DIR] [--game FILE]
                  [--launcher FILE] [--launcher-version VERSION] [--launcher-update]
                  [--wallpapers FILE] [--base-url URL]
      Build the demo release, its addons, news, launcher information and wallpapers from the demo
      sources and publish them, signed with the demo key, into the site folder (default DIR/site).
      Publish 1.1.0 after installing 1.0.0 to see the launcher update changed files.
      Launcher information offers the launcher of this build at its own version, so no update; with
      --launcher-update it offers this build's newer launcher (emberfield-next, one patch version
      higher), and a running launcher offers to update itself to it.

  ef-demo serve [--home DIR] [--site DIR] [--port N] [--allow-origin ORIGIN]... [--quiet]
      Serve the site folder over HTTPS on 127.0.0.1 (port 0 picks a free one) with Range requests,
      and the registration API at /api/login and /api/register (accounts in DIR/accounts.json).
      CORS allows the launcher page's origin (emberfield://app), http(s)://localhost:* and any
      --allow-origin. Stops on Ctrl-C or SIGTERM.

The demo folder defaults to $EF_DEMO_HOME, else $XDG_DATA_HOME/emberfield-demo, else
~/.local/share/emberfield-demo.
Exit status: 0 on success, 1 when the work failed, 2 for a wrong command line.
)";

// Reports on stderr and hands back the exit status, so a caller can end with "return
// usageError(...)". Meant for a wrong command line; work that failed goes through failure() and
// its other status.
int usageError(const std::string& msg) {
    std::fprintf(stderr, "ef-demo: %s\nRun 'ef-demo --help' for usage.\n", msg.c_str());
    return tools::kExitUsage;
}

int failure(const Error& e) {
    std::fprintf(stderr, "ef-demo: %s\n", e.message().c_str());
    return tools::kExitFailure;
}

int contentPort() {
    std::string origin(build::kContentOrigin);
    auto colon = origin.rfind(':');
    if (colon != std::string::npos && colon > origin.find("//")) {
        try {
            // stoi throws when no number follows the colon; the empty catch lets that case fall
            // through to the fixed port as well.
            return std::stoi(origin.substr(colon + 1));
        } catch (...) {
        }
    }
    return 47801;
}

int cmdInit(const DemoHome& home) {
    std::string log;
    auto r = initDemoHome(home, &log);
    // The log is printed before the result is checked, so what was made before a failure is still
    // reported.
    std::fputs(log.c_str(), stdout);
    if (!r) return failure(r.error());
    std::printf("demo folder ready: %s\n", home.dir.c_str());
    return tools::kExitOk;
}

int cmdSettings(const DemoHome& home) {
    auto pub = fs::readFile(home.minisignPub());
    auto pins = fs::readFile(home.pins());
    // Only reads the folder and makes nothing, unlike init and publish, so both files must exist
    // already.
    if (!pub || !pins) return failure(Error("the demo folder is not set up; run 'ef-demo init'"));
    // The key is the second line of the public key file; the first is a comment. Without any line
    // break, find gives npos, npos + 1 wraps to 0 and the whole text is taken.
    std::string key = pub->substr(pub->find('\n') + 1);
    key = key.substr(0, key.find('\n'));
    // Only the first line of the pin file goes into the settings.
    std::string p = pins->substr(0, pins->find('\n'));
    std::printf("EF_MINISIGN_PUBKEY=%s\nEF_PINS=%s\nEF_EXTRA_CA_FILE=%s\n", key.c_str(), p.c_str(), home.caCert().c_str());
    return tools::kExitOk;
}

// Fills the options from the command line over the build's defaults, then makes any missing keys
// and publishes. The launcher update is checked before initDemoHome, so a refused command leaves
// the demo folder untouched.
int cmdPublish(const DemoHome& home, const Args& a) {
    DemoPublishOptions o;
    o.home = home.dir;
    o.site = a.get("site", home.site());
    o.sources = a.get("sources", EF_DEMO_SOURCES);
    o.release = a.get("release", "1.0.0");
    o.gameExe = a.get("game", EF_DEMO_GAME);
    o.launcherExe = a.get("launcher", EF_DEMO_LAUNCHER);
    o.launcherVersion = a.get("launcher-version", std::string(build::kVersion));
    if (a.has("launcher-update")) {
        // The update takes both the file and the version from this build, and would silently
        // replace what these two options gave.
        if (a.has("launcher") || a.has("launcher-version"))
            return usageError("--launcher-update offers the newer launcher build at its own version; "
                              "leave out --launcher and --launcher-version");
        std::string next = EF_DEMO_NEXT_LAUNCHER;
        if (next.empty()) return failure(Error("this build makes no newer launcher (a demo build does: emberfield-next)"));
        // The path is fixed at build time but the file may not be built yet, so it has to exist
        // now and be a regular file.
        if (auto st = fs::status(next); !st || st->type != fs::EntryType::File)
            return failure(errorf("no newer launcher at %s; build it first (target emberfield-next)", next));
        o.launcherExe = next;
        o.launcherVersion = EF_DEMO_NEXT_VERSION;
    }
    o.launcherMarker = std::string(build::kLauncherMarker);
    o.wallpaperList = a.get("wallpapers", EF_WALLPAPER_LIST);
    o.baseUrl = a.get("base-url", std::string(build::kContentOrigin));
    // Publishing signs with the demo key, so the key must exist by now; this also lets publish
    // work without an earlier init. The null log drops the lines about things made.
    if (auto r = initDemoHome(home, nullptr); !r) return failure(r.error());
    auto r = publishDemo(o, [](const std::string& s) { std::printf("%s\n", s.c_str()); });
    if (!r) return failure(r.error());
    std::printf("published demo release %s into %s\n", o.release.c_str(), o.site.c_str());
    if (a.has("launcher-update")) std::printf("offered the launcher update to %s\n", o.launcherVersion.c_str());
    return tools::kExitOk;
}

// Checks the port, the site folder and the certificate before it starts, to name the command that
// is still to be run. It makes nothing itself, and serve() blocks until the service stops.
int cmdServe(const DemoHome& home, const Args& a) {
    ServeOptions o;
    o.site = a.get("site", home.site());
    o.certFile = home.serverCert();
    o.keyFile = home.serverKey();
    o.accountsFile = home.accounts();
    std::string port = a.get("port", std::to_string(contentPort()));
    try {
        size_t used = 0;
        o.port = std::stoi(port, &used);
        // stoi stops at the first character that is no digit: for "80x" it returns 80 with used =
        // 2, which differs from the size 3. The throw sends this and an out-of-range port such as
        // 70000 to the same message as text that is no number.
        if (used != port.size() || o.port < 0 || o.port > 65535) throw std::out_of_range("port");
    } catch (...) {
        return usageError("--port must be a number from 0 to 65535");
    }
    // The launcher page's own origin is allowed without an option; --allow-origin adds to it and
    // may be repeated.
    o.allowOrigins = {"emberfield://app"};
    for (const auto& origin : a.all("allow-origin")) o.allowOrigins.push_back(origin);
    o.quiet = a.has("quiet");
    if (!fs::isDir(o.site)) return failure(errorf("nothing published at %s; run 'ef-demo publish' first", o.site));
    if (!fs::exists(o.certFile)) return failure(errorf("no certificate at %s; run 'ef-demo init' first", o.certFile));
    auto r = serve(o);
    if (!r) return failure(r.error());
    return tools::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    // The service's threads leave SIGINT and SIGTERM to the one thread that waits for them.
    sigset_t set;
    // Has to happen before any thread starts, since new threads inherit the mask. A signal left
    // unblocked in one thread could end the process there instead of waiting for sigtimedwait in
    // serve().
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A client that closes its connection during an answer would otherwise kill the process;
    // ignored, the write just fails.
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usageError("no command given");
    std::string cmd = args[0];
    // With the command removed, a positional argument found after the parse is one too many.
    args.erase(args.begin());
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        std::fputs(kUsage, stdout);
        return tools::kExitOk;
    }
    // Looked for before the parse, so "publish --help" shows the usage even when the rest of the
    // line is wrong.
    for (const auto& s : args)
        if (s == "--help" || s == "-h") {
            std::fputs(kUsage, stdout);
            return tools::kExitOk;
        }
    // The first list holds the options that take a value, the second the plain switches. One table
    // serves all commands; each cmd function reads the options it knows.
    auto parsed = Args::parse(args,
                              {"home", "site", "release", "sources", "game", "launcher", "launcher-version", "wallpapers",
                               "base-url", "port", "allow-origin"},
                              {"quiet", "launcher-update"});
    if (!parsed) return usageError(parsed.error().message());
    if (!parsed->positional.empty()) return usageError("unexpected argument " + parsed->positional[0]);
    DemoHome home{parsed->get("home", defaultDemoHome())};
    if (cmd == "init") return cmdInit(home);
    if (cmd == "settings") return cmdSettings(home);
    if (cmd == "publish") return cmdPublish(home, *parsed);
    if (cmd == "serve") return cmdServe(home, *parsed);
    return usageError("unknown command " + cmd);
}
