// The engine and UI module wrappers, the silent install UI object and the install manager's
// UI frame with its language repair, in process, on module doubles (doubles/HostDoubleModule.cpp)
// copied into a fresh cache folder under the names the package gives the real modules.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

#include "BootlingTrace.h"
#include "EngineWrapper.h"
#include "InstallManager.h"
#include "InstallUIWrapper.h"
#include "SilentUIDocument.h"
#include "kqMemoryDebugOutput.h"
#include "kqPathUtils.h"
#include "kqQelKeyValueCollectionImpl.h"
#include "kqScopedHandle.h"
#include "kqTestFiles.h"
#include "kqTestProcess.h"

namespace {

// These results are written as numbers, the same form in which the trace lines show them.
const HRESULT kUnexpected = static_cast<HRESULT>(0x8000FFFFUL);
const HRESULT kFileNotFound = static_cast<HRESULT>(0x80070002UL);
const HRESULT kPointer = static_cast<HRESULT>(0x80004003UL);
const HRESULT kFail = static_cast<HRESULT>(0x80004005UL);

// Receives the program's trace lines while a test runs.
class CCapturedTrace : public kqtest::CMemoryDebugOutput
{
public:
    // Hooks this object under the process's debug output for its lifetime, so every trace line
    // written in the process is counted, including lines the modules forward. The destructor
    // unhooks it again.
    CCapturedTrace() { GetProcessDebugOutput().SetParent(this); }
    ~CCapturedTrace() override { GetProcessDebugOutput().SetParent(nullptr); }
};

bool IsMapped(const std::wstring& strPath)
{
    // Given a full path, GetModuleHandleW finds a module only if that file is loaded in this
    // process, and it adds no reference, so the check itself keeps nothing mapped.
    return GetModuleHandleW(strPath.c_str()) != nullptr;
}

// Copies a double of the build (name without ".dll") into the folder under the given name.
bool PutModule(const std::wstring& strFolder, const wchar_t* pszDouble, const wchar_t* pszName)
{
    // FALSE lets a copy overwrite an earlier one, so a loop can swap doubles under one name.
    return CopyFileW((kqtest::ExeFolder() + pszDouble + L".dll").c_str(), (strFolder + L"\\" + pszName).c_str(),
                     FALSE) != FALSE;
}

// "PP\SS" of a language, as the install cache names its language folders.
std::wstring LanguageFolder(LANGID wLanguage)
{
    wchar_t szFolder[16] = {};
    // For 0x0407, PRIMARYLANGID gives 0x07 and SUBLANGID gives 0x01, so the folder is "07\01".
    swprintf(szFolder, 16, L"%02X\\%02X", PRIMARYLANGID(wLanguage), SUBLANGID(wLanguage));
    return szFolder;
}

// A language resource of the UI module for that language in the cache.
bool PutLanguage(const std::wstring& strCache, LANGID wLanguage)
{
    const std::wstring strFolder = strCache + L"\\" + LanguageFolder(wLanguage);
    // The result is ignored; a folder that could not be made shows up as the write failing.
    CreateDirectoryTree(strFolder.c_str());
    return kqtest::WriteFileBytes(strFolder + L"\\SetupShell.loc", "loc");
}

// Two languages that differ from the user's UI language and from each other.
void OtherLanguages(LANGID& wFirst, LANGID& wSecond)
{
    const LANGID wUser = GetUserDefaultUILanguage();
    const LANGID candidates[] = {0x0407, 0x040C, 0x0410};
    // The first is never the user's language, and neither is the second. Both could take the third
    // candidate only if the user matched both of the others, which cannot happen, so the two
    // always differ.
    wFirst = wUser == candidates[0] ? candidates[2] : candidates[0];
    wSecond = wUser == candidates[1] ? candidates[2] : candidates[1];
}

// The module's own trace object, reached around the wrapper.
CDebugOutput* ModuleDebugOutput(const std::wstring& strModule)
{
    HMODULE hModule = GetModuleHandleW(strModule.c_str());
    auto pfn = reinterpret_cast<PFNGETDEBUGOUTPUT>(
        reinterpret_cast<void*>(GetProcAddress(hModule, kszGetDebugOutput2Export)));
    // Returns null when the export is not found.
    return pfn ? pfn() : nullptr;
}

// Each test gets a fresh temporary cache folder. The trace member is built after it and taken down
// before it.
class ModuleWrappers : public ::testing::Test
{
protected:
    // These are the paths the wrappers load from, under the names the package uses.
    std::wstring Engine() const { return m_cache / L"SetupCore.dll"; }
    std::wstring UI() const { return m_cache / L"SetupShell.dll"; }

