/*
 * Installs and uninstalls the product from a package's cache folder. Install validates the paths
 * derived from settings and rolls back any interrupted earlier run through a journal. It then
 * extracts the archive while CInstallObserver checks each item, creates its folders, moves
 * existing files aside and fills a CInstallRecord. The list, the uninstall entry, the cache map
 * value, the settings in the cached program and the completion marker follow, and any failure
 * rolls the whole journal back. Uninstall reads the list back, deletes only listed items not
 * reached through a link, and removes registry entries only while they still name this cache.
 */
#include "ReferenceInstall.h"

#include <shlobj.h>

#include <algorithm>
#include <vector>

#include "RefEngineSwitches.h"
#include "RefInstallJournal.h"
#include "RefInstallPaths.h"
#include "RefInstallRecord.h"
#include "UnpackerArchive.h"
#include "ZIRA_FileDataExtender.h"
#include "ZIRA_PackageFormat.h"
#include "ZIRA_Result.h"
#include "kqFile.h"
#include "kqIsolation.h"
#include "kqRegistryKey.h"
#include "kqShellFolder.h"
#include "kqSystemError.h"
#include "kqSystemInfo.h"
#include "kqTrace.h"
#include "kqValueAccess.h"

namespace {

// A 32-bit product's entry lives in the 32-bit view (Wow6432Node on 64-bit Windows), where
// Windows lists the programs that a 32-bit installer registered.
constexpr REGSAM kUninstallView = KEY_WOW64_32KEY;
// No setting the install reads is longer than a path and its switches.
constexpr size_t kMaxSettingChars = 32767;

// The size is checked in bytes before the value is read, allowing kMaxSettingChars characters plus
// a terminator. A missing, oversized, unreadable or empty value gives false.
bool GetSettingString(IKeyValueCollection* pSettings, ZIRA::ESettingKey eKey, std::wstring& strValue)
{
    strValue.clear();
    return pSettings->Exists(eKey) && pSettings->GetSize(eKey) <= (kMaxSettingChars + 1) * sizeof(wchar_t) &&
           GetValueString(pSettings, eKey, strValue) && !strValue.empty();
}

// A missing or unreadable value reads as 0, so an unset version part prints as 0.
DWORD GetSettingDWord(IKeyValueCollection* pSettings, ZIRA::ESettingKey eKey)
{
    DWORD dwValue = 0;
    return pSettings->GetDWord(eKey, &dwValue) ? dwValue : 0;
}

// A missing value counts as false.
bool GetSettingBool(IKeyValueCollection* pSettings, ZIRA::ESettingKey eKey)
{
    bool bValue = false;
    return pSettings->GetBool(eKey, &bValue) && bValue;
}

// A folder with a marker's name does not count as the marker.
bool FileExists(const std::wstring& strPath)
{
    const DWORD dwAttributes = GetFileAttributesW(strPath.c_str());
    return dwAttributes != INVALID_FILE_ATTRIBUTES && !(dwAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool EqualNoCase(const std::wstring& strLeft, const std::wstring& strRight)
{
    return CompareStringOrdinal(strLeft.c_str(), static_cast<int>(strLeft.size()), strRight.c_str(),
                                static_cast<int>(strRight.size()), TRUE) == CSTR_EQUAL;
}

// The product id becomes both a folder name under Program Files and a registry key name, so it
// must be one plain component of at most 200 characters.
HRESULT GetProductId(IKeyValueCollection* pSettings, std::wstring& strProductId)
{
    ZIRA_RETURN_IF(!GetSettingString(pSettings, ZIRA::eSettingKey_ProductId, strProductId), kRefInstall_BadPath,
                   L"CReferenceInstall::GetProductId(65) : the settings name no product id");
    ZIRA_RETURN_IF(!IsPlainName(strProductId), kRefInstall_BadPath,
                   L"CReferenceInstall::GetProductId(67) : the product id is not a plain name: %ls", strProductId.c_str());
    return S_OK;
}

// The program path is quoted so that spaces in the cache path survive. Uninstall compares this
// exact text, without " /qn", with the registered UninstallString to decide whether the entry
// still belongs to this cache.
std::wstring UninstallCommand(const std::wstring& strCacheFolder, bool bQuiet)
{
    return L"\"" + strCacheFolder + L"\\" + CReferenceInstall::kCachedStubName + L"\" /uninstall" +
           (bQuiet ? L" /qn" : L"");
}

// An empty marker file, recorded so that a rollback removes it; one that exists stays as it is.
HRESULT CreateMarker(CInstallJournal& journal, const std::wstring& strPath)
{
    // An existing marker is neither recorded nor touched, so a rollback cannot delete a marker
    // that an earlier run made.
    if (FileExists(strPath))
        return S_OK;
    // The file is recorded before it is created, so the journal already names it if the creation
    // is interrupted.
    HRESULT hr = journal.RecordWrittenFile(strPath);
    if (FAILED(hr))
        return hr;
    CFile file;
    // CREATE_NEW fails rather than overwrite a file that appeared after the existence check.
    ZIRA_RETURN_IF(!file.Open(strPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL),
                   HresultFromSystemError(file.GetLastError(), E_FAIL),
                   L"CReferenceInstall::CreateMarker(87) : cannot create %ls (%lu)", strPath.c_str(), file.GetLastError());
    return S_OK;
}

// Sees each item before the adapter writes it: refuses paths through links, creates the item's
// folders itself (so that it knows which are new), moves an existing file aside, and records
// what is written, in the journal (for a rollback) and in the list (for the uninstall).
class CInstallObserver final : public I7zExtractObserver
{
public:
    // Holds references to the root, the journal and the record, so it must not outlive the locals
    // of Install that it refers to.
    CInstallObserver(const std::wstring& strRoot, CInstallJournal& journal, CInstallRecord& record,
                     IInstallProgress* pProgress)
        : m_strRoot(strRoot), m_journal(journal), m_record(record), m_pProgress(pProgress)
    {
    }

    // An item must lie strictly below the root and be reached through no reparse point before
    // anything on disk changes; only then are its folders created and the file prepared.
    HRESULT OnItemStart(const std::wstring& strPath, bool bFolder) override
    {
        return ZIRA::GuardAllocation([&]() -> HRESULT {
            std::wstring strRelative;
            ZIRA_RETURN_IF(!RelativeBelow(m_strRoot, strPath, strRelative), kRefInstall_BadPath,
                           L"CReferenceInstall::Install(108) : an item lies outside the install folder: %ls", strPath.c_str());
            ZIRA_RETURN_IF(PathCrossesLink(m_strRoot, strRelative), kRefInstall_LinkRefused,
                           L"CReferenceInstall::Install(110) : the path of an item leads through a link: %ls",
                           strPath.c_str());
            // RelativeBelow has already proved a backslash after the root, so for a file the
            // folder cut off here is the root or a folder below it.
            const size_t posLast = strPath.rfind(L'\\');
            const std::wstring strFolder = bFolder ? strPath : strPath.substr(0, posLast);
            std::vector<std::wstring> vecCreated;
            // Folders reported as created are added to the list even when CreateFolders fails
            // part-way, so the list names every folder made so far.
            HRESULT hr = m_journal.CreateFolders(strFolder, &vecCreated);
            for (const std::wstring& strCreated : vecCreated)
            {
                std::wstring strCreatedRelative;
                if (RelativeBelow(m_strRoot, strCreated, strCreatedRelative))
                    m_record.m_setFolders.insert(strCreatedRelative);
            }
            if (FAILED(hr) || bFolder)
                return hr;
            // Counts the files seen and reports the writing stage once, when the second file
            // starts.
            if (m_pProgress && m_nFiles++ == 1)
                m_pProgress->OnInstallStage(IInstallProgress::eStage_ProductWriting);
            bool bMoved = false;
            hr = m_journal.MoveAside(strPath, bMoved);
            if (FAILED(hr))
                return hr;
            // The file is recorded before the adapter writes it, so a failure during extraction
            // can still roll a partly written file back.
            hr = m_journal.RecordWrittenFile(strPath);
            if (FAILED(hr))
                return hr;
            // The list stores the path relative to the root, the form that Uninstall joins back
            // with JoinBelow.
            m_record.m_setFiles.insert(strRelative);
            if (m_pProgress)
                m_pProgress->OnInstallItem(strRelative);
            return S_OK;
        });
    }

    // A failed result from the progress sink is passed back to the extractor, which stops the
    // install.
    HRESULT OnProgress(ULONGLONG ullCompleted, ULONGLONG ullTotal) override
    {
        if (!m_pProgress)
            return S_OK;
        const HRESULT hr = m_pProgress->OnInstallProgress(ullCompleted, ullTotal);
        ZIRA_RETURN_IF(FAILED(hr), hr, L"CReferenceInstall::Install(141) : the install was stopped (0x%08x)", hr);
        return S_OK;
    }

private:
    const std::wstring& m_strRoot;
    CInstallJournal& m_journal;
    CInstallRecord& m_record;
    IInstallProgress* m_pProgress;
    // Number of non-folder items seen so far; only used to time the writing stage report.
    size_t m_nFiles = 0;
};

// Imports the settings into the cached program when they are not in it yet, so that it can run
// /uninstall, /TRAYONLY or /FORCECONFIG later. Writing into the signature area keeps the
// signature valid.
HRESULT ImportSettingsIntoStub(const std::wstring& strStub, IKeyValueCollection* pSettings)
{
    ZIRA::CFileDataExtender stub;
    ZIRA_RETURN_IF(!stub.Initialize(strStub.c_str(), true), HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT),
                   L"CReferenceInstall::Install(160) : cannot open the cached program %ls for its settings",
                   strStub.c_str());
    std::wstring strProductId;
    // A product id already stored in the program means its settings were imported before, so a
    // repeated install leaves the program unchanged.
    if (stub.GetData(ZIRA::eSettingKey_ProductId, strProductId) && !strProductId.empty())
        return S_OK;
    ZIRA_RETURN_IF(!stub.Import(pSettings), E_FAIL,
                   L"CReferenceInstall::Install(166) : failed to import the settings into %ls", strStub.c_str());
    ZIRA_RETURN_IF(!stub.Save(), E_FAIL, L"CReferenceInstall::Install(167) : failed to save the settings into %ls",
                   strStub.c_str());
    TraceInformation(L"settings imported into the cached program %ls", strStub.c_str());
    return S_OK;
}

// Depth of a relative path: deeper folders are removed first.
size_t Depth(const std::wstring& strRelative)
{
    // Counts components: "" is 0, "a" is 1 and "a\b" is 2, so the empty entry that stands for the
    // root sorts last.
    return strRelative.empty() ? 0 : 1 + static_cast<size_t>(std::count(strRelative.begin(), strRelative.end(), L'\\'));
}

std::wstring JoinBelow(const std::wstring& strRoot, const std::wstring& strRelative)
{
    // The empty relative path stands for the root itself, so no trailing backslash is added.
    return strRelative.empty() ? strRoot : strRoot + L"\\" + strRelative;
}

}  // namespace

// The finalized marker always means done. The complete marker alone means configuration is still
// due for a two-phase setup and done otherwise, and with a null pSettings it counts as done. With
// neither marker, the product must be installed.
ECachePhase CReferenceInstall::GetCachePhase(const std::wstring& strCacheFolder, IKeyValueCollection* pSettings)
{
    const bool bFinalized = FileExists(strCacheFolder + L"\\" + kFinalizedMarker);
    const bool bComplete = FileExists(strCacheFolder + L"\\" + kCompleteMarker);
    if (bFinalized)
        return eCachePhase_Done;
    if (bComplete)
        return pSettings && GetSettingBool(pSettings, ZIRA::eSettingKey_TwoPhase) ? eCachePhase_Configure
                                                                                  : eCachePhase_Done;
    return eCachePhase_Install;
}

// An install directory from the command line is returned as the switch parser yields it. Otherwise
// the folder is the Program Files folder joined with the product id, and that result must be a
// full local path.
HRESULT CReferenceInstall::GetInstallFolder(IKeyValueCollection* pSettings, std::wstring& strFolder)
{
    ZIRA_RETURN_IF(!pSettings, E_INVALIDARG, L"CReferenceInstall::GetInstallFolder(201) : no settings");
    return ZIRA::GuardAllocation([&]() -> HRESULT {
        std::wstring strCommandLine;
        GetSettingString(pSettings, ZIRA::eSettingKey_CurrentCommandLine, strCommandLine);
        CEngineSwitches switches;
        HRESULT hr = switches.Parse(strCommandLine.c_str());
        if (FAILED(hr))
            return hr;
        if (switches.HasInstallDir())
        {
            strFolder = switches.GetInstallDir();
            return S_OK;
        }
        std::wstring strProductId;
        hr = GetProductId(pSettings, strProductId);
        if (FAILED(hr))
            return hr;
        // In a 32-bit process this is the 32-bit Program Files folder.
        std::wstring strProgramFiles;
        ZIRA_RETURN_IF(!GetShellFolderPath(CSIDL_PROGRAM_FILES, SHGFP_TYPE_CURRENT, strProgramFiles),
                       HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND),
                       L"CReferenceInstall::GetInstallFolder(221) : no Program Files folder");
        // Trailing backslashes are stripped so that the join has a single separator. For example,
        // "C:\Program Files\" and id "P" give "C:\Program Files\P".
        while (!strProgramFiles.empty() && strProgramFiles.back() == L'\\')
            strProgramFiles.pop_back();
        strFolder = strProgramFiles + L"\\" + strProductId;
        ZIRA_RETURN_IF(!IsFullLocalPath(strFolder), kRefInstall_BadPath,
                       L"CReferenceInstall::GetInstallFolder(226) : not a full local path: %ls", strFolder.c_str());
        return S_OK;
    });
}

