#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/app.h"
#include "core/fsutil.h"
#include "core/paths.h"
#include "core/text.h"
#include "fixtures.h"
#include "gamefiles/install.h"
#include "gamefiles/launch.h"
#include "platform/child_process.h"
#include "support/temp_dir.h"
#ifdef _WIN32
#include "platform/windows_test_util.h"
#endif

using namespace ef;
using namespace std::chrono_literals;
using ef::test::readFile;
using ef::test::ScopedEnv;
using ef::test::TempDir;
using ef::test::writeFile;
namespace sfs = std::filesystem;

namespace {

// The stand-in game: fake_game.c, or on Windows fake_game_windows.cpp, built beside the test program. Both
// log the same lines; a standard stream on the null device reads as the system names that device.
#ifdef _WIN32
std::string fakeGamePath() { return winpath::join({test::testProgramDir(), "ef_fake_game.exe"}); }
const std::string kNullStream = "NUL";
#else
std::string fakeGamePath() { return EF_FAKE_GAME; }
const std::string kNullStream = "/dev/null";
#endif

// Copied through the file layer, which spells every name as UTF-8 on every system.
void installFakeGame(const std::string& path) {
    ASSERT_TRUE(fs::mkdirAll(winpath::parent(path)));
    auto bytes = fs::readFile(fakeGamePath());
    ASSERT_TRUE(bytes) << bytes.error().message();
    ASSERT_TRUE(fs::writeFileAtomic(path, *bytes, 0755));
}

// The fake game's record of its start: key=value lines, one block per start. Empty when fewer than `starts`
// blocks arrived within a generous limit.
std::vector<std::string> waitLog(const std::string& log, size_t starts) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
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

// A launch that failed says why.
::testing::AssertionResult started(const Status& r) {
    if (r) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << r.error().message();
}

bool hasLine(const std::vector<std::string>& lines, const std::string& l) {
    return std::find(lines.begin(), lines.end(), l) != lines.end();
}

// An install folder whose game is a symbolic link to a file; "" where none can be made.
std::string installWithLinkedGame(const TempDir& t) {
    const std::string dir = winpath::join({t.path(), "linked"});
    const std::string real = winpath::join({dir, "real.exe"});
    const std::string link = winpath::join({dir, "Heronfold-Vyrn", "Vyrn.exe"});
    writeFile(real, "y");
    sfs::create_directories(winpath::parent(link));
#ifdef _WIN32
    // 0x2: SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE, for a user without the privilege in developer mode.
    ::CreateSymbolicLinkW(win32::toWide(link)->c_str(), win32::toWide(real)->c_str(), 0x2);
    if (test::attributesOf(link) != INVALID_FILE_ATTRIBUTES) return dir;
    // Wine reports success without making one: the build made one on its Unix side, which wine shows as a link.
    const std::string built = winpath::join({test::testProgramDir(), "links", "linked-game"});
    return test::attributesOf(winpath::join({built, "Heronfold-Vyrn", "Vyrn.exe"})) != INVALID_FILE_ATTRIBUTES ? built : "";
#else
    std::error_code ec;
    sfs::create_symlink(real, link, ec);
    return ec ? "" : dir;
#endif
}

struct GameFixture {
    TempDir dir;
    std::string log = dir.sub("game.log");
    ScopedEnv env{"EF_FAKE_GAME_LOG", log.c_str()};
    std::shared_ptr<test::RecordingShell> shell = std::make_shared<test::RecordingShell>();
    App app;
    GameFixture() { app.startup(shell); }
    ~GameFixture() { EXPECT_TRUE(test::waitForExitWatchers(app)) << "a started game never ended"; }
};

}  // namespace

