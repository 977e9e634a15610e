/*
 * Deletes, copies and walks folder trees, runs a program and waits for it, keeps the resource
 * module and the reboot flag, and converts language ids to and from their text form. EnumFolder
 * drives the tree work: it calls a handler once when it enters a folder, with empty find data, and
 * once for each entry, and for a subfolder only after that subfolder's own walk, so DeleteHandler
 * empties a folder before it removes it and CopyFilesHandler can track its depth. Every deletion,
 * removal, restart scheduling and process wait goes through SystemCalls(), so a test replacement
 * sees each step. When a removal fails, the code tries an access repair and then deletion at
 * restart, and reports kRebootRequired when it listed anything.
 */
#include "ZIRA_Utils.h"

#include <atomic>
#include <cwchar>
#include <new>
#include <stdexcept>
#include <vector>

#include "ZIRA_AccessRepair.h"
#include "ZIRA_Registry.h"
#include "ZIRA_RightsChecker.h"
#include "ZIRA_SystemCalls.h"
#include "kqFormatString.h"
#include "kqPathUtils.h"
#include "kqSplitPath.h"
#include "kqStringConvert.h"
#include "kqSystemError.h"
#include "kqTrace.h"

namespace ZIRA {

namespace {

// The module LoadResourceModule published last, or null; atomic so that ResourceModule can read it
// from any thread.
std::atomic<HMODULE> g_hResourceModule{nullptr};

bool IsUsablePath(const wchar_t* pszPath)
{
    // More than three characters, so a drive root such as "C:\" (three characters) or an empty or
    // null path is refused before any deletion or copy starts.
    return pszPath && std::wcslen(pszPath) > 3;
}

// Keeps a null path printable in a trace.
const wchar_t* Printable(const wchar_t* pszText)
{
    return pszText ? pszText : L"(null)";
}

bool IsDots(const wchar_t* pszName)
{
    // FindFirstFileW and FindNextFileW report these two entries in every folder below a root;
    // walking into them would loop.
    return std::wcscmp(pszName, L".") == 0 || std::wcscmp(pszName, L"..") == 0;
}

bool IsFolder(const wchar_t* pszPath)
{
    DWORD dwAttributes = GetFileAttributesW(pszPath);
    // False for a missing or unreadable path, since INVALID_FILE_ATTRIBUTES itself has the
    // directory bit set.
    return dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool Exists(const wchar_t* pszPath)
{
    return GetFileAttributesW(pszPath) != INVALID_FILE_ATTRIBUTES;
}

// A junction, symbolic link or other reparse point: the attributes are the entry's own.
bool IsLink(const wchar_t* pszPath)
{
    const DWORD dwAttributes = GetFileAttributesW(pszPath);
    return dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The folder part of a path (no trailing backslash), or empty.
std::wstring ParentOf(const std::wstring& strPath)
{
    // Example: "C:\a\b" gives "C:\a", and "name" gives an empty string; a trailing separator is
    // not skipped, so "C:\a\" gives "C:\a".
    size_t pos = strPath.find_last_of(L"\\/");
    return pos == std::wstring::npos ? std::wstring() : strPath.substr(0, pos);
}

std::wstring LastComponentOf(const std::wstring& strPath)
{
    // Trailing separators are skipped first: "C:\a\b\" has its end at 'b', the previous separator
    // is the one before 'b', and the result is "b"; a path made only of separators gives an empty
    // string.
    size_t end = strPath.find_last_not_of(L"\\/");
    if (end == std::wstring::npos)
        return std::wstring();
    size_t pos = strPath.find_last_of(L"\\/", end);
    size_t start = pos == std::wstring::npos ? 0 : pos + 1;
    return strPath.substr(start, end + 1 - start);
}

// Owns a find handle from FindFirstFileW and closes it with FindClose when it goes out of scope,
// so every return from the walk releases the search; not copyable, so it is closed only once.
class CFindHandle
{
public:
    explicit CFindHandle(HANDLE h) : m_h(h) {}
    ~CFindHandle()
    {
        if (m_h != INVALID_HANDLE_VALUE)
            FindClose(m_h);
    }
    CFindHandle(const CFindHandle&) = delete;
    CFindHandle& operator=(const CFindHandle&) = delete;
    HANDLE Get() const { return m_h; }

private:
    HANDLE m_h;
};

void TraceFileSecurity(const std::wstring& strPath, const wchar_t* pszFolder)
{
    // Logs the access lists of a path that was refused and of its folder, when the folder is
    // known, so that a refusal can be explained from the log.
    CRightsChecker::TraceSecurityDescriptor(strPath.c_str(), CRightsChecker::eObject_File);
    if (pszFolder)
        CRightsChecker::TraceSecurityDescriptor(pszFolder, CRightsChecker::eObject_File);
}

// A window message loop of the caller ends on WM_QUIT: one taken while waiting is posted again.
void DispatchWaitingMessages(bool& bQuit, WPARAM& wQuitCode)
{
    MSG msg;
    // The queue is drained on each pass; the loop goes on after WM_QUIT so that the messages
    // behind it are still dispatched.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            bQuit = true;
            wQuitCode = msg.wParam;
            continue;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

}  // namespace

HRESULT CUtils::ExecuteProgramEx(DWORD* pdwExitCode, const wchar_t* pszProgram, const wchar_t* pszArguments)
{
    // The arguments are required: with no program they are the whole command line.
    if (!pszArguments)
        return E_INVALIDARG;
    try {
        std::wstring strCommandLine;
        if (pszProgram) {
            // A program path with a blank that is not already quoted is put in quotes, so
            // "C:\Program Files\x.exe" with "/q" gives "\"C:\Program Files\x.exe\" /q" and is not
            // split at the blank.
            bool bQuote = std::wcschr(pszProgram, L' ') && pszProgram[0] != L'"';
            if (!FormatString(strCommandLine, bQuote ? L"\"%s\" %s" : L"%s %s", pszProgram, pszArguments))
                return E_OUTOFMEMORY;
        } else if (!AssignString(pszArguments, strCommandLine)) {
            return E_OUTOFMEMORY;
        }
        TraceInformation(L"Launching: %s", strCommandLine.c_str());
        ISystemCalls& calls = SystemCalls();
        CScopedHandle hProcess;
        DWORD dwError = calls.StartProcess(strCommandLine.c_str(), 0, nullptr, hProcess, nullptr);
        if (dwError != ERROR_SUCCESS) {
            TraceError(L"ZIRA::CUtils::ExecuteProgramEx(405) : failed to launch: 0x%08x", dwError);
            return HresultFromSystemError(dwError, E_FAIL);
        }
        TraceInformation(L"Create process succeeded");
        // With no place for the exit code the call does not wait; the process handle is closed
        // when hProcess goes out of scope and the program keeps running.
        if (!pdwExitCode)
            return S_OK;
        bool bQuit = false;
        WPARAM wQuitCode = 0;
        // Waits in steps of 100 ms and dispatches the caller's window messages between steps, so
        // that its windows keep answering; any result other than WAIT_TIMEOUT, WAIT_FAILED
        // included, ends the loop and the exit code is read.
        while (calls.WaitForObject(hProcess.Get(), 100) == WAIT_TIMEOUT)
            DispatchWaitingMessages(bQuit, wQuitCode);
        if (bQuit)
            PostQuitMessage(static_cast<int>(wQuitCode));
        DWORD dwExitCode = 0;
        dwError = calls.GetProcessExitCode(hProcess.Get(), dwExitCode);
        if (dwError != ERROR_SUCCESS) {
            TraceError(L"ZIRA::CUtils::ExecuteProgramEx(395) : GetExitCodeProcess failed: 0x%08x", dwError);
            return HresultFromSystemError(dwError, E_FAIL);
        }
        TraceInformation(L"Process returned: 0x%08x", dwExitCode);
        *pdwExitCode = dwExitCode;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const std::length_error&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CUtils::EnumFolder(const wchar_t* pszFolder, const wchar_t* pszPattern, const wchar_t* pszBaseFolder,
                           bool bRecursive, EnumFolderCallback pfnCallback, void* pContext, bool bFollowLinks)
{
    if (!pfnCallback) {
        TraceError(L"ZIRA::CUtils::EnumFolder(947) : invalid parameter");
        return E_INVALIDARG;
    }
    try {
        const wchar_t* pszFolderText = pszFolder ? pszFolder : L"";
        WIN32_FIND_DATAW entered = {};
        // The entering call has empty find data (cFileName[0] == 0), which handlers use to tell it
        // from an entry; a false from it cancels before the folder is searched.
        if (!pfnCallback(pszFolderText, pszBaseFolder, entered, pContext))
            return kCancelled;
        std::wstring strSearch = pszFolderText;
        if (!AppendPath(strSearch, pszPattern))
            return E_OUTOFMEMORY;
        WIN32_FIND_DATAW found = {};
        CFindHandle find(FindFirstFileW(strSearch.c_str(), &found));
        // A folder that cannot be searched, also a missing one, gives kNotFound, after the
        // entering call has already been made.
        if (find.Get() == INVALID_HANDLE_VALUE)
            return kNotFound;
        do {
            if (IsDots(found.cFileName))
                continue;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                bool bLink = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
                // Without bFollowLinks a junction or symbolic link to a folder is not walked into,
                // but it is still passed to the handler below.
                if (bRecursive && (bFollowLinks || !bLink)) {
                    std::wstring strSubFolder = pszFolderText;
                    if (!AppendPath(strSubFolder, found.cFileName))
                        return E_OUTOFMEMORY;
                    // The base folder is the top folder of the walk for every level below it; the
                    // top level's own calls get the pszBaseFolder given, which may be null. Only
                    // kCancelled from the sub-walk stops this walk; other results are ignored.
                    HRESULT hr = EnumFolder(strSubFolder.c_str(), pszPattern,
                                            pszBaseFolder ? pszBaseFolder : pszFolderText, bRecursive, pfnCallback,
                                            pContext, bFollowLinks);
                    if (hr == kCancelled)
                        return kCancelled;
                }
            }
            // A folder's entry reaches the handler after its contents, so the handler sees the
            // folder when its walk is over.
            if (!pfnCallback(pszFolderText, pszBaseFolder, found, pContext))
                return kCancelled;
        } while (FindNextFileW(find.Get(), &found));
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

bool CUtils::DeleteHandler(const wchar_t* pszFolder, const wchar_t*, const WIN32_FIND_DATAW& findData, void* pContext)
{
    // The entering call of a folder: nothing to delete yet.
    if (findData.cFileName[0] == L'\0')
        return true;
    DWORD* pdwFlags = static_cast<DWORD*>(pContext);
    // With no context, deletion at restart is allowed and errors are not logged; the flags are
    // read from the context on each call, and eDelete_Scheduled is added to them here.
    DWORD dwFlags = pdwFlags ? *pdwFlags : static_cast<DWORD>(eDelete_AllowRestart);
    bool bLog = (dwFlags & eDelete_LogErrors) != 0;
    bool bAllowRestart = (dwFlags & eDelete_AllowRestart) != 0;
    std::wstring strPath;
    if (!CombinePathFormat(strPath, pszFolder, L"%s", findData.cFileName)) {
        TraceError(L"ZIRA::CUtils::DeleteHandler(%d) : out of memory", __LINE__);
        // The return value steers the walk: false cancels it, so with eDelete_LogErrors the first
        // failure stops the deletion; without it the walk goes on past failures.
        return !bLog;
    }
    ISystemCalls& calls = SystemCalls();
    DWORD dwError = ERROR_SUCCESS;
    DWORD dwScheduleError = ERROR_SUCCESS;
    // A junction or symbolic link is removed as itself and nothing is done through it: its
    // attributes and its access list, which belong to its target, stay as they are.
    const bool bLink = (findData.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (findData.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        // The folder's attributes are cleared so that a read-only folder does not block
        // RemoveFolder.
        if (!bLink)
            SetFileAttributesW(strPath.c_str(), FILE_ATTRIBUTE_NORMAL);
        // The folder's contents were handled first, so this removal succeeds when they were all
        // deleted.
        dwError = calls.RemoveFolder(strPath.c_str());
        if (dwError == ERROR_SUCCESS)
            return true;
        TraceInformation(L"delete on reboot: %s", strPath.c_str());
        static const AccessRepairMessages s_folderRepair = {
            L"ZIRA::CUtils::DeleteHandler(753) : FileEnsureAccess %s threw an exception: %d",
            L"ZIRA::CUtils::DeleteHandler(757) : FileEnsureAccess %s threw an exception: (0x%08x)", true};
        if (!bLink)
            RepairFileAccess(strPath.c_str(), s_folderRepair);
        dwScheduleError = calls.DeleteAtRestart(strPath.c_str());
        if (dwScheduleError == ERROR_SUCCESS)
            return true;
        if (bLog)
            TraceError(L"ZIRA::CUtils::DeleteHandler(766) : MoveFileEx failed to delete folder: %s (%lu)",
                       strPath.c_str(), dwScheduleError);
    } else {
        // Only the read-only bit is cleared; DeleteFile refuses a read-only file.
        if (!bLink && (findData.dwFileAttributes & FILE_ATTRIBUTE_READONLY))
            SetFileAttributesW(strPath.c_str(), findData.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY);
        TraceInformation(L"DeleteFile: %s", strPath.c_str());
        dwError = calls.RemoveFile(strPath.c_str());
        if (dwError == ERROR_SUCCESS)
            return true;
        // Without eDelete_AllowRestart a file that cannot be deleted now is only warned about.
        if (bAllowRestart) {
            TraceInformation(L"delete on reboot: %s", strPath.c_str());
            static const AccessRepairMessages s_fileRepair = {
                L"ZIRA::CUtils::DeleteHandler(804) : FileEnsureAccess %s threw an exception: %d",
                L"ZIRA::CUtils::DeleteHandler(808) : FileEnsureAccess %s threw an exception: (0x%08x)", true};
            if (!bLink)
                RepairFileAccess(strPath.c_str(), s_fileRepair);
            dwScheduleError = calls.DeleteAtRestart(strPath.c_str());
            if (dwScheduleError == ERROR_SUCCESS) {
                // The flag makes DeleteFolder report kRebootRequired when the walk is done.
                if (pdwFlags)
                    *pdwFlags |= eDelete_Scheduled;
                return true;
            }
            TraceWarning(L"ZIRA::CUtils::DeleteHandler(814) : MoveFileEx failed to delete file: %s (%lu)\r\n",
                         strPath.c_str(), dwScheduleError);
        } else {
            TraceWarning(L"ZIRA::CUtils::DeleteHandler(835) : failed to delete file: %s (%lu)", strPath.c_str(),
                         dwError);
        }
    }
    // A refusal either now or when listing for restart puts the access lists of the file and its
    // folder in the log.
    if (dwError == ERROR_ACCESS_DENIED || dwScheduleError == ERROR_ACCESS_DENIED)
        TraceFileSecurity(strPath, pszFolder);
    return !bLog;
}

HRESULT CUtils::DeleteFolder(const wchar_t* pszPath, bool bLogErrors, bool bAllowRestart)
{
    if (!IsUsablePath(pszPath)) {
        TraceError(L"ZIRA::CUtils::DeleteFolder(417) : invalid path: %s", Printable(pszPath));
        return E_INVALIDARG;
    }
    // The two booleans become the flag word that DeleteHandler reads and adds eDelete_Scheduled to
    // during the walk.
    DWORD dwFlags = (bAllowRestart ? static_cast<DWORD>(eDelete_AllowRestart) : 0u) |
                    (bLogErrors ? static_cast<DWORD>(eDelete_LogErrors) : 0u);
    // A folder that is itself a link is removed as a link, without a walk through its target.
    const bool bLink = IsLink(pszPath);
    HRESULT hrWalk = S_OK;
    if (!bLink) {
        hrWalk = EnumFolder(pszPath, L"*.*", nullptr, true, &DeleteHandler, &dwFlags, false);
        // The folder cannot be searched, missing for example, so there is nothing to delete.
        if (hrWalk == kNotFound)
            return S_OK;
    }
    ISystemCalls& calls = SystemCalls();
    if (!bLink)
        SetFileAttributesW(pszPath, FILE_ATTRIBUTE_NORMAL);
    // Runs after the walk, which has emptied the folder as far as it could.
    DWORD dwError = calls.RemoveFolder(pszPath);
    if (dwError != ERROR_SUCCESS) {
        if (bAllowRestart) {
            TraceInformation(L"delete on reboot: %s", pszPath);
            DWORD dwScheduleError = calls.DeleteAtRestart(pszPath);
            if (dwScheduleError == ERROR_SUCCESS)
                return kRebootRequired;
            // Without logging, a folder that can neither be removed nor listed for restart still
            // gives S_OK.
            if (!bLogErrors)
                return S_OK;
            TraceError(L"ZIRA::CUtils::DeleteFolder(439) : MoveFileEx failed to delete folder: %s (%lu)\r\n", pszPath,
                       dwScheduleError);
            return E_FAIL;
        }
        // ERROR_DIR_NOT_EMPTY is expected here when entries of the walk could not be deleted and
        // were already reported.
        if (bLogErrors && dwError != ERROR_DIR_NOT_EMPTY)
            TraceWarning(L"ZIRA::CUtils::DeleteFolder(453) : failed to delete folder: %s (%lu)\r\n", pszPath, dwError);
    }
    // A walk that ended in a failure code gives E_FAIL, even when the folder itself was removed.
    if (FAILED(hrWalk))
        return E_FAIL;
    // kRebootRequired when DeleteHandler listed a file for deletion at restart, otherwise S_OK.
    return (dwFlags & eDelete_Scheduled) ? kRebootRequired : S_OK;
}

bool CUtils::DeleteEmptyFolderHandler(const wchar_t* pszFolder, const wchar_t*, const WIN32_FIND_DATAW& findData,
                                      void*)
{
    // Files stay, and so does a junction or symbolic link: it is no empty folder of the tree,
    // and an access repair through it would change its target's access list.
    if (findData.cFileName[0] == L'\0' || !(findData.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (findData.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return true;
    std::wstring strPath;
    // Out of memory skips this folder and lets the walk go on.
    if (!CombinePathFormat(strPath, pszFolder, L"%s", findData.cFileName)) {
        TraceError(L"ZIRA::CUtils::DeleteEmptyFolderHandler(%d) : out of memory", __LINE__);
        return true;
    }
    ISystemCalls& calls = SystemCalls();
    // Because a folder's entry arrives after its contents, the deepest folders are removed first,
    // and a parent emptied by them can then go too; a folder that still holds files is not removed
    // here.
    if (calls.RemoveFolder(strPath.c_str()) == ERROR_SUCCESS)
        return true;
    TraceInformation(L"delete on reboot: %s", strPath.c_str());
    static const AccessRepairMessages s_repair = {
        L"ZIRA::CUtils::DeleteEmptyFolderHandler(925) : FileEnsureAccess %s threw an exception: %d",
        L"ZIRA::CUtils::DeleteEmptyFolderHandler(929) : FileEnsureAccess %s threw an exception: (0x%08x)", true};
    // Access is repaired before the folder is listed for deletion at restart.
    RepairFileAccess(strPath.c_str(), s_repair);
    TraceInformation(L"delete on reboot: %s", strPath.c_str());
    DWORD dwError = calls.DeleteAtRestart(strPath.c_str());
    if (dwError != ERROR_SUCCESS)
        TraceError(L"ZIRA::CUtils::DeleteEmptyFolderHandler(934) : MoveFileEx failed to delete folder: %s (%lu)\r\n",
                   strPath.c_str(), dwError);
    // Always true: one folder that stays does not stop the walk.
    return true;
}

HRESULT CUtils::DeleteEmptyFolders(const wchar_t* pszPath)
{
    if (!IsUsablePath(pszPath)) {
        TraceError(L"ZIRA::CUtils::DeleteEmptyFolders(685) : invalid path: %s", Printable(pszPath));
        return E_INVALIDARG;
    }
    if (IsLink(pszPath)) {
        TraceWarning(L"ZIRA::CUtils::DeleteEmptyFolders(%d) : the folder is a junction or symbolic link and is left "
                     L"alone: %s",
                     __LINE__, pszPath);
        return S_OK;
    }
    // The walk's result matters only as kNotFound: a folder that cannot be searched is taken as
    // gone.
    HRESULT hr = EnumFolder(pszPath, L"*.*", nullptr, true, &DeleteEmptyFolderHandler, nullptr, false);
    ISystemCalls& calls = SystemCalls();
    if (hr == kNotFound || calls.RemoveFolder(pszPath) == ERROR_SUCCESS)
        return S_OK;
    TraceInformation(L"delete on reboot: %s", pszPath);
    DWORD dwError = calls.DeleteAtRestart(pszPath);
    if (dwError != ERROR_SUCCESS)
        TraceError(L"ZIRA::CUtils::DeleteEmptyFolders(703) : MoveFileEx failed to delete folder: %s (%lu)\r\n", pszPath,
                   dwError);
    // Reached when the top folder could not be removed now; kRebootRequired is returned also when
    // listing it for restart failed.
    return kRebootRequired;
}

HRESULT CUtils::DeleteFileW(const wchar_t* pszPath, bool bAllowRestart)
{
    if (!pszPath)
        return E_INVALIDARG;
    try {
        std::wstring strPath = pszPath;
        std::wstring strFolder = ParentOf(strPath);
        // The folder part is kept only for the trace of the access lists after a refusal; a bare
        // name has none.
        const wchar_t* pszFolder = strFolder.empty() ? nullptr : strFolder.c_str();
        ISystemCalls& calls = SystemCalls();
        // A symbolic link is deleted as itself; its target's attributes and access list stay.
        const bool bLink = IsLink(pszPath);
        if (!bLink)
            SetFileAttributesW(pszPath, FILE_ATTRIBUTE_NORMAL);
        DWORD dwError = calls.RemoveFile(pszPath);
        // A file that is not there, or whose folder is not there, counts as deleted.
        if (dwError == ERROR_SUCCESS || dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND)
            return S_OK;
        if (bAllowRestart) {
            TraceInformation(L"delete on reboot: %s", pszPath);
            // Access is repaired only after a refusal, and never through a link, whose access list
            // is its target's.
            if (dwError == ERROR_ACCESS_DENIED && !bLink) {
                static const AccessRepairMessages s_repair = {
                    L"ZIRA::CUtils::DeleteFileW(1055) : FileEnsureAccess %s threw an exception: %d",
                    L"ZIRA::CUtils::DeleteFileW(1059) : FileEnsureAccess %s threw an exception: (0x%08x)", true};
                RepairFileAccess(pszPath, s_repair);
            }
            DWORD dwScheduleError = calls.DeleteAtRestart(pszPath);
            if (dwScheduleError == ERROR_SUCCESS)
                return kRebootRequired;
            TraceError(L"ZIRA::CUtils::DeleteFileW(1066) : MoveFileEx failed to delete file: %s (%lu)\r\n", pszPath,
                       dwScheduleError);
            if (dwScheduleError == ERROR_ACCESS_DENIED)
                TraceFileSecurity(strPath, pszFolder);
            // The restart listing's own error is returned, mapped to an HRESULT with E_FAIL as the
            // fallback.
            return HresultFromSystemError(dwScheduleError, E_FAIL);
        }
        TraceError(L"ZIRA::CUtils::DeleteFileW(1094) : failed to delete file: %s (%lu)", pszPath, dwError);
        if (dwError == ERROR_ACCESS_DENIED && !bLink) {
            static const AccessRepairMessages s_repair = {
                L"ZIRA::CUtils::DeleteFileW(1106) : FileEnsureAccess %s threw an exception: %d",
                L"ZIRA::CUtils::DeleteFileW(1110) : FileEnsureAccess %s threw an exception: (0x%08x)", true};
            RepairFileAccess(pszPath, s_repair);
        }
        // Without restart the deletion is tried once more, after the access repair that follows a
        // refusal.
        DWORD dwRetryError = calls.RemoveFile(pszPath);
        if (dwRetryError == ERROR_SUCCESS || dwRetryError == ERROR_FILE_NOT_FOUND ||
            dwRetryError == ERROR_PATH_NOT_FOUND)
            return S_OK;
        if (dwError == ERROR_ACCESS_DENIED || dwRetryError == ERROR_ACCESS_DENIED)
            TraceFileSecurity(strPath, pszFolder);
        // The first attempt's error is returned, not the retry's.
        return HresultFromSystemError(dwError, E_FAIL);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CUtils::CopyFiles(const wchar_t* pszSourceFolder, const wchar_t* pszDestinationFolder)
{
    if (!IsUsablePath(pszSourceFolder)) {
        TraceError(L"ZIRA::CUtils::CopyFiles(557) : invalid path: %s", Printable(pszSourceFolder));
        return E_INVALIDARG;
    }
    if (!pszDestinationFolder || !*pszDestinationFolder) {
        TraceError(L"ZIRA::CUtils::CopyFiles(557) : invalid path: %s", Printable(pszDestinationFolder));
        return E_INVALIDARG;
    }
    CopyContext context;
    // Only files whose extension matches this filter, compared without regard to case, are copied.
    context.m_pszFilter = L".DLL";
    if (!AssignString(pszDestinationFolder, context.m_strTarget))
        return E_OUTOFMEMORY;
    // The target folder is made with its parents; when that fails, access is repaired on the path
    // and the creation is tried once more.
    if (!Exists(pszDestinationFolder) && !CreateDirectoryTree(pszDestinationFolder)) {
        static const AccessRepairMessages s_repair = {
            L"ZIRA::CUtils::CopyFiles(582) : FileEnsureAccess %s threw an exception: %d",
            L"ZIRA::CUtils::CopyFiles(586) : FileEnsureAccess %s threw an exception: (0x%08x)", true};
        RepairFileAccess(pszDestinationFolder, s_repair);
        if (!CreateDirectoryTree(pszDestinationFolder)) {
            TraceError(L"ZIRA::CUtils::CopyFiles(590) : CreateDirectory failed: %s (%lu)\r\n", pszDestinationFolder,
                       GetLastError());
            // The HRESULT of ERROR_ACCESS_DENIED, returned whatever the creation's own error was.
            return static_cast<HRESULT>(0x80070005);
        }
    }
    HRESULT hr = EnumFolder(pszSourceFolder, L"*.*", nullptr, true, &CopyFilesHandler, &context);
    // An empty or unsearchable source copies nothing and still succeeds; a cancelled walk gives
    // E_FAIL.
    return (hr == S_OK || hr == kNotFound) ? S_OK : E_FAIL;
}

bool CUtils::CopyFilesHandler(const wchar_t* pszFolder, const wchar_t*, const WIN32_FIND_DATAW& findData,
                              void* pContext)
{
    CopyContext* pCopy = static_cast<CopyContext*>(pContext);
    if (!pCopy) {
        TraceError(L"ZIRA::CUtils::CopyFilesHandler(1720) : invalid parameter");
        return false;
    }
    try {
        if (findData.cFileName[0] == L'\0') {
            // A folder is entered: below the top level its target is one level deeper.
            if (pCopy->m_bFollowSubfolders) {
                ++pCopy->m_dwDepth;
                // Example: entering the source folder takes the depth from 0 to 1 and keeps the
                // target; entering its subfolder "sub" takes it to 2 and makes the target
                // "<target>\sub".
                if (pCopy->m_dwDepth > 1 && !AppendPath(pCopy->m_strTarget, LastComponentOf(pszFolder).c_str()))
                    return false;
            }
            return true;
        }
        if (findData.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            // The folder's walk is over.
            if (pCopy->m_bFollowSubfolders && pCopy->m_dwDepth > 0) {
                if (pCopy->m_dwDepth > 1)
                    pCopy->m_strTarget = ParentOf(pCopy->m_strTarget);
                --pCopy->m_dwDepth;
            }
            return true;
        }
        std::wstring strSource = pszFolder;
        std::wstring strTarget = pCopy->m_strTarget;
        if (!AppendPath(strSource, findData.cFileName) || !AppendPath(strTarget, findData.cFileName))
            return false;
        // Without overwriting, a file already at the target is left alone and counts as done.
        if (!pCopy->m_bOverwrite && Exists(strTarget.c_str()))
            return true;
        if (pCopy->m_pszFilter) {
            CSplitPath split;
            if (!split.Split(strSource.c_str()) || _wcsicmp(split.GetExtension().c_str(), pCopy->m_pszFilter) != 0)
                return true;
        }
        const wchar_t* pszTargetFolder = pCopy->m_strTarget.c_str();
        // The target folder is made only when a file is actually copied into it, so a folder with
        // no matching files gets no copy.
        if (!IsFolder(pszTargetFolder) && !CreateDirectoryTree(pszTargetFolder)) {
            static const AccessRepairMessages s_repair = {
                L"ZIRA::CUtils::CopyFilesHandler(1823) : FileEnsureAccess %s threw an exception: %d",
                L"ZIRA::CUtils::CopyFilesHandler(1827) : FileEnsureAccess %s threw an exception: (0x%08x)", true};
            RepairFileAccess(pszTargetFolder, s_repair);
            if (!CreateDirectoryTree(pszTargetFolder)) {
                TraceError(L"ZIRA::CUtils::CopyFilesHandler(1831) : CreateDirectory failed: %s (%lu)\r\n",
                           pszTargetFolder, GetLastError());
                return false;
            }
        }
        // CopyFileW fails rather than overwrite, so a target that appears between the test above
        // and this call is not replaced.
        if (!CopyFileW(strSource.c_str(), strTarget.c_str(), TRUE)) {
            TraceError(L"ZIRA::CUtils::CopyFilesHandler(1840) : CopyFile failed: %s -> %s (%lu)", strSource.c_str(),
                       strTarget.c_str(), GetLastError());
            return false;
        }
        TraceInformation(L"Copy: %s -> %s", strSource.c_str(), strTarget.c_str());
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

HMODULE CUtils::LoadResourceModule(const wchar_t* pszFolder, ResourceModuleLocator pfnLocate)
{
    try {
        std::wstring strPath;
        LANGID wLanguage = 0;
        // The locator finds the file and its language; with none, or when it finds nothing, the
        // load fails with ERROR_FILE_NOT_FOUND.
        bool bFound = pfnLocate && pfnLocate(pszFolder, L"SetupShell.loc", strPath, wLanguage);
        TraceInformation(L"LoadResourceModule(): %s, %04X", strPath.c_str(), static_cast<unsigned>(wLanguage));
        HMODULE hModule = nullptr;
        DWORD dwError = ERROR_FILE_NOT_FOUND;
        if (bFound && !strPath.empty()) {
            // Loaded as a data file, so only its resources are used and none of its code runs.
            hModule = LoadLibraryExW(strPath.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_WITH_ALTERED_SEARCH_PATH);
            if (!hModule)
                dwError = GetLastError();
        }
        if (!hModule) {
            TraceError(L"ZIRA::CUtils::LoadResourceModule(1187) : Error: %d, Unable to load resource module: %s",
                       static_cast<int>(dwError), strPath.c_str());
            return nullptr;
        }
        // The new module is published for ResourceModule, replacing the previous one.
        g_hResourceModule.exchange(hModule);
        return hModule;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

HMODULE CUtils::ResourceModule()
{
    return g_hResourceModule.load();
}

void CUtils::UnloadResourceModule(HMODULE hModule)
{
    if (!hModule)
        return;
    HMODULE hPublished = hModule;
    // The published module is cleared only when it is this one, so unloading an older module
    // leaves a newer one published; the module is freed either way.
    g_hResourceModule.compare_exchange_strong(hPublished, nullptr);
    FreeLibrary(hModule);
}

void CUtils::SetRebootFlag()
{
    CRegistry ostrel;
    // When the parent key opens, the Reboot key is created below it through the repairing open.
    if (ostrel.OpenWithRepair(L"SOFTWARE\\Ostrel", HKEY_LOCAL_MACHINE, KEY_READ, false)) {
        CRegistry reboot;
        if (!reboot.OpenWithRepair(L"SOFTWARE\\Ostrel\\Reboot", HKEY_LOCAL_MACHINE, KEY_WRITE, true,
                                   REG_OPTION_VOLATILE))
            TraceError(L"ZIRA::CUtils::SetRebootFlag(1421) : failed to create reboot key (%lu)",
                       static_cast<unsigned long>(reboot.OpenError()));
    } else if (ostrel.OpenError() == ERROR_FILE_NOT_FOUND) {
        // No parent key: the Reboot key is created directly through SystemCalls().
        CRegistryKey reboot;
        LONG lError = SystemCalls().OpenKey(reboot, HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ostrel\\Reboot", KEY_WRITE, true,
                                            REG_OPTION_VOLATILE);
        if (lError != ERROR_SUCCESS)
            TraceError(L"ZIRA::CUtils::SetRebootFlag(1406) : failed to create reboot key (%lu)",
                       static_cast<unsigned long>(lError));
    } else {
        TraceError(L"ZIRA::CUtils::SetRebootFlag(1413) : failed to open Ostrel key (%lu)",
                   static_cast<unsigned long>(ostrel.OpenError()));
    }
}

bool CUtils::IsRebootRequired()
{
    CRegistry reboot;
    // The Reboot key exists only between SetRebootFlag and the next restart; any failure to open
    // it, a missing key included, counts as no restart needed.
    if (!reboot.OpenWithRepair(L"Software\\Ostrel\\Reboot", HKEY_LOCAL_MACHINE, KEY_READ, false))
        return false;
    TraceInformation(L"reboot key found (need to reboot before running install)");
    return true;
}

HRESULT CUtils::WriteFallbackLanguage(const wchar_t* pszFolder, const wchar_t* pszLanguage)
{
    try {
        std::wstring strLanguage;
        if (!AssignString(pszLanguage, strLanguage))
            return E_OUTOFMEMORY;
        // Only a language of four or five characters is written; any other length and a missing
        // folder give S_OK with no file.
        if (strLanguage.size() != 4 && strLanguage.size() != 5)
            return S_OK;
        if (!pszFolder || !IsFolder(pszFolder))
            return S_OK;
        std::wstring strFile;
        if (!CombinePathFormat(strFile, pszFolder, L"fallback.dat"))
            return E_OUTOFMEMORY;
        // A fallback file already there is kept as it is.
        if (Exists(strFile.c_str()))
            return S_OK;
        std::wstring strText = strLanguage;
        wchar_t* pEnd = nullptr;
        unsigned long ulNumber = std::wcstoul(strLanguage.c_str(), &pEnd, 16);
        // Text that is all hexadecimal is read as the form LangIDString writes and turned back
        // into a LANGID: "0901" becomes 0x901 and is written as "0409". Any other text is written
        // as given.
        if (pEnd && pEnd != strLanguage.c_str() && *pEnd == L'\0' && !LangIDFromLangIDString(ulNumber, strText))
            return E_OUTOFMEMORY;
        std::string bytes;
        // The text is written in the thread's ANSI code page, with no terminator; text that does
        // not convert gives an empty file.
        int cb = WideCharToMultiByte(CP_THREAD_ACP, 0, strText.c_str(), static_cast<int>(strText.size()), nullptr, 0,
                                     nullptr, nullptr);
        if (cb > 0) {
            bytes.resize(static_cast<size_t>(cb));
            WideCharToMultiByte(CP_THREAD_ACP, 0, strText.c_str(), static_cast<int>(strText.size()), &bytes[0], cb,
                                nullptr, nullptr);
        }
        HANDLE hFile = CreateFileW(strFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_READONLY, nullptr);
        if (hFile == INVALID_HANDLE_VALUE) {
            DWORD dwError = GetLastError();
            TraceError(L"ZIRA::CUtils::WriteFallbackLanguage(%d) : failed to create %s (%lu)", __LINE__,
                       strFile.c_str(), dwError);
            return HresultFromSystemError(dwError, E_FAIL);
        }
        DWORD cbWritten = 0;
        BOOL bWritten = WriteFile(hFile, bytes.data(), static_cast<DWORD>(bytes.size()), &cbWritten, nullptr);
        DWORD dwError = bWritten ? ERROR_SUCCESS : GetLastError();
        CloseHandle(hFile);
        // A short write is reported like a failed one.
        if (!bWritten || cbWritten != bytes.size()) {
            TraceError(L"ZIRA::CUtils::WriteFallbackLanguage(%d) : failed to write %s (%lu)", __LINE__,
                       strFile.c_str(), dwError);
            return HresultFromSystemError(dwError, E_FAIL);
        }
        TraceInformation(L"%s created for %s", strFile.c_str(), strLanguage.c_str());
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

bool CUtils::LangIDString(LANGID wLangId, std::wstring& strOut, const wchar_t* pszInfix)
{
    // A LANGID keeps the primary language in its low 10 bits and the sublanguage in its high 6
    // bits: 0x0409 gives primary 0x09 and sublanguage 0x01.
    unsigned uPrimary = wLangId & 0x3FF;
    unsigned uSub = wLangId >> 10;
    if (uPrimary == 0) {
        TraceInformation(L"wPrimLangID == 0");
        return false;
    }
    std::wstring strText;
    // The primary language takes two hex digits, three from 0x100 upwards, then the infix, then
    // the sublanguage in two digits: 0x0409 with no infix gives "0901".
    if (!FormatString(strText, uPrimary < 0x100 ? L"%02X" : L"%03X", uPrimary) ||
        (pszInfix && *pszInfix && !AppendString(strText, pszInfix)) ||
        !FormatString(strOut, L"%ls%02X", strText.c_str(), uSub)) {
        TraceError(L"Out of memory attempting to build LangIDString");
        return false;
    }
    return true;
}

bool CUtils::LangIDFromLangIDString(DWORD dwNumber, std::wstring& strOut)
{
    // The reverse of LangIDString without an infix: 0x0901 gives primary 0x09 and sublanguage
    // 0x01, and 0x09 | (0x01 << 10) is 0x0409, written "0409".
    DWORD dwPrimary = (dwNumber >> 8) & 0xFFF;
    DWORD dwSub = dwNumber & 0xFF;
    if (dwPrimary > 1023)
        return true;
    return FormatString(strOut, dwPrimary <= 255 ? L"%04X" : L"%05X", dwPrimary | (dwSub << 10));
}

bool CUtils::IsPlainFileName(const wchar_t* pszName)
{
    static const size_t kMaxNameChars = 200;
    if (!pszName || !*pszName)
        return false;
    // Counts at most one character past the limit, so a name of 201 characters or more is refused
    // without reading further.
    const size_t cchName = wcsnlen(pszName, kMaxNameChars + 1);
    if (cchName > kMaxNameChars)
        return false;
    for (size_t i = 0; i < cchName; ++i) {
        const wchar_t ch = pszName[i];
        // Control characters and the separators and wildcards that Windows refuses in a name make
        // it no plain name.
        if (ch < 0x20 || wcschr(L"\\/:*?\"<>|", ch))
            return false;
    }
    // Windows drops a trailing dot or blank from a name, so "a." would not name the file it
    // spells.
    if (pszName[cchName - 1] == L'.' || pszName[cchName - 1] == L' ')
        return false;
    // The part before the first dot, without trailing blanks, names a device when it is one
    // of the reserved names: "CON", "con.txt" and "LPT1 .log" all open the device.
    size_t cchBase = 0;
    while (cchBase < cchName && pszName[cchBase] != L'.')
        ++cchBase;
    while (cchBase > 0 && pszName[cchBase - 1] == L' ')
        --cchBase;
    static const wchar_t* const kDevices[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$", L"CLOCK$"};
    for (const wchar_t* pszDevice : kDevices) {
        // The length has to match as well, so "CONSOLE" and "NULL" are still plain names.
        if (wcslen(pszDevice) == cchBase && _wcsnicmp(pszName, pszDevice, cchBase) == 0)
            return false;
    }
    // COM1 to COM9 and LPT1 to LPT9, also with the superscript digits the system accepts.
    if (cchBase == 4 && (_wcsnicmp(pszName, L"COM", 3) == 0 || _wcsnicmp(pszName, L"LPT", 3) == 0)) {
        const wchar_t chDigit = pszName[3];
        if ((chDigit >= L'1' && chDigit <= L'9') || chDigit == 0x00B9 || chDigit == 0x00B2 || chDigit == 0x00B3)
            return false;
    }
    return true;
}

}  // namespace ZIRA
