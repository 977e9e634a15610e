// The install run of CInstallManager: the layout extraction and the engine launch (on the
// worker thread, or on the main thread in a silent run), the passes with their one
// re-extraction, the NOREBOOT rule and the end of the run that turns the engine's results into
// the process result.
//
// Threading: in a run with a UI frame the main thread sits in DisplayFrame while the worker runs
// Run(); the worker closes the frame at its end. The main thread sets m_bAbortRun only while no
// worker runs or right before it waits for it, and reads InstallResult and m_bRetryAllowed only
// after Wait returned: the thread start and the wait order every access, no lock is needed.
#include "InstallManager.h"

#include <new>

#include "InstallUnpacker.h"
#include "SetupModuleInterfaces.h"
#include "SilentUIDocument.h"
#include "RunCodes.h"
#include "UnpackerArchive.h"
#include "ZIRA_Registry.h"
#include "ZIRA_Result.h"
#include "ZIRA_SystemCalls.h"
#include "ZIRA_Utils.h"
#include "kqIsolation.h"
#include "kqPathUtils.h"
#include "kqRegistryKey.h"
#include "kqSingleInstance.h"
#include "kqSystemInfo.h"
#include "kqTrace.h"
#include "kqQelKeyValueCollectionImpl.h"

namespace {

// The lines of this source.
constexpr wchar_t kRunExtractLayoutFailed[] = L"CInstallManager::Run(1697) : ExtractLayout failed (0x%08x)";
constexpr wchar_t kExtractLayoutLoadCurrentManifestFailed[] =
    L"CInstallManager::ExtractLayout(1723) : LoadCurrentManifest failed";
constexpr wchar_t kStartExtractingLayout[] = L"Start: Extracting Layout";
constexpr wchar_t kExtractLayoutMissingStreamKVC[] = L"CInstallManager::ExtractLayout(1735) : missing stream KVC";
constexpr wchar_t kExtractLayoutInitializeFailed[] =
    L"CInstallManager::ExtractLayout(1744) : Initialize failed (0x%08x)";
constexpr wchar_t kExtractLayoutNoArchiveInStream[] = L"CInstallManager::ExtractLayout(1752) : no archive in stream";
constexpr wchar_t kExtractLayoutOpenFailed[] = L"CInstallManager::ExtractLayout(1761) : Open failed (0x%08x)";
constexpr wchar_t kExtractLayoutExtractFolderFailed[] =
    L"CInstallManager::ExtractLayout(1769) : ExtractFolder failed (0x%08x)";
constexpr wchar_t kFinishedExtractingLayout[] = L"Finished: Extracting Layout (%s";
constexpr wchar_t kCopyBaseFiles[] = L"CopyBaseFiles: %s";
constexpr wchar_t kExtractLayoutFailedToWriteLayout[] =
    L"CInstallManager::ExtractLayout(1789) : failed to write layout.dat";
constexpr wchar_t kExtractLayoutLoadCurrentManifestFailed2[] =
    L"CInstallManager::ExtractLayout(1799) : LoadCurrentManifest failed";
constexpr wchar_t kLaunchEngineFailedToLoadEngine[] =
    L"CInstallManager::LaunchEngine(1813) : failed to load engine: 0x%08x";
constexpr wchar_t kLaunchEngineFailedToCreateSilent[] =
    L"CInstallManager::LaunchEngine(1836) : Failed to create silent document: out of memory";
constexpr wchar_t kSilentUIObjectCreated[] = L"Silent UI object created.";
constexpr wchar_t kLaunchEngineFailedToGetInstall[] =
    L"CInstallManager::LaunchEngine(1859) : Failed to get Install UI pointer";
constexpr wchar_t kFullUIObjectCreated[] = L"Full UI object created.";
constexpr wchar_t kLaunchEngineFailedToInitializeEngine[] =
    L"CInstallManager::LaunchEngine(1898) : failed to initialize engine: 0x%08x";
constexpr wchar_t kLaunchEngineProcessCommandLineSwitchesFailed[] =
    L"CInstallManager::LaunchEngine(1918) : ProcessCommandLineSwitches failed: (0x%08x)";
constexpr wchar_t kLaunchEngineEngineFailed[] = L"CInstallManager::LaunchEngine(1963) : engine failed: 0x%08x";
constexpr wchar_t kStartContainsPackage[] = L"Start: Contains Package";
constexpr wchar_t kFinishedContainsPackage[] = L"Finished: Contains Package";
constexpr wchar_t kStartExtractPackage[] = L"Start: Extract Package";
constexpr wchar_t kFinishedExtractPackage[] = L"Finished: Extract Package: 0x%08x";
constexpr wchar_t kNoRebootFlagFoundDo[] = L"no reboot flag found, do not force reboot";
constexpr wchar_t kNoRebootFlagNOTFound[] = L"no reboot flag NOT found, force reboot";
constexpr wchar_t kInitializeCreateUIFrameFailed[] =
    L"CInstallManager::Initialize(447) : CreateUIFrame failed (0x%08x)";
constexpr wchar_t kInitializeCreateUIFrameFailed2[] =
    L"CInstallManager::Initialize(516) : CreateUIFrame failed (0x%08x)";
constexpr wchar_t kInitializeGetFrameFailed[] = L"CInstallManager::Initialize(542) : GetFrame failed (0x%08x)";
constexpr wchar_t kInitializeCreateThreadFailed[] = L"CInstallManager::Initialize(571) : Create thread failed";
constexpr wchar_t kInitializeGetInstallUIFailed[] =
    L"CInstallManager::Initialize(580) : GetInstallUI failed (0x%08x)";
constexpr wchar_t kInitializeFailedToShowOEM[] = L"CInstallManager::Initialize(642) : failed to show OEM tray: 0x%08x";
constexpr wchar_t kEngineReturnedXXReboot[] = L"engine returned: 0x%08x (reboot: %d)";
constexpr wchar_t kLoadCurrentManifestMissingStream[] = L"CInstallManager::LoadCurrentManifest(1618) : missing stream";
constexpr wchar_t kLoadCurrentManifestFailedToGetManifest[] =
    L"CInstallManager::LoadCurrentManifest(1627) : failed to get manifest path";
constexpr wchar_t kLaunching[] = L"Launching: %s %s";
constexpr wchar_t kInitializeFailedToLaunchIn[] =
    L"CInstallManager::Initialize(750) : failed to launch \"%s\" in tray mode (%lu), use this process for tray mode";

using RunCode::kRestartInitiated;
using RunCode::kRestartRequired;
// Subkey under the silo's registry root where StoreReturnCode writes the value named below.
constexpr wchar_t kReturnCodeKey[] = L"ZIRA\\ReturnCode";
constexpr wchar_t kReturnCodeValue[] = L"ReturnCode";
// Write access for the return-code keys (KEY_WRITE | KEY_QUERY_VALUE is not needed).
constexpr REGSAM kReturnCodeAccess = 0x20006;

// Patch mode 1 and 2 select the two patch-failure engine modes. Any other value, 0 included,
// selects install, the only mode in which LaunchEngine processes command-line switches.
DWORD EngineModeOf(DWORD dwPatchMode)
{
    switch (dwPatchMode) {
    case 1: return eEngineMode_PatchFailure1;
    case 2: return eEngineMode_PatchFailure2;
    default: return eEngineMode_Install;
    }
}

}  // namespace

