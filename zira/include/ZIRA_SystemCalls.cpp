/*
 * Real implementation of ISystemCalls: thin wrappers over Win32 calls for tokens and privileges,
 * security, files and folders, the restart rename list, registry keys, processes, timing and named
 * pipes. Most wrappers turn a BOOL result into a Win32 error code, using ERROR_GEN_FAILURE when
 * the system gave none. SystemCalls() hands out the replacement installed by SetSystemCalls, or
 * else one static CSystemCalls; the pointer is swapped atomically, but the object it names must
 * outlive every use. ReadPendingRenames and WritePendingRenames convert between the REG_MULTI_SZ
 * value and a flat vector of strings with sources and targets alternating, which DeleteAtRestart
 * relies on.
 */
#include "ZIRA_SystemCalls.h"

#include <shellapi.h>
#include <shlobj.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <vector>

#include "kqPathUtils.h"
#include "kqShellFolder.h"
#include "kqSystemInfo.h"

namespace ZIRA {

namespace {

// A system call that failed without saying why still counts as a failure.
DWORD LastError()
{
    // Must run directly after the failing call, before anything else can change the thread's last
    // error.
    DWORD dwError = ::GetLastError();
    return dwError ? dwError : ERROR_GEN_FAILURE;
}

DWORD ResultOf(BOOL bOk)
{
    // For example, DeleteFileW failing while the last error is 0 yields ERROR_GEN_FAILURE.
    return bOk ? ERROR_SUCCESS : LastError();
}

// The NTSTATUS returned when ntdll lacks the export; the cast keeps it a negative LONG, as failing
// NTSTATUS values are.
const LONG kStatusProcedureNotFound = static_cast<LONG>(0xC000007A);
const wchar_t kPolicySystemKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";

// Null means the real calls are used.
std::atomic<ISystemCalls*> g_pReplacement{nullptr};

}  // namespace

bool CSystemCalls::OpenProcessToken(DWORD dwDesiredAccess, HANDLE* phToken)
{
    return ::OpenProcessToken(GetCurrentProcess(), dwDesiredAccess, phToken) != FALSE;
}

bool CSystemCalls::EnablePrivilege(HANDLE hToken, const wchar_t* pszPrivilege, TOKEN_PRIVILEGES* pPrevious)
{
    TOKEN_PRIVILEGES tp = {};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    // Only one privilege is enabled; its LUID is looked up by name on the local system.
    if (!LookupPrivilegeValueW(nullptr, pszPrivilege, &tp.Privileges[0].Luid))
        return false;
    TOKEN_PRIVILEGES previous = {};
    DWORD cbPrevious = sizeof(previous);
    // The previous state goes into a buffer sized for one privilege; cbPrevious receives the
    // length the system needed.
    if (!AdjustTokenPrivileges(hToken, FALSE, &tp, sizeof(previous), &previous, &cbPrevious))
        return false;
    // The call succeeds without enabling a privilege the token does not hold.
    if (::GetLastError() == ERROR_NOT_ALL_ASSIGNED)
        return false;
    // The previous state is handed out only after full success, so a caller restores only a
    // privilege this call actually enabled.
    if (pPrevious)
        *pPrevious = previous;
    return true;
}

void CSystemCalls::RestorePrivilege(HANDLE hToken, const TOKEN_PRIVILEGES& previous)
{
    // Copied because the API takes a non-const pointer; the result is ignored.
    TOKEN_PRIVILEGES copy = previous;
    AdjustTokenPrivileges(hToken, FALSE, &copy, sizeof(copy), nullptr, nullptr);
}

bool CSystemCalls::CheckTokenMembership(HANDLE hToken, PSID pSid, bool& bMember)
{
    BOOL bIsMember = FALSE;
    if (!::CheckTokenMembership(hToken, pSid, &bIsMember))
        return false;
    // bMember is left untouched when the check fails.
    bMember = bIsMember != FALSE;
    return true;
}

DWORD CSystemCalls::GetNamedSecurity(const wchar_t* pszName, SE_OBJECT_TYPE eType, SECURITY_INFORMATION siWhat,
                                     PSECURITY_DESCRIPTOR* ppDescriptor)
{
    *ppDescriptor = nullptr;
    // Only the descriptor is requested; the system allocates it, and it is freed with LocalFree.
    return GetNamedSecurityInfoW(pszName, eType, siWhat, nullptr, nullptr, nullptr, nullptr, ppDescriptor);
}

DWORD CSystemCalls::SetNamedSecurity(const wchar_t* pszName, SE_OBJECT_TYPE eType, SECURITY_INFORMATION siWhat,
                                     PSID pOwner, PACL pDacl)
{
    // const_cast because the API declares the name non-const; no group or SACL is set.
    return SetNamedSecurityInfoW(const_cast<wchar_t*>(pszName), eType, siWhat, pOwner, nullptr, pDacl, nullptr);
}

DWORD CSystemCalls::RemoveFile(const wchar_t* pszPath)
{
    return ResultOf(::DeleteFileW(pszPath));
}

DWORD CSystemCalls::RemoveFolder(const wchar_t* pszPath)
{
    return ResultOf(::RemoveDirectoryW(pszPath));
}

DWORD CSystemCalls::DeleteAtRestart(const wchar_t* pszPath)
{
    // The list only grows with each MoveFileEx: a path already listed for deletion stays listed once.
    std::vector<std::wstring> entries;
    // The duplicate check is skipped when no path is given or the list cannot be read, and
    // MoveFileEx then runs unchecked.
    if (pszPath && ReadPendingRenames(entries) == ERROR_SUCCESS) {
        try {
            const std::wstring strSource = std::wstring(L"\\??\\") + pszPath;
            for (size_t i = 0; i + 1 < entries.size(); i += 2) {
                if (entries[i + 1].empty() && _wcsicmp(entries[i].c_str(), strSource.c_str()) == 0)
                    return ERROR_SUCCESS;
            }
        } catch (const std::bad_alloc&) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
    }
    // A null target with MOVEFILE_DELAY_UNTIL_REBOOT appends a deletion pair to the list.
    return ResultOf(::MoveFileExW(pszPath, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
}

namespace {

constexpr wchar_t kSessionManagerKey[] = L"System\\CurrentControlSet\\Control\\Session Manager";
constexpr wchar_t kPendingRenamesValue[] = L"PendingFileRenameOperations";
// A list longer than this is no list of ours to rewrite.
constexpr DWORD kMaxPendingRenamesBytes = 16 * 1024 * 1024;

}  // namespace

DWORD CSystemCalls::ReadPendingRenames(std::vector<std::wstring>& entries)
{
    entries.clear();
    HKEY hKey = nullptr;
    // The 64-bit view is asked for, so a 32-bit process on 64-bit Windows reads the same value.
    LONG lError = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &hKey);
    if (lError != ERROR_SUCCESS)
        return static_cast<DWORD>(lError);
    DWORD dwType = 0;
    DWORD cbData = 0;
    // The first query only measures the value.
    lError = RegQueryValueExW(hKey, kPendingRenamesValue, nullptr, &dwType, nullptr, &cbData);
    // A missing value is an empty list, not a failure.
    if (lError == ERROR_FILE_NOT_FOUND) {
        RegCloseKey(hKey);
        return ERROR_SUCCESS;
    }
    // A value of the wrong type or over 16 MiB is refused; the key is still closed below.
    if (lError == ERROR_SUCCESS && (dwType != REG_MULTI_SZ || cbData > kMaxPendingRenamesBytes))
        lError = ERROR_INVALID_DATA;
    try {
        // Two spare zeros keep the buffer terminated even if the data lacks its zeros; an odd byte
        // count rounds down, so 10 bytes give 5 characters plus 2.
        std::vector<wchar_t> data(cbData / sizeof(wchar_t) + 2, L'\0');
        // If the value grew between the two queries, this returns ERROR_MORE_DATA, which is passed
        // on.
        if (lError == ERROR_SUCCESS)
            lError = RegQueryValueExW(hKey, kPendingRenamesValue, nullptr, &dwType, reinterpret_cast<BYTE*>(data.data()),
                                      &cbData);
        RegCloseKey(hKey);
        if (lError != ERROR_SUCCESS)
            return static_cast<DWORD>(lError);
        // Strings one after the other, each ended by a zero; an empty string is a target too, so
        // the count of strings comes from the size, not from the first empty one.
        const size_t cchData = cbData / sizeof(wchar_t);
        size_t nStart = 0;
        // Tracing "a\0\0b\0\0\0" (7 characters) gives "a", "", "b", "", ""; the odd final empty
        // string is then dropped, leaving two deletions. Characters after the last zero are not
        // taken.
        for (size_t i = 0; i < cchData; ++i) {
            if (data[i] != L'\0')
                continue;
            entries.emplace_back(data.data() + nStart, i - nStart);
            nStart = i + 1;
        }
        // The list ends with one more zero, which named nothing; an odd count has lost its last target.
        if (!entries.empty() && entries.size() % 2 == 1 && entries.back().empty())
            entries.pop_back();
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        RegCloseKey(hKey);
        entries.clear();
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

DWORD CSystemCalls::WritePendingRenames(const std::vector<std::wstring>& entries)
{
    HKEY hKey = nullptr;
    LONG lError = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &hKey);
    if (lError != ERROR_SUCCESS)
        return static_cast<DWORD>(lError);
    // An empty list removes the value instead of writing an empty multi-string; a value already
    // missing counts as success.
    if (entries.empty()) {
        lError = RegDeleteValueW(hKey, kPendingRenamesValue);
        RegCloseKey(hKey);
        return lError == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : static_cast<DWORD>(lError);
    }
    try {
        std::wstring strData;
        for (const std::wstring& strEntry : entries) {
            strData += strEntry;
            strData += L'\0';
        }
        strData += L'\0';
        // The byte size includes every terminator, since strData holds them as content.
        lError = RegSetValueExW(hKey, kPendingRenamesValue, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(strData.data()),
                                static_cast<DWORD>(strData.size() * sizeof(wchar_t)));
    } catch (const std::bad_alloc&) {
        lError = ERROR_NOT_ENOUGH_MEMORY;
    }
    RegCloseKey(hKey);
    return static_cast<DWORD>(lError);
}

LONG CSystemCalls::OpenKey(CRegistryKey& key, HKEY hHive, const wchar_t* pszPath, REGSAM samDesired, bool bCreate,
                           DWORD dwOptions)
{
    // The result comes from key.GetLastError, not from what Create or Open return.
    if (bCreate)
        key.Create(hHive, pszPath, samDesired, dwOptions);
    else
        key.Open(hHive, pszPath, samDesired);
    return key.GetLastError();
}

bool CSystemCalls::IsWow64()
{
    return ::IsWow64();
}

DWORD CSystemCalls::CreateFolderTree(const wchar_t* pszPath)
{
    if (CreateDirectoryTree(pszPath))
        return ERROR_SUCCESS;
    const DWORD dwError = ::GetLastError();
    // A refusal without a recorded error still is a refusal.
    return dwError != ERROR_SUCCESS ? dwError : ERROR_CANNOT_MAKE;
}

bool CSystemCalls::GetShellFolder(int nFolder, std::wstring& strPath)
{
    return GetShellFolderPath(nFolder, SHGFP_TYPE_CURRENT, strPath);
}

DWORD CSystemCalls::CreateFolder(const wchar_t* pszPath, SECURITY_ATTRIBUTES* pSecurity)
{
    return ResultOf(::CreateDirectoryW(pszPath, pSecurity));
}

DWORD CSystemCalls::GetTempFolder(std::wstring& strFolder)
{
    try {
        // The first try uses MAX_PATH plus one character.
        std::vector<wchar_t> buffer(MAX_PATH + 1);
        for (;;) {
            DWORD cch = ::GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
            if (cch == 0)
                return LastError();
            // Too small: the answer is the size needed, terminator included.
            if (cch >= buffer.size()) {
                buffer.resize(cch + 1);
                continue;
            }
            // On success cch excludes the terminator.
            strFolder.assign(buffer.data(), cch);
            return ERROR_SUCCESS;
        }
    } catch (const std::bad_alloc&) {
        return ERROR_OUTOFMEMORY;
    } catch (const std::length_error&) {
        return ERROR_OUTOFMEMORY;
    }
}

bool CSystemCalls::EnableProcessPrivilege(CPrivilege& privilege, const wchar_t* pszPrivilege)
{
    return privilege.Enable(pszPrivilege);
}

bool CSystemCalls::IsUserAdmin(bool* pbElevationNeeded)
{
    return ::IsUserAdmin(pbElevationNeeded);
}

bool CSystemCalls::IsUacEnabled()
{
    // The policy lives in the machine's own view; a 32-bit process on 64-bit Windows reads it there.
    CRegistryKey policy;
    // A policy key that cannot be opened counts as UAC on.
    if (!policy.Open(HKEY_LOCAL_MACHINE, kPolicySystemKey, KEY_READ | Wow64RegistryView()))
        return true;
    DWORD dwEnableLua = 1;
    // A missing or unreadable EnableLUA also counts as on; only an explicit 0 reports it off.
    return !policy.QueryDWORD(L"EnableLUA", dwEnableLua) || dwEnableLua != 0;
}

DWORD CSystemCalls::StartProcess(const wchar_t* pszCommandLine, DWORD dwCreationFlags, const wchar_t* pszFolder,
                                 CScopedHandle& hProcess, DWORD* pdwProcessId)
{
    // Closed first, so on any failure the caller holds no handle.
    hProcess.Close();
    if (!pszCommandLine)
        return ERROR_INVALID_PARAMETER;
    try {
        // CreateProcessW may write into the command line, so it is copied, with its terminator,
        // into a writable buffer.
        std::vector<wchar_t> commandLine(pszCommandLine, pszCommandLine + wcslen(pszCommandLine) + 1);
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION process = {};
        // No application name, so the command line's first token names the program; handles are
        // not inherited, and the environment is.
        if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, dwCreationFlags, nullptr,
                            pszFolder, &startup, &process))
            return LastError();
        // The thread handle is not needed; hProcess takes ownership of the process handle.
        CloseHandle(process.hThread);
        hProcess.Attach(process.hProcess);
        if (pdwProcessId)
            *pdwProcessId = process.dwProcessId;
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return ERROR_OUTOFMEMORY;
    } catch (const std::length_error&) {
        return ERROR_OUTOFMEMORY;
    }
}

DWORD CSystemCalls::ShellExecuteProcess(const wchar_t* pszVerb, const wchar_t* pszFile, const wchar_t* pszParameters,
                                        const wchar_t* pszFolder, int nShow, ULONG ulMask, CScopedHandle& hProcess)
{
    hProcess.Close();
    SHELLEXECUTEINFOW info = {};
    info.cbSize = sizeof(info);
    info.fMask = ulMask;
    info.lpVerb = pszVerb;
    info.lpFile = pszFile;
    info.lpParameters = pszParameters;
    info.lpDirectory = pszFolder;
    info.nShow = nShow;
    if (!ShellExecuteExW(&info))
        return LastError();
    // info.hProcess is set only when ulMask asks for the process handle and a process was started;
    // otherwise hProcess stays empty.
    hProcess.Attach(info.hProcess);
    return ERROR_SUCCESS;
}

DWORD CSystemCalls::GetProcessExitCode(HANDLE hProcess, DWORD& dwExitCode)
{
    return ResultOf(::GetExitCodeProcess(hProcess, &dwExitCode));
}

DWORD CSystemCalls::GetProcessCreationTime(HANDLE hProcess, FILETIME& ftCreated)
{
    FILETIME ftExited, ftKernel, ftUser;
    // Only the creation time is kept; the API requires the other three.
    return ResultOf(::GetProcessTimes(hProcess, &ftCreated, &ftExited, &ftKernel, &ftUser));
}

DWORD CSystemCalls::GetPriorityClass(HANDLE hProcess)
{
    // Returned raw: 0 means failure, with the reason in the last error.
    return ::GetPriorityClass(hProcess);
}

BOOL CSystemCalls::SetPriorityClass(HANDLE hProcess, DWORD dwPriorityClass)
{
    return ::SetPriorityClass(hProcess, dwPriorityClass);
}

LONG CSystemCalls::SetInformationProcess(HANDLE hProcess, ULONG ulInformationClass, void* pBuffer, ULONG cbBuffer)
{
    typedef LONG(NTAPI * PFN_SET)(HANDLE, ULONG, PVOID, ULONG);
    // ntdll is in every process and stays loaded: no reference is taken.
    static const PFN_SET s_pfnSet = [] {
        HMODULE hNtdll = GetModuleHandleW(L"ntdll");
        return hNtdll ? reinterpret_cast<PFN_SET>(
                            reinterpret_cast<void*>(GetProcAddress(hNtdll, "ZwSetInformationProcess")))
                      : nullptr;
    }();
    if (!s_pfnSet)
        return kStatusProcedureNotFound;
    return s_pfnSet(hProcess, ulInformationClass, pBuffer, cbBuffer);
}

BOOL CSystemCalls::RestartWindows(UINT uFlags, DWORD dwReason)
{
    return ExitWindowsEx(uFlags, dwReason);
}

DWORD CSystemCalls::TickCount()
{
    return ::GetTickCount();
}

DWORD CSystemCalls::WaitForObject(HANDLE hObject, DWORD dwTimeoutMs)
{
    // Returns the raw WAIT_ result, WAIT_FAILED included.
    return WaitForSingleObject(hObject, dwTimeoutMs);
}

void CSystemCalls::Sleep(DWORD dwMs)
{
    ::Sleep(dwMs);
}

void CSystemCalls::GetLocalTime(SYSTEMTIME* pTime)
{
    ::GetLocalTime(pTime);
}

DWORD CSystemCalls::CreatePipeServer(const wchar_t* pszName, DWORD dwOpenFlags, DWORD dwMaxInstances, DWORD cbBuffer,
                                     DWORD dwDefaultTimeoutMs, SECURITY_ATTRIBUTES* pSecurity, CScopedHandle& hPipe)
{
    hPipe.Close();
    // Windows XP refuses the flag that keeps clients of other machines out.
    const DWORD dwRemote = IsWindowsVistaOrLater() ? PIPE_REJECT_REMOTE_CLIENTS : 0;
    // Message-type, message-read, blocking pipe with the same buffer size in both directions.
    HANDLE hNew = CreateNamedPipeW(pszName, PIPE_ACCESS_DUPLEX | dwOpenFlags,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | dwRemote, dwMaxInstances,
                                   cbBuffer, cbBuffer, dwDefaultTimeoutMs, pSecurity);
    if (hNew == INVALID_HANDLE_VALUE)
        return LastError();
    hPipe.Attach(hNew);
    return ERROR_SUCCESS;
}

DWORD CSystemCalls::ConnectPipe(HANDLE hPipe, OVERLAPPED* pOverlapped)
{
    // With an OVERLAPPED, a pending connection comes back as ERROR_IO_PENDING, which the caller
    // has to handle.
    if (ConnectNamedPipe(hPipe, pOverlapped))
        return ERROR_SUCCESS;
    DWORD dwError = LastError();
    // A client that opened the pipe between its creation and this call is connected already.
    return dwError == ERROR_PIPE_CONNECTED ? ERROR_SUCCESS : dwError;
}

DWORD CSystemCalls::DisconnectPipe(HANDLE hPipe)
{
    // Flushed so the client can read what was written before the disconnect drops it; the flush
    // result is ignored.
    FlushFileBuffers(hPipe);
    return ResultOf(DisconnectNamedPipe(hPipe));
}

DWORD CSystemCalls::WaitForPipe(const wchar_t* pszName, DWORD dwTimeoutMs)
{
    return ResultOf(WaitNamedPipeW(pszName, dwTimeoutMs));
}

DWORD CSystemCalls::OpenPipeClient(const wchar_t* pszName, CScopedHandle& hPipe)
{
    hPipe.Close();
    // Opened without sharing; SECURITY_IDENTIFICATION lets the server identify the client but not
    // act as it.
    HANDLE hNew = CreateFileW(pszName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (hNew == INVALID_HANDLE_VALUE)
        return LastError();
    // Scoped, so the handle closes if switching the read mode fails.
    CScopedHandle hOpened(hNew);
    // A client handle starts in byte-read mode; message mode matches the server's pipe.
    DWORD dwMode = PIPE_READMODE_MESSAGE;
    if (!SetNamedPipeHandleState(hOpened.Get(), &dwMode, nullptr, nullptr))
        return LastError();
    hPipe.Attach(hOpened.Detach());
    return ERROR_SUCCESS;
}

DWORD CSystemCalls::ReadPipe(HANDLE hPipe, void* pBuffer, DWORD cbBuffer, DWORD& cbRead)
{
    // Counts are zeroed first so that a failure reports 0 bytes.
    cbRead = 0;
    return ResultOf(ReadFile(hPipe, pBuffer, cbBuffer, &cbRead, nullptr));
}

DWORD CSystemCalls::WritePipe(HANDLE hPipe, const void* pData, DWORD cbData, DWORD& cbWritten)
{
    cbWritten = 0;
    return ResultOf(WriteFile(hPipe, pData, cbData, &cbWritten, nullptr));
}

DWORD CSystemCalls::TransactPipe(HANDLE hPipe, const void* pRequest, DWORD cbRequest, void* pAnswer, DWORD cbAnswer,
                                 DWORD& cbRead)
{
    cbRead = 0;
    // const_cast because the API declares the request buffer non-const.
    return ResultOf(TransactNamedPipe(hPipe, const_cast<void*>(pRequest), cbRequest, pAnswer, cbAnswer, &cbRead,
                                      nullptr));
}

DWORD CSystemCalls::PeekPipe(HANDLE hPipe, DWORD& cbAvailable)
{
    cbAvailable = 0;
    // Peeking without a buffer only reports how many bytes are waiting.
    return ResultOf(PeekNamedPipe(hPipe, nullptr, 0, nullptr, &cbAvailable, nullptr));
}

DWORD CSystemCalls::GetPipeInstanceCount(HANDLE hPipe, DWORD& dwInstances)
{
    dwInstances = 0;
    return ResultOf(GetNamedPipeHandleStateW(hPipe, nullptr, &dwInstances, nullptr, nullptr, nullptr, 0));
}

ISystemCalls& SystemCalls()
{
    // Built on the first call and kept for the process's lifetime.
    static CSystemCalls s_real;
    ISystemCalls* pReplacement = g_pReplacement.load();
    return pReplacement ? *pReplacement : s_real;
}

ISystemCalls* SetSystemCalls(ISystemCalls* pCalls)
{
    // Returns the previous replacement so a test can put it back; passing null restores the real
    // calls.
    return g_pReplacement.exchange(pCalls);
}

}  // namespace ZIRA
