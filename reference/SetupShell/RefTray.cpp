/*
 * Shows a notification-area icon for a reboot or OEM tray. The icon belongs to a hidden top-level
 * popup on the thread that calls Show, and that thread's message loop drives it. Clicks, scripted
 * answers from the [ui] script and signals from another process fire the registered sink. The
 * build id, set by SetBuildId before Show, is stored as a global-atom window property, so
 * SignalOtherInstance in another process can find the window and send it kMessageSignal. Removal
 * is posted to the window's thread, which deletes the icon, unmarks and destroys the window, and
 * ends the loop with WM_QUIT.
 */
#include "RefTray.h"

#include <shellapi.h>

#include <new>
#include <vector>

#include "RefModuleFiles.h"
#include "RefPrivate.h"
#include "RefScript.h"
#include "ZIRA_Result.h"
#include "kqModuleOfAddress.h"
#include "kqTrace.h"

namespace {

constexpr wchar_t kszBuildIdProperty[] = L"RefSetupShellBuildId";
constexpr UINT kMessageNotify = WM_APP + 21;    // from the shell: the icon's mouse events
constexpr UINT kMessageScripted = WM_APP + 22;  // wParam: the scripted action
constexpr UINT kMessageRemove = WM_APP + 23;
constexpr UINT kIconId = 1;
// Each candidate window gets up to this long to answer a signal, so two windows that never answer
// can hold SignalOtherInstance for about 10 seconds.
constexpr DWORD kSignalTimeoutMs = 5000;

enum EScriptedAction : WPARAM
{
    eAction_None,
    eAction_Click,
    eAction_Restart,
    eAction_Close,
    eAction_Configure,
    eAction_Uninstall,
};

// Reads RebootTray or OEMTray from the [ui] script and compares it ordinally, ignoring case, with
// that kind's words. For example, RebootTray=Restart gives eAction_Restart. "wait" on the OEM
// tray, a missing script or key, an unknown word (which is logged) and any exception all give
// eAction_None.
EScriptedAction ReadScriptedAction(DWORD dwKind)
{
    struct Word
    {
        const wchar_t* pszWord;
        EScriptedAction eAction;
    };
    static const Word kRebootWords[] = {{L"click", eAction_Click}, {L"restart", eAction_Restart}, {L"close", eAction_Close}};
    static const Word kOEMWords[] = {{L"configure", eAction_Configure}, {L"uninstall", eAction_Uninstall},
                                     {L"close", eAction_Close},         {L"wait", eAction_None}};
    try {
        const bool bReboot = dwKind == eTrayKind_Reboot;
        const wchar_t* pszKey = bReboot ? L"RebootTray" : L"OEMTray";
        CRefScript script;
        const std::wstring strPath = GetScriptPath(kszUIScriptVariable, kszUIScriptFile);
        if (script.Load(strPath, kszUIScriptSection) != CRefScript::eLoad_Ok)
            return eAction_None;
        std::wstring strValue;
        if (!script.Get(pszKey, strValue))
            return eAction_None;
        const Word* pBegin = bReboot ? kRebootWords : kOEMWords;
        const size_t nWords = bReboot ? ARRAYSIZE(kRebootWords) : ARRAYSIZE(kOEMWords);
        for (size_t i = 0; i < nWords; ++i) {
            if (CompareStringOrdinal(strValue.c_str(), -1, pBegin[i].pszWord, -1, TRUE) == CSTR_EQUAL)
                return pBegin[i].eAction;
        }
        TraceError(L"CRefTray::Show(%d) : bad answer for %s: %s", __LINE__, pszKey, strValue.c_str());
    } catch (const std::exception&) {
    }
    return eAction_None;
}

struct CSignalSearch
{
    ATOM atom;
    DWORD dwOwnProcess;
    std::vector<HWND> windows;
};

// An EnumWindows callback. It returns TRUE in every case, so all top-level windows are visited.
BOOL CALLBACK CollectSignalWindow(HWND hWnd, LPARAM lParam)
{
    auto* pSearch = reinterpret_cast<CSignalSearch*>(lParam);
    // A window without the property reads as 0. It never matches, because the caller only searches
    // with a non-zero atom.
    if (reinterpret_cast<ULONG_PTR>(GetPropW(hWnd, kszBuildIdProperty)) != pSearch->atom)
        return TRUE;
    DWORD dwProcess = 0;
    GetWindowThreadProcessId(hWnd, &dwProcess);
    // Windows of this process are skipped, so an instance never signals itself.
    if (dwProcess != pSearch->dwOwnProcess)
        pSearch->windows.push_back(hWnd);
    return TRUE;
}

}  // namespace

