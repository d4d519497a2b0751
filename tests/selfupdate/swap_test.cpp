/*
 * Checks the update log, the rename retries, the in-process swap of launcher files and the start
 * of the new launcher, on both Windows and POSIX systems. The rename tests pass in scripted
 * operations that can refuse a chosen rename with an errno and otherwise do the real one, so files
 * in a temporary folder move while pauses are only recorded. Results are then judged from four
 * sides: the returned error, the files on disk, the recorded calls or pauses, and the log lines
 * with their time stamps cut off.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#endif

#include "core/fspath.h"
#include "selfupdate/selfupdate.h"
#include "support/temp_dir.h"
#include "swap_fixture.h"

using namespace ef;
namespace sfs = std::filesystem;

namespace {

// The system's own words for the failures these tests cause.
#ifdef _WIN32
const std::string kNoSuchFile = "file not found";
// Windows refuses both the removal of a folder as a file and a rename onto a folder as access denied, which
// the rename takes for a held file and retries on its schedule.
const std::string kFolderInTheWay = "access denied";
const size_t kRenameAttemptsOntoAFolder = 5;
#else
const std::string kNoSuchFile = "no such file or directory";
const std::string kFolderInTheWay = "is a directory";
// A rename onto a folder fails here with an error other than access denied, so there is no second
// attempt.
const size_t kRenameAttemptsOntoAFolder = 1;
#endif

std::vector<std::string> lines(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(test::readFile(path));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The message part of an update-log line, after checking its time stamp.
std::string message(const std::string& line) {
    // The stamp is 20 characters long: 10 for the date, a space, 8 for the time and a space. That
    // is why the message starts at index 20.
    static const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )");
    EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    return line.size() > 20 ? line.substr(20) : line;
}

// Rename operations that refuse chosen renames and record the pauses instead of sleeping.
struct ScriptedRenames {
    std::vector<std::chrono::milliseconds> pauses;
    // Holds refused attempts too, in order, so its size is the number of attempts and not of files
    // moved.
    std::vector<std::pair<std::string, std::string>> calls;
    // The last argument is the number of the current call, from 1, counted over all renames of
    // this object and not per file. Left unset, it refuses nothing.
    std::function<std::optional<int>(const std::string&, const std::string&, int)> refuse;  // errno or nullopt

    // Both lambdas capture this, so the object must stay alive and in place for as long as the
    // returned operations are used.
    RenameOps ops() {
        RenameOps o;
        o.rename = [this](const std::string& from, const std::string& to) -> Status {
            // Recorded before the refusal is asked for, so the first call is already number 1.
            calls.emplace_back(from, to);
            if (refuse) {
                if (auto e = refuse(from, to, static_cast<int>(calls.size()))) return fail(sysError("rename", from + " " + to, *e));
            }
            // A call that is not refused really moves the file, which lets the tests check the
            // folder afterwards.
            return systemRenameOps().rename(from, to);
        };
        o.sleep = [this](std::chrono::milliseconds d) { pauses.push_back(d); };
        return o;
    }
};

}  // namespace

TEST(UpdateLog, WritesOneStampedLinePerEntryAndAppends) {
    test::TempDir d;
    std::string log = d.sub("launcher-update.log");
    UpdateLogf(log, "rename %s -> %s attempt %d: %v", "a", "b", 3, Error("boom"));
    UpdateLogf(log, "second");
    auto ls = lines(log);
    ASSERT_EQ(ls.size(), 2u);
    EXPECT_EQ(message(ls[0]), "rename a -> b attempt 3: boom");
    EXPECT_EQ(message(ls[1]), "second");
#ifndef _WIN32
    struct stat st{};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    // The mask drops the file-type bits of st_mode, leaving only the permissions to compare.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
#endif
}

TEST(UpdateLog, EmptyOrUnopenablePathLosesTheEntryQuietly) {
    test::TempDir d;
    UpdateLogf("", "nothing");
    // The log does not create its parent folder; the entry is dropped instead.
    UpdateLogf(d.sub("missing-folder/launcher-update.log"), "lost");
    EXPECT_FALSE(sfs::exists(d.sub("missing-folder")));
}

TEST(RenameWithRetries, AccessDeniedFiveTimesFollowsTheScheduleAndGivesUp) {
    test::TempDir d;
    std::string log = d.sub("u.log");
    ScriptedRenames r;
    // Every call is refused before it reaches the system, so the /x paths need not exist.
    r.refuse = [](auto&, auto&, int) { return EACCES; };
    auto res = renameWithRetries("/x/src", "/x/dst", log, r.ops());
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().is(ErrorKind::AccessDenied));
    EXPECT_EQ(r.calls.size(), 5u);
    using ms = std::chrono::milliseconds;
    // Five attempts have four pauses between them, each twice the one before, and none follows the
    // last attempt: 250 + 500 + 1000 + 2000 = 3750 ms.
    EXPECT_EQ(r.pauses, (std::vector<ms>{ms(250), ms(500), ms(1000), ms(2000)}));
    ms total(0);
    for (auto p : r.pauses) total += p;
    EXPECT_EQ(total, ms(3750));
    auto ls = lines(log);
    ASSERT_EQ(ls.size(), 5u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(message(ls[i]), "rename /x/src -> /x/dst attempt " + std::to_string(i + 1) +
                                      ": target is locked, retrying: rename /x/src /x/dst: permission denied");
    EXPECT_EQ(message(ls[4]), "rename /x/src -> /x/dst failed at attempt 5: rename /x/src /x/dst: permission denied");
}

TEST(RenameWithRetries, OtherErrorsAreNotRetried) {
    test::TempDir d;
    std::string log = d.sub("u.log");
    // A real failure: the source does not exist.
    ScriptedRenames r;
    auto res = renameWithRetries(d.sub("absent"), d.sub("dst"), log, r.ops());
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().is(ErrorKind::NotFound));
    EXPECT_EQ(r.calls.size(), 1u);
    EXPECT_TRUE(r.pauses.empty());
    auto ls = lines(log);
    ASSERT_EQ(ls.size(), 1u);
    EXPECT_NE(message(ls[0]).find("failed at attempt 1: rename " + d.sub("absent")), std::string::npos) << ls[0];
}

TEST(RenameWithRetries, SucceedsOnceTheLockIsReleased) {
    test::TempDir d;
    test::writeFile(d.sub("a"), "A");
    ScriptedRenames r;
    r.refuse = [](auto&, auto&, int call) -> std::optional<int> {
        // EPERM counts as a lock just as EACCES does. Calls 1 and 2 fail and call 3 does the real
        // rename, which gives two pauses and two log lines, since a success adds no line.
        if (call <= 2) return EPERM;
        return std::nullopt;
    };
    ASSERT_TRUE(renameWithRetries(d.sub("a"), d.sub("b"), d.sub("u.log"), r.ops()));
    EXPECT_EQ(test::readFile(d.sub("b")), "A");
    EXPECT_EQ(r.pauses.size(), 2u);
    EXPECT_EQ(lines(d.sub("u.log")).size(), 2u);
}

using test::SwapFolder;

TEST(SwapInProcess, PutsTheStagedFileInPlace) {
    SwapFolder f;
    test::writeFile(f.old, "older leftover");
    ScriptedRenames r;
    ASSERT_TRUE(SwapInProcess(f.exe, f.staged, f.log, r.ops()));
    EXPECT_EQ(test::readFile(f.exe), "new launcher");
    EXPECT_FALSE(sfs::exists(f.staged));
    // This system lets the running image be deleted, so no leftover stays.
    EXPECT_FALSE(sfs::exists(f.old));
    auto ls = lines(f.log);
    ASSERT_EQ(ls.size(), 1u);
    EXPECT_EQ(message(ls[0]), "in-process swap complete; relaunching");
    // The order matters: the launcher must leave its name before the staged file can take it.
    // Removing the leftover does not go through the rename operations, so it is absent here.
    EXPECT_EQ(r.calls, (std::vector<std::pair<std::string, std::string>>{{f.exe, f.old}, {f.staged, f.exe}}));
}

TEST(SwapInProcess, LeftoverThatCannotBeRemovedIsLoggedAndTheSwapGoesOn) {
    SwapFolder f;
    // The inner folder keeps this one from being empty, because some removal calls do delete an
    // empty folder.
    sfs::create_directories(f.old + "/busy");  // a folder cannot be unlinked
    ScriptedRenames r;
    // The old executable cannot go onto a folder either; the swap then reports the rename's own error.
    auto res = SwapInProcess(f.exe, f.staged, f.log, r.ops());
    ASSERT_FALSE(res);
    auto ls = lines(f.log);
    // One line for the leftover plus one for each rename attempt: 2 lines on POSIX systems, 6 on
    // Windows.
    ASSERT_EQ(ls.size(), 1 + kRenameAttemptsOntoAFolder) << test::readFile(f.log);
    EXPECT_EQ(message(ls[0]), "could not remove leftover " + f.old + ": remove " + f.old + ": " + kFolderInTheWay + " (continuing)");
    EXPECT_NE(message(ls.back()).find("failed at attempt " + std::to_string(kRenameAttemptsOntoAFolder)), std::string::npos);
    EXPECT_EQ(test::readFile(f.exe), "old launcher");
    EXPECT_EQ(test::readFile(f.staged), "new launcher");
}

TEST(SwapInProcess, FailedMoveOfTheStagedFileRestoresTheOldLauncher) {
    SwapFolder f;
    sfs::remove(f.staged);  // the move fails for real: nothing to move
    ScriptedRenames r;
    auto res = SwapInProcess(f.exe, f.staged, f.log, r.ops());
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().is(ErrorKind::NotFound));
    // The caller gets the error of the failed move, even though the rename that restored the
    // launcher succeeded after it.
    EXPECT_EQ(res.error().message(), "rename " + f.staged + " " + f.exe + ": " + kNoSuchFile);
    EXPECT_EQ(test::readFile(f.exe), "old launcher");
    EXPECT_FALSE(sfs::exists(f.old));
    auto ls = lines(f.log);
    // Unlike the first rename, the failed move of the staged file leaves no attempt line of its
    // own in the log.
    ASSERT_EQ(ls.size(), 1u);
    EXPECT_EQ(message(ls[0]), "swap failed, old launcher restored: " + res.error().message());
}

TEST(SwapInProcess, FailedRecoveryIsReportedWithBothErrors) {
    SwapFolder f;
    ScriptedRenames r;
    // The source path tells the steps apart: the staged file is the second rename and the old
    // build's name the third. The first, from the launcher's own path, goes through, which is why
    // no launcher is left in place at the end.
    r.refuse = [&](const std::string& from, const std::string&, int) -> std::optional<int> {
        if (from == f.staged) return EIO;
        if (from == f.old) return EACCES;
        return std::nullopt;
    };
    auto res = SwapInProcess(f.exe, f.staged, f.log, r.ops());
    ASSERT_FALSE(res);
    std::string recovery = "rename " + f.old + " " + f.exe + ": permission denied";
    // The returned error carries only the recovery failure and its kind; the log line is the one
    // place that holds both.
    EXPECT_EQ(res.error().message(), "the swap failed and the old launcher could not be restored: " + recovery);
    EXPECT_TRUE(res.error().is(ErrorKind::AccessDenied));
    auto ls = lines(f.log);
    ASSERT_EQ(ls.size(), 1u);
    EXPECT_EQ(message(ls[0]), "swap failed AND recovery rename failed: swap=rename " + f.staged + " " + f.exe +
                                  ": input/output error recovery=" + recovery);
    // State left for the start-up self-heal: the old launcher under the leftover's name.
    EXPECT_FALSE(sfs::exists(f.exe));
    EXPECT_EQ(test::readFile(f.old), "old launcher");
    EXPECT_EQ(test::readFile(f.staged), "new launcher");
}

TEST(SwapInProcess, LockedImageGivesAccessDeniedAfterTheRetries) {
    SwapFolder f;
    ScriptedRenames r;
    r.refuse = [&](const std::string& from, const std::string&, int) -> std::optional<int> {
        if (from == f.exe) return EACCES;
        return std::nullopt;
    };
    auto res = SwapInProcess(f.exe, f.staged, "", r.ops());  // no log: the same behaviour
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().is(ErrorKind::AccessDenied));
    // All five are the launcher's move aside. The staged file is not touched until that has
    // succeeded.
    EXPECT_EQ(r.calls.size(), 5u);
    EXPECT_EQ(test::readFile(f.exe), "old launcher");
    EXPECT_EQ(test::readFile(f.staged), "new launcher");
    EXPECT_FALSE(sfs::exists(f.log));
}

TEST(Relaunch, StartsTheProgramWithTheRelayVariableSet) {
    test::TempDir d;
#ifdef _WIN32
    std::string prog = d.sub("new launcher.exe");
#else
    std::string prog = d.sub("new launcher");
#endif
    // The report program writes next to its own path, so running a copy puts the result in the
    // test's folder. The space in the name checks that the path is passed as one piece.
    sfs::copy_file(EF_RELAY_REPORT, fs::u8path(prog));
    std::string out = prog + ".env";
    // An inherited value is overridden; other variables pass through.
    test::ScopedEnv relay("EF_UPDATE_RELAY", "0");
    test::ScopedEnv other("EF_SOMETHING_ELSE", "kept");
    auto pid = startRelaunched(prog);
    ASSERT_TRUE(pid) << pid.error().message();
#ifndef _WIN32
    // Waiting reaps the child, so it does not stay behind as a zombie.
    int status = 0;
    ASSERT_EQ(::waitpid(static_cast<pid_t>(*pid), &status, 0), static_cast<pid_t>(*pid));
#endif
    // Polls for up to 20 s (2000 times 10 ms). The program renames its finished report into place,
    // so once the file exists its text is complete.
    for (int i = 0; i < 2000 && !sfs::exists(fs::u8path(out)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The relay variable was changed from 0 to 1, the other variable was inherited, and no
    // arguments were passed.
    EXPECT_EQ(test::readFile(out), "1|kept|0");
}

TEST(Relaunch, FailedStartIsReturned) {
    test::TempDir d;
    auto r = relaunch(d.sub("missing"));
    ASSERT_FALSE(r);
    // The message is built in layers: the relaunch's own prefix, the start with its path, then the
    // system's words.
    EXPECT_EQ(r.error().message(), "cannot start the new launcher: start " + d.sub("missing") + ": " + kNoSuchFile);
}
