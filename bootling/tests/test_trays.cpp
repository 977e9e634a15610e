// The trays end to end: the reboot tray of a cached program started with /TRAYONLY, the OEM tray
// between the two phases of a two-phase package and the configuration request that reaches it
// through the IPC module from a second process (FORCECONFIG), the signal to a running instance,
// the media page, and the IPC module's own rules (the channel's access list, one server per
// channel, messages of one size, a module never taken from the download folder). Each test works
// on a copy of the sample package under an isolation id and a build id of its own, drives the
// reference engine and UI through their scripts, and stops every process it starts.
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "BootlingTrace.h"
#include "SamplePackageRun.h"
#include "ZIRA_PackageFormat.h"
#include "ZiraFakeSystem.h"
#include "kqIPCChannel.h"
#include "kqIPCInterfaces.h"
#include "kqModuleLoader.h"
#include "kqObjectRoot.h"
#include "kqPathUtils.h"
#include "kqSmartPtr.h"
#include "kqTestFiles.h"
#include "kqTestProcess.h"

namespace {

[[maybe_unused]] CBootlingDebugOutput& g_ProgramTrace = GetProcessDebugOutput();

const DWORD kRestartRequired = 0x80070BC2;
const DWORD kRestartInitiated = 0x80070669;
const DWORD kFileNotFound = 0x80070002;
const DWORD kWaitMs = 60000;

// The program honours BOOTLING_NO_RESTART: a chosen restart can be tested without restarting
// the machine the tests run on.
bool ProgramSuppressesRestart()
{
    const std::string program = kqtest::ReadFileBytes(kqtest::ExeFolder() + L"Bootling.exe");
    const std::wstring strName = L"BOOTLING_NO_RESTART";
    const std::string name(reinterpret_cast<const char*>(strName.data()), strName.size() * sizeof(wchar_t));
    return program.find(name) != std::string::npos;
}

// A program started without waiting for it; ended at the latest when the object goes.
// Ends the processes whose image is the given file (a tray the program under test started).
void EndProcessesOf(const std::wstring& strImage, DWORD dwWaitMs)
{
    HANDLE hSnapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (hSnapshot == INVALID_HANDLE_VALUE)
        return;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL bMore = Process32FirstW(hSnapshot, &entry); bMore; bMore = Process32NextW(hSnapshot, &entry)) {
        HANDLE hProcess = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                                      entry.th32ProcessID);
        if (!hProcess)
            continue;
        wchar_t szImage[MAX_PATH * 2] = {};
        DWORD cch = ARRAYSIZE(szImage);
        if (QueryFullProcessImageNameW(hProcess, 0, szImage, &cch) &&
            CompareStringOrdinal(szImage, -1, strImage.c_str(), -1, TRUE) == CSTR_EQUAL) {
            if (WaitForSingleObject(hProcess, dwWaitMs) == WAIT_TIMEOUT) {
                TerminateProcess(hProcess, 1);
                WaitForSingleObject(hProcess, 10000);
            }
        }
        CloseHandle(hProcess);
    }
    CloseHandle(hSnapshot);
}

// A notification area for the tray icons, where Wine has none.
class CNotificationArea : public ::testing::Environment
{
public:
    void SetUp() override
    {
        if (FindWindowW(L"Shell_TrayWnd", nullptr))
            return;
        m_spFaketray.reset(new kqtest::CStartedProcess);
        ASSERT_TRUE(m_spFaketray->Start(kqtest::QuoteArgument(kqtest::ExeFolder() + L"kqfaketray.exe")));
        for (int i = 0; i < 200 && !FindWindowW(L"Shell_TrayWnd", nullptr); ++i)
            Sleep(50);
        ASSERT_TRUE(FindWindowW(L"Shell_TrayWnd", nullptr));
    }
    void TearDown() override { m_spFaketray.reset(); }

private:
    std::unique_ptr<kqtest::CStartedProcess> m_spFaketray;
};
[[maybe_unused]] ::testing::Environment* const g_pNotificationArea =
    ::testing::AddGlobalTestEnvironment(new CNotificationArea);

