// What bootpack refuses and how it says so: archives that do not decode (a text file posing as
// one, a 7z with a bad CRC) are named and nothing is left behind; a truncated package is called
// truncated; a package given as the stub is called a package; unknown and missing settings are
// listed together; result codes come with their meanings; edits confirm in one line; extract
// never writes into a folder that is already there.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bpTestRun.h"
#include "kqTestFiles.h"
#include "kqTestProcess.h"
#include "kqTestSigning.h"

using bptest::DataFile;
using bptest::InspectJson;
using bptest::RunBootpack;
using OJson = nlohmann::ordered_json;

namespace {

const char kGoodSettings[] = R"({"ProductId": "Test", "IsolationId": "{11111111-2222-3333-4444-555555555555}",
    "IsolationRegistryHive": "Software\\Ostrel\\Test"})";

std::wstring SignedStub()
{
    return kqtest::SignedCopiesFolder(L"bootpack_stub") + L"Bootling.exe";
}

// The names in a folder, sorted.
std::vector<std::wstring> FolderNames(const std::wstring& strFolder)
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data = {};
    HANDLE hFind = FindFirstFileW((strFolder + L"\\*").c_str(), &data);
    if (hFind == INVALID_HANDLE_VALUE)
        return names;
    do {
        if (wcscmp(data.cFileName, L".") != 0 && wcscmp(data.cFileName, L"..") != 0)
            names.push_back(data.cFileName);
    } while (FindNextFileW(hFind, &data));
    FindClose(hFind);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::wstring> BuildArgs(const std::wstring& strSettings, const std::wstring& strProduct,
                                    const std::wstring& strOutput)
{
    return {L"build", L"--stub", SignedStub(), L"--settings", strSettings, L"--ui", DataFile(L"TestUI.7z"),
            L"--product", strProduct, L"--install", DataFile(L"TestInstall.7z"), L"-o", strOutput};
}

// A sound package with the good settings, built into the folder.
std::wstring BuildGoodPackage(const kqtest::CTempDir& temp)
{
    const std::wstring strSettings = temp / L"good.json";
    EXPECT_TRUE(kqtest::WriteFileBytes(strSettings, std::string(kGoodSettings)));
    const std::wstring strPackage = temp / L"Good.exe";
    const bptest::RunResult run = RunBootpack(BuildArgs(strSettings, DataFile(L"TestProduct.7z"), strPackage));
    EXPECT_EQ(0u, run.dwExitCode) << run.strErr;
    return strPackage;
}

}  // namespace

// Every archive is test-decoded before it goes in; one that does not decode is named with the
// adapter's result in words, and neither the package nor a temporary file is left behind.
TEST(BootpackContent, BuildRefusesArchivesThatDoNotDecode)
{
    const struct
    {
        const wchar_t* pszArchive;
        const char* pszExpected;
    } cases[] = {
        {L"NotAnArchive.7z", "NotAnArchive.7z (product): not a sound 7z archive: 0x80047C73 (not a 7z archive)"},
        {L"Corrupt.7z", "Corrupt.7z (product): not a sound 7z archive: 0x80047C70 (CRC error)"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(item.pszArchive)));
        kqtest::CTempDir temp;
        const std::wstring strSettings = temp / L"good.json";
        ASSERT_TRUE(kqtest::WriteFileBytes(strSettings, std::string(kGoodSettings)));
        const std::vector<std::wstring> before = FolderNames(temp.Path());
        const bptest::RunResult run = RunBootpack(BuildArgs(strSettings, DataFile(item.pszArchive), temp / L"Out.exe"));
        EXPECT_EQ(1u, run.dwExitCode) << run.strErr;
        EXPECT_NE(std::string::npos, run.strErr.find(item.pszExpected)) << run.strErr;
        EXPECT_EQ(before, FolderNames(temp.Path()));
    }
}

