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
#include "Switches.h"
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

constexpr HRESULT kRestartRequired = static_cast<HRESULT>(0x80070BC2UL);
constexpr HRESULT kRestartInitiated = static_cast<HRESULT>(0x80070669UL);
constexpr wchar_t kLayoutMarkerName[] = L"layout.dat";
constexpr wchar_t kCompleteMarkerName[] = L"complete.dat";
constexpr wchar_t kFinalizedMarkerName[] = L"finalzed.dat";
constexpr wchar_t kReturnCodeKey[] = L"ZIRA\\ReturnCode";
constexpr wchar_t kReturnCodeValue[] = L"ReturnCode";
// Write access for the return-code keys (KEY_WRITE | KEY_QUERY_VALUE is not needed).
constexpr REGSAM kReturnCodeAccess = 0x20006;

bool FileExistsIn(const std::wstring& strFolder, const wchar_t* pszName)
{
    std::wstring strPath;
    if (!CombinePathFormat(strPath, strFolder.c_str(), L"%s", pszName))
        return false;
    const DWORD dwAttributes = GetFileAttributesW(strPath.c_str());
    return dwAttributes != INVALID_FILE_ATTRIBUTES && !(dwAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

DWORD EngineModeOf(DWORD dwPatchMode)
{
    switch (dwPatchMode) {
    case 1: return eEngineMode_PatchFailure1;
    case 2: return eEngineMode_PatchFailure2;
    default: return eEngineMode_Install;
    }
}

}  // namespace

bool CInstallManager::ReadSettingFlag(DWORD dwKey)
{
    bool bValue = false;
    return m_EmbeddedData.GetData(dwKey, bValue) && bValue;
}

bool CInstallManager::WriteLayoutMarker()
{
    std::wstring strPath;
    if (!CombinePathFormat(strPath, m_strCacheFolder.c_str(), L"%s", kLayoutMarkerName))
        return false;
    HANDLE hFile = CreateFileW(strPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(hFile);
    return true;
}

DWORD CInstallManager::Run()
{
    InstallResult = ExtractLayout();
    if (FAILED(InstallResult)) {
        TraceError(L"CInstallManager::Run(1697) : ExtractLayout failed (0x%08x)", InstallResult);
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

HRESULT CInstallManager::ExtractLayout()
{
    if (FileExistsIn(m_strCacheFolder, kLayoutMarkerName)) {
        // An earlier run laid out the install files: only the manifest path is needed again.
        if (!LoadCurrentManifest() && !ZIRA::CUtils::IsRebootRequired()) {
            TraceError(L"CInstallManager::ExtractLayout(1723) : LoadCurrentManifest failed");
            return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        }
        return S_OK;
    }

    TraceInformation(L"Start: Extracting Layout");
    ZIRA_RETURN_IF(!m_spContext, E_INVALIDARG, L"CInstallManager::ExtractLayout(1735) : missing stream KVC");

    CUnpackerArchive archive;
    ZIRA_RETURN_IF_FAILED(archive.Initialize(), L"CInstallManager::ExtractLayout(1744) : Initialize failed (0x%08x)",
                          hrFailed);

    CSmartPtr<IObjectBase> spObject;
    CSmartPtr<IByteStream> spStream;
    if (m_spContext->GetObjectRef(eContextKey_LayoutArchive, spObject.Receive()) && spObject)
        spStream.QueryFrom(spObject.Get());
    ZIRA_RETURN_IF(!spStream, E_INVALIDARG, L"CInstallManager::ExtractLayout(1752) : no archive in stream");

    HRESULT hr = spStream->SetPosition(0) ? archive->Open(spStream.Get()) : E_FAIL;
    ZIRA_RETURN_IF(FAILED(hr), hr, L"CInstallManager::ExtractLayout(1761) : Open failed (0x%08x)", hr);

    ZIRA_RETURN_IF_FAILED(archive->ExtractFolder(m_strCacheFolder.c_str()),
                          L"CInstallManager::ExtractLayout(1769) : ExtractFolder failed (0x%08x)", hrFailed);
    TraceInformation(L"Finished: Extracting Layout (%s", m_strCacheFolder.c_str());

    const wchar_t* pszBaseCache = m_CommandLine.GetValue(Switch::kCopyBaseCache);
    if (ReadSettingFlag(ZIRA::eSettingKey_AllowCopyBaseCache) && pszBaseCache && *pszBaseCache) {
        TraceInformation(L"CopyBaseFiles: %s", pszBaseCache);
        ZIRA::CUtils::CopyFiles(pszBaseCache, m_strCacheFolder.c_str());
    }

    ZIRA_RETURN_IF(!WriteLayoutMarker(), E_FAIL, L"CInstallManager::ExtractLayout(1789) : failed to write layout.dat");
    // The archive stream holds the package file open; it is not needed any more.
    m_spContext->Remove(eContextKey_LayoutArchive);
    ZIRA_RETURN_IF(!LoadCurrentManifest(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
                   L"CInstallManager::ExtractLayout(1799) : LoadCurrentManifest failed");
    return S_OK;
}

void CInstallManager::LaunchEngine()
{
    m_bRetryAllowed = false;
    // The engine is loaded from the install cache and from nowhere else.
    if (!m_EngineWrapper.SetInstallCache(m_strCacheFolder.c_str()))
        InstallResult = E_UNEXPECTED;
    else
        InstallResult = m_EngineWrapper.Load(m_strCacheFolder.c_str());
    if (FAILED(InstallResult)) {
        m_bRetryAllowed = true;
        TraceError(L"CInstallManager::LaunchEngine(1813) : failed to load engine: 0x%08x", InstallResult);
        return;
    }
    const HRESULT hrLoad = InstallResult;

    CSmartPtr<IInstallUIFrame> spFrame;
    if (m_UIWrapper.HasFrame())
        m_UIWrapper.GetFrame(spFrame.Receive());
    const bool bHideConfiguration = ReadSettingFlag(ZIRA::eSettingKey_HideConfigurationUI);

    CSmartPtr<IInstallUI> spInstallUI;
    const bool bSilentDocument = (m_bSilent && !ShowErrorsEnabled()) || (bHideConfiguration && IsPendingConfiguration());
    if (bSilentDocument) {
        const HRESULT hrDocument = CSilentUIDocument::Create(spInstallUI.Receive());
        if (FAILED(hrDocument) || !spInstallUI) {
            TraceError(L"CInstallManager::LaunchEngine(1836) : Failed to create silent document: out of memory");
            return;
        }
        TraceInformation(L"Silent UI object created.");
    } else {
        if (spFrame)
            spFrame->GetInstallUI(spInstallUI.Receive());
        if (!spInstallUI) {
            TraceError(L"CInstallManager::LaunchEngine(1859) : Failed to get Install UI pointer");
            return;
        }
        TraceInformation(L"Full UI object created.");
    }
    // The silent document stands for no frame at all.
    IInstallUIFrame* pFrameForEngine = bSilentDocument ? nullptr : spFrame.Get();

    const DWORD dwMode = EngineModeOf(m_dwPatchMode);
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
            if (InstallResult == kEngineResult_NotTrusted && NeedsExtraction())
                m_spResults->SetBool(eResultKey_RemoveCache, true);
            TraceError(L"CInstallManager::LaunchEngine(1898) : failed to initialize engine: 0x%08x", InstallResult);
            if (InstallResult == kEngineResult_ReExtract)
                m_bRetryAllowed = true;
            return;
        }
    }

    if (dwMode == eEngineMode_Install && !m_bSkipEngineSwitches) {
        bool bTrayMode = false;
        InstallResult = m_EngineWrapper.ProcessCommandLineSwitches(&bTrayMode);
        if (FAILED(InstallResult)) {
            TraceError(L"CInstallManager::LaunchEngine(1918) : ProcessCommandLineSwitches failed: (0x%08x)",
                       InstallResult);
            return;
        }
        if (bTrayMode) {
            InstallResult = kEngineResult_TrayMode;
            return;
        }
    }

    InstallResult = m_EngineWrapper.Start(m_spResults.Get());
    if (InstallResult == kEngineResult_Restart) {
        if (!LoadCurrentManifest()) {
            m_bRetryAllowed = true;
            InstallResult = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
            return;
        }
        InstallResult = m_EngineWrapper.Start(m_spResults.Get());
    }

    if (ReadSettingFlag(ZIRA::eSettingKey_StoreEngineResult))
        StoreReturnCode(InstallResult);

    if (FAILED(InstallResult) && InstallResult != kRestartRequired && InstallResult != kRestartInitiated)
        TraceError(L"CInstallManager::LaunchEngine(1963) : engine failed: 0x%08x", InstallResult);
}

void CInstallManager::StoreReturnCode(HRESULT hrResult)
{
    // Failures are not reported: the value is a convenience for deployment tools.
    std::wstring strRoot;
    if (!CIsolation::Instance().GetSiloRegistryRoot(strRoot) || strRoot.empty())
        return;
    CRegistryKey root;
    if (!root.Open(HKEY_LOCAL_MACHINE, strRoot.c_str(), kReturnCodeAccess | Wow64RegistryView(), true))
        return;
    CRegistryKey key;
    if (!key.Open(root.Handle(), kReturnCodeKey, kReturnCodeAccess | Wow64RegistryView(), true))
        return;
    key.SetDWORD(kReturnCodeValue, static_cast<DWORD>(hrResult));
}

bool CInstallManager::ReExtractPackage()
{
    m_EngineWrapper.Unload();
    m_UIWrapper.Unload();
    TraceInformation(L"Start: Contains Package");
    CInstallUnpacker unpacker;
    if (!unpacker.ContainsPackage(m_strPackagePath.c_str()))
        return false;
    TraceInformation(L"Finished: Contains Package");
    TraceInformation(L"Start: Extract Package");
    unpacker.ClearExtractionMark(m_strCacheFolder.c_str());
    const HRESULT hr = unpacker.ExtractPackage(m_spContext.Get(), m_strCacheFolder.c_str(), m_strPackagePath.c_str());
    TraceInformation(L"Finished: Extract Package: 0x%08x", hr);
    const bool bRetry = SUCCEEDED(hr) && !m_bReExtracted;
    m_bReExtracted = true;
    return bRetry;
}

void CInstallManager::ApplyNoRebootRule()
{
    if (m_CommandLine.HasSwitch(Switch::kNoReboot) || ReadSettingFlag(ZIRA::eSettingKey_NoReboot)) {
        if (InstallResult == kRestartInitiated) {
            InstallResult = kRestartRequired;
            TraceInformation(L"no reboot flag found, do not force reboot");
        }
    } else if (InstallResult == kRestartRequired) {
        InstallResult = kRestartInitiated;
        TraceInformation(L"no reboot flag NOT found, force reboot");
    }
}

void CInstallManager::NotifyTrayOfSilentExtraction()
{
    HRESULT hr = CreateUIFrame();
    if (FAILED(hr)) {
        TraceError(L"CInstallManager::Initialize(447) : CreateUIFrame failed (0x%08x)", hr);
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

HRESULT CInstallManager::RunInstall(bool& bReboot)
{
    if (m_bSilent && !ShowErrorsEnabled()) {
        if (m_CommandLine.HasSwitch(Switch::kPhaseOne))
            NotifyTrayOfSilentExtraction();
        Run();
        ApplyNoRebootRule();
        return EndRun(bReboot);
    }

    for (;;) {
        const bool bHideConfiguration = ReadSettingFlag(ZIRA::eSettingKey_HideConfigurationUI);
        bool bLoopAgain = false;

        HRESULT hr = CreateUIFrame();
        if (FAILED(hr)) {
            TraceError(L"CInstallManager::Initialize(516) : CreateUIFrame failed (0x%08x)", hr);
            m_bAbortRun = true;
            Wait(INFINITE);
            m_bAbortRun = false;
            if (ReExtractPackage())
                continue;
            return hr;
        }

        CSmartPtr<IInstallUI> spInstallUI;
        const bool bQuietFrame = m_bSilent || IsPendingConfiguration() || m_dwPatchMode != 0;
        HRESULT hrInstallUI = S_OK;
        if (bQuietFrame) {
            CSmartPtr<IInstallUIFrame> spFrame;
            hr = m_UIWrapper.GetFrame(spFrame.Receive());
            if (FAILED(hr) || !spFrame) {
                if (SUCCEEDED(hr))
                    hr = E_POINTER;
                TraceError(L"CInstallManager::Initialize(542) : GetFrame failed (0x%08x)", hr);
                m_bAbortRun = true;
                return hr;
            }
            bool bUninstallElsewhere = false;
            m_spContext->GetBool(eContextKey_UninstallElsewhere, &bUninstallElsewhere);
            CSmartPtr<IConfigurationUIFrame> spConfiguration;
            if (IsPendingConfiguration() && !bUninstallElsewhere)
                spConfiguration.QueryFrom(spFrame.Get());
            if (spConfiguration)
                hrInstallUI = spConfiguration->GetConfigurationUI(spInstallUI.Receive(), 0);
            else
                hrInstallUI = spFrame->GetInstallUI(spInstallUI.Receive());
        }

        if (!Create(nullptr, 0, 0)) {
            TraceError(L"CInstallManager::Initialize(571) : Create thread failed");
            return E_UNEXPECTED;
        }

        if (bQuietFrame) {
            if (!spInstallUI) {
                // The frame was there, so the request's result is a success code.
                TraceError(L"CInstallManager::Initialize(580) : GetInstallUI failed (0x%08x)", hrInstallUI);
                m_bAbortRun = true;
                Wait(INFINITE);
                return hrInstallUI;
            }
            spInstallUI->SetInteractive(0);
        }

        if (!(bHideConfiguration && IsPendingConfiguration()))
            m_UIWrapper.DisplayFrame();
        Wait(INFINITE);

        if (FAILED(InstallResult) && InstallResult != kRestartRequired && m_bRetryAllowed && ReExtractPackage()) {
            bLoopAgain = true;
        } else {
            if ((bHideConfiguration && IsPendingConfiguration()) || m_bSilent || m_bReducedUI)
                ApplyNoRebootRule();
            if (InstallResult == kEngineResult_TrayMode) {
                hr = ShowOEMTray(bHideConfiguration);
                if (FAILED(hr)) {
                    TraceError(L"CInstallManager::Initialize(642) : failed to show OEM tray: 0x%08x", hr);
                    return InstallResult;
                }
                if (m_bExitAfterTray)
                    break;
            }
        }
        spInstallUI = nullptr;
        if (InstallResult != kEngineResult_TrayMode && !bLoopAgain)
            break;
    }
    return EndRun(bReboot);
}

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
            if (ReadResultString(eResultKey_ProgramToStart, strProgram)) {
                DWORD dwExitCode = 0;
                const HRESULT hrStart = ZIRA::CUtils::ExecuteProgramEx(&dwExitCode, nullptr, strProgram.c_str());
                if (InstallResult == kEngineResult_RunProgramAndCleanUp)
                    CleanUpCache();
                m_spContext = nullptr;
                return FAILED(hrStart) ? hrStart : static_cast<HRESULT>(dwExitCode);
            }
        }
        bool bValue = false;
        bCleanUp = m_spResults->GetBool(eResultKey_RemoveCache, &bValue) && bValue;
        if (InstallResult == kRestartRequired && !ReadSettingFlag(ZIRA::eSettingKey_NoRebootTray)) {
            bValue = false;
            bRebootTray = m_spResults->GetBool(eResultKey_StartRebootTray, &bValue) && bValue;
        }
        if (bRebootTray) {
            if (LaunchRebootTray())
                bCleanUp = false;
            else
                InstallResult = ShowRebootTray();
        }
    }

    m_spContext = nullptr;
    m_EngineWrapper.Unload();
    m_UIWrapper.Unload();
    if (bCleanUp)
        CleanUpCache();

    if (m_spResults) {
        bReboot = InstallResult == kRestartInitiated;
        TraceInformation(L"engine returned: 0x%08x (reboot: %d)", InstallResult, bReboot ? 1 : 0);
        DWORD dwExitCode = 0;
        if (m_spResults->Exists(eResultKey_ExitCode) && m_spResults->GetDWord(eResultKey_ExitCode, &dwExitCode))
            return static_cast<HRESULT>(dwExitCode);
    }
    return InstallResult;
}


bool CInstallManager::LoadCurrentManifest()
{
    if (!m_spContext) {
        TraceError(L"CInstallManager::LoadCurrentManifest(1618) : missing stream");
        return false;
    }
    std::wstring strFolder;
    if (m_CommandLine.HasSwitch(Switch::kLiRelaunch)) {
        if (!ZIRA::GuardAllocation([&] { return m_EmbeddedData.GetData(ZIRA::eSettingKey_ManifestFolder, strFolder); }))
            strFolder.clear();
    } else {
        strFolder = m_strCacheFolder;
    }
    if (strFolder.empty()) {
        TraceError(L"CInstallManager::LoadCurrentManifest(1627) : failed to get manifest path");
        return false;
    }
    std::wstring strManifest;
    return ZIRA::GuardAllocation([&] { return CombinePathFormat(strManifest, strFolder.c_str(), L"%s", L"Install.mft"); }) &&
           m_spContext->SetStringW(eContextKey_ManifestPath, strManifest.c_str());
}

bool CInstallManager::ReadResultString(DWORD dwKey, std::wstring& strValue)
{
    // A result text longer than any command line is no command line.
    constexpr DWORD kMaxResultChars = 32768;
    if (!m_spResults || !m_spResults->Exists(dwKey))
        return false;
    const DWORD cbValue = m_spResults->GetSize(dwKey);
    if (cbValue == 0 || cbValue > kMaxResultChars * sizeof(wchar_t))
        return false;
    return ZIRA::GuardAllocation([&] {
        std::wstring strBuffer(cbValue / sizeof(wchar_t) + 1, L'\0');
        if (!m_spResults->GetStringW(dwKey, &strBuffer[0], static_cast<DWORD>(strBuffer.size() * sizeof(wchar_t))))
            return false;
        strBuffer.resize(wcsnlen(strBuffer.c_str(), strBuffer.size()));
        strValue.swap(strBuffer);
        return !strValue.empty();
    });
}

bool CInstallManager::LaunchRebootTray()
{
    std::wstring strStub;
    if (!ZIRA::GuardAllocation([&] { return CombinePathFormat(strStub, m_strCacheFolder.c_str(), L"%s", L"CacheStub.exe"); }))
        return false;
    const wchar_t kParameters[] = L"/TRAYONLY";
    TraceInformation(L"Launching: %s %s", strStub.c_str(), kParameters);
    // No console, no error box, a synchronous start; the tray process runs on by itself.
    constexpr ULONG kLaunchMask = SEE_MASK_NO_CONSOLE | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    CScopedHandle hProcess;
    const DWORD dwError =
        ZIRA::SystemCalls().ShellExecuteProcess(L"open", strStub.c_str(), kParameters, nullptr, SW_SHOW, kLaunchMask, hProcess);
    if (dwError != ERROR_SUCCESS) {
        TraceError(L"CInstallManager::Initialize(750) : failed to launch \"%s\" in tray mode (%lu), use this process for "
                   L"tray mode",
                   strStub.c_str(), dwError);
        return false;
    }
    return true;
}
