// A package signed with a throwaway certificate (on the Linux side, by the ctest fixture) gets
// its settings through bootpack, and its signature stays valid through every settings edit.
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

// The fixture imports these settings. They mix named keys, key 12 in typed form, and keys 5000 to
// 5003 holding a uint64 maximum, binary, a guid and a nested object. Inspect must return each one
// under the same key.
const char kSettings[] = R"({
  "ProductId": "Vantry",
  "VersionMajor": 6,
  "VersionMinor": 0,
  "VersionBuild": 0,
  "VersionRevision": 94,
  "DefaultLanguage": "0901",
  "ProductName": "Vantry Product",
  "IsolationId": "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}",
  "IsAddOn": false,
  "12": {"type": "bool", "value": true},
  "BuildId": "{A1B2C3D4-E5F6-0718-293A-4B5C6D7E8F90}",
  "IsolationRegistryHive": "Software\\Ostrel\\Vantry",
  "RemoveLanguages": "0407 040c",
  "ShowErrors": true,
  "TwoPhase": true,
  "5000": {"type": "uint64", "value": 18446744073709551615},
  "5001": {"type": "binary", "value": "deadbeef"},
  "5002": {"type": "guid", "value": "{00112233-4455-6677-8899-AABBCCDDEEFF}"},
  "5003": {"type": "object", "value": {"ProductId": "inner"}}
})";

class SignedPackage : public ::testing::Test
{
protected:
    // Copies the signed package into the test's own temp folder, so edits never reach the shared
    // signed copy. The copy must verify before any change. The settings are then written and
    // imported, so every test starts from a freshly imported package.
    void SetUp() override
    {
        m_strPackage = m_Temp / L"Package.exe";
        // FALSE as the last argument lets CopyFileW overwrite an existing target.
        ASSERT_TRUE(CopyFileW((kqtest::SignedCopiesFolder(L"bootpack_signed") + L"Package.exe").c_str(),
                              m_strPackage.c_str(), FALSE));
        // A result of 0 means the signature verifies.
        ASSERT_EQ(0, kqtest::VerifyFileSignature(m_strPackage));
        m_strSettings = m_Temp / L"settings.json";
        ASSERT_TRUE(kqtest::WriteFileBytes(m_strSettings, std::string(kSettings)));
        // The import must exit 0, or the test stops and prints the tool's error output.
        bptest::RunResult run = RunBootpack({L"settings", L"import", m_strPackage, m_strSettings});
        ASSERT_EQ(0u, run.dwExitCode) << run.strErr;
    }

    kqtest::CTempDir m_Temp;
    std::wstring m_strPackage;
    std::wstring m_strSettings;
};

}  // namespace

TEST_F(SignedPackage, SettingsBlockKeepsTheSignatureAndRoundTrips)
{
    // The import must leave the signature valid, and inspect must report it signed, with check
    // result 0 and settings block version 1.
    EXPECT_EQ(0, kqtest::VerifyFileSignature(m_strPackage));
    const OJson doc = InspectJson(m_strPackage);
    ASSERT_FALSE(doc.is_discarded());
    EXPECT_TRUE(doc["signed"].get<bool>());
    EXPECT_EQ("0x00000000", doc["signatureCheck"].get<std::string>());
    EXPECT_EQ(1u, doc["settingsBlock"]["version"].get<unsigned>());
    // The settings block starts where the certificate ends: the security directory offset plus the
    // certificate length.
    EXPECT_EQ(doc["pe"]["securityDirectory"]["offset"].get<unsigned>() + doc["certificateLength"].get<unsigned>(),
              doc["settingsBlock"]["offset"].get<unsigned>());
    // Every setting comes back as written (keys ascending, named keys by name).
    const OJson expected = OJson::parse(kSettings);
    // Matching sizes plus the per-key check below mean inspect shows no extra or missing keys.
    EXPECT_EQ(expected.size(), doc["settings"].size());
    for (auto it = expected.begin(); it != expected.end(); ++it)
        EXPECT_EQ(it.value(), doc["settings"][it.key()]) << it.key();

    const std::wstring strExport = m_Temp / L"export.json";
    bptest::RunResult run = RunBootpack({L"settings", L"export", m_strPackage, strExport});
    ASSERT_EQ(0u, run.dwExitCode) << run.strErr;
    // The exported file must hold exactly the settings that inspect shows.
    EXPECT_EQ(doc["settings"], OJson::parse(kqtest::ReadFileBytes(strExport)));
}

