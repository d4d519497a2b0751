// Stands in for the game on Windows, as fake_game.c does elsewhere: records how it was started in
// %EF_FAKE_GAME_LOG% (UTF-8, one block per start, written at once), waits while the file named by
// --hold=PATH exists, and exits with the code given by --exit=N. A standard stream on the null device
// reads "NUL".
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

std::string utf8(const wchar_t* w, int n = -1) {
    if (n < 0) n = static_cast<int>(std::wcslen(w));
    if (n == 0) return {};
    int len = WideCharToMultiByte(CP_UTF8, 0, w, n, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(len), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, n, out.data(), len, nullptr, nullptr);
    return out;
}

// What a standard stream is: "NUL" for the null device (a character device that is no console).
std::string streamName(DWORD which) {
    HANDLE h = GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return "none";
    DWORD mode = 0;
    if (GetFileType(h) == FILE_TYPE_CHAR && !GetConsoleMode(h, &mode)) return "NUL";
    return "other";
}

bool startsWith(const wchar_t* s, const wchar_t* prefix) { return std::wcsncmp(s, prefix, std::wcslen(prefix)) == 0; }

}  // namespace

int wmain(int argc, wchar_t** argv) {
    int code = 0;
    const wchar_t* hold = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (startsWith(argv[i], L"--exit=")) code = static_cast<int>(std::wcstol(argv[i] + 7, nullptr, 10));
        if (startsWith(argv[i], L"--hold=")) hold = argv[i] + 7;
    }
    wchar_t logPath[32768];
    DWORD n = GetEnvironmentVariableW(L"EF_FAKE_GAME_LOG", logPath, 32768);
    if (n > 0 && n < 32768) {
        wchar_t cwd[32768];
        DWORD c = GetCurrentDirectoryW(32768, cwd);
        std::string block = "pid=" + std::to_string(GetCurrentProcessId()) + "\ncwd=" + utf8(cwd, static_cast<int>(c)) +
                            "\nstdio=" + streamName(STD_INPUT_HANDLE) + "|" + streamName(STD_OUTPUT_HANDLE) + "|" +
                            streamName(STD_ERROR_HANDLE) + "\nargc=" + std::to_string(argc - 1) + "\n";
        for (int i = 1; i < argc; ++i) block += "arg=[" + utf8(argv[i]) + "]\n";
        block += "end\n";
        // Appending in one write keeps the blocks of games that run at the same time apart.
        HANDLE f = CreateFileW(logPath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            WriteFile(f, block.data(), static_cast<DWORD>(block.size()), &written, nullptr);
            CloseHandle(f);
        }
    }
    while (hold && GetFileAttributesW(hold) != INVALID_FILE_ATTRIBUTES) Sleep(10);
    return code;
}
