// The reference modules as a host meets them: SetupCore.dll driven by its [engine] script
// (per-call results, call counts kept across loads and processes, tray mode, a crash, result
// keys, a hold file, its log lines in the host's log), SetupShell.dll (its window and title,
// CloseFrame from another thread, pages answered by the [ui] script, no language file) and the
// SetupShell.loc files of every language folder. The modules are the ones built into
// bin\reference; each test copies what it needs into a folder of its own, as an install cache,
// and drives them through the program's own wrappers (CEngineWrapper, CInstallUIWrapper), whose
// trace links lead into a memory log here.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <commctrl.h>
#include <chrono>
#include <shlobj.h>
#include <string>
#include <thread>
#include <vector>

#include "BootlingTrace.h"
#include "EngineWrapper.h"
#include "InstallManager.h"
#include "InstallUIWrapper.h"
#include "RefLocIds.h"
#include "RefModuleHost.h"
#include "RefPrivate.h"
#include "RefScript.h"
#include "ZIRA_PackageFormat.h"
#include "kqMemoryDebugOutput.h"
#include "kqObjectRoot.h"
#include "kqTestFiles.h"
#include "kqTestProcess.h"

namespace {


// The program's log, caught in memory for a test's scope: the wrappers link the modules' trace
// objects to the program's, whose lines then go on to this one.
class CHostLog : public kqtest::CMemoryDebugOutput
{
public:
    // Becomes the parent of the program's process-wide trace object, so every line the wrappers
    // forward from linked modules also lands here. The destructor unlinks it, so no later line
    // reaches a destroyed log. Copying is deleted because a copy's destructor would unlink the log
    // a second time.
    CHostLog() { GetProcessDebugOutput().SetParent(this); }
    ~CHostLog() override { GetProcessDebugOutput().SetParent(nullptr); }
    CHostLog(const CHostLog&) = delete;
    CHostLog& operator=(const CHostLog&) = delete;
};
using reftest::MakeContext;

// Results the scripted engine is told to give and that the tests compare against; kBadScript is
// what the tests expect when a scripted step cannot be read.
const HRESULT kReExtract = static_cast<HRESULT>(0x80047C04);
const HRESULT kRestart = static_cast<HRESULT>(0x80047C00);
const HRESULT kBadScript = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);

// The bin folder's reference subfolder, with no trailing backslash, where the built reference
// modules and language folders are.
std::wstring ReferenceFolder()
{
    return kqtest::ExeFolder() + L"reference";
}

// Overwrites an existing copy, since the last argument to CopyFileW is FALSE.
bool CopyModule(const std::wstring& strName, const std::wstring& strFolder)
{
    return CopyFileW((ReferenceFolder() + L"\\" + strName).c_str(), (strFolder + L"\\" + strName).c_str(), FALSE) != 0;
}

// The language folders and their files, copied like the UI archive unpacks them.
bool CopyLanguage(const std::wstring& strLanguageFolder, const std::wstring& strFolder)
{
    // CreateDirectoryW makes one level at a time, so the primary folder (09 for 09\01) is made
    // before the language folder. Both results are ignored, so folders that already exist are
    // accepted, and only the copy decides the result.
    const std::wstring strPrimary = strFolder + L"\\" + strLanguageFolder.substr(0, 2);
    CreateDirectoryW(strPrimary.c_str(), nullptr);
    CreateDirectoryW((strFolder + L"\\" + strLanguageFolder).c_str(), nullptr);
    return CopyFileW((ReferenceFolder() + L"\\" + strLanguageFolder + L"\\SetupShell.loc").c_str(),
                     (strFolder + L"\\" + strLanguageFolder + L"\\SetupShell.loc").c_str(), FALSE) != 0;
}

bool WriteText(const std::wstring& strPath, const std::string& strText)
{
    return kqtest::WriteFileBytes(strPath, strText);
}

// Each wide character is cut to one byte, so only ASCII text survives. It is used for the hold
// file's path written into a script, which must therefore be ASCII.
std::string Narrow(const std::wstring& strText)
{
    return std::string(strText.begin(), strText.end());
}

// Sets an environment variable for the test's scope (the modules read the process's own).
class CScopedVariable
{
public:
    // Keeps the name pointer, not a copy, so the name must outlive the object. The destructor
    // removes the variable rather than restoring an earlier value.
    CScopedVariable(const wchar_t* pszName, const std::wstring& strValue) : m_pszName(pszName)
    {
        SetEnvironmentVariableW(m_pszName, strValue.c_str());
    }
    ~CScopedVariable() { SetEnvironmentVariableW(m_pszName, nullptr); }
    CScopedVariable(const CScopedVariable&) = delete;
    CScopedVariable& operator=(const CScopedVariable&) = delete;

private:
    const wchar_t* m_pszName;
};

// The engine's state file of a fresh isolation id, removed again at the end.
class CEngineIsolation
{
public:
    // A fresh GUID per object keeps the state files, and so the call counts, of different tests
    // apart; the path is where the tests expect the engine to keep them. The destructor deletes
    // that file whatever the test left behind.
    CEngineIsolation() : m_strId(kqtest::NewGuidString())
    {
        wchar_t szData[MAX_PATH] = {};
        SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, szData);
        m_strStatePath = std::wstring(szData) + L"\\OstrelInstaller\\Logs\\RefEngine-" + m_strId + L".state";
    }
    ~CEngineIsolation() { DeleteFileW(m_strStatePath.c_str()); }
    CEngineIsolation(const CEngineIsolation&) = delete;
    CEngineIsolation& operator=(const CEngineIsolation&) = delete;

    const std::wstring& Id() const { return m_strId; }
    const std::wstring& StatePath() const { return m_strStatePath; }

private:
    std::wstring m_strId;
    std::wstring m_strStatePath;
};

// An engine in its own cache folder, its lines in a memory log, its script in a file named by
// REFENGINE_SCRIPT (or RefEngine.ini beside the module).
class CEngineFixture
{
public:
    // Copies SetupCore.dll into a temporary cache and points the wrapper at it. The context uses
    // this fixture's isolation id, so call counts start at zero for each fixture. Members are
    // built in declaration order: the cache folder and the log exist before the wrapper and
    // outlive it.
    CEngineFixture()
    {
        EXPECT_TRUE(CopyModule(L"SetupCore.dll", m_cache.Path()));
        EXPECT_TRUE(m_wrapper.SetInstallCache(m_cache.Path().c_str()));
        m_spContext = MakeContext(L"RefProduct", m_isolation.Id(), m_cache.Path());
        m_spResults = NewKeyValueCollection();
    }
    // Unloads explicitly, before the members go and while the log is still linked.
    ~CEngineFixture() { m_wrapper.Unload(); }

    // Writes the script to a file of its own and names it in REFENGINE_SCRIPT.
    void UseScript(const std::string& strScript)
    {
        // The script sits in the cache folder. The variable lasts as long as m_spVariable holds
        // it, and resetting that pointer removes it.
        const std::wstring strPath = m_cache / L"script.ini";
        ASSERT_TRUE(WriteText(strPath, strScript));
        m_spVariable = std::make_unique<CScopedVariable>(kszEngineScriptVariable, strPath);
    }

    // Returns null on a failed load so the caller can stop with ASSERT_NE; the EXPECT records the
    // actual result.
    CEngineWrapper* Load()
    {
        const HRESULT hr = m_wrapper.Load(m_cache.Path().c_str());
        EXPECT_EQ(S_OK, hr);
        return SUCCEEDED(hr) ? &m_wrapper : nullptr;
    }
    void Unload() { m_wrapper.Unload(); }

    // Install mode with the fixture's context and no UI frame or install UI.
    HRESULT Initialize() { return m_wrapper.Initialize(eEngineMode_Install, m_spContext.Get(), nullptr, nullptr); }

