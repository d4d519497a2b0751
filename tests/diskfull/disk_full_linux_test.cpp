// A full disk: an installation into a small tmpfs fails with the file system's own error, the settings
// file and the install records stay exactly as they were, and nothing is reported as installed. With the
// configuration folder itself on a full file system, the setters fail and leave the old files whole.
//
// Mounting a tmpfs needs privilege. An ordinary user gets it in a user namespace of its own (with a mount
// namespace beside it), entered before main while the process has one thread, as unshare(2) requires; the
// tests skip only where the kernel refuses unprivileged user namespaces.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include <zip.h>

#include "app/app.h"
#include "gamefiles/install.h"
#include "gamefiles/settings.h"
#include "gamefiles/sha256.h"
#include "support/https_server.h"
#include "support/content.h"
#include "support/temp_dir.h"
#include "support/tmpfs.h"

using namespace ef;
using ef::test::ScopedEnv;
using ef::test::readFile;
using ef::test::TempDir;
namespace sfs = std::filesystem;

namespace {

bool writeProcFile(const char* path, const std::string& text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// Why a namespace could not be entered, empty when none was needed or it was entered.
std::string namespaceProblem;

// Runs at static initialisation, before gtest (or anything else) starts a thread.
[[maybe_unused]] const bool kInOwnNamespace = [] {
    if (::geteuid() == 0) return false;
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        namespaceProblem = std::string("unshare: ") + std::strerror(errno);
        return false;
    }
    // Our own user and group become root inside; everything made keeps its real owner outside.
    if (!writeProcFile("/proc/self/setgroups", "deny") ||
        !writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
        namespaceProblem = std::string("writing the id maps: ") + std::strerror(errno);
        return false;
    }
    return true;
}();

// A tmpfs of the given size at `dir`, unmounted at the end; empty reason when it is mounted.
// A small tmpfs; when it cannot be mounted, the reason says whether the user namespace was the trouble.
class SmallFs : public test::Tmpfs {
public:
    SmallFs(const std::string& dir, const char* size) : Tmpfs(dir, size) {
        if (!mounted() && !namespaceProblem.empty()) why_ = Tmpfs::reason() + "; no user namespace: " + namespaceProblem;
    }
    const std::string& reason() const { return why_.empty() ? Tmpfs::reason() : why_; }

private:
    std::string why_;
};

// Writes zeros into a file until the file system has no room left.
void fill(const std::string& path) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return;
    std::string block(65536, '\0');
    while (fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    fclose(f);
    // Whatever the buffered tail could not write, a page-sized write would not fit either.
    FILE* g = fopen((path + "2").c_str(), "wb");
    if (g) {
        while (fwrite(block.data(), 1, 512, g) == 512 && fflush(g) == 0) {
        }
        fclose(g);
    }
}

std::string makeZip(const std::string& path, size_t bigSize) {
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) return "zip_open failed";
    // Incompressible, so the archive is as large as the file.
    std::string* big = new std::string(test::pseudoRandomBytes(bigSize, 3));
    zip_source_t* s = zip_source_buffer(za, big->data(), big->size(), 0);
    zip_file_add(za, "Heronfold-Vyrn/Data/big.pak", s, ZIP_FL_OVERWRITE);
    zip_source_t* s2 = zip_source_buffer(za, "small", 5, 0);
    zip_file_add(za, "Heronfold-Vyrn/readme.txt", s2, ZIP_FL_OVERWRITE);
    int rc = zip_close(za);
    delete big;
    return rc == 0 ? "" : "zip_close failed";
}

