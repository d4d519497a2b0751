/*
 * Exercises the launcher's stored settings through App's setters and getters and compares the JSON
 * file byte for byte. Fixture tests place the configuration folder in a fresh temporary one, so
 * the file is there only once a setter or the test has written it. Getters read the file anew at
 * each call and answer with empty text or zero for what they cannot use; setters trim, validate
 * and replace the file whole. The download limit also sets the rate of a limiter held by App, both
 * on saving and when an App is built.
 */
#include <gtest/gtest.h>

#include <filesystem>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "app/app.h"
#include "gamefiles/settings.h"
#include "support/temp_dir.h"

using namespace ef;
namespace sfs = std::filesystem;

namespace {
// The variable that places the configuration folder.
#ifdef _WIN32
const char* const kConfigVar = "APPDATA";
#else
const char* const kConfigVar = "XDG_CONFIG_HOME";
#endif

// Member order matters: the folder exists first, then the variable names it, and only then is the
// App built, so that it finds the temporary folder from its constructor on. Destruction runs the
// other way round.
struct SettingsFixture : ::testing::Test {
    test::TempDir cfg;
    test::ScopedEnv env{kConfigVar, cfg.path().c_str()};
    std::string file() const { return cfg.sub("Emberfield/settings.json"); }
    App app;
};
}  // namespace

TEST_F(SettingsFixture, NoFileGivesEmptyTextsAndCreatesNothing) {
    EXPECT_EQ(app.GetInstallDir(), "");
    EXPECT_EQ(app.GetLaunchArgs(), "");
    EXPECT_FALSE(sfs::exists(cfg.sub("Emberfield")));
}

TEST_F(SettingsFixture, SettersTrimAndKeepTheOtherField) {
    ASSERT_TRUE(app.SetLaunchArgs("  -console -fps\n"));
    // The text begins with a no-break space, so trimming has to know more than ASCII white space.
    // The backslash is doubled again in the file because JSON escapes it.
    ASSERT_TRUE(app.SetInstallDir("\u00a0 D:\\Games \t"));
    EXPECT_EQ(app.GetInstallDir(), "D:\\Games");
    EXPECT_EQ(app.GetLaunchArgs(), "-console -fps");
    EXPECT_EQ(test::readFile(file()), R"({"install_dir":"D:\\Games","launch_args":"-console -fps"})");
    // Blank launch arguments are a valid value that clears the field, unlike a blank install
    // folder, which is refused.
    ASSERT_TRUE(app.SetLaunchArgs("   "));
    EXPECT_EQ(app.GetLaunchArgs(), "");
    EXPECT_EQ(app.GetInstallDir(), "D:\\Games");
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
#endif
}

TEST_F(SettingsFixture, BlankInstallDirIsRefusedAndFileUntouched) {
    ASSERT_TRUE(app.SetInstallDir("/g"));
    std::string before = test::readFile(file());
    auto r = app.SetInstallDir(" \t\n ");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "missing install directory");
    EXPECT_EQ(test::readFile(file()), before);
}