    kqtest::CTempDir m_cache;
    CEngineIsolation m_isolation;
    CHostLog m_log;
    CEngineWrapper m_wrapper;
    CSmartPtr<IKeyValueCollection> m_spContext;
    CSmartPtr<IKeyValueCollection> m_spResults;
    std::unique_ptr<CScopedVariable> m_spVariable;
};

// ---------------------------------------------------------------------------------------------
// The script reader

TEST(RefScript, ReadsOneSectionWithBoundsAndEncodings)
{
    struct Case
    {
        const char* pszName;
        std::string bytes;
        CRefScript::LoadResult eResult;
        const wchar_t* pszKey;
        const wchar_t* pszValue;  // nullptr: the key is absent
    };
    // A UTF-16 little-endian script with its byte-order mark. The lengths are given because the
    // embedded zero bytes would end a plain literal. 34 bytes = 9 characters for [engine] and
    // newline, 6 for Start= and 2 for 1 and newline, at two bytes each; the literal's closing zero
    // is left out.
    const std::string utf16 = std::string("\xFF\xFE", 2) + std::string("[\0e\0n\0g\0i\0n\0e\0]\0\n\0S\0t\0a\0r\0t\0=\0"
                                                                      "1\0\n\0",
                                                                      34);
    // Each case gives the bytes, the expected load result and one key to look up. A later section
    // of the same name adds to earlier ones and a later value wins; names match regardless of case
    // and blanks; ; and # start comments; and only the first = splits. An overlong line is skipped
    // while the load still succeeds, but a script over kMaxScriptBytes is refused whole.
    const Case cases[] = {
        {"plain", "[engine]\nStart=80047C00, 0\n", CRefScript::eLoad_Ok, L"Start", L"80047C00, 0"},
        {"CR LF, blanks, case", "[ ENGINE ]\r\n  start =  1  \r\n", CRefScript::eLoad_Ok, L"Start", L"1"},
        {"other section", "[ui]\nStart=1\n[engine]\nInitialize=2\n", CRefScript::eLoad_Ok, L"Start", nullptr},
        {"later section again", "[engine]\nStart=1\n[ui]\nStart=2\n[engine]\nStart=3\n", CRefScript::eLoad_Ok,
         L"Start", L"3"},
        {"comments", "[engine]\n;Start=1\n#Start=2\nno equals sign\n", CRefScript::eLoad_Ok, L"Start", nullptr},
        {"value with equals", "[engine]\nResult0=prog.exe /a=b\n", CRefScript::eLoad_Ok, L"Result0", L"prog.exe /a=b"},
        {"UTF-16", utf16, CRefScript::eLoad_Ok, L"Start", L"1"},
        {"line too long", "[engine]\nStart=" + std::string(CRefScript::kMaxLineChars, '1') + "\nInitialize=4\n",
         CRefScript::eLoad_Ok, L"Start", nullptr},
        {"too large", "[engine]\nStart=1\n" + std::string(CRefScript::kMaxScriptBytes, ' '), CRefScript::eLoad_Refused,
         L"Start", nullptr},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.pszName);
        CRefScript script;
        EXPECT_EQ(test.eResult, script.Parse(test.bytes, L"engine"));
        std::wstring strValue;
        // Every case looks its key up, so a refused script must leave it absent.
        EXPECT_EQ(test.pszValue != nullptr, script.Get(test.pszKey, strValue));
        if (test.pszValue) {
            EXPECT_EQ(test.pszValue, strValue);
        }
    }

    // i runs from 0 to kMaxEntries, one key more than allowed; the refused script keeps no entries
    // at all.
    std::string manyKeys = "[engine]\n";
    for (size_t i = 0; i <= CRefScript::kMaxEntries; ++i)
        manyKeys += "Key" + std::to_string(i) + "=1\n";
    CRefScript script;
    EXPECT_EQ(CRefScript::eLoad_Refused, script.Parse(manyKeys, L"engine"));
    EXPECT_TRUE(script.IsEmpty());

    kqtest::CTempDir folder;
    // An absent file is told apart from a refused one.
    EXPECT_EQ(CRefScript::eLoad_Missing, script.Load(folder / L"absent.ini", L"engine"));
}

TEST(RefScript, NumbersAreCheckedWhole)
{
    struct Case
    {
        const wchar_t* pszText;
        bool bOk;
        DWORD dwValue;
    };
    // Hex takes an optional 0x and blanks around it, with at most eight digits. Nine digits, a
    // sign, a stray letter or an inner blank are refused. dwValue starts at 0xDEAD so a success
    // that wrote nothing would show.
    const Case hexCases[] = {
        {L"80047C04", true, 0x80047C04}, {L"0x80047c04", true, 0x80047C04}, {L" 0 ", true, 0},
        {L"", false, 0},                 {L"0x", false, 0},                 {L"123456789", false, 0},
        {L"12g", false, 0},              {L"-1", false, 0},                 {L"1 2", false, 0},
    };
    for (const Case& test : hexCases) {
        DWORD dwValue = 0xDEAD;
        EXPECT_EQ(test.bOk, ParseHex32(test.pszText, dwValue)) << test.pszText;
        if (test.bOk) {
            EXPECT_EQ(test.dwValue, dwValue) << test.pszText;
        }
    }
    DWORD dwValue = 0;
    // The second argument is the largest value accepted, as these cases show: 2 is over 1, and
    // eleven digits overflow 32 bits whatever the limit.
    EXPECT_TRUE(ParseDecimal(L"1", 1, dwValue));
    EXPECT_FALSE(ParseDecimal(L"2", 1, dwValue));
    EXPECT_FALSE(ParseDecimal(L"99999999999", 0xFFFFFFFF, dwValue));
}

// ---------------------------------------------------------------------------------------------
// The engine

TEST(RefEngine, EachCallTakesTheNextResultAndTheLastOneRepeats)
{
    CEngineFixture engine;
    // Each key lists the results of successive calls, and the last one repeats; 0+tray succeeds
    // and asks for tray mode. Traced: Initialize gives 80047C04, then 0 for the second call and
    // every later one.
    engine.UseScript("[engine]\nInitialize=80047C04,0\nProcessCommandLineSwitches=0, 0+tray, 80004005\n"
                     "Start=80047C00,00047C01,0x80070BC2\n");
    CEngineWrapper* pEngine = engine.Load();
    ASSERT_NE(nullptr, pEngine);

    const HRESULT initializeResults[] = {kReExtract, S_OK, S_OK};
    for (HRESULT hrExpected : initializeResults)
        EXPECT_EQ(hrExpected, engine.Initialize());

    struct SwitchCall
    {
        HRESULT hr;
        bool bTray;
    };
    const SwitchCall switchCalls[] = {{S_OK, false}, {S_OK, true}, {E_FAIL, false}, {E_FAIL, false}};
    for (const SwitchCall& call : switchCalls) {
        // bTray starts as the opposite of the expected value, so each call must write it, false
        // included.
        bool bTray = !call.bTray;
        EXPECT_EQ(call.hr, pEngine->ProcessCommandLineSwitches(&bTray));
        EXPECT_EQ(call.bTray, bTray);
    }

    // Three scripted results, then the last one again for the fourth call.
    const HRESULT startResults[] = {kRestart, 0x00047C01, static_cast<HRESULT>(0x80070BC2),
                                    static_cast<HRESULT>(0x80070BC2)};
    for (HRESULT hrExpected : startResults)
        EXPECT_EQ(hrExpected, pEngine->Start(engine.m_spResults.Get()));
}

