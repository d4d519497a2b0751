// Disk space, the hidden attribute and the desktop trash on Linux.
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <gio/gio.h>

#include "platform/platform.h"

namespace ef::platform {

namespace {
// Paths go to the system as C strings: one with a NUL inside would name another file.
Status checkNoNul(const std::string& path) {
    if (path.find('\0') != std::string::npos) return fail(Error("invalid argument: path contains a NUL character"));
    return {};
}

Status mustExist(const char* op, const std::string& path) {
    if (auto r = checkNoNul(path); !r) return r;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail(sysError(op, path, errno));
    return {};
}
}  // namespace

Result<uint64_t> DiskFreeBytes(const std::string& path) {
    if (auto r = checkNoNul(path); !r) return fail(r.error());
    struct statvfs vs {};
    if (::statvfs(path.c_str(), &vs) != 0) return fail(sysError("statvfs", path, errno));
    return static_cast<uint64_t>(vs.f_bavail) * static_cast<uint64_t>(vs.f_frsize);
}

// Linux has no hidden attribute (a leading dot is a naming rule, not an attribute): the call succeeds when
// the path exists and reports "not found" otherwise, like the Windows one.
Status SetHiddenAttribute(const std::string& path) { return mustExist("getattr", path); }
Status ClearHiddenAttribute(const std::string& path) { return mustExist("getattr", path); }

// The freedesktop Trash through GIO: the item lands in the user's trash with its .trashinfo, so the desktop
// can restore it.
Status RemoveToRecycleBin(const std::string& path) {
    if (auto r = checkNoNul(path); !r) return r;
    GFile* f = g_file_new_for_path(path.c_str());
    GError* err = nullptr;
    gboolean ok = g_file_trash(f, nullptr, &err);
    g_object_unref(f);
    if (ok) return {};
    unsigned code = err ? static_cast<unsigned>(err->code) : 0;
    Error e(ef::sprintf("could not move %s to the Recycle Bin (code %d)", path, static_cast<long long>(code)));
    if (err) {
        e.setCause(Error(err->message));
        g_error_free(err);
    }
    return fail(e);
}

}  // namespace ef::platform
