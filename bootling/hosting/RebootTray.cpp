/*
 * Shows the reboot tray and runs its message loop until the tray is removed, reporting whether a
 * restart was chosen. One sink receives both tray and page events; m_bPageShown, set around the
 * click's DisplayFrame, decides which handler gets them. A click builds the reboot page's data,
 * shows the page and then waits on m_hPageEvent, which a page event or the tray's restart choice
 * sets.
 */
#include "RebootTray.h"

#include <new>

#include "BootlingTrace.h"
#include "OEMTray.h"
#include "ZIRA_Result.h"
#include "kqQelKeyValueCollectionImpl.h"

namespace {

// The tray's lines (CRebootTray).
constexpr wchar_t kNoFrame[] = L"CRebootTray::Show(25) : UI frame not set";
constexpr wchar_t kPageEventNotCreated[] = L"CRebootTray::Show(32) : failed to create page event";
constexpr wchar_t kNoInstallTray[] = L"CRebootTray::Show(39) : failed to get InstallTray: 0x%08x";
constexpr wchar_t kTrayNotShown[] = L"CRebootTray::Show(42) : the tray cannot be shown: 0x%08x";
constexpr wchar_t kWindowToForeground[] = L"setting existing window to foreground";
constexpr wchar_t kNoInstallUI[] = L"CRebootTray::OnTrayClick(105) : failed to get InstallUI: 0x%08x";
constexpr wchar_t kOutOfMemory[] = L"CRebootTray::OnTrayClick(89) : out of memory";
constexpr wchar_t kPageNotShown[] = L"CRebootTray::OnTrayClick(103) : the reboot page cannot be shown: 0x%08x";

}  // namespace

CRebootTray* CRebootTray::Create(IInstallUIFrame* pFrame)
{
    CRebootTray* pTray = new (std::nothrow) CRebootTray;
    if (pTray)
        pTray->m_spFrame = CSmartPtr<IInstallUIFrame>(pFrame);
    return pTray;
}

HRESULT CRebootTray::QueryInterface(const GUID& riid, void** ppObject)
{
    if (!ppObject)
        return KQERR_INVALIDARG;
    if (riid == IObjectBase::kIid || riid == ISetupEventSink::kIid)
        return AnswerInterface(static_cast<ISetupEventSink*>(this), ppObject);
    return RefuseInterface(ppObject);
}

bool CRebootTray::Show(const wchar_t* pszBuildId, bool bCacheIncomplete)
{
    ZIRA_RETURN_IF(!m_spFrame, false, kNoFrame);
    // Manual-reset and initially unsignalled: OnTrayClick resets it before each page, and once set
    // it stays signalled until then.
    m_hPageEvent.Attach(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ZIRA_RETURN_IF(!m_hPageEvent.IsHandle(), false, kPageEventNotCreated);
    HRESULT hr = m_spFrame->GetInstallTray(m_spTray.Receive());
    ZIRA_RETURN_IF(FAILED(hr) || !m_spTray, false, kNoInstallTray, FAILED(hr) ? hr : E_POINTER);
    m_bCacheIncomplete = bCacheIncomplete;
    m_spTray->SetBuildId(pszBuildId);
    m_spTray->RegisterEventSink(this, 1);
    hr = m_spTray->Show(eTrayKind_Reboot, 1, 1);
    if (SUCCEEDED(hr))
        RunTrayMessageLoop();
    else
        TraceError(kTrayNotShown, hr);
    m_spTray->RegisterEventSink(nullptr, 0);
    m_hPageEvent.Close();
    return m_bRestartChosen;
}

HRESULT CRebootTray::OnEvent(DWORD dwEvent)
{
    if (m_bPageShown)
        OnPageEvent(dwEvent);
    else
        OnTrayClick(dwEvent);
    return S_OK;
}

void CRebootTray::OnPageEvent(DWORD dwEvent)
{
    if (dwEvent == ePageEvent_RestartNow)
        m_bRestartChosen = true;
    // Every page event closes the frame, ending DisplayFrame, and signals the event so the wait in
    // OnTrayClick returns.
    m_spFrame->CloseFrame();
    SetEvent(m_hPageEvent.Get());
}

void CRebootTray::OnTrayClick(DWORD dwEvent)
{
    if (dwEvent == eRebootTrayEvent_RestartChosen) {
        m_bRestartChosen = true;
        m_spFrame->CloseFrame();
        // Removing the tray ends Show's message loop; the event is set too in case a click is
        // waiting on the page.
        m_spTray->Show(eTrayKind_Reboot, 0, 0);
        SetEvent(m_hPageEvent.Get());
        return;
    }
    if (dwEvent != eRebootTrayEvent_Clicked)
        return;
    // While the frame is already up, a click changes nothing and no second page is started.
    if (m_spFrame->IsDisplayed()) {
        TraceInformation(kWindowToForeground);
        return;
    }
    CSmartPtr<IInstallUI> spInstallUI;
    HRESULT hr = m_spFrame->GetInstallUI(spInstallUI.Receive());
    if (FAILED(hr) || !spInstallUI) {
        TraceError(kNoInstallUI, FAILED(hr) ? hr : E_POINTER);
        return;
    }
    CSmartPtr<IKeyValueCollection> spPageData = NewKeyValueCollection();
    if (!spPageData || !spPageData->SetDWord(eRebootPageKey_Kind, m_bCacheIncomplete ? eRebootPageKind_CacheIncomplete
                                                                                     : eRebootPageKind_CacheComplete)) {
        TraceError(kOutOfMemory);
        return;
    }
    // Reset before showing so a signal left from an earlier page or restart choice cannot end this
    // wait early.
    ResetEvent(m_hPageEvent.Get());
    // The page's events come to this sink while the page shows; the tray's again afterwards.
    m_bPageShown = true;
    spInstallUI->RegisterEventSink(this, 1);
    hr = spInstallUI->SetStartPage(eStartPage_Reboot, spPageData.Get());
    if (SUCCEEDED(hr))
        hr = m_spFrame->DisplayFrame();
    // A page that could not be shown sends no event: nothing to wait for.
    if (SUCCEEDED(hr))
        WaitForSingleObject(m_hPageEvent.Get(), INFINITE);
    else
        TraceError(kPageNotShown, hr);
    spInstallUI->RegisterEventSink(nullptr, 0);
    m_bPageShown = false;
    // A restart chosen on the page removes the tray, which ends Show's loop; otherwise the tray
    // stays for the next click.
    if (m_bRestartChosen)
        m_spTray->Show(eTrayKind_Reboot, 0, 0);
}
