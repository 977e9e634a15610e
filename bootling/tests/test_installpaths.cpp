// The install manager's folders in process: the access-denied repair of a folder create (with
// the access repair's stand-in for the system calls; Wine cannot refuse), the common installer
// folder's registry fallback, the paths of a run, the output manifest, the extraction markers
// and the plain-name check for the product id.
#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <regex>
#include <string>
#include <vector>

#include "BootlingTrace.h"
#include "InstallManager.h"
#include "ZIRA_Utils.h"
#include "ZiraFakeSystem.h"
#include "kqMemoryDebugOutput.h"
#include "kqPathUtils.h"
#include "kqQelKeyValueCollectionImpl.h"
#include "kqRegistryKey.h"
#include "kqTestFiles.h"

namespace {

// The install manager's lines go to memory while a test runs.
class CCapturedTrace
{
public:
    // Points the process trace at this object's memory output. The destructor detaches it before
    // m_memory is destroyed, so later lines do not go to a dead object.
    CCapturedTrace() { GetProcessDebugOutput().SetParent(&m_memory); }
    ~CCapturedTrace() { GetProcessDebugOutput().SetParent(nullptr); }
    kqtest::CMemoryDebugOutput m_memory;
};

// Folder creates refused with access denied until a DACL was written for the unlocking folder
// (every create, when no unlocking folder is named); the shell may be made to have no folders.
class CPathsSystem : public ziratest::CFakeSystemCalls
{
public:
    // Reports failure only for the folder id in m_nMissingShellFolder. Every other id goes to the
    // base ZIRA::CSystemCalls, so the rest of the paths resolve as usual.
    bool GetShellFolder(int nFolder, std::wstring& strPath) override
    {
        if (nFolder == m_nMissingShellFolder)
            return false;
        return ZIRA::CSystemCalls::GetShellFolder(nFolder, strPath);
    }

    // Every call is counted, including refused ones. A set m_dwError wins over the denial rule, so
    // that error comes back before any DACL check. A create is denied while m_bDenyCreates is set,
    // unless some recorded write names m_strUnlockedBy, compared case-insensitively. With an empty
    // m_strUnlockedBy, every create is denied.
    DWORD CreateFolderTree(const wchar_t* pszPath) override
    {
        ++m_nCreates;
        if (m_dwError != ERROR_SUCCESS)
            return m_dwError;
        if (m_bDenyCreates) {
            bool bUnlocked = false;
            for (const ziratest::Write& write : m_writes)
                bUnlocked = bUnlocked || ziratest::Lower(write.strName) == ziratest::Lower(m_strUnlockedBy);
            if (m_strUnlockedBy.empty() || !bUnlocked)
                return ERROR_ACCESS_DENIED;
        }
        return ZIRA::CSystemCalls::CreateFolderTree(pszPath);
    }

