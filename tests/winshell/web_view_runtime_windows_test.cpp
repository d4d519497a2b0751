// A start without a usable web view runtime: the version rule, the loader's answer on a system without the
// runtime (as under wine), and the launcher program itself telling the user what to install.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "core/paths.h"
#include "core/win32.h"
#include "shell/win/runtime_check.h"

namespace ef::winshell {
namespace {

// Returns the whole file as bytes. A path that cannot be converted and a file that cannot be
// opened both give an empty string, so a missing file shows up as a failed text search in the
// caller.
std::string readFile(const std::string& path) {
    auto w = win32::toWide(path);
    if (!w) return {};
    // Sharing read, write and delete lets the file be opened even while another process still
    // holds it for writing.
    HANDLE h = CreateFileW(w->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {};
    std::string out;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    CloseHandle(h);
    return out;
}

// Process id and tick count together make the name, so runs at the same time or one after another
// get separate folders.
std::string tempFolder() {
    wchar_t base[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, base);
    // n is the length without the terminator, so the view covers just the path.
    std::string dir = winpath::join({win32::fromWide(std::wstring_view(base, n)),
                                     "ef-webview-" + std::to_string(GetCurrentProcessId()) + "-" +
                                         std::to_string(GetTickCount64())});
    CreateDirectoryW(win32::toWide(dir)->c_str(), nullptr);
    return dir;
}

// The launcher program, found from the test program's folder; WebView2Loader.dll is beside it.
std::string launcherPath() {
    // Larger than MAX_PATH, since a build folder can lie deeper than that.
    wchar_t buf[MAX_PATH * 4];
    DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH * 4);
    std::string path = winpath::parent(win32::fromWide(std::wstring_view(buf, n)));
    std::string rel = EF_LAUNCHER_FROM_TESTS;
    // Walks the relative path part by part, going up for ".." and down for a name. From
    // C:\b\tests, "../bin/x.exe" leads to C:\b, then C:\b\bin, then C:\b\bin\x.exe.
    for (size_t start = 0; start <= rel.size();) {
        size_t end = rel.find('/', start);
        // The last part has no slash after it. Taking the end of the string sets start past the
        // size in the next step, which ends the loop.
        if (end == std::string::npos) end = rel.size();
        std::string part = rel.substr(start, end - start);
        path = part == ".." ? winpath::parent(path) : winpath::join({path, part});
        start = end + 1;
    }
    return path;
}
std::string launcherDir() { return winpath::parent(launcherPath()); }

TEST(WebViewRuntime, VersionsCompareByTheirNumbers) {
    struct Case {
        const char* have;
        const char* minimum;
        bool atLeast;
    };
    // Parts are compared from the left and the first difference decides: 120 beats 101 whatever
    // follows, and 99 loses to 101 although it sorts later as text. A version that stops early
    // ranks below the full minimum, an extra part does no harm, text after the numbers is ignored,
    // and a version that does not begin with a number never passes.
    const Case cases[] = {
        {"101.0.1210.39", "101.0.1210.39", true},
        {"120.0.2210.91", "101.0.1210.39", true},
        {"101.0.1210.40", "101.0.1210.39", true},
        {"101.0.1210.9", "101.0.1210.39", false},   // numbers, not text: 9 < 39
        {"99.0.1150.55", "101.0.1210.39", false},
        {"101.0.1210", "101.0.1210.39", false},
        {"101.0.1210.39.1", "101.0.1210.39", true},
        {"131.0.2903.40 beta", "101.0.1210.39", true},
        {"1000.0.0.0", "101.0.1210.39", true},
        {"", "101.0.1210.39", false},
        {"beta 131.0", "101.0.1210.39", false},
        {"99999999999.0", "1.0", false},            // beyond any real version: not trusted
    };
    for (const auto& c : cases) EXPECT_EQ(versionAtLeast(c.have, c.minimum), c.atLeast) << c.have << " vs " << c.minimum;
}

TEST(WebViewRuntime, TheLoadersAnswerDecides) {
    struct Case {
        // An HRESULT is a signed 32-bit long, so the failure codes below need a cast and are
        // negative here; the message must still show them as eight hex digits.
        long result;
        const char* answered;
        bool usable;
        const char* version;  // what the check keeps for the message
        const char* why;
    };
    // Both the result and the version count. Success with an empty version means that no runtime
    // was found, and the reason then has no code to quote.
    const Case cases[] = {
        {S_OK, "120.0.2210.91", true, "120.0.2210.91", ""},
        {S_OK, "101.0.1210.39", true, "101.0.1210.39", ""},
        {S_OK, "99.0.1150.55", false, "99.0.1150.55",
         "the installed Microsoft Edge WebView2 Runtime 99.0.1150.55 is older than 101.0.1210.39"},
        {S_OK, "", false, "", "no Microsoft Edge WebView2 Runtime is installed"},
        {static_cast<long>(0x80070002), "", false, "",
         "no Microsoft Edge WebView2 Runtime is installed (the loader answered 0x80070002)"},
        // A failed query says nothing about a version it may still have written.
        {static_cast<long>(0x80004005), "120.0.2210.91", false, "",
         "no Microsoft Edge WebView2 Runtime is installed (the loader answered 0x80004005)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answered);
        // Judging is kept apart from asking the loader, so answers this computer would never give
        // can be tried here.
        RuntimeCheck r = judgeRuntime(c.result, c.answered);
        EXPECT_EQ(r.usable, c.usable);
        EXPECT_EQ(r.version, c.version);
        EXPECT_EQ(r.why, c.why);
    }
}

TEST(WebViewRuntime, WithoutTheLoaderOrTheRuntimeNothingIsUsable) {
    RuntimeCheck none = checkWebViewRuntime(winpath::join({launcherDir(), "no-such-folder", "WebView2Loader.dll"}));
    EXPECT_FALSE(none.usable);
    // The reason names the path that was tried, which tells a missing loader apart from a missing
    // runtime.
    EXPECT_NE(none.why.find("no-such-folder"), std::string::npos) << none.why;

    // The SDK's own loader, on a system where no runtime is installed (wine has none).
    RuntimeCheck missing = checkWebViewRuntime(winpath::join({launcherDir(), "WebView2Loader.dll"}));
    EXPECT_FALSE(missing.usable);
    // No version may be kept here, because the message to the user would then speak of an outdated
    // runtime instead of a missing one.
    EXPECT_EQ(missing.version, "");
    EXPECT_NE(missing.why.find("no Microsoft Edge WebView2 Runtime is installed"), std::string::npos) << missing.why;
}

TEST(WebViewRuntime, TheMessageNamesTheRuntimeAndWhereToGetIt) {
    RuntimeCheck old;
    // Only the version is filled in, and it alone selects the wording: with one the message speaks
    // of an old runtime, without one of a runtime that is not installed.
    old.version = "99.0.1150.55";
    std::string tooOld = missingRuntimeMessage(old);
    EXPECT_NE(tooOld.find("version 101.0.1210.39 or newer; this computer has 99.0.1150.55"), std::string::npos) << tooOld;
    // Both wordings must name the product and the download address.
    for (const std::string& text : {tooOld, missingRuntimeMessage(RuntimeCheck{})}) {
        EXPECT_NE(text.find("Microsoft Edge WebView2 Runtime"), std::string::npos) << text;
        EXPECT_NE(text.find(std::string(kRuntimeDownload)), std::string::npos) << text;
    }
}

// The launcher under a system without the runtime: the message is shown (written to a file in the test
// build), the log says why, and the process ends with a non-zero code before any window exists.
TEST(WebViewRuntime, TheLauncherStartsNoWindowAndSaysWhatToInstall) {
    std::string dir = tempFolder();
    std::string box = winpath::join({dir, "message-box.txt"});
    std::string appData = winpath::join({dir, "AppData"});
    CreateDirectoryW(win32::toWide(appData)->c_str(), nullptr);
    // The launcher inherits this process's environment, so both variables have to be set before it
    // starts. The first moves its log into the temporary folder, the second names the file that
    // receives the message.
    ASSERT_TRUE(SetEnvironmentVariableW(L"APPDATA", win32::toWide(appData)->c_str()));
    ASSERT_TRUE(SetEnvironmentVariableW(L"EF_TEST_MESSAGE_BOX", win32::toWide(box)->c_str()));

    auto program = win32::toWide(launcherPath());
    // Quoted because the path may contain spaces. It is a string of its own because CreateProcessW
    // may write to the command line it is given.
    std::wstring cmd = L"\"" + *program + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(program->c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    // Only the process handle is needed for waiting; closing this one does not touch the running
    // thread.
    CloseHandle(pi.hThread);
    DWORD code = 0;
    // Two minutes at most, so a launcher that did open a window fails the test instead of hanging
    // it. The exit code means something only after the process has ended.
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 120000), WAIT_OBJECT_0) << "the launcher did not end";
    ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    CloseHandle(pi.hProcess);
    // Removed once the launcher has ended, so that programs started later from this process do not
    // inherit it.
    SetEnvironmentVariableW(L"EF_TEST_MESSAGE_BOX", nullptr);

    EXPECT_EQ(code, static_cast<DWORD>(kExitNoWebView));
    std::string shown = readFile(box);
    // Searching backwards from position 0 can match only at the very start, so this checks that
    // the text begins with the title line.
    EXPECT_EQ(shown.rfind("Emberfield cannot start\n", 0), 0u) << shown;
    EXPECT_NE(shown.find("Microsoft Edge WebView2 Runtime, which is not installed"), std::string::npos) << shown;
    EXPECT_NE(shown.find(std::string(kRuntimeDownload)), std::string::npos) << shown;
    // The log lies below the redirected APPDATA, so it can hold only what this launcher run wrote.
    std::string log = readFile(winpath::join({appData, "Emberfield", "launcher.log"}));
    EXPECT_NE(log.find("shell: cannot open the window: no Microsoft Edge WebView2 Runtime is installed"),
              std::string::npos)
        << log;
}

}  // namespace
}  // namespace ef::winshell
