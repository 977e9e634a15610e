// The relaunches: the copy started from the RunOnce key and the elevated copy.
//
// In process, through the system-call double: the copy's command line, the PATH and MEDIA
// values of the product's RunOnce subkey, a start the shell refuses; the administrator and UAC
// answers, cancelled prompts, the elevated copy's exit code. Half real: only the administrator
// test is answered by the double, and Wine's "runas" starts this very program again with ADMIN
// (it then ends at once, see CAdminCopy below).
//
// End to end, on copies of the sample package: a package started with RUNONCE starts one copy,
// which installs once a task bar exists; the spellings of RUNONCE; the PATH and MEDIA
// values, also from the Run key when the program runs as Windows XP.
#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <cwctype>
#include <string>
#include <vector>

#include "BootlingTrace.h"
#include "InstallManager.h"
#include "SamplePackageRun.h"
#include "ZiraFakeSystem.h"
#include "kqMemoryDebugOutput.h"
#include "kqTestFiles.h"
#include "kqTestProcess.h"

namespace {

using bootlingtest::EndsWith;
using kqtest::ProcessesNamed;

// Started by the half-real test as the "elevated copy": with ADMIN among its switches and the
// variables below set, the program records its command line and ends with the code asked for
// before any test runs.
const wchar_t kAdminExitVariable[] = L"RELAUNCH_TEST_ADMIN_EXIT";
const wchar_t kAdminRecordVariable[] = L"RELAUNCH_TEST_ADMIN_RECORD";

struct CAdminCopy
{
    CAdminCopy()
    {
        wchar_t szExit[32] = {};
        wchar_t szRecord[MAX_PATH] = {};
        if (!GetEnvironmentVariableW(kAdminExitVariable, szExit, ARRAYSIZE(szExit)) ||
            !GetEnvironmentVariableW(kAdminRecordVariable, szRecord, ARRAYSIZE(szRecord)))
            return;
        CCommandLine commandLine;
        commandLine.Parse();
        if (!commandLine.HasSwitch(L"ADMIN"))
            return;
        const std::wstring strLine = GetCommandLineW();
        kqtest::WriteFileBytes(szRecord, std::string(reinterpret_cast<const char*>(strLine.data()),
                                                     strLine.size() * sizeof(wchar_t)));
        ExitProcess(static_cast<UINT>(wcstoul(szExit, nullptr, 0)));
    }
} g_AdminCopy;

const HRESULT kAdminRequired = static_cast<HRESULT>(0x80047C10);
const wchar_t kRunOnceKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
const wchar_t kRunKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
const wchar_t kPackage[] = L"\"C:\\some folder\\Package.exe\"";

// The program's trace lines, in memory.
class CCapturedTrace : public kqtest::CMemoryDebugOutput
{
public:
    CCapturedTrace() { GetProcessDebugOutput().SetParent(this); }
    ~CCapturedTrace() override { GetProcessDebugOutput().SetParent(nullptr); }
};

// An install manager whose command line a test chooses; the program's own path is this test
// program's.
class CRelaunchManager : public CInstallManager
{
public:
    explicit CRelaunchManager(const std::wstring& strSwitches)
        : CInstallManager(std::wstring(kPackage) + L" " + strSwitches)
    {
        EXPECT_TRUE(ModulePath().SplitModulePath());
        EXPECT_EQ(S_OK, ProcessSwitches());
    }
    using CInstallManager::AdminRelaunch;
    using CInstallManager::RunOnceRelaunch;
};

std::wstring OwnLongPath()
{
    CSplitPath path;
    EXPECT_TRUE(path.SplitModulePath());
    return path.GetLongPath();
}

// A key below HKEY_LOCAL_MACHINE in this process's own registry view (the one the program
// reads), removed with its values at the end of the scope.
class CScopedKey
{
public:
    explicit CScopedKey(const std::wstring& strPath) : m_strPath(strPath)
    {
        HKEY hKey = nullptr;
        EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, strPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                                 nullptr, &hKey, nullptr));
        if (hKey)
            RegCloseKey(hKey);
    }
    ~CScopedKey()
    {
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, m_strPath.c_str());
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, m_strPath.c_str());
    }
    CScopedKey(const CScopedKey&) = delete;
    CScopedKey& operator=(const CScopedKey&) = delete;

    void Set(const wchar_t* pszName, const std::wstring& strValue, DWORD dwType = REG_SZ)
    {
        EXPECT_EQ(ERROR_SUCCESS, RegSetKeyValueW(HKEY_LOCAL_MACHINE, m_strPath.c_str(), pszName, dwType,
                                                 strValue.c_str(),
                                                 static_cast<DWORD>((strValue.size() + 1) * sizeof(wchar_t))));
    }

private:
    std::wstring m_strPath;
};

// --- The RunOnce copy, in process ---