TEST(RefEngine, AbsentKeysSucceedAndBadStepsFail)
{
    struct Case
    {
        const char* pszScript;
        HRESULT hrInitialize;
        HRESULT hrStart;
    };
    // Each case gets a fresh fixture, so counts never carry over. An empty value counts as absent.
    // A bad value fails only the call whose key it is: Initialize=nonsense fails Initialize while
    // Start succeeds. Result keys are read at Start: Result1 is a flag, so 2 is refused, and 0x1g
    // is not a hex number.
    const Case cases[] = {
        {"[engine]\n", S_OK, S_OK},
        {"[engine]\nInitialize=\n", S_OK, S_OK},
        {"[engine]\nInitialize=nonsense\n", kBadScript, S_OK},
        {"[engine]\nStart=0+later\n", S_OK, kBadScript},
        {"[engine]\nStart=0\nResult1=2\n", S_OK, kBadScript},
        {"[engine]\nStart=0\nResult4=0x1g\n", S_OK, kBadScript},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.pszScript);
        CEngineFixture engine;
        engine.UseScript(test.pszScript);
        CEngineWrapper* pEngine = engine.Load();
        ASSERT_NE(nullptr, pEngine);
        EXPECT_EQ(test.hrInitialize, engine.Initialize());
        EXPECT_EQ(test.hrStart, pEngine->Start(engine.m_spResults.Get()));
    }
}

TEST(RefEngine, ScriptBesideTheModuleIsUsedWithoutTheVariable)
{
    CEngineFixture engine;
    // No REFENGINE_SCRIPT here: the script is found as RefEngine.ini in the cache folder beside
    // the copied module.
    ASSERT_TRUE(WriteText(engine.m_cache / L"RefEngine.ini", "[engine]\nInitialize=80047C04\n"));
    ASSERT_NE(nullptr, engine.Load());
    EXPECT_EQ(kReExtract, engine.Initialize());
}

// The counts live in the state file, so after the reload each key continues at its second result.
// A run with no script is a real one; its success deletes the state file, so the next scripted
// Initialize starts again at the first result.
TEST(RefEngine, CallCountsSurviveAReloadAndAScriptlessRunRemovesThem)
{
    CEngineFixture engine;
    engine.UseScript("[engine]\nInitialize=80047C04,0\nStart=80047C00,0\n");
    ASSERT_NE(nullptr, engine.Load());
    EXPECT_EQ(kReExtract, engine.Initialize());
    EXPECT_EQ(kRestart, engine.m_wrapper.Start(engine.m_spResults.Get()));
    EXPECT_TRUE(kqtest::FileExists(engine.m_isolation.StatePath()));
    engine.Unload();

    ASSERT_NE(nullptr, engine.Load());
    EXPECT_EQ(S_OK, engine.Initialize());
    EXPECT_EQ(S_OK, engine.m_wrapper.Start(engine.m_spResults.Get()));
    EXPECT_TRUE(kqtest::FileExists(engine.m_isolation.StatePath()));

    // Without a script the run is a real one; its success forgets the counts.
    engine.m_spVariable.reset();
    EXPECT_EQ(S_OK, engine.m_wrapper.Start(engine.m_spResults.Get()));
    EXPECT_FALSE(kqtest::FileExists(engine.m_isolation.StatePath()));

    // The script is set again after the counts were deleted, and Initialize gives its first
    // result; so the engine looks for the script at the call, not only at load.
    engine.UseScript("[engine]\nInitialize=80047C04,0\n");
    EXPECT_EQ(kReExtract, engine.Initialize());
}

TEST(RefEngine, ACorruptStateFileCountsFromTheStart)
{
    CEngineFixture engine;
    engine.UseScript("[engine]\nInitialize=80047C04,0\n");
    ASSERT_NE(nullptr, engine.Load());
    EXPECT_EQ(kReExtract, engine.Initialize());
    // A count too large to parse makes the state unusable. The engine starts over, so the next two
    // calls give the first and second results again.
    ASSERT_TRUE(WriteText(engine.m_isolation.StatePath(), "[engine]\nInitialize=99999999999999\n"));
    EXPECT_EQ(kReExtract, engine.Initialize());
    EXPECT_EQ(S_OK, engine.Initialize());
}

TEST(RefEngine, StartLeavesTheScriptedResultKeys)
{
    CEngineFixture engine;
    // Result0 is the program to start, with its quotes and everything after the first =. Result1=1
    // sets the reboot tray flag, Result3=0 clears the remove-cache flag and Result4 gives the exit
    // code; Result2 is absent and not checked.
    engine.UseScript("[engine]\nStart=80070BC2\nResult0=\"C:\\Program Files\\Tool\\tool.exe\" /x\nResult1=1\n"
                     "Result3=0\nResult4=0x80070669\n");
    ASSERT_NE(nullptr, engine.Load());
    ASSERT_EQ(S_OK, engine.Initialize());
    EXPECT_EQ(static_cast<HRESULT>(0x80070BC2), engine.m_wrapper.Start(engine.m_spResults.Get()));

    IKeyValueCollection* pResults = engine.m_spResults.Get();
    wchar_t szProgram[MAX_PATH] = {};
    EXPECT_TRUE(pResults->GetStringW(eResultKey_ProgramToStart, szProgram, sizeof(szProgram)));
    EXPECT_STREQ(L"\"C:\\Program Files\\Tool\\tool.exe\" /x", szProgram);
    bool bFlag = false;
    EXPECT_TRUE(pResults->GetBool(eResultKey_StartRebootTray, &bFlag));
    EXPECT_TRUE(bFlag);
    EXPECT_TRUE(pResults->GetBool(eResultKey_RemoveCache, &bFlag));
    EXPECT_FALSE(bFlag);
    DWORD dwExitCode = 0;
    EXPECT_TRUE(pResults->GetDWord(eResultKey_ExitCode, &dwExitCode));
    EXPECT_EQ(0x80070669u, dwExitCode);
}