TEST_F(SignedPackage, SetAndRemoveKeepTheSignature)
{
    // The edits set a named key, set unnamed key 20001 with an explicit type, set a dword from
    // hexadecimal text, and remove a named key.
    const struct { std::vector<std::wstring> args; } edits[] = {
        {{L"set", L"VersionMinor", L"7"}},
        {{L"set", L"20001", L"string", L"/q /norestart"}},
        {{L"set", L"6000", L"dword", L"0x10"}},
        {{L"remove", L"ShowErrors"}},
    };
    for (const auto& edit : edits) {
        // Builds "settings", the verb, the package path, then the edit's remaining words.
        std::vector<std::wstring> args = {L"settings", edit.args[0], m_strPackage};
        args.insert(args.end(), edit.args.begin() + 1, edit.args.end());
        bptest::RunResult run = RunBootpack(args);
        ASSERT_EQ(0u, run.dwExitCode) << run.strErr;
        // The signature must still verify after each edit, not only after the last one.
        EXPECT_EQ(0, kqtest::VerifyFileSignature(m_strPackage));
    }
    EXPECT_EQ("7\n", RunBootpack({L"settings", L"get", m_strPackage, L"VersionMinor"}).strOut);
    // Key 20001 is read back by the name FirstCommandLine, so a value set by number can be got by
    // name.
    EXPECT_EQ("/q /norestart\n", RunBootpack({L"settings", L"get", m_strPackage, L"FirstCommandLine"}).strOut);
    // The hexadecimal "0x10" comes back as decimal 16.
    EXPECT_EQ("16\n", RunBootpack({L"settings", L"get", m_strPackage, L"6000"}).strOut);
    bptest::RunResult gone = RunBootpack({L"settings", L"get", m_strPackage, L"ShowErrors"});
    // Getting a removed key exits 1, and the message names it by name and key 53.
    EXPECT_EQ(1u, gone.dwExitCode);
    EXPECT_NE(std::string::npos, gone.strErr.find("\"ShowErrors\" (key 53) is not set")) << gone.strErr;
}

TEST_F(SignedPackage, EditErrorsChangeNothing)
{
    // The package bytes are saved first, so the final comparison can show that no refused edit
    // wrote anything.
    const std::string strBefore = kqtest::ReadFileBytes(m_strPackage);
    // Cases cover an unknown name, non-numeric text for a dword, a wrong explicit type, an unnamed
    // key without a type, and removing a required key. Each must exit 1.
    const struct { std::vector<std::wstring> args; const char* pszExpected; } cases[] = {
        {{L"set", L"NoSuchName", L"1"}, "unknown setting name \"NoSuchName\""},
        {{L"set", L"VersionMajor", L"six"}, "\"VersionMajor\" (key 1): \"six\" is not an integer"},
        {{L"set", L"VersionMajor", L"string", L"6"}, "\"VersionMajor\" (key 1) must be a dword, not a string"},
        {{L"set", L"7000", L"5"}, "key 7000 is not a named setting: give its type"},
        {{L"remove", L"IsolationId"}, "\"IsolationId\" (key 9) is required"},
    };
    for (const auto& item : cases) {
        std::vector<std::wstring> args = {L"settings", item.args[0], m_strPackage};
        args.insert(args.end(), item.args.begin() + 1, item.args.end());
        bptest::RunResult run = RunBootpack(args);
        EXPECT_EQ(1u, run.dwExitCode) << run.strErr;
        EXPECT_NE(std::string::npos, run.strErr.find(item.pszExpected)) << run.strErr;
    }
    EXPECT_TRUE(strBefore == kqtest::ReadFileBytes(m_strPackage));
}

TEST_F(SignedPackage, ExtractGivesEveryArchiveBack)
{
    kqtest::CTempDir out;
    // extract makes its folder itself (it refuses one that exists).
    const std::wstring strFolder = out / L"x";
    bptest::RunResult run = RunBootpack({L"extract", m_strPackage, strFolder});
    ASSERT_EQ(0u, run.dwExitCode) << run.strErr;
    // Each of the four archives must come out byte-for-byte equal to its source data file.
    for (const wchar_t* pszName : {L"TestUI.7z", L"TestProduct.7z", L"TestInstall.7z", L"TestAux.7z"}) {
        const std::string strOriginal = kqtest::ReadFileBytes(DataFile(pszName));
        // An empty source would make the comparison pass trivially, so it is refused first.
        ASSERT_FALSE(strOriginal.empty());
        EXPECT_TRUE(strOriginal == kqtest::ReadFileBytes(strFolder + L"\\" + pszName)) << pszName;
    }
}

// inspect gives two verdicts: Windows' own (which accepts the settings block behind the
// certificate) and the strict one (exactly one certificate in the table and nothing else), and
// names a self-signed signer. The package fresh from the signer holds one certificate alone.
TEST_F(SignedPackage, InspectGivesBothVerdicts)
{
    // The imported package has its settings block after the certificate, so the strict verdict is
    // no. The package as signed holds only the certificate, so it is yes. Both get Windows verdict
    // 0 and a self-signed signer.
    const struct
    {
        const char* pszName;
        std::wstring strPackage;
        bool bSingleCertificate;
        const char* pszStrictLine;
    } cases[] = {
        {"with settings", m_strPackage, false,
         "Strict verdict (certificate table holds exactly one certificate and nothing else): no: the settings block "
         "follows the certificate"},
        {"as signed", kqtest::SignedCopiesFolder(L"bootpack_signed") + L"Package.exe", true,
         "Strict verdict (certificate table holds exactly one certificate and nothing else): yes\n"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.pszName);
        const OJson doc = InspectJson(item.strPackage);
        ASSERT_FALSE(doc.is_discarded());
        EXPECT_EQ("0x00000000", doc["verdicts"]["windows"].get<std::string>());
        EXPECT_EQ(item.bSingleCertificate, doc["verdicts"]["singleCertificate"].get<bool>());
        EXPECT_TRUE(doc["verdicts"]["selfSigned"].get<bool>());
        // The text output must repeat the same verdicts as the JSON form.
        const bptest::RunResult run = RunBootpack({L"inspect", item.strPackage});
        EXPECT_EQ(0u, run.dwExitCode) << run.strErr;
        EXPECT_NE(std::string::npos, run.strOut.find("Windows verdict (WinVerifyTrust, default checks): 0x00000000 (valid)"))
            << run.strOut;
        EXPECT_NE(std::string::npos, run.strOut.find("Signer: self-signed / not trusted here")) << run.strOut;
        EXPECT_NE(std::string::npos, run.strOut.find(item.pszStrictLine)) << run.strOut;
    }
}

