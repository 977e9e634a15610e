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
#include "Switches.h"
#include "ZIRA_Result.h"
#include "kqIsolation.h"
#include "kqSingleInstance.h"
#include "kqTrace.h"

namespace {

constexpr HRESULT kRestartRequired = static_cast<HRESULT>(0x80070BC2UL);
constexpr HRESULT kRestartInitiated = static_cast<HRESULT>(0x80070669UL);
constexpr HRESULT kFileNotFound = static_cast<HRESULT>(0x80070002UL);
constexpr HRESULT kElementNotFound = static_cast<HRESULT>(0x80070490UL);

}  // namespace

bool CInstallManager::ReadBuildId(std::wstring& strBuildId)
{
    // The build id names the tray's channel and the instance signal; the settings block is not
    // signed, so it must be a braced GUID and nothing else.
    return ZIRA::GuardAllocation([&] { return m_EmbeddedData.GetData(ZIRA::eSettingKey_BuildId, strBuildId); }) &&
           CIsolation::IsGuidString(strBuildId.c_str());
}

bool CInstallManager::GetIPCModuleFolder(std::wstring& strFolder)
{
    if (m_strCacheFolder.empty())
        return false;
    return ZIRA::GuardAllocation([&] {
        strFolder = m_strCacheFolder;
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
            TraceError(L"CInstallManager::CheckAndSignalOtherInstance(2841) : GetFrame failed (0x%08x)",
                       FAILED(hr) ? hr : E_POINTER);
            m_UIWrapper.Unload();
            return false;
        }
        CSmartPtr<IInstallTray> spTray;
        hr = spFrame->GetInstallTray(spTray.Receive());
        if (FAILED(hr) || !spTray) {
            TraceError(L"CInstallManager::CheckAndSignalOtherInstance(2853) : GetInstallTray failed (0x%08x)",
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
        TraceInformation(L"another instance of this package took the signal");
    return bSignaled;
}

HRESULT CInstallManager::ShowRebootTray()
{
    HRESULT hr = CreateUIFrame();
    ZIRA_RETURN_IF(FAILED(hr), hr, L"CInstallManager::ShowRebootTray(2918) : CreateUIFrame failed (0x%08x)", hr);
    CSmartPtr<IInstallUIFrame> spFrame;
    hr = m_UIWrapper.GetFrame(spFrame.Receive());
    if (FAILED(hr) || !spFrame) {
        TraceError(L"CInstallManager::ShowRebootTray(2926) : failed to get ui frame: 0x%08x", FAILED(hr) ? hr : E_POINTER);
        return InstallResult;
    }
    CSmartPtr<CRebootTray> spTray;
    spTray.Attach(CRebootTray::Create(spFrame.Get()));
    ZIRA_RETURN_IF(!spTray, E_OUTOFMEMORY, L"CInstallManager::ShowRebootTray(2933) : out of memory");
    std::wstring strBuildId;
    if (!ReadBuildId(strBuildId)) {
        TraceError(L"CInstallManager::ShowRebootTray(2941) : failed to get compile guid");
        return InstallResult;
    }
    const bool bRestart = spTray->Show(strBuildId.c_str(), NeedsExtraction());
    TraceInformation(L"reboot tray: restart %s", bRestart ? L"chosen" : L"not chosen");
    return bRestart ? kRestartInitiated : kRestartRequired;
}

HRESULT CInstallManager::ShowOEMTray(bool bHideConfiguration)
{
    HRESULT hr = CreateUIFrame();
    ZIRA_RETURN_IF(FAILED(hr), hr, L"CInstallManager::ShowOEMTray(2961) : CreateUIFrame failed (0x%08x)", hr);
    CSmartPtr<IInstallUIFrame> spFrame;
    hr = m_UIWrapper.GetFrame(spFrame.Receive());
    if (SUCCEEDED(hr) && !spFrame)
        hr = E_POINTER;
    ZIRA_RETURN_IF(FAILED(hr), hr, L"CInstallManager::ShowOEMTray(2969) : failed to get ui frame: 0x%08x", hr);
    CSmartPtr<COEMTray> spTray;
    spTray.Attach(COEMTray::Create(spFrame.Get()));
    ZIRA_RETURN_IF(!spTray, E_OUTOFMEMORY, L"CInstallManager::ShowOEMTray(2976) : out of memory");
    // Without a build id no tray can be shown: a failure, so that the run ends instead of asking
    // the engine for the tray again and again.
    std::wstring strBuildId;
    ZIRA_RETURN_IF(!ReadBuildId(strBuildId), E_INVALIDARG, L"CInstallManager::ShowOEMTray(2984) : failed to get compile guid");

    const bool bAsk = !ReadSettingFlag(ZIRA::eSettingKey_NoRebootTray) && !bHideConfiguration;
    // Another start of the package may come in while the tray waits: it signals the tray.
    ReleaseInstanceLock();
    std::wstring strFolder;
    if (GetIPCModuleFolder(strFolder))
        spTray->StartIPCServer(strFolder.c_str(), strBuildId.c_str());
    else
        TraceWarning(L"CInstallManager::ShowOEMTray(%d) : no install cache: the tray runs without IPC", __LINE__);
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
        TraceError(L"CInstallManager::ShowOEMTray(3021) : Another instance is already running...");
    return bShown ? S_OK : E_FAIL;
}

HRESULT CInstallManager::RunRebootTrayMode(bool& bReboot)
{
    HRESULT hr = InitializeEmbeddedData();
    ZIRA_RETURN_IF(FAILED(hr), hr, L"CInstallManager::Initialize(146) : InitializeEmbeddedData failed (0x%08x)", hr);
    hr = ShowRebootTray();
    bReboot = hr == kRestartInitiated;
    return hr;
}

HRESULT CInstallManager::SignalConfigurationRequest(bool& bHandled)
{
    bHandled = false;
    // Its own failures do not matter here: without settings no tray can be found.
    InitializeEmbeddedData();
    const bool bSilent = m_CommandLine.HasSwitch(Switch::kSilentConfigWizard);
    std::wstring strBuildId;
    const bool bRead = ZIRA::GuardAllocation([&] { return m_EmbeddedData.GetData(ZIRA::eSettingKey_BuildId, strBuildId); });
    if (!bRead) {
        bHandled = true;
        return ZIRA::TraceFailure(kElementNotFound, L"CInstallManager::Initialize(186) : failed to get compile guid");
    }
    // The build id names the tray's pipe; the settings block is not signed.
    if (!CIsolation::IsGuidString(strBuildId.c_str())) {
        bHandled = true;
        return ZIRA::TraceFailure(E_INVALIDARG, L"CInstallManager::Initialize(188) : the compile guid is not a braced GUID: %s",
                                  strBuildId.c_str());
    }
    std::wstring strFolder;
    if (GetIPCModuleFolder(strFolder) && COEMTray::SignalServer(strFolder.c_str(), strBuildId.c_str(), bSilent)) {
        bHandled = true;
        return S_OK;
    }
    if (!GetInstallRootFolder(m_strBaseFolder)) {
        bHandled = true;
        return ZIRA::TraceFailure(E_UNEXPECTED, L"CInstallManager::Initialize(199) : failed to get program files folder");
    }
    return S_OK;
}

HRESULT CInstallManager::RetryExtractionFromMedia(const wchar_t* pszMedia)
{
    HRESULT hr = kFileNotFound;
    while (hr == kFileNotFound) {
        HRESULT hrFrame = CreateUIFrame();
        ZIRA_RETURN_IF(FAILED(hrFrame), hrFrame, L"CInstallManager::Initialize(324) : CreateUIFrame failed (0x%08x)",
                       hrFrame);
        CSmartPtr<IInstallUIFrame> spFrame;
        hrFrame = m_UIWrapper.GetFrame(spFrame.Receive());
        if (SUCCEEDED(hrFrame) && !spFrame)
            hrFrame = E_POINTER;
        ZIRA_RETURN_IF(FAILED(hrFrame), hrFrame, L"CInstallManager::Initialize(333) : GetFrame failed (0x%08x)", hrFrame);
        CSmartPtr<CMediaCheck> spCheck;
        spCheck.Attach(CMediaCheck::Create(spFrame.Get()));
        ZIRA_RETURN_IF(!spCheck, E_OUTOFMEMORY, L"CInstallManager::Initialize(340) : out of memory");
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
        TraceInformation(L"Start: Extract Package (media retry)");
        CInstallUnpacker unpacker;
        hr = unpacker.ExtractPackage(m_spContext.Get(), m_strCacheFolder.c_str(), m_strPackagePath.c_str());
        TraceInformation(L"Finished: Extract Package (media retry): 0x%08x", hr);
    }
    return hr;
}
