// The Windows implementation of the file layer: wide-character calls on handles that child processes do
// not inherit, opened with every sharing mode so that files can be renamed and removed while open, as on
// POSIX.
#ifdef _WIN32

#include "core/file.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "core/win32.h"

namespace ef::fs {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// ReadFile and WriteFile take a 32-bit count: larger requests go in pieces.
constexpr size_t kMaxChunk = 1u << 30;

HANDLE asHandle(NativeHandle h) { return static_cast<HANDLE>(h); }

// The one loop that writes everything: a short count goes round again.
Status writeLoop(HANDLE h, const char* p, size_t n, std::string_view path) {
    while (n > 0) {
        DWORD chunk = static_cast<DWORD>(std::min(n, kMaxChunk));
        DWORD done = 0;
        if (!WriteFile(h, p, chunk, &done, nullptr)) return fail(win32::lastError("write", path));
        if (done == 0) return fail(win32::winError("write", path, ERROR_WRITE_FAULT));
        p += done;
        n -= done;
    }
    return {};
}

OVERLAPPED at(int64_t offset) {
    OVERLAPPED o {};
    o.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFFu);
    o.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    return o;
}

// A file held open by another program without delete sharing refuses a rename over it just as a running
// image does: both are worth waiting for, so both read as access denied.
Error renameError(const std::string& from, const std::string& to, DWORD code) {
    Error e = win32::winError("rename", from + " " + to, code);
    if (code != ERROR_SHARING_VIOLATION && code != ERROR_LOCK_VIOLATION) return e;
    Error denied(e.message(), ErrorKind::AccessDenied);
    denied.sysErrno = e.sysErrno;
    return denied;
}

}  // namespace

File::File(File&& o) noexcept : h_(o.h_), path_(std::move(o.path_)) { o.h_ = INVALID_HANDLE_VALUE; }

File& File::operator=(File&& o) noexcept {
    if (this != &o) {
        reset();
        h_ = o.h_;
        path_ = std::move(o.path_);
        o.h_ = INVALID_HANDLE_VALUE;
    }
    return *this;
}

File::~File() { reset(); }

void File::reset() {
    if (isOpen()) CloseHandle(asHandle(h_));
    h_ = INVALID_HANDLE_VALUE;
}

bool File::isOpen() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }

