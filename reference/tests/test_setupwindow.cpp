// The reference UI's window as a person sees it, end to end: copies of the sample package run
// with the UI under the virtual display (Xvfb and Wine's virtual desktop), the reference engine
// installing the sample product for real and held part way by its script. The test reads the
// window through the window list (titles, texts, positions), presses its buttons and answers
// its question box as a person would.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "SamplePackageRun.h"
#include "kqTestFiles.h"

namespace {

const DWORD kWaitMs = 60000;
const DWORD kCancelled = 0x800704C7;
const wchar_t kTitle[] = L"Vantry Sample Setup";
const wchar_t kUninstallKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vantry";

std::string Narrow(const std::wstring& strText)
{
    return std::string(strText.begin(), strText.end());
}

bool WaitUntil(const std::function<bool()>& done, DWORD dwLimitMs = kWaitMs)
{
    const ULONGLONG ullStart = GetTickCount64();
    while (!done()) {
        if (GetTickCount64() - ullStart >= dwLimitMs)
            return false;
        Sleep(50);
    }
    return true;
}

std::wstring TextOf(HWND hWindow)
{
    wchar_t szText[1024] = {};
    GetWindowTextW(hWindow, szText, ARRAYSIZE(szText));
    return szText;
}

std::wstring ClassOf(HWND hWindow)
{
    wchar_t szClass[64] = {};
    GetClassNameW(hWindow, szClass, ARRAYSIZE(szClass));
    return szClass;
}

// The visible controls of a window, as the window list shows them.
struct CControl
{
    HWND hWindow;
    std::wstring strClass;
    std::wstring strText;
};

BOOL CALLBACK CollectControl(HWND hChild, LPARAM lParam)
{
    if (IsWindowVisible(hChild))
        reinterpret_cast<std::vector<CControl>*>(lParam)->push_back({hChild, ClassOf(hChild), TextOf(hChild)});
    return TRUE;
}

std::vector<CControl> VisibleControls(HWND hWindow)
{
    std::vector<CControl> controls;
    EnumChildWindows(hWindow, &CollectControl, reinterpret_cast<LPARAM>(&controls));
    return controls;
}

bool StartsWith(const std::wstring& strText, const std::wstring& strStart)
{
    return strText.compare(0, strStart.size(), strStart) == 0;
}

// The visible control whose text begins so (and, given a class, of that class).
HWND FindControl(HWND hWindow, const std::wstring& strStart, const wchar_t* pszClass = nullptr)
{
    for (const CControl& control : VisibleControls(hWindow)) {
        if (StartsWith(control.strText, strStart) && (!pszClass || _wcsicmp(control.strClass.c_str(), pszClass) == 0))
            return control.hWindow;
    }
    return nullptr;
}

std::wstring AllTexts(HWND hWindow)
{
    std::wstring strAll;
    for (const CControl& control : VisibleControls(hWindow))
        strAll += control.strClass + L": " + control.strText + L"\n";
    return strAll;
}

// The window's centre lies on the centre of the primary monitor's work area.
bool IsCentred(HWND hWindow)
{
    RECT window = {};
    RECT work = {};
    if (!GetWindowRect(hWindow, &window) || !SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0))
        return false;
    const LONG dx = (window.left + window.right) - (work.left + work.right);
    const LONG dy = (window.top + window.bottom) - (work.top + work.bottom);
    return dx >= -2 && dx <= 2 && dy >= -2 && dy <= 2;
}

struct CQuestionSearch
{
    DWORD dwProcessId;
    HWND hFound;
};

BOOL CALLBACK FindQuestion(HWND hWindow, LPARAM lParam)
{
    auto* pSearch = reinterpret_cast<CQuestionSearch*>(lParam);
    DWORD dwProcessId = 0;
    GetWindowThreadProcessId(hWindow, &dwProcessId);
    if (dwProcessId != pSearch->dwProcessId || !IsWindowVisible(hWindow) || ClassOf(hWindow) != L"#32770" ||
        !GetDlgItem(hWindow, IDYES) || !GetDlgItem(hWindow, IDNO))
        return TRUE;
    pSearch->hFound = hWindow;
    return FALSE;
}

// A question box (dialog class, Yes and No) of the process.
HWND FindQuestionBox(DWORD dwProcessId)
{
    CQuestionSearch search = {dwProcessId, nullptr};
    EnumWindows(&FindQuestion, reinterpret_cast<LPARAM>(&search));
    return search.hFound;
}

void Press(HWND hButton)
{
    // Posted: the button's action may open a modal box, which must not hold up the test.
    PostMessageW(hButton, BM_CLICK, 0, 0);
}

bool UninstallKeyExists()
{
    HKEY hKey = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, 0, KEY_READ | KEY_WOW64_32KEY, &hKey) != ERROR_SUCCESS)
        return false;
    RegCloseKey(hKey);
    return true;
}

