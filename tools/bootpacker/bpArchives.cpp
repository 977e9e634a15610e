/*
 * Stages the reference modules into the UI and install trees, runs an external 7z.exe to pack
 * folders into archives, and test-decodes archives by extracting them through the unpacker
 * adapter. Paths are built with Join, which adds a backslash only where the folder lacks a
 * separator. SubFolders and RemoveFolderTree both walk folders with the
 * FindFirstFileW/FindNextFileW pair. CTemporaryFolder and RemoveFolderTree work as a pair: the
 * folder's destructor removes the whole tree, so the scratch output of TestArchiveRange goes away
 * on every return path. Nothing here changes the current directory; 7z gets its working folder
 * through CreateProcessW instead.
 */
#include "bpArchives.h"

#include <vector>

#include "UnpackerArchive.h"
#include "bpText.h"
#include "kqFileStream.h"
#include "kqPathUtils.h"
#include "kqScopedHandle.h"
#include "kqSmartPtr.h"
#include "kqWindowStream.h"

namespace {

// What the reference modules' archives hold: each file of the build's reference folder and the
// tree (below the staging folder) it goes into. The UI tree unpacks into the install cache as
// it is; the install tree's InstallPackage folder becomes the cache's engine layout. A module
// added to the reference set is one line here.
struct SReferenceFile
{
    // The file name, used both in the reference folder and in the target tree.
    const wchar_t* pszFile;
    // A path relative to the staging target that may hold a backslash; CopyInto creates every
    // level of it.
    const wchar_t* pszTree;
};
// StageReferenceModules copies these in array order and stops at the first one that is missing, so
// later modules are not copied then.
const SReferenceFile kReferenceFiles[] = {
    {L"SetupShell.dll", L"UI"},
    {L"kqIPC.dll", L"UI"},
    {L"SetupCore.dll", L"Install\\InstallPackage"},
};
// The UI's language folders (LANG\SUBLANG\SetupShell.loc) go below the UI tree as they are.
const wchar_t kLanguageFile[] = L"SetupShell.loc";

// Examples: Join(L"C:\\a", L"b") and Join(L"C:\\a\\", L"b") both give C:\a\b. An empty folder
// gives the bare name, which is a relative path.
std::wstring Join(const std::wstring& strFolder, const std::wstring& strName)
{
    if (strFolder.empty() || strFolder.back() == L'\\' || strFolder.back() == L'/')
        return strFolder + strName;
    return strFolder + L"\\" + strName;
}

// FindFirstFileW lists . and .. for every folder but a root. Skipping them keeps both walks from
// reaching the folder itself or its parent.
bool IsDotName(const wchar_t* pszName)
{
    return wcscmp(pszName, L".") == 0 || wcscmp(pszName, L"..") == 0;
}

// The sub-folders of a folder.
std::vector<std::wstring> SubFolders(const std::wstring& strFolder)
{
    std::vector<std::wstring> folders;
    WIN32_FIND_DATAW data = {};
    // A folder that cannot be listed (missing, or no access) gives an empty list.
    // StageReferenceModules then sees no language folders.
    HANDLE hFind = FindFirstFileW(Join(strFolder, L"*").c_str(), &data);
    if (hFind == INVALID_HANDLE_VALUE)
        return folders;
    do {
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !IsDotName(data.cFileName))
            folders.push_back(data.cFileName);
    } while (FindNextFileW(hFind, &data));
    FindClose(hFind);
    return folders;
}

bool CopyInto(const std::wstring& strSource, const std::wstring& strTargetFolder, const std::wstring& strName,
              std::string& strError)
{
    // The target folder chain is created before the copy. bFailIfExists is FALSE, so staging into
    // a tree that already holds the file replaces that file.
    if (!CreateDirectoryTree(strTargetFolder.c_str()) ||
        !CopyFileW(strSource.c_str(), Join(strTargetFolder, strName).c_str(), FALSE)) {
        // The message names the source, the target folder and the system error code.
        strError = ToUtf8(strSource) + ": cannot copy it into " + ToUtf8(strTargetFolder) + " (error " +
                   std::to_string(GetLastError()) + ")";
        return false;
    }
    return true;
}

