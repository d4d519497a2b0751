#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/app.h"
#include "core/text.h"
#include "fixtures.h"
#include "gamefiles/launch.h"
#include "platform/child_process.h"
#include "support/temp_dir.h"

using namespace ef;
using namespace std::chrono_literals;
using ef::test::readFile;
using ef::test::ScopedEnv;
using ef::test::TempDir;
using ef::test::writeFile;
namespace sfs = std::filesystem;

namespace {

void installFakeGame(const std::string& path) {
    sfs::create_directories(sfs::path(path).parent_path());
    sfs::copy_file(EF_FAKE_GAME, path, sfs::copy_options::overwrite_existing);
}

// The fake game's record of its start: key=value lines, one block per start.
std::vector<std::string> waitLog(const std::string& log, size_t starts) {
    for (int i = 0; i < 500; ++i) {
        std::string s = readFile(log);
        size_t n = 0;
        for (size_t p = 0; (p = s.find("end\n", p)) != std::string::npos; p += 4) ++n;
        if (n >= starts) {
            std::vector<std::string> lines;
            size_t b = 0;
            for (size_t e; (e = s.find('\n', b)) != std::string::npos; b = e + 1) lines.push_back(s.substr(b, e - b));
            return lines;
        }
        std::this_thread::sleep_for(10ms);
    }
    return {};
}

struct GameFixture {
    TempDir dir;
    std::string log = dir.sub("game.log");
    ScopedEnv env{"EF_FAKE_GAME_LOG", log.c_str()};
    std::shared_ptr<test::RecordingShell> shell = std::make_shared<test::RecordingShell>();
    App app;
    GameFixture() { app.startup(shell); }
};

}  // namespace

TEST(GameDetect, CandidateOrderAndWhatCounts) {
    TempDir t;
    App app;
    std::string d = t.path();
    auto c = gameExeCandidates(d + "/");
    EXPECT_EQ(c[0], d + "/Heronfold-Vyrn/Vyrn.exe");
    EXPECT_EQ(c[1], d + "/Vyrn.exe");

    EXPECT_EQ(app.DetectGame(d).value(), "");
    EXPECT_EQ(app.DetectGame("").value(), "");
    EXPECT_EQ(app.DetectGame(" \t ").value(), "");

    sfs::create_directories(d + "/Heronfold-Vyrn/Vyrn.exe");  // a folder is passed over
    writeFile(d + "/Vyrn.exe", "x");
    EXPECT_EQ(app.DetectGame(d).value(), d + "/Vyrn.exe");
    sfs::remove(d + "/Heronfold-Vyrn/Vyrn.exe");
    writeFile(d + "/real.exe", "y");
    sfs::create_symlink(d + "/real.exe", d + "/Heronfold-Vyrn/Vyrn.exe");  // links are followed
    EXPECT_EQ(app.DetectGame(d).value(), d + "/Heronfold-Vyrn/Vyrn.exe");
}

TEST(GameLaunch, NotFoundAndNotAProgram) {
    GameFixture f;
    std::string d = f.dir.sub("empty");
    auto r = f.app.LaunchGame(d, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "game not found: " + d + "/Heronfold-Vyrn/Vyrn.exe or " + d + "/Vyrn.exe");

    writeFile(f.dir.sub("bad/Vyrn.exe"), "this is no program");
    sfs::permissions(f.dir.sub("bad/Vyrn.exe"), sfs::perms::owner_all);
    auto bad = f.app.LaunchGame(f.dir.sub("bad"), "");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(text::hasPrefix(bad.error().message(), "could not start the game: ")) << bad.error().message();
}

TEST(GameLaunch, StartsFirstCandidateWithSplitArgumentsAndNullStreams) {
    GameFixture f;
    std::string d = f.dir.path();
    installFakeGame(d + "/Heronfold-Vyrn/Vyrn.exe");
    installFakeGame(d + "/Vyrn.exe");
    ASSERT_TRUE(f.app.LaunchGame(d, "  -console  -windowed \"two words\"\u3000x "));
    auto lines = waitLog(f.log, 1);
    ASSERT_FALSE(lines.empty());
    auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
    EXPECT_TRUE(has("cwd=" + d + "/Heronfold-Vyrn"));
    EXPECT_TRUE(has("stdio=/dev/null|/dev/null|/dev/null"));
    EXPECT_TRUE(has("argc=5"));
    EXPECT_TRUE(has("arg=[-console]"));
    EXPECT_TRUE(has("arg=[\"two]"));
    EXPECT_TRUE(has("arg=[words\"]"));
    EXPECT_TRUE(has("arg=[x]"));
    ASSERT_TRUE(f.shell->waitFor("game-exited", 1, 10s));

    // Only the second candidate: started in the install directory itself, with no arguments.
    sfs::remove_all(d + "/Heronfold-Vyrn");
    sfs::remove(f.log);
    ASSERT_TRUE(f.app.LaunchGame(d, ""));
    lines = waitLog(f.log, 1);
    EXPECT_TRUE(has("cwd=" + d));
    EXPECT_TRUE(has("argc=0"));
    ASSERT_TRUE(f.shell->waitFor("game-exited", 2, 10s));
}

