// The folders of a run: the base install folder under Program Files, the common installer folder
// under the all-users application data folder with a log folder per run and a temp folder, the
// install cache of the package version, the run's log and crash dumps, and the output manifest.
#include <windows.h>
#include <shlobj.h>

#include <cwchar>
#include <new>

#include "BootlingTrace.h"
#include "InstallManager.h"
#include "ZIRA_ArchivingFileStreamImpl.h"
#include "ZIRA_Result.h"
#include "ZIRA_SystemCalls.h"
#include "ZIRA_RightsChecker.h"
#include "kqCrashHandler.h"
#include "kqDebugOptions.h"
#include "kqFormatString.h"
#include "kqPathUtils.h"
#include "kqRegistryKey.h"
#include "kqShellFolder.h"
#include "kqSystemError.h"
#include "kqTrace.h"

namespace {

// The lines of this source.
constexpr wchar_t kGetInstallRootFolderNotFromShell[] =
    L"CInstallManager::GetInstallRootFolder(1246) :  SHGetSpecialFolderPath() == FALSE";
constexpr wchar_t kCommonAppDataNotFromShell[] =
    L"CInstalledApps::GetKQDataDirectory() : SHGetSpecialFolderPath() == FALSE\n";
constexpr wchar_t kCommonAppDataNotInRegistry[] =
    L"CInstallManager::GetCommonInstallFolder(1290) : reg.Open() == FALSE\n";
constexpr wchar_t kInitializePathsFailedToGetProgram[] =
    L"CInstallManager::InitializePaths(1034) : failed to get program files folder";
constexpr wchar_t kInitializePathsFailedToGetCommon[] =
    L"CInstallManager::InitializePaths(1042) : failed to get common app data folder";
constexpr wchar_t kInitializeLoggingOutOfMemoryNaming[] =
    L"CInstallManager::InitializeLogging(1215) : out of memory naming the log file";
constexpr wchar_t kInitializeLoggingGCrashHandlerSetOptionsFALSE[] =
    L"CInstallManager::InitializeLogging(1229) : g_CrashHandler.SetOptions() == FALSE\n";
constexpr wchar_t kCreateDirectoriesFailedToCreateDirectory[] =
    L"CInstallManager::CreateDirectories(1119) : failed to create directory (%s) (0x%08x)";
constexpr wchar_t kCreateDirectoriesFailedToCreateDirectory2[] =
    L"CInstallManager::CreateDirectories(1127) : failed to create directory (%s) (0x%08x)";
constexpr wchar_t kInstallVersionHs[] = L"install version: %hs";
constexpr wchar_t kCommandLine[] = L"command line: %s";
constexpr wchar_t kBaseInstallFolder[] = L"base install folder: %s";
constexpr wchar_t kInstallLogFolder[] = L"install log folder: %s";
constexpr wchar_t kInstallTempFolder[] = L"install temp folder: %s";
constexpr wchar_t kAttemptingToFixAccessDenied[] = L"attempting to fix access denied error: %s";
constexpr wchar_t kEnsureCreateDirectoryFileEnsureAccessSThrewAn[] =
    L"CInstallManager::EnsureCreateDirectory(1190) : FileEnsureAccess %s threw an exception: %d";
constexpr wchar_t kEnsureCreateDirectoryFileEnsureAccessSThrewAn2[] =
    L"CInstallManager::EnsureCreateDirectory(1195) : FileEnsureAccess %s threw an exception: (0x%08x)";
constexpr wchar_t kInitializeEmbeddedDataFailedToCreateDirectory[] =
    L"CInstallManager::InitializeEmbeddedData(1389) : failed to create directory (%s) (0x%08x)";
constexpr wchar_t kInstallCache[] = L"Install Cache: %s";
constexpr wchar_t kInitializeEmbeddedDataFailedToCreateDirectory2[] =
    L"CInstallManager::InitializeEmbeddedData(1471) : failed to create directory: %s (0x%08x)";
constexpr wchar_t kInitializeOutputManifestFormatRefused[] =
    L"CInstallManager::InitializeOutputManifest(1527) : CArchivingFileStreamImpl::SetFileNameFormat failed";

// Folder names under the common installer folder: Logs holds one time-named folder per run, and
// QelTemp is the run's temp folder. InitializePaths appends both.
const wchar_t kLogRootName[] = L"Logs";
const wchar_t kTempFolderName[] = L"QelTemp";
// Builds the per-run log folder name in InitializePaths. The year has four digits, then month,
// day, hour, minute and second are padded to two, so 9 minutes 5 seconds ends in 09m05s and the
// names sort by time.
const wchar_t kTimeFolderFormat[] = L"%04d-%02d-%02d-%02dh%02dm%02ds";
// Builds the log file name in InitializeLogging: the prefix below, then the same six time fields.
// That method reads the clock again, so the file name and its folder's name can differ by the
// seconds between InitializePaths and InitializeLogging.
const wchar_t kLogNameFormat[] = L"%s-%04d-%02d-%02d-%02dh%02dm%02ds";
const wchar_t kLogNamePrefix[] = L"OstrelInstall";
// Only written to the log by CreateDirectories; no path or setting depends on it.
const char kBootstrapperVersion[] = "6.0.0.94";
// Read by GetCommonInstallFolder under HKEY_LOCAL_MACHINE, value Common AppData, and only when the
// shell lookup has failed.
const wchar_t kShellFoldersKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\explorer\\Shell Folders";
// The repair reaches the folder through a path of at most this many characters.
const size_t kRepairPathChars = 260;

// Removes the last element of a folder path; false when only the root (or nothing) is left.
bool RemoveLastPathElement(std::wstring& strPath)
{
    while (!strPath.empty() && strPath.back() == L'\\')
        strPath.pop_back();
    const size_t nSlash = strPath.find_last_of(L'\\');
    if (nSlash == std::wstring::npos)
        return false;
    std::wstring strParent = strPath.substr(0, nSlash);
    // "C:" alone names the drive's current folder: the root keeps its backslash.
    if (strParent.size() == 2 && strParent[1] == L':')
        strParent += L'\\';
    // A path starting with a backslash, such as \A, leaves an empty parent and ends the walk
    // instead of yielding an empty folder.
    if (strParent.empty() || strParent == strPath)
        return false;
    // After the swap strPath holds the parent and the old path is dropped with strParent.
    strPath.swap(strParent);
    return true;
}

// A format that names one file per number: the folder's own % signs are taken literally.
std::wstring EscapePercent(const std::wstring& strText)
{
    // Each % is doubled: a log folder C:\50% becomes C:\50%%, which a later printf-style
    // formatting turns back into a single %.
    std::wstring strOut;
    for (wchar_t ch : strText) {
        strOut += ch;
        if (ch == L'%')
            strOut += L'%';
    }
    return strOut;
}

}  // namespace

