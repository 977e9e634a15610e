// The system calls that tests must be able to replace: those whose outcome Wine cannot produce
// (refused access, a filtered administrator token, user account control, a cancelled elevation,
// a restart of the machine) and those whose timing a test must control (the waits of a retry
// loop, the tick count). The product makes these calls only through SystemCalls(); CSystemCalls
// holds the real ones, and a test puts in a replacement with SetSystemCalls (the shared test
// double is ziratest::CFakeSystemCalls in the test kit's ZiraFakeSystem.h).
//
// The calls are grouped by concern into small interfaces, and ISystemCalls brings them together,
// so that one replacement covers every group and a caller writes SystemCalls().Method(...):
//   IFileSystemCalls      files and folders that can be refused, deletion at restart, temp folder
//   IRegistrySystemCalls  key opens that can be refused, the WOW64 test
//   ISecuritySystemCalls  tokens, privileges, security descriptors, administrator and UAC tests
//   IProcessSystemCalls   starting processes (directly or through the shell), waiting for them,
//                         exit codes, creation times, priorities
//   IRestartSystemCalls   restarting Windows
//   ITimeSystemCalls      tick count, timed waits on an object, pauses
//   IPipeSystemCalls      named pipes: server, client, messages
//
// Contract: the calls neither log nor throw. Unless a call says otherwise it returns the Win32
// error code of the system call (ERROR_SUCCESS, 0, on success), so that the caller can log a
// failure once where it decides what the failure means. Handles come back in a CScopedHandle,
// which the caller owns; a CScopedHandle given for output is closed first.
//
// Threading: the real calls are as thread-safe as the system calls they wrap and may be used
// from any thread. SetSystemCalls is meant for tests: it is called while no other thread uses
// the library, and a replacement outlives every use of it.
#pragma once
#include <windows.h>
#include <aclapi.h>

#include <string>
#include <vector>

#include "kqPrivilege.h"
#include "kqRegistryKey.h"
#include "kqScopedHandle.h"

namespace ZIRA {

// Files and folders.
class IFileSystemCalls
{
public:
    virtual ~IFileSystemCalls() = default;

    // DeleteFileW and RemoveDirectoryW, which can be refused.
    virtual DWORD RemoveFile(const wchar_t* pszPath) = 0;
    virtual DWORD RemoveFolder(const wchar_t* pszPath) = 0;
    // MoveFileExW with no target and MOVEFILE_DELAY_UNTIL_REBOOT; a path whose deletion is
    // already listed is not listed a second time.
    virtual DWORD DeleteAtRestart(const wchar_t* pszPath) = 0;
    // The renames and deletions Windows carries out at the next restart
    // (PendingFileRenameOperations below HKLM\System\CurrentControlSet\Control\Session Manager):
    // pairs of a source and a target, each path behind "\??\", an empty target for a deletion.
    // Reading an absent list gives an empty one; writing an empty list removes the value.
    virtual DWORD ReadPendingRenames(std::vector<std::wstring>& entries) = 0;
    virtual DWORD WritePendingRenames(const std::vector<std::wstring>& entries) = 0;
    // GetTempPathW, with as large a buffer as the system asks for. The folder ends with a
    // backslash, as the system gives it.
    virtual DWORD GetTempFolder(std::wstring& strFolder) = 0;
    // Creates the folder with its missing parents (CreateDirectoryTree); 0 or the system error,
    // never 0 for a refusal.
    virtual DWORD CreateFolderTree(const wchar_t* pszPath) = 0;
    // The shell's folder of a CSIDL value, not created; false when the shell has none.
    virtual bool GetShellFolder(int nFolder, std::wstring& strPath) = 0;
    // CreateDirectoryW of one new folder with the security attributes (null: inherited from
    // the parent). ERROR_ALREADY_EXISTS when something of that name is there: the folder made
    // by a success is new, never one that another process made first.
    virtual DWORD CreateFolder(const wchar_t* pszPath, SECURITY_ATTRIBUTES* pSecurity) = 0;
};

// The registry.
class IRegistrySystemCalls
{
public:
    virtual ~IRegistrySystemCalls() = default;

    // Opens (or creates) a key into the key object; returns the key's last system error.
    virtual LONG OpenKey(CRegistryKey& key, HKEY hHive, const wchar_t* pszPath, REGSAM samDesired, bool bCreate,
                         DWORD dwOptions) = 0;
    // A 32-bit process on 64-bit Windows.
    virtual bool IsWow64() = 0;
};

// Tokens, privileges, security descriptors and elevation.
class ISecuritySystemCalls
{
public:
    virtual ~ISecuritySystemCalls() = default;

