/*
 * Runs programs for tests. RunProcess builds an optional environment block and inheritable output
 * files, then starts the command line, retrying transient start errors. It then waits with a
 * timeout, terminates the program on expiry and reports everything in a ProcessResult.
 * CStartedProcess holds one background program's process handle and ends it with the scope if it
 * still runs. ProcessesNamed and EndProcesses find and kill processes by executable name, and
 * QuoteArgument builds command lines that standard argument splitting parses back unchanged.
 */
#include "kqTestProcess.h"

#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <vector>

namespace kqtest {

namespace {

struct CHandle
{
    HANDLE h = nullptr;
    // Both null and INVALID_HANDLE_VALUE mean no handle, because CreateFileW reports failure with
    // the latter and unset members stay null.
    ~CHandle()
    {
        if (h && h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
};

// The name part of a "NAME=value" entry, with its '='.
std::wstring NamePart(const std::wstring& entry)
{
    // Starting at index 1 skips a leading '=', so "=C:=C:\\x" gives "=C:=" and "PATH=x" gives
    // "PATH="; keeping the '=' stops "PATH" from matching "PATHEXT". An entry without '=' is
    // returned whole.
    const size_t equals = entry.find(L'=', 1);  // Windows keeps hidden "=C:=..." entries
    return equals == std::wstring::npos ? entry : entry.substr(0, equals + 1);
}

// The test's environment with the entries replaced or added, as a CREATE_UNICODE_ENVIRONMENT block.
std::vector<wchar_t> EnvironmentBlock(const std::vector<std::wstring>& entries)
{
    std::vector<wchar_t> block;
    wchar_t* own = GetEnvironmentStringsW();
    // The block is a run of null-terminated strings ended by an empty one, so the loop stops at
    // the first empty string.
    for (const wchar_t* p = own; p && *p; p += wcslen(p) + 1) {
        const std::wstring name = NamePart(p);
        bool replaced = false;
        for (const std::wstring& entry : entries)
            replaced = replaced || CompareStringOrdinal(name.c_str(), -1, NamePart(entry).c_str(), -1, TRUE) == CSTR_EQUAL;
        if (!replaced)
            block.insert(block.end(), p, p + wcslen(p) + 1);
    }
    if (own)
        FreeEnvironmentStringsW(own);
    // The given entries follow the kept ones in the order given; the final extra null ends the
    // block.
    for (const std::wstring& entry : entries) {
        block.insert(block.end(), entry.begin(), entry.end());
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    return block;
}

HANDLE CreateInheritable(const std::wstring& path)
{
    // bInheritHandle TRUE lets the child receive the handle when CreateProcessW inherits handles;
    // FILE_SHARE_READ lets the test read the file while the child writes it.
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
}

// Under Wine, CreateProcess returns only once the new process has initialised, and on a
// loaded machine a start now and then fails there for no reason of the program's (seen once
// in hundreds of runs, on a machine other than this one). Such a start is tried again. Errors
// that describe the file or the command line fail at once.
const int kStartAttempts = 3;
// ERROR_ELEVATION_REQUIRED, which MinGW's headers lack.
const DWORD kElevationRequired = 740;

bool IsPassingStartError(DWORD dwError)
{
    // False for errors caused by the file or the command line, which a retry cannot change; every
    // other error counts as transient.
    switch (dwError) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH:
    case kElevationRequired:
    case ERROR_INVALID_PARAMETER:
    case ERROR_DIRECTORY:
        return false;
    default:
        return true;
    }
}

}  // namespace

ProcessResult RunProcess(const std::wstring& commandLine, const ProcessOptions& options)
{
    ProcessResult result;
    // CreateProcessW may write into its command-line argument, so it gets a modifiable copy.
    std::vector<wchar_t> mutableLine(commandLine.begin(), commandLine.end());
    mutableLine.push_back(L'\0');
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    CHandle out;
    CHandle err;
    const bool redirect = !options.stdOutFile.empty() || !options.stdErrFile.empty();
    if (redirect) {
        if (!options.stdOutFile.empty())
            out.h = CreateInheritable(options.stdOutFile);
        if (!options.stdErrFile.empty())
            err.h = CreateInheritable(options.stdErrFile);
        // If either file fails to open, the run ends with bStarted false and the open's error in
        // dwStartError.
        if (out.h == INVALID_HANDLE_VALUE || err.h == INVALID_HANDLE_VALUE) {
            result.dwStartError = GetLastError();
            return result;
        }
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        // A stream with no file keeps the test's own handle, because STARTF_USESTDHANDLES replaces
        // all three.
        si.hStdOutput = out.h ? out.h : GetStdHandle(STD_OUTPUT_HANDLE);
        si.hStdError = err.h ? err.h : GetStdHandle(STD_ERROR_HANDLE);
    }
    std::vector<wchar_t> environment;
    if (!options.environment.empty())
        environment = EnvironmentBlock(options.environment);
    PROCESS_INFORMATION pi = {};
    for (int attempt = 1;; ++attempt) {
        // Handles are inherited only when redirecting; an empty environment vector passes null, so
        // the child inherits the test's environment.
        if (CreateProcessW(nullptr, mutableLine.data(), nullptr, nullptr, redirect ? TRUE : FALSE,
                           environment.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT,
                           environment.empty() ? nullptr : environment.data(),
                           options.workingDir.empty() ? nullptr : options.workingDir.c_str(), &si, &pi))
            break;
        result.dwStartError = GetLastError();
        fwprintf(stderr, L"RunProcess: attempt %d to start %ls failed with error %lu\n", attempt, mutableLine.data(),
                 result.dwStartError);
        // With three attempts and a 500 ms pause between them, transient errors cost about a
        // second before the last error is returned.
        if (attempt == kStartAttempts || !IsPassingStartError(result.dwStartError))
            return result;
        Sleep(500);
    }
    // Cleared so that a start that succeeded after failed attempts reports no error.
    result.dwStartError = 0;
    CHandle process{pi.hProcess};
    CHandle thread{pi.hThread};
    result.bStarted = true;
    if (WaitForSingleObject(pi.hProcess, options.timeoutMs) != WAIT_OBJECT_0) {
        result.bTimedOut = true;
        // 0xDEAD marks a terminated program; the following wait of up to ten seconds lets
        // termination finish before the exit code is read.
        TerminateProcess(pi.hProcess, 0xDEAD);
        WaitForSingleObject(pi.hProcess, 10000);
    }
    GetExitCodeProcess(pi.hProcess, &result.dwExitCode);
    return result;
}

ProcessResult RunProcess(const std::wstring& commandLine, DWORD timeoutMs, const std::wstring& workingDir)
{
    ProcessOptions options;
    options.timeoutMs = timeoutMs;
    options.workingDir = workingDir;
    return RunProcess(commandLine, options);
}

std::vector<DWORD> ProcessesNamed(const std::wstring& strName)
{
    std::vector<DWORD> ids;
    HANDLE hSnapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (hSnapshot == INVALID_HANDLE_VALUE)
        return ids;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL bMore = Process32FirstW(hSnapshot, &entry); bMore; bMore = Process32NextW(hSnapshot, &entry)) {
        // Only the executable's file name is compared, ignoring case, so same-named programs from
        // different folders all match.
        if (_wcsicmp(entry.szExeFile, strName.c_str()) == 0)
            ids.push_back(entry.th32ProcessID);
    }
    CloseHandle(hSnapshot);
    return ids;
}

void EndProcesses(const std::vector<DWORD>& ids)
{
    for (DWORD dwId : ids) {
        // A process that cannot be opened, such as one already gone, is skipped.
        HANDLE hProcess = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, dwId);
        if (hProcess) {
            TerminateProcess(hProcess, 1);
            WaitForSingleObject(hProcess, 10000);
            CloseHandle(hProcess);
        }
    }
}

std::wstring ExeFolder()
{
    wchar_t path[MAX_PATH * 4];
    DWORD len = GetModuleFileNameW(nullptr, path, ARRAYSIZE(path));
    std::wstring folder(path, len);
    // Either separator is accepted, and the folder keeps its separator; a path with none gives an
    // empty string.
    size_t slash = folder.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : folder.substr(0, slash + 1);
}

std::wstring QuoteArgument(const std::wstring& arg)
{
    // An argument without space, tab or quote is returned as is, even with backslashes, which stay
    // literal unless they precede a quote; an empty argument becomes "".
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos)
        return arg;
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and one more escapes the quote: the text a\"b
        // becomes "a\\\"b".
        if (c == L'"')
            out.append(backslashes * 2 + 1, L'\\');
        else
            out.append(backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

bool CStartedProcess::Start(const std::wstring& commandLine)
{
    std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
    line.push_back(L'\0');
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    // An object that already holds a process refuses a second start.
    if (m_hProcess || !CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return false;
    // Only the process handle is needed for waiting and ending, so the thread handle is closed at
    // once.
    CloseHandle(pi.hThread);
    m_hProcess = pi.hProcess;
    return true;
}

DWORD CStartedProcess::Wait(DWORD timeoutMs)
{
    // STILL_ACTIVE is also the result when nothing was started.
    DWORD code = STILL_ACTIVE;
    if (m_hProcess && WaitForSingleObject(m_hProcess, timeoutMs) == WAIT_OBJECT_0)
        GetExitCodeProcess(m_hProcess, &code);
    return code;
}

bool CStartedProcess::Running()
{
    // A zero-time wait times out only while the process still runs.
    return m_hProcess && WaitForSingleObject(m_hProcess, 0) == WAIT_TIMEOUT;
}

CStartedProcess::~CStartedProcess()
{
    if (!m_hProcess)
        return;
    if (Running()) {
        // Exit code 1 and a ten-second wait, as in EndProcesses, before the handle is closed.
        TerminateProcess(m_hProcess, 1);
        WaitForSingleObject(m_hProcess, 10000);
    }
    CloseHandle(m_hProcess);
}

}  // namespace kqtest