// check test-decodes every entry of a finished package in place (the package is not signed, so
// it passes with --archives only).
TEST(BootpackContent, CheckNamesTheEntryWithABadCrc)
{
    kqtest::CTempDir temp;
    const std::wstring strPackage = BuildGoodPackage(temp);
    bptest::RunResult run = RunBootpack({L"check", L"--archives", strPackage});
    EXPECT_EQ(0u, run.dwExitCode) << run.strErr;
    EXPECT_NE(std::string::npos, run.strOut.find("TestProduct.7z (product): sound")) << run.strOut;

    // One byte inside the product's data changed (the product archive's items are stored
    // after its 32-byte signature header).
    const OJson doc = InspectJson(strPackage);
    ASSERT_FALSE(doc.is_discarded());
    const OJson& product = doc["table"]["entries"][1];
    ASSERT_EQ("product", product["typeName"].get<std::string>());
    std::string bytes = kqtest::ReadFileBytes(strPackage);
    const size_t nAt = product["offset"].get<size_t>() + 100000;
    ASSERT_LT(nAt, product["offset"].get<size_t>() + product["size"].get<size_t>());
    bytes[nAt] = static_cast<char>(bytes[nAt] ^ 0x5A);
    ASSERT_TRUE(kqtest::WriteFileBytes(strPackage, bytes));
    run = RunBootpack({L"check", strPackage});
    EXPECT_EQ(1u, run.dwExitCode);
    EXPECT_NE(std::string::npos, run.strOut.find("TestProduct.7z (product): FAILED 0x8004")) << run.strOut;
    EXPECT_NE(std::string::npos, run.strOut.find("TestUI.7z (ui): sound")) << run.strOut;
    EXPECT_NE(std::string::npos, run.strErr.find("1 of 3 archives do not decode")) << run.strErr;
}

// check judges a package as it will run: past sound archives and valid settings, a package
// whose stub or whose own file is unsigned ends with that reason and exit 1.
TEST(BootpackContent, CheckNamesTheFirstReasonAPackageWouldNotInstall)
{
    kqtest::CTempDir temp;
    const std::wstring strSettings = temp / L"good.json";
    ASSERT_TRUE(kqtest::WriteFileBytes(strSettings, std::string(kGoodSettings)));
    const std::wstring strBootpack = bptest::BootpackExe();
    const std::wstring strUnsignedStub = strBootpack.substr(0, strBootpack.find_last_of(L'\\') + 1) + L"Bootling.exe";
    ASSERT_NE(0, kqtest::VerifyFileSignature(strUnsignedStub));
    std::vector<std::wstring> unsignedStubArgs = BuildArgs(strSettings, DataFile(L"TestProduct.7z"), temp / L"Stub.exe");
    unsignedStubArgs[2] = strUnsignedStub;
    bptest::RunResult run = RunBootpack(unsignedStubArgs);
    ASSERT_EQ(0u, run.dwExitCode) << run.strErr;

    const struct
    {
        std::wstring strPackage;
        const char* pszReason;
    } cases[] = {
        {BuildGoodPackage(temp), "Good.exe: unsigned package: "},
        {temp / L"Stub.exe", "Stub.exe: unsigned stub: "},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.pszReason);
        run = RunBootpack({L"check", item.strPackage});
        EXPECT_EQ(1u, run.dwExitCode) << run.strErr;
        EXPECT_NE(std::string::npos, run.strErr.find(item.pszReason)) << run.strErr;
        EXPECT_NE(std::string::npos, run.strOut.find("settings: every required setting present")) << run.strOut;
    }
}

// A settings file with a value the bootstrap program would refuse: build ends with exit 2 and
// the program's words, and leaves nothing behind.
TEST(BootpackContent, BuildRefusesSettingsTheBootstrapperWouldRefuse)
{
    const struct
    {
        const char* pszSettings;
        const char* pszExpected;
    } cases[] = {
        {R"({"ProductId": "My:App", "IsolationId": "{11111111-2222-3333-4444-555555555555}",
             "IsolationRegistryHive": "Software\\Ostrel\\Test"})",
         "bad.json: ProductID is not a plain folder name: My:App"},
        {R"({"ProductId": "Test", "IsolationId": "not-a-guid", "IsolationRegistryHive": "Software\\Ostrel\\Test"})",
         "bad.json: the isolation guid is not a braced GUID: not-a-guid"},
        {R"({"ProductId": "Test", "IsolationId": "{11111111-2222-3333-4444-555555555555}",
             "IsolationRegistryHive": "Software\\..\\Test"})",
         "bad.json: the isolation registry hive is not a key path below HKEY_LOCAL_MACHINE"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.pszExpected);
        kqtest::CTempDir temp;
        const std::wstring strSettings = temp / L"bad.json";
        ASSERT_TRUE(kqtest::WriteFileBytes(strSettings, std::string(item.pszSettings)));
        const std::vector<std::wstring> before = FolderNames(temp.Path());
        const bptest::RunResult run = RunBootpack(BuildArgs(strSettings, DataFile(L"TestProduct.7z"), temp / L"Out.exe"));
        EXPECT_EQ(2u, run.dwExitCode) << run.strErr;
        EXPECT_NE(std::string::npos, run.strErr.find(item.pszExpected)) << run.strErr;
        EXPECT_EQ(std::string::npos, run.strOut.find("wrote")) << run.strOut;
        EXPECT_EQ(before, FolderNames(temp.Path()));
    }
}

