/*
 * The frame's Win32 window, showing one of three pages: the reboot question, the media path
 * question, or the progress view that can turn into an end page. Create reads the install UI
 * object's start page and builds that page's controls, then registers the window for
 * kMessageProductId notices, which refresh the title, texts and progress on the window's thread.
 * Button clicks, scripted answers (Answer, then kMessageAnswer) and close requests (PostClose,
 * then kMessageClose) meet in FinishPage, AskCancel and OnClose, which fire events back to the
 * install UI object or destroy the window. RunMessageLoop returns once WM_DESTROY has set
 * m_bDestroyed. The helpers at the end read answers from the [ui] script.
 */
#include "RefFrameWindow.h"

#include <commctrl.h>
#include <shellapi.h>
#include <new>
#include <vector>
#include "RefModuleFiles.h"
#include "RefScript.h"
#include "RefTray.h"
#include "RefValues.h"
#include "kqTrace.h"

namespace {

// Ok and Cancel reuse IDOK and IDCANCEL, so Enter and Escape, which IsDialogMessageW turns into
// commands with these ids, reach OnCommand like clicks on those buttons.
enum EControlId
{
    eControl_Ok = IDOK,
    eControl_Cancel = IDCANCEL,
    eControl_Text = 100,
    eControl_Progress = 101,
    eControl_Path = 102,
    eControl_RestartNow = 103,
    eControl_RestartLater = 104,
    eControl_Heading = 105,
    eControl_Version = 106,
    eControl_Folder = 107,
    eControl_Percent = 108,
    eControl_OpenLogFolder = 109,
};

// The progress bar's busy indicator until the engine reports: the marquee style needs version 6
// of the common controls, which a module without a manifest does not get.
const UINT_PTR kBusyTimer = 1;
// Each tick moves the bar one step. From 0 to kBusySteps and back to 0 is 51 ticks, about 3
// seconds per sweep.
const UINT kBusyIntervalMs = 60;
const int kBusySteps = 50;

// Sizes in lines of the message font: the window is as wide as its longest line within these.
const int kMinWidthLines = 24;
// On a work area 1920 pixels wide with a 16-pixel line, the widest window content is 1152 - 32 =
// 1120 pixels.
const int kMaxWidthPercentOfScreen = 60;
// Longest path the media page takes from its edit field.
const int kMaxPathChars = 32 * 1024;
// Longest system text for a result.
const DWORD kMaxResultTextChars = 1024;

// Codes after which the host goes on (the reboot page, a restart, another pass): no end page.
const HRESULT kRestartRequired = static_cast<HRESULT>(0x80070BC2);
const HRESULT kRestartInitiated = static_cast<HRESULT>(0x80070669);
const HRESULT kReloadManifest = static_cast<HRESULT>(0x80047C00);
const HRESULT kCancelled = HRESULT_FROM_WIN32(ERROR_CANCELLED);

// Only S_OK and failure codes other than the three listed get an end page. Other success codes
// such as S_FALSE get none, while kCancelled, being a failure, gets one.
bool HasEndPage(HRESULT hrResult)
{
    if (hrResult == S_OK)
        return true;
    return FAILED(hrResult) && hrResult != kRestartRequired && hrResult != kRestartInitiated &&
           hrResult != kReloadManifest;
}

// The copied count, not the first length, sets the result's size, since the text may have shrunk
// between the two calls. A zero or negative length, meaning no text or an error, gives an empty
// string.
std::wstring WindowText(HWND hWindow)
{
    const int cch = GetWindowTextLengthW(hWindow);
    if (cch <= 0)
        return std::wstring();
    std::vector<wchar_t> buffer(static_cast<size_t>(cch) + 1);
    const int cchCopied = GetWindowTextW(hWindow, buffer.data(), cch + 1);
    return std::wstring(buffer.data(), static_cast<size_t>(cchCopied > 0 ? cchCopied : 0));
}

// EnumThreadWindows: ends the question box the window (lParam) owns, as if No were pressed.
BOOL CALLBACK EndQuestionBox(HWND hWindow, LPARAM lParam)
{
    // Class names longer than the buffer come back truncated and so never match. Returning TRUE
    // keeps the enumeration going, so every matching box that the window owns is ended.
    wchar_t szClass[16] = {};
    if (GetWindow(hWindow, GW_OWNER) == reinterpret_cast<HWND>(lParam) &&
        GetClassNameW(hWindow, szClass, ARRAYSIZE(szClass)) && lstrcmpW(szClass, L"#32770") == 0)
        EndDialog(hWindow, IDNO);
    return TRUE;
}

}  // namespace

// %1 to %9 take the matching argument, or nothing when there are too few arguments. %% gives one
// %, and any other % is kept as it stands. Example: "Setup %1 (%2) %%" with {"App"} gives "Setup
// App () %".
std::wstring FillText(const std::wstring& strPattern, std::initializer_list<std::wstring> args)
{
    std::wstring strText;
    for (size_t i = 0; i < strPattern.size(); ++i)
    {
        const wchar_t ch = strPattern[i];
        if (ch == L'%' && i + 1 < strPattern.size())
        {
            const wchar_t next = strPattern[i + 1];
            if (next >= L'1' && next <= L'9')
            {
                const size_t nArg = static_cast<size_t>(next - L'1');
                if (nArg < args.size())
                    strText += *(args.begin() + nArg);
                ++i;
                continue;
            }
            if (next == L'%')
            {
                strText += L'%';
                ++i;
                continue;
            }
        }
        strText += ch;
    }
    return strText;
}

