// The package's languages end to end: the default language an installed product's fallback.dat
// names, the language folders removed from the cache after the extraction, and the message box a
// start of a package shows while another instance of it runs, in the user's language or the
// package's. Each test works on copies of the sample package (tools/samplepackage/make.sh, run by
// ctest before this test) whose settings it changes with bootpack, under an isolation id of its
// own. An installed product is a folder the test lays out and names as INSTALLCACHEDIR in the
// isolation's path expansion map, as an install of the product does.
//
// Wine takes a process's languages from the LC_ALL of the Unix environment it was started with,
// and a program started from a Windows program inherits its parent's: so a run in another
// language is started through the Unix "env" and "wine" commands (StartInLocale).
#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <string>
#include <vector>

#include "BootlingTrace.h"
#include "SamplePackageRun.h"
#include "ZIRA_PackageFormat.h"
#include "ZIRA_FileDataExtender.h"
#include "ZIRA_Utils.h"
#include "kqModuleHandle.h"
#include "kqPathUtils.h"
#include "kqScopedHandle.h"
#include "kqSingleInstance.h"
#include "kqTestFiles.h"
#include "kqTestProcess.h"

namespace {

using bootlingtest::EndsWith;
using bootlingtest::FolderEntries;

// The library code this test calls (the locks) traces through the program's own trace object,
// as in the product.
[[maybe_unused]] CBootlingDebugOutput& g_ProgramTrace = GetProcessDebugOutput();

const DWORD kInstalled = 0;
const DWORD kInstallInProgress = 0x80070652;
const UINT kRunningText = 187;
const UINT kRunningCaption = 188;
const wchar_t kMainLockLine[] = L" : Error : CInstallManager::Initialize(278) : Another instance is already running";
const wchar_t kCleanUpLockLine[] =
    L" : Error : CInstallManager::Initialize(298) : A DeleteMode instance is already running";
const wchar_t kSilentLine[] = L" : Warning : CInstallManager::Initialize(280) : another instance is running: no "
                              L"message box in a silent run, ending with 0x80070652";

// A language file of the build's reference UI (bin\reference\09\01\SetupShell.loc).
std::wstring ReferenceLanguageFile(const std::wstring& strFolder)
{
    return kqtest::ExeFolder() + L"reference\\" + strFolder + L"\\SetupShell.loc";
}

// A text of a reference language file.
std::wstring ReferenceText(const std::wstring& strFolder, UINT uId)
{
    CModuleHandle module(LoadLibraryExW(ReferenceLanguageFile(strFolder).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
    wchar_t szText[1024] = {};
    if (module)
        LoadStringW(module.Get(), uId, szText, ARRAYSIZE(szText));
    return szText;
}

std::wstring FromUtf8(const std::string& bytes)
{
    const int cch = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::wstring strText(static_cast<size_t>(cch > 0 ? cch : 0), L'\0');
    if (cch > 0)
        MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), &strText[0], cch);
    return strText;
}

std::wstring TempFolder()
{
    wchar_t szTemp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, szTemp);
    std::wstring strTemp = szTemp;
    while (!strTemp.empty() && strTemp.back() == L'\\')
        strTemp.pop_back();
    return strTemp;
}

// The names in the temporary folder that begin with "OstrelInstall".
std::vector<std::wstring> OstrelTempEntries()
{
    std::vector<std::wstring> names;
    for (const std::wstring& strName : FolderEntries(TempFolder())) {
        if (strName.compare(0, 13, L"OstrelInstall") == 0)
            names.push_back(strName);
    }
    return names;
}

// A run started in another language: its process.
struct CStartedRun
{
    CScopedHandle hProcess;
    DWORD dwProcessId = 0;
};

