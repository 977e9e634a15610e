// The removal of the install cache. In process, with the system-call double and a Program Files
// of the test's own: what the end of a run removes, how the removal copy is prepared and
// started, which folders a removal copy accepts, when it waits for its parent and how it retries.
// End to end, copies of the sample package (tools/samplepackage/make.sh, run by ctest before this
// test) whose scripted engine asks for the clean-up, each under an isolation id of its own, and
// hostile packages whose settings name what must never be deleted; Wine's "wineboot -r" carries
// out the deletions scheduled for the restart. Links made from the Linux side (Wine cannot make
// them from Windows code) show to Windows code as reparse points.
#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cwctype>
#include <functional>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BootlingTrace.h"
#include "InstallFolders.h"
#include "InstallManager.h"
#include "SamplePackageRun.h"
#include "ZIRA_FileDataExtender.h"
#include "ZIRA_PackageFormat.h"
#include "ZiraFakeSystem.h"
#include "kqMemoryDebugOutput.h"
#include "kqPathUtils.h"
#include "kqQelKeyValueCollectionImpl.h"
#include "kqRegistryKey.h"
#include "kqTestFiles.h"
#include "kqTestProcess.h"

namespace {

using bootlingtest::EndsWith;
using bootlingtest::FolderEntries;
using bootlingtest::InstallerRoot;

const wchar_t kProduct[] = L"Vantry";
const wchar_t kVersion[] = L"6.0.0.94";
// The isolation id of the in-process tests (their Program Files is a temporary folder).
const wchar_t kSilo[] = L"{5A3C9E10-7B2D-4F61-8E0A-3C5D7F9B1E24}";
// Set in the environment of this test program started again as a removal copy's stand-in.
const wchar_t kParentProbe[] = L"REMOVAL_PARENT_PROBE";

const DWORD kElementNotFound = 0x80070490;

// The paths, one a line, for a failure's message.
std::string Joined(const std::vector<std::wstring>& paths)
{
    std::string strText;
    for (const std::wstring& strPath : paths)
        strText += "\n  " + std::string(strPath.begin(), strPath.end());
    return strText;
}

std::wstring Lower(std::wstring strText)
{
    for (wchar_t& ch : strText)
        ch = static_cast<wchar_t>(std::towlower(ch));
    return strText;
}

bool Contains(const std::wstring& strText, const std::wstring& strPart)
{
    return strText.find(strPart) != std::wstring::npos;
}

std::wstring ParentOf(const std::wstring& strPath)
{
    return strPath.substr(0, strPath.find_last_of(L'\\'));
}

bool MakeFile(const std::wstring& strPath, const std::string& bytes = "x")
{
    return CreateDirectoryTree(ParentOf(strPath).c_str()) && kqtest::WriteFileBytes(strPath, bytes);
}

FILETIME AddTicks(FILETIME ft, LONGLONG llTicks)
{
    ULARGE_INTEGER value;
    value.LowPart = ft.dwLowDateTime;
    value.HighPart = ft.dwHighDateTime;
    value.QuadPart = static_cast<ULONGLONG>(static_cast<LONGLONG>(value.QuadPart) + llTicks);
    return FILETIME{value.LowPart, value.HighPart};
}

DWORD ParentProcessId()
{
    DWORD dwParent = 0;
    HANDLE hSnapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL bEntry = Process32FirstW(hSnapshot, &entry); bEntry; bEntry = Process32NextW(hSnapshot, &entry)) {
        if (entry.th32ProcessID == GetCurrentProcessId())
            dwParent = entry.th32ParentProcessID;
    }
    CloseHandle(hSnapshot);
    return dwParent;
}

// ---------------------------------------------------------------------------------------------
// In process

// The install manager's lines go to memory while a test runs.
class CCapturedTrace
{
public:
    CCapturedTrace() { GetProcessDebugOutput().SetParent(&m_memory); }
    ~CCapturedTrace() { GetProcessDebugOutput().SetParent(nullptr); }
    size_t Exact(const std::wstring& strLine)
    {
        const std::vector<std::wstring> lines = m_memory.Lines();
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), strLine));
    }
    kqtest::CMemoryDebugOutput m_memory;
};

// The system-call double with a Program Files and a temp folder of the test's own.
class CRemovalSystem : public ziratest::CFakeSystemCalls
{
public:
    CRemovalSystem(const std::wstring& strProgramFiles, const std::wstring& strTemp) : m_strProgramFiles(strProgramFiles)
    {
        m_strTempFolder = strTemp + L"\\";
    }
    bool GetShellFolder(int nFolder, std::wstring& strPath) override
    {
        if (nFolder != CSIDL_PROGRAM_FILES)
            return ZIRA::CSystemCalls::GetShellFolder(nFolder, strPath);
        strPath = m_strProgramFiles;
        return true;
    }

private:
    std::wstring m_strProgramFiles;
};

class CRemovalManager : public CInstallManager
{
public:
    using CInstallManager::CleanUpCache;
    using CInstallManager::ModulePath;
    using CInstallManager::SetInstallResult;
    using CInstallManager::Settings;

    // A run of the package below the Program Files folder given; silent when bSilent.
    explicit CRemovalManager(const std::wstring& strProgramFiles, bool bSilent = false)
        : CInstallManager(bSilent ? L"Package.exe /qn" : L"Package.exe")
    {
        EXPECT_EQ(S_OK, ProcessSwitches());
        CreateContext();
        SetIdentity(kSilo, kProduct);
        const std::wstring strBase = strProgramFiles + L"\\OstrelInstaller\\" + kSilo;
        EXPECT_TRUE(MutableCache().SetFolders(strBase, strBase + L"\\" + kProduct + L"\\" + kVersion));
        CSmartPtr<IKeyValueCollection> spSettings = NewKeyValueCollection();
        spSettings->SetStringW(ZIRA::eSettingKey_ProductId, kProduct);
        spSettings->SetStringW(ZIRA::eSettingKey_IsolationId, kSilo);
        EXPECT_TRUE(Settings().Import(spSettings.Get()));
        EXPECT_TRUE(ModulePath().SplitModulePath());
    }
};

class RemovalInProcess : public ::testing::Test
{
protected:
    RemovalInProcess()
        : m_strProgramFiles(m_dir / L"Program Files"), m_strTemp(m_dir / L"tmp"), m_fake(m_strProgramFiles, m_strTemp)
    {
        m_strRoot = m_strProgramFiles + L"\\OstrelInstaller\\" + kSilo;
        m_strCache = m_strRoot + L"\\" + kProduct + L"\\" + kVersion;
        EXPECT_TRUE(CreateDirectoryTree(m_strProgramFiles.c_str()));
        EXPECT_TRUE(CreateDirectoryTree(m_strTemp.c_str()));
    }

    // The version folder with the cached program (this build's own, which carries no settings).
    void MakeCache()
    {
        ASSERT_TRUE(CreateDirectoryTree(m_strCache.c_str()));
        ASSERT_TRUE(CopyFileW((kqtest::ExeFolder() + L"Bootling.exe").c_str(), (m_strCache + L"\\CacheStub.exe").c_str(),
                              FALSE));
        ASSERT_TRUE(MakeFile(m_strCache + L"\\SetupCore.dll"));
        ASSERT_TRUE(MakeFile(m_strCache + L"\\09\\01\\SetupShell.loc"));
    }

    // The removal copies in the temp folder.
    std::vector<std::wstring> Copies() const
    {
        std::vector<std::wstring> copies;
        for (const std::wstring& strFolder : FolderEntries(m_strTemp)) {
            for (const std::wstring& strName : FolderEntries(m_strTemp + L"\\" + strFolder))
                copies.push_back(m_strTemp + L"\\" + strFolder + L"\\" + strName);
        }
        return copies;
    }

    static std::wstring RemovalFolderOf(const std::wstring& strCopy)
    {
        ZIRA::CFileDataExtender settings;
        std::wstring strFolder;
        bool bRemoval = false;
        if (!settings.Initialize(strCopy.c_str(), false) ||
            !settings.GetData(ZIRA::eSettingKey_IsRemovalProcess, bRemoval) || !bRemoval ||
            !settings.GetData(ZIRA::eSettingKey_RemovalFolder, strFolder))
            return L"<none>";
        return strFolder;
    }

    kqtest::CTempDir m_dir;
    std::wstring m_strProgramFiles;
    std::wstring m_strTemp;
    CRemovalSystem m_fake;
    CCapturedTrace m_trace;
    std::wstring m_strRoot;   // ...\OstrelInstaller\<isolation id>
    std::wstring m_strCache;  // ...\<isolation id>\Vantry\6.0.0.94
};

