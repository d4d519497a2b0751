// The POSIX implementation of the file layer; file_windows.cpp holds the Windows one.
#ifndef _WIN32

#include "core/file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ef::fs {

namespace {

// A path holding a NUL would reach the system cut short, naming another file: it is refused instead.
bool holdsNul(const std::string& path) { return path.find('\0') != std::string::npos; }

// Gives only the access and creation flags; open adds the close-on-exec flag. Write leaves old
// content in place, so 3 bytes written over a 10-byte file still leave 10 bytes.
int openFlags(OpenMode mode) {
    switch (mode) {
        case OpenMode::Read: return O_RDONLY;
        case OpenMode::Write: return O_WRONLY | O_CREAT;
        case OpenMode::WriteTruncate: return O_WRONLY | O_CREAT | O_TRUNC;
        // O_EXCL makes the existence check and the creation one step, so two processes racing for
        // a name cannot both succeed.
        case OpenMode::CreateNew: return O_WRONLY | O_CREAT | O_EXCL;
        case OpenMode::Append: return O_WRONLY | O_CREAT | O_APPEND;
        case OpenMode::ReadWrite: return O_RDWR;
    }
    // Reached only by a value outside the enumerators.
    return O_RDONLY;
}

// The one loop that writes everything: a short count or an interrupted call goes round again.
Status writeLoop(int fd, const char* p, size_t n, std::string_view path) {
    // A zero n succeeds without a system call.
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            // EINTR means nothing was written, so p and n still describe what is left.
            if (errno == EINTR) continue;
            return fail(sysError("write", path, errno));
        }
        // With n = 10 and a write of 4, p moves on 4 bytes and the next round asks for the
        // remaining 6.
        p += w;
        n -= static_cast<size_t>(w);
    }
    return {};
}

}  // namespace

// The source is set to -1 so that only one of the two objects closes the descriptor.
File::File(File&& o) noexcept : h_(o.h_), path_(std::move(o.path_)) { o.h_ = -1; }

File& File::operator=(File&& o) noexcept {
    // Without this test a self-move would close the descriptor it is about to keep.
    if (this != &o) {
        reset();
        h_ = o.h_;
        path_ = std::move(o.path_);
        o.h_ = -1;
    }
    return *this;
}

File::~File() { reset(); }

void File::reset() {
    // Descriptor 0 is valid, so the test is for zero or more, and -1 marks a handle that owns
    // nothing.
    if (h_ >= 0) ::close(h_);
    h_ = -1;
}

bool File::isOpen() const { return h_ >= 0; }

