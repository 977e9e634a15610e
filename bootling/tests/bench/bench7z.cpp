// Benchmark: the 7z adapter against 7-Zip's own C reference extractor (7zdec) on the same
// archive, each in a process of its own, alternating; prints the times, the median ratio
// ours/reference and the peak memory of each. Not a test: bench7z.sh makes the archive and
// runs it by hand.
//   bench7z run <package> <offset> <length> <archive.7z> <workdir> <runs>
//   bench7z extract <package> <offset> <length> <outdir>      (one extraction, exit code = result)
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "BenchMeasure.h"
#include "UnpackerArchive.h"
#include "kqFile.h"
#include "kqFileStream.h"
#include "kqScopedHandle.h"
#include "kqTestFiles.h"
#include "kqTestProcess.h"
#include "kqTrace.h"
#include "kqWindowStream.h"

namespace {

// Opens the package read-only and wraps the byte range from offset to offset plus length in a
// window stream, so the archive reader sees only the embedded archive, then extracts it into
// pszOut. It returns the first failing HRESULT, which wmain passes on as the process exit code.
HRESULT ExtractOurs(const wchar_t* pszPackage, ULONGLONG ullOffset, ULONGLONG ullLength, const wchar_t* pszOut)
{
    CSmartPtr<IByteStream> spFile;
    CFileStreamImpl* pFile = CreateFileStreamImpl();
    if (!pFile)
        return E_OUTOFMEMORY;
    // Attach hands the new stream's reference to the smart pointer, so every early return below
    // releases it.
    spFile.Attach(pFile);
    if (!pFile->GetFile().Open(pszPackage, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0))
        return HRESULT_FROM_WIN32(pFile->GetFile().GetLastError());
    CSmartPtr<IByteStream> spWindow;
    spWindow.Attach(CWindowStream::CreateOnStream(spFile.Get(), ullOffset, ullLength));
    if (!spWindow)
        return E_OUTOFMEMORY;
    CUnpackerArchive archive;
    // The two strings are the trace formats for an Initialize failure and an Open failure.
    HRESULT hr = archive.InitializeAndOpen(spWindow.Get(), L"archive.Initialize failed: 0x%08x", L"archive.Open failed: 0x%08x");
    if (SUCCEEDED(hr))
        hr = archive->ExtractArchive(pszOut);
    return hr;
}

// The two files hold the same bytes.
bool SameFiles(const std::wstring& strA, const std::wstring& strB)
{
    CFile fileA;
    CFile fileB;
    ULONGLONG ullSizeA = 0;
    ULONGLONG ullSizeB = 0;
    if (!fileA.Open(strA.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0) ||
        !fileB.Open(strB.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0) ||
        !fileA.GetSize(&ullSizeA) || !fileB.GetSize(&ullSizeB) || ullSizeA != ullSizeB)
        return false;
    // The files are compared in 1 MiB pieces. A 2.5 MiB file takes pieces of 1 MiB, 1 MiB and 0.5
    // MiB. Unequal sizes or any failed open, size query or read count as different files.
    const DWORD kPiece = 1 << 20;
    std::vector<char> bufA(kPiece), bufB(kPiece);
    for (ULONGLONG ullLeft = ullSizeA; ullLeft > 0;)
    {
        const DWORD dwCount = static_cast<DWORD>(std::min<ULONGLONG>(ullLeft, kPiece));
        if (!fileA.Read(bufA.data(), dwCount) || !fileB.Read(bufB.data(), dwCount) ||
            memcmp(bufA.data(), bufB.data(), dwCount) != 0)
            return false;
        ullLeft -= dwCount;
    }
    return true;
}

// Each round runs both extractions as separate measured processes: ours is this same program in
// extract mode, and the reference runs with its output folder as the working directory. Run
// returns 2 when a process cannot start, 3 on a nonzero exit code, 4 when the first round's
// outputs differ, and 0 otherwise, after printing the medians and the highest peaks.
int Run(const std::wstring& strPackage, const std::wstring& strOffset, const std::wstring& strLength,
        const std::wstring& strArchive, const std::wstring& strWork, int nRuns)
{
    std::wstring strExe = kqtest::ExeFolder();
    std::wstring strOurs = strWork + L"\\ours";
    std::wstring strReference = strWork + L"\\reference";
    std::wstring strOursCommand = L"\"" + strExe + L"bench7z.exe\" extract \"" + strPackage + L"\" " + strOffset +
                                  L" " + strLength + L" \"" + strOurs + L"\"";
    // The reference command names no output folder: it extracts into its working directory, which
    // RunMeasured sets to strReference.
    std::wstring strReferenceCommand = L"\"" + strExe + L"7zdec.exe\" x \"" + strArchive + L"\"";
    std::vector<double> ratios, oursTimes, referenceTimes;
    SIZE_T cbOursWs = 0, cbOursPf = 0, cbRefWs = 0, cbRefPf = 0;
    for (int i = 0; i < nRuns; ++i)
    {
        Measure ours, reference;
        for (int nStep = 0; nStep < 2; ++nStep)
        {
            // Even rounds run ours first and odd rounds run the reference first (i=0: ours, then
            // reference; i=1: reference, then ours), so neither side always follows the other.
            bool bOurs = (nStep == 0) == (i % 2 == 0);
            // The output folder is emptied before each extraction, so every round writes all files
            // afresh.
            kqtest::RemoveTree(bOurs ? strOurs : strReference);
            CreateDirectoryW(strReference.c_str(), nullptr);
            if (bOurs ? !RunMeasured(strOursCommand, strWork, ours)
                      : !RunMeasured(strReferenceCommand, strReference, reference))
                return 2;
        }
        if (ours.dwExitCode != 0 || reference.dwExitCode != 0)
        {
            fwprintf(stderr, L"extraction failed: ours 0x%08lx, reference 0x%08lx\n", ours.dwExitCode,
                     reference.dwExitCode);
            return 3;
        }
        // Only the first round's outputs are compared; later rounds are only timed.
        if (i == 0 && !SameFiles(strOurs + L"\\payload.bin", strReference + L"\\payload.bin"))
        {
            fwprintf(stderr, L"the two extractions differ\n");
            return 4;
        }
        wprintf(L"run %d: ours %.2f s (peak working set %.1f MB, peak pagefile %.1f MB), reference %.2f s (%.1f MB, %.1f MB)\n",
                i + 1, ours.dSeconds, ours.cbPeakWorkingSet / 1048576.0, ours.cbPeakPagefile / 1048576.0,
                reference.dSeconds, reference.cbPeakWorkingSet / 1048576.0, reference.cbPeakPagefile / 1048576.0);
        fflush(stdout);
        // The ratio is taken per round and its median is printed, which can differ from the ratio
        // of the two medians. For example, ours 3.0 s against the reference's 2.0 s gives 1.5.
        ratios.push_back(ours.dSeconds / reference.dSeconds);
        oursTimes.push_back(ours.dSeconds);
        referenceTimes.push_back(reference.dSeconds);
        // The memory figures are the highest peaks over all rounds, not medians.
        cbOursWs = std::max(cbOursWs, ours.cbPeakWorkingSet);
        cbOursPf = std::max(cbOursPf, ours.cbPeakPagefile);
        cbRefWs = std::max(cbRefWs, reference.cbPeakWorkingSet);
        cbRefPf = std::max(cbRefPf, reference.cbPeakPagefile);
    }
    kqtest::RemoveTree(strOurs);
    kqtest::RemoveTree(strReference);
    wprintf(L"median: ours %.2f s, reference %.2f s, ratio ours/reference %.3f\n", Median(oursTimes),
            Median(referenceTimes), Median(ratios));
    wprintf(L"peak working set: ours %.1f MB, reference %.1f MB; peak pagefile: ours %.1f MB, reference %.1f MB\n",
            cbOursWs / 1048576.0, cbRefWs / 1048576.0, cbOursPf / 1048576.0, cbRefPf / 1048576.0);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    std::wstring strMode = argc > 1 ? argv[1] : L"";
    if (strMode == L"extract" && argc == 6)
    {
        HRESULT hr = ExtractOurs(argv[2], _wcstoui64(argv[3], nullptr, 10), _wcstoui64(argv[4], nullptr, 10), argv[5]);
        // The HRESULT becomes the exit code: S_OK gives 0, which Run takes as success, and a
        // failure code shows up in Run's hex message.
        return static_cast<int>(hr);
    }
    if (strMode == L"run" && argc == 8)
        return Run(argv[2], argv[3], argv[4], argv[5], argv[6], _wtoi(argv[7]));
    fwprintf(stderr, L"usage: bench7z run <package> <offset> <length> <archive.7z> <workdir> <runs>\n"
                     L"       bench7z extract <package> <offset> <length> <outdir>\n");
    return 1;
}