// The copy's command line is the process's, token for token, with every RUNONCE switch gone and
// one RODONE in place of the first; it is started with "open" and not waited for.
TEST(RunOnceRelaunch, CopyCommandLineDropsEveryRunOnceAndKeepsTheRest)
{
    struct Case
    {
        const wchar_t* pszSwitches;
        const wchar_t* pszParameters;  // after the program's path
    };
    const Case cases[] = {
        {L"/qn /RUNONCE", L"/qn /RODONE"},
        {L"-runonce /qn", L"/RODONE /qn"},
        {L"/RunOnce", L"/RODONE"},
        {L"/RUNONCE /RUNONCE /qb", L"/RODONE /qb"},
        {L"/RUNONCE -RunOnce /runonce", L"/RODONE"},
        // A value holding the text is a value: kept as it stands, quotes and all.
        {L"/RUNONCE /DIR \"C:\\a /RUNONCE b\"", L"/RODONE /DIR \"C:\\a /RUNONCE b\""},
        {L"/RUNONCE \"/RUNONCE\"", L"/RODONE \"/RUNONCE\""},
        // Quoted runs of blanks survive; unquoted ones carry no meaning.
        {L"/RUNONCE   /MEDIA \"D:\\two  blanks\\Setup.exe\"", L"/RODONE /MEDIA \"D:\\two  blanks\\Setup.exe\""},
        // Another name that only starts like the switch is another switch.
        {L"/RUNONCEX /RUNONCE", L"/RUNONCEX /RODONE"},
    };
    for (const Case& c : cases) {
        ziratest::CFakeSystemCalls fake;
        fake.ScriptStart(0);
        CCapturedTrace trace;
        CRelaunchManager manager(c.pszSwitches);
        bool bHandled = false;
        EXPECT_EQ(S_OK, manager.RunOnceRelaunch(bHandled)) << c.pszSwitches;
        EXPECT_TRUE(bHandled) << c.pszSwitches;
        ASSERT_EQ(1u, fake.m_vecLaunches.size()) << c.pszSwitches;
        const ziratest::Launch& launch = fake.m_vecLaunches[0];
        EXPECT_EQ(L"open", launch.strVerb);
        EXPECT_EQ(OwnLongPath(), launch.strFile);
        EXPECT_EQ(std::wstring(kPackage) + L" " + c.pszParameters, launch.strCommandLine) << c.pszSwitches;
        EXPECT_EQ(0x8500u, launch.dwFlags);
        EXPECT_EQ(SW_SHOW, launch.nShow);
        EXPECT_EQ(0u, trace.Count(L"Error : ")) << c.pszSwitches;
    }
}

TEST(RunOnceRelaunch, WithoutTheSwitchNothingIsStarted)
{
    for (const wchar_t* pszSwitches : {L"/qn", L"\"/RUNONCE\" RUNONCE", L"/RODONE /qn", L"--runonce"}) {
        ziratest::CFakeSystemCalls fake;
        CRelaunchManager manager(pszSwitches);
        bool bHandled = true;
        EXPECT_EQ(S_OK, manager.RunOnceRelaunch(bHandled)) << pszSwitches;
        EXPECT_FALSE(bHandled) << pszSwitches;
        EXPECT_TRUE(fake.m_vecLaunches.empty()) << pszSwitches;
    }
}

// A copy the shell refuses to start is no error: this run installs instead.
TEST(RunOnceRelaunch, RefusedStartLetsThisRunInstall)
{
    ziratest::CFakeSystemCalls fake;
    fake.ScriptStartFailure(ERROR_ACCESS_DENIED);
    CCapturedTrace trace;
    CRelaunchManager manager(L"/qn /RUNONCE");
    bool bHandled = true;
    EXPECT_EQ(S_OK, manager.RunOnceRelaunch(bHandled));
    EXPECT_FALSE(bHandled);
    EXPECT_EQ(1u, trace.Count(L"Warning : CInstallManager::RunOnceRelaunch(1006) : ShellExecuteEx failed (5), "
                              L"continue installing"));
    EXPECT_EQ(0u, trace.Count(L"Error : "));
}

