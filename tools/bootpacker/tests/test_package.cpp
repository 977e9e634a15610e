// bootpack.exe builds, inspects and extracts packages; wrong input gives a message and exit code 1.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ZiraPackageBuilder.h"
#include "bpTestRun.h"
#include "kqTestFiles.h"
#include "kqTestProcess.h"
#include "kqTestSigning.h"

using bptest::DataFile;
using bptest::InspectJson;
using bptest::RunBootpack;
using OJson = nlohmann::ordered_json;

namespace {

const wchar_t* const kArchives[] = {L"TestUI.7z", L"TestProduct.7z", L"TestInstall.7z", L"TestAux.7z"};

std::wstring SignedStub()
{
    return kqtest::SignedCopiesFolder(L"bootpack_stub") + L"Bootling.exe";
}

std::wstring UnsignedStub()
{
    return kqtest::ExeFolder() + L"Bootling.exe";
}

const char kGoodSettings[] = R"({"ProductId": "Test", "IsolationId": "{11111111-2222-3333-4444-555555555555}",
    "IsolationRegistryHive": "Software\\Ostrel\\Test", "VersionMajor": 6})";

std::vector<std::wstring> BuildArgs(const std::wstring& strStub, const std::wstring& strOutput)
{
    return {L"build", L"--sign-later", L"--stub", strStub, L"--ui", DataFile(kArchives[0]), L"--product",
            DataFile(kArchives[1]), L"--install", DataFile(kArchives[2]), L"--aux", DataFile(kArchives[3]),
            L"-o", strOutput};
}

void ExpectExtractGivesArchives(const std::wstring& strPackage)
{
    kqtest::CTempDir out;
    const std::wstring strFolder = out / L"x";
    bptest::RunResult run = RunBootpack({L"extract", strPackage, strFolder});
    ASSERT_EQ(0u, run.dwExitCode) << run.strErr;
    for (const wchar_t* pszName : kArchives) {
        const std::string strOriginal = kqtest::ReadFileBytes(DataFile(pszName));
        ASSERT_FALSE(strOriginal.empty());
        EXPECT_TRUE(strOriginal == kqtest::ReadFileBytes(strFolder + L"\\" + pszName)) << pszName;
    }
}

}  // namespace

