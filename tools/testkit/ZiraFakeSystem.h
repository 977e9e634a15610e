// The test double of the system-call seam (ZIRA::ISystemCalls), for the tests of zira, jx and
// bootling. Constructing a CFakeSystemCalls puts it in place of the real calls (SystemCalls())
// until it is destroyed; CSystemCallsScope puts in other calls (or the real ones) for a scope.
//
// By default every call that Wine carries out faithfully goes on to the real system, and the
// double only records it; a test changes that per call. Calls that must never reach the real
// system from a test are simulated always:
//   - the restart (RestartWindows) and the process privileges (EnableProcessPrivilege): recorded;
//   - the administrator and UAC tests: answered from m_eAdmin and m_bUacEnabled;
//   - the priority class and the native set-information call: a simulated process;
//   - the security descriptors of named objects: SDDL text in memory, with files, folders and
//     keys that refuse access until a DACL has been written for them.
// Process starts (StartProcess, ShellExecuteProcess) can be scripted: a scripted start fails
// with a chosen error or gives a simulated process (an event that is set when it ends) whose
// exit code and creation time the test chooses. Waits can run on a virtual clock
// (m_bVirtualWaits): a wait with a time limit then never blocks, it counts the time instead.
//
// Threading: the calls may come from any thread (the priority manager's worker, a relaunch
// thread); configure before, read the records after the threads are done.
#pragma once
#include <windows.h>
#include <sddl.h>
#include <shellapi.h>

#include <algorithm>
#include <cwctype>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ZIRA_SystemCalls.h"

namespace ziratest {

inline std::wstring Lower(std::wstring text)
{
    for (auto& ch : text)
        ch = static_cast<wchar_t>(std::towlower(ch));
    return text;
}

inline std::wstring SidText(PSID pSid)
{
    LPWSTR psz = nullptr;
    if (!pSid || !ConvertSidToStringSidW(pSid, &psz))
        return L"";
    std::wstring text = psz;
    LocalFree(psz);
    return text;
}

inline std::wstring DaclText(PACL pDacl)
{
    SECURITY_DESCRIPTOR sd;
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&sd, TRUE, pDacl, FALSE);
    LPWSTR psz = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(&sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &psz,
                                                              nullptr))
        return L"<invalid>";
    std::wstring text = psz;
    LocalFree(psz);
    return text;
}

// The SID of the process token's user as SDDL text.
inline std::wstring ProcessUserSid()
{
    HANDLE hToken = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &hToken);
    BYTE buffer[256];
    DWORD cb = 0;
    std::wstring text;
    if (GetTokenInformation(hToken, TokenUser, buffer, sizeof(buffer), &cb))
        text = SidText(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
    CloseHandle(hToken);
    return text;
}

// Replaces "%USER%" with the process user's SID.
inline std::wstring WithUser(std::wstring text)
{
    static const std::wstring user = ProcessUserSid();
    for (size_t pos = text.find(L"%USER%"); pos != std::wstring::npos; pos = text.find(L"%USER%"))
        text.replace(pos, 6, user);
    return text;
}

struct Write
{
    std::wstring strName;
    SECURITY_INFORMATION siWhat;
    std::wstring strOwner;  // SID text, or empty
    std::wstring strDacl;   // "D:..." or empty
};

struct KeyOpen
{
    HKEY hHive;
    std::wstring strPath;
    REGSAM sam;
    bool bCreate;
};

// A process start: StartProcess (no verb) or ShellExecuteProcess.
struct Launch
{
    std::wstring strVerb;
    std::wstring strFile;         // ShellExecuteProcess only
    std::wstring strCommandLine;  // the command line, or the shell's parameters
    DWORD dwFlags;                // creation flags, or the shell's mask
    int nShow;
};

// A folder created with CreateFolder, with its DACL as SDDL (empty: none given, inherited).
struct FolderCreation
{
    std::wstring strPath;
    std::wstring strDacl;
};