TEST(DiskFull, InstallIntoAFullFileSystemFailsAndKeepsSettingsAndRecords) {
    TempDir tmp;
    SmallFs fs(tmp.sub("small"), "2m");
    if (!fs.mounted()) GTEST_SKIP() << fs.reason();
    ScopedEnv cfg("XDG_CONFIG_HOME", tmp.sub("config").c_str());
    sfs::create_directories(tmp.sub("tmp"));
    ScopedEnv tmpdir("TMPDIR", tmp.sub("tmp").c_str());

    std::string archive = tmp.sub("full-game.zip");
    ASSERT_EQ(makeZip(archive, 3 * 1024 * 1024), "");
    std::string bytes = readFile(archive);
    test::HttpsServer srv;
    srv.server().Get("/full-game.zip", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(bytes, "application/zip");
    });
    net::configureTransport(srv.transportConfig());

    App app;
    std::string installDir = tmp.sub("small/Games");
    std::string otherDir = tmp.sub("elsewhere");
    ASSERT_TRUE(app.SetInstallDir(installDir));
    ASSERT_TRUE(app.SetLaunchArgs("-windowed"));
    ASSERT_TRUE(app.RecordInstall(otherDir, "1.4.0"));
    auto settingsPath = launcherSettingsPath();
    auto recordPath = installRecordPath(otherDir);
    ASSERT_TRUE(settingsPath && recordPath);
    const std::string settingsBefore = readFile(*settingsPath), recordBefore = readFile(*recordPath);

    auto r = app.InstallGame(srv.url("/full-game.zip"), Sha256::hex(bytes), static_cast<int64_t>(bytes.size()), installDir);
    ASSERT_FALSE(r) << "an install that cannot fit reported success";
    EXPECT_NE(r.error().message().find("no space left on device"), std::string::npos) << r.error().message();
    const int changed = (readFile(*settingsPath) != settingsBefore) + (readFile(*recordPath) != recordBefore);
    EXPECT_EQ(readFile(*settingsPath), settingsBefore);
    EXPECT_EQ(readFile(*recordPath), recordBefore);
    auto v = app.InstalledVersion(installDir);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(*v, "") << "a failed install is reported as installed";
    EXPECT_EQ(*app.InstalledVersion(otherDir), "1.4.0");
    EXPECT_TRUE(sfs::is_empty(tmp.sub("tmp"))) << "the temporary install folder was left behind";
    std::cout << "[fault] full disk during install: error \"" << r.error().message()
              << "\"; settings and record files corrupted or lost " << changed << "\n";
}

TEST(DiskFull, SettersOnAFullConfigurationFolderKeepTheOldFiles) {
    TempDir tmp;
    SmallFs fs(tmp.sub("cfgfs"), "256k");
    if (!fs.mounted()) GTEST_SKIP() << fs.reason();
    ScopedEnv cfg("XDG_CONFIG_HOME", tmp.sub("cfgfs").c_str());

    App app;
    ASSERT_TRUE(app.SetInstallDir("/games/vyrn"));
    ASSERT_TRUE(app.SetLaunchArgs("-windowed"));
    ASSERT_TRUE(app.RecordInstall("/games/vyrn", "2.0.1"));
    auto settingsPath = launcherSettingsPath();
    auto recordPath = installRecordPath("/games/vyrn");
    const std::string settingsBefore = readFile(*settingsPath), recordBefore = readFile(*recordPath);

    fill(tmp.sub("cfgfs/filler"));
    std::string longDir = "/games/" + std::string(8000, 'x');
    auto s = app.SetInstallDir(longDir);
    auto a = app.SetLaunchArgs(std::string(8000, 'y'));
    auto rec = app.RecordInstall("/games/vyrn", "2.0.2-" + std::string(8000, 'z'));
    EXPECT_FALSE(s) << "settings written on a full disk";
    EXPECT_FALSE(a) << "settings written on a full disk";
    EXPECT_FALSE(rec) << "record written on a full disk";
    if (!s) {
        EXPECT_NE(s.error().message().find("no space left on device"), std::string::npos) << s.error().message();
    }
    EXPECT_EQ(readFile(*settingsPath), settingsBefore);
    EXPECT_EQ(readFile(*recordPath), recordBefore);
    EXPECT_EQ(app.GetInstallDir(), "/games/vyrn");
    EXPECT_EQ(*app.InstalledVersion("/games/vyrn"), "2.0.1");
    // Nothing half-written is left beside them.
    for (const auto& e : sfs::recursive_directory_iterator(tmp.sub("cfgfs/Emberfield")))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

}  // namespace