// PATH and MEDIA of the product's subkey go to the end of the copy's command line, quoted. The
// key is not signed by the package: a value with a double quote is left out, and a trailing
// backslash is doubled so that the closing quote stays a quote.
TEST(RunOnceRelaunch, StoredPathAndMediaAreAppendedSafely)
{
    const std::wstring strProduct = kqtest::NewGuidString();
    struct Case
    {
        const char* pszName;
        const wchar_t* pszPath;   // nullptr: no value
        const wchar_t* pszMedia;  // nullptr: no value
        const wchar_t* pszEnd;  // after the process's switches
        const wchar_t* pszWarning;  // nullptr: none
        DWORD dwMediaType = REG_SZ;
    };
    const Case cases[] = {
        {"both", L"C:\\in dir", L"D:\\disc\\Setup.exe", L" /PATH \"C:\\in dir\" /MEDIA \"D:\\disc\\Setup.exe\"",
         nullptr},
        {"path only", L"C:\\in dir", nullptr, L" /PATH \"C:\\in dir\"", nullptr},
        {"media only", nullptr, L"D:\\Setup.exe", L" /MEDIA \"D:\\Setup.exe\"", nullptr},
        {"neither", nullptr, nullptr, L"", nullptr},
        {"empty path", L"", nullptr, L" /PATH \"\"", nullptr},
        {"trailing backslash", L"C:\\in dir\\", nullptr, L" /PATH \"C:\\in dir\\\\\"", nullptr},
        {"two trailing backslashes", L"C:\\in dir\\\\", nullptr, L" /PATH \"C:\\in dir\\\\\\\\\"", nullptr},
        {"media not a string", L"C:\\in dir", L"D:\\Setup.exe", L" /PATH \"C:\\in dir\"",
         L"Warning : CInstallManager::RunOnceRelaunch(970) : the stored MEDIA value cannot be read (13); it is left "
         L"out",
         REG_BINARY},
        {"quote in the path", L"C:\\x\" /DELETEMODE \"y", L"D:\\Setup.exe", L" /MEDIA \"D:\\Setup.exe\"",
         L"Warning : CInstallManager::RunOnceRelaunch(975) : the stored PATH value holds a double quote; it is left "
         L"out: C:\\x\" /DELETEMODE \"y"},
        {"quote in the media", L"C:\\in dir", L"\"", L" /PATH \"C:\\in dir\"",
         L"Warning : CInstallManager::RunOnceRelaunch(975) : the stored MEDIA value holds a double quote; it is "
         L"left out: \""},
    };
    for (const Case& c : cases) {
        CScopedKey key(std::wstring(kRunOnceKey) + L"\\" + strProduct);
        if (c.pszPath)
            key.Set(L"PATH", c.pszPath);
        if (c.pszMedia)
            key.Set(L"MEDIA", c.pszMedia, c.dwMediaType);
        ziratest::CFakeSystemCalls fake;
        fake.ScriptStart(0);
        CCapturedTrace trace;
        CRelaunchManager manager(L"/RUNONCE /PRODID " + strProduct);
        bool bHandled = false;
        EXPECT_EQ(S_OK, manager.RunOnceRelaunch(bHandled)) << c.pszName;
        EXPECT_TRUE(bHandled) << c.pszName;
        ASSERT_EQ(1u, fake.m_vecLaunches.size()) << c.pszName;
        // The stored values follow the process's own switches.
        EXPECT_EQ(std::wstring(kPackage) + L" /RODONE /PRODID " + strProduct + c.pszEnd,
                  fake.m_vecLaunches[0].strCommandLine)
            << c.pszName;
        EXPECT_EQ(c.pszWarning ? 1u : 0u, trace.Count(L"Warning : ")) << c.pszName;
        if (c.pszWarning) {
            EXPECT_EQ(1u, trace.Count(c.pszWarning)) << c.pszName;
        }
        EXPECT_EQ(0u, trace.Count(L"Error : ")) << c.pszName;
    }
}

// A key that cannot be opened, or a product without a subkey: the error is logged and the copy
// starts without PATH and MEDIA.
TEST(RunOnceRelaunch, MissingKeysLeaveOutPathAndMedia)
{
    const std::wstring strProduct = kqtest::NewGuidString();
    const std::wstring strOther = kqtest::NewGuidString();
    CScopedKey key(std::wstring(kRunOnceKey) + L"\\" + strOther);
    key.Set(L"PATH", L"C:\\other");
    struct Case
    {
        const char* pszName;
        std::wstring strSwitches;
        bool bDenyRunOnce;
        std::wstring strError;  // empty: none
    };
    const Case cases[] = {
        {"subkey missing", L"/RUNONCE /PRODID " + strProduct, false,
         L"Error : CInstallManager::RunOnceRelaunch(961) : failed to open RunOnce subkey (" + strProduct + L"): 2"},
        {"RunOnce unreadable", L"/RUNONCE /PRODID " + strOther, true,
         L"Error : CInstallManager::RunOnceRelaunch(952) : failed to open RunOnce: 5"},
        // Without a product the RunOnce key itself is no product's key.
        {"PRODID without value", L"/RUNONCE /PRODID", false, L""},
        {"PRODID empty", L"/RUNONCE /PRODID \"\"", false, L""},
    };
    for (const Case& c : cases) {
        ziratest::CFakeSystemCalls fake;
        if (c.bDenyRunOnce)
            fake.m_deniedKeys.insert(ziratest::Lower(kRunOnceKey));
        fake.ScriptStart(0);
        CCapturedTrace trace;
        CRelaunchManager manager(c.strSwitches);
        bool bHandled = false;
        EXPECT_EQ(S_OK, manager.RunOnceRelaunch(bHandled)) << c.pszName;
        EXPECT_TRUE(bHandled) << c.pszName;
        ASSERT_EQ(1u, fake.m_vecLaunches.size()) << c.pszName;
        const std::wstring& strLine = fake.m_vecLaunches[0].strCommandLine;
        EXPECT_EQ(std::wstring::npos, strLine.find(L"/PATH")) << c.pszName;
        EXPECT_EQ(std::wstring::npos, strLine.find(L"/MEDIA")) << c.pszName;
        EXPECT_EQ(c.strError.empty() ? 0u : 1u, trace.Count(L"Error : ")) << c.pszName;
        if (!c.strError.empty()) {
            EXPECT_EQ(1u, trace.Count(c.strError)) << c.pszName;
        }
    }
}

