#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#ifdef _WIN32
#include <io.h>
#include <winerror.h>
#else
#include <unistd.h>
#endif

#include "app/startup_steps.h"
#include "core/file.h"
#include "core/fspath.h"
#include "core/log.h"
#include "core/paths.h"
#ifdef _WIN32
#include "core/win32.h"
#endif
#include "selfupdate/selfupdate.h"
#include "support/temp_dir.h"

using namespace ef;
namespace sfs = std::filesystem;

namespace {

// Sends the application logger to a file for the life of the object; messages() strips the time stamps.
// The file is opened the way the application log opens its own, as a C runtime descriptor.
class LogCapture {
public:
    LogCapture() : fd_(openLog(dir_.sub("app.log"))), w_(fd_) { log::setOutput(&w_); }
    ~LogCapture() {
        log::setOutput(nullptr);
#ifdef _WIN32
        ::_close(fd_);
#else
        ::close(fd_);
#endif
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        std::istringstream in(test::readFile(dir_.sub("app.log")));
        for (std::string l; std::getline(in, l);) out.push_back(l.substr(20));
        return out;
    }

private:
    static int openLog(const std::string& path) {
        auto f = fs::File::open(path, fs::OpenMode::Append);
        if (!f) throw std::runtime_error(f.error().message());
        return f->releaseDescriptor();
    }

    test::TempDir dir_;
    int fd_;
    LogLineWriter w_;
};

}  // namespace

TEST(SelfHeal, ConvergesTheFilesBesideTheLauncher) {
#ifdef _WIN32
    // A folder where the leftover file should be: DeleteFileW refuses it with ERROR_ACCESS_DENIED, in the
    // system's own words for that code ("access is denied" on Windows, "access denied" under wine).
    const std::string folderNotRemoved = win32::systemMessage(ERROR_ACCESS_DENIED);
#else
    const std::string folderNotRemoved = "is a directory";
#endif
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // name -> content ("/" makes a folder)
        std::string running;                                      // the running file's name
        std::vector<std::pair<std::string, std::string>> after;   // what must be there afterwards
        std::vector<std::string> gone;
        std::vector<std::string> log;  // "{dir}/NAME" stands for NAME in the test folder, {why} for folderNotRemoved
    } cases[] = {
        {"normal start, nothing to do", {{"X.exe", "new"}}, "X.exe", {{"X.exe", "new"}}, {}, {}},
        {"leftover after a swap is deleted quietly",
         {{"X.exe", "new"}, {".X.exe.old", "old"}}, "X.exe", {{"X.exe", "new"}}, {".X.exe.old"}, {}},
        {"leftover that cannot be deleted is left for the next start",
         {{"X.exe", "new"}, {".X.exe.old", "/"}}, "X.exe", {{"X.exe", "new"}}, {},
         {"leftover {dir}/.X.exe.old not removed yet: remove {dir}/.X.exe.old: {why} (will retry at next boot)"}},
        {"started as the leftover with the launcher missing",
         {{".X.exe.old", "old"}}, ".X.exe.old", {{"X.exe", "old"}}, {".X.exe.old"},
         {"self-healed the launcher: restored {dir}/X.exe from {dir}/.X.exe.old"}},
        {"started as X.exe.old: the launcher is X.exe and the leftover .X.exe.old",
         {{".X.exe.old", "old"}, {"X.exe.old", "other"}}, "X.exe.old", {{"X.exe", "old"}, {"X.exe.old", "other"}},
         {".X.exe.old"}, {"self-healed the launcher: restored {dir}/X.exe from {dir}/.X.exe.old"}},
        {"started as the leftover while the launcher exists",
         {{"X.exe", "new"}, {".X.exe.old", "old"}}, ".X.exe.old", {{"X.exe", "new"}}, {".X.exe.old"}, {}},
        {"the ending test is case-sensitive",
         {{"X.exe.OLD", "run"}, {".X.exe.old", "old"}}, "X.exe.OLD", {{"X.exe.OLD", "run"}, {".X.exe.old", "old"}}, {}, {}},
        {"launcher and leftover both missing", {}, "X.exe", {}, {"X.exe"}, {}},
        {"a staged update is left alone",
         {{"X.exe", "new"}, {".X.exe.update", "staged"}, {".X.exe.old", "old"}}, "X.exe",
         {{"X.exe", "new"}, {".X.exe.update", "staged"}}, {".X.exe.old"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir d;
        for (const auto& [n, content] : c.files) {
            if (content == "/") sfs::create_directories(fs::u8path(d.sub(n)) / "inside");
            else test::writeFile(d.sub(n), content);
        }
        LogCapture cap;
        ASSERT_TRUE(HealLauncherFilesAt(d.sub(c.running)));
        for (const auto& [n, content] : c.after) EXPECT_EQ(test::readFile(d.sub(n)), content) << n;
        for (const auto& n : c.gone) EXPECT_FALSE(fs::entryExists(d.sub(n))) << n;
        std::vector<std::string> want;
        for (std::string l : c.log) {
            for (size_t p; (p = l.find("{dir}/")) != std::string::npos;) {
                size_t end = l.find_first_of(" :", p);
                std::string name = l.substr(p + 6, end - p - 6);
                l.replace(p, end - p, winpath::join({d.path(), name}));
            }
            for (size_t p; (p = l.find("{why}")) != std::string::npos;) l.replace(p, 5, folderNotRemoved);
            want.push_back(l);
        }
        EXPECT_EQ(cap.messages(), want);
    }
}

TEST(SelfHeal, FailedRestoreIsReportedByTheStartUpStep) {
#ifdef _WIN32
    GTEST_SKIP() << "makes a symlink, which std::filesystem of the Windows C++ library cannot make";
#endif
    test::TempDir d;
    // The leftover is a folder and the launcher's name a dangling link: the launcher cannot be examined,
    // and a folder cannot replace a non-folder.
    sfs::create_directories(d.sub(".X.exe.old"));
    sfs::create_symlink(d.sub("nowhere"), d.sub("X.exe"));
    auto r = HealLauncherFilesAt(d.sub("X.exe"));
    ASSERT_FALSE(r);
    std::string cause = "rename " + d.sub(".X.exe.old") + " " + d.sub("X.exe") + ": not a directory";
    EXPECT_EQ(r.error().message(), "restoring the launcher from its leftover: " + cause);

    test::ScopedEnv self("EF_TEST_LAUNCHER_PATH", d.sub("X.exe").c_str());
    LogCapture cap;
    healLauncherFilesAtStart();
    EXPECT_EQ(cap.messages(), std::vector<std::string>{"update self-heal failed: restoring the launcher from its leftover: " + cause});
}
