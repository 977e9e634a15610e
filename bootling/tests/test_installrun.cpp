// The install run end to end: copies of the sample package (tools/samplepackage/make.sh, run by
// ctest before this test), each under an isolation id of its own, run with the reference engine
// and UI. The engine installs the sample product for real, or does what the test's engine script
// (REFENGINE_SCRIPT) says. Every run has BOOTLING_NO_RESTART=1: a run that ends in 0x80070669
// would otherwise restart the machine. Each test removes the cache, the run logs, the engine's
// call counts and whatever the install put on the machine.
#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <string>
#include <thread>
#include <vector>

#include "BootlingMain.h"
#include "BootlingTrace.h"
#include "SamplePackageRun.h"
#include "ZIRA_FileDataExtender.h"
#include "ZIRA_PackageFormat.h"
#include "ZiraFakeSystem.h"
#include "kqSystemInfo.h"
#include "kqRegistryKey.h"
#include "kqScopedHandle.h"
#include "kqTestFiles.h"
#include "kqTestProcess.h"

namespace {

[[maybe_unused]] CBootlingDebugOutput& g_ProgramTrace = GetProcessDebugOutput();

const wchar_t kNoRestart[] = L"BOOTLING_NO_RESTART=1";
const wchar_t kRunEndLine[] = L"Information : engine returned: 0x00000000 (reboot: 0)";

std::wstring Helper()
{
    return kqtest::ExeFolder() + L"installrunhelper.exe";
}

std::string Narrow(const std::wstring& strText)
{
    return std::string(strText.begin(), strText.end());
}

// EnumChildWindows callback: the button titled "Cancel" (the English UI's text).
BOOL CALLBACK FindCancelButton(HWND hChild, LPARAM lParam)
{
    wchar_t szText[32] = {};
    GetWindowTextW(hChild, szText, 32);
    if (wcscmp(szText, L"Cancel") != 0)
        return TRUE;
    *reinterpret_cast<HWND*>(lParam) = hChild;
    return FALSE;
}

// The sample product's install folder: the 32-bit Program Files\Vantry.
std::wstring ProductFolder()
{
    return bootlingtest::SampleProductFolder();
}


bool UninstallKeyExists()
{
    return bootlingtest::SampleUninstallKeyExists();
}

class InstallRun : public bootlingtest::CSamplePackageRun
{
protected:
    InstallRun()
    {
        m_runOptions.environment.push_back(kNoRestart);
        m_bDebugLogLines = true;
        // The product must not be there before: the test removes it at its end.
        EXPECT_FALSE(UninstallKeyExists());
    }

    std::wstring SiloRoot() const { return L"Software\\Ostrel\\Vantry\\" + m_strSilo; }

    // How often the engine was called for the operation (its call-count file).
    DWORD Calls(const wchar_t* pszOperation) const
    {
        return GetPrivateProfileIntW(L"engine", pszOperation, 0, StatePath().c_str());
    }

    void SetSetting(DWORD dwKey, bool bValue)
    {
        ZIRA::CFileDataExtender settings;
        ASSERT_TRUE(settings.Initialize(m_strProgram.c_str(), true));
        ASSERT_TRUE(settings.SetData(dwKey, bValue));
        ASSERT_TRUE(settings.Save());
    }