TEST(GameDetect, CandidateOrderAndWhatCounts) {
    TempDir t;
    App app;
    std::string d = t.path();
    const std::string first = winpath::join({d, "Heronfold-Vyrn", "Vyrn.exe"});
    const std::string second = winpath::join({d, "Vyrn.exe"});
    auto c = gameExeCandidates(d + "/");
    EXPECT_EQ(c[0], first);
    EXPECT_EQ(c[1], second);

    EXPECT_EQ(app.DetectGame(d).value(), "");
    EXPECT_EQ(app.DetectGame("").value(), "");
    EXPECT_EQ(app.DetectGame(" \t ").value(), "");

    sfs::create_directories(first);  // a folder is passed over
    writeFile(second, "x");
    EXPECT_EQ(app.DetectGame(d).value(), second);
    sfs::remove(first);

    // Links are followed.
    std::string linked = installWithLinkedGame(t);
    if (linked.empty()) GTEST_SKIP() << "no symbolic link to a file can be made here";
    EXPECT_EQ(app.DetectGame(linked).value(), winpath::join({linked, "Heronfold-Vyrn", "Vyrn.exe"}));
}

TEST(GameLaunch, NotFoundAndNotAProgram) {
    GameFixture f;
    std::string d = f.dir.sub("empty");
    auto r = f.app.LaunchGame(d, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "game not found: " + winpath::join({d, "Heronfold-Vyrn", "Vyrn.exe"}) + " or " +
                                       winpath::join({d, "Vyrn.exe"}));

    std::string bad = winpath::join({f.dir.path(), "bad", "Vyrn.exe"});
    writeFile(bad, "this is no program");
    sfs::permissions(bad, sfs::perms::owner_all);
    auto notAProgram = f.app.LaunchGame(winpath::parent(bad), "");
    ASSERT_FALSE(notAProgram);
    EXPECT_TRUE(text::hasPrefix(notAProgram.error().message(), "could not start the game: ")) << notAProgram.error().message();
}

TEST(GameLaunch, StartsFirstCandidateWithSplitArgumentsAndNullStreams) {
    GameFixture f;
    std::string d = f.dir.path();
    installFakeGame(winpath::join({d, "Heronfold-Vyrn", "Vyrn.exe"}));
    installFakeGame(winpath::join({d, "Vyrn.exe"}));
    ASSERT_TRUE(started(f.app.LaunchGame(d, "  -console  -windowed \"two words\"\u3000x ")));
    auto lines = waitLog(f.log, 1);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(hasLine(lines, "cwd=" + winpath::join({d, "Heronfold-Vyrn"})));
    EXPECT_TRUE(hasLine(lines, "stdio=" + kNullStream + "|" + kNullStream + "|" + kNullStream));
    EXPECT_TRUE(hasLine(lines, "argc=5"));
    EXPECT_TRUE(hasLine(lines, "arg=[-console]"));
    EXPECT_TRUE(hasLine(lines, "arg=[\"two]"));
    EXPECT_TRUE(hasLine(lines, "arg=[words\"]"));
    EXPECT_TRUE(hasLine(lines, "arg=[x]"));
    ASSERT_TRUE(f.shell->waitFor("game-exited", 1, 10s));

    // Only the second candidate: started in the install directory itself, with no arguments.
    sfs::remove_all(winpath::join({d, "Heronfold-Vyrn"}));
    sfs::remove(f.log);
    ASSERT_TRUE(started(f.app.LaunchGame(d, "")));
    lines = waitLog(f.log, 1);
    EXPECT_TRUE(hasLine(lines, "cwd=" + d));
    EXPECT_TRUE(hasLine(lines, "argc=0"));
    ASSERT_TRUE(f.shell->waitFor("game-exited", 2, 10s));
}

// Players name their game folders in their own languages: the game is found and started there, in its folder.
TEST(GameLaunch, InstallFolderWithANonAsciiName) {
    GameFixture f;
    const std::string d = winpath::join({f.dir.path(), "Spiele \xc3\x84pfel \xe6\xb8\xb8\xe6\x88\x8f"});
    const std::string exe = winpath::join({d, "Heronfold-Vyrn", "Vyrn.exe"});
    installFakeGame(exe);
    EXPECT_EQ(f.app.DetectGame(d).value(), exe);
    auto r = f.app.LaunchGame(d, "--exit=6 caf\xc3\xa9");
    ASSERT_TRUE(r) << r.error().message();
    auto lines = waitLog(f.log, 1);
    ASSERT_FALSE(lines.empty()) << "the game did not start";
    EXPECT_TRUE(hasLine(lines, "cwd=" + winpath::parent(exe)));
    EXPECT_TRUE(hasLine(lines, "arg=[caf\xc3\xa9]"));
    ASSERT_TRUE(f.shell->waitFor("game-exited", 1, 10s));
    EXPECT_EQ(f.shell->events("game-exited").back().payload["code"], 6);
}

