// The OEM tray: the notification-area icon that stays after the first phase of a two-phase
// package and starts the configuration phase when the user clicks it or another process asks
// for it through the IPC module ("kqIPC.dll"; its channel is the package's build id).
//
// Use (main thread): Create on the UI frame; StartIPCServer (optional: without IPC the tray
// still works by hand); Show, which returns when the tray is gone; read the flags; Close.
// SignalServer is the sending side, for a FORCECONFIG run.
//
// The IPC module is loaded only from the folder given, which the caller makes the install
// cache; a module outside it is refused by the loader.
//
// Threading: Show and its message loop run on the calling thread; tray events come on that
// thread, IPC commands on the IPC module's thread (they only signal the tray or raise the
// configure event). The flags are written by the sinks and read after Show returned.
#pragma once
#include <windows.h>

#include <memory>

#include "SetupModuleInterfaces.h"
#include "kqCriticalSection.h"
#include "kqDebugOutputLink.h"
#include "kqIPCInterfaces.h"
#include "kqModuleLoader.h"
#include "kqObjectRoot.h"
#include "kqSmartPtr.h"

class COEMTray : public CObjectRoot, public ISetupEventSink, public IIPCCommandSink
{
public:
    // A tray on the frame (one reference kept); nullptr without memory.
    static COEMTray* Create(IInstallUIFrame* pFrame);

    HRESULT QueryInterface(const GUID& riid, void** ppObject) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    // Sends COMMAND (SILENTCFG when bSilent) to the tray of the build id: true only when a tray
    // received it. Loads and unloads the IPC module from pszFolder.
    static bool SignalServer(const wchar_t* pszFolder, const wchar_t* pszBuildId, bool bSilent);
    // Loads the IPC module from pszFolder and listens on the build id's channel: false when the
    // module is missing or refused, or the channel cannot be made (another process has it).
    bool StartIPCServer(const wchar_t* pszFolder, const wchar_t* pszBuildId);
    // Shows the tray (kind 2, asking the user unless bAsk is false) and runs the message loop
    // until it is removed. False when the tray cannot be shown.
    bool Show(IInstallUIFrame* pFrame, const wchar_t* pszBuildId, bool bAsk);
    // Stops the IPC server and unloads the IPC module; breaks the server's reference to this sink.
    void Close();

    // Tray events (ISetupEventSink): 0 configure, 2 uninstall launched elsewhere, 3 closed
    // elsewhere.
    HRESULT OnEvent(DWORD dwEvent) override;
    // IPC commands (IIPCCommandSink), on the IPC module's thread.
    HRESULT OnCommand(const GUID& command, DWORD dwArg1, DWORD dwArg2) override;

    bool ConfigureRequested() const { return m_bConfigureRequested; }
    bool UninstallLaunchedElsewhere() const { return m_bUninstallElsewhere; }
    bool ClosedElsewhere() const { return m_bClosedElsewhere; }
    bool SilentConfiguration() const { return m_bSilentConfiguration; }

private:
    COEMTray() = default;
    ~COEMTray() override;

    // Loads the IPC module from the folder into the loader and creates its library object.
    static HRESULT LoadIPCModule(const wchar_t* pszFolder, CFolderModuleLoader& module,
                                 std::unique_ptr<CDebugOutputLink>& spTraceLink,
                                 const wchar_t* pszCaller);
    CSmartPtr<IInstallTray> Tray();

    CCriticalSection m_lock;
    CSmartPtr<IInstallUIFrame> m_spFrame;
    CSmartPtr<IInstallTray> m_spTray;
    // Declared before the module's objects, so that they go before the module is freed.
    CFolderModuleLoader m_IPCModule;
    std::unique_ptr<CDebugOutputLink> m_spTraceLink;
    CSmartPtr<IIPCLibrary> m_spIPCLibrary;
    CSmartPtr<IIPCServer> m_spServer;
    volatile bool m_bConfigureRequested = false;
    volatile bool m_bUninstallElsewhere = false;
    volatile bool m_bClosedElsewhere = false;
    volatile bool m_bSilentConfiguration = false;
    // Set by the first tray event: the tray is going, commands are no longer taken.
    volatile bool m_bTrayDone = false;
};

// Runs the thread's message loop until WM_QUIT.
void RunTrayMessageLoop();
