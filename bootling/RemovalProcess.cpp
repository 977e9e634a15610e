// The removal of the install cache. A run that wants the cache gone (CleanUpCache) cannot
// delete the program it runs from, so it copies the cached program into a new folder of its own
// in the temp folder, writes into the copy's settings that it is a removal process and which
// folder it deletes, and starts it with /DELETEMODE. The copy (HandleDeleteMode) waits for its
// parent to end, deletes the folder and has its own file and folder deleted at the next restart.
//
// The settings block lies outside the signed digest, so whatever starts with /DELETEMODE may
// name any folder. The copy deletes only Program Files\OstrelInstaller\<isolation id> or a
// folder below it, named by a full local path without "." or ".." parts and reached through no
// junction or symbolic link; it never enters a link while it deletes; and it keeps the caches of
// other installed products and versions of the package's isolation id (a folder that holds
// complete.dat or finalzed.dat).
//
// Threading: the main thread, after the install run's worker (if any) has ended.
#include "InstallManager.h"

#include <windows.h>
#include <objbase.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <cwchar>
#include <string>
#include <vector>

#include "SetupModuleInterfaces.h"
#include "InstallCache.h"
#include "RunCodes.h"
#include "ZIRA_FileDataExtender.h"
#include "ZIRA_PackageFormat.h"
#include "ZIRA_PendingDeletes.h"
#include "ZIRA_Result.h"
#include "ZIRA_SystemCalls.h"
#include "ZIRA_Utils.h"
#include "kqFormatString.h"
#include "kqFindHandle.h"
#include "kqPathUtils.h"
#include "kqQelKeyValueCollectionImpl.h"
#include "kqScopedHandle.h"
#include "kqSingleInstance.h"
#include "kqTrace.h"

