// The reference install and uninstall, in process, on real 7z archives made by the 7z command
// before the test (make-refinstall-archives.sh) and a signed copy of the program as the cached
// stub: the installed files byte for byte, the Uninstall entry, INSTALLCACHEDIR, the cache
// markers, the engine's switches, rollback on a file in use and on cancel, the uninstall of
// exactly what was installed, a tampered install list, and the settings imported into the
// signed stub.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "BootlingTrace.h"
#include "RefEngineSwitches.h"
#include "RefInstallPaths.h"
#include "RefInstallRecord.h"
#include "ReferenceInstall.h"
#include "ZIRA_FileDataExtender.h"
#include "ZIRA_PackageFormat.h"
#include "kqFileStream.h"
#include "kqIsolation.h"
#include "kqMemoryDebugOutput.h"
#include "kqPathExpansion.h"
#include "kqQelKeyValueCollectionImpl.h"
#include "kqRegistryKey.h"
#include "kqScopedHandle.h"
#include "kqTestFiles.h"
#include "kqTestProcess.h"
#include "kqTestSigning.h"
#include "kqWindowStream.h"

#define EXPECT_FAILED_RESULT(expression) EXPECT_TRUE(FAILED(expression))

namespace {

constexpr HRESULT kSharingViolation = static_cast<HRESULT>(0x80070020);
constexpr HRESULT kCancelled = HRESULT_FROM_WIN32(ERROR_CANCELLED);
constexpr HRESULT kInvalidData = static_cast<HRESULT>(0x8007000D);
const wchar_t kHive[] = L"Software\\Quillane\\Isolation";

// Receives the program's trace lines while a test runs.
class CCapturedTrace : public kqtest::CMemoryDebugOutput
{
public:
    CCapturedTrace() { GetProcessDebugOutput().SetParent(this); }
    ~CCapturedTrace() override { GetProcessDebugOutput().SetParent(nullptr); }
};

std::wstring DataFolder()
{
    return kqtest::ExeFolder() + L"testdata\\refinstall\\";
}

std::wstring SignedStub()
{
    return kqtest::SignedCopiesFolder(L"zira_signed") + L"Bootling.exe";
}

// The archive inside a larger file, as a package holds it: a window on the file.
CSmartPtr<IByteStream> PackageWindow(const std::wstring& strPackage, const std::string& archive)
{
    std::string package(4099, 'J');
    package += archive;
    package += std::string(777, 'K');
    CSmartPtr<IByteStream> spWindow;
    if (!kqtest::WriteFileBytes(strPackage, package))
        return spWindow;
    CSmartPtr<IByteStream> spFile;
    CFileStreamImpl* pFile = CreateFileStreamImpl();
    if (!pFile)
        return spWindow;
    spFile.Attach(pFile);
    if (!pFile->GetFile().Open(strPackage.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0))
        return spWindow;
    spWindow.Attach(CWindowStream::CreateOnStream(spFile.Get(), 4099, archive.size()));
    return spWindow;
}

// One product install's world: its own temp folder (cache, install folder below a folder with
// blanks, package file), its own product id, isolation id and registry keys, all removed at
// the end.
class CProductWorld
{
public:
    explicit CProductWorld(const wchar_t* pszArchive = L"product.7z")
        : m_strProductId(L"RefTest-" + kqtest::NewGuidString().substr(1, 8)),
          m_strSiloId(kqtest::NewGuidString()),
          m_siloTree(std::wstring(kHive) + L"\\" + m_strSiloId)
    {
        m_strCache = m_temp / L"cache";
        m_strInstallFolder = m_temp / L"Program Files x\\Product Folder";
        CreateDirectoryW(m_strCache.c_str(), nullptr);
        m_bStubCopied = CopyFileW(SignedStub().c_str(), (m_strCache + L"\\CacheStub.exe").c_str(), FALSE) != FALSE;
        m_spSettings = NewKeyValueCollection();
        m_spSettings->SetStringW(ZIRA::eSettingKey_ProductId, m_strProductId.c_str());
        m_spSettings->SetStringW(ZIRA::eSettingKey_ProductName, L"Reference Product");
        m_spSettings->SetStringW(ZIRA::eSettingKey_Manufacturer, L"Reference Maker");
        m_spSettings->SetDWord(ZIRA::eSettingKey_VersionMajor, 2);
        m_spSettings->SetDWord(ZIRA::eSettingKey_VersionMinor, 0);
        m_spSettings->SetDWord(ZIRA::eSettingKey_VersionBuild, 15);
        m_spSettings->SetDWord(ZIRA::eSettingKey_VersionRevision, 87);
        m_spSettings->SetStringW(ZIRA::eSettingKey_IsolationId, m_strSiloId.c_str());
        m_spSettings->SetStringW(ZIRA::eSettingKey_IsolationRegistryHive, kHive);
        SetCommandLine(L"\"C:\\pkg\\Package.exe\" /qn INSTALLDIR=\"" + m_strInstallFolder + L"\"");
        m_spArchive = PackageWindow(m_temp / L"package.bin", kqtest::ReadFileBytes(DataFolder() + pszArchive));
    }
    ~CProductWorld()
    {
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, UninstallKey().c_str(), KEY_WOW64_32KEY, 0);
        m_spArchive = nullptr;
    }

