// A package started without TEST, end to end: it settles its folders, reads its settings, takes
// its single-instance locks, puts its payload into the install cache and stops where the install
// run would begin. Each test works on copies of the sample package (tools/samplepackage/make.sh,
// run by ctest before this test) whose settings it changes with bootpack, under an isolation id
// of its own, and removes the cache and the run logs it made.
#include <gtest/gtest.h>

#include <windows.h>

#include <regex>
#include <string>
#include <vector>

#include "BootlingTrace.h"
#include "SamplePackageRun.h"
#include "ZIRA_PackageFormat.h"
#include "ZIRA_FileDataExtender.h"
#include "kqDebugOutput.h"
#include "kqPathUtils.h"
#include "kqQelKeyValueCollectionImpl.h"
#include "kqSingleInstance.h"
#include "kqTestFiles.h"
#include "kqTestProcess.h"
#include "kqTestSigning.h"

namespace {

using bootlingtest::FolderEntries;
using bootlingtest::InstallerRoot;
using bootlingtest::SampleFile;

// The library code this test calls (the settings block, the locks) traces through the program's
// own trace object, as in the product.
[[maybe_unused]] CBootlingDebugOutput& g_ProgramTrace = GetProcessDebugOutput();

const DWORD kNotImplemented = 0x80004001;
const DWORD kElementNotFound = 0x80070490;
const DWORD kInvalidArg = 0x80070057;
const DWORD kIsolationFailed = 0x80047C0D;
const DWORD kInstalled = 0;
// The last line of an install run whose engine succeeded.
const wchar_t kRunEndLine[] = L"Information : engine returned: 0x00000000 (reboot: 0)";

class InstallCache : public bootlingtest::CSamplePackageRun
{
protected:
    InstallCache()
    {
        // These runs are about the cache: the engine's real install (the sample product below
        // Program Files) is left out, the rest of its Start stays as it is.
        Script("[engine]\nInstall=0\n");
    }