TEST(RefEngine, StartWaitsWhileTheHoldFileExists)
{
    CEngineFixture engine;
    // Start must block while the hold file exists. The worker is still busy after 500 ms, and
    // deleting the file lets it finish within five seconds; hrStart is read only after join.
    const std::wstring strHold = engine.m_cache / L"hold.txt";
    ASSERT_TRUE(WriteText(strHold, "hold"));
    engine.UseScript("[engine]\nStart=00047C02\nHoldFile=" + Narrow(strHold) + "\n");
    ASSERT_NE(nullptr, engine.Load());
    ASSERT_EQ(S_OK, engine.Initialize());

    std::atomic<bool> bDone{false};
    HRESULT hrStart = E_FAIL;
    std::thread worker([&] {
        hrStart = engine.m_wrapper.Start(engine.m_spResults.Get());
        bDone = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(bDone.load());
    DeleteFileW(strHold.c_str());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!bDone && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(bDone.load());
    worker.join();
    EXPECT_EQ(0x00047C02, hrStart);
}

TEST(RefEngine, ItsLinesReachTheHostLog)
{
    CEngineFixture engine;
    engine.UseScript("[engine]\nInitialize=80047C04\nStart=80047C00\n");
    ASSERT_NE(nullptr, engine.Load());
    // LanguageMissing shows up as context 201 = 1, and PatchFailure2 as mode=7 in the Initialize
    // line checked below.
    engine.m_spContext->SetBool(eContextKey_LanguageMissing, true);
    EXPECT_EQ(kReExtract, engine.m_wrapper.Initialize(eEngineMode_PatchFailure2, engine.m_spContext.Get(), nullptr,
                                                        nullptr));
    EXPECT_EQ(kRestart, engine.m_wrapper.Start(engine.m_spResults.Get()));
    // A second pass: the wrapper keeps the engine and renews the link; the lines still arrive.
    EXPECT_EQ(CEngineWrapper::kAlreadyLoaded, engine.m_wrapper.Load(engine.m_cache.Path().c_str()));
    EXPECT_EQ(S_OK, engine.m_wrapper.SetOEMUI(nullptr, nullptr));

    kqtest::CMemoryDebugOutput& log = engine.m_log;
    EXPECT_EQ(1u, log.Count(L"Information : RefEngine: Initialize(mode=7) -> 0x80047c04"));
    EXPECT_EQ(1u, log.Count(L"Information : RefEngine: Start -> 0x80047c00"));
    EXPECT_EQ(1u, log.Count(L"Information : RefEngine: SetOEMUI"));
    // Every traced context key, at Initialize and again at SetOEMUI.
    const std::wstring strCache = engine.m_cache.Path();
    // Keys 100 and 101 come from MakeContext (the cache folder and its logs subfolder) and key 201
    // from the flag set above; the other keys are unset.
    const std::wstring lines[] = {
        L"RefEngine: context 0 = (none)",
        L"RefEngine: context 100 = " + strCache,
        L"RefEngine: context 101 = " + strCache + L"\\logs",
        L"RefEngine: context 102 = (none)",
        L"RefEngine: context 103 = (none)",
        L"RefEngine: context 104 = (none)",
        L"RefEngine: context 105 = (none)",
        L"RefEngine: context 106 = (none)",
        L"RefEngine: context 107 = (none)",
        L"RefEngine: context 200 = (none)",
        L"RefEngine: context 201 = 1",
    };
    for (const std::wstring& strLine : lines)
        EXPECT_EQ(2u, log.Count(L"Information : " + strLine)) << strLine;
    // The context lines come before Initialize's own line. The SetOEMUI line must lie before the
    // last eleven lines, where its eleven context lines follow: with 40 lines it must be found
    // before index 29.
    EXPECT_LT(log.Find(L"RefEngine: context 201"), log.Find(L"RefEngine: Initialize("));
    EXPECT_LT(log.Find(L"RefEngine: SetOEMUI"), static_cast<int>(log.Lines().size()) - 11);
}

// The engine in processes of their own: a crash ends the process with an access violation, and
// the call counts carry over to the next process.
TEST(RefEngine, CrashAndCountsAcrossProcesses)
{
    kqtest::CTempDir cache;
    ASSERT_TRUE(CopyModule(L"SetupCore.dll", cache.Path()));
    // The child finds this script as RefEngine.ini beside the module, since this test sets no
    // script variable.
    ASSERT_TRUE(WriteText(cache / L"RefEngine.ini", "[engine]\nInitialize=0,crash,80047C04\nStart=0\n"));
    CEngineIsolation isolation;
    kqtest::ProcessOptions options;
    options.timeoutMs = 60000;
    const std::wstring strCommand = kqtest::QuoteArgument(kqtest::ExeFolder() + L"refhost.exe") + L" " +
                                    kqtest::QuoteArgument(cache / L"SetupCore.dll") + L" " + isolation.Id() + L" " +
                                    kqtest::QuoteArgument(cache.Path()) + L" init start";

    // Each run calls init, then start. Run one: Initialize and Start both give 0. Run two:
    // Initialize's second step crashes, and refhost ends with the fault's code. Run three: the
    // count has moved past the crash, so Initialize gives 80047C04 and refhost stops with it; the
    // crashing call's count was therefore stored before the crash.
    const DWORD expected[] = {S_OK, EXCEPTION_ACCESS_VIOLATION, static_cast<DWORD>(kReExtract)};
    for (DWORD dwExpected : expected) {
        kqtest::ProcessResult result = kqtest::RunProcess(strCommand, options);
        ASSERT_TRUE(result.bStarted);
        ASSERT_FALSE(result.bTimedOut);
        EXPECT_EQ(dwExpected, result.dwExitCode);
    }
    // The host's log holds the lines of every run that did not crash.
    const std::string log = kqtest::ReadFileBytes(cache / L"refhost.log");
    // The log's bytes are read as UTF-16 characters; an odd last byte is dropped.
    const std::wstring strLog(reinterpret_cast<const wchar_t*>(log.data()), log.size() / sizeof(wchar_t));
    EXPECT_NE(std::wstring::npos, strLog.find(L"RefEngine: Initialize(mode=0) -> 0x00000000"));
    EXPECT_NE(std::wstring::npos, strLog.find(L"RefEngine: Initialize(mode=0) -> 0x80047c04"));
}

// ---------------------------------------------------------------------------------------------
// The UI

// A page sink as the host's: records the events and closes the frame on each.
class CRecordingSink : public CObjectRoot, public ISetupEventSink
{
public:
    // Keeps the frame as a plain pointer, without a reference. Each event is recorded and then
    // closes the frame, so the display returns after the first page answer.
    explicit CRecordingSink(IInstallUIFrame* pFrame) : m_pFrame(pFrame) {}
    HRESULT QueryInterface(const GUID& riid, void** ppObject) override
    {
        if (!ppObject)
            return KQERR_INVALIDARG;
        if (riid == IObjectBase::kIid || riid == ISetupEventSink::kIid)
            return AnswerInterface(static_cast<ISetupEventSink*>(this), ppObject);
        return RefuseInterface(ppObject);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    HRESULT OnEvent(DWORD dwEvent) override
    {
        m_events.push_back(dwEvent);
        return m_pFrame->CloseFrame();
    }
    std::vector<DWORD> m_events;

private:
    IInstallUIFrame* m_pFrame;
};

class CUIFixture
{
public:
    // strLayout: a relative folder below the test's folder that holds the modules.
    explicit CUIFixture(const std::wstring& strLayout = L"cache", bool bLanguages = true)
    {
        // The modules go to the layout folder under the test's root, which SHCreateDirectoryExW
        // makes with all its levels, while the install cache is the root itself. The title tests
        // depend on the layout's folder names. The three language folders are copied unless
        // bLanguages is false.
        m_strCache = m_root / strLayout;
        SHCreateDirectoryExW(nullptr, m_strCache.c_str(), nullptr);
        EXPECT_TRUE(CopyModule(L"SetupShell.dll", m_strCache));
        EXPECT_TRUE(m_wrapper.SetInstallCache(m_root.Path().c_str()));
        if (bLanguages) {
            for (const wchar_t* pszLanguage : {L"09\\01", L"07\\01", L"0C\\01"})
                EXPECT_TRUE(CopyLanguage(pszLanguage, m_strCache));
        }
    }
    ~CUIFixture()
    {
        // The frame reference is dropped before the module is unloaded, since the frame lives in
        // the module.
        m_spFrame = nullptr;
        m_wrapper.Unload();
    }
    // The wrapper's Load: the module loaded, the frame created and initialised.
    HRESULT Load()
    {
        const HRESULT hr = m_wrapper.Load(m_strCache.c_str());
        if (SUCCEEDED(hr)) {
            EXPECT_EQ(S_OK, m_wrapper.GetFrame(m_spFrame.Receive()));
        }
        return hr;
    }
    // Runs DisplayFrame on this thread; a watchdog closes the frame after the limit.
    HRESULT DisplayWithWatchdog(DWORD dwLimitMs = 15000)
    {
        // Polls every 20 ms. If the limit passes before DisplayFrame returns, it sets
        // m_bWatchdogFired and closes the frame, so a hang fails the test instead of blocking it.
        // The flag is read only after join.
        std::atomic<bool> bDone{false};
        std::thread watchdog([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwLimitMs);
            while (!bDone && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!bDone) {
                m_bWatchdogFired = true;
                m_wrapper.CloseFrame();
            }
        });
        const HRESULT hr = m_wrapper.DisplayFrame();
        bDone = true;
        watchdog.join();
        return hr;
    }

    kqtest::CTempDir m_root;
    std::wstring m_strCache;
    CHostLog m_log;
    CInstallUIWrapper m_wrapper;
    CSmartPtr<IInstallUIFrame> m_spFrame;
    bool m_bWatchdogFired = false;
};

// Looks up top-level windows by exact title every 20 ms. The deadline is checked after each
// lookup, so a window that appears at the last moment is still found.
HWND WaitForWindow(const wchar_t* pszTitle, DWORD dwLimitMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwLimitMs);
    for (;;) {
        if (HWND hWnd = FindWindowW(nullptr, pszTitle))
            return hWnd;
        if (std::chrono::steady_clock::now() > deadline)
            return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TEST(RefUI, TheWindowCarriesTheEngineProductIdAndCloseFrameEndsIt)
{
    CUIFixture ui;
    ASSERT_EQ(S_OK, ui.Load());
    CSmartPtr<IInstallUI> spInstallUI;
    ASSERT_EQ(S_OK, ui.m_spFrame->GetInstallUI(spInstallUI.Receive()));

    // The reference engine tells the reference UI the product id of its install context.
    CEngineFixture engine;
    // The engine fixture is declared after the UI fixture, so it is destroyed, and the engine
    // unloaded, first. Initializing the engine with the frame and install UI gives the UI the
    // context's product id, RefProduct, which forms the title.
    engine.UseScript("[engine]\n");
    ASSERT_NE(nullptr, engine.Load());
    ASSERT_EQ(S_OK, engine.m_wrapper.Initialize(eEngineMode_Install, engine.m_spContext.Get(), ui.m_spFrame.Get(),
                                                  spInstallUI.Get()));

    std::atomic<bool> bFound{false};
    std::atomic<bool> bDisplayedWhileShown{false};
    std::atomic<bool> bTextsShown{false};
    std::chrono::steady_clock::time_point closedAt;
    // Whatever kqwinlist reports, the thread closes the frame, so DisplayFrame always returns.
    // closedAt is taken just before the close, and DisplayFrame must return less than a second
    // after it.
    std::thread closer([&] {
        // The test kit's window lister, another process, finds the window by its title.
        const kqtest::ProcessResult listed = kqtest::RunProcess(
            kqtest::QuoteArgument(kqtest::ExeFolder() + L"kqwinlist.exe") + L" --wait \"RefProduct Setup\" --timeout 10000",
            30000);
        if (listed.bStarted && !listed.bTimedOut && listed.dwExitCode == 0) {
            bFound = true;
            bDisplayedWhileShown = ui.m_spFrame->IsDisplayed();
            // The texts come from the language file: English here.
            HWND hWindow = FindWindowW(nullptr, L"RefProduct Setup");
            bTextsShown = FindWindowExW(hWindow, nullptr, L"Button", L"Cancel") &&
                          FindWindowExW(hWindow, nullptr, L"Static", L"Setup is installing the product. Please wait.") &&
                          FindWindowExW(hWindow, nullptr, PROGRESS_CLASSW, nullptr);
        }
        closedAt = std::chrono::steady_clock::now();
        ui.m_wrapper.CloseFrame();
    });
    EXPECT_EQ(S_OK, ui.m_wrapper.DisplayFrame());
    const auto returnedAt = std::chrono::steady_clock::now();
    closer.join();
    EXPECT_TRUE(bFound.load());
    EXPECT_TRUE(bDisplayedWhileShown.load());
    EXPECT_TRUE(bTextsShown.load());
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(returnedAt - closedAt).count(), 1000);
    EXPECT_FALSE(ui.m_spFrame->IsDisplayed());
    EXPECT_EQ(nullptr, FindWindowW(nullptr, L"RefProduct Setup"));
}

// The engine keeps the UI objects for one pass only: they live in the UI module, which the host
// may unload before it releases the engine.
TEST(RefUI, TheEngineLetsGoOfTheUIAfterAPass)
{
    CUIFixture ui;
    ASSERT_EQ(S_OK, ui.Load());
    CSmartPtr<IInstallUI> spInstallUI;
    ASSERT_EQ(S_OK, ui.m_spFrame->GetInstallUI(spInstallUI.Receive()));
    // The reference count as Release reports it after a matching AddRef: with three references,
    // AddRef makes four and Release returns three.
    const auto references = [](IObjectBase* pObject) {
        pObject->AddRef();
        return pObject->Release();
    };
    const ULONG ulFrame = references(ui.m_spFrame.Get());
    const ULONG ulInstallUI = references(spInstallUI.Get());

    struct Case
    {
        const char* pszScript;
        bool bStart;  // Start follows a successful Initialize
    };
    // A successful Initialize holds one reference on each UI object until Start ends the pass; a
    // failed Initialize holds none. Both are checked while the engine is still loaded, so the
    // release comes from the pass and not from the unload.
    const Case cases[] = {{"[engine]\n", true}, {"[engine]\nInitialize=80047C04\n", false}};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.pszScript);
        CEngineFixture engine;
        engine.UseScript(test.pszScript);
        ASSERT_NE(nullptr, engine.Load());
        const HRESULT hr = engine.m_wrapper.Initialize(eEngineMode_Install, engine.m_spContext.Get(),
                                                       ui.m_spFrame.Get(), spInstallUI.Get());
        if (test.bStart) {
            ASSERT_EQ(S_OK, hr);
            EXPECT_EQ(ulFrame + 1, references(ui.m_spFrame.Get()));
            EXPECT_EQ(ulInstallUI + 1, references(spInstallUI.Get()));
            EXPECT_EQ(S_OK, engine.m_wrapper.Start(engine.m_spResults.Get()));
        }
        EXPECT_EQ(ulFrame, references(ui.m_spFrame.Get()));
        EXPECT_EQ(ulInstallUI, references(spInstallUI.Get()));
    }
}