// Program Files from the shell with the installer folder name appended. InitializePaths hands it
// to the install cache and aborts with E_UNEXPECTED on false.
bool CInstallManager::GetInstallRootFolder(std::wstring& strPath)
{
    if (!ZIRA::SystemCalls().GetShellFolder(CSIDL_PROGRAM_FILES, strPath)) {
        TraceError(kGetInstallRootFolderNotFromShell);
        return false;
    }
    // An empty shell result counts as failure.
    return !strPath.empty() && AppendPath(strPath, CInstallCache::kInstallerFolderName);
}

// The all-users application data folder plus the installer folder name. A failed shell lookup
// falls back to the registry, and false is returned only if both fail, which InitializePaths
// merely traces.
bool CInstallManager::GetCommonInstallFolder(std::wstring& strPath)
{
    if (!ZIRA::SystemCalls().GetShellFolder(CSIDL_COMMON_APPDATA, strPath)) {
        TraceError(kCommonAppDataNotFromShell);
        CRegistryKey key;
        // KEY_WOW64_64KEY reads the 64-bit registry view even from a 32-bit process.
        if (!key.Open(HKEY_LOCAL_MACHINE, kShellFoldersKey, KEY_READ | KEY_WOW64_64KEY) ||
            !key.QueryString(L"Common AppData", strPath)) {
            TraceError(kCommonAppDataNotInRegistry);
            return false;
        }
    }
    return !strPath.empty() && AppendPath(strPath, CInstallCache::kInstallerFolderName);
}