// Clears any earlier mark before setting a new one. Global atoms are reference counted, so
// deleting the old atom keeps repeated marks from leaking references. An empty build id only
// unmarks the window.
void MarkSignalWindow(HWND hWnd, const std::wstring& strBuildId)
{
    if (!hWnd)
        return;
    const ATOM oldAtom = static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(RemovePropW(hWnd, kszBuildIdProperty)));
    if (oldAtom)
        GlobalDeleteAtom(oldAtom);
    if (strBuildId.empty())
        return;
    const ATOM atom = GlobalAddAtomW(strBuildId.c_str());
    // When the property cannot be set, the atom is deleted at once, so no reference is left
    // without a window holding it.
    if (atom && !SetPropW(hWnd, kszBuildIdProperty, reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(atom))))
        GlobalDeleteAtom(atom);
}

void CRefTray::UnregisterWindowClass(HINSTANCE hInstance)
{
    UnregisterClassW(kszClassName, hInstance);
}

CRefTray* CRefTray::Create()
{
    return new (std::nothrow) CRefTray;
}

// WindowProc sends messages for a window with no object pointer to DefWindowProc.
CRefTray::~CRefTray()
{
    // A window left behind would call into a freed object.
    if (m_hWnd)
        SetWindowLongPtrW(m_hWnd, GWLP_USERDATA, 0);
}

HRESULT CRefTray::QueryInterface(const GUID& riid, void** ppObject)
{
    if (!ppObject)
        return KQERR_INVALIDARG;
    if (riid == IObjectBase::kIid || riid == IInstallTray::kIid)
        return AnswerInterface(static_cast<IInstallTray*>(this), ppObject);
    return RefuseInterface(ppObject);
}

HRESULT CRefTray::Show(DWORD dwKind, DWORD bVisible, DWORD /*dwFlag*/)
{
    // Hiding needs no kind check. The removal is posted even if the window is already gone, and
    // then RemoveOnWindowThread does nothing.
    if (!bVisible) {
        HWND hWnd = nullptr;
        {
            CAutoLock lock(m_lock);
            hWnd = m_hWnd;
        }
        // Posted: the window belongs to the showing thread, which ends its loop there.
        if (hWnd)
            PostMessageW(hWnd, kMessageRemove, 0, 0);
        return S_OK;
    }
    if (dwKind != eTrayKind_Reboot && dwKind != eTrayKind_OEM)
        return ZIRA::TraceFailure(E_INVALIDARG, L"CRefTray::Show(%d) : unknown tray kind %lu", __LINE__, dwKind);
    return ZIRA::GuardAllocation([&]() -> HRESULT {
        HINSTANCE hInstance = GetLibraryModule();
        WNDCLASSEXW windowClass = {};
        windowClass.cbSize = sizeof(windowClass);
        windowClass.lpfnWndProc = &CRefTray::WindowProc;
        windowClass.hInstance = hInstance;
        windowClass.lpszClassName = kszClassName;
        // Another tray, or an earlier Show, may already have registered the class; only other
        // failures end Show.
        ZIRA_RETURN_IF(!RegisterClassExW(&windowClass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS, E_FAIL,
                       L"CRefTray::Show(%d) : RegisterClassEx failed (%lu)", __LINE__, GetLastError());
        std::wstring strBuildId;
        {
            CAutoLock lock(m_lock);
            // Only one icon per object: a second Show before removal fails with E_UNEXPECTED.
            ZIRA_RETURN_IF(m_hWnd != nullptr, E_UNEXPECTED, L"CRefTray::Show(%d) : shown already", __LINE__);
            strBuildId = m_strBuildId;
            m_dwKind = dwKind;
        }
        // A hidden top-level window, so that another instance can find it.
        HWND hWnd = CreateWindowExW(WS_EX_TOOLWINDOW, kszClassName, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                    hInstance, this);
        ZIRA_RETURN_IF(!hWnd, E_FAIL, L"CRefTray::Show(%d) : CreateWindowEx failed (%lu)", __LINE__, GetLastError());

        NOTIFYICONDATAW icon = {};
        icon.cbSize = sizeof(icon);
        icon.hWnd = hWnd;
        icon.uID = kIconId;
        icon.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
        icon.uCallbackMessage = kMessageNotify;
        icon.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(dwKind == eTrayKind_Reboot ? IDI_WARNING : IDI_INFORMATION));
        // The tip is copied to one less than the buffer size; the structure was zeroed, so the
        // text stays terminated.
        wcsncpy(icon.szTip, dwKind == eTrayKind_Reboot ? L"Restart required" : L"Configuration pending",
                ARRAYSIZE(icon.szTip) - 1);
        if (!Shell_NotifyIconW(NIM_ADD, &icon)) {
            const DWORD dwError = GetLastError();
            // The user data is cleared before DestroyWindow, so the destroy messages never reach
            // the object.
            SetWindowLongPtrW(hWnd, GWLP_USERDATA, 0);
            DestroyWindow(hWnd);
            return ZIRA::TraceFailure(E_FAIL, L"CRefTray::Show(%d) : no notification area for the icon (%lu)", __LINE__,
                                      dwError);
        }
        MarkSignalWindow(hWnd, strBuildId);
        {
            CAutoLock lock(m_lock);
            m_hWnd = hWnd;
        }
        TraceInformation(L"RefUI: tray shown kind %lu", dwKind);
        // The scripted action is posted, so it runs in the showing thread's loop after Show has
        // returned.
        const EScriptedAction eAction = ReadScriptedAction(dwKind);
        if (eAction != eAction_None)
            PostMessageW(hWnd, kMessageScripted, eAction, 0);
        return S_OK;
    });
}