// The first process found whose program file has the name; 0 when none.
DWORD FindProcess(const std::wstring& strExeName)
{
    CScopedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.IsHandle())
        return 0;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL bMore = Process32FirstW(snapshot.Get(), &entry); bMore; bMore = Process32NextW(snapshot.Get(), &entry)) {
        if (_wcsicmp(entry.szExeFile, strExeName.c_str()) == 0)
            return entry.th32ProcessID;
    }
    return 0;
}

// Starts the program with the switches in a Wine process whose languages LC_ALL sets, through
// the Unix commands "env" and "wine" (the one that runs this test: KQ_WINE, else "wine"), and
// opens the program's process once it runs. Wine hands a Unix program the arguments one by one
// and rebuilds the program's command line from them, so neither may hold a blank or a quote.
bool StartInLocale(const std::wstring& strLocale, const std::wstring& strProgram, const std::wstring& strSwitches,
                   CStartedRun& run)
{
    if (strProgram.find_first_of(L" \"") != std::wstring::npos || strSwitches.find(L'"') != std::wstring::npos) {
        ADD_FAILURE() << "no blanks or quotes in " << strProgram.c_str();
        return false;
    }
    const std::wstring strExeName = strProgram.substr(strProgram.find_last_of(L'\\') + 1);
    if (FindProcess(strExeName) != 0) {
        ADD_FAILURE() << strExeName.c_str() << " runs already";
        return false;
    }
    wchar_t szWine[MAX_PATH] = L"wine";
    const DWORD cchWine = GetEnvironmentVariableW(L"KQ_WINE", szWine, MAX_PATH);
    if (cchWine == 0 || cchWine >= MAX_PATH)
        wcscpy_s(szWine, L"wine");
    std::wstring strCommand = L"/usr/bin/env LC_ALL=" + strLocale + L" " + szWine + L" " + strProgram;
    if (!strSwitches.empty())
        strCommand += L" " + strSwitches;
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started = {};
    if (!CreateProcessW(nullptr, &strCommand[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started)) {
        ADD_FAILURE() << "could not start " << strCommand.c_str() << ": " << GetLastError();
        return false;
    }
    // The handle Wine gives for a Unix program is not the program's: the run is found by name.
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    const ULONGLONG ullStart = GetTickCount64();
    while (GetTickCount64() - ullStart < 60000) {
        run.dwProcessId = FindProcess(strExeName);
        if (run.dwProcessId != 0) {
            run.hProcess.Attach(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE,
                                            run.dwProcessId));
            if (run.hProcess.IsHandle())
                return true;
        }
        Sleep(50);
    }
    ADD_FAILURE() << strExeName.c_str() << " was not found running";
    return false;
}

// Waits for the message box of the run, reads it and presses OK (kqmsgbox); false when none
// came within the time.
bool ReadAndCloseMessageBox(const CStartedRun& run, const std::wstring& strOutputFile, std::wstring& strCaption,
                            std::wstring& strText)
{
    kqtest::ProcessOptions options;
    options.timeoutMs = 60000;
    options.stdOutFile = strOutputFile;
    const kqtest::ProcessResult result = kqtest::RunProcess(
        kqtest::QuoteArgument(kqtest::ExeFolder() + L"kqmsgbox.exe") + L" --pid " + std::to_wstring(run.dwProcessId) +
            L" --timeout 30000",
        options);
    if (!result.bStarted || result.bTimedOut || result.dwExitCode != 0)
        return false;
    const std::wstring strOutput = FromUtf8(kqtest::ReadFileBytes(strOutputFile));
    const size_t nLineEnd = strOutput.find(L'\n');
    if (nLineEnd == std::wstring::npos)
        return false;
    strCaption = strOutput.substr(0, nLineEnd);
    strText = strOutput.substr(nLineEnd + 1);
    if (!strText.empty() && strText.back() == L'\n')
        strText.pop_back();
    return true;
}