// Joins the hive and the isolation id with a backslash and appends kPathMapKey directly. Both
// parts come from settings and end up in an HKLM subkey path, so both are validated.
HRESULT CReferenceInstall::GetPathMapKey(IKeyValueCollection* pSettings, std::wstring& strSubKey)
{
    return ZIRA::GuardAllocation([&]() -> HRESULT {
        std::wstring strSiloId;
        std::wstring strHive;
        ZIRA_RETURN_IF(!GetSettingString(pSettings, ZIRA::eSettingKey_IsolationId, strSiloId) ||
                           !CIsolation::IsGuidString(strSiloId.c_str()),
                       kRefInstall_BadPath, L"CReferenceInstall::GetPathMapKey(238) : no usable isolation id");
        // The hive may hold several components, but none may be empty, "." or "..", and it is
        // limited to 200 characters.
        ZIRA_RETURN_IF(!GetSettingString(pSettings, ZIRA::eSettingKey_IsolationRegistryHive, strHive) ||
                           !IsPlainRelativePath(strHive) || strHive.size() > 200,
                       kRefInstall_BadPath, L"CReferenceInstall::GetPathMapKey(241) : no usable isolation registry hive");
        strSubKey = strHive + L"\\" + strSiloId + kPathMapKey;
        return S_OK;
    });
}

