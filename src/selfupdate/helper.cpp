// The detached helper: a script that waits for the old launcher to exit, moves the staged file onto the
// executable's path and starts the new launcher. PowerShell on Windows; the same steps in sh elsewhere.

#include "core/file.h"
#include "core/paths.h"
#include "platform/platform.h"
#include "selfupdate/selfupdate.h"

namespace ef {

namespace {

// A PowerShell single-quoted string. PowerShell also takes the typographic single quotes (U+2018 to
// U+201B) as quote characters, so those are doubled too; nothing else needs escaping inside.
std::string psQuote(std::string_view s) {
    // O'Neil becomes 'O''Neil'. Inside single quotes PowerShell expands nothing, so a $ or
    // backtick in a path stays literal.
    std::string out = "'";
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\'') {
            out += "''";
            continue;
        }
        // U+2018 to U+201B are the UTF-8 bytes E2 80 98 to E2 80 9B. The length test keeps a
        // sequence cut off at the end of the text from being read past its end.
        if (static_cast<unsigned char>(s[i]) == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
            unsigned char c = static_cast<unsigned char>(s[i + 2]);
            if (c >= 0x98 && c <= 0x9B) {
                std::string_view q = s.substr(i, 3);
                out += q;
                out += q;
                // Together with the loop's own step this passes all three bytes of the quote.
                i += 2;
                continue;
            }
        }
        // Other multi-byte characters are copied byte by byte and come out unchanged, including
        // those that share the E2 80 lead.
        out += s[i];
    }
    out += "'";
    return out;
}

// A POSIX sh single-quoted string: each ' becomes '\'' (close, escaped quote, reopen).
std::string shQuote(std::string_view s) {
    // For example a'b becomes 'a'\''b', which sh joins back into one word.
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += "'";
    return out;
}

Status writeScript(const std::string& path, std::string_view text) {
    // Owner read and write is enough: the script is handed to its interpreter as an argument, so
    // it needs no execute bit.
    auto f = fs::File::open(path, fs::OpenMode::WriteTruncate, 0600);
    if (!f) return fail(f.error());
    // An older script may have been made with other bits.
    if (auto r = f->setPermissions(0600); !r) return r;
    if (auto r = f->write(text); !r) return r;
    // An error that shows only on closing is passed on too, so the caller does not start an
    // incomplete script.
    return f->close();
}

}  // namespace

// The values are written first as assignments and the fixed text below refers only to those
// variables, so quoting matters in one place. The script polls every 200 ms for up to 30 s until
// the parent is gone, then tries the move up to 120 times, 500 ms apart. Moves that fail at once
// use up about 60 s that way; slow ones are cut off by the 60 s clock. Each failure before the
// move succeeds exits with 1 and leaves the staged file in place.
std::string WindowsUpdateScript(uint32_t parentPid, const std::string& staged, const std::string& exe,
                                const std::string& logPath) {
    std::string s;
    s += "# Emberfield update helper: replaces the launcher once the old process has exited.\n";
    // PowerShell has parsed the whole file before it runs the first statement, so the script can
    // delete itself up front and the later exits need no clean-up.
    s += "Remove-Item -LiteralPath $PSCommandPath -Force -ErrorAction SilentlyContinue\n";
    s += "$parentPid = " + std::to_string(parentPid) + "\n";
    s += "$staged = " + psQuote(staged) + "\n";
    s += "$exe = " + psQuote(exe) + "\n";
    s += "$log = " + psQuote(logPath) + "\n";
    // Log errors are swallowed so that an unwritable log cannot stop the update. The invariant
    // culture keeps the stamp in the form appendUpdateLog writes, and -LiteralPath keeps brackets
    // in a path from acting as wildcards.
    s += R"PS(function Write-UpdateLog([string]$message) {
    try {
        $stamp = (Get-Date).ToString('yyyy-MM-dd HH:mm:ss', [System.Globalization.CultureInfo]::InvariantCulture)
        [System.IO.File]::AppendAllText($log, $stamp + ' ' + $message + "`n")
    } catch { }
}
Write-UpdateLog ('update helper started (parent pid ' + $parentPid + ')')
$clock = [System.Diagnostics.Stopwatch]::StartNew()
while (Get-Process -Id $parentPid -ErrorAction SilentlyContinue) {
    if ($clock.Elapsed.TotalSeconds -gt 30) {
        Write-UpdateLog 'giving up: old launcher still running after 30s'
        exit 1
    }
    Start-Sleep -Milliseconds 200
}
Write-UpdateLog 'old launcher exited; swapping'
$moveClock = [System.Diagnostics.Stopwatch]::StartNew()
$moved = $false
for ($attempt = 1; $attempt -le 120; $attempt++) {
    try {
        Move-Item -LiteralPath $staged -Destination $exe -Force -ErrorAction Stop
        $moved = $true
        break
    } catch {
        Write-UpdateLog ('move attempt ' + $attempt + ' failed: ' + $_.Exception.Message)
        if ($moveClock.Elapsed.TotalSeconds -gt 60) { break }
        Start-Sleep -Milliseconds 500
    }
}
if (-not $moved) {
    Write-UpdateLog 'swap failed after retries; the staged file stays for the next attempt'
    exit 1
}
Write-UpdateLog 'swap complete; starting the new launcher'
# The old launcher has exited, so the new one takes the single-instance lock as usual.
Remove-Item -LiteralPath 'Env:EF_UPDATE_RELAY' -ErrorAction SilentlyContinue
try {
    Start-Process -FilePath $exe -ErrorAction Stop
    Write-UpdateLog 'new launcher started'
} catch {
    Write-UpdateLog ('failed to start the new launcher: ' + $_.Exception.Message)
    exit 1
}
exit 0
)PS";
    return s;
}

