// Process queries, renames and process start on Windows: a Tool Help snapshot with
// QueryFullProcessImageNameW, the file layer's replacing rename, CreateProcessW.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <tlhelp32.h>

#include <cwchar>
#include <map>
#include <optional>
#include <vector>
#include <string>

#include "core/file.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/win32.h"
#include "platform/platform.h"

namespace ef::platform {

namespace {

// Text the caller has already checked (or that comes from the system): a NUL cannot be in it.
std::wstring widen(const std::string& s) { return win32::toWide(s).value_or(std::wstring()); }

// Quotes one argument the way the C runtime's command-line parser reads it back.
void appendQuotedArg(std::wstring& cmd, const std::wstring& arg) {
    if (!cmd.empty()) cmd += L' ';
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        cmd += arg;
        return;
    }
    cmd += L'"';
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') cmd.append(backslashes * 2 + 1, L'\\');
        else cmd.append(backslashes, L'\\');
        backslashes = 0;
        cmd += c;
    }
    cmd.append(backslashes * 2, L'\\');
    cmd += L'"';
}

// The current environment with `extra` laid over it, as a sorted UTF-16 block.
std::wstring environmentBlock(const std::vector<std::pair<std::string, std::string>>& extra) {
    struct Less {
        bool operator()(const std::wstring& a, const std::wstring& b) const { return _wcsicmp(a.c_str(), b.c_str()) < 0; }
    };
    std::map<std::wstring, std::wstring, Less> vars;
    std::vector<std::wstring> drive;  // "=C:=C:\dir" entries keep their place at the front
    if (wchar_t* env = GetEnvironmentStringsW()) {
        for (wchar_t* p = env; *p; p += wcslen(p) + 1) {
            std::wstring kv(p);
            size_t eq = kv.find(L'=', 1);
            if (kv[0] == L'=') {
                drive.push_back(kv);
                continue;
            }
            if (eq == std::wstring::npos) continue;
            vars[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        FreeEnvironmentStringsW(env);
    }
    for (const auto& [k, v] : extra) vars[widen(k)] = widen(v);
    std::wstring block;
    for (const auto& d : drive) {
        block += d;
        block += L'\0';
    }
    for (const auto& [k, v] : vars) {
        block += k;
        block += L'=';
        block += v;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

}  // namespace

uint32_t currentProcessId() { return static_cast<uint32_t>(GetCurrentProcessId()); }

std::string queryImageName(ProcessRef process) {
    wchar_t buf[MAX_PATH];
    DWORD n = MAX_PATH;
    if (!QueryFullProcessImageNameW(reinterpret_cast<HANDLE>(process), 0, buf, &n)) return "";
    return win32::fromWide(std::wstring_view(buf, n));
}

bool SameImagePath(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return false;
    return text::toLower(winpath::clean(a)) == text::toLower(winpath::clean(b));
}

bool SameExeRunning(const std::string& exePath, uint32_t ownPid) {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return false;
    std::wstring want = widen(winpath::base(exePath));
    bool found = false;
    PROCESSENTRY32W pe;
    pe.dwSize = sizeof pe;
    for (BOOL ok = Process32FirstW(snap, &pe); ok && !found; ok = Process32NextW(snap, &pe)) {
        if (static_cast<uint32_t>(pe.th32ProcessID) == ownPid) continue;
        pe.szExeFile[MAX_PATH - 1] = L'\0';
        if (_wcsicmp(pe.szExeFile, want.c_str()) != 0) continue;
        HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pe.th32ProcessID);
        if (!h) continue;  // another user's or a protected process
        std::string image = queryImageName(reinterpret_cast<ProcessRef>(h));
        CloseHandle(h);
        if (SameImagePath(image, exePath)) found = true;
    }
    CloseHandle(snap);
    return found;
}

Status renameReplacing(const std::string& from, const std::string& to) { return fs::rename(from, to); }

namespace {

// Whether a PATH entry names a folder on its own: "X:\..." or "\\server\share\...". A relative entry
// (".", "bin", "\\folder" without a drive) would be resolved against the current folder.
bool isAbsoluteFolder(const std::wstring& d) {
    if (d.size() >= 3 && ((d[0] >= L'A' && d[0] <= L'Z') || (d[0] >= L'a' && d[0] <= L'z')) && d[1] == L':' &&
        (d[2] == L'\\' || d[2] == L'/'))
        return true;
    return d.size() >= 3 && (d[0] == L'\\' || d[0] == L'/') && (d[1] == L'\\' || d[1] == L'/') && d[2] != L'\\' &&
           d[2] != L'/' && d[2] != L'?' && d[2] != L'.';
}

// A bare program name, looked up in the system folder and then in the absolute folders of PATH, with ".exe"
// added when the name has no extension. Never in the current folder or this program's folder, which the
// system's own search includes: a file planted there (a "powershell.exe" in the folder a user runs the
// launcher from) would run in place of the real program.
std::optional<std::wstring> findBareProgram(const std::wstring& name) {
    std::wstring file = name;
    if (file.find(L'.') == std::wstring::npos) file += L".exe";
    std::vector<std::wstring> folders;
    wchar_t sys[MAX_PATH];
    UINT n = GetSystemDirectoryW(sys, MAX_PATH);
    if (n > 0 && n < MAX_PATH) folders.emplace_back(sys, n);
    DWORD len = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (len > 0) {
        std::wstring path(len, L'\0');
        len = GetEnvironmentVariableW(L"PATH", path.data(), len);
        path.resize(len);
        size_t start = 0;
        while (start <= path.size()) {
            size_t end = path.find(L';', start);
            if (end == std::wstring::npos) end = path.size();
            std::wstring entry = path.substr(start, end - start);
            // Entries may be quoted and padded.
            while (!entry.empty() && entry.front() == L' ') entry.erase(entry.begin());
            while (!entry.empty() && entry.back() == L' ') entry.pop_back();
            if (entry.size() >= 2 && entry.front() == L'"' && entry.back() == L'"') entry = entry.substr(1, entry.size() - 2);
            if (isAbsoluteFolder(entry)) folders.push_back(entry);
            start = end + 1;
        }
    }
    for (const auto& folder : folders) {
        std::wstring candidate = folder;
        if (candidate.back() != L'\\' && candidate.back() != L'/') candidate += L'\\';
        candidate += file;
        DWORD attrs = GetFileAttributesW(candidate.c_str());
        if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return candidate;
    }
    return std::nullopt;
}

}  // namespace

Result<uint32_t> spawnProcess(const SpawnSpec& spec) {
    auto program = win32::toWide(spec.program);
    if (!program) return fail(program.error());
    std::wstring app = *program;
    if (spec.program.find_first_of("/\\") == std::string::npos) {
        auto found = findBareProgram(app);
        if (!found) return fail(win32::winError("start", spec.program, ERROR_FILE_NOT_FOUND));
        app = *found;
    }
    std::wstring cmd;
    appendQuotedArg(cmd, app);
    // A NUL would end the command line or an environment entry early: refused before anything starts.
    for (const auto& a : spec.args) {
        auto w = win32::toWide(a);
        if (!w) return fail(w.error());
        appendQuotedArg(cmd, *w);
    }
    for (const auto& [k, v] : spec.extraEnv) {
        if (auto w = win32::toWide(k + "=" + v); !w) return fail(w.error());
    }
    std::wstring env = environmentBlock(spec.extraEnv);

    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                             OPEN_EXISTING, 0, nullptr);
    if (nul == INVALID_HANDLE_VALUE) return fail(win32::winError("open", "NUL", GetLastError()));

    STARTUPINFOW si;
    ZeroMemory(&si, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul;
    // Only handles that are inheritable reach the child; a graphical process may have no streams at all.
    auto inheritable = [&](DWORD which) -> HANDLE {
        HANDLE h = GetStdHandle(which);
        if (h == nullptr || h == INVALID_HANDLE_VALUE) return nul;
        HANDLE dup = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS))
            return nul;
        return dup;
    };
    si.hStdOutput = spec.nullOutput ? nul : inheritable(STD_OUTPUT_HANDLE);
    si.hStdError = spec.nullOutput ? nul : inheritable(STD_ERROR_HANDLE);

    DWORD flags = CREATE_UNICODE_ENVIRONMENT;
    if (spec.detached) flags |= CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS;
    PROCESS_INFORMATION pi;
    ZeroMemory(&pi, sizeof pi);
    BOOL ok = CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, env.data(), nullptr, &si, &pi);
    DWORD err = ok ? 0 : GetLastError();
    if (si.hStdOutput != nul) CloseHandle(si.hStdOutput);
    if (si.hStdError != nul) CloseHandle(si.hStdError);
    CloseHandle(nul);
    if (!ok) return fail(win32::winError("start", spec.program, err));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<uint32_t>(pi.dwProcessId);
}

void exitProcessNow(int code) { ExitProcess(static_cast<UINT>(code)); }

}  // namespace ef::platform
