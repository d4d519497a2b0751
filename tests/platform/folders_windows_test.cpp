/*
 * Checks where the platform layer finds the user's configuration folder, the temporary folder and
 * the running program. The folder tests change APPDATA or TMP for this process through
 * ScopedWideEnv and then ask the platform functions, so those must read the environment at the
 * time of the call. The program tests compare against the test's own executable and a helper
 * started through a symbolic link.
 */
#include <gtest/gtest.h>

#include "core/fsutil.h"
#include "core/text.h"
#include "platform/platform.h"
#include "support/temp_dir.h"
#include "windows_test_util.h"

using namespace ef;

namespace {

// Sets a variable through the wide-character interface (UTF-8 values reach the system unchanged) and
// puts the old value back at the end.
class ScopedWideEnv {
public:
    ScopedWideEnv(const wchar_t* name, const std::string& value) : name_(name) {
        wchar_t buf[32768];
        DWORD n = GetEnvironmentVariableW(name, buf, 32768);
        // A length of 0 can mean an empty value or no variable, so the error code decides. An
        // empty one is put back as empty and not removed.
        if (n > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
            old_ = std::wstring(buf, n);
            hadOld_ = true;
        }
        // An empty value removes the variable, because a null pointer deletes it; the test of a
        // missing APPDATA relies on this.
        SetEnvironmentVariableW(name, value.empty() ? nullptr : win32::toWide(value)->c_str());
    }
    ~ScopedWideEnv() { SetEnvironmentVariableW(name_.c_str(), hadOld_ ? old_.c_str() : nullptr); }

private:
    std::wstring name_;
    std::wstring old_;
    bool hadOld_ = false;
};

}  // namespace

TEST(WindowsFolders, ConfigFolderIsAppDataWithEmberfield) {
    // "Zoë" checks that the UTF-16 value comes back as UTF-8.
    ScopedWideEnv appData(L"APPDATA", "C:\\Users\\Zo\xc3\xab\\AppData\\Roaming");
    auto base = platform::userConfigDir();
    ASSERT_TRUE(base) << base.error().message();
    EXPECT_EQ(*base, "C:\\Users\\Zo\xc3\xab\\AppData\\Roaming");
    auto app = platform::appConfigDir();
    ASSERT_TRUE(app) << app.error().message();
    EXPECT_EQ(*app, "C:\\Users\\Zo\xc3\xab\\AppData\\Roaming\\Emberfield");
}

TEST(WindowsFolders, MissingAppDataIsAnError) {
    ScopedWideEnv appData(L"APPDATA", "");
    auto app = platform::appConfigDir();
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error().message(), "%AppData% is not defined");
}

TEST(WindowsFolders, TempFolderComesWithoutTrailingSeparatorExceptAtARoot) {
    test::TempDir dir;
    std::string native = winpath::clean(dir.path());
    {
        ScopedWideEnv tmp(L"TMP", native + "\\");
        EXPECT_EQ(text::toLower(platform::tempDir()), text::toLower(native));
    }
    {
        // The root keeps its separator, since "C:" alone means the current folder on that drive.
        ScopedWideEnv tmp(L"TMP", "C:\\");
        EXPECT_EQ(platform::tempDir(), "C:\\");
    }
    // Both overrides have ended, so this is the machine's real setting, and the folder must exist.
    std::string real = platform::tempDir();
    EXPECT_FALSE(real.empty());
    EXPECT_TRUE(fs::isDir(real)) << real;
}

TEST(WindowsFolders, ExecutablePathIsThisProgram) {
    auto exe = platform::executablePath();
    ASSERT_TRUE(exe) << exe.error().message();
    EXPECT_TRUE(winpath::isAbs(*exe)) << *exe;
    EXPECT_EQ(text::toLower(winpath::base(*exe)), "ef_platform_tests.exe");
    EXPECT_EQ(text::toLower(winpath::parent(*exe)), text::toLower(test::testProgramDir()));
}

TEST(WindowsFolders, ExecutablePathResolvesASymbolicLink) {
    test::TempDir dir;
    std::string target = test::childHelperPath();
    std::string link = winpath::join({dir.path(), "linked-helper.exe"});
    CreateSymbolicLinkW(win32::toWide(link)->c_str(), win32::toWide(target)->c_str(), 0);
    // The call's own result is not used; whether the link is there decides.
    if (test::attributesOf(link) == INVALID_FILE_ATTRIBUTES) {
        // No link made (no privilege; wine reports success without making one): the one the build made.
        link = winpath::join({test::testProgramDir(), "links", "linked-helper.exe"});
        if (test::attributesOf(link) == INVALID_FILE_ATTRIBUTES) GTEST_SKIP() << "no symbolic link to the helper";
    }
    std::string out = winpath::join({dir.path(), "answer.txt"});
    // The helper is started by the link's path, which is also its first argument, yet it must
    // answer with the target's path.
    ASSERT_EQ(test::runAndWait(link, "\"" + link + "\" exe-path \"" + out + "\""), 0u);
    std::string answer = test::readWholeFile(out);
    EXPECT_EQ(text::toLower(answer), text::toLower(winpath::clean(target))) << "started as " << link;
}