// The settings block is not signed: whatever starts with DELETEMODE may name any folder.
TEST_F(RemovalInProcess, OnlyThePackagesInstallFolderIsAccepted)
{
    MakeCache();
    CRemovalManager manager(m_strProgramFiles);
    const std::wstring strInstaller = m_strProgramFiles + L"\\OstrelInstaller";
    std::wstring strSlashed = m_strRoot;
    std::replace(strSlashed.begin(), strSlashed.end(), L'\\', L'/');
    struct Case
    {
        const char* pszName;
        std::wstring strRequested;
        std::wstring strAccepted;  // empty: refused
    };
    std::vector<Case> cases = {
        {"the package's base folder", m_strRoot, m_strRoot},
        {"its version folder", m_strCache, m_strCache},
        {"a folder that is not there yet", m_strRoot + L"\\AddOns\\Extra", m_strRoot + L"\\AddOns\\Extra"},
        {"a trailing backslash", m_strRoot + L"\\Vantry\\", m_strRoot + L"\\Vantry"},
        {"another case", Lower(m_strCache), m_strCache},
        {"the installer folder above it", strInstaller, L""},
        {"Program Files itself", m_strProgramFiles, L""},
        {"climbing out with ..", m_strRoot + L"\\..\\..\\victim", L""},
        {"climbing out and back with ..", m_strRoot + L"\\..\\" + kSilo, L""},
        {"a . part", m_strRoot + L"\\.\\Vantry", L""},
        {"another isolation id", strInstaller + L"\\{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", L""},
        {"a name that only starts like it", m_strRoot + L"-x", L""},
        {"a relative path", std::wstring(kSilo) + L"\\Vantry", L""},
        {"a network path", L"\\\\server\\share\\OstrelInstaller\\" + std::wstring(kSilo), L""},
        {"a device path", L"\\\\?\\" + m_strRoot, L""},
        {"forward slashes", strSlashed, L""},
        {"a stream", m_strCache + L":hidden", L""},
        {"a pattern", m_strRoot + L"\\*", L""},
        {"two backslashes in a row", m_strRoot + L"\\\\Vantry", L""},
        {"a drive root", L"C:\\", L""},
        {"the system folder", L"C:\\windows\\system32", L""},
    };
    // The same folder in its short form is the same folder.
    wchar_t szShort[MAX_PATH] = {};
    if (GetShortPathNameW(m_strCache.c_str(), szShort, MAX_PATH) && Lower(szShort) != Lower(m_strCache))
        cases.push_back({"the short form", szShort, m_strCache});
    for (const Case& c : cases) {
        m_trace.m_memory.Clear();
        std::wstring strAccepted = L"untouched";
        const bool bAccepted = manager.AcceptRemovalFolder(c.strRequested, strAccepted);
        EXPECT_EQ(!c.strAccepted.empty(), bAccepted) << c.pszName;
        if (bAccepted) {
            EXPECT_EQ(Lower(c.strAccepted), Lower(strAccepted)) << c.pszName;
            EXPECT_EQ(0u, m_trace.m_memory.Count(L"Error : ")) << c.pszName;
        } else {
            EXPECT_TRUE(strAccepted.empty()) << c.pszName;
            EXPECT_EQ(1u, m_trace.m_memory.Count(L"Error : CInstallManager::HandleDeleteMode(")) << c.pszName;
            EXPECT_EQ(1u, m_trace.m_memory.Count(L" : refusing to delete ")) << c.pszName;
        }
    }
}

// The copy lies in a new folder of its own (Administrators and LocalSystem only, for an
// elevated run), never at the predictable name in the temp folder, and it cannot be changed,
// replaced or deleted between the check of its settings and the start of the process.
TEST_F(RemovalInProcess, RemovalCopyIsMadeInANewFolderAndHeldUntilItStarted)
{
    MakeCache();
    CRemovalManager manager(m_strProgramFiles);
    const std::wstring strPlanted = m_strTemp + L"\\" + kSilo + L"_Vantry.exe";
    ASSERT_TRUE(MakeFile(strPlanted, "planted"));

    struct Seen
    {
        DWORD dwWriteError = 0;
        DWORD dwDeleteError = 0;
        DWORD dwMoveError = 0;
        size_t cbRead = 0;
    } seen;
    m_fake.m_fnBeforeStart = [&](const std::wstring& strCommandLine) {
        const std::wstring strCopy = strCommandLine.substr(0, strCommandLine.find(L" /DELETEMODE"));
        HANDLE hWrite = CreateFileW(strCopy.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
        seen.dwWriteError = hWrite == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        if (hWrite != INVALID_HANDLE_VALUE)
            CloseHandle(hWrite);
        seen.dwDeleteError = DeleteFileW(strCopy.c_str()) ? 0 : GetLastError();
        seen.dwMoveError = MoveFileW(strCopy.c_str(), (strCopy + L".old").c_str()) ? 0 : GetLastError();
        seen.cbRead = kqtest::ReadFileBytes(strCopy).size();
    };
    m_fake.ScriptStart(0);
    ASSERT_TRUE(manager.SetupAndLaunchRemovalProcess(m_strRoot));

    ASSERT_EQ(1u, m_fake.m_vecFolderCreations.size());
    const ziratest::FolderCreation& folder = m_fake.m_vecFolderCreations[0];
    EXPECT_TRUE(std::regex_match(folder.strPath, std::wregex(std::regex_replace(m_strTemp, std::wregex(L"[\\\\{}()+.$^]"), L"\\$&") +
                                                              L"\\\\OstrelRemoval-\\{[0-9A-F-]{36}\\}")))
        << folder.strPath.c_str();
    EXPECT_EQ(L"D:(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)", folder.strDacl);
    const std::wstring strCopy = folder.strPath + L"\\" + kSilo + L"_Vantry.exe";
    ASSERT_EQ(1u, m_fake.m_vecLaunches.size());
    // ExecuteProgramEx quotes a program path that holds a blank.
    EXPECT_EQ(kqtest::QuoteArgument(strCopy) + L" /DELETEMODE", m_fake.m_vecLaunches[0].strCommandLine);
    EXPECT_NE(0u, seen.dwWriteError) << "the copy could be opened for writing before it started";
    EXPECT_NE(0u, seen.dwDeleteError) << "the copy could be deleted before it started";
    EXPECT_NE(0u, seen.dwMoveError) << "the copy could be replaced before it started";
    EXPECT_LT(0u, seen.cbRead) << "the copy can still be read";
    EXPECT_EQ(m_strRoot, RemovalFolderOf(strCopy));
    {
        ZIRA::CFileDataExtender settings;
        ASSERT_TRUE(settings.Initialize(strCopy.c_str(), false));
        std::wstring strProduct;
        EXPECT_TRUE(settings.GetData(ZIRA::eSettingKey_ProductId, strProduct));
        EXPECT_EQ(kProduct, strProduct) << "the copy carries the run's settings";
    }
    EXPECT_EQ("planted", kqtest::ReadFileBytes(strPlanted));
    EXPECT_EQ(1u, m_trace.m_memory.Count(L"Information : set DeleteMode for: " + m_strRoot));
    EXPECT_EQ(0u, m_trace.m_memory.Count(L"Error : "));

    // Every copy gets a new folder; a standard user's inherits its access list.
    m_fake.m_fnBeforeStart = nullptr;
    m_fake.m_eAdmin = ziratest::CFakeSystemCalls::eAdmin_StandardUser;
    m_fake.ScriptStart(0);
    ASSERT_TRUE(manager.SetupAndLaunchRemovalProcess(m_strCache));
    ASSERT_EQ(2u, m_fake.m_vecFolderCreations.size());
    EXPECT_NE(folder.strPath, m_fake.m_vecFolderCreations[1].strPath);
    EXPECT_EQ(L"", m_fake.m_vecFolderCreations[1].strDacl);
    EXPECT_EQ(m_strCache, RemovalFolderOf(m_fake.m_vecFolderCreations[1].strPath + L"\\" + kSilo + L"_Vantry.exe"));
}

// A copy that cannot be made, checked or started is not left behind, and without a temp folder
// nothing is written anywhere, the current folder included.
TEST_F(RemovalInProcess, FailedRemovalCopyLeavesNothingBehind)
{
    struct Case
    {
        const char* pszName;
        bool bCache;
        bool bProgramIsNoProgram;
        DWORD dwTempError;
        DWORD dwStartError;
        std::wstring strLine;
    };
    const Case cases[] = {
        {"no temp folder", true, false, ERROR_PATH_NOT_FOUND, 0,
         L"Error : CInstallManager::SetupAndLaunchRemovalProcess(2640) : GetTempPath failed (3)"},
        {"no cached program", false, false, 0, 0, L"Error : CInstallManager::SetupAndLaunchRemovalProcess(2660) : CopyFile failed ("},
        {"a cached program that is no program", true, true, 0, 0,
         L"Error : CInstallManager::SetupAndLaunchRemovalProcess(2669) : failed to initialize data extender"},
        {"the copy does not start", true, false, 0, ERROR_ACCESS_DENIED,
         L"Error : ZIRA::CUtils::ExecuteProgramEx(405) : failed to launch: 0x00000005"},
    };
    const std::wstring strCurrent = m_dir / L"current";
    ASSERT_TRUE(CreateDirectoryW(strCurrent.c_str(), nullptr));
    // The current folder is the test's own until the end of the test, whatever happens.
    struct CCurrentFolder
    {
        explicit CCurrentFolder(const std::wstring& strFolder)
        {
            GetCurrentDirectoryW(MAX_PATH, m_szBefore);
            SetCurrentDirectoryW(strFolder.c_str());
        }
        ~CCurrentFolder() { SetCurrentDirectoryW(m_szBefore); }
        wchar_t m_szBefore[MAX_PATH] = {};
    } current(strCurrent);
    for (const Case& c : cases) {
        kqtest::RemoveTree(m_strProgramFiles + L"\\OstrelInstaller");
        if (c.bCache)
            MakeCache();
        if (c.bProgramIsNoProgram) {
            ASSERT_TRUE(kqtest::WriteFileBytes(m_strCache + L"\\CacheStub.exe", "MZ but no program"));
        }
        m_trace.m_memory.Clear();
        m_fake.m_vecLaunches.clear();
        m_fake.m_dwTempFolderError = c.dwTempError;
        if (c.dwStartError)
            m_fake.ScriptStartFailure(c.dwStartError);
        CRemovalManager manager(m_strProgramFiles);
        EXPECT_FALSE(manager.SetupAndLaunchRemovalProcess(m_strRoot)) << c.pszName;
        EXPECT_EQ(1u, m_trace.m_memory.Count(c.strLine)) << c.pszName;
        EXPECT_EQ(c.dwStartError ? 1u : 0u, m_fake.m_vecLaunches.size()) << c.pszName;
        EXPECT_EQ(std::vector<std::wstring>{}, FolderEntries(m_strTemp)) << c.pszName;
        EXPECT_EQ(std::vector<std::wstring>{}, FolderEntries(strCurrent)) << c.pszName;
    }
}

// A parent's id may belong to a later process once the parent has ended: only a process
// created before this one is waited for. Under Wine a test program has no Windows parent, so
// this test program starts itself again, and that copy finds this one as its parent.
TEST(RemovalParent, OnlyAParentStartedEarlierIsWaitedFor)
{
    wchar_t szProbe[8] = {};
    if (GetEnvironmentVariableW(kParentProbe, szProbe, 8) == 0) {
        wchar_t szSelf[MAX_PATH] = {};
        ASSERT_NE(0u, GetModuleFileNameW(nullptr, szSelf, MAX_PATH));
        kqtest::ProcessOptions options;
        options.environment.push_back(std::wstring(kParentProbe) + L"=1");
        options.timeoutMs = 60000;
        const kqtest::ProcessResult result = kqtest::RunProcess(
            kqtest::QuoteArgument(szSelf) + L" --gtest_filter=RemovalParent.OnlyAParentStartedEarlierIsWaitedFor",
            options);
        ASSERT_TRUE(result.bStarted && !result.bTimedOut);
        EXPECT_EQ(0u, result.dwExitCode) << "the probe in the started copy failed";
        return;
    }

    kqtest::CTempDir dir;
    CRemovalSystem fake(dir / L"Program Files", dir / L"tmp");
    CCapturedTrace trace;
    CRemovalManager manager(dir / L"Program Files");
    const DWORD dwParent = ParentProcessId();
    ASSERT_NE(0u, dwParent);
    FILETIME ftOwn = {}, ftExit = {}, ftKernel = {}, ftUser = {};
    ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &ftOwn, &ftExit, &ftKernel, &ftUser));
    struct Case
    {
        const char* pszName;
        LONGLONG llParentAfterOwn;  // 100 ns ticks; with bReal the real times
        bool bReal;
        bool bWaited;
    };
    const Case cases[] = {
        {"the real parent", 0, true, true},
        {"a process started a second later", 10000000, false, false},
        {"a process started at the same moment", 0, false, false},
        {"a process started a tick earlier", -1, false, true},
    };
    for (const Case& c : cases) {
        trace.m_memory.Clear();
        fake.m_mapCreationTimes.clear();
        if (!c.bReal) {
            fake.m_mapCreationTimes[GetCurrentProcessId()] = ftOwn;
            fake.m_mapCreationTimes[dwParent] = AddTicks(ftOwn, c.llParentAfterOwn);
        }
        CScopedHandle hParent;
        EXPECT_EQ(c.bWaited, manager.OpenParentProcess(hParent)) << c.pszName;
        EXPECT_EQ(c.bWaited, hParent.IsHandle()) << c.pszName;
        if (c.bWaited) {
            EXPECT_EQ(dwParent, GetProcessId(hParent.Get())) << c.pszName;
        } else {
            EXPECT_EQ(1u, trace.Exact(L"Information : process " + std::to_wstring(dwParent) +
                                      L" started after this one: it is not the parent, not waiting for it"))
                << c.pszName;
        }
    }
}