// The run's exit code once it ended; a run still going after the time is ended and fails.
DWORD WaitForRun(CStartedRun& run)
{
    if (WaitForSingleObject(run.hProcess.Get(), 60000) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "the run did not end";
        TerminateProcess(run.hProcess.Get(), 1);
        WaitForSingleObject(run.hProcess.Get(), 10000);
        return 1;
    }
    DWORD dwExitCode = 1;
    GetExitCodeProcess(run.hProcess.Get(), &dwExitCode);
    return dwExitCode;
}

class Languages : public bootlingtest::CSamplePackageRun
{
protected:
    Languages() : m_siloTree(L"Software\\Ostrel\\Vantry\\" + m_strSilo)
    {
        // In the folder that holds the installed product, where a relative path would lead; a
        // run that shows a window times out and fails.
        m_runOptions.workingDir = m_dir.Path();
        m_runOptions.timeoutMs = 90000;
    }

    // A fresh copy of the sample package under its own name, with this test's isolation id and
    // no install folder yet.
    void NewPackage(const std::wstring& strName)
    {
        kqtest::RemoveTree(m_strRoot);
        CSamplePackageRun::NewPackage(strName);
    }

    // An installed product of this isolation: a cache folder with the language folders (each
    // with a reference language file: the folder's own, else the English one) and fallback.dat,
    // named by INSTALLCACHEDIR.
    std::wstring Install(const std::vector<std::wstring>& languages, const std::string& fallback)
    {
        const std::wstring strInstalled = m_dir / L"Installed";
        kqtest::RemoveTree(strInstalled);
        for (const std::wstring& strLanguage : languages) {
            const std::wstring strFolder = strInstalled + L"\\" + strLanguage;
            EXPECT_TRUE(CreateDirectoryTree(strFolder.c_str()));
            std::wstring strSource = ReferenceLanguageFile(strLanguage);
            if (!kqtest::FileExists(strSource))
                strSource = ReferenceLanguageFile(L"09\\01");
            EXPECT_TRUE(CopyFileW(strSource.c_str(), (strFolder + L"\\SetupShell.loc").c_str(), FALSE));
        }
        EXPECT_TRUE(CreateDirectoryTree(strInstalled.c_str()));
        EXPECT_TRUE(kqtest::WriteFileBytes(strInstalled + L"\\fallback.dat", fallback));
        EXPECT_TRUE(m_siloTree.SetString(kMapKey, L"INSTALLCACHEDIR", strInstalled));
        return strInstalled;
    }

    // The isolation's map names no installed product, but other folders.
    void Uninstall()
    {
        EXPECT_TRUE(m_siloTree.SetString(kMapKey, L"OTHERDIR", m_dir.Path()));
        HKEY hMap = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, (m_siloTree.Path() + L"\\" + kMapKey).c_str(), 0,
                                               KEY_SET_VALUE | kqtest::MachineView(), &hMap));
        const LONG lResult = RegDeleteValueW(hMap, L"INSTALLCACHEDIR");
        RegCloseKey(hMap);
        EXPECT_TRUE(lResult == ERROR_SUCCESS || lResult == ERROR_FILE_NOT_FOUND) << lResult;
    }

    // The language files in the cache.
    std::vector<std::wstring> CachedLanguageFiles(bool bAddOn = false) const
    {
        std::vector<std::wstring> files;
        for (const std::wstring& strFile : kqtest::ListFiles(bAddOn ? AddOnCache() : Cache())) {
            if (EndsWith(strFile, L"SetupShell.loc"))
                files.push_back(strFile);
        }
        return files;
    }

    static constexpr const wchar_t* kMapKey = L"Orvane\\PathExpansionMap";
    kqtest::CScopedRegistryTree m_siloTree;  // the isolation's registry root
};

const std::vector<std::wstring> kAllLanguageFiles = {L"07\\01\\SetupShell.loc", L"09\\01\\SetupShell.loc",
                                                     L"0C\\01\\SetupShell.loc"};