    // Error lines of the run, without the priority manager's: its worker retries what Wine
    // does not implement and says so, as often as its timing allows.
    size_t CountErrors() const
    {
        return Count(L" : Error : ") - Count(L" : Error : JX::");
    }
};

TEST_F(InstallCache, QuietRunLaysOutTheCacheAndLogsItsFolders)
{
    ASSERT_EQ(kInstalled, Run(L"/qn"));

    // One log of this run, in a log folder named by the run's start, named the same way.
    ASSERT_EQ(1u, m_runLogs.size());
    const std::wstring strLog = m_runLogs[0].strPath;
    const std::wstring strFolder = strLog.substr(0, strLog.find_last_of(L'\\'));
    const std::wstring strFolderName = strFolder.substr(strFolder.find_last_of(L'\\') + 1);
    EXPECT_EQ(bootlingtest::LogRoot() + L"\\" + strFolderName, strFolder);
    EXPECT_TRUE(std::regex_match(strFolderName, std::wregex(L"\\d{4}-\\d{2}-\\d{2}-\\d{2}h\\d{2}m\\d{2}s")))
        << strFolderName.c_str();
    EXPECT_EQ(strFolder + L"\\OstrelInstall-" + strFolderName + L".log", strLog);

    // The folders in the documented order and texts.
    const size_t nVersion = Find(L" : Information : install version: 6.0.0.94");
    const size_t nBase = Find(L" : Information : base install folder: " + InstallerRoot(), nVersion);
    const size_t nLogFolder = Find(L" : Information : install log folder: " + strFolder, nBase);
    const size_t nTemp = Find(L" : Information : install temp folder: " + bootlingtest::CommonInstallerFolder() +
                                  L"\\QelTemp",
                              nLogFolder);
    const size_t nCache = Find(L" : Information : Install Cache: " + Cache(), nTemp);
    const size_t nStart = Find(L" : Information : Start: Extract Package", nCache);
    const size_t nFinished = Find(L" : Information : Finished: Extract Package: 0x00000000", nStart);
    const size_t nEnd = Find(kRunEndLine, nFinished);
    EXPECT_LT(nEnd, m_lines.size()) << "the folders, the extraction and the end, in this order";
    EXPECT_EQ(0u, CountErrors());

    // The cache: the payload's UI, the marker, the cached program and the default language.
    EXPECT_EQ((std::vector<std::wstring>{L"07\\01\\SetupShell.loc", L"09\\01\\SetupShell.loc", L"0C\\01\\SetupShell.loc",
                                         L"CacheStub.exe", L"SetupCore.dll", L"SetupShell.dll", L"extract.dat",
                                         L"fallback.dat", L"kqIPC.dll", L"layout.dat"}),
              kqtest::ListFiles(Cache()));
    const std::wstring strFallback = Cache() + L"\\fallback.dat";
    EXPECT_EQ("0409", kqtest::ReadFileBytes(strFallback));
    EXPECT_NE(0u, GetFileAttributesW(strFallback.c_str()) & FILE_ATTRIBUTE_READONLY);
    const std::wstring strStub = Cache() + L"\\CacheStub.exe";
    EXPECT_EQ(0, kqtest::VerifyFileSignature(strStub));
    EXPECT_EQ(kqtest::ReadFileBytes(SampleFile(L"stub\\Bootling.exe")).size(), kqtest::ReadFileBytes(strStub).size());

    // Left for osslsigncode, which verifies it on the Linux side after this test.
    const std::wstring strKept = kqtest::ExeFolder() + L"installcache";
    CreateDirectoryW(strKept.c_str(), nullptr);
    EXPECT_TRUE(CopyFileW(strStub.c_str(), (strKept + L"\\CacheStub.exe").c_str(), FALSE));
}

TEST_F(InstallCache, CacheFolderFollowsVersionAndAddOnSettings)
{
    struct Case
    {
        const char* pszName;
        std::vector<std::pair<std::wstring, std::wstring>> set;  // name, value ("dword:" / "bool:")
        std::vector<DWORD> removed;
        std::wstring strCache;  // below the isolation folder
    };
    const Case cases[] = {
        {"the package's version", {}, {}, L"Vantry\\6.0.0.94"},
        {"another version", {{L"VersionMajor", L"2"}, {L"VersionBuild", L"15"}, {L"VersionRevision", L"87"}}, {},
         L"Vantry\\2.0.15.87"},
        {"no version keys", {}, {1, 2, 3, 4},
         L"Vantry\\0.0.0.0"},
        {"an add-on", {{L"IsAddOn", L"true"}}, {}, L"AddOns\\Vantry\\6.0.0.94"},
    };
    int nCase = 0;
    for (const Case& c : cases) {
        kqtest::RemoveTree(m_strRoot);
        NewPackage(L"Package" + std::to_wstring(++nCase) + L".exe");
        for (const auto& setting : c.set)
            Set(setting.first, setting.second);
        for (DWORD dwKey : c.removed)
            Remove(dwKey);
        EXPECT_EQ(kInstalled, Run(L"/qn")) << c.pszName;
        const std::wstring strCache = m_strRoot + L"\\" + c.strCache;
        EXPECT_TRUE(Logged(L" : Information : Install Cache: " + strCache)) << c.pszName;
        EXPECT_TRUE(kqtest::FileExists(strCache + L"\\extract.dat")) << c.pszName;
        EXPECT_TRUE(kqtest::FileExists(strCache + L"\\CacheStub.exe")) << c.pszName;
    }
}

// The settings block is not signed: values that name folders are checked before anything is
// made from them, and missing ones end the run with their documented result.
TEST_F(InstallCache, HostileOrMissingSettingsStopBeforeAnythingIsMade)
{
    struct Case
    {
        const char* pszName;
        DWORD dwKey;
        const wchar_t* pszValue;  // nullptr: the key is removed
        DWORD dwResult;
        std::wstring strLine;
    };
    const std::wstring strProductLine = L" : Error : CInstallManager::InitializeEmbeddedData(1344) : ProductID is not a "
                                        L"plain folder name: ";
    const std::wstring strSiloLine = L" : Error : CInstallManager::InitializeEmbeddedData(1356) : SetSiloID failed: ";
    const Case cases[] = {
        {"no isolation id", 9, nullptr, kIsolationFailed,
         L" : Warning : CInstallManager::InitializeEmbeddedData(1349) : isolation guid not found. exit"},
        {"no product id", 0, nullptr, kElementNotFound,
         L" : Error : CInstallManager::InitializeEmbeddedData(1342) : ProductID not set in Embedded Data"},
        {"product id climbs out", 0, L"..\\..\\Escaped", kInvalidArg, strProductLine + L"..\\..\\Escaped"},
        {"product id is a path", 0, L"Vantry\\Sub", kInvalidArg, strProductLine + L"Vantry\\Sub"},
        {"product id is the parent", 0, L"..", kInvalidArg, strProductLine + L".."},
        {"product id is a device", 0, L"CON", kInvalidArg, strProductLine + L"CON"},
        {"product id is a device with an extension", 0, L"lpt1.txt", kInvalidArg, strProductLine + L"lpt1.txt"},
        {"product id names a drive", 0, L"C:", kInvalidArg, strProductLine + L"C:"},
        {"product id with a trailing dot", 0, L"Vantry.", kInvalidArg, strProductLine + L"Vantry."},
        {"product id empty", 0, L"", kInvalidArg, strProductLine},
        {"isolation id climbs out", 9, L"..\\Escaped", kIsolationFailed, strSiloLine + L"..\\Escaped"},
        {"isolation id without braces", 9, L"5A3C9E10-7B2D-4F61-8E0A-3C5D7F9B1E24", kIsolationFailed,
         strSiloLine + L"5A3C9E10-7B2D-4F61-8E0A-3C5D7F9B1E24"},
        // The isolation root is a key path below HKEY_LOCAL_MACHINE; the words are bootpack's.
        {"registry hive climbs out", 18, L"Software\\..\\..\\System", kIsolationFailed,
         L" : Error : CInstallManager::InitializeEmbeddedData(1366) : the isolation registry hive is not a key path "
         L"below HKEY_LOCAL_MACHINE: Software\\..\\..\\System"},
        {"registry hive with its root", 18, L"\\Software\\X", kIsolationFailed,
         L" : Error : CInstallManager::InitializeEmbeddedData(1366) : the isolation registry hive is not a key path "
         L"below HKEY_LOCAL_MACHINE: \\Software\\X"},
    };
    const std::vector<std::wstring> before = FolderEntries(InstallerRoot());
    const std::wstring strProgramFiles = bootlingtest::ShellFolder(CSIDL_PROGRAM_FILES);
    int nCase = 0;
    for (const Case& c : cases) {
        NewPackage(L"Package" + std::to_wstring(++nCase) + L".exe");
        if (c.pszValue)
            Plant(c.dwKey, c.pszValue);
        else
            Remove(c.dwKey);
        EXPECT_EQ(c.dwResult, Run(L"/qn")) << c.pszName;
        EXPECT_TRUE(Logged(c.strLine)) << c.pszName;
        EXPECT_FALSE(Logged(L"Install Cache: ")) << c.pszName;
        EXPECT_EQ(before, FolderEntries(InstallerRoot())) << c.pszName << ": nothing new below OstrelInstaller";
        EXPECT_FALSE(kqtest::FileExists(m_strRoot)) << c.pszName;
        EXPECT_FALSE(kqtest::FileExists(strProgramFiles + L"\\Escaped")) << c.pszName;
    }
}

TEST_F(InstallCache, MarkersDecideWhetherThePayloadIsExtracted)
{
    struct Case
    {
        const wchar_t* pszMarker;
        bool bExtractionStarts;
        DWORD dwResult;
    };
    // Without an extraction in this run and without a layout in the cache there is nothing to
    // lay out the install from.
    const Case cases[] = {{L"complete.dat", false, kInvalidArg}, {L"finalzed.dat", false, kInvalidArg},
                          {L"extract.dat", true, kInstalled}};
    for (const Case& c : cases) {
        kqtest::RemoveTree(m_strRoot);
        ASSERT_TRUE(CreateDirectoryTree(Cache().c_str()));
        ASSERT_TRUE(kqtest::WriteFileBytes(Cache() + L"\\" + c.pszMarker, std::string()));
        EXPECT_EQ(c.dwResult, Run(L"/qn")) << c.pszMarker;
        EXPECT_EQ(c.bExtractionStarts, Logged(L" : Information : Start: Extract Package")) << c.pszMarker;
        EXPECT_EQ(c.bExtractionStarts, Logged(L" : Information : extraction was completed in a previous session -- "
                                              L"nothing extracted"))
            << c.pszMarker;
        // Nothing of the payload was written: neither the program nor the UI.
        EXPECT_FALSE(kqtest::FileExists(Cache() + L"\\CacheStub.exe")) << c.pszMarker;
        EXPECT_FALSE(kqtest::FileExists(Cache() + L"\\SetupShell.dll")) << c.pszMarker;
        if (c.dwResult == kInstalled)
            EXPECT_TRUE(Logged(kRunEndLine)) << c.pszMarker;
        else
            EXPECT_TRUE(Logged(L" : Error : CInstallManager::ExtractLayout(1752) : no archive in stream")) << c.pszMarker;
    }
}

// install.dat in the cache overrides the package's own settings; DEFLANG overrides both.
TEST_F(InstallCache, ExternalSettingsAndDefLangChooseTheFallbackLanguage)
{
    struct Case
    {
        const char* pszName;
        const wchar_t* pszSwitches;
        const wchar_t* pszInstallDatLanguage;  // nullptr: no install.dat
        std::string language;
    };
    const Case cases[] = {
        {"the package's own", L"/qn", nullptr, "0409"},
        {"install.dat", L"/qn", L"0C01", "040C"},
        {"DEFLANG", L"/qn /DEFLANG 0701", nullptr, "0407"},
        {"DEFLANG over install.dat", L"/qn /DEFLANG 0701", L"0C01", "0407"},
        // Only a language id goes into the file: anything else leaves it unwritten.
        {"DEFLANG not a language", L"/qn /DEFLANG ..\\x", nullptr, ""},
        {"install.dat not a language", L"/qn", L"409", ""},
    };
    for (const Case& c : cases) {
        kqtest::RemoveTree(m_strRoot);
        if (c.pszInstallDatLanguage) {
            ASSERT_TRUE(CreateDirectoryTree(Cache().c_str()));
            CSmartPtr<IKeyValueCollection> spSettings = NewKeyValueCollection();
            ASSERT_TRUE(spSettings && spSettings->SetStringW(5, c.pszInstallDatLanguage));
            ZIRA::CFileDataExtender external;
            ASSERT_TRUE(external.Import(spSettings.Get()));
            ASSERT_TRUE(external.Export((Cache() + L"\\install.dat").c_str()));
        }
        EXPECT_EQ(kInstalled, Run(c.pszSwitches)) << c.pszName;
        EXPECT_EQ(c.language, kqtest::ReadFileBytes(Cache() + L"\\fallback.dat")) << c.pszName;
        EXPECT_FALSE(Logged(L"unable to import external settings")) << c.pszName;
        EXPECT_EQ(c.language.empty() ? 1u : 0u,
                  Count(L" : Warning : CInstallManager::Initialize(380) : the default language is not 4 or 5 "
                        L"hexadecimal digits: "))
            << c.pszName;
    }
}

TEST_F(InstallCache, InstanceLocksKeepOneRunPerPackage)
{
    struct Case
    {
        const char* pszName;
        std::wstring strLockName;
        const wchar_t* pszSwitches;
        DWORD dwResult;
        const wchar_t* pszLine;  // nullptr: no lock line
    };
    const Case cases[] = {
        // A silent run that finds another instance ends with "another installation is in progress".
        {"the package's lock held", m_strSilo, L"/qn", 0x80070652,
         L" : Error : CInstallManager::Initialize(278) : Another instance is already running"},
        {"the removal lock held", m_strSilo + L"_CleanUp", L"/qn", 0x80070652,
         L" : Error : CInstallManager::Initialize(298) : A DeleteMode instance is already running"},
        {"a silent first phase takes no lock", m_strSilo, L"/x /qn", kInstalled, nullptr},
        {"a silent first phase ignores the removal lock", m_strSilo + L"_CleanUp", L"/x /qn", kInstalled, nullptr},
    };
    for (const Case& c : cases) {
        kqtest::RemoveTree(m_strRoot);
        CFolderSingleInstance lock;
        ASSERT_TRUE(lock.Lock(m_strRoot.c_str(), c.strLockName.c_str())) << c.pszName;
        EXPECT_EQ(c.dwResult, Run(c.pszSwitches)) << c.pszName;
        if (c.pszLine) {
            EXPECT_TRUE(Logged(c.pszLine)) << c.pszName;
            EXPECT_FALSE(Logged(L"Start: Extract Package")) << c.pszName;
            EXPECT_FALSE(kqtest::FileExists(Cache() + L"\\extract.dat")) << c.pszName;
        } else {
            EXPECT_TRUE(Logged(kRunEndLine)) << c.pszName;
            EXPECT_TRUE(kqtest::FileExists(Cache() + L"\\extract.dat")) << c.pszName;
        }
    }
}

// The modes that are not built yet say so in one Error line and end with E_NOTIMPL; nothing is
// extracted for them. The reboot tray ends before the run's own log exists: its line is in the
// log the debug options name.
TEST_F(InstallCache, ModesNotBuiltYetSaySoAndExtractNothing)
{
    m_tree.SetDWORD(kOut, L"DebugType", 1);
    struct Case
    {
        const char* pszName;
        std::wstring strSwitches;
        const wchar_t* pszBuildId;  // nullptr: the package's own
        DWORD dwResult;
        std::wstring strLine;
        bool bEarlyLog;
        bool bOnlyError = true;  // the media page's line follows the package reader's own
    };
    const Case cases[] = {
        {"configuration request, build id not a GUID", L"/FORCECONFIG /qn", L"..\\pipe", kInvalidArg,
         L" : Error : CInstallManager::Initialize(188) : the compile guid is not a braced GUID: ..\\pipe", false},
    };
    int nCase = 0;
    for (const Case& c : cases) {
        kqtest::RemoveTree(m_strRoot);
        DeleteFileW(LogPath().c_str());
        NewPackage(L"Package" + std::to_wstring(++nCase) + L".exe");
        if (c.pszBuildId)
            Plant(ZIRA::eSettingKey_BuildId, c.pszBuildId);
        EXPECT_EQ(c.dwResult, Run(c.strSwitches)) << c.pszName;
        if (c.bEarlyLog) {
            EXPECT_EQ(1u, CountLogLines(c.strLine)) << c.pszName;
        } else {
            EXPECT_TRUE(Logged(c.strLine)) << c.pszName;
            if (c.bOnlyError) {
                EXPECT_EQ(1u, CountErrors()) << c.pszName;
            }
        }
        EXPECT_FALSE(kqtest::FileExists(Cache() + L"\\extract.dat")) << c.pszName;
    }
}

// The silent first phase hands the settings on to the cached program, whose own signature stays
// valid; a cached program that has settings keeps them.
TEST_F(InstallCache, PhaseOneMovesTheSettingsIntoTheCachedStub)
{
    const std::wstring strStub = Cache() + L"\\CacheStub.exe";
    const wchar_t kMoveStart[] = L" : Information : start: move embedded data to the cached stub";
    const wchar_t kMoveDone[] = L" : Information : done: move embedded data to the cached stub";

    ASSERT_EQ(kInstalled, Run(L"/qn"));
    EXPECT_FALSE(Logged(kMoveStart));
    {
        ZIRA::CFileDataExtender stub;
        ASSERT_TRUE(stub.Initialize(strStub.c_str(), false));
        EXPECT_FALSE(stub.DataExists(0)) << "without x the cached program has no settings";
    }

    ASSERT_EQ(kInstalled, Run(L"/x /qn"));
    EXPECT_LT(Find(kMoveStart), Find(kMoveDone));
    EXPECT_TRUE(Logged(kMoveDone));
    EXPECT_EQ(0, kqtest::VerifyFileSignature(strStub));
    {
        ZIRA::CFileDataExtender stub;
        ASSERT_TRUE(stub.Initialize(strStub.c_str(), false));
        std::wstring strValue;
        EXPECT_TRUE(stub.GetData(0, strValue));
        EXPECT_EQ(L"Vantry", strValue);
        EXPECT_TRUE(stub.GetData(9, strValue));
        EXPECT_EQ(m_strSilo, strValue);
        EXPECT_TRUE(stub.GetData(20002, strValue));
        EXPECT_NE(std::wstring::npos, strValue.find(L"/x /qn"));
    }

    const std::string moved = kqtest::ReadFileBytes(strStub);
    ASSERT_EQ(kInstalled, Run(L"/x /qn"));
    EXPECT_FALSE(Logged(kMoveStart));
    EXPECT_TRUE(moved == kqtest::ReadFileBytes(strStub)) << "a cached program with settings is left alone";
}

// A damaged payload ends the run with the extraction's result and leaves no extraction mark, so
// the next run extracts again.
TEST_F(InstallCache, DamagedPayloadIsExtractedAgainNextTime)
{
    // The UI archive's packed data lies behind its 32-byte start header.
    std::string package = kqtest::ReadFileBytes(m_strPackage);
    const std::string ui = kqtest::ReadFileBytes(SampleFile(L"archives\\UI.7z"));
    ASSERT_GT(ui.size(), 64u);
    const size_t nAt = package.find(ui.substr(0, 64));
    ASSERT_NE(std::string::npos, nAt);
    for (size_t i = 40; i < 56; ++i)
        package[nAt + i] = static_cast<char>(package[nAt + i] ^ 0x5A);
    const std::wstring strDamaged = m_dir / L"Damaged.exe";
    ASSERT_TRUE(kqtest::WriteFileBytes(strDamaged, package));

    m_strProgram = strDamaged;
    const DWORD dwDamaged = Run(L"/qn");
    EXPECT_TRUE(FAILED(static_cast<HRESULT>(dwDamaged))) << std::hex << dwDamaged;
    EXPECT_NE(kInstalled, dwDamaged);
    wchar_t szFinished[80];
    swprintf(szFinished, 80, L" : Information : Finished: Extract Package: 0x%08x", static_cast<unsigned>(dwDamaged));
    EXPECT_TRUE(Logged(szFinished)) << "the run ends with the extraction's result";
    EXPECT_FALSE(kqtest::FileExists(Cache() + L"\\extract.dat"));

    m_strProgram = m_strPackage;
    EXPECT_EQ(kInstalled, Run(L"/qn"));
    EXPECT_FALSE(Logged(L"extraction was completed in a previous session -- nothing extracted"));
    EXPECT_TRUE(Logged(L" : Information : Finished: Extract Package: 0x00000000"));
    EXPECT_TRUE(kqtest::FileExists(Cache() + L"\\extract.dat"));
    EXPECT_TRUE(kqtest::FileExists(Cache() + L"\\SetupShell.dll"));
}

// The run's log folder lies where any user may create folders, and its name can be guessed to
// the second: a DbgHelp.dll planted there must not be loaded. The marker DbgHelp.dll writes
// dbghelp-loaded.txt beside itself when loaded. Wine prefers its own DbgHelp unless told to take
// a DLL from disk first; the control is a dump folder named by the machine-wide debug options,
// from which the same run does load the marker.
TEST_F(InstallCache, DbgHelpIsNotTakenFromThePredictableLogFolder)
{
    const std::wstring strMarker = kqtest::ExeFolder() + L"markerdbghelp.dll";
    ASSERT_TRUE(kqtest::FileExists(strMarker));
    const std::wstring strDumps = m_dir / L"dumps";
    ASSERT_TRUE(CreateDirectoryW(strDumps.c_str(), nullptr));
    ASSERT_TRUE(CopyFileW(strMarker.c_str(), (strDumps + L"\\DbgHelp.dll").c_str(), FALSE));
    const wchar_t kCrashKey[] = L"Orvane\\Debug\\CrashHandler";
    m_tree.SetString(kCrashKey, L"Directory", strDumps);
    m_tree.SetDWORD(kCrashKey, L"DumpOnException", 1);
    // Wine's DLL load order for this program name only (its own settings, ignored by Windows).
    const std::wstring strName = L"DbgHelpPlanted-" + m_strSilo.substr(1, 8) + L".exe";
    NewPackage(strName);
    const std::wstring strAppKey = L"Software\\Wine\\AppDefaults\\" + strName;
    HKEY hOverrides = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, (strAppKey + L"\\DllOverrides").c_str(), 0, nullptr, 0,
                                             KEY_SET_VALUE, nullptr, &hOverrides, nullptr));
    const wchar_t kOrder[] = L"native,builtin";
    RegSetValueExW(hOverrides, L"dbghelp", 0, REG_SZ, reinterpret_cast<const BYTE*>(kOrder), sizeof(kOrder));
    RegCloseKey(hOverrides);
    struct CRemoveKey
    {
        std::wstring strKey;
        ~CRemoveKey() { RegDeleteTreeW(HKEY_CURRENT_USER, strKey.c_str()); }
    } removeKey{strAppKey};

    // Log folders for the next seconds, made in advance, each with a planted DbgHelp.dll.
    std::vector<std::wstring> planted;
    FILETIME ftNow;
    GetSystemTimeAsFileTime(&ftNow);
    ULARGE_INTEGER now;
    now.LowPart = ftNow.dwLowDateTime;
    now.HighPart = ftNow.dwHighDateTime;
    for (int nSecond = 0; nSecond < 4; ++nSecond) {
        ULARGE_INTEGER at = now;
        at.QuadPart += static_cast<ULONGLONG>(nSecond) * 10000000ull;
        FILETIME ftAt = {at.LowPart, at.HighPart};
        FILETIME ftLocal;
        SYSTEMTIME st;
        FileTimeToLocalFileTime(&ftAt, &ftLocal);
        FileTimeToSystemTime(&ftLocal, &st);
        wchar_t szName[64];
        swprintf(szName, 64, L"%04d-%02d-%02d-%02dh%02dm%02ds", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
                 st.wSecond);
        const std::wstring strFolder = bootlingtest::LogRoot() + L"\\" + szName;
        if (kqtest::FileExists(strFolder))
            continue;
        ASSERT_TRUE(CreateDirectoryTree((strFolder + L"\\x86").c_str()));
        ASSERT_TRUE(CopyFileW(strMarker.c_str(), (strFolder + L"\\DbgHelp.dll").c_str(), FALSE));
        ASSERT_TRUE(CopyFileW(strMarker.c_str(), (strFolder + L"\\x86\\DbgHelp.dll").c_str(), FALSE));
        planted.push_back(strFolder);
    }
    ASSERT_FALSE(planted.empty());

    EXPECT_EQ(kInstalled, Run(L"/qn"));
    EXPECT_TRUE(kqtest::FileExists(strDumps + L"\\dbghelp-loaded.txt")) << "the marker marks when it is loaded";
    ASSERT_EQ(1u, m_runLogs.size());
    const std::wstring& strRunLog = m_runLogs[0].strPath;
    bool bInPlanted = false;
    for (const std::wstring& strFolder : planted) {
        bInPlanted = bInPlanted || strRunLog.compare(0, strFolder.size() + 1, strFolder + L"\\") == 0;
        EXPECT_FALSE(kqtest::FileExists(strFolder + L"\\dbghelp-loaded.txt")) << strFolder.c_str();
        EXPECT_FALSE(kqtest::FileExists(strFolder + L"\\x86\\dbghelp-loaded.txt")) << strFolder.c_str();
    }
    EXPECT_TRUE(bInPlanted) << "the run logged into one of the planted folders: " << strRunLog.c_str();
    for (const std::wstring& strFolder : planted)
        kqtest::RemoveTree(strFolder);
}

