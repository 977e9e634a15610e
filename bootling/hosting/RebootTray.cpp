#include "RebootTray.h"

#include <new>

#include "BootlingTrace.h"
#include "OEMTray.h"
#include "ZIRA_Result.h"
#include "kqQelKeyValueCollectionImpl.h"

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
    ZIRA_RETURN_IF(!m_spFrame, false, L"CRebootTray::Show(25) : UI frame not set");
    m_hPageEvent.Attach(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ZIRA_RETURN_IF(!m_hPageEvent.IsHandle(), false, L"CRebootTray::Show(32) : failed to create page event");
    HRESULT hr = m_spFrame->GetInstallTray(m_spTray.Receive());
    ZIRA_RETURN_IF(FAILED(hr) || !m_spTray, false, L"CRebootTray::Show(39) : failed to get InstallTray: 0x%08x",
                   FAILED(hr) ? hr : E_POINTER);
    m_bCacheIncomplete = bCacheIncomplete;
    m_spTray->SetBuildId(pszBuildId);
    m_spTray->RegisterEventSink(this, 1);
    hr = m_spTray->Show(eTrayKind_Reboot, 1, 1);
    if (SUCCEEDED(hr))
        RunTrayMessageLoop();
    else
        TraceError(L"CRebootTray::Show(%d) : the tray cannot be shown: 0x%08x", __LINE__, hr);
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
    m_spFrame->CloseFrame();
    SetEvent(m_hPageEvent.Get());
}

void CRebootTray::OnTrayClick(DWORD dwEvent)
{
    if (dwEvent == eRebootTrayEvent_RestartChosen) {
        m_bRestartChosen = true;
        m_spFrame->CloseFrame();
        m_spTray->Show(eTrayKind_Reboot, 0, 0);
        SetEvent(m_hPageEvent.Get());
        return;
    }
    if (dwEvent != eRebootTrayEvent_Clicked)
        return;
    if (m_spFrame->IsDisplayed()) {
        TraceInformation(L"setting existing window to foreground");
        return;
    }
    CSmartPtr<IInstallUI> spInstallUI;
    HRESULT hr = m_spFrame->GetInstallUI(spInstallUI.Receive());
    if (FAILED(hr) || !spInstallUI) {
        TraceError(L"CRebootTray::OnTrayClick(105) : failed to get InstallUI: 0x%08x", FAILED(hr) ? hr : E_POINTER);
        return;
    }
    CSmartPtr<IKeyValueCollection> spPageData = NewKeyValueCollection();
    if (!spPageData || !spPageData->SetDWord(eRebootPageKey_Kind, m_bCacheIncomplete ? eRebootPageKind_CacheIncomplete
                                                                                     : eRebootPageKind_CacheComplete)) {
        TraceError(L"CRebootTray::OnTrayClick(%d) : out of memory", __LINE__);
        return;
    }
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
        TraceError(L"CRebootTray::OnTrayClick(%d) : the reboot page cannot be shown: 0x%08x", __LINE__, hr);
    spInstallUI->RegisterEventSink(nullptr, 0);
    m_bPageShown = false;
    if (m_bRestartChosen)
        m_spTray->Show(eTrayKind_Reboot, 0, 0);
}