// --- The elevated copy, in process ---

struct AdminCase
{
    const char* pszName;
    const wchar_t* pszSwitches;
    ziratest::CFakeSystemCalls::eAdmin eAdmin;
    bool bUacEnabled;
    // The starts, in order: an error of the shell, or (0) a copy that exits with dwExitCode.
    std::vector<DWORD> starts;
    DWORD dwExitCode;
    DWORD dwExitCodeError;  // not 0: the copy's exit code cannot be read
    bool bHandled;
    HRESULT hrResult;
    size_t nBoxes;
    std::vector<std::wstring> lines;  // each logged exactly once
};

TEST(AdminRelaunch, AnswersOfTheSeamDecideTheRun)
{
    using Fake = ziratest::CFakeSystemCalls;
    const std::wstring kSilentLine =
        L"Error : CInstallManager::AdminRelaunch(862) : admin priveledges are required to run setup";
    const std::wstring kNoUacLine =
        L"Error : CInstallManager::AdminRelaunch(868) : admin priveledges are required to run setup";
    const std::wstring kCancelLine =
        L"Error : CInstallManager::AdminRelaunch(899) : admin priveledges are required to run setup (UAC canceled)";
    const AdminCase cases[] = {
        {"elevated administrator", L"", Fake::eAdmin_Elevated, true, {}, 0, 0, false, S_OK, 0, {}},
        {"not NT", L"/qn", Fake::eAdmin_NotNT, true, {}, 0, 0, false, S_OK, 0, {}},
        {"elevated copy", L"/ADMIN", Fake::eAdmin_Filtered, true, {}, 0, 0, false, S_OK, 0, {}},
        {"elevated copy, standard user", L"-admin /qn", Fake::eAdmin_StandardUser, true, {}, 0, 0, false, S_OK, 0, {}},
        {"silent standard user", L"/qn", Fake::eAdmin_StandardUser, true, {}, 0, 0, true, E_UNEXPECTED, 0,
         {kSilentLine}},
        {"silent filtered token", L"/q", Fake::eAdmin_Filtered, true, {}, 0, 0, true, E_UNEXPECTED, 0, {kSilentLine}},
        {"UAC off", L"/qb", Fake::eAdmin_Filtered, false, {}, 0, 0, true, kAdminRequired, 1,
         {kNoUacLine, L"Information : admin priveledges message box: text 170, caption 168"}},
        {"two cancels", L"", Fake::eAdmin_Filtered, true, {ERROR_CANCELLED, ERROR_CANCELLED}, 0, 0, true,
         kAdminRequired, 2, {}},
        {"a cancel, then the copy", L"", Fake::eAdmin_StandardUser, true, {ERROR_CANCELLED, 0}, 0x80070BC2, 0, true,
         static_cast<HRESULT>(0x80070BC2), 1,
         {L"Error : CInstallManager::CRelaunchThread::Run(3095) : Admin launch return code: 2147945410"}},
        {"two other refusals", L"", Fake::eAdmin_Filtered, true, {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED}, 0, 0,
         true, kAdminRequired, 0,
         {L"Error : CInstallManager::CRelaunchThread::Run(3105) : ShellExecuteEx failed: 2",
          L"Error : CInstallManager::CRelaunchThread::Run(3105) : ShellExecuteEx failed: 5"}},
        {"copy exits 0x80070BC2", L"/qb", Fake::eAdmin_Filtered, true, {0}, 0x80070BC2, 0, true,
         static_cast<HRESULT>(0x80070BC2), 0,
         {L"Error : CInstallManager::CRelaunchThread::Run(3095) : Admin launch return code: 2147945410"}},
        {"copy succeeds", L"", Fake::eAdmin_StandardUser, true, {0}, 0, 0, true, S_OK, 0,
         {L"Error : CInstallManager::CRelaunchThread::Run(3095) : Admin launch return code: 0"}},
        {"copy's exit code unreadable", L"", Fake::eAdmin_Filtered, true, {0}, 0, ERROR_ACCESS_DENIED, true, E_FAIL, 0,
         {L"Error : CInstallManager::CRelaunchThread::Run(3101) : the elevated copy's exit code cannot be read: 5"}},
    };
    for (const AdminCase& c : cases) {
        Fake fake;
        fake.m_eAdmin = c.eAdmin;
        fake.m_bUacEnabled = c.bUacEnabled;
        fake.m_dwExitCodeError = c.dwExitCodeError;
        for (DWORD dwStart : c.starts) {
            if (dwStart)
                fake.ScriptStartFailure(dwStart);
            else
                fake.ScriptStart(c.dwExitCode);
        }
        CCapturedTrace trace;
        CRelaunchManager manager(c.pszSwitches);
        bool bHandled = !c.bHandled;
        EXPECT_EQ(c.hrResult, manager.AdminRelaunch(bHandled)) << c.pszName;
        EXPECT_EQ(c.bHandled, bHandled) << c.pszName;

        ASSERT_EQ(c.starts.size(), fake.m_vecLaunches.size()) << c.pszName;
        for (const ziratest::Launch& launch : fake.m_vecLaunches) {
            EXPECT_EQ(L"runas", launch.strVerb) << c.pszName;
            EXPECT_EQ(OwnLongPath(), launch.strFile) << c.pszName;
            // The copy is this run elevated: the run's line as it stood, and ADMIN.
            EXPECT_EQ(std::wstring(kPackage) + L" " + c.pszSwitches + L" /ADMIN", launch.strCommandLine) << c.pszName;
            EXPECT_EQ(0x540u, launch.dwFlags) << c.pszName;
            EXPECT_EQ(SW_SHOW, launch.nShow) << c.pszName;
        }
        // Each box is asked for after its Error line; a cancelled prompt gives one each.
        EXPECT_EQ(c.nBoxes, trace.Count(L"admin priveledges message box: ")) << c.pszName;
        size_t nCancels = 0;
        for (DWORD dwStart : c.starts)
            nCancels += dwStart == ERROR_CANCELLED;
        EXPECT_EQ(nCancels, trace.Count(kCancelLine)) << c.pszName;
        EXPECT_EQ(nCancels, trace.Count(L"Run(3105) : ShellExecuteEx failed: 1223")) << c.pszName;
        if (nCancels) {
            EXPECT_EQ(nCancels, trace.Count(L"Information : admin priveledges message box: text 170, caption 168"))
                << c.pszName;
        }
        for (const std::wstring& strLine : c.lines)
            EXPECT_EQ(1u, trace.Count(strLine)) << c.pszName << ": " << std::string(strLine.begin(), strLine.end());
        if (!c.bHandled) {
            EXPECT_EQ(0u, trace.Count(L"Error : ")) << c.pszName;
        }
    }
}

