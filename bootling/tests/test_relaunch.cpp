// The relaunches: the copy started from the RunOnce key and the elevated copy.
//
// In process, through the system-call double: the copy's command line, the PATH and MEDIA
// values of the product's RunOnce subkey, a start the shell refuses; the administrator and UAC
// answers, cancelled prompts, the elevated copy's exit code. Half real: only the administrator
// test is answered by the double, and Wine's "runas" starts this very program again with ADMIN
// (it then ends at once, see CAdminCopy below).
//
// End to end, on copies of the sample package: a package started with RUNONCE starts one copy,
// which waits for the task bar and then installs; the spellings of RUNONCE; the PATH and MEDIA
// values, also from the Run key when the program runs as Windows XP.
#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <string>
#include <vector>

#include "BootlingInFolder.h"
#include "BootlingTrace.h"
#include "InstallFolders.h"
#include "InstallManager.h"
#include "ZiraFakeSystem.h"
#include "kqMemoryDebugOutput.h"
#include "kqTestFiles.h"
#include "kqTestProcess.h"

namespace {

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
    {
        EXPECT_TRUE(m_ModulePath.SplitModulePath());
        EXPECT_TRUE(m_CommandLine.Parse((std::wstring(kPackage) + L" " + strSwitches).c_str(), L"/-"))
            << strSwitches.c_str();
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

bool EndsWith(const std::wstring& strText, const std::wstring& strEnd)
{
    return strText.size() >= strEnd.size() && strText.compare(strText.size() - strEnd.size(), strEnd.size(), strEnd) == 0;
}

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
    };
    const Case cases[] = {
        {"both", L"C:\\in dir", L"D:\\disc\\Setup.exe", L" /PATH \"C:\\in dir\" /MEDIA \"D:\\disc\\Setup.exe\"",
         nullptr},
        {"path only", L"C:\\in dir", nullptr, L" /PATH \"C:\\in dir\"", nullptr},
        {"media only", nullptr, L"D:\\Setup.exe", L" /MEDIA \"D:\\Setup.exe\"", nullptr},
        {"neither", nullptr, nullptr, L"", nullptr},
        {"empty path", L"", nullptr, L" /PATH \"\"", nullptr},
        {"trailing backslash", L"C:\\in dir\\", nullptr, L" /PATH \"C:\\in dir\\\\\"", nullptr},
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
            key.Set(L"MEDIA", c.pszMedia);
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
            EXPECT_EQ(std::wstring(GetCommandLineW()) + L" /ADMIN", launch.strCommandLine) << c.pszName;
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

}  // namespace