TEST(GameLaunch, ExitCodesReachThePage) {
    GameFixture f;
    installFakeGame(f.dir.sub("Vyrn.exe"));
    for (int code : {0, 1, 3}) {
        size_t before = f.shell->events("game-exited").size();
        ASSERT_TRUE(started(f.app.LaunchGame(f.dir.path(), "--exit=" + std::to_string(code))));
        ASSERT_TRUE(f.shell->waitFor("game-exited", before + 1, 10s));
        auto ev = f.shell->events("game-exited");
        EXPECT_EQ(json::dump(ev.back().payload), "{\"code\":" + std::to_string(code) + "}");
    }
}

// One game at a time: while the game this launcher started runs, a second start is refused with a clear error
// (the first start of a Wine prefix takes seconds before a window shows, and players click again); once its
// end has been reported, Play starts the game again.
TEST(GameLaunch, ASecondStartIsRefusedWhileTheGameRuns) {
    GameFixture f;
    installFakeGame(f.dir.sub("Vyrn.exe"));
    std::string hold = f.dir.sub("hold");
    writeFile(hold, "");
    // LaunchGame returns while the game still runs.
    ASSERT_TRUE(started(f.app.LaunchGame(f.dir.path(), "--exit=4 --hold=" + hold)));
    ASSERT_FALSE(waitLog(f.log, 1).empty()) << "the game did not start";
    for (int i = 0; i < 2; ++i) {
        auto again = f.app.LaunchGame(f.dir.path(), "--exit=5");
        ASSERT_FALSE(again) << "a second game was started";
        EXPECT_EQ(again.error().message(), "the game is already running — close it before starting it again");
    }
    // Not a failure the page offers to repair by reinstalling.
    EXPECT_EQ(std::string(kGameRunningMessage).find("game not found"), std::string::npos);
    EXPECT_EQ(std::string(kGameRunningMessage).find("could not start the game"), std::string::npos);
    EXPECT_EQ(f.app.gameWatchers.load(), 1);
    {
        std::lock_guard lk(f.app.gameMu);
        EXPECT_NE(f.app.gameCmd, nullptr);
    }

    sfs::remove(hold);  // the game ends: one event, and the launcher may start it again
    ASSERT_TRUE(f.shell->waitFor("game-exited", 1, 30s));
    ASSERT_TRUE(test::waitForExitWatchers(f.app));
    auto ev = f.shell->events("game-exited");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].payload["code"], 4);
    auto lines = waitLog(f.log, 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "end"), 1) << "only the first start ran";

    ASSERT_TRUE(started(f.app.LaunchGame(f.dir.path(), "--exit=5")));
    ASSERT_TRUE(f.shell->waitFor("game-exited", 2, 30s));
    EXPECT_EQ(f.shell->events("game-exited").back().payload["code"], 5);
}

// Bound calls run on tasks of their own: of several clicks that arrive together, exactly one starts the game.
TEST(GameLaunch, OfSimultaneousStartsExactlyOneRuns) {
    GameFixture f;
    installFakeGame(f.dir.sub("Vyrn.exe"));
    std::string hold = f.dir.sub("hold");
    writeFile(hold, "");
    constexpr int kCalls = 6;
    std::vector<std::string> results(kCalls);
    {
        std::atomic<bool> go{false};
        std::vector<std::thread> callers;
        for (int i = 0; i < kCalls; ++i)
            callers.emplace_back([&, i] {
                while (!go.load()) std::this_thread::yield();
                auto r = f.app.LaunchGame(f.dir.path(), "--hold=" + hold);
                results[i] = r ? "started" : r.error().message();
            });
        go = true;
        for (auto& c : callers) c.join();
    }
    EXPECT_EQ(std::count(results.begin(), results.end(), "started"), 1);
    EXPECT_EQ(std::count(results.begin(), results.end(), std::string(kGameRunningMessage)), kCalls - 1);
    ASSERT_FALSE(waitLog(f.log, 1).empty());
    EXPECT_EQ(f.app.gameWatchers.load(), 1);
    sfs::remove(hold);
    ASSERT_TRUE(f.shell->waitFor("game-exited", 1, 30s));
}

