// What `cmake --install` puts on a system: the launcher, a desktop entry and AppStream metadata that the
// freedesktop validators accept, and the icon at every size of the hicolor theme. And the Debian package,
// installed into a fresh Debian root as a user would.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "build_settings.h"
#include "content/documents.h"
#include "core/json_rules.h"
#include "support/desktop.h"
#include "support/temp_dir.h"
#include "tools/tool_process.h"

namespace sfs = std::filesystem;
using ef::test::readFile;
using ef::test::TempDir;

namespace {

// The application id names the desktop entry, the metainfo file and the icons alike, so the paths
// below are built from this one value.
const std::string kAppId = EF_APP_ID;

// The exit code is -1 when there is none to report: the pipe could not be opened, or the shell was
// ended by a signal.
struct Ran {
    int code;
    std::string output;
};
// The command goes through the shell, so callers put paths in single quotes themselves. Standard
// error is sent into the pipe as well, which lets a failed assertion print the tool's complaint.
Ran run(const std::string& cmd) {
    Ran r{-1, ""};
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf;
    while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) r.output.append(buf.data(), n);
    // The loop above has read to the end of the output, so the command cannot be stuck on a full
    // pipe when pclose waits for it. A tool that is not installed gives the shell's code 127, not
    // -1.
    int st = ::pclose(p);
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Width and height from a PNG's IHDR chunk; {0, 0} when the file is no PNG.
std::pair<unsigned, unsigned> pngSize(const std::string& path) {
    std::string b = readFile(path);
    // The 24 bytes are the 8-byte signature, the chunk's 4-byte length, its type at offset 12, and
    // the width and height at 16 and 20. The size is tested first because the reads below index
    // the string without a check.
    if (b.size() < 24 || b.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || b.compare(12, 4, "IHDR") != 0) return {0, 0};
    // PNG stores numbers with the high byte first: 00 00 01 00 gives 256. The cast to uint8_t
    // comes before the widening, since a signed char of 0x80 or more would otherwise set the upper
    // bits too.
    auto be32 = [&](size_t at) {
        return unsigned(uint8_t(b[at])) << 24 | unsigned(uint8_t(b[at + 1])) << 16 | unsigned(uint8_t(b[at + 2])) << 8 |
               unsigned(uint8_t(b[at + 3]));
    };
    return {be32(16), be32(20)};
}

// Every path below `root` (without the kernel's folders), as "/path" from the root.
std::set<std::string> treeOf(const std::string& root) {
    std::set<std::string> out;
    std::error_code ec;
    // The iterator does not follow links to folders, so an absolute link inside the root cannot
    // lead the walk out into the host's files.
    for (auto it = sfs::recursive_directory_iterator(root, ec); !ec && it != sfs::recursive_directory_iterator(); it.increment(ec)) {
        std::string rel = "/" + sfs::relative(it->path(), root).string();
        // The folder itself is still recorded; only the descent into it is cancelled.
        if (rel == "/proc" || rel == "/sys" || rel == "/dev") it.disable_recursion_pending();
        // Folders end in a slash, so one that is replaced by a file of the same name counts as one
        // path removed and one added. is_directory looks through links, hence the second test,
        // which keeps a link to a folder without the slash.
        out.insert(rel + (it->is_directory() && !it->is_symlink() ? "/" : ""));
    }
    return out;
}

// A loopback port that no one listens on now.
int freeLoopbackPort() {
    // The zeroed address leaves the port at 0, which asks the kernel to choose a free one;
    // getsockname then tells which. A result of 0 means that failed, and the caller asserts on it.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// The installation runs once for the suite and its tests only read the resulting tree. A failed
// install does not stop the suite by itself, so every test first asserts install_.code.
class Installed : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new TempDir();
        install_ = run("cmake --install '" EF_BINARY_DIR "' --prefix '" + root_->sub("usr") + "'");
    }
    static void TearDownTestSuite() {
        delete root_;
        root_ = nullptr;
    }
    static std::string share(const std::string& rel) { return root_->sub("usr/share/" + rel); }
    static inline TempDir* root_ = nullptr;
    static inline Ran install_;
};

}  // namespace

