// Test program: lists the top-level windows of the desktop, or waits for one by its title, so
// end-to-end tests can find the window a program shows.
//   kqwinlist [--all] [--rect]                 one line per visible top-level window (--all: also
//                                              hidden ones): "0x<handle> <process id> <title>";
//                                              --rect puts "<left>,<top>,<width>,<height>" (screen
//                                              pixels) before the title
//   kqwinlist --wait <title> [--timeout <ms>] [--rect]
//                                              waits (10000 ms unless given) for a visible
//                                              top-level window with exactly that title and prints
//                                              its line
//   kqwinlist --close <title> [--timeout <ms>] as --wait, then asks the window to close (WM_CLOSE,
//                                              as its caption's close box does)
// Exit codes: 0 listed or found, 1 not found within the time, 2 bad arguments.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

struct WindowInfo
{
    HWND hWindow;
    DWORD dwProcessId;
    std::wstring strTitle;
    bool bVisible;
};

bool g_bRect = false;

BOOL CALLBACK CollectWindow(HWND hWindow, LPARAM lParam)
{
    auto* pWindows = reinterpret_cast<std::vector<WindowInfo>*>(lParam);
    WindowInfo info{hWindow, 0, std::wstring(), IsWindowVisible(hWindow) != FALSE};
    GetWindowThreadProcessId(hWindow, &info.dwProcessId);
    const int cchTitle = GetWindowTextLengthW(hWindow);
    if (cchTitle > 0)
    {
        std::vector<wchar_t> title(static_cast<size_t>(cchTitle) + 1);
        const int cchCopied = GetWindowTextW(hWindow, title.data(), cchTitle + 1);
        info.strTitle.assign(title.data(), static_cast<size_t>(cchCopied > 0 ? cchCopied : 0));
    }
    pWindows->push_back(info);
    return TRUE;
}

std::vector<WindowInfo> TopLevelWindows()
{
    std::vector<WindowInfo> windows;
    EnumWindows(&CollectWindow, reinterpret_cast<LPARAM>(&windows));
    return windows;
}

void PrintWindow(const WindowInfo& info)
{
    // The title goes out as UTF-8, whatever the console's code page.
    std::string strTitle;
    const int cb = WideCharToMultiByte(CP_UTF8, 0, info.strTitle.c_str(), static_cast<int>(info.strTitle.size()),
                                       nullptr, 0, nullptr, nullptr);
    if (cb > 0)
    {
        strTitle.resize(static_cast<size_t>(cb));
        WideCharToMultiByte(CP_UTF8, 0, info.strTitle.c_str(), static_cast<int>(info.strTitle.size()), &strTitle[0],
                            cb, nullptr, nullptr);
    }
    char szRect[64] = "";
    RECT rect = {};
    if (g_bRect && GetWindowRect(info.hWindow, &rect))
        snprintf(szRect, sizeof(szRect), "%ld,%ld,%ld,%ld ", rect.left, rect.top, rect.right - rect.left,
                 rect.bottom - rect.top);
    printf("0x%08lx %lu %s%s\n", static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(info.hWindow)),
           info.dwProcessId, szRect, strTitle.c_str());
}

int Usage()
{
    fprintf(stderr, "usage: kqwinlist [--all] [--rect] | --wait|--close <title> [--timeout <ms>] [--rect]\n");
    return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    bool bAll = false;
    const wchar_t* pszWaitTitle = nullptr;
    bool bClose = false;
    DWORD dwTimeoutMs = 10000;
    for (int i = 1; i < argc; ++i)
    {
        if (wcscmp(argv[i], L"--all") == 0)
            bAll = true;
        else if (wcscmp(argv[i], L"--rect") == 0)
            g_bRect = true;
        else if (wcscmp(argv[i], L"--wait") == 0 && i + 1 < argc)
            pszWaitTitle = argv[++i];
        else if (wcscmp(argv[i], L"--close") == 0 && i + 1 < argc)
        {
            pszWaitTitle = argv[++i];
            bClose = true;
        }
        else if (wcscmp(argv[i], L"--timeout") == 0 && i + 1 < argc)
            dwTimeoutMs = wcstoul(argv[++i], nullptr, 10);
        else
            return Usage();
    }

    if (!pszWaitTitle)
    {
        for (const WindowInfo& info : TopLevelWindows())
        {
            if (bAll || info.bVisible)
                PrintWindow(info);
        }
        return 0;
    }

    const ULONGLONG ullStart = GetTickCount64();
    for (;;)
    {
        for (const WindowInfo& info : TopLevelWindows())
        {
            if (info.bVisible && info.strTitle == pszWaitTitle)
            {
                PrintWindow(info);
                if (bClose)
                    PostMessageW(info.hWindow, WM_CLOSE, 0, 0);
                return 0;
            }
        }
        if (GetTickCount64() - ullStart >= dwTimeoutMs)
            return 1;
        Sleep(50);
    }
}