// Leaves its outcome in InstallResult, and the return value is always 0. A failed extraction skips
// the engine, so InstallResult then holds the extraction's HRESULT.
DWORD CInstallManager::Run()
{
    InstallResult = ExtractLayout();
    if (FAILED(InstallResult)) {
        TraceError(kRunExtractLayoutFailed, InstallResult);
    } else {
        // The main thread is not displaying the frame: leave it alone.
        if (m_bAbortRun)
            return 0;
        LaunchEngine();
    }
    // A silent run has no frame to close; asking would only log that none was loaded.
    if (m_UIWrapper.HasFrame())
        m_UIWrapper.CloseFrame();
    return 0;
}

// Works one of two ways. With a layout already present, only the manifest path is set. Otherwise
// the layout archive from the context is extracted into the cache folder, the base cache may be
// copied in, the marker is written, the archive stream is dropped and the manifest path is set.
HRESULT CInstallManager::ExtractLayout()
{
    if (m_Cache.HasLayout()) {
        // An earlier run laid out the install files: only the manifest path is needed again.
        if (!LoadCurrentManifest() && !ZIRA::CUtils::IsRebootRequired()) {
            TraceError(kExtractLayoutLoadCurrentManifestFailed);
            return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        }
        return S_OK;
    }

    TraceInformation(kStartExtractingLayout);
    ZIRA_RETURN_IF(!m_spContext, E_INVALIDARG, kExtractLayoutMissingStreamKVC);

    CUnpackerArchive archive;
    ZIRA_RETURN_IF_FAILED(archive.Initialize(), kExtractLayoutInitializeFailed,
                          hrFailed);

    CSmartPtr<IObjectBase> spObject;
    CSmartPtr<IByteStream> spStream;
    // The archive object must be in the context and expose IByteStream; lacking either gives
    // E_INVALIDARG.
    if (m_spContext->GetObjectRef(eContextKey_LayoutArchive, spObject.Receive()) && spObject)
        spStream.QueryFrom(spObject.Get());
    ZIRA_RETURN_IF(!spStream, E_INVALIDARG, kExtractLayoutNoArchiveInStream);

    // The archive is opened from the stream's start, and a refused seek gives E_FAIL.
    HRESULT hr = spStream->SetPosition(0) ? archive->Open(spStream.Get()) : E_FAIL;
    ZIRA_RETURN_IF(FAILED(hr), hr, kExtractLayoutOpenFailed, hr);

    ZIRA_RETURN_IF_FAILED(archive->ExtractFolder(m_Cache.Folder().c_str()),
                          kExtractLayoutExtractFolderFailed, hrFailed);
    TraceInformation(kFinishedExtractingLayout, m_Cache.Folder().c_str());

    const wchar_t* pszBaseCache = m_Options.CopyBaseCache();
    // Needs both the package setting and a non-empty option; the copy's outcome does not change
    // the return value.
    if (ReadSettingFlag(ZIRA::eSettingKey_AllowCopyBaseCache) && pszBaseCache && *pszBaseCache) {
        TraceInformation(kCopyBaseFiles, pszBaseCache);
        ZIRA::CUtils::CopyFiles(pszBaseCache, m_Cache.Folder().c_str());
    }

    // The marker is written only after extraction and the copy; any earlier failure returns before
    // it.
    ZIRA_RETURN_IF(!WriteLayoutMarker(), E_FAIL, kExtractLayoutFailedToWriteLayout);
    // The archive stream holds the package file open; it is not needed any more.
    m_spContext->Remove(eContextKey_LayoutArchive);
    ZIRA_RETURN_IF(!LoadCurrentManifest(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
                   kExtractLayoutLoadCurrentManifestFailed2);
    return S_OK;
}

// Sets InstallResult for Run and RunInstall and decides m_bRetryAllowed. It is true only when the
// engine fails to load, fails to initialize with kEngineResult_ReExtract, or restarts without a
// manifest.
void CInstallManager::LaunchEngine()
{
    // Reset on each pass so that an allowance from an earlier pass cannot trigger a re-extraction.
    m_bRetryAllowed = false;
    // The engine is loaded from the install cache and from nowhere else.
    if (!m_EngineWrapper.SetInstallCache(m_Cache.Folder().c_str()))
        InstallResult = E_UNEXPECTED;
    else
        InstallResult = m_EngineWrapper.Load(m_Cache.Folder().c_str());
    if (FAILED(InstallResult)) {
        m_bRetryAllowed = true;
        TraceError(kLaunchEngineFailedToLoadEngine, InstallResult);
        return;
    }
    // Kept apart because InstallResult is reused. A load result of 1 (S_FALSE) marks an engine
    // still loaded from an earlier pass.
    const HRESULT hrLoad = InstallResult;

    CSmartPtr<IInstallUIFrame> spFrame;
    if (m_UIWrapper.HasFrame())
        m_UIWrapper.GetFrame(spFrame.Receive());
    const bool bHideConfiguration = ReadSettingFlag(ZIRA::eSettingKey_HideConfigurationUI);

    CSmartPtr<IInstallUI> spInstallUI;
    // The silent document is used for a silent run without show-errors, or when a pending
    // configuration is to stay hidden.
    const bool bSilentDocument = (m_Options.IsSilent() && !ShowErrorsEnabled()) || (bHideConfiguration && IsPendingConfiguration());
    if (bSilentDocument) {
        const HRESULT hrDocument = CSilentUIDocument::Create(spInstallUI.Receive());
        // Returning here leaves InstallResult at the load's success code, so the pass does not
        // read as failed.
        if (FAILED(hrDocument) || !spInstallUI) {
            TraceError(kLaunchEngineFailedToCreateSilent);
            return;
        }
        TraceInformation(kSilentUIObjectCreated);
    } else {
        if (spFrame)
            spFrame->GetInstallUI(spInstallUI.Receive());
        if (!spInstallUI) {
            TraceError(kLaunchEngineFailedToGetInstall);
            return;
        }
        TraceInformation(kFullUIObjectCreated);
    }
    // The silent document stands for no frame at all.
    IInstallUIFrame* pFrameForEngine = bSilentDocument ? nullptr : spFrame.Get();

    const DWORD dwMode = EngineModeOf(m_dwPatchMode);
    // Created once and kept across passes, so RemoveCache and other results set in an earlier pass
    // are still seen by EndRun.
    if (!m_spResults) {
        m_spResults = NewKeyValueCollection();
        if (!m_spResults) {
            InstallResult = E_OUTOFMEMORY;
            return;
        }
    }

    if (hrLoad == 1) {
        // The engine object lives on from an earlier pass: it only gets the new UI.
        m_EngineWrapper.SetOEMUI(pFrameForEngine, spInstallUI.Get());
    } else {
        InstallResult = m_EngineWrapper.Initialize(dwMode, m_spContext.Get(), pFrameForEngine, spInstallUI.Get());
        if (FAILED(InstallResult)) {
            // An untrusted engine in a cache that needs extraction marks the cache for removal,
            // which EndRun carries out.
            if (InstallResult == kEngineResult_NotTrusted && NeedsExtraction())
                m_spResults->SetBool(eResultKey_RemoveCache, true);
            TraceError(kLaunchEngineFailedToInitializeEngine, InstallResult);
            if (InstallResult == kEngineResult_ReExtract)
                m_bRetryAllowed = true;
            return;
        }
    }

    // Skipped in the patch-failure modes and whenever InitializeCacheFolder set
    // m_bSkipEngineSwitches.
    if (dwMode == eEngineMode_Install && !m_bSkipEngineSwitches) {
        bool bTrayMode = false;
        InstallResult = m_EngineWrapper.ProcessCommandLineSwitches(&bTrayMode);
        if (FAILED(InstallResult)) {
            TraceError(kLaunchEngineProcessCommandLineSwitchesFailed,
                       InstallResult);
            return;
        }
        if (bTrayMode) {
            // Ends the pass. RunInstall sees kEngineResult_TrayMode, shows the OEM tray and runs
            // another pass unless told to exit after it.
            InstallResult = kEngineResult_TrayMode;
            return;
        }
    }

    InstallResult = m_EngineWrapper.Start(m_spResults.Get());
    // A restart request reloads the manifest and starts once more. The second Start's result is
    // final, even if it asks to restart again.
    if (InstallResult == kEngineResult_Restart) {
        if (!LoadCurrentManifest()) {
            m_bRetryAllowed = true;
            InstallResult = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
            return;
        }
        InstallResult = m_EngineWrapper.Start(m_spResults.Get());
    }

    // Stored after the restart handling, so the registry gets this pass's final result.
    if (ReadSettingFlag(ZIRA::eSettingKey_StoreEngineResult))
        StoreReturnCode(InstallResult);

    // The two restart codes are expected results, not engine failures.
    if (FAILED(InstallResult) && InstallResult != kRestartRequired && InstallResult != kRestartInitiated)
        TraceError(kLaunchEngineEngineFailed, InstallResult);
}

// Writes hrResult's bits unchanged as a DWORD, e.g. E_FAIL as 0x80004005, under the silo root's
// ReturnCode key. Each step that cannot be done just returns.
void CInstallManager::StoreReturnCode(HRESULT hrResult)
{
    // Failures are not reported: the value is a convenience for deployment tools.
    std::wstring strRoot;
    if (!CIsolation::Instance().GetSiloRegistryRoot(strRoot) || strRoot.empty())
        return;
    // The write access alone, as deployment scripts expect it: for the 32-bit program that is
    // the 32-bit registry view, not the machine's own view of the rest of the isolation tree.
    CRegistryKey root;
    if (!root.Open(HKEY_LOCAL_MACHINE, strRoot.c_str(), kReturnCodeAccess, true))
        return;
    CRegistryKey key;
    if (!key.Open(root.Handle(), kReturnCodeKey, kReturnCodeAccess, true))
        return;
    key.SetDWORD(kReturnCodeValue, static_cast<DWORD>(hrResult));
}

// Returns true only for the first re-extraction that succeeds, which limits RunInstall to one
// extra pass for this reason.
bool CInstallManager::ReExtractPackage()
{
    // Engine and UI were loaded from the cache folder, so both are unloaded before it is extracted
    // into again.
    m_EngineWrapper.Unload();
    m_UIWrapper.Unload();
    TraceInformation(kStartContainsPackage);
    CInstallUnpacker unpacker;
    // A package path without a package returns false and leaves m_bReExtracted unchanged.
    if (!unpacker.ContainsPackage(m_strPackagePath.c_str()))
        return false;
    TraceInformation(kFinishedContainsPackage);
    TraceInformation(kStartExtractPackage);
    unpacker.ClearExtractionMark(m_Cache.Folder().c_str());
    const HRESULT hr = unpacker.ExtractPackage(m_spContext.Get(), m_Cache.Folder().c_str(), m_strPackagePath.c_str());
    TraceInformation(kFinishedExtractPackage, hr);
    // Set even after a failed extraction: a first call that succeeds returns true, and every later
    // call returns false.
    const bool bRetry = SUCCEEDED(hr) && !m_bReExtracted;
    m_bReExtracted = true;
    return bRetry;
}

// With no-reboot from the command line or the package, kRestartInitiated is lowered to
// kRestartRequired. Without it, kRestartRequired is raised to kRestartInitiated. Other results
// pass through unchanged.
void CInstallManager::ApplyNoRebootRule()
{
    if (m_Options.IsNoReboot() || ReadSettingFlag(ZIRA::eSettingKey_NoReboot)) {
        if (InstallResult == kRestartInitiated) {
            InstallResult = kRestartRequired;
            TraceInformation(kNoRebootFlagFoundDo);
        }
    } else if (InstallResult == kRestartRequired) {
        InstallResult = kRestartInitiated;
        TraceInformation(kNoRebootFlagNOTFound);
    }
}

// Each failing step ends the notice quietly, after the frame's own trace. The build id is passed
// only when the package stores one.
void CInstallManager::NotifyTrayOfSilentExtraction()
{
    HRESULT hr = CreateUIFrame();
    if (FAILED(hr)) {
        TraceError(kInitializeCreateUIFrameFailed, hr);
        return;
    }
    CSmartPtr<IInstallUIFrame> spFrame;
    if (FAILED(m_UIWrapper.GetFrame(spFrame.Receive())) || !spFrame)
        return;
    CSmartPtr<IInstallTray> spTray;
    if (FAILED(spFrame->GetInstallTray(spTray.Receive())) || !spTray)
        return;
    std::wstring strBuildId;
    if (m_EmbeddedData.GetData(ZIRA::eSettingKey_BuildId, strBuildId))
        spTray->SetBuildId(strBuildId.c_str());
    spTray->SilentExtractNotify();
}

// Takes one of two paths. A silent run without show-errors runs Run on this thread, with no worker
// and no frame display. Every other run loops over passes, each with a new frame and worker
// thread.
HRESULT CInstallManager::RunInstall(bool& bReboot)
{
    if (m_Options.IsSilent() && !ShowErrorsEnabled()) {
        if (m_Options.IsPhaseOne())
            NotifyTrayOfSilentExtraction();
        Run();
        ApplyNoRebootRule();
        return EndRun(bReboot);
    }

    for (;;) {
        const bool bHideConfiguration = ReadSettingFlag(ZIRA::eSettingKey_HideConfigurationUI);
        bool bLoopAgain = false;

        // A frame is created anew for every pass, including after a re-extraction.
        HRESULT hr = CreateUIFrame();
        if (FAILED(hr)) {
            TraceError(kInitializeCreateUIFrameFailed2, hr);
            // Set before the wait so that a worker still running returns from Run without
            // launching the engine, then cleared for the next pass.
            m_bAbortRun = true;
            Wait(INFINITE);
            m_bAbortRun = false;
            if (ReExtractPackage())
                continue;
            return hr;
        }

        CSmartPtr<IInstallUI> spInstallUI;
        // A quiet frame is used for a silent run, a pending configuration or any patch mode. Its
        // UI is fetched before the worker starts and made non-interactive.
        const bool bQuietFrame = m_Options.IsSilent() || IsPendingConfiguration() || m_dwPatchMode != 0;
        HRESULT hrInstallUI = S_OK;
        if (bQuietFrame) {
            CSmartPtr<IInstallUIFrame> spFrame;
            hr = m_UIWrapper.GetFrame(spFrame.Receive());
            if (FAILED(hr) || !spFrame) {
                if (SUCCEEDED(hr))
                    hr = E_POINTER;
                TraceError(kInitializeGetFrameFailed, hr);
                m_bAbortRun = true;
                return hr;
            }
            bool bUninstallElsewhere = false;
            m_spContext->GetBool(eContextKey_UninstallElsewhere, &bUninstallElsewhere);
            CSmartPtr<IConfigurationUIFrame> spConfiguration;
            // Configuration UI only while configuration is pending, the uninstall is not elsewhere
            // and the frame offers the interface; otherwise the install UI.
            if (IsPendingConfiguration() && !bUninstallElsewhere)
                spConfiguration.QueryFrom(spFrame.Get());
            if (spConfiguration)
                hrInstallUI = spConfiguration->GetConfigurationUI(spInstallUI.Receive(), 0);
            else
                hrInstallUI = spFrame->GetInstallUI(spInstallUI.Receive());
        }

        // Starts the worker, which runs Run and closes the frame at its end.
        if (!Create(nullptr, 0, 0)) {
            TraceError(kInitializeCreateThreadFailed);
            return E_UNEXPECTED;
        }

        if (bQuietFrame) {
            if (!spInstallUI) {
                // The frame was there, so the request's result is a success code.
                TraceError(kInitializeGetInstallUIFailed, hrInstallUI);
                m_bAbortRun = true;
                Wait(INFINITE);
                return hrInstallUI;
            }
            spInstallUI->SetInteractive(0);
        }

        // DisplayFrame returns once the worker closes the frame. With a hidden configuration, the
        // main thread goes straight to the wait.
        if (!(bHideConfiguration && IsPendingConfiguration()))
            m_UIWrapper.DisplayFrame();
        Wait(INFINITE);

        // A retry needs a failure other than kRestartRequired, an allowance from LaunchEngine and
        // a successful first re-extraction; the loop then starts a new pass.
        if (FAILED(InstallResult) && InstallResult != kRestartRequired && m_bRetryAllowed && ReExtractPackage()) {
            bLoopAgain = true;
        } else {
            // The no-reboot rule applies only to hidden-configuration, silent or reduced-UI runs;
            // a full-UI run keeps the engine's restart code.
            if ((bHideConfiguration && IsPendingConfiguration()) || m_Options.IsSilent() || m_Options.IsReducedUI())
                ApplyNoRebootRule();
            if (InstallResult == kEngineResult_TrayMode) {
                hr = ShowOEMTray(bHideConfiguration);
                if (FAILED(hr)) {
                    TraceError(kInitializeFailedToShowOEM, hr);
                    // Returns the tray-mode code rather than hr, without going through EndRun.
                    return InstallResult;
                }
                if (m_bExitAfterTray)
                    break;
            }
        }
        spInstallUI = nullptr;
        // Tray mode without exit-after-tray, or a re-extraction, runs another pass; any other
        // result ends the loop.
        if (InstallResult != kEngineResult_TrayMode && !bLoopAgain)
            break;
    }
    return EndRun(bReboot);
}

// Turns InstallResult and the results collection into the process result. Exit-after-tray gives
// S_FALSE, and a program to run gives that program's exit code. Otherwise a stored exit code takes
// precedence over InstallResult.
HRESULT CInstallManager::EndRun(bool& bReboot)
{
    if (m_bExitAfterTray) {
        m_spContext = nullptr;
        m_EngineWrapper.Unload();
        m_UIWrapper.Unload();
        return S_FALSE;
    }

    bool bCleanUp = false;
    bool bRebootTray = false;
    if (m_spResults) {
        if (InstallResult == kEngineResult_RunProgram || InstallResult == kEngineResult_RunProgramAndCleanUp) {
            // The program may be a package of the same product: it must be able to take the lock.
            ReleaseInstanceLock();
            std::wstring strProgram;
            // With no usable program string, the run falls through to the normal end below.
            if (ReadResultString(eResultKey_ProgramToStart, strProgram)) {
                DWORD dwExitCode = 0;
                const HRESULT hrStart = ZIRA::CUtils::ExecuteProgramEx(&dwExitCode, nullptr, strProgram.c_str());
                if (InstallResult == kEngineResult_RunProgramAndCleanUp)
                    CleanUpCache();
                m_spContext = nullptr;
                // A failed start returns its HRESULT; otherwise the exit code is returned as it
                // is, e.g. an exit code of 5 as 5.
                return FAILED(hrStart) ? hrStart : static_cast<HRESULT>(dwExitCode);
            }
        }
        bool bValue = false;
        bCleanUp = m_spResults->GetBool(eResultKey_RemoveCache, &bValue) && bValue;
        // The reboot tray is considered only for kRestartRequired, and a package setting can turn
        // it off.
        if (InstallResult == kRestartRequired && !ReadSettingFlag(ZIRA::eSettingKey_NoRebootTray)) {
            bValue = false;
            bRebootTray = m_spResults->GetBool(eResultKey_StartRebootTray, &bValue) && bValue;
        }
        if (bRebootTray) {
            // A launched tray process starts from the cached stub, so the cache is kept. If the
            // launch fails, the tray is shown here and its result replaces InstallResult.
            if (LaunchRebootTray())
                bCleanUp = false;
            else
                InstallResult = ShowRebootTray();
        }
    }

    // Context and modules are released before the cache is removed.
    m_spContext = nullptr;
    m_EngineWrapper.Unload();
    m_UIWrapper.Unload();
    if (bCleanUp)
        CleanUpCache();

    if (m_spResults) {
        // bReboot is set only when there are results; otherwise the caller's value stays.
        bReboot = InstallResult == kRestartInitiated;
        TraceInformation(kEngineReturnedXXReboot, InstallResult, bReboot ? 1 : 0);
        DWORD dwExitCode = 0;
        // A stored exit code replaces InstallResult as the process result.
        if (m_spResults->Exists(eResultKey_ExitCode) && m_spResults->GetDWord(eResultKey_ExitCode, &dwExitCode))
            return static_cast<HRESULT>(dwExitCode);
    }
    return InstallResult;
}


// Sets the manifest path in the context. A relaunch takes the folder from embedded data; any other
// run uses the cache folder.
bool CInstallManager::LoadCurrentManifest()
{
    if (!m_spContext) {
        TraceError(kLoadCurrentManifestMissingStream);
        return false;
    }
    std::wstring strFolder;
    if (m_Options.IsLiRelaunch()) {
        // An allocation failure counts as having no folder.
        if (!ZIRA::GuardAllocation([&] { return m_EmbeddedData.GetData(ZIRA::eSettingKey_ManifestFolder, strFolder); }))
            strFolder.clear();
    } else {
        strFolder = m_Cache.Folder();
    }
    if (strFolder.empty()) {
        TraceError(kLoadCurrentManifestFailedToGetManifest);
        return false;
    }
    std::wstring strManifest;
    // The manifest name goes in through %s, so its characters are never read as a format.
    return ZIRA::GuardAllocation([&] { return CombinePathFormat(strManifest, strFolder.c_str(), L"%s", CInstallCache::kManifestName); }) &&
           m_spContext->SetStringW(eContextKey_ManifestPath, strManifest.c_str());
}

// Copies a string result only when it exists and fits; an empty result gives false.
bool CInstallManager::ReadResultString(DWORD dwKey, std::wstring& strValue)
{
    // A result text longer than any command line is no command line.
    constexpr DWORD kMaxResultChars = 32768;
    if (!m_spResults || !m_spResults->Exists(dwKey))
        return false;
    const DWORD cbValue = m_spResults->GetSize(dwKey);
    // Sizes are in bytes: 0, or more than 65536 bytes (32768 characters), is refused.
    if (cbValue == 0 || cbValue > kMaxResultChars * sizeof(wchar_t))
        return false;
    return ZIRA::GuardAllocation([&] {
        // One extra character holds the terminator: 10 bytes give a buffer of 6 characters,
        // offered as 12 bytes.
        std::wstring strBuffer(cbValue / sizeof(wchar_t) + 1, L'\0');
        if (!m_spResults->GetStringW(dwKey, &strBuffer[0], static_cast<DWORD>(strBuffer.size() * sizeof(wchar_t))))
            return false;
        // Cut at the first null, since the stored size may include the terminator.
        strBuffer.resize(wcsnlen(strBuffer.c_str(), strBuffer.size()));
        strValue.swap(strBuffer);
        return !strValue.empty();
    });
}

// Starts the cached stub with reboot-tray parameters as a separate process. It returns false on
// any failure, after which EndRun shows the tray in this process.
bool CInstallManager::LaunchRebootTray()
{
    std::wstring strStub;
    std::wstring strParameters;
    if (!m_Cache.PathOf(CInstallCache::kCachedStubName, strStub) ||
        !m_Options.BuildCopyParameters(CRunOptions::eCopy_RebootTray, {}, strParameters))
        return false;
    TraceInformation(kLaunching, strStub.c_str(), strParameters.c_str());
    // No console, no error box, a synchronous start; the tray process runs on by itself.
    constexpr ULONG kLaunchMask = SEE_MASK_NO_CONSOLE | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    CScopedHandle hProcess;
    const DWORD dwError =
        ZIRA::SystemCalls().ShellExecuteProcess(L"open", strStub.c_str(), strParameters.c_str(), nullptr, SW_SHOW, kLaunchMask, hProcess);
    if (dwError != ERROR_SUCCESS) {
        TraceError(kInitializeFailedToLaunchIn,
                   strStub.c_str(), dwError);
        return false;
    }
    return true;
}
