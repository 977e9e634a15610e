// The install UI frame of the reference UI ("SetupShell.dll"), created through the module's
// "GetFactory". It also answers the configuration-phase interface, whose install UI object is
// the frame's own.
//
// Initialize locates SetupShell.loc in the language folders below the module's folder (the
// library's resource module locator: the user's and the system's UI language, then
// fallback.dat) and loads the frame's texts from it; without one it fails with 0x80004005
// (kFrameResult_NoLanguage), which makes the host repair fallback.dat and load again.
//
// DisplayFrame shows the progress window (RefFrameWindow.h: "<product name> Setup", the
// version, the install folder, the percentage and the file being written, Cancel) and runs its
// message loop on the calling thread until CloseFrame (from any thread) or a finished page ends
// it; in a full-UI run a CloseFrame after the engine told its result shows the end page first,
// which waits for the user (or the [ui] script's EndPage=close). A CloseFrame
// that comes while no window shows is kept and ends the next DisplayFrame at once: the host's
// worker may finish before the main thread displays the frame. The product comes from the
// engine (IReferenceUIContext); until it does, the product id from the cache layout
// (...\<product id>\<a.b.c.d>\SetupShell.dll), else the title is "Setup".
//
// Pages: the install UI object's start page (9 reboot, 10 media) is shown by the next
// DisplayFrame, which logs "RefUI: page %lu"; the [ui] script (RefUI.ini) answers it for
// tests, and a run made non-interactive (SetInteractive(0)) cancels it.
//
// Threading: the host's main thread calls Initialize and DisplayFrame; CloseFrame and
// IsDisplayed may come from any thread. The frame locks its state.
#pragma once
#include <windows.h>
#include <string>

#include "RefFrameWindow.h"
#include "RefInstallUI.h"
#include "RefTray.h"
#include "SetupModuleInterfaces.h"
#include "kqCriticalSection.h"
#include "kqObjectRoot.h"
#include "kqSmartPtr.h"

class CRefFrame : public CObjectRoot, public IConfigurationUIFrame
{
public:
    static IObjectBase* Create();

    HRESULT QueryInterface(const GUID& riid, void** ppObject) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    HRESULT Initialize() override;
    HRESULT DisplayFrame() override;
    HRESULT CloseFrame() override;
    HRESULT GetInstallUI(IInstallUI** ppInstallUI) override;
    HRESULT GetInstallTray(IInstallTray** ppTray) override;
    HRESULT Reserved8() override { return S_OK; }
    bool IsDisplayed() override;
    HRESULT Reserved10() override { return S_OK; }
    HRESULT GetConfigurationUI(IInstallUI** ppInstallUI, DWORD dwFlags) override;

private:
    CRefFrame() = default;
    ~CRefFrame() override = default;

    HRESULT LoadTexts(const std::wstring& strLocPath);
    // The product id the cache's folder layout gives, or empty.
    static std::wstring ProductIdFromLayout(const std::wstring& strFolder);

    CCriticalSection m_lock;
    bool m_bInitialized = false;
    CFrameTexts m_texts;
    std::wstring m_strFallbackProductId;
    CSmartPtr<CRefInstallUI> m_spInstallUI;
    CSmartPtr<CRefTray> m_spTray;
    HWND m_hDisplayedWindow = nullptr;
    bool m_bDisplaying = false;
    bool m_bClosePending = false;
};