// A file that another process holds open survives the four retries, with its Warning each
// time; the rest of the folder goes, and so do the copy's own file and folder.
TEST_F(RemovalInProcess, HeldFileStaysAfterFourRetries)
{
    MakeCache();
    const std::wstring strHeld = m_strCache + L"\\SetupCore.dll";
    const std::wstring strOwnFolder = m_strTemp + L"\\OstrelRemoval-{00000000-0000-0000-0000-000000000001}";
    const std::wstring strOwn = strOwnFolder + L"\\" + kSilo + L"_Vantry.exe";
    ASSERT_TRUE(MakeFile(strOwn));
    CRemovalManager manager(m_strProgramFiles);
    ASSERT_TRUE(manager.ModulePath().Split(strOwn.c_str()));
    ASSERT_TRUE(manager.Settings().SetData(ZIRA::eSettingKey_IsRemovalProcess, true));
    ASSERT_TRUE(manager.Settings().SetData(ZIRA::eSettingKey_RemovalFolder, m_strRoot));
    // No parent to wait for: every process counts as started after this one.
    m_fake.m_mapCreationTimes[GetCurrentProcessId()] = FILETIME{1, 0};
    m_fake.m_bVirtualWaits = true;

    PROCESS_INFORMATION holder = {};
    HANDLE hHolding = CreateEventW(nullptr, TRUE, FALSE, L"removal_test_holding");
    std::wstring strCommand = kqtest::QuoteArgument(kqtest::ExeFolder() + L"holdfile.exe") + L" " +
                              kqtest::QuoteArgument(strHeld) + L" removal_test_holding";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    ASSERT_TRUE(CreateProcessW(nullptr, &strCommand[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &holder));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hHolding, 30000));

    manager.HandleDeleteMode();

    TerminateProcess(holder.hProcess, 0);
    WaitForSingleObject(holder.hProcess, 10000);
    CloseHandle(holder.hProcess);
    CloseHandle(holder.hThread);
    CloseHandle(hHolding);

    EXPECT_EQ(1u, m_trace.Exact(L"Information : entering delete mode"));
    EXPECT_EQ(0u, m_trace.m_memory.Count(L"wait for parent process"));
    EXPECT_EQ(5u, m_trace.Exact(L"Information : deleting folder: " + m_strRoot));
    EXPECT_EQ(4u, m_trace.Exact(L"Warning : folder still exists, sleep 0.5 seconds and try again"));
    EXPECT_EQ(5u, m_trace.m_memory.Count(L"Warning : ZIRA::CUtils::DeleteHandler(835) : failed to delete file: " + strHeld));
    EXPECT_EQ(2000u, m_fake.VirtualMs()) << "four pauses of half a second";
    EXPECT_TRUE(kqtest::FileExists(strHeld));
    EXPECT_EQ(std::vector<std::wstring>{L"Vantry\\6.0.0.94\\SetupCore.dll"}, kqtest::ListFiles(m_strRoot));
    EXPECT_EQ(1u, m_trace.Exact(L"Information : deleting file: " + strOwn));
    EXPECT_FALSE(kqtest::FileExists(strOwnFolder)) << "the copy's folder goes with the copy";
    for (const std::wstring& strScheduled : m_fake.m_scheduled)
        EXPECT_NE(strHeld, strScheduled) << "nothing is deleted at a restart that was not asked for";
}

// A copy told to delete a folder that holds another installed product's, add-on's or version's
// cache removes only its own version folder, and refuses a folder that is such a cache.
TEST_F(RemovalInProcess, RemovalCopyKeepsInstalledNeighbours)
{
    struct Case
    {
        const char* pszName;
        std::wstring strFolder;   // below the base folder; empty: the base folder
        const wchar_t* pszNeighbour;
        bool bOwnGoes;
    };
    const Case cases[] = {
        {"the base folder, another product installed", L"", L"Other\\1.0.0.0\\complete.dat", true},
        {"the base folder, an add-on installed", L"", L"AddOns\\Extra\\2.0.0.0\\finalzed.dat", true},
        {"the product folder, another version installed", L"\\Vantry", L"Vantry\\5.0.0.1\\complete.dat", true},
        {"another product's installed cache", L"\\Other\\1.0.0.0", L"Other\\1.0.0.0\\complete.dat", false},
    };
    for (const Case& c : cases) {
        kqtest::RemoveTree(m_strProgramFiles + L"\\OstrelInstaller");
        MakeCache();
        ASSERT_TRUE(MakeFile(m_strRoot + L"\\" + c.pszNeighbour));
        m_trace.m_memory.Clear();
        CRemovalManager manager(m_strProgramFiles);
        m_fake.m_mapCreationTimes[GetCurrentProcessId()] = FILETIME{1, 0};
        ASSERT_TRUE(manager.Settings().SetData(ZIRA::eSettingKey_IsRemovalProcess, true));
        ASSERT_TRUE(manager.Settings().SetData(ZIRA::eSettingKey_RemovalFolder, m_strRoot + c.strFolder));
        manager.HandleDeleteMode();
        EXPECT_TRUE(kqtest::FileExists(m_strRoot + L"\\" + c.pszNeighbour)) << c.pszName;
        EXPECT_EQ(c.bOwnGoes, !kqtest::FileExists(m_strCache)) << c.pszName;
        if (c.bOwnGoes) {
            EXPECT_EQ(1u, m_trace.Exact(L"Information : another installed product or version below " + m_strRoot +
                                        c.strFolder + L": only " + m_strCache + L" goes"))
                << c.pszName;
            EXPECT_EQ(1u, m_trace.Exact(L"Information : deleting folder: " + m_strCache)) << c.pszName;
        } else {
            EXPECT_EQ(1u, m_trace.m_memory.Count(L"Error : CInstallManager::HandleDeleteMode(")) << c.pszName;
            EXPECT_EQ(1u, m_trace.m_memory.Count(L": it holds the cache of another installed product or version"))
                << c.pszName;
            EXPECT_EQ(0u, m_trace.m_memory.Count(L"deleting")) << c.pszName;
        }
    }
}