// A signed stub keeps its certificate in front of the table; the package itself is unsigned.
TEST(BootpackBuild, SignedStubPackageReadsBackAndExtracts)
{
    // Each test gets its own temporary folder, so the package and its side files start absent.
    kqtest::CTempDir temp;
    const std::wstring strPackage = temp / L"Package.exe";
    // BuildArgs passes --sign-later and no --settings, so this build only lays out the stub and
    // the four archives.
    bptest::RunResult run = RunBootpack(BuildArgs(SignedStub(), strPackage));
    ASSERT_EQ(0u, run.dwExitCode) << run.strErr;
    // With --sign-later, the "<output>.unsigned.tmp" side file must not remain once the build
    // succeeds.
    EXPECT_FALSE(kqtest::FileExists(strPackage + L".unsigned.tmp"));

    // InspectJson reads the package back through the inspect command's JSON form; a discarded
    // document means that output did not parse.
    const OJson doc = InspectJson(strPackage);
    ASSERT_FALSE(doc.is_discarded());
    EXPECT_GT(doc["stubCertificateLength"].get<unsigned>(), 8u);
    // The stub's certificate bytes are copied into the package, but the package's PE security
    // directory stays empty (offset 0), and "signed" is false to match.
    EXPECT_EQ(0u, doc["pe"]["securityDirectory"]["offset"].get<unsigned>());
    EXPECT_FALSE(doc["signed"].get<bool>());
    // The copied certificate fills the gap between the end of the stub image and the table. For
    // example, endOfImage 0x9000 plus a certificate of 0x1200 bytes puts the table at 0xA200.
    EXPECT_EQ(doc["pe"]["endOfImage"].get<unsigned long long>() + doc["stubCertificateLength"].get<unsigned long long>(),
              doc["table"]["offset"].get<unsigned long long>());
    EXPECT_EQ(2u, doc["table"]["version"].get<unsigned>());
    const OJson& entries = doc["table"]["entries"];
    ASSERT_EQ(4u, entries.size());
    // Entries follow the order of kArchives, so these type numbers pair with the ui, product,
    // install and aux archives in turn; the text check below confirms that product is 1.
    const unsigned kTypes[] = {5, 1, 3, 4};
    // Entries must be packed back to back, starting 20 bytes plus pointerArchiveLength past the
    // table offset. For example, a table at 0xA200 with a pointer archive of 0x300 bytes puts the
    // first entry at 0xA520, and the next one at 0xA520 plus the first entry's size.
    unsigned long long ullNext = doc["table"]["offset"].get<unsigned long long>() + 20 +
                                 doc["table"]["pointerArchiveLength"].get<unsigned long long>();
    for (size_t i = 0; i < 4; ++i) {
        std::wstring strName(kArchives[i]);
        // The widening copy of the name is byte-exact only because the archive names are ASCII.
        EXPECT_EQ(std::string(strName.begin(), strName.end()), entries[i]["name"].get<std::string>());
        EXPECT_EQ(kTypes[i], entries[i]["type"].get<unsigned>());
        // The recorded size must match the source archive on disk, so nothing is trimmed or padded
        // per entry.
        EXPECT_EQ(kqtest::ReadFileBytes(DataFile(kArchives[i])).size(), entries[i]["size"].get<size_t>());
        EXPECT_EQ(ullNext, entries[i]["offset"].get<unsigned long long>());
        ullNext += entries[i]["size"].get<unsigned long long>();
    }
    // The package ends on an 8-byte boundary after at most 7 bytes of padding, ready for a signature.
    EXPECT_EQ(0u, doc["fileSize"].get<unsigned long long>() % 8);
    // ullNext now points just past the last entry. The file size rounded up to a multiple of 8 may
    // exceed it by 0 to 7 bytes, never by a whole 8.
    EXPECT_LT(doc["fileSize"].get<unsigned long long>() - ullNext, 8u);
    ExpectExtractGivesArchives(strPackage);

    // The text form names the same facts.
    run = RunBootpack({L"inspect", strPackage});
    // Re-running inspect without JSON output gives the human-readable form, which is searched for
    // fixed phrases.
    EXPECT_EQ(0u, run.dwExitCode);
    EXPECT_NE(std::string::npos, run.strOut.find("TestProduct.7z  type product (1)")) << run.strOut;
    EXPECT_NE(std::string::npos, run.strOut.find("Signed: no")) << run.strOut;
}

// An unsigned stub is followed by a zero length word, and the table comes after it.
TEST(BootpackBuild, UnsignedStubGetsZeroLengthWord)
{
    kqtest::CTempDir temp;
    const std::wstring strPackage = temp / L"Package.exe";
    bptest::RunResult run = RunBootpack(BuildArgs(UnsignedStub(), strPackage));
    ASSERT_EQ(0u, run.dwExitCode) << run.strErr;
    const OJson doc = InspectJson(strPackage);
    ASSERT_FALSE(doc.is_discarded());
    // An unsigned stub has no certificate to carry, so its length reads 0.
    EXPECT_EQ(0u, doc["stubCertificateLength"].get<unsigned>());
    // The table sits 4 bytes past the end of the image, which leaves room for the zero length
    // word.
    EXPECT_EQ(doc["pe"]["endOfImage"].get<unsigned long long>() + 4, doc["table"]["offset"].get<unsigned long long>());
    // Extraction must still give back every archive byte for byte, whatever stub layout came
    // before the table.
    ExpectExtractGivesArchives(strPackage);
}

