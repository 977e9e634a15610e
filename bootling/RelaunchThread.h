// The thread of the elevated relaunch: it starts the program again through the shell verb
// "runas" and waits for the elevated copy without a time limit, so that the first process stays
// alive for the whole elevated install and can end with the copy's exit code.
//
// Contract: one Launch per object. Launch stores the parameters, runs the thread and waits for
// it; its result is the shell's answer (the copy was started). The copy's end is then known
// from HasExitCode and GetExitCode: a copy whose end or exit code could not be learned has no
// exit code, and the caller must not take it for a success.
//
// Threading: Launch is called on the main thread, which waits for the relaunch thread; the
// fields are written by the relaunch thread and read by the main thread only after it ended.
#pragma once
#include <windows.h>

#include <string>

#include "InstallManager.h"
#include "kqThread.h"

class CInstallManager::CRelaunchThread : public CThread
{
public:
    // The program to start elevated (the bootstrapper's own long path).
    explicit CRelaunchThread(const std::wstring& strFile);
    ~CRelaunchThread() override;

    // Starts the file elevated with the parameters and waits until the copy has ended: true
    // when the shell started it. False when the thread could not be created (logged here) or
    // the shell refused (logged by Run; GetSystemError tells why).
    bool Launch(const wchar_t* pszParameters);

    // The system error of the shell's refusal (ERROR_CANCELLED: the user declined the
    // elevation prompt); 0 after a start.
    DWORD GetSystemError() const { return m_dwSystemError; }
    // The copy ended and its exit code was read.
    bool HasExitCode() const { return m_bExitCodeKnown; }
    DWORD GetExitCode() const { return m_dwExitCode; }

protected:
    DWORD Run() override;

private:
    std::wstring m_strFile;
    std::wstring m_strParameters;
    bool m_bLaunched = false;
    DWORD m_dwSystemError = 0;
    bool m_bExitCodeKnown = false;
    DWORD m_dwExitCode = 0;
};
