// The text of the update helpers (the PowerShell script of Windows, the sh script elsewhere) and the files
// around them. Built and run on every system: a helper's text is the same wherever the launcher that writes
// it was built.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app.h"
#include "selfupdate/selfupdate.h"
#include "support/temp_dir.h"

using namespace ef;

namespace {

// `needles` must appear in `hay` in this order.
void expectInOrder(const std::string& hay, const std::vector<std::string>& needles) {
    // The search position moves past each match, so a needle listed twice must occur twice: three
    // "exit 1" entries need three separate exits in the text. Other text may stand between
    // matches. A failed ASSERT_NE leaves this function only; the calling test goes on.
    size_t at = 0;
    for (const auto& n : needles) {
        size_t p = hay.find(n, at);
        ASSERT_NE(p, std::string::npos) << "missing or out of order: " << n;
        at = p + n.size();
    }
}

#ifdef _WIN32
// Both constants follow the system the test is built on, unlike the script texts, which are
// compared in the same form everywhere.
const std::string kScriptSuffix = ".update.ps1";
const std::string kNoSuchFolder = "path not found";
#else
const std::string kScriptSuffix = ".update.sh";
const std::string kNoSuchFolder = "no such file or directory";
#endif

}  // namespace

TEST(HelperScript, PowerShellTextQuotesEveryPath) {
    // The staged build, the launcher and the log each carry a quote, so a path written into the
    // script without doubling its quotes fails here. In a single-quoted PowerShell string a
    // doubled quote stands for one: O''Brien reads as O'Brien.
    std::string s = WindowsUpdateScript(4242, "C:\\Users\\O'Brien\\.Emberfield.exe.update",
                                        "C:\\Users\\O'Brien\\Emberfield.exe", "C:\\Users\\O’Brien's\\launcher-update.log");
    expectInOrder(s, {
                         "Remove-Item -LiteralPath $PSCommandPath -Force -ErrorAction SilentlyContinue\n",
                         "$parentPid = 4242\n",
                         "$staged = 'C:\\Users\\O''Brien\\.Emberfield.exe.update'\n",
                         "$exe = 'C:\\Users\\O''Brien\\Emberfield.exe'\n",
                         // The typographic quote is a quote character to PowerShell as well.
                         "$log = 'C:\\Users\\O’’Brien''s\\launcher-update.log'\n",
                     });
    // No other character is escaped: backslashes and $ stay as they are.
    EXPECT_NE(WindowsUpdateScript(1, "C:\\a$b`c\"d", "x", "y").find("$staged = 'C:\\a$b`c\"d'\n"), std::string::npos);
}

TEST(HelperScript, PowerShellTextRunsTheStepsInOrder) {
    // One-letter paths are enough, as the needles name the script's variables and not their
    // values.
    std::string s = WindowsUpdateScript(7, "s", "e", "l");
    // Each "exit 1" is tied to the message before it: the old launcher still running, the swap
    // given up, the new launcher not started. "exit 0" must come after all three.
    expectInOrder(s, {
                         "Remove-Item -LiteralPath $PSCommandPath",
                         "('update helper started (parent pid ' + $parentPid + ')')",
                         "while (Get-Process -Id $parentPid -ErrorAction SilentlyContinue)",
                         "-gt 30",
                         "'giving up: old launcher still running after 30s'",
                         "exit 1",
                         "Start-Sleep -Milliseconds 200",
                         "'old launcher exited; swapping'",
                         "for ($attempt = 1; $attempt -le 120; $attempt++)",
                         "Move-Item -LiteralPath $staged -Destination $exe -Force -ErrorAction Stop",
                         "('move attempt ' + $attempt + ' failed: ' + $_.Exception.Message)",
                         "-gt 60) { break }",
                         "Start-Sleep -Milliseconds 500",
                         "'swap failed after retries; the staged file stays for the next attempt'",
                         "exit 1",
                         "'swap complete; starting the new launcher'",
                         "Start-Process -FilePath $exe -ErrorAction Stop",
                         "'new launcher started'",
                         "('failed to start the new launcher: ' + $_.Exception.Message)",
                         "exit 1",
                         "exit 0",
                     });
    // Searched from the start of the text, since the place of the time format among the steps does
    // not matter.
    EXPECT_NE(s.find("ToString('yyyy-MM-dd HH:mm:ss'"), std::string::npos);
}

// Nothing can be escaped inside single quotes in sh, so the string is closed, a backslash-escaped
// quote added and the string opened again: it's becomes 'it'\''s'.
TEST(HelperScript, ShTextQuotesSingleQuotes) {
    std::string s = posixUpdateScript(99, "/a/it's/.x.update", "/a/it's/x", "/a/log");
    EXPECT_NE(s.find("staged='/a/it'\\''s/.x.update'\n"), std::string::npos) << s;
    EXPECT_NE(s.find("exe='/a/it'\\''s/x'\n"), std::string::npos);
    EXPECT_NE(s.find("parent_pid=99\n"), std::string::npos);
}

TEST(FinishUpdate, ScriptThatCannotBeWrittenIsReported) {
    test::TempDir d;
    // The folder "missing" is not created, so opening the script for writing fails before any
    // helper could start.
    std::string exe = d.sub("missing/Emberfield");
    auto r = FinishWindowsUpdate(d.sub("missing/.Emberfield.update"), exe, d.sub("missing/launcher-update.log"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "could not write the update helper script: open " + helperScriptPath(exe) + ": " +
                                       kNoSuchFolder);
}

TEST(PendingUpdate, ReportsAnyStagedFileBesideTheLauncher) {
    test::TempDir d;
    // Set before the App is made and kept to the end of the test, so PendingUpdate looks beside
    // this path and not beside the test program.
    test::ScopedEnv self("EF_TEST_LAUNCHER_PATH", d.sub("Emberfield").c_str());
    App app;
    EXPECT_EQ(app.PendingUpdate(), "");
    // An empty file is enough: its presence counts, not its content.
    test::writeFile(d.sub(".Emberfield.update"), "");
    EXPECT_EQ(app.PendingUpdate(), d.sub(".Emberfield.update"));
    EXPECT_EQ(helperScriptPath(d.sub("Emberfield")), d.sub(".Emberfield" + kScriptSuffix));
    EXPECT_EQ(previousExePath(d.sub("Emberfield")), d.sub(".Emberfield.old"));
}
