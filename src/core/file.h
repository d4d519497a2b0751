// Files through one handle type on every system: open, read, write, flush, truncate, and the renames and
// removals around them. Paths are UTF-8; on Windows they reach the wide-character calls through the one
// UTF-16 conversion, and a path holding a NUL is refused before any system call.
// Errors read "<op> <path>: <reason>" with the NotFound / AccessDenied / Exists kinds; a full disk reads as
// the system words it ("no space left on device" here, "there is not enough space on the disk" on Windows).
// Handles are never inherited by child processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace ef::fs {

#ifdef _WIN32
using NativeHandle = void*;  // HANDLE
#else
using NativeHandle = int;    // file descriptor
#endif

enum class OpenMode {
    Read,           // existing file, reading
    Write,          // writing from the start, created when missing, never truncated
    WriteTruncate,  // writing, created when missing, emptied when present
    CreateNew,      // writing a file that must not exist yet (Exists otherwise)
    Append,         // every write lands at the end, created when missing
    ReadWrite,      // reading and writing an existing file
};

class File {
public:
    File() = default;
    File(File&& o) noexcept;
    File& operator=(File&& o) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();  // closes; an error here is lost, so callers that must know call close()

    // `perms` are the POSIX permission bits of a file the call creates (umask applies); on Windows a
    // mode without the owner's write bit makes a created file read-only. Errors name `name` when it is
    // given (a temporary file written in place of its target), else `path`.
    static Result<File> open(const std::string& path, OpenMode mode, unsigned perms = 0644, std::string name = {});

    bool isOpen() const;
    const std::string& path() const { return path_; }
    NativeHandle native() const { return h_; }

    // Up to n bytes from the current position; 0 at the end of the file.
    Result<size_t> read(char* buf, size_t n);
    // Up to n bytes at `offset`; 0 at or past the end. The position read() uses is not to be relied on
    // afterwards (Windows moves it, POSIX does not).
    Result<size_t> readAt(char* buf, size_t n, int64_t offset);
    // Every byte, retrying short writes and interrupted calls.
    Status write(const char* p, size_t n);
    Status write(std::string_view s) { return write(s.data(), s.size()); }
    // Every byte at `offset` (the position, as for readAt, is not to be relied on afterwards).
    Status writeAt(const char* p, size_t n, int64_t offset);
    // Data and size on the disk before this returns.
    Status flush();
    Status truncate(int64_t size);
    Result<int64_t> size() const;
    // A hint that the file is read from start to end (read-ahead); nothing where the system has no such hint.
    void adviseSequential();
    // Permission bits of the open file (POSIX); on Windows only the read-only attribute follows them.
    Status setPermissions(unsigned perms);
    // Takes an exclusive lock on the file without waiting: true when taken, false while another handle holds
    // it (in this process or another). The lock goes with the handle. Advisory on POSIX: it keeps out only
    // those who ask for it too.
    Result<bool> tryLock();
    // Closes the handle and reports what the system reported (a delayed write error shows here).
    Status close();
    // Gives up ownership: the caller closes the returned handle.
    NativeHandle release();
    // Gives up ownership as a C runtime descriptor (the same descriptor on POSIX), -1 on failure.
    int releaseDescriptor();

private:
    File(NativeHandle h, std::string path) : h_(h), path_(std::move(path)) {}
    void reset();

#ifdef _WIN32
    NativeHandle h_ = reinterpret_cast<void*>(static_cast<intptr_t>(-1));
#else
    NativeHandle h_ = -1;
#endif
    std::string path_;
};

// The write-everything loop over a C runtime descriptor the process already holds (standard error, a log
// opened through releaseDescriptor). `path` names it in the error.
Status writeAll(int descriptor, const char* p, size_t n, std::string_view path);

// "<op> <path>: <reason>" for a system error code: errno on POSIX, a Windows error code on Windows (what
// Error::sysErrno holds), with the kinds above.
Error systemError(std::string_view op, std::string_view path, int code);

// Whether a failure says that nothing is at the path, as opposed to a path that runs through a file
// (which is NotFound too, but a fault in the tree).
bool isMissing(const Error& e);

// Renames `from` to `to`, replacing an existing `to` (a file; a folder only where the system allows).
// A target held open by a running program fails with AccessDenied.
Status rename(const std::string& from, const std::string& to);
// Deletes a file or a link (the link itself, not its target); a read-only file goes too.
// A missing file fails with NotFound.
Status remove(const std::string& path);
// Deletes a file, a link or a folder with everything below it; nothing at the path is success. A link
// anywhere in the tree (a symbolic link, a junction) goes as itself: what it leads to is never entered, so
// a link inside a game or addon folder can never empty a folder elsewhere. Read-only files go too.
Status removeTree(const std::string& path);
// Permission bits by path (POSIX); on Windows only the read-only attribute follows them.
Status setPermissions(const std::string& path, unsigned perms);
// Whether anything is at the path: a file, a folder, or a link even when it leads nowhere.
bool entryExists(const std::string& path);
// Whether the path itself is a link: a symbolic link, or on Windows any reparse point (a junction too).
// False when nothing is there.
bool isLink(const std::string& path);
// What a path names once links are followed.
enum class EntryType { File, Folder, Other };
struct EntryStatus {
    EntryType type = EntryType::Other;
    int64_t size = 0;      // the file's size (for anything else, what the system tells)
    int64_t modified = 0;  // the last change of its content, in seconds since 1970-01-01 UTC
    // Its permission bits (the 0777 part). Windows keeps no such bits: there a folder is 0755, a program
    // (.exe, .com, .bat, .cmd) 0755 and any other file 0644, a read-only file without its write bit.
    unsigned mode = 0;
};
// The type, size, time and permission bits of what a path names, links followed. Errors read
// "stat <path>: <reason>", NotFound when nothing is there or the path runs through a file.
Result<EntryStatus> status(const std::string& path);
// The size of the file a path names (links followed).
Result<int64_t> fileSize(const std::string& path);

}  // namespace ef::fs
