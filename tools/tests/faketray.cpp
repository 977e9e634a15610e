// Test program: a stand-in for the shell's notification area where Wine has none. It creates a
// top-level window of the class "Shell_TrayWnd", which Shell_NotifyIconW sends its requests to
// (WM_COPYDATA), and accepts every request, so that a program under test can add and remove its
// tray icon.
//   kqfaketray [--log FILE]   runs until it is ended (TerminateProcess, or WM_CLOSE to its
//                             window); with --log, one line per request: "request <dwData> <bytes>"
// Exit codes: 0 ended, 2 bad arguments, 3 a "Shell_TrayWnd" window exists already.
#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace {

FILE* g_pLog = nullptr;

LRESULT CALLBACK TrayWindowProc(HWND hWnd, UINT uMessage, WPARAM wParam, LPARAM lParam)
{
    switch (uMessage) {
    case WM_COPYDATA: {
        const auto* pData = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        if (g_pLog && pData) {
            fprintf(g_pLog, "request %lu %lu\n", static_cast<unsigned long>(pData->dwData),
                    static_cast<unsigned long>(pData->cbData));
            fflush(g_pLog);
        }
        return TRUE;
    }
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(hWnd, uMessage, wParam, lParam);
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (wcscmp(argv[i], L"--log") == 0 && i + 1 < argc) {
            g_pLog = _wfopen(argv[++i], L"a");
            if (!g_pLog)
                return 2;
        } else {
            fprintf(stderr, "usage: kqfaketray [--log FILE]\n");
            return 2;
        }
    }
    if (FindWindowW(L"Shell_TrayWnd", nullptr))
        return 3;
    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = &TrayWindowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"Shell_TrayWnd";
    if (!RegisterClassExW(&windowClass))
        return 1;
    HWND hWnd = CreateWindowExW(WS_EX_TOOLWINDOW, L"Shell_TrayWnd", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                windowClass.hInstance, nullptr);
    if (!hWnd)
        return 1;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    if (g_pLog)
        fclose(g_pLog);
    return 0;
}