    // The thread field of the first line that holds the text ("<time> : 0x<thread> : ..."), or
    // an empty text.
    std::wstring ThreadOf(const std::wstring& strPart) const
    {
        for (const std::wstring& line : m_lines) {
            if (line.find(strPart) == std::wstring::npos)
                continue;
            const size_t posFirst = line.find(L" : ");
            const size_t posSecond = posFirst == std::wstring::npos ? posFirst : line.find(L" : ", posFirst + 3);
            return posSecond == std::wstring::npos ? std::wstring() : line.substr(posFirst + 3, posSecond - posFirst - 3);
        }
        return std::wstring();
    }
};

// A silent install puts the product's files in place byte for byte and marks the cache; a
// second run finds the layout; the cached program's quiet uninstall takes it all away again.
TEST_F(InstallRun, QuietInstallThenQuietUninstall)
{
    ASSERT_EQ(0u, Run(L"/qn")) << Lines().c_str();
    EXPECT_TRUE(Logged(L"Information : Silent UI object created.")) << Lines().c_str();
    EXPECT_TRUE(Logged(kRunEndLine));
    EXPECT_EQ(0u, Count(L"Full UI object created."));
    EXPECT_EQ(0u, Count(L"CloseFrame"));
    EXPECT_EQ(1u, Count(L"Start: Extracting Layout"));
    // No worker thread: the engine works on the thread that read the command line.
    const std::wstring strMainThread = ThreadOf(L" : command line: ");
    EXPECT_FALSE(strMainThread.empty());
    for (const wchar_t* pszLine : {L"Start: Extracting Layout", L"Silent UI object created.", L"RefEngine: Start -> "})
        EXPECT_EQ(strMainThread, ThreadOf(pszLine)) << pszLine;

    const std::wstring strSource = bootlingtest::SampleFile(L"archives\\src\\product");
    const std::vector<std::wstring> files = kqtest::ListFiles(strSource);
    ASSERT_FALSE(files.empty());
    for (const std::wstring& strFile : files)
        EXPECT_EQ(kqtest::ReadFileBytes(strSource + L"\\" + strFile),
                  kqtest::ReadFileBytes(ProductFolder() + L"\\" + strFile))
            << strFile.c_str();
    EXPECT_EQ(files, kqtest::ListFiles(ProductFolder()));
    for (const wchar_t* pszMarker : {L"layout.dat", L"Install.mft", L"complete.dat"})
        EXPECT_TRUE(kqtest::FileExists(Cache() + L"\\" + pszMarker)) << pszMarker;
    const std::wstring strManifest = bootlingtest::Utf16Text(kqtest::ReadFileBytes(Cache() + L"\\Install.mft"));
    EXPECT_NE(std::wstring::npos, strManifest.find(L"Operation=install\r\nProductId=Vantry\r\nVersion=6.0.0.94\r\n"));
    EXPECT_TRUE(UninstallKeyExists());

    ASSERT_EQ(0u, Run(L"/qn"));
    EXPECT_EQ(0u, Count(L"Start: Extracting Layout"));
    EXPECT_TRUE(Logged(kRunEndLine));

    // The cached program carries the settings now and uninstalls from the cache.
    m_strProgram = Cache() + L"\\CacheStub.exe";
    ASSERT_EQ(0u, Run(L"/uninstall /qn")) << Lines().c_str();
    EXPECT_TRUE(Logged(L"Information : Finished: Uninstall product: 0x00000000")) << Lines().c_str();
    EXPECT_TRUE(Logged(kRunEndLine));
    EXPECT_TRUE(kqtest::ListFiles(ProductFolder()).empty());
    EXPECT_FALSE(UninstallKeyExists());
    // No registry trace: the path expansion map and the isolation keys above it went with it.
    HKEY hRoot = nullptr;
    EXPECT_NE(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, SiloRoot().c_str(), 0, KEY_READ | Wow64RegistryView(), &hRoot))
        << "the isolation root is left";
    if (hRoot)
        RegCloseKey(hRoot);
    // Results key 3: the host removes the cache, through a removal copy that waits for it to end.
    EXPECT_NE(0u, Count(L"Information : deleting folder")) << Lines().c_str();
    for (int i = 0; i < 300 && kqtest::FileExists(Cache()); ++i)
        Sleep(100);
    EXPECT_FALSE(kqtest::FileExists(Cache())) << "the cache is removed after the uninstall";
}