// Must run before InitializeLogging and CreateDirectories, which use m_strLogFolder and
// m_strTempFolder. The Program Files root is the only fatal lookup. The log root, log folder and
// temp folder all hang off the common folder.
HRESULT CInstallManager::InitializePaths()
{
    return ZIRA::GuardAllocation([&] {
        std::wstring strRoot;
        ZIRA_RETURN_IF(!GetInstallRootFolder(strRoot) || !m_Cache.SetRoot(strRoot), E_UNEXPECTED,
                       kInitializePathsFailedToGetProgram);
        std::wstring strCommon;
        // Not fatal: the folders below are then built from strCommon as the failed lookup left it.
        if (!GetCommonInstallFolder(strCommon))
            TraceError(kInitializePathsFailedToGetCommon);

        std::wstring strLogRoot = strCommon;
        // The log root goes into the context at once. A missing context or a refused store returns
        // E_OUTOFMEMORY, like a failed append.
        if (!AppendPath(strLogRoot, kLogRootName) || !m_spContext ||
            !m_spContext->SetStringW(eContextKey_LogRoot, strLogRoot.c_str()))
            return E_OUTOFMEMORY;
        SYSTEMTIME time = {};
        ZIRA::SystemCalls().GetLocalTime(&time);
        // The log folder is the log root plus the time folder name, so it has the form common
        // folder, then Logs, then the zero-padded time.
        if (!CombinePathFormat(m_strLogFolder, strLogRoot.c_str(), kTimeFolderFormat, time.wYear, time.wMonth,
                               time.wDay, time.wHour, time.wMinute, time.wSecond))
            return E_OUTOFMEMORY;
        // The temp folder sits beside Logs under the common folder, not inside the per-run log
        // folder.
        m_strTempFolder = strCommon;
        if (!AppendPath(m_strTempFolder, kTempFolderName))
            return E_OUTOFMEMORY;
        return S_OK;
    });
}

