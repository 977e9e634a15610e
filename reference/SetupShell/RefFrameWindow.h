// The window of one DisplayFrame of the reference UI: the progress frame (a text, a busy
// progress bar and Cancel) or a page (reboot: a text, "Restart now" and "Restart later";
// media: a text, the package path to edit, OK and Cancel). It lives on the thread that
// displays it, from Create to the end of RunMessageLoop.
//
// Page answers: the buttons, or a scripted answer (Answer) posted into the loop, fire the
// page's event through the install UI object (cancelled 1, restart now 5, completed 0 after the
// media page wrote the chosen path into its page data). The host answers every page event by
// closing the frame; without a sink the window closes itself.
//
// Threading: everything but PostClose runs on the window's thread; PostClose and the install
// UI object's notification post messages from any thread.
#pragma once
#include <windows.h>
#include <string>

#include "RefInstallUI.h"
#include "kqSmartPtr.h"

// The texts of the frame, loaded from SetupShell.loc.
struct CFrameTexts
{
    std::wstring strProgress;
    std::wstring strCancel;
    std::wstring strRebootComplete;
    std::wstring strRebootIncomplete;
    std::wstring strRestartNow;
    std::wstring strRestartLater;
    std::wstring strMedia;
    std::wstring strOk;
};

// What a script or a non-interactive run answers for a page.
struct CPageAnswer
{
    enum EKind
    {
        eKind_None,
        eKind_Cancel,
        eKind_Restart,
        eKind_Path,
    };
    EKind eKind = eKind_None;
    std::wstring strPath;
};

class CRefFrameWindow
{
public:
    // The window's class, registered on first use and removed when the module unloads.
    static constexpr wchar_t kszClassName[] = L"RefSetupShellFrame";
    static void UnregisterWindowClass(HINSTANCE hInstance);

    CRefFrameWindow(CRefInstallUI* pInstallUI, const CFrameTexts& texts, const std::wstring& strFallbackProductId);
    ~CRefFrameWindow();
    CRefFrameWindow(const CRefFrameWindow&) = delete;
    CRefFrameWindow& operator=(const CRefFrameWindow&) = delete;

    // Creates and shows the window for the UI object's start page; false on failure.
    bool Create(HINSTANCE hInstance);
    HWND GetHandle() const { return m_hWnd; }
    // Posts a scripted answer for the page into the loop.
    void Answer(const CPageAnswer& answer);
    // Runs the message loop until the window is destroyed. A WM_QUIT meant for an outer loop
    // ends it too and is posted again.
    void RunMessageLoop();
    // Any thread: ends the loop.
    static void PostClose(HWND hWnd);

    static constexpr UINT kMessageClose = WM_APP + 1;
    static constexpr UINT kMessageProductId = WM_APP + 2;
    static constexpr UINT kMessageAnswer = WM_APP + 3;

private:
    static LRESULT CALLBACK WindowProc(HWND hWnd, UINT uMessage, WPARAM wParam, LPARAM lParam);
    LRESULT HandleMessage(UINT uMessage, WPARAM wParam, LPARAM lParam);
    void CreateControls();
    HWND AddControl(const wchar_t* pszClass, const std::wstring& strText, DWORD dwStyle, int x, int y, int cx, int cy,
                    int nId);
    void UpdateTitle();
    void OnCommand(int nId);
    void ApplyAnswer();
    // Fires the page event; without a sink the window closes itself.
    void FinishPage(DWORD dwEvent);

    CSmartPtr<CRefInstallUI> m_spInstallUI;
    const CFrameTexts& m_texts;
    std::wstring m_strFallbackProductId;
    DWORD m_dwPage = 0;
    CSmartPtr<IKeyValueCollection> m_spPageData;
    CPageAnswer m_answer;
    HWND m_hWnd = nullptr;
    HWND m_hEdit = nullptr;
    HWND m_hCancel = nullptr;
    bool m_bPageFinished = false;
    bool m_bDestroyed = false;
};

// The answer of the [ui] script (RefUI.ini in the module's folder, or REFUI_SCRIPT) for a page:
//     RebootPage=restart|cancel      MediaPage=cancel|path:<path>
// eKind_None when the script or the key is missing or the value is none of these.
CPageAnswer ReadScriptedAnswer(DWORD dwPage);