    void SetCommandLine(const std::wstring& strLine)
    {
        m_spSettings->SetStringW(ZIRA::eSettingKey_CurrentCommandLine, strLine.c_str());
    }

    SInstallRequest Request(IInstallProgress* pProgress = nullptr) const
    {
        SInstallRequest request;
        request.pProductArchive = m_spArchive.Get();
        request.pSettings = m_spSettings.Get();
        request.strCacheFolder = m_strCache;
        request.strCachedStub = m_strCache + L"\\CacheStub.exe";
        request.pProgress = pProgress;
        return request;
    }
    HRESULT Install(IInstallProgress* pProgress = nullptr)
    {
        return CReferenceInstall().Install(Request(pProgress));
    }
    HRESULT Uninstall() { return CReferenceInstall().Uninstall(m_strCache, m_spSettings.Get()); }

    std::wstring UninstallKey() const
    {
        return std::wstring(CReferenceInstall::kUninstallRoot) + L"\\" + m_strProductId;
    }
    bool UninstallKeyExists() const
    {
        CRegistryKey key;
        return key.Open(HKEY_LOCAL_MACHINE, UninstallKey().c_str(), KEY_READ | KEY_WOW64_32KEY);
    }
    std::wstring UninstallValue(const wchar_t* pszName) const
    {
        CRegistryKey key;
        std::wstring strValue;
        if (!key.Open(HKEY_LOCAL_MACHINE, UninstallKey().c_str(), KEY_READ | KEY_WOW64_32KEY) ||
            !key.QueryString(pszName, strValue))
            return L"<missing>";
        return strValue;
    }
    // "%INSTALLCACHEDIR%\name" as the path expansion of this silo sees it.
    std::wstring ExpandInCache(const std::wstring& strName) const
    {
        CIsolation isolation(kqtest::ExeFolder() + L"none.exe");
        std::wstring strOutput;
        if (!isolation.SetSiloID(m_strSiloId.c_str()) || !isolation.SetSiloRegistryRoot(kHive) ||
            !ExpandPath(isolation, (L"%INSTALLCACHEDIR%\\" + strName).c_str(), strOutput))
            return L"<not expanded>";
        return strOutput;
    }
    bool CacheHas(const wchar_t* pszName) const { return kqtest::FileExists(m_strCache + L"\\" + pszName); }

    kqtest::CTempDir m_temp;
    std::wstring m_strProductId;
    std::wstring m_strSiloId;
    kqtest::CScopedRegistryTree m_siloTree;
    std::wstring m_strCache;
    std::wstring m_strInstallFolder;
    bool m_bStubCopied = false;
    CSmartPtr<IKeyValueCollection> m_spSettings;
    CSmartPtr<IByteStream> m_spArchive;
};

// Every file below the folder and its bytes.
std::vector<std::pair<std::wstring, std::string>> Contents(const std::wstring& strFolder)
{
    std::vector<std::pair<std::wstring, std::string>> contents;
    for (const std::wstring& strFile : kqtest::ListFiles(strFolder, true))
        contents.emplace_back(strFile, strFile.back() == L'\\' ? std::string() : kqtest::ReadFileBytes(strFolder + L"\\" + strFile));
    return contents;
}

