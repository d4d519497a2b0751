// The demo game as the service publishes it for players: a Windows program ("Vyrn.exe") that shows which
// release is installed, the launch arguments and the installed addons in a small window. A click in the
// window, Esc or closing it ends the game; "-exitcode=N" makes it end with code N, so that a launcher's
// handling of a game's exit code can be seen.
#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cwchar>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Set from the command line before the window exists, and handed to PostQuitMessage when it is
// destroyed.
int g_exitCode = 0;
// Also complete before the window is made, since windowProc draws it on each WM_PAINT.
std::wstring g_text;

std::wstring gameDir() {
    wchar_t buf[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
    std::wstring p(buf, n);
    size_t slash = p.find_last_of(L"\\/");
    // An empty path, as when the call above fails, has no separator and falls back to the working
    // directory.
    return slash == std::wstring::npos ? L"." : p.substr(0, slash);
}

std::wstring widen(const std::string& s) {
    // MultiByteToWideChar treats a length of 0 as an error, so empty text is answered here.
    if (s.empty()) return L"";
    // The first call only asks for the length, the second converts. As the size is passed, no
    // terminator is counted: the two UTF-8 bytes of "é" give n = 1.
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
    std::wstring w(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
    return w;
}

std::wstring firstLine(const std::wstring& path) {
    std::ifstream in(path.c_str());
    std::string line;
    std::getline(in, line);
    // A carriage return left at the end would be drawn with the text, and would make a blank line
    // count as filled.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return widen(line);
}

std::wstring describe(int argc, wchar_t** argv) {
    std::wstring dir = gameDir();
    std::wstring release = firstLine(dir + L"\\Data\\release.txt");
    // The space after \x2014 ends the escape; a hex digit directly behind it, such as the d of
    // "demo", would be read as part of the number.
    std::wstring out = L"Heronfold Vyrn \x2014 demo client " + (release.empty() ? L"(unknown release)" : release) + L"\r\n";
    std::wstring realm = firstLine(dir + L"\\realmlist.wtf");
    if (!realm.empty()) out += L"Realm list: " + realm + L"\r\n";
    out += L"Launch arguments:";
    if (argc <= 1) out += L" (none)";
    for (int i = 1; i < argc; ++i) out += L" [" + std::wstring(argv[i]) + L"]";
    out += L"\r\n";
    std::vector<std::wstring> addons;
    WIN32_FIND_DATAW fd;
    // A missing folder gives INVALID_HANDLE_VALUE, and the list stays empty.
    HANDLE h = FindFirstFileW((dir + L"\\Interface\\AddOns\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
        // The first entry is already in fd from FindFirstFileW, so the body runs once before
        // FindNextFileW is asked.
        do {
            std::wstring name = fd.cFileName;
            // The "*" pattern also returns "." and "..", which are directories but not addons.
            if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && name != L"." && name != L"..") addons.push_back(name);
        } while (FindNextFileW(h, &fd));
        FindClose(h);
    }
    std::sort(addons.begin(), addons.end());
    out += L"Addons:";
    if (addons.empty()) out += L" (none)";
    for (size_t i = 0; i < addons.size(); ++i) out += (i ? L", " : L" ") + addons[i];
    out += L"\r\n\r\nClick or press Esc to quit.";
    return out;
}

LRESULT CALLBACK windowProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_PAINT: {
        PAINTSTRUCT ps;
        // BeginPaint marks the area as drawn; without it Windows would go on sending WM_PAINT.
        HDC dc = BeginPaint(w, &ps);
        RECT r;
        GetClientRect(w, &r);
        // The window class has no background brush, so the whole client area is filled here before
        // the text.
        HBRUSH bg = CreateSolidBrush(RGB(0x14, 0x11, 0x0d));
        FillRect(dc, &r, bg);
        // A brush is made on each paint and would pile up if it were not deleted.
        DeleteObject(bg);
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, RGB(0xc9, 0xa4, 0x6b));
        RECT title = {28, 24, r.right - 28, 64};
        DrawTextW(dc, L"HERONFOLD VYRN", -1, &title, DT_LEFT | DT_SINGLELINE);
        SetTextColor(dc, RGB(0xe0, 0xe0, 0xe0));
        // Measured from the current client area, so the text wraps anew as the window is resized.
        RECT body = {28, 72, r.right - 28, r.bottom - 24};
        DrawTextW(dc, g_text.c_str(), -1, &body, DT_LEFT | DT_WORDBREAK);
        EndPaint(w, &ps);
        return 0;
    }
    case WM_LBUTTONUP:
        // DestroyWindow leads to WM_DESTROY, as does the default handling of the close button, so
        // each way out sets the same exit code.
        DestroyWindow(w);
        return 0;
    case WM_KEYDOWN:
        if (wp == VK_ESCAPE) DestroyWindow(w);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(g_exitCode);
        return 0;
    }
    return DefWindowProcW(w, msg, wp, lp);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE inst, HINSTANCE, PWSTR, int show) {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    // 10 is the length of "-exitcode=", so "-exitcode=3" leaves "3" for _wtoi. Text that is no
    // number gives 0, and the last such argument wins.
    for (int i = 1; i < argc; ++i)
        if (std::wcsncmp(argv[i], L"-exitcode=", 10) == 0) g_exitCode = _wtoi(argv[i] + 10);
    g_text = describe(argc, argv);
    // The argument array is one block owned by the caller; it can go now because describe has
    // copied the arguments into its text.
    LocalFree(argv);

    WNDCLASSW wc = {};
    wc.lpfnWndProc = windowProc;
    wc.hInstance = inst;
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.lpszClassName = L"VyrnDemo";
    RegisterClassW(&wc);
    HWND w = CreateWindowW(L"VyrnDemo", L"Heronfold Vyrn (demo)", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                           560, 300, nullptr, nullptr, inst, nullptr);
    if (!w) return 1;
    ShowWindow(w, show);
    UpdateWindow(w);
    MSG m;
    // GetMessageW gives 0 for WM_QUIT and -1 on an error; a plain non-zero test would keep looping
    // on the error.
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    // The code given to PostQuitMessage arrives as the wParam of WM_QUIT.
    return int(m.wParam);
}