TEST_F(SettingsFixture, ForgivingReads) {
    // A value of the wrong type empties its own field alone: the number 5 as folder still leaves
    // "-x" readable. Keys match in any letter case. A cut-off document or a list at the top
    // empties both.
    struct {
        const char* content;
        const char* dir;
        const char* args;
    } cases[] = {
        {R"({"install_dir":5,"launch_args":"-x"})", "", "-x"},
        {R"({"INSTALL_DIR":"/a","Launch_Args":"-y","other":1})", "/a", "-y"},
        {R"({"install_dir":"/a",)", "", ""},
        {R"(["/a"])", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        test::writeFile(file(), c.content);
        EXPECT_EQ(app.GetInstallDir(), c.dir);
        EXPECT_EQ(app.GetLaunchArgs(), c.args);
    }
    // A file that cannot be parsed does not block saving: the setter starts from empty settings,
    // hence the empty launch_args beside the new folder.
    test::writeFile(file(), "{broken");
    ASSERT_TRUE(app.SetInstallDir("/new"));
    EXPECT_EQ(test::readFile(file()), R"({"install_dir":"/new","launch_args":""})");
}

TEST_F(SettingsFixture, FailedWriteLeavesThePreviousFileWhole) {
    ASSERT_TRUE(app.SetInstallDir("/keep"));
    std::string before = test::readFile(file());
#ifdef _WIN32
    const bool modesBindUs = false;  // a read-only attribute on a folder does not stop writes into it
#else
    const bool modesBindUs = ::geteuid() != 0;
#endif
    if (!modesBindUs) {
        // Root writes through any permission bits: put a folder where the file is, so the final rename
        // fails after the new content was written in full.
        sfs::rename(file(), file() + ".bak");
        // The child keeps this folder from being empty, so it cannot simply be replaced like an
        // empty one.
        sfs::create_directories(file() + "/x");
        EXPECT_FALSE(app.SetInstallDir("/lost"));
        sfs::remove_all(file());
        sfs::rename(file() + ".bak", file());
    } else {
        // Without write permission the folder can still be listed and entered, but nothing can be
        // created or renamed in it.
        sfs::permissions(cfg.sub("Emberfield"), sfs::perms::owner_read | sfs::perms::owner_exec);
        EXPECT_FALSE(app.SetInstallDir("/lost"));
        // Write access has to come back, or the folder's contents could not be deleted afterwards.
        sfs::permissions(cfg.sub("Emberfield"), sfs::perms::owner_all);
    }
    EXPECT_EQ(test::readFile(file()), before);
    // No temporary file is left behind.
    for (auto& e : sfs::directory_iterator(cfg.sub("Emberfield")))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST(SettingsPath, NoConfigFolderMeansEmptyGettersAndFailingSetters) {
    // Linux falls back from XDG_CONFIG_HOME to HOME; Windows has %APPDATA% alone.
    test::ScopedEnv a{kConfigVar, nullptr};
    test::ScopedEnv b{"HOME", nullptr};
    App app;
    EXPECT_EQ(app.GetInstallDir(), "");
    EXPECT_FALSE(app.SetInstallDir("/x"));
}

TEST_F(SettingsFixture, DownloadLimitIsValidatedStoredAfterTheOtherKeysAndKeptByTheOtherSetters) {
    ASSERT_TRUE(app.SetInstallDir("/g"));
    const std::string plain = R"({"install_dir":"/g","launch_args":""})";
    // The rows run in order on one file, each starting from what the row before left. "0" and
    // blank text both lift the limit, and the key then disappears from the file instead of being
    // stored as 0.
    struct {
        const char* typed;
        bool ok;
        double stored;
        const char* file;  // the whole file after the call
    } cases[] = {
        {"4", true, 4, R"({"install_dir":"/g","launch_args":"","download_limit":4})"},
        {" 2.5\n", true, 2.5, R"({"install_dir":"/g","launch_args":"","download_limit":2.5})"},
        {"0", true, 0, R"({"install_dir":"/g","launch_args":""})"},
        {"8", true, 8, R"({"install_dir":"/g","launch_args":"","download_limit":8})"},
        {"", true, 0, R"({"install_dir":"/g","launch_args":""})"},
        {"3", true, 3, R"({"install_dir":"/g","launch_args":"","download_limit":3})"},
        // Refused: the file and the limit stay as they were.
        {"-1", false, 3, nullptr},
        {"4 MB/s", false, 3, nullptr},
        {"1e3", false, 3, nullptr},
        {".", false, 3, nullptr},
        {"1.2.3", false, 3, nullptr},
        {"99999999999", false, 3, nullptr},
    };
    // Text of the last accepted save. Rows without a file of their own compare with it, so the six
    // refusals are all held against the file that "3" wrote.
    std::string last = plain;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        auto r = app.SetDownloadLimit(c.typed);
        ASSERT_EQ(static_cast<bool>(r), c.ok);
        if (!c.ok) {
            EXPECT_NE(r.error().message().find("invalid download speed limit"), std::string::npos);
        }
        if (c.file) last = c.file;
        EXPECT_EQ(test::readFile(file()), last);
        EXPECT_EQ(app.GetDownloadLimit(), c.stored);
        // The same App must follow the new limit at once, without a restart: 2.5 gives a rate of
        // 2500000, and a refused text leaves it at 3000000.
        EXPECT_EQ(app.downloadLimiter()->rate(), static_cast<int64_t>(c.stored * 1e6));
    }
    // The other setters keep it.
    ASSERT_TRUE(app.SetLaunchArgs("-x"));
    ASSERT_TRUE(app.SetInstallDir("/h"));
    EXPECT_EQ(test::readFile(file()), R"({"install_dir":"/h","launch_args":"-x","download_limit":3})");
}

TEST_F(SettingsFixture, StoredDownloadLimitIsReadForgivinglyAndStartsTheBucket) {
    // Text, a negative number and null each count as no limit; none of them makes the read fail.
    struct {
        const char* content;
        double limit;
    } cases[] = {
        {R"({"install_dir":"/a","launch_args":""})", 0},  // an older file: no limit
        {R"({"install_dir":"/a","launch_args":"","download_limit":4})", 4},
        {R"({"DOWNLOAD_LIMIT":0.5})", 0.5},
        {R"({"download_limit":"4"})", 0},
        {R"({"download_limit":-2})", 0},
        {R"({"download_limit":null,"install_dir":"/a"})", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        test::writeFile(file(), c.content);
        EXPECT_EQ(app.GetDownloadLimit(), c.limit);
        // The getter reads the file at each call, but the starting rate is set while an App is
        // built, so this needs one built after the file was written: 0.5 gives 500000.
        App fresh;  // a launcher starting with this file
        EXPECT_EQ(fresh.downloadLimiter()->rate(), static_cast<int64_t>(c.limit * 1e6));
    }
}