TEST(ReferenceInstall, InstallsByteForByteRegistersAndUninstallsExactlyWhatItInstalled)
{
    CCapturedTrace trace;
    CProductWorld world;
    ASSERT_TRUE(world.m_bStubCopied);
    ASSERT_TRUE(world.m_spArchive);
    ASSERT_EQ(S_OK, world.Install());

    // The files, folders (also the empty one) and bytes of the archive's tree.
    EXPECT_EQ(Contents(DataFolder() + L"product"), Contents(world.m_strInstallFolder));
    const DWORD dwReadOnly = GetFileAttributesW((world.m_strInstallFolder + L"\\ro.txt").c_str());
    ASSERT_NE(INVALID_FILE_ATTRIBUTES, dwReadOnly);
    EXPECT_TRUE(dwReadOnly & FILE_ATTRIBUTE_READONLY);

    // The Uninstall entry.
    const std::wstring strStub = L"\"" + world.m_strCache + L"\\CacheStub.exe\"";
    EXPECT_EQ(L"Reference Product", world.UninstallValue(L"DisplayName"));
    EXPECT_EQ(L"2.0.15.87", world.UninstallValue(L"DisplayVersion"));
    EXPECT_EQ(L"Reference Maker", world.UninstallValue(L"Publisher"));
    EXPECT_EQ(world.m_strInstallFolder, world.UninstallValue(L"InstallLocation"));
    EXPECT_EQ(strStub + L" /uninstall", world.UninstallValue(L"UninstallString"));
    EXPECT_EQ(strStub + L" /uninstall /qn", world.UninstallValue(L"QuietUninstallString"));

    // The cache is found through the silo's path expansion; it is marked complete and lists
    // what was installed.
    EXPECT_EQ(world.m_strCache + L"\\CacheStub.exe", world.ExpandInCache(L"CacheStub.exe"));
    EXPECT_TRUE(world.CacheHas(L"complete.dat"));
    EXPECT_FALSE(world.CacheHas(L"finalzed.dat"));
    CInstallRecord record;
    ASSERT_EQ(S_OK, record.Read(world.m_strCache + L"\\RefInstall.lst"));
    EXPECT_EQ(world.m_strInstallFolder, record.m_strRoot);
    EXPECT_EQ(4u, record.m_setFiles.size());

    // The cached program now carries the settings and still verifies.
    {
        ZIRA::CFileDataExtender stub;
        ASSERT_TRUE(stub.Initialize((world.m_strCache + L"\\CacheStub.exe").c_str(), false));
        std::wstring strProductId;
        EXPECT_TRUE(stub.GetData(ZIRA::eSettingKey_ProductId, strProductId));
        EXPECT_EQ(world.m_strProductId, strProductId);
    }
    EXPECT_EQ(0, kqtest::VerifyFileSignature(world.m_strCache + L"\\CacheStub.exe"));

    // A file and a folder the user added stay; everything the install wrote goes.
    const std::wstring strUserFolder = world.m_strInstallFolder + L"\\sub\\mine";
    ASSERT_TRUE(CreateDirectoryW(strUserFolder.c_str(), nullptr));
    ASSERT_TRUE(kqtest::WriteFileBytes(strUserFolder + L"\\notes.txt", "my notes"));
    ASSERT_TRUE(kqtest::WriteFileBytes(world.m_strInstallFolder + L"\\user.txt", "mine"));
    ASSERT_EQ(S_OK, world.Uninstall());
    EXPECT_EQ((std::vector<std::wstring>{L"sub\\", L"sub\\mine\\", L"sub\\mine\\notes.txt", L"user.txt"}),
              kqtest::ListFiles(world.m_strInstallFolder, true));
    EXPECT_FALSE(world.UninstallKeyExists());
    EXPECT_EQ(L"<not expanded>", world.ExpandInCache(L"CacheStub.exe"));
    EXPECT_FALSE(world.CacheHas(L"RefInstall.lst"));

    // Without the user's files nothing is left at all, the install folder included.
    CProductWorld clean;
    ASSERT_TRUE(clean.m_bStubCopied);
    ASSERT_EQ(S_OK, clean.Install());
    ASSERT_EQ(S_OK, clean.Uninstall());
    EXPECT_FALSE(kqtest::FileExists(clean.m_strInstallFolder));
}