    // When true, creates are refused with ERROR_ACCESS_DENIED until the unlocking folder's DACL
    // has been written.
    bool m_bDenyCreates = false;
    std::wstring m_strUnlockedBy;
    // Any value other than ERROR_SUCCESS is returned from every create, before the denial rule is
    // checked.
    DWORD m_dwError = ERROR_SUCCESS;
    // The default of -1 leaves every shell folder available.
    int m_nMissingShellFolder = -1;
    // Counts create attempts, so tests can see whether a failure was retried.
    int m_nCreates = 0;
};

// Builds the context in its constructor, so Context() can be read at once. The using lines make
// the cache and the log-folder setter callable from the tests.
class CPathsManager : public CInstallManager
{
public:
    CPathsManager() { CreateContext(); }
    using CInstallManager::MutableCache;
    using CInstallManager::SetLogFolder;
};

// Reads a string value from the context. Returns "<missing>" when the read fails, so an absent key
// shows up plainly in an assertion message.
std::wstring ContextString(IKeyValueCollection* pContext, DWORD dwKey)
{
    wchar_t szValue[MAX_PATH * 2] = {};
    if (!pContext->GetStringW(dwKey, szValue, sizeof(szValue)))
        return L"<missing>";
    return szValue;
}

// The target a\b\c sits under an existing a\b. Both parents start with a read-only descriptor.
// Create is refused until the named folder's DACL is written. The repair then writes the nearest
// parent first and retries, climbing one level each time the create is still refused.
TEST(InstallPaths, AccessDeniedIsRepairedOneParentAtATime)
{
    kqtest::CTempDir dir;
    const std::wstring strA = dir / L"a";
    const std::wstring strB = strA + L"\\b";
    const std::wstring strTarget = strB + L"\\c";
    ASSERT_TRUE(CreateDirectoryTree(strB.c_str()));

    struct Case
    {
        const char* pszName;
        std::wstring strUnlockedBy;
        HRESULT hr;
        std::vector<std::wstring> repaired;  // folders whose DACL was written, in order
    };
    // With b unlocking, two writes to b are enough. With a unlocking, b is written twice, the
    // create is still refused, and then a is written twice.
    const Case cases[] = {
        {"the parent opens up", strB, S_OK, {strB, strB}},
        {"the grandparent opens up", strA, S_OK, {strB, strB, strA, strA}},
    };
    for (const Case& c : cases) {
        // Each case must create the target anew; the previous case leaves it behind.
        RemoveDirectoryW(strTarget.c_str());
        CPathsSystem fake;
        for (const std::wstring& strFolder : {strA, strB})
            fake.SetDescriptor(strFolder, L"D:P(A;OICI;FR;;;BU)");
        CCapturedTrace trace;
        CPathsManager manager;
        fake.m_bDenyCreates = true;
        fake.m_strUnlockedBy = c.strUnlockedBy;
        EXPECT_EQ(c.hr, manager.EnsureCreateDirectory(strTarget.c_str())) << c.pszName;
        EXPECT_TRUE(kqtest::FileExists(strTarget)) << c.pszName;
        // The repair announces itself once per target, however many parents it climbs.
        EXPECT_EQ(1u, trace.m_memory.Count(L"Information : attempting to fix access denied error: " + strTarget))
            << c.pszName;
        std::vector<std::wstring> repaired;
        for (const std::wstring& strWrite : fake.DaclWrites())
            repaired.push_back(strWrite.substr(0, strWrite.find(L' ')));
        EXPECT_EQ(c.repaired, repaired) << c.pszName;
        // Each folder: full access for Administrators first, then for LocalSystem.
        const std::vector<std::wstring> writes = fake.DaclWrites();
        // Writes come in pairs per folder: Administrators (BA) first, then LocalSystem (SY).
        for (size_t i = 0; i + 1 < writes.size(); i += 2) {
            EXPECT_NE(std::wstring::npos, writes[i].find(L";;;BA)")) << writes[i].c_str();
            EXPECT_NE(std::wstring::npos, writes[i + 1].find(L";;;SY)")) << writes[i + 1].c_str();
        }
    }
}

// Any create failure other than access denied is wrapped as HRESULT_FROM_WIN32. For example,
// ERROR_PATH_NOT_FOUND (3) becomes 0x80070003, and ERROR_ALREADY_EXISTS (183, 0xB7) becomes
// 0x800700B7. No retry and no DACL write follow.
TEST(InstallPaths, OtherCreateFailuresAreReturnedWithoutRepair)
{
    kqtest::CTempDir dir;
    struct Case
    {
        const char* pszName;
        DWORD dwError;
        HRESULT hr;
    };
    const Case cases[] = {
        {"a missing drive", ERROR_PATH_NOT_FOUND, static_cast<HRESULT>(0x80070003)},
        {"a file in the way", ERROR_ALREADY_EXISTS, static_cast<HRESULT>(0x800700B7)},
    };
    for (const Case& c : cases) {
        CPathsSystem fake;
        CCapturedTrace trace;
        CPathsManager manager;
        fake.m_bDenyCreates = true;
        fake.m_dwError = c.dwError;
        EXPECT_EQ(c.hr, manager.EnsureCreateDirectory((dir / L"x").c_str())) << c.pszName;
        // Exactly one attempt: the error is returned without a repair.
        EXPECT_EQ(1, fake.m_nCreates) << c.pszName;
        EXPECT_TRUE(fake.m_writes.empty()) << c.pszName;
        EXPECT_EQ(0u, trace.m_memory.Count(L"attempting to fix access denied error")) << c.pszName;
    }

    // Never let through: the repair climbs to the root and the refusal is the result.
    CPathsSystem fake;
    CCapturedTrace trace;
    CPathsManager manager;
    // No unlocking folder is named here, so every create is denied and the result is
    // E_ACCESSDENIED.
    fake.m_bDenyCreates = true;
    EXPECT_EQ(E_ACCESSDENIED, manager.EnsureCreateDirectory((dir / L"x\\y").c_str()));
    // At least the first try plus two retries up the tree; the exact count depends on the temp
    // folder's depth.
    EXPECT_GT(fake.m_nCreates, 2);
}

TEST(InstallPaths, PathsOfARun)
{
    CCapturedTrace trace;
    CPathsManager manager;
    // InitializePaths fills the cache base, the temp folder, the log root in the context and a
    // named log folder.
    ASSERT_EQ(S_OK, manager.InitializePaths());
    wchar_t szProgramFiles[MAX_PATH] = {};
    wchar_t szCommon[MAX_PATH] = {};
    ASSERT_TRUE(SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES, nullptr, SHGFP_TYPE_CURRENT, szProgramFiles)));
    ASSERT_TRUE(SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, szCommon)));
    const std::wstring strCommon = std::wstring(szCommon) + L"\\OstrelInstaller";
    EXPECT_EQ(std::wstring(szProgramFiles) + L"\\OstrelInstaller", manager.Cache().BaseFolder());
    EXPECT_EQ(strCommon + L"\\QelTemp", manager.TempFolder());
    EXPECT_EQ(strCommon + L"\\Logs", ContextString(manager.Context(), eContextKey_LogRoot));
    const std::wstring strPrefix = strCommon + L"\\Logs\\";
    ASSERT_EQ(0u, manager.LogFolder().find(strPrefix));
    // The log folder's name is a timestamp of the form year-month-day-hour, then "h", minutes "m"
    // and seconds "s", each part two digits apart from the four-digit year.
    EXPECT_TRUE(std::regex_match(manager.LogFolder().substr(strPrefix.size()),
                                 std::wregex(L"20\\d\\d-[01]\\d-[0-3]\\d-[0-2]\\dh[0-5]\\dm[0-5]\\ds")))
        << manager.LogFolder().c_str();
    EXPECT_FALSE(kqtest::FileExists(manager.LogFolder())) << "named, not created";
}