TEST(BootpackBuild, WrongInputGivesItsMessageAndExitCode)
{
    // Every case reuses the same case.json and Out.exe names, so each iteration rewrites the
    // settings file and checks anew that no output exists.
    kqtest::CTempDir temp;
    const std::wstring strGood = temp / L"good.json";
    ASSERT_TRUE(kqtest::WriteFileBytes(strGood, std::string(kGoodSettings)));
    const std::wstring strNotPe = temp / L"notpe.exe";
    ASSERT_TRUE(kqtest::WriteFileBytes(strNotPe, std::string("MZ but not much else")));
    const struct
    {
        const char* pszName;
        // A null value means the good settings are written, so only the stub or the archive can be
        // at fault.
        const char* pszSettings;  // nullptr: the good settings
        std::wstring strStub;
        std::wstring strProduct;
        const char* pszExpected;
    } cases[] = {
        {"unknown name", R"({"ProductId": "T", "Isolation": "x"})", SignedStub(), DataFile(kArchives[1]),
         "unknown setting name \"Isolation\""},
        {"wrong type", R"({"ProductId": "T", "VersionMajor": "6"})", SignedStub(), DataFile(kArchives[1]),
         "\"VersionMajor\" (key 1) must be a dword"},
        {"missing 0", R"({"IsolationId": "{x}", "IsolationRegistryHive": "h"})", SignedStub(), DataFile(kArchives[1]),
         "required setting \"ProductId\" (key 0) is missing"},
        {"missing 9", R"({"ProductId": "T", "IsolationRegistryHive": "h"})", SignedStub(), DataFile(kArchives[1]),
         "required setting \"IsolationId\" (key 9) is missing"},
        {"missing 18", R"({"ProductId": "T", "IsolationId": "{x}"})", SignedStub(), DataFile(kArchives[1]),
         "required setting \"IsolationRegistryHive\" (key 18) is missing"},
        {"stub not PE", nullptr, strNotPe, DataFile(kArchives[1]), "notpe.exe: not a PE file"},
        {"stub with symbols", nullptr, kqtest::ExeFolder() + L"exitwith.exe", DataFile(kArchives[1]),
         "follow its last section (a COFF symbol table or other data)"},
        {"signed stub with symbols", nullptr, kqtest::SignedCopiesFolder(L"bootpack_stub") + L"exitwith.exe",
         DataFile(kArchives[1]), "not at its end of image"},
        {"missing archive", nullptr, SignedStub(), temp / L"NoSuch.7z",
         "NoSuch.7z: no such file"},
    };
    // SCOPED_TRACE tags any failure with the case name, because every case shares the same
    // assertions.
    for (const auto& item : cases) {
        SCOPED_TRACE(item.pszName);
        const std::wstring strSettings = temp / L"case.json";
        ASSERT_TRUE(kqtest::WriteFileBytes(strSettings, std::string(item.pszSettings ? item.pszSettings : kGoodSettings)));
        const std::wstring strPackage = temp / L"Out.exe";
        // This build passes --settings and no --sign-later, and it omits --aux; the success test
        // below shows that a build without --aux is accepted.
        bptest::RunResult run = RunBootpack({L"build", L"--stub", item.strStub, L"--settings", strSettings, L"--ui",
                                             DataFile(kArchives[0]), L"--product", item.strProduct, L"--install",
                                             DataFile(kArchives[2]), L"-o", strPackage});
        // bStarted separates "bootpack could not be launched" from "bootpack ran and refused", so
        // an exit code of 1 really comes from the tool.
        ASSERT_TRUE(run.bStarted);
        EXPECT_EQ(1u, run.dwExitCode) << run.strErr;
        EXPECT_NE(std::string::npos, run.strErr.find(item.pszExpected)) << run.strErr;
        if (item.pszSettings) {
            // When a settings file is at fault, the message must also name that file.
            EXPECT_NE(std::string::npos, run.strErr.find("case.json")) << run.strErr;
        }
        // A failed build must not leave a partial package behind.
        EXPECT_FALSE(kqtest::FileExists(strPackage));
    }
}

TEST(BootpackBuild, WrongArgumentsGiveUsageExitCode)
{
    // Each of these is a usage fault: no command, an unknown command, build missing its required
    // inputs, inspect without a file, and extract with one path. The fourth case has every input a
    // working build uses, so only the combination of --sign-later with --sign is refused.
    const std::vector<std::vector<std::wstring>> cases = {
        {},
        {L"frobnicate"},
        {L"build", L"--stub", UnsignedStub()},
        {L"build", L"--sign-later", L"--sign", L"x", L"--stub", L"s", L"--ui", L"u", L"--install", L"i", L"--product",
         L"p", L"-o", L"o"},
        {L"inspect"},
        {L"extract", L"only-one"},
    };
    for (const auto& args : cases) {
        bptest::RunResult run = RunBootpack(args);
        // Usage faults exit with 2, unlike input faults, which exit with 1. Their messages carry
        // the "bootpack: " prefix.
        EXPECT_EQ(2u, run.dwExitCode) << run.strErr;
        EXPECT_NE(std::string::npos, run.strErr.find("bootpack: ")) << run.strErr;
    }
}

