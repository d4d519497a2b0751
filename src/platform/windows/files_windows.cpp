// Disk space, the hidden attribute and the Recycle Bin on Windows.
#include <cstddef>
#include <mutex>

#include <windows.h>
#include <shellapi.h>

#include "platform/platform.h"
#include "core/win32.h"

namespace ef::platform {

namespace {

// SHFILEOPSTRUCTW as laid out on 64-bit Windows; filled by hand so that shell32 is only loaded when a
// folder is first sent to the Recycle Bin.
struct shFileOpStructW {
    HWND hwnd;
    UINT wFunc;
    LPCWSTR pFrom;
    LPCWSTR pTo;
    // Written as 32 bits in little-endian order, the low half lands in the system's flags member
    // and the zero high half in the padding. This holds as long as the flags fit in 16 bits.
    UINT fFlags;  // the system's 16-bit flags member and the padding behind it
    BOOL fAnyOperationsAborted;
    LPVOID hNameList;
    LPCWSTR lpszProgressTitle;
};

// These checks stop the build if the hand-written layout drifts from the system's. A 32-bit build
// would fail here, since the Windows header packs the structure to single bytes there.
static_assert(sizeof(shFileOpStructW) == sizeof(SHFILEOPSTRUCTW));
static_assert(offsetof(shFileOpStructW, fFlags) == offsetof(SHFILEOPSTRUCTW, fFlags));
static_assert(offsetof(shFileOpStructW, fAnyOperationsAborted) == offsetof(SHFILEOPSTRUCTW, fAnyOperationsAborted));
static_assert(offsetof(shFileOpStructW, lpszProgressTitle) == offsetof(SHFILEOPSTRUCTW, lpszProgressTitle));

constexpr UINT kFoDelete = 3;
constexpr UINT kFofSilent = 0x0004, kFofNoConfirmation = 0x0010, kFofAllowUndo = 0x0040, kFofNoErrorUi = 0x0400;
// kFofAllowUndo is what sends the item to the bin; without it the delete would be permanent. The
// other three suppress progress, questions and error windows, so the result code is the only
// report of a failure.
constexpr UINT kRecycleFlags = kFofSilent | kFofNoConfirmation | kFofAllowUndo | kFofNoErrorUi;  // 0x0454

using ShFileOperationFn = int(WINAPI*)(shFileOpStructW*);

// Looks the function up once, even with several threads calling. A failed lookup is remembered
// too: fn then stays null until the process ends.
ShFileOperationFn shFileOperation() {
    static std::once_flag once;
    static ShFileOperationFn fn = nullptr;
    std::call_once(once, [] {
        // Only the system folder is searched for the DLL. The module is never freed, because fn
        // points into it.
        HMODULE shell32 = ::LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (shell32) fn = reinterpret_cast<ShFileOperationFn>(reinterpret_cast<void*>(::GetProcAddress(shell32, "SHFileOperationW")));
    });
    return fn;
}

// Reads the attributes and changes just the hidden bit, since SetFileAttributesW replaces the
// whole set. Read-only plus archive, 0x21, becomes 0x23 when hidden and 0x21 again when cleared.
Status changeHidden(const std::string& path, bool hidden) {
    auto w = win32::toWide(path);
    if (!w) return fail(w.error());
    DWORD attrs = ::GetFileAttributesW(w->c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return fail(win32::winError("GetFileAttributes", path, ::GetLastError()));
    DWORD next = hidden ? (attrs | FILE_ATTRIBUTE_HIDDEN) : (attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN));
    if (!::SetFileAttributesW(w->c_str(), next)) return fail(win32::winError("SetFileAttributes", path, ::GetLastError()));
    return {};
}

}  // namespace

Result<uint64_t> DiskFreeBytes(const std::string& path) {
    auto w = win32::toWide(path);
    if (!w) return fail(w.error());
    // The first figure respects the caller's disk quota, so it can be lower than the free space of
    // the whole volume.
    ULARGE_INTEGER freeToCaller{}, total{};
    if (!::GetDiskFreeSpaceExW(w->c_str(), &freeToCaller, &total, nullptr))
        return fail(win32::winError("GetDiskFreeSpaceEx", path, ::GetLastError()));
    return static_cast<uint64_t>(freeToCaller.QuadPart);
}

Status SetHiddenAttribute(const std::string& path) { return changeHidden(path, true); }
Status ClearHiddenAttribute(const std::string& path) { return changeHidden(path, false); }

Status RemoveToRecycleBin(const std::string& path) {
    auto w = win32::toWide(path);
    if (!w) return fail(w.error());
    ShFileOperationFn fn = shFileOperation();
    // There is no system result to report when the function is missing, so a fixed error code
    // stands in the message.
    if (!fn) return fail(ef::errorf("could not move %s to the Recycle Bin (code %d)", path, ERROR_PROC_NOT_FOUND));
    std::wstring from = *w;
    // pFrom is a list of paths, and with a single NUL the shell would read on past the end. "C:\a"
    // becomes four characters, the added NUL and the terminator.
    from.push_back(L'\0');  // the list ends with two NULs; c_str() adds the second
    shFileOpStructW op{};
    op.hwnd = nullptr;
    op.wFunc = kFoDelete;
    op.pFrom = from.c_str();
    op.pTo = nullptr;
    op.fFlags = kRecycleFlags;
    op.fAnyOperationsAborted = FALSE;
    int rc = fn(&op);
    // An operation can be aborted and still return 0, so both are checked; the message then
    // carries code 0.
    if (rc != 0 || op.fAnyOperationsAborted) {
        // Going through unsigned int avoids sign extension: an rc of -1 prints as 4294967295, not
        // as a 64-bit number.
        unsigned long long code = rc != 0 ? static_cast<unsigned long long>(static_cast<unsigned int>(rc)) : 0;
        return fail(ef::errorf("could not move %s to the Recycle Bin (code %d)", path, code));
    }
    return {};
}

}  // namespace ef::platform