TEST(ReferenceInstall, StubThatCarriesSettingsIsLeftAlone)
{
    CProductWorld world;
    ASSERT_TRUE(world.m_bStubCopied);
    const std::wstring strStub = world.m_strCache + L"\\CacheStub.exe";
    {
        ZIRA::CFileDataExtender stub;
        ASSERT_TRUE(stub.Initialize(strStub.c_str(), true));
        ASSERT_TRUE(stub.SetData(ZIRA::eSettingKey_ProductId, L"AlreadyThere"));
        ASSERT_TRUE(stub.Save());
    }
    const std::string before = kqtest::ReadFileBytes(strStub);
    ASSERT_EQ(S_OK, world.Install());
    EXPECT_EQ(before, kqtest::ReadFileBytes(strStub));
    ASSERT_EQ(S_OK, world.Uninstall());
}

// The markers a run leaves, by what the cache held before and whether the package has two
// phases. The configuration phase installs nothing.
TEST(ReferenceInstall, MarksTheCacheByPhase)
{
    struct SCase
    {
        bool bTwoPhase;
        bool bCompleteBefore;
        bool bFinalizedBefore;
        bool bInstalls;
        bool bCompleteAfter;
        bool bFinalizedAfter;
    };
    const SCase cases[] = {
        {false, false, false, true, true, false},
        {true, false, false, true, true, false},   // first phase of a two-phase package
        {true, true, false, false, true, true},    // its configuration phase
        {true, true, true, true, true, true},      // done: a repeated install repairs
        {false, true, false, true, true, false},   // one phase, done: repairs
    };
    for (const SCase& test : cases)
    {
        SCOPED_TRACE(testing::Message() << test.bTwoPhase << test.bCompleteBefore << test.bFinalizedBefore);
        CProductWorld world;
        ASSERT_TRUE(world.m_bStubCopied);
        world.m_spSettings->SetBool(ZIRA::eSettingKey_TwoPhase, test.bTwoPhase);
        if (test.bCompleteBefore) {
            ASSERT_TRUE(kqtest::WriteFileBytes(world.m_strCache + L"\\complete.dat", ""));
        }
        if (test.bFinalizedBefore) {
            ASSERT_TRUE(kqtest::WriteFileBytes(world.m_strCache + L"\\finalzed.dat", ""));
        }
        ASSERT_EQ(S_OK, world.Install());
        EXPECT_EQ(test.bInstalls, kqtest::FileExists(world.m_strInstallFolder + L"\\readme.txt"));
        EXPECT_EQ(test.bCompleteAfter, world.CacheHas(L"complete.dat"));
        EXPECT_EQ(test.bFinalizedAfter, world.CacheHas(L"finalzed.dat"));
        EXPECT_EQ(test.bInstalls, world.UninstallKeyExists());
        if (test.bInstalls) {
            EXPECT_EQ(S_OK, world.Uninstall());
        }
    }
}

TEST(ReferenceInstall, ReadsItsSwitchesFromTheRecordedCommandLine)
{
    struct SCase
    {
        const wchar_t* pszLine;
        HRESULT hr;
        bool bUninstall;
        const wchar_t* pszInstallDir;  // "" when none
    };
    const SCase cases[] = {
        {L"\"C:\\pkg\\Package.exe\" /qn", S_OK, false, L""},
        {L"\"C:\\pkg\\Package.exe\" /qn INSTALLDIR=C:\\Apps\\X", S_OK, false, L"C:\\Apps\\X"},
        {L"Package.exe INSTALLDIR=\"C:\\My Apps\\X Y\" /qb", S_OK, false, L"C:\\My Apps\\X Y"},
        {L"Package.exe \"INSTALLDIR=C:\\My Apps\\X\"", S_OK, false, L"C:\\My Apps\\X"},
        {L"Package.exe installdir=D:\\apps\\", S_OK, false, L"D:\\apps"},
        {L"Package.exe INSTALLDIR=C:\\A INSTALLDIR=C:\\B", S_OK, false, L"C:\\B"},
        {L"\"C:\\cache\\CacheStub.exe\" /uninstall /qn", S_OK, true, L""},
        {L"CacheStub.exe -UNINSTALL", S_OK, true, L""},
        // The program's own name is no switch.
        {L"/uninstall /qn", S_OK, false, L""},
        {L"Package.exe /uninstaller", S_OK, false, L""},
        {L"", S_OK, false, L""},
        // Refused: relative, drive-relative, UNC, device, a root, climbing, empty, streams.
        {L"Package.exe INSTALLDIR=apps\\x", kRefInstall_BadPath, false, L""},
        {L"Package.exe INSTALLDIR=C:apps", kRefInstall_BadPath, false, L""},
        {L"Package.exe INSTALLDIR=\\\\server\\share\\x", kRefInstall_BadPath, false, L""},
        {L"Package.exe INSTALLDIR=\\\\?\\C:\\x", kRefInstall_BadPath, false, L""},
        {L"Package.exe INSTALLDIR=C:\\", kRefInstall_BadPath, false, L""},
        {L"Package.exe INSTALLDIR=C:\\Apps\\..\\Windows", kRefInstall_BadPath, false, L""},
        {L"Package.exe INSTALLDIR=", kRefInstall_BadPath, false, L""},
        {L"Package.exe INSTALLDIR=C:\\Apps\\x:stream", kRefInstall_BadPath, false, L""},
        {L"Package.exe INSTALLDIR=C:\\Apps\\CON", kRefInstall_BadPath, false, L""},
        {L"Package.exe INSTALLDIR=C:/Apps/x", kRefInstall_BadPath, false, L""},
    };
    for (const SCase& test : cases)
    {
        SCOPED_TRACE(testing::Message() << std::string(test.pszLine, test.pszLine + wcslen(test.pszLine)));
        CEngineSwitches switches;
        EXPECT_EQ(test.hr, switches.Parse(test.pszLine));
        if (SUCCEEDED(test.hr))
        {
            EXPECT_EQ(test.bUninstall, switches.IsUninstall());
            EXPECT_EQ(std::wstring(test.pszInstallDir), switches.GetInstallDir());
        }
    }
}