TEST_F(RemovalInProcess, RemovalKeysMissingDeleteNothing)
{
    struct Case
    {
        const char* pszName;
        int nRemovalProcess;    // -1: absent, else the bool
        const wchar_t* pszFolder;  // nullptr: absent
        std::wstring strLine;
    };
    const Case cases[] = {
        {"no removal key", -1, L"<root>", L"Error : CInstallManager::HandleDeleteMode(2740) : deleteMode value missing"},
        {"the removal key false", 0, L"<root>", L"Error : CInstallManager::HandleDeleteMode(2740) : deleteMode value missing"},
        {"no folder key", 1, nullptr, L"Error : CInstallManager::HandleDeleteMode(2747) : deleteFolder value missing"},
        {"an empty folder", 1, L"", L"Error : CInstallManager::HandleDeleteMode(2747) : deleteFolder value missing"},
    };
    MakeCache();
    const std::vector<std::wstring> before = kqtest::ListFiles(m_strRoot);
    for (const Case& c : cases) {
        m_trace.m_memory.Clear();
        CRemovalManager manager(m_strProgramFiles);
        if (c.nRemovalProcess >= 0) {
            ASSERT_TRUE(manager.Settings().SetData(ZIRA::eSettingKey_IsRemovalProcess, c.nRemovalProcess != 0));
        }
        if (c.pszFolder) {
            ASSERT_TRUE(manager.Settings().SetData(ZIRA::eSettingKey_RemovalFolder,
                                                       std::wstring(c.pszFolder) == L"<root>" ? m_strRoot : c.pszFolder));
        }
        manager.HandleDeleteMode();
        EXPECT_EQ(1u, m_trace.Exact(c.strLine)) << c.pszName;
        EXPECT_EQ(0u, m_trace.m_memory.Count(L"deleting")) << c.pszName;
        EXPECT_EQ(before, kqtest::ListFiles(m_strRoot)) << c.pszName;
        EXPECT_TRUE(m_fake.m_scheduled.empty()) << c.pszName;
    }
}

// What the end of a run removes: the package's base folder, or only its version folder (a
// silent run on a complete cache, the results that keep the base folder, another installed
// product, add-on or version below it); the copy is told which, and the run itself deletes the
// version folder, with a restart where the silent mode or the result ask for one.
TEST_F(RemovalInProcess, CleanUpChoosesTheFolderToRemove)
{
    struct Case
    {
        const char* pszName;
        bool bSilent;
        bool bComplete;
        DWORD dwResult;
        const wchar_t* pszNeighbour;  // a marker file below the base folder, or nullptr
        bool bStartFails;
        bool bWholePackage;
        const wchar_t* pszReboot;     // the version line's reboot flag, nullptr: none
    };
    const Case cases[] = {
        {"a failed full-UI run", false, false, 0x80004005, nullptr, false, true, nullptr},
        {"a silent run that extracted", true, false, 0x80004005, nullptr, false, true, nullptr},
        {"a full-UI run on a complete cache", false, true, 0x80004005, nullptr, false, true, nullptr},
        {"a silent run on a complete cache", true, true, 0, nullptr, false, false, L"1"},
        {"a program to start and the clean-up", false, false, 0x00047C02, nullptr, false, false, L"0"},
        {"result 0x80047C02", false, false, 0x80047C02, nullptr, false, false, L"0"},
        {"the package refused (0x80047C05)", false, false, 0x80047C05, nullptr, false, false, L"0"},
        {"result 0x80047C09", false, false, 0x80047C09, nullptr, false, false, L"0"},
        {"the package not trusted", false, false, 0x800B0100, nullptr, false, false, L"0"},
        {"another product installed", false, false, 0x80004005, L"Other\\1.0.0.0\\complete.dat", false, false, L"0"},
        {"an add-on installed", false, false, 0x80004005, L"AddOns\\Extra\\2.0.0.0\\finalzed.dat", false, false, L"0"},
        {"another version installed", false, false, 0x80004005, L"Vantry\\5.0.0.1\\complete.dat", false, false, L"0"},
        {"a version only extracted", false, false, 0x80004005, L"Vantry\\5.0.0.1\\extract.dat", false, true, nullptr},
        {"a restart initiated", false, false, 0x80070669, nullptr, false, true, nullptr},
        {"a restart initiated, silent on a complete cache", true, true, 0x80070669, nullptr, false, false, L"1"},
        {"the copy does not start", false, false, 0x80047C05, nullptr, true, false, L"1"},
    };
    for (const Case& c : cases) {
        kqtest::RemoveTree(m_strProgramFiles + L"\\OstrelInstaller");
        kqtest::RemoveTree(m_strTemp);
        ASSERT_TRUE(CreateDirectoryW(m_strTemp.c_str(), nullptr));
        MakeCache();
        ASSERT_TRUE(MakeFile(m_strRoot + L"\\Vantry\\4.0.0.0\\extract.dat"));
        if (c.bComplete) {
            ASSERT_TRUE(MakeFile(m_strCache + L"\\complete.dat"));
        }
        if (c.pszNeighbour) {
            ASSERT_TRUE(MakeFile(m_strRoot + L"\\" + c.pszNeighbour));
        }
        m_trace.m_memory.Clear();
        m_fake.m_vecLaunches.clear();
        if (c.bStartFails)
            m_fake.ScriptStartFailure(ERROR_ACCESS_DENIED);
        else
            m_fake.ScriptStart(0);
        CRegistryKey rebootBefore;
        const bool bRebootKeyBefore = rebootBefore.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ostrel\\Reboot", KEY_READ);
        CRegistryKey ostrelBefore;
        const bool bOstrelKeyBefore = ostrelBefore.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ostrel", KEY_READ);

        CRemovalManager manager(m_strProgramFiles, c.bSilent);
        manager.SetInstallResult(static_cast<HRESULT>(c.dwResult));
        manager.CleanUpCache();

        const std::wstring strExpected = c.bWholePackage ? m_strRoot : m_strCache;
        ASSERT_EQ(1u, m_fake.m_vecLaunches.size()) << c.pszName;
        EXPECT_EQ(1u, m_trace.Exact(L"Information : set DeleteMode for: " + strExpected)) << c.pszName;
        const std::vector<std::wstring> copies = Copies();
        if (c.bStartFails) {
            EXPECT_TRUE(copies.empty()) << c.pszName;
        } else {
            ASSERT_EQ(1u, copies.size()) << c.pszName;
            EXPECT_EQ(strExpected, RemovalFolderOf(copies[0])) << c.pszName;
        }
        const bool bNarrowed = c.pszNeighbour && !c.bWholePackage && c.dwResult == 0x80004005;
        EXPECT_EQ(bNarrowed ? 1u : 0u,
                  m_trace.Exact(L"Information : another installed product or version below " + m_strRoot +
                                L": only its version folder goes"))
            << c.pszName;
        if (c.pszReboot) {
            EXPECT_EQ(1u, m_trace.Exact(L"Information : deleting folder: " + m_strCache + L" (reboot: " + c.pszReboot + L")"))
                << c.pszName;
            EXPECT_FALSE(kqtest::FileExists(m_strCache)) << c.pszName;
        } else {
            EXPECT_EQ(0u, m_trace.m_memory.Count(L"Information : deleting folder: ")) << c.pszName;
        }
        const bool bRebootDelete = c.bWholePackage && c.dwResult == 0x80070669;
        EXPECT_EQ(bRebootDelete ? 1u : 0u, m_trace.Exact(L"Information : deleting folder (reboot): " + m_strRoot))
            << c.pszName;
        EXPECT_EQ(bRebootDelete, !kqtest::FileExists(m_strRoot)) << c.pszName;
        if (!bRebootDelete) {
            EXPECT_TRUE(kqtest::FileExists(m_strRoot + L"\\Vantry\\4.0.0.0\\extract.dat")) << c.pszName;
            if (c.pszNeighbour) {
                EXPECT_TRUE(kqtest::FileExists(m_strRoot + L"\\" + c.pszNeighbour)) << c.pszName;
            }
        }
        EXPECT_EQ(1u, m_trace.Exact(L"Information : deleting empty folders: " + m_strProgramFiles + L"\\OstrelInstaller"))
            << c.pszName;

        // The run that could not start its copy owes a restart, and says so.
        CRegistryKey rebootAfter;
        EXPECT_EQ(c.bStartFails || bRebootKeyBefore,
                  rebootAfter.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ostrel\\Reboot", KEY_READ))
            << c.pszName;
        rebootAfter.Close();
        if (c.bStartFails && !bRebootKeyBefore)
            RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ostrel\\Reboot");
        if (c.bStartFails && !bOstrelKeyBefore)
            RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ostrel");
    }
}

// ---------------------------------------------------------------------------------------------
// End to end

// The session manager's list of what the next restart renames or deletes: pairs of a "\??\"
// path and a target (empty for a deletion).
class CPendingRenames
{
public:
    static std::vector<std::wstring> Read()
    {
        std::vector<std::wstring> entries;
        HKEY hKey = Open(KEY_READ);
        if (!hKey)
            return entries;
        DWORD cb = 0;
        DWORD dwType = 0;
        if (RegQueryValueExW(hKey, kValue, nullptr, &dwType, nullptr, &cb) == ERROR_SUCCESS && cb > 0) {
            std::wstring strValue(cb / sizeof(wchar_t) + 1, L'\0');
            if (RegQueryValueExW(hKey, kValue, nullptr, &dwType, reinterpret_cast<BYTE*>(&strValue[0]), &cb) ==
                ERROR_SUCCESS) {
                strValue.resize(cb / sizeof(wchar_t));
                // Pairs: each entry is followed by its target, which may be empty.
                size_t nPos = 0;
                while (nPos < strValue.size()) {
                    const size_t nEnd = strValue.find(L'\0', nPos);
                    const std::wstring strEntry = strValue.substr(nPos, nEnd == std::wstring::npos ? std::wstring::npos : nEnd - nPos);
                    entries.push_back(strEntry);
                    if (nEnd == std::wstring::npos)
                        break;
                    nPos = nEnd + 1;
                }
                // The list ends with an empty string (the terminator of the multi-string).
                while (entries.size() % 2 != 0 && !entries.empty() && entries.back().empty())
                    entries.pop_back();
            }
        }
        RegCloseKey(hKey);
        return entries;
    }
    static void Write(const std::vector<std::wstring>& entries)
    {
        HKEY hKey = Open(KEY_READ | KEY_WRITE);
        if (!hKey)
            return;
        if (entries.empty()) {
            RegDeleteValueW(hKey, kValue);
        } else {
            std::wstring strValue;
            for (const std::wstring& strEntry : entries)
                strValue += strEntry + L'\0';
            strValue += L'\0';
            RegSetValueExW(hKey, kValue, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(strValue.data()),
                           static_cast<DWORD>(strValue.size() * sizeof(wchar_t)));
        }
        RegCloseKey(hKey);
    }
    // The deletions of paths that contain the text.
    static bool Lists(const std::wstring& strPath)
    {
        const std::vector<std::wstring> entries = Read();
        for (size_t i = 0; i + 1 < entries.size(); i += 2) {
            if (Lower(entries[i]) == Lower(L"\\??\\" + strPath) && entries[i + 1].empty())
                return true;
        }
        return false;
    }
    // Splits the list into the pairs whose path the predicate claims and the others.
    static void Split(const std::function<bool(const std::wstring&)>& isMine, std::vector<std::wstring>& mine,
                      std::vector<std::wstring>& others)
    {
        const std::vector<std::wstring> entries = Read();
        for (size_t i = 0; i + 1 < entries.size(); i += 2) {
            std::vector<std::wstring>& to = isMine(entries[i]) ? mine : others;
            to.push_back(entries[i]);
            to.push_back(entries[i + 1]);
        }
    }

private:
    static constexpr const wchar_t* kValue = L"PendingFileRenameOperations";
    static HKEY Open(REGSAM sam)
    {
        HKEY hKey = nullptr;
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Control\\Session Manager", 0,
                      sam | kqtest::MachineView(), &hKey);
        return hKey;
    }
};