std::wstring ProductFolder()
{
    return bootlingtest::ShellFolder(CSIDL_PROGRAM_FILES) + L"\\Vantry";
}

class SetupWindow : public bootlingtest::CSamplePackageRun
{
protected:
    SetupWindow()
    {
        m_runOptions.environment.push_back(L"BOOTLING_NO_RESTART=1");
        m_bDebugLogLines = true;
        EXPECT_FALSE(UninstallKeyExists()) << "the sample product must not be installed before";
    }

    // Holds the engine once it has written half the product, until the hold file goes.
    void HoldAtHalf()
    {
        m_strHold = m_dir / L"hold.txt";
        ASSERT_TRUE(kqtest::WriteFileBytes(m_strHold, "hold"));
        Script("[engine]\nHoldFile=" + Narrow(m_strHold) + "\nHoldPercent=50\n");
    }

    std::wstring m_strHold;
};

// A full-UI run held at half the product: the window carries the package's name, version and
// install folder, the percentage and the file being written, centred on the screen. Cancel asks
// once, shows "Cancelling..." until the engine has rolled back, and the end page tells the cancel
// and waits for Close; the run ends with the cancel's result and nothing is left installed.
TEST_F(SetupWindow, HeldAtHalfItShowsProgressAndACancelEndsOnTheEndPage)
{
    HoldAtHalf();
    UIScript("");
    std::atomic<bool> bEnded{false};
    DWORD dwExit = 0;
    std::thread run([&] {
        dwExit = Run(L"");
        bEnded = true;
    });
    HWND hFrame = nullptr;
    const bool bShown = WaitUntil([&] { return (hFrame = FindWindowW(nullptr, kTitle)) != nullptr; });
    // The engine holds at half the product: the figure and the file are there.
    HWND hPercent = nullptr;
    const bool bHeld = bShown && WaitUntil([&] {
        for (const CControl& control : VisibleControls(hFrame)) {
            if (control.strText.size() > 2 && control.strText.compare(control.strText.size() - 2, 2, L" %") == 0)
                hPercent = control.hWindow;
        }
        return hPercent && FindControl(hFrame, L"Copying ");
    });
    if (bHeld) {
        const std::wstring strTexts = AllTexts(hFrame);
        EXPECT_TRUE(IsCentred(hFrame));
        EXPECT_NE(nullptr, FindControl(hFrame, L"Installing Vantry Sample")) << Narrow(strTexts);
        EXPECT_NE(nullptr, FindControl(hFrame, L"Version 6.0.0.94")) << Narrow(strTexts);
        EXPECT_NE(nullptr, FindControl(hFrame, L"Install folder: " + ProductFolder())) << Narrow(strTexts);
        const int nPercent = _wtoi(TextOf(hPercent).c_str());
        EXPECT_GE(nPercent, 50) << Narrow(strTexts);
        EXPECT_LE(nPercent, 100) << Narrow(strTexts);
        const std::wstring strItem = TextOf(FindControl(hFrame, L"Copying "));
        EXPECT_TRUE(strItem == L"Copying bin\\vantry.ini" || strItem == L"Copying docs\\license.txt" ||
                    strItem == L"Copying readme.txt")
            << Narrow(strItem);
        EXPECT_NE(nullptr, FindControl(hFrame, L"Cancel", L"Button")) << Narrow(strTexts);

        // Cancel asks once; Yes cancels, and the window says so while the engine still holds.
        Press(FindControl(hFrame, L"Cancel", L"Button"));
        DWORD dwProcessId = 0;
        GetWindowThreadProcessId(hFrame, &dwProcessId);
        HWND hQuestion = nullptr;
        EXPECT_TRUE(WaitUntil([&] { return (hQuestion = FindQuestionBox(dwProcessId)) != nullptr; }, 20000));
        if (hQuestion) {
            wchar_t szQuestion[256] = {};
            GetDlgItemTextW(hQuestion, 0xFFFF, szQuestion, ARRAYSIZE(szQuestion));
            EXPECT_STREQ(L"Cancel the installation of Vantry Sample?", szQuestion);
            Press(GetDlgItem(hQuestion, IDYES));
        }
        EXPECT_TRUE(WaitUntil([&] { return FindControl(hFrame, L"Cancelling\u2026") != nullptr; }, 20000))
            << Narrow(AllTexts(hFrame));
        const HWND hCancel = FindControl(hFrame, L"Cancel", L"Button");
        EXPECT_TRUE(hCancel && !IsWindowEnabled(hCancel));
    }
    DeleteFileW(m_strHold.c_str());

    // The end page waits for the user.
    const std::wstring strEnd = L"The installation of Vantry Sample was cancelled (0x800704C7); nothing was changed. "
                                L"The log is at ";
    const bool bEndPage = bShown && WaitUntil([&] { return FindControl(hFrame, strEnd) != nullptr; });
    if (bEndPage) {
        const std::wstring strTexts = AllTexts(hFrame);
        EXPECT_TRUE(IsCentred(hFrame));
        EXPECT_EQ(kTitle, TextOf(hFrame));
        EXPECT_NE(nullptr, FindControl(hFrame, L"Open log folder", L"Button")) << Narrow(strTexts);
        EXPECT_EQ(nullptr, FindControl(hFrame, L"Cancel", L"Button")) << Narrow(strTexts);
        const std::wstring strText = TextOf(FindControl(hFrame, strEnd));
        const std::wstring strLogFolder = strText.substr(strEnd.size(), strText.size() - strEnd.size() - 1);
        EXPECT_TRUE(StartsWith(strLogFolder, bootlingtest::LogRoot())) << Narrow(strText);
        EXPECT_TRUE(kqtest::FileExists(strLogFolder)) << Narrow(strLogFolder);
        // The install was rolled back before the page showed.
        EXPECT_FALSE(UninstallKeyExists());
        EXPECT_TRUE(kqtest::ListFiles(ProductFolder()).empty());
        Sleep(1000);
        EXPECT_FALSE(bEnded.load()) << "the end page waits for the user";
        Press(FindControl(hFrame, L"Close", L"Button"));
    }
    if (!bEndPage && hFrame)
        PostMessageW(hFrame, WM_CLOSE, 0, 0);
    run.join();
    ASSERT_TRUE(bShown);
    ASSERT_TRUE(bHeld) << Lines().c_str();
    ASSERT_TRUE(bEndPage) << Lines().c_str();
    EXPECT_EQ(kCancelled, dwExit) << Lines().c_str();
    EXPECT_TRUE(Logged(L"Information : RefEngine: the user cancelled the install")) << Lines().c_str();
    EXPECT_TRUE(Logged(L"Information : RefUI: end page 0x800704c7")) << Lines().c_str();
    EXPECT_FALSE(UninstallKeyExists());
}