// A start that fails claims nothing: the next one goes ahead.
TEST(GameLaunch, AFailedStartDoesNotBlockTheNext) {
    GameFixture f;
    ASSERT_FALSE(f.app.LaunchGame(f.dir.path(), ""));  // no game yet
    installFakeGame(f.dir.sub("Vyrn.exe"));
    ASSERT_TRUE(started(f.app.LaunchGame(f.dir.path(), "")));
    ASSERT_TRUE(f.shell->waitFor("game-exited", 1, 30s));
}

TEST(GameLaunch, NoShellNoEvent) {
    TempDir t;
    installFakeGame(t.sub("Vyrn.exe"));
    App app;
    ASSERT_TRUE(started(app.LaunchGame(t.path(), "")));
    ASSERT_TRUE(test::waitForExitWatchers(app));
    std::lock_guard lk(app.gameMu);
    EXPECT_EQ(app.gameCmd, nullptr) << "the watcher clears the handle even without a shell";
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

// Running a Windows game through wine is the Linux launcher's own.
#ifndef _WIN32
namespace {

// The smallest file the system's loader would take for a Windows program: a DOS header whose e_lfanew
// (offset 0x3c) leads to the "PE\0\0" signature.
std::string windowsProgramBytes(uint32_t peAt = 0x80, const char* sig = "PE\0\0") {
    std::string b(std::max<size_t>(peAt + 4 + 20, 0x40), '\0');
    b[0] = 'M';
    b[1] = 'Z';
    for (int i = 0; i < 4; ++i) b[0x3c + i] = static_cast<char>((peAt >> (8 * i)) & 0xff);
    if (peAt + 4 <= b.size()) b.replace(peAt, 4, sig, 4);
    return b;
}

// A `wine` on its own PATH folder that records how it was started, as the fake game does, and ends with the
// code of an "--exit=N" argument.
struct FakeWine {
    TempDir bin;
    TempDir data;
    ScopedEnv path{"PATH", bin.path().c_str()};
    ScopedEnv xdg{"XDG_DATA_HOME", data.path().c_str()};
    FakeWine() {
        writeFile(bin.sub("wine"),
                  "#!/bin/sh\n"
                  "code=0\n"
                  "for a; do case $a in --exit=*) code=${a#--exit=};; esac; done\n"
                  "out=$(/usr/bin/readlink /proc/$$/fd/1)\n"
                  "{ echo \"prefix=$WINEPREFIX\"; echo \"cwd=$(pwd)\"; echo \"stdout=$out\";\n"
                  "  for a; do echo \"arg=[$a]\"; done; echo end; } >> \"$EF_FAKE_GAME_LOG\"\n"
                  "exit $code\n");
        sfs::permissions(bin.sub("wine"), sfs::perms::owner_all);
    }
    std::string prefixOf(const std::string& installDir) const {
        return data.sub("Emberfield/prefixes/" + installRecordName(installDir));
    }
};

}  // namespace

TEST(WineLaunch, WindowsProgramRunsThroughWineInThePrefixOfItsInstall) {
    GameFixture f;
    FakeWine wine;
    std::string d = f.dir.sub("games");
    writeFile(d + "/Heronfold-Vyrn/Vyrn.exe", windowsProgramBytes());
    ASSERT_FALSE(sfs::exists(wine.prefixOf(d)));

    ASSERT_TRUE(started(f.app.LaunchGame(d, " -console  -windowed --exit=7 ")));
    auto lines = waitLog(f.log, 1);
    ASSERT_FALSE(lines.empty()) << "wine was not started";
    EXPECT_TRUE(hasLine(lines, "arg=[" + d + "/Heronfold-Vyrn/Vyrn.exe]"));
    EXPECT_TRUE(hasLine(lines, "arg=[-console]"));
    EXPECT_TRUE(hasLine(lines, "arg=[-windowed]"));
    EXPECT_TRUE(hasLine(lines, "cwd=" + d + "/Heronfold-Vyrn"));
    EXPECT_TRUE(hasLine(lines, "stdout=/dev/null"));
    EXPECT_TRUE(hasLine(lines, "prefix=" + wine.prefixOf(d)));
    EXPECT_TRUE(sfs::is_directory(wine.prefixOf(d))) << "the prefix is made on first launch";
    EXPECT_EQ(std::getenv("WINEPREFIX"), nullptr) << "the prefix is the game's, not the launcher's";
    ASSERT_TRUE(f.shell->waitFor("game-exited", 1, 10s));
    EXPECT_EQ(f.shell->events("game-exited").back().payload["code"], 7);

    // Another spelling of the same folder shares the prefix; another install gets its own.
    std::string other = f.dir.sub("other");
    writeFile(other + "/Vyrn.exe", windowsProgramBytes());
    sfs::remove(f.log);
    ASSERT_TRUE(started(f.app.LaunchGame(d + "//./", "")));
    ASSERT_TRUE(f.shell->waitFor("game-exited", 2, 10s));  // one game at a time
    ASSERT_TRUE(test::waitForExitWatchers(f.app));
    ASSERT_TRUE(started(f.app.LaunchGame(other, "")));
    lines = waitLog(f.log, 2);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(hasLine(lines, "prefix=" + wine.prefixOf(d)));
    EXPECT_TRUE(hasLine(lines, "prefix=" + wine.prefixOf(other)));
    EXPECT_TRUE(hasLine(lines, "cwd=" + other));
    EXPECT_NE(wine.prefixOf(d), wine.prefixOf(other));
    ASSERT_TRUE(f.shell->waitFor("game-exited", 3, 10s));
}

TEST(WineLaunch, WithoutWineSaysWhatToInstallAndOffersNoRepair) {
    GameFixture f;
    FakeWine wine;
    sfs::remove(wine.bin.sub("wine"));
    sfs::create_directory(wine.bin.sub("wine"));  // a folder of that name is no wine either
    writeFile(f.dir.sub("Vyrn.exe"), windowsProgramBytes());
    auto r = f.app.LaunchGame(f.dir.path(), "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the game needs Wine to run on Linux: install the wine package");
    EXPECT_FALSE(sfs::exists(wine.prefixOf(f.dir.path())));
    std::lock_guard lk(f.app.gameMu);
    EXPECT_EQ(f.app.gameCmd, nullptr);
}

// Only a real PE header sends the game to wine; anything else starts as before (and fails as before when it is
// no program at all).
TEST(WineLaunch, WhatCountsAsAWindowsProgram) {
    struct Case {
        std::string name, bytes;
        bool wine;
    };
    std::string pe = windowsProgramBytes();
    std::string beyond = pe.substr(0, 0x40);  // e_lfanew points past the end
    for (const Case& c : std::vector<Case>{
             {"pe", pe, true},
             {"pe far in", windowsProgramBytes(0x400), true},
             {"mz only", windowsProgramBytes(0x80, "NE\0\0"), false},
             {"lfanew past the end", beyond, false},
             {"lfanew inside the dos header", windowsProgramBytes(0x10), false},
             {"too short", "MZ", false},
             {"no mz", "ZM" + pe.substr(2), false},
         }) {
        GameFixture f;
        FakeWine wine;
        writeFile(f.dir.sub("Vyrn.exe"), c.bytes);
        auto r = f.app.LaunchGame(f.dir.path(), "");
        if (c.wine) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message();
            EXPECT_FALSE(waitLog(f.log, 1).empty()) << c.name;
            EXPECT_TRUE(f.shell->waitFor("game-exited", 1, 10s)) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name << ": started";
            EXPECT_TRUE(text::hasPrefix(r.error().message(), "could not start the game: ")) << c.name << ": " << r.error().message();
        }
    }

    // A native game still runs natively with wine at hand.
    GameFixture f;
    FakeWine wine;
    installFakeGame(f.dir.sub("Vyrn.exe"));
    ASSERT_TRUE(started(f.app.LaunchGame(f.dir.path(), "--exit=2")));
    auto lines = waitLog(f.log, 1);
    ASSERT_FALSE(lines.empty());
    EXPECT_FALSE(hasLine(lines, "prefix=" + wine.prefixOf(f.dir.path())));
    EXPECT_TRUE(f.shell->waitFor("game-exited", 1, 10s));
    EXPECT_FALSE(sfs::exists(wine.prefixOf(f.dir.path())));
}

#endif  // !_WIN32
