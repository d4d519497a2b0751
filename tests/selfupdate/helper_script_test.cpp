// The text of the Windows update helper (a PowerShell script). Built and run on every system: the text is
// the same wherever the launcher that writes it was built.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "selfupdate/selfupdate.h"

using namespace ef;

namespace {

// `needles` must appear in `hay` in this order.
void expectInOrder(const std::string& hay, const std::vector<std::string>& needles) {
    size_t at = 0;
    for (const auto& n : needles) {
        size_t p = hay.find(n, at);
        ASSERT_NE(p, std::string::npos) << "missing or out of order: " << n;
        at = p + n.size();
    }
}

}  // namespace

TEST(HelperScript, PowerShellTextQuotesEveryPath) {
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
    std::string s = WindowsUpdateScript(7, "s", "e", "l");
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
    EXPECT_NE(s.find("ToString('yyyy-MM-dd HH:mm:ss'"), std::string::npos);
}
