// A small program that the Windows platform tests start as a child process. Its first argument says what
// to do; it answers through a file named by the second argument, since its standard streams may be the
// null device.
//   echo FILE ARG...   writes each ARG as "<length>:<bytes>\n" (UTF-8), as the C runtime parsed them
//   exe-path FILE      writes platform::executablePath()
//   cwd FILE           writes the working directory
//   env FILE NAME      writes the value of the environment variable NAME, or "<unset>"
//   stdio FILE         writes, for input, output and error, "null" when the stream is a character device
//                      that is not a console, else "other", one per line
//   recycle FILE DIR   sends DIR to the Recycle Bin and writes whether shell32.dll was loaded before and after
//                      the call ("before=0 after=1")
//   exit CODE          ends with the exit code (decimal or 0x hexadecimal, unsigned 32-bit)
//   sleep MS           waits, then ends with code 0
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "core/win32.h"
#include "platform/platform.h"

namespace {

bool writeAll(const wchar_t* file, const std::string& data) {
    FILE* f = _wfopen(file, L"wb");
    if (!f) return false;
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    return std::fclose(f) == 0 && ok;
}

const char* streamKind(DWORD which) {
    HANDLE h = GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return "none";
    DWORD mode = 0;
    if (GetFileType(h) == FILE_TYPE_CHAR && !GetConsoleMode(h, &mode)) return "null";
    return "other";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 100;
    std::wstring mode = argv[1];
    if (mode == L"exit") return static_cast<int>(std::wcstoul(argv[2], nullptr, 0));
    if (mode == L"sleep") {
        Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
        return 0;
    }
    const wchar_t* out = argv[2];
    std::string data;
    if (mode == L"echo") {
        for (int i = 3; i < argc; ++i) {
            std::string a = ef::win32::fromWide(argv[i]);
            data += std::to_string(a.size()) + ":" + a + "\n";
        }
    } else if (mode == L"exe-path") {
        auto p = ef::platform::executablePath();
        data = p ? *p : "error: " + p.error().message();
    } else if (mode == L"cwd") {
        wchar_t buf[MAX_PATH * 4];
        DWORD n = GetCurrentDirectoryW(MAX_PATH * 4, buf);
        data = ef::win32::fromWide(std::wstring_view(buf, n));
    } else if (mode == L"env" && argc > 3) {
        wchar_t buf[32768];
        DWORD n = GetEnvironmentVariableW(argv[3], buf, 32768);
        data = n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND ? "<unset>" : ef::win32::fromWide(std::wstring_view(buf, n));
    } else if (mode == L"recycle" && argc > 3) {
        bool before = GetModuleHandleW(L"shell32.dll") != nullptr;
        auto r = ef::platform::RemoveToRecycleBin(ef::win32::fromWide(argv[3]));
        bool after = GetModuleHandleW(L"shell32.dll") != nullptr;
        data = std::string("before=") + (before ? "1" : "0") + " after=" + (after ? "1" : "0") +
               (r ? "" : " error=" + r.error().message());
    } else if (mode == L"stdio") {
        data = std::string(streamKind(STD_INPUT_HANDLE)) + "\n" + streamKind(STD_OUTPUT_HANDLE) + "\n" +
               streamKind(STD_ERROR_HANDLE) + "\n";
    } else {
        return 101;
    }
    return writeAll(out, data) ? 0 : 102;
}