// Needs m_strLogFolder from InitializePaths. Always returns S_OK: an unformattable name, a failed
// folder creation or refused crash-handler options are at most traced and never stop the run.
HRESULT CInstallManager::InitializeLogging()
{
    // The run's own log: everything, into a file in the run's log folder, named by the moment
    // logging was set up. The file opens with the first line written after the folder exists.
    CBootlingDebugOutput& trace = GetProcessDebugOutput();
    SYSTEMTIME time = {};
    ZIRA::SystemCalls().GetLocalTime(&time);
    std::wstring strName;
    // If formatting fails, the module name keeps its earlier value and nothing is traced.
    if (FormatString(strName, kLogNameFormat, kLogNamePrefix, time.wYear, time.wMonth, time.wDay, time.wHour,
                     time.wMinute, time.wSecond)) {
        const bool bNamed = ZIRA::GuardAllocation([&] {
            trace.m_strModuleName = strName;
            return true;
        });
        if (!bNamed)
            TraceError(kInitializeLoggingOutOfMemoryNaming);
    }
    // Each line gets the date and time, thread id and type, and ends with a newline. Process id
    // and module name are not prepended, and no process id goes into the file name.
    trace.SetDebugType(1);
    trace.SetOutputToFile(1);
    trace.SetPrependDateTime(1);
    trace.SetPrependThreadId(1);
    trace.SetPrependType(1);
    trace.SetAppendNewLine(1);
    trace.SetPrependProcessId(0);
    trace.SetPrependModuleName(0);
    trace.SetAppendProcessIdToFile(0);
    // The directory is set before the folder exists; the file is created with the first line
    // written later.
    trace.SetDirectory(m_strLogFolder.c_str());
    // The steps before the folders are made (the configuration request, the elevation) log
    // too: their lines need the folder now. CreateDirectories reports a folder that cannot be
    // made.
    EnsureCreateDirectory(m_strLogFolder.c_str());

    // Dumps go to the run's log folder. That folder lies where any user may create folders, so
    // the crash handler takes DbgHelp from the system folder, never from there.
    CDebugOptions options;
    // Reset first so that no earlier option value is carried into SetOptions.
    options.Reset();
    const bool bOptions = ZIRA::GuardAllocation([&] {
        options.m_strDumpDirectory = m_strLogFolder;
        return true;
    });
    options.m_dwDumpOnNew = 1;
    options.m_dwDumpOnException = 1;
    options.m_dwDumpOnPurecall = 1;
    options.m_dwDumpOnSecurity = 1;
    options.m_dwDumpOnInvalidParameter = 1;
    // When the directory copy failed, SetOptions is not called at all and only this trace line
    // records it.
    if (!bOptions || !g_CrashHandler.SetOptions(options, CCrashHandler::eDbgHelp_SystemFolder))
        TraceError(kInitializeLoggingGCrashHandlerSetOptionsFALSE);
    return S_OK;
}

// Creates the base folder, then the log folder, stopping at the first failure with its HRESULT.
// Only then does it write the run's header lines and publish the five paths in the context.
HRESULT CInstallManager::CreateDirectories()
{
    const std::wstring& strBase = m_Cache.BaseFolder();
    HRESULT hr = EnsureCreateDirectory(strBase.c_str());
    ZIRA_RETURN_IF(FAILED(hr), hr, kCreateDirectoriesFailedToCreateDirectory,
                   strBase.c_str(), hr);
    hr = EnsureCreateDirectory(m_strLogFolder.c_str());
    ZIRA_RETURN_IF(FAILED(hr), hr, kCreateDirectoriesFailedToCreateDirectory2,
                   m_strLogFolder.c_str(), hr);

    // Written after the log folder exists, so these lines reach the log file.
    TraceInformation(kInstallVersionHs, kBootstrapperVersion);
    TraceInformation(kCommandLine, m_Options.CommandLine().c_str());
    TraceInformation(kBaseInstallFolder, strBase.c_str());
    TraceInformation(kInstallLogFolder, m_strLogFolder.c_str());
    TraceInformation(kInstallTempFolder, m_strTempFolder.c_str());

    // The && chain stops at the first refused store: the keys after it stay unset and
    // E_OUTOFMEMORY is returned.
    const bool bStored = m_spContext && m_spContext->SetStringW(eContextKey_LogFolder, m_strLogFolder.c_str()) &&
                         m_spContext->SetStringW(eContextKey_TempFolder, m_strTempFolder.c_str()) &&
                         m_spContext->SetStringW(eContextKey_BaseFolder, strBase.c_str()) &&
                         m_spContext->SetStringW(eContextKey_ProgramPath, m_ModulePath.GetLongPath().c_str()) &&
                         m_spContext->SetStringW(eContextKey_ProgramFolder, m_ModulePath.GetLongFolder().c_str());
    return bStored ? S_OK : E_OUTOFMEMORY;
}

