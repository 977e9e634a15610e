// The install manager's trays: the reboot tray (TRAYONLY, or after an install that needs a
// restart when the cached program cannot be started), the OEM tray between the two phases of a
// two-phase package, the signal to a running instance of the same package, the configuration
// request to a waiting OEM tray (FORCECONFIG) and the media page.
//
// The IPC module (kqIPC.dll) and the engine module it goes with are loaded from the install
// cache only. A downloaded package's own folder is the download folder, where anyone may drop a
// DLL; only the cached CacheStub.exe runs from the cache, and then its folder is the same.
//
// Threading: main thread only; the trays run their message loops on it.
#include "InstallManager.h"

#include <new>

#include "InstallUnpacker.h"
#include "MediaCheck.h"
#include "OEMTray.h"
#include "RebootTray.h"
#include "RunCodes.h"
#include "ZIRA_Result.h"
#include "kqIsolation.h"
#include "kqSingleInstance.h"
#include "kqTrace.h"

namespace {

// The lines of this source.
constexpr wchar_t kCheckAndSignalOtherInstanceGetFrameFailed[] =
    L"CInstallManager::CheckAndSignalOtherInstance(2841) : GetFrame failed (0x%08x)";
constexpr wchar_t kCheckAndSignalOtherInstanceGetInstallTrayFailed[] =
    L"CInstallManager::CheckAndSignalOtherInstance(2853) : GetInstallTray failed (0x%08x)";
constexpr wchar_t kAnotherInstanceOfThisPackage[] = L"another instance of this package took the signal";
constexpr wchar_t kShowRebootTrayCreateUIFrameFailed[] =
    L"CInstallManager::ShowRebootTray(2918) : CreateUIFrame failed (0x%08x)";
constexpr wchar_t kShowRebootTrayFailedToGetUi[] =
    L"CInstallManager::ShowRebootTray(2926) : failed to get ui frame: 0x%08x";
constexpr wchar_t kShowRebootTrayOutOfMemory[] = L"CInstallManager::ShowRebootTray(2933) : out of memory";
constexpr wchar_t kShowRebootTrayFailedToGetCompile[] =
    L"CInstallManager::ShowRebootTray(2941) : failed to get compile guid";
constexpr wchar_t kRebootTrayRestart[] = L"reboot tray: restart %s";
constexpr wchar_t kShowOEMTrayCreateUIFrameFailed[] =
    L"CInstallManager::ShowOEMTray(2961) : CreateUIFrame failed (0x%08x)";
constexpr wchar_t kShowOEMTrayFailedToGetUi[] = L"CInstallManager::ShowOEMTray(2969) : failed to get ui frame: 0x%08x";
constexpr wchar_t kShowOEMTrayOutOfMemory[] = L"CInstallManager::ShowOEMTray(2976) : out of memory";
constexpr wchar_t kShowOEMTrayFailedToGetCompile[] = L"CInstallManager::ShowOEMTray(2984) : failed to get compile guid";
constexpr wchar_t kShowOEMTrayNoInstallCacheThe[] =
    L"CInstallManager::ShowOEMTray(136) : no install cache: the tray runs without IPC";
constexpr wchar_t kShowOEMTrayAnotherInstanceIsAlready[] =
    L"CInstallManager::ShowOEMTray(3021) : Another instance is already running...";
constexpr wchar_t kInitializeInitializeEmbeddedDataFailed[] =
    L"CInstallManager::Initialize(146) : InitializeEmbeddedData failed (0x%08x)";
constexpr wchar_t kInitializeFailedToGetCompile[] = L"CInstallManager::Initialize(186) : failed to get compile guid";
constexpr wchar_t kInitializeTheCompileGuidIs[] =
    L"CInstallManager::Initialize(188) : the compile guid is not a braced GUID: %s";
constexpr wchar_t kInitializeFailedToGetProgram[] =
    L"CInstallManager::Initialize(199) : failed to get program files folder";
constexpr wchar_t kInitializeCreateUIFrameFailed[] =
    L"CInstallManager::Initialize(324) : CreateUIFrame failed (0x%08x)";
constexpr wchar_t kInitializeGetFrameFailed[] = L"CInstallManager::Initialize(333) : GetFrame failed (0x%08x)";
constexpr wchar_t kInitializeOutOfMemory[] = L"CInstallManager::Initialize(340) : out of memory";
constexpr wchar_t kStartExtractPackageMediaRetry[] = L"Start: Extract Package (media retry)";
constexpr wchar_t kFinishedExtractPackageMediaRetry[] = L"Finished: Extract Package (media retry): 0x%08x";

using RunCode::kElementNotFound;
using RunCode::kFileNotFound;
using RunCode::kRestartInitiated;
using RunCode::kRestartRequired;

}  // namespace

