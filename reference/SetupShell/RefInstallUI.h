// The install UI object of the reference UI ("SetupShell.dll"): the page the next
// DisplayFrame shows, its data and the page sink, the interactive flag, and the product id the
// engine tells it (IReferenceUIContext). The frame reads this state when it displays a page and
// fires the page's events through it.
//
// Threading: the host and the engine call it from any thread; every operation locks the object.
// Sinks are called outside the lock, so a sink may call back (CloseFrame does).
#pragma once
#include <windows.h>
#include <string>

#include "RefPrivate.h"
#include "SetupModuleInterfaces.h"
#include "kqCriticalSection.h"
#include "kqObjectRoot.h"
#include "kqSmartPtr.h"

class CRefInstallUI : public CObjectRoot, public IInstallUI, public IReferenceUIContext
{
public:
    // wParam of the notify message: what changed.
    static constexpr WPARAM kNotifyProductId = 0;
    static constexpr WPARAM kNotifyProgress = 1;  // lParam: the percentage

    // A new object with one reference, or nullptr.
    static CRefInstallUI* Create();

    HRESULT QueryInterface(const GUID& riid, void** ppObject) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    // IInstallUI
    HRESULT Reserved3() override { return S_OK; }
    HRESULT Reserved4(DWORD_PTR, DWORD_PTR) override { return S_OK; }
    HRESULT Reserved5(DWORD_PTR, DWORD_PTR) override { return S_OK; }
    // Page 0 (the progress frame), eStartPage_Reboot or eStartPage_Media; others E_INVALIDARG.
    HRESULT SetStartPage(DWORD dwPage, IKeyValueCollection* pPageData) override;
    HRESULT Reserved7(DWORD_PTR, DWORD_PTR) override { return S_OK; }
    HRESULT RegisterEventSink(ISetupEventSink* pSink, DWORD bRegister) override;
    HRESULT SetInteractive(DWORD dwInteractive) override;
    bool Reserved10(DWORD_PTR) override { return false; }
    HRESULT Reserved11(DWORD_PTR) override { return S_OK; }

    // IReferenceUIContext: takes the product id (settings key 0) for the frame's title.
    HRESULT SetInstallContext(IKeyValueCollection* pContext) override;
    // Posts the percentage to the frame's window (wParam 1 of the notify message).
    HRESULT SetProgress(DWORD dwPercent) override;

    // For the frame.
    // The page to show and its data (one reference for the caller, or none).
    DWORD GetStartPage(CSmartPtr<IKeyValueCollection>& spPageData);
    // Back to the progress frame; the page data is released.
    void ClearStartPage();
    // Calls the registered sink, if any; false when there is none.
    bool FireEvent(DWORD dwEvent);
    bool IsInteractive();
    // Empty until the engine told it.
    std::wstring GetProductId();
    // The package's build id (settings key 14) from the install context, or empty.
    std::wstring GetBuildId();
    // The window to tell (WM_APP_PRODUCT_ID) when the product id arrives; null when none shows.
    void SetNotifyWindow(HWND hWnd, UINT uMessage);

private:
    CRefInstallUI() = default;
    ~CRefInstallUI() override = default;

    CCriticalSection m_lock;
    DWORD m_dwStartPage = 0;
    CSmartPtr<IKeyValueCollection> m_spPageData;
    CSmartPtr<ISetupEventSink> m_spSink;
    bool m_bInteractive = true;
    std::wstring m_strProductId;
    std::wstring m_strBuildId;
    HWND m_hNotifyWindow = nullptr;
    UINT m_uNotifyMessage = 0;
};
