/*
 * Implements the reference UI's tray object: Show succeeds only when asked to hide, and the event
 * sink and build id are kept under the object's lock.
 */
#include "RefTray.h"

#include <new>
#include "ZIRA_Result.h"
#include "kqTrace.h"

CRefTray* CRefTray::Create()
{
    // Returns null rather than throwing when memory runs out.
    return new (std::nothrow) CRefTray;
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
    if (!bVisible)
        return S_OK;
    return ZIRA::TraceFailure(E_NOTIMPL, L"CRefTray::Show(%d) : the reference UI has no tray (kind %lu)", __LINE__,
                              dwKind);
}

HRESULT CRefTray::RegisterEventSink(ISetupEventSink* pSink, DWORD bRegister)
{
    // Declared before the lock, so the old sink is released only after the lock is dropped.
    CSmartPtr<ISetupEventSink> spOld;
    CAutoLock lock(m_lock);
    spOld.Swap(m_spSink);
    if (bRegister)
        m_spSink = CSmartPtr<ISetupEventSink>(pSink);
    return S_OK;
}

bool CRefTray::SignalOtherInstance(DWORD /*bActivate*/)
{
    return false;
}

HRESULT CRefTray::SetBuildId(const wchar_t* pszBuildId)
{
    return ZIRA::GuardAllocation([&] {
        CAutoLock lock(m_lock);
        // A null build id is stored as an empty string.
        m_strBuildId = pszBuildId ? pszBuildId : L"";
        return S_OK;
    });
}
