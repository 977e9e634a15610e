// Owns the install UI module ("SetupShell.dll" in the install cache) and its UI frame object
// for the install manager, links the module's trace output to the program's log, and forwards
// the frame's DisplayFrame and CloseFrame (SetupModuleInterfaces.h).
//
// Use: SetInstallCache(cache) once, then Load(cache) (which also initialises the frame);
// GetFrame for the frame's other operations; DisplayFrame on the main thread, CloseFrame from
// any thread; Unload or destruction. Load refuses a module outside the install cache.
//
// Threading: any thread. The wrapper lock guards the frame pointer and the trace link only;
// DisplayFrame and CloseFrame run outside it, each on a reference of its own (and a load
// reference of the module of its own), so CloseFrame from the worker thread reaches the frame
// while the main thread is inside DisplayFrame.
#pragma once
#include <windows.h>

#include <memory>

#include "SetupModuleInterfaces.h"
#include "kqCriticalSection.h"
#include "kqDebugOutputLink.h"
#include "kqModuleLoader.h"
#include "kqSmartPtr.h"

class CInstallUIWrapper : public CFolderModuleLoader
{
public:
    // Load on a wrapper whose frame exists already.
    static constexpr HRESULT kAlreadyLoaded = 1;

    CInstallUIWrapper() = default;
    ~CInstallUIWrapper() override;

    // The folder tree the UI module must lie in: the install cache. False for a path that is
    // not a full path.
    bool SetInstallCache(const wchar_t* pszCacheFolder);

    // Loads pszFolder\SetupShell.dll, links its trace output ("GetDebugOutput"), creates and
    // initialises the frame: 0; 1 when the frame exists already. A module that cannot be loaded:
    // 0x80070002 ("Finish: Load InstallUI (ERROR_FILE_NOT_FOUND)"); refused (outside the cache,
    // no full path, missing exports): 0x8000FFFF. No frame object: 0x8000FFFF; the frame's
    // Initialize failing: its result (0x80004005: the language resources are missing). Every
    // failure after the module was loaded unloads it again.
    HRESULT Load(const wchar_t* pszFolder);

    // The frame's operations outside the lock; 0x80004003 before Load.
    HRESULT DisplayFrame();
    HRESULT CloseFrame();
    // The frame with one added reference: 0; 0x80004003 before Load.
    HRESULT GetFrame(IInstallUIFrame** ppFrame);
    // Whether a frame is loaded; asks without logging (a run without UI never loads one).
    bool HasFrame();

    // Destroys the trace link, releases the frame and frees the module.
    void Unload();

private:
    bool TakeFrame(CSmartPtr<IInstallUIFrame>& spFrame, CModuleHandle& modulePin);
    // Unload with the lock held.
    void UnloadLocked();

    CCriticalSection m_Lock;
    std::unique_ptr<CDebugOutputLink> m_spTraceLink;
    CSmartPtr<IInstallUIFrame> m_spFrame;
};
