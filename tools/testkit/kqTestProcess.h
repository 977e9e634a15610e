// Starting programs from tests and reading their full 32-bit exit code.
#pragma once
#include <windows.h>
#include <string>
#include <vector>

namespace kqtest {

struct ProcessResult
{
    bool bStarted = false;
    bool bTimedOut = false;
    DWORD dwStartError = 0;
    DWORD dwExitCode = 0;
};

struct ProcessOptions
{
    DWORD timeoutMs = 120000;
    // Empty: the test's own current folder.
    std::wstring workingDir;
    // "NAME=value" entries that replace (or add to) the test's own environment for the program;
    // empty: the program gets the test's environment unchanged.
    std::vector<std::wstring> environment;
    // Files the program's standard output and standard error are written to (created or
    // replaced); empty: the program shares the test's own.
    std::wstring stdOutFile;
    std::wstring stdErrFile;
};

// Runs a command line, waits up to the timeout and returns the exit code. A program still
// running at the timeout is terminated and reported as timed out.
ProcessResult RunProcess(const std::wstring& commandLine, const ProcessOptions& options);
ProcessResult RunProcess(const std::wstring& commandLine, DWORD timeoutMs = 120000,
                         const std::wstring& workingDir = std::wstring());

// The processes whose program file has the name ("Setup.exe", any case), by id.
std::vector<DWORD> ProcessesNamed(const std::wstring& strName);

// Ends the processes, as a killed program ends, and waits (ten seconds each at most) until
// they have.
void EndProcesses(const std::vector<DWORD>& ids);

// Folder of the running executable, with a trailing backslash. Every program and test of the
// build lies in this folder.
std::wstring ExeFolder();

// Quotes one argument for a command line so that CommandLineToArgvW gives it back unchanged.
std::wstring QuoteArgument(const std::wstring& arg);

// A program started for the test that runs beside it (a stand-in window, a second instance);
// ended with the scope when it still runs.
class CStartedProcess
{
public:
    CStartedProcess() = default;
    ~CStartedProcess();
    CStartedProcess(const CStartedProcess&) = delete;
    CStartedProcess& operator=(const CStartedProcess&) = delete;

    // False (the system error set) when it could not be started.
    bool Start(const std::wstring& commandLine);
    // The exit code, or STILL_ACTIVE when the program did not end within the time.
    DWORD Wait(DWORD timeoutMs);
    bool Running();

private:
    HANDLE m_hProcess = nullptr;
};

}  // namespace kqtest