class Trays : public bootlingtest::CSamplePackageRun
{
protected:
    Trays() : m_strBuildId(kqtest::NewGuidString())
    {
        Set(L"BuildId", m_strBuildId);
        m_strUIScript = m_dir / L"RefUI.ini";
        SetEnvironmentVariableW(L"REFENGINE_SCRIPT", ScriptPath().c_str());
        SetEnvironmentVariableW(L"REFUI_SCRIPT", m_strUIScript.c_str());
        SetEnvironmentVariableW(L"BOOTLING_NO_RESTART", L"1");
        m_tree.SetDWORD(kOut, L"DebugType", 1);
        // The cached program's run logs go at the end too.
        m_programs.insert(Stub());
    }

    ~Trays() override
    {
        // What the last run logged, to read a failure by.
        if (HasFailure()) {
            for (const std::wstring& line : m_lines)
                std::printf("  | %ls\n", line.c_str());
        }
        EndProcessesOf(Stub(), 0);
        SetEnvironmentVariableW(L"REFENGINE_SCRIPT", nullptr);
        SetEnvironmentVariableW(L"REFUI_SCRIPT", nullptr);
        SetEnvironmentVariableW(L"BOOTLING_NO_RESTART", nullptr);
    }

    // The scripts of the reference engine and UI, which every program of the test finds
    // through its environment.
    void Scripts(const std::string& engine, const std::string& ui)
    {
        Script("[engine]\r\n" + engine);
        ASSERT_TRUE(kqtest::WriteFileBytes(m_strUIScript, "[ui]\r\nEndPage=close\r\n" + ui));
    }

    std::wstring Stub() const { return Cache() + L"\\CacheStub.exe"; }

    // The first phase: the cache with the cached program that carries the settings, marked
    // complete as the engine's install leaves it; the cached program finds this test's debug
    // options through an isolate.ini beside it.
    void FirstPhase()
    {
        Scripts("", "");
        ASSERT_EQ(0u, RunProgramAt(m_strPackage, L"/x /qn"));
        ASSERT_TRUE(kqtest::FileExists(Stub()));
        if (!kqtest::FileExists(Cache() + L"\\complete.dat")) {
            ASSERT_TRUE(kqtest::WriteFileBytes(Cache() + L"\\complete.dat", ""));
        }
        std::string ini = "[isolation]\r\nsilo=" + std::string(m_strSilo.begin(), m_strSilo.end()) + "\r\n";
        ASSERT_TRUE(kqtest::WriteFileBytes(Cache() + L"\\isolate.ini", ini));
    }

    // Runs a program; its exit code. Its run log's lines are in m_lines afterwards. The blank
    // before the switches stays when there are none: the run's command line is then not that of
    // an instance the test started without switches.
    DWORD RunProgramAt(const std::wstring& strProgram, const std::wstring& strSwitches, DWORD dwTimeoutMs = 120000)
    {
        const std::wstring strCommandLine = kqtest::QuoteArgument(strProgram) + L" " + strSwitches;
        const kqtest::ProcessResult result = kqtest::RunProcess(strCommandLine, dwTimeoutMs);
        EXPECT_TRUE(result.bStarted && !result.bTimedOut) << "error " << result.dwStartError;
        ReadRunLog(strCommandLine);
        return result.dwExitCode;
    }

