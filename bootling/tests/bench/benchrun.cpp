// Starts a program a number of times, one after the other, and prints for each start the
// wall-clock time from CreateProcess to the end of the process and the process's peak working
// set and peak private bytes, then the median time. Started inside one Wine session, the
// measurement leaves out the cost of starting Wine itself.
//   benchrun.exe [--tree] RUNS COMMAND_LINE
// With --tree the time runs until every process the program started (and theirs) has ended too:
// the program is started suspended inside a job object of its own, and the run ends when the
// job holds no process. An uninstaller that hands its work to a copy of itself in the temporary
// folder and ends at once is timed that way up to the end of its real work. The peaks are still
// those of the program started.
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

#include "kqScopedHandle.h"

namespace {

// Waits until the job holds no process any more.
void WaitForEmptyJob(HANDLE hJob)
{
    for (;;) {
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info = {};
        if (!QueryInformationJobObject(hJob, JobObjectBasicAccountingInformation, &info, sizeof(info), nullptr)) {
            fwprintf(stderr, L"benchrun: cannot query the job (%lu)\n", GetLastError());
            return;
        }
        if (info.ActiveProcesses == 0)
            return;
        Sleep(2);
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    const bool bTree = argc > 1 && wcscmp(argv[1], L"--tree") == 0;
    if (bTree) {
        --argc;
        ++argv;
    }
    if (argc != 3) {
        fwprintf(stderr, L"usage: benchrun.exe [--tree] RUNS COMMAND_LINE\n");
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
        HANDLE hJob = nullptr;
        if (bTree) {
            hJob = CreateJobObjectW(nullptr, nullptr);
            if (!hJob) {
                fwprintf(stderr, L"benchrun: cannot create a job (%lu)\n", GetLastError());
                return 1;
            }
        }
        const CScopedHandle job(hJob);
        QueryPerformanceCounter(&start);
        if (!CreateProcessW(nullptr, &strLine[0], nullptr, nullptr, FALSE, bTree ? CREATE_SUSPENDED : 0, nullptr,
                            nullptr, &si, &pi)) {
            fwprintf(stderr, L"benchrun: cannot start %ls (%lu)\n", argv[2], GetLastError());
            return 1;
        }
        const CScopedHandle process(pi.hProcess);
        const CScopedHandle thread(pi.hThread);
        if (bTree) {
            if (!AssignProcessToJobObject(hJob, pi.hProcess)) {
                fwprintf(stderr, L"benchrun: cannot put %ls into a job (%lu)\n", argv[2], GetLastError());
                TerminateProcess(pi.hProcess, 1);
                return 1;
            }
            ResumeThread(pi.hThread);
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
        PROCESS_MEMORY_COUNTERS last = {};
        last.cb = sizeof(last);
        if (GetProcessMemoryInfo(pi.hProcess, &last, sizeof(last))) {
            counters.PeakWorkingSetSize = std::max(counters.PeakWorkingSetSize, last.PeakWorkingSetSize);
            counters.PeakPagefileUsage = std::max(counters.PeakPagefileUsage, last.PeakPagefileUsage);
        }
        if (bTree)
            WaitForEmptyJob(hJob);
        QueryPerformanceCounter(&end);
        DWORD dwExitCode = 0;
        GetExitCodeProcess(pi.hProcess, &dwExitCode);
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