// A package cut short anywhere is called truncated, not "not a PE file".
TEST(BootpackContent, TruncatedPackageIsCalledTruncated)
{
    kqtest::CTempDir temp;
    const std::wstring strPackage = BuildGoodPackage(temp);
    const std::string bytes = kqtest::ReadFileBytes(strPackage);
    const OJson doc = InspectJson(strPackage);
    ASSERT_FALSE(doc.is_discarded());
    const size_t nImage = doc["pe"]["endOfImage"].get<size_t>();
    const size_t nProduct = doc["table"]["entries"][1]["offset"].get<size_t>();
    const struct
    {
        const char* pszWhere;
        size_t nLength;
    } cases[] = {
        {"inside the PE headers", 0x100},
        {"inside the image", nImage / 2},
        {"inside an archive", nProduct + 1000},
        {"one byte short", bytes.size() - 1},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.pszWhere);
        const std::wstring strCut = temp / L"Cut.exe";
        ASSERT_TRUE(kqtest::WriteFileBytes(strCut, bytes.substr(0, item.nLength)));
        const bptest::RunResult run = RunBootpack({L"inspect", strCut});
        EXPECT_EQ(1u, run.dwExitCode);
        EXPECT_NE(std::string::npos, run.strErr.find("truncated")) << run.strErr;
        EXPECT_EQ(std::string::npos, run.strErr.find("not a PE file")) << run.strErr;
    }
}

TEST(BootpackContent, PackageGivenAsStubIsCalledAPackage)
{
    kqtest::CTempDir temp;
    const std::wstring strPackage = BuildGoodPackage(temp);
    std::vector<std::wstring> args = BuildArgs(temp / L"good.json", DataFile(L"TestProduct.7z"), temp / L"Again.exe");
    args[2] = strPackage;
    const bptest::RunResult run = RunBootpack(args);
    EXPECT_EQ(1u, run.dwExitCode);
    EXPECT_NE(std::string::npos, run.strErr.find("Good.exe: this is a package (it carries a package table with 3 entries)"))
        << run.strErr;
    EXPECT_FALSE(kqtest::FileExists(temp / L"Again.exe"));
}

// A misspelt name and every missing required setting are reported in one run.
TEST(BootpackContent, SettingsProblemsAreListedTogether)
{
    kqtest::CTempDir temp;
    const std::wstring strSettings = temp / L"typo.json";
    ASSERT_TRUE(kqtest::WriteFileBytes(strSettings, std::string(R"({"ProductID": "T", "isolationid": "{x}"})")));
    const bptest::RunResult run = RunBootpack(BuildArgs(strSettings, DataFile(L"TestProduct.7z"), temp / L"Out.exe"));
    EXPECT_EQ(1u, run.dwExitCode);
    for (const char* pszExpected :
         {"unknown setting name \"ProductID\" (did you mean ProductId?)",
          "unknown setting name \"isolationid\" (did you mean IsolationId?)",
          "required settings \"ProductId\" (key 0), \"IsolationId\" (key 9), \"IsolationRegistryHive\" (key 18) are "
          "missing"}) {
        EXPECT_NE(std::string::npos, run.strErr.find(pszExpected)) << pszExpected << "\n" << run.strErr;
    }
}

TEST(BootpackContent, ResultCodesComeWithTheirMeaning)
{
    const struct
    {
        const wchar_t* pszCode;
        const char* pszExpected;
    } cases[] = {
        {L"0x80047C73", "0x80047C73 (not a 7z archive)"},
        {L"0x80047C70", "0x80047C70 (CRC error)"},
        {L"0x80047C10", "0x80047C10 (administrator rights are required and were not obtained)"},
        {L"0", "0x00000000 (success)"},
        // Any other code: the system's own message.
        {L"0x80070002", "0x80070002 ("},
    };
    for (const auto& item : cases) {
        const bptest::RunResult run = RunBootpack({L"result", item.pszCode});
        EXPECT_EQ(0u, run.dwExitCode);
        EXPECT_EQ(0u, run.strOut.find(item.pszExpected)) << run.strOut;
        EXPECT_EQ(std::string::npos, run.strOut.find("no description")) << run.strOut;
    }
}