std::wstring ModuleFolder()
{
    // The buffer starts at MAX_PATH characters and doubles while the path does not fit.
    std::wstring strPath(MAX_PATH, L'\0');
    for (;;) {
        const DWORD cch = GetModuleFileNameW(nullptr, &strPath[0], static_cast<DWORD>(strPath.size()));
        if (cch == 0)
            return std::wstring();
        // GetModuleFileNameW truncates and returns the buffer size when the path is too long, so
        // only a return below the size means the whole path fitted. Example: with a 260-character
        // buffer and a 300-character path, the first call returns 260; the buffer grows to 520,
        // and the second call returns 300.
        if (cch < strPath.size()) {
            strPath.resize(cch);
            break;
        }
        strPath.resize(strPath.size() * 2);
    }
    // The path is cut at the last backslash, so the folder has no trailing separator. A path
    // without a backslash gives an empty folder, which BesideThisProgram turns into the bare name.
    const size_t pos = strPath.find_last_of(L'\\');
    return pos == std::wstring::npos ? std::wstring() : strPath.substr(0, pos);
}

}  // namespace

HRESULT TestArchiveRange(const std::wstring& strFile, ULONGLONG ullOffset, ULONGLONG ullLength)
{
    // The file stream belongs to spFile from Attach on, so every early return releases it. The raw
    // pFile is used only while spFile holds it.
    CFileStreamImpl* pFile = CreateFileStreamImpl();
    if (!pFile)
        return E_OUTOFMEMORY;
    CSmartPtr<IByteStream> spFile;
    spFile.Attach(pFile);
    // Only FILE_SHARE_READ is granted, so the open fails while another process holds the file open
    // for writing.
    if (!pFile->GetFile().Open(strFile.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_FLAG_SEQUENTIAL_SCAN))
        return HRESULT_FROM_WIN32(pFile->GetFile().GetLastError());
    CSmartPtr<IByteStream> spWindow;
    // The adapter reads through a window over [ullOffset, ullOffset + ullLength) of the file. An
    // entry inside a package is therefore tested where it lies.
    spWindow.Attach(CWindowStream::CreateOnStream(spFile.Get(), ullOffset, ullLength));
    if (!spWindow)
        return E_OUTOFMEMORY;
    // scratch is declared before archive, so archive is destroyed first and the folder tree is
    // removed only after the archive object is gone.
    CTemporaryFolder scratch;
    // The constructor can give up without a failing system call (a temporary path that is too
    // long), which leaves GetLastError at 0. ERROR_CANNOT_MAKE is reported then.
    if (scratch.Path().empty())
        return HRESULT_FROM_WIN32(GetLastError() ? GetLastError() : ERROR_CANNOT_MAKE);
    CUnpackerArchive archive;
    HRESULT hr = archive.InitializeAndOpen(spWindow.Get(), L"archive.Initialize failed: 0x%08x",
                                           L"archive.Open failed: 0x%08x");
    // Extraction writes every item and checks its CRC. Its HRESULT is the verdict; the extracted
    // files only serve the check and go with scratch.
    if (SUCCEEDED(hr))
        hr = archive->ExtractArchive(scratch.Path().c_str());
    return hr;
}

HRESULT TestArchiveFile(const std::wstring& strFile)
{
    CFile file;
    ULONGLONG ullSize = 0;
    // The size is taken through a handle of its own, which is closed before TestArchiveRange opens
    // the file again.
    if (!file.Open(strFile.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0) ||
        !file.GetSize(&ullSize))
        return HRESULT_FROM_WIN32(file.GetLastError());
    file.Close();
    return TestArchiveRange(strFile, 0, ullSize);
}