    // Opens the process's own token; false with the system error set on failure.
    virtual bool OpenProcessToken(DWORD dwDesiredAccess, HANDLE* phToken) = 0;
    // Enables a privilege on a token opened for adjusting; pPrevious receives the state to
    // hand to RestorePrivilege. False when the token does not hold the privilege.
    virtual bool EnablePrivilege(HANDLE hToken, const wchar_t* pszPrivilege, TOKEN_PRIVILEGES* pPrevious) = 0;
    virtual void RestorePrivilege(HANDLE hToken, const TOKEN_PRIVILEGES& previous) = 0;
    // CheckTokenMembership: the token's user and enabled groups count.
    virtual bool CheckTokenMembership(HANDLE hToken, PSID pSid, bool& bMember) = 0;
    // Enables a privilege for the current process through the holder, which restores the
    // previous state when it is destroyed (CPrivilege::Enable). False when it was not enabled,
    // also when the account does not hold it. The restart needs SE_SHUTDOWN_NAME this way.
    virtual bool EnableProcessPrivilege(CPrivilege& privilege, const wchar_t* pszPrivilege) = 0;

    // GetNamedSecurityInfoW: *ppDescriptor is freed with LocalFree. Returns the system error.
    virtual DWORD GetNamedSecurity(const wchar_t* pszName, SE_OBJECT_TYPE eType, SECURITY_INFORMATION siWhat,
                                   PSECURITY_DESCRIPTOR* ppDescriptor) = 0;
    // SetNamedSecurityInfoW with an owner and/or a DACL. Returns the system error.
    virtual DWORD SetNamedSecurity(const wchar_t* pszName, SE_OBJECT_TYPE eType, SECURITY_INFORMATION siWhat,
                                   PSID pOwner, PACL pDacl) = 0;

    // The administrator test of the library (IsUserAdmin): true when the thread's (or the
    // process's) token holds BUILTIN\Administrators; *pbElevationNeeded is then true when the
    // group is present but not enabled (a filtered token under user account control) and false
    // when it is enabled. False, flag untouched, for a standard user or an unreadable token. On a
    // system that is not NT: true, flag untouched.
    virtual bool IsUserAdmin(bool* pbElevationNeeded) = 0;
    // User account control is on unless the machine's policy value "EnableLUA" of
    // HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\Policies\System is a number
    // and 0. The machine's own registry view is read, also from a 32-bit process.
    virtual bool IsUacEnabled() = 0;
};

// Processes and the shell.
class IProcessSystemCalls
{
public:
    virtual ~IProcessSystemCalls() = default;

    // CreateProcessW with no application name, the command line (copied, as the call may write
    // into it), no handle inheritance, the creation flags, the caller's environment, the folder
    // (null: the caller's) and a zeroed startup record. hProcess receives the process handle
    // (the thread handle is closed) and *pdwProcessId, when given, its id. The call returns
    // once the process is created; WaitForObject and GetProcessExitCode wait for its end.
    virtual DWORD StartProcess(const wchar_t* pszCommandLine, DWORD dwCreationFlags, const wchar_t* pszFolder,
                               CScopedHandle& hProcess, DWORD* pdwProcessId) = 0;
    // ShellExecuteExW with the verb ("open", "runas"), the file, the parameters, the folder (or
    // null), the show command and the mask (SEE_MASK_*). With SEE_MASK_NOCLOSEPROCESS, hProcess
    // receives the started process when the shell gives one. ERROR_CANCELLED when the user
    // refused the elevation prompt of "runas".
    virtual DWORD ShellExecuteProcess(const wchar_t* pszVerb, const wchar_t* pszFile, const wchar_t* pszParameters,
                                      const wchar_t* pszFolder, int nShow, ULONG ulMask,
                                      CScopedHandle& hProcess) = 0;
    // GetExitCodeProcess: STILL_ACTIVE while the process runs.
    virtual DWORD GetProcessExitCode(HANDLE hProcess, DWORD& dwExitCode) = 0;
    // The creation time of a process (GetProcessTimes), as UTC file time; GetCurrentProcess()
    // gives the own one.
    virtual DWORD GetProcessCreationTime(HANDLE hProcess, FILETIME& ftCreated) = 0;

    // The process priority class: GetPriorityClass gives 0 with the system error set on
    // failure, SetPriorityClass FALSE.
    virtual DWORD GetPriorityClass(HANDLE hProcess) = 0;
    virtual BOOL SetPriorityClass(HANDLE hProcess, DWORD dwPriorityClass) = 0;
    // ntdll's ZwSetInformationProcess: the native status, 0 for success;
    // STATUS_PROCEDURE_NOT_FOUND when the system has no such entry point.
    virtual LONG SetInformationProcess(HANDLE hProcess, ULONG ulInformationClass, void* pBuffer, ULONG cbBuffer) = 0;
};

// Restarting the machine.
class IRestartSystemCalls
{
public:
    virtual ~IRestartSystemCalls() = default;

