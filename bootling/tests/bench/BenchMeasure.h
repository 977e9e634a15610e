// What the benchmark programs share: their trace functions (warnings and errors to standard
// error, information dropped), a child process run with its wall time, exit code and peak
// memory, and the median of a series. Include it in the one source of a benchmark program: it
// defines the program's trace functions.
#pragma once
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "kqScopedHandle.h"
#include "kqTrace.h"

namespace {

void Trace(const wchar_t* pszLevel, const wchar_t* pszFormat, va_list args)
{
    fwprintf(stderr, L"%ls : ", pszLevel);
    vfwprintf(stderr, pszFormat, args);
    fwprintf(stderr, L"\n");
}

}  // namespace

void TraceInformation(const wchar_t*, ...) {}
void TraceWarning(const wchar_t* pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    Trace(L"Warning", pszFormat, args);
    va_end(args);
}
void TraceError(const wchar_t* pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    Trace(L"Error", pszFormat, args);
    va_end(args);
}

namespace {

struct Measure
{
    double dSeconds = 0;
    SIZE_T cbPeakWorkingSet = 0;
    SIZE_T cbPeakPagefile = 0;
    DWORD dwExitCode = 0;
};

bool RunMeasured(const std::wstring& strCommand, const std::wstring& strDir, Measure& measure)
{
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    std::wstring strLine = strCommand;
    LARGE_INTEGER liStart, liEnd, liFrequency;
    QueryPerformanceFrequency(&liFrequency);
    QueryPerformanceCounter(&liStart);
    if (!CreateProcessW(nullptr, &strLine[0], nullptr, nullptr, FALSE, 0, nullptr, strDir.c_str(), &si, &pi))
    {
        fwprintf(stderr, L"cannot start %ls (%lu)\n", strCommand.c_str(), GetLastError());
        return false;
    }
    const CScopedHandle process(pi.hProcess);
    const CScopedHandle thread(pi.hThread);
    // The peaks are read while the process lives: once it has ended, some systems report zeros.
    PROCESS_MEMORY_COUNTERS counters = {};
    for (;;)
    {
        bool bEnded = WaitForSingleObject(pi.hProcess, 20) == WAIT_OBJECT_0;
        if (bEnded)
            QueryPerformanceCounter(&liEnd);
        PROCESS_MEMORY_COUNTERS now = {};
        now.cb = sizeof(now);
        if (GetProcessMemoryInfo(pi.hProcess, &now, sizeof(now)))
        {
            counters.PeakWorkingSetSize = std::max(counters.PeakWorkingSetSize, now.PeakWorkingSetSize);
            counters.PeakPagefileUsage = std::max(counters.PeakPagefileUsage, now.PeakPagefileUsage);
        }
        if (bEnded)
            break;
    }
    GetExitCodeProcess(pi.hProcess, &measure.dwExitCode);
    measure.dSeconds = static_cast<double>(liEnd.QuadPart - liStart.QuadPart) / static_cast<double>(liFrequency.QuadPart);
    measure.cbPeakWorkingSet = counters.PeakWorkingSetSize;
    measure.cbPeakPagefile = counters.PeakPagefileUsage;
    return true;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace
