// The install manager's ground that every step stands on: construction, the answers of the
// switches and settings, the embedded settings read from the program's own file, the cached
// program's settings, and the package's instance locks.
#include "InstallManager.h"

#include <new>

#include "RunCodes.h"
#include "ZIRA_Result.h"
#include "ZIRA_SystemCalls.h"
#include "ZIRA_Utils.h"
#include "kqIsolation.h"
#include "kqPathUtils.h"
#include "kqQelKeyValueCollectionImpl.h"
#include "kqSingleInstance.h"
#include "kqTrace.h"

namespace {

// The lines of this source.
constexpr wchar_t kStubPathOutOfMemory[] = L"CInstallManager::Initialize(395) : out of memory";
constexpr wchar_t kStubImportFailed[] = L"CInstallManager::Initialize(405) : failed to import embedded data";
constexpr wchar_t kStubSaveFailed[] = L"CInstallManager::Initialize(411) : failed to save embedded data to cached stub";
constexpr wchar_t kStubSettingsStart[] = L"start: move embedded data to the cached stub";
constexpr wchar_t kStubSettingsDone[] = L"done: move embedded data to the cached stub";
constexpr wchar_t kExtenderFailed[] =
    L"CInstallManager::InitializeEmbeddedData(1326) : failed to initialize data extender";
constexpr wchar_t kProductIdMissing[] =
    L"CInstallManager::InitializeEmbeddedData(1342) : ProductID not set in Embedded Data";
constexpr wchar_t kProductIdNotPlain[] = L"CInstallManager::InitializeEmbeddedData(1344) : %s";
constexpr wchar_t kIsolationIdMissing[] =
    L"CInstallManager::InitializeEmbeddedData(1349) : isolation guid not found. exit";
constexpr wchar_t kSiloIdRefused[] = L"CInstallManager::InitializeEmbeddedData(1356) : SetSiloID failed: %s";
constexpr wchar_t kHiveMissing[] = L"CInstallManager::InitializeEmbeddedData(1364) : isolation guid not found";
constexpr wchar_t kHiveRefused[] = L"CInstallManager::InitializeEmbeddedData(1371) : SetSiloRegistryRoot failed: %s";
constexpr wchar_t kHiveNotAKeyPath[] = L"CInstallManager::InitializeEmbeddedData(1366) : %s";
constexpr wchar_t kExternalSettingsUnreadable[] =
    L"CInstallManager::InitializeEmbeddedData(1493) : unable to import external settings";
constexpr wchar_t kInitializeTheCommandLineCould[] =
    L"CInstallManager::Initialize(72) : the command line could not be read to its end: %s";

// The lock that keeps one instance per package, held by the process until it ends (or the
// install run lets it go).
CFolderSingleInstance& PackageInstanceLock()
{
    static CFolderSingleInstance s_lock;
    return s_lock;
}

}  // namespace

CInstallManager::CInstallManager() : CInstallManager(GetCommandLineW()) {}

CInstallManager::CInstallManager(const std::wstring& strCommandLine) : m_strCommandLine(strCommandLine) {}

CInstallManager::~CInstallManager()
{
    if (IsRunning()) {
        RequestStop();
        Wait(INFINITE);
    }
}

HRESULT CInstallManager::ProcessSwitches()
{
    // A line that cannot be split to its end still yields the switches before the fault.
    if (!m_Options.Parse(m_strCommandLine.c_str()))
        TraceWarning(kInitializeTheCommandLineCould,
                     m_strCommandLine.c_str());
    return ZIRA::GuardAllocation([&] {
        if (const wchar_t* pszMedia = m_Options.Media())
            m_strPackagePath = pszMedia;
        else
            m_strPackagePath = m_ModulePath.GetLongPath();
        return S_OK;
    });
}

bool CInstallManager::ShowErrorsEnabled()
{
    if (m_Options.HasShowErrors())
        return m_Options.ShowErrors();
    return ReadSettingFlag(ZIRA::eSettingKey_ShowErrors);
}

HRESULT CInstallManager::CheckSetting(DWORD dwKey, std::wstring& strReason)
{
    CSmartPtr<IKeyValueCollection> spSettings = NewKeyValueCollection();
    if (!spSettings || !m_EmbeddedData.GetCollection(spSettings.Get()))
        return E_OUTOFMEMORY;
    return ZIRA::ValidateSetting(spSettings.Get(), dwKey, strReason);
}

bool CInstallManager::ReadSettingFlag(DWORD dwKey)
{
    bool bValue = false;
    return m_EmbeddedData.GetData(dwKey, bValue) && bValue;
}

bool CInstallManager::ReadBuildId(std::wstring& strBuildId)
{
    // The build id names the tray's channel and the instance signal; the settings block is not
    // signed, so it must be a braced GUID and nothing else.
    return ZIRA::GuardAllocation([&] { return m_EmbeddedData.GetData(ZIRA::eSettingKey_BuildId, strBuildId); }) &&
           CIsolation::IsGuidString(strBuildId.c_str());
}

bool CInstallManager::NeedsElevatedCopy()
{
    // An elevated administrator, or a system without accounts, installs here. So does the
    // elevated copy, whatever its token says: it never asks again.
    bool bElevationNeeded = false;
    if (ZIRA::SystemCalls().IsUserAdmin(&bElevationNeeded) && !bElevationNeeded)
        return false;
    return !m_Options.IsAdminCopy();
}

bool CInstallManager::NeedsExtraction()
{
    return m_Cache.NeedsExtraction();
}

bool CInstallManager::IsPendingConfiguration()
{
    return m_Cache.IsPendingConfiguration(ReadSettingFlag(ZIRA::eSettingKey_TwoPhase));
}

bool CInstallManager::WriteLayoutMarker()
{
    return m_Cache.WriteLayoutMarker();
}