LRESULT CALLBACK CRefTray::WindowProc(HWND hWnd, UINT uMessage, WPARAM wParam, LPARAM lParam)
{
    if (uMessage == WM_NCCREATE) {
        auto* pCreate = reinterpret_cast<CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(pCreate->lpCreateParams));
    }
    auto* pTray = reinterpret_cast<CRefTray*>(GetWindowLongPtrW(hWnd, GWLP_USERDATA));
    if (!pTray)
        return DefWindowProcW(hWnd, uMessage, wParam, lParam);
    return pTray->HandleMessage(hWnd, uMessage, wParam, lParam);
}

LRESULT CRefTray::HandleMessage(HWND hWnd, UINT uMessage, WPARAM wParam, LPARAM lParam)
{
    switch (uMessage) {
    case kMessageNotify:
        // lParam carries the mouse message of the icon. Only a left button release or a
        // double-click fires event 0.
        if (lParam == WM_LBUTTONUP || lParam == WM_LBUTTONDBLCLK)
            FireEvent(0);
        return 0;
    case kMessageSignal:
        TraceInformation(L"RefUI: tray signaled");
        FireEvent(0);
        // Returning 1 is the answer SignalOtherInstance waits for; wParam is not used here.
        return 1;
    case kMessageScripted: {
        DWORD dwKind = 0;
        {
            CAutoLock lock(m_lock);
            dwKind = m_dwKind;
        }
        switch (static_cast<EScriptedAction>(wParam)) {
        case eAction_Click:
        case eAction_Configure:
            FireEvent(0);
            break;
        case eAction_Restart:
            FireEvent(eRebootTrayEvent_RestartChosen);
            break;
        case eAction_Uninstall:
            FireEvent(eOEMTrayEvent_UninstallElsewhere);
            break;
        // A scripted close fires ClosedElsewhere on an OEM tray. A reboot tray removes its own
        // icon instead.
        case eAction_Close:
            if (dwKind == eTrayKind_OEM)
                FireEvent(eOEMTrayEvent_ClosedElsewhere);
            else
                RemoveOnWindowThread(hWnd);
            break;
        default:
            break;
        }
        return 0;
    }
    case kMessageRemove:
        RemoveOnWindowThread(hWnd);
        return 0;
    default:
        return DefWindowProcW(hWnd, uMessage, wParam, lParam);
    }
}

