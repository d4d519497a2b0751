// The POSIX implementation; fsutil_windows.cpp holds the Windows one.
#ifndef _WIN32

#include "core/fsutil.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

Result<std::string> readFile(const std::string& path) {
    if (holdsNul(path)) return fail(sysError("open", path, EINVAL));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(sysError("open", path, errno));
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return fail(sysError("read", path, e));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
    if (holdsNul(path)) return fail(sysError("open", path, EINVAL));
    std::string dir = winpath::parent(path);
    std::string tmpl = winpath::join({dir, "." + winpath::base(path) + ".tmp-XXXXXX"});
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return fail(sysError("open", path, errno));
    auto bail = [&](const char* op, int e) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        return fail(sysError(op, path, e));
    };
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return bail("write", errno);
        }
        off += static_cast<size_t>(n);
    }
    if (::fchmod(fd, mode) != 0) return bail("chmod", errno);
    if (::fsync(fd) != 0) return bail("sync", errno);
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(tmpl.c_str());
        return fail(sysError("close", path, e));
    }
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmpl.c_str());
        return fail(sysError("rename", path, e));
    }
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