// The values of a key of the machine's own view, put aside and back.
class CSetAsideValues
{
public:
    explicit CSetAsideValues(const wchar_t* pszKey) : m_strKey(pszKey)
    {
        HKEY hKey = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, pszKey, 0, KEY_READ | KEY_WRITE | kqtest::MachineView(), &hKey) != ERROR_SUCCESS)
            return;
        for (DWORD dwIndex = 0;; ++dwIndex) {
            wchar_t szName[512];
            DWORD cchName = 512;
            BYTE data[8192];
            DWORD cbData = sizeof(data);
            DWORD dwType = 0;
            if (RegEnumValueW(hKey, dwIndex, szName, &cchName, nullptr, &dwType, data, &cbData) != ERROR_SUCCESS)
                break;
            m_values.push_back({szName, dwType, std::vector<BYTE>(data, data + cbData)});
        }
        for (const Value& value : m_values)
            RegDeleteValueW(hKey, value.strName.c_str());
        RegCloseKey(hKey);
    }
    ~CSetAsideValues()
    {
        HKEY hKey = nullptr;
        if (m_values.empty() ||
            RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_strKey.c_str(), 0, KEY_WRITE | kqtest::MachineView(), &hKey) != ERROR_SUCCESS)
            return;
        for (const Value& value : m_values)
            RegSetValueExW(hKey, value.strName.c_str(), 0, value.dwType, value.data.data(),
                           static_cast<DWORD>(value.data.size()));
        RegCloseKey(hKey);
    }
    CSetAsideValues(const CSetAsideValues&) = delete;
    CSetAsideValues& operator=(const CSetAsideValues&) = delete;

private:
    struct Value
    {
        std::wstring strName;
        DWORD dwType;
        std::vector<BYTE> data;
    };
    std::wstring m_strKey;
    std::vector<Value> m_values;
};