    // The lines of the latest run with this command line. Runs that start within the same second
    // share a log file one after the other (a run that holds it makes the next one use a name
    // of its own): a run's lines lie between the last line of the run before and its own last
    // line, "Bootling: Returned (...)".
    void ReadRunLog(const std::wstring& strCommandLine)
    {
        m_lines.clear();
        const std::wstring strMark = L" : command line: " + strCommandLine;
        const std::wstring strRoot = bootlingtest::LogRoot();
        ULONGLONG ullLatest = 0;
        for (const std::wstring& strFolder : bootlingtest::FolderEntries(strRoot)) {
            for (const std::wstring& strName : bootlingtest::FolderEntries(strRoot + L"\\" + strFolder)) {
                if (strName.compare(0, 14, L"OstrelInstall-") != 0)
                    continue;
                const std::wstring strPath = strRoot + L"\\" + strFolder + L"\\" + strName;
                const std::vector<std::wstring> lines =
                    bootlingtest::SplitLines(bootlingtest::Utf16Text(kqtest::ReadFileBytes(strPath)));
                size_t nStart = lines.size();
                for (size_t i = 0; i < lines.size(); ++i) {
                    if (bootlingtest::EndsWith(lines[i], strMark))
                        nStart = i;
                }
                if (nStart == lines.size())
                    continue;
                WIN32_FILE_ATTRIBUTE_DATA data = {};
                GetFileAttributesExW(strPath.c_str(), GetFileExInfoStandard, &data);
                const ULONGLONG ullWritten = (static_cast<ULONGLONG>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                                             data.ftLastWriteTime.dwLowDateTime;
                if (ullWritten < ullLatest)
                    continue;
                ullLatest = ullWritten;
                // A run's first lines come before its command line: from the end of the run before.
                size_t nFirst = nStart;
                while (nFirst > 0 && lines[nFirst - 1].find(L" : Bootling: Returned (") == std::wstring::npos)
                    --nFirst;
                m_lines.clear();
                for (size_t i = nFirst; i < lines.size(); ++i) {
                    m_lines.push_back(lines[i]);
                    if (i > nStart && lines[i].find(L" : Bootling: Returned (") != std::wstring::npos)
                        break;
                }
            }
        }
    }

    bool EarlyLogged(const std::wstring& strPart) const { return bootlingtest::CountLinesHolding(LogLines(), strPart) != 0; }

    // Waits until the OEM tray of this package listens on its channel.
    bool WaitForChannel(DWORD dwTimeoutMs)
    {
        const std::wstring strPipe = L"\\\\.\\pipe\\kqIPC-" + m_strBuildId;
        for (DWORD dwWaited = 0; dwWaited < dwTimeoutMs; dwWaited += 100) {
            if (WaitNamedPipeW(strPipe.c_str(), 0) || GetLastError() == ERROR_SEM_TIMEOUT)
                return true;
            Sleep(100);
        }
        return false;
    }

    std::wstring m_strBuildId;
    std::wstring m_strUIScript;
};

// The cached program in reboot-tray mode: the tray closed leaves the restart owed, the restart
// chosen on the reboot page (shown for a complete cache) starts it. The run ends before its own
// log exists: its lines are in the log of the debug options.
TEST_F(Trays, RebootTrayModeEndsWithTheUsersChoice)
{
    FirstPhase();
    struct Case
    {
        const char* pszName;
        std::string ui;
        DWORD dwResult;
        std::vector<std::wstring> lines;
    };
    std::vector<Case> cases = {
        {"tray closed", "RebootTray=close\r\n", kRestartRequired,
         {L"RefUI: tray shown kind 0", L"reboot tray: restart not chosen"}},
        {"restart chosen from the tray", "RebootTray=restart\r\n", kRestartInitiated,
         {L"RefUI: tray shown kind 0", L"reboot tray: restart chosen"}},
        {"clicked, restart chosen on the page", "RebootTray=click\r\nRebootPage=restart\r\n", kRestartInitiated,
         {L"RefUI: tray shown kind 0", L"RefUI: page 9", L"RefUI: reboot page kind 2", L"reboot tray: restart chosen"}},
    };
    // A chosen restart would restart this machine unless the program keeps it from doing so.
    if (!ProgramSuppressesRestart()) {
        cases.erase(std::remove_if(cases.begin(), cases.end(), [](const Case& c) { return c.dwResult == kRestartInitiated; }),
                    cases.end());
        std::printf("note: this build does not honour BOOTLING_NO_RESTART; the restart cases are left out\n");
    }
    for (const Case& c : cases) {
        Scripts("", c.ui);
        DeleteFileW(LogPath().c_str());
        EXPECT_EQ(c.dwResult, RunProgramAt(Stub(), L"/TRAYONLY")) << c.pszName;
        for (const std::wstring& strLine : c.lines)
            EXPECT_TRUE(EarlyLogged(strLine)) << c.pszName << ": " << std::string(strLine.begin(), strLine.end());
    }
}

// A full-UI install whose engine owes a restart starts the cached program as the reboot tray and
// keeps the cache for it; setting 57 keeps the tray from being started.
TEST_F(Trays, RestartOwedStartsTheCachedProgramAsRebootTray)
{
    FirstPhase();
    DeleteFileW((Cache() + L"\\complete.dat").c_str());
    struct Case
    {
        const char* pszName;
        bool bNoRebootTray;
    };
    for (const Case& c : {Case{"reboot tray", false}, Case{"setting 57", true}}) {
        if (c.bNoRebootTray)
            Set(L"NoRebootTray", L"true");
        Scripts("Start=80070BC2\r\nResult1=1\r\nResult3=1\r\n", "RebootTray=close\r\n");
        EXPECT_EQ(kRestartRequired, RunProgramAt(m_strPackage, L"")) << c.pszName;
        const std::wstring strLaunch = L"Launching: " + Stub() + L" /TRAYONLY";
        EXPECT_EQ(!c.bNoRebootTray, Holds(strLaunch)) << c.pszName;
        EndProcessesOf(Stub(), kWaitMs);
        if (!c.bNoRebootTray) {
            EXPECT_TRUE(kqtest::FileExists(Stub())) << "the cache stays for the tray";
            EXPECT_FALSE(Holds(L"CleanUpCache"));
        }
    }
}

// The second phase of a two-phase package from the OEM tray, as the user (or the script) answers
// it: configure runs the engine again in the configuration phase, uninstall tells the engine that
// an uninstall was launched elsewhere, close ends the run with 1.
TEST_F(Trays, OEMTrayStartsTheConfigurationPhase)
{
    Set(L"TwoPhase", L"true");
    FirstPhase();
    struct Case
    {
        const char* pszAnswer;
        DWORD dwResult;
        std::vector<std::wstring> lines;
        std::vector<std::wstring> absent;
    };
    const Case cases[] = {
        {"configure", 0, {L"RefUI: tray shown kind 2", L"RefEngine: SetOEMUI"}, {L"RefEngine: context 200 = 1"}},
        {"uninstall", 0,
         {L"RefUI: tray shown kind 2", L"uninstall was launched from another process", L"RefEngine: context 200 = 1"},
         {}},
        {"close", 1, {L"RefUI: tray shown kind 2", L"tray was closed from another process"}, {L"RefEngine: SetOEMUI"}},
    };
    for (const Case& c : cases) {
        DeleteFileW(StatePath().c_str());
        Scripts("ProcessCommandLineSwitches=0+tray\r\n", std::string("OEMTray=") + c.pszAnswer + "\r\n");
        EXPECT_EQ(c.dwResult, RunProgramAt(Stub(), L"")) << c.pszAnswer;
        for (const std::wstring& strLine : c.lines)
            EXPECT_TRUE(Holds(strLine)) << c.pszAnswer << ": " << std::string(strLine.begin(), strLine.end());
        for (const std::wstring& strLine : c.absent)
            EXPECT_FALSE(Holds(strLine)) << c.pszAnswer << ": " << std::string(strLine.begin(), strLine.end());
        // The configuration the tray started completes the second phase; every case starts
        // from a cache whose configuration is still owed.
        const std::wstring strFinalized = Cache() + L"\\finalzed.dat";
        EXPECT_EQ(std::string(c.pszAnswer) == "configure", kqtest::FileExists(strFinalized)) << c.pszAnswer;
        DeleteFileW(strFinalized.c_str());
    }
}

// A build id that is no braced GUID names no channel and no tray: the run ends with the tray
// mode's result instead of asking the engine for the tray again and again.
TEST_F(Trays, OEMTrayWithoutAUsableBuildIdEndsTheRun)
{
    Set(L"TwoPhase", L"true");
    Plant(ZIRA::eSettingKey_BuildId, L"..\\pipe");
    FirstPhase();
    Scripts("ProcessCommandLineSwitches=0+tray\r\n", "OEMTray=configure\r\n");
    EXPECT_EQ(0x00047C00u, RunProgramAt(Stub(), L"", 60000));
    EXPECT_TRUE(Holds(L"CInstallManager::ShowOEMTray(2984) : failed to get compile guid"));
    EXPECT_TRUE(Holds(L"CInstallManager::Initialize(642) : failed to show OEM tray: 0x80070057"));
    EXPECT_FALSE(Holds(L"RefUI: tray shown kind 2"));
}

// A waiting OEM tray takes the configuration request of a FORCECONFIG run from another process
// and configures silently; without a waiting tray the FORCECONFIG run is a normal run. A silent
// first phase meanwhile only passes the tray object the build id and its notification.
TEST_F(Trays, ForceConfigReachesTheWaitingTrayThroughIPC)
{
    Set(L"TwoPhase", L"true");
    FirstPhase();

    // Without a tray.
    Scripts("", "");
    EXPECT_EQ(0u, RunProgramAt(Stub(), L"/FORCECONFIG /qn"));
    EXPECT_TRUE(Holds(L"configuration request to the tray: 0x80070002"));
    EXPECT_TRUE(Holds(L"Start: Load EngineManager")) << "the normal run went on";

    Scripts("ProcessCommandLineSwitches=0+tray\r\n", "OEMTray=wait\r\n");
    kqtest::CStartedProcess tray;
    ASSERT_TRUE(tray.Start(kqtest::QuoteArgument(Stub())));
    ASSERT_TRUE(WaitForChannel(kWaitMs)) << "the tray listens on its build id";

    // The silent first phase goes on beside the waiting tray.
    EXPECT_EQ(0u, RunProgramAt(m_strPackage, L"/x /qn"));
    EXPECT_TRUE(Holds(L"RefUI: silent extraction notified (" + m_strBuildId + L")"));
    EXPECT_TRUE(tray.Running());

    // The sender ends before its run's log folder is made; the tray's log tells what it did.
    const ULONGLONG ullStart = GetTickCount64();
    EXPECT_EQ(0u, RunProgramAt(Stub(), L"/FORCECONFIG /silentcfgwiz", 30000));
    EXPECT_LT(GetTickCount64() - ullStart, 15000u);

    EXPECT_EQ(0u, tray.Wait(kWaitMs));
    ReadRunLog(kqtest::QuoteArgument(Stub()));
    EXPECT_TRUE(Holds(L"IPC command received"));
    EXPECT_TRUE(Holds(L"tray was signaled (direct)"));
    EXPECT_TRUE(Holds(L"RefEngine: SetOEMUI"));
    EXPECT_TRUE(Holds(L"RefEngine: context 2")) << "the engine ran again";
}

// A process that made the tray's channel first gets none of its commands: the tray's server
// fails and the tray still works by hand.
TEST_F(Trays, SquattedChannelLeavesTheTrayWorkingByHand)
{
    Set(L"TwoPhase", L"true");
    FirstPhase();
    const std::wstring strPipe = L"\\\\.\\pipe\\kqIPC-" + m_strBuildId;
    HANDLE hSquatter = CreateNamedPipeW(strPipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                                        PIPE_UNLIMITED_INSTANCES, 512, 512, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, hSquatter);
    Scripts("ProcessCommandLineSwitches=0+tray\r\n", "OEMTray=configure\r\n");
    EXPECT_EQ(0u, RunProgramAt(Stub(), L""));
    EXPECT_TRUE(Holds(L"COEMTray::StartIPCServer(257) : failed to listen: "));
    EXPECT_TRUE(Holds(L"RefUI: tray shown kind 2"));
    EXPECT_TRUE(Holds(L"RefEngine: SetOEMUI"));
    CloseHandle(hSquatter);
}

// A second start of the package while the first one shows its install signals the first and
// ends at once, without extracting anything.
TEST_F(Trays, SecondStartSignalsTheRunningInstance)
{
    FirstPhase();
    const std::wstring strHold = m_dir / L"hold.txt";
    ASSERT_TRUE(kqtest::WriteFileBytes(strHold, "hold"));
    Scripts("HoldFile=" + std::string(strHold.begin(), strHold.end()) + "\r\n", "");
    const std::wstring strState = StatePath();
    DeleteFileW(strState.c_str());
    kqtest::CStartedProcess first;
    ASSERT_TRUE(first.Start(kqtest::QuoteArgument(m_strPackage)));
    bool bStarted = false;
    for (DWORD dwWaited = 0; dwWaited < kWaitMs && !bStarted; dwWaited += 100) {
        bStarted = kqtest::ReadFileBytes(strState).find("Start=1") != std::string::npos;
        Sleep(100);
    }
    ASSERT_TRUE(bStarted) << "the first instance runs its engine";

    const ULONGLONG ullStart = GetTickCount64();
    EXPECT_EQ(0u, RunProgramAt(m_strPackage, L"", 30000));
    EXPECT_LT(GetTickCount64() - ullStart, 15000u);
    EXPECT_TRUE(Holds(L"another instance of this package took the signal"));
    EXPECT_FALSE(Holds(L"Another instance is already running"));
    EXPECT_FALSE(Holds(L"Start: Extract Package"));

    DeleteFileW(strHold.c_str());
    EXPECT_EQ(0u, first.Wait(kWaitMs));
}

// The package file given with MEDIA is missing: the media page asks for it (the UI is in the
// cache already); the path chosen there is extracted, a cancelled page ends the run.
TEST_F(Trays, MediaPageAsksForTheMissingPackage)
{
    struct Case
    {
        const char* pszName;
        std::string ui;
        DWORD dwResult;
        std::wstring strLine;
    };
    const std::wstring strPackage = m_strPackage;
    const Case cases[] = {
        {"path chosen", "MediaPage=path:" + std::string(strPackage.begin(), strPackage.end()) + "\r\n", 0,
         L"Finished: Extract Package (media retry): 0x00000000"},
        {"cancelled", "MediaPage=cancel\r\n", kFileNotFound, L"media page canceled"},
    };
    for (const Case& c : cases) {
        // The payload was unpacked before (extract.dat), the engine's install has not run.
        kqtest::RemoveTree(m_strRoot);
        Scripts("", "");
        ASSERT_EQ(0u, RunProgramAt(m_strPackage, L"/qn"));
        DeleteFileW((Cache() + L"\\complete.dat").c_str());
        DeleteFileW((Cache() + L"\\finalzed.dat").c_str());
        Scripts("", c.ui);
        EXPECT_EQ(c.dwResult, RunProgramAt(m_strPackage, L"/qn /MEDIA Z:\\missing.exe")) << c.pszName;
        EXPECT_TRUE(Holds(L"RefUI: page 10")) << c.pszName;
        EXPECT_TRUE(Holds(c.strLine)) << c.pszName;
        EXPECT_EQ(c.dwResult == 0, Holds(L"Start: Extract Package (media retry)")) << c.pszName;
    }
}

// The IPC module and its engine are never taken from the package's own folder (a download folder
// anyone may write to): a marker DLL there is not loaded; the same marker in the install cache is.
TEST_F(Trays, IPCModuleIsTakenFromTheInstallCacheOnly)
{
    FirstPhase();
    const std::wstring strMarker = kqtest::ExeFolder() + L"markerdbghelp.dll";
    ASSERT_TRUE(CopyFileW(strMarker.c_str(), (m_dir / L"kqIPC.dll").c_str(), FALSE));
    ASSERT_TRUE(CopyFileW(strMarker.c_str(), (m_dir / L"SetupCore.dll").c_str(), FALSE));
    Scripts("", "");
    RunProgramAt(m_strPackage, L"/FORCECONFIG /qn");
    EXPECT_FALSE(kqtest::FileExists(m_dir / L"dbghelp-loaded.txt")) << "nothing from the package's folder";
    EXPECT_TRUE(Holds(L"configuration request to the tray: ")) << "the request was tried with the cache's module";

    // The control: the marker as the cache's IPC module is loaded (and refused for its missing
    // exports), so the run above would have marked too had it loaded the planted one.
    ASSERT_TRUE(CopyFileW(strMarker.c_str(), (Cache() + L"\\kqIPC.dll").c_str(), FALSE));
    RunProgramAt(m_strPackage, L"/FORCECONFIG /qn");
    EXPECT_TRUE(kqtest::FileExists(Cache() + L"\\dbghelp-loaded.txt"));
    EXPECT_TRUE(Holds(L"COEMTray::SignalServer(163) : failed to initialize kqIPC: " + Cache() + L"\\kqIPC.dll"));
    EXPECT_FALSE(kqtest::FileExists(m_dir / L"dbghelp-loaded.txt"));
}

// The IPC module in process: the receiver's result comes back to the sender; unknown commands and
// messages of another form are logged and dropped; one server per channel; the channel's access
// list names SYSTEM, the Administrators and the owner only.
class CCountingSink : public CObjectRoot, public IIPCCommandSink
{
public:
    HRESULT QueryInterface(const GUID& riid, void** ppObject) override
    {
        if (!ppObject)
            return KQERR_INVALIDARG;
        if (riid == IObjectBase::kIid || riid == IIPCCommandSink::kIid)
            return AnswerInterface(static_cast<IIPCCommandSink*>(this), ppObject);
        return RefuseInterface(ppObject);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    HRESULT OnCommand(const GUID& /*command*/, DWORD dwArg1, DWORD /*dwArg2*/) override
    {
        ++m_nCalls;
        return static_cast<HRESULT>(dwArg1);
    }
    std::atomic<int> m_nCalls{0};
};

// A client of the channel as any local program opens it, waiting while the instance is busy.
HANDLE OpenRawClient(const std::wstring& strPipe, DWORD dwAccess)
{
    for (int i = 0; i < 100; ++i) {
        HANDLE hPipe = CreateFileW(strPipe.c_str(), dwAccess, 0, nullptr, OPEN_EXISTING,
                                   SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (hPipe != INVALID_HANDLE_VALUE) {
            DWORD dwMode = PIPE_READMODE_MESSAGE;
            SetNamedPipeHandleState(hPipe, &dwMode, nullptr, nullptr);
            return hPipe;
        }
        WaitNamedPipeW(strPipe.c_str(), 100);
    }
    return INVALID_HANDLE_VALUE;
}

TEST(IPCModule, CommandsAnswersAndRefusals)
{
    CModuleLoader module;
    ASSERT_TRUE(SUCCEEDED(module.Load((kqtest::ExeFolder() + L"reference\\kqIPC.dll").c_str())));
    CSmartPtr<IIPCLibrary> spLibrary;
    ASSERT_TRUE(SUCCEEDED(module.CreateObject(CLSID_IPCLibrary, IIPCLibrary::kIid, spLibrary.ReceiveVoid())));
    const std::wstring strChannel = kqtest::NewGuidString();
    const std::wstring strPipe = L"\\\\.\\pipe\\kqIPC-" + strChannel;
    {
        CSmartPtr<IIPCServer> spServer;
        CSmartPtr<IIPCServer> spSecond;
        CSmartPtr<IIPCClient> spClient;
        CSmartPtr<IIPCServer> spBadName;
        EXPECT_EQ(E_INVALIDARG, spLibrary->CreateServer(L"..\\pipe", spBadName.Receive()));
        CSmartPtr<CCountingSink> spSink;
        spSink.Attach(new CCountingSink);
        ASSERT_EQ(S_OK, spLibrary->CreateServer(strChannel.c_str(), spServer.Receive()));
        ASSERT_EQ(S_OK, spLibrary->CreateClient(strChannel.c_str(), spClient.Receive()));
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), spClient->SendCommand(kIPCCommand_Configure, 0, 0))
            << "no server: the send fails";
        ASSERT_EQ(S_OK, spServer->RegisterCommand(kIPCCommand_Configure, spSink.Get()));
        ASSERT_EQ(S_OK, spServer->Listen());

        ASSERT_EQ(S_OK, spLibrary->CreateServer(strChannel.c_str(), spSecond.Receive()));
        EXPECT_TRUE(FAILED(spSecond->Listen())) << "one server per channel";

        EXPECT_EQ(static_cast<HRESULT>(0x00000007), spClient->SendCommand(kIPCCommand_Configure, 7, 0))
            << "the receiver's result comes back";
        EXPECT_EQ(1, spSink->m_nCalls.load());
        EXPECT_EQ(E_NOTIMPL, spClient->SendCommand(kIPCCommand_SilentConfigure, 0, 0)) << "not registered";
        EXPECT_EQ(1, spSink->m_nCalls.load());

        // The channel's access list, read from a client's handle.
        HANDLE hPipe = OpenRawClient(strPipe, GENERIC_READ | GENERIC_WRITE | READ_CONTROL);
        ASSERT_NE(INVALID_HANDLE_VALUE, hPipe);
        PSECURITY_DESCRIPTOR pDescriptor = nullptr;
        PACL pDacl = nullptr;
        if (GetSecurityInfo(hPipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &pDacl, nullptr,
                            &pDescriptor) == ERROR_SUCCESS) {
            LPWSTR pszText = nullptr;
            ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(pDescriptor, SDDL_REVISION_1,
                                                                             DACL_SECURITY_INFORMATION, &pszText, nullptr));
            const std::wstring strDacl = pszText;
            LocalFree(pszText);
            LocalFree(pDescriptor);
            EXPECT_NE(std::wstring::npos, strDacl.find(L"(A;;GA;;;SY)")) << std::string(strDacl.begin(), strDacl.end());
            EXPECT_NE(std::wstring::npos, strDacl.find(L"(A;;GA;;;BA)"));
            EXPECT_EQ(std::wstring::npos, strDacl.find(L";;;WD)")) << "not everyone";
        }

