// Benchmark: what the wrappers add to loading the install engine and UI modules. In one process,
// alternating, it times
//   bare:     LoadLibraryExW of SetupCore.dll and SetupShell.dll by full path, then FreeLibrary;
//   wrapped:  CEngineWrapper::Load and CInstallUIWrapper::Load of the same folder (module checks,
//             trace links, the engine object, the frame object and its Initialize), then Unload;
// and prints the medians, their difference and ratio. Not a test: benchmodules.sh runs it by hand.
//   benchmodules [<cache folder> [<runs>]]
// Without a folder it uses the build's module doubles (hostdouble.dll under both names, with a
// language folder for the user's language) in a temporary cache.
// Exit code: 0 when the wrapped median lies at most 50 ms above the bare one, 1 above, 2 when a
// load fails.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "EngineWrapper.h"
#include "InstallUIWrapper.h"
#include "kqPathUtils.h"
#include "kqTestFiles.h"
#include "kqTestProcess.h"

namespace {

constexpr double kAllowedMs = 50.0;

double NowMs()
{
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER value;
        QueryPerformanceFrequency(&value);
        return value;
    }();
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return 1000.0 * static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// One bare load of both files; false when either does not load.
bool BareLoad(const std::wstring& strFolder, double& dMs)
{
    const double dStart = NowMs();
    CModuleHandle engine(LoadLibraryExW((strFolder + L"\\SetupCore.dll").c_str(), nullptr,
                                        LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32));
    CModuleHandle ui(LoadLibraryExW((strFolder + L"\\SetupShell.dll").c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32));
    const bool bLoaded = engine && ui;
    ui.Free();
    engine.Free();
    dMs = NowMs() - dStart;
    return bLoaded;
}

// One load of both modules through the wrappers, frame initialised.
bool WrappedLoad(const std::wstring& strFolder, double& dMs)
{
    const double dStart = NowMs();
    CEngineWrapper engine;
    CInstallUIWrapper ui;
    engine.SetInstallCache(strFolder.c_str());
    ui.SetInstallCache(strFolder.c_str());
    const HRESULT hrEngine = engine.Load(strFolder.c_str());
    const HRESULT hrUI = ui.Load(strFolder.c_str());
    ui.Unload();
    engine.Unload();
    dMs = NowMs() - dStart;
    if (FAILED(hrEngine) || FAILED(hrUI))
    {
        fprintf(stderr, "wrapped load failed: engine 0x%08lx, UI 0x%08lx\n", static_cast<unsigned long>(hrEngine),
                static_cast<unsigned long>(hrUI));
        return false;
    }
    return true;
}

bool PrepareDoubles(const std::wstring& strFolder)
{
    const std::wstring strDouble = kqtest::ExeFolder() + L"hostdouble.dll";
    wchar_t szLanguage[16] = {};
    const LANGID wLanguage = GetUserDefaultUILanguage();
    swprintf(szLanguage, 16, L"\\%02X\\%02X", PRIMARYLANGID(wLanguage), SUBLANGID(wLanguage));
    const std::wstring strLanguage = strFolder + szLanguage;
    return CopyFileW(strDouble.c_str(), (strFolder + L"\\SetupCore.dll").c_str(), FALSE) &&
           CopyFileW(strDouble.c_str(), (strFolder + L"\\SetupShell.dll").c_str(), FALSE) &&
           CreateDirectoryTree(strLanguage.c_str()) &&
           kqtest::WriteFileBytes(strLanguage + L"\\SetupShell.loc", "loc");
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    kqtest::CTempDir temp;
    std::wstring strFolder;
    if (argc > 1)
    {
        wchar_t szFull[MAX_PATH] = {};
        if (!GetFullPathNameW(argv[1], MAX_PATH, szFull, nullptr))
            return 2;
        strFolder = szFull;
    }
    else
    {
        strFolder = temp.Path();
        if (!PrepareDoubles(strFolder))
        {
            fprintf(stderr, "cannot prepare the module doubles\n");
            return 2;
        }
    }
    const int nRuns = argc > 2 ? std::max(1, _wtoi(argv[2])) : 21;

    std::vector<double> bare;
    std::vector<double> wrapped;
    for (int i = 0; i < nRuns; ++i)
    {
        double dBare = 0;
        double dWrapped = 0;
        // Alternate which goes first, so neither always finds the files warmer.
        const bool bOk = (i % 2) ? (WrappedLoad(strFolder, dWrapped) && BareLoad(strFolder, dBare))
                                 : (BareLoad(strFolder, dBare) && WrappedLoad(strFolder, dWrapped));
        if (!bOk)
            return 2;
        bare.push_back(dBare);
        wrapped.push_back(dWrapped);
    }
    const double dBare = Median(bare);
    const double dWrapped = Median(wrapped);
    printf("modules:        %ls\n", strFolder.c_str());
    printf("runs:           %d\n", nRuns);
    printf("bare median:    %.3f ms (first %.3f ms)\n", dBare, bare.front());
    printf("wrapped median: %.3f ms (first %.3f ms)\n", dWrapped, wrapped.front());
    printf("difference:     %.3f ms (allowed %.0f ms)\n", dWrapped - dBare, kAllowedMs);
    printf("ratio:          %.2f\n", dBare > 0 ? dWrapped / dBare : 0.0);
    return dWrapped - dBare <= kAllowedMs ? 0 : 1;
}
