// The tray object of the reference UI. The reference UI has no notification-area icon yet:
// Show refuses with E_NOTIMPL (the host then falls back as for a failed tray), and no other
// instance is ever signalled, so every start of a package runs on its own.
// Threading: any thread; the object locks itself.
#pragma once
#include <windows.h>
#include <string>

#include "SetupModuleInterfaces.h"
#include "kqCriticalSection.h"
#include "kqObjectRoot.h"
#include "kqSmartPtr.h"

class CRefTray : public CObjectRoot, public IInstallTray
{
public:
    static CRefTray* Create();

    HRESULT QueryInterface(const GUID& riid, void** ppObject) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    HRESULT Show(DWORD dwKind, DWORD bVisible, DWORD dwFlag) override;
    HRESULT RegisterEventSink(ISetupEventSink* pSink, DWORD bRegister) override;
    bool SignalOtherInstance(DWORD bActivate) override;
    HRESULT SetBuildId(const wchar_t* pszBuildId) override;
    HRESULT SilentExtractNotify() override { return S_OK; }

private:
    CRefTray() = default;
    ~CRefTray() override = default;

    CCriticalSection m_lock;
    CSmartPtr<ISetupEventSink> m_spSink;
    std::wstring m_strBuildId;
};