bool CInstallManager::GetIPCModuleFolder(std::wstring& strFolder)
{
    if (!m_Cache.IsLaidOut())
        return false;
    return ZIRA::GuardAllocation([&] {
        strFolder = m_Cache.Folder();
        return true;
    });
}

bool CInstallManager::CheckAndSignalOtherInstance(bool bActivate)
{
    if (FAILED(CreateUIFrame())) {
        m_UIWrapper.Unload();
        return false;
    }
    bool bSignaled = false;
    {
        CSmartPtr<IInstallUIFrame> spFrame;
        HRESULT hr = m_UIWrapper.GetFrame(spFrame.Receive());
        if (FAILED(hr) || !spFrame) {
            TraceError(kCheckAndSignalOtherInstanceGetFrameFailed,
                       FAILED(hr) ? hr : E_POINTER);
            m_UIWrapper.Unload();
            return false;
        }
        CSmartPtr<IInstallTray> spTray;
        hr = spFrame->GetInstallTray(spTray.Receive());
        if (FAILED(hr) || !spTray) {
            TraceError(kCheckAndSignalOtherInstanceGetInstallTrayFailed,
                       FAILED(hr) ? hr : E_POINTER);
            spFrame.Reset();
            m_UIWrapper.Unload();
            return false;
        }
        std::wstring strBuildId;
        if (ReadBuildId(strBuildId)) {
            spTray->SetBuildId(strBuildId.c_str());
            bSignaled = spTray->SignalOtherInstance(bActivate ? TRUE : FALSE);
        }
    }
    m_UIWrapper.Unload();
    if (bSignaled)
        TraceInformation(kAnotherInstanceOfThisPackage);
    return bSignaled;
}

HRESULT CInstallManager::ShowRebootTray()
{
    HRESULT hr = CreateUIFrame();
    ZIRA_RETURN_IF(FAILED(hr), hr, kShowRebootTrayCreateUIFrameFailed, hr);
    CSmartPtr<IInstallUIFrame> spFrame;
    hr = m_UIWrapper.GetFrame(spFrame.Receive());
    if (FAILED(hr) || !spFrame) {
        TraceError(kShowRebootTrayFailedToGetUi, FAILED(hr) ? hr : E_POINTER);
        return InstallResult;
    }
    CSmartPtr<CRebootTray> spTray;
    spTray.Attach(CRebootTray::Create(spFrame.Get()));
    ZIRA_RETURN_IF(!spTray, E_OUTOFMEMORY, kShowRebootTrayOutOfMemory);
    std::wstring strBuildId;
    if (!ReadBuildId(strBuildId)) {
        TraceError(kShowRebootTrayFailedToGetCompile);
        return InstallResult;
    }
    const bool bRestart = spTray->Show(strBuildId.c_str(), NeedsExtraction());
    TraceInformation(kRebootTrayRestart, bRestart ? L"chosen" : L"not chosen");
    return bRestart ? kRestartInitiated : kRestartRequired;
}

HRESULT CInstallManager::ShowOEMTray(bool bHideConfiguration)
{
    HRESULT hr = CreateUIFrame();
    ZIRA_RETURN_IF(FAILED(hr), hr, kShowOEMTrayCreateUIFrameFailed, hr);
    CSmartPtr<IInstallUIFrame> spFrame;
    hr = m_UIWrapper.GetFrame(spFrame.Receive());
    if (SUCCEEDED(hr) && !spFrame)
        hr = E_POINTER;
    ZIRA_RETURN_IF(FAILED(hr), hr, kShowOEMTrayFailedToGetUi, hr);
    CSmartPtr<COEMTray> spTray;
    spTray.Attach(COEMTray::Create(spFrame.Get()));
    ZIRA_RETURN_IF(!spTray, E_OUTOFMEMORY, kShowOEMTrayOutOfMemory);
    // Without a build id no tray can be shown: a failure, so that the run ends instead of asking
    // the engine for the tray again and again.
    std::wstring strBuildId;
    ZIRA_RETURN_IF(!ReadBuildId(strBuildId), E_INVALIDARG, kShowOEMTrayFailedToGetCompile);

    const bool bAsk = !ReadSettingFlag(ZIRA::eSettingKey_NoRebootTray) && !bHideConfiguration;
    // Another start of the package may come in while the tray waits: it signals the tray.
    ReleaseInstanceLock();
    std::wstring strFolder;
    if (GetIPCModuleFolder(strFolder))
        spTray->StartIPCServer(strFolder.c_str(), strBuildId.c_str());
    else
        TraceWarning(kShowOEMTrayNoInstallCacheThe);
    const bool bShown = spTray->Show(spFrame.Get(), strBuildId.c_str(), bAsk);
    spTray->Close();

    m_EmbeddedData.SetData(ZIRA::eSettingKey_HideConfigurationUI, spTray->SilentConfiguration());
    m_bSkipEngineSwitches = spTray->ConfigureRequested();
    m_bExitAfterTray = spTray->ClosedElsewhere();
    if (spTray->UninstallLaunchedElsewhere())
        m_spContext->SetBool(eContextKey_UninstallElsewhere, true);
    else
        m_spContext->Remove(eContextKey_UninstallElsewhere);

    if (!RetakeInstanceLock())
        TraceError(kShowOEMTrayAnotherInstanceIsAlready);
    return bShown ? S_OK : E_FAIL;
}

