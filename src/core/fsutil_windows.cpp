// Folders and file tests on Windows: wide-character system calls, so that UTF-8 paths reach the file
// system unchanged. fsutil.cpp holds what both systems share.
#ifdef _WIN32

#include "core/fsutil.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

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
