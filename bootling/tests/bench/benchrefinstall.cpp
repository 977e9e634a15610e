// Benchmark: the reference install of a product archive against the 7z adapter's own
// extraction of the same archive (bench7z extract), each in a process of its own, alternating;
// then the uninstall of what was installed. Prints the times, the median ratios install/extract
// and uninstall/install, and the peak memory of each. Not a test: benchrefinstall.sh makes the
// archive and runs it by hand.
//   benchrefinstall run <package> <offset> <length> <workdir> <runs>
//   benchrefinstall install <package> <offset> <length> <workdir>   (exit code = result)
//   benchrefinstall uninstall <workdir>                             (exit code = result)
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "BenchMeasure.h"
#include "ReferenceInstall.h"
#include "ZIRA_PackageFormat.h"
#include "kqFileStream.h"
#include "kqQelKeyValueCollectionImpl.h"
#include "kqScopedHandle.h"
#include "kqTestFiles.h"
#include "kqTestProcess.h"
#include "kqTrace.h"
#include "kqWindowStream.h"

namespace {

// These values are fixed so that the install, the uninstall and the final registry cleanup, each
// running in a different process, name the same product and key.
const wchar_t kProductId[] = L"RefInstallBench";
const wchar_t kSiloId[] = L"{5E1F0C3A-7B2D-4C59-9E61-0A4B3C2D1E0F}";
const wchar_t kHive[] = L"Software\\Quillane\\Isolation";

// The settings a package of the reference product carries, installing into workdir\installed.
CSmartPtr<IKeyValueCollection> BenchSettings(const std::wstring& strWork)
{
    // When the collection cannot be made, a null pointer is returned, and both callers turn that
    // into E_OUTOFMEMORY.
    CSmartPtr<IKeyValueCollection> spSettings = NewKeyValueCollection();
    if (!spSettings)
        return spSettings;
    spSettings->SetStringW(ZIRA::eSettingKey_ProductId, kProductId);
    spSettings->SetStringW(ZIRA::eSettingKey_ProductName, L"Reference install benchmark");
    spSettings->SetDWord(ZIRA::eSettingKey_VersionMajor, 1);
    spSettings->SetStringW(ZIRA::eSettingKey_IsolationId, kSiloId);
    spSettings->SetStringW(ZIRA::eSettingKey_IsolationRegistryHive, kHive);
    // The product installs silently into workdir\installed, the folder that Run checks for
    // leftover files after the uninstall.
    const std::wstring strLine = L"Package.exe /qn INSTALLDIR=\"" + strWork + L"\\installed\"";
    spSettings->SetStringW(ZIRA::eSettingKey_CurrentCommandLine, strLine.c_str());
    return spSettings;
}

// Builds the same window stream over the package that bench7z uses, then makes an install request
// with the cache folder workdir\cache and its cached stub. PrepareCache must have filled that
// cache before this process starts. The returned HRESULT becomes the exit code.
HRESULT Install(const wchar_t* pszPackage, ULONGLONG ullOffset, ULONGLONG ullLength, const std::wstring& strWork)
{
    CSmartPtr<IByteStream> spFile;
    CFileStreamImpl* pFile = CreateFileStreamImpl();
    if (!pFile)
        return E_OUTOFMEMORY;
    spFile.Attach(pFile);
    if (!pFile->GetFile().Open(pszPackage, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0))
        return HRESULT_FROM_WIN32(pFile->GetFile().GetLastError());
    CSmartPtr<IByteStream> spWindow;
    spWindow.Attach(CWindowStream::CreateOnStream(spFile.Get(), ullOffset, ullLength));
    CSmartPtr<IKeyValueCollection> spSettings = BenchSettings(strWork);
    // Both objects are checked together; either one that was made is released by its smart pointer
    // on return.
    if (!spWindow || !spSettings)
        return E_OUTOFMEMORY;
    SInstallRequest request;
    request.pProductArchive = spWindow.Get();
    request.pSettings = spSettings.Get();
    request.strCacheFolder = strWork + L"\\cache";
    request.strCachedStub = request.strCacheFolder + L"\\CacheStub.exe";
    return CReferenceInstall().Install(request);
}

// Rebuilds the same settings from the workdir, so the uninstall addresses the product that Install
// put in, through the cache that Install left.
HRESULT Uninstall(const std::wstring& strWork)
{
    CSmartPtr<IKeyValueCollection> spSettings = BenchSettings(strWork);
    if (!spSettings)
        return E_OUTOFMEMORY;
    return CReferenceInstall().Uninstall(strWork + L"\\cache", spSettings.Get());
}

// A fresh cache holding a copy of the program as its cached stub, as the bootstrapper leaves it.
bool PrepareCache(const std::wstring& strWork)
{
    const std::wstring strCache = strWork + L"\\cache";
    kqtest::RemoveTree(strCache);
    // CreateDirectoryW fails when the folder already exists, which would make PrepareCache return
    // false, so the emptied folder is removed first and each install starts from a fresh cache.
    RemoveDirectoryW(strCache.c_str());
    return CreateDirectoryW(strCache.c_str(), nullptr) &&
           CopyFileW((kqtest::ExeFolder() + L"Bootling.exe").c_str(), (strCache + L"\\CacheStub.exe").c_str(), FALSE);
}

// Each round times an install and an extraction in alternating order, then an uninstall. Run
// returns 2 when a process cannot start or the cache cannot be prepared, 3 on a failed install or
// extraction, 4 on a failed uninstall, and 0 after printing the medians, ratios and peaks.
int Run(const std::wstring& strPackage, const std::wstring& strOffset, const std::wstring& strLength,
        const std::wstring& strWork, int nRuns)
{
    const std::wstring strExe = kqtest::ExeFolder();
    const std::wstring strExtracted = strWork + L"\\extracted";
    // This is the shared argument tail; its last quote stays open for the folder that each command
    // appends and closes.
    const std::wstring strArguments = L" \"" + strPackage + L"\" " + strOffset + L" " + strLength + L" \"";
    const std::wstring strExtractCommand = L"\"" + strExe + L"bench7z.exe\" extract" + strArguments + strExtracted + L"\"";
    const std::wstring strInstallCommand = L"\"" + strExe + L"benchrefinstall.exe\" install" + strArguments + strWork + L"\"";
    const std::wstring strUninstallCommand = L"\"" + strExe + L"benchrefinstall.exe\" uninstall \"" + strWork + L"\"";
    std::vector<double> installRatios, uninstallRatios, installTimes, extractTimes, uninstallTimes;
    SIZE_T cbInstallWs = 0, cbInstallPf = 0, cbExtractWs = 0, cbExtractPf = 0;
    for (int i = 0; i < nRuns; ++i)
    {
        Measure install, extract, uninstall;
        for (int nStep = 0; nStep < 2; ++nStep)
        {
            // Even rounds install first and odd rounds extract first, so neither side always runs
            // on the warmer disk.
            const bool bInstall = (nStep == 0) == (i % 2 == 0);
            if (bInstall)
            {
                // The cache is rebuilt before every install, so no install finds files from an
                // earlier round.
                if (!PrepareCache(strWork))
                {
                    fwprintf(stderr, L"cannot prepare the cache\n");
                    return 2;
                }
                if (!RunMeasured(strInstallCommand, strWork, install))
                    return 2;
            }
            else
            {
                kqtest::RemoveTree(strExtracted);
                if (!RunMeasured(strExtractCommand, strWork, extract))
                    return 2;
                // The extracted tree is removed again after the extraction, so it does not sit on
                // disk during the next install.
                kqtest::RemoveTree(strExtracted);
            }
        }
        if (install.dwExitCode != 0 || extract.dwExitCode != 0)
        {
            fwprintf(stderr, L"failed: install 0x%08lx, extraction 0x%08lx\n", install.dwExitCode, extract.dwExitCode);
            return 3;
        }
        // The uninstall always runs after both steps. It counts as good only with exit code 0 and
        // no files left under workdir\installed.
        if (!RunMeasured(strUninstallCommand, strWork, uninstall) || uninstall.dwExitCode != 0 ||
            !kqtest::ListFiles(strWork + L"\\installed").empty())
        {
            fwprintf(stderr, L"uninstall failed: 0x%08lx\n", uninstall.dwExitCode);
            return 4;
        }
        wprintf(L"run %d: install %.2f s (peak working set %.1f MB, peak pagefile %.1f MB), extraction %.2f s "
                L"(%.1f MB, %.1f MB), uninstall %.2f s\n",
                i + 1, install.dSeconds, install.cbPeakWorkingSet / 1048576.0, install.cbPeakPagefile / 1048576.0,
                extract.dSeconds, extract.cbPeakWorkingSet / 1048576.0, extract.cbPeakPagefile / 1048576.0,
                uninstall.dSeconds);
        fflush(stdout);
        // Ratios are taken per round. For example, install 4.0 s against extraction 2.0 s gives
        // 2.0, and an uninstall of 1.0 s against that install gives 0.25.
        installRatios.push_back(install.dSeconds / extract.dSeconds);
        uninstallRatios.push_back(uninstall.dSeconds / install.dSeconds);
        installTimes.push_back(install.dSeconds);
        extractTimes.push_back(extract.dSeconds);
        uninstallTimes.push_back(uninstall.dSeconds);
        // Peaks are kept only for the install and the extraction; the uninstall's memory is
        // measured but not reported.
        cbInstallWs = std::max(cbInstallWs, install.cbPeakWorkingSet);
        cbInstallPf = std::max(cbInstallPf, install.cbPeakPagefile);
        cbExtractWs = std::max(cbExtractWs, extract.cbPeakWorkingSet);
        cbExtractPf = std::max(cbExtractPf, extract.cbPeakPagefile);
    }
    // The cache is removed once, after the last round, because every install rebuilds it anyway.
    kqtest::RemoveTree(strWork + L"\\cache");
    // The uninstall took the path expansion map back; the silo's own key is the benchmark's.
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(kHive) + L"\\" + kSiloId).c_str(), kqtest::MachineView(), 0);
    wprintf(L"median: install %.2f s, extraction %.2f s, uninstall %.2f s\n", Median(installTimes),
            Median(extractTimes), Median(uninstallTimes));
    wprintf(L"ratio install/extraction %.3f, ratio uninstall/install %.3f\n", Median(installRatios),
            Median(uninstallRatios));
    wprintf(L"peak working set: install %.1f MB, extraction %.1f MB; peak pagefile: install %.1f MB, extraction %.1f MB\n",
            cbInstallWs / 1048576.0, cbExtractWs / 1048576.0, cbInstallPf / 1048576.0, cbExtractPf / 1048576.0);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    std::wstring strMode = argc > 1 ? argv[1] : L"";
    if (strMode == L"install" && argc == 6)
        return static_cast<int>(Install(argv[2], _wcstoui64(argv[3], nullptr, 10), _wcstoui64(argv[4], nullptr, 10), argv[5]));
    if (strMode == L"uninstall" && argc == 3)
        return static_cast<int>(Uninstall(argv[2]));
    if (strMode == L"run" && argc == 7)
        return Run(argv[2], argv[3], argv[4], argv[5], _wtoi(argv[6]));
    fwprintf(stderr, L"usage: benchrefinstall run <package> <offset> <length> <workdir> <runs>\n"
                     L"       benchrefinstall install <package> <offset> <length> <workdir>\n"
                     L"       benchrefinstall uninstall <workdir>\n");
    return 1;
}
