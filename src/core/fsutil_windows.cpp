// The Windows implementation of the file helpers: wide-character system calls, so that UTF-8 paths reach
// the file system unchanged, and MoveFileExW for the atomic replace.
#ifdef _WIN32

#include "core/fsutil.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "core/paths.h"
#include "core/win32.h"

namespace ef::fs {

namespace {

// The attributes of the entry a path names, with links followed. False when it cannot be reached.
bool attributesFollowed(const std::wstring& w, DWORD& attrs) {
    DWORD a = GetFileAttributesW(w.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return false;
    if (a & FILE_ATTRIBUTE_REPARSE_POINT) {
        // The attributes above are the link's own; opening the path reaches its target.
        HANDLE h = CreateFileW(w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        BY_HANDLE_FILE_INFORMATION info {};
        BOOL ok = GetFileInformationByHandle(h, &info);
        CloseHandle(h);
        if (!ok) return false;
        a = info.dwFileAttributes;
    }
    attrs = a;
    return true;
}

// A name for the temporary file that is unlikely to be taken; creation with CREATE_NEW settles the rest.
std::string tempSuffix() {
    static std::atomic<unsigned long long> counter {0};
    LARGE_INTEGER t {};
    QueryPerformanceCounter(&t);
    unsigned long long v = static_cast<unsigned long long>(t.QuadPart) ^
                           (static_cast<unsigned long long>(GetCurrentProcessId()) << 32) ^
                           (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string out;
    for (int i = 0; i < 6; ++i) {
        out += kAlphabet[v % 62];
        v /= 62;
    }
    return out;
}

}  // namespace

Status mkdirAll(const std::string& path, unsigned mode) {
    if (path.empty()) return fail(sysError("mkdir", path, ENOENT));
    auto w = win32::toWide(path);
    if (!w) return fail(w.error());
    DWORD attrs = 0;
    if (attributesFollowed(*w, attrs)) {
        if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
        return fail(sysError("mkdir", path, ENOTDIR));
    }
    std::string up = winpath::parent(path);
    if (up != path && up != "." && !up.empty()) {
        if (auto r = mkdirAll(up, mode); !r) return r;
    }
    if (!CreateDirectoryW(w->c_str(), nullptr)) {
        DWORD e = GetLastError();
        if (e != ERROR_ALREADY_EXISTS) return fail(win32::winError("mkdir", path, e));
    }
    return {};
}

Result<std::string> readFile(const std::string& path) {
    auto w = win32::toWide(path);
    if (!w) return fail(w.error());
    HANDLE h = CreateFileW(w->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(win32::lastError("open", path));
    std::string out;
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
            Error e = win32::lastError("read", path);
            CloseHandle(h);
            return fail(std::move(e));
        }
        if (n == 0) break;
        out.append(buf, n);
    }
    CloseHandle(h);
    return out;
}

Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
    auto wpath = win32::toWide(path);
    if (!wpath) return fail(wpath.error());
    std::string dir = winpath::parent(path);
    std::string tmp;
    std::wstring wtmp;
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
        tmp = winpath::join({dir, "." + winpath::base(path) + ".tmp-" + tempSuffix()});
        auto w = win32::toWide(tmp);
        if (!w) return fail(w.error());
        wtmp = std::move(*w);
        h = CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            DWORD e = GetLastError();
            if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) return fail(win32::winError("open", path, e));
        }
    }
    if (h == INVALID_HANDLE_VALUE) return fail(win32::winError("open", path, ERROR_FILE_EXISTS));
    auto bail = [&](const char* op, DWORD e) {
        CloseHandle(h);
        DeleteFileW(wtmp.c_str());
        return fail(win32::winError(op, path, e));
    };
    size_t off = 0;
    while (off < data.size()) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 30));
        DWORD n = 0;
        if (!WriteFile(h, data.data() + off, chunk, &n, nullptr)) return bail("write", GetLastError());
        off += n;
    }
    if (!FlushFileBuffers(h)) return bail("sync", GetLastError());
    if (!CloseHandle(h)) {
        DWORD e = GetLastError();
        DeleteFileW(wtmp.c_str());
        return fail(win32::winError("close", path, e));
    }
    // Windows knows only one permission bit: a file without the owner's write bit becomes read-only.
    if (!(mode & 0200) && !SetFileAttributesW(wtmp.c_str(), FILE_ATTRIBUTE_READONLY)) {
        DWORD e = GetLastError();
        DeleteFileW(wtmp.c_str());
        return fail(win32::winError("chmod", path, e));
    }
    if (!MoveFileExW(wtmp.c_str(), wpath->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DWORD e = GetLastError();
        SetFileAttributesW(wtmp.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(wtmp.c_str());
        return fail(win32::winError("rename", path, e));
    }
    return {};
}

bool exists(const std::string& path) {
    auto w = win32::toWide(path);
    DWORD attrs = 0;
    return w && attributesFollowed(*w, attrs);
}

bool isDir(const std::string& path) {
    auto w = win32::toWide(path);
    DWORD attrs = 0;
    return w && attributesFollowed(*w, attrs) && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace ef::fs

#endif  // _WIN32