// Without the shell's answer the folder comes from the registry, as the shell keeps it.
TEST(InstallPaths, CommonInstallFolderFallsBackToTheRegistry)
{
    // Reads the 64-bit registry view's Common AppData value, which the fallback is expected to
    // match.
    std::wstring strRegistered;
    {
        CRegistryKey key;
        ASSERT_TRUE(key.Open(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows\\CurrentVersion\\explorer\\Shell Folders",
                             KEY_READ | KEY_WOW64_64KEY));
        ASSERT_TRUE(key.QueryString(L"Common AppData", strRegistered));
    }
    CCapturedTrace trace;
    CPathsSystem system;
    CPathsManager manager;
    // Set after the manager exists, so only GetCommonInstallFolder's shell query is refused.
    system.m_nMissingShellFolder = CSIDL_COMMON_APPDATA;
    std::wstring strFolder;
    ASSERT_TRUE(manager.GetCommonInstallFolder(strFolder));
    EXPECT_EQ(strRegistered + L"\\OstrelInstaller", strFolder);
    // The fallback logs the failed shell query exactly once.
    EXPECT_EQ(1u, trace.m_memory.Count(L"Error : CInstalledApps::GetKQDataDirectory() : SHGetSpecialFolderPath() == FALSE"));

    // Without a Program Files folder there is no base folder, and the run ends.
    system.m_nMissingShellFolder = CSIDL_PROGRAM_FILES;
    EXPECT_EQ(E_UNEXPECTED, manager.InitializePaths());
    EXPECT_EQ(1u, trace.m_memory.Count(L"Error : CInstallManager::InitializePaths(1034) : failed to get program files folder"));
}