HRESULT CInstallManager::InitializeEmbeddedData()
{
    ZIRA_RETURN_IF(!m_EmbeddedData.Initialize(m_ModulePath.GetLongPath().c_str(), false), E_UNEXPECTED, kExtenderFailed);
    const wchar_t* pszCommandLine = m_Options.CommandLine().c_str();
    if (!m_EmbeddedData.SetData(ZIRA::eSettingKey_CurrentCommandLine, pszCommandLine))
        return E_OUTOFMEMORY;
    if (!m_EmbeddedData.DataExists(ZIRA::eSettingKey_FirstCommandLine) &&
        !m_EmbeddedData.SetData(ZIRA::eSettingKey_FirstCommandLine, pszCommandLine))
        return E_OUTOFMEMORY;

    return ZIRA::GuardAllocation([&]() -> HRESULT {
        ZIRA_RETURN_IF(!m_EmbeddedData.GetData(ZIRA::eSettingKey_ProductId, m_strProductId), RunCode::kElementNotFound,
                       kProductIdMissing);
        // The settings block lies outside the signed digest: the product id becomes one folder
        // below the isolation folder and nothing else. The words are the package tool's.
        std::wstring strReason;
        HRESULT hr = CheckSetting(ZIRA::eSettingKey_ProductId, strReason);
        ZIRA_RETURN_IF(hr == E_INVALIDARG, E_INVALIDARG, kProductIdNotPlain, strReason.c_str());
        if (FAILED(hr))
            return hr;

        if (!m_EmbeddedData.GetData(ZIRA::eSettingKey_IsolationId, m_strSiloId)) {
            TraceWarning(kIsolationIdMissing);
            return RunCode::kIsolationFailed;
        }
        // It names a folder, the instance locks and the registry root: a braced GUID only.
        ZIRA_RETURN_IF(!CIsolation::IsGuidString(m_strSiloId.c_str()) ||
                           !CIsolation::Instance().SetSiloID(m_strSiloId.c_str()),
                       RunCode::kIsolationFailed, kSiloIdRefused, m_strSiloId.c_str());

        std::wstring strHive;
        ZIRA_RETURN_IF(!m_EmbeddedData.GetData(ZIRA::eSettingKey_IsolationRegistryHive, strHive),
                       RunCode::kIsolationFailed, kHiveMissing);
        // The isolation root below HKEY_LOCAL_MACHINE: a key path that climbs nowhere.
        hr = CheckSetting(ZIRA::eSettingKey_IsolationRegistryHive, strReason);
        ZIRA_RETURN_IF(hr == E_INVALIDARG, RunCode::kIsolationFailed, kHiveNotAKeyPath, strReason.c_str());
        if (FAILED(hr))
            return hr;
        ZIRA_RETURN_IF(!CIsolation::Instance().SetSiloRegistryRoot(strHive.c_str()), RunCode::kIsolationFailed,
                       kHiveRefused, strHive.c_str());

        hr = InitializeCacheFolder();
        if (FAILED(hr))
            return hr;

        if (!m_Options.IsDeleteMode()) {
            std::wstring strExternal;
            if (!m_Cache.PathOf(CInstallCache::kExternalSettingsName, strExternal))
                return E_OUTOFMEMORY;
            if (GetFileAttributesW(strExternal.c_str()) != INVALID_FILE_ATTRIBUTES &&
                !m_EmbeddedData.Import(strExternal.c_str()))
                TraceError(kExternalSettingsUnreadable);
        }

        const wchar_t* pszLanguage = m_Options.DefaultLanguage();
        if (pszLanguage && !m_EmbeddedData.SetData(ZIRA::eSettingKey_DefaultLanguage, pszLanguage))
            return E_OUTOFMEMORY;
        return S_OK;
    });
}

HRESULT CInstallManager::InitializeCachedStub(IKeyValueCollection* pSettings)
{
    std::wstring strStub;
    ZIRA_RETURN_IF(!m_Cache.PathOf(CInstallCache::kCachedStubName, strStub), E_OUTOFMEMORY, kStubPathOutOfMemory);
    if (!m_spContext->SetStringW(eContextKey_CachedStub, strStub.c_str()))
        return E_OUTOFMEMORY;
    if (!m_Options.IsPhaseOne())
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
    TraceInformation(kStubSettingsStart);
    if (!stub.Import(pSettings)) {
        TraceError(kStubImportFailed);
        return S_OK;
    }
    if (!stub.Save()) {
        TraceError(kStubSaveFailed);
        return S_OK;
    }
    TraceInformation(kStubSettingsDone);
    return S_OK;
}

bool CInstallManager::LockPackage()
{
    return PackageInstanceLock().Lock(m_Cache.BaseFolder().c_str(), m_strSiloId.c_str());
}

bool CInstallManager::LockPackageAs(const std::wstring& strName)
{
    return PackageInstanceLock().Lock(m_Cache.BaseFolder().c_str(), strName.c_str());
}

void CInstallManager::ReleaseInstanceLock()
{
    PackageInstanceLock().Unlock();
}

bool CInstallManager::RetakeInstanceLock()
{
    return LockPackage();
}

bool CInstallManager::CreateContext()
{
    m_spContext = NewKeyValueCollection();
    return m_spContext.Get() != nullptr;
}

bool CInstallManager::SetIdentity(const std::wstring& strIsolationId, const std::wstring& strProductId)
{
    return ZIRA::GuardAllocation([&] {
        m_strSiloId = strIsolationId;
        m_strProductId = strProductId;
        return true;
    });
}

bool CInstallManager::SetLogFolder(const std::wstring& strFolder)
{
    return ZIRA::GuardAllocation([&] {
        m_strLogFolder = strFolder;
        return true;
    });
}