void CRefFrameWindow::UnregisterWindowClass(HINSTANCE hInstance)
{
    UnregisterClassW(kszClassName, hInstance);
}

CRefFrameWindow::CRefFrameWindow(CRefInstallUI* pInstallUI, const CFrameTexts& texts,
                                 const std::wstring& strFallbackProductId)
    : m_spInstallUI(pInstallUI), m_texts(texts), m_strFallbackProductId(strFallbackProductId)
{
}

// Detaching first stops the install UI object from posting to a window that is going away.
// DestroyWindow is skipped when WM_DESTROY has already run. The fonts go last, after the controls
// that use them.
CRefFrameWindow::~CRefFrameWindow()
{
    if (m_spInstallUI)
        m_spInstallUI->SetNotifyWindow(nullptr, 0);
    if (m_hWnd && !m_bDestroyed)
        DestroyWindow(m_hWnd);
    if (m_hHeadingFont)
        DeleteObject(m_hHeadingFont);
    if (m_hFont)
        DeleteObject(m_hFont);
}

// An existing class is accepted, so a second window in the same process can still be created. The
// order matters: the page comes before the controls, the fonts before the controls, and the texts
// before Layout, which measures them.
bool CRefFrameWindow::Create(HINSTANCE hInstance)
{
    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = &CRefFrameWindow::WindowProc;
    windowClass.hInstance = hInstance;
    windowClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = kszClassName;
    if (!RegisterClassExW(&windowClass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    {
        TraceError(L"CRefFrameWindow::Create(68) : RegisterClassEx failed (%lu)", GetLastError());
        return false;
    }
    INITCOMMONCONTROLSEX controls = {sizeof(controls), ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);

    // Every later step, from CreateControls to each message handler, chooses by m_dwPage. The same
    // call fills m_spPageData for the reboot and media pages.
    m_dwPage = m_spInstallUI->GetStartPage(m_spPageData);
    const DWORD dwStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    // Placed and sized by Layout before it shows.
    m_hWnd = CreateWindowExW(WS_EX_CONTROLPARENT, kszClassName, m_texts.strTitlePlain.c_str(), dwStyle, 0, 0, 100, 100,
                             nullptr, nullptr, hInstance, this);
    // With no window there is nothing to notify and nothing to show. The caller gets false and
    // RunMessageLoop is not needed.
    if (!m_hWnd)
    {
        TraceError(L"CRefFrameWindow::Create(82) : CreateWindowEx failed (%lu)", GetLastError());
        return false;
    }
    // The fonts must exist before CreateControls, because AddControl hands each control its font
    // when the control is made.
    CreateFonts();
    CreateControls();
    // Told first, read next: what the engine tells meanwhile is posted, nothing is lost.
    m_spInstallUI->SetNotifyWindow(m_hWnd, kMessageProductId);
    // Title and progress are set before Layout, because Layout sizes the window from the texts
    // they put in.
    UpdateTitle();
    UpdateProgress();
    Layout();
    // A second start of the package finds this window by the build id and brings it forward.
    MarkSignalWindow(m_hWnd, m_spInstallUI->GetBuildId());
    ShowWindow(m_hWnd, SW_SHOWNORMAL);
    SetForegroundWindow(m_hWnd);
    // The keyboard starts on the first control Tab reaches (the path, or the first button).
    if (HWND hFirst = GetNextDlgTabItem(m_hWnd, nullptr, FALSE))
        SetFocus(hFirst);
    return true;
}

// The answer is only stored here. ApplyAnswer runs later from the window's own message handling,
// so FinishPage runs inside the message loop.
void CRefFrameWindow::Answer(const CPageAnswer& answer)
{
    m_answer = answer;
    PostMessageW(m_hWnd, kMessageAnswer, 0, 0);
}

// IsDialogMessageW gives the window Tab, Enter and Escape handling across its child controls
// (WS_EX_CONTROLPARENT). The loop ends once WM_DESTROY sets m_bDestroyed, or on WM_QUIT, or when
// GetMessageW fails.
void CRefFrameWindow::RunMessageLoop()
{
    MSG message;
    while (!m_bDestroyed)
    {
        const BOOL bResult = GetMessageW(&message, nullptr, 0, 0);
        if (bResult == 0)
        {
            // Not ours: the loop of whoever posted it must still see it.
            PostQuitMessage(static_cast<int>(message.wParam));
            break;
        }
        // GetMessageW returns -1 on failure. Looping on would spin, so the loop ends and the
        // window is left as it is.
        if (bResult < 0)
            break;
        if (!IsDialogMessageW(m_hWnd, &message))
        {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
}

// Posting lets any thread that holds the handle ask for a close. OnClose then runs on the window's
// own thread.
void CRefFrameWindow::PostClose(HWND hWnd)
{
    PostMessageW(hWnd, kMessageClose, 0, 0);
}

// Messages that come before WM_NCCREATE, and those after WM_DESTROY clears GWLP_USERDATA, find no
// object and go to DefWindowProcW.
LRESULT CALLBACK CRefFrameWindow::WindowProc(HWND hWnd, UINT uMessage, WPARAM wParam, LPARAM lParam)
{
    if (uMessage == WM_NCCREATE)
    {
        auto* pCreate = reinterpret_cast<CREATESTRUCTW*>(lParam);
        auto* pWindow = static_cast<CRefFrameWindow*>(pCreate->lpCreateParams);
        pWindow->m_hWnd = hWnd;
        SetWindowLongPtrW(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(pWindow));
    }
    auto* pWindow = reinterpret_cast<CRefFrameWindow*>(GetWindowLongPtrW(hWnd, GWLP_USERDATA));
    if (!pWindow)
        return DefWindowProcW(hWnd, uMessage, wParam, lParam);
    return pWindow->HandleMessage(uMessage, wParam, lParam);
}

LRESULT CRefFrameWindow::HandleMessage(UINT uMessage, WPARAM wParam, LPARAM lParam)
{
    switch (uMessage)
    {
    case WM_COMMAND:
        // Only button clicks count. Other notifications, such as those from the edit field, are
        // ignored.
        if (HIWORD(wParam) == BN_CLICKED)
            OnCommand(LOWORD(wParam));
        return 0;
    case WM_CLOSE:
        // The caption's close box: a page is cancelled, the progress frame asks to cancel, the
        // end page closes.
        OnCommand(eControl_Cancel);
        return 0;
    case kMessageClose:
        OnClose();
        return 0;
    // kMessageProductId carries two notices. kNotifyProgress refreshes only the bar. Any other
    // wParam means the product changed: the title and texts are redone, the window is resized, and
    // it is marked again under the build id, which may now be known.
    case kMessageProductId:
        if (wParam == CRefInstallUI::kNotifyProgress)
        {
            UpdateProgress();
            return 0;
        }
        UpdateTitle();
        Layout();
        MarkSignalWindow(m_hWnd, m_spInstallUI->GetBuildId());
        return 0;
    // A second start of the package signals here. The window only comes to the front, and the
    // message returns 1 where every other handled case returns 0.
    case CRefTray::kMessageSignal:
        TraceInformation(L"RefUI: frame signaled");
        SetForegroundWindow(m_hWnd);
        return 1;
    case kMessageAnswer:
        ApplyAnswer();
        return 0;
    case WM_TIMER:
        // Steps the busy bar and wraps it: at position 50 the next tick sets 0.
        if (wParam == kBusyTimer && m_hProgress)
        {
            const LRESULT position = SendMessageW(m_hProgress, PBM_GETPOS, 0, 0);
            SendMessageW(m_hProgress, PBM_SETPOS, position >= kBusySteps ? 0 : position + 1, 0);
        }
        return 0;
    // Runs before the window is gone. It stops the timer, removes the second-start mark and the
    // notify window, and cuts this object off from later messages. m_bDestroyed then ends
    // RunMessageLoop and keeps the destructor from destroying the window again.
    case WM_DESTROY:
        KillTimer(m_hWnd, kBusyTimer);
        MarkSignalWindow(m_hWnd, std::wstring());
        m_spInstallUI->SetNotifyWindow(nullptr, 0);
        SetWindowLongPtrW(m_hWnd, GWLP_USERDATA, 0);
        m_bDestroyed = true;
        return 0;
    default:
        return DefWindowProcW(m_hWnd, uMessage, wParam, lParam);
    }
}

// If the metrics cannot be read, both fonts stay null and AddControl uses DEFAULT_GUI_FONT. The
// heading's height is scaled by 5/4 with its sign kept: -12 becomes -15, a larger font.
void CRefFrameWindow::CreateFonts()
{
    NONCLIENTMETRICSW metrics = {};
    metrics.cbSize = sizeof(metrics);
    if (!SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0))
        return;
    m_hFont = CreateFontIndirectW(&metrics.lfMessageFont);
    LOGFONTW heading = metrics.lfMessageFont;
    heading.lfWeight = FW_BOLD;
    heading.lfHeight = heading.lfHeight * 5 / 4;
    m_hHeadingFont = CreateFontIndirectW(&heading);
}

// Controls start at 10 by 10 at the origin, and Layout gives them their place and size. Only the
// heading gets the bold font.
HWND CRefFrameWindow::AddControl(const wchar_t* pszClass, const std::wstring& strText, DWORD dwStyle, int nId)
{
    HWND hControl = CreateWindowExW(0, pszClass, strText.c_str(), WS_CHILD | WS_VISIBLE | dwStyle, 0, 0, 10, 10, m_hWnd,
                                    reinterpret_cast<HMENU>(static_cast<INT_PTR>(nId)), nullptr, nullptr);
    if (hControl)
    {
        HFONT hFont = m_hFont ? m_hFont : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
        if (nId == eControl_Heading && m_hHeadingFont)
            hFont = m_hHeadingFont;
        SendMessageW(hControl, WM_SETFONT, reinterpret_cast<WPARAM>(hFont), FALSE);
    }
    return hControl;
}

// The reboot page uses m_hOk and m_hSecond for Restart now and Restart later, under their own ids
// rather than IDOK. The progress page's heading, version and folder start empty until UpdateTitle
// fills them, and its bar runs the busy animation over 0..kBusySteps until UpdateProgress takes
// over.
void CRefFrameWindow::CreateControls()
{
    const DWORD dwText = SS_LEFT | SS_NOPREFIX;
    switch (m_dwPage)
    {
    case eStartPage_Reboot:
    {
        // This kind stays in effect when there is no page data.
        DWORD dwKind = eRebootPageKind_CacheComplete;
        if (m_spPageData)
            m_spPageData->GetDWord(eRebootPageKey_Kind, &dwKind);
        m_hText = AddControl(L"STATIC",
                             dwKind == eRebootPageKind_CacheIncomplete ? m_texts.strRebootIncomplete
                                                                       : m_texts.strRebootComplete,
                             dwText, eControl_Text);
        m_hOk = AddControl(L"BUTTON", m_texts.strRestartNow, WS_TABSTOP | BS_DEFPUSHBUTTON, eControl_RestartNow);
        m_hSecond = AddControl(L"BUTTON", m_texts.strRestartLater, WS_TABSTOP | BS_PUSHBUTTON, eControl_RestartLater);
        break;
    }
    case eStartPage_Media:
    {
        std::wstring strPath;
        if (m_spPageData)
            GetCollectionString(m_spPageData.Get(), eMediaPageKey_Path, strPath);
        m_hText = AddControl(L"STATIC", m_texts.strMedia, dwText, eControl_Text);
        m_hEdit = AddControl(L"EDIT", strPath, WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, eControl_Path);
        m_hOk = AddControl(L"BUTTON", m_texts.strOk, WS_TABSTOP | BS_DEFPUSHBUTTON, eControl_Ok);
        m_hCancel = AddControl(L"BUTTON", m_texts.strCancel, WS_TABSTOP | BS_PUSHBUTTON, eControl_Cancel);
        break;
    }
    default:
        m_hHeading = AddControl(L"STATIC", std::wstring(), dwText, eControl_Heading);
        m_hVersion = AddControl(L"STATIC", std::wstring(), dwText | SS_ENDELLIPSIS, eControl_Version);
        m_hFolder = AddControl(L"STATIC", std::wstring(), dwText | SS_PATHELLIPSIS, eControl_Folder);
        m_hText = AddControl(L"STATIC", m_texts.strProgress, dwText | SS_ENDELLIPSIS, eControl_Text);
        m_hProgress = AddControl(PROGRESS_CLASSW, L"", 0, eControl_Progress);
        if (m_hProgress)
        {
            SendMessageW(m_hProgress, PBM_SETRANGE32, 0, kBusySteps);
            SetTimer(m_hWnd, kBusyTimer, kBusyIntervalMs, nullptr);
        }
        m_hPercent = AddControl(L"STATIC", std::wstring(), SS_RIGHT | SS_NOPREFIX, eControl_Percent);
        m_hCancel = AddControl(L"BUTTON", m_texts.strCancel, WS_TABSTOP | BS_PUSHBUTTON, eControl_Cancel);
        break;
    }
}

// With bWrap, returns the height of the text wrapped at nWidth; without it, the width of the text
// on one line. Empty text, or text that cannot be copied, is measured as a single space, so it
// still counts as one line.
int CRefFrameWindow::MeasureText(HWND hControl, int nWidth, bool bWrap) const
{
    HDC hdc = GetDC(hControl);
    if (!hdc)
        return 0;
    HGDIOBJ hOld = SelectObject(hdc, reinterpret_cast<HGDIOBJ>(SendMessageW(hControl, WM_GETFONT, 0, 0)));
    std::wstring strText;
    try {
        strText = WindowText(hControl);
    } catch (const std::bad_alloc&) {
    }
    if (strText.empty())
        strText = L" ";
    RECT rect = {0, 0, nWidth, 0};
    DrawTextW(hdc, strText.c_str(), static_cast<int>(strText.size()), &rect,
              DT_CALCRECT | DT_NOPREFIX | (bWrap ? DT_WORDBREAK : DT_SINGLELINE));
    SelectObject(hdc, hOld);
    ReleaseDC(hControl, hdc);
    return bWrap ? rect.bottom - rect.top : rect.right - rect.left;
}

// The text's width plus one line height of padding on each side, never less than five line
// heights. Example with a 16-pixel line: text 40 wide gives 72, which is raised to 80. Without
// font metrics the line height is taken as 16.
int CRefFrameWindow::ButtonWidth(HWND hButton) const
{
    TEXTMETRICW metrics = {};
    HDC hdc = GetDC(hButton);
    if (hdc)
    {
        HGDIOBJ hOld = SelectObject(hdc, reinterpret_cast<HGDIOBJ>(SendMessageW(hButton, WM_GETFONT, 0, 0)));
        GetTextMetricsW(hdc, &metrics);
        SelectObject(hdc, hOld);
        ReleaseDC(hButton, hdc);
    }
    const int nLine = metrics.tmHeight > 0 ? metrics.tmHeight : 16;
    const int nWidth = MeasureText(hButton, 0, false) + 2 * nLine;
    return nWidth > 5 * nLine ? nWidth : 5 * nLine;
}

// All sizes derive from the message font's line height. The margin is one line and the gap half a
// line. The work area starts as 1024 by 768 in case it cannot be read.
void CRefFrameWindow::Layout()
{
    if (!m_hWnd)
        return;
    TEXTMETRICW metrics = {};
    if (HDC hdc = GetDC(m_hWnd))
    {
        HGDIOBJ hOld = SelectObject(hdc, m_hFont ? m_hFont : GetStockObject(DEFAULT_GUI_FONT));
        GetTextMetricsW(hdc, &metrics);
        SelectObject(hdc, hOld);
        ReleaseDC(m_hWnd, hdc);
    }
    const int nLine = metrics.tmHeight + metrics.tmExternalLeading > 0 ? metrics.tmHeight + metrics.tmExternalLeading : 16;
    const int nMargin = nLine;
    const int nGap = nLine / 2;
    RECT work = {0, 0, 1024, 768};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    const int nMaxWidth = (work.right - work.left) * kMaxWidthPercentOfScreen / 100 - 2 * nMargin;

    // Any page other than reboot or media is the progress page. Buttons hide only on a progress
    // frame with reduced UI that has not yet reached its end page.
    const bool bProgressPage = m_dwPage != eStartPage_Reboot && m_dwPage != eStartPage_Media;
    const bool bEnd = bProgressPage && m_eState == eState_End;
    const bool bButtons = !bProgressPage || bEnd || !m_spInstallUI->GetProduct().bReducedUI;

    // The width: the longest line of the short texts, within the limits.
    int nWidth = kMinWidthLines * nLine;
    for (HWND hControl : {m_hHeading, m_hVersion, m_hFolder})
    {
        if (hControl && GetWindowTextLengthW(hControl) > 0)
        {
            const int nText = MeasureText(hControl, 0, false);
            nWidth = nText > nWidth ? nText : nWidth;
        }
    }
    nWidth = nWidth > nMaxWidth ? (nMaxWidth > kMinWidthLines * nLine ? nMaxWidth : kMinWidthLines * nLine) : nWidth;

    int y = nMargin;
    // Each control takes the full width at the current y, and y moves down by its height plus a
    // gap.
    const auto place = [&](HWND hControl, int nHeight) {
        SetWindowPos(hControl, nullptr, nMargin, y, nWidth, nHeight, SWP_NOZORDER | SWP_NOACTIVATE);
        ShowWindow(hControl, SW_SHOWNA);
        y += nHeight + nGap;
    };
    // Empty texts are hidden and take no room, such as a version the engine has not reported.
    const auto placeIfText = [&](HWND hControl, bool bWrap) {
        if (!hControl)
            return;
        if (GetWindowTextLengthW(hControl) == 0)
        {
            ShowWindow(hControl, SW_HIDE);
            return;
        }
        place(hControl, bWrap ? MeasureText(hControl, nWidth, true) : nLine);
    };
    const auto hide = [](HWND hControl) {
        if (hControl)
            ShowWindow(hControl, SW_HIDE);
    };

    placeIfText(m_hHeading, true);
    placeIfText(m_hVersion, false);
    placeIfText(m_hFolder, false);
    // The progress row puts the bar and a right-aligned percentage, four lines wide, side by side.
    // The status text stays on one line, cut with an ellipsis.
    if (bProgressPage && !bEnd)
    {
        y += nGap;
        if (m_hText)
            place(m_hText, nLine);
        const int nPercentWidth = 4 * nLine;
        if (m_hProgress)
        {
            SetWindowPos(m_hProgress, nullptr, nMargin, y, nWidth - nPercentWidth - nGap, nLine, SWP_NOZORDER | SWP_NOACTIVATE);
            ShowWindow(m_hProgress, SW_SHOWNA);
        }
        if (m_hPercent)
        {
            SetWindowPos(m_hPercent, nullptr, nMargin + nWidth - nPercentWidth, y, nPercentWidth, nLine,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            ShowWindow(m_hPercent, SW_SHOWNA);
        }
        y += nLine + nGap;
    }
    else
    {
        // Pages and the end page wrap their text to its full measured height. The bar and
        // percentage are hidden, and the path field is one and a half lines tall.
        if (m_hText)
        {
            if (bEnd)
                y += nGap;
            place(m_hText, MeasureText(m_hText, nWidth, true));
        }
        hide(m_hProgress);
        hide(m_hPercent);
        if (m_hEdit)
            place(m_hEdit, nLine * 3 / 2);
    }

    // The buttons, right-aligned in a row: the default one first.
    std::vector<HWND> buttons;
    if (bEnd)
        buttons = {m_hSecond, m_hOk};
    else if (m_dwPage == eStartPage_Reboot)
        buttons = {m_hOk, m_hSecond};
    else if (m_dwPage == eStartPage_Media)
        buttons = {m_hOk, m_hCancel};
    else
        buttons = {m_hCancel};
    // On the end page Close takes over from Cancel.
    if (bEnd)
        hide(m_hCancel);
    if (bButtons)
    {
        y += nGap;
        const int nButtonHeight = nLine * 7 / 4;
        int x = nMargin + nWidth;
        for (auto it = buttons.rbegin(); it != buttons.rend(); ++it)
        {
            if (!*it)
                continue;
            const int nButtonWidth = ButtonWidth(*it);
            x -= nButtonWidth;
            SetWindowPos(*it, nullptr, x, y, nButtonWidth, nButtonHeight, SWP_NOZORDER | SWP_NOACTIVATE);
            ShowWindow(*it, SW_SHOWNA);
            x -= nGap;
        }
        y += nButtonHeight + nMargin;
    }
    else
    {
        for (HWND hButton : buttons)
            hide(hButton);
        // Without buttons, the bottom margin takes the place of the last gap.
        y += nMargin - nGap;
    }

    // AdjustWindowRectEx turns the client size into the outer size for the current styles. A
    // window larger than the work area gets a negative offset from the centring.
    const DWORD dwStyle = static_cast<DWORD>(GetWindowLongPtrW(m_hWnd, GWL_STYLE));
    const DWORD dwExStyle = static_cast<DWORD>(GetWindowLongPtrW(m_hWnd, GWL_EXSTYLE));
    RECT rect = {0, 0, nWidth + 2 * nMargin, y};
    AdjustWindowRectEx(&rect, dwStyle, FALSE, dwExStyle);
    const int cx = rect.right - rect.left;
    const int cy = rect.bottom - rect.top;
    // Centred on the primary monitor's work area.
    const int x = work.left + ((work.right - work.left) - cx) / 2;
    const int yWindow = work.top + ((work.bottom - work.top) - cy) / 2;
    SetWindowPos(m_hWnd, nullptr, x, yWindow, cx, cy, SWP_NOZORDER | SWP_NOACTIVATE);
    InvalidateRect(m_hWnd, nullptr, TRUE);
}

// Title: the product name, else the product id from the layout, else the plain title. The heading,
// version and folder are filled only on the progress page and only once the engine has named the
// product. Empty versions or folders leave the last text in place, and an allocation failure
// leaves everything unchanged.
void CRefFrameWindow::UpdateTitle()
{
    try {
        const CRefInstallUI::SProduct product = m_spInstallUI->GetProduct();
        std::wstring strName = product.strName.empty() ? m_strFallbackProductId : product.strName;
        const std::wstring strTitle = strName.empty() ? m_texts.strTitlePlain : FillText(m_texts.strTitle, {strName});
        SetWindowTextW(m_hWnd, strTitle.c_str());
        if (m_dwPage == eStartPage_Reboot || m_dwPage == eStartPage_Media || product.strName.empty())
            return;
        SetWindowTextW(m_hHeading, FillText(product.bUninstall ? m_texts.strHeadingUninstall : m_texts.strHeadingInstall,
                                            {product.strName})
                                       .c_str());
        if (!product.strVersion.empty())
            SetWindowTextW(m_hVersion, FillText(m_texts.strVersion, {product.strVersion}).c_str());
        if (!product.strInstallFolder.empty())
            SetWindowTextW(m_hFolder, FillText(m_texts.strInstallFolder, {product.strInstallFolder}).c_str());
    } catch (const std::bad_alloc&) {
    }
}

void CRefFrameWindow::UpdateProgress()
{
    // Nothing to do on the reboot or media page, which have no bar, or on the end page, where the
    // bar is hidden.
    if (!m_hProgress || m_eState == eState_End)
        return;
    try {
        DWORD dwPercent = 0;
        std::wstring strItem;
        // Until the engine reports, GetProgress gives false and the busy animation goes on.
        if (!m_spInstallUI->GetProgress(dwPercent, strItem))
            return;
        // The engine reports how far it got: the bar shows that instead of being busy.
        KillTimer(m_hWnd, kBusyTimer);
        SendMessageW(m_hProgress, PBM_SETRANGE32, 0, 100);
        SendMessageW(m_hProgress, PBM_SETPOS, dwPercent, 0);
        SetWindowTextW(m_hPercent, FillText(m_texts.strPercent, {std::to_wstring(dwPercent)}).c_str());
        // The current file replaces the status text only while in eState_Progress, so "Cancelling"
        // stays once shown.
        if (m_eState == eState_Progress && !strItem.empty())
            SetWindowTextW(m_hText, FillText(m_texts.strCopying, {strItem}).c_str());
    } catch (const std::bad_alloc&) {
    }
}

// On the progress frame the install decides when to close, so Cancel can only ask. On the end
// page, Close and Cancel (including Escape and the close box) destroy the window. On the reboot
// and media pages the buttons finish the page.
void CRefFrameWindow::OnCommand(int nId)
{
    if (m_dwPage != eStartPage_Reboot && m_dwPage != eStartPage_Media)
    {
        if (m_eState == eState_End)
        {
            if (nId == eControl_OpenLogFolder)
            {
                std::wstring strFolder = m_spInstallUI->GetProduct().strLogFolder;
                const INT_PTR nResult = reinterpret_cast<INT_PTR>(
                    ShellExecuteW(m_hWnd, L"open", strFolder.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
                // ShellExecuteW reports failure with a value of 32 or less.
                if (nResult <= 32)
                    TraceError(L"CRefFrameWindow::OnCommand(%d) : cannot open the log folder %s (%d)", __LINE__,
                               strFolder.c_str(), static_cast<int>(nResult));
            }
            else if (nId == eControl_Ok || nId == eControl_Cancel)
                DestroyWindow(m_hWnd);
            return;
        }
        // The progress frame: the engine's page sink (if any) hears of the cancel; the install
        // itself decides when the frame closes.
        if (nId == eControl_Cancel && m_eState == eState_Progress && !m_bConfirming && m_hCancel &&
            IsWindowVisible(m_hCancel) && IsWindowEnabled(m_hCancel))
            AskCancel();
        return;
    }
    switch (nId)
    {
    case eControl_RestartNow:
        FinishPage(ePageEvent_RestartNow);
        break;
    case eControl_RestartLater:
    // Restart later and Cancel both answer the page as cancelled.
    case eControl_Cancel:
        FinishPage(ePageEvent_Cancelled);
        break;
    case eControl_Ok:
        if (m_dwPage == eStartPage_Media && m_hEdit)
        {
            try {
                const int cch = GetWindowTextLengthW(m_hEdit);
                // An empty path, or one longer than kMaxPathChars, leaves the page open without an
                // answer.
                if (cch <= 0 || cch > kMaxPathChars)
                    return;
                std::vector<wchar_t> buffer(static_cast<size_t>(cch) + 1);
                GetWindowTextW(m_hEdit, buffer.data(), cch + 1);
                if (m_spPageData)
                    m_spPageData->SetStringW(eMediaPageKey_Path, buffer.data());
            } catch (const std::bad_alloc&) {
                return;
            }
            FinishPage(kPageEvent_Completed);
        }
        break;
    default:
        break;
    }
}

// A scripted CancelConfirm of yes or no answers without a box. The box defaults to No. MessageBoxW
// runs its own message loop, so kMessageClose can arrive while it is open; OnClose then sets
// m_bClosePending and ends the box, and that pending close wins over whatever was answered.
void CRefFrameWindow::AskCancel()
{
    bool bCancel = false;
    const int nScripted = ReadScriptedChoice(L"CancelConfirm", {L"yes", L"no"});
    if (nScripted >= 0)
        bCancel = nScripted == 0;
    else
    {
        try {
            const std::wstring strName = m_spInstallUI->GetProduct().strName;
            const std::wstring strQuestion =
                FillText(m_texts.strConfirmCancel, {strName.empty() ? m_strFallbackProductId : strName});
            const std::wstring strTitle = WindowText(m_hWnd);
            m_bConfirming = true;
            bCancel = MessageBoxW(m_hWnd, strQuestion.c_str(), strTitle.c_str(),
                                  MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) == IDYES;
            m_bConfirming = false;
        } catch (const std::bad_alloc&) {
            m_bConfirming = false;
            return;
        }
    }
    if (m_bClosePending)
    {
        // The install ended while the question was open: there is nothing left to cancel.
        m_bClosePending = false;
        OnClose();
        return;
    }
    if (!bCancel)
        return;
    // After this state change, later progress no longer rewrites the status text and the disabled
    // button blocks a second cancel. The install itself still decides when the frame closes.
    m_eState = eState_Cancelling;
    SetWindowTextW(m_hText, m_texts.strCancelling.c_str());
    EnableWindow(m_hCancel, FALSE);
    m_spInstallUI->FireEvent(ePageEvent_Cancelled);
}

// OnClose handles three cases. While the question box is open, it only queues the close. On the
// end page, it destroys the window at once. Otherwise, it may turn a finished progress frame into
// the end page.
void CRefFrameWindow::OnClose()
{
    if (m_bConfirming)
    {
        // The install ended while the question is open: the question is moot, and its box
        // (of this thread, owned by this window) goes as if No were pressed.
        m_bClosePending = true;
        EnumThreadWindows(GetCurrentThreadId(), &EndQuestionBox, reinterpret_cast<LPARAM>(m_hWnd));
        return;
    }
    // A second close while the end page shows: the host wants the frame gone now.
    if (m_eState == eState_End)
    {
        DestroyWindow(m_hWnd);
        return;
    }
    HRESULT hrResult = S_OK;
    // Example: a result of kRestartRequired, a non-interactive run or a reduced UI skips the end
    // page, and the window is destroyed at once.
    if (m_dwPage != eStartPage_Reboot && m_dwPage != eStartPage_Media && m_spInstallUI->GetResult(hrResult) &&
        HasEndPage(hrResult) && m_spInstallUI->IsInteractive() && !m_spInstallUI->GetProduct().bReducedUI)
    {
        ShowEndPage(hrResult);
        // EndPage=close answers the page at once, as if Close were pressed.
        if (ReadScriptedChoice(L"EndPage", {L"wait", L"close"}) != 1)
            return;
    }
    DestroyWindow(m_hWnd);
}

// Win32-facility codes are looked up by their plain code, and any other value by the whole
// HRESULT. Example: HRESULT_FROM_WIN32(5) is looked up as 5. The frame's language is tried first,
// then the system default. Trailing spaces, periods and line breaks are removed, and an empty
// result falls back to strNoDescription.
std::wstring CRefFrameWindow::DescribeResult(HRESULT hrResult) const
{
    const DWORD dwCode = HRESULT_FACILITY(hrResult) == FACILITY_WIN32 ? static_cast<DWORD>(HRESULT_CODE(hrResult))
                                                                       : static_cast<DWORD>(hrResult);
    wchar_t szText[kMaxResultTextChars] = {};
    const DWORD dwFlags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK;
    DWORD cch = FormatMessageW(dwFlags, nullptr, dwCode, m_texts.wLanguage, szText, kMaxResultTextChars, nullptr);
    if (cch == 0)
        cch = FormatMessageW(dwFlags, nullptr, dwCode, 0, szText, kMaxResultTextChars, nullptr);
    std::wstring strText(szText, cch < kMaxResultTextChars ? cch : 0);
    while (!strText.empty() && (strText.back() == L' ' || strText.back() == L'.' || strText.back() == L'\r' ||
                                strText.back() == L'\n'))
        strText.pop_back();
    return strText.empty() ? m_texts.strNoDescription : strText;
}

// eState_End is set first, so UpdateProgress stops and Layout switches to the page layout. The
// code buffer fits "0x" plus eight hex digits and a terminator. If memory runs out, the window is
// destroyed and no page shows.
void CRefFrameWindow::ShowEndPage(HRESULT hrResult)
{
    try {
        m_eState = eState_End;
        KillTimer(m_hWnd, kBusyTimer);
        const CRefInstallUI::SProduct product = m_spInstallUI->GetProduct();
        const std::wstring strName = product.strName.empty() ? m_strFallbackProductId : product.strName;
        wchar_t szCode[16];
        wsprintfW(szCode, L"0x%08X", static_cast<unsigned>(hrResult));
        std::wstring strText;
        if (hrResult == S_OK)
            strText = FillText(product.bUninstall ? m_texts.strEndRemoved : m_texts.strEndInstalled, {strName});
        else if (hrResult == kCancelled)
            strText = FillText(m_texts.strEndCancelled, {strName, szCode, product.strLogFolder});
        else
            strText = FillText(m_texts.strEndFailed, {DescribeResult(hrResult), szCode, product.strLogFolder});
        SetWindowTextW(m_hText, strText.c_str());
        if (!product.strLogFolder.empty())
            m_hSecond = AddControl(L"BUTTON", m_texts.strOpenLogFolder, WS_TABSTOP | BS_PUSHBUTTON, eControl_OpenLogFolder);
        m_hOk = AddControl(L"BUTTON", m_texts.strClose, WS_TABSTOP | BS_DEFPUSHBUTTON, eControl_Ok);
        Layout();
        if (m_hOk)
            SetFocus(m_hOk);
        TraceInformation(L"RefUI: end page 0x%08x", hrResult);
    } catch (const std::bad_alloc&) {
        DestroyWindow(m_hWnd);
    }
}

// A path that cannot be stored answers the media page as cancelled. eKind_None leaves the page
// waiting.
void CRefFrameWindow::ApplyAnswer()
{
    switch (m_answer.eKind)
    {
    case CPageAnswer::eKind_Cancel:
        FinishPage(ePageEvent_Cancelled);
        break;
    case CPageAnswer::eKind_Restart:
        FinishPage(ePageEvent_RestartNow);
        break;
    case CPageAnswer::eKind_Path:
        if (m_spPageData && !m_spPageData->SetStringW(eMediaPageKey_Path, m_answer.strPath.c_str()))
        {
            TraceError(L"CRefFrameWindow::ApplyAnswer(323) : failed to store the chosen path");
            FinishPage(ePageEvent_Cancelled);
            break;
        }
        FinishPage(kPageEvent_Completed);
        break;
    case CPageAnswer::eKind_None:
        break;
    }
}

// Only the first answer counts, so a click after a scripted answer, or a second click, is ignored.
// When FireEvent fails, the window closes itself. Otherwise it stays until the host closes it.
void CRefFrameWindow::FinishPage(DWORD dwEvent)
{
    if (m_bPageFinished)
        return;
    m_bPageFinished = true;
    if (!m_spInstallUI->FireEvent(dwEvent))
        DestroyWindow(m_hWnd);
}

namespace {

// The [ui] script's value for the key; false without a script or the key.
bool ReadScriptValue(const wchar_t* pszKey, std::wstring& strValue)
{
    // The script is read again on each call, so every answer reflects the file at the moment it is
    // asked. A missing script is silent, and only a refused one is logged.
    CRefScript script;
    const std::wstring strPath = GetScriptPath(kszUIScriptVariable, kszUIScriptFile);
    const CRefScript::LoadResult eResult = script.Load(strPath, kszUIScriptSection);
    if (eResult == CRefScript::eLoad_Refused)
        TraceError(L"ReadScriptedAnswer(356) : script refused (unreadable or too large): %s", strPath.c_str());
    return eResult == CRefScript::eLoad_Ok && script.Get(pszKey, strValue);
}

}  // namespace

// Returns the index of the choice that matches the value, ignoring case. Example: EndPage=Close
// with {"wait", "close"} gives 1. It gives -1 without a script or key, for an unknown value (which
// is logged), and when memory runs out.
int ReadScriptedChoice(const wchar_t* pszKey, std::initializer_list<const wchar_t*> choices)
{
    try {
        std::wstring strValue;
        if (!ReadScriptValue(pszKey, strValue))
            return -1;
        int nIndex = 0;
        for (const wchar_t* pszChoice : choices)
        {
            if (CompareStringOrdinal(strValue.c_str(), -1, pszChoice, -1, TRUE) == CSTR_EQUAL)
                return nIndex;
            ++nIndex;
        }
        TraceError(L"ReadScriptedChoice(%d) : bad answer for %s: %s", __LINE__, pszKey, strValue.c_str());
    } catch (const std::bad_alloc&) {
    }
    return -1;
}

// Only the reboot and media pages have keys. "cancel" works on both, "restart" only on the reboot
// page, and "path:" followed by at least one character only on the media page: "path:D:\setup"
// gives "D:\setup". Anything else, and any allocation failure, leaves a default CPageAnswer.
CPageAnswer ReadScriptedAnswer(DWORD dwPage)
{
    CPageAnswer answer;
    try {
        const wchar_t* pszKey = dwPage == eStartPage_Reboot ? L"RebootPage"
                                : dwPage == eStartPage_Media ? L"MediaPage"
                                                             : nullptr;
        if (!pszKey)
            return answer;
        std::wstring strValue;
        if (!ReadScriptValue(pszKey, strValue))
            return answer;
        if (CompareStringOrdinal(strValue.c_str(), -1, L"cancel", -1, TRUE) == CSTR_EQUAL)
            answer.eKind = CPageAnswer::eKind_Cancel;
        else if (dwPage == eStartPage_Reboot &&
                 CompareStringOrdinal(strValue.c_str(), -1, L"restart", -1, TRUE) == CSTR_EQUAL)
            answer.eKind = CPageAnswer::eKind_Restart;
        else if (dwPage == eStartPage_Media && strValue.size() > 5 &&
                 CompareStringOrdinal(strValue.c_str(), 5, L"path:", 5, TRUE) == CSTR_EQUAL)
        {
            answer.eKind = CPageAnswer::eKind_Path;
            answer.strPath = strValue.substr(5);
        }
        else
            TraceError(L"ReadScriptedAnswer(373) : bad answer for %s: %s", pszKey, strValue.c_str());
    } catch (const std::bad_alloc&) {
        answer = CPageAnswer();
    }
    return answer;
}
