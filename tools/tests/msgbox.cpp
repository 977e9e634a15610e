// Test program: waits for a message box, reads it and presses its OK button, so that end-to-end
// tests can check the texts a program shows and let it go on.
//   kqmsgbox [--pid <process id>] [--timeout <ms>]
// Waits (10000 ms unless given) for a visible message box (a top-level dialog window of the class
// "#32770" with an OK button), of the given process when a process id is given. Writes its
// caption on the first line and its text after it to standard output, as UTF-8, presses OK and
// waits until the box is gone.
// Exit codes: 0 read and closed; 1 no message box within the time, or it did not close; 2 bad
// arguments. It never waits longer than the time given (twice, for finding and for closing).
#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

namespace {

struct FindRequest
{
    DWORD dwProcessId;
    HWND hFound;
};

bool IsMessageBox(HWND hWindow)
{
    wchar_t szClass[16] = {};
    if (!GetClassNameW(hWindow, szClass, ARRAYSIZE(szClass)) || wcscmp(szClass, L"#32770") != 0)
        return false;
    return IsWindowVisible(hWindow) && GetDlgItem(hWindow, IDOK) != nullptr;
}

BOOL CALLBACK FindMessageBox(HWND hWindow, LPARAM lParam)
{
    auto* pRequest = reinterpret_cast<FindRequest*>(lParam);
    DWORD dwProcessId = 0;
    GetWindowThreadProcessId(hWindow, &dwProcessId);
    if ((pRequest->dwProcessId != 0 && dwProcessId != pRequest->dwProcessId) || !IsMessageBox(hWindow))
        return TRUE;
    pRequest->hFound = hWindow;
    return FALSE;
}

// The window's text, asked from the window itself (it may belong to another process).
std::wstring WindowText(HWND hWindow)
{
    DWORD_PTR cchText = 0;
    if (!SendMessageTimeoutW(hWindow, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 2000, &cchText) || cchText == 0)
        return std::wstring();
    std::vector<wchar_t> text(cchText + 1);
    DWORD_PTR cchCopied = 0;
    if (!SendMessageTimeoutW(hWindow, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG,
                             2000, &cchCopied))
        return std::wstring();
    return std::wstring(text.data(), cchCopied < text.size() ? cchCopied : text.size() - 1);
}

BOOL CALLBACK FindText(HWND hChild, LPARAM lParam)
{
    auto* pText = reinterpret_cast<std::wstring*>(lParam);
    wchar_t szClass[16] = {};
    if (!GetClassNameW(hChild, szClass, ARRAYSIZE(szClass)) || _wcsicmp(szClass, L"Static") != 0)
        return TRUE;
    // The icon is a static control without text; the message is the one with text.
    std::wstring strText = WindowText(hChild);
    if (strText.empty())
        return TRUE;
    *pText = strText;
    return FALSE;
}

void WriteUtf8(const std::wstring& strText)
{
    const int cb =
        WideCharToMultiByte(CP_UTF8, 0, strText.c_str(), static_cast<int>(strText.size()), nullptr, 0, nullptr, nullptr);
    if (cb <= 0)
        return;
    std::string bytes(static_cast<size_t>(cb), '\0');
    WideCharToMultiByte(CP_UTF8, 0, strText.c_str(), static_cast<int>(strText.size()), &bytes[0], cb, nullptr, nullptr);
    DWORD cbWritten = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &cbWritten, nullptr);
}

int Usage()
{
    const char kUsage[] = "usage: kqmsgbox [--pid <process id>] [--timeout <ms>]\n";
    DWORD cbWritten = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), kUsage, sizeof(kUsage) - 1, &cbWritten, nullptr);
    return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    FindRequest request = {0, nullptr};
    DWORD dwTimeoutMs = 10000;
    for (int i = 1; i < argc; ++i) {
        if (wcscmp(argv[i], L"--pid") == 0 && i + 1 < argc)
            request.dwProcessId = wcstoul(argv[++i], nullptr, 10);
        else if (wcscmp(argv[i], L"--timeout") == 0 && i + 1 < argc)
            dwTimeoutMs = wcstoul(argv[++i], nullptr, 10);
        else
            return Usage();
    }

    ULONGLONG ullStart = GetTickCount64();
    while (!request.hFound) {
        EnumWindows(&FindMessageBox, reinterpret_cast<LPARAM>(&request));
        if (request.hFound)
            break;
        if (GetTickCount64() - ullStart >= dwTimeoutMs)
            return 1;
        Sleep(50);
    }
    const HWND hBox = request.hFound;

    std::wstring strText;
    EnumChildWindows(hBox, &FindText, reinterpret_cast<LPARAM>(&strText));
    WriteUtf8(WindowText(hBox) + L"\n" + strText + L"\n");

    // What a click on OK sends to the dialog.
    PostMessageW(hBox, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(hBox, IDOK)));
    ullStart = GetTickCount64();
    while (IsWindow(hBox)) {
        if (GetTickCount64() - ullStart >= dwTimeoutMs)
            return 1;
        Sleep(50);
    }
    return 0;
}