// A named pipe instance created, with its DACL as SDDL (empty: the default descriptor).
struct PipeServer
{
    std::wstring strName;
    std::wstring strDacl;
    DWORD dwOpenFlags;
};

// Puts calls in place of SystemCalls() for a scope (null: the real ones) and puts the previous
// ones back at its end.
class CSystemCallsScope
{
public:
    explicit CSystemCallsScope(ZIRA::ISystemCalls* pCalls) : m_pPrevious(ZIRA::SetSystemCalls(pCalls)) {}
    ~CSystemCallsScope() { ZIRA::SetSystemCalls(m_pPrevious); }
    CSystemCallsScope(const CSystemCallsScope&) = delete;
    CSystemCallsScope& operator=(const CSystemCallsScope&) = delete;

private:
    ZIRA::ISystemCalls* m_pPrevious;
};

class CFakeSystemCalls : public ZIRA::CSystemCalls
{
public:
    CFakeSystemCalls() : m_hReachedGate(CreateEventW(nullptr, TRUE, FALSE, nullptr))
    {
        m_pPrevious = ZIRA::SetSystemCalls(this);
    }
    ~CFakeSystemCalls() override { ZIRA::SetSystemCalls(m_pPrevious); }
    CFakeSystemCalls(const CFakeSystemCalls&) = delete;
    CFakeSystemCalls& operator=(const CFakeSystemCalls&) = delete;

    // The administrator test's answers: an elevated administrator (the group enabled), a
    // filtered token under UAC (present, not enabled), a standard user (absent), Windows 9x.
    enum eAdmin
    {
        eAdmin_Elevated,
        eAdmin_Filtered,
        eAdmin_StandardUser,
        eAdmin_NotNT,
    };

    // --- Access repair (descriptors simulated, file and key calls real unless denied) ---
    bool m_bTokenFails = false;
    bool m_bPrivilegeFails = false;
    bool m_bWow64 = false;
    DWORD m_dwScheduleError = ERROR_SUCCESS;
    // Descriptors by object name (SDDL); a name in m_unreadable refuses reads until its owner was set.
    std::map<std::wstring, std::wstring> m_descriptors;
    std::set<std::wstring> m_unreadable;
    // DACL writes fail for these names until the owner was set (or always, in m_readOnly).
    std::set<std::wstring> m_ownerNeededToWrite;
    std::set<std::wstring> m_readOnly;
    // Files, folders (paths) and keys (hive-less paths) that refuse access until a DACL was
    // written for their object name.
    std::set<std::wstring> m_deniedPaths;
    std::set<std::wstring> m_deniedKeys;
    std::wstring m_strKeyObjectPrefix = L"MACHINE\\";
    // Denied objects open up only after a write that clears the DACL's protection.
    bool m_bOnlyResetUnlocks = false;

    // What the access repair did.
    std::vector<Write> m_writes;
    std::vector<KeyOpen> m_keyOpens;
    std::vector<std::wstring> m_scheduled;
    int m_nPrivilegeEnables = 0;

    // --- Tokens and elevation (simulated) ---
    eAdmin m_eAdmin = eAdmin_Elevated;
    // PendingFileRenameOperations: source and target pairs.
    std::vector<std::wstring> m_pendingRenames;
    bool m_bUacEnabled = true;
    // Process privileges that EnableProcessPrivilege refuses; the others "succeed" without
    // touching the real token.
    std::set<std::wstring> m_refusedPrivileges;
    std::vector<std::wstring> m_vecProcessPrivileges;

    // --- Restart (simulated) ---
    BOOL m_bRestartAccepted = TRUE;
    std::vector<std::pair<UINT, DWORD>> m_vecRestarts;

    // --- Files ---
    // Not empty: the temp folder given; m_dwTempFolderError: the failure given instead.
    std::wstring m_strTempFolder;
    DWORD m_dwTempFolderError = ERROR_SUCCESS;
    // The folders made by CreateFolder (real, recorded) with the DACL they were given.
    std::vector<FolderCreation> m_vecFolderCreations;

