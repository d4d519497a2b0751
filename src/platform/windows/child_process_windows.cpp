// Starting the game with CreateProcessW and waiting for its end.
#include <vector>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "platform/child_process.h"
#include "core/win32.h"

namespace ef::platform {

// Owns the process handle and closes it with the last shared_ptr. While the handle is open, the
// exit code stays readable and Windows does not reuse the id. A copy of this struct would close
// the same handle twice.
struct ChildProcess {
    HANDLE process = nullptr;
    DWORD pid = 0;
    ~ChildProcess() {
        if (process) ::CloseHandle(process);
    }
};

Result<std::shared_ptr<ChildProcess>> startDetachedChild(const std::string& exe, const std::vector<std::string>& args,
                                                          const std::string& workDir) {
    // All text is converted before any handle is opened, so a failed conversion can return without
    // clean-up.
    auto wexe = win32::toWide(exe);
    if (!wexe) return fail(wexe.error());
    auto wcmd = win32::toWide(windowsCommandLine(exe, args));
    if (!wcmd) return fail(wcmd.error());
    auto wdir = win32::toWide(workDir);
    if (!wdir) return fail(wdir.error());

    // The TRUE makes the handles opened with `sa` inheritable; the child could not use them as its
    // standard streams otherwise.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE nulIn = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    HANDLE nulOut = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    if (nulIn == INVALID_HANDLE_VALUE || nulOut == INVALID_HANDLE_VALUE) {
        DWORD e = ::GetLastError();
        if (nulIn != INVALID_HANDLE_VALUE) ::CloseHandle(nulIn);
        if (nulOut != INVALID_HANDLE_VALUE) ::CloseHandle(nulOut);
        return fail(win32::winError("open", "NUL", e));
    }

    // Only the three null-device handles are inherited, nothing else the launcher holds open.
    HANDLE inherit[2] = {nulIn, nulOut};
    // The sizing call is expected to fail; it serves only to fill attrSize.
    SIZE_T attrSize = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
    std::vector<unsigned char> attrBuf(attrSize);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    // The list lives in attrBuf and keeps a pointer to `inherit` rather than a copy, so both must
    // outlive the CreateProcessW call. nulOut is listed once although it serves two streams.
    bool haveAttrs = ::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) &&
                     ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit,
                                                 nullptr, nullptr);

    STARTUPINFOEXW si{};
    // cb covers the extended structure, which is how the system knows that lpAttributeList
    // follows. The three handles count only because STARTF_USESTDHANDLES is set.
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = nulIn;
    si.StartupInfo.hStdOutput = nulOut;
    si.StartupInfo.hStdError = nulOut;
    si.lpAttributeList = haveAttrs ? attrs : nullptr;

    PROCESS_INFORMATION pi{};
    std::wstring cmd = *wcmd;  // CreateProcessW may write into the command line
    // The file to run comes from the first argument, so it is not parsed out of the command line;
    // `cmd` only supplies what the program sees as its arguments. Handle inheritance has to be
    // TRUE for the streams to reach it.
    BOOL ok = ::CreateProcessW(wexe->c_str(), cmd.data(), nullptr, nullptr, TRUE,
                               CREATE_UNICODE_ENVIRONMENT | (haveAttrs ? EXTENDED_STARTUPINFO_PRESENT : 0), nullptr,
                               wdir->c_str(), &si.StartupInfo, &pi);
    // Read at once, because the clean-up calls below may overwrite the thread's last error.
    DWORD err = ok ? 0 : ::GetLastError();
    if (haveAttrs) ::DeleteProcThreadAttributeList(attrs);
    ::CloseHandle(nulIn);
    ::CloseHandle(nulOut);
    // Tested only after the clean-up, so the attribute list and null-device handles are released
    // on success and failure alike. The child has its own copies by then.
    if (!ok) return fail(win32::winError("CreateProcess", exe, err));
    ::CloseHandle(pi.hThread);
    // The process handle passes to ChildProcess here, and its destructor closes it. The thread
    // handle is not needed for waiting.
    auto p = std::make_shared<ChildProcess>();
    p->process = pi.hProcess;
    p->pid = pi.dwProcessId;
    return p;
}

// Waiting leaves the handle open, so closing it remains the task of ChildProcess.
ChildExit waitChild(ChildProcess& p) {
    ChildExit out;
    if (::WaitForSingleObject(p.process, INFINITE) != WAIT_OBJECT_0) {
        out.waitFailed = true;
        return out;
    }
    // The process has already ended, so a value of 259 is the program's own exit code and not
    // STILL_ACTIVE.
    DWORD code = 0;
    if (!::GetExitCodeProcess(p.process, &code)) {
        out.waitFailed = true;
        return out;
    }
    // Exception statuses (0xC0000005 ...) stay large positive numbers.
    out.code = static_cast<uint32_t>(code);
    out.exitedNonZero = code != 0;
    return out;
}

int64_t childId(const ChildProcess& p) { return p.pid; }

}  // namespace ef::platform
