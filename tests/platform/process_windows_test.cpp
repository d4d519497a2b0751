/*
 * Runs the platform layer's process, rename and spawn calls on Windows against real processes.
 * Copies of a child helper program stand in for the launcher, so a test can have several processes
 * of one file, or of equally named files in different folders. Spawn tests learn what a child saw
 * from a file it writes, which they poll because the spawn call hands back a process id and not
 * the result. In each test the temporary folder is declared first and so removed last, after the
 * processes running from it have ended.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/fsutil.h"
#include "core/text.h"
#include "platform/platform.h"
#include "support/temp_dir.h"
#include "windows_test_util.h"

using namespace ef;

namespace {

// Only ASCII letters change, so the result does not depend on the locale and the other bytes of a
// UTF-8 path stay intact.
std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// A copy of the child helper at `path`, running ("sleep") until the end of the test.
class RunningCopy {
public:
    explicit RunningCopy(const std::string& path) {
        fs::mkdirAll(winpath::parent(path));
        CopyFileW(win32::toWide(test::childHelperPath())->c_str(), win32::toWide(path)->c_str(), FALSE);
        // The path is quoted so that a space in it cannot split the program name from "sleep".
        // CreateProcessW may write into the command line, hence a modifiable string and not a
        // literal.
        std::wstring cmd = L"\"" + *win32::toWide(path) + L"\" sleep 60000";
        STARTUPINFOW si {};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi {};
        if (!CreateProcessW(win32::toWide(path)->c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
            throw std::runtime_error("could not start " + path);
        CloseHandle(pi.hThread);
        // The process handle is kept until the destructor. While it is open, Windows does not give
        // the process id to another process, so pid() stays valid for the comparisons.
        process_ = pi.hProcess;
        pid_ = pi.dwProcessId;
        // A process just created may not yet answer for its image; the launcher only ever asks about
        // processes that have long been running, so wait until this one does.
        for (int i = 0; i < 250 && platform::queryImageName(reinterpret_cast<platform::ProcessRef>(process_)).empty(); ++i)
            Sleep(20);
    }
    // TerminateProcess returns before the process has ended. The wait lets Windows release the
    // executable, which otherwise could not be deleted with its folder.
    ~RunningCopy() {
        TerminateProcess(process_, 0);
        WaitForSingleObject(process_, 10000);
        CloseHandle(process_);
    }
    uint32_t pid() const { return pid_; }
    // The object keeps ownership; callers must not close this handle.
    HANDLE handle() const { return process_; }

private:
    HANDLE process_ = nullptr;
    uint32_t pid_ = 0;
};

// Waits until a file that a detached child writes has its content.
std::string awaitFile(const std::string& path) {
    // Up to 500 tries 20 ms apart give the child about ten seconds. An empty read counts as not
    // written yet, so a child that writes nothing ends in an empty result.
    for (int i = 0; i < 500; ++i) {
        std::string s = test::readWholeFile(path);
        if (!s.empty()) return s;
        Sleep(20);
    }
    return {};
}

}  // namespace

TEST(WindowsSameExe, SecondProcessOfTheFileIsFoundAndTheOwnIsNot) {
    test::TempDir dir;
    std::string exe = winpath::join({dir.path(), "Games", "Emberfield.exe"});
    RunningCopy first(exe);
    EXPECT_EQ(platform::queryImageName(reinterpret_cast<platform::ProcessRef>(first.handle())).empty(), false);
    // The id passed in is the one to leave out of the search, so a lone process does not find
    // itself.
    EXPECT_FALSE(platform::SameExeRunning(exe, first.pid())) << "the only process is the caller's own";

    RunningCopy elsewhere(winpath::join({dir.path(), "Other", "Emberfield.exe"}));
    EXPECT_FALSE(platform::SameExeRunning(exe, first.pid())) << "same file name in another folder";

    RunningCopy second(exe);
    EXPECT_TRUE(platform::SameExeRunning(exe, first.pid()));
    EXPECT_TRUE(platform::SameExeRunning(upper(exe), first.pid())) << "letter case of the path does not matter";
    EXPECT_TRUE(platform::SameExeRunning(exe, second.pid())) << "seen from the second, the first is the other";
    EXPECT_FALSE(platform::SameExeRunning(winpath::join({dir.path(), "Games", "Missing.exe"}), 0));
}

TEST(WindowsSameExe, ImageNameOfAProcessHandle) {
    test::TempDir dir;
    std::string exe = winpath::join({dir.path(), "Emberfield.exe"});
    RunningCopy copy(exe);
    // This right is enough to ask for the image path, so the query must work on a handle that
    // allows little else.
    HANDLE limited = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, copy.pid());
    ASSERT_NE(limited, nullptr);
    std::string image = platform::queryImageName(reinterpret_cast<platform::ProcessRef>(limited));
    CloseHandle(limited);
    // Compared as paths and not as plain text, because the system may report the same file with
    // other letter case or separators.
    EXPECT_TRUE(platform::SameImagePath(image, exe)) << image << " vs " << exe;
    EXPECT_EQ(platform::queryImageName(0), "");
}

TEST(WindowsRename, ReplacesTheTargetAndMovesARunningImage) {
    test::TempDir dir;
    std::string staged = winpath::join({dir.path(), ".Emberfield.exe.update"});
    std::string target = winpath::join({dir.path(), "Emberfield.exe"});
    ASSERT_TRUE(fs::writeFileAtomic(staged, "new"));
    ASSERT_TRUE(fs::writeFileAtomic(target, "old launcher"));
    auto r = platform::renameReplacing(staged, target);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*fs::readFile(target), "new");
    EXPECT_FALSE(fs::exists(staged));

    // A running executable can be moved aside: the in-process swap depends on it.
    std::string running = winpath::join({dir.path(), "run", "Launcher.exe"});
    // Windows refuses to overwrite or delete the file of a running program but allows it to be
    // renamed. The copy keeps running throughout this part of the test.
    RunningCopy copy(running);
    std::string old = winpath::join({dir.path(), "run", ".Launcher.exe.old"});
    auto moved = platform::renameReplacing(running, old);
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_TRUE(fs::exists(old));
    EXPECT_FALSE(fs::exists(running));

    auto missing = platform::renameReplacing(winpath::join({dir.path(), "ghost"}), target);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(ErrorKind::NotFound)) << missing.error().message();
    // A failed rename must leave the existing target as it was.
    EXPECT_EQ(*fs::readFile(target), "new");

    // Cut at its NUL the source would be the target itself.
    EXPECT_FALSE(platform::renameReplacing(target + std::string("\0x", 2), staged));
    EXPECT_TRUE(fs::exists(target));
    EXPECT_FALSE(fs::exists(staged));
}

TEST(WindowsSpawn, EnvironmentOverrideDetachedWithNullStreams) {
    test::TempDir dir;
    // The test's own environment holds "0" while the child is given "1", so reading "1" shows that
    // the override replaces the inherited value.
    test::ScopedEnv inherited("EF_UPDATE_RELAY", "0");
    std::string env = winpath::join({dir.path(), "env.txt"});
    platform::SpawnSpec spec;
    spec.program = test::childHelperPath();
    spec.args = {"env", env, "EF_UPDATE_RELAY"};
    spec.extraEnv = {{"EF_UPDATE_RELAY", "1"}};
    auto pid = platform::spawnProcess(spec);
    ASSERT_TRUE(pid) << pid.error().message();
    EXPECT_NE(*pid, 0u);
    EXPECT_EQ(awaitFile(env), "1");

    std::string streams = winpath::join({dir.path(), "stdio.txt"});
    platform::SpawnSpec detached;
    detached.program = test::childHelperPath();
    detached.args = {"stdio", streams};
    detached.nullOutput = true;
    detached.detached = true;
    ASSERT_TRUE(platform::spawnProcess(detached));
    // One "null" for each of the three standard streams.
    EXPECT_EQ(awaitFile(streams), "null\nnull\nnull\n");
}

// The folder of the PATH entry that holds the child helper, and a working folder somewhere else.
TEST(WindowsSpawn, BareNameIsLookedUpOnThePathAndWorkingFolderIsInherited) {
    test::TempDir dir;
    // PATH is narrowed to the helper's folder, so the bare name can be found through that entry.
    test::ScopedEnv path("PATH", test::testProgramDir().c_str());
    std::string cwd = winpath::join({dir.path(), "cwd.txt"});
    platform::SpawnSpec spec;
    spec.program = "ef_child_helper";  // found in the PATH entry, ".exe" added
    spec.args = {"cwd", cwd};
    auto pid = platform::spawnProcess(spec);
    ASSERT_TRUE(pid) << pid.error().message();
    wchar_t own[MAX_PATH * 4];
    DWORD n = GetCurrentDirectoryW(MAX_PATH * 4, own);
    // Both folders are cleaned and lower-cased first, since the same folder may be spelled in
    // different ways.
    EXPECT_EQ(text::toLower(winpath::clean(awaitFile(cwd))), text::toLower(winpath::clean(win32::fromWide(std::wstring_view(own, n)))));

    // Cut at a NUL, the command line would lose its last pieces without a word.
    spec.args = {"cwd", cwd, std::string("a\0b", 3)};
    EXPECT_FALSE(platform::spawnProcess(spec));
    // The good arguments are put back so that the NUL in the environment value is the only reason
    // left for the next failure.
    spec.args = {"cwd", cwd};
    spec.extraEnv = {{"EF_UPDATE_RELAY", std::string("1\0", 2)}};
    EXPECT_FALSE(platform::spawnProcess(spec));
    // Cleared for the same reason: the last case must fail because the name is unknown, not
    // because of the NUL.
    spec.extraEnv.clear();

    spec.program = "ef_no_such_program_here";
    auto missing = platform::spawnProcess(spec);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(ErrorKind::NotFound)) << missing.error().message();
}

// A bare name (the self-update's "powershell") is looked up in the system folder and the absolute PATH
// entries only: a program planted in the current folder or beside the launcher never runs.
TEST(WindowsSpawn, BareNameNeverComesFromTheCurrentOrTheProgramFolder) {
    test::TempDir dir;
    std::string planted = winpath::join({dir.path(), "planted"});
    fs::mkdirAll(planted);
    std::string inCwd = winpath::join({planted, "ef_planted_here.exe"});
    // CreateProcessW's own search would try the program's folder and the current folder before
    // PATH, so a copy is planted in each.
    std::string beside = winpath::join({test::testProgramDir(), "ef_planted_beside.exe"});
    ASSERT_TRUE(CopyFileW(win32::toWide(test::childHelperPath())->c_str(), win32::toWide(inCwd)->c_str(), FALSE));
    ASSERT_TRUE(CopyFileW(win32::toWide(test::childHelperPath())->c_str(), win32::toWide(beside)->c_str(), FALSE));
    // This copy lies outside the temporary folder, so it needs its own removal, which also happens
    // when an assertion leaves the test early.
    struct Cleanup {
        std::string path;
        ~Cleanup() { DeleteFileW(win32::toWide(path)->c_str()); }
    } cleanup{beside};

    wchar_t own[MAX_PATH * 4];
    DWORD n = GetCurrentDirectoryW(MAX_PATH * 4, own);
    std::wstring ownCwd(own, n);
    ASSERT_TRUE(SetCurrentDirectoryW(win32::toWide(planted)->c_str()));
    // Destroyed before the temporary folder, this moves the process out of it first; Windows does
    // not remove a folder that is some process's current one.
    struct Back {
        std::wstring to;
        ~Back() { SetCurrentDirectoryW(to.c_str()); }
    } back{ownCwd};

    std::string ran = winpath::join({dir.path(), "ran.txt"});
    struct Case {
        const char* name;
        std::string program;
        std::string path;  // PATH while it runs
        bool found;
    } cases[] = {
        {"in the current folder", "ef_planted_here", "", false},
        {"in the current folder, PATH holding \".\"", "ef_planted_here", ".", false},
        {"in the current folder, PATH holding a relative name", "ef_planted_here", "planted;.\\", false},
        {"beside the running program", "ef_planted_beside", "", false},
        {"in an absolute PATH entry", "ef_planted_here", "C:\\no-such-folder;" + planted, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // PATH is replaced for one pass of the loop only, so the cases do not affect each other.
        test::ScopedEnv path("PATH", c.path.c_str());
        platform::SpawnSpec spec;
        spec.program = c.program;
        spec.args = {"cwd", ran};
        auto pid = platform::spawnProcess(spec);
        if (c.found) {
            ASSERT_TRUE(pid) << pid.error().message();
            // The output file proves that the helper really ran. Only the last case starts it, so
            // no earlier case can have left the file behind. That case also shows that the search
            // goes on past a PATH folder that does not exist.
            EXPECT_FALSE(awaitFile(ran).empty());
        } else {
            ASSERT_FALSE(pid) << "started from a folder outside the system folder and the PATH";
            EXPECT_TRUE(pid.error().is(ErrorKind::NotFound)) << pid.error().message();
        }
    }

    // The system folder needs no PATH entry.
    test::ScopedEnv path("PATH", "");
    platform::SpawnSpec cmd;
    cmd.program = "cmd";
    cmd.args = {"/c", "exit"};
    auto started = platform::spawnProcess(cmd);
    EXPECT_TRUE(started) << started.error().message();
}