// Half real: the double answers only the administrator test; the shell's "runas" starts this
// program again with the process's command line and ADMIN, and its exit code is the result.
TEST(AdminRelaunch, RealElevatedCopyPassesItsExitCodeOn)
{
    kqtest::CTempDir dir;
    const std::wstring strRecord = dir / L"copy.txt";
    struct CVariables
    {
        CVariables(const std::wstring& strRecord)
        {
            SetEnvironmentVariableW(kAdminExitVariable, L"0x80070652");
            SetEnvironmentVariableW(kAdminRecordVariable, strRecord.c_str());
        }
        ~CVariables()
        {
            SetEnvironmentVariableW(kAdminExitVariable, nullptr);
            SetEnvironmentVariableW(kAdminRecordVariable, nullptr);
        }
    } variables(strRecord);

    ziratest::CFakeSystemCalls fake;
    fake.m_eAdmin = ziratest::CFakeSystemCalls::eAdmin_Filtered;
    CCapturedTrace trace;
    CRelaunchManager manager(L"/qb");
    bool bHandled = false;
    EXPECT_EQ(static_cast<HRESULT>(0x80070652), manager.AdminRelaunch(bHandled));
    EXPECT_TRUE(bHandled);
    EXPECT_EQ(1u, trace.Count(L"Error : CInstallManager::CRelaunchThread::Run(3095) : Admin launch return code: "
                              L"2147944018"));
    const std::string record = kqtest::ReadFileBytes(strRecord);
    const std::wstring strCopyLine(reinterpret_cast<const wchar_t*>(record.data()), record.size() / sizeof(wchar_t));
    EXPECT_TRUE(EndsWith(strCopyLine, L" /ADMIN")) << std::string(strCopyLine.begin(), strCopyLine.end());
}


