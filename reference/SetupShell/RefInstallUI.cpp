#include "RefInstallUI.h"

#include <new>
#include "RefValues.h"
#include "ZIRA_PackageFormat.h"
#include "ZIRA_Result.h"
#include "kqTrace.h"

CRefInstallUI* CRefInstallUI::Create()
{
    return new (std::nothrow) CRefInstallUI;
}

HRESULT CRefInstallUI::QueryInterface(const GUID& riid, void** ppObject)
{
    if (!ppObject)
        return KQERR_INVALIDARG;
    if (riid == IObjectBase::kIid || riid == IInstallUI::kIid)
        return AnswerInterface(static_cast<IInstallUI*>(this), ppObject);
    if (riid == IReferenceUIContext::kIid)
        return AnswerInterface(static_cast<IReferenceUIContext*>(this), ppObject);
    return RefuseInterface(ppObject);
}

HRESULT CRefInstallUI::SetStartPage(DWORD dwPage, IKeyValueCollection* pPageData)
{
    ZIRA_RETURN_IF(dwPage != 0 && dwPage != eStartPage_Reboot && dwPage != eStartPage_Media, E_INVALIDARG,
                   L"CRefInstallUI::SetStartPage(%d) : unknown page %lu", __LINE__, dwPage);
    CAutoLock lock(m_lock);
    m_dwStartPage = dwPage;
    m_spPageData = CSmartPtr<IKeyValueCollection>(pPageData);
    return S_OK;
}

HRESULT CRefInstallUI::RegisterEventSink(ISetupEventSink* pSink, DWORD bRegister)
{
    ZIRA_RETURN_IF(bRegister && !pSink, E_POINTER, L"CRefInstallUI::RegisterEventSink(%d) : no sink", __LINE__);
    CSmartPtr<ISetupEventSink> spOld;
    {
        CAutoLock lock(m_lock);
        spOld = m_spSink;
        m_spSink = bRegister ? CSmartPtr<ISetupEventSink>(pSink) : CSmartPtr<ISetupEventSink>();
    }
    // The old sink is released here, outside the lock.
    return S_OK;
}

HRESULT CRefInstallUI::SetInteractive(DWORD dwInteractive)
{
    CAutoLock lock(m_lock);
    m_bInteractive = dwInteractive != 0;
    return S_OK;
}

HRESULT CRefInstallUI::SetInstallContext(IKeyValueCollection* pContext)
{
    std::wstring strProductId;
    if (!GetContextSetting(pContext, ZIRA::eSettingKey_ProductId, strProductId) || strProductId.empty())
        return S_FALSE;
    std::wstring strBuildId;
    GetContextSetting(pContext, ZIRA::eSettingKey_BuildId, strBuildId);
    HWND hWnd = nullptr;
    UINT uMessage = 0;
    HRESULT hr = ZIRA::GuardAllocation([&] {
        CAutoLock lock(m_lock);
        m_strProductId = strProductId;
        m_strBuildId = strBuildId;
        hWnd = m_hNotifyWindow;
        uMessage = m_uNotifyMessage;
        return S_OK;
    });
    // Posted, never sent: the window's thread may be waiting for this one.
    if (SUCCEEDED(hr) && hWnd)
        PostMessageW(hWnd, uMessage, kNotifyProductId, 0);
    return hr;
}

HRESULT CRefInstallUI::SetProgress(DWORD dwPercent)
{
    HWND hWnd = nullptr;
    UINT uMessage = 0;
    {
        CAutoLock lock(m_lock);
        hWnd = m_hNotifyWindow;
        uMessage = m_uNotifyMessage;
    }
    if (hWnd)
        PostMessageW(hWnd, uMessage, kNotifyProgress, dwPercent > 100 ? 100 : dwPercent);
    return S_OK;
}

DWORD CRefInstallUI::GetStartPage(CSmartPtr<IKeyValueCollection>& spPageData)
{
    CAutoLock lock(m_lock);
    spPageData = m_spPageData;
    return m_dwStartPage;
}

void CRefInstallUI::ClearStartPage()
{
    CSmartPtr<IKeyValueCollection> spOld;
    CAutoLock lock(m_lock);
    m_dwStartPage = 0;
    spOld.Swap(m_spPageData);
}

bool CRefInstallUI::FireEvent(DWORD dwEvent)
{
    CSmartPtr<ISetupEventSink> spSink;
    {
        CAutoLock lock(m_lock);
        spSink = m_spSink;
    }
    if (!spSink)
        return false;
    spSink->OnEvent(dwEvent);
    return true;
}

bool CRefInstallUI::IsInteractive()
{
    CAutoLock lock(m_lock);
    return m_bInteractive;
}

std::wstring CRefInstallUI::GetProductId()
{
    CAutoLock lock(m_lock);
    try {
        return m_strProductId;
    } catch (const std::bad_alloc&) {
        return std::wstring();
    }
}

std::wstring CRefInstallUI::GetBuildId()
{
    CAutoLock lock(m_lock);
    try {
        return m_strBuildId;
    } catch (const std::bad_alloc&) {
        return std::wstring();
    }
}

void CRefInstallUI::SetNotifyWindow(HWND hWnd, UINT uMessage)
{
    CAutoLock lock(m_lock);
    m_hNotifyWindow = hWnd;
    m_uNotifyMessage = uMessage;
}