// An add-on takes the installed product's default language from the product's fallback.dat;
// a file that names no language leaves the package's own (here French) in place.
TEST_F(Languages, InstalledProductsFallbackFileNamesTheDefaultLanguage)
{
    struct Case
    {
        const char* pszName;
        std::string fallback;
        std::string expected;  // the cache's fallback.dat, written from the default language
        const wchar_t* pszLine;
    };
    const std::string utf16 = std::string("\xFF\xFE", 2) + std::string("0\0" "4\0" "0\0" "9\0", 8);
    const Case cases[] = {
        {"8-bit text", "0409", "0409", L" : Information : fallback language id: 409"},
        {"UTF-16 with its byte-order mark", utf16, "0409", L" : Information : fallback language id: 409"},
        {"UTF-16 with a stray last byte", utf16 + "7", "0409", L" : Information : fallback language id: 409"},
        {"German, with a line end", "0407\r\n", "0407", L" : Information : fallback language id: 407"},
        {"15 bytes", "040904090409040", "040C",
         L" : Error : CInstallManager::UpdateDefaultLanguageFromDisk(2559) : fallback.dat is corrupt"},
        {"not hexadecimal", "zz09", "040C",
         L" : Warning : CInstallManager::UpdateDefaultLanguageFromDisk(2571) : fallback.dat holds no language id: "},
        {"14 digits, no language id", "04090409040904", "040C",
         L" : Warning : CInstallManager::UpdateDefaultLanguageFromDisk(2571) : fallback.dat holds no language id: "},
        {"empty", "", "040C",
         L" : Warning : CInstallManager::UpdateDefaultLanguageFromDisk(2571) : fallback.dat holds no language id: "},
    };
    int nCase = 0;
    for (const Case& c : cases) {
        NewPackage(L"Fallback" + std::to_wstring(++nCase) + L".exe");
        Set(L"IsAddOn", L"true");
        Set(L"DefaultLanguage", L"0C01");
        const std::wstring strInstalled = Install({L"09\\01", L"07\\01", L"0C\\01"}, c.fallback);
        EXPECT_EQ(kInstalled, Run(L"/qn")) << c.pszName;
        EXPECT_EQ(1u, Count(c.pszLine)) << c.pszName;
        const bool bChanged = c.expected != "040C";
        EXPECT_EQ(bChanged ? 1u : 0u, Count(L" : Information : fallback language id: ")) << c.pszName;
        if (EndsWith(c.pszLine, L"language id: ")) {
            EXPECT_TRUE(Logged(c.pszLine + strInstalled + L"\\fallback.dat")) << c.pszName;
        }
        EXPECT_EQ(c.expected, kqtest::ReadFileBytes(AddOnCache() + L"\\fallback.dat")) << c.pszName;
        // The product has every language of the package: nothing is removed.
        EXPECT_EQ(kAllLanguageFiles, CachedLanguageFiles(true)) << c.pszName;
        EXPECT_FALSE(Logged(L" : Information : RefEngine: context 201 = 1")) << c.pszName;
    }
}