// Without INSTALLDIR the product goes below the Program Files folder this 32-bit process sees
// ("Program Files (x86)" on 64-bit Windows), in a folder named by the product id.
TEST(ReferenceInstall, DefaultInstallFolderIsTheProcessProgramFilesAndTheProductId)
{
    CSmartPtr<IKeyValueCollection> spSettings = NewKeyValueCollection();
    spSettings->SetStringW(ZIRA::eSettingKey_ProductId, L"RefProduct");
    spSettings->SetStringW(ZIRA::eSettingKey_CurrentCommandLine, L"\"C:\\pkg\\Package.exe\" /qn");
    wchar_t szProgramFiles[MAX_PATH] = {};
    ASSERT_GT(ExpandEnvironmentStringsW(L"%ProgramFiles%", szProgramFiles, MAX_PATH), 0u);
    std::wstring strFolder;
    ASSERT_EQ(S_OK, CReferenceInstall::GetInstallFolder(spSettings.Get(), strFolder));
    EXPECT_EQ(std::wstring(szProgramFiles) + L"\\RefProduct", strFolder);

    // A product id that is no plain folder name is refused.
    for (const wchar_t* pszId : {L"..", L"a\\b", L"C:x", L"NUL", L""})
    {
        spSettings->SetStringW(ZIRA::eSettingKey_ProductId, pszId);
        EXPECT_EQ(kRefInstall_BadPath, CReferenceInstall::GetInstallFolder(spSettings.Get(), strFolder));
    }
}

// An install folder that is no full local path, or that would put the product over the system
// or over the package's own cache, fails before anything is written.
TEST(ReferenceInstall, BadInstallDirFailsBeforeAnythingIsWritten)
{
    wchar_t szWindows[MAX_PATH] = {};
    ASSERT_GT(GetWindowsDirectoryW(szWindows, MAX_PATH), 0u);
    CProductWorld world;
    const std::wstring folders[] = {
        L"..\\..\\Windows",
        szWindows,
        std::wstring(szWindows) + L"\\System32",
        world.m_strCache,
        world.m_strCache + L"\\Product",
        world.m_temp.Path(),
    };
    for (const std::wstring& strFolder : folders)
    {
        SCOPED_TRACE(testing::Message() << std::string(strFolder.begin(), strFolder.end()));
        world.SetCommandLine(L"Package.exe INSTALLDIR=\"" + strFolder + L"\"");
        EXPECT_EQ(kRefInstall_BadPath, world.Install());
        EXPECT_FALSE(world.UninstallKeyExists());
        EXPECT_FALSE(world.CacheHas(L"complete.dat"));
        EXPECT_FALSE(world.CacheHas(L"RefInstall.lst"));
    }
    EXPECT_EQ((std::vector<std::wstring>{L"cache\\", L"cache\\CacheStub.exe", L"package.bin"}),
              kqtest::ListFiles(world.m_temp.Path(), true));
}

