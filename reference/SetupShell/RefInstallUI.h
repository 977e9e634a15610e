// The install UI object of the reference UI ("SetupShell.dll"): the page the next
// DisplayFrame shows, its data and the page sink, the interactive flag, and what the engine
// tells it (IReferenceUIContext): the product's id, name, version and install folder, the
// run's log folder and switches, the progress (percent and file) and Start's result. The frame
// reads this state when it displays a page or is told of a change, and fires the page's events
// through it.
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
    static constexpr WPARAM kNotifyProductId = 0;  // the install context arrived
    static constexpr WPARAM kNotifyProgress = 1;   // GetProgress has news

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

    // IReferenceUIContext
    HRESULT SetInstallContext(IKeyValueCollection* pContext, const SReferenceRun& run) override;
    // Stores the progress and posts a note (wParam kNotifyProgress) to the frame's window.
    HRESULT SetProgress(DWORD dwPercent, const wchar_t* pszItem) override;
    HRESULT SetResult(HRESULT hrResult) override;

    // For the frame.
    // The page to show and its data (one reference for the caller, or none).
    DWORD GetStartPage(CSmartPtr<IKeyValueCollection>& spPageData);
    // Back to the progress frame; the page data is released.
    void ClearStartPage();
    // Calls the registered sink, if any; false when there is none.
    bool FireEvent(DWORD dwEvent);
    bool IsInteractive();
    // What the engine told; empty (false, 0) until it did.
    struct SProduct
    {
        std::wstring strId;
        std::wstring strName;     // settings key 7, else the id
        std::wstring strVersion;  // "a.b.c.d" of settings keys 1 to 4, empty without key 1
        std::wstring strInstallFolder;
        std::wstring strLogFolder;
        bool bUninstall = false;
        bool bReducedUI = false;
    };
    SProduct GetProduct();
    std::wstring GetProductId();
    // False until the first report; pstrItem empty until a file is named.
    bool GetProgress(DWORD& dwPercent, std::wstring& strItem);
    // False until the engine's Start told its result.
    bool GetResult(HRESULT& hrResult);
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
    SProduct m_product;
    std::wstring m_strBuildId;
    bool m_bHasProgress = false;
    DWORD m_dwPercent = 0;
    std::wstring m_strItem;
    bool m_bHasResult = false;
    HRESULT m_hrResult = S_OK;
    HWND m_hNotifyWindow = nullptr;
    UINT m_uNotifyMessage = 0;
};