    kqtest::CTempDir m_cache;
    CCapturedTrace m_trace;
};

TEST_F(ModuleWrappers, MissingUIModuleIsAMissingFile)
{
    CInstallUIWrapper wrapper;
    ASSERT_TRUE(wrapper.SetInstallCache(m_cache.Path().c_str()));
    // With an empty cache, the wrapper reports the absent file as the error, and the Finish line
    // below carries that error by name.
    EXPECT_EQ(kFileNotFound, wrapper.Load(m_cache.Path().c_str()));
    EXPECT_EQ(1u, m_trace.Count(L"Information : Start: Load InstallUI"));
    EXPECT_EQ(1u, m_trace.Count(L"Information : Finish: Load InstallUI (ERROR_FILE_NOT_FOUND)"));
    EXPECT_FALSE(wrapper.IsLoaded());
}

TEST_F(ModuleWrappers, RefusedUIModulesAreNotLeftMapped)
{
    struct Case
    {
        const wchar_t* pszDouble;
        bool bLanguage;  // the cache holds the user's language
        HRESULT hrExpected;
        std::wstring strLine;
    } const cases[] = {
        {L"hostdouble_nocount", true, kUnexpected,
         L"Error : CInstallUIWrapper::Load(57) : failed to initialize InstallUI: " + UI() + L" (0x80010302)"},
        {L"hostdouble_factoryfails", true, kUnexpected,
         L"Error : CInstallUIWrapper::Load(79) : failed to create install UI frame object (0x80010202)"},
        {L"hostdouble", false, kFail,
         L"Error : CInstallUIWrapper::Load(87) : engine IInstallUIFrame::Initialize failed (0x80004005)"},
    };
    // The engine stays loaded whatever happens to the UI module.
    ASSERT_TRUE(PutModule(m_cache.Path(), L"hostdouble", L"SetupCore.dll"));
    CEngineWrapper engine;
    ASSERT_TRUE(engine.SetInstallCache(m_cache.Path().c_str()));
    ASSERT_EQ(S_OK, engine.Load(m_cache.Path().c_str()));
    for (const Case& c : cases)
    {
        // substr(0, 2) keeps the "PP" part, so the whole primary-language folder is removed and
        // each case has the user's language only if it asks for it.
        kqtest::RemoveTree(m_cache / LanguageFolder(GetUserDefaultUILanguage()).substr(0, 2));
        if (c.bLanguage) {
            ASSERT_TRUE(PutLanguage(m_cache.Path(), GetUserDefaultUILanguage()));
        }
        ASSERT_TRUE(PutModule(m_cache.Path(), c.pszDouble, L"SetupShell.dll")) << c.pszDouble;
        m_trace.Clear();
        CInstallUIWrapper wrapper;
        ASSERT_TRUE(wrapper.SetInstallCache(m_cache.Path().c_str()));
        EXPECT_EQ(c.hrExpected, wrapper.Load(m_cache.Path().c_str())) << c.pszDouble;
        EXPECT_EQ(1u, m_trace.Count(c.strLine)) << c.pszDouble;
        EXPECT_FALSE(wrapper.IsLoaded()) << c.pszDouble;
        // The refused module must be unmapped while the engine, loaded before the loop, stays.
        EXPECT_FALSE(IsMapped(UI())) << c.pszDouble;
        EXPECT_TRUE(IsMapped(Engine())) << c.pszDouble;
        // Seeded with a non-null value (its own address), so the check below proves GetFrame
        // cleared it rather than leaving it alone.
        IInstallUIFrame* pFrame = reinterpret_cast<IInstallUIFrame*>(&pFrame);
        EXPECT_EQ(kPointer, wrapper.GetFrame(&pFrame));
        EXPECT_EQ(nullptr, pFrame);
    }
    // The frame's own line reached the program's log while the module was loaded.
    EXPECT_EQ(1u, m_trace.Count(L"Error : HostDouble: no language resources"));
    // The engine still answers after three refused UI loads.
    EXPECT_EQ(S_OK, engine.Initialize(0, nullptr, nullptr, nullptr));
}

TEST_F(ModuleWrappers, RefusedEngineModules)
{
    struct Case
    {
        const wchar_t* pszDouble;  // nullptr: no module in the cache
        std::wstring strLine;
        bool bLeftMapped;
    } const cases[] = {
        {nullptr, L"Error : CEngineWrapper::Load(66) : failed to initialize Engine: " + Engine() + L" (0x80010300)",
         false},
        {L"hostdouble_nocount",
         L"Error : CEngineWrapper::Load(66) : failed to initialize Engine: " + Engine() + L" (0x80010302)", false},
        // The module stays loaded: a later Load asks it for the object again.
        {L"hostdouble_factoryfails", L"Error : CEngineWrapper::Load(82) : failed to create EngineManager object (0x80010202)",
         true},
    };
    for (const Case& c : cases)
    {
        // Only names the case in failure messages.
        const wchar_t* pszName = c.pszDouble ? c.pszDouble : L"(none)";
        // The previous pass ended with Unload, so the file is free to delete. With no double
        // copied, the cache has nothing at that path.
        DeleteFileW(Engine().c_str());
        if (c.pszDouble) {
            ASSERT_TRUE(PutModule(m_cache.Path(), c.pszDouble, L"SetupCore.dll")) << pszName;
        }
        m_trace.Clear();
        CEngineWrapper engine;
        ASSERT_TRUE(engine.SetInstallCache(m_cache.Path().c_str()));
        // Every refusal returns the same result; the cases differ only in the logged line.
        EXPECT_EQ(kUnexpected, engine.Load(m_cache.Path().c_str())) << pszName;
        EXPECT_EQ(1u, m_trace.Count(L"Information : Start: Load EngineManager")) << pszName;
        EXPECT_EQ(1u, m_trace.Count(c.strLine)) << pszName;
        // No Finish line is written on failure. The count leaves out the prefix, so any Finish
        // line would count.
        EXPECT_EQ(0u, m_trace.Count(L"Finish: Load EngineManager")) << pszName;
        EXPECT_EQ(c.bLeftMapped, IsMapped(Engine())) << pszName;
        // No object was made, so calls are refused just as before Load.
        EXPECT_EQ(kPointer, engine.Start(nullptr)) << pszName;
        engine.Unload();
        // Whatever the case, Unload leaves nothing mapped, which also lets the next pass delete
        // the file.
        EXPECT_FALSE(IsMapped(Engine())) << pszName;
    }
}

TEST_F(ModuleWrappers, SecondEngineLoadKeepsTheObjectAndRenewsTheTraceLink)
{
    ASSERT_TRUE(PutModule(m_cache.Path(), L"hostdouble", L"SetupCore.dll"));
    CEngineWrapper engine;
    ASSERT_TRUE(engine.SetInstallCache(m_cache.Path().c_str()));
    ASSERT_EQ(S_OK, engine.Load(m_cache.Path().c_str()));
    EXPECT_EQ(1u, m_trace.Count(L"Information : Finish: Load EngineManager"));
    EXPECT_EQ(S_OK, engine.Initialize(4, nullptr, nullptr, nullptr));
    // The test expects the double to number Initialize calls on its object; "call 1" marks the
    // first.
    EXPECT_EQ(1u, m_trace.Count(L"Information : HostDouble: Initialize(mode=4) call 1"));

    // Cut the link behind the wrapper's back: the module's lines stop reaching the log ...
    CDebugOutput* pModuleOutput = ModuleDebugOutput(Engine());
    ASSERT_NE(nullptr, pModuleOutput);
    // Only the module's own output is cut; the wrapper's state is untouched.
    pModuleOutput->SetParent(nullptr);
    EXPECT_EQ(S_OK, engine.SetOEMUI(nullptr, nullptr));
    // The call still succeeds; only its trace line is lost.
    EXPECT_EQ(0u, m_trace.Count(L"HostDouble: SetOEMUI"));

    // ... until the second Load links them again, on the same object.
    m_trace.Clear();
    // A second Load returns 1 rather than S_OK and logs no Load lines. As the next calls show, it
    // relinks the module's output.
    EXPECT_EQ(1, engine.Load(m_cache.Path().c_str()));
    EXPECT_EQ(0u, m_trace.Count(L"Load EngineManager"));
    EXPECT_EQ(S_OK, engine.SetOEMUI(nullptr, nullptr));
    EXPECT_EQ(1u, m_trace.Count(L"Information : HostDouble: SetOEMUI"));
    EXPECT_EQ(S_OK, engine.Initialize(0, nullptr, nullptr, nullptr));
    // "call 2" shows the object from the first Load is still in use.
    EXPECT_EQ(1u, m_trace.Count(L"Information : HostDouble: Initialize(mode=0) call 2"));
    // Seeded true, so the check sees the call write false into it.
    bool bTrayMode = true;
    EXPECT_EQ(S_OK, engine.ProcessCommandLineSwitches(&bTrayMode));
    EXPECT_FALSE(bTrayMode);
    EXPECT_EQ(S_OK, engine.Start(nullptr));
    EXPECT_EQ(1u, m_trace.Count(L"Information : HostDouble: Start"));

    // Unloading unlinks first, then frees the module.
    engine.Unload();
    EXPECT_FALSE(IsMapped(Engine()));
    EXPECT_EQ(S_OK, engine.Load(m_cache.Path().c_str()));
    EXPECT_EQ(S_OK, engine.Initialize(0, nullptr, nullptr, nullptr));
    // The count is back to "call 1", showing the reloaded module made a new object. The string
    // differs from the earlier "mode=4" line, so the trace, never cleared since, holds it once.
    EXPECT_EQ(1u, m_trace.Count(L"Information : HostDouble: Initialize(mode=0) call 1"));
}

TEST_F(ModuleWrappers, UnloadDuringACallLeavesTheModuleMappedUntilTheCallReturns)
{
    ASSERT_TRUE(PutModule(m_cache.Path(), L"hostdouble", L"SetupCore.dll"));
    CEngineWrapper engine;
    ASSERT_TRUE(engine.SetInstallCache(m_cache.Path().c_str()));
    ASSERT_EQ(S_OK, engine.Load(m_cache.Path().c_str()));

    const std::wstring strPid = std::to_wstring(GetCurrentProcessId());
    // Both events are manual-reset and start unset, and the process id in their names keeps them
    // apart from other processes. The test expects Start to set Entered and then wait on Hold.
    CScopedHandle hHold(CreateEventW(nullptr, TRUE, FALSE, (L"HostDoubleHold" + strPid).c_str()));
    CScopedHandle hEntered(CreateEventW(nullptr, TRUE, FALSE, (L"HostDoubleEntered" + strPid).c_str()));
    ASSERT_TRUE(hHold.IsHandle() && hEntered.IsHandle());
    HRESULT hrStart = E_FAIL;
    // hrStart is read only after join, so no lock is needed.
    std::thread worker([&] { hrStart = engine.Start(nullptr); });
    // Waits up to 10 s for the worker to be inside Start. The result is checked later, so Unload
    // and SetEvent still run after a timeout and the join cannot hang on Hold.
    const bool bEntered = WaitForSingleObject(hEntered.Get(), 10000) == WAIT_OBJECT_0;
    // The main thread unloads while the worker is inside the engine: the wrapper lets go, the
    // call's own reference keeps the code mapped.
    engine.Unload();
    EXPECT_TRUE(bEntered);
    // The wrapper has let go, yet the module stays mapped because the running call holds its own
    // reference.
    EXPECT_TRUE(IsMapped(Engine()));
    SetEvent(hHold.Get());
    worker.join();
    EXPECT_EQ(S_OK, hrStart);
    // The call's reference was the last one, so the module is freed once the call returns.
    EXPECT_FALSE(IsMapped(Engine()));
    // The wrapper keeps no object after Unload.
    EXPECT_EQ(kPointer, engine.Start(nullptr));
}

TEST_F(ModuleWrappers, OperationsBeforeLoadAreRefused)
{
    CEngineWrapper engine;
    CInstallUIWrapper ui;
    bool bTrayMode = false;
    IInstallUIFrame* pFrame = nullptr;
    // The calls below run while the array is built, in list order, each before any Load.
    struct Case
    {
        HRESULT hr;
        const wchar_t* pszLine;
    } const cases[] = {
        {engine.Initialize(0, nullptr, nullptr, nullptr), L"Error : CEngineWrapper::Initialize(113) : must call Load first"},
        {engine.Start(nullptr), L"Error : CEngineWrapper::Start(130) : must call Load first"},
        {engine.ProcessCommandLineSwitches(&bTrayMode),
         L"Error : CEngineWrapper::ProcessCommandLineSwitches(147) : must call Load first"},
        {engine.SetOEMUI(nullptr, nullptr), L"Error : CEngineWrapper::SetOEMUI(164) : must call Load first"},
        {ui.DisplayFrame(), L"Error : CInstallUIWrapper::DisplayFrame(117) : must call Load first"},
        {ui.CloseFrame(), L"Error : CInstallUIWrapper::CloseFrame(134) : must call Load first"},
        {ui.GetFrame(&pFrame), L"Error : CInstallUIWrapper::GetFrame(149) : must call Load first"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(kPointer, c.hr) << c.pszLine;
        EXPECT_EQ(1u, m_trace.Count(c.pszLine)) << c.pszLine;
    }
    // GetFrame left the out pointer null.
    EXPECT_EQ(nullptr, pFrame);
}

TEST_F(ModuleWrappers, ModulesOutsideTheInstallCacheAreRefused)
{
    // A cache, a folder beside it, and a sibling whose name merely begins with the cache's name;
    // each of the other two holds working modules.
    const std::wstring strCache = m_cache / L"Cache";
    const std::wstring strElsewhere = m_cache / L"Elsewhere";
    const std::wstring strSibling = m_cache / L"Cache2";
    // Cache stays empty. The other two folders each get both modules and the user's language, so
    // any Load that reached them would succeed.
    for (const std::wstring& strFolder : {strCache, strElsewhere, strSibling})
    {
        ASSERT_TRUE(CreateDirectoryW(strFolder.c_str(), nullptr));
        if (strFolder == strCache)
            continue;
        ASSERT_TRUE(PutModule(strFolder, L"hostdouble", L"SetupShell.dll"));
        ASSERT_TRUE(PutModule(strFolder, L"hostdouble", L"SetupCore.dll"));
        ASSERT_TRUE(PutLanguage(strFolder, GetUserDefaultUILanguage()));
    }

    // The cases are: no cache set; a folder beside the cache; a path that climbs out of it; one
    // that climbs and resolves to the sibling; the sibling whose name starts with the cache's
    // name; and a relative name, refused with a code of its own.
    struct Case
    {
        const wchar_t* pszCache;  // nullptr: no install cache set
        std::wstring strFolder;
        const wchar_t* pszCode;
    } const cases[] = {
        {nullptr, strElsewhere, L"(0x80070005)"},
        {strCache.c_str(), strElsewhere, L"(0x80070005)"},
        {strCache.c_str(), strCache + L"\\..\\Elsewhere", L"(0x80070005)"},
        {strCache.c_str(), strCache + L"\\..\\.\\Cache2", L"(0x80070005)"},
        {strCache.c_str(), strSibling, L"(0x80070005)"},
        // Relative: the current folder is no place for modules.
        {strCache.c_str(), L"Cache", L"(0x80010203)"},
    };
    for (const Case& c : cases)
    {
        m_trace.Clear();
        CInstallUIWrapper ui;
        CEngineWrapper engine;
        // With no cache set, no folder counts as inside one.
        if (c.pszCache)
        {
            ASSERT_TRUE(ui.SetInstallCache(c.pszCache));
            ASSERT_TRUE(engine.SetInstallCache(c.pszCache));
        }
        EXPECT_EQ(kUnexpected, ui.Load(c.strFolder.c_str())) << c.strFolder;
        EXPECT_EQ(kUnexpected, engine.Load(c.strFolder.c_str())) << c.strFolder;
        // These counts are given only the start of each line, so any path and code may follow. The
        // code is checked next.
        EXPECT_EQ(1u, m_trace.Count(L"Error : CInstallUIWrapper::Load(57) : failed to initialize InstallUI: ")) << c.strFolder;
        EXPECT_EQ(1u, m_trace.Count(L"Error : CEngineWrapper::Load(66) : failed to initialize Engine: ")) << c.strFolder;
        // The code appears twice: once from each wrapper's line.
        EXPECT_EQ(2u, m_trace.Count(c.pszCode)) << c.strFolder;
        for (const std::wstring& strFolder : {strElsewhere, strSibling})
        {
            // After every case, neither folder's modules may be mapped, so a refused Load never
            // touched them.
            EXPECT_FALSE(IsMapped(strFolder + L"\\SetupShell.dll")) << c.strFolder;
            EXPECT_FALSE(IsMapped(strFolder + L"\\SetupCore.dll")) << c.strFolder;
        }
    }
    // The same modules load once the cache is theirs, its name written in any case.
    CInstallUIWrapper ui;
    CEngineWrapper engine;
    std::wstring strUpper = strElsewhere;
    // Uppercases the string in place, so the cache name must match Load's folder regardless of
    // case.
    CharUpperW(&strUpper[0]);
    ASSERT_TRUE(ui.SetInstallCache(strUpper.c_str()));
    ASSERT_TRUE(engine.SetInstallCache(strUpper.c_str()));
    EXPECT_EQ(S_OK, ui.Load(strElsewhere.c_str()));
    // A path that climbs out of the sibling and back into the cache resolves inside it and is
    // accepted.
    EXPECT_EQ(S_OK, engine.Load((strSibling + L"\\..\\Elsewhere").c_str()));
}

TEST_F(ModuleWrappers, DependenciesComeOnlyFromTheModuleFolder)
{
    // The dependency lies in the current folder or on PATH, as in a download folder; the build
    // keeps it out of the programs' folder.
    kqtest::CTempDir planted;
    const std::wstring strDependency = kqtest::ExeFolder() + L"hostdouble_dep\\hostdouble_dep.dll";
    ASSERT_TRUE(CopyFileW(strDependency.c_str(), (planted / L"hostdouble_dep.dll").c_str(), FALSE));
    // hostdouble_needsdep cannot load without hostdouble_dep.dll.
    ASSERT_TRUE(PutModule(m_cache.Path(), L"hostdouble_needsdep", L"SetupShell.dll"));
    ASSERT_TRUE(PutLanguage(m_cache.Path(), GetUserDefaultUILanguage()));

    wchar_t szOldCurrent[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, szOldCurrent);
    // 32767 characters is the most an environment variable holds; the string is cut to the length
    // actually returned.
    std::wstring strOldPath(32767, L'\0');
    strOldPath.resize(GetEnvironmentVariableW(L"PATH", &strOldPath[0], 32767));
    // One pass plants the dependency in the current folder; the other puts the dependency's folder
    // first on PATH.
    for (const bool bOnPath : {false, true})
    {
        if (bOnPath) {
            ASSERT_TRUE(SetEnvironmentVariableW(L"PATH", (planted.Path() + L";" + strOldPath).c_str()));
        } else {
            ASSERT_TRUE(SetCurrentDirectoryW(planted.Path().c_str()));
        }
        HRESULT hrPlanted = E_FAIL;
        {
            // The wrapper is destroyed at the end of this block, so the module is released before
            // the folder and PATH are restored and the checks run.
            CInstallUIWrapper ui;
            ui.SetInstallCache(m_cache.Path().c_str());
            hrPlanted = ui.Load(m_cache.Path().c_str());
        }
        // Both are restored right after the load and before any check, so a failed expectation
        // still leaves the next pass and later tests with the original state.
        SetCurrentDirectoryW(szOldCurrent);
        SetEnvironmentVariableW(L"PATH", strOldPath.c_str());
        // The dependency is not looked for in either place, so the module fails to load with file
        // not found.
        EXPECT_EQ(kFileNotFound, hrPlanted) << (bOnPath ? "PATH" : "current folder");
        EXPECT_FALSE(IsMapped(planted / L"hostdouble_dep.dll"));
        EXPECT_FALSE(IsMapped(UI()));
    }

    // Beside the module it is found.
    ASSERT_TRUE(CopyFileW(strDependency.c_str(), (m_cache / L"hostdouble_dep.dll").c_str(), FALSE));
    CInstallUIWrapper ui;
    ui.SetInstallCache(m_cache.Path().c_str());
    EXPECT_EQ(S_OK, ui.Load(m_cache.Path().c_str()));
    EXPECT_TRUE(IsMapped(m_cache / L"hostdouble_dep.dll"));
    ui.Unload();
    EXPECT_FALSE(IsMapped(UI()));
    // Unload frees the dependency along with the module.
    EXPECT_FALSE(IsMapped(m_cache / L"hostdouble_dep.dll"));
}

TEST_F(ModuleWrappers, CloseFrameFromAnotherThreadEndsDisplayFrame)
{
    ASSERT_TRUE(PutModule(m_cache.Path(), L"hostdouble", L"SetupShell.dll"));
    ASSERT_TRUE(PutLanguage(m_cache.Path(), GetUserDefaultUILanguage()));
    CInstallUIWrapper ui;
    ASSERT_TRUE(ui.SetInstallCache(m_cache.Path().c_str()));
    ASSERT_EQ(S_OK, ui.Load(m_cache.Path().c_str()));
    // A second Load on a loaded UI returns 1 and logs no second Finish line.
    EXPECT_EQ(1, ui.Load(m_cache.Path().c_str()));
    EXPECT_EQ(1u, m_trace.Count(L"Information : Finish: Load InstallUI"));

    // The title the test expects the frame window to carry; the process id keeps windows of other
    // processes from matching.
    const std::wstring strTitle = L"HostDouble " + std::to_wstring(GetCurrentProcessId()) + L" Setup";
    kqtest::CTempDir output;
    kqtest::ProcessResult listed;
    // Atomic because both threads touch these values without a lock.
    std::atomic<ULONGLONG> ullClosedAt{0};
    std::atomic<bool> bReturned{false};
    HRESULT hrClose = E_FAIL;
    std::thread closer([&] {
        CSmartPtr<IInstallUIFrame> spFrame;
        if (SUCCEEDED(ui.GetFrame(spFrame.Receive())))
        {
            // Polls for up to 10 s (200 × 50 ms) until DisplayFrame on the main thread has shown
            // the frame.
            for (int i = 0; i < 200 && !spFrame->IsDisplayed(); ++i)
                Sleep(50);
            spFrame.Reset();
            kqtest::ProcessOptions options;
            options.timeoutMs = 30000;
            options.stdOutFile = output / L"windows.txt";
            // kqwinlist is asked to wait up to 20 s for a window with that title, and its listing
            // goes to the output file. The 30 s process timeout covers that wait.
            listed = kqtest::RunProcess(kqtest::QuoteArgument(kqtest::ExeFolder() + L"kqwinlist.exe") + L" --wait " +
                                            kqtest::QuoteArgument(strTitle) + L" --timeout 20000",
                                        options);
            // Stamped just before CloseFrame, so the gap to DisplayFrame's return measures how
            // quickly a close from this thread ends the display.
            ullClosedAt = GetTickCount64();
            hrClose = ui.CloseFrame();
        }
        // A frame that did not close fails the test instead of hanging it.
        for (int i = 0; i < 100 && !bReturned; ++i)
            Sleep(50);
        // If DisplayFrame still has not returned after about 5 s (100 × 50 ms), a WM_CLOSE to the
        // titled window ends it, and the timing check below then fails.
        if (!bReturned)
            PostMessageW(FindWindowW(nullptr, strTitle.c_str()), WM_CLOSE, 0, 0);
    });
    const HRESULT hrDisplay = ui.DisplayFrame();
    const ULONGLONG ullReturnedAt = GetTickCount64();
    // Set only after the timestamp is taken; from then on the closer's fallback stops waiting and
    // sends nothing.
    bReturned = true;
    closer.join();

    EXPECT_EQ(S_OK, hrDisplay);
    EXPECT_EQ(S_OK, hrClose);
    ASSERT_NE(0u, ullClosedAt.load());
    // DisplayFrame must return within 1000 ms of CloseFrame.
    EXPECT_LT(ullReturnedAt - ullClosedAt.load(), 1000u);
    EXPECT_TRUE(listed.bStarted);
    EXPECT_EQ(0u, listed.dwExitCode);
    const std::string strListed = kqtest::ReadFileBytes(output / L"windows.txt");
    // The listing must show a window whose title holds " Setup" and the process id.
    EXPECT_NE(std::string::npos, strListed.find(" Setup")) << strListed;
    EXPECT_NE(std::string::npos, strListed.find(std::to_string(GetCurrentProcessId()))) << strListed;
}

TEST(SilentUIDocument, AnswersItsTwoIdsAndSucceedsWithoutDoingAnything)
{
    CSmartPtr<IKeyValueCollection> spPage = NewKeyValueCollection();
    // Taken after the page was made, so only the document counts in the difference below.
    const LONG lObjectsBefore = GetModuleObjectCount();
    CSmartPtr<IInstallUI> spDocument;
    ASSERT_EQ(S_OK, CSilentUIDocument::Create(spDocument.Receive()));
    ASSERT_TRUE(spDocument);

    struct Case
    {
        const GUID* pIid;
        HRESULT hrExpected;
    } const cases[] = {
        {&IObjectBase::kIid, KQ_OK},
        {&IInstallUI::kIid, KQ_OK},
        {&IInstallUIFrame::kIid, KQERR_NOINTERFACE},
        {&IEngineManager::kIid, KQERR_NOINTERFACE},
        {&IKeyValueCollection::kIid, KQERR_NOINTERFACE},
    };
    for (const Case& c : cases)
    {
        // Seeded with its own address, so a failed query is seen to set it to null.
        void* pOut = &pOut;
        EXPECT_EQ(c.hrExpected, spDocument->QueryInterface(*c.pIid, &pOut));
        if (c.hrExpected == KQ_OK)
        {
            // Both accepted ids give the same IInstallUI pointer. The query added a reference,
            // which is released at once so the object count checks below hold.
            EXPECT_EQ(static_cast<IInstallUI*>(spDocument.Get()), pOut);
            static_cast<IInstallUI*>(pOut)->Release();
        }
        else
        {
            EXPECT_EQ(nullptr, pOut);
        }
    }
    // Pins the no-interface result to this exact value.
    EXPECT_EQ(static_cast<HRESULT>(0x80010200UL), KQERR_NOINTERFACE);
    // A null out pointer is refused rather than written through.
    EXPECT_EQ(KQERR_INVALIDARG, spDocument->QueryInterface(IInstallUI::kIid, nullptr));

    EXPECT_EQ(S_OK, spDocument->Reserved3());
    EXPECT_EQ(S_OK, spDocument->Reserved4(1, 2));
    EXPECT_EQ(S_OK, spDocument->Reserved5(1, 2));
    EXPECT_EQ(S_OK, spDocument->SetStartPage(eStartPage_Media, spPage.Get()));
    // SetStartPage wrote nothing into the page.
    EXPECT_EQ(0u, spPage->GetCount());
    EXPECT_EQ(S_OK, spDocument->Reserved7(1, 2));
    EXPECT_EQ(S_OK, spDocument->RegisterEventSink(nullptr, 0));
    EXPECT_EQ(S_OK, spDocument->SetInteractive(0));
    // Reserved10 is the one operation that reports false.
    EXPECT_FALSE(spDocument->Reserved10(1));
    EXPECT_EQ(S_OK, spDocument->Reserved11(1));
    // While held, the document is exactly one object of the module; releasing the last reference
    // frees it.
    EXPECT_EQ(lObjectsBefore + 1, GetModuleObjectCount());
    spDocument.Reset();
    EXPECT_EQ(lObjectsBefore, GetModuleObjectCount());
}

// An install manager whose install cache and default language a test chooses.
class CUIFrameInstallManager : public CInstallManager
{
public:
    // Both cache folders point at the test folder. The default language is set only when given, so
    // null leaves the package without one.
    CUIFrameInstallManager(const std::wstring& strCache, const wchar_t* pszDefaultLanguage)
    {
        EXPECT_TRUE(MutableCache().SetFolders(strCache, strCache));
        CSmartPtr<IKeyValueCollection> spSettings = NewKeyValueCollection();
        if (pszDefaultLanguage) {
            EXPECT_TRUE(spSettings->SetStringW(ZIRA::eSettingKey_DefaultLanguage, pszDefaultLanguage));
        }
        EXPECT_TRUE(Settings().Import(spSettings.Get()));
    }
    using CInstallManager::UIWrapper;
};

TEST_F(ModuleWrappers, CreateUIFrameRepairsAStaleFallbackLanguage)
{
    LANGID wPackaged = 0;
    LANGID wStale = 0;
    // The cache will hold only the packaged language, and neither language is the user's.
    OtherLanguages(wPackaged, wStale);
    // Key 5 names the language as its folder does ("0701" for 07\01).
    wchar_t szKey5[8] = {};
    // For 0x0407 this gives "0701"; szPackagedId below gives "0407", the form fallback.dat holds.
    swprintf(szKey5, 8, L"%02X%02X", PRIMARYLANGID(wPackaged), SUBLANGID(wPackaged));
    char szPackagedId[8] = {};
    snprintf(szPackagedId, 8, "%04X", wPackaged);
    char szStaleId[8] = {};
    snprintf(szStaleId, 8, "%04X", wStale);

    struct Case
    {
        const char* pszName;
        const wchar_t* pszKey5;      // nullptr: the package has no default language
        const char* pszFallback;     // fallback.dat before the run (nullptr: none)
        HRESULT hrExpected;
        const char* pszFallbackAfter;
    } const cases[] = {
        {"stale file", szKey5, szStaleId, S_OK, szPackagedId},
        {"no file", szKey5, nullptr, S_OK, szPackagedId},
        {"no default language", nullptr, szStaleId, kFail, szStaleId},
        {"file already right", szKey5, szPackagedId, S_OK, szPackagedId},
    };
    ASSERT_TRUE(PutModule(m_cache.Path(), L"hostdouble", L"SetupShell.dll"));
    // Only the packaged language gets a folder; the stale language has none.
    ASSERT_TRUE(PutLanguage(m_cache.Path(), wPackaged));
    const std::wstring strFallback = m_cache / L"fallback.dat";
    for (const Case& c : cases)
    {
        // DeleteFileW fails on a read-only file, so the attribute is cleared before removing the
        // previous pass's file.
        SetFileAttributesW(strFallback.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(strFallback.c_str());
        if (c.pszFallback)
        {
            ASSERT_TRUE(kqtest::WriteFileBytes(strFallback, c.pszFallback));
            // Read-only before the run; after a repair the file is read-only again, which is
            // checked below.
            SetFileAttributesW(strFallback.c_str(), FILE_ATTRIBUTE_READONLY);
        }
        m_trace.Clear();
        CUIFrameInstallManager manager(m_cache.Path(), c.pszKey5);
        EXPECT_EQ(c.hrExpected, manager.CreateUIFrame()) << c.pszName;
        EXPECT_EQ(c.pszFallbackAfter, kqtest::ReadFileBytes(strFallback)) << c.pszName;
        // Compares pointers, which works because each case's fallback is one of these arrays or
        // null. Only the case already holding the packaged id loads at the first try; having no
        // file counts as a failed first load.
        const bool bFirstLoadFailed = c.pszFallback != szPackagedId;
        // A repair needs the package's default language; without it the stale file stays and
        // CreateUIFrame fails.
        const bool bRepaired = bFirstLoadFailed && c.pszKey5;
        EXPECT_EQ(bFirstLoadFailed ? 1u : 0u,
                  m_trace.Count(L"Error : CInstallUIWrapper::Load(87) : engine IInstallUIFrame::Initialize failed (0x80004005)"))
            << c.pszName;
        // The stale file is deleted exactly once, then written anew.
        EXPECT_EQ(bRepaired ? 1u : 0u, m_trace.Count(L"Information : delete file: " + strFallback)) << c.pszName;
        if (bRepaired)
        {
            EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(strFallback.c_str()));
            EXPECT_TRUE(GetFileAttributesW(strFallback.c_str()) & FILE_ATTRIBUTE_READONLY) << c.pszName;
        }
        CSmartPtr<IInstallUIFrame> spFrame;
        // A frame exists only if CreateUIFrame succeeded; otherwise GetFrame is refused as before
        // Load.
        EXPECT_EQ(SUCCEEDED(c.hrExpected) ? S_OK : kPointer, manager.UIWrapper().GetFrame(spFrame.Receive())) << c.pszName;
        spFrame.Reset();
        manager.UIWrapper().Unload();
        EXPECT_FALSE(IsMapped(UI())) << c.pszName;
    }
    // Left writable so the temporary cache folder can be deleted.
    SetFileAttributesW(strFallback.c_str(), FILE_ATTRIBUTE_NORMAL);
}

}  // namespace
