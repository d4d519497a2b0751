// The update's steps with stand-ins for the transfer, the signature check and the process end.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#ifndef _WIN32
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/file.h"
#include "core/fspath.h"
#include "core/paths.h"
#include "app/app.h"
#include "selfupdate/selfupdate.h"
#include "support/temp_dir.h"

using namespace ef;
namespace sfs = std::filesystem;

namespace {

struct Flow {
    test::TempDir d;
    std::string folder;
    std::string exe, staged, log;
    std::vector<std::string> events;
    LauncherUpdateDeps deps;

    // The launcher in `sub` (a folder inside the test's own), or directly in the test's folder.
    explicit Flow(const std::string& sub = "") {
        folder = sub.empty() ? d.path() : d.sub(sub);
        exe = winpath::join({folder, "Emberfield"});
        staged = winpath::join({folder, ".Emberfield.update"});
        log = winpath::join({folder, "launcher-update.log"});
        test::writeFile(exe, "old launcher");
        deps.executablePath = [this]() -> Result<std::string> { return exe; };
        // Answering false lets the flow go on. The recorded path shows which spelling of the
        // executable the check was given, which matters when the launcher was found through a
        // link.
        deps.sameExeRunning = [this](const std::string& e, uint32_t) {
            events.push_back("same-exe " + e);
            return false;
        };
        deps.download = [this](const std::string& url, const std::string& dest, const std::string& hash, int64_t size) -> Status {
            // Read before the append below, so the event tells the state the transfer found:
            // "existing=0" for an empty file, "absent" for none at all.
            auto existing = fs::fileSize(dest);
            events.push_back("download " + url + " " + dest + " " + hash + " " + std::to_string(size) +
                             (existing ? " existing=" + std::to_string(*existing) : " absent"));
            // Appending keeps whatever was already staged, as a resumed transfer would. The text
            // is 12 bytes long, the size that run() announces; the hash "ABC" is only recorded,
            // not compared.
            std::ofstream(fs::u8path(dest), std::ios::binary | std::ios::app) << "new launcher";
            return {};
        };
        deps.verifySignature = [this](const std::string& url, const std::string& path) -> Status {
            events.push_back("verify " + url + " " + path);
            return {};
        };
        // Renames are the system's own and act on real files, so the tests can look at the folder
        // afterwards. Only the waiting is taken out: a sleep the swap asks for returns at once.
        deps.renameOps = [](const std::string&) {
            RenameOps o = systemRenameOps();
            o.sleep = [](std::chrono::milliseconds) {};
            return o;
        };
        deps.relaunch = [this](const std::string& e) -> Status {
            events.push_back("relaunch " + e);
            return fail(Error("relaunch stand-in"));
        };
        deps.finishDetached = [this](const std::string& s, const std::string& e, const std::string& l) -> Status {
            events.push_back("helper " + s + " " + e + " " + l);
            return fail(Error("helper stand-in"));
        };
    }
    // The event strings expected by the tests repeat this address, hash and size, so a change here
    // has to be made there too.
    Status run() { return updateLauncher(deps, "https://cdn/l/Emberfield-linux-amd64", "ABC", 12); }
    std::vector<std::string> logMessages() {
        std::vector<std::string> out;
        std::istringstream in(test::readFile(log));
        // Cuts the fixed 20-character prefix of a log line so that messages can be compared
        // without it. A line shorter than 20 characters would make substr throw and fail the test.
        for (std::string l; std::getline(in, l);) out.push_back(l.substr(20));
        return out;
    }
};

}  // namespace

