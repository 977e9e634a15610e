// Starts a program a number of times, one after the other, and prints for each start the
// wall-clock time from CreateProcess to the end of the process and the process's peak working
// set and peak private bytes, then the median time. Started inside one Wine session, the
// measurement leaves out the cost of starting Wine itself.
//   benchrun.exe RUNS COMMAND_LINE
// Output: one line "run N: T ms, peak working set W KB, peak private P KB, exit 0xXXXXXXXX"
// per start, then "median: T ms, peak working set W KB, peak private P KB, fastest F ms" (the
// highest peaks). Memory is sampled every 2 ms while the program runs.
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

int wmain(int argc, wchar_t** argv)
{
    if (argc != 3) {
        fwprintf(stderr, L"usage: benchrun.exe RUNS COMMAND_LINE\n");
        return 2;
    }
    const int nRuns = _wtoi(argv[1]);
    std::vector<double> times;
    SIZE_T cbPeakWorkingSet = 0;
    SIZE_T cbPeakPrivate = 0;
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    for (int nRun = 1; nRun <= nRuns; ++nRun) {
        std::wstring strLine = argv[2];
        STARTUPINFOW si = {};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi = {};
        LARGE_INTEGER start;
        LARGE_INTEGER end;
        QueryPerformanceCounter(&start);
        if (!CreateProcessW(nullptr, &strLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
            fwprintf(stderr, L"benchrun: cannot start %ls (%lu)\n", argv[2], GetLastError());
            return 1;
        }
        // Wine forgets a process's counters once it has ended: they are sampled while it runs.
        PROCESS_MEMORY_COUNTERS counters = {};
        counters.cb = sizeof(counters);
        while (WaitForSingleObject(pi.hProcess, 2) == WAIT_TIMEOUT) {
            PROCESS_MEMORY_COUNTERS now = {};
            now.cb = sizeof(now);
            if (GetProcessMemoryInfo(pi.hProcess, &now, sizeof(now))) {
                counters.PeakWorkingSetSize = std::max(counters.PeakWorkingSetSize, now.PeakWorkingSetSize);
                counters.PeakPagefileUsage = std::max(counters.PeakPagefileUsage, now.PeakPagefileUsage);
            }
        }
        QueryPerformanceCounter(&end);
        PROCESS_MEMORY_COUNTERS last = {};
        last.cb = sizeof(last);
        if (GetProcessMemoryInfo(pi.hProcess, &last, sizeof(last))) {
            counters.PeakWorkingSetSize = std::max(counters.PeakWorkingSetSize, last.PeakWorkingSetSize);
            counters.PeakPagefileUsage = std::max(counters.PeakPagefileUsage, last.PeakPagefileUsage);
        }
        DWORD dwExitCode = 0;
        GetExitCodeProcess(pi.hProcess, &dwExitCode);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        const double dMs = 1000.0 * static_cast<double>(end.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart);
        times.push_back(dMs);
        cbPeakWorkingSet = std::max(cbPeakWorkingSet, counters.PeakWorkingSetSize);
        cbPeakPrivate = std::max(cbPeakPrivate, counters.PeakPagefileUsage);
        wprintf(L"run %d: %.1f ms, peak working set %lu KB, peak private %lu KB, exit 0x%08lX\n", nRun, dMs,
                static_cast<unsigned long>(counters.PeakWorkingSetSize / 1024),
                static_cast<unsigned long>(counters.PeakPagefileUsage / 1024), dwExitCode);
    }
    if (times.empty())
        return 2;
    std::sort(times.begin(), times.end());
    // On a busy machine the fastest start shows best what the program itself costs.
    wprintf(L"median: %.1f ms, peak working set %lu KB, peak private %lu KB, fastest %.1f ms\n", times[times.size() / 2],
            static_cast<unsigned long>(cbPeakWorkingSet / 1024), static_cast<unsigned long>(cbPeakPrivate / 1024),
            times.front());
    return 0;
}