// An add-on keeps every language its installed product has; of its own it keeps only those.
TEST_F(Languages, AnAddOnFollowsTheInstalledProductsLanguages)
{
    struct Case
    {
        const char* pszName;
        const wchar_t* pszFlag;                 // IsAddOn or CompareInstalledLanguages
        std::vector<std::wstring> installed;    // empty: no INSTALLCACHEDIR
        bool bRelative;                         // INSTALLCACHEDIR names it by a relative path
        std::vector<std::wstring> lines;        // in this order
        std::vector<std::wstring> kept;         // the cache's language files afterwards
        bool bLanguageMissing;
    };
    const std::wstring strCache = AddOnCache();
    const std::wstring strPlainCache = Cache();
    const Case cases[] = {
        {"the product has a language the add-on lacks", L"IsAddOn", {L"09\\01", L"10\\01"}, false,
         {L" : Error : CInstallManager::CompareLanguages(2496) : AddOn missing language: 1040",
          L" : Information : RefEngine: context 201 = 1"},
         kAllLanguageFiles, true},
        {"the product has English only", L"IsAddOn", {L"09\\01"}, false,
         {L" : Information : remove language id: 1031", L" : Information : remove language id: 1036",
          L" : Information : Removing languages: 0701 0C01 ", L" : Information : delete folder: " + strCache + L"\\07\\01",
          L" : Information : delete empty folder: " + strCache + L"\\07",
          L" : Information : delete folder: " + strCache + L"\\0C\\01",
          L" : Information : delete empty folder: " + strCache + L"\\0C",
          L" : Information : RefEngine: context 201 = (none)"},
         {L"09\\01\\SetupShell.loc"}, false},
        {"a package that compares, the product has English and German", L"CompareInstalledLanguages",
         {L"09\\01", L"07\\01"}, false,
         {L" : Information : remove language id: 1036", L" : Information : Removing languages: 0C01 ",
          L" : Information : delete folder: " + strPlainCache + L"\\0C\\01",
          L" : Information : delete empty folder: " + strPlainCache + L"\\0C"},
         {L"07\\01\\SetupShell.loc", L"09\\01\\SetupShell.loc"}, false},
        {"no installed product", L"IsAddOn", {}, false,
         {L" : Error : CInstallManager::CompareLanguages(2445) : failed to expand INSTALLCACHEDIR"},
         kAllLanguageFiles, false},
        {"the installed product named by a relative path", L"IsAddOn", {L"09\\01"}, true,
         {L" : Error : CInstallManager::CompareLanguages(2445) : failed to expand INSTALLCACHEDIR"},
         kAllLanguageFiles, false},
    };
    int nCase = 0;
    for (const Case& c : cases) {
        NewPackage(L"AddOn" + std::to_wstring(++nCase) + L".exe");
        Set(c.pszFlag, L"true");
        if (c.installed.empty())
            Uninstall();
        else
            Install(c.installed, "0409");
        if (c.bRelative) {
            EXPECT_TRUE(m_siloTree.SetString(kMapKey, L"INSTALLCACHEDIR", L"Installed"));
        }
        const bool bAddOn = std::wstring(c.pszFlag) == L"IsAddOn";
        EXPECT_EQ(kInstalled, Run(L"/qn")) << c.pszName;
        size_t nAt = 0;
        for (const std::wstring& strLine : c.lines) {
            nAt = Find(strLine, nAt);
            EXPECT_LT(nAt, m_lines.size()) << c.pszName << ": " << strLine.c_str();
        }
        EXPECT_EQ(c.bLanguageMissing ? 1u : 0u, Count(L"AddOn missing language: ")) << c.pszName;
        EXPECT_EQ(c.bLanguageMissing, Logged(L" : Information : RefEngine: context 201 = 1")) << c.pszName;
        EXPECT_EQ(c.kept, CachedLanguageFiles(bAddOn)) << c.pszName;
        if (c.kept.size() == kAllLanguageFiles.size()) {
            EXPECT_EQ(0u, Count(L"delete folder: ")) << c.pszName;
        }
        EXPECT_EQ(0u, Count(L"delete on reboot: ")) << c.pszName;
    }
}