TEST_F(Installed, LauncherAndDesktopEntry) {
    ASSERT_EQ(install_.code, 0) << install_.output;
    EXPECT_TRUE(sfs::is_regular_file(root_->sub("usr/bin/emberfield")));
    // The execute bit for others is the one that counts for an ordinary user, who neither owns the
    // file nor belongs to its group.
    EXPECT_TRUE((sfs::status(root_->sub("usr/bin/emberfield")).permissions() & sfs::perms::others_exec) != sfs::perms::none);

    std::string desktop = share("applications/" + kAppId + ".desktop");
    Ran v = run("desktop-file-validate '" + desktop + "'");
    std::printf("desktop-file-validate: exit %d\n%s", v.code, v.output.c_str());
    EXPECT_EQ(v.code, 0) << v.output;
    // The validator can exit with 0 and still print warnings or hints, so the output has to be
    // empty too.
    EXPECT_EQ(v.output, "") << "warnings or hints";
    std::string text = readFile(desktop);
    // The newlines on both sides make this a match of the whole line: "TryExec=emberfield" or
    // "Exec=emberfield %U" would not pass for "Exec=emberfield".
    for (const std::string& line : std::vector<std::string>{"Exec=emberfield", "Icon=" + kAppId, "Categories=Game;", "StartupWMClass=Emberfield"})
        EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line;
}

TEST_F(Installed, AppStreamMetadataWithAScreenshot) {
    ASSERT_EQ(install_.code, 0) << install_.output;
    std::string meta = share("metainfo/" + kAppId + ".metainfo.xml");
    // Only loopback is reachable here: the screenshot's address is checked for its form, not fetched.
    Ran v = run("appstreamcli validate --no-net --explain '" + meta + "'");
    std::printf("appstreamcli validate: exit %d\n%s", v.code, v.output.c_str());
    EXPECT_EQ(v.code, 0) << v.output;
    // The newline put in front lets the search find a "W:" on the very first line as well.
    EXPECT_EQ(("\n" + v.output).find("\nW:"), std::string::npos) << "warnings";
    EXPECT_EQ(("\n" + v.output).find("\nI:"), std::string::npos) << "infos";
    std::string text = readFile(meta);
    EXPECT_NE(text.find("<screenshot type=\"default\">"), std::string::npos);
    // The id must be the file name of the desktop entry checked in the test above, or software
    // centres cannot connect the metadata with the launcher.
    EXPECT_NE(text.find("<launchable type=\"desktop-id\">" + kAppId + ".desktop</launchable>"), std::string::npos);
}

TEST_F(Installed, IconAtEveryHicolorSizeAndScalable) {
    ASSERT_EQ(install_.code, 0) << install_.output;
    // The size is read from the image and not taken from the folder's name: a 48-pixel icon placed
    // in 64x64 gives {48, 48} against {64, 64} and fails.
    for (unsigned size : {16u, 22u, 24u, 32u, 36u, 48u, 64u, 72u, 96u, 128u, 192u, 256u, 512u}) {
        std::string dim = std::to_string(size) + "x" + std::to_string(size);
        EXPECT_EQ(pngSize(share("icons/hicolor/" + dim + "/apps/" + kAppId + ".png")), std::make_pair(size, size)) << dim;
    }
    std::string svg = readFile(share("icons/hicolor/scalable/apps/" + kAppId + ".svg"));
    EXPECT_NE(svg.find("<svg"), std::string::npos);
}