void CRefTray::RemoveOnWindowThread(HWND hWnd)
{
    {
        CAutoLock lock(m_lock);
        // Only the window still recorded is removed, so a second removal (a scripted close, then a
        // hide) does nothing.
        if (m_hWnd != hWnd)
            return;
        m_hWnd = nullptr;
    }
    NOTIFYICONDATAW icon = {};
    icon.cbSize = sizeof(icon);
    icon.hWnd = hWnd;
    icon.uID = kIconId;
    Shell_NotifyIconW(NIM_DELETE, &icon);
    MarkSignalWindow(hWnd, std::wstring());
    // Cleared before DestroyWindow, as in Show, so later messages go to DefWindowProc.
    SetWindowLongPtrW(hWnd, GWLP_USERDATA, 0);
    DestroyWindow(hWnd);
    TraceInformation(L"RefUI: tray removed");
    // Ends the message loop of the showing thread, which owns this window.
    PostQuitMessage(0);
}

void CRefTray::FireEvent(DWORD dwEvent)
{
    // Copied under the lock and called outside it, so the sink may call Show or RegisterEventSink
    // again.
    CSmartPtr<ISetupEventSink> spSink;
    {
        CAutoLock lock(m_lock);
        spSink = m_spSink;
    }
    if (spSink)
        spSink->OnEvent(dwEvent);
}

HRESULT CRefTray::RegisterEventSink(ISetupEventSink* pSink, DWORD bRegister)
{
    // spOld is declared before the lock, so the old sink is released after the lock is released.
    CSmartPtr<ISetupEventSink> spOld;
    CAutoLock lock(m_lock);
    spOld.Swap(m_spSink);
    if (bRegister)
        m_spSink = CSmartPtr<ISetupEventSink>(pSink);
    return S_OK;
}

bool CRefTray::SignalOtherInstance(DWORD bActivate)
{
    std::wstring strBuildId;
    // An empty build id, or a failure to copy it, means no marked window can be searched for.
    if (FAILED(ZIRA::GuardAllocation([&] {
            CAutoLock lock(m_lock);
            strBuildId = m_strBuildId;
            return S_OK;
        })) ||
        strBuildId.empty())
        return false;
    // With no window marked in any process the atom does not exist, and the search is skipped.
    const ATOM atom = GlobalFindAtomW(strBuildId.c_str());
    if (!atom)
        return false;
    CSignalSearch search{atom, GetCurrentProcessId(), {}};
    try {
        EnumWindows(&CollectSignalWindow, reinterpret_cast<LPARAM>(&search));
    } catch (const std::bad_alloc&) {
        return false;
    }
    // The first window that answers 1 ends the search. Hung windows are skipped at once through
    // SMTO_ABORTIFHUNG, and silent ones after the timeout.
    for (HWND hWnd : search.windows) {
        DWORD_PTR dwAnswer = 0;
        if (SendMessageTimeoutW(hWnd, kMessageSignal, bActivate, 0, SMTO_ABORTIFHUNG, kSignalTimeoutMs, &dwAnswer) &&
            dwAnswer == 1) {
            TraceInformation(L"RefUI: signaled another instance");
            return true;
        }
    }
    return false;
}

HRESULT CRefTray::SetBuildId(const wchar_t* pszBuildId)
{
    return ZIRA::GuardAllocation([&] {
        CAutoLock lock(m_lock);
        // A null id stores an empty one; Show then leaves the window unmarked, and
        // SignalOtherInstance returns false.
        m_strBuildId = pszBuildId ? pszBuildId : L"";
        return S_OK;
    });
}

HRESULT CRefTray::SilentExtractNotify()
{
    // The effect of the silent first phase on a waiting tray: the signal without activation.
    std::wstring strBuildId;
    ZIRA::GuardAllocation([&] {
        CAutoLock lock(m_lock);
        strBuildId = m_strBuildId;
        return S_OK;
    });
    // Only logs the stored build id; no window or sink is involved.
    TraceInformation(L"RefUI: silent extraction notified (%s)", strBuildId.c_str());
    return S_OK;
}