// In the test's own folder, and under folders spelled outside ASCII (a user named Jürgen, say).
TEST(UpdateFlow, DownloadsVerifiesSwapsAndRelaunches) {
    // The names are given as UTF-8 bytes, so they don't depend on how a compiler reads the source.
    // The third also holds a space.
    for (const char* folder : {"", "J\xc3\xbcrgen", "\xe6\xb8\xb8\xe6\x88\x8f \xc3\x84pfel"}) {
        SCOPED_TRACE(folder);
        Flow f(folder);
        test::writeFile(f.staged, "");  // an empty staged file from an earlier attempt is resumed, not replaced
        auto r = f.run();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "relaunch stand-in");
        // Comparing the whole list fixes the order and that each step happens once: the check for
        // another launcher comes before the transfer, the signature check before the relaunch, and
        // the helper isn't called.
        EXPECT_EQ(f.events, (std::vector<std::string>{
                                "same-exe " + f.exe,
                                "download https://cdn/l/Emberfield-linux-amd64 " + f.staged + " ABC 12 existing=0",
                                "verify https://cdn/l/Emberfield-linux-amd64 " + f.staged,
                                "relaunch " + f.exe,
                            }));
        EXPECT_EQ(test::readFile(f.exe), "new launcher");
#ifndef _WIN32
        // The staged file was made as an ordinary data file, so the execute bits have to be set by
        // the update; without them the new launcher could not be started.
        EXPECT_EQ(sfs::status(f.exe).permissions() & sfs::perms::all, static_cast<sfs::perms>(0755));
#endif
        EXPECT_FALSE(fs::entryExists(f.staged));
        EXPECT_EQ(f.logMessages(), std::vector<std::string>{"in-process swap complete; relaunching"});
    }
}

// Unlike the test above, nothing is staged beforehand. "existing=0" instead of "absent" therefore
// shows that the update itself made the empty file before it called the transfer.
TEST(UpdateFlow, StagedFileIsCreatedBeforeTheTransfer) {
    Flow f;
    (void)f.run();
    // Stops the test before events[1] would be read out of range.
    ASSERT_GE(f.events.size(), 2u);
    EXPECT_EQ(f.events[1], "download https://cdn/l/Emberfield-linux-amd64 " + f.staged + " ABC 12 existing=0");
}

// The update has to work on the link's target. Renaming a file over the link would turn the link
// into a regular file and leave the real launcher old, so both the relaunched path and the link
// are checked.
TEST(UpdateFlow, ResolvesALinkToTheExecutable) {
#ifdef _WIN32
    GTEST_SKIP() << "makes a symlink, which wine reports made and does not make";
#endif
    Flow f;
    std::string link = f.d.sub("link-to-launcher");
    sfs::create_symlink(f.exe, link);
    f.deps.executablePath = [link]() -> Result<std::string> { return link; };
    (void)f.run();
    EXPECT_EQ(f.events.back(), "relaunch " + f.exe);
    EXPECT_TRUE(sfs::is_symlink(link));
}