TEST(BootpackInspect, FileWithoutPackageFails)
{
    // The bare stub is a valid PE with nothing appended, so the arguments are right and the
    // failure is an input fault (1), not a usage fault (2).
    bptest::RunResult run = RunBootpack({L"inspect", UnsignedStub()});
    EXPECT_EQ(1u, run.dwExitCode);
    EXPECT_NE(std::string::npos, run.strErr.find("no package")) << run.strErr;
}

// The signing command runs as a Windows process; its failure, or a result without a signature,
// stops the build and leaves no output.
TEST(BootpackBuild, SigningCommandFailuresStopTheBuild)
{
    kqtest::CTempDir temp;
    const std::wstring strSettings = temp / L"s.json";
    ASSERT_TRUE(kqtest::WriteFileBytes(strSettings, std::string(kGoodSettings)));
    // The exe path is quoted because the signing command is a single command line, and the test
    // folder may contain spaces.
    const std::wstring strExitWith = kqtest::QuoteArgument(kqtest::ExeFolder() + L"exitwith.exe");
    const struct { std::wstring strCommand; const char* pszExpected; } cases[] = {
        {strExitWith + L" 0x80070005", "signing command failed with exit code 0x80070005"},
        {strExitWith + L" 0", "without a signature"},
        {L"no-such-signer.exe {in} {out}", "signing command could not start"},
    };
    for (const auto& item : cases) {
        const std::wstring strPackage = temp / L"Signed.exe";
        bptest::RunResult run = RunBootpack({L"build", L"--stub", SignedStub(), L"--settings", strSettings, L"--ui",
                                             DataFile(kArchives[0]), L"--product", DataFile(kArchives[1]),
                                             L"--install", DataFile(kArchives[2]), L"--sign", item.strCommand, L"-o",
                                             strPackage});
        EXPECT_EQ(1u, run.dwExitCode) << run.strErr;
        EXPECT_NE(std::string::npos, run.strErr.find(item.pszExpected)) << run.strErr;
        // Both the final package and the unsigned side file must be gone after any signing
        // failure.
        EXPECT_FALSE(kqtest::FileExists(strPackage));
        EXPECT_FALSE(kqtest::FileExists(strPackage + L".unsigned.tmp"));
    }
}

// Without a signing command the settings block becomes the whole certificate table.
TEST(BootpackBuild, UnsignedPackageCarriesItsSettings)
{
    kqtest::CTempDir temp;
    const std::wstring strSettings = temp / L"s.json";
    ASSERT_TRUE(kqtest::WriteFileBytes(strSettings, std::string(kGoodSettings)));
    const std::wstring strPackage = temp / L"Package.exe";
    bptest::RunResult run = RunBootpack({L"build", L"--stub", SignedStub(), L"--settings", strSettings, L"--ui",
                                         DataFile(kArchives[0]), L"--product", DataFile(kArchives[1]), L"--install",
                                         DataFile(kArchives[2]), L"-o", strPackage});
    ASSERT_EQ(0u, run.dwExitCode) << run.strErr;
    const OJson doc = InspectJson(strPackage);
    EXPECT_FALSE(doc["signed"].get<bool>());
    // The settings are compared as JSON values, so only their meaning matters, not their text.
    EXPECT_EQ(OJson::parse(kGoodSettings)["ProductId"], doc["settings"]["ProductId"]);
    EXPECT_EQ(6u, doc["settings"]["VersionMajor"].get<unsigned>());
    // With no signature, the settings block starts exactly where the PE security directory points.
    EXPECT_EQ(doc["pe"]["securityDirectory"]["offset"], doc["settingsBlock"]["offset"]);
}

// A stub that carries settings of its own (the block as its whole certificate table) counts as
// unsigned: its block is not taken for a certificate and not carried into the package.
TEST(BootpackBuild, StubWithItsOwnSettingsCountsAsUnsigned)
{
    kqtest::CTempDir temp;
    const std::wstring strStub = temp / L"Bootling.exe";
    // The stub is copied, so importing settings does not alter the shared test binary.
    ASSERT_TRUE(CopyFileW(UnsignedStub().c_str(), strStub.c_str(), FALSE));
    const std::wstring strSettings = temp / L"s.json";
    ASSERT_TRUE(kqtest::WriteFileBytes(strSettings, std::string(kGoodSettings)));
    // Importing settings writes the block into the stub copy as its certificate table.
    bptest::RunResult run = RunBootpack({L"settings", L"import", strStub, strSettings});
    ASSERT_EQ(0u, run.dwExitCode) << run.strErr;

    const std::wstring strPackage = temp / L"Package.exe";
    // BuildArgs passes no --settings, so any settings in the package could only have come from the
    // stub.
    run = RunBootpack(BuildArgs(strStub, strPackage));
    ASSERT_EQ(0u, run.dwExitCode) << run.strErr;
    const OJson doc = InspectJson(strPackage);
    // Neither a certificate length nor a settings block may come from the stub's own block.
    EXPECT_EQ(0u, doc["stubCertificateLength"].get<unsigned>());
    EXPECT_TRUE(doc["settingsBlock"].is_null());
    ExpectExtractGivesArchives(strPackage);
}