// Key 52 comes from the unsigned settings block: only tokens of 4 or 5 hexadecimal digits name a
// language folder, and only one of the cache's own; the default language's stays.
TEST_F(Languages, RemovalListNamesOnlyLanguageFoldersOfTheCache)
{
    const std::wstring strThirty = L"07" + std::wstring(26, L'x') + L"01";
    Plant(ZIRA::eSettingKey_RemoveLanguages, L"0901 0C01 .... ..\\.. 09/01 " + strThirty + L" 12301  0000 00000 .. \t ");
    // What a token that climbs out of the cache would reach.
    ASSERT_TRUE(CreateDirectoryTree((m_strRoot + L"\\Vantry").c_str()));
    ASSERT_TRUE(kqtest::WriteFileBytes(m_strRoot + L"\\sentinel.txt", "stays"));
    ASSERT_TRUE(kqtest::WriteFileBytes(m_strRoot + L"\\Vantry\\sentinel.txt", "stays"));

    EXPECT_EQ(kInstalled, Run(L"/qn"));
    const std::wstring strCache = Cache();
    const std::vector<std::wstring> removed = {
        L" : Information : delete folder: " + strCache + L"\\0C\\01",
        L" : Information : delete empty folder: " + strCache + L"\\0C",
        L" : Information : delete folder: " + strCache + L"\\123\\01",
        L" : Information : delete empty folder: " + strCache + L"\\123",
    };
    size_t nAt = 0;
    for (const std::wstring& strLine : removed) {
        nAt = Find(strLine, nAt);
        EXPECT_LT(nAt, m_lines.size()) << strLine.c_str();
    }
    EXPECT_EQ(2u, Count(L" : Information : delete folder: "));
    const wchar_t kRefused[] = L" : Warning : CInstallManager::RemoveLanguages(2384) : not a language, nothing removed: ";
    // Language 0 names no folder: "0000" and "00000" are refused as "..", a tab or a slash are.
    for (const std::wstring& strToken : {std::wstring(L"...."), std::wstring(L"..\\.."), std::wstring(L"09/01"), strThirty,
                                         std::wstring(L"0000"), std::wstring(L"00000"), std::wstring(L".."),
                                         std::wstring(L"\t")}) {
        EXPECT_EQ(1u, bootlingtest::CountLinesEnding(m_lines, kRefused + strToken)) << strToken.c_str();
    }
    EXPECT_EQ(8u, Count(kRefused));
    EXPECT_EQ((std::vector<std::wstring>{L"07\\01\\SetupShell.loc", L"09\\01\\SetupShell.loc"}), CachedLanguageFiles());
    EXPECT_EQ("stays", kqtest::ReadFileBytes(m_strRoot + L"\\sentinel.txt"));
    EXPECT_EQ("stays", kqtest::ReadFileBytes(m_strRoot + L"\\Vantry\\sentinel.txt"));
    EXPECT_TRUE(Logged(L" : Information : engine returned: 0x00000000 (reboot: 0)"));
}

// A silent run that meets another instance shows nothing unless errors are to be shown, and
// ends with 0x80070652 either way, so that a deployment tool does not count it as installed.
TEST_F(Languages, SilentRunMeetingAnotherInstanceEndsWithInstallInProgress)
{
    struct Case
    {
        const char* pszName;
        std::wstring strLockName;
        const wchar_t* pszSwitches;
        bool bMessageBox;
        const wchar_t* pszLockLine;
    };
    const Case cases[] = {
        {"the package's lock", m_strSilo, L"/qn", false, kMainLockLine},
        {"the removal lock", m_strSilo + L"_CleanUp", L"/q", false, kCleanUpLockLine},
        {"the package's lock, errors shown", m_strSilo, L"/qn /SHOWERRORS 1", true, kMainLockLine},
    };
    int nCase = 0;
    for (const Case& c : cases) {
        NewPackage(L"Silent" + std::to_wstring(++nCase) + L".exe");
        CFolderSingleInstance lock;
        ASSERT_TRUE(lock.Lock(m_strRoot.c_str(), c.strLockName.c_str())) << c.pszName;
        if (!c.bMessageBox) {
            EXPECT_EQ(kInstallInProgress, Run(c.pszSwitches)) << c.pszName;
            EXPECT_TRUE(Logged(kSilentLine)) << c.pszName;
        } else {
            BeginRun(m_strProgram);
            CStartedRun run;
            ASSERT_TRUE(StartInLocale(L"en_US.UTF-8", m_strProgram, c.pszSwitches, run)) << c.pszName;
            std::wstring strCaption;
            std::wstring strText;
            EXPECT_TRUE(ReadAndCloseMessageBox(run, m_dir / L"box.txt", strCaption, strText)) << c.pszName;
            EXPECT_EQ(ReferenceText(L"09\\01", kRunningCaption), strCaption) << c.pszName;
            EXPECT_EQ(ReferenceText(L"09\\01", kRunningText), strText) << c.pszName;
            EXPECT_EQ(kInstallInProgress, WaitForRun(run)) << c.pszName;
            EndRun();
            EXPECT_FALSE(Logged(kSilentLine)) << c.pszName;
        }
        EXPECT_TRUE(Logged(c.pszLockLine)) << c.pszName;
        EXPECT_FALSE(Logged(L"Start: Extract Package")) << c.pszName;
    }
}