// The output manifest opens Install.1.mft in the log folder (Install.2.mft when that is taken)
// and the context keeps the stream; a log folder with % signs is taken literally.
TEST(InstallPaths, OutputManifestIsANumberedFileInTheLogFolder)
{
    kqtest::CTempDir dir;
    struct Case
    {
        const wchar_t* pszFolder;
        bool bFirstTaken;
    };
    // The middle folder name holds printf-style sequences. Finding a file there shows the path is
    // not used as a format string.
    const Case cases[] = {{L"logs", false}, {L"logs %s %d 100%", false}, {L"taken", true}};
    for (const Case& c : cases) {
        CPathsManager manager;
        ASSERT_TRUE(manager.SetLogFolder(dir / c.pszFolder));
        ASSERT_TRUE(CreateDirectoryW(manager.LogFolder().c_str(), nullptr));
        if (c.bFirstTaken) {
            // A file already at Install.1.mft pushes the manifest to the next number.
            ASSERT_TRUE(kqtest::WriteFileBytes(manager.LogFolder() + L"\\Install.1.mft", std::string("earlier")));
        }
        ASSERT_EQ(S_OK, manager.InitializeOutputManifest()) << c.pszFolder;
        const std::wstring strExpected = manager.LogFolder() + (c.bFirstTaken ? L"\\Install.2.mft" : L"\\Install.1.mft");
        EXPECT_TRUE(kqtest::FileExists(strExpected)) << c.pszFolder;
        IObjectBase* pStream = nullptr;
        // The context holds the opened stream. The test releases the reference it got back.
        ASSERT_TRUE(manager.Context()->GetObjectRef(eContextKey_OutputManifest, &pStream)) << c.pszFolder;
        ASSERT_NE(nullptr, pStream);
        pStream->Release();
    }
}

TEST(InstallPaths, MarkersAnswerNeedsExtractionOnce)
{
    kqtest::CTempDir dir;
    struct Case
    {
        const wchar_t* pszMarker;
        bool bNeeds;
    };
    const Case cases[] = {{nullptr, true}, {L"complete.dat", false}, {L"finalzed.dat", false}, {L"extract.dat", true},
                          {L"layout.dat", true}};
    for (const Case& c : cases) {
        CPathsManager manager;
        // Each case gets its own cache folder, so a marker from an earlier case cannot decide a
        // later one.
        const std::wstring strCache = dir / (std::wstring(L"cache-") + (c.pszMarker ? c.pszMarker : L"none"));
        ASSERT_TRUE(manager.MutableCache().SetFolders(dir.Path(), strCache));
        ASSERT_TRUE(CreateDirectoryW(manager.Cache().Folder().c_str(), nullptr));
        if (c.pszMarker) {
            ASSERT_TRUE(kqtest::WriteFileBytes(manager.Cache().Folder() + L"\\" + c.pszMarker, std::string()));
        }
        // No marker, extract.dat or layout.dat means extraction is needed. complete.dat or
        // finalzed.dat means it is not.
        EXPECT_EQ(c.bNeeds, manager.NeedsExtraction()) << (c.pszMarker ? "marker" : "none");
        // The first answer holds for the rest of the run.
        ASSERT_TRUE(kqtest::WriteFileBytes(manager.Cache().Folder() + L"\\complete.dat", std::string()));
        EXPECT_EQ(c.bNeeds, manager.NeedsExtraction());
    }
}

TEST(InstallPaths, ProductIdMustBeOnePlainName)
{
    struct Case
    {
        const wchar_t* pszName;
        bool bPlain;
    };
    // 200 characters is the longest accepted name; 201 is refused.
    const std::wstring strLong(201, L'a');
    const std::wstring strLongest(200, L'a');
    // Reserved device names are refused in any case and with any extension, even after a space, as
    // in "LPT1 .txt". Longer names such as Console, COM10, or LPT0 pass. A trailing dot or space,
    // a path separator, a drive colon, wildcards, quotes, angle brackets, pipes, tabs, null,
    // empty, "." and ".." are all refused.
    const Case cases[] = {
        {L"Vantry", true},
        {L"Vantry Sample 2.0", true},
        {L"con-troller", true},
        {L"Console", true},
        {L"COM10", true},
        {L"LPT0", true},
        {strLongest.c_str(), true},
        {nullptr, false},
        {L"", false},
        {L".", false},
        {L"..", false},
        {L"..\\Escaped", false},
        {L"a/b", false},
        {L"C:", false},
        {L"a*", false},
        {L"a?", false},
        {L"\"a\"", false},
        {L"<a>", false},
        {L"a|b", false},
        {L"tab\there", false},
        {L"trailing.", false},
        {L"trailing ", false},
        {L"CON", false},
        {L"con.txt", false},
        {L"Nul", false},
        {L"AUX.log", false},
        {L"PRN", false},
        {L"COM1", false},
        {L"lpt9.dat", false},
        {L"LPT1 .txt", false},
        {L"CONIN$", false},
        {strLong.c_str(), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.bPlain, ZIRA::CUtils::IsPlainFileName(c.pszName)) << (c.pszName ? c.pszName : L"(null)");
}

}  // namespace
