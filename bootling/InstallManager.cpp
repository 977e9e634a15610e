// The run of the bootstrapper from the top: what the run is (its mode, from the table below),
// the steps each mode takes, and the install's own steps up to the install run.
#include "InstallManager.h"

#include <cwchar>
#include <new>

#include "BootlingTrace.h"
#include "InstallUnpacker.h"
#include "RunCodes.h"
#include "TestModeUnpacker.h"
#include "ZIRA_PendingDeletes.h"
#include "ZIRA_Result.h"
#include "ZIRA_SystemCalls.h"
#include "ZIRA_Utils.h"
#include "kqFormatString.h"
#include "kqIsolation.h"
#include "kqQelKeyValueCollectionImpl.h"
#include "kqRegistryKey.h"
#include "kqSingleInstance.h"
#include "kqSystemInfo.h"
#include "kqTrace.h"

namespace {

// The lines of this source.
constexpr wchar_t kNoProgramPath[] = L"CInstallManager::Initialize(76) : failed to get the path of the program (%lu)";
constexpr wchar_t kContextNotCreated[] = L"CInstallManager::Initialize(116) : failed to create CKeyValueCollectionImpl";
constexpr wchar_t kEmbeddedDataFailed[] = L"CInstallManager::Initialize(222) : InitializeEmbeddedData failed (0x%08x)";
constexpr wchar_t kRemovalLockOutOfMemory[] = L"CInstallManager::Initialize(146) : out of memory";
constexpr wchar_t kAnotherInstance[] = L"CInstallManager::Initialize(278) : Another instance is already running";
constexpr wchar_t kSilentAnotherInstance[] =
    L"CInstallManager::Initialize(280) : another instance is running: no message box in a silent run, ending with "
    L"0x%08x";
constexpr wchar_t kCleanUpLockOutOfMemory[] = L"CInstallManager::Initialize(290) : out of memory";
constexpr wchar_t kRemovalRunning[] = L"CInstallManager::Initialize(298) : A DeleteMode instance is already running";
constexpr wchar_t kSettingsOutOfMemory[] = L"CInstallManager::Initialize(371) : out of memory";
constexpr wchar_t kDefaultLanguageRefused[] = L"CInstallManager::Initialize(380) : %s; fallback.dat is not written";
constexpr wchar_t kManifestFailed[] = L"CInstallManager::Initialize(435) : InitializeOutputManifest failed (0x%08x)";
constexpr wchar_t kTestCancelled[] =
    L"CInstallManager::CheckTestMode(844) : /TEST specified but canceled. make sure /qn is specified.";
constexpr wchar_t kTestStart[] = L"Start: test extraction into %s (product archive unpacked: %d)";
constexpr wchar_t kTestFinish[] = L"Finished: test extraction: 0x%08x";
constexpr wchar_t kPendingDeletesCancelled[] = L"deletions at restart taken back: %u, at or below %s";
constexpr wchar_t kExtractStart[] = L"Start: Extract Package";
constexpr wchar_t kExtractFinish[] = L"Finished: Extract Package: 0x%08x";
constexpr wchar_t kNoDesktop[] = L"(NULL == GetDesktopWindow()): %lu";
constexpr wchar_t kPatchKeyFound[] = L"Uninstall Key found";
constexpr wchar_t kPatchFailureMode[] = L"Patch failure mode";
constexpr wchar_t kCallerLogRefused[] =
    L"CInstallManager::Initialize(60) : the log file %s cannot be written (%lu): the run's lines stay in its own log";
constexpr wchar_t kForeignSwitch[] = L"switch %s is not Bootling's; left to the engine";
constexpr wchar_t kHelpShown[] = L"the switch table was asked for: nothing is installed";
constexpr wchar_t kMsiExitCodeLine[] = L"exit code for deployment tools (msi style): %lu";

// The switch table the help switch shows.
constexpr wchar_t kHelpCaption[] = L"Setup";
constexpr wchar_t kHelpText[] =
    L"Setup [switches]\n\n"
    L"/quiet, /qn, /q\tinstall silently, without any window\n"
    L"/passive, /qb, /qr\tshow progress only, ask nothing\n"
    L"/norestart, /NOREBOOT\tnever restart Windows; a needed restart ends with 3010 (0x80070BC2)\n"
    L"/log FILE, /l FILE\talso write the run's log to FILE\n"
    L"/exitcodes msi\texit with the codes deployment tools know (0, 3010, 1641, 1618, 1602, 740, 1603)\n"
    L"/MEDIA FILE\ttake the package from FILE\n"
    L"/DEFLANG LANG\tuse this language when the system's is not in the package\n"
    L"/SHOWERRORS 1\twith /qn: show error messages\n"
    L"/TEST FOLDER\twith /qn: extract the package into a new FOLDER, install nothing\n"
    L"/?, /help\tshow this table\n\n"
    L"Other switches are passed to the install engine.";
// The lock a removal copy of the package holds while it runs.
constexpr wchar_t kCleanUpLockNameFormat[] = L"%s_CleanUp";
// The isolation root's key of a restart that a patch left, and its value.
constexpr wchar_t kRebootKey[] = L"Uninstall\\Reboot";
constexpr wchar_t kPatchModeValue[] = L"PatchMode";
constexpr REGSAM kRebootKeyAccess = 0x20019;  // KEY_READ
// The message box of another running instance: text and caption.
constexpr DWORD kAnotherInstanceText = 187;
constexpr DWORD kAnotherInstanceCaption = 188;

// A test extraction never writes into a folder that is already there. An empty path names the
// current folder, which always is.
bool TestPathIsTaken(const wchar_t* pszPath)
{
    return *pszPath == L'\0' || GetFileAttributesW(pszPath) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

// What a run is, in the order the modes are tried. A run started from the RunOnce key only
// starts its copy; a test extraction installs nothing; the reboot tray needs no log of its own;
// a configuration request goes to a waiting tray before anything is installed; a user without
// administrator rights has the elevated copy do the rest; a removal copy only removes.
ERunMode CInstallManager::DecideRunMode(ERunMode eFrom)
{
    for (int nMode = eFrom; nMode <= eRunMode_Install; ++nMode) {
        const ERunMode eMode = static_cast<ERunMode>(nMode);
        bool bApplies = false;
        switch (eMode) {
        case eRunMode_Help: bApplies = m_Options.WantsHelp(); break;
        case eRunMode_RunOnceStarter: bApplies = m_Options.IsRunOnce(); break;
        case eRunMode_TestExtraction: bApplies = m_Options.TestFolder() != nullptr; break;
        case eRunMode_TrayOnly: bApplies = m_Options.IsTrayOnly(); break;
        case eRunMode_ForceConfig: bApplies = m_Options.IsForceConfig(); break;
        case eRunMode_ElevationRelauncher: bApplies = NeedsElevatedCopy(); break;
        case eRunMode_DeleteMode: bApplies = m_Options.IsDeleteMode(); break;
        case eRunMode_FirstPhase: bApplies = m_Options.IsPhaseOne(); break;
        case eRunMode_Install: bApplies = true; break;
        }
        if (bApplies)
            return eMode;
    }
    return eRunMode_Install;
}

HRESULT CInstallManager::Initialize(bool& bReboot)
{
    bReboot = false;
    if (!m_ModulePath.SplitModulePath() || m_ModulePath.GetLongPath().empty()) {
        TraceError(kNoProgramPath, GetLastError());
        return E_UNEXPECTED;
    }
    HRESULT hr = ProcessSwitches();
    if (FAILED(hr))
        return hr;
    OpenCallerLog();

    // Each mode either ends the run or hands it over to the modes after it.
    for (m_eRunMode = DecideRunMode(eRunMode_Help);;
         m_eRunMode = DecideRunMode(static_cast<ERunMode>(m_eRunMode + 1))) {
        bool bHandled = false;
        switch (m_eRunMode) {
        case eRunMode_Help:
            return ShowHelp();
        case eRunMode_RunOnceStarter:
            // A copy that cannot be started leaves the install to this run.
            hr = RunOnceRelaunch(bHandled);
            break;
        case eRunMode_TestExtraction:
            return CheckTestMode(m_Options.TestFolder(), bHandled);
        case eRunMode_TrayOnly:
            // The reboot tray returns before the run's own log exists.
            hr = PrepareRun(ePrepared_Paths);
            return FAILED(hr) ? hr : RunRebootTrayMode(bReboot);
        case eRunMode_ForceConfig:
            // A request no tray takes is an install.
            hr = PrepareRun(ePrepared_Logging);
            if (FAILED(hr))
                return hr;
            hr = SignalConfigurationRequest(bHandled);
            break;
        case eRunMode_ElevationRelauncher:
            hr = PrepareRun(ePrepared_Logging);
            if (FAILED(hr))
                return hr;
            hr = AdminRelaunch(bHandled);
            break;
        case eRunMode_DeleteMode: {
            hr = PrepareRun(ePrepared_Package);
            if (FAILED(hr))
                return hr;
            // A removal copy: a new start of the package refuses to run while it holds this lock.
            std::wstring strCleanUpName;
            ZIRA_RETURN_IF(!FormatString(strCleanUpName, kCleanUpLockNameFormat, m_strSiloId.c_str()), E_OUTOFMEMORY,
                           kRemovalLockOutOfMemory);
            LockPackageAs(strCleanUpName);
            HandleDeleteMode();
            return S_OK;
        }
        case eRunMode_FirstPhase:
        case eRunMode_Install:
            hr = PrepareRun(ePrepared_Package);
            return FAILED(hr) ? hr : InstallPackage(bReboot);
        }
        if (bHandled)
            return hr;
    }
}

void CInstallManager::OpenCallerLog()
{
    if (const wchar_t* pszFile = m_Options.LogFile())
        m_dwCallerLogError = GetProcessDebugOutput().SetCallerLogFile(pszFile);
}

void CInstallManager::LogSwitchFindings()
{
    if (m_dwCallerLogError != ERROR_SUCCESS)
        TraceWarning(kCallerLogRefused, m_Options.LogFile(), m_dwCallerLogError);
    for (const std::wstring& strSwitch : m_Options.ForeignSwitches())
        TraceWarning(kForeignSwitch, strSwitch.c_str());
}

HRESULT CInstallManager::ShowHelp()
{
    TraceInformation(kHelpShown);
    if (!m_Options.IsSilent())
        MessageBoxW(nullptr, kHelpText, kHelpCaption, MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND);
    return S_OK;
}

DWORD CInstallManager::ExitCodeFor(HRESULT hrResult)
{
    if (m_Options.IsAdminCopy())
        return static_cast<DWORD>(hrResult);
    bool bMsi = false;
    if (!m_Options.HasExitCodeStyle(bMsi)) {
        std::wstring strStyle;
        bMsi = ZIRA::GuardAllocation([&] { return m_EmbeddedData.GetData(ZIRA::eSettingKey_ExitCodeStyle, strStyle); }) &&
               _wcsicmp(strStyle.c_str(), ZIRA::kExitCodeStyleMsi) == 0;
    }
    if (!bMsi)
        return static_cast<DWORD>(hrResult);
    const DWORD dwExitCode = m_bRightsMissing ? RunCode::kElevationRequiredExit : RunCode::MsiExitCode(hrResult);
    TraceInformation(kMsiExitCodeLine, dwExitCode);
    return dwExitCode;
}

HRESULT CInstallManager::PrepareRun(EPrepared eStage)
{
    HRESULT hr = S_OK;
    if (m_ePrepared < ePrepared_Paths && eStage >= ePrepared_Paths) {
        ZIRA_RETURN_IF(!CreateContext(), E_OUTOFMEMORY, kContextNotCreated);
        hr = InitializePaths();
        if (FAILED(hr))
            return hr;
        m_ePrepared = ePrepared_Paths;
    }
    if (m_ePrepared < ePrepared_Logging && eStage >= ePrepared_Logging) {
        hr = InitializeLogging();
        if (FAILED(hr))
            return hr;
        LogSwitchFindings();
        if (m_Options.IsService() || m_Options.IsRunOnceDone())
            WaitForDesktop();
        m_ePrepared = ePrepared_Logging;
    }
    if (m_ePrepared < ePrepared_Package && eStage >= ePrepared_Package) {
        hr = CreateDirectories();
        if (FAILED(hr))
            return hr;
        hr = InitializeEmbeddedData();
        ZIRA_RETURN_IF(FAILED(hr), hr, kEmbeddedDataFailed, hr);
        m_ePrepared = ePrepared_Package;
    }
    return S_OK;
}

// Another instance of the package runs. A silent run is an unattended deployment: a message box
// would hold it until someone answers, and success would hide that nothing was installed, so it
// ends with the code deployment tools know for "another installation is in progress" and shows
// the box only when errors are to be shown. A run with UI shows the box and ends.
HRESULT CInstallManager::EndBecauseAnotherInstanceRuns()
{
    if (!m_Options.IsSilent()) {
        ShowMB(kAnotherInstanceText, kAnotherInstanceCaption);
        return S_OK;
    }
    if (ShowErrorsEnabled()) {
        ShowMB(kAnotherInstanceText, kAnotherInstanceCaption);
        return RunCode::kInstallInProgress;
    }
    TraceWarning(kSilentAnotherInstance, static_cast<unsigned>(RunCode::kInstallInProgress));
    return RunCode::kInstallInProgress;
}

HRESULT CInstallManager::InstallPackage(bool& bReboot)
{
    if (m_Options.IsService())
        ReadPatchMode();

    const bool bPhaseOne = m_Options.IsPhaseOne();
    if (!(bPhaseOne && m_Options.IsSilent()) && m_dwPatchMode == 0) {
        if (CheckAndSignalOtherInstance(!bPhaseOne))
            return S_OK;
        // Held until the process ends or the install run lets it go.
        if (!LockPackage()) {
            TraceError(kAnotherInstance);
            return EndBecauseAnotherInstanceRuns();
        }
        std::wstring strCleanUpName;
        ZIRA_RETURN_IF(!FormatString(strCleanUpName, kCleanUpLockNameFormat, m_strSiloId.c_str()), E_OUTOFMEMORY,
                       kCleanUpLockOutOfMemory);
        CFolderSingleInstance cleanUpLock;
        if (!cleanUpLock.Lock(m_Cache.BaseFolder().c_str(), strCleanUpName.c_str())) {
            TraceError(kRemovalRunning);
            return EndBecauseAnotherInstanceRuns();
        }
    }

    // Never extracted over the program that runs: its cache's removal is finished instead.
    if (FinishHalfRemovedCache())
        return S_OK;

    // Deletions an earlier uninstall listed for the restart would take this install with them.
    size_t nCancelled = 0;
    if (SUCCEEDED(ZIRA::CPendingDeletes::CancelAtOrBelow(m_Cache.Folder(), nCancelled)) && nCancelled)
        TraceInformation(kPendingDeletesCancelled, static_cast<unsigned>(nCancelled), m_Cache.Folder().c_str());

    HRESULT hr = S_OK;
    if (NeedsExtraction()) {
        TraceInformation(kExtractStart);
        CInstallUnpacker unpacker;
        hr = unpacker.ExtractPackage(m_spContext.Get(), m_Cache.Folder().c_str(), m_strPackagePath.c_str());
        TraceInformation(kExtractFinish, hr);
        const wchar_t* pszMedia = m_Options.Media();
        if (hr == RunCode::kFileNotFound && pszMedia)
            hr = RetryExtractionFromMedia(pszMedia);
        if (FAILED(hr))
            return hr;
        // Language problems never stop an install.
        RemoveLanguages();
    }

    CSmartPtr<IKeyValueCollection> spSettings = NewKeyValueCollection();
    ZIRA_RETURN_IF(!spSettings || !m_EmbeddedData.GetCollection(spSettings.Get()) ||
                       !m_spContext->SetObjectRef(eContextKey_Settings, spSettings.Get()),
                   E_OUTOFMEMORY, kSettingsOutOfMemory);

    hr = InitializeCachedStub(spSettings.Get());
    if (FAILED(hr))
        return hr;

    // The default language goes into fallback.dat only as a language id: the settings block and
    // DEFLANG are anybody's to write.
    std::wstring strLanguage;
    std::wstring strReason;
    const bool bLanguage =
        ZIRA::GuardAllocation([&] { return m_EmbeddedData.GetData(ZIRA::eSettingKey_DefaultLanguage, strLanguage); });
    if (bLanguage && CheckSetting(ZIRA::eSettingKey_DefaultLanguage, strReason) == E_INVALIDARG) {
        TraceWarning(kDefaultLanguageRefused, strReason.c_str());
    } else if (bLanguage) {
        hr = ZIRA::CUtils::WriteFallbackLanguage(m_Cache.Folder().c_str(), strLanguage.c_str());
        if (FAILED(hr))
            return hr;
    }

    hr = InitializeOutputManifest();
    ZIRA_RETURN_IF(FAILED(hr), hr, kManifestFailed, hr);

    return RunInstall(bReboot);
}

void CInstallManager::WaitForDesktop()
{
    // Started by a service or from the RunOnce key: the user's desktop and task bar come first.
    for (;;) {
        if (GetDesktopWindow() && FindWindowW(L"Shell_TrayWnd", nullptr))
            return;
        TraceInformation(kNoDesktop, GetLastError());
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
    if (!reboot.Open(root.Handle(), kRebootKey, kRebootKeyAccess | Wow64RegistryView()))
        return;
    TraceInformation(kPatchKeyFound);
    m_dwPatchMode = 0;
    if (reboot.QueryDWORD(kPatchModeValue, m_dwPatchMode))
        TraceInformation(kPatchFailureMode);
    else
        m_dwPatchMode = 0;
}

HRESULT CInstallManager::CheckTestMode(const wchar_t* pszTestPath, bool& bHandled)
{
    const bool bUnpackProduct = m_Options.TestUnpacksProduct();
    bHandled = true;

    if (!m_Options.IsSilent() || !pszTestPath || TestPathIsTaken(pszTestPath)) {
        TraceError(kTestCancelled);
        return RunCode::kCancelled;
    }

    CTestModeUnpacker unpacker;
    try {
        unpacker.m_strTargetFolder = pszTestPath;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    unpacker.m_bUnpackProduct = bUnpackProduct;
    TraceInformation(kTestStart, pszTestPath, bUnpackProduct ? 1 : 0);
    HRESULT hr = unpacker.Extract(m_ModulePath.GetLongPath().c_str());
    TraceInformation(kTestFinish, hr);
    return hr;
}