// Wine's settings for one program: the Windows version it is told (HKCU\Software\Wine\AppDefaults),
// removed with the scope.
class CWineVersionFor
{
public:
    CWineVersionFor(const std::wstring& strProgram, const wchar_t* pszVersion)
        : m_strKey(L"Software\\Wine\\AppDefaults\\" + strProgram)
    {
        EXPECT_EQ(ERROR_SUCCESS, RegSetKeyValueW(HKEY_CURRENT_USER, m_strKey.c_str(), L"Version", REG_SZ, pszVersion,
                                                 static_cast<DWORD>((wcslen(pszVersion) + 1) * sizeof(wchar_t))));
    }
    ~CWineVersionFor()
    {
        RegDeleteTreeW(HKEY_CURRENT_USER, m_strKey.c_str());
        RegDeleteKeyW(HKEY_CURRENT_USER, m_strKey.c_str());
    }
    CWineVersionFor(const CWineVersionFor&) = delete;
    CWineVersionFor& operator=(const CWineVersionFor&) = delete;

private:
    std::wstring m_strKey;
};

// Windows XP has no elevation prompt: a user without rights is told (text 169) and the run ends.
// This program runs itself again for it, told by Wine that it runs on Windows XP; only that run
// (RELAUNCH_TEST_XP set) carries the check out.
const wchar_t kXpVariable[] = L"RELAUNCH_TEST_XP";

TEST(AdminRelaunchXp, WithoutRightsTheUserIsToldAndNothingIsStarted)
{
    wchar_t szFlag[8] = {};
    if (!GetEnvironmentVariableW(kXpVariable, szFlag, ARRAYSIZE(szFlag)))
        GTEST_SKIP() << "runs only as Windows XP, from AdminRelaunch.OnWindowsXpTheUserIsTold";
    ziratest::CFakeSystemCalls fake;
    fake.m_eAdmin = ziratest::CFakeSystemCalls::eAdmin_StandardUser;
    fake.m_bUacEnabled = true;
    CCapturedTrace trace;
    CRelaunchManager manager(L"/qb");
    bool bHandled = false;
    EXPECT_EQ(kAdminRequired, manager.AdminRelaunch(bHandled));
    EXPECT_TRUE(bHandled);
    EXPECT_TRUE(fake.m_vecLaunches.empty());
    EXPECT_EQ(1u, trace.Count(L"Error : CInstallManager::AdminRelaunch(868) : admin priveledges are required to run "
                              L"setup"));
    EXPECT_EQ(1u, trace.Count(L"Information : admin priveledges message box: text 169, caption 168"));
}

TEST(AdminRelaunch, OnWindowsXpTheUserIsTold)
{
    CSplitPath own;
    ASSERT_TRUE(own.SplitModulePath());
    const std::wstring strName = own.GetLongPath().substr(own.GetLongPath().find_last_of(L'\\') + 1);
    CWineVersionFor version(strName, L"winxp");
    kqtest::ProcessOptions options;
    options.environment = {std::wstring(kXpVariable) + L"=1"};
    const kqtest::ProcessResult result = kqtest::RunProcess(
        kqtest::QuoteArgument(own.GetLongPath()) + L" --gtest_filter=AdminRelaunchXp.*",
        options);
    ASSERT_TRUE(result.bStarted && !result.bTimedOut);
    EXPECT_EQ(0u, result.dwExitCode);
}

// --- End to end, on copies of the sample package ---

// No test run may restart the machine.
struct CNoRestart
{
    CNoRestart() { SetEnvironmentVariableW(L"BOOTLING_NO_RESTART", L"1"); }
} g_NoRestart;

// The last line of an install run whose engine succeeded.
const wchar_t kRunEndLine[] = L"Information : engine returned: 0x00000000 (reboot: 0)";
const wchar_t kProgramName[] = L"RelaunchSetup.exe";

std::wstring Upper(std::wstring strText)
{
    for (auto& ch : strText)
        ch = static_cast<wchar_t>(std::towupper(ch));
    return strText;
}

// The task bar stand-in, for a desktop that has none.
std::wstring TrayWindowCommand()
{
    return kqtest::QuoteArgument(kqtest::ExeFolder() + L"kqfaketray.exe");
}

// A copy of the sample package under its own name and isolation id, logging its early lines
// into its folder; the copies it starts are waited for (and ended if they do not end).
class RelaunchPackage : public bootlingtest::CSamplePackageRun
{
protected:
    RelaunchPackage(const wchar_t* pszName = kProgramName) : CSamplePackageRun(pszName), m_strName(pszName)
    {
        m_tree.SetDWORD(kOut, L"DebugType", 1);
    }

    // The copies install the sample product for real: they end before the fixture removes it.
    ~RelaunchPackage() override { EndCopies(); }