// A run with UI that meets another instance shows message 187 with caption 188 in the user's
// language when the package has it, else in the package's default language (else English), or
// from the installed product's language file; it ends with 0 once OK is pressed. The language
// file taken out of the package goes into a folder of its own, and only that goes again: a file
// of the user's in %TEMP%\OstrelInstall, even one under the name the file would have, stays.
TEST_F(Languages, MessageBoxSpeaksTheUsersLanguageOrThePackages)
{
    struct Case
    {
        const char* pszName;
        const wchar_t* pszLocale;
        bool bCleanUpLock;
        const wchar_t* pszSwitches;
        const wchar_t* pszDefaultLanguage;  // nullptr: the package's own (0901); L"": none
        bool bInstalled;                    // an installed product with French only
        const wchar_t* pszExpected;         // the language folder of the texts
    };
    const Case cases[] = {
        {"English", L"en_US.UTF-8", false, L"", nullptr, false, L"09\\01"},
        {"German", L"de_DE.UTF-8", false, L"", nullptr, false, L"07\\01"},
        {"the removal lock, reduced UI, French", L"fr_FR.UTF-8", true, L"/qb", nullptr, false, L"0C\\01"},
        {"Japanese, the package's default French", L"ja_JP.UTF-8", false, L"", L"0C01", false, L"0C\\01"},
        {"Japanese, no default language", L"ja_JP.UTF-8", false, L"", L"", false, L"09\\01"},
        {"German, the installed product's French", L"de_DE.UTF-8", false, L"", nullptr, true, L"0C\\01"},
    };

    // The user's own files where the language file used to be taken out to.
    const std::wstring strUserFolder = TempFolder() + L"\\OstrelInstall";
    const bool bMadeUserFolder = CreateDirectoryW(strUserFolder.c_str(), nullptr) != FALSE;
    const std::wstring strUserFile = strUserFolder + L"\\notes-" + m_strSilo + L".txt";
    const std::wstring strSameName = strUserFolder + L"\\{C4E8A2F0-19B3-4D57-A6E1-0F2B3D4C5E6A}.loc";
    const bool bMadeSameName = !kqtest::FileExists(strSameName);
    ASSERT_TRUE(kqtest::WriteFileBytes(strUserFile, "the user's"));
    if (bMadeSameName) {
        ASSERT_TRUE(kqtest::WriteFileBytes(strSameName, "the user's too"));
    }
    const std::string sameNameBytes = kqtest::ReadFileBytes(strSameName);
    const std::vector<std::wstring> tempBefore = OstrelTempEntries();

    int nCase = 0;
    for (const Case& c : cases) {
        NewPackage(L"Box" + std::to_wstring(++nCase) + L".exe");
        if (c.pszDefaultLanguage && *c.pszDefaultLanguage)
            Set(L"DefaultLanguage", c.pszDefaultLanguage);
        else if (c.pszDefaultLanguage)
            Remove(5);
        std::wstring strInstalled;
        if (c.bInstalled)
            strInstalled = Install({L"0C\\01"}, "040C");
        CFolderSingleInstance lock;
        ASSERT_TRUE(lock.Lock(m_strRoot.c_str(), c.bCleanUpLock ? (m_strSilo + L"_CleanUp").c_str() : m_strSilo.c_str()))
            << c.pszName;

        BeginRun(m_strProgram);
        CStartedRun run;
        ASSERT_TRUE(StartInLocale(c.pszLocale, m_strProgram, c.pszSwitches, run)) << c.pszName;
        std::wstring strCaption;
        std::wstring strText;
        EXPECT_TRUE(ReadAndCloseMessageBox(run, m_dir / L"box.txt", strCaption, strText)) << c.pszName;
        EXPECT_EQ(kInstalled, WaitForRun(run)) << c.pszName;
        EndRun();

        EXPECT_EQ(ReferenceText(c.pszExpected, kRunningCaption), strCaption) << c.pszName;
        EXPECT_EQ(ReferenceText(c.pszExpected, kRunningText), strText) << c.pszName;
        EXPECT_FALSE(strText.empty()) << c.pszName;
        EXPECT_TRUE(Logged(c.bCleanUpLock ? kCleanUpLockLine : kMainLockLine)) << c.pszName;
        EXPECT_FALSE(Logged(kSilentLine)) << c.pszName;
        if (c.bInstalled) {
            // The language folders' names are lower-case hexadecimal to the locator.
            EXPECT_TRUE(Logged(L" : Information : LoadResourceModule(): " + strInstalled + L"\\0c\\01\\SetupShell.loc, 040C"))
                << c.pszName;

            EXPECT_EQ(0u, Count(L"Extracting: ")) << c.pszName;
        } else {
            EXPECT_EQ(0u, Count(L"LoadResourceModule(): ")) << c.pszName;
        }
        // The system's language was tried first and is not in the package.
        EXPECT_EQ(c.pszLocale[0] == L'j' ? 1u : 0u, Count(L" : Information : ExtractResource returned 0x80070002"))
            << c.pszName;
        EXPECT_EQ(tempBefore, OstrelTempEntries()) << c.pszName << ": the taken-out file's folder is gone";
    }

    EXPECT_EQ("the user's", kqtest::ReadFileBytes(strUserFile));
    EXPECT_EQ(sameNameBytes, kqtest::ReadFileBytes(strSameName));
    DeleteFileW(strUserFile.c_str());
    if (bMadeSameName)
        DeleteFileW(strSameName.c_str());
    if (bMadeUserFolder)
        RemoveDirectoryW(strUserFolder.c_str());
}