// The engine's scripted results through the whole run: the retry of a restart request, the
// NOREBOOT rule, the exit code result, a cache that is not trusted, the missing manifest path,
// and a silent run that never retries.
TEST_F(InstallRun, ScriptedEngineResultsDecideTheExitCode)
{
    struct Case
    {
        const char* pszName;
        const char* pszScript;
        const wchar_t* pszSwitches;
        DWORD dwExit;
        std::vector<std::wstring> lines;
        DWORD dwInitializeCalls;
        DWORD dwStartCalls;
    };
    const Case cases[] = {
        {"restart of Start", "[engine]\nStart=80047C00\n", L"/qn", 0x80047C00,
         {L"Error : CInstallManager::LaunchEngine(1963) : engine failed: 0x80047c00"}, 1, 2},
        {"restart required, silent", "[engine]\nStart=80070BC2\n", L"/qn", 0x80070669,
         {L"Information : no reboot flag NOT found, force reboot", L"Information : engine returned: 0x80070669 (reboot: 1)",
          L"Information : restart suppressed (BOOTLING_NO_RESTART)"},
         1, 1},
        {"restart initiated with NOREBOOT", "[engine]\nStart=80070669\n", L"/qn /NOREBOOT", 0x80070BC2,
         {L"Information : no reboot flag found, do not force reboot", L"Information : engine returned: 0x80070bc2 (reboot: 0)"},
         1, 1},
        {"exit code result", "[engine]\nStart=80070669\nResult4=00000007\n", L"/qn", 7,
         {L"Information : engine returned: 0x80070669 (reboot: 1)", L"Information : restart suppressed (BOOTLING_NO_RESTART)"},
         1, 1},
        {"untrusted engine on an incomplete cache", "[engine]\nInitialize=800B0100\n", L"/qn", 0x800B0100,
         {L"Error : CInstallManager::LaunchEngine(1898) : failed to initialize engine: 0x800b0100"}, 1, 0},
        {"silent runs are not retried", "[engine]\nInitialize=80047C04\n", L"/qn", 0x80047C04,
         {L"Error : CInstallManager::LaunchEngine(1898) : failed to initialize engine: 0x80047c04"}, 1, 0},
        {"relaunch without a manifest folder", "[engine]\n", L"/qn /LIRELAUNCH", 0x80070002,
         {L"Error : CInstallManager::LoadCurrentManifest(1627) : failed to get manifest path"}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        Script(c.pszScript);
        DeleteFileW(StatePath().c_str());
        kqtest::RemoveTree(m_strRoot);
        EXPECT_EQ(c.dwExit, Run(c.pszSwitches)) << Lines().c_str();
        for (const std::wstring& strLine : c.lines)
            EXPECT_TRUE(Logged(strLine)) << strLine.c_str() << "\n" << Lines().c_str();
        EXPECT_EQ(c.dwInitializeCalls, Calls(L"Initialize"));
        EXPECT_EQ(c.dwStartCalls, Calls(L"Start"));
        EXPECT_EQ(0u, Count(L"Start: Contains Package")) << "a silent run extracts the package once";
        EXPECT_FALSE(UninstallKeyExists()) << "a scripted result installs nothing";
    }
    // The untrusted engine on an incomplete cache asks for the cache's removal (results key 3).
    Script("[engine]\nInitialize=800B0100\n");
    DeleteFileW(StatePath().c_str());
    kqtest::RemoveTree(m_strRoot);
    Run(L"/qn");
    EXPECT_NE(0u, Count(L"Information : deleting folder")) << Lines().c_str();
}

// Key 116 keeps the engine's result in the isolation root's ZIRA\ReturnCode for deployment tools.
TEST_F(InstallRun, StoredEngineResultInReducedUI)
{
    SetSetting(ZIRA::eSettingKey_StoreEngineResult, true);
    Script("[engine]\nStart=80004005\n");
    EXPECT_EQ(0x80004005u, Run(L"/qb")) << Lines().c_str();
    DWORD dwValue = 0;
    DWORD cbValue = sizeof(dwValue);
    // The isolation root: the package's registry hive (settings key 18) and its isolation id, in
    // the program's own registry view (the 32-bit one for the shipped program), where scripts
    // written for the write access alone look.
    const std::wstring strKey = SiloRoot() + L"\\ZIRA\\ReturnCode";
    EXPECT_EQ(ERROR_SUCCESS, RegGetValueW(HKEY_LOCAL_MACHINE, strKey.c_str(), L"ReturnCode", RRF_RT_REG_DWORD, nullptr,
                                          &dwValue, &cbValue));
    EXPECT_EQ(0x80004005u, dwValue);
    if (Wow64RegistryView()) {
        HKEY hKey = nullptr;
        EXPECT_NE(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, strKey.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &hKey))
            << "not in the 64-bit view";
        if (hKey)
            RegCloseKey(hKey);
    }
    // The key goes with the test.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, SiloRoot().c_str());
}

