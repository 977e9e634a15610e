#include "InstallManager.h"

#include <cwchar>
#include <new>

#include "InstallUnpacker.h"
#include "Switches.h"
#include "TestModeUnpacker.h"
#include "ZIRA_Result.h"
#include "ZIRA_Utils.h"
#include "kqFormatString.h"
#include "kqIsolation.h"
#include "kqPathUtils.h"
#include "kqQelKeyValueCollectionImpl.h"
#include "kqRegistryKey.h"
#include "kqSingleInstance.h"
#include "kqSystemInfo.h"
#include "kqTrace.h"

namespace {

const HRESULT kElementNotFound = static_cast<HRESULT>(0x80070490);
const HRESULT kIsolationFailed = static_cast<HRESULT>(0x80047C0D);
const HRESULT kFileNotFound = static_cast<HRESULT>(0x80070002);
const wchar_t kCachedStubName[] = L"CacheStub.exe";
const wchar_t kExternalSettingsName[] = L"install.dat";
const wchar_t kCompleteMarker[] = L"complete.dat";
const wchar_t kFinalizedMarker[] = L"finalzed.dat";

// The lock that keeps one instance per package, held by the process until it ends (or the
// install run lets it go).
CFolderSingleInstance& PackageInstanceLock()
{
    static CFolderSingleInstance s_lock;
    return s_lock;
}

// Another instance of the package runs. A silent run is an unattended deployment: a message box
// would hold it until someone answers, and success would hide that nothing was installed, so it
// ends with the code deployment tools know for "another installation is in progress" and shows
// the box only when errors are to be shown. A run with UI shows the box and ends.
HRESULT EndBecauseAnotherInstanceRuns(CInstallManager& manager)
{
    const HRESULT kInstallInProgress = HRESULT_FROM_WIN32(ERROR_INSTALL_ALREADY_RUNNING);
    if (!manager.m_bSilent) {
        manager.ShowMB(187, 188);
        return S_OK;
    }
    if (manager.ShowErrorsEnabled()) {
        manager.ShowMB(187, 188);
        return kInstallInProgress;
    }
    TraceWarning(L"CInstallManager::Initialize(280) : another instance is running: no message box in a silent "
                 L"run, ending with 0x%08x",
                 static_cast<unsigned>(kInstallInProgress));
    return kInstallInProgress;
}

// A test extraction never writes into a folder that is already there. An empty path names the
// current folder, which always is.
bool TestPathIsTaken(const wchar_t* pszPath)
{
    return *pszPath == L'\0' || GetFileAttributesW(pszPath) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

long SwitchNumber(const wchar_t* pszValue)
{
    return pszValue ? std::wcstol(pszValue, nullptr, 10) : 0;
}

CInstallManager::CInstallManager() = default;

CInstallManager::~CInstallManager()
{
    if (IsRunning()) {
        RequestStop();
        Wait(INFINITE);
    }
}

HRESULT CInstallManager::Initialize(bool& bReboot)
{
    bReboot = false;
    // A line that cannot be split to its end still yields the switches before the fault.
    if (!m_CommandLine.Parse())
        TraceWarning(L"CInstallManager::Initialize(72) : the command line could not be read to its end: %s",
                     GetCommandLineW());
    if (!m_ModulePath.SplitModulePath() || m_ModulePath.GetLongPath().empty()) {
        TraceError(L"CInstallManager::Initialize(76) : failed to get the path of the program (%lu)", GetLastError());
        return E_UNEXPECTED;
    }

    bool bHandled = false;
    HRESULT hr = RunOnceRelaunch(bHandled);
    if (bHandled)
        return hr;

    hr = ProcessSwitches();
    if (FAILED(hr))
        return hr;

    if (const wchar_t* pszTest = m_CommandLine.GetValue(Switch::kTest))
        return CheckTestMode(pszTest, bHandled);

    m_spContext = NewKeyValueCollection();
    ZIRA_RETURN_IF(!m_spContext, E_OUTOFMEMORY, L"CInstallManager::Initialize(116) : failed to create CKeyValueCollectionImpl");

    hr = InitializePaths();
    if (FAILED(hr))
        return hr;

    // The reboot tray returns before the run's own log exists.
    if (m_bTrayOnly)
        return RunRebootTrayMode(bReboot);

    hr = InitializeLogging();
    if (FAILED(hr))
        return hr;

    if (m_CommandLine.HasSwitch(Switch::kService) || m_CommandLine.HasSwitch(Switch::kRunOnceDone))
        WaitForDesktop();

    if (m_CommandLine.HasSwitch(Switch::kForceConfig)) {
        hr = SignalConfigurationRequest(bHandled);
        if (bHandled)
            return hr;
    }

    hr = AdminRelaunch(bHandled);
    if (bHandled)
        return hr;

    hr = CreateDirectories();
    if (FAILED(hr))
        return hr;

    hr = InitializeEmbeddedData();
    ZIRA_RETURN_IF(FAILED(hr), hr, L"CInstallManager::Initialize(222) : InitializeEmbeddedData failed (0x%08x)", hr);

    if (m_CommandLine.HasSwitch(Switch::kDeleteMode)) {
        // A removal copy: a new start of the package refuses to run while it holds this lock.
        std::wstring strCleanUpName;
        ZIRA_RETURN_IF(!FormatString(strCleanUpName, L"%s_CleanUp", m_strSiloId.c_str()), E_OUTOFMEMORY,
                       L"CInstallManager::Initialize(%d) : out of memory", __LINE__);
        PackageInstanceLock().Lock(m_strBaseFolder.c_str(), strCleanUpName.c_str());
        HandleDeleteMode();
        return S_OK;
    }

    if (m_CommandLine.HasSwitch(Switch::kService))
        ReadPatchMode();

    const bool bPhaseOne = m_CommandLine.HasSwitch(Switch::kPhaseOne);
    if (!(bPhaseOne && m_bSilent) && m_dwPatchMode == 0) {
        if (CheckAndSignalOtherInstance(!bPhaseOne))
            return S_OK;
        // Held until the process ends or the install run lets it go.
        if (!PackageInstanceLock().Lock(m_strBaseFolder.c_str(), m_strSiloId.c_str())) {
            TraceError(L"CInstallManager::Initialize(278) : Another instance is already running");
            return EndBecauseAnotherInstanceRuns(*this);
        }
        std::wstring strCleanUpName;
        ZIRA_RETURN_IF(!FormatString(strCleanUpName, L"%s_CleanUp", m_strSiloId.c_str()), E_OUTOFMEMORY,
                       L"CInstallManager::Initialize(290) : out of memory");
        CFolderSingleInstance cleanUpLock;
        if (!cleanUpLock.Lock(m_strBaseFolder.c_str(), strCleanUpName.c_str())) {
            TraceError(L"CInstallManager::Initialize(298) : A DeleteMode instance is already running");
            return EndBecauseAnotherInstanceRuns(*this);
        }
    }

    if (NeedsExtraction()) {
        TraceInformation(L"Start: Extract Package");
        CInstallUnpacker unpacker;
        hr = unpacker.ExtractPackage(m_spContext.Get(), m_strCacheFolder.c_str(), m_strPackagePath.c_str());
        TraceInformation(L"Finished: Extract Package: 0x%08x", hr);
        const wchar_t* pszMedia = m_CommandLine.GetValue(Switch::kMedia);
        if (hr == kFileNotFound && pszMedia && *pszMedia)
            hr = RetryExtractionFromMedia(pszMedia);
        if (FAILED(hr))
            return hr;
        // Language problems never stop an install.
        RemoveLanguages();
    }

    CSmartPtr<IKeyValueCollection> spSettings = NewKeyValueCollection();
    ZIRA_RETURN_IF(!spSettings || !m_EmbeddedData.GetCollection(spSettings.Get()) ||
                       !m_spContext->SetObjectRef(eContextKey_Settings, spSettings.Get()),
                   E_OUTOFMEMORY, L"CInstallManager::Initialize(371) : out of memory");

    hr = InitializeCachedStub(spSettings.Get());
    if (FAILED(hr))
        return hr;

    std::wstring strLanguage;
    if (ZIRA::GuardAllocation([&] { return m_EmbeddedData.GetData(ZIRA::eSettingKey_DefaultLanguage, strLanguage); })) {
        hr = ZIRA::CUtils::WriteFallbackLanguage(m_strCacheFolder.c_str(), strLanguage.c_str());
        if (FAILED(hr))
            return hr;
    }

    hr = InitializeOutputManifest();
    ZIRA_RETURN_IF(FAILED(hr), hr, L"CInstallManager::Initialize(435) : InitializeOutputManifest failed (0x%08x)", hr);

    return RunInstall(bReboot);
}

void CInstallManager::ReleaseInstanceLock()
{
    PackageInstanceLock().Unlock();
}

bool CInstallManager::RetakeInstanceLock()
{
    return PackageInstanceLock().Lock(m_strBaseFolder.c_str(), m_strSiloId.c_str());
}

HRESULT CInstallManager::InitializeCachedStub(IKeyValueCollection* pSettings)
{
    std::wstring strStub;
    ZIRA_RETURN_IF(!ZIRA::GuardAllocation([&] { return CombinePathFormat(strStub, m_strCacheFolder.c_str(), L"%s", kCachedStubName); }),
                   E_OUTOFMEMORY, L"CInstallManager::Initialize(395) : out of memory");
    if (!m_spContext->SetStringW(eContextKey_CachedStub, strStub.c_str()))
        return E_OUTOFMEMORY;
    if (!m_CommandLine.HasSwitch(Switch::kPhaseOne))
        return S_OK;

    // The first phase hands the settings on to the cached copy, which later runs (tray,
    // configuration, removal) start from; a copy that has its own settings keeps them.
    ZIRA::CFileDataExtender stub;
    if (!stub.Initialize(strStub.c_str(), true))
        return S_OK;
    std::wstring strProductId;
    const bool bHasProductId = ZIRA::GuardAllocation([&] {
        return stub.GetData(ZIRA::eSettingKey_ProductId, strProductId) && !strProductId.empty();
    });
    if (bHasProductId)
        return S_OK;
    TraceInformation(L"start: move embedded data to the cached stub");
    if (!stub.Import(pSettings)) {
        TraceError(L"CInstallManager::Initialize(405) : failed to import embedded data");
        return S_OK;
    }
    if (!stub.Save()) {
        TraceError(L"CInstallManager::Initialize(411) : failed to save embedded data to cached stub");
        return S_OK;
    }
    TraceInformation(L"done: move embedded data to the cached stub");
    return S_OK;
}

HRESULT CInstallManager::InitializeEmbeddedData()
{
    ZIRA_RETURN_IF(!m_EmbeddedData.Initialize(m_ModulePath.GetLongPath().c_str(), false), E_UNEXPECTED,
                   L"CInstallManager::InitializeEmbeddedData(1326) : failed to initialize data extender");
    const wchar_t* pszCommandLine = GetCommandLineW();
    if (!m_EmbeddedData.SetData(ZIRA::eSettingKey_CurrentCommandLine, pszCommandLine))
        return E_OUTOFMEMORY;
    if (!m_EmbeddedData.DataExists(ZIRA::eSettingKey_FirstCommandLine) &&
        !m_EmbeddedData.SetData(ZIRA::eSettingKey_FirstCommandLine, pszCommandLine))
        return E_OUTOFMEMORY;

    return ZIRA::GuardAllocation([&]() -> HRESULT {
        ZIRA_RETURN_IF(!m_EmbeddedData.GetData(ZIRA::eSettingKey_ProductId, m_strProductId), kElementNotFound,
                       L"CInstallManager::InitializeEmbeddedData(1342) : ProductID not set in Embedded Data");
        // The settings block lies outside the signed digest: the product id becomes one folder
        // below the isolation folder and nothing else.
        ZIRA_RETURN_IF(!ZIRA::CUtils::IsPlainFileName(m_strProductId.c_str()), E_INVALIDARG,
                       L"CInstallManager::InitializeEmbeddedData(1344) : ProductID is not a plain folder name: %s",
                       m_strProductId.c_str());

        if (!m_EmbeddedData.GetData(ZIRA::eSettingKey_IsolationId, m_strSiloId)) {
            TraceWarning(L"CInstallManager::InitializeEmbeddedData(1349) : isolation guid not found. exit");
            return kIsolationFailed;
        }
        // It names a folder, the instance locks and the registry root: a braced GUID only.
        ZIRA_RETURN_IF(!CIsolation::IsGuidString(m_strSiloId.c_str()) ||
                           !CIsolation::Instance().SetSiloID(m_strSiloId.c_str()),
                       kIsolationFailed, L"CInstallManager::InitializeEmbeddedData(1356) : SetSiloID failed: %s",
                       m_strSiloId.c_str());

        std::wstring strHive;
        ZIRA_RETURN_IF(!m_EmbeddedData.GetData(ZIRA::eSettingKey_IsolationRegistryHive, strHive), kIsolationFailed,
                       L"CInstallManager::InitializeEmbeddedData(1364) : isolation guid not found");
        ZIRA_RETURN_IF(!CIsolation::Instance().SetSiloRegistryRoot(strHive.c_str()), kIsolationFailed,
                       L"CInstallManager::InitializeEmbeddedData(1371) : SetSiloRegistryRoot failed: %s",
                       strHive.c_str());

        HRESULT hr = InitializeCacheFolder();
        if (FAILED(hr))
            return hr;

        if (!m_CommandLine.HasSwitch(Switch::kDeleteMode)) {
            std::wstring strExternal;
            if (!CombinePathFormat(strExternal, m_strCacheFolder.c_str(), L"%s", kExternalSettingsName))
                return E_OUTOFMEMORY;
            if (GetFileAttributesW(strExternal.c_str()) != INVALID_FILE_ATTRIBUTES &&
                !m_EmbeddedData.Import(strExternal.c_str()))
                TraceError(L"CInstallManager::InitializeEmbeddedData(1493) : unable to import external settings");
        }

        const wchar_t* pszLanguage = m_CommandLine.GetValue(Switch::kDefaultLanguage);
        if (pszLanguage && !m_EmbeddedData.SetData(ZIRA::eSettingKey_DefaultLanguage, pszLanguage))
            return E_OUTOFMEMORY;
        return S_OK;
    });
}

bool CInstallManager::NeedsExtraction()
{
    if (m_bNeedsExtractionKnown)
        return m_bNeedsExtraction;
    std::wstring strFinalized;
    std::wstring strComplete;
    const bool bPaths = ZIRA::GuardAllocation([&] {
        return CombinePathFormat(strFinalized, m_strCacheFolder.c_str(), L"%s", kFinalizedMarker) &&
               CombinePathFormat(strComplete, m_strCacheFolder.c_str(), L"%s", kCompleteMarker);
    });
    // Without the paths the answer is the safe one, and it is worked out again next time.
    if (!bPaths)
        return true;
    m_bNeedsExtraction = GetFileAttributesW(strFinalized.c_str()) == INVALID_FILE_ATTRIBUTES &&
                         GetFileAttributesW(strComplete.c_str()) == INVALID_FILE_ATTRIBUTES;
    m_bNeedsExtractionKnown = true;
    return m_bNeedsExtraction;
}

bool CInstallManager::IsPendingConfiguration()
{
    bool bTwoPhase = false;
    if (!m_EmbeddedData.GetData(ZIRA::eSettingKey_TwoPhase, bTwoPhase) || !bTwoPhase)
        return false;
    std::wstring strFinalized;
    std::wstring strComplete;
    const bool bPaths = ZIRA::GuardAllocation([&] {
        return CombinePathFormat(strFinalized, m_strCacheFolder.c_str(), L"%s", kFinalizedMarker) &&
               CombinePathFormat(strComplete, m_strCacheFolder.c_str(), L"%s", kCompleteMarker);
    });
    return bPaths && GetFileAttributesW(strComplete.c_str()) != INVALID_FILE_ATTRIBUTES &&
           GetFileAttributesW(strFinalized.c_str()) == INVALID_FILE_ATTRIBUTES;
}

void CInstallManager::WaitForDesktop()
{
    // Started by a service or from the RunOnce key: the user's desktop and task bar come first.
    for (;;) {
        if (GetDesktopWindow() && FindWindowW(L"Shell_TrayWnd", nullptr))
            return;
        TraceInformation(L"(NULL == GetDesktopWindow()): %lu", GetLastError());
        Sleep(1000);
    }
}

void CInstallManager::ReadPatchMode()
{
    std::wstring strRoot;
    if (!CIsolation::Instance().GetSiloRegistryRoot(strRoot))
        return;
    // The isolation tree is read in the machine's own registry view, as everywhere else.
    CRegistryKey root;
    if (!root.Open(HKEY_LOCAL_MACHINE, strRoot.c_str(), KEY_READ | Wow64RegistryView()))
        return;
    CRegistryKey reboot;
    if (!reboot.Open(root.Handle(), L"Uninstall\\Reboot", 0x20019 | Wow64RegistryView()))
        return;
    TraceInformation(L"Uninstall Key found");
    m_dwPatchMode = 0;
    if (reboot.QueryDWORD(L"PatchMode", m_dwPatchMode))
        TraceInformation(L"Patch failure mode");
    else
        m_dwPatchMode = 0;
}

HRESULT CInstallManager::ProcessSwitches()
{
    m_bSilent = m_CommandLine.HasSwitch(Switch::kQuietNoUI) || m_CommandLine.HasSwitch(Switch::kQuiet);
    m_bReducedUI = m_CommandLine.HasSwitch(Switch::kQuietBasic) || m_CommandLine.HasSwitch(Switch::kQuietReduced);
    m_bTrayOnly = m_CommandLine.HasSwitch(Switch::kTrayOnly);
    try {
        const wchar_t* pszMedia = m_CommandLine.GetValue(Switch::kMedia);
        if (pszMedia && *pszMedia)
            m_strPackagePath = pszMedia;
        else
            m_strPackagePath = m_ModulePath.GetLongPath();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

bool CInstallManager::ShowErrorsEnabled()
{
    if (m_CommandLine.HasSwitch(Switch::kShowErrors)) {
        const wchar_t* pszValue = m_CommandLine.GetValue(Switch::kShowErrors);
        return SwitchNumber(pszValue) != 0;
    }
    bool bShowErrors = false;
    return m_EmbeddedData.GetData(ZIRA::eSettingKey_ShowErrors, bShowErrors) && bShowErrors;
}

HRESULT CInstallManager::CheckTestMode(const wchar_t* pszTestPath, bool& bHandled)
{
    const wchar_t* pszTestMode = m_CommandLine.GetValue(Switch::kTestMode);
    const bool bUnpackProduct = SwitchNumber(pszTestMode) != 0;
    bHandled = true;

    if (!m_bSilent || !pszTestPath || TestPathIsTaken(pszTestPath)) {
        TraceError(L"CInstallManager::CheckTestMode(844) : /TEST specified but canceled. make sure /qn is specified.");
        return HRESULT_FROM_WIN32(ERROR_CANCELLED);
    }

    CTestModeUnpacker unpacker;
    try {
        unpacker.m_strTargetFolder = pszTestPath;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    unpacker.m_bUnpackProduct = bUnpackProduct;
    TraceInformation(L"Start: test extraction into %s (product archive unpacked: %d)", pszTestPath,
                     bUnpackProduct ? 1 : 0);
    HRESULT hr = unpacker.Extract(m_ModulePath.GetLongPath().c_str());
    TraceInformation(L"Finished: test extraction: 0x%08x", hr);
    return hr;
}