HRESULT CInstallManager::RunRebootTrayMode(bool& bReboot)
{
    HRESULT hr = InitializeEmbeddedData();
    ZIRA_RETURN_IF(FAILED(hr), hr, kInitializeInitializeEmbeddedDataFailed, hr);
    hr = ShowRebootTray();
    bReboot = hr == kRestartInitiated;
    return hr;
}

HRESULT CInstallManager::SignalConfigurationRequest(bool& bHandled)
{
    bHandled = false;
    // Its own failures do not matter here: without settings no tray can be found.
    InitializeEmbeddedData();
    const bool bSilent = m_Options.IsSilentConfigWizard();
    std::wstring strBuildId;
    const bool bRead = ZIRA::GuardAllocation([&] { return m_EmbeddedData.GetData(ZIRA::eSettingKey_BuildId, strBuildId); });
    if (!bRead) {
        bHandled = true;
        return ZIRA::TraceFailure(kElementNotFound, kInitializeFailedToGetCompile);
    }
    // The build id names the tray's pipe; the settings block is not signed.
    if (!CIsolation::IsGuidString(strBuildId.c_str())) {
        bHandled = true;
        return ZIRA::TraceFailure(E_INVALIDARG, kInitializeTheCompileGuidIs,
                                  strBuildId.c_str());
    }
    std::wstring strFolder;
    if (GetIPCModuleFolder(strFolder) && COEMTray::SignalServer(strFolder.c_str(), strBuildId.c_str(), bSilent)) {
        bHandled = true;
        return S_OK;
    }
    // The run goes on as an install, from the root folder.
    std::wstring strRoot;
    if (!GetInstallRootFolder(strRoot) || !m_Cache.SetRoot(strRoot)) {
        bHandled = true;
        return ZIRA::TraceFailure(E_UNEXPECTED, kInitializeFailedToGetProgram);
    }
    return S_OK;
}

HRESULT CInstallManager::RetryExtractionFromMedia(const wchar_t* pszMedia)
{
    HRESULT hr = kFileNotFound;
    while (hr == kFileNotFound) {
        HRESULT hrFrame = CreateUIFrame();
        ZIRA_RETURN_IF(FAILED(hrFrame), hrFrame, kInitializeCreateUIFrameFailed,
                       hrFrame);
        CSmartPtr<IInstallUIFrame> spFrame;
        hrFrame = m_UIWrapper.GetFrame(spFrame.Receive());
        if (SUCCEEDED(hrFrame) && !spFrame)
            hrFrame = E_POINTER;
        ZIRA_RETURN_IF(FAILED(hrFrame), hrFrame, kInitializeGetFrameFailed, hrFrame);
        CSmartPtr<CMediaCheck> spCheck;
        spCheck.Attach(CMediaCheck::Create(spFrame.Get()));
        ZIRA_RETURN_IF(!spCheck, E_OUTOFMEMORY, kInitializeOutOfMemory);
        if (!spCheck->Show(pszMedia))
            return kFileNotFound;
        if (!spCheck->ChosenPath().empty()) {
            const bool bSet = ZIRA::GuardAllocation([&] {
                m_strPackagePath = spCheck->ChosenPath();
                return true;
            });
            if (!bSet)
                return E_OUTOFMEMORY;
        }
        TraceInformation(kStartExtractPackageMediaRetry);
        CInstallUnpacker unpacker;
        hr = unpacker.ExtractPackage(m_spContext.Get(), m_Cache.Folder().c_str(), m_strPackagePath.c_str());
        TraceInformation(kFinishedExtractPackageMediaRetry, hr);
    }
    return hr;
}