    // Runs the package; the copies it started are then open in m_copies.
    DWORD Run(const std::wstring& strSwitches)
    {
        DeleteFileW(LogPath().c_str());
        const DWORD dwResult = RunProgram(strSwitches);
        for (DWORD dwId : ProcessesNamed(m_strName)) {
            HANDLE hCopy = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE, FALSE, dwId);
            if (hCopy)
                m_copies.push_back(hCopy);
        }
        return dwResult;
    }

    // Waits for the copies; false when one is still running after the time.
    bool WaitForCopies(DWORD dwMs)
    {
        for (HANDLE hCopy : m_copies) {
            if (WaitForSingleObject(hCopy, dwMs) != WAIT_OBJECT_0)
                return false;
        }
        return true;
    }

    DWORD CopyExitCode(size_t nCopy)
    {
        DWORD dwCode = STILL_ACTIVE;
        GetExitCodeProcess(m_copies.at(nCopy), &dwCode);
        return dwCode;
    }

    void EndCopies()
    {
        for (HANDLE hCopy : m_copies) {
            TerminateProcess(hCopy, 1);
            WaitForSingleObject(hCopy, 10000);
            CloseHandle(hCopy);
        }
        m_copies.clear();
    }

    // The lines of the package's run logs.
    std::vector<std::wstring> RunLogLines() const
    {
        std::vector<std::wstring> lines;
        for (const std::wstring& strLog : bootlingtest::RunLogsOf(m_strProgram)) {
            std::vector<std::wstring> more = bootlingtest::SplitLines(bootlingtest::Utf16Text(kqtest::ReadFileBytes(strLog)));
            lines.insert(lines.end(), more.begin(), more.end());
        }
        return lines;
    }

    // The text after " : command line: " in the run logs, one per run.
    std::vector<std::wstring> CommandLines() const
    {
        std::vector<std::wstring> found;
        for (const std::wstring& line : RunLogLines()) {
            const size_t pos = line.find(L" : command line: ");
            if (pos != std::wstring::npos)
                found.push_back(line.substr(pos + 17));
        }
        return found;
    }

    std::wstring m_strName;
    std::vector<HANDLE> m_copies;
};

// Started from the RunOnce key, the package starts one copy with RODONE and ends with 0; the
// copy waits for the task bar, then installs, and starts no copy of its own. (Wine's
// ShellExecuteEx brings up a task bar of its own on the caller's desktop, so under Wine the copy
// finds one at once; the stand-in is there for a desktop without.)
TEST_F(RelaunchPackage, RunOnceCopyWaitsForTheTaskBarThenInstalls)
{
    kqtest::CStartedProcess tray;
    ASSERT_TRUE(tray.Start(TrayWindowCommand()));
    ASSERT_EQ(0u, Run(L"/qn /RUNONCE"));
    ASSERT_EQ(1u, m_copies.size());
    EXPECT_EQ(0u, CountLogLines(L"continue installing"));

    ASSERT_TRUE(WaitForCopies(180000));
    EXPECT_EQ(0u, CopyExitCode(0));
    EXPECT_TRUE(ProcessesNamed(kProgramName).empty()) << "the copy started another";

    const std::vector<std::wstring> lines = RunLogLines();
    const std::vector<std::wstring> commandLines = CommandLines();
    ASSERT_EQ(1u, commandLines.size()) << "one run log: the copy's";
    EXPECT_TRUE(EndsWith(commandLines[0], L" /qn /RODONE")) << std::string(commandLines[0].begin(), commandLines[0].end());
    EXPECT_EQ(std::wstring::npos, Upper(commandLines[0]).find(L"RUNONCE"));
    bool bInstalled = false;
    for (const std::wstring& line : lines)
        bInstalled = bInstalled || EndsWith(line, kRunEndLine);
    EXPECT_TRUE(bInstalled);
}

// Every spelling of the switch starts exactly one copy, and the copy starts none. The copies
// run the test extraction, which comes before the wait for the task bar.
TEST_F(RelaunchPackage, EverySpellingStartsExactlyOneCopy)
{
    int nRun = 0;
    for (const wchar_t* pszSwitch : {L"-runonce", L"/RunOnce", L"/RUNONCE /RUNONCE", L"/runonce -RUNONCE"}) {
        const std::wstring strOut = m_dir / (L"out" + std::to_wstring(++nRun));
        ASSERT_EQ(0u, Run(std::wstring(pszSwitch) + L" /qn /TEST " + kqtest::QuoteArgument(strOut))) << pszSwitch;
        EXPECT_EQ(1u, m_copies.size()) << pszSwitch;
        EXPECT_TRUE(WaitForCopies(120000)) << pszSwitch;
        if (!m_copies.empty()) {
            EXPECT_EQ(0u, CopyExitCode(0)) << pszSwitch;
        }
        EndCopies();
        EXPECT_TRUE(ProcessesNamed(kProgramName).empty()) << pszSwitch;
        // The first process and the copy, each once.
        EXPECT_EQ(2u, CountLogLines(L"Information : Bootling: Returned (0x00000000)")) << pszSwitch;
        EXPECT_EQ(4u, kqtest::ListFiles(strOut).size()) << pszSwitch;
    }
}