// With the UI: the frame takes part, a re-extraction cures one refused Initialize, and one
// refused after the re-extraction too ends the run after exactly two passes.
TEST_F(InstallRun, FullUIPassesAndReExtraction)
{
    struct Case
    {
        const char* pszName;
        const char* pszScript;
        DWORD dwExit;
        size_t nReExtractions;
        DWORD dwInitializeCalls;
    };
    const Case cases[] = {
        {"plain", "[engine]\nInstall=0\n", 0, 0, 1},
        {"refused once", "[engine]\nInitialize=80047C04,0\nInstall=0\n", 0, 1, 2},
        {"refused always", "[engine]\nInitialize=80047C04\n", 0x80047C04, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        Script(c.pszScript);
        DeleteFileW(StatePath().c_str());
        kqtest::RemoveTree(m_strRoot);
        EXPECT_EQ(c.dwExit, Run(L"")) << Lines().c_str();
        EXPECT_NE(0u, Count(L"Information : Full UI object created.")) << Lines().c_str();
        EXPECT_EQ(0u, Count(L"Silent UI object created."));
        EXPECT_EQ(c.nReExtractions, Count(L"Information : Start: Contains Package")) << Lines().c_str();
        EXPECT_EQ(c.dwInitializeCalls, Calls(L"Initialize"));
    }
}

// A real install with the UI shows the reference progress window while it runs.
TEST_F(InstallRun, FullUIInstallShowsTheWindow)
{
    const std::wstring strHold = m_dir / L"hold.txt";
    ASSERT_TRUE(kqtest::WriteFileBytes(strHold, "hold"));
    Script("[engine]\nHoldFile=" + std::string(strHold.begin(), strHold.end()) + "\n");
    DWORD dwExit = 1;
    std::thread run([&] { dwExit = Run(L""); });
    // The window exists while the engine holds; kqwinlist finds it by its title.
    const kqtest::ProcessResult list = kqtest::RunProcess(
        kqtest::QuoteArgument(kqtest::ExeFolder() + L"kqwinlist.exe") + L" --wait \"Vantry Sample Setup\" --timeout 60000", 90000);
    const bool bFound = list.bStarted && !list.bTimedOut && list.dwExitCode == 0;
    DeleteFileW(strHold.c_str());
    run.join();
    EXPECT_TRUE(bFound);
    EXPECT_EQ(0u, dwExit) << Lines().c_str();
    EXPECT_TRUE(Logged(L"Information : Full UI object created."));
    EXPECT_TRUE(UninstallKeyExists());
}

// A result that names a program: the host lets go of the package's instance lock, starts the
// program, waits for it and ends with its exit code.
TEST_F(InstallRun, ProgramToStartTakesTheLockAndGivesTheExitCode)
{
    Script("[engine]\nStart=00047C01\nResult0=\"" + Narrow(Helper()) + "\" lock \"" + Narrow(m_strRoot) + "\" " +
           Narrow(m_strSilo) + " 7\n");
    EXPECT_EQ(7u, Run(L"/qn")) << Lines().c_str();
    EXPECT_TRUE(Logged(L"Information : Process returned: 0x00000007")) << Lines().c_str();
}

// A base cache to copy (its DLLs) is used only when the package allows it (setting 20513).
TEST_F(InstallRun, CopyBaseCacheNeedsThePackagesFlag)
{
    const std::wstring strBase = m_dir / L"base";
    ASSERT_TRUE(CreateDirectoryW(strBase.c_str(), nullptr));
    ASSERT_TRUE(kqtest::WriteFileBytes(strBase + L"\\Base.dll", "from the base cache"));
    Script("[engine]\nInstall=0\n");
    for (bool bAllowed : {false, true}) {
        SCOPED_TRACE(bAllowed ? "allowed" : "not allowed");
        SetSetting(ZIRA::eSettingKey_AllowCopyBaseCache, bAllowed);
        kqtest::RemoveTree(m_strRoot);
        EXPECT_EQ(0u, Run(L"/qn /COPYBASECACHE " + kqtest::QuoteArgument(strBase))) << Lines().c_str();
        EXPECT_EQ(bAllowed, Logged(L"Information : CopyBaseFiles: " + strBase)) << Lines().c_str();
        EXPECT_EQ(bAllowed, kqtest::FileExists(Cache() + L"\\Base.dll"));
    }
}

// A silent run that shows its errors has the frame, which asks the user nothing.
TEST_F(InstallRun, SilentRunWithShowErrorsUsesTheFrame)
{
    Script("[engine]\nInstall=0\n");
    EXPECT_EQ(0u, Run(L"/qn /SHOWERRORS 1")) << Lines().c_str();
    EXPECT_TRUE(Logged(L"Information : Full UI object created.")) << Lines().c_str();
    EXPECT_EQ(0u, Count(L"Silent UI object created."));
}

// A UI that cannot be loaded from the cache is cured by one extraction of the package.
TEST_F(InstallRun, FailedFrameLeadsToOneReExtraction)
{
    Script("[engine]\nInstall=0\n");
    ASSERT_EQ(0u, Run(L"/qn"));
    ASSERT_TRUE(DeleteFileW((Cache() + L"\\SetupShell.dll").c_str()));
    EXPECT_EQ(0u, Run(L"")) << Lines().c_str();
    EXPECT_NE(0u, Count(L"Error : CInstallManager::Initialize(516) : CreateUIFrame failed")) << Lines().c_str();
    EXPECT_EQ(1u, Count(L"Information : Start: Contains Package"));
    EXPECT_TRUE(kqtest::FileExists(Cache() + L"\\SetupShell.dll"));
    EXPECT_TRUE(Logged(kRunEndLine));
}

// Started by a service after a failed patch: the run waits for the task bar, then hands the
// engine the patch failure mode.
TEST_F(InstallRun, ServiceRunAfterAFailedPatch)
{
    CRegistryKey reboot;
    // Where the program reads it: the machine's own view, as the whole isolation tree.
    ASSERT_TRUE(reboot.Open(HKEY_LOCAL_MACHINE, (SiloRoot() + L"\\Uninstall\\Reboot").c_str(),
                            KEY_ALL_ACCESS | Wow64RegistryView(), true));
    ASSERT_TRUE(reboot.SetDWORD(L"PatchMode", 1));
    reboot.Close();
    Script("[engine]\nInstall=0\n");
    // The task bar the start waits for, where the desktop has none.
    kqtest::CStartedProcess tray;
    ASSERT_TRUE(tray.Start(kqtest::QuoteArgument(kqtest::ExeFolder() + L"kqfaketray.exe")));
    const DWORD dwExit = Run(L"/svc");
    EXPECT_EQ(0u, dwExit) << Lines().c_str();
    EXPECT_TRUE(Logged(L"Information : Patch failure mode")) << Lines().c_str();
    EXPECT_TRUE(Logged(L"Information : RefEngine: Initialize(mode=4) -> 0x00000000")) << Lines().c_str();
}

// A file of the product that another process holds open stops the install with the sharing
// violation; everything this run wrote is taken back, the held file stays as it was.
TEST_F(InstallRun, FileInUseFailsTheInstallAndLeavesNothing)
{
    m_strProgram = m_dir / L"Many.exe";
    ASSERT_TRUE(CopyFileW((kqtest::ExeFolder() + L"testdata\\installrun\\Many.exe").c_str(), m_strProgram.c_str(), FALSE));
    // bootpack, as a release engineer sets it on an unsigned package.
    ASSERT_TRUE(bootlingtest::Bootpack(L"settings set " + kqtest::QuoteArgument(m_strProgram) + L" IsolationId " + m_strSilo));
    const std::wstring strHeld = ProductFolder() + L"\\many\\f150.bin";
    ASSERT_TRUE(CreateDirectoryW(ProductFolder().c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((ProductFolder() + L"\\many").c_str(), nullptr));
    ASSERT_TRUE(kqtest::WriteFileBytes(strHeld, "the user's"));
    {
        CScopedHandle hHeld(CreateFileW(strHeld.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_NE(INVALID_HANDLE_VALUE, hHeld.Get());
        EXPECT_EQ(static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION)), Run(L"/qn")) << Lines().c_str();
    }
    EXPECT_EQ(std::vector<std::wstring>{L"many\\f150.bin"}, kqtest::ListFiles(ProductFolder()));
    EXPECT_EQ("the user's", kqtest::ReadFileBytes(strHeld));
    EXPECT_FALSE(UninstallKeyExists());
    EXPECT_FALSE(kqtest::FileExists(Cache() + L"\\complete.dat"));
}

// Cancel in the progress window stops the install: it is taken back and the run ends with the
// cancel's result.
TEST_F(InstallRun, CancelInTheProgressWindowRollsTheInstallBack)
{
    const std::wstring strHold = m_dir / L"hold.txt";
    ASSERT_TRUE(kqtest::WriteFileBytes(strHold, "hold"));
    Script("[engine]\nHoldFile=" + Narrow(strHold) + "\n");
    DWORD dwExit = 0;
    std::thread run([&] { dwExit = Run(L""); });
    const kqtest::ProcessResult list = kqtest::RunProcess(
        kqtest::QuoteArgument(kqtest::ExeFolder() + L"kqwinlist.exe") + L" --wait \"Vantry Sample Setup\" --timeout 60000", 90000);
    // The engine counts its Start before it waits for the hold file: from then on it listens.
    for (int i = 0; i < 600 && Calls(L"Start") == 0; ++i)
        Sleep(50);
    HWND hCancel = nullptr;
    if (HWND hFrame = FindWindowW(nullptr, L"Vantry Sample Setup")) {
        EnumChildWindows(hFrame, FindCancelButton, reinterpret_cast<LPARAM>(&hCancel));
    }
    if (hCancel)
        SendMessageTimeoutW(hCancel, BM_CLICK, 0, 0, SMTO_ABORTIFHUNG, 10000, nullptr);
    DeleteFileW(strHold.c_str());
    run.join();
    ASSERT_EQ(0u, list.dwExitCode);
    ASSERT_NE(nullptr, hCancel);
    EXPECT_EQ(static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_CANCELLED)), dwExit) << Lines().c_str();
    EXPECT_TRUE(Logged(L"Information : RefEngine: the user cancelled the install")) << Lines().c_str();
    EXPECT_TRUE(kqtest::ListFiles(ProductFolder()).empty());
    EXPECT_FALSE(UninstallKeyExists());
}