// Each case starts from a working Flow and breaks one step. The expected message is a function of
// the Flow because some messages contain the path of that case's temporary folder.
TEST(UpdateFlow, FailuresBeforeTheSwap) {
    struct Case {
        const char* name;
        std::function<void(Flow&)> arrange;
        std::function<std::string(Flow&)> message;
        // Whether a staged file must be left in the folder when run() returns.
        bool stagedStays;
    } cases[] = {
        {"executable unknown",
         [](Flow& f) { f.deps.executablePath = []() -> Result<std::string> { return fail(Error("no /proc")); }; },
         [](Flow&) { return std::string("cannot locate the running executable: no /proc"); }, false},
        {"executable cannot be resolved",
         [](Flow& f) { sfs::remove(f.exe); },
         [](Flow& f) { return "cannot resolve the running executable: resolve " + f.exe + ": no such file or directory"; }, false},
        {"another launcher runs",
         [](Flow& f) { f.deps.sameExeRunning = [](const std::string&, uint32_t) { return true; }; },
         [](Flow&) {
             return std::string("another launcher instance is still running — quit it (check the system tray) and try again");
         },
         false},
        {"transfer fails: the partial file stays",
         [](Flow& f) {
             // Writes 6 of the 12 bytes and then fails as a cancelled transfer does. Those 6 bytes
             // have to survive, since a later attempt continues from them.
             f.deps.download = [](const std::string&, const std::string& dest, const std::string&, int64_t) -> Status {
                 std::ofstream(fs::u8path(dest), std::ios::binary | std::ios::app) << "new la";
                 return fail(cancelledError("cancelled by user"));
             };
         },
         [](Flow&) { return std::string("cancelled by user"); }, true},
        {"signature refused",
         [](Flow& f) {
             f.deps.verifySignature = [](const std::string&, const std::string& path) -> Status {
                 sfs::remove(path);
                 return fail(Error("launcher binary signature is INVALID"));
             };
         },
         [](Flow&) { return std::string("launcher binary signature is INVALID"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Flow f;
        c.arrange(f);
        auto r = f.run();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message(f));
        EXPECT_EQ(sfs::exists(f.staged), c.stagedStays);
        if (c.stagedStays) {
            EXPECT_EQ(test::readFile(f.staged), "new la");
        }
        // The case that cannot resolve the executable has removed it, so there is no content to
        // compare there.
        if (sfs::exists(f.exe)) {
            EXPECT_EQ(test::readFile(f.exe), "old launcher");
        }
        // None of these failures may start the update log: it belongs to the swap, which was not
        // reached.
        EXPECT_FALSE(sfs::exists(f.log));
    }
}

TEST(UpdateFlow, LockedImageHandsOverToTheDetachedHelper) {
    Flow f;
    f.deps.renameOps = [](const std::string& exe) {
        RenameOps o = systemRenameOps();
        o.rename = [exe](const std::string& from, const std::string& to) -> Status {
            // Only moving the executable away is refused, with the error an image in use gives;
            // other renames go to the system. This is the one kind of failure that leads to the
            // helper.
            if (from == exe) return fail(sysError("rename", from + " " + to, EACCES));
            return systemRenameOps().rename(from, to);
        };
        o.sleep = [](std::chrono::milliseconds) {};
        return o;
    };
    auto r = f.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "helper stand-in");
    EXPECT_EQ(f.events.back(), "helper " + f.staged + " " + f.exe + " " + f.log);
    // The verified staged file waits for the helper, executable and visible.
    EXPECT_EQ(test::readFile(f.staged), "new launcher");
#ifndef _WIN32
    EXPECT_EQ(sfs::status(f.staged).permissions() & sfs::perms::all, static_cast<sfs::perms>(0755));
#endif
    auto msgs = f.logMessages();
    // Fixes the number of log lines, five before the hand-over line, and keeps back() from being
    // called on an empty list.
    ASSERT_EQ(msgs.size(), 6u);
    EXPECT_EQ(msgs.back(), "in-process swap could not release the image lock; scheduling the detached helper");
}

// An input/output error is not a locked image, so waiting or handing over to the helper would not
// cure it. The caller gets the error with its text as the rename gave it.
TEST(UpdateFlow, OtherSwapErrorsAreReturnedUnchanged) {
    Flow f;
    f.deps.renameOps = [&f](const std::string&) {
        RenameOps o = systemRenameOps();
        o.rename = [&f](const std::string& from, const std::string& to) -> Status {
            // Only moves of the staged file fail; moves of the executable still work. If the swap
            // has put the old launcher aside by then, it must bring it back, which the content
            // check below proves.
            if (from == f.staged) return fail(sysError("rename", from + " " + to, EIO));
            return systemRenameOps().rename(from, to);
        };
        return o;
    };
    auto r = f.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "rename " + f.staged + " " + f.exe + ": input/output error");
    EXPECT_EQ(test::readFile(f.exe), "old launcher");
    // With the signature check as the last event, neither the relaunch nor the helper was tried
    // after the failed swap.
    EXPECT_EQ(f.events.back(), "verify https://cdn/l/Emberfield-linux-amd64 " + f.staged);
}

TEST(UpdateFlow, TestHookRefusesOnlyTheMoveOfTheExecutable) {
    test::TempDir d;
    test::writeFile(d.sub("a"), "A");
    // Set before the operations are made and kept through both renames, so the result doesn't
    // depend on when the variable is read.
    test::ScopedEnv deny("EF_TEST_SWAP_ACCESS_DENIED", "1");
    RenameOps ops = launcherRenameOps(d.sub("exe"));
    // No file "exe" exists here, so a real rename would report a missing file. AccessDenied can
    // therefore only come from the hook.
    auto r = ops.rename(d.sub("exe"), d.sub("x"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::AccessDenied));
    EXPECT_TRUE(ops.rename(d.sub("a"), d.sub("b")));
}

