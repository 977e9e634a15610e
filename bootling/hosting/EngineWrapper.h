// Owns the install engine module ("SetupCore.dll" in the install cache) and its engine manager
// object for the install manager, links the module's trace output to the program's log, and
// forwards the engine's operations (SetupModuleInterfaces.h).
//
// Use: SetInstallCache(cache) once, then Load(cache); Initialize (or SetOEMUI on a second
// pass), ProcessCommandLineSwitches, Start; Unload or destruction. Load refuses a module
// outside the install cache.
//
// Threading: any thread. The wrapper lock guards the engine object pointer and the trace link
// only; each forwarded operation runs outside it on a reference of its own (and a load
// reference of the module of its own), so a long Start does not block the other operations
// and an Unload on another thread cannot free the code under a call in progress.
#pragma once
#include <windows.h>

#include <memory>

#include "SetupModuleInterfaces.h"
#include "kqCriticalSection.h"
#include "kqDebugOutputLink.h"
#include "kqModuleLoader.h"
#include "kqSmartPtr.h"

class CEngineWrapper : public CFolderModuleLoader
{
public:
    // The first Load that created the object; 1 from a Load on a wrapper whose object exists.
    static constexpr HRESULT kAlreadyLoaded = 1;

    CEngineWrapper() = default;
    ~CEngineWrapper() override;

    // The folder tree the engine module must lie in: the install cache. False for a path that
    // is not a full path.
    bool SetInstallCache(const wchar_t* pszCacheFolder);

    // Loads pszFolder\SetupCore.dll, links its trace output ("GetDebugOutput2") and creates the
    // engine manager: 0. With the object there already: renews the trace link, returns 1.
    // 0x8000FFFF when the module cannot be loaded (also outside the install cache) or the
    // object cannot be created (the module then stays loaded); 0x8007000E without memory.
    HRESULT Load(const wchar_t* pszFolder);

    // The engine's operations; each returns the engine's result, or 0x80004003 before Load.
    HRESULT Initialize(DWORD dwMode, IKeyValueCollection* pContext, IInstallUIFrame* pFrame, IInstallUI* pInstallUI);
    HRESULT Start(IKeyValueCollection* pResults);
    HRESULT ProcessCommandLineSwitches(bool* pbTrayMode);
    HRESULT SetOEMUI(IInstallUIFrame* pFrame, IInstallUI* pInstallUI);

    // Destroys the trace link, releases the engine object and frees the module.
    void Unload();

private:
    // The engine object and a load reference of its module, for one call outside the lock;
    // false before Load.
    bool TakeEngine(CSmartPtr<IEngineManager>& spEngine, CModuleHandle& modulePin);
    // Replaces the trace link with one to the module's current trace object. Under the lock.
    void RenewTraceLink();

    CCriticalSection m_Lock;
    std::unique_ptr<CDebugOutputLink> m_spTraceLink;
    CSmartPtr<IEngineManager> m_spEngine;
};