        // Messages of another form, each otherwise a request for the registered command: cut
        // short, one byte too long, a wrong magic, version or size field, and plain noise.
        kqipc::CIPCRequest request = {kqipc::kRequestMagic, kqipc::kProtocolVersion, sizeof(kqipc::CIPCRequest),
                                      kIPCCommand_Configure, 5, 0};
        const std::string valid(reinterpret_cast<const char*>(&request), sizeof(request));
        std::vector<std::string> malformed = {valid.substr(0, 32), valid + "x", std::string(10, 'x')};
        for (DWORD kqipc::CIPCRequest::*pField :
             {&kqipc::CIPCRequest::dwMagic, &kqipc::CIPCRequest::dwVersion, &kqipc::CIPCRequest::cbSize}) {
            kqipc::CIPCRequest bad = request;
            bad.*pField += 1;
            malformed.emplace_back(reinterpret_cast<const char*>(&bad), sizeof(bad));
        }
        for (const std::string& message : malformed) {
            if (hPipe == INVALID_HANDLE_VALUE)
                hPipe = OpenRawClient(strPipe, GENERIC_READ | GENERIC_WRITE);
            ASSERT_NE(INVALID_HANDLE_VALUE, hPipe);
            char answer[64];
            DWORD cbRead = 0;
            const BOOL bAnswered = TransactNamedPipe(hPipe, const_cast<char*>(message.data()),
                                                     static_cast<DWORD>(message.size()), answer, sizeof(answer), &cbRead,
                                                     nullptr);
            EXPECT_FALSE(bAnswered && cbRead > 0) << message.size() << " bytes: no answer";
            CloseHandle(hPipe);
            hPipe = INVALID_HANDLE_VALUE;
        }
        EXPECT_EQ(1, spSink->m_nCalls.load()) << "nothing malformed reached the sink";
        EXPECT_EQ(static_cast<HRESULT>(0x00000009), spClient->SendCommand(kIPCCommand_Configure, 9, 0))
            << "the server goes on after a malformed message";
        EXPECT_EQ(2, spSink->m_nCalls.load());
    }
    // Released: the channel is gone.
    CSmartPtr<IIPCClient> spClient;
    ASSERT_EQ(S_OK, spLibrary->CreateClient(strChannel.c_str(), spClient.Receive()));
    for (int i = 0; i < 50 && WaitNamedPipeW(strPipe.c_str(), 0); ++i)
        Sleep(100);
    EXPECT_TRUE(FAILED(spClient->SendCommand(kIPCCommand_Configure, 0, 0)));
}

}  // namespace

