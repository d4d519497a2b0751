// The in-process swap on Windows itself: MoveFileEx over files that another handle holds, and the
// access-denied retry schedule driven by real sharing violations (only the pauses are scripted).
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/win32.h"
#include "selfupdate/selfupdate.h"
#include "support/temp_dir.h"
#include "swap_fixture.h"

using namespace ef;
namespace sfs = std::filesystem;
using ms = std::chrono::milliseconds;

namespace {

// A handle on `path` that shares reading only: no rename or delete of the file while it is open, as a
// program that keeps the launcher open without delete sharing (a virus scanner, a backup tool) does.
class Holder {
public:
    explicit Holder(const std::string& path) {
        auto w = win32::toWide(path);
        if (w) h_ = ::CreateFileW(w->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    ~Holder() { release(); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    bool held() const { return h_ != INVALID_HANDLE_VALUE; }
    void release() {
        if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

// The system's renames; the pauses are recorded (and may act) instead of waited.
struct RecordedPauses {
    std::vector<ms> pauses;
    std::function<void()> onPause;
    RenameOps ops() {
        RenameOps o = systemRenameOps();
        o.sleep = [this](ms d) {
            pauses.push_back(d);
            if (onPause) onPause();
        };
        return o;
    }
};

std::vector<std::string> logMessages(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(test::readFile(path));
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        out.push_back(l.size() > 20 ? l.substr(20) : l);
    }
    return out;
}

using test::SwapFolder;

}  // namespace

TEST(SwapOnWindows, PutsTheStagedFileInPlaceWithTheSystemRename) {
    SwapFolder f;
    RecordedPauses p;
    ASSERT_TRUE(SwapInProcess(f.exe, f.staged, f.log, p.ops()));
    EXPECT_EQ(test::readFile(f.exe), "new launcher");
    EXPECT_FALSE(sfs::exists(f.staged));
    EXPECT_TRUE(p.pauses.empty());
}

TEST(SwapOnWindows, HeldLauncherIsAccessDeniedAfterTheFullScheduleAndNothingMoves) {
    SwapFolder f;
    Holder hold(f.exe);
    ASSERT_TRUE(hold.held());
    RecordedPauses p;
    auto res = SwapInProcess(f.exe, f.staged, f.log, p.ops());
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().is(ErrorKind::AccessDenied)) << res.error().message();
    EXPECT_EQ(p.pauses, (std::vector<ms>{ms(250), ms(500), ms(1000), ms(2000)}));
    hold.release();
    EXPECT_EQ(test::readFile(f.exe), "old launcher");
    EXPECT_EQ(test::readFile(f.staged), "new launcher");
    auto ls = logMessages(f.log);
    ASSERT_EQ(ls.size(), 5u);
    EXPECT_NE(ls[0].find("attempt 1: target is locked, retrying: "), std::string::npos) << ls[0];
    EXPECT_NE(ls[4].find("failed at attempt 5: "), std::string::npos) << ls[4];
}

TEST(SwapOnWindows, SwapGoesOnOnceTheHolderLetsGo) {
    SwapFolder f;
    Holder hold(f.exe);
    ASSERT_TRUE(hold.held());
    RecordedPauses p;
    // The holder closes its handle during the second pause.
    p.onPause = [&] {
        if (p.pauses.size() == 2) hold.release();
    };
    ASSERT_TRUE(SwapInProcess(f.exe, f.staged, f.log, p.ops()));
    EXPECT_EQ(p.pauses.size(), 2u);
    EXPECT_EQ(test::readFile(f.exe), "new launcher");
    EXPECT_FALSE(sfs::exists(f.staged));
}

TEST(SwapOnWindows, HeldStagedFileRestoresTheOldLauncher) {
    SwapFolder f;
    Holder hold(f.staged);
    ASSERT_TRUE(hold.held());
    RecordedPauses p;
    auto res = SwapInProcess(f.exe, f.staged, f.log, p.ops());
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().is(ErrorKind::AccessDenied)) << res.error().message();
    hold.release();
    // The launcher went aside and came back: the folder is as it was.
    EXPECT_EQ(test::readFile(f.exe), "old launcher");
    EXPECT_EQ(test::readFile(f.staged), "new launcher");
    EXPECT_FALSE(sfs::exists(f.old));
    auto ls = logMessages(f.log);
    ASSERT_FALSE(ls.empty());
    EXPECT_EQ(ls.back().rfind("swap failed, old launcher restored: ", 0), 0u) << ls.back();
}