TEST(RefUI, TitleFromTheCacheLayoutAndAnEarlyCloseEndsTheNextDisplay)
{
    // The title comes from the cache layout: the product name is the folder after the isolation
    // id, here Vantry, giving Vantry Setup.
    CUIFixture ui(L"OstrelInstaller\\{5A3C9E10-7B2D-4F61-8E0A-3C5D7F9B1E24}\\Vantry\\6.0.0.94");
    ASSERT_EQ(S_OK, ui.Load());
    std::atomic<bool> bFound{false};
    std::thread closer([&] {
        bFound = WaitForWindow(L"Vantry Setup", 10000) != nullptr;
        ui.m_wrapper.CloseFrame();
    });
    EXPECT_EQ(S_OK, ui.DisplayWithWatchdog());
    closer.join();
    EXPECT_TRUE(bFound.load());

    // A close that comes before the display (a fast worker) ends that display at once.
    EXPECT_EQ(S_OK, ui.m_wrapper.CloseFrame());
    // Timed from after the early CloseFrame: the display must end by itself in under two seconds
    // without the watchdog firing.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(S_OK, ui.DisplayWithWatchdog());
    EXPECT_FALSE(ui.m_bWatchdogFired);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before).count(),
              2000);
}

TEST(RefUI, ScriptedPageAnswers)
{
    struct Case
    {
        const char* pszScript;  // nullptr: no script
        DWORD dwPage;
        bool bInteractive;
        DWORD dwEvent;
        const wchar_t* pszPathAfter;
    };
    // RefUI.ini in the module's folder answers the pages: restart gives RestartNow, cancel gives
    // Cancelled, and path: sets the media path (spaces kept) and completes. With interaction off,
    // a page with no answer is cancelled, even when the script answers another page; a cancelled
    // media page keeps its old path.
    const Case cases[] = {
        {"[ui]\nRebootPage=restart\n", eStartPage_Reboot, true, ePageEvent_RestartNow, nullptr},
        {"[ui]\nRebootPage=cancel\n", eStartPage_Reboot, true, ePageEvent_Cancelled, nullptr},
        {"[ui]\nMediaPage=cancel\n", eStartPage_Media, true, ePageEvent_Cancelled, L"C:\\old\\Setup.exe"},
        {"[ui]\nMediaPage=path:D:\\new media\\Setup.exe\n", eStartPage_Media, true, kPageEvent_Completed,
         L"D:\\new media\\Setup.exe"},
        // A run that asks the user nothing cancels a page the script does not answer.
        {nullptr, eStartPage_Media, false, ePageEvent_Cancelled, L"C:\\old\\Setup.exe"},
        {"[ui]\nMediaPage=cancel\n", eStartPage_Reboot, false, ePageEvent_Cancelled, nullptr},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.pszScript ? test.pszScript : "(no script)");
        CUIFixture ui;
        if (test.pszScript) {
            ASSERT_TRUE(WriteText(ui.m_strCache + L"\\RefUI.ini", test.pszScript));
        }
        ASSERT_EQ(S_OK, ui.Load());
        CSmartPtr<IInstallUI> spInstallUI;
        ASSERT_EQ(S_OK, ui.m_spFrame->GetInstallUI(spInstallUI.Receive()));
        CSmartPtr<IKeyValueCollection> spPageData = NewKeyValueCollection();
        // The page data holds both the reboot kind and the media path, so one collection serves
        // either page.
        spPageData->SetDWord(eRebootPageKey_Kind, eRebootPageKind_CacheIncomplete);
        spPageData->SetStringW(eMediaPageKey_Path, L"C:\\old\\Setup.exe");
        CSmartPtr<CRecordingSink> spSink;
        spSink.Attach(new CRecordingSink(ui.m_spFrame.Get()));
        ASSERT_EQ(S_OK, spInstallUI->SetStartPage(test.dwPage, spPageData.Get()));
        ASSERT_EQ(S_OK, spInstallUI->RegisterEventSink(spSink.Get(), 1));
        if (!test.bInteractive) {
            ASSERT_EQ(S_OK, spInstallUI->SetInteractive(0));
        }
        EXPECT_EQ(S_OK, ui.DisplayWithWatchdog());
        // Unregistering clears the sink from the UI before the fixture unloads the module.
        EXPECT_EQ(S_OK, spInstallUI->RegisterEventSink(nullptr, 0));

        EXPECT_FALSE(ui.m_bWatchdogFired);
        EXPECT_EQ(std::vector<DWORD>{test.dwEvent}, spSink->m_events);
        // Each display logs the page it showed exactly once.
        EXPECT_EQ(1u, ui.m_log.Count(L"Information : RefUI: page " + std::to_wstring(test.dwPage)));
        if (test.pszPathAfter) {
            wchar_t szPath[MAX_PATH] = {};
            EXPECT_TRUE(spPageData->GetStringW(eMediaPageKey_Path, szPath, sizeof(szPath)));
            EXPECT_STREQ(test.pszPathAfter, szPath);
        }
    }
}