    // --- Processes and the shell ---
    std::vector<Launch> m_vecLaunches;
    // Creation times by process id, for real processes (the own one, say).
    std::map<DWORD, FILETIME> m_mapCreationTimes;
    // Called with the command line at each StartProcess, before the start (scripted or real):
    // a test looks at what the caller holds at that moment.
    std::function<void(const std::wstring&)> m_fnBeforeStart;

    // The next start fails with dwError.
    void ScriptStartFailure(DWORD dwError) { m_queStarts.push_back({dwError, 0, false, {}}); }
    // The next start gives a simulated process that has ended with dwExitCode, or that runs
    // until EndProcess. Its creation time is the time of the start unless one is given.
    void ScriptStart(DWORD dwExitCode, bool bRunning = false, FILETIME ftCreated = FILETIME{})
    {
        m_queStarts.push_back({ERROR_SUCCESS, dwExitCode, bRunning, ftCreated});
    }
    // Ends the nth simulated process (0: the first started) with an exit code.
    void EndProcess(size_t nProcess, DWORD dwExitCode)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        SimulatedProcess& process = *m_vecProcesses.at(nProcess);
        process.dwExitCode = dwExitCode;
        SetEvent(process.hEnded.Get());
    }
    size_t SimulatedProcesses() const { return m_vecProcesses.size(); }
    // Not 0: every exit code asked for cannot be read, with this error.
    DWORD m_dwExitCodeError = ERROR_SUCCESS;

    // --- Priorities (simulated) ---
    DWORD m_dwClass = NORMAL_PRIORITY_CLASS;
    DWORD m_dwGetClassError = 0;
    DWORD m_dwSetClassError = 0;
    // A system that stores another class than the one asked for.
    DWORD m_dwStoredClassOverride = 0;
    int m_nGetClassCalls = 0;
    std::vector<DWORD> m_vecSetClass;
    // Fails the native call of this information class for its first nTimes calls; -1 for ever.
    void FailInformationClass(ULONG ulClass, int nTimes) { m_mapFailuresLeft[ulClass] = nTimes; }
    void SetCurrentClass(DWORD dwClass) { m_dwClass = dwClass; }
    int InformationCalls(ULONG ulClass)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_mapInformationCalls[ulClass];
    }
    std::vector<BYTE> InformationBuffer(ULONG ulClass)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_mapInformationBuffers[ulClass];
    }

    // --- Time ---
    // Waits with a time limit on a virtual clock: they look at the object without blocking and
    // add their limit to VirtualMs(); the wait numbered m_nGateAtWait (0: the first) instead
    // blocks until the object is signalled, after setting the gate that WaitForGate waits for.
    bool m_bVirtualWaits = false;
    // Tick counts given out in turn before the real ones.
    std::deque<DWORD> m_queTickCounts;
    void SetGateAtWait(int nWait) { m_nGateAtWait = nWait; }
    bool WaitForGate(DWORD dwMs) { return WaitForSingleObject(m_hReachedGate.Get(), dwMs) == WAIT_OBJECT_0; }
    int Waits()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_nWaits;
    }
    ULONGLONG VirtualMs()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_ullVirtualMs;
    }

    // --- Named pipes (real, recorded) ---
    std::vector<PipeServer> m_vecPipeServers;
    std::vector<std::wstring> m_vecPipeOpens;
    // Pipe names (lower case) whose creation or opening fails with the error given.
    std::map<std::wstring, DWORD> m_mapPipeCreateErrors;
    std::map<std::wstring, DWORD> m_mapPipeOpenErrors;

    void SetDescriptor(const std::wstring& name, const std::wstring& sddl) { m_descriptors[Lower(name)] = WithUser(sddl); }
    void DenyPath(const std::wstring& path) { m_deniedPaths.insert(Lower(path)); }
    void DenyKey(const std::wstring& path) { m_deniedKeys.insert(Lower(path)); }

    std::vector<std::wstring> DaclWrites() const
    {
        std::vector<std::wstring> out;
        for (const auto& w : m_writes) {
            if (w.siWhat & DACL_SECURITY_INFORMATION)
                out.push_back(w.strName + L" " + w.strDacl);
        }
        return out;
    }
    std::vector<std::wstring> OwnerWrites() const
    {
        std::vector<std::wstring> out;
        for (const auto& w : m_writes) {
            if (w.siWhat & OWNER_SECURITY_INFORMATION)
                out.push_back(w.strName + L" " + w.strOwner);
        }
        return out;
    }

    bool OpenProcessToken(DWORD dwDesiredAccess, HANDLE* phToken) override
    {
        if (m_bTokenFails) {
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        return ZIRA::CSystemCalls::OpenProcessToken(dwDesiredAccess, phToken);
    }
    bool EnablePrivilege(HANDLE, const wchar_t*, TOKEN_PRIVILEGES* pPrevious) override
    {
        ++m_nPrivilegeEnables;
        if (pPrevious)
            *pPrevious = TOKEN_PRIVILEGES{};
        return !m_bPrivilegeFails;
    }
    void RestorePrivilege(HANDLE, const TOKEN_PRIVILEGES&) override {}
    // As on Windows, the token's user counts as well (Wine's call looks at the groups only).
    bool CheckTokenMembership(HANDLE hToken, PSID pSid, bool& bMember) override
    {
        if (!ZIRA::CSystemCalls::CheckTokenMembership(hToken, pSid, bMember))
            return false;
        bMember = bMember || SidText(pSid) == ProcessUserSid();
        return true;
    }

    DWORD GetNamedSecurity(const wchar_t* pszName, SE_OBJECT_TYPE, SECURITY_INFORMATION,
                           PSECURITY_DESCRIPTOR* ppDescriptor) override
    {
        *ppDescriptor = nullptr;
        std::wstring name = Lower(pszName);
        if (m_unreadable.count(name) && !OwnerWasSet(name))
            return ERROR_ACCESS_DENIED;
        auto it = m_descriptors.find(name);
        if (it == m_descriptors.end())
            return ERROR_FILE_NOT_FOUND;
        if (it->second == L"D:NO_ACCESS_CONTROL") {
            // Built by hand: the SDDL parser need not give a NULL DACL for it.
            *ppDescriptor = LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH);
            InitializeSecurityDescriptor(*ppDescriptor, SECURITY_DESCRIPTOR_REVISION);
            SetSecurityDescriptorDacl(*ppDescriptor, TRUE, nullptr, FALSE);
            return ERROR_SUCCESS;
        }
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(it->second.c_str(), SDDL_REVISION_1, ppDescriptor,
                                                                  nullptr))
            return GetLastError();
        return ERROR_SUCCESS;
    }

    DWORD SetNamedSecurity(const wchar_t* pszName, SE_OBJECT_TYPE, SECURITY_INFORMATION siWhat, PSID pOwner,
                           PACL pDacl) override
    {
        std::wstring name = Lower(pszName);
        Write write{pszName, siWhat, (siWhat & OWNER_SECURITY_INFORMATION) ? SidText(pOwner) : L"",
                    (siWhat & DACL_SECURITY_INFORMATION) ? DaclText(pDacl) : L""};
        if ((siWhat & DACL_SECURITY_INFORMATION) &&
            (m_readOnly.count(name) || (m_ownerNeededToWrite.count(name) && !OwnerWasSet(name)))) {
            m_writes.push_back({write.strName, siWhat | 0x80000000u, write.strOwner, write.strDacl});
            return ERROR_ACCESS_DENIED;
        }
        m_writes.push_back(write);
        return ERROR_SUCCESS;
    }

    DWORD RemoveFile(const wchar_t* pszPath) override
    {
        if (IsDenied(m_deniedPaths, pszPath, L""))
            return ERROR_ACCESS_DENIED;
        return ZIRA::CSystemCalls::RemoveFile(pszPath);
    }
    DWORD RemoveFolder(const wchar_t* pszPath) override
    {
        if (IsDenied(m_deniedPaths, pszPath, L""))
            return ERROR_ACCESS_DENIED;
        return ZIRA::CSystemCalls::RemoveFolder(pszPath);
    }
    DWORD DeleteAtRestart(const wchar_t* pszPath) override
    {
        if (m_dwScheduleError)
            return m_dwScheduleError;
        m_scheduled.push_back(pszPath);
        return ERROR_SUCCESS;
    }
    // The list of renames at restart lives in memory here.
    DWORD ReadPendingRenames(std::vector<std::wstring>& entries) override
    {
        entries = m_pendingRenames;
        return ERROR_SUCCESS;
    }
    DWORD WritePendingRenames(const std::vector<std::wstring>& entries) override
    {
        m_pendingRenames = entries;
        return ERROR_SUCCESS;
    }

    LONG OpenKey(CRegistryKey& key, HKEY hHive, const wchar_t* pszPath, REGSAM sam, bool bCreate,
                 DWORD dwOptions) override
    {
        m_keyOpens.push_back({hHive, pszPath, sam, bCreate});
        if (IsDenied(m_deniedKeys, pszPath, m_strKeyObjectPrefix)) {
            key.Close();
            return ERROR_ACCESS_DENIED;
        }
        return ZIRA::CSystemCalls::OpenKey(key, hHive, pszPath, sam, bCreate, dwOptions);
    }

    bool IsWow64() override { return m_bWow64; }

    // --- Overrides of the groups beyond the access repair ---

    DWORD GetTempFolder(std::wstring& strFolder) override
    {
        if (m_dwTempFolderError)
            return m_dwTempFolderError;
        if (!m_strTempFolder.empty()) {
            strFolder = m_strTempFolder;
            return ERROR_SUCCESS;
        }
        return ZIRA::CSystemCalls::GetTempFolder(strFolder);
    }

    DWORD CreateFolder(const wchar_t* pszPath, SECURITY_ATTRIBUTES* pSecurity) override
    {
        std::wstring strDacl;
        BOOL bPresent = FALSE, bDefaulted = FALSE;
        PACL pDacl = nullptr;
        if (pSecurity && pSecurity->lpSecurityDescriptor &&
            GetSecurityDescriptorDacl(pSecurity->lpSecurityDescriptor, &bPresent, &pDacl, &bDefaulted) && bPresent)
            strDacl = DaclText(pDacl);
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_vecFolderCreations.push_back({pszPath ? pszPath : L"", strDacl});
        }
        return ZIRA::CSystemCalls::CreateFolder(pszPath, pSecurity);
    }

    bool EnableProcessPrivilege(CPrivilege&, const wchar_t* pszPrivilege) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_vecProcessPrivileges.push_back(pszPrivilege ? pszPrivilege : L"");
        return pszPrivilege && !m_refusedPrivileges.count(pszPrivilege);
    }
    bool IsUserAdmin(bool* pbElevationNeeded) override
    {
        switch (m_eAdmin) {
        case eAdmin_Elevated:
        case eAdmin_Filtered:
            if (pbElevationNeeded)
                *pbElevationNeeded = m_eAdmin == eAdmin_Filtered;
            return true;
        case eAdmin_NotNT:
            return true;
        default:
            return false;
        }
    }
    bool IsUacEnabled() override { return m_bUacEnabled; }

    BOOL RestartWindows(UINT uFlags, DWORD dwReason) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_vecRestarts.push_back({uFlags, dwReason});
        return m_bRestartAccepted;
    }

    DWORD StartProcess(const wchar_t* pszCommandLine, DWORD dwCreationFlags, const wchar_t* pszFolder,
                       CScopedHandle& hProcess, DWORD* pdwProcessId) override
    {
        Record({L"", L"", pszCommandLine ? pszCommandLine : L"", dwCreationFlags, 0});
        if (m_fnBeforeStart)
            m_fnBeforeStart(pszCommandLine ? pszCommandLine : L"");
        ScriptedStart start;
        if (!NextScripted(start))
            return ZIRA::CSystemCalls::StartProcess(pszCommandLine, dwCreationFlags, pszFolder, hProcess, pdwProcessId);
        hProcess.Close();
        if (start.dwError)
            return start.dwError;
        if (pdwProcessId)
            *pdwProcessId = 0;
        return Simulate(start, hProcess);
    }
    DWORD ShellExecuteProcess(const wchar_t* pszVerb, const wchar_t* pszFile, const wchar_t* pszParameters,
                              const wchar_t* pszFolder, int nShow, ULONG ulMask, CScopedHandle& hProcess) override
    {
        Record({pszVerb ? pszVerb : L"", pszFile ? pszFile : L"", pszParameters ? pszParameters : L"", ulMask, nShow});
        ScriptedStart start;
        if (!NextScripted(start))
            return ZIRA::CSystemCalls::ShellExecuteProcess(pszVerb, pszFile, pszParameters, pszFolder, nShow, ulMask,
                                                           hProcess);
        hProcess.Close();
        if (start.dwError)
            return start.dwError;
        CScopedHandle hSimulated;
        DWORD dwError = Simulate(start, hSimulated);
        if (ulMask & SEE_MASK_NOCLOSEPROCESS)
            hProcess.Attach(hSimulated.Detach());
        return dwError;
    }
    // A real process answers for itself; a simulated one from its record.
    DWORD GetProcessExitCode(HANDLE hProcess, DWORD& dwExitCode) override
    {
        if (m_dwExitCodeError)
            return m_dwExitCodeError;
        DWORD dwError = ZIRA::CSystemCalls::GetProcessExitCode(hProcess, dwExitCode);
        if (dwError == ERROR_SUCCESS)
            return dwError;
        std::lock_guard<std::mutex> guard(m_lock);
        SimulatedProcess* pProcess = Find(hProcess);
        if (!pProcess)
            return dwError;
        dwExitCode = WaitForSingleObject(pProcess->hEnded.Get(), 0) == WAIT_OBJECT_0 ? pProcess->dwExitCode
                                                                                     : STILL_ACTIVE;
        return ERROR_SUCCESS;
    }
    DWORD GetProcessCreationTime(HANDLE hProcess, FILETIME& ftCreated) override
    {
        DWORD dwError = ZIRA::CSystemCalls::GetProcessCreationTime(hProcess, ftCreated);
        std::lock_guard<std::mutex> guard(m_lock);
        if (dwError == ERROR_SUCCESS) {
            auto it = m_mapCreationTimes.find(GetProcessId(hProcess));
            if (it != m_mapCreationTimes.end())
                ftCreated = it->second;
            return ERROR_SUCCESS;
        }
        SimulatedProcess* pProcess = Find(hProcess);
        if (!pProcess)
            return dwError;
        ftCreated = pProcess->ftCreated;
        return ERROR_SUCCESS;
    }

    DWORD GetPriorityClass(HANDLE) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_nGetClassCalls;
        if (m_dwGetClassError) {
            SetLastError(m_dwGetClassError);
            return 0;
        }
        return m_dwClass;
    }
    BOOL SetPriorityClass(HANDLE, DWORD dwClass) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_vecSetClass.push_back(dwClass);
        if (m_dwSetClassError) {
            SetLastError(m_dwSetClassError);
            return FALSE;
        }
        m_dwClass = m_dwStoredClassOverride ? m_dwStoredClassOverride : dwClass;
        return TRUE;
    }
    LONG SetInformationProcess(HANDLE, ULONG ulClass, void* pBuffer, ULONG cbBuffer) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const BYTE* pb = static_cast<const BYTE*>(pBuffer);
        m_mapInformationBuffers[ulClass].assign(pb, pb + cbBuffer);
        int& nCalls = m_mapInformationCalls[ulClass];
        ++nCalls;
        auto it = m_mapFailuresLeft.find(ulClass);
        if (it != m_mapFailuresLeft.end() && (it->second < 0 || nCalls <= it->second))
            return static_cast<LONG>(0xC0000002);  // STATUS_NOT_IMPLEMENTED
        return 0;
    }

    DWORD TickCount() override
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (!m_queTickCounts.empty()) {
                DWORD dwTicks = m_queTickCounts.front();
                m_queTickCounts.pop_front();
                return dwTicks;
            }
        }
        return ZIRA::CSystemCalls::TickCount();
    }
    DWORD WaitForObject(HANDLE hObject, DWORD dwTimeoutMs) override
    {
        if (!m_bVirtualWaits || dwTimeoutMs == INFINITE)
            return ZIRA::CSystemCalls::WaitForObject(hObject, dwTimeoutMs);
        int nWait;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            nWait = m_nWaits++;
            m_ullVirtualMs += dwTimeoutMs;
        }
        if (nWait == m_nGateAtWait) {
            // Held here until the test has signalled the object.
            SetEvent(m_hReachedGate.Get());
            return WaitForSingleObject(hObject, 60000);
        }
        return WaitForSingleObject(hObject, 0);
    }
    void Sleep(DWORD dwMs) override
    {
        if (!m_bVirtualWaits) {
            ZIRA::CSystemCalls::Sleep(dwMs);
            return;
        }
        std::lock_guard<std::mutex> guard(m_lock);
        m_ullVirtualMs += dwMs;
    }

    DWORD CreatePipeServer(const wchar_t* pszName, DWORD dwOpenFlags, DWORD dwMaxInstances, DWORD cbBuffer,
                           DWORD dwDefaultTimeoutMs, SECURITY_ATTRIBUTES* pSecurity, CScopedHandle& hPipe) override
    {
        std::wstring strDacl;
        BOOL bPresent = FALSE, bDefaulted = FALSE;
        PACL pDacl = nullptr;
        if (pSecurity && pSecurity->lpSecurityDescriptor &&
            GetSecurityDescriptorDacl(pSecurity->lpSecurityDescriptor, &bPresent, &pDacl, &bDefaulted) && bPresent)
            strDacl = DaclText(pDacl);
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_vecPipeServers.push_back({pszName ? pszName : L"", strDacl, dwOpenFlags});
            auto it = m_mapPipeCreateErrors.find(Lower(pszName ? pszName : L""));
            if (it != m_mapPipeCreateErrors.end()) {
                hPipe.Close();
                return it->second;
            }
        }
        return ZIRA::CSystemCalls::CreatePipeServer(pszName, dwOpenFlags, dwMaxInstances, cbBuffer, dwDefaultTimeoutMs,
                                                    pSecurity, hPipe);
    }
    DWORD OpenPipeClient(const wchar_t* pszName, CScopedHandle& hPipe) override
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_vecPipeOpens.push_back(pszName ? pszName : L"");
            auto it = m_mapPipeOpenErrors.find(Lower(pszName ? pszName : L""));
            if (it != m_mapPipeOpenErrors.end()) {
                hPipe.Close();
                return it->second;
            }
        }
        return ZIRA::CSystemCalls::OpenPipeClient(pszName, hPipe);
    }

    // The key paths opened, in order.
    std::vector<std::wstring> KeyPaths() const
    {
        std::vector<std::wstring> out;
        for (const auto& open : m_keyOpens)
            out.push_back(open.strPath);
        return out;
    }