// Places the journal in a fixed folder under the common application data folder, in a file named
// after the isolation id, so a later run with the same id finds what an interrupted run left.
HRESULT CReferenceInstall::GetJournalPath(IKeyValueCollection* pSettings, std::wstring& strPath)
{
    return ZIRA::GuardAllocation([&]() -> HRESULT {
        std::wstring strSiloId;
        ZIRA_RETURN_IF(!GetSettingString(pSettings, ZIRA::eSettingKey_IsolationId, strSiloId) ||
                           !CIsolation::IsGuidString(strSiloId.c_str()),
                       kRefInstall_BadPath, L"CReferenceInstall::GetJournalPath(%d) : no usable isolation id", __LINE__);
        std::wstring strFolder;
        ZIRA_RETURN_IF(!GetShellFolderPath(CSIDL_COMMON_APPDATA, SHGFP_TYPE_CURRENT, strFolder),
                       HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND),
                       L"CReferenceInstall::GetJournalPath(%d) : no common application data folder", __LINE__);
        while (!strFolder.empty() && strFolder.back() == L'\\')
            strFolder.pop_back();
        // Each level is created in turn. A folder that already exists is accepted; any other
        // failure stops here.
        for (const wchar_t* pszLevel : {L"\\OstrelInstaller", L"\\Logs"})
        {
            strFolder += pszLevel;
            ZIRA_RETURN_IF(!CreateDirectoryW(strFolder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS,
                           HresultFromSystemError(GetLastError(), E_FAIL),
                           L"CReferenceInstall::GetJournalPath(%d) : cannot create the folder %ls (%lu)", __LINE__,
                           strFolder.c_str(), GetLastError());
        }
        strPath = strFolder + L"\\RefInstall-" + strSiloId + L".jnl";
        return S_OK;
    });
}