// The pages and the progress frame answer their buttons as a user clicks them.
TEST(RefUI, ButtonsAnswerThePages)
{
    struct Case
    {
        const char* pszName;
        DWORD dwPage;
        const wchar_t* pszButton;
        const wchar_t* pszTypedPath;  // typed into the media page first (nullptr: nothing)
        DWORD dwEvent;
        const wchar_t* pszPathAfter;
    };
    const Case cases[] = {
        {"reboot, restart now", eStartPage_Reboot, L"Restart now", nullptr, ePageEvent_RestartNow, nullptr},
        {"reboot, later", eStartPage_Reboot, L"Restart later", nullptr, ePageEvent_Cancelled, nullptr},
        {"media, OK", eStartPage_Media, L"OK", L"E:\\disk 2\\Setup.exe", kPageEvent_Completed,
         L"E:\\disk 2\\Setup.exe"},
        {"media, cancel", eStartPage_Media, L"Cancel", L"E:\\other.exe", ePageEvent_Cancelled, L"C:\\old\\Setup.exe"},
        {"progress, cancel", 0, L"Cancel", nullptr, ePageEvent_Cancelled, nullptr},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.pszName);
        // This layout makes the title Clicked Setup, which the user thread looks for.
        CUIFixture ui(L"OstrelInstaller\\Iso\\Clicked\\1.0.0.0");
        ASSERT_EQ(S_OK, ui.Load());
        CSmartPtr<IInstallUI> spInstallUI;
        ASSERT_EQ(S_OK, ui.m_spFrame->GetInstallUI(spInstallUI.Receive()));
        CSmartPtr<IKeyValueCollection> spPageData = NewKeyValueCollection();
        spPageData->SetDWord(eRebootPageKey_Kind, eRebootPageKind_CacheComplete);
        spPageData->SetStringW(eMediaPageKey_Path, L"C:\\old\\Setup.exe");
        CSmartPtr<CRecordingSink> spSink;
        spSink.Attach(new CRecordingSink(ui.m_spFrame.Get()));
        ASSERT_EQ(S_OK, spInstallUI->SetStartPage(test.dwPage, spPageData.Get()));
        ASSERT_EQ(S_OK, spInstallUI->RegisterEventSink(spSink.Get(), 1));

        std::atomic<bool> bClicked{false};
        std::thread user([&] {
            HWND hWindow = WaitForWindow(L"Clicked Setup", 10000);
            if (!hWindow)
                return;
            if (test.pszTypedPath) {
                // WM_SETTEXT puts the typed path into the media page's edit box before the button
                // is pressed.
                if (HWND hEdit = FindWindowExW(hWindow, nullptr, L"Edit", nullptr))
                    SendMessageW(hEdit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(test.pszTypedPath));
            }
            if (HWND hButton = FindWindowExW(hWindow, nullptr, L"Button", test.pszButton)) {
                // The click is posted the way the parent sees it: WM_COMMAND with the button's
                // control id and BN_CLICKED, sent from this thread without waiting.
                PostMessageW(hWindow, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(hButton), BN_CLICKED),
                             reinterpret_cast<LPARAM>(hButton));
                bClicked = true;
            }
            // The progress frame's Cancel asks first; Yes tells the sink, which closes the frame
            // here.
            if (test.dwPage == 0) {
                // The question is a top-level dialog (#32770) with the same title. It is looked
                // for every 50 ms for up to about ten seconds, and then its Yes is clicked.
                // bClicked stays true only if the question and its Yes button appeared.
                HWND hQuestion = nullptr;
                for (int i = 0; i < 200 && !hQuestion; ++i) {
                    Sleep(50);
                    hQuestion = FindWindowExW(nullptr, nullptr, L"#32770", L"Clicked Setup");
                }
                bClicked = bClicked && hQuestion && GetDlgItem(hQuestion, IDYES);
                if (hQuestion)
                    PostMessageW(GetDlgItem(hQuestion, IDYES), BM_CLICK, 0, 0);
            }
        });
        EXPECT_EQ(S_OK, ui.DisplayWithWatchdog());
        user.join();
        EXPECT_EQ(S_OK, spInstallUI->RegisterEventSink(nullptr, 0));
        EXPECT_TRUE(bClicked.load());
        EXPECT_FALSE(ui.m_bWatchdogFired);
        EXPECT_EQ(std::vector<DWORD>{test.dwEvent}, spSink->m_events);
        if (test.pszPathAfter) {
            wchar_t szPath[MAX_PATH] = {};
            EXPECT_TRUE(spPageData->GetStringW(eMediaPageKey_Path, szPath, sizeof(szPath)));
            EXPECT_STREQ(test.pszPathAfter, szPath);
        }
    }
}