TEST(BootpackContent, EditsConfirmInOneLineAndExtractRefusesAnExistingFolder)
{
    kqtest::CTempDir temp;
    const std::wstring strPackage = BuildGoodPackage(temp);
    const struct
    {
        std::vector<std::wstring> args;
        const char* pszExpected;
    } cases[] = {
        {{L"settings", L"set", strPackage, L"VersionMajor", L"7"}, ": set \"VersionMajor\" (key 1) = 7\n"},
        {{L"settings", L"remove", strPackage, L"VersionMajor"}, ": removed \"VersionMajor\" (key 1)\n"},
        {{L"settings", L"import", strPackage, temp / L"good.json"}, ": imported 3 settings from "},
    };
    for (const auto& item : cases) {
        const bptest::RunResult run = RunBootpack(item.args);
        EXPECT_EQ(0u, run.dwExitCode) << run.strErr;
        EXPECT_NE(std::string::npos, run.strOut.find(item.pszExpected)) << run.strOut;
        EXPECT_EQ(1, std::count(run.strOut.begin(), run.strOut.end(), '\n')) << run.strOut;
    }
    const std::wstring strFolder = temp / L"existing";
    ASSERT_TRUE(CreateDirectoryW(strFolder.c_str(), nullptr));
    const bptest::RunResult run = RunBootpack({L"extract", strPackage, strFolder});
    EXPECT_EQ(1u, run.dwExitCode);
    EXPECT_NE(std::string::npos, run.strErr.find("existing: already exists; name a new folder")) << run.strErr;
    EXPECT_TRUE(FolderNames(strFolder).empty());
}

// A missing file is worded one way, whichever argument names it.
TEST(BootpackContent, MissingFilesHaveOneWording)
{
    kqtest::CTempDir temp;
    const std::wstring strMissing = temp / L"NoSuch.exe";
    const std::vector<std::vector<std::wstring>> commands = {
        {L"inspect", strMissing},
        {L"check", strMissing},
        {L"extract", strMissing, temp / L"out"},
        {L"settings", L"get", strMissing, L"ProductId"},
        BuildArgs(strMissing, DataFile(L"TestProduct.7z"), temp / L"Out.exe"),
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(testing::PrintToString(args));
        const bptest::RunResult run = RunBootpack(args);
        EXPECT_EQ(1u, run.dwExitCode);
        EXPECT_NE(std::string::npos, run.strErr.find("NoSuch.exe: no such file")) << run.strErr;
    }
}

// The reference modules are laid out as the install cache expects them: the UI module with its
// language folders at the UI archive's root, the engine below InstallPackage.
TEST(BootpackReference, LaysOutTheReferenceModules)
{
    kqtest::CTempDir temp;
    const std::wstring strFolder = temp / L"ref";
    bptest::RunResult run = RunBootpack({L"reference", strFolder});
    ASSERT_EQ(0u, run.dwExitCode) << run.strErr;
    for (const wchar_t* pszFile : {L"UI\\SetupShell.dll", L"UI\\09\\01\\SetupShell.loc", L"Install\\InstallPackage\\SetupCore.dll"})
        EXPECT_TRUE(kqtest::FileExists(strFolder + L"\\" + pszFile)) << testing::PrintToString(std::wstring(pszFile));
    EXPECT_FALSE(kqtest::FileExists(strFolder + L"\\UI\\SetupCore.dll"));

    // A folder that exists already, and a modules folder without the modules, are refused.
    run = RunBootpack({L"reference", strFolder});
    EXPECT_EQ(1u, run.dwExitCode);
    EXPECT_NE(std::string::npos, run.strErr.find("already exists")) << run.strErr;
    run = RunBootpack({L"reference", temp / L"ref2", temp.Path()});
    EXPECT_EQ(1u, run.dwExitCode);
    EXPECT_NE(std::string::npos, run.strErr.find("SetupShell.dll: no such file")) << run.strErr;
    EXPECT_FALSE(kqtest::FileExists(temp / L"ref2"));
}

// On Windows, a folder input needs a 7z.exe: without one on PATH (as under Wine here) the build
// says how to name one, after laying out the reference modules, and leaves nothing behind.
TEST(BootpackReference, FolderInputWithoutA7zNamesTheOption)
{
    kqtest::CTempDir temp;
    const std::wstring strSettings = temp / L"good.json";
    ASSERT_TRUE(kqtest::WriteFileBytes(strSettings, std::string(kGoodSettings)));
    const bptest::RunResult run = RunBootpack({L"build", L"--reference", L"--product", temp.Path(), L"--settings",
                                               strSettings, L"--7z", temp / L"No7z.exe", L"-o", temp / L"Out.exe"});
    EXPECT_EQ(1u, run.dwExitCode);
    EXPECT_NE(std::string::npos, run.strErr.find("No7z.exe: no such file (--7z names the 7z.exe")) << run.strErr;
    EXPECT_FALSE(kqtest::FileExists(temp / L"Out.exe"));
}