// Entry names come from the package: a name that Windows maps to a device, or trims into another
// name, is refused before the folder is made or anything is written.
TEST(BootpackExtract, RefusesNamesWindowsWouldNotKeep)
{
    kqtest::CTempDir temp;
    // UnsignedStub returns the stub's bytes, and an empty result means it could not be read.
    // BuildPackage writes each entry's name, content and number directly, so extract sees names
    // that the build command might refuse.
    const std::string stub = ziratest::UnsignedStub(UnsignedStub());
    ASSERT_FALSE(stub.empty());
    // The names cover reserved device names (including one with an extension or a trailing space),
    // trailing dots or spaces, path separators, a drive colon, a wildcard, and the dot names.
    const wchar_t* const kRefused[] = {L"AUX", L"NUL.txt", L"com1.7z", L"CON .7z", L"a.", L"a ", L"a.7z.", L"sub\\a.7z",
                                       L"a:b", L"a*b", L"..", L"."};
    for (const wchar_t* pszName : kRefused) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(pszName)));
        const std::wstring strPackage = temp / L"Bad.exe";
        ASSERT_TRUE(kqtest::WriteFileBytes(
            strPackage, ziratest::BuildPackage(stub, {{L"Good.7z", "good", 1}, {pszName, "bad", 4}})));
        const std::wstring strFolder = temp / L"out";
        bptest::RunResult run = RunBootpack({L"extract", strPackage, strFolder});
        EXPECT_EQ(1u, run.dwExitCode) << run.strErr;
        EXPECT_NE(std::string::npos, run.strErr.find("is not a plain file name")) << run.strErr;
        // The output folder must not exist, because names are checked before the folder is made.
        EXPECT_FALSE(kqtest::FileExists(strFolder));
    }

    // The same package with plain names extracts, so the refusals above are the names' doing.
    const std::wstring strPackage = temp / L"Good.exe";
    ASSERT_TRUE(kqtest::WriteFileBytes(
        strPackage, ziratest::BuildPackage(stub, {{L"Good.7z", "good", 1}, {L"a.b.7z", "fine", 4}})));
    const std::wstring strFolder = temp / L"out";
    bptest::RunResult run = RunBootpack({L"extract", strPackage, strFolder});
    ASSERT_EQ(0u, run.dwExitCode) << run.strErr;
    EXPECT_EQ("good", kqtest::ReadFileBytes(strFolder + L"\\Good.7z"));
    EXPECT_EQ("fine", kqtest::ReadFileBytes(strFolder + L"\\a.b.7z"));
}

// Two entries whose names differ only in case would be one file in the folder, the second
// silently replacing the first: extract refuses the package before writing anything.
TEST(BootpackExtract, RefusesNamesThatDifferOnlyInCase)
{
    kqtest::CTempDir temp;
    const std::string stub = ziratest::UnsignedStub(UnsignedStub());
    ASSERT_FALSE(stub.empty());
    const std::wstring strPackage = temp / L"Twice.exe";
    ASSERT_TRUE(kqtest::WriteFileBytes(
        strPackage, ziratest::BuildPackage(stub, {{L"A.7z", "first", 1}, {L"Good.7z", "good", 3}, {L"a.7z", "second", 4}})));
    const std::wstring strFolder = temp / L"out";
    bptest::RunResult run = RunBootpack({L"extract", strPackage, strFolder});
    EXPECT_EQ(1u, run.dwExitCode) << run.strErr;
    EXPECT_NE(std::string::npos, run.strErr.find("entry name \"a.7z\" is given twice")) << run.strErr;
    // As with bad names, the folder is never created when names clash.
    EXPECT_FALSE(kqtest::FileExists(strFolder));
}
