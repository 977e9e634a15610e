// The window of one DisplayFrame of the reference UI: the progress frame, its end page, or a
// page of the install UI object (reboot: a text, "Restart now" and "Restart later"; media: a
// text, the package path to edit, OK and Cancel). It lives on the thread that displays it, from
// Create to the end of RunMessageLoop.
//
// Progress frame: the title "<product name> Setup" (the product id where the package names no
// product, "Setup" before the engine told either), a heading, the version and the install
// folder, the status ("Copying bin\app.dll"), a bar with the percentage of the product's bytes
// written, and Cancel. Cancel asks once (a Yes/No box; the [ui] script's CancelConfirm=yes|no
// answers it instead) and then shows "Cancelling..." until the engine has rolled back. A run
// started with /qb, /qr or /passive shows no buttons.
// End page: when the host closes the frame after the engine's Start told its result, a full-UI
// run shows "<name> is installed." (or removed), the cancel, or "Setup failed: <the result in
// words> (0x...). The log is at <folder>.", with "Open log folder" and Close, and waits for the
// user; the [ui] script's EndPage=close closes it at once as if Close were pressed
// (EndPage=wait, the default, waits); a second close from the host ends it. Reduced-UI and non-interactive runs, results that lead to
// the reboot page (0x80070BC2, 0x80070669) and the host's own codes (other non-zero successes,
// 0x80047C00) close without it. It logs "RefUI: end page 0x%08x" when it shows.
//
// The window is centred on the primary monitor's work area and sized for its texts in the
// system's message font (so it follows the display's DPI); Tab moves between the buttons,
// Enter presses the default one and Esc cancels (on the end page: closes).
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
#include <initializer_list>
#include <string>

#include "RefInstallUI.h"
#include "kqSmartPtr.h"

// The texts of the frame, loaded from SetupShell.loc; %1, %2 and %3 are filled in (RefLocIds.h).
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
    std::wstring strTitle;
    std::wstring strTitlePlain;
    std::wstring strHeadingInstall;
    std::wstring strHeadingUninstall;
    std::wstring strVersion;
    std::wstring strInstallFolder;
    std::wstring strPercent;
    std::wstring strCopying;
    std::wstring strConfirmCancel;
    std::wstring strCancelling;
    std::wstring strEndInstalled;
    std::wstring strEndRemoved;
    std::wstring strEndFailed;
    std::wstring strEndCancelled;
    std::wstring strNoDescription;
    std::wstring strOpenLogFolder;
    std::wstring strClose;
    LANGID wLanguage = 0;  // the language of the file, for the system's error texts
};

// The text with %1 to %9 replaced by the arguments (a missing one by nothing); "%%" is "%".
std::wstring FillText(const std::wstring& strPattern, std::initializer_list<std::wstring> args);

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
    // Any thread: the host closes the frame; the loop ends, after the end page where one shows.
    static void PostClose(HWND hWnd);

    static constexpr UINT kMessageClose = WM_APP + 1;
    static constexpr UINT kMessageProductId = WM_APP + 2;
    static constexpr UINT kMessageAnswer = WM_APP + 3;

private:
    enum EState
    {
        eState_Progress,
        eState_Cancelling,
        eState_End,
    };

    static LRESULT CALLBACK WindowProc(HWND hWnd, UINT uMessage, WPARAM wParam, LPARAM lParam);
    LRESULT HandleMessage(UINT uMessage, WPARAM wParam, LPARAM lParam);
    void CreateFonts();
    void CreateControls();
    HWND AddControl(const wchar_t* pszClass, const std::wstring& strText, DWORD dwStyle, int nId);
    // Places the controls for the current page and state, sizes the window for them and
    // centres it on the primary monitor.
    void Layout();
    // The height of the text in the control's font when wrapped at nWidth.
    int MeasureText(HWND hControl, int nWidth, bool bWrap) const;
    int ButtonWidth(HWND hButton) const;
    void UpdateTitle();
    void UpdateProgress();
    void OnCommand(int nId);
    void AskCancel();
    // The host closes the frame: the end page, or the end of the window.
    void OnClose();
    void ShowEndPage(HRESULT hrResult);
    std::wstring DescribeResult(HRESULT hrResult) const;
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
    HFONT m_hFont = nullptr;
    HFONT m_hHeadingFont = nullptr;
    HWND m_hHeading = nullptr;
    HWND m_hVersion = nullptr;
    HWND m_hFolder = nullptr;
    HWND m_hText = nullptr;
    HWND m_hProgress = nullptr;
    HWND m_hPercent = nullptr;
    HWND m_hEdit = nullptr;
    HWND m_hCancel = nullptr;
    HWND m_hOk = nullptr;
    HWND m_hSecond = nullptr;  // the second button of a page (Restart later, Open log folder)
    EState m_eState = eState_Progress;
    bool m_bConfirming = false;
    bool m_bClosePending = false;
    bool m_bPageFinished = false;
    bool m_bDestroyed = false;
};

// The answer of the [ui] script (RefUI.ini in the module's folder, or REFUI_SCRIPT) for a page:
//     RebootPage=restart|cancel      MediaPage=cancel|path:<path>
// eKind_None when the script or the key is missing or the value is none of these.
CPageAnswer ReadScriptedAnswer(DWORD dwPage);
// The [ui] script's value for the key, compared without regard to case with the choices; the
// index of the one it names, or -1 (no script, no key, or a value that is none of them, which
// is logged).
int ReadScriptedChoice(const wchar_t* pszKey, std::initializer_list<const wchar_t*> choices);
