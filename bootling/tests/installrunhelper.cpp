// Test program of the install run tests:
//   installrunhelper lock <folder> <name> <exit code>
//       takes the folder single-instance lock <name> in <folder> (a package's instance lock) and
//       ends with <exit code> (decimal) when it got it, with 99 when another process holds it
//   installrunhelper tray <hold file>
//       shows a top-level window of the class "Shell_TrayWnd" (the taskbar, which a Wine desktop
//       lacks) until <hold file> is gone; exit 0
// Bad arguments: exit 2.
#include <windows.h>

#include <cwchar>

#include "kqSingleInstance.h"
#include "kqTrace.h"

namespace {

// The library's lines go nowhere: the exit code is the answer.
CDebugOutput g_output(L"installrunhelper");

int HoldTrayWindow(const wchar_t* pszHoldFile)
{
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"Shell_TrayWnd";
    if (!RegisterClassW(&windowClass))
        return 3;
    HWND hWindow = CreateWindowExW(WS_EX_TOOLWINDOW, L"Shell_TrayWnd", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                   windowClass.hInstance, nullptr);
    if (!hWindow)
        return 3;
    while (GetFileAttributesW(pszHoldFile) != INVALID_FILE_ATTRIBUTES) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&message);
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    }
    DestroyWindow(hWindow);
    return 0;
}

}  // namespace

KQ_DEFINE_TRACE_FUNCTIONS(g_output)

int wmain(int argc, wchar_t** argv)
{
    if (argc == 5 && wcscmp(argv[1], L"lock") == 0) {
        CFolderSingleInstance lock;
        if (!lock.Lock(argv[2], argv[3]))
            return 99;
        return static_cast<int>(wcstoul(argv[4], nullptr, 10));
    }
    if (argc == 3 && wcscmp(argv[1], L"tray") == 0)
        return HoldTrayWindow(argv[2]);
    return 2;
}