namespace {

// The lines of this source.
constexpr wchar_t kHalfRemovedCache[] =
    L"CInstallManager::Initialize(330) : the cache %s holds no install (its removal or install was cut short): "
    L"the removal is finished";
constexpr wchar_t kTidiedEarlierRemovals[] =
    L"earlier removal folders removed: %u; deletions at restart of what is gone dropped: %u";
constexpr wchar_t kDroppedGoneDeletions[] = L"deletions at restart of what is gone dropped: %u";
constexpr wchar_t kAnotherInstalledProductOrVersion[] =
    L"another installed product or version below %s: only its version folder goes";
constexpr wchar_t kDeletingFolderReboot[] = L"deleting folder (reboot): %s";
constexpr wchar_t kDeletingFolderSRebootD[] = L"deleting folder: %s (reboot: %d)";
constexpr wchar_t kDeletingEmptyFolders[] = L"deleting empty folders: %s";
constexpr wchar_t kSetupAndLaunchRemovalProcessNoTempFolder[] =
    L"CInstallManager::SetupAndLaunchRemovalProcess(2640) : GetTempPath failed (%lu)";
constexpr wchar_t kSetupAndLaunchRemovalProcessFailedToBuildThe[] =
    L"CInstallManager::SetupAndLaunchRemovalProcess(365) : failed to build the removal folder's access list (%lu)";
constexpr wchar_t kSetupAndLaunchRemovalProcessFailedToCreateA[] =
    L"CInstallManager::SetupAndLaunchRemovalProcess(384) : failed to create a removal folder in %s (%lu)";
constexpr wchar_t kSetupAndLaunchRemovalProcessCopyFileFailed[] =
    L"CInstallManager::SetupAndLaunchRemovalProcess(2660) : CopyFile failed (%s -> %s): %lu";
constexpr wchar_t kSetupAndLaunchRemovalProcessFailedToInitializeData[] =
    L"CInstallManager::SetupAndLaunchRemovalProcess(2669) : failed to initialize data extender";
constexpr wchar_t kSetupAndLaunchRemovalProcessOutOfMemory[] =
    L"CInstallManager::SetupAndLaunchRemovalProcess(2678) : out of memory";
constexpr wchar_t kSetDeleteModeFor[] = L"set DeleteMode for: %s";
constexpr wchar_t kSetupAndLaunchRemovalProcessFailedToSaveData[] =
    L"CInstallManager::SetupAndLaunchRemovalProcess(2694) : failed to save data extender";
constexpr wchar_t kSetupAndLaunchRemovalProcessFailedToOpen[] =
    L"CInstallManager::SetupAndLaunchRemovalProcess(426) : failed to open %s (%lu)";
constexpr wchar_t kSetupAndLaunchRemovalProcessFailedToInitializeData2[] =
    L"CInstallManager::SetupAndLaunchRemovalProcess(2704) : failed to initialize data extender (validation)";
constexpr wchar_t kSetupAndLaunchRemovalProcessFailedToFindData[] =
    L"CInstallManager::SetupAndLaunchRemovalProcess(2711) : failed to find data (validation)";
constexpr wchar_t kHandleDeleteModeRefusingToDeleteNot[] =
    L"CInstallManager::HandleDeleteMode(461) : refusing to delete %s: not a full local path without \".\" or \"..\" parts";
constexpr wchar_t kHandleDeleteModeRefusingToDeleteThe[] =
    L"CInstallManager::HandleDeleteMode(471) : refusing to delete %s: the package's install folder cannot be worked out";
constexpr wchar_t kHandleDeleteModeRefusingToDeleteIt[] =
    L"CInstallManager::HandleDeleteMode(477) : refusing to delete %s: it is not the package's install folder %s or a folder below it";
constexpr wchar_t kHandleDeleteModeRefusingToDeleteOn[] =
    L"CInstallManager::HandleDeleteMode(484) : refusing to delete %s: %s on the way is a junction or symbolic link";
constexpr wchar_t kHandleDeleteModeTheStartOfProcess[] =
    L"CInstallManager::HandleDeleteMode(513) : the start of process %lu cannot be read (%lu): not waiting for it";
constexpr wchar_t kProcessLuStartedAfterThis[] =
    L"process %lu started after this one: it is not the parent, not waiting for it";
constexpr wchar_t kEnteringDeleteMode[] = L"entering delete mode";
constexpr wchar_t kHandleDeleteModeDeleteModeValueMissing[] =
    L"CInstallManager::HandleDeleteMode(2740) : deleteMode value missing";
constexpr wchar_t kHandleDeleteModeDeleteFolderValueMissing[] =
    L"CInstallManager::HandleDeleteMode(2747) : deleteFolder value missing";
constexpr wchar_t kStartWaitForParentProcess[] = L"Start: wait for parent process";
constexpr wchar_t kFinishWaitForParentProcess[] = L"Finish: wait for parent process";
constexpr wchar_t kHandleDeleteModeRefusingToDeleteIt2[] =
    L"CInstallManager::HandleDeleteMode(575) : refusing to delete %s: it holds the cache of another installed product or version";
constexpr wchar_t kAnotherInstalledProductOrVersion2[] = L"another installed product or version below %s: only %s goes";
constexpr wchar_t kDeletingFolder[] = L"deleting folder: %s";
constexpr wchar_t kFolderAlreadyGone[] = L"folder already gone: %s";
constexpr wchar_t kDeletingFile[] = L"deleting file: %s";
constexpr wchar_t kDeleteOnReboot[] = L"delete on reboot: %s";
constexpr wchar_t kHandleDeleteModeFailedToScheduleThe[] =
    L"CInstallManager::HandleDeleteMode(602) : failed to schedule the removal folder %s for deletion (%lu)";
constexpr wchar_t kFolderStillExistsSleepSeconds[] = L"folder still exists, sleep 0.5 seconds and try again";
constexpr wchar_t kHandleDeleteModeOutOfMemory[] = L"CInstallManager::HandleDeleteMode(617) : out of memory";
constexpr wchar_t kDeletedEmptyFolder[] = L"deleted empty folder: %s";

using RunCode::kRestartInitiated;
// The removal copy's folder in the temp folder: this prefix and a new GUID.
constexpr wchar_t kRemovalFolderPrefix[] = L"OstrelRemoval-";
// Attempts at a folder name nobody holds yet.
constexpr int kRemovalFolderAttempts = 8;
// Only Administrators and LocalSystem may change the copy of an elevated run.
constexpr wchar_t kElevatedRemovalFolderSddl[] = L"D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)";
// The caches lie at most this deep below the base folder of an isolation id:
// <product>\<version> and AddOns\<product>\<version>.
constexpr int kCacheSearchDepth = 3;
// A path longer than the system's longest is no folder of ours.
constexpr size_t kMaxPathChars = 32767;
constexpr int kDeleteRetries = 4;
constexpr DWORD kDeleteRetryPauseMs = 500;

DWORD AttributesOf(const std::wstring& strPath)
{
    return GetFileAttributesW(strPath.c_str());
}

bool IsFolder(const std::wstring& strPath)
{
    const DWORD dwAttributes = AttributesOf(strPath);
    return dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The folder part of a path without its trailing backslash; empty for a drive root or a name.
std::wstring ParentOf(const std::wstring& strPath)
{
    const size_t nSlash = strPath.find_last_of(L'\\');
    if (nSlash == std::wstring::npos || nSlash <= 2)
        return std::wstring();
    return strPath.substr(0, nSlash);
}

std::wstring NameOf(const std::wstring& strPath)
{
    const size_t nSlash = strPath.find_last_of(L'\\');
    return nSlash == std::wstring::npos ? strPath : strPath.substr(nSlash + 1);
}

bool SamePath(const std::wstring& strA, const std::wstring& strB)
{
    return strA.size() == strB.size() && _wcsicmp(strA.c_str(), strB.c_str()) == 0;
}

// strPath is strFolder or lies below it (both canonical, without trailing backslashes).
bool IsAtOrBelow(const std::wstring& strPath, const std::wstring& strFolder)
{
    if (strFolder.empty() || strPath.size() < strFolder.size() ||
        _wcsnicmp(strPath.c_str(), strFolder.c_str(), strFolder.size()) != 0)
        return false;
    return strPath.size() == strFolder.size() || strPath[strFolder.size()] == L'\\';
}

// A full local path as a caller must write it: a drive letter, a colon, a backslash, then
// names separated by single backslashes. No "." or ".." part, no empty part inside, no
// characters that make a name a pattern, a stream or a device path.
bool IsPlainLocalPath(const std::wstring& strPath)
{
    if (strPath.size() < 4 || strPath.size() > kMaxPathChars)
        return false;
    const wchar_t chDrive = strPath[0];
    if (!((chDrive >= L'A' && chDrive <= L'Z') || (chDrive >= L'a' && chDrive <= L'z')) || strPath[1] != L':' ||
        strPath[2] != L'\\')
        return false;
    size_t nStart = 3;
    while (nStart < strPath.size()) {
        size_t nEnd = strPath.find(L'\\', nStart);
        if (nEnd == std::wstring::npos)
            nEnd = strPath.size();
        const std::wstring strName = strPath.substr(nStart, nEnd - nStart);
        // A trailing backslash ends the path; two in a row leave an empty part.
        if (strName.empty() && nEnd != strPath.size() - 1 && nEnd != strPath.size())
            return false;
        if (strName == L"." || strName == L"..")
            return false;
        for (wchar_t ch : strName) {
            if (ch < 0x20 || std::wcschr(L"/:*?\"<>|", ch))
                return false;
        }
        nStart = nEnd + 1;
    }
    return true;
}

// The system's full and long form of a path without a trailing backslash. Parts that do not
// exist keep the form they were given in.
bool CanonicalPath(const std::wstring& strPath, std::wstring& strCanonical)
{
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD cch = GetFullPathNameW(strPath.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
        if (cch == 0 || cch > kMaxPathChars)
            return false;
        if (cch < buffer.size()) {
            strCanonical.assign(buffer.data(), cch);
            break;
        }
        buffer.resize(cch + 1);
    }
    for (;;) {
        const DWORD cch = GetLongPathNameW(strCanonical.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
        if (cch == 0 || cch > kMaxPathChars)
            break;
        if (cch < buffer.size()) {
            strCanonical.assign(buffer.data(), cch);
            break;
        }
        buffer.resize(cch + 1);
    }
    while (strCanonical.size() > 3 && strCanonical.back() == L'\\')
        strCanonical.pop_back();
    return true;
}

// The first folder on the way from the drive root to strPath (itself included) that is a
// junction, a symbolic link or another reparse point; empty when there is none. Parts that do
// not exist end the search: nothing below them exists either.
std::wstring FirstLinkOnTheWay(const std::wstring& strPath)
{
    size_t nEnd = strPath.find(L'\\', 3);
    for (;;) {
        const std::wstring strPart = nEnd == std::wstring::npos ? strPath : strPath.substr(0, nEnd);
        const DWORD dwAttributes = AttributesOf(strPart);
        if (dwAttributes == INVALID_FILE_ATTRIBUTES)
            return std::wstring();
        if (dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
            return strPart;
        if (nEnd == std::wstring::npos)
            return std::wstring();
        nEnd = strPath.find(L'\\', nEnd + 1);
    }
}

// Whether strFolder, or a folder below it down to nLevels, holds complete.dat or finalzed.dat:
// the install cache of a product or version that is installed. The own cache folder and what
// lies below it do not count; links are not entered.
bool HoldsAnotherInstalledCache(const std::wstring& strFolder, const std::wstring& strOwnCache, int nLevels)
{
    if (IsAtOrBelow(strFolder, strOwnCache))
        return false;
    if (CInstallCache::IsInstalledCache(strFolder))
        return true;
    if (nLevels == 0)
        return false;
    std::wstring strPattern = strFolder;
    if (!AppendPath(strPattern, L"*"))
        return false;
    WIN32_FIND_DATAW found = {};
    HANDLE hFind = FindFirstFileW(strPattern.c_str(), &found);
    if (hFind == INVALID_HANDLE_VALUE)
        return false;
    bool bHolds = false;
    do {
        const std::wstring strName = found.cFileName;
        if (strName == L"." || strName == L".." || !(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
            (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
            continue;
        std::wstring strSub = strFolder;
        bHolds = AppendPath(strSub, strName.c_str()) && HoldsAnotherInstalledCache(strSub, strOwnCache, nLevels - 1);
    } while (!bHolds && FindNextFileW(hFind, &found));
    FindClose(hFind);
    return bHolds;
}

// The process that started this one, when it was created before this one; otherwise no
// handle. A parent that has ended may have left its id to a later process, which is not
// waited for.
bool FindParentProcessId(DWORD& dwParentId)
{
    CScopedHandle hSnapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!hSnapshot.IsHandle())
        return false;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    const DWORD dwOwnId = GetCurrentProcessId();
    for (BOOL bEntry = Process32FirstW(hSnapshot.Get(), &entry); bEntry; bEntry = Process32NextW(hSnapshot.Get(), &entry)) {
        if (entry.th32ProcessID == dwOwnId) {
            dwParentId = entry.th32ParentProcessID;
            return true;
        }
    }
    return false;
}

// A removal copy's file and folder, removed again unless the copy was started.
class CUnstartedCopy
{
public:
    CUnstartedCopy() = default;
    CUnstartedCopy(const CUnstartedCopy&) = delete;
    CUnstartedCopy& operator=(const CUnstartedCopy&) = delete;
    ~CUnstartedCopy()
    {
        ZIRA::ISystemCalls& calls = ZIRA::SystemCalls();
        if (!m_strFile.empty())
            calls.RemoveFile(m_strFile.c_str());
        if (!m_strFolder.empty())
            calls.RemoveFolder(m_strFolder.c_str());
    }
    void Release()
    {
        m_strFile.clear();
        m_strFolder.clear();
    }

    std::wstring m_strFolder;
    std::wstring m_strFile;
};

// A security descriptor that LocalFree releases.
struct CLocalSecurityDescriptor
{
    CLocalSecurityDescriptor() = default;
    CLocalSecurityDescriptor(const CLocalSecurityDescriptor&) = delete;
    CLocalSecurityDescriptor& operator=(const CLocalSecurityDescriptor&) = delete;
    ~CLocalSecurityDescriptor() { LocalFree(m_pDescriptor); }
    PSECURITY_DESCRIPTOR m_pDescriptor = nullptr;
};

// The prefix and a new GUID: a name no earlier run and no other process can have chosen.
bool NewRemovalFolderName(std::wstring& strName)
{
    GUID guid = {};
    wchar_t szGuid[40] = {};
    if (FAILED(CoCreateGuid(&guid)) || StringFromGUID2(guid, szGuid, 40) == 0)
        return false;
    return FormatString(strName, L"%s%s", kRemovalFolderPrefix, szGuid);
}

}  // namespace

void CInstallManager::CleanUpCache()
{
    const HRESULT hrResult = InstallResult;
    const bool bSilent = m_Options.IsSilent();
    const std::wstring& strBase = m_Cache.BaseFolder();
    const std::wstring& strCache = m_Cache.Folder();
    bool bWholePackage = m_Cache.RemovesWholePackage(bSilent, hrResult);
    if (bWholePackage &&
        ZIRA::GuardAllocation([&] { return HoldsAnotherInstalledCache(strBase, strCache, kCacheSearchDepth); })) {
        // The base folder holds the caches of other products and add-ons of the isolation id.
        TraceInformation(kAnotherInstalledProductOrVersion,
                         strBase.c_str());
        bWholePackage = false;
    }

    if (bWholePackage) {
        SetupAndLaunchRemovalProcess(strBase);
        if (hrResult == kRestartInitiated) {
            // What is in use goes at the restart that follows.
            TraceInformation(kDeletingFolderReboot, strBase.c_str());
            ZIRA::CUtils::DeleteFolder(strBase.c_str(), true, true);
        }
    } else {
        const bool bLaunched = SetupAndLaunchRemovalProcess(strCache);
        if (!bLaunched)
            ZIRA::CUtils::SetRebootFlag();
        const bool bRestart = !bLaunched || hrResult == kRestartInitiated || (bSilent && !NeedsExtraction());
        TraceInformation(kDeletingFolderSRebootD, strCache.c_str(), bRestart ? 1 : 0);
        ZIRA::CUtils::DeleteFolder(strCache.c_str(), !bRestart, bRestart);
    }

    std::wstring strRoot;
    const bool bRoot = ZIRA::GuardAllocation([&] { return GetInstallRootFolder(strRoot); });
    if (bRoot) {
        TraceInformation(kDeletingEmptyFolders, strRoot.c_str());
        ZIRA::CUtils::DeleteEmptyFolders(strRoot.c_str());
    }
}

bool CInstallManager::SetupAndLaunchRemovalProcess(const std::wstring& strFolder)
{
    return ZIRA::GuardAllocation([&]() -> bool {
        ZIRA::ISystemCalls& calls = ZIRA::SystemCalls();
        std::wstring strSource;
        if (!m_Cache.PathOf(CInstallCache::kCachedStubName, strSource))
            return false;

        // Without the temp folder there is no place for the copy: not the current folder, nor
        // any other guessed one.
        std::wstring strTemp;
        const DWORD dwTempError = calls.GetTempFolder(strTemp);
        if (dwTempError != ERROR_SUCCESS || strTemp.empty()) {
            TraceError(kSetupAndLaunchRemovalProcessNoTempFolder,
                       dwTempError != ERROR_SUCCESS ? dwTempError : static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
            return false;
        }

        TidyEarlierRemovals(strTemp);

        // A new folder of its own, so that no other process prepared the name or holds it. An
        // elevated run lets only Administrators and LocalSystem change what is in it.
        bool bElevationNeeded = false;
        const bool bElevated = calls.IsUserAdmin(&bElevationNeeded) && !bElevationNeeded;
        CLocalSecurityDescriptor descriptor;
        if (bElevated && !ConvertStringSecurityDescriptorToSecurityDescriptorW(
                             kElevatedRemovalFolderSddl, SDDL_REVISION_1, &descriptor.m_pDescriptor, nullptr)) {
            TraceError(kSetupAndLaunchRemovalProcessFailedToBuildThe, GetLastError());
            return false;
        }
        SECURITY_ATTRIBUTES security = {sizeof(security), descriptor.m_pDescriptor, FALSE};
        CUnstartedCopy copy;
        DWORD dwFolderError = ERROR_ALREADY_EXISTS;
        for (int nAttempt = 0; nAttempt < kRemovalFolderAttempts && dwFolderError == ERROR_ALREADY_EXISTS; ++nAttempt) {
            std::wstring strName;
            if (!NewRemovalFolderName(strName)) {
                dwFolderError = ERROR_GEN_FAILURE;
                break;
            }
            if (!CombinePathFormat(copy.m_strFolder, strTemp.c_str(), L"%s", strName.c_str()))
                return false;
            dwFolderError = calls.CreateFolder(copy.m_strFolder.c_str(), bElevated ? &security : nullptr);
        }
        if (dwFolderError != ERROR_SUCCESS) {
            TraceError(kSetupAndLaunchRemovalProcessFailedToCreateA, strTemp.c_str(), dwFolderError);
            copy.m_strFolder.clear();
            return false;
        }

        if (!CombinePathFormat(copy.m_strFile, copy.m_strFolder.c_str(), L"%s_%s.exe", m_strSiloId.c_str(),
                               m_strProductId.c_str()))
            return false;
        if (!CopyFileW(strSource.c_str(), copy.m_strFile.c_str(), TRUE)) {
            TraceError(kSetupAndLaunchRemovalProcessCopyFileFailed,
                       strSource.c_str(), copy.m_strFile.c_str(), GetLastError());
            return false;
        }

        {
            // The settings extender holds the copy open for writing until it goes.
            ZIRA::CFileDataExtender copySettings;
            if (!copySettings.Initialize(copy.m_strFile.c_str(), true)) {
                TraceError(kSetupAndLaunchRemovalProcessFailedToInitializeData);
                return false;
            }
            CSmartPtr<IKeyValueCollection> spSettings = NewKeyValueCollection();
            if (!spSettings) {
                TraceError(kSetupAndLaunchRemovalProcessOutOfMemory);
                return false;
            }
            if (m_EmbeddedData.GetCollection(spSettings.Get()))
                copySettings.Import(spSettings.Get());
            copySettings.SetData(ZIRA::eSettingKey_IsRemovalProcess, true);
            TraceInformation(kSetDeleteModeFor, strFolder.c_str());
            copySettings.SetData(ZIRA::eSettingKey_RemovalFolder, strFolder);
            if (!copySettings.Save()) {
                TraceError(kSetupAndLaunchRemovalProcessFailedToSaveData);
                return false;
            }
        }

        // From here until the copy has started nobody may change or replace it: it stays open,
        // shared for reading only, and what is checked and started is what was written.
        CScopedHandle hHold(CreateFileW(copy.m_strFile.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!hHold.IsHandle()) {
            TraceError(kSetupAndLaunchRemovalProcessFailedToOpen,
                       copy.m_strFile.c_str(), GetLastError());
            return false;
        }

        ZIRA::CFileDataExtender validation;
        if (!validation.Initialize(copy.m_strFile.c_str(), false)) {
            TraceError(kSetupAndLaunchRemovalProcessFailedToInitializeData2);
            return false;
        }
        if (!validation.DataExists(ZIRA::eSettingKey_IsRemovalProcess) ||
            !validation.DataExists(ZIRA::eSettingKey_RemovalFolder)) {
            TraceError(kSetupAndLaunchRemovalProcessFailedToFindData);
            return false;
        }

        std::wstring strParameters;
        if (!m_Options.BuildCopyParameters(CRunOptions::eCopy_Removal, {}, strParameters))
            return false;
        if (FAILED(ZIRA::CUtils::ExecuteProgramEx(nullptr, copy.m_strFile.c_str(), strParameters.c_str())))
            return false;
        // The copy deletes itself and its folder.
        copy.Release();
        return true;
    });
}

bool CInstallManager::AcceptRemovalFolder(const std::wstring& strRequested, std::wstring& strFolder)
{
    return ZIRA::GuardAllocation([&]() -> bool {
        strFolder.clear();
        if (!IsPlainLocalPath(strRequested)) {
            TraceError(kHandleDeleteModeRefusingToDeleteNot, strRequested.c_str());
            return false;
        }
        std::wstring strRoot;
        std::wstring strPackageFolder;
        std::wstring strCanonical;
        if (!GetInstallRootFolder(strRoot) || !AppendPath(strRoot, m_strSiloId.c_str()) ||
            !CanonicalPath(strRoot, strPackageFolder) || !CanonicalPath(strRequested, strCanonical)) {
            TraceError(kHandleDeleteModeRefusingToDeleteThe, strRequested.c_str());
            return false;
        }
        if (!IsAtOrBelow(strCanonical, strPackageFolder)) {
            TraceError(kHandleDeleteModeRefusingToDeleteIt, strCanonical.c_str(), strPackageFolder.c_str());
            return false;
        }
        const std::wstring strLink = FirstLinkOnTheWay(strCanonical);
        if (!strLink.empty()) {
            TraceError(kHandleDeleteModeRefusingToDeleteOn, strCanonical.c_str(), strLink.c_str());
            return false;
        }
        strFolder.swap(strCanonical);
        return true;
    });
}

bool CInstallManager::OpenParentProcess(CScopedHandle& hParent)
{
    hParent.Close();
    DWORD dwParentId = 0;
    if (!FindParentProcessId(dwParentId) || dwParentId == 0)
        return false;
    // The parent may have ended already: then there is nothing to wait for.
    CScopedHandle hProcess(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, dwParentId));
    if (!hProcess.IsHandle())
        hProcess.Attach(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, dwParentId));
    if (!hProcess.IsHandle())
        return false;
    ZIRA::ISystemCalls& calls = ZIRA::SystemCalls();
    FILETIME ftOwn = {};
    FILETIME ftParent = {};
    const DWORD dwOwnError = calls.GetProcessCreationTime(GetCurrentProcess(), ftOwn);
    const DWORD dwParentError = dwOwnError == ERROR_SUCCESS ? calls.GetProcessCreationTime(hProcess.Get(), ftParent)
                                                            : dwOwnError;
    if (dwParentError != ERROR_SUCCESS) {
        TraceWarning(kHandleDeleteModeTheStartOfProcess, dwParentId, dwParentError);
        return false;
    }
    // The parent's id now belongs to a process that started after this one.
    if (CompareFileTime(&ftParent, &ftOwn) >= 0) {
        TraceInformation(kProcessLuStartedAfterThis, dwParentId);
        return false;
    }
    hParent.Attach(hProcess.Detach());
    return true;
}

bool CInstallManager::FinishHalfRemovedCache()
{
    if (!m_Cache.IsLaidOut() || !NeedsExtraction())
        return false;
    std::wstring strOwnFolder;
    std::wstring strCache;
    const bool bOwnCache = ZIRA::GuardAllocation([&] {
        return CanonicalPath(m_ModulePath.GetLongFolder(), strOwnFolder) && CanonicalPath(m_Cache.Folder(), strCache) &&
               SamePath(strOwnFolder, strCache);
    });
    if (!bOwnCache)
        return false;
    TraceWarning(kHalfRemovedCache, strCache.c_str());
    InstallResult = S_OK;
    CleanUpCache();
    return true;
}

void CInstallManager::TidyEarlierRemovals(const std::wstring& strTemp)
{
    ZIRA::GuardAllocation([&]() -> bool {
        ZIRA::ISystemCalls& calls = ZIRA::SystemCalls();
        std::wstring strParent = strTemp;
        while (!strParent.empty() && strParent.back() == L'\\')
            strParent.pop_back();
        // The copy's program is its folder's only file; a copy that runs, or one that its run
        // still holds until it starts, keeps its file and so its folder.
        std::vector<std::wstring> folders;
        WIN32_FIND_DATAW found = {};
        {
            CFindHandle find(strParent + L"\\" + kRemovalFolderPrefix + L"*", found);
            for (bool bMore = find.IsValid(); bMore; bMore = find.Next(found)) {
                if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
                    folders.push_back(strParent + L"\\" + found.cFileName);
            }
        }
        size_t nRemoved = 0;
        for (const std::wstring& strFolder : folders) {
            if (!IsOwnRemovalFolder(strFolder))
                continue;
            bool bHeld = false;
            CFindHandle files(strFolder + L"\\*", found);
            for (bool bMore = files.IsValid(); bMore; bMore = files.Next(found)) {
                if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                    bHeld = calls.RemoveFile((strFolder + L"\\" + found.cFileName).c_str()) != ERROR_SUCCESS || bHeld;
            }
            if (!bHeld && calls.RemoveFolder(strFolder.c_str()) == ERROR_SUCCESS)
                ++nRemoved;
        }
        // What those copies and earlier runs listed for the restart and is gone by now.
        size_t nPruned = 0;
        ZIRA::CPendingDeletes::PruneGoneInFoldersNamed(strParent, kRemovalFolderPrefix, nPruned);
        const size_t nPrunedCache = DropGoneRestartDeletions();
        if (nRemoved || nPruned || nPrunedCache)
            TraceInformation(kTidiedEarlierRemovals, static_cast<unsigned>(nRemoved),
                             static_cast<unsigned>(nPruned + nPrunedCache));
        return true;
    });
}

size_t CInstallManager::DropGoneRestartDeletions()
{
    std::wstring strRoot;
    size_t nDropped = 0;
    if (!GetInstallRootFolder(strRoot) || FAILED(ZIRA::CPendingDeletes::PruneGoneAtOrBelow(strRoot, nDropped)))
        return 0;
    return nDropped;
}

bool CInstallManager::IsOwnRemovalFolder(const std::wstring& strFolder)
{
    return ZIRA::GuardAllocation([&]() -> bool {
        std::wstring strTemp;
        std::wstring strCanonicalTemp;
        std::wstring strCanonicalFolder;
        if (ZIRA::SystemCalls().GetTempFolder(strTemp) != ERROR_SUCCESS || strTemp.empty() ||
            !CanonicalPath(strTemp, strCanonicalTemp) || !CanonicalPath(strFolder, strCanonicalFolder))
            return false;
        const std::wstring strName = NameOf(strCanonicalFolder);
        return SamePath(ParentOf(strCanonicalFolder), strCanonicalTemp) &&
               strName.compare(0, wcslen(kRemovalFolderPrefix), kRemovalFolderPrefix) == 0 &&
               FirstLinkOnTheWay(strCanonicalFolder).empty();
    });
}

void CInstallManager::HandleDeleteMode()
{
    TraceInformation(kEnteringDeleteMode);
    bool bDeleteMode = false;
    if (!m_EmbeddedData.GetData(ZIRA::eSettingKey_IsRemovalProcess, bDeleteMode) || !bDeleteMode) {
        TraceError(kHandleDeleteModeDeleteModeValueMissing);
        return;
    }
    std::wstring strRequested;
    if (!ZIRA::GuardAllocation([&] { return m_EmbeddedData.GetData(ZIRA::eSettingKey_RemovalFolder, strRequested); }) ||
        strRequested.empty()) {
        TraceError(kHandleDeleteModeDeleteFolderValueMissing);
        return;
    }
    std::wstring strFolder;
    if (!AcceptRemovalFolder(strRequested, strFolder))
        return;

    CScopedHandle hParent;
    if (OpenParentProcess(hParent)) {
        TraceInformation(kStartWaitForParentProcess);
        ZIRA::SystemCalls().WaitForObject(hParent.Get(), INFINITE);
        TraceInformation(kFinishWaitForParentProcess);
    }

    const bool bDone = ZIRA::GuardAllocation([&]() -> bool {
        // The base folder of the isolation id also holds the caches of other products, add-ons
        // and versions: one that is installed keeps them, and only this version's cache goes.
        std::wstring strOwnCache;
        if (CanonicalPath(m_Cache.Folder(), strOwnCache) &&
            HoldsAnotherInstalledCache(strFolder, strOwnCache, kCacheSearchDepth)) {
            if (!IsAtOrBelow(strOwnCache, strFolder)) {
                TraceError(kHandleDeleteModeRefusingToDeleteIt2, strFolder.c_str());
                return true;
            }
            TraceInformation(kAnotherInstalledProductOrVersion2, strFolder.c_str(),
                             strOwnCache.c_str());
            strFolder = strOwnCache;
        }

        if (IsFolder(strFolder)) {
            TraceInformation(kDeletingFolder, strFolder.c_str());
            ZIRA::CUtils::DeleteFolder(strFolder.c_str(), false, false);
        } else {
            TraceInformation(kFolderAlreadyGone, strFolder.c_str());
        }

        // The running file goes at the next restart, and its removal folder right after it (the
        // file is listed first).
        const std::wstring& strOwnPath = m_ModulePath.GetLongPath();
        TraceInformation(kDeletingFile, strOwnPath.c_str());
        ZIRA::CUtils::DeleteFileW(strOwnPath.c_str(), true);
        const std::wstring strOwnFolder = ParentOf(strOwnPath);
        if (IsOwnRemovalFolder(strOwnFolder) && ZIRA::SystemCalls().RemoveFolder(strOwnFolder.c_str()) != ERROR_SUCCESS) {
            TraceInformation(kDeleteOnReboot, strOwnFolder.c_str());
            const DWORD dwError = ZIRA::SystemCalls().DeleteAtRestart(strOwnFolder.c_str());
            if (dwError != ERROR_SUCCESS)
                TraceWarning(kHandleDeleteModeFailedToScheduleThe, strOwnFolder.c_str(), dwError);
        }

        // This package's lock files lie below its base folder and may keep it.
        for (int nRetry = 0; nRetry < kDeleteRetries && IsFolder(strFolder); ++nRetry) {
            TraceWarning(kFolderStillExistsSleepSeconds);
            ZIRA::SystemCalls().Sleep(kDeleteRetryPauseMs);
            ReleaseInstanceLock();
            TraceInformation(kDeletingFolder, strFolder.c_str());
            ZIRA::CUtils::DeleteFolder(strFolder.c_str(), false, false);
        }
        // The removal's own lock is the package's last file below the base folder: it goes, and
        // the lock folder with it unless another run holds a lock there.
        ReleaseInstanceLock();
        std::wstring strLocks;
        if (CombinePathFormat(strLocks, m_Cache.BaseFolder().c_str(), L"%s", CSingleInstance::kLockFolderName) &&
            IsFolder(strLocks) && FirstLinkOnTheWay(strLocks).empty())
            ZIRA::SystemCalls().RemoveFolder(strLocks.c_str());
        RemoveEmptyParents(strFolder);
        // What the run listed for the restart below the installer's folder and is gone now
        // waits for no restart: only the copy itself and its folder do.
        if (const size_t nDropped = DropGoneRestartDeletions())
            TraceInformation(kDroppedGoneDeletions, static_cast<unsigned>(nDropped));
        return true;
    });
    if (!bDone)
        TraceError(kHandleDeleteModeOutOfMemory);
}

void CInstallManager::RemoveEmptyParents(const std::wstring& strFolder)
{
    ZIRA::GuardAllocation([&]() -> bool {
        std::wstring strRoot;
        std::wstring strCanonicalRoot;
        if (!GetInstallRootFolder(strRoot) || !CanonicalPath(strRoot, strCanonicalRoot))
            return false;
        // Only what is empty goes (RemoveDirectory refuses anything else); the first folder that
        // stays ends the climb.
        for (std::wstring strParent = ParentOf(strFolder); IsAtOrBelow(strParent, strCanonicalRoot);
             strParent = ParentOf(strParent)) {
            if (!FirstLinkOnTheWay(strParent).empty() || ZIRA::SystemCalls().RemoveFolder(strParent.c_str()) != ERROR_SUCCESS)
                break;
            TraceInformation(kDeletedEmptyFolder, strParent.c_str());
        }
        return true;
    });
}