    // ExitWindowsEx with the flags and the reason; the process needs SE_SHUTDOWN_NAME enabled
    // first (EnableProcessPrivilege). The system's BOOL: the request was accepted.
    virtual BOOL RestartWindows(UINT uFlags, DWORD dwReason) = 0;
};

// Time.
class ITimeSystemCalls
{
public:
    virtual ~ITimeSystemCalls() = default;

    virtual DWORD TickCount() = 0;
    // WaitForSingleObject: WAIT_OBJECT_0, WAIT_TIMEOUT, WAIT_ABANDONED or WAIT_FAILED. A
    // process handle is signalled when the process has ended.
    virtual DWORD WaitForObject(HANDLE hObject, DWORD dwTimeoutMs) = 0;
    virtual void Sleep(DWORD dwMs) = 0;
    // GetLocalTime: the clock that names log folders and files.
    virtual void GetLocalTime(SYSTEMTIME* pTime) = 0;
};

// Named pipes in message mode. A server creates an instance, waits for a client to connect,
// reads a request and writes the answer; a client waits until an instance is free, opens it and
// sends a request and reads the answer in one transaction.
class IPipeSystemCalls
{
public:
    virtual ~IPipeSystemCalls() = default;

    // CreateNamedPipeW for "\\.\pipe\name": duplex, message type, message read mode, blocking,
    // remote clients refused; dwOpenFlags adds FILE_FLAG_OVERLAPPED or
    // FILE_FLAG_FIRST_PIPE_INSTANCE. pSecurity decides who may open it (null: the default).
    virtual DWORD CreatePipeServer(const wchar_t* pszName, DWORD dwOpenFlags, DWORD dwMaxInstances,
                                   DWORD cbBuffer, DWORD dwDefaultTimeoutMs, SECURITY_ATTRIBUTES* pSecurity,
                                   CScopedHandle& hPipe) = 0;
    // ConnectNamedPipe: ERROR_SUCCESS when a client is connected (also when it connected before
    // the call); with an overlapped record, ERROR_IO_PENDING while the connection is awaited.
    virtual DWORD ConnectPipe(HANDLE hPipe, OVERLAPPED* pOverlapped) = 0;
    // FlushFileBuffers, so that the client can read the last answer, then DisconnectNamedPipe.
    virtual DWORD DisconnectPipe(HANDLE hPipe) = 0;
    // WaitNamedPipeW: waits at most dwTimeoutMs for a free instance.
    virtual DWORD WaitForPipe(const wchar_t* pszName, DWORD dwTimeoutMs) = 0;
    // Opens an instance for reading and writing with identification-level impersonation (the
    // server may learn who the client is but cannot act as it), in message read mode.
    // ERROR_PIPE_BUSY when every instance is taken.
    virtual DWORD OpenPipeClient(const wchar_t* pszName, CScopedHandle& hPipe) = 0;
    // ReadFile of one message: ERROR_MORE_DATA when the message is longer than the buffer (the
    // rest is read by the next call).
    virtual DWORD ReadPipe(HANDLE hPipe, void* pBuffer, DWORD cbBuffer, DWORD& cbRead) = 0;
    virtual DWORD WritePipe(HANDLE hPipe, const void* pData, DWORD cbData, DWORD& cbWritten) = 0;
    // TransactNamedPipe: writes one message and reads the answer.
    virtual DWORD TransactPipe(HANDLE hPipe, const void* pRequest, DWORD cbRequest, void* pAnswer, DWORD cbAnswer,
                               DWORD& cbRead) = 0;
    // PeekNamedPipe: how many bytes wait to be read, without waiting; so that a server does not
    // block on a client that connected and sends nothing.
    virtual DWORD PeekPipe(HANDLE hPipe, DWORD& cbAvailable) = 0;
    // GetNamedPipeHandleStateW: how many instances of the pipe's name exist, so that a server
    // can tell whether another process made one too.
    virtual DWORD GetPipeInstanceCount(HANDLE hPipe, DWORD& dwInstances) = 0;
};

class ISystemCalls : public IFileSystemCalls,
                     public IRegistrySystemCalls,
                     public ISecuritySystemCalls,
                     public IProcessSystemCalls,
                     public IRestartSystemCalls,
                     public ITimeSystemCalls,
                     public IPipeSystemCalls
{
};

// The real calls.
class CSystemCalls : public ISystemCalls
{
public:
    DWORD RemoveFile(const wchar_t* pszPath) override;
    DWORD RemoveFolder(const wchar_t* pszPath) override;
    DWORD DeleteAtRestart(const wchar_t* pszPath) override;
    DWORD ReadPendingRenames(std::vector<std::wstring>& entries) override;
    DWORD WritePendingRenames(const std::vector<std::wstring>& entries) override;
    DWORD GetTempFolder(std::wstring& strFolder) override;
    DWORD CreateFolderTree(const wchar_t* pszPath) override;
    bool GetShellFolder(int nFolder, std::wstring& strPath) override;
    DWORD CreateFolder(const wchar_t* pszPath, SECURITY_ATTRIBUTES* pSecurity) override;

