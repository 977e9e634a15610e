// The reboot tray: the notification-area icon that offers to restart the machine after an install
// that needs a restart (the cached program started with /TRAYONLY, or this process when that
// start failed). A click shows the reboot page of the UI frame; the restart is chosen there or
// from the tray itself.
//
// Use (main thread): Create on the UI frame, Show; true when the restart was chosen.
//
// Threading: the tray's and the page's events come on the thread that runs Show (the frame's
// page runs inside the click's DisplayFrame); a page event from another thread only closes the
// frame and sets the page event.
#pragma once
#include <windows.h>

#include "SetupModuleInterfaces.h"
#include "kqObjectRoot.h"
#include "kqScopedHandle.h"
#include "kqSmartPtr.h"

class CRebootTray : public CObjectRoot, public ISetupEventSink
{
public:
    static CRebootTray* Create(IInstallUIFrame* pFrame);

    HRESULT QueryInterface(const GUID& riid, void** ppObject) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    // Shows the tray (kind 0) until it is removed; bCacheIncomplete picks the reboot page's kind
    // (5 when the cache holds neither complete.dat nor finalzed.dat, else 2). True when the
    // restart was chosen.
    bool Show(const wchar_t* pszBuildId, bool bCacheIncomplete);

    // Tray events (0 clicked, 1 restart chosen) and page events (5 restart now, others: closed)
    // share the sink; which one comes is known from where the click left off.
    HRESULT OnEvent(DWORD dwEvent) override;

private:
    CRebootTray() = default;
    ~CRebootTray() override = default;

    void OnTrayClick(DWORD dwEvent);
    void OnPageEvent(DWORD dwEvent);

    CSmartPtr<IInstallUIFrame> m_spFrame;
    CSmartPtr<IInstallTray> m_spTray;
    CScopedHandle m_hPageEvent;
    volatile bool m_bRestartChosen = false;
    bool m_bCacheIncomplete = false;
    // True while the reboot page is shown: events then come from the page.
    volatile bool m_bPageShown = false;
};