// Carries out the deletions scheduled for a restart whose paths the predicate claims, as Windows
// does at a restart (Wine's "wineboot -r"), and nothing else: the other entries of the list and
// the run-once keys that wineboot also acts on are put aside meanwhile.
bool RestartDeletions(const std::function<bool(const std::wstring&)>& isMine)
{
    std::vector<std::wstring> mine;
    std::vector<std::wstring> others;
    CPendingRenames::Split(isMine, mine, others);
    CPendingRenames::Write(mine);
    bool bDone = false;
    {
        CSetAsideValues runOnce(L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce");
        CSetAsideValues runServicesOnce(L"Software\\Microsoft\\Windows\\CurrentVersion\\RunServicesOnce");
        const kqtest::ProcessResult result = kqtest::RunProcess(L"wineboot.exe -r", 120000);
        bDone = result.bStarted && !result.bTimedOut && result.dwExitCode == 0;
    }
    std::vector<std::wstring> left;
    std::vector<std::wstring> unexpected;
    CPendingRenames::Split(isMine, left, unexpected);
    others.insert(others.end(), left.begin(), left.end());
    others.insert(others.end(), unexpected.begin(), unexpected.end());
    CPendingRenames::Write(others);
    return bDone;
}

// What a machine holds that an install may change: every file and folder on drive C (none below
// the folders set aside, no link entered), every key below Software of the machine (both
// registry views) and of the user (but Software\Wine, where Wine keeps its session's state),
// and the restart's list.
struct SMachineState
{
    std::set<std::wstring> files;
    std::set<std::wstring> keys;
    std::vector<std::wstring> pending;

    static SMachineState Take(const std::vector<std::wstring>& setAside)
    {
        SMachineState state;
        const std::vector<std::wstring> files = kqtest::ListTree(L"C:", setAside);
        state.files.insert(files.begin(), files.end());
        state.AddKeys(HKEY_LOCAL_MACHINE, L"HKLM32", L"Software", KEY_WOW64_32KEY);
        state.AddKeys(HKEY_LOCAL_MACHINE, L"HKLM64", L"Software", KEY_WOW64_64KEY);
        state.AddKeys(HKEY_CURRENT_USER, L"HKCU", L"Software", 0);
        state.pending = CPendingRenames::Read();
        return state;
    }

    // What the later state holds that this one did not.
    static std::vector<std::wstring> Added(const std::set<std::wstring>& before, const std::set<std::wstring>& after)
    {
        std::vector<std::wstring> added;
        std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
        return added;
    }

private:
    void AddKeys(HKEY hRoot, const std::wstring& strRootName, const std::wstring& strKey, REGSAM samView)
    {
        CRegistryKey key;
        if (key.Open(hRoot, strKey.c_str(), KEY_READ | samView))
            AddKeysBelow(key.Handle(), Lower(strRootName + L"\\" + strKey), samView);
    }
    // Each key is opened from its parent's handle, with the right to list its subkeys only.
    void AddKeysBelow(HKEY hKey, const std::wstring& strPath, REGSAM samView)
    {
        keys.insert(strPath);
        for (DWORD dwIndex = 0;; ++dwIndex) {
            wchar_t szName[256];
            DWORD cchName = 256;
            if (RegEnumKeyExW(hKey, dwIndex, szName, &cchName, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
                break;
            const std::wstring strSubPath = strPath + L"\\" + Lower(szName);
            CRegistryKey subKey;
            if (strSubPath != L"hkcu\\software\\wine" && subKey.Open(hKey, szName, KEY_ENUMERATE_SUB_KEYS | samView))
                AddKeysBelow(subKey.Handle(), strSubPath, samView);
        }
    }
};

// The Unix path of a Windows path (Wine's own call), or empty.
std::wstring UnixPath(const std::wstring& strPath)
{
    typedef char*(CDECL * PFN_UNIX_NAME)(LPCWSTR);
    const PFN_UNIX_NAME pfnUnixName = reinterpret_cast<PFN_UNIX_NAME>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
    if (!pfnUnixName)
        return std::wstring();
    char* pszUnix = pfnUnixName(strPath.c_str());
    if (!pszUnix)
        return std::wstring();
    std::wstring strOut;
    for (const char* p = pszUnix; *p; ++p)
        strOut += static_cast<wchar_t>(static_cast<unsigned char>(*p));
    HeapFree(GetProcessHeap(), 0, pszUnix);
    return strOut;
}

// Wine's Z: drive is the Unix root: the same folder under another name.
std::wstring UnixDrivePath(const std::wstring& strPath)
{
    std::wstring strUnix = UnixPath(strPath);
    if (strUnix.empty())
        return strUnix;
    std::replace(strUnix.begin(), strUnix.end(), L'/', L'\\');
    return L"Z:" + strUnix;
}

bool IsLink(const std::wstring& strPath)
{
    const DWORD dwAttributes = GetFileAttributesW(strPath.c_str());
    return dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Starts a Linux program and waits (ten seconds at most) until the condition holds.
bool RunUnixUntil(const std::wstring& strCommandLine, const std::function<bool()>& done)
{
    std::wstring strLine = strCommandLine;
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(nullptr, &strLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return false;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    for (int i = 0; i < 200 && !done(); ++i)
        Sleep(50);
    return done();
}

class RemovalRun : public bootlingtest::CSamplePackageRun
{
protected:
    ~RemovalRun() override
    {
        StopCopies(0);
        // Wine may not remove a link itself: the Linux side does.
        for (const std::wstring& strLink : m_links) {
            if (IsLink(strLink))
                RunUnixUntil(L"/bin/rm \"" + UnixPath(strLink) + L"\"", [&] { return !IsLink(strLink); });
        }
        // What this test left in the restart's list (the fixture removes the copies' folders).
        std::vector<std::wstring> mine;
        std::vector<std::wstring> others;
        CPendingRenames::Split([&](const std::wstring& strPath) { return IsOurs(strPath); }, mine, others);
        if (!mine.empty())
            CPendingRenames::Write(others);
    }

    // A restart-list path of this test's: its install folder, its copies and the installer
    // folder its clean-up may leave empty.
    bool IsOurs(const std::wstring& strPath) const
    {
        if (Contains(Lower(strPath), Lower(m_strSilo)))
            return true;
        for (const std::wstring& strFolder : m_copyFolders) {
            if (Lower(strPath) == Lower(L"\\??\\" + strFolder))
                return true;
        }
        return Lower(strPath) == Lower(L"\\??\\" + InstallerRoot());
    }

    // Runs a program with the engine's script lines (none: no script), waits for the removal
    // copies it starts, and keeps the lines of the run logs that are new or grew (the
    // program's and its copy's, log by log in m_runLogs).
    DWORD RunProgram(const std::wstring& strProgram, const std::wstring& strSwitches,
                     const std::vector<std::wstring>& script = {})
    {
        std::string text;
        for (const std::wstring& strLine : script)
            text += std::string(strLine.begin(), strLine.end()) + "\r\n";
        Script(text.empty() ? text : "[engine]\r\n" + text);
        const DWORD dwExitCode = RunAt(strProgram, strSwitches);
        // A copy's folder is known from its own log once it ran.
        for (const std::wstring& strLine : m_lines) {
            const size_t nAt = strLine.find(L" : Information : deleting file: ");
            if (nAt != std::wstring::npos)
                m_copyFolders.push_back(ParentOf(strLine.substr(nAt + 32)));
        }
        return dwExitCode;
    }
    DWORD Run(const std::wstring& strSwitches, const std::vector<std::wstring>& script)
    {
        return RunProgram(m_strProgram, strSwitches, script);
    }

    // Whether one log holds lines ending with these texts in this order.
    bool LoggedInOrder(const std::vector<std::wstring>& ends) const
    {
        for (const CRunLog& log : m_runLogs) {
            size_t nNext = 0;
            for (const std::wstring& strLine : log.lines) {
                if (nNext < ends.size() && EndsWith(strLine, ends[nNext]))
                    ++nNext;
            }
            if (nNext == ends.size())
                return true;
        }
        return false;
    }
    // The copy's own file, from its line "deleting file: ...".
    std::wstring CopyPath() const
    {
        for (const std::wstring& strLine : m_lines) {
            const size_t nAt = strLine.find(L" : Information : deleting file: ");
            if (nAt != std::wstring::npos)
                return strLine.substr(nAt + 32);
        }
        return std::wstring();
    }

    // A Unix symbolic link at strPath to strTarget, made by the Linux program ln (Wine starts a
    // program that is no Windows program as itself, but gives no handle that ends with it).
    void MakeLink(const std::wstring& strTarget, const std::wstring& strPath)
    {
        const std::wstring strUnixTarget = UnixPath(strTarget);
        const std::wstring strUnixPath = UnixPath(strPath);
        ASSERT_FALSE(strUnixTarget.empty() || strUnixPath.empty());
        ASSERT_TRUE(RunUnixUntil(L"/bin/ln -s \"" + strUnixTarget + L"\" \"" + strUnixPath + L"\"",
                                 [&] { return IsLink(strPath); }))
            << "no link " << strPath.c_str();
        m_links.push_back(strPath);
    }

    std::vector<std::wstring> m_copyFolders;
    std::vector<std::wstring> m_links;
};

TEST_F(RemovalRun, FailedFullUiRunRemovesThePackageAndTheCopyGoesAtTheRestart)
{
    const std::vector<std::wstring> others = FolderEntries(InstallerRoot());
    ASSERT_EQ(0x80004005u, Run(L"", {L"Start=80004005", L"Result3=1"}));

    EXPECT_FALSE(kqtest::FileExists(m_strRoot)) << "the package's base install folder is gone";
    EXPECT_TRUE(LoggedInOrder({L" : Information : entering delete mode", L" : Information : Start: wait for parent process",
                               L" : Information : Finish: wait for parent process",
                               L" : Information : deleting folder: " + m_strRoot}));
    const std::wstring strCopy = CopyPath();
    wchar_t szTemp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, szTemp);
    EXPECT_TRUE(std::regex_match(Lower(strCopy), std::wregex(std::regex_replace(Lower(szTemp), std::wregex(L"[\\\\{}()+.$^]"), L"\\$&") +
                                                             L"ostrelremoval-\\{[0-9a-f-]{36}\\}\\\\" +
                                                             std::regex_replace(Lower(m_strSilo), std::wregex(L"[{}]"), L"\\$&") +
                                                             L"_vantry\\.exe")))
        << strCopy.c_str();
    EXPECT_TRUE(CPendingRenames::Lists(strCopy)) << "the copy's file goes at the restart";
    EXPECT_TRUE(CPendingRenames::Lists(ParentOf(strCopy))) << "and its folder with it";
    if (others.empty()) {
        EXPECT_FALSE(kqtest::FileExists(InstallerRoot())) << "the empty installer folder goes too";
    }

    ASSERT_TRUE(RestartDeletions([&](const std::wstring& strPath) { return IsOurs(strPath); }));
    EXPECT_FALSE(kqtest::FileExists(strCopy));
    EXPECT_FALSE(kqtest::FileExists(ParentOf(strCopy)));
    EXPECT_FALSE(CPendingRenames::Lists(strCopy));
    if (others.empty()) {
        EXPECT_FALSE(kqtest::FileExists(InstallerRoot()));
    }
}

// An uninstall lists what it cannot delete yet for the restart (here the cached program, which
// another process holds open until the removal has given up on it); a reinstall before the
// restart takes back those deletions below its cache, so the restart leaves the new install
// whole and its uninstaller works.
TEST_F(RemovalRun, ReinstallBeforeTheRestartSurvivesTheRestart)
{
    m_runOptions.environment.push_back(L"BOOTLING_NO_RESTART=1");
    const std::wstring strStub = Cache() + L"\\CacheStub.exe";
    ASSERT_EQ(0u, Run(L"/qn", {})) << Lines().c_str();
    {
        CScopedHandle hHeld(CreateFileW(strStub.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(hHeld.IsHandle());
        const DWORD dwUninstall = RunProgram(strStub, L"/uninstall /qn");
        hHeld.Close();
        ASSERT_EQ(0u, dwUninstall) << Lines().c_str();
    }
    ASSERT_TRUE(CPendingRenames::Lists(strStub)) << "the held program waits for the restart";
    ASSERT_EQ(0u, Run(L"/qn", {})) << Lines().c_str();
    ASSERT_TRUE(kqtest::FileExists(strStub));
    EXPECT_FALSE(CPendingRenames::Lists(strStub)) << "the new install's program is not listed for the restart";

    ASSERT_TRUE(RestartDeletions([&](const std::wstring& strPath) { return IsOurs(strPath); }));
    EXPECT_TRUE(kqtest::FileExists(strStub)) << "the restart left the new install's cached program";
    EXPECT_EQ(0u, RunProgram(strStub, L"/uninstall /qn")) << Lines().c_str();
    EXPECT_TRUE(Logged(L" : Information : Finished: Uninstall product: 0x00000000")) << Lines().c_str();
}

// What waits for the restart does not pile up: after ten install and uninstall cycles, with a
// restart after the fifth, the machine holds what one cycle leaves: one removal folder of the
// package, the restart's list no longer than after the first cycle, no path of it listed twice,
// and of the package nothing in Program Files and no isolation key. Drive C and the registry
// are compared whole (the run logs and the test's own folder aside): nothing is added but the
// last removal copy and its folder, which are the only new entries of the restart's list, and
// nothing is lost.
TEST_F(RemovalRun, TenCyclesAndARestartLeaveWhatOneCycleLeaves)
{
    m_runOptions.environment.push_back(L"BOOTLING_NO_RESTART=1");
    wchar_t szTemp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, szTemp);
    const std::wstring strTemp = ParentOf(szTemp);
    const auto removalFolders = [&] {
        size_t n = 0;
        for (const std::wstring& strFolder : FolderEntries(strTemp)) {
            if (strFolder.compare(0, 14, L"OstrelRemoval-") != 0)
                continue;
            for (const std::wstring& strName : FolderEntries(strTemp + L"\\" + strFolder))
                n += Contains(strName, m_strSilo);
        }
        return n;
    };
    const auto ourEntries = [&] {
        std::vector<std::wstring> mine;
        std::vector<std::wstring> others;
        CPendingRenames::Split([&](const std::wstring& strPath) { return IsOurs(strPath) || Contains(strPath, m_strSilo); },
                               mine, others);
        return mine;
    };
    const std::wstring strStub = Cache() + L"\\CacheStub.exe";
    const std::vector<std::wstring> setAside = {bootlingtest::LogRoot(), m_dir.Path()};
    const SMachineState before = SMachineState::Take(setAside);
    size_t nFoldersAfterOne = 0;
    size_t nEntriesAfterOne = 0;
    for (int nCycle = 1; nCycle <= 10; ++nCycle) {
        ASSERT_EQ(0u, Run(L"/qn", {})) << nCycle << Lines().c_str();
        ASSERT_EQ(0u, RunProgram(strStub, L"/uninstall /qn")) << nCycle << Lines().c_str();
        if (nCycle == 5) {
            ASSERT_TRUE(RestartDeletions([&](const std::wstring& strPath) { return IsOurs(strPath); }));
        }
        const std::vector<std::wstring> entries = ourEntries();
        std::vector<std::wstring> sources;
        for (size_t i = 0; i + 1 < entries.size(); i += 2)
            sources.push_back(Lower(entries[i]));
        std::sort(sources.begin(), sources.end());
        EXPECT_EQ(sources.end(), std::adjacent_find(sources.begin(), sources.end())) << "a path listed twice, cycle " << nCycle;
        if (nCycle == 1) {
            nFoldersAfterOne = removalFolders();
            nEntriesAfterOne = entries.size();
        } else {
            EXPECT_LE(removalFolders(), nFoldersAfterOne) << "cycle " << nCycle;
            EXPECT_LE(entries.size(), nEntriesAfterOne) << "cycle " << nCycle;
        }
    }
    EXPECT_LE(nFoldersAfterOne, 1u);
    // Drive C and the registry hold what they held before, but for the last removal copy and
    // its folder, which wait for the restart, and so does nothing else.
    const SMachineState after = SMachineState::Take(setAside);
    const std::vector<std::wstring> added = SMachineState::Added(before.files, after.files);
    ASSERT_EQ(2u, added.size()) << "files added: " << Joined(added).c_str();
    const std::wstring strCopyFolder = added[0];
    const std::wstring strCopy = added[1];
    EXPECT_TRUE(std::regex_match(strCopyFolder, std::wregex(L".*\\\\ostrelremoval-\\{[0-9a-f-]{36}\\}"))) << strCopyFolder.c_str();
    EXPECT_EQ(strCopyFolder + L"\\" + Lower(m_strSilo) + L"_vantry.exe", strCopy);
    // Of what was there before, only the package's own parents may go, when the uninstall left
    // them empty: the installer's folder and the keys of the package's registry hive
    // (Software\Ostrel\Vantry).
    const auto isPackageParent = [&](const std::wstring& strPath) {
        return strPath == Lower(InstallerRoot()) || EndsWith(strPath, L"\\software\\ostrel") ||
               EndsWith(strPath, L"\\software\\ostrel\\vantry");
    };
    std::vector<std::wstring> lostFiles = SMachineState::Added(after.files, before.files);
    std::vector<std::wstring> lostKeys = SMachineState::Added(after.keys, before.keys);
    lostFiles.erase(std::remove_if(lostFiles.begin(), lostFiles.end(), isPackageParent), lostFiles.end());
    lostKeys.erase(std::remove_if(lostKeys.begin(), lostKeys.end(), isPackageParent), lostKeys.end());
    EXPECT_EQ(std::vector<std::wstring>(), lostFiles) << "files lost";
    EXPECT_EQ(std::vector<std::wstring>(), SMachineState::Added(before.keys, after.keys)) << "registry keys added";
    EXPECT_EQ(std::vector<std::wstring>(), lostKeys) << "registry keys lost";
    std::vector<std::wstring> newEntries;
    for (size_t i = 0; i + 1 < after.pending.size(); i += 2) {
        bool bBefore = false;
        for (size_t j = 0; j + 1 < before.pending.size(); j += 2)
            bBefore = bBefore || (Lower(before.pending[j]) == Lower(after.pending[i]) && before.pending[j + 1] == after.pending[i + 1]);
        if (!bBefore) {
            newEntries.push_back(Lower(after.pending[i]));
            newEntries.push_back(after.pending[i + 1]);
        }
    }
    EXPECT_EQ((std::vector<std::wstring>{L"\\??\\" + strCopy, L"", L"\\??\\" + strCopyFolder, L""}), newEntries)
        << "the restart's list holds the copy and its folder, and nothing else";
    // Nothing of the package below OstrelInstaller, its lock folder included.
    EXPECT_EQ(std::vector<std::wstring>(), kqtest::FileExists(m_strRoot) ? FolderEntries(m_strRoot) : std::vector<std::wstring>());
    EXPECT_FALSE(kqtest::FileExists(m_strRoot));
    HKEY hRoot = nullptr;
    EXPECT_NE(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, (L"Software\\Ostrel\\Vantry\\" + m_strSilo).c_str(), 0,
                                           KEY_READ | kqtest::MachineView(), &hRoot))
        << "no isolation key";
    if (hRoot)
        RegCloseKey(hRoot);
}

// A removal cut short leaves the version folder with the cached program alone: the uninstall
// run from there finishes the removal and ends with 0 (it never writes over its own file).
TEST_F(RemovalRun, UninstallFromAHalfRemovedCacheFinishesTheRemoval)
{
    m_runOptions.environment.push_back(L"BOOTLING_NO_RESTART=1");
    const std::wstring strStub = Cache() + L"\\CacheStub.exe";
    ASSERT_EQ(0u, Run(L"/qn", {})) << Lines().c_str();
    const std::wstring strSaved = m_dir / L"CacheStub-saved.exe";
    ASSERT_TRUE(CopyFileW(strStub.c_str(), strSaved.c_str(), FALSE));
    ASSERT_EQ(0u, RunProgram(strStub, L"/uninstall /qn")) << Lines().c_str();
    // What a removal copy killed at once leaves: the cache with the cached program only.
    ASSERT_TRUE(CreateDirectoryTree(Cache().c_str()));
    ASSERT_TRUE(CopyFileW(strSaved.c_str(), strStub.c_str(), FALSE));

    EXPECT_EQ(0u, RunProgram(strStub, L"/uninstall /qn")) << Lines().c_str();
    EXPECT_EQ(0u, Count(L"failed to create file")) << Lines().c_str();
    EXPECT_TRUE(Logged(L"holds no install (its removal or install was cut short): the removal is finished"))
        << Lines().c_str();
    EXPECT_FALSE(kqtest::FileExists(m_strRoot)) << "the package's folder is gone";
}

// An uninstall or a removal copy killed part way leaves what the next uninstall finishes: it
// ends with 0 and leaves nothing of the package, neither its cache nor its product nor its
// Uninstall entry. The uninstall is held by its engine's script (before it removes anything, or
// once the product's files are gone but not its registration); the removal copy is held by the
// cached program, which the test keeps open so that the copy retries while everything else of
// the version folder is gone.
TEST_F(RemovalRun, KilledUninstallOrRemovalCopyIsFinishedByTheNextUninstall)
{
    m_runOptions.environment.push_back(L"BOOTLING_NO_RESTART=1");
    const std::wstring strStub = Cache() + L"\\CacheStub.exe";
    const std::wstring strHold = m_dir / L"hold.txt";
    const std::wstring strProduct = bootlingtest::SampleProductFolder();
    const auto holdLines = [&] { return bootlingtest::CountInRunLogsOf(strStub, L"RefEngine: holding at"); };
    struct Case
    {
        const char* pszName;
        const wchar_t* pszHoldAt;  // the uninstall's engine holds here; none: the copy is held
    };
    const Case cases[] = {
        {"the uninstall, before it removed anything", L"start"},
        {"the uninstall, once the product's files are gone", L"removed"},
        {"the removal copy, with the version folder half removed", nullptr},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(0u, Run(L"/qn", {})) << c.pszName << Lines().c_str();
        ASSERT_TRUE(bootlingtest::SampleUninstallKeyExists()) << c.pszName;
        std::vector<std::wstring> script;
        CScopedHandle hHeld;
        if (c.pszHoldAt) {
            ASSERT_TRUE(kqtest::WriteFileBytes(strHold, "hold"));
            script = {L"HoldFile=" + strHold, std::wstring(L"HoldAt=") + c.pszHoldAt};
        } else {
            hHeld.Attach(CreateFileW(strStub.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
            ASSERT_TRUE(hHeld.IsHandle()) << c.pszName;
        }
        const size_t nHoldsBefore = holdLines();
        std::thread uninstall([&] { RunProgram(strStub, L"/uninstall /qn", script); });
        bool bKilled = false;
        for (const DWORD dwStart = GetTickCount(); !bKilled && GetTickCount() - dwStart < 60000; Sleep(50)) {
            if (c.pszHoldAt && holdLines() > nHoldsBefore) {
                kqtest::EndProcesses(kqtest::ProcessesNamed(L"CacheStub.exe"));
                bKilled = true;
            } else if (!c.pszHoldAt && !CopyProcesses().empty() &&
                       FolderEntries(Cache()) == std::vector<std::wstring>{L"CacheStub.exe"}) {
                // Everything but the held file is gone: the copy now retries.
                kqtest::EndProcesses(CopyProcesses());
                bKilled = true;
            }
        }
        uninstall.join();
        hHeld.Close();
        DeleteFileW(strHold.c_str());
        ASSERT_TRUE(bKilled) << c.pszName << ": the uninstall or its copy never came to the point" << Lines().c_str();
        ASSERT_TRUE(kqtest::FileExists(strStub)) << c.pszName;

        EXPECT_EQ(0u, RunProgram(strStub, L"/uninstall /qn")) << c.pszName << Lines().c_str();
        EXPECT_EQ(0u, Count(L"failed to create file")) << c.pszName << Lines().c_str();
        EXPECT_FALSE(kqtest::FileExists(m_strRoot)) << c.pszName << ": the package's folder is gone";
        EXPECT_FALSE(kqtest::FileExists(strProduct)) << c.pszName << ": the product is gone";
        EXPECT_FALSE(bootlingtest::SampleUninstallKeyExists()) << c.pszName;
        DeleteFileW(StatePath().c_str());
    }
}

TEST_F(RemovalRun, QuietRunOnACompleteCacheRemovesOnlyItsVersion)
{
    ASSERT_EQ(0u, Run(L"/qn", {L"Start=0"}));
    ASSERT_TRUE(MakeFile(Cache() + L"\\complete.dat"));
    // A version that was only extracted and an installed product below the same base folder.
    ASSERT_TRUE(MakeFile(Cache(L"5.0.0.1") + L"\\extract.dat"));
    ASSERT_TRUE(MakeFile(m_strRoot + L"\\Other\\1.0.0.0\\complete.dat"));

    EXPECT_EQ(0u, Run(L"/qn", {L"Start=0", L"Result3=1"}));
    EXPECT_TRUE(Logged(L" : Information : deleting folder: " + Cache() + L" (reboot: 1)"));
    EXPECT_TRUE(Logged(L" : Information : entering delete mode"));
    EXPECT_FALSE(kqtest::FileExists(Cache()));
    EXPECT_TRUE(kqtest::FileExists(Cache(L"5.0.0.1") + L"\\extract.dat"));
    EXPECT_TRUE(kqtest::FileExists(m_strRoot + L"\\Other\\1.0.0.0\\complete.dat"));
}

// A result that keeps the base folder, and installed neighbours below it, leave everything but
// the run's own version folder.
TEST_F(RemovalRun, OnlyTheVersionGoesWhereTheBaseFolderMustStay)
{
    struct Case
    {
        const char* pszName;
        const wchar_t* pszStart;
        DWORD dwResult;
        const wchar_t* pszNeighbour;  // nullptr: none
    };
    const Case cases[] = {
        {"the package refused (0x80047C05)", L"Start=80047C05", 0x80047C05, nullptr},
        {"another product installed", L"Start=80004005", 0x80004005, L"Other\\1.0.0.0\\complete.dat"},
        {"an add-on installed", L"Start=80004005", 0x80004005, L"AddOns\\Extra\\2.0.0.0\\finalzed.dat"},
    };
    for (const Case& c : cases) {
        kqtest::RemoveTree(m_strRoot);
        ASSERT_TRUE(MakeFile(Cache(L"5.0.0.1") + L"\\extract.dat"));
        if (c.pszNeighbour) {
            ASSERT_TRUE(MakeFile(m_strRoot + L"\\" + c.pszNeighbour));
        }
        EXPECT_EQ(c.dwResult, Run(L"", {c.pszStart, L"Result3=1"})) << c.pszName;
        EXPECT_TRUE(Logged(L" : Information : entering delete mode")) << c.pszName;
        EXPECT_FALSE(kqtest::FileExists(Cache())) << c.pszName;
        EXPECT_TRUE(kqtest::FileExists(Cache(L"5.0.0.1") + L"\\extract.dat")) << c.pszName;
        if (c.pszNeighbour) {
            EXPECT_TRUE(kqtest::FileExists(m_strRoot + L"\\" + c.pszNeighbour)) << c.pszName;
        }
    }
}

TEST_F(RemovalRun, ProgramToStartRunsBeforeTheVersionIsRemoved)
{
    const std::wstring strProgram = kqtest::QuoteArgument(kqtest::ExeFolder() + L"exitwith.exe") + L" 7";
    EXPECT_EQ(7u, Run(L"", {L"Start=00047C02", L"Result0=" + strProgram}));
    EXPECT_TRUE(Logged(L" : Information : Launching: " + strProgram));
    EXPECT_TRUE(Logged(L" : Information : entering delete mode"));
    EXPECT_TRUE(Logged(L" : Information : set DeleteMode for: " + Cache()));
    EXPECT_FALSE(kqtest::FileExists(Cache()));
}

// The cached program of an installed package carries its settings but no removal keys; a
// program whose settings cannot be read stops before delete mode.
TEST_F(RemovalRun, DeleteModeWithoutItsSettingsDeletesNothing)
{
    ASSERT_EQ(0u, Run(L"/x /qn", {L"Start=0"}));
    const std::vector<std::wstring> before = kqtest::ListFiles(m_strRoot);
    ASSERT_FALSE(before.empty());

    EXPECT_EQ(0u, RunProgram(Cache() + L"\\CacheStub.exe", L"/DELETEMODE"));
    EXPECT_TRUE(Logged(L" : Error : CInstallManager::HandleDeleteMode(2740) : deleteMode value missing"));
    EXPECT_EQ(0u, Count(L"deleting"));
    EXPECT_EQ(before, kqtest::ListFiles(m_strRoot));

    const std::wstring strPlain = m_dir / L"Plain.exe";
    ASSERT_TRUE(CopyFileW((kqtest::ExeFolder() + L"Bootling.exe").c_str(), strPlain.c_str(), FALSE));
    EXPECT_EQ(kElementNotFound, RunProgram(strPlain, L"/DELETEMODE"));
    EXPECT_TRUE(Logged(L" : Error : CInstallManager::InitializeEmbeddedData(1342) : ProductID not set in Embedded Data"));
    EXPECT_EQ(0u, Count(L"deleting"));
    EXPECT_EQ(before, kqtest::ListFiles(m_strRoot));
}

// Hostile packages: their settings name a folder outside the package's install folder.
TEST_F(RemovalRun, HostileRemovalFoldersLeaveTheirVictimsAlone)
{
    const std::wstring strName = L"removal-victim-" + kqtest::NewGuidString().substr(1, 8);
    const std::wstring strProgramFiles = bootlingtest::ShellFolder(CSIDL_PROGRAM_FILES);
    const std::wstring strBesideRoot = ParentOf(strProgramFiles) + L"\\" + strName;
    const std::wstring strInProgramFiles = strProgramFiles + L"\\" + strName;
    const std::wstring strInTest = m_dir / L"victim";
    ASSERT_TRUE(MakeFile(strInTest + L"\\keep.txt"));
    ASSERT_TRUE(MakeFile(m_strRoot + L"\\Vantry\\keep.txt"));
    const std::wstring strOwnThroughZ = UnixDrivePath(m_strRoot);
    struct Case
    {
        const char* pszName;
        std::wstring strFolder;
        std::wstring strVictim;
    };
    const Case cases[] = {
        {"the Unix root's drive", UnixDrivePath(strInTest), strInTest},
        {"climbing out of the installer folder", InstallerRoot() + L"\\..\\..\\" + strName, strBesideRoot},
        {"the Program Files folder", strProgramFiles, strInProgramFiles},
        {"the package's own folder through the Unix root's drive", strOwnThroughZ, m_strRoot + L"\\Vantry"},
    };
    int nCase = 0;
    for (const Case& c : cases) {
        ASSERT_FALSE(c.strFolder.empty()) << c.pszName;
        ASSERT_TRUE(MakeFile(c.strVictim + L"\\keep.txt")) << c.pszName;
        NewPackage(L"Hostile" + std::to_wstring(++nCase) + L".exe");
        Set(L"IsRemovalProcess", L"true");
        Set(L"RemovalFolder", c.strFolder);
        EXPECT_EQ(0u, RunProgram(m_strProgram, L"/DELETEMODE")) << c.pszName;
        EXPECT_TRUE(Logged(L" : Information : entering delete mode")) << c.pszName;
        EXPECT_EQ(1u, Count(L" : Error : CInstallManager::HandleDeleteMode(")) << c.pszName;
        EXPECT_EQ(1u, Count(L" : refusing to delete ")) << c.pszName;
        EXPECT_EQ(0u, Count(L"deleting")) << c.pszName;
        EXPECT_EQ(0u, Count(L"wait for parent process")) << c.pszName;
        EXPECT_TRUE(kqtest::FileExists(c.strVictim + L"\\keep.txt")) << c.pszName;
    }
    kqtest::RemoveTree(strBesideRoot);
    kqtest::RemoveTree(strInProgramFiles);
}

// A link on the way to the folder a removal copy is told to delete, and a link inside the cache
// that points outside it: the target and everything below it survive.
TEST_F(RemovalRun, LinksAreNeverFollowed)
{
    const std::wstring strTarget = m_dir / L"target";
    const std::wstring strKeep = strTarget + L"\\keep.txt";
    const std::wstring strDeep = strTarget + L"\\inner\\deep.txt";
    ASSERT_TRUE(MakeFile(strKeep));
    ASSERT_TRUE(MakeFile(strDeep));
    const std::wstring strJump = m_strRoot + L"\\jump";
    const std::wstring strOutside = Cache() + L"\\outside";
    ASSERT_TRUE(CreateDirectoryTree(Cache().c_str()));
    MakeLink(strTarget, strJump);
    MakeLink(strTarget, strOutside);

    NewPackage(L"Jump.exe");
    Set(L"IsRemovalProcess", L"true");
    Set(L"RemovalFolder", strJump + L"\\inner");
    EXPECT_EQ(0u, RunProgram(m_strProgram, L"/DELETEMODE"));
    EXPECT_TRUE(Logged(L" : refusing to delete " + strJump + L"\\inner: " + strJump +
                       L" on the way is a junction or symbolic link"));
    EXPECT_EQ(0u, Count(L"deleting"));
    EXPECT_TRUE(kqtest::FileExists(strDeep));

    NewPackage(L"Package.exe");
    ASSERT_EQ(0x80004005u, Run(L"", {L"Start=80004005", L"Result3=1"}));
    EXPECT_TRUE(Logged(L" : Information : deleting folder: " + m_strRoot));
    EXPECT_FALSE(kqtest::FileExists(Cache() + L"\\CacheStub.exe"));
    EXPECT_TRUE(kqtest::FileExists(strKeep)) << "the link's target survives";
    EXPECT_TRUE(kqtest::FileExists(strDeep));
    EXPECT_EQ(0u, Count(L"keep.txt")) << "nothing behind a link was touched";
    EXPECT_EQ(0u, Count(L"deep.txt"));
    EXPECT_EQ(0u, Count(strOutside + L"\\"));
    EXPECT_EQ(0u, Count(strJump + L"\\"));
}

}  // namespace
