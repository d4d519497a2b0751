// Folders and file tests on Windows: wide-character system calls, so that UTF-8 paths reach the file
// system unchanged. fsutil.cpp holds what both systems share.
#ifdef _WIN32

#include "core/fsutil.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cerrno>

#include "core/file.h"
#include "core/paths.h"
#include "core/win32.h"

namespace ef::fs {

Status mkdirAll(const std::string& path, unsigned mode) {
    if (path.empty()) return fail(sysError("mkdir", path, ENOENT));
    auto w = win32::toWide(path);
    if (!w) return fail(w.error());
    if (auto s = status(path)) {
        if (s->type == EntryType::Folder) return {};
        return fail(sysError("mkdir", path, ENOTDIR));
    }
    std::string up = winpath::parent(path);
    // These tests end the recursion: the parent of "C:\" is "C:\" again, and a bare name has the
    // parent ".".
    if (up != path && up != "." && !up.empty()) {
        if (auto r = mkdirAll(up, mode); !r) return r;
    }
    if (!CreateDirectoryW(w->c_str(), nullptr)) {
        DWORD e = GetLastError();
        // Another process may have created the folder since the status check above, so this error
        // counts as success.
        if (e != ERROR_ALREADY_EXISTS) return fail(win32::winError("mkdir", path, e));
    }
    return {};
}

Status makeDir(const std::string& path, unsigned) {
    auto w = win32::toWide(path);
    if (!w) return fail(w.error());
    if (!CreateDirectoryW(w->c_str(), nullptr)) return fail(win32::lastError("mkdir", path));
    return {};
}

bool exists(const std::string& path) { return status(path).has_value(); }

bool isDir(const std::string& path) {
    auto s = status(path);
    return s && s->type == EntryType::Folder;
}

}  // namespace ef::fs

#endif  // _WIN32