// The Debian package as a user gets it: built by CPack with dependencies worked out from the linked libraries,
// installed with apt, without its recommendations, into a fresh Debian root (debootstrap, kept per machine by
// scripts/debian-root.sh with what the package's Depends pull in), its launcher started there on a virtual
// display until its page has reached the demo service over HTTPS, then purged, leaving nothing behind.
TEST(DebianPackage, InstallsIntoAFreshDebianReachesTheServiceAndPurgesClean) {
#if !EF_PACKAGE_TEST
    // A build without the needed parts fails here instead of skipping, so it cannot be mistaken
    // for a tested package.
    FAIL() << "the package test needs the demo service and the desktop shell (the demo preset)";
#else
    ASSERT_EQ(::geteuid(), 0u) << "the package test installs into a Debian root with apt and chroot: run it as root";
    TempDir t;
    Ran pack = run("cd '" EF_BINARY_DIR "' && cpack -G DEB -B '" + t.sub("out") + "'");
    ASSERT_EQ(pack.code, 0) << pack.output;
    std::string deb;
    // The full file name is not known here, so the package is found by its extension; the check
    // further down then wants the name to begin with "emberfield_".
    for (const auto& e : sfs::directory_iterator(t.sub("out")))
        if (e.path().extension() == ".deb") deb = e.path().string();
    ASSERT_FALSE(deb.empty()) << pack.output;
    EXPECT_EQ(sfs::path(deb).filename().string().rfind("emberfield_", 0), 0u) << deb;
    Ran depends = run("dpkg-deb -f '" + deb + "' Depends");
    ASSERT_EQ(depends.code, 0) << depends.output;
    std::printf("Depends: %s", depends.output.c_str());
    // A search for part of the text, so a renamed library package such as libcurl4t64 still
    // satisfies libcurl4.
    for (const char* lib : {"libwebkit2gtk-4.1-0", "libgtk-3-0", "libcurl4", "libsodium23", "libzip4", "libayatana-appindicator3-1"})
        EXPECT_NE(depends.output.find(lib), std::string::npos) << lib << " missing from " << depends.output;
    // Wine has to be a recommendation and the only one. The install below leaves recommendations
    // out, so the launcher is shown to start without it.
    EXPECT_EQ(run("dpkg-deb -f '" + deb + "' Recommends").output, "wine\n");

    // A copy of the fresh root, with a user to run the launcher.
    const std::string script = EF_SOURCE_DIR "/scripts/debian-root.sh";
    Ran made = run("'" + script + "' '" + deb + "'");
    ASSERT_EQ(made.code, 0) << made.output;
    // The script prints the root's path as its last line. Trailing newlines go first, then
    // everything up to the last newline left: "log\n/a/root\n" becomes "/a/root". With a single
    // line rfind finds nothing, and npos + 1 wraps to 0, which keeps the whole text.
    std::string cached = made.output.substr(0, made.output.find_last_not_of('\n') + 1);
    cached = cached.substr(cached.rfind('\n') + 1);
    const std::string sys = t.sub("debian");
    // With -a the copy keeps owners, modes and links, as an installed system needs, and the kept
    // root stays as it was for the next run.
    Ran copied = run("cp -a '" + cached + "' '" + sys + "'");
    ASSERT_EQ(copied.code, 0) << copied.output;
    // The command is appended without quotes, so the shell splits it into words; it suits plain
    // commands, not arguments with spaces.
    auto inRoot = [&](const std::string& cmd) { return run("'" + script + "' --run '" + sys + "' " + cmd); };
    Ran user = inRoot("useradd --create-home --uid 4242 --user-group player");
    ASSERT_EQ(user.code, 0) << user.output;
    // Taken after the user was made and before the package is copied in, so the comparison at the
    // end sees just what installing, running and purging changed.
    const auto before = treeOf(sys);

    sfs::copy_file(deb, sys + "/tmp/emberfield.deb");
    // The slash in the argument makes apt treat it as a local file, for which it still resolves
    // the dependencies.
    Ran install = inRoot("env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends /tmp/emberfield.deb");
    std::printf("apt-get install:\n%s", install.output.c_str());
    ASSERT_EQ(install.code, 0) << install.output;
    sfs::remove(sys + "/tmp/emberfield.deb");
    ASSERT_TRUE(sfs::is_regular_file(sys + "/usr/bin/emberfield"));
    EXPECT_TRUE(sfs::is_regular_file(sys + "/usr/share/applications/" + kAppId + ".desktop"));
    EXPECT_TRUE(sfs::is_regular_file(sys + "/usr/share/metainfo/" + kAppId + ".metainfo.xml"));
    EXPECT_TRUE(sfs::is_regular_file(sys + "/usr/share/icons/hicolor/256x256/apps/" + kAppId + ".png"));

    // The demo service on a free port of localhost, with the keys the demo build trusts.
    const std::string home = t.sub("demo-home");
    sfs::create_directories(home);
    for (const char* f : {"ca.pem", "ca.key", "server.pem", "server.key", "server-backup.key", "pins.txt", "minisign.pub", "minisign.key"})
        sfs::copy_file(std::string(EF_DEMO_HOME_DIR) + "/" + f, home + "/" + f);
    const int port = freeLoopbackPort();
    ASSERT_GT(port, 0);
    // The address put into the published site and the port given to the launcher in
    // EF_TEST_CONTENT_PORT must agree, so both come from the same number.
    auto origin = ef::originWithPort(ef::build::kContentOrigin, std::to_string(port));
    ASSERT_TRUE(origin);
    auto published = ef::test::run({EF_DEMO_EXE, "publish", "--home", home, "--site", t.sub("site"), "--base-url", *origin});
    ASSERT_EQ(published.code, 0) << published.out << published.err;
    ef::test::Service service({EF_DEMO_EXE, "serve", "--home", home, "--site", t.sub("site"), "--port", std::to_string(port)},
                              "listening on ");
    ASSERT_TRUE(service.ready()) << service.log();

    // The installed launcher, run by the user in the root. The page reports the server's status once it knows it:
    // "online" only when the back end fetched the launcher information over HTTPS.
    ef::test::Xvfb xvfb;
    ASSERT_TRUE(xvfb.start()) << "Xvfb could not start (package xvfb)";
    const std::string playerHome = sys + "/home/player";
    // The probe polls every 100 ms until the status element's class holds one of the three words,
    // then posts one JSON object. A rejected fetch is turned into its text, so the report comes
    // either way. The temporary stream is closed at the end of the statement, so the script is
    // complete before the launcher starts.
    std::ofstream(sys + "/tmp/probe.js") << R"JS((() => {
  const post = (o) => window.webkit.messageHandlers.efTest.postMessage(JSON.stringify(o));
  window.addEventListener('emberfield-test-quit', () => window.emberfield.shell.quit());
  const timer = setInterval(() => {
    const pill = document.getElementById('server-status');
    if (!pill || !/\b(online|unknown|maintenance)\b/.test(pill.className)) return;
    clearInterval(timer);
    // The back end's own answer too, which says why a fetch failed.
    window.emberfield.app.FetchLauncherInfo().then(() => 'fetched', (e) => String(e)).then((fetch) =>
      post({ serverStatus: pill.textContent, title: pill.title, fetch }));
  }, 100);
})();
)JS";
    // A runtime directory must belong to its user with mode 0700. The test runs as root, so the
    // ownership has to be handed over explicitly.
    sfs::create_directories(playerHome + "/runtime");
    sfs::permissions(playerHome + "/runtime", sfs::perms::owner_all);
    ASSERT_EQ(::chown((playerHome + "/runtime").c_str(), 4242, 4242), 0);
    // With env -i the launcher gets just the variables listed. Their paths are as seen inside the
    // root: /tmp/probe.js is the file written above under sys.
    pid_t launcher = ef::test::spawn(
        {script, "--run", sys, "--user", "4242", "env", "-i", "PATH=/usr/bin:/bin", "HOME=/home/player",
         "DISPLAY=" + xvfb.display(), "XDG_RUNTIME_DIR=/home/player/runtime", "NO_AT_BRIDGE=1",
         "EF_TEST_CONTENT_PORT=" + std::to_string(port), "EF_TEST_SCRIPT=/tmp/probe.js",
         "EF_TEST_STATE=/home/player/state.txt", "EF_TEST_QUIT_FILE=/tmp/quit-now", "/usr/bin/emberfield"},
        {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, t.sub("launcher-out.txt"));
    ASSERT_GT(launcher, 0);
    // An ASSERT that fails returns from the test early, and this guard then ends a launcher that
    // still runs. It is declared after the service and the display, so it is destroyed before
    // them.
    struct Reap {
        pid_t pid;
        ~Reap() {
            if (pid > 0 && ef::test::waitExit(pid, std::chrono::milliseconds(0)) < 0) ef::test::killAndReap(pid);
        }
    } reap{launcher};
    // The logs are read when this is called, and a message streamed to a gtest assertion is
    // evaluated only on failure.
    auto context = [&] {
        return "\nlauncher output:\n" + readFile(t.sub("launcher-out.txt")) + "\nlauncher log:\n" +
               readFile(playerHome + "/.config/Emberfield/launcher.log") + "\nservice log:\n" + service.log();
    };

    std::optional<std::string> status;
    bool window = false;
    // Ends when both the window and the status have been seen, when the launcher exits, or after
    // two minutes. Either sign may come first, and each is kept once found.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
         (!status || !window) && std::chrono::steady_clock::now() < end;) {
        if (!window) window = run("DISPLAY=" + xvfb.display() + " xdotool search --onlyvisible --class '^Emberfield$'").code == 0;
        std::string state = readFile(playerHome + "/state.txt");
        if (size_t at = state.find("{\"serverStatus\""); at != std::string::npos && !status) {
            // The file may be read while it is being written. Without a newline yet, the count is
            // huge and substr stops at the end of the text; a half-written object does not parse,
            // and the next round tries again.
            auto j = ef::json::parseWhole(state.substr(at, state.find('\n', at) - at));
            if (j && j->is_object())
                status = (*j)["serverStatus"].get<std::string>() + " (" + (*j)["title"].get<std::string>() + "; " +
                         (*j)["fetch"].get<std::string>() + ")";
        }
        // Also the pause between rounds: it waits up to 100 ms. A result of 0 or more means the
        // launcher has ended and been reaped, so the pid is cleared to keep the guard and the quit
        // step away from it.
        if (ef::test::waitExit(launcher, std::chrono::milliseconds(100)) >= 0) {
            reap.pid = -1;
            break;
        }
    }
    EXPECT_TRUE(window) << "no launcher window showed" << context();
    ASSERT_TRUE(status) << "the page never reported the server's status" << context();
    EXPECT_EQ(*status, "online (Server online; fetched)") << context();
    // The service's own log confirms that the status came from a request to it, not from something
    // the page shows by itself.
    EXPECT_NE(service.log().find("GET /launcher-info.json -> 200"), std::string::npos) << context();
    if (reap.pid > 0) {
        std::ofstream(sys + "/tmp/quit-now") << "quit";
        EXPECT_EQ(ef::test::waitExit(launcher, std::chrono::seconds(30)), 0) << "quit ends the launcher with 0" << context();
    }

    // Purged, the package leaves nothing behind: every path is as before the install, save the package
    // manager's own records and what the user made in the home folder.
    Ran purge = inRoot("env DEBIAN_FRONTEND=noninteractive apt-get purge -y emberfield");
    ASSERT_EQ(purge.code, 0) << purge.output;
    const auto after = treeOf(sys);
    std::vector<std::string> added, removed;
    // set_difference needs sorted ranges, which std::set provides.
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(removed));
    auto own = [](const std::string& p) {
        // The final slash limits a prefix to that very folder: "/var/log/apt/" is excused,
        // "/var/logs" would not be.
        for (const char* kept : {"/var/lib/dpkg/", "/var/lib/apt/", "/var/cache/", "/var/log/", "/home/player/", "/tmp/"})
            if (p.rfind(kept, 0) == 0) return true;
        return false;
    };
    std::erase_if(added, own);
    std::erase_if(removed, own);
    EXPECT_EQ(added, std::vector<std::string>{}) << "left behind by the package";
    EXPECT_EQ(removed, std::vector<std::string>{}) << "taken away with the package";
#endif
}