// Order matters: paths are validated and an interrupted run is undone before this run's journal is
// persisted. Every change the inner lambda makes goes through the journal, so one Rollback or one
// Commit settles all of them.
HRESULT CReferenceInstall::Install(const SInstallRequest& request)
{
    // The configuration phase needs no archive: the product is on the disk already.
    ZIRA_RETURN_IF(!request.pSettings, E_INVALIDARG, L"CReferenceInstall::Install(249) : no product archive or no settings");
    // The cache folder is checked before it is joined into the stub, list, marker and journal
    // paths.
    ZIRA_RETURN_IF(!IsFullLocalPath(request.strCacheFolder), kRefInstall_BadPath,
                   L"CReferenceInstall::Install(251) : the cache folder is not a full local path: %ls",
                   request.strCacheFolder.c_str());
    return ZIRA::GuardAllocation([&]() -> HRESULT {
        const std::wstring& strCache = request.strCacheFolder;
        // Only the program at the fixed name inside the cache is accepted, compared without regard
        // to case. Its path goes into the uninstall command and receives the settings.
        ZIRA_RETURN_IF(!EqualNoCase(request.strCachedStub, strCache + L"\\" + kCachedStubName), kRefInstall_BadPath,
                       L"CReferenceInstall::Install(256) : the cached program is not %ls in the cache: %ls",
                       kCachedStubName, request.strCachedStub.c_str());
        CInstallJournal journal;
        // The phase is checked before the archive is required, because the configure phase writes
        // only the finalized marker.
        const ECachePhase ePhase = GetCachePhase(strCache, request.pSettings);
        if (ePhase == eCachePhase_Configure)
        {
            TraceInformation(L"Start: Configure product");
            // The marker goes through the journal and is kept by Commit only when it was created.
            HRESULT hr = CreateMarker(journal, strCache + L"\\" + kFinalizedMarker);
            if (SUCCEEDED(hr))
                journal.Commit();
            TraceInformation(L"Finished: Configure product: 0x%08x", hr);
            return hr;
        }
        ZIRA_RETURN_IF(!request.pProductArchive, E_INVALIDARG,
                       L"CReferenceInstall::Install(249) : no product archive or no settings");

        std::wstring strRoot;
        std::wstring strProductId;
        std::wstring strMapKey;
        HRESULT hr = GetInstallFolder(request.pSettings, strRoot);
        if (SUCCEEDED(hr))
            hr = GetProductId(request.pSettings, strProductId);
        if (SUCCEEDED(hr))
            hr = GetPathMapKey(request.pSettings, strMapKey);
        if (FAILED(hr))
            return hr;

        // Moving aside and later deleting what lies in the install folder is only safe where
        // nothing of the system or of this package's own cache can be.
        std::wstring strRelative;
        wchar_t szWindows[MAX_PATH] = {};
        const UINT cchWindows = GetWindowsDirectoryW(szWindows, MAX_PATH);
        // A result of 0, or of MAX_PATH or more, leaves the string empty, and the Windows folder
        // tests below are then skipped.
        const std::wstring strWindows(szWindows, cchWindows < MAX_PATH ? cchWindows : 0);
        // Refuses a root equal to the cache, above it or below it, and a root equal to or below
        // the Windows folder. For example, root "C:\Pkg" with cache "C:\Pkg\c" is refused because
        // RelativeBelow(root, cache) succeeds. strRelative is only scratch here.
        ZIRA_RETURN_IF(EqualNoCase(strRoot, strCache) || RelativeBelow(strRoot, strCache, strRelative) ||
                           RelativeBelow(strCache, strRoot, strRelative) ||
                           (!strWindows.empty() &&
                            (EqualNoCase(strRoot, strWindows) || RelativeBelow(strWindows, strRoot, strRelative))),
                       kRefInstall_BadPath,
                       L"CReferenceInstall::Install(282) : the install folder may not hold or lie in the package's cache "
                       L"or the Windows folder: %ls",
                       strRoot.c_str());

        // What an earlier run left half made goes first: this run then finds the machine as it
        // was before that run, and records all it makes as its own.
        const std::wstring strUninstallKey = std::wstring(kUninstallRoot) + L"\\" + strProductId;
        const REGSAM samMapView = Wow64RegistryView();
        // The same bounds, namely root, cache, uninstall key and map key with their registry
        // views, go to both RollbackInterrupted and Persist.
        CInstallJournal::SBounds bounds;
        bounds.strRoot = strRoot;
        bounds.strCache = strCache;
        bounds.strUninstallKey = strUninstallKey;
        bounds.samUninstallView = kUninstallView;
        bounds.strMapKey = strMapKey;
        bounds.samMapView = samMapView;
        std::wstring strJournal;
        // If the journal path cannot be made, both the rollback and Persist are skipped and the
        // install fails.
        hr = GetJournalPath(request.pSettings, strJournal);
        // A journal that is refused (logged) is not undone; this run's own replaces it.
        if (SUCCEEDED(hr))
            CInstallJournal::RollbackInterrupted(strJournal, bounds);
        if (SUCCEEDED(hr))
            hr = journal.Persist(strJournal, bounds);
        if (FAILED(hr))
            return hr;

        TraceInformation(L"Start: Install product into %ls", strRoot.c_str());
        const std::wstring strListPath = strCache + L"\\" + CInstallRecord::kFileName;
        CInstallRecord record;
        // A repeated install of this cache keeps what the earlier one recorded.
        if (SUCCEEDED(record.Read(strListPath)))
        {
            // A list from an earlier install into another folder blocks this install. A list
            // naming the same folder keeps its entries, so files and folders from both runs stay
            // listed.
            ZIRA_RETURN_IF(!EqualNoCase(record.m_strRoot, strRoot), HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS),
                           L"CReferenceInstall::Install(288) : this package is installed in %ls already; uninstall it first",
                           record.m_strRoot.c_str());
        }
        // Set from this run's resolution, which also covers a list that was missing or refused.
        record.m_strRoot = strRoot;

        // Every step that changes the machine runs in this lambda, so its first failure reaches
        // the single Rollback below.
        hr = [&]() -> HRESULT {
            // An empty relative path makes PathCrossesLink check only the install folder itself.
            ZIRA_RETURN_IF(PathCrossesLink(strRoot, std::wstring()), kRefInstall_LinkRefused,
                           L"CReferenceInstall::Install(295) : the install folder is a link: %ls", strRoot.c_str());
            std::vector<std::wstring> vecCreated;
            HRESULT hrStep = journal.CreateFolders(strRoot, &vecCreated);
            // When the last folder created is the root itself, the root was new. It is then listed
            // as the empty Folder entry, which Uninstall removes last.
            if (!vecCreated.empty() && EqualNoCase(vecCreated.back(), strRoot))
                record.m_setFolders.insert(std::wstring());
            if (FAILED(hrStep))
                return hrStep;

            CInstallObserver observer(strRoot, journal, record, request.pProgress);
            CUnpackerArchive archive;
            hrStep = archive.InitializeAndOpen(request.pProductArchive,
                                               L"CReferenceInstall::Install(306) : archive.Initialize failed: 0x%08x",
                                               L"CReferenceInstall::Install(307) : archive.Open failed: 0x%08x");
            if (FAILED(hrStep))
                return hrStep;
            // The observer is detached right after extraction, because it is a local of this
            // lambda.
            archive->SetObserver(&observer);
            hrStep = archive->ExtractArchive(strRoot.c_str());
            archive->SetObserver(nullptr);
            if (FAILED(hrStep))
                return hrStep;

            bool bMoved = false;
            // The previous list is moved aside and the new one recorded before writing, so a
            // rollback can bring the earlier list back.
            hrStep = journal.MoveAside(strListPath, bMoved);
            if (SUCCEEDED(hrStep))
                hrStep = journal.RecordWrittenFile(strListPath);
            if (SUCCEEDED(hrStep))
                hrStep = record.Write(strListPath);
            if (FAILED(hrStep))
                return hrStep;

            CRegistryKey key;
            // The key is created in the 32-bit view through the journal, and each value below is
            // set through the journal too.
            hrStep = journal.CreateKey(strUninstallKey, kUninstallView, key);
            if (FAILED(hrStep))
                return hrStep;
            std::wstring strDisplayName;
            if (!GetSettingString(request.pSettings, ZIRA::eSettingKey_ProductName, strDisplayName))
                strDisplayName = strProductId;
            wchar_t szVersion[64];
            wsprintfW(szVersion, L"%lu.%lu.%lu.%lu", GetSettingDWord(request.pSettings, ZIRA::eSettingKey_VersionMajor),
                      GetSettingDWord(request.pSettings, ZIRA::eSettingKey_VersionMinor),
                      GetSettingDWord(request.pSettings, ZIRA::eSettingKey_VersionBuild),
                      GetSettingDWord(request.pSettings, ZIRA::eSettingKey_VersionRevision));
            std::wstring strPublisher;
            struct SValue
            {
                const wchar_t* pszName;
                std::wstring strValue;
            };
            std::vector<SValue> vecValues = {
                {L"DisplayName", strDisplayName},
                {L"DisplayVersion", szVersion},
                {L"InstallLocation", strRoot},
                {L"UninstallString", UninstallCommand(strCache, false)},
                {L"QuietUninstallString", UninstallCommand(strCache, true)},
            };
            // Publisher is written only when the settings name a manufacturer.
            if (GetSettingString(request.pSettings, ZIRA::eSettingKey_Manufacturer, strPublisher))
                vecValues.push_back({L"Publisher", strPublisher});
            for (const SValue& value : vecValues)
            {
                hrStep = journal.SetString(key, strUninstallKey, kUninstallView, value.pszName, value.strValue);
                if (FAILED(hrStep))
                    return hrStep;
            }
            // Neither change nor repair: the package's own program is the way to do either.
            for (const wchar_t* pszName : {L"NoModify", L"NoRepair"})
            {
                hrStep = journal.SetDWord(key, strUninstallKey, kUninstallView, pszName, 1);
                if (FAILED(hrStep))
                    return hrStep;
            }

            // Add-ons and later runs find the installed product's cache through the map.
            CRegistryKey mapKey;
            // The value holds the cache folder; Uninstall compares it with its own cache before
            // removing it.
            hrStep = journal.CreateKey(strMapKey, samMapView, mapKey);
            if (SUCCEEDED(hrStep))
                hrStep = journal.SetString(mapKey, strMapKey, samMapView, kInstallCacheValue, strCache);
            if (FAILED(hrStep))
                return hrStep;

            // Failing to put the settings into the cached program fails the install, because the
            // uninstall command runs that program.
            hrStep = ImportSettingsIntoStub(request.strCachedStub, request.pSettings);
            if (FAILED(hrStep))
                return hrStep;
            if (request.pProgress)
                request.pProgress->OnInstallStage(IInstallProgress::eStage_Registered);
            // The complete marker is the last step, so GetCachePhase reports a finished install
            // only when every step before it succeeded.
            return CreateMarker(journal, strCache + L"\\" + kCompleteMarker);
        }();

        if (FAILED(hr))
        {
            journal.Rollback();
            TraceInformation(L"Finished: Install product (rolled back): 0x%08x", hr);
            return hr;
        }
        journal.Commit();
        TraceInformation(L"Finished: Install product: 0x%08x", hr);
        return hr;
    });
}