Result<File> File::open(const std::string& path, OpenMode mode, unsigned perms, std::string name) {
    if (name.empty()) name = path;
    auto w = win32::toWide(path);
    if (!w) return fail(w.error());
    DWORD access = FILE_READ_ATTRIBUTES;
    DWORD disposition = OPEN_EXISTING;
    switch (mode) {
        case OpenMode::Read: access |= GENERIC_READ; break;
        case OpenMode::Write:
        case OpenMode::WriteTruncate:  // emptied below: CREATE_ALWAYS refuses hidden and system files
            access |= GENERIC_WRITE;
            disposition = OPEN_ALWAYS;
            break;
        case OpenMode::CreateNew:
            access |= GENERIC_WRITE;
            disposition = CREATE_NEW;
            break;
        case OpenMode::Append:
            // Without FILE_WRITE_DATA every write lands at the end, even with another writer on the file.
            access |= FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
            disposition = OPEN_ALWAYS;
            break;
        case OpenMode::ReadWrite: access |= GENERIC_READ | GENERIC_WRITE; break;
    }
    // A created file without the owner's write bit is read-only: the one permission Windows keeps.
    DWORD attrs = (perms & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    // No security attributes: the handle is not inherited.
    HANDLE h = CreateFileW(w->c_str(), access, kShareAll, nullptr, disposition, attrs, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(win32::lastError("open", name));
    File f(h, name);
    if (mode == OpenMode::WriteTruncate) {
        if (auto r = f.truncate(0); !r) {
            Error e = win32::winError("open", f.path(), static_cast<unsigned long>(r.error().sysErrno));
            return fail(std::move(e));
        }
    }
    return f;
}

Result<size_t> File::read(char* buf, size_t n) {
    DWORD done = 0;
    if (!ReadFile(asHandle(h_), buf, static_cast<DWORD>(std::min(n, kMaxChunk)), &done, nullptr)) {
        DWORD e = GetLastError();
        if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return size_t {0};
        return fail(win32::winError("read", path_, e));
    }
    return static_cast<size_t>(done);
}

Result<size_t> File::readAt(char* buf, size_t n, int64_t offset) {
    OVERLAPPED o = at(offset);
    DWORD done = 0;
    if (!ReadFile(asHandle(h_), buf, static_cast<DWORD>(std::min(n, kMaxChunk)), &done, &o)) {
        DWORD e = GetLastError();
        if (e == ERROR_HANDLE_EOF) return size_t {0};
        return fail(win32::winError("read", path_, e));
    }
    return static_cast<size_t>(done);
}

Status File::write(const char* p, size_t n) { return writeLoop(asHandle(h_), p, n, path_); }

Status File::writeAt(const char* p, size_t n, int64_t offset) {
    while (n > 0) {
        OVERLAPPED o = at(offset);
        DWORD chunk = static_cast<DWORD>(std::min(n, kMaxChunk));
        DWORD done = 0;
        if (!WriteFile(asHandle(h_), p, chunk, &done, &o)) return fail(win32::lastError("write", path_));
        if (done == 0) return fail(win32::winError("write", path_, ERROR_WRITE_FAULT));
        p += done;
        n -= done;
        offset += done;
    }
    return {};
}

Status File::flush() {
    if (!FlushFileBuffers(asHandle(h_))) return fail(win32::lastError("sync", path_));
    return {};
}

Status File::truncate(int64_t size) {
    FILE_END_OF_FILE_INFO info {};
    info.EndOfFile.QuadPart = size;
    if (!SetFileInformationByHandle(asHandle(h_), FileEndOfFileInfo, &info, sizeof info))
        return fail(win32::lastError("truncate", path_));
    return {};
}

Result<int64_t> File::size() const {
    LARGE_INTEGER s {};
    if (!GetFileSizeEx(asHandle(h_), &s)) return fail(win32::lastError("stat", path_));
    return static_cast<int64_t>(s.QuadPart);
}

// The cache manager reads ahead on its own once it sees sequential reads.
void File::adviseSequential() {}

Status File::setPermissions(unsigned perms) {
    FILE_BASIC_INFO info {};
    if (!GetFileInformationByHandleEx(asHandle(h_), FileBasicInfo, &info, sizeof info))
        return fail(win32::lastError("chmod", path_));
    DWORD next = (perms & 0200) ? (info.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))
                                : (info.FileAttributes | FILE_ATTRIBUTE_READONLY);
    if (next == info.FileAttributes) return {};
    info.FileAttributes = next == 0 ? FILE_ATTRIBUTE_NORMAL : next;
    // Zero times are left as they are.
    info.CreationTime.QuadPart = info.LastAccessTime.QuadPart = info.LastWriteTime.QuadPart = info.ChangeTime.QuadPart = 0;
    if (!SetFileInformationByHandle(asHandle(h_), FileBasicInfo, &info, sizeof info))
        return fail(win32::lastError("chmod", path_));
    return {};
}

Result<bool> File::tryLock() {
    // The whole range, exclusive, failing at once: another handle, even in this process, is refused.
    OVERLAPPED o {};
    if (LockFileEx(asHandle(h_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &o))
        return true;
    DWORD e = GetLastError();
    if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) return false;
    return fail(win32::winError("lock", path_, e));
}

Status File::close() {
    if (!isOpen()) return {};
    HANDLE h = asHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(h)) return fail(win32::lastError("close", path_));
    return {};
}

NativeHandle File::release() {
    NativeHandle h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
}

int File::releaseDescriptor() {
    if (!isOpen()) return -1;
    HANDLE h = asHandle(release());
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
    if (fd < 0) CloseHandle(h);
    return fd;
}

Error systemError(std::string_view op, std::string_view path, int code) {
    return win32::winError(op, path, static_cast<unsigned long>(code));
}

// A missing folder on the way (ERROR_PATH_NOT_FOUND) leaves the file as missing as ERROR_FILE_NOT_FOUND does.
bool isMissing(const Error& e) { return e.sysErrno == ERROR_FILE_NOT_FOUND || e.sysErrno == ERROR_PATH_NOT_FOUND; }

Status writeAll(int descriptor, const char* p, size_t n, std::string_view path) {
    auto h = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
    if (h == INVALID_HANDLE_VALUE) return fail(win32::winError("write", path, ERROR_INVALID_HANDLE));
    return writeLoop(h, p, n, path);
}

