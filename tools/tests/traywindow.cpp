// Test program: stands in for the task bar. Wine's desktop may have no window of the class
// "Shell_TrayWnd", which a program started from the RunOnce key waits for; this program makes
// one and keeps it until it is ended or the time given has passed.
//   kqtraywindow [<ms>]     60000 ms unless given
// It prints "existing" when such a window was already there (it then makes none) and "created"
// once its own window exists. Exit codes: 0 done, 1 the window could not be made.
#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace {

const wchar_t kTrayClass[] = L"Shell_TrayWnd";

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    const DWORD dwLifetimeMs = argc > 1 ? static_cast<DWORD>(wcstoul(argv[1], nullptr, 10)) : 60000;
    if (FindWindowW(kTrayClass, nullptr)) {
        std::printf("existing\n");
        std::fflush(stdout);
        Sleep(dwLifetimeMs);
        return 0;
    }
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = kTrayClass;
    if (!RegisterClassW(&windowClass))
        return 1;
    HWND hWindow = CreateWindowExW(WS_EX_TOOLWINDOW, kTrayClass, L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                   windowClass.hInstance, nullptr);
    if (!hWindow)
        return 1;
    std::printf("created\n");
    std::fflush(stdout);
    const DWORD dwStart = GetTickCount();
    for (;;) {
        const DWORD dwElapsed = GetTickCount() - dwStart;
        if (dwElapsed >= dwLifetimeMs)
            break;
        if (MsgWaitForMultipleObjects(0, nullptr, FALSE, dwLifetimeMs - dwElapsed, QS_ALLINPUT) == WAIT_OBJECT_0) {
            MSG message;
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
        }
    }
    DestroyWindow(hWindow);
    return 0;
}
