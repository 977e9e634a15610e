// The tray object of the reference UI: a notification-area icon through the shell
// (Shell_NotifyIconW) owned by a hidden window on the thread that shows it, for the reboot tray
// (kind 0: event 0 when the icon is clicked, 1 when the restart is chosen) and the OEM tray
// (kind 2: event 0 configure, 2 uninstall launched elsewhere, 3 closed elsewhere).
//
// Show(kind, 1, flag) adds the icon, logs "RefUI: tray shown kind %lu" and returns; the host
// runs the thread's message loop. Show(kind, 0, 0), from any thread, removes the icon and ends
// that loop (WM_QUIT to the showing thread). Without a notification area (no "Shell_TrayWnd")
// Show fails.
//
// The instance signal: the tray's window and the frame's window carry the package's build id
// (SetBuildId; the frame's from the install context) as a window property; SignalOtherInstance
// finds such a window of another process and sends it the signal: a tray raises event 0, a frame
// comes to the foreground.
//
// Test script ([ui] of RefUI.ini or REFUI_SCRIPT), acted on once the tray is shown:
//     RebootTray=click|restart|close      OEMTray=configure|uninstall|close|wait
// close removes the reboot tray without a choice; wait (or no key) leaves the tray to the user,
// the signal and the IPC module.
//
// Threading: any thread; the object locks itself. The window lives on the showing thread.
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
    static constexpr wchar_t kszClassName[] = L"RefSetupShellTray";
    // The signal between two instances; wParam: activate. Answered with 1.
    static constexpr UINT kMessageSignal = WM_APP + 20;
    static void UnregisterWindowClass(HINSTANCE hInstance);

    static CRefTray* Create();

    HRESULT QueryInterface(const GUID& riid, void** ppObject) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    HRESULT Show(DWORD dwKind, DWORD bVisible, DWORD dwFlag) override;
    HRESULT RegisterEventSink(ISetupEventSink* pSink, DWORD bRegister) override;
    bool SignalOtherInstance(DWORD bActivate) override;
    HRESULT SetBuildId(const wchar_t* pszBuildId) override;
    HRESULT SilentExtractNotify() override;

private:
    CRefTray() = default;
    ~CRefTray() override;

    static LRESULT CALLBACK WindowProc(HWND hWnd, UINT uMessage, WPARAM wParam, LPARAM lParam);
    LRESULT HandleMessage(HWND hWnd, UINT uMessage, WPARAM wParam, LPARAM lParam);
    void FireEvent(DWORD dwEvent);
    void RemoveOnWindowThread(HWND hWnd);

    CCriticalSection m_lock;
    CSmartPtr<ISetupEventSink> m_spSink;
    std::wstring m_strBuildId;
    HWND m_hWnd = nullptr;
    DWORD m_dwKind = 0;
};

// Marks a window as one that answers the instance signal of the build id (empty: unmarks it).
void MarkSignalWindow(HWND hWnd, const std::wstring& strBuildId);