Status rename(const std::string& from, const std::string& to) {
    auto wf = win32::toWide(from);
    if (!wf) return fail(wf.error());
    auto wt = win32::toWide(to);
    if (!wt) return fail(wt.error());
    if (!MoveFileExW(wf->c_str(), wt->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return fail(renameError(from, to, GetLastError()));
    return {};
}

Status remove(const std::string& path) {
    auto w = win32::toWide(path);
    if (!w) return fail(w.error());
    DWORD attrs = GetFileAttributesW(w->c_str());
    // A link to a folder is a folder entry to the system: it goes the way an empty folder goes.
    bool dirLink = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) &&
                   (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
    auto once = [&] { return dirLink ? RemoveDirectoryW(w->c_str()) : DeleteFileW(w->c_str()); };
    if (once()) return {};
    DWORD e = GetLastError();
    // POSIX removes a file whatever its permission bits; the read-only attribute is cleared to match.
    if (e == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY)) {
        DWORD cleared = attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
        if (SetFileAttributesW(w->c_str(), cleared == 0 ? FILE_ATTRIBUTE_NORMAL : cleared)) {
            if (once()) return {};
            e = GetLastError();
            SetFileAttributesW(w->c_str(), attrs);
        }
    }
    return fail(win32::winError("remove", path, e));
}

namespace {

// The C++ library of this toolchain takes a junction or a folder link for a plain folder and would delete
// what it leads to; the walk here looks at each entry's own attributes and never enters a reparse point.
Status removeTreeW(const std::wstring& w, const std::string& path) {
    DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        DWORD e = GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return {};
        return fail(win32::winError("remove", path, e));
    }
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY) || (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return remove(path);

    std::vector<std::wstring> names;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((w + L"\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        if (e != ERROR_FILE_NOT_FOUND) return fail(win32::winError("open", path, e));
    } else {
        do {
            std::wstring_view n(fd.cFileName);
            if (n != L"." && n != L"..") names.emplace_back(n);
        } while (FindNextFileW(h, &fd));
        DWORD e = GetLastError();
        FindClose(h);
        if (e != ERROR_NO_MORE_FILES) return fail(win32::winError("readdirent", path, e));
    }
    for (const auto& n : names)
        if (auto r = removeTreeW(w + L"\\" + n, path + "\\" + win32::fromWide(n)); !r) return r;
    if (!RemoveDirectoryW(w.c_str())) return fail(win32::lastError("remove", path));
    return {};
}

}  // namespace

Status removeTree(const std::string& path) {
    auto w = win32::toWide(path);
    if (!w) return fail(w.error());
    return removeTreeW(*w, path);
}

Status setPermissions(const std::string& path, unsigned perms) {
    auto w = win32::toWide(path);
    if (!w) return fail(w.error());
    DWORD attrs = GetFileAttributesW(w->c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return fail(win32::lastError("chmod", path));
    DWORD next = (perms & 0200) ? (attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) : (attrs | FILE_ATTRIBUTE_READONLY);
    if (next == attrs) return {};
    if (!SetFileAttributesW(w->c_str(), next == 0 ? FILE_ATTRIBUTE_NORMAL : next)) return fail(win32::lastError("chmod", path));
    return {};
}

bool entryExists(const std::string& path) {
    auto w = win32::toWide(path);
    // The attributes are the entry's own: a link is not followed.
    return w && GetFileAttributesW(w->c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool isLink(const std::string& path) {
    auto w = win32::toWide(path);
    if (!w) return false;
    DWORD attrs = GetFileAttributesW(w->c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

Result<EntryStatus> status(const std::string& path) {
    auto w = win32::toWide(path);
    if (!w) return fail(w.error());
    WIN32_FILE_ATTRIBUTE_DATA d {};
    if (!GetFileAttributesExW(w->c_str(), GetFileExInfoStandard, &d)) return fail(win32::lastError("stat", path));
    DWORD attrs = d.dwFileAttributes;
    uint64_t size = (static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
    FILETIME written = d.ftLastWriteTime;
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
        // What was read is the link's own; opening the path reaches what it leads to.
        HANDLE h = CreateFileW(w->c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) return fail(win32::lastError("stat", path));
        BY_HANDLE_FILE_INFORMATION info {};
        BOOL ok = GetFileInformationByHandle(h, &info);
        DWORD e = GetLastError();
        CloseHandle(h);
        if (!ok) return fail(win32::winError("stat", path, e));
        attrs = info.dwFileAttributes;
        size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
        written = info.ftLastWriteTime;
    }
    EntryStatus s;
    const bool folder = attrs & FILE_ATTRIBUTE_DIRECTORY;
    s.type = folder ? EntryType::Folder : EntryType::File;
    s.size = static_cast<int64_t>(size);
    // 100-nanosecond steps since 1601-01-01, which lies 11644473600 s before 1970-01-01.
    const uint64_t ticks = (static_cast<uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
    s.modified = static_cast<int64_t>(ticks / 10000000u) - 11644473600;
    bool runs = folder;
    const std::string lower = text::toLower(path);
    for (const char* program : {".exe", ".com", ".bat", ".cmd"}) runs = runs || text::hasSuffix(lower, program);
    s.mode = 0444u | (folder || !(attrs & FILE_ATTRIBUTE_READONLY) ? 0200u : 0u) | (runs ? 0111u : 0u);
    return s;
}

Result<int64_t> fileSize(const std::string& path) {
    auto s = status(path);
    if (!s) return fail(s.error());
    return s->size;
}

}  // namespace ef::fs

#endif  // _WIN32