TEST(GameLaunch, ExitCodesReachThePage) {
    GameFixture f;
    installFakeGame(f.dir.sub("Vyrn.exe"));
    for (int code : {0, 1, 3}) {
        size_t before = f.shell->events("game-exited").size();
        ASSERT_TRUE(f.app.LaunchGame(f.dir.path(), "--exit=" + std::to_string(code)));
        ASSERT_TRUE(f.shell->waitFor("game-exited", before + 1, 10s));
        auto ev = f.shell->events("game-exited");
        EXPECT_EQ(json::dump(ev.back().payload), "{\"code\":" + std::to_string(code) + "}");
    }
}

TEST(GameLaunch, OnlyTheNewestGamesExitIsReported) {
    GameFixture f;
    installFakeGame(f.dir.sub("Vyrn.exe"));
    std::string hold1 = f.dir.sub("hold1"), hold2 = f.dir.sub("hold2");
    writeFile(hold1, "");
    writeFile(hold2, "");
    // LaunchGame returns while the game still runs.
    ASSERT_TRUE(f.app.LaunchGame(f.dir.path(), "--exit=4 --hold=" + hold1));
    ASSERT_TRUE(f.app.LaunchGame(f.dir.path(), "--exit=5 --hold=" + hold2));
    ASSERT_EQ(waitLog(f.log, 2).empty(), false);
    sfs::remove(hold1);  // the replaced game ends: nothing
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(f.shell->events("game-exited").empty());
    {
        std::lock_guard lk(f.app.gameMu);
        EXPECT_NE(f.app.gameCmd, nullptr);
    }
    sfs::remove(hold2);  // the current game ends: one event
    ASSERT_TRUE(f.shell->waitFor("game-exited", 1, 10s));
    std::this_thread::sleep_for(100ms);
    auto ev = f.shell->events("game-exited");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].payload["code"], 5);
    std::lock_guard lk(f.app.gameMu);
    EXPECT_EQ(f.app.gameCmd, nullptr);
}

TEST(GameLaunch, NoShellNoEvent) {
    TempDir t;
    installFakeGame(t.sub("Vyrn.exe"));
    App app;
    ASSERT_TRUE(app.LaunchGame(t.path(), ""));
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard lk(app.gameMu);
            if (!app.gameCmd) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    {
        std::lock_guard lk(app.gameMu);
        EXPECT_EQ(app.gameCmd, nullptr) << "the watcher clears the handle even without a shell";
    }
    std::this_thread::sleep_for(50ms);  // let the watcher finish before the App goes
}

TEST(LaunchArgs, SplitAtUnicodeWhiteSpace) {
    struct Case {
        std::string in;
        std::vector<std::string> want;
    };
    for (const Case& c : std::vector<Case>{
             {"", {}},
             {"   ", {}},
             {"-console  -windowed", {"-console", "-windowed"}},
             {"\"a b\"", {"\"a", "b\""}},
             {"a\u00a0b\u2003c\td\ne", {"a", "b", "c", "d", "e"}},
             {"caf\u00e9", {"caf\u00e9"}},
         })
        EXPECT_EQ(text::fields(c.in), c.want) << c.in;
}

TEST(WindowsCommandLine, CRuntimeQuoting) {
    struct Case {
        std::vector<std::string> args;
        std::string want;
    };
    const std::string exe = "C:\\Games\\Heronfold-Vyrn\\Vyrn.exe";
    for (const Case& c : std::vector<Case>{
             {{}, exe},
             {{"-console", "-windowed"}, exe + " -console -windowed"},
             {{"\"a"}, exe + " \"\\\"a\""},
             {{"a\\b"}, exe + " a\\b"},
             {{"a\\\"b"}, exe + " \"a\\\\\\\"b\""},
             {{"tail\\", "x y\\"}, exe + " tail\\ \"x y\\\\\""},
             {{""}, exe + " \"\""},
         })
        EXPECT_EQ(platform::windowsCommandLine(exe, c.args), c.want);
    EXPECT_EQ(platform::windowsCommandLine("C:\\Program Files\\V\\Vyrn.exe", {"-a"}), "\"C:\\Program Files\\V\\Vyrn.exe\" -a");
}