#ifndef _WIN32
namespace {

// A folder its user may not write, as a package's /usr/bin is, holding a launcher; undone at the end. A
// read-only file system stands in where the test runs as the superuser, who passes over permission bits.
// `skipped` tells why none could be made.
struct SystemFolder {
    std::string dir;
    std::string exe;
    // Tells the destructor which of the two ways has to be undone.
    bool mounted = false;
    std::string skipped;
    explicit SystemFolder(const std::string& path) : dir(path), exe(path + "/emberfield") {
        sfs::create_directories(dir);
        if (::geteuid() == 0) {
            if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0) {
                skipped = std::string("cannot mount a file system here: ") + std::strerror(errno);
                return;
            }
            mounted = true;
        }
        // Written after the mount, which would otherwise hide it, and before the folder is closed
        // to writing, which would refuse it.
        test::writeFile(exe, "packaged launcher");
        if (mounted ? ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0
                    : ::chmod(dir.c_str(), 0555) != 0)
            skipped = std::string("cannot make the folder read-only: ") + std::strerror(errno);
    }
    ~SystemFolder() {
        // The detaching unmount works even while something still uses the folder. Either way the
        // folder must be released or writable again before the temporary folder around it can be
        // deleted.
        if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
        else ::chmod(dir.c_str(), 0755);
    }
    // A copy would undo the mount or the permissions while the other object still relies on them.
    SystemFolder(const SystemFolder&) = delete;
    SystemFolder& operator=(const SystemFolder&) = delete;
};

}  // namespace
#endif

// The launcher's folder belongs to the system (a package put it there): the update says where to update
// instead, before anything is downloaded or written.
TEST(UpdateFlow, ReadOnlyLauncherFolderIsLeftToThePackageManager) {
#ifdef _WIN32
    GTEST_SKIP() << "a launcher put in place by a package manager is a Linux case";
#else
    Flow f;
    // Declared after `f`, so it is destroyed first and the folder is given back before f's
    // temporary folder is removed.
    SystemFolder system(f.d.sub("usr-bin"));
    if (!system.skipped.empty()) GTEST_SKIP() << system.skipped;
    std::string exe = system.exe;
    f.deps.executablePath = [exe]() -> Result<std::string> { return exe; };

    auto r = f.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "this launcher is managed by your system's package manager: update it there");
    for (const auto& e : f.events) EXPECT_FALSE(e.starts_with("download")) << e;
    EXPECT_EQ(test::readFile(exe), "packaged launcher");
#endif
}

// The page asks up front whether the launcher can update itself, so that an offer it cannot take never takes
// over the main button: the answer is the message the update would fail with, or nothing.
TEST(UpdateFlow, AppSaysUpFrontWhetherTheLauncherCanUpdateItself) {
    test::TempDir d;
    const std::string writable = d.sub("Emberfield");
    test::writeFile(writable, "old launcher");
    App app;
    {
        test::ScopedEnv self("EF_TEST_LAUNCHER_PATH", writable.c_str());
        EXPECT_EQ(app.LauncherUpdateBlocked(), "");
    }
    {
        // The folder "gone" is never made, so the path cannot be resolved. Only the start of the
        // message is compared, as the rest names a temporary path.
        const std::string missing = d.sub("gone/Emberfield");
        test::ScopedEnv self("EF_TEST_LAUNCHER_PATH", missing.c_str());
        EXPECT_TRUE(app.LauncherUpdateBlocked().starts_with("cannot resolve the running executable: "))
            << app.LauncherUpdateBlocked();
    }
#ifdef _WIN32
    GTEST_SKIP() << "a launcher put in place by a package manager is a Linux case";
#else
    SystemFolder system(d.sub("usr-bin"));
    if (!system.skipped.empty()) GTEST_SKIP() << system.skipped;
    test::ScopedEnv self("EF_TEST_LAUNCHER_PATH", system.exe.c_str());
    EXPECT_EQ(app.LauncherUpdateBlocked(), "this launcher is managed by your system's package manager: update it there");
    // The update itself gives the same answer, before anything is fetched.
    auto r = app.UpdateLauncher("https://127.0.0.1:9/launcher/emberfield", "", 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), app.LauncherUpdateBlocked());
#endif
}