// Creates the whole folder tree. Only ERROR_ACCESS_DENIED starts the repair below; any other error
// returns as its HRESULT, e.g. ERROR_PATH_NOT_FOUND as 0x80070003.
HRESULT CInstallManager::EnsureCreateDirectory(const wchar_t* pszPath)
{
    if (!pszPath || !*pszPath)
        return E_INVALIDARG;
    DWORD dwError = ZIRA::SystemCalls().CreateFolderTree(pszPath);
    if (dwError == ERROR_SUCCESS)
        return S_OK;
    if (dwError != ERROR_ACCESS_DENIED)
        return HRESULT_FROM_WIN32(dwError);

    TraceInformation(kAttemptingToFixAccessDenied, pszPath);
    return ZIRA::GuardAllocation([&]() -> HRESULT {
        std::wstring strFolder = pszPath;
        // A path of kRepairPathChars or more characters is not repaired and returns E_OUTOFMEMORY
        // rather than access denied.
        if (strFolder.size() >= kRepairPathChars)
            return E_OUTOFMEMORY;
        // SECURITY_MAX_SID_SIZE fits any SID. The builtin Administrators and LocalSystem SIDs need
        // no domain SID, hence nullptr.
        BYTE administrators[SECURITY_MAX_SID_SIZE];
        BYTE localSystem[SECURITY_MAX_SID_SIZE];
        DWORD cbAdministrators = sizeof(administrators);
        DWORD cbLocalSystem = sizeof(localSystem);
        if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &cbAdministrators) ||
            !CreateWellKnownSid(WinLocalSystemSid, nullptr, localSystem, &cbLocalSystem))
            return HresultFromSystemError(GetLastError(), E_FAIL);
        // One access mask, applied to both SIDs on each parent folder.
        const ZIRA::AccessMaskSet fullAccess = ZIRA::AccessMaskSet::All(0x1F01FF);
        // Starting from a denied C:\A\B\C, the grants go to C:\A\B, then C:\A, then C:\. The whole
        // original path is created again after each grant, and any result other than access denied
        // ends the loop.
        for (;;) {
            // Every parent up to the root was opened and the create is still refused.
            if (!RemoveLastPathElement(strFolder))
                return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
            try {
                // Both accounts get the mask on the same folder before the retry. An exception
                // from either one ends the repair.
                ZIRA::CRightsChecker::FileEnsureAccess(strFolder.c_str(), fullAccess, administrators);
                ZIRA::CRightsChecker::FileEnsureAccess(strFolder.c_str(), fullAccess, localSystem);
            } catch (const ZIRA::CRightsChecker::Exception& e) {
                TraceWarning(kEnsureCreateDirectoryFileEnsureAccessSThrewAn,
                             strFolder.c_str(), e.Code());
                // The checker's codes start at 0, which must not read as success.
                return e.Code() > 0 ? HRESULT_FROM_WIN32(static_cast<DWORD>(e.Code())) : E_FAIL;
            } catch (const ZIRA::CRightsChecker::HResultException& e) {
                TraceError(kEnsureCreateDirectoryFileEnsureAccessSThrewAn2,
                           strFolder.c_str(), static_cast<unsigned>(e.Result()));
                // A success code carried by the exception still returns E_FAIL, so the caller
                // never sees success without a folder.
                return FAILED(e.Result()) ? e.Result() : E_FAIL;
            }
            // Retries the full original path, not the parent that was just changed.
            dwError = ZIRA::SystemCalls().CreateFolderTree(pszPath);
            if (dwError == ERROR_SUCCESS)
                return S_OK;
            if (dwError != ERROR_ACCESS_DENIED)
                return HRESULT_FROM_WIN32(dwError);
        }
    });
}