private:
    bool OwnerWasSet(const std::wstring& lowerName) const
    {
        return std::any_of(m_writes.begin(), m_writes.end(), [&](const Write& w) {
            return (w.siWhat & OWNER_SECURITY_INFORMATION) && !(w.siWhat & 0x80000000u) && Lower(w.strName) == lowerName;
        });
    }
    bool DaclWasWritten(const std::wstring& lowerName) const
    {
        return std::any_of(m_writes.begin(), m_writes.end(), [&](const Write& w) {
            return (w.siWhat & DACL_SECURITY_INFORMATION) && !(w.siWhat & 0x80000000u) &&
                   (!m_bOnlyResetUnlocks || (w.siWhat & UNPROTECTED_DACL_SECURITY_INFORMATION)) &&
                   Lower(w.strName) == lowerName;
        });
    }
    bool IsDenied(const std::set<std::wstring>& denied, const wchar_t* pszPath, const std::wstring& prefix) const
    {
        std::wstring path = Lower(pszPath ? pszPath : L"");
        return denied.count(path) && !DaclWasWritten(Lower(prefix) + path);
    }

    struct ScriptedStart
    {
        DWORD dwError;
        DWORD dwExitCode;
        bool bRunning;
        FILETIME ftCreated;
    };
    // A started process that is no process: an event, set when it has ended. The handle given
    // out is a duplicate that the caller closes; the record keeps its value to know it again.
    struct SimulatedProcess
    {
        CScopedHandle hEnded;
        HANDLE hGiven = nullptr;
        DWORD dwExitCode = 0;
        FILETIME ftCreated = {};
    };

    void Record(const Launch& launch)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_vecLaunches.push_back(launch);
    }
    bool NextScripted(ScriptedStart& start)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_queStarts.empty())
            return false;
        start = m_queStarts.front();
        m_queStarts.pop_front();
        return true;
    }
    DWORD Simulate(const ScriptedStart& start, CScopedHandle& hProcess)
    {
        auto spProcess = std::make_unique<SimulatedProcess>();
        spProcess->hEnded.Attach(CreateEventW(nullptr, TRUE, start.bRunning ? FALSE : TRUE, nullptr));
        if (!spProcess->hEnded.IsHandle() ||
            !DuplicateHandle(GetCurrentProcess(), spProcess->hEnded.Get(), GetCurrentProcess(), hProcess.Receive(), 0,
                             FALSE, DUPLICATE_SAME_ACCESS))
            return GetLastError();
        spProcess->hGiven = hProcess.Get();
        spProcess->dwExitCode = start.bRunning ? STILL_ACTIVE : start.dwExitCode;
        spProcess->ftCreated = start.ftCreated;
        if (spProcess->ftCreated.dwLowDateTime == 0 && spProcess->ftCreated.dwHighDateTime == 0)
            GetSystemTimeAsFileTime(&spProcess->ftCreated);
        std::lock_guard<std::mutex> guard(m_lock);
        m_vecProcesses.push_back(std::move(spProcess));
        return ERROR_SUCCESS;
    }
    // The latest simulated process given out under this handle value.
    SimulatedProcess* Find(HANDLE hProcess)
    {
        for (auto it = m_vecProcesses.rbegin(); it != m_vecProcesses.rend(); ++it) {
            if ((*it)->hGiven == hProcess)
                return it->get();
        }
        return nullptr;
    }

    ZIRA::ISystemCalls* m_pPrevious = nullptr;
    std::mutex m_lock;
    std::deque<ScriptedStart> m_queStarts;
    std::vector<std::unique_ptr<SimulatedProcess>> m_vecProcesses;
    std::map<ULONG, int> m_mapInformationCalls;
    std::map<ULONG, int> m_mapFailuresLeft;
    std::map<ULONG, std::vector<BYTE>> m_mapInformationBuffers;
    int m_nWaits = 0;
    int m_nGateAtWait = -1;
    ULONGLONG m_ullVirtualMs = 0;
    CScopedHandle m_hReachedGate;
};

}  // namespace ziratest