std::string posixUpdateScript(uint32_t parentPid, const std::string& staged, const std::string& exe,
                              const std::string& logPath) {
    std::string s;
    s += "# Emberfield update helper: replaces the launcher once the old process has exited.\n";
    // The shell holds the script open, so it can go on reading after the name is removed.
    s += "rm -f -- \"$0\" 2>/dev/null\n";
    s += "parent_pid=" + std::to_string(parentPid) + "\n";
    s += "staged=" + shQuote(staged) + "\n";
    s += "exe=" + shQuote(exe) + "\n";
    s += "log=" + shQuote(logPath) + "\n";
    s += "uptime_file=/proc/uptime\n";
    // now_cs turns an uptime of 12.08 into 12 * 100 + 108 - 100 = 1208; the 1 put before the
    // fraction stops 08 from being read as octal. The limits 3000 and 6000 are therefore 30 s and
    // 60 s, and a change of the wall clock does not affect them. In parent_alive the greedy sed
    // pattern skips to the last closing parenthesis, since a process name may contain some itself.
    s += R"SH(write_log() {
    printf '%s %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$1" >>"$log" 2>/dev/null || :
}
# Hundredths of a second since boot.
now_cs() {
    read -r up _ <"$uptime_file"
    echo $(( ${up%.*} * 100 + 1${up#*.} - 100 ))
}
parent_alive() {
    if [ -r "/proc/$parent_pid/stat" ]; then
        # A process that has exited but is not yet reaped by its parent has ended all the same.
        state=$(sed -n 's/^.*) \(.\).*$/\1/p' "/proc/$parent_pid/stat" 2>/dev/null)
        [ -n "$state" ] && [ "$state" != Z ]
        return
    fi
    kill -0 "$parent_pid" 2>/dev/null
}
write_log "update helper started (parent pid $parent_pid)"
start=$(now_cs)
while parent_alive; do
    if [ $(( $(now_cs) - start )) -gt 3000 ]; then
        write_log 'giving up: old launcher still running after 30s'
        exit 1
    fi
    sleep 0.2
done
write_log 'old launcher exited; swapping'
start=$(now_cs)
moved=0
attempt=1
while [ "$attempt" -le 120 ]; do
    if err=$(mv -f -- "$staged" "$exe" 2>&1); then
        moved=1
        break
    fi
    write_log "move attempt $attempt failed: $err"
    if [ $(( $(now_cs) - start )) -gt 6000 ]; then
        break
    fi
    sleep 0.5
    attempt=$((attempt + 1))
done
if [ "$moved" != 1 ]; then
    write_log 'swap failed after retries; the staged file stays for the next attempt'
    exit 1
fi
write_log 'swap complete; starting the new launcher'
# The old launcher has exited, so the new one takes the single-instance lock as usual.
unset EF_UPDATE_RELAY
if [ ! -f "$exe" ] || [ ! -x "$exe" ]; then
    write_log "failed to start the new launcher: $exe is not an executable file"
    exit 1
fi
"$exe" </dev/null >/dev/null 2>&1 &
write_log 'new launcher started'
exit 0
)SH";
    return s;
}

// The script carries this process's id and waits for it to end, so the launcher has to exit soon
// after the start or the helper gives up. On an error the function returns before the exit and the
// launcher keeps running.
Status FinishWindowsUpdate(const std::string& staged, const std::string& exe, const std::string& logPath) {
    std::string script = helperScriptPath(exe);
    uint32_t pid = platform::currentProcessId();
    platform::SpawnSpec spec;
    spec.nullOutput = true;
    // The helper has to outlive this process; on Windows this flag starts it without the
    // launcher's console and in its own process group.
    spec.detached = true;
#ifdef _WIN32
    // Windows PowerShell reads a script without a byte-order mark in the ANSI code page; the mark keeps
    // paths outside that code page intact.
    std::string text = "\xEF\xBB\xBF" + WindowsUpdateScript(pid, staged, exe, logPath);
    // A bare name makes spawnProcess add ".exe" and search the system folder, then the absolute
    // folders of PATH.
    spec.program = "powershell";
    // -NoProfile keeps the user's profile scripts out of the run, and the execution policy given
    // here applies to this one process. -File must come last, because PowerShell hands whatever
    // follows it to the script.
    spec.args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", script};
#else
    std::string text = posixUpdateScript(pid, staged, exe, logPath);
    spec.program = "/bin/sh";
    spec.args = {script};
#endif
    if (auto r = writeScript(script, text); !r) return fail(errorf("could not write the update helper script: %w", r.error()));
    (void)platform::SetHiddenAttribute(script);
    auto started = platform::spawnProcess(spec);
    if (!started) return fail(errorf("could not schedule the launcher update: %w", started.error()));
    // Logged before the exit call, which ends the process at once.
    UpdateLogf(logPath, "detached helper scheduled (%s); exiting", script);
    platform::exitProcessNow(0);
}

// Finds the file that the helper leaves behind when it gives up or cannot move it. An unknown
// executable path gives the same empty result as having no staged file.
std::string PendingUpdateFile() {
    auto exe = selfExecutablePath();
    if (!exe) return "";
    std::string staged = stagedUpdatePath(*exe);
    if (!fs::entryExists(staged)) return "";
    return staged;
}

}  // namespace ef