TEST(RefUI, UnknownPagesAreRefused)
{
    CUIFixture ui;
    ASSERT_EQ(S_OK, ui.Load());
    CSmartPtr<IInstallUI> spInstallUI;
    ASSERT_EQ(S_OK, ui.m_spFrame->GetInstallUI(spInstallUI.Receive()));
    // Page 11 is refused with E_INVALIDARG, here with no page data.
    EXPECT_EQ(E_INVALIDARG, spInstallUI->SetStartPage(11, nullptr));
    // The configuration phase uses the frame's own install UI object.
    CSmartPtr<IConfigurationUIFrame> spConfiguration;
    ASSERT_EQ(KQ_OK, spConfiguration.QueryFrom(ui.m_spFrame.Get()));
    CSmartPtr<IInstallUI> spConfigurationUI;
    EXPECT_EQ(S_OK, spConfiguration->GetConfigurationUI(spConfigurationUI.Receive(), 0));
    EXPECT_EQ(spInstallUI.Get(), spConfigurationUI.Get());
    CSmartPtr<IInstallTray> spTray;
    EXPECT_EQ(S_OK, ui.m_spFrame->GetInstallTray(spTray.Receive()));
    ASSERT_TRUE(spTray);
    EXPECT_FALSE(spTray->SignalOtherInstance(1));
}

// Which language file the frame finds: the user's language first, fallback.dat last, and
// 0x80004005 (the host's cue to repair fallback.dat) when none is found.
TEST(RefUI, FrameInitializeNeedsALanguageFile)
{
    struct Case
    {
        const char* pszName;
        std::vector<const wchar_t*> languages;
        const char* pszFallback;  // nullptr: no fallback.dat
        HRESULT hrExpected;
        const wchar_t* pszLanguageLine;
    };
    // fallback.dat holds a language id as four hex digits. Without a usable language file the
    // frame's Initialize fails with E_FAIL and logs one error: with no folders at all, with a
    // German-only cache and no fallback.dat, or with a fallback.dat that names French. When
    // fallback.dat names the German folder that does exist, that folder is used.
    const Case cases[] = {
        {"all languages", {L"09\\01", L"07\\01", L"0C\\01"}, nullptr, S_OK, L"RefUI: language 0409"},
        {"no language folder", {}, nullptr, E_FAIL, nullptr},
        {"no language folder, fallback.dat", {}, "0409", E_FAIL, nullptr},
        {"only German, no fallback.dat", {L"07\\01"}, nullptr, E_FAIL, nullptr},
        {"only German, fallback.dat names it", {L"07\\01"}, "0407", S_OK, L"RefUI: language 0407"},
        {"only German, fallback.dat names French", {L"07\\01"}, "040C", E_FAIL, nullptr},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.pszName);
        CUIFixture ui(L"cache", false);
        for (const wchar_t* pszLanguage : test.languages) {
            ASSERT_TRUE(CopyLanguage(pszLanguage, ui.m_strCache));
        }
        if (test.pszFallback) {
            ASSERT_TRUE(WriteText(ui.m_strCache + L"\\fallback.dat", test.pszFallback));
        }
        EXPECT_EQ(test.hrExpected, ui.Load());
        if (test.pszLanguageLine)
            EXPECT_EQ(1u, ui.m_log.Count(test.pszLanguageLine));
        else
            EXPECT_EQ(1u, ui.m_log.Count(L"Error : CRefFrame::Initialize("));
    }
}

