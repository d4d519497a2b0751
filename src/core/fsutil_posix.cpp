// Folders and file tests on POSIX; fsutil_windows.cpp holds the Windows ones, fsutil.cpp what both share.
#ifndef _WIN32

#include "core/fsutil.h"

#include <cerrno>
#include <sys/stat.h>

#include "core/paths.h"

namespace ef::fs {

namespace {
// A path holding a NUL would reach the system cut short, naming another file: it is refused instead.
bool holdsNul(const std::string& path) { return path.find('\0') != std::string::npos; }
}  // namespace

Status mkdirAll(const std::string& path, unsigned mode) {
    if (path.empty()) return fail(sysError("mkdir", path, ENOENT));
    if (holdsNul(path)) return fail(sysError("mkdir", path, EINVAL));
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return fail(sysError("mkdir", path, ENOTDIR));
    }
    std::string up = winpath::parent(path);
    if (up != path && up != "." && !up.empty()) {
        if (auto r = mkdirAll(up, mode); !r) return r;
    }
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fail(sysError("mkdir", path, errno));
    return {};
}

Status makeDir(const std::string& path, unsigned mode) {
    if (holdsNul(path)) return fail(sysError("mkdir", path, EINVAL));
    if (::mkdir(path.c_str(), mode) != 0) return fail(sysError("mkdir", path, errno));
    return {};
}

bool exists(const std::string& path) {
    struct stat st {};
    return !holdsNul(path) && ::stat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path) {
    struct stat st {};
    return !holdsNul(path) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace ef::fs

#endif  // !_WIN32
