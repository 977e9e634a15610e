// The reference engine's own work in Start: the install (or, with /uninstall on the recorded
// command line, the uninstall) of its product through the reference install library
// (ReferenceInstall.h), the cancel from the reference UI, and the manifests the run leaves.
//
// Install: the product archive (install context key 1) is unpacked into the install folder.
// While it runs, the engine is the install UI object's page sink: Cancel in the progress frame
// (page event 1) makes the next progress report fail with HRESULT_FROM_WIN32(ERROR_CANCELLED),
// the install is rolled back and Start returns that result. A reference UI is told the share of
// the product's bytes written and the file being written. A context without a product archive
// (a package that carries none) installs nothing and succeeds.
// Uninstall: removes what the install of this cache recorded; on success it sets results key 3,
// so that the host removes the cache.
//
// Manifests: after a successful install the engine writes the install manifest "Install.mft"
// into the cache; every install and uninstall, successful or not, also appends the same record
// to the output manifest stream (context key 3), which the host keeps in the run's log folder.
// Format: UTF-16 little-endian text (the file starts with a byte-order mark), CR LF lines:
//     [manifest]
//     Operation=install                 or uninstall
//     ProductId=Vantry                  settings key 0
//     Version=6.0.0.94                  settings keys 1 to 4
//     InstallFolder=C:\Program Files (x86)\Vantry   (empty when it could not be settled)
//     CacheFolder=C:\...                context key 100
//     Result=0x00000000
// A value is cut at the first CR or LF, so that a setting cannot add lines of its own.
//
// Threading: called on the host's worker thread (or its main thread in a silent run); the
// cancel arrives on the UI's thread and is only a flag.
#pragma once
#include <windows.h>
#include <string>

#include <string>

#include "ReferenceInstall.h"
#include "SetupModuleInterfaces.h"

// The engine's switches, read at Initialize.
struct SEngineRequest
{
    bool bUninstall = false;
    bool bReducedUI = false;  // /qb, /qr or /passive: told to the reference UI
    bool bSwitchesValid = false;  // the command line parsed (INSTALLDIR well-formed)
};

// Reads INSTALLDIR= and /uninstall from the command line the host recorded in the settings
// copy (settings key 20002). A malformed INSTALLDIR is the logged failure of the library.
HRESULT ReadEngineSwitches(IKeyValueCollection* pContext, SEngineRequest& request);

// The folder the install goes to (INSTALLDIR, else Program Files\<product id>); a failure is
// logged by the install library.
HRESULT GetEngineInstallFolder(IKeyValueCollection* pContext, std::wstring& strFolder);

class CCancelListener;

// The engine's page sink on the install UI for the lifetime of the object (the whole of Start,
// so that a Cancel while the engine still prepares counts too). Without an install UI, or when
// the UI refuses the sink, nothing is ever cancelled.
class CInstallCancel
{
public:
    explicit CInstallCancel(IInstallUI* pInstallUI);
    ~CInstallCancel();
    CInstallCancel(const CInstallCancel&) = delete;
    CInstallCancel& operator=(const CInstallCancel&) = delete;

    bool IsCancelled() const;
    CCancelListener* Listener() const { return m_pListener; }
    // Makes the install wait at that stage while the file exists (the script's HoldAt).
    void HoldAtStage(IInstallProgress::EStage eStage, const std::wstring& strHoldFile) const;
    // Test hold: once the install has written dwPercent of the product, it waits while the
    // file exists, a Cancel included (it counts once the wait ends), so that a test sees the UI
    // in every state. Logs "RefEngine: held at %lu%% (%ls)" when it holds.
    void HoldAt(DWORD dwPercent, const std::wstring& strHoldFile);

private:
    IInstallUI* m_pInstallUI;
    CCancelListener* m_pListener;
    bool m_bRegistered = false;
};

// A failed first install (no complete.dat in the cache yet: the Start of an install, not an
// uninstall, that failed with anything but a restart or the request to restart Start) leaves
// nothing behind: results key 3 is set, so that the host removes the cache, unless the
// results say otherwise already.
void RequestCleanUpAfterFailedFirstInstall(const SEngineRequest& request, IKeyValueCollection* pContext,
                                           IKeyValueCollection* pResults, HRESULT hrStart);

// The install or uninstall. An install that was cancelled before it began returns
// HRESULT_FROM_WIN32(ERROR_CANCELLED) and changes nothing.
HRESULT RunEngineInstall(const SEngineRequest& request, IKeyValueCollection* pContext, const CInstallCancel& cancel,
                         IKeyValueCollection* pResults);
