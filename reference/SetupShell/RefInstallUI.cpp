/*
 * Holds, under one lock, what the frame displays: the start page and its data, the page sink, the
 * interactive flag, and what the engine reports (product, progress, Start's result). The engine's
 * setters store a copy and then post a note to the window set by SetNotifyWindow; the frame reads
 * the state back through the getters. Sinks and notify windows are always read under the lock and
 * used after it is released, so a sink or window procedure may call back into the object.
 */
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
    // Validated before locking. Page 0 is the progress frame; any other value leaves the stored
    // page unchanged.
    ZIRA_RETURN_IF(dwPage != 0 && dwPage != eStartPage_Reboot && dwPage != eStartPage_Media, E_INVALIDARG,
                   L"CRefInstallUI::SetStartPage(%d) : unknown page %lu", __LINE__, dwPage);
    CAutoLock lock(m_lock);
    m_dwStartPage = dwPage;
    m_spPageData = CSmartPtr<IKeyValueCollection>(pPageData);
    return S_OK;
}

HRESULT CRefInstallUI::RegisterEventSink(ISetupEventSink* pSink, DWORD bRegister)
{
    // Registering needs a sink. Unregistering ignores pSink and clears whatever sink is
    // registered.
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

HRESULT CRefInstallUI::SetInstallContext(IKeyValueCollection* pContext, const SReferenceRun& run)
{
    HWND hWnd = nullptr;
    UINT uMessage = 0;
    // The product is built in a local and assigned under the lock at the end, so a reader never
    // sees half of it.
    HRESULT hr = ZIRA::GuardAllocation([&]() -> HRESULT {
        SProduct product;
        // Without a product id nothing is stored and S_FALSE is returned; the check at the post
        // then skips the note.
        if (!GetContextSetting(pContext, ZIRA::eSettingKey_ProductId, product.strId) || product.strId.empty())
            return S_FALSE;
        if (!GetContextSetting(pContext, ZIRA::eSettingKey_ProductName, product.strName) || product.strName.empty())
            product.strName = product.strId;
        CSmartPtr<IObjectBase> spObject;
        CSmartPtr<IKeyValueCollection> spSettings;
        if (pContext->GetObjectRef(eContextKey_Settings, spObject.Receive()) && spObject)
            spSettings.QueryFrom(spObject.Get());
        DWORD adwVersion[4] = {};
        const DWORD adwKeys[4] = {ZIRA::eSettingKey_VersionMajor, ZIRA::eSettingKey_VersionMinor,
                                  ZIRA::eSettingKey_VersionBuild, ZIRA::eSettingKey_VersionRevision};
        if (spSettings && spSettings->GetDWord(adwKeys[0], &adwVersion[0])) {
            for (size_t i = 1; i < 4; ++i)
                spSettings->GetDWord(adwKeys[i], &adwVersion[i]);
            wchar_t szVersion[64];
            wsprintfW(szVersion, L"%lu.%lu.%lu.%lu", adwVersion[0], adwVersion[1], adwVersion[2], adwVersion[3]);
            product.strVersion = szVersion;
        }
        // A folder longer than kMaxValueChars is dropped, leaving the field empty rather than
        // truncated.
        if (run.pszInstallFolder && wcslen(run.pszInstallFolder) <= kMaxValueChars)
            product.strInstallFolder = run.pszInstallFolder;
        GetCollectionString(pContext, eContextKey_LogFolder, product.strLogFolder);
        product.bUninstall = run.bUninstall;
        product.bReducedUI = run.bReducedUI;
        std::wstring strBuildId;
        GetContextSetting(pContext, ZIRA::eSettingKey_BuildId, strBuildId);

        CAutoLock lock(m_lock);
        m_product = product;
        m_strBuildId = strBuildId;
        // A new pass: its Start tells its own result.
        m_bHasResult = false;
        // Taken under the lock and used after it is released.
        hWnd = m_hNotifyWindow;
        uMessage = m_uNotifyMessage;
        return S_OK;
    });
    // Posted, never sent: the window's thread may be waiting for this one.
    if (hr == S_OK && hWnd)
        PostMessageW(hWnd, uMessage, kNotifyProductId, 0);
    return hr;
}

HRESULT CRefInstallUI::SetProgress(DWORD dwPercent, const wchar_t* pszItem)
{
    HWND hWnd = nullptr;
    UINT uMessage = 0;
    HRESULT hr = ZIRA::GuardAllocation([&]() -> HRESULT {
        CAutoLock lock(m_lock);
        m_bHasProgress = true;
        // The percentage is clamped, so 150 is stored as 100.
        m_dwPercent = dwPercent > 100 ? 100 : dwPercent;
        // A null or overlong item keeps the previous file name. The note is still posted, because
        // the percentage may have changed.
        if (pszItem && wcslen(pszItem) <= kMaxValueChars)
            m_strItem = pszItem;
        hWnd = m_hNotifyWindow;
        uMessage = m_uNotifyMessage;
        return S_OK;
    });
    if (SUCCEEDED(hr) && hWnd)
        PostMessageW(hWnd, uMessage, kNotifyProgress, 0);
    return hr;
}

HRESULT CRefInstallUI::SetResult(HRESULT hrResult)
{
    CAutoLock lock(m_lock);
    m_bHasResult = true;
    m_hrResult = hrResult;
    return S_OK;
}

CRefInstallUI::SProduct CRefInstallUI::GetProduct()
{
    CAutoLock lock(m_lock);
    // Copying the strings can throw; on bad_alloc the caller gets an empty product, as if the
    // engine had not reported yet.
    try {
        return m_product;
    } catch (const std::bad_alloc&) {
        return SProduct();
    }
}

bool CRefInstallUI::GetProgress(DWORD& dwPercent, std::wstring& strItem)
{
    CAutoLock lock(m_lock);
    try {
        strItem = m_strItem;
    } catch (const std::bad_alloc&) {
        // On allocation failure the item is empty, but the percentage and the flag are still
        // returned.
        strItem.clear();
    }
    dwPercent = m_dwPercent;
    return m_bHasProgress;
}

bool CRefInstallUI::GetResult(HRESULT& hrResult)
{
    CAutoLock lock(m_lock);
    hrResult = m_hrResult;
    return m_bHasResult;
}

DWORD CRefInstallUI::GetStartPage(CSmartPtr<IKeyValueCollection>& spPageData)
{
    CAutoLock lock(m_lock);
    spPageData = m_spPageData;
    return m_dwStartPage;
}

void CRefInstallUI::ClearStartPage()
{
    // spOld is declared before the lock, so it is destroyed after the lock, and the old page data
    // is released outside it.
    CSmartPtr<IKeyValueCollection> spOld;
    CAutoLock lock(m_lock);
    m_dwStartPage = 0;
    spOld.Swap(m_spPageData);
}

bool CRefInstallUI::FireEvent(DWORD dwEvent)
{
    // The sink is copied under the lock and called outside it. The copy keeps the sink alive for
    // the call even if it is unregistered at the same time, and the sink may call back without
    // deadlocking.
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
        return m_product.strId;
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
    // A null window stops the notes, which SetInstallContext and SetProgress skip when no window
    // is set.
    m_hNotifyWindow = hWnd;
    m_uNotifyMessage = uMessage;
}