    LONG OpenKey(CRegistryKey& key, HKEY hHive, const wchar_t* pszPath, REGSAM samDesired, bool bCreate,
                 DWORD dwOptions) override;
    bool IsWow64() override;

    bool OpenProcessToken(DWORD dwDesiredAccess, HANDLE* phToken) override;
    bool EnablePrivilege(HANDLE hToken, const wchar_t* pszPrivilege, TOKEN_PRIVILEGES* pPrevious) override;
    void RestorePrivilege(HANDLE hToken, const TOKEN_PRIVILEGES& previous) override;
    bool CheckTokenMembership(HANDLE hToken, PSID pSid, bool& bMember) override;
    bool EnableProcessPrivilege(CPrivilege& privilege, const wchar_t* pszPrivilege) override;
    DWORD GetNamedSecurity(const wchar_t* pszName, SE_OBJECT_TYPE eType, SECURITY_INFORMATION siWhat,
                           PSECURITY_DESCRIPTOR* ppDescriptor) override;
    DWORD SetNamedSecurity(const wchar_t* pszName, SE_OBJECT_TYPE eType, SECURITY_INFORMATION siWhat, PSID pOwner,
                           PACL pDacl) override;
    bool IsUserAdmin(bool* pbElevationNeeded) override;
    bool IsUacEnabled() override;

    DWORD StartProcess(const wchar_t* pszCommandLine, DWORD dwCreationFlags, const wchar_t* pszFolder,
                       CScopedHandle& hProcess, DWORD* pdwProcessId) override;
    DWORD ShellExecuteProcess(const wchar_t* pszVerb, const wchar_t* pszFile, const wchar_t* pszParameters,
                              const wchar_t* pszFolder, int nShow, ULONG ulMask, CScopedHandle& hProcess) override;
    DWORD GetProcessExitCode(HANDLE hProcess, DWORD& dwExitCode) override;
    DWORD GetProcessCreationTime(HANDLE hProcess, FILETIME& ftCreated) override;
    DWORD GetPriorityClass(HANDLE hProcess) override;
    BOOL SetPriorityClass(HANDLE hProcess, DWORD dwPriorityClass) override;
    LONG SetInformationProcess(HANDLE hProcess, ULONG ulInformationClass, void* pBuffer, ULONG cbBuffer) override;

    BOOL RestartWindows(UINT uFlags, DWORD dwReason) override;

    DWORD TickCount() override;
    DWORD WaitForObject(HANDLE hObject, DWORD dwTimeoutMs) override;
    void Sleep(DWORD dwMs) override;
    void GetLocalTime(SYSTEMTIME* pTime) override;

    DWORD CreatePipeServer(const wchar_t* pszName, DWORD dwOpenFlags, DWORD dwMaxInstances, DWORD cbBuffer,
                           DWORD dwDefaultTimeoutMs, SECURITY_ATTRIBUTES* pSecurity, CScopedHandle& hPipe) override;
    DWORD ConnectPipe(HANDLE hPipe, OVERLAPPED* pOverlapped) override;
    DWORD DisconnectPipe(HANDLE hPipe) override;
    DWORD WaitForPipe(const wchar_t* pszName, DWORD dwTimeoutMs) override;
    DWORD OpenPipeClient(const wchar_t* pszName, CScopedHandle& hPipe) override;
    DWORD ReadPipe(HANDLE hPipe, void* pBuffer, DWORD cbBuffer, DWORD& cbRead) override;
    DWORD WritePipe(HANDLE hPipe, const void* pData, DWORD cbData, DWORD& cbWritten) override;
    DWORD TransactPipe(HANDLE hPipe, const void* pRequest, DWORD cbRequest, void* pAnswer, DWORD cbAnswer,
                       DWORD& cbRead) override;
    DWORD PeekPipe(HANDLE hPipe, DWORD& cbAvailable) override;
    DWORD GetPipeInstanceCount(HANDLE hPipe, DWORD& dwInstances) override;
};

// The calls in use: the real ones unless a replacement is set.
ISystemCalls& SystemCalls();
// Puts in a replacement (null: the real calls again) and returns the previous one. Meant for
// tests, set while no other thread uses the library.
ISystemCalls* SetSystemCalls(ISystemCalls* pCalls);

}  // namespace ZIRA
