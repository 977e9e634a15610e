// The reference install engine of "SetupCore.dll": the engine manager object that the
// bootstrapper creates through the module's "GetFactory".
//
// Without a script every operation succeeds and Start does the engine's own work: it installs
// the product archive that the host hands on in the install context, or uninstalls with
// /uninstall (RefEngineInstall.h; Initialize reads INSTALLDIR= and /uninstall from the recorded
// command line and fails on a malformed INSTALLDIR). With a script (RefEngineScript.h) each
// operation returns what the script says, so tests can make the engine behave like any engine
// the bootstrapper must handle; a Start step of 0 (also a script without a Start key) does the
// real work first and returns its failure, any other step installs nothing.
//
// Trace lines, through the host's log once the host linked the module's trace object:
//     "RefEngine: Initialize(mode=%lu) -> 0x%08x", "RefEngine: SetOEMUI",
//     "RefEngine: ProcessCommandLineSwitches -> 0x%08x (tray %d)", "RefEngine: Start -> 0x%08x",
//     "RefEngine: context %lu = %s" for the context keys 0, 100 to 107, 200 and 201, at
//     Initialize and again at SetOEMUI.
//
// The frame and install UI object are kept from Initialize (or SetOEMUI) to the end of Start
// only: they live in the UI module, which the host may unload before it releases the engine.
//
// Threading: the host calls one operation at a time from its worker thread; the object still
// locks its state, and never while Start waits for a hold file.
#pragma once
#include <windows.h>

#include "RefEngineInstall.h"
#include "RefEngineScript.h"
#include "SetupModuleInterfaces.h"
#include "kqCriticalSection.h"
#include "kqObjectRoot.h"
#include "kqSmartPtr.h"

class CRefEngine : public CObjectRoot, public IEngineManager
{
public:
    // The creator the module's factory uses: a new engine with one reference, or nullptr.
    static IObjectBase* Create();

    HRESULT QueryInterface(const GUID& riid, void** ppObject) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    HRESULT Initialize(DWORD dwMode, IKeyValueCollection* pContext, IInstallUIFrame* pFrame,
                       IInstallUI* pInstallUI) override;
    HRESULT Reserved4() override { return S_OK; }
    HRESULT Start(IKeyValueCollection* pResults) override;
    HRESULT Reserved6() override { return S_OK; }
    HRESULT Reserved7() override { return S_OK; }
    HRESULT Reserved8() override { return S_OK; }
    HRESULT ProcessCommandLineSwitches(bool* pbTrayMode) override;
    HRESULT SetOEMUI(IInstallUIFrame* pFrame, IInstallUI* pInstallUI) override;

private:
    CRefEngine() = default;
    ~CRefEngine() override = default;

    // Reads the script and, when there is one, counts the call and gives its step. False when
    // there is no script: the operation then does its real work.
    bool TakeScriptedStep(EEngineOperation eOperation, CEngineStep& step, CEngineScript& script);
    // The results that the script names for Start (Result0, 1, 3, 4).
    HRESULT ApplyScriptedResults(const CEngineScript& script, IKeyValueCollection* pResults);
    // Waits while the script's hold file exists.
    static void WaitWhileHoldFileExists(const CEngineScript& script);
    // The engine's real work for Start, without a script.
    HRESULT RunInstall(IKeyValueCollection* pResults, const CInstallCancel& cancel);
    // Keeps the UI and tells a reference UI the install context.
    void TakeUI(IInstallUIFrame* pFrame, IInstallUI* pInstallUI);
    // Lets go of the UI objects at the end of a pass (and after a failed Initialize).
    void ReleaseUI();
    void TraceContext();

    CCriticalSection m_lock;
    CSmartPtr<IKeyValueCollection> m_spContext;
    CSmartPtr<IInstallUIFrame> m_spFrame;
    CSmartPtr<IInstallUI> m_spInstallUI;
    CEngineCallCounts m_callCounts;
    SEngineRequest m_request;
};

// Ends the process with an access violation, as a broken engine would.
[[noreturn]] void FaultWithAccessViolation();
