#include "RefFrameWindow.h"

#include <commctrl.h>
#include <new>
#include <vector>
#include "RefModuleFiles.h"
#include "RefScript.h"
#include "RefTray.h"
#include "RefValues.h"
#include "kqTrace.h"

namespace {

enum EControlId
{
    eControl_Ok = IDOK,
    eControl_Cancel = IDCANCEL,
    eControl_Text = 100,
    eControl_Progress = 101,
    eControl_Path = 102,
    eControl_RestartNow = 103,
    eControl_RestartLater = 104,
};

// The progress bar's busy indicator: the engine reports no progress, and the marquee style
// needs version 6 of the common controls, which a module without a manifest does not get.
const UINT_PTR kBusyTimer = 1;
const UINT kBusyIntervalMs = 60;
const int kBusySteps = 50;

const int kClientWidth = 440;
const int kClientHeight = 170;
// Longest path the media page takes from its edit field.
const int kMaxPathChars = 32 * 1024;

}  // namespace

void CRefFrameWindow::UnregisterWindowClass(HINSTANCE hInstance)
{
    UnregisterClassW(kszClassName, hInstance);
}

CRefFrameWindow::CRefFrameWindow(CRefInstallUI* pInstallUI, const CFrameTexts& texts,
                                 const std::wstring& strFallbackProductId)
    : m_spInstallUI(pInstallUI), m_texts(texts), m_strFallbackProductId(strFallbackProductId)
{
}

CRefFrameWindow::~CRefFrameWindow()
{
    if (m_spInstallUI)
        m_spInstallUI->SetNotifyWindow(nullptr, 0);
    if (m_hWnd && !m_bDestroyed)
        DestroyWindow(m_hWnd);
}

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
        TraceError(L"CRefFrameWindow::Create(%d) : RegisterClassEx failed (%lu)", __LINE__, GetLastError());
        return false;
    }
    INITCOMMONCONTROLSEX controls = {sizeof(controls), ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);

    m_dwPage = m_spInstallUI->GetStartPage(m_spPageData);
    const DWORD dwStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    RECT rect = {0, 0, kClientWidth, kClientHeight};
    AdjustWindowRectEx(&rect, dwStyle, FALSE, 0);
    m_hWnd = CreateWindowExW(0, kszClassName, L"Setup", dwStyle, CW_USEDEFAULT, CW_USEDEFAULT, rect.right - rect.left,
                             rect.bottom - rect.top, nullptr, nullptr, hInstance, this);
    if (!m_hWnd)
    {
        TraceError(L"CRefFrameWindow::Create(%d) : CreateWindowEx failed (%lu)", __LINE__, GetLastError());
        return false;
    }
    CreateControls();
    UpdateTitle();
    // A second start of the package finds this window by the build id and brings it forward.
    MarkSignalWindow(m_hWnd, m_spInstallUI->GetBuildId());
    m_spInstallUI->SetNotifyWindow(m_hWnd, kMessageProductId);
    ShowWindow(m_hWnd, SW_SHOWNORMAL);
    SetForegroundWindow(m_hWnd);
    return true;
}

void CRefFrameWindow::Answer(const CPageAnswer& answer)
{
    m_answer = answer;
    PostMessageW(m_hWnd, kMessageAnswer, 0, 0);
}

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
        if (bResult < 0)
            break;
        if (!IsDialogMessageW(m_hWnd, &message))
        {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
}

void CRefFrameWindow::PostClose(HWND hWnd)
{
    PostMessageW(hWnd, kMessageClose, 0, 0);
}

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
        if (HIWORD(wParam) == BN_CLICKED)
            OnCommand(LOWORD(wParam));
        return 0;
    case WM_CLOSE:
        // The caption's close box: a page is cancelled, the progress frame asks to cancel.
        OnCommand(eControl_Cancel);
        return 0;
    case kMessageClose:
        DestroyWindow(m_hWnd);
        return 0;
    case kMessageProductId:
        if (wParam == CRefInstallUI::kNotifyProgress)
        {
            // The engine reports how far it got: the bar shows that instead of being busy.
            HWND hProgress = GetDlgItem(m_hWnd, eControl_Progress);
            KillTimer(m_hWnd, kBusyTimer);
            SendMessageW(hProgress, PBM_SETRANGE32, 0, 100);
            SendMessageW(hProgress, PBM_SETPOS, static_cast<WPARAM>(lParam), 0);
            return 0;
        }
        UpdateTitle();
        MarkSignalWindow(m_hWnd, m_spInstallUI->GetBuildId());
        return 0;
    case CRefTray::kMessageSignal:
        TraceInformation(L"RefUI: frame signaled");
        SetForegroundWindow(m_hWnd);
        return 1;
    case kMessageAnswer:
        ApplyAnswer();
        return 0;
    case WM_TIMER:
        if (wParam == kBusyTimer)
        {
            HWND hProgress = GetDlgItem(m_hWnd, eControl_Progress);
            const LRESULT position = SendMessageW(hProgress, PBM_GETPOS, 0, 0);
            SendMessageW(hProgress, PBM_SETPOS, position >= kBusySteps ? 0 : position + 1, 0);
        }
        return 0;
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

HWND CRefFrameWindow::AddControl(const wchar_t* pszClass, const std::wstring& strText, DWORD dwStyle, int x, int y,
                                 int cx, int cy, int nId)
{
    HWND hControl = CreateWindowExW(0, pszClass, strText.c_str(), WS_CHILD | WS_VISIBLE | dwStyle, x, y, cx, cy, m_hWnd,
                                    reinterpret_cast<HMENU>(static_cast<INT_PTR>(nId)), nullptr, nullptr);
    if (hControl)
        SendMessageW(hControl, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)), FALSE);
    return hControl;
}