Result<File> File::open(const std::string& path, OpenMode mode, unsigned perms, std::string name) {
    // Settled first because even the NUL refusal uses it. It also becomes path_, so later errors
    // on the handle carry this name and not the path opened.
    if (name.empty()) name = path;
    if (holdsNul(path)) return fail(sysError("open", name, EINVAL));
    int fd;
    do {
        // Setting O_CLOEXEC in the call itself leaves no gap in which another thread could fork
        // and exec with the descriptor inherited.
        fd = ::open(path.c_str(), openFlags(mode) | O_CLOEXEC, static_cast<mode_t>(perms));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(sysError("open", name, errno));
    return File(fd, std::move(name));
}

Result<size_t> File::read(char* buf, size_t n) {
    for (;;) {
        ssize_t r = ::read(h_, buf, n);
        // A short count is returned as it is: a caller that wants the whole file calls again until
        // it gets 0.
        if (r >= 0) return static_cast<size_t>(r);
        if (errno != EINTR) return fail(sysError("read", path_, errno));
    }
}

Result<size_t> File::readAt(char* buf, size_t n, int64_t offset) {
    for (;;) {
        ssize_t r = ::pread(h_, buf, n, static_cast<off_t>(offset));
        if (r >= 0) return static_cast<size_t>(r);
        if (errno != EINTR) return fail(sysError("read", path_, errno));
    }
}

Status File::write(const char* p, size_t n) { return writeLoop(h_, p, n, path_); }

Status File::writeAt(const char* p, size_t n, int64_t offset) {
    while (n > 0) {
        ssize_t w = ::pwrite(h_, p, n, static_cast<off_t>(offset));
        if (w < 0) {
            if (errno == EINTR) continue;
            return fail(sysError("write", path_, errno));
        }
        p += w;
        n -= static_cast<size_t>(w);
        // The offset moves along with p: 10 bytes at 100, with 4 written, continue with 6 bytes at
        // 104.
        offset += w;
    }
    return {};
}

Status File::flush() {
    if (::fsync(h_) != 0) return fail(sysError("sync", path_, errno));
    return {};
}

Status File::truncate(int64_t size) {
    int r;
    do {
        // A size beyond the current end extends the file with bytes that read as zero.
        r = ::ftruncate(h_, static_cast<off_t>(size));
    } while (r != 0 && errno == EINTR);
    if (r != 0) return fail(sysError("truncate", path_, errno));
    return {};
}

Result<int64_t> File::size() const {
    struct stat st {};
    if (::fstat(h_, &st) != 0) return fail(sysError("stat", path_, errno));
    return static_cast<int64_t>(st.st_size);
}

// A length of 0 means up to the end of the file. The result is dropped because a refused hint
// changes nothing in what is read.
void File::adviseSequential() { (void)::posix_fadvise(h_, 0, 0, POSIX_FADV_SEQUENTIAL); }

Status File::setPermissions(unsigned perms) {
    // The umask does not apply here: under umask 022, 0666 given to open creates 0644, while here
    // it stays 0666.
    if (::fchmod(h_, static_cast<mode_t>(perms)) != 0) return fail(sysError("chmod", path_, errno));
    return {};
}

Result<bool> File::tryLock() {
    // flock: a lock belongs to the open file, so a second open of the same file in this process is kept
    // out as well.
    for (;;) {
        if (::flock(h_, LOCK_EX | LOCK_NB) == 0) return true;
        // A lock held elsewhere is an ordinary answer, not an error.
        if (errno == EWOULDBLOCK) return false;
        if (errno != EINTR) return fail(sysError("lock", path_, errno));
    }
}

Status File::close() {
    if (h_ < 0) return {};
    int fd = h_;
    // Cleared before the call so that the destructor cannot close the same number again, which may
    // by then belong to another file.
    h_ = -1;
    // The descriptor is gone even when close reports an error: it is never retried.
    if (::close(fd) != 0 && errno != EINTR) return fail(sysError("close", path_, errno));
    return {};
}

NativeHandle File::release() {
    int fd = h_;
    // The destructor now has nothing to close; path_ is kept. A handle that was not open yields
    // -1.
    h_ = -1;
    return fd;
}

int File::releaseDescriptor() { return release(); }

Error systemError(std::string_view op, std::string_view path, int code) { return sysError(op, path, code); }

// ENOTDIR, a path that runs through a file, does not count as missing.
bool isMissing(const Error& e) { return e.sysErrno == ENOENT; }

Status writeAll(int descriptor, const char* p, size_t n, std::string_view path) {
    // The descriptor stays open and remains the caller's.
    return writeLoop(descriptor, p, n, path);
}

Status rename(const std::string& from, const std::string& to) {
    if (holdsNul(from)) return fail(sysError("rename", from, EINVAL));
    if (holdsNul(to)) return fail(sysError("rename", to, EINVAL));
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(sysError("rename", from + " " + to, errno));
    return {};
}

Status remove(const std::string& path) {
    if (holdsNul(path)) return fail(sysError("remove", path, EINVAL));
    if (::unlink(path.c_str()) != 0) return fail(sysError("remove", path, errno));
    return {};
}

Status removeTree(const std::string& path) {
    if (holdsNul(path)) return fail(sysError("remove", path, EINVAL));
    // The C++ library's tree removal on POSIX removes a link as itself.
    std::error_code ec;
    // The error_code form reports system failures through ec instead of throwing, and leaves it
    // clear when nothing is at the path.
    std::filesystem::remove_all(path, ec);
    if (ec) return fail(sysError("remove", path, ec.value()));
    return {};
}

Status setPermissions(const std::string& path, unsigned perms) {
    if (holdsNul(path)) return fail(sysError("chmod", path, EINVAL));
    if (::chmod(path.c_str(), static_cast<mode_t>(perms)) != 0) return fail(sysError("chmod", path, errno));
    return {};
}

bool entryExists(const std::string& path) {
    struct stat st {};
    // Any lstat failure reads as absent, including a folder on the way that may not be searched.
    return !holdsNul(path) && ::lstat(path.c_str(), &st) == 0;
}

bool isLink(const std::string& path) {
    struct stat st {};
    return !holdsNul(path) && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

Result<EntryStatus> status(const std::string& path) {
    if (holdsNul(path)) return fail(sysError("stat", path, EINVAL));
    struct stat st {};
    // stat follows links, so a link that leads nowhere fails here although entryExists reports it.
    if (::stat(path.c_str(), &st) != 0) return fail(sysError("stat", path, errno));
    EntryStatus s;
    s.type = S_ISREG(st.st_mode) ? EntryType::File : S_ISDIR(st.st_mode) ? EntryType::Folder : EntryType::Other;
    s.size = static_cast<int64_t>(st.st_size);
    s.modified = static_cast<int64_t>(st.st_mtime);
    // Drops the file type and the set-id and sticky bits: 0100644 becomes 0644, 04755 becomes
    // 0755.
    s.mode = static_cast<unsigned>(st.st_mode) & 0777u;
    return s;
}

Result<int64_t> fileSize(const std::string& path) {
    auto s = status(path);
    if (!s) return fail(s.error());
    // The type is not looked at: a folder gives the size the system reports for it.
    return s->size;
}

}  // namespace ef::fs

#endif  // !_WIN32