// BOOTLING_NO_RESTART=1 keeps the machine running where the run would force a restart; any
// other value does not. The restarts go to the system-call double, which only records them.
TEST(RestartSuppression, OnlyTheValueOneKeepsTheMachineRunning)
{
    class CRestartSeams : public CEntrySeams
    {
    public:
        HRESULT InitializeInstall(CInstallManager&, bool& bReboot) override
        {
            bReboot = true;
            return static_cast<HRESULT>(0x80070669);
        }
        ziratest::CFakeSystemCalls m_system;
    };
    struct Case
    {
        const wchar_t* pszValue;  // nullptr: not set
        bool bRestart;
    };
    const Case cases[] = {{L"1", false}, {nullptr, true}, {L"0", true}, {L"11", true}, {L"", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszValue ? Narrow(c.pszValue) : "unset");
        SetEnvironmentVariableW(L"BOOTLING_NO_RESTART", c.pszValue);
        CRestartSeams seams;
        EXPECT_EQ(0x80070669u, static_cast<DWORD>(BootlingMain(seams)));
        EXPECT_EQ(c.bRestart ? 1u : 0u, seams.m_system.m_vecRestarts.size());
    }
    SetEnvironmentVariableW(L"BOOTLING_NO_RESTART", nullptr);
}

}  // namespace