namespace {

// The server's pipe as the system-call seam sees it: the first instance of its name only, one
// instance, and an access list of SYSTEM, the Administrators and the owner with the network
// denied; without the owner's identity no pipe is made at all (never one with the default list).
TEST(IPCChannel, ServerPipeIsTheFirstInstanceWithItsOwnAccessList)
{
    const std::wstring strPipe = L"\\\\.\\pipe\\kqIPC-" + kqtest::NewGuidString();
    {
        ziratest::CFakeSystemCalls fake;
        auto spListener = std::make_shared<kqipc::CListener>(strPipe);
        ASSERT_EQ(S_OK, spListener->Start());
        spListener->Stop();
        ASSERT_EQ(1u, fake.m_vecPipeServers.size());
        const ziratest::PipeServer& server = fake.m_vecPipeServers[0];
        EXPECT_EQ(strPipe, server.strName);
        EXPECT_NE(0u, server.dwOpenFlags & FILE_FLAG_FIRST_PIPE_INSTANCE);
        // (The double renders the list alone, without the descriptor's protection flag.)
        EXPECT_EQ(ziratest::WithUser(L"D:(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;%USER%)"), server.strDacl);
    }
    {
        ziratest::CFakeSystemCalls fake;
        fake.m_bTokenFails = true;
        auto spListener = std::make_shared<kqipc::CListener>(strPipe);
        EXPECT_TRUE(FAILED(spListener->Start()));
        EXPECT_TRUE(fake.m_vecPipeServers.empty());
    }
}

// Channel names become pipe names: only a plain name of letters, digits, braces and hyphens.
TEST(IPCChannel, ChannelNamesArePlain)
{
    std::wstring strPipe;
    EXPECT_TRUE(kqipc::PipeNameOf(L"{C4E8A2F0-19B3-4D57-A6E1-0F2B3D4C5E6A}", strPipe));
    EXPECT_EQ(L"\\\\.\\pipe\\kqIPC-{C4E8A2F0-19B3-4D57-A6E1-0F2B3D4C5E6A}", strPipe);
    for (const wchar_t* pszBad : {L"", L"..\\pipe", L"a/b", L"a b", L"x:y"})
        EXPECT_FALSE(kqipc::PipeNameOf(pszBad, strPipe)) << std::wstring(pszBad).size();
    EXPECT_FALSE(kqipc::PipeNameOf(std::wstring(65, L'a').c_str(), strPipe));
    EXPECT_TRUE(kqipc::PipeNameOf(std::wstring(64, L'a').c_str(), strPipe));
}

}  // namespace