// Lays out the cache from the silo, product, add-on flag and four version parts. It creates the
// isolation folder (fatal on failure) and the cache folder (only traced), sets
// m_bSkipEngineSwitches and publishes the cache folder in the context.
HRESULT CInstallManager::InitializeCacheFolder()
{
    return ZIRA::GuardAllocation([&]() -> HRESULT {
        bool bAddOn = false;
        // A missing add-on setting counts as not an add-on.
        const bool bIsAddOn = m_EmbeddedData.GetData(ZIRA::eSettingKey_IsAddOn, bAddOn) && bAddOn;
        DWORD adwVersion[4] = {};
        const DWORD adwKeys[4] = {ZIRA::eSettingKey_VersionMajor, ZIRA::eSettingKey_VersionMinor,
                                  ZIRA::eSettingKey_VersionBuild, ZIRA::eSettingKey_VersionRevision};
        for (int i = 0; i < 4; ++i) {
            // A missing part reads as 0: with only major 5 and minor 1 stored, the version becomes
            // 5, 1, 0, 0.
            if (!m_EmbeddedData.GetData(adwKeys[i], adwVersion[i]))
                adwVersion[i] = 0;
        }
        if (!m_Cache.Layout(m_strSiloId, m_strProductId, bIsAddOn, adwVersion))
            return E_OUTOFMEMORY;

        const std::wstring& strIsolation = m_Cache.IsolationFolder();
        HRESULT hr = EnsureCreateDirectory(strIsolation.c_str());
        ZIRA_RETURN_IF(FAILED(hr), hr,
                       kInitializeEmbeddedDataFailedToCreateDirectory,
                       strIsolation.c_str(), hr);
        if (bIsAddOn) {
            // For an add-on, the three reset settings are cleared in the embedded data each time
            // the cache is laid out.
            m_EmbeddedData.SetData(ZIRA::eSettingKey_AddOnReset76, false);
            m_EmbeddedData.SetData(ZIRA::eSettingKey_AddOnReset78, false);
            m_EmbeddedData.SetData(ZIRA::eSettingKey_AddOnReset79, false);
        }

        // A one-phase package never hands the engine its switches; a two-phase package does,
        // except in the silent first phase.
        bool bTwoPhase = false;
        if (m_EmbeddedData.GetData(ZIRA::eSettingKey_TwoPhase, bTwoPhase) && bTwoPhase)
            m_bSkipEngineSwitches = m_Options.IsPhaseOne() && m_Options.IsSilent();
        else
            m_bSkipEngineSwitches = true;

        const std::wstring& strCache = m_Cache.Folder();
        TraceInformation(kInstallCache, strCache.c_str());
        hr = EnsureCreateDirectory(strCache.c_str());
        // Only traced: the context still gets the path, and ExtractLayout later extracts into this
        // folder.
        if (FAILED(hr))
            TraceError(kInitializeEmbeddedDataFailedToCreateDirectory2,
                       strCache.c_str(), hr);
        if (!m_spContext || !m_spContext->SetStringW(eContextKey_CacheFolder, strCache.c_str()))
            return E_OUTOFMEMORY;
        return S_OK;
    });
}

// Publishes a stream that names its files by number inside the run's log folder.
HRESULT CInstallManager::InitializeOutputManifest()
{
    CSmartPtr<ZIRA::CArchivingFileStreamImpl> spStream;
    spStream.Attach(ZIRA::CreateArchivingFileStreamImpl());
    if (!spStream)
        return E_OUTOFMEMORY;
    std::wstring strFormat;
    const bool bFormat = ZIRA::GuardAllocation([&] {
        // For a log folder D:\L%1, the escaped D:\L%%1 is formatted here into
        // D:\L%%1\Install.%d.mft. The stream's own formatting with 3 then gives
        // D:\L%1\Install.3.mft.
        return FormatString(strFormat, L"%s\\Install.%%d.mft", EscapePercent(m_strLogFolder).c_str());
    });
    if (!bFormat)
        return E_OUTOFMEMORY;
    // A refused format gives E_UNEXPECTED; a missing context or a refused store gives
    // E_OUTOFMEMORY.
    ZIRA_RETURN_IF(!spStream->SetFileNameFormat(strFormat), E_UNEXPECTED,
                   kInitializeOutputManifestFormatRefused);
    if (!m_spContext || !m_spContext->SetObjectRef(eContextKey_OutputManifest, spStream.Get()))
        return E_OUTOFMEMORY;
    return S_OK;
}
