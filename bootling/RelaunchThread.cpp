/*
 * Runs the elevated relaunch on a second thread. Launch copies the parameters, starts the thread
 * and blocks until Run ends, so the fields Run writes are read only after it has finished. Run
 * asks the shell for the "runas" verb and records the shell's error. It then waits for the copy
 * and reads its exit code, and any failure on that path leaves the exit code unknown.
 */
#include "RelaunchThread.h"

#include <new>

#include "ZIRA_Result.h"
#include "ZIRA_SystemCalls.h"
#include "kqScopedHandle.h"
#include "kqTrace.h"

namespace {

// The lines of this source.
constexpr wchar_t kLaunchFailedToCreateThread[] =
    L"CInstallManager::CRelaunchThread::Launch(3053) : failed to create thread";
constexpr wchar_t kRunShellExecuteExFailed[] =
    L"CInstallManager::CRelaunchThread::Run(3105) : ShellExecuteEx failed: %lu";
constexpr wchar_t kRunTheElevatedCopyS[] =
    L"CInstallManager::CRelaunchThread::Run(3097) : the elevated copy's exit code cannot be read: the shell gave no process handle";
constexpr wchar_t kRunTheElevatedCopyS2[] =
    L"CInstallManager::CRelaunchThread::Run(3099) : the elevated copy's exit code cannot be read: the wait for it ended with %lu (%lu)";
constexpr wchar_t kRunTheElevatedCopyS3[] =
    L"CInstallManager::CRelaunchThread::Run(3101) : the elevated copy's exit code cannot be read: %lu";
constexpr wchar_t kRunAdminLaunchReturnCode[] =
    L"CInstallManager::CRelaunchThread::Run(3095) : Admin launch return code: %lu";

// ShellExecuteEx: keep the process handle, no error UI of the shell, start synchronously.
const ULONG kRunAsMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;

}  // namespace

CInstallManager::CRelaunchThread::CRelaunchThread(const std::wstring& strFile) : m_strFile(strFile) {}

CInstallManager::CRelaunchThread::~CRelaunchThread()
{
    // Run uses the members: the thread ends before they do.
    if (IsRunning())
        Wait(INFINITE);
}

bool CInstallManager::CRelaunchThread::Launch(const wchar_t* pszParameters)
{
    if (!ZIRA::GuardAllocation([&] {
            // A null parameter string becomes empty. Run reads this member copy, not the caller's
            // buffer.
            m_strParameters = pszParameters ? pszParameters : L"";
            return true;
        }))
        return false;
    if (!Create(nullptr, 0, 0)) {
        TraceError(kLaunchFailedToCreateThread);
        return false;
    }
    // Launch returns only after Run has ended, so m_bLaunched and the exit code fields are final
    // when the caller reads them.
    Wait(INFINITE);
    return m_bLaunched;
}

DWORD CInstallManager::CRelaunchThread::Run()
{
    ZIRA::ISystemCalls& calls = ZIRA::SystemCalls();
    CScopedHandle hProcess;
    m_dwSystemError = calls.ShellExecuteProcess(L"runas", m_strFile.c_str(), m_strParameters.c_str(), nullptr,
                                                SW_SHOW, kRunAsMask, hProcess);
    if (m_dwSystemError != ERROR_SUCCESS) {
        TraceError(kRunShellExecuteExFailed, m_dwSystemError);
        // The outcome travels through the fields, not the return value: m_bLaunched stays false
        // and GetSystemError holds the shell's error, such as ERROR_CANCELLED.
        return 0;
    }
    // This is set before the exit code is known: from here on Launch returns true even if the
    // later steps fail.
    m_bLaunched = true;

    // The caller passes the copy's exit code on as its own: a code it cannot learn must not
    // turn into a success.
    if (!hProcess.IsHandle()) {
        TraceError(kRunTheElevatedCopyS);
        return 0;
    }
    const DWORD dwWait = calls.WaitForObject(hProcess.Get(), INFINITE);
    if (dwWait != WAIT_OBJECT_0) {
        TraceError(kRunTheElevatedCopyS2,
                   dwWait, GetLastError());
        return 0;
    }
    DWORD dwExitCode = 0;
    const DWORD dwError = calls.GetProcessExitCode(hProcess.Get(), dwExitCode);
    if (dwError != ERROR_SUCCESS) {
        TraceError(kRunTheElevatedCopyS3,
                   dwError);
        return 0;
    }
    // Only this path sets m_bExitCodeKnown. Every earlier return leaves HasExitCode false, so
    // AdminRelaunch returns E_FAIL rather than a code of 0.
    m_dwExitCode = dwExitCode;
    m_bExitCodeKnown = true;
    TraceError(kRunAdminLaunchReturnCode, dwExitCode);
    return 0;
}