// Files go first, then folders from the deepest up, so a folder is tried only after its listed
// content is gone; nothing reached through a link is deleted. When a file fails, the unremoved
// entries are written back to the list and the registry is left as it is.
HRESULT CReferenceInstall::Uninstall(const std::wstring& strCacheFolder, IKeyValueCollection* pSettings,
                                     IInstallProgress* pProgress)
{
    ZIRA_RETURN_IF(!pSettings, E_INVALIDARG, L"CReferenceInstall::Uninstall(385) : no settings");
    ZIRA_RETURN_IF(!IsFullLocalPath(strCacheFolder), kRefInstall_BadPath,
                   L"CReferenceInstall::Uninstall(387) : the cache folder is not a full local path: %ls",
                   strCacheFolder.c_str());
    return ZIRA::GuardAllocation([&]() -> HRESULT {
        std::wstring strProductId;
        std::wstring strMapKey;
        // The product id and the map key are both checked before anything is deleted, so bad
        // settings leave the machine untouched.
        HRESULT hr = GetProductId(pSettings, strProductId);
        if (SUCCEEDED(hr))
            hr = GetPathMapKey(pSettings, strMapKey);
        if (FAILED(hr))
            return hr;

        TraceInformation(L"Start: Uninstall product");
        const std::wstring strListPath = strCacheFolder + L"\\" + CInstallRecord::kFileName;
        CInstallRecord record;
        // A missing list is logged and the registry cleanup still runs. A damaged or unreadable
        // list stops the uninstall before any change.
        hr = record.Read(strListPath);
        if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
            TraceWarning(L"CReferenceInstall::Uninstall(402) : no install list in %ls: no files to remove",
                         strCacheFolder.c_str());
        else if (FAILED(hr))
            return hr;
        else
        {
            const std::wstring& strRoot = record.m_strRoot;
            HRESULT hrFirst = S_OK;
            CInstallRecord remaining;
            remaining.m_strRoot = strRoot;
            for (const std::wstring& strFile : record.m_setFiles)
            {
                const std::wstring strPath = JoinBelow(strRoot, strFile);
                // Starts as the link refusal, so a path through a link counts as a failed file and
                // stays listed.
                HRESULT hrFile = kRefInstall_LinkRefused;
                if (PathCrossesLink(strRoot, strFile))
                    TraceError(L"CReferenceInstall::Uninstall(416) : not deleted, the path leads through a link: %ls",
                               strPath.c_str());
                else if (FAILED(hrFile = DeletePlainFile(strPath)))
                    TraceError(L"CReferenceInstall::Uninstall(419) : cannot delete %ls (0x%08x)", strPath.c_str(), hrFile);
                if (FAILED(hrFile))
                {
                    remaining.m_setFiles.insert(strFile);
                    if (SUCCEEDED(hrFirst))
                        hrFirst = hrFile;
                }
            }
            // Deepest first: for example "a\b" (depth 2) before "a" (1) before "" (0, the root).
            // stable_sort keeps the sets' case-insensitive order within one depth.
            std::vector<std::wstring> vecFolders(record.m_setFolders.begin(), record.m_setFolders.end());
            std::stable_sort(vecFolders.begin(), vecFolders.end(),
                             [](const std::wstring& a, const std::wstring& b) { return Depth(a) > Depth(b); });
            for (const std::wstring& strFolder : vecFolders)
            {
                // A folder that is a link is not the install's: left alone, as is what it leads to.
                if (PathCrossesLink(strRoot, strFolder))
                    continue;
                const std::wstring strPath = JoinBelow(strRoot, strFolder);
                // Only a folder that is not empty stays listed; a folder already gone, or failing
                // for another reason, is dropped from the list.
                if (!RemoveDirectoryW(strPath.c_str()) && GetLastError() == ERROR_DIR_NOT_EMPTY)
                    remaining.m_setFolders.insert(strFolder);
            }
            // Folders left behind do not fail the uninstall on their own; they are written back
            // only when a file failed too.
            if (FAILED(hrFirst))
            {
                // What is left stays listed, for a later uninstall.
                remaining.Write(strListPath);
                TraceInformation(L"Finished: Uninstall product: 0x%08x", hrFirst);
                return hrFirst;
            }
        }

        if (pProgress)
            pProgress->OnInstallStage(IInstallProgress::eStage_ProductRemoved);

        // The entries go only while they still name this cache: another version of the product
        // may have registered itself since.
        const std::wstring strUninstallKey = std::wstring(kUninstallRoot) + L"\\" + strProductId;
        {
            CRegistryKey key;
            std::wstring strCommand;
            // The full uninstall command for this cache is compared, without regard to case, with
            // the registered UninstallString.
            if (key.Open(HKEY_LOCAL_MACHINE, strUninstallKey.c_str(), KEY_READ | kUninstallView) &&
                key.QueryString(L"UninstallString", strCommand) && EqualNoCase(strCommand, UninstallCommand(strCacheFolder, false)))
            {
                // The handle is closed before the key is deleted.
                key.Close();
                // RegDeleteKeyExW removes only a key without subkeys. A failure is logged and does
                // not fail the uninstall.
                const LONG lResult = RegDeleteKeyExW(HKEY_LOCAL_MACHINE, strUninstallKey.c_str(), kUninstallView, 0);
                if (lResult != ERROR_SUCCESS)
                    TraceWarning(L"CReferenceInstall::Uninstall(457) : cannot delete HKLM\\%ls (%ld)",
                                 strUninstallKey.c_str(), lResult);
            }
        }
        {
            const REGSAM samMapView = Wow64RegistryView();
            CRegistryKey mapKey;
            std::wstring strValue;
            if (mapKey.Open(HKEY_LOCAL_MACHINE, strMapKey.c_str(), KEY_READ | KEY_SET_VALUE | samMapView) &&
                mapKey.QueryString(kInstallCacheValue, strValue) && EqualNoCase(strValue, strCacheFolder))
            {
                // Only the value is removed here; the key itself goes through DeleteKeyIfEmpty
                // below.
                RegDeleteValueW(mapKey.Handle(), kInstallCacheValue);
                mapKey.Close();
                // The map and the keys above it go while nothing else is left in them: "Orvane",
                // the isolation root and the hive's own keys, up to but not including the first
                // key below HKEY_LOCAL_MACHINE ("Software"). A key that holds anything stays, and
                // so does everything above it.
                std::wstring strKey = strMapKey;
                // Walks up one level per round while each key is deleted. For example, "S\H\I\M"
                // tries "S\H\I\M", then "S\H\I", then "S\H". It stops before "S" because no
                // backslash is left, or earlier at the first key that stays.
                while (strKey.find(L'\\') != std::wstring::npos && DeleteKeyIfEmpty(strKey, samMapView))
                    strKey.resize(strKey.rfind(L'\\'));
            }
        }
        // The list goes last, after the files and registry entries, so an uninstall that stops
        // early still finds it; an already missing list is not an error.
        if (!DeleteFileW(strListPath.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
            TraceWarning(L"CReferenceInstall::Uninstall(484) : cannot delete %ls (%lu)", strListPath.c_str(), GetLastError());
        TraceInformation(L"Finished: Uninstall product: 0x%08x", S_OK);
        return S_OK;
    });
}