void CRefFrameWindow::CreateControls()
{
    const int nButtonY = kClientHeight - 40;
    switch (m_dwPage)
    {
    case eStartPage_Reboot:
    {
        DWORD dwKind = eRebootPageKind_CacheComplete;
        if (m_spPageData)
            m_spPageData->GetDWord(eRebootPageKey_Kind, &dwKind);
        AddControl(L"STATIC",
                   dwKind == eRebootPageKind_CacheIncomplete ? m_texts.strRebootIncomplete : m_texts.strRebootComplete,
                   SS_LEFT, 16, 16, kClientWidth - 32, 70, eControl_Text);
        AddControl(L"BUTTON", m_texts.strRestartNow, WS_TABSTOP | BS_DEFPUSHBUTTON, kClientWidth - 256, nButtonY, 120,
                   26, eControl_RestartNow);
        AddControl(L"BUTTON", m_texts.strRestartLater, WS_TABSTOP | BS_PUSHBUTTON, kClientWidth - 128, nButtonY, 112,
                   26, eControl_RestartLater);
        break;
    }
    case eStartPage_Media:
    {
        std::wstring strPath;
        if (m_spPageData)
            GetCollectionString(m_spPageData.Get(), eMediaPageKey_Path, strPath);
        AddControl(L"STATIC", m_texts.strMedia, SS_LEFT, 16, 16, kClientWidth - 32, 48, eControl_Text);
        m_hEdit = AddControl(L"EDIT", strPath, WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, 16, 70, kClientWidth - 32, 22,
                             eControl_Path);
        AddControl(L"BUTTON", m_texts.strOk, WS_TABSTOP | BS_DEFPUSHBUTTON, kClientWidth - 208, nButtonY, 92, 26,
                   eControl_Ok);
        AddControl(L"BUTTON", m_texts.strCancel, WS_TABSTOP | BS_PUSHBUTTON, kClientWidth - 108, nButtonY, 92, 26,
                   eControl_Cancel);
        break;
    }
    default:
        AddControl(L"STATIC", m_texts.strProgress, SS_LEFT, 16, 16, kClientWidth - 32, 40, eControl_Text);
        if (HWND hProgress = AddControl(PROGRESS_CLASSW, L"", 0, 16, 66, kClientWidth - 32, 18, eControl_Progress))
        {
            SendMessageW(hProgress, PBM_SETRANGE32, 0, kBusySteps);
            SetTimer(m_hWnd, kBusyTimer, kBusyIntervalMs, nullptr);
        }
        m_hCancel = AddControl(L"BUTTON", m_texts.strCancel, WS_TABSTOP | BS_PUSHBUTTON, kClientWidth - 108, nButtonY,
                               92, 26, eControl_Cancel);
        break;
    }
}

void CRefFrameWindow::UpdateTitle()
{
    try {
        std::wstring strProductId = m_spInstallUI->GetProductId();
        if (strProductId.empty())
            strProductId = m_strFallbackProductId;
        const std::wstring strTitle = strProductId.empty() ? L"Setup" : strProductId + L" Setup";
        SetWindowTextW(m_hWnd, strTitle.c_str());
    } catch (const std::bad_alloc&) {
    }
}

void CRefFrameWindow::OnCommand(int nId)
{
    if (m_dwPage == 0)
    {
        // The progress frame: the engine's page sink (if any) hears of the cancel; the install
        // itself decides when the frame closes.
        if (nId == eControl_Cancel && m_hCancel && IsWindowEnabled(m_hCancel))
        {
            EnableWindow(m_hCancel, FALSE);
            m_spInstallUI->FireEvent(ePageEvent_Cancelled);
        }
        return;
    }
    switch (nId)
    {
    case eControl_RestartNow:
        FinishPage(ePageEvent_RestartNow);
        break;
    case eControl_RestartLater:
    case eControl_Cancel:
        FinishPage(ePageEvent_Cancelled);
        break;
    case eControl_Ok:
        if (m_dwPage == eStartPage_Media && m_hEdit)
        {
            try {
                const int cch = GetWindowTextLengthW(m_hEdit);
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
            TraceError(L"CRefFrameWindow::ApplyAnswer(%d) : failed to store the chosen path", __LINE__);
            FinishPage(ePageEvent_Cancelled);
            break;
        }
        FinishPage(kPageEvent_Completed);
        break;
    case CPageAnswer::eKind_None:
        break;
    }
}

void CRefFrameWindow::FinishPage(DWORD dwEvent)
{
    if (m_bPageFinished)
        return;
    m_bPageFinished = true;
    if (!m_spInstallUI->FireEvent(dwEvent))
        DestroyWindow(m_hWnd);
}

CPageAnswer ReadScriptedAnswer(DWORD dwPage)
{
    CPageAnswer answer;
    try {
        const wchar_t* pszKey = dwPage == eStartPage_Reboot ? L"RebootPage"
                                : dwPage == eStartPage_Media ? L"MediaPage"
                                                             : nullptr;
        if (!pszKey)
            return answer;
        CRefScript script;
        const std::wstring strPath = GetScriptPath(kszUIScriptVariable, kszUIScriptFile);
        const CRefScript::LoadResult eResult = script.Load(strPath, kszUIScriptSection);
        if (eResult == CRefScript::eLoad_Refused)
            TraceError(L"ReadScriptedAnswer(%d) : script refused (unreadable or too large): %s", __LINE__,
                       strPath.c_str());
        std::wstring strValue;
        if (eResult != CRefScript::eLoad_Ok || !script.Get(pszKey, strValue))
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
            TraceError(L"ReadScriptedAnswer(%d) : bad answer for %s: %s", __LINE__, pszKey, strValue.c_str());
    } catch (const std::bad_alloc&) {
        answer = CPageAnswer();
    }
    return answer;
}