// /qb (and /passive) shows the progress without a button and closes itself: no end page, the
// run's result as the exit code.
TEST_F(SetupWindow, ReducedUIShowsProgressWithoutButtonsAndClosesItself)
{
    for (const wchar_t* pszSwitch : {L"/passive", L"/qb"}) {
        HoldAtHalf();
        UIScript("");
        DWORD dwExit = 1;
        std::thread run([&] { dwExit = Run(pszSwitch); });
        HWND hFrame = nullptr;
        const bool bHeld = WaitUntil([&] {
            hFrame = FindWindowW(nullptr, kTitle);
            return hFrame && FindControl(hFrame, L"Copying ");
        });
        std::wstring strTexts = hFrame ? AllTexts(hFrame) : L"(no window)";
        bool bButtons = true;
        if (bHeld) {
            strTexts = AllTexts(hFrame);
            bButtons = false;
            for (const CControl& control : VisibleControls(hFrame))
                bButtons = bButtons || _wcsicmp(control.strClass.c_str(), L"Button") == 0;
        }
        DeleteFileW(m_strHold.c_str());
        run.join();
        EXPECT_TRUE(bHeld) << Narrow(pszSwitch) << "\n" << Narrow(strTexts);
        EXPECT_FALSE(bButtons) << Narrow(strTexts);
        EXPECT_EQ(0u, dwExit) << Lines().c_str();
        EXPECT_FALSE(Holds(L"RefUI: end page")) << Lines().c_str();
        EXPECT_TRUE(UninstallKeyExists()) << Narrow(pszSwitch);
        ASSERT_EQ(0u, Run(L"/uninstall /qn")) << Lines().c_str();
    }
}

// The UI script answers the end page as the other pages: EndPage=close closes it at once as if
// Close were pressed; the exit code is the run's whatever the page said.
TEST_F(SetupWindow, ScriptedEndPageClosesAtOnce)
{
    struct Case
    {
        const char* pszStart;  // the engine's Start step, or nullptr: a real install
        DWORD dwExit;
        const wchar_t* pszLine;
    };
    const Case cases[] = {
        {nullptr, 0, L"Information : RefUI: end page 0x00000000"},
        {"80004005", 0x80004005, L"Information : RefUI: end page 0x80004005"},
    };
    for (const Case& c : cases) {
        Script(c.pszStart ? std::string("[engine]\nStart=") + c.pszStart + "\n" : std::string());
        UIScript("[ui]\nEndPage=close\n");
        EXPECT_EQ(c.dwExit, Run(L"")) << Lines().c_str();
        EXPECT_TRUE(Logged(c.pszLine)) << Lines().c_str();
        if (!c.pszStart) {
            ASSERT_EQ(0u, Run(L"/uninstall /qn")) << Lines().c_str();
        }
    }
}

}  // namespace
