// The Windows demo game played through the real Wine: a fresh prefix (its first start runs wineboot, which
// takes a while), the game's window on a virtual display, the launch arguments, and its exit code back to
// the page.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <filesystem>
#include <thread>

#include "app/app.h"
#include "fixtures.h"
#include "gamefiles/install.h"
#include "gamefiles/launch.h"
#include "support/desktop.h"
#include "support/temp_dir.h"

using namespace ef;
using namespace std::chrono_literals;
using ef::test::readFile;
using ef::test::ScopedEnv;
using ef::test::TempDir;
using ef::test::writeFile;
using ef::test::Xvfb;
namespace sfs = std::filesystem;

namespace {

std::string capture(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf;
    while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    ::pclose(p);
    return out;
}

// The command line of the running demo game: Wine shows the Windows program's own command line there.
std::string gameCommandLine() {
    DIR* d = ::opendir("/proc");
    std::string found;
    while (dirent* e = d ? ::readdir(d) : nullptr) {
        if (std::atoi(e->d_name) <= 0) continue;
        std::string cmd = readFile(std::string("/proc/") + e->d_name + "/cmdline");
        if (cmd.find("Vyrn.exe") != std::string::npos && cmd.find("-exitcode=") != std::string::npos) found = cmd;
    }
    if (d) ::closedir(d);
    for (char& c : found)
        if (c == '\0') c = ' ';
    return found;
}

}  // namespace

TEST(WineGame, DemoGamePlaysThroughWineAndItsExitCodeReachesThePage) {
#ifndef EF_VYRN_WINDOWS_EXE
    GTEST_SKIP() << "this build has no Windows demo game (mingw-w64 is missing)";
#else
    if (findOnPath("wine").empty()) GTEST_SKIP() << "wine is not installed (scripts/deps.sh windows)";
    if (findOnPath("xdotool").empty()) GTEST_SKIP() << "xdotool is not installed";
    Xvfb x;
    ASSERT_TRUE(x.start()) << "Xvfb could not start";

    TempDir t;
    std::string install = t.sub("Games");
    std::string game = install + "/Heronfold-Vyrn";
    sfs::create_directories(game + "/Interface/AddOns/QuestLedger");
    sfs::copy_file(EF_VYRN_WINDOWS_EXE, game + "/Vyrn.exe");
    writeFile(game + "/Data/release.txt", "1.1.0\n");

    ScopedEnv display("DISPLAY", x.display().c_str());
    ScopedEnv data("XDG_DATA_HOME", t.sub("data").c_str());
    ScopedEnv config("XDG_CONFIG_HOME", t.sub("config").c_str());
    ScopedEnv debug("WINEDEBUG", "-all");
    // No offer to download Wine's .NET and HTML engines, no menu entries for the prefix's programs.
    ScopedEnv dlls("WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d");
    std::string prefix = t.sub("data/Emberfield/prefixes/" + installRecordName(install));
    struct StopWineServer {
        std::string prefix;
        ~StopWineServer() { (void)std::system(("WINEPREFIX='" + prefix + "' wineserver -k >/dev/null 2>&1").c_str()); }
    } stopServer{prefix};

    auto shell = std::make_shared<test::RecordingShell>();
    App app;
    app.startup(shell);
    ASSERT_TRUE(app.LaunchGame(install, "-console -exitcode=3"));

    // The first start of a prefix runs wineboot before the game: wait for the window generously.
    std::string window;
    for (int i = 0; i < 3000 && window.empty(); ++i) {
        window = capture("DISPLAY=" + x.display() + " xdotool search --onlyvisible --name '^Heronfold Vyrn \\(demo\\)$'");
        if (window.empty()) std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(shell->events("game-exited").empty()) << "the game ended before its window showed";
    }
    ASSERT_FALSE(window.empty()) << "no game window";
    window = window.substr(0, window.find('\n'));
    EXPECT_TRUE(sfs::is_directory(prefix + "/drive_c")) << "the game ran in its install's prefix";
    std::string cmd = gameCommandLine();
    EXPECT_NE(cmd.find("-console -exitcode=3"), std::string::npos) << cmd;

    // The player clicks in the game's window, which ends it.
    (void)capture("DISPLAY=" + x.display() + " xdotool mousemove --window " + window + " 100 100 click 1");
    ASSERT_TRUE(shell->waitFor("game-exited", 1, 120s)) << "the game did not end";
    EXPECT_EQ(shell->events("game-exited").back().payload["code"], 3);
    EXPECT_TRUE(test::waitForExitWatchers(app));
#endif
}