// The end page in each language of the package: a failed Start as the engine tells it, the
// frame closed by the host; the page waits until Close is pressed. The texts come from the
// language file the frame found (the only one in the cache, named by fallback.dat).
TEST(RefUI, TheEndPageSpeaksEachLanguage)
{
    struct Case
    {
        const wchar_t* pszLanguage;
        const char* pszFallback;
        const wchar_t* pszTitle;
        const wchar_t* pszBefore;  // the text up to the result in words
        const wchar_t* pszAfter;   // from the code on, before the log folder
        const wchar_t* pszOpenLog;
        const wchar_t* pszClose;
    };
    // Each cache holds one language and a fallback.dat that names it, so the frame uses that file
    // whatever the user's language. The title comes from the product name set in the settings
    // below, and the French text places it differently.
    const Case cases[] = {
        {L"09\\01", "0409", L"Vantry Sample Setup", L"Setup failed: ", L" (0x80070005). The log is at ",
         L"Open log folder", L"Close"},
        {L"07\\01", "0407", L"Vantry Sample Setup", L"Setup fehlgeschlagen: ",
         L" (0x80070005). Das Protokoll befindet sich in ", L"Protokollordner \u00f6ffnen", L"Schlie\u00dfen"},
        {L"0C\\01", "040C", L"Installation de Vantry Sample", L"\u00c9chec de l\u2019installation\u00a0: ",
         L" (0x80070005). Le journal se trouve dans ", L"Ouvrir le dossier du journal", L"Fermer"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(testing::Message() << test.pszFallback);
        CUIFixture ui(L"cache", false);
        ASSERT_TRUE(CopyLanguage(test.pszLanguage, ui.m_strCache));
        ASSERT_TRUE(WriteText(ui.m_strCache + L"\\fallback.dat", test.pszFallback));
        ASSERT_EQ(S_OK, ui.Load());
        CSmartPtr<IInstallUI> spInstallUI;
        ASSERT_EQ(S_OK, ui.m_spFrame->GetInstallUI(spInstallUI.Receive()));
        CSmartPtr<IReferenceUIContext> spContext;
        ASSERT_TRUE(SUCCEEDED(spContext.QueryFrom(spInstallUI.Get())) && spContext);
        CSmartPtr<IKeyValueCollection> spInstallContext = MakeContext(L"Vantry", L"{x}", ui.m_strCache);
        CSmartPtr<IObjectBase> spSettingsObject;
        // The settings object is taken out, given a product name and stored again under the same
        // key, which works whether the getter hands out the stored object or a copy.
        ASSERT_TRUE(spInstallContext->GetObjectRef(eContextKey_Settings, spSettingsObject.Receive()));
        CSmartPtr<IKeyValueCollection> spSettings;
        ASSERT_TRUE(SUCCEEDED(spSettings.QueryFrom(spSettingsObject.Get())) && spSettings);
        ASSERT_TRUE(spSettings->SetStringW(ZIRA::eSettingKey_ProductName, L"Vantry Sample"));
        ASSERT_TRUE(spInstallContext->SetObjectRef(eContextKey_Settings, spSettings.Get()));
        SReferenceRun run;
        run.pszInstallFolder = L"C:\\Apps\\Vantry";
        ASSERT_EQ(S_OK, spContext->SetInstallContext(spInstallContext.Get(), run));
        // E_ACCESSDENIED is 0x80070005, the code the end page shows.
        ASSERT_EQ(S_OK, spContext->SetResult(E_ACCESSDENIED));

        std::wstring strText;
        std::wstring strOpenLog;
        bool bWaited = false;
        std::thread user([&] {
            HWND hWindow = WaitForWindow(test.pszTitle, 10000);
            if (!hWindow)
                return;
            // The host closes the frame: the end page comes instead and waits.
            ui.m_wrapper.CloseFrame();
            HWND hClose = nullptr;
            for (int i = 0; i < 200 && !hClose; ++i) {
                Sleep(50);
                hClose = FindWindowExW(hWindow, nullptr, L"Button", test.pszClose);
            }
            if (!hClose)
                return;
            // Half a second after Close appeared, the window must still be open and the frame
            // still displayed, which shows the end page waits for the click. The visible static
            // text that contains the code part is kept for the check below.
            Sleep(500);
            bWaited = IsWindow(hWindow) && ui.m_spFrame->IsDisplayed();
            wchar_t szText[1024] = {};
            for (HWND hChild = FindWindowExW(hWindow, nullptr, L"Static", nullptr); hChild;
                 hChild = FindWindowExW(hWindow, hChild, L"Static", nullptr)) {
                GetWindowTextW(hChild, szText, 1024);
                if (IsWindowVisible(hChild) && std::wstring(szText).find(test.pszAfter) != std::wstring::npos)
                    strText = szText;
            }
            if (HWND hOpenLog = FindWindowExW(hWindow, nullptr, L"Button", test.pszOpenLog)) {
                GetWindowTextW(hOpenLog, szText, 1024);
                strOpenLog = szText;
            }
            PostMessageW(hClose, BM_CLICK, 0, 0);
        });
        EXPECT_EQ(S_OK, ui.DisplayWithWatchdog(30000));
        user.join();
        EXPECT_FALSE(ui.m_bWatchdogFired);
        EXPECT_TRUE(bWaited);
        EXPECT_EQ(test.pszOpenLog, strOpenLog);
        // "<before><the result in words><after><log folder>."
        const std::wstring strBefore = test.pszBefore;
        // The words between strBefore and strEnd come from the system and are not checked; only
        // the two ends are. The log folder is the cache's logs subfolder, as MakeContext sets key
        // 101. The English text reads: Setup failed: words (0x80070005). The log is at
        // C:\...\cache\logs.
        const std::wstring strEnd = std::wstring(test.pszAfter) + ui.m_strCache + L"\\logs.";
        ASSERT_GT(strText.size(), strBefore.size() + strEnd.size()) << strText.c_str();
        EXPECT_EQ(strBefore, strText.substr(0, strBefore.size()));
        EXPECT_EQ(strEnd, strText.substr(strText.size() - strEnd.size()));
        EXPECT_EQ(1u, ui.m_log.Count(L"RefUI: end page 0x80070005"));
    }
}

// An install manager whose install cache and default language (settings key 5) a test chooses.
class CLanguageRepairManager : public CInstallManager
{
public:
    CLanguageRepairManager(const std::wstring& strCache, const wchar_t* pszDefaultLanguage)
    {
        // The cache's two folders both point at strCache, and the default language goes in as
        // settings key 5 through an imported collection.
        EXPECT_TRUE(MutableCache().SetFolders(strCache, strCache));
        CSmartPtr<IKeyValueCollection> spSettings = NewKeyValueCollection();
        EXPECT_TRUE(spSettings->SetStringW(ZIRA::eSettingKey_DefaultLanguage, pszDefaultLanguage));
        EXPECT_TRUE(Settings().Import(spSettings.Get()));
    }
    using CInstallManager::UIWrapper;
};

// The program's language repair with the real UI: a cache that offers only a language the user
// does not use, and a fallback.dat that names one the cache lacks. The frame finds no language
// file; CreateUIFrame rewrites fallback.dat from settings key 5 and the second load finds it.
TEST(RefUI, TheProgramRepairsAStaleFallbackLanguage)
{
    // The packaged language is never the user's: a German user gets French with a stale German
    // fallback.dat, and anyone else gets German with a stale French one. For an English user:
    // cache 07\01, fallback.dat 040C, key 5 0701. The first Initialize fails, CreateUIFrame
    // deletes fallback.dat and writes 0407 from key 5, and the second load uses it.
    const bool bUserGerman = PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_GERMAN;
    const wchar_t* pszPackaged = bUserGerman ? L"0C\\01" : L"07\\01";
    const wchar_t* pszKey5 = bUserGerman ? L"0C01" : L"0701";
    const std::string strRepaired = bUserGerman ? "040C" : "0407";
    const std::string strStale = bUserGerman ? "0407" : "040C";

    CUIFixture ui(L"cache", false);
    ASSERT_TRUE(CopyLanguage(pszPackaged, ui.m_strCache));
    const std::wstring strFallback = ui.m_strCache + L"\\fallback.dat";
    ASSERT_TRUE(WriteText(strFallback, strStale));
    {
        CLanguageRepairManager manager(ui.m_strCache, pszKey5);
        EXPECT_EQ(S_OK, manager.CreateUIFrame());
        EXPECT_EQ(strRepaired, kqtest::ReadFileBytes(strFallback));
        EXPECT_EQ(1u, ui.m_log.Count(L"Error : CRefFrame::Initialize("));
        EXPECT_EQ(1u, ui.m_log.Count(L"Information : delete file: " + strFallback));
        // The log writes the language in lower-case hex, so 040C is looked for as 040c.
        std::wstring strLanguage(strRepaired.begin(), strRepaired.end());
        CharLowerW(&strLanguage[0]);
        EXPECT_EQ(1u, ui.m_log.Count(L"Information : RefUI: language " + strLanguage));
        CSmartPtr<IInstallUIFrame> spFrame;
        EXPECT_EQ(S_OK, manager.UIWrapper().GetFrame(spFrame.Receive()));
        // The frame is released before the UI module is unloaded.
        spFrame.Reset();
        manager.UIWrapper().Unload();
    }
    // The rewritten fallback.dat gets plain attributes again before the temporary folder is
    // removed.
    SetFileAttributesW(strFallback.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// ---------------------------------------------------------------------------------------------
// The language files

TEST(RefLanguageFiles, EachCarriesTheHostMessagesInItsLanguage)
{
    struct Language
    {
        const wchar_t* pszFolder;
        LANGID wLanguage;
        const wchar_t* pszCancel;  // the UI's own text, to tell the languages apart
    };
    // The Cancel text tells the three files apart in the loop below.
    const Language languages[] = {
        {L"09\\01", MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), L"Cancel"},
        {L"07\\01", MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN), L"Abbrechen"},
        {L"0C\\01", MAKELANGID(LANG_FRENCH, SUBLANG_FRENCH), L"Annuler"},
    };
    const UINT ids[] = {IDS_ADMIN_CAPTION,  IDS_ADMIN_TEXT_XP,  IDS_ADMIN_TEXT,    IDS_RUNNING_TEXT,
                        IDS_RUNNING_CAPTION, IDS_PROGRESS_TEXT, IDS_CANCEL,        IDS_REBOOT_TEXT_COMPLETE,
                        IDS_REBOOT_TEXT_INCOMPLETE, IDS_RESTART_NOW, IDS_RESTART_LATER, IDS_MEDIA_TEXT, IDS_OK};
    std::vector<std::vector<std::wstring>> texts;
    for (const Language& language : languages) {
        SCOPED_TRACE(testing::Message() << std::hex << language.wLanguage);
        const std::wstring strPath = ReferenceFolder() + L"\\" + language.pszFolder + L"\\SetupShell.loc";
        // Loaded as a data file, so only its resources are used and none of its code runs.
        CModuleHandle module(LoadLibraryExW(strPath.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
        ASSERT_TRUE(module);
        texts.emplace_back();
        // String ids are stored in blocks of sixteen, in block id/16+1: id 35 is in block 3. The
        // block is looked up under the folder's exact language, and each text must be non-empty.
        for (UINT uId : ids) {
            // The string table block of the id is tagged with the folder's language.
            EXPECT_NE(nullptr, FindResourceExW(module.Get(), RT_STRING, MAKEINTRESOURCEW(uId / 16 + 1),
                                               language.wLanguage))
                << uId;
            wchar_t szText[1024] = {};
            EXPECT_GT(LoadStringW(module.Get(), uId, szText, ARRAYSIZE(szText)), 0) << uId;
            texts.back().push_back(szText);
        }
        wchar_t szCancel[64] = {};
        LoadStringW(module.Get(), IDS_CANCEL, szCancel, ARRAYSIZE(szCancel));
        EXPECT_STREQ(language.pszCancel, szCancel);
        // The two administrator texts differ (XP: log on as an administrator; later: confirm).
        EXPECT_NE(texts.back()[1], texts.back()[2]);
    }
    // Every host message is translated, not copied from English.
    for (size_t language = 1; language < texts.size(); ++language) {
        // The first five ids are the administrator and already-running messages; each must differ
        // from its English text.
        for (size_t i = 0; i < 5; ++i)
            EXPECT_NE(texts[0][i], texts[language][i]) << ids[i];
    }
}

}  // namespace