// The installed product's language file is released once its message box is gone.
TEST(ResourceModule, UnloadTakesTheModuleOutOfTheProcessSlot)
{
    kqtest::CTempDir first;
    kqtest::CTempDir second;
    for (const kqtest::CTempDir* pDir : {&first, &second}) {
        ASSERT_TRUE(CreateDirectoryTree((*pDir / L"09\\01").c_str()));
        ASSERT_TRUE(CopyFileW(ReferenceLanguageFile(L"09\\01").c_str(), (*pDir / L"09\\01\\SetupShell.loc").c_str(), FALSE));
        ASSERT_TRUE(kqtest::WriteFileBytes(*pDir / L"fallback.dat", "0409"));
    }
    HMODULE hFirst = ZIRA::CUtils::LoadResourceModule(first.Path().c_str());
    ASSERT_NE(nullptr, hFirst);
    HMODULE hSecond = ZIRA::CUtils::LoadResourceModule(second.Path().c_str());
    ASSERT_NE(nullptr, hSecond);
    // Not the one published: the slot keeps the later module.
    ZIRA::CUtils::UnloadResourceModule(hFirst);
    EXPECT_EQ(hSecond, ZIRA::CUtils::ResourceModule());
    ZIRA::CUtils::UnloadResourceModule(hSecond);
    EXPECT_EQ(nullptr, ZIRA::CUtils::ResourceModule());
    // Freed: the file can be removed.
    EXPECT_TRUE(DeleteFileW((second / L"09\\01\\SetupShell.loc").c_str()));
}

}  // namespace