// The product's PATH and MEDIA under the RunOnce key end the copy's command line; a product
// without a subkey is logged before any run log exists, and its copy starts without them.
TEST_F(RelaunchPackage, StoredPathAndMediaReachTheCopy)
{
    kqtest::CStartedProcess tray;
    ASSERT_TRUE(tray.Start(TrayWindowCommand()));
    const std::wstring strProduct = L"Demo" + kqtest::NewGuidString();
    struct Case
    {
        const char* pszName;
        bool bStored;
    };
    for (const Case& c : {Case{"stored", true}, Case{"no subkey", false}}) {
        CScopedKey key(std::wstring(kRunOnceKey) + L"\\" + strProduct);
        if (c.bStored) {
            key.Set(L"PATH", L"C:\\in dir");
            key.Set(L"MEDIA", m_strProgram);
        } else {
            RegDeleteKeyW(HKEY_LOCAL_MACHINE, (std::wstring(kRunOnceKey) + L"\\" + strProduct).c_str());
        }
        bootlingtest::RemoveRunLogsOf(m_strProgram);
        ASSERT_EQ(0u, Run(L"/qn /RUNONCE /PRODID " + strProduct)) << c.pszName;
        ASSERT_EQ(1u, m_copies.size()) << c.pszName;
        EXPECT_TRUE(WaitForCopies(180000)) << c.pszName;
        EXPECT_EQ(0u, CopyExitCode(0)) << c.pszName;
        EndCopies();

        const std::vector<std::wstring> commandLines = CommandLines();
        ASSERT_EQ(1u, commandLines.size()) << c.pszName;
        const std::wstring strExpected = L" /qn /RODONE /PRODID " + strProduct +
                                         (c.bStored ? L" /PATH \"C:\\in dir\" /MEDIA \"" + m_strProgram + L"\"" : L"");
        EXPECT_TRUE(EndsWith(commandLines[0], strExpected))
            << c.pszName << ": " << std::string(commandLines[0].begin(), commandLines[0].end());
        EXPECT_EQ(c.bStored ? 0u : 1u,
                  CountLogLines(L"Error : CInstallManager::RunOnceRelaunch(961) : failed to open RunOnce subkey (" +
                                  strProduct + L"): 2"))
            << c.pszName;
    }
}

// A package that Wine tells it runs on Windows XP.
class RelaunchPackageXp : public RelaunchPackage
{
protected:
    RelaunchPackageXp() : RelaunchPackage(L"RelaunchXP.exe"), m_version(L"RelaunchXP.exe", L"winxp") {}
    CWineVersionFor m_version;
};

// On Windows XP the product's values are kept under the Run key; elsewhere that key is not read.
TEST_F(RelaunchPackageXp, StoredValuesComeFromTheRunKeyOnXp)
{
    kqtest::CStartedProcess tray;
    ASSERT_TRUE(tray.Start(TrayWindowCommand()));
    const std::wstring strProduct = L"Demo" + kqtest::NewGuidString();
    CScopedKey key(std::wstring(kRunKey) + L"\\" + strProduct);
    key.Set(L"PATH", L"C:\\in dir");
    key.Set(L"MEDIA", m_strProgram);

    ASSERT_EQ(0u, Run(L"/qn /RUNONCE /PRODID " + strProduct));
    ASSERT_EQ(1u, m_copies.size());
    EXPECT_TRUE(WaitForCopies(180000));
    EndCopies();
    const std::vector<std::wstring> commandLines = CommandLines();
    ASSERT_EQ(1u, commandLines.size());
    EXPECT_TRUE(EndsWith(commandLines[0], L" /qn /RODONE /PRODID " + strProduct + L" /PATH \"C:\\in dir\" /MEDIA \"" +
                                              m_strProgram + L"\""))
        << std::string(commandLines[0].begin(), commandLines[0].end());
    EXPECT_EQ(0u, CountLogLines(L"Error : "));
}

TEST_F(RelaunchPackage, RunKeyIsNotReadAfterXp)
{
    kqtest::CStartedProcess tray;
    ASSERT_TRUE(tray.Start(TrayWindowCommand()));
    const std::wstring strProduct = L"Demo" + kqtest::NewGuidString();
    CScopedKey key(std::wstring(kRunKey) + L"\\" + strProduct);
    key.Set(L"PATH", L"C:\\in dir");

    ASSERT_EQ(0u, Run(L"/qn /RUNONCE /PRODID " + strProduct));
    ASSERT_EQ(1u, m_copies.size());
    EXPECT_TRUE(WaitForCopies(180000));
    EndCopies();
    const std::vector<std::wstring> commandLines = CommandLines();
    ASSERT_EQ(1u, commandLines.size());
    EXPECT_TRUE(EndsWith(commandLines[0], L" /qn /RODONE /PRODID " + strProduct));
    EXPECT_EQ(1u, CountLogLines(L"Error : CInstallManager::RunOnceRelaunch(961) : failed to open RunOnce subkey (" +
                                  strProduct + L"): 2"));
}

}  // namespace