bool Find7z(const std::wstring& strGiven, std::wstring& str7z, std::string& strError)
{
    // A given path is accepted when it exists and is not a folder. Nothing checks that it really
    // is a 7z.exe.
    if (!strGiven.empty()) {
        const DWORD dwAttributes = GetFileAttributesW(strGiven.c_str());
        if (dwAttributes == INVALID_FILE_ATTRIBUTES || (dwAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            strError = MissingFileText(strGiven) + " (--7z names the 7z.exe to make archives with)";
            return false;
        }
        str7z = strGiven;
        return true;
    }
    wchar_t szFound[MAX_PATH] = {};
    // With a null search path, SearchPathW uses the standard search order, and PATH is part of it.
    const DWORD cch = SearchPathW(nullptr, L"7z.exe", nullptr, MAX_PATH, szFound, nullptr);
    // When the found path does not fit, SearchPathW returns the size it needs. A return of
    // MAX_PATH or more therefore counts as not found.
    if (cch == 0 || cch >= MAX_PATH) {
        strError = "no 7z.exe on PATH to make archives from folders with; name one with --7z PATH\\7z.exe";
        return false;
    }
    str7z = szFound;
    return true;
}

bool MakeArchiveFromFolder(const std::wstring& str7z, const std::wstring& strFolder, const std::wstring& strArchive,
                           std::string& strError)
{
    // Any old archive is deleted first, because 7z's "a" adds to an existing archive rather than
    // replacing it.
    DeleteFileW(strArchive.c_str());
    // The same options as the Linux side's (tools/bootpack): LZMA with an 8 MB dictionary, no times.
    std::wstring strCommand =
        L"\"" + str7z + L"\" a -t7z -bd -y -mx=5 -m0=LZMA:d=8m -mtm=off -mtc=off -mta=off \"" + strArchive + L"\" .";
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    // The standard handles are inherited (bInheritHandles is TRUE below). A null standard input
    // leaves 7z nothing to read from, and -y keeps it from asking.
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    // 7z's progress lines would mix with the tool's own output: they go to the error stream.
    si.hStdOutput = GetStdHandle(STD_ERROR_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi = {};
    // strCommand is passed as a writable buffer because CreateProcessW may change the command line
    // in place.
    if (!CreateProcessW(nullptr, &strCommand[0], nullptr, nullptr, TRUE, 0, nullptr, strFolder.c_str(), &si, &pi)) {
        strError = "7z could not start (error " + std::to_string(GetLastError()) + "): " + ToUtf8(strCommand);
        return false;
    }
    CScopedHandle process(pi.hProcess);
    CScopedHandle thread(pi.hThread);
    // The wait has no limit, so a 7z that never exits holds bootpack with it.
    WaitForSingleObject(process.Get(), INFINITE);
    DWORD dwExitCode = 0;
    // A failed GetExitCodeProcess also counts as failure. The partial archive is deleted so that
    // it is never taken for a finished one.
    if (!GetExitCodeProcess(process.Get(), &dwExitCode) || dwExitCode != 0) {
        strError = "7z could not archive the folder " + ToUtf8(strFolder) + " (exit code " + HexCode(dwExitCode) + ")";
        DeleteFileW(strArchive.c_str());
        return false;
    }
    return true;
}

bool StageReferenceModules(const std::wstring& strModules, const std::wstring& strTarget, std::string& strError)
{
    // The fixed modules are copied first; a missing module ends staging with a message pointing at
    // bin\reference.
    for (const SReferenceFile& file : kReferenceFiles) {
        const std::wstring strSource = Join(strModules, file.pszFile);
        if (GetFileAttributesW(strSource.c_str()) == INVALID_FILE_ATTRIBUTES) {
            strError = MissingFileText(strSource) + " (the reference modules are built into bin\\reference)";
            return false;
        }
        if (!CopyInto(strSource, Join(strTarget, file.pszTree), file.pszFile, strError))
            return false;
    }
    size_t cLanguages = 0;
    // Every sub-folder two levels below strModules that holds SetupShell.loc is copied below
    // strTarget\UI under the same relative path. Example: strModules\en\US\SetupShell.loc goes to
    // strTarget\UI\en\US\SetupShell.loc. Sub-folders without the file, such as non-language
    // folders, are skipped.
    for (const std::wstring& strLanguage : SubFolders(strModules)) {
        for (const std::wstring& strSub : SubFolders(Join(strModules, strLanguage))) {
            const std::wstring strRelative = Join(strLanguage, strSub);
            const std::wstring strSource = Join(Join(strModules, strRelative), kLanguageFile);
            if (GetFileAttributesW(strSource.c_str()) == INVALID_FILE_ATTRIBUTES)
                continue;
            if (!CopyInto(strSource, Join(Join(strTarget, L"UI"), strRelative), kLanguageFile, strError))
                return false;
            ++cLanguages;
        }
    }
    // Copying the modules is not enough: without any language file staging fails, and the copied
    // modules stay in strTarget. CommandReference removes that folder then.
    if (cLanguages == 0) {
        strError = ToUtf8(strModules) + ": no language folder with SetupShell.loc (the UI needs at least one)";
        return false;
    }
    return true;
}

std::wstring DefaultReferenceFolder()
{
    return BesideThisProgram(L"reference");
}

std::wstring BesideThisProgram(const wchar_t* pszName)
{
    const std::wstring strFolder = ModuleFolder();
    // When the module path is unknown, the bare name is returned, which then resolves against the
    // current directory.
    return strFolder.empty() ? std::wstring(pszName) : Join(strFolder, pszName);
}

CTemporaryFolder::CTemporaryFolder()
{
    wchar_t szTemp[MAX_PATH + 1] = {};
    // The buffer holds MAX_PATH + 1 characters, so a MAX_PATH-long result and its terminator fit.
    // A larger return is the size GetTempPathW needs, so the path did not fit and Path() stays
    // empty.
    const DWORD cch = GetTempPathW(MAX_PATH + 1, szTemp);
    if (cch == 0 || cch > MAX_PATH)
        return;
    // The name is bootpack-PID-TICK. When that name is taken, the tick is raised by the try
    // number, for up to 100 tries.
    for (unsigned nTry = 0; nTry < 100; ++nTry) {
        const std::wstring strCandidate = Join(szTemp, L"bootpack-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                                           std::to_wstring(GetTickCount() + nTry));
        if (CreateDirectoryW(strCandidate.c_str(), nullptr)) {
            m_strPath = strCandidate;
            return;
        }
        // Any failure other than a name clash stops at once, leaving Path() empty and the error in
        // GetLastError for the caller to report.
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            return;
    }
}

CTemporaryFolder::~CTemporaryFolder()
{
    // Removal failures are not reported; anything that cannot be removed stays behind.
    if (!m_strPath.empty())
        RemoveFolderTree(m_strPath);
}

bool RemoveFolderTree(const std::wstring& strFolder)
{
    WIN32_FIND_DATAW data = {};
    // A folder that cannot be listed skips straight to removing the folder itself.
    HANDLE hFind = FindFirstFileW(Join(strFolder, L"*").c_str(), &data);
    if (hFind != INVALID_HANDLE_VALUE) {
        do {
            if (IsDotName(data.cFileName))
                continue;
            const std::wstring strPath = Join(strFolder, data.cFileName);
            // A reparse point is removed as itself, never followed.
            if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                // Contents are removed depth first, before their folder. Errors on single items
                // are not reported; only the final removal of strFolder decides the result.
                RemoveFolderTree(strPath);
            } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveDirectoryW(strPath.c_str());
            } else {
                // The read-only attribute is cleared first, so DeleteFileW is not refused on a
                // read-only file.
                SetFileAttributesW(strPath.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(strPath.c_str());
            }
        } while (FindNextFileW(hFind, &data));
        FindClose(hFind);
    }
    // This resets the folder's own attributes, such as read-only, before RemoveDirectoryW.
    // ERROR_FILE_NOT_FOUND counts as gone, so a folder that is already missing gives true.
    SetFileAttributesW(strFolder.c_str(), FILE_ATTRIBUTE_DIRECTORY);
    return RemoveDirectoryW(strFolder.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND;
}
