// Commands of the build machine (minisign, openssl, nginx) for tests that make their fixtures with them.
// A Linux test program runs them through /bin/sh. A Windows test program under wine starts the same
// /bin/sh as a Unix program (wine runs those too); wine neither waits for such a program nor reports its
// exit status, so the command writes its status to a file that the test waits for.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#endif

namespace ef::test {

#ifdef _WIN32
namespace host_detail {

// wine's own conversions between its drive paths and the build machine's paths; absent on Windows itself.
using ToUnix = char*(__cdecl*)(const wchar_t*);
using ToDos = wchar_t*(__cdecl*)(const char*);

inline ToUnix toUnix() {
    return reinterpret_cast<ToUnix>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
}
inline ToDos toDos() {
    return reinterpret_cast<ToDos>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
}

// One argument on a Windows command line, as the C runtime's (and wine's) splitting reads it back.
inline std::wstring quoteArg(const std::wstring& a) {
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : a) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

inline std::wstring widen(const std::string& s) {
    int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

}  // namespace host_detail

// True when the build machine's shell can be reached (under wine).
inline bool hostShellAvailable() { return host_detail::toUnix() && host_detail::toDos(); }

// The path as the build machine's shell sees it.
inline std::string hostPath(const std::string& path) {
    auto conv = host_detail::toUnix();
    if (!conv) return path;
    char* unix = conv(host_detail::widen(std::filesystem::absolute(path).string()).c_str());
    if (!unix) return path;
    std::string out(unix);
    ::HeapFree(::GetProcessHeap(), 0, unix);
    return out;
}

// Runs `command` in the build machine's shell; its standard output goes to `out` when given, its errors
// nowhere. Returns its exit status, or -1 when the shell cannot be started or does not finish in time.
inline int hostShell(const std::string& command, std::string* out = nullptr) {
    auto toDos = host_detail::toDos();
    if (!toDos || !host_detail::toUnix()) return -1;
    std::random_device rd;
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("ef-host-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    const std::string d = hostPath(dir.string());
    const std::string script = "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin; export PATH; cd '" + d +
                               "' && (" + command + ") >'" + d + "/out' 2>/dev/null </dev/null; echo $? >'" + d +
                               "/status.tmp'; mv '" + d + "/status.tmp' '" + d + "/status'";
    wchar_t* shDos = toDos("/bin/sh");
    if (!shDos) return -1;
    std::wstring sh(shDos);
    ::HeapFree(::GetProcessHeap(), 0, shDos);
    std::wstring cmdline = host_detail::quoteArg(sh) + L" -c " + host_detail::quoteArg(host_detail::widen(script));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    int status = -1;
    if (::CreateProcessW(sh.c_str(), cmdline.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        ::CloseHandle(pi.hThread);
        ::CloseHandle(pi.hProcess);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!std::filesystem::exists(dir / "status") && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream st(dir / "status");
        if (!(st >> status)) status = -1;
        if (out) {
            std::ifstream o(dir / "out", std::ios::binary);
            out->assign(std::istreambuf_iterator<char>(o), {});
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return status;
}

#else

inline bool hostShellAvailable() { return true; }
inline std::string hostPath(const std::string& path) { return path; }

inline int hostShell(const std::string& command, std::string* out = nullptr) {
    if (!out) {
        int st = std::system(("(" + command + ") >/dev/null 2>&1").c_str());
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    FILE* p = ::popen(("(" + command + ") 2>/dev/null").c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    out->clear();
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    int st = ::pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

#endif

}  // namespace ef::test