// check passes the signed package with valid settings, and names a package re-signed without
// its settings as such.
TEST_F(SignedPackage, CheckPassesOnlyAPackageThatWillInstall)
{
    // The imported package passes check with exit 0 and "will install" on standard output. The
    // package as signed, without settings, fails with exit 1 and a "settings missing" message on
    // standard error.
    const struct
    {
        const char* pszName;
        std::wstring strPackage;
        DWORD dwExit;
        const char* pszExpected;  // in the output (exit 0) or the errors
    } cases[] = {
        {"with settings", m_strPackage, 0, ": will install: "},
        {"as signed, no settings", kqtest::SignedCopiesFolder(L"bootpack_signed") + L"Package.exe", 1,
         "Package.exe: settings missing: "},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.pszName);
        const bptest::RunResult run = RunBootpack({L"check", item.strPackage});
        EXPECT_EQ(item.dwExit, run.dwExitCode) << run.strErr;
        // The expected text is looked for on standard output when exit 0 is expected, and on
        // standard error otherwise.
        const std::string& strText = item.dwExit == 0 ? run.strOut : run.strErr;
        EXPECT_NE(std::string::npos, strText.find(item.pszExpected)) << run.strOut << run.strErr;
    }
    // check must report both the stub and the whole package as signed with Windows verdict 0.
    const bptest::RunResult run = RunBootpack({L"check", m_strPackage});
    EXPECT_NE(std::string::npos, run.strOut.find("stub: signed, Windows verdict 0x00000000 (valid)")) << run.strOut;
    EXPECT_NE(std::string::npos, run.strOut.find("package: signed, Windows verdict 0x00000000 (valid)")) << run.strOut;
}

// settings set and settings import refuse a value the bootstrap program would refuse, with its
// words and exit 2, and leave the package as it was.
TEST_F(SignedPackage, EditsRefuseValuesTheBootstrapperWouldRefuse)
{
    // bad.json has valid values for the three required keys, so only its DefaultLanguage is
    // refused.
    const std::wstring strBad = m_Temp / L"bad.json";
    ASSERT_TRUE(kqtest::WriteFileBytes(strBad, std::string(R"({"ProductId": "Vantry", "IsolationId": "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}",
        "IsolationRegistryHive": "Software\\Ostrel\\Vantry", "DefaultLanguage": "English"})")));
    const std::string strBefore = kqtest::ReadFileBytes(m_strPackage);
    // Each case is refused by the value rules of ValidateSettings, in the same words, prefixed by
    // the source: "command line" for set, the file name for import.
    const struct { std::vector<std::wstring> args; const char* pszExpected; } cases[] = {
        {{L"set", L"IsolationId", L"not-a-guid"}, "command line: the isolation guid is not a braced GUID: not-a-guid"},
        {{L"set", L"ProductId", L"My:App"}, "command line: ProductID is not a plain folder name: My:App"},
        {{L"set", L"BuildId", L"{A1B2C3D4}"}, "command line: the compile guid is not a braced GUID: {A1B2C3D4}"},
        {{L"set", L"RemoveLanguages", L"0407 de-DE"}, "command line: a language to remove is not 4 or 5 hexadecimal digits: de-DE"},
        {{L"set", L"VersionMajor", L"70000"}, "is out of range (0 to 65535): 70000"},
        {{L"import", strBad}, "bad.json: the default language is not 4 or 5 hexadecimal digits: English"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.pszExpected);
        std::vector<std::wstring> args = {L"settings", item.args[0], m_strPackage};
        args.insert(args.end(), item.args.begin() + 1, item.args.end());
        const bptest::RunResult run = RunBootpack(args);
        // Exit 2 marks a value the rules refuse, apart from exit 1 for the edit errors tested
        // earlier.
        EXPECT_EQ(2u, run.dwExitCode) << run.strErr;
        EXPECT_NE(std::string::npos, run.strErr.find(item.pszExpected)) << run.strErr;
    }
    // The package bytes must be unchanged after every refused edit.
    EXPECT_TRUE(strBefore == kqtest::ReadFileBytes(m_strPackage));
}