// Two runs that set up their log within the same second: the second keeps its own log under the
// name with its process id instead of losing its lines.
TEST(RunLog, FileHeldByAnotherRunFallsBackToTheNameWithTheProcessId)
{
    kqtest::CTempDir dir;
    const std::wstring strHeld = dir / L"OstrelInstall-2010-03-03-09h05m07s.log";
    wchar_t szOwn[80];
    swprintf(szOwn, 80, L"OstrelInstall-2010-03-03-09h05m07s-0x%04X.log", GetCurrentProcessId());
    {
        HANDLE hHeld = CreateFileW(strHeld.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, hHeld);
        CDebugOutput trace(L"OstrelInstall-2010-03-03-09h05m07s");
        trace.SetDebugType(1);
        trace.SetDirectory(dir.Path().c_str());
        trace.SetOutputToFile(1);
        trace.TraceInformation(L"the second run's line");
        CloseHandle(hHeld);
        trace.SetOutputToFile(0);
    }
    EXPECT_EQ(0u, kqtest::ReadFileBytes(strHeld).size()) << "the other run's file is left alone";
    const std::wstring strText = bootlingtest::Utf16Text(kqtest::ReadFileBytes(dir / szOwn));
    EXPECT_NE(std::wstring::npos, strText.find(L"the second run's line"));

    // A file nobody holds is the run's log, under the name as given.
    DeleteFileW((dir / szOwn).c_str());
    {
        CDebugOutput trace(L"OstrelInstall-2010-03-03-09h05m07s");
        trace.SetDebugType(1);
        trace.SetDirectory(dir.Path().c_str());
        trace.SetOutputToFile(1);
        trace.TraceInformation(L"a run of its own");
    }
    // (The file was there already, so the lines follow without a byte-order mark.)
    const std::string appended = kqtest::ReadFileBytes(strHeld);
    EXPECT_NE(std::wstring::npos,
              std::wstring(reinterpret_cast<const wchar_t*>(appended.data()), appended.size() / 2).find(L"a run of its own"));
    EXPECT_FALSE(kqtest::FileExists(dir / szOwn));
}

}  // namespace