// A file of the 200 is held open by someone else: the install fails with the sharing violation
// and leaves nothing of its own; the held file keeps its content.
TEST(ReferenceInstall, FileInUseRollsBackEverything)
{
    CProductWorld world(L"many.7z");
    ASSERT_TRUE(world.m_bStubCopied);
    const std::wstring strHeld = world.m_strInstallFolder + L"\\d2\\f25.txt";
    ASSERT_TRUE(CreateDirectoryW((world.m_temp / L"Program Files x").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(world.m_strInstallFolder.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((world.m_strInstallFolder + L"\\d2").c_str(), nullptr));
    ASSERT_TRUE(kqtest::WriteFileBytes(strHeld, "in use"));
    {
        CScopedHandle held(CreateFileW(strHeld.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(held.IsHandle());
        EXPECT_EQ(kSharingViolation, world.Install());
    }
    EXPECT_EQ((std::vector<std::wstring>{L"d2\\", L"d2\\f25.txt"}), kqtest::ListFiles(world.m_strInstallFolder, true));
    EXPECT_EQ("in use", kqtest::ReadFileBytes(strHeld));
    EXPECT_FALSE(world.UninstallKeyExists());
    EXPECT_EQ(L"<not expanded>", world.ExpandInCache(L"x"));
    EXPECT_FALSE(world.CacheHas(L"complete.dat"));
    EXPECT_FALSE(world.CacheHas(L"RefInstall.lst"));

    // Once the file is free the install goes through and overwrites it; the uninstall then
    // removes it as the product's.
    ASSERT_EQ(S_OK, world.Install());
    EXPECT_EQ(Contents(DataFolder() + L"many"), Contents(world.m_strInstallFolder));
    ASSERT_EQ(S_OK, world.Uninstall());
    EXPECT_EQ((std::vector<std::wstring>{L"d2\\"}), kqtest::ListFiles(world.m_strInstallFolder, true));
}

// The last steps fail (the cached program is no program): the registry entries, the list and
// the files written before are all taken back, and the isolation's keys above the map too.
TEST(ReferenceInstall, FailureAfterRegisteringTakesTheRegistryBack)
{
    CProductWorld world;
    ASSERT_TRUE(kqtest::WriteFileBytes(world.m_strCache + L"\\CacheStub.exe", "not a program"));
    EXPECT_FAILED_RESULT(world.Install());
    EXPECT_FALSE(world.UninstallKeyExists());
    CRegistryKey orvane;
    EXPECT_FALSE(orvane.Open(HKEY_LOCAL_MACHINE, (world.m_siloTree.Path() + L"\\Orvane").c_str(),
                             KEY_READ | kqtest::MachineView()));
    EXPECT_FALSE(kqtest::FileExists(world.m_strInstallFolder));
    EXPECT_FALSE(world.CacheHas(L"RefInstall.lst"));
    EXPECT_FALSE(world.CacheHas(L"complete.dat"));
}

// A second install of the same cache repairs: a changed file gets its bytes back, no backup is
// left behind, and the uninstall still removes everything, the install folder the first run
// created included.
TEST(ReferenceInstall, RepeatedInstallRepairsAndKeepsWhatTheFirstRecorded)
{
    CProductWorld world;
    ASSERT_TRUE(world.m_bStubCopied);
    ASSERT_EQ(S_OK, world.Install());
    const std::wstring strReadme = world.m_strInstallFolder + L"\\readme.txt";
    ASSERT_TRUE(kqtest::WriteFileBytes(strReadme, "damaged"));
    ASSERT_EQ(S_OK, world.Install());
    EXPECT_EQ(Contents(DataFolder() + L"product"), Contents(world.m_strInstallFolder));
    ASSERT_EQ(S_OK, world.Uninstall());
    EXPECT_FALSE(kqtest::FileExists(world.m_strInstallFolder));
}

// A file in use cannot be removed: the uninstall removes all the others, fails with the sharing
// violation and keeps that file listed and the product registered; a later uninstall finishes.
TEST(ReferenceInstall, UninstallOfAFileInUseFailsAndCanBeRepeated)
{
    CProductWorld world(L"many.7z");
    ASSERT_TRUE(world.m_bStubCopied);
    ASSERT_EQ(S_OK, world.Install());
    const std::wstring strHeld = world.m_strInstallFolder + L"\\d1\\f07.txt";
    {
        CScopedHandle held(CreateFileW(strHeld.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(held.IsHandle());
        EXPECT_EQ(kSharingViolation, world.Uninstall());
    }
    EXPECT_EQ((std::vector<std::wstring>{L"d1\\f07.txt"}), kqtest::ListFiles(world.m_strInstallFolder));
    EXPECT_TRUE(world.UninstallKeyExists());
    CInstallRecord record;
    ASSERT_EQ(S_OK, record.Read(world.m_strCache + L"\\RefInstall.lst"));
    EXPECT_EQ((CInstallRecord::CPathSet{L"d1\\f07.txt"}), record.m_setFiles);

    ASSERT_EQ(S_OK, world.Uninstall());
    EXPECT_FALSE(kqtest::FileExists(world.m_strInstallFolder));
    EXPECT_FALSE(world.UninstallKeyExists());
}

// Another version of the product registered itself and its cache since: the uninstall of this
// cache leaves those entries to it.
TEST(ReferenceInstall, UninstallLeavesEntriesThatNameAnotherCache)
{
    CProductWorld world;
    ASSERT_TRUE(world.m_bStubCopied);
    ASSERT_EQ(S_OK, world.Install());
    const std::wstring strOther = L"\"C:\\Other Cache\\CacheStub.exe\" /uninstall";
    {
        CRegistryKey key;
        ASSERT_TRUE(key.Open(HKEY_LOCAL_MACHINE, world.UninstallKey().c_str(), KEY_SET_VALUE | KEY_WOW64_32KEY));
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key.Handle(), L"UninstallString", 0, REG_SZ,
                                                reinterpret_cast<const BYTE*>(strOther.c_str()),
                                                static_cast<DWORD>((strOther.size() + 1) * sizeof(wchar_t))));
    }
    ASSERT_TRUE(world.m_siloTree.SetString(L"Orvane\\PathExpansionMap", L"INSTALLCACHEDIR", L"C:\\Other Cache"));
    ASSERT_EQ(S_OK, world.Uninstall());
    EXPECT_FALSE(kqtest::FileExists(world.m_strInstallFolder));
    EXPECT_EQ(strOther, world.UninstallValue(L"UninstallString"));
    EXPECT_EQ(L"C:\\Other Cache\\x", world.ExpandInCache(L"x"));
}

// Cancels once the install is past the given share of its bytes.
class CCancelAt final : public IInstallProgress
{
public:
    explicit CCancelAt(double dShare) : m_dShare(dShare) {}
    HRESULT OnInstallProgress(ULONGLONG ullCompleted, ULONGLONG ullTotal) override
    {
        ++m_nCalls;
        m_ullTotal = ullTotal;
        m_ullLast = ullCompleted;
        return ullTotal && static_cast<double>(ullCompleted) >= m_dShare * static_cast<double>(ullTotal) ? kCancelled
                                                                                                       : S_OK;
    }
    double m_dShare;
    int m_nCalls = 0;
    ULONGLONG m_ullTotal = 0;
    ULONGLONG m_ullLast = 0;
};

// Cancel part way: the files written so far go, a file that was there before comes back as it
// was, and the registry and the cache hold nothing of the run.
TEST(ReferenceInstall, CancelRollsBackAndRestoresOverwrittenFiles)
{
    CProductWorld world(L"many.7z");
    ASSERT_TRUE(world.m_bStubCopied);
    ASSERT_TRUE(CreateDirectoryW((world.m_temp / L"Program Files x").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(world.m_strInstallFolder.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((world.m_strInstallFolder + L"\\d0").c_str(), nullptr));
    ASSERT_TRUE(kqtest::WriteFileBytes(world.m_strInstallFolder + L"\\d0\\f00.txt", "older"));

    CCancelAt cancel(0.5);
    EXPECT_EQ(kCancelled, world.Install(&cancel));
    EXPECT_GT(cancel.m_nCalls, 50);
    EXPECT_GT(cancel.m_ullTotal, 0u);
    EXPECT_EQ((std::vector<std::wstring>{L"d0\\", L"d0\\f00.txt"}), kqtest::ListFiles(world.m_strInstallFolder, true));
    EXPECT_EQ("older", kqtest::ReadFileBytes(world.m_strInstallFolder + L"\\d0\\f00.txt"));
    EXPECT_FALSE(world.UninstallKeyExists());
    EXPECT_FALSE(world.CacheHas(L"complete.dat"));
    EXPECT_FALSE(world.CacheHas(L"RefInstall.lst"));

    // A progress callback that lets it run sees the whole size.
    CCancelAt never(2.0);
    ASSERT_EQ(S_OK, world.Install(&never));
    EXPECT_GT(never.m_nCalls, 0);
    EXPECT_EQ(never.m_ullTotal, never.m_ullLast);
    ASSERT_EQ(S_OK, world.Uninstall());
}

// A list changed after the install that names anything outside the install folder is refused
// whole: nothing is deleted, neither the outside file nor the product's own.
TEST(ReferenceInstall, TamperedListIsRefusedWithoutDeleting)
{
    const wchar_t* lines[] = {
        L"File=..\\outside.txt",
        L"File=..\\..\\Program Files x\\outside.txt",
        L"File=sub\\..\\..\\outside.txt",
        L"File=C:\\outside.txt",
        L"File=\\outside.txt",
        L"File=sub/../../outside.txt",
        L"Folder=..",
        L"Root=C:\\Windows",
        L"Unknown=readme.txt",
    };
    for (const wchar_t* pszLine : lines)
    {
        SCOPED_TRACE(testing::Message() << std::string(pszLine, pszLine + wcslen(pszLine)));
        CProductWorld world;
        ASSERT_TRUE(world.m_bStubCopied);
        ASSERT_EQ(S_OK, world.Install());
        const std::wstring strOutside = world.m_temp / L"Program Files x\\outside.txt";
        ASSERT_TRUE(kqtest::WriteFileBytes(strOutside, "not the product's"));
        const std::wstring strList = world.m_strCache + L"\\RefInstall.lst";
        std::string list = kqtest::ReadFileBytes(strList);
        const std::wstring strLine = std::wstring(pszLine) + L"\r\n";
        list.append(reinterpret_cast<const char*>(strLine.data()), strLine.size() * sizeof(wchar_t));
        ASSERT_TRUE(kqtest::WriteFileBytes(strList, list));

        EXPECT_EQ(kInvalidData, world.Uninstall());
        EXPECT_TRUE(kqtest::FileExists(strOutside));
        EXPECT_TRUE(kqtest::FileExists(world.m_strInstallFolder + L"\\readme.txt"));
        EXPECT_TRUE(world.UninstallKeyExists());
        kqtest::RemoveTree(world.m_strInstallFolder);
    }
}

// The product folder's "sub" is a link to a folder outside it (made by the fixture). The
// install writes nothing through it, and an install list naming a file through it does not
// make the uninstall delete the file it leads to.
TEST(ReferenceInstall, NeverWritesOrDeletesThroughALink)
{
    const std::wstring strLinkWorld = DataFolder() + L"linkworld";
    const std::wstring strProduct = strLinkWorld + L"\\product";
    const std::wstring strVictim = strLinkWorld + L"\\outside\\big.txt";
    const std::string victim = kqtest::ReadFileBytes(strVictim);
    ASSERT_FALSE(victim.empty());
    const DWORD dwLink = GetFileAttributesW((strProduct + L"\\sub").c_str());
    ASSERT_NE(INVALID_FILE_ATTRIBUTES, dwLink);
    ASSERT_TRUE(dwLink & FILE_ATTRIBUTE_REPARSE_POINT);

    CProductWorld world;
    ASSERT_TRUE(world.m_bStubCopied);
    world.SetCommandLine(L"Package.exe INSTALLDIR=\"" + strProduct + L"\"");
    EXPECT_EQ(kRefInstall_LinkRefused, world.Install());
    EXPECT_EQ(victim, kqtest::ReadFileBytes(strVictim));
    EXPECT_EQ((std::vector<std::wstring>{L"big.txt"}), kqtest::ListFiles(strLinkWorld + L"\\outside"));
    EXPECT_FALSE(kqtest::FileExists(strProduct + L"\\readme.txt"));
    EXPECT_FALSE(world.UninstallKeyExists());

    CInstallRecord record;
    record.m_strRoot = strProduct;
    record.m_setFiles.insert(L"sub\\big.txt");
    record.m_setFolders.insert(L"sub");
    ASSERT_EQ(S_OK, record.Write(world.m_strCache + L"\\RefInstall.lst"));
    EXPECT_EQ(kRefInstall_LinkRefused, world.Uninstall());
    EXPECT_EQ(victim, kqtest::ReadFileBytes(strVictim));
    EXPECT_TRUE(GetFileAttributesW((strProduct + L"\\sub").c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace
