/*
 * Implements the bootpack commands. RunBootpack picks a Command function by the first argument and
 * hands it the rest; each command parses its own arguments, prints through WriteOut and WriteErr,
 * and ends with one of three exit codes. Build, check, manifest and the settings actions share
 * helpers. These read a package's embedded settings into a key-value collection, and after a write
 * they read the block back and compare it with what was written. Build keeps a fixed order: parse,
 * load the settings, check the stub, turn the inputs into archives in a temporary folder, and test
 * every archive. It then signs the stub if needed, writes the package, signs it, adds the
 * settings, verifies the contents, and only then moves the result onto the output.
 */
#include "bpCommands.h"

#include <windows.h>
#include <cstdio>
#include <set>

#include "bpArchives.h"
#include "bpEmbeddedSettings.h"
#include "bpFileHash.h"
#include "bpPackageLayout.h"
#include "bpPackageWalk.h"
#include "bpPackageWriter.h"
#include "bpResultText.h"
#include "bpSettingNames.h"
#include "bpSettingsJson.h"
#include "bpSigning.h"
#include "bpText.h"
#include "bpWingetManifest.h"
#include "kqPathUtils.h"
#include "kqQelKeyValueCollectionImpl.h"
#include "kqSmartPtr.h"

namespace {

const int kExitOk = 0;
const int kExitFailed = 1;
// Refuse returns this same code as Usage, so the exit code alone does not tell a bad command line
// from a setting value the bootstrap program would refuse.
const int kExitUsage = 2;

int Fail(const std::string& strMessage)
{
    // Every message starts with the tool's name and goes to the error stream. Returning the code
    // lets callers write return Fail(...).
    WriteErr("bootpack: " + strMessage + "\n");
    return kExitFailed;
}

int Usage(const std::string& strMessage)
{
    // A usage error also points at the help command.
    WriteErr("bootpack: " + strMessage + "\n(run \"bootpack help\" for the commands)\n");
    return kExitUsage;
}

// A setting value the bootstrap program would refuse: the same words, nothing written.
int Refuse(const std::string& strMessage)
{
    WriteErr("bootpack: " + strMessage + "\n");
    return kExitUsage;
}

std::string Hex64(ULONGLONG ullValue)
{
    // Uppercase hex with a 0x prefix and no padding; for example 4096 gives 0x1000. The 32 bytes
    // hold any 64-bit value: at most 18 characters and the terminator.
    char sz[32];
    snprintf(sz, sizeof(sz), "0x%llX", ullValue);
    return sz;
}

// Removes the files it names when it goes, unless told to keep them.
class CTemporaryFiles
{
public:
    // Deletion is best effort, and a path that is no longer there just fails quietly. This is how
    // CommandBuild keeps its result: MoveFileExW has already moved the file away from its listed
    // name when the destructor runs.
    ~CTemporaryFiles()
    {
        for (const std::wstring& strPath : m_paths)
            DeleteFileW(strPath.c_str());
    }
    void Add(const std::wstring& strPath) { m_paths.push_back(strPath); }

private:
    std::vector<std::wstring> m_paths;
};

// The faults of a package that check and manifest report in the same words.
std::string SettingsMissingText(const std::string& strName)
{
    return strName + ": settings missing: the package carries no settings block (a signing tool drops it; "
                     "import the settings after the last signing: bootpack settings import)";
}

std::string UnsignedPackageText(const std::string& strName)
{
    return strName + ": unsigned package: the package carries no signature of its own";
}

std::string PackageSignatureFailsText(const std::string& strName, long lVerdict)
{
    // CheckSignature's verdict is a long; it is turned into an HRESULT only to describe it.
    return strName + ": the package's signature does not verify: Windows verdict " +
           DescribeResult(static_cast<HRESULT>(lVerdict));
}

// Settings read from a package into a collection; a package without a block gives none.
// pbFound may be null.
bool ReadPackageSettings(const std::wstring& strPackage, CSmartPtr<IKeyValueCollection>& spSettings, bool* pbFound,
                         std::string& strError)
{
    // spSettings gets a fresh collection before the read, so whatever it held before is released.
    spSettings = NewKeyValueCollection();
    if (!spSettings) {
        strError = "out of memory";
        return false;
    }
    // pbFound is passed through unchanged, so callers that do not care may pass null.
    return ReadEmbeddedSettings(strPackage, spSettings.Get(), pbFound, strError);
}

// Writes the settings, then reads them back and compares: a block that does not read back as
// written is an error.
bool WriteAndCheckSettings(const std::wstring& strPackage, IKeyValueCollection* pSettings, std::string& strError)
{
    if (!WriteEmbeddedSettings(strPackage, pSettings, strError))
        return false;
    CSmartPtr<IKeyValueCollection> spBack;
    bool bFound = false;
    if (!ReadPackageSettings(strPackage, spBack, &bFound, strError))
        return false;
    Json written;
    Json back;
    // Both collections are compared in their JSON form, so every key, type and value must come
    // back as written. A block that is not found after the write also fails. An error from
    // SaveSettingsJson is overwritten by the read-back message below.
    if (!bFound || !SaveSettingsJson(pSettings, written, strError) || !SaveSettingsJson(spBack.Get(), back, strError) ||
        written != back) {
        strError = "read-back: " + ToUtf8(strPackage) + ": the settings read back differ from those written";
        return false;
    }
    return true;
}

// ---- build ----

struct BuildOptions
{
    // Left empty by the command line, this becomes Bootling.exe beside this program. After the
    // stub is signed, it names the signed copy in the work folder.
    std::wstring strStub;
    std::wstring strSettings;
    // The signing command with its {in} and {out} placeholders; empty means the package is not
    // signed during the build.
    std::wstring strSign;
    std::wstring strOutput;
    std::wstring str7z;
    std::wstring strReferenceModules;  // with --reference: where the reference modules are
    // With this set, the settings may still be given and are checked, but they are not written
    // into the package.
    bool bSignLater = false;
    bool bReference = false;
    // In shipping order: UI, Product, Install, then each --aux in the order given. PrepareInputs
    // replaces their paths with archives.
    std::vector<PackageInput> inputs;
    // Parallel to inputs by index. It keeps what the user gave, so messages stay readable after
    // PrepareInputs has replaced the paths.
    std::vector<std::string> sources;  // what each input was given as (a folder or an archive)
};

// The archive a folder given for an input becomes, by the input's type.
std::wstring ArchiveNameFor(const PackageInput& input)
{
    switch (input.dwType) {
    case ZIRA::eFileType_UIPackage: return L"UI.7z";
    case ZIRA::eFileType_InstallPackage: return L"Install.7z";
    case ZIRA::eFileType_ProductPackage: return L"Product.7z";
    // An aux input gets an archive named after its own path, so several aux folders get different
    // names.
    default: {
        std::wstring strName = input.strPath;
        while (!strName.empty() && (strName.back() == L'\\' || strName.back() == L'/'))
            strName.pop_back();
        return EntryName(strName) + L".7z";
    }
    }
}

bool IsFolder(const std::wstring& strPath)
{
    // A path that does not exist is not a folder. It stays as given, and CheckInputs or
    // TestArchiveFile reports it later.
    const DWORD dwAttributes = GetFileAttributesW(strPath.c_str());
    return dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Puts the reference modules in place of the UI and install inputs and turns every folder
// input into a 7z archive in the work folder.
bool PrepareInputs(BuildOptions& options, const std::wstring& strWork, std::string& strError)
{
    // sources is rebuilt from the paths as given, before any of them is replaced.
    options.sources.clear();
    for (const PackageInput& input : options.inputs)
        options.sources.push_back(ToUtf8(input.strPath));
    if (options.bReference) {
        const std::wstring strStage = strWork + L"\\reference";
        if (!StageReferenceModules(options.strReferenceModules, strStage, strError))
            return false;
        // An index loop, so that sources[i] can be rewritten for the same input. Product and aux
        // inputs keep their paths here.
        for (size_t i = 0; i < options.inputs.size(); ++i) {
            PackageInput& input = options.inputs[i];
            if (input.dwType == ZIRA::eFileType_UIPackage)
                input.strPath = strStage + L"\\UI";
            else if (input.dwType == ZIRA::eFileType_InstallPackage)
                input.strPath = strStage + L"\\Install";
            else
                continue;
            options.sources[i] = "reference " + PackageFileTypeName(input.dwType) + " modules from " +
                                 ToUtf8(options.strReferenceModules);
        }
    }
    std::wstring str7z;
    for (PackageInput& input : options.inputs) {
        if (!IsFolder(input.strPath))
            continue;
        // 7z.exe is looked up once, and only when some input is a folder; a build from archives
        // alone needs no 7z.
        if (str7z.empty() && !Find7z(options.str7z, str7z, strError))
            return false;
        // Archives from folders go into the work folder, and the work folder is removed when the
        // build ends.
        const std::wstring strArchive = strWork + L"\\" + ArchiveNameFor(input);
        if (!MakeArchiveFromFolder(str7z, input.strPath, strArchive, strError))
            return false;
        input.strPath = strArchive;
    }
    return true;
}

// Every archive must decode: its headers and every item with its CRC.
bool TestInputArchives(const BuildOptions& options, std::string& strError)
{
    for (size_t i = 0; i < options.inputs.size(); ++i) {
        // The first archive that fails ends the test. Its message names the folder or archive the
        // user gave, not the copy in the work folder.
        const HRESULT hr = TestArchiveFile(options.inputs[i].strPath);
        if (FAILED(hr)) {
            strError = "archive " + options.sources[i] + " (" + PackageFileTypeName(options.inputs[i].dwType) +
                       "): not a sound 7z archive: " + DescribeResult(hr);
            return false;
        }
    }
    return true;
}

bool ParseBuild(const Arguments& args, BuildOptions& options, std::string& strError)
{
    std::wstring strUI;
    std::wstring strInstall;
    std::wstring strProduct;
    std::vector<std::wstring> aux;
    // Options with a value share one path: the option chooses a target string, and the value is
    // checked once below.
    for (size_t i = 0; i < args.size(); ++i) {
        const std::wstring& strArg = args[i];
        if (strArg == L"--sign-later") {
            options.bSignLater = true;
            continue;
        }
        if (strArg == L"--reference") {
            options.bReference = true;
            continue;
        }
        std::wstring* pTarget = nullptr;
        if (strArg == L"--stub") pTarget = &options.strStub;
        else if (strArg == L"--settings") pTarget = &options.strSettings;
        else if (strArg == L"--sign") pTarget = &options.strSign;
        else if (strArg == L"-o" || strArg == L"--output") pTarget = &options.strOutput;
        else if (strArg == L"--ui") pTarget = &strUI;
        else if (strArg == L"--install") pTarget = &strInstall;
        else if (strArg == L"--product") pTarget = &strProduct;
        else if (strArg == L"--7z") pTarget = &options.str7z;
        else if (strArg == L"--reference-modules") pTarget = &options.strReferenceModules;
        else if (strArg == L"--aux") {
            // --aux may repeat, so it collects into a list and skips the given-twice check. An
            // empty value is not refused here.
            if (i + 1 >= args.size()) {
                strError = "--aux needs a file";
                return false;
            }
            aux.push_back(args[++i]);
            continue;
        } else {
            strError = "build: unknown argument \"" + ToUtf8(strArg) + "\"";
            return false;
        }
        // The value must exist and must not be empty.
        if (i + 1 >= args.size() || args[i + 1].empty()) {
            strError = ToUtf8(strArg) + " needs a value";
            return false;
        }
        // Each single-value option may appear once; a second one is a usage error, even when it
        // repeats the same value.
        if (!pTarget->empty()) {
            strError = ToUtf8(strArg) + " is given twice";
            return false;
        }
        *pTarget = args[++i];
    }
    // --reference and --reference-modules depend on each other: the module folder goes only with
    // --reference and falls back to the reference folder beside this program.
    if (options.bReference) {
        // The reference UI and engine take the places of --ui and --install.
        if (!strUI.empty() || !strInstall.empty()) {
            strError = "build: --reference puts the reference UI and engine in place; leave out --ui and --install";
            return false;
        }
        if (options.strReferenceModules.empty())
            options.strReferenceModules = DefaultReferenceFolder();
    } else if (!options.strReferenceModules.empty()) {
        strError = "build: --reference-modules goes with --reference";
        return false;
    }
    // The stub is the Bootling.exe beside this program unless another is named.
    if (options.strStub.empty())
        options.strStub = BesideThisProgram(L"Bootling.exe");
    const struct
    {
        const std::wstring* pValue;
        const char* pszOption;
    } required[] = {{&strUI, "--ui"}, {&strInstall, "--install"}, {&strProduct, "--product"}, {&options.strOutput, "-o"}};
    std::string strMissing;
    for (const auto& item : required) {
        // A missing option is excused only with --reference, and then only --ui and --install;
        // --product and -o are always needed. Example: build --reference --settings s.json gives
        // "build: missing --product, -o", without the hint about --reference.
        if (item.pValue->empty() && !(options.bReference && item.pValue != &strProduct && item.pValue != &options.strOutput))
            strMissing += std::string(strMissing.empty() ? "" : ", ") + item.pszOption;
    }
    if (!strMissing.empty()) {
        strError = "build: missing " + strMissing + (options.bReference ? "" : " (or --reference for the reference UI and engine)");
        return false;
    }
    // --settings can be left out only with --sign-later. Given together with --sign-later, the
    // file is still loaded and judged by CommandBuild.
    if (options.strSettings.empty() && !options.bSignLater) {
        strError = "build: --settings is required (or --sign-later, to add the settings after signing)";
        return false;
    }
    // --sign-later writes the package unsigned and without settings, which --sign cannot go with.
    if (options.bSignLater && !options.strSign.empty()) {
        strError = "build: --sign and --sign-later exclude each other";
        return false;
    }
    // The order of the shipped packages: UI first, so it can show while the rest unpacks.
    options.inputs.push_back({strUI, ZIRA::eFileType_UIPackage});
    // The product comes before the install tree, and aux inputs come last.
    options.inputs.push_back({strProduct, ZIRA::eFileType_ProductPackage});
    options.inputs.push_back({strInstall, ZIRA::eFileType_InstallPackage});
    for (const std::wstring& strAux : aux)
        options.inputs.push_back({strAux, ZIRA::eFileType_AuxPackage});
    return true;
}

// Reads a settings file; *pbRefused is set when the file is sound but holds a value the bootstrap
// program would refuse (the caller ends with the usage exit code then).
bool LoadSettingsFile(const std::wstring& strPath, CSmartPtr<IKeyValueCollection>& spSettings, std::string& strError,
                      bool* pbRefused)
{
    *pbRefused = false;
    Json document;
    spSettings = NewKeyValueCollection();
    if (!spSettings) {
        strError = "out of memory";
        return false;
    }
    const std::string strSource = ToUtf8(strPath);
    // An unreadable or malformed file ends here, and *pbRefused stays false.
    if (!ReadJsonFile(strPath, document, strError))
        return false;
    // Unknown names and missing required settings are reported together.
    const bool bLoaded = LoadSettingsJson(document, strSource, spSettings.Get(), strError);
    // A failed load goes on only when the document is an object and the error names an unknown
    // setting. The required check then still runs, so both faults are reported together. Any other
    // load failure returns at once.
    if (!bLoaded && (!document.is_object() || strError.find("unknown setting name") == std::string::npos))
        return false;
    std::string strRequired;
    if (!CheckRequiredSettings(spSettings.Get(), strSource, strRequired)) {
        // When the load already failed, the text about required settings is added to its error on
        // a new line.
        strError = bLoaded ? strRequired : strError + "\n" + strRequired;
        return false;
    }
    // Unknown names fail the load even when every required setting is present; the load's error is
    // returned then.
    if (!bLoaded)
        return false;
    *pbRefused = !CheckSettingValues(spSettings.Get(), strSource, strError);
    return !*pbRefused;
}

// ---- inspect ----

std::string MachineName(WORD wMachine)
{
    switch (wMachine) {
    // The arm64 value is written as a number, the other two through their SDK names; any other
    // machine shows as its hex code.
    case IMAGE_FILE_MACHINE_I386: return "x86";
    case IMAGE_FILE_MACHINE_AMD64: return "x64";
    case 0xAA64: return "arm64";
    default: return HexCode(wMachine);
    }
}

void AddSettingsList(IKeyValueCollection* pSettings, Json& list)
{
    list = Json::array();
    // The collection is walked by index, and a failing GetKeyByIndex ends the list early.
    const DWORD dwCount = pSettings->GetCount();
    for (DWORD i = 0; i < dwCount; ++i) {
        DWORD dwKey = 0;
        if (!pSettings->GetKeyByIndex(i, &dwKey))
            break;
        Json item = Json::object();
        item["key"] = dwKey;
        // A key without a known name gets a JSON null, and an unknown value type gets "?".
        const SettingName* pName = FindSettingByKey(dwKey);
        item["name"] = pName ? Json(pName->pszName) : Json(nullptr);
        const char* pszType = GetValueTypeName(pSettings->GetType(dwKey));
        item["type"] = pszType ? pszType : "?";
        Json value;
        std::string strProblem;
        // A value that cannot be converted carries its error instead, so one bad value does not
        // hide the others.
        if (GetValueAsJson(pSettings, dwKey, value, strProblem))
            item["value"] = value;
        else
            item["error"] = strProblem;
        list.push_back(std::move(item));
    }
}

std::string ShowValue(const Json& value)
{
    // Compact JSON; strings keep their quotes, so inspect shows text values quoted.
    return value.dump();
}

}  // namespace

std::string UsageText()
{
    // The type list is built at run time from ListValueTypeNames, so it follows the library's
    // table.
    return "bootpack: builds, signs, inspects and edits Bootling packages.\n"
           "\n"
           "  bootpack build --reference --product FOLDER|Product.7z --settings settings.json\n"
           "                 [--sign \"COMMAND {in} {out}\"] -o Package.exe\n"
           "  bootpack build [--stub Bootling.exe] --settings settings.json --ui FOLDER|UI.7z\n"
           "                 --install FOLDER|Install.7z --product FOLDER|Product.7z [--aux FOLDER|Aux.7z ...]\n"
           "                 [--sign \"COMMAND {in} {out}\"] [--7z PATH\\7z.exe] -o Package.exe\n"
           "      A folder becomes a 7z archive (7z.exe from PATH or --7z). Every archive is test-decoded\n"
           "      (7z headers and every CRC) before it goes in. --reference puts the reference engine and UI\n"
           "      (bin\\reference, or --reference-modules FOLDER) in place of --install and --ui. The stub is\n"
           "      the Bootling.exe beside bootpack unless --stub names another.\n"
           "      --sign runs COMMAND as a Windows program; {in} is the unsigned file, {out} the signed\n"
           "      file to make (without {out} the command signs {in} in place). An unsigned stub is signed\n"
           "      with it first; the settings are written after the last signing.\n"
           "      --sign-later (instead of --sign) writes the unsigned package without settings; sign it,\n"
           "      then add the settings with \"bootpack settings import\".\n"
           "  bootpack inspect Package.exe [--json]      (layout, settings, both signature verdicts)\n"
           "  bootpack check Package.exe [--archives]    (will it install: archives, settings, both signatures;\n"
           "                                             --archives: test-decode the archives only)\n"
           "  bootpack reference NEW_FOLDER [MODULES]    (the reference UI and install trees, as --reference packs them)\n"
           "  bootpack result 0x80047C73                 (a result code and its meaning)\n"
           "  bootpack manifest Package.exe --id Publisher.Product --url URL [--publisher NAME] [-o FILE.yaml]\n"
           "      The winget installer manifest (1.10.0) of a signed package with its settings: switches,\n"
           "      exit codes in the package's ExitCodeStyle, the Uninstall entry the reference engine writes\n"
           "      (--publisher: the Publisher that entry names, when the engine writes another than the\n"
           "      Manufacturer setting) and the file's SHA-256; URL is where winget downloads the package.\n"
           "  bootpack settings get Package.exe KEY\n"
           "  bootpack settings set Package.exe KEY [TYPE] VALUE\n"
           "  bootpack settings remove Package.exe KEY\n"
           "  bootpack settings import Package.exe FILE.json\n"
           "  bootpack settings export Package.exe FILE.json\n"
           "  bootpack extract Package.exe NEW_FOLDER\n"
           "\n"
           "KEY is a setting name (ProductId, IsolationId, ...) or a key number; TYPE is one of\n"
           "  " + ListValueTypeNames() + "\n"
           "(needed for keys without a name). --verbose before the command shows the library's trace.\n";
}

int CommandBuild(const Arguments& args)
{
    BuildOptions options;
    std::string strError;
    // A command line that does not parse is a usage error (exit code 2).
    if (!ParseBuild(args, options, strError))
        return Usage(strError);

    CSmartPtr<IKeyValueCollection> spSettings;
    bool bRefused = false;
    // bRefused tells a sound file with a value the bootstrap program would refuse (exit code 2)
    // from an unreadable file or a missing setting (exit code 1). With --sign-later and no
    // --settings, spSettings stays null.
    if (!options.strSettings.empty() && !LoadSettingsFile(options.strSettings, spSettings, strError, &bRefused))
        return bRefused ? Refuse(strError) : Fail(strError);
    StubInfo stub;
    // CheckStub fills stub; its dwCertificateLength tells whether the stub is already signed.
    if (!CheckStub(options.strStub, stub, strError))
        return Fail(strError);
    // Archives made from folders, the staged reference modules and a signed copy of the stub
    // live here and go with it, whatever happens.
    CTemporaryFolder work;
    // GetLastError still holds the error left by the CTemporaryFolder constructor.
    if (work.Path().empty())
        return Fail("cannot make a temporary folder (error " + std::to_string(GetLastError()) + ")");
    // Order: PrepareInputs turns folders and reference modules into archives, CheckInputs judges
    // the final inputs, and then every archive is test-decoded.
    if (!PrepareInputs(options, work.Path(), strError) || !CheckInputs(options.inputs, strError) ||
        !TestInputArchives(options, strError))
        return Fail(strError);
    // An unsigned stub is signed first with the same command, so that the copy Bootling makes
    // of itself carries its own signature.
    if (!options.strSign.empty() && stub.dwCertificateLength == 0) {
        // The copy goes under its own name so that the signed output can be Bootling.exe in the
        // same folder. RunSigningCommand reports in strSignedStub where the signed file is.
        const std::wstring strStubIn = work.Path() + L"\\Bootling.unsigned.exe";
        std::wstring strSignedStub;
        if (!CopyFileW(options.strStub.c_str(), strStubIn.c_str(), FALSE))
            return Fail(ToUtf8(options.strStub) + ": cannot copy the stub (error " + std::to_string(GetLastError()) + ")");
        if (!RunSigningCommand(options.strSign, strStubIn, work.Path() + L"\\Bootling.exe", strSignedStub, strError))
            return Fail("signing the stub: " + strError);
        options.strStub = strSignedStub;
        // The signed stub is checked again and must now carry a certificate; otherwise the command
        // did not sign it.
        if (!CheckStub(options.strStub, stub, strError))
            return Fail("after signing the stub: " + strError);
        if (stub.dwCertificateLength == 0)
            return Fail("the signing command left the stub without a signature");
    }

    // Work on files beside the output; the output appears only once everything read back.
    CTemporaryFiles temporary;
    // Both work files sit beside the output, in the same folder, so the final move is a rename
    // there. MOVEFILE_COPY_ALLOWED covers a move to another volume.
    const std::wstring strUnsigned = options.strOutput + L".unsigned.tmp";
    const std::wstring strSignedOut = options.strOutput + L".signed.tmp";
    temporary.Add(strUnsigned);
    temporary.Add(strSignedOut);
    if (!WritePackageFile(options.strStub, stub, options.inputs, strUnsigned, strError))
        return Fail(strError);

    // strResult follows the file that holds the package through each step. strLastStep names the
    // last step, so a verification failure tells where the package went wrong.
    std::wstring strResult = strUnsigned;
    std::string strLastStep = "after writing the package: ";
    if (!options.strSign.empty()) {
        if (!RunSigningCommand(options.strSign, strUnsigned, strSignedOut, strResult, strError))
            return Fail(strError);
        PackageLayout layout;
        // A signing command that exits well but leaves no signature in the layout still fails the
        // build.
        if (!ReadPackageLayout(strResult, layout, strError) || !layout.bSigned)
            return Fail("the signing command left " + ToUtf8(strResult) + " without a signature");
        strLastStep = "after signing: ";
    }
    // With --sign-later, loaded settings are never written here.
    if (spSettings && !options.bSignLater) {
        if (!WriteAndCheckSettings(strResult, spSettings.Get(), strError))
            return Fail(strError);
        strLastStep = "after writing the settings: ";
    }
    // One full read-back once the file is final: whatever the signing command or the settings
    // block did to it, the stub and every entry must still be what was written.
    if (!VerifyPackageContents(strResult, options.strStub, stub, options.inputs, strError))
        return Fail(strLastStep + strError);
    // Any existing output is replaced. Until this point a failure leaves the old output untouched,
    // and the work files are deleted on the way out.
    if (!MoveFileExW(strResult.c_str(), options.strOutput.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED))
        return Fail(ToUtf8(options.strOutput) + ": cannot replace the output file (error " +
                    std::to_string(GetLastError()) + ")");

    // The archive count includes every aux input.
    std::string strDone = "bootpack: wrote " + ToUtf8(options.strOutput) + " (" + std::to_string(options.inputs.size()) +
                          " archives";
    strDone += options.strSign.empty() ? ", unsigned" : ", signed";
    strDone += options.bSignLater ? ", no settings yet)\n" : ")\n";
    WriteOut(strDone);
    // The printed steps name the signer's output as the file to import into, because settings
    // written before the last signing would not survive it.
    if (options.bSignLater)
        WriteOut("bootpack: sign " + ToUtf8(options.strOutput) +
                 ", then import the settings into the signed file (the signer's output): "
                 "bootpack settings import SIGNED.exe SETTINGS.json\n");
    return kExitOk;
}

// The arguments of a command that takes one package file and one flag: 0, or the usage error's
// exit code (the error printed).
static int ReadPackageAndOption(const Arguments& args, const char* pszCommand, const wchar_t* pszOption,
                                std::wstring& strPackage, bool& bOption)
{
    // The option may come anywhere. The first argument that does not start with '-' is the
    // package; a lone '-' also counts as a name. Anything else, a second package included, is a
    // usage error. bOption is only ever set here, so the caller initializes it.
    for (const std::wstring& strArg : args) {
        if (strArg == pszOption)
            bOption = true;
        else if (strPackage.empty() && !(strArg.size() > 1 && strArg[0] == L'-'))
            strPackage = strArg;
        else
            return Usage(std::string(pszCommand) + ": unexpected argument \"" + ToUtf8(strArg) + "\"");
    }
    // The result is the usage exit code or 0, so callers return it at once when it is not 0.
    if (strPackage.empty())
        return Usage(std::string(pszCommand) + ": name the package file");
    return 0;
}

int CommandInspect(const Arguments& args)
{
    std::wstring strPackage;
    bool bJson = false;
    if (const int nUsage = ReadPackageAndOption(args, "inspect", L"--json", strPackage, bJson))
        return nUsage;

    std::string strError;
    PackageLayout layout;
    if (!ReadPackageLayout(strPackage, layout, strError))
        return Fail(strError);
    CSmartPtr<IKeyValueCollection> spSettings;
    std::string strSettingsError;
    // Settings are read only when the layout found a block. A failed read is kept in
    // strSettingsError, reported, and makes the exit code 1.
    const bool bSettingsRead =
        layout.bHasSettingsBlock && ReadPackageSettings(strPackage, spSettings, nullptr, strSettingsError);
    // 0 means Windows accepted the package's signature; any other value is the failing verdict.
    const long lSignature = CheckSignature(strPackage);
    // Strict verifiers accept a certificate table that holds one certificate, padded to eight
    // bytes, and nothing else; the settings block behind the certificate breaks that.
    const bool bSingleCertificate = layout.bSigned && !layout.bHasSettingsBlock &&
                                    layout.pe.dwSecuritySize == (static_cast<ULONGLONG>(layout.dwCertificateLength) + 7) / 8 * 8;
    bool bSelfSigned = false;
    // bSelfSigned is filled in by IsSignerUntrusted, and only when the package is signed.
    const bool bUntrusted = layout.bSigned && IsSignerUntrusted(strPackage, &bSelfSigned);

    Json doc = Json::object();
    doc["file"] = ToUtf8(strPackage);
    doc["fileSize"] = layout.pe.ullFileSize;
    doc["pe"] = {{"format", layout.pe.bPE32Plus ? "PE32+" : "PE32"},
                 {"machine", MachineName(layout.pe.wMachine)},
                 {"endOfImage", layout.pe.dwEndOfImage},
                 {"checksum", layout.pe.dwChecksum},
                 {"securityDirectory", {{"offset", layout.pe.dwSecurityOffset}, {"size", layout.pe.dwSecuritySize}}}};
    doc["stubCertificateLength"] = layout.dwStubCertificateLength;
    Json entries = Json::array();
    for (const PackageEntryInfo& entry : layout.entries) {
        entries.push_back({{"name", ToUtf8(entry.strName)},
                           {"type", entry.dwType},
                           {"typeName", PackageFileTypeName(entry.dwType)},
                           {"size", entry.ullSize},
                           {"offset", entry.ullOffset}});
    }
    doc["table"] = {{"offset", layout.ullTableOffset},
                    {"version", layout.dwTableVersion},
                    {"count", layout.ullEntryCount},
                    {"pointerArchiveLength", layout.dwPointerArchiveLength},
                    {"entries", entries}};
    doc["signed"] = layout.bSigned;
    doc["certificateLength"] = layout.dwCertificateLength;
    // signatureCheck and verdicts.windows carry the same value.
    doc["signatureCheck"] = HexCode(static_cast<DWORD>(lSignature));
    doc["verdicts"] = {{"windows", HexCode(static_cast<DWORD>(lSignature))},
                       {"windowsMeaning", ResultMeaning(static_cast<HRESULT>(lSignature))},
                       {"singleCertificate", bSingleCertificate},
                       {"selfSigned", bSelfSigned},
                       {"untrustedSigner", bUntrusted}};
    if (layout.bHasSettingsBlock)
        doc["settingsBlock"] = {{"offset", layout.dwSettingsBlockOffset},
                                {"size", layout.dwSettingsBlockSize},
                                {"version", layout.dwSettingsBlockVersion}};
    else
        doc["settingsBlock"] = nullptr;
    Json settings = Json::object();
    Json list = Json::array();
    if (bSettingsRead) {
        std::string strProblem;
        if (!SaveSettingsJson(spSettings.Get(), settings, strProblem))
            doc["settingsError"] = strProblem;
        AddSettingsList(spSettings.Get(), list);
    } else if (layout.bHasSettingsBlock) {
        doc["settingsError"] = strSettingsError;
    }
    doc["settings"] = settings;
    doc["settingsList"] = list;

    if (bJson) {
        WriteOut(doc.dump(2) + "\n");
        // The JSON and text forms share one exit rule: 1 only when a settings block exists but
        // cannot be read.
        return bSettingsRead || !layout.bHasSettingsBlock ? kExitOk : kExitFailed;
    }

    std::string out;
    out += "Package " + ToUtf8(strPackage) + ", " + std::to_string(layout.pe.ullFileSize) + " bytes\n";
    out += "  PE: " + std::string(layout.pe.bPE32Plus ? "PE32+" : "PE32") + " " + MachineName(layout.pe.wMachine) +
           ", end of image " + Hex64(layout.pe.dwEndOfImage) + ", checksum " + HexCode(layout.pe.dwChecksum) +
           ", security directory " + Hex64(layout.pe.dwSecurityOffset) + " + " + Hex64(layout.pe.dwSecuritySize) + "\n";
    out += "  Stub certificate: " +
           (layout.dwStubCertificateLength ? std::to_string(layout.dwStubCertificateLength) + " bytes"
                                           : std::string("none (unsigned stub)")) + "\n";
    out += "  Package table at " + Hex64(layout.ullTableOffset) + ": version " + std::to_string(layout.dwTableVersion) +
           ", " + std::to_string(layout.ullEntryCount) + " entries, pointer archive " +
           std::to_string(layout.dwPointerArchiveLength) + " bytes\n";
    for (const PackageEntryInfo& entry : layout.entries) {
        out += "    " + ToUtf8(entry.strName) + "  type " + PackageFileTypeName(entry.dwType) + " (" +
               std::to_string(entry.dwType) + ")  " + std::to_string(entry.ullSize) + " bytes at " +
               Hex64(entry.ullOffset) + "\n";
    }
    out += "  Signed: " + (layout.bSigned ? "yes, certificate of " + std::to_string(layout.dwCertificateLength) + " bytes"
                                          : std::string("no")) + "\n";
    // A valid signature prints as a bare 0 code; anything else prints with its description.
    out += "  Windows verdict (WinVerifyTrust, default checks): " +
           (lSignature == 0 ? HexCode(0) + " (valid)" : DescribeResult(static_cast<HRESULT>(lSignature))) + "\n";
    if (bUntrusted)
        out += std::string("  Signer: ") + (bSelfSigned ? "self-signed / not trusted here" : "not trusted here") + "\n";
    out += "  Strict verdict (certificate table holds exactly one certificate and nothing else): ";
    // The reasons follow the conditions of bSingleCertificate in order: not signed, then a
    // settings block present, then any other data after the certificate.
    if (bSingleCertificate)
        out += "yes\n";
    else if (!layout.bSigned)
        out += "no (not signed)\n";
    else if (layout.bHasSettingsBlock)
        out += "no: the settings block follows the certificate; osslsigncode verify and Windows with the certificate "
               "padding check refuse this file, and re-signing it with osslsigncode drops the settings\n";
    else
        out += "no: other data follows the certificate\n";
    if (!layout.bHasSettingsBlock) {
        out += "  Settings: none\n";
    } else {
        out += "  Settings block at " + Hex64(layout.dwSettingsBlockOffset) + ", " +
               std::to_string(layout.dwSettingsBlockSize) + " bytes, version " +
               std::to_string(layout.dwSettingsBlockVersion) + "\n";
        if (!bSettingsRead)
            out += "    (cannot be read: " + strSettingsError + ")\n";
        // The text listing reuses the JSON list built above, so both forms show the same items. A
        // value that cannot be converted shows its error in parentheses.
        for (const Json& item : list) {
            out += "    " + std::to_string(item["key"].get<DWORD>()) + "  " +
                   (item["name"].is_null() ? std::string("-") : item["name"].get<std::string>()) + "  " +
                   item["type"].get<std::string>() + "  " +
                   (item.contains("value") ? ShowValue(item["value"]) : "(" + item["error"].get<std::string>() + ")") +
                   "\n";
        }
    }
    WriteOut(out);
    return bSettingsRead || !layout.bHasSettingsBlock ? kExitOk : kExitFailed;
}

int CommandSettings(const Arguments& args)
{
    // Every action needs the action and the package first. The package must exist, and its
    // settings are read before the action is looked at, so an unknown action on a missing file
    // reports the file.
    if (args.size() < 2)
        return Usage("settings: give an action (get, set, remove, import, export) and the package");
    const std::wstring& strAction = args[0];
    const std::wstring& strPackage = args[1];
    std::string strError;
    if (GetFileAttributesW(strPackage.c_str()) == INVALID_FILE_ATTRIBUTES)
        return Fail(MissingFileText(strPackage));
    CSmartPtr<IKeyValueCollection> spSettings;
    // A package without a block reads as no settings, so import and set can give settings to a
    // package built with --sign-later.
    if (!ReadPackageSettings(strPackage, spSettings, nullptr, strError))
        return Fail(strError);

    if (strAction == L"export") {
        if (args.size() != 3)
            return Usage("settings export: give the package and the JSON file to write");
        Json doc;
        // The JSON file holds the package's settings as SaveSettingsJson forms them.
        if (!SaveSettingsJson(spSettings.Get(), doc, strError) || !WriteJsonFile(args[2], doc, strError))
            return Fail(strError);
        return kExitOk;
    }
    if (strAction == L"import") {
        if (args.size() != 3)
            return Usage("settings import: give the package and the JSON file to read");
        CSmartPtr<IKeyValueCollection> spNew;
        bool bRefused = false;
        // The imported file goes through the same checks as build's --settings and then replaces
        // all of the package's settings.
        if (!LoadSettingsFile(args[2], spNew, strError, &bRefused))
            return bRefused ? Refuse(strError) : Fail(strError);
        if (!WriteAndCheckSettings(strPackage, spNew.Get(), strError))
            return Fail(strError);
        WriteOut("bootpack: " + ToUtf8(strPackage) + ": imported " + std::to_string(spNew->GetCount()) +
                 " settings from " + ToUtf8(args[2]) + " (they replace the package's settings)\n");
        return kExitOk;
    }
    if (args.size() < 3)
        return Usage("settings " + ToUtf8(strAction) + ": give the package and the setting");
    const std::string strKey = ToUtf8(args[2]);
    DWORD dwKey = 0;
    // KEY may be a setting name or a key number. A key that cannot be resolved fails with exit
    // code 1, not as a usage error.
    if (!ResolveSettingKey(strKey, &dwKey, strError))
        return Fail("command line: " + strError);
    // pName is null for a key number that has no name; such keys skip the type and required rules
    // below.
    const SettingName* pName = FindSettingByKey(dwKey);

    if (strAction == L"get") {
        if (args.size() != 3)
            return Usage("settings get: give the package and the setting only");
        if (!spSettings->Exists(dwKey))
            return Fail(ToUtf8(strPackage) + ": " + DescribeKey(dwKey) + " is not set");
        Json value;
        if (!GetValueAsJson(spSettings.Get(), dwKey, value, strError))
            return Fail(strError);
        // Strings print bare, and every other value prints as compact JSON.
        WriteOut((value.is_string() ? value.get<std::string>() : value.dump()) + "\n");
        return kExitOk;
    }
    if (strAction == L"remove") {
        if (args.size() != 3)
            return Usage("settings remove: give the package and the setting only");
        // A named required setting cannot be removed. Keys without a name have no such guard.
        if (pName && pName->bRequired)
            return Fail(DescribeKey(dwKey) + " is required and cannot be removed");
        if (!spSettings->Exists(dwKey))
            return Fail(ToUtf8(strPackage) + ": " + DescribeKey(dwKey) + " is not set");
        // A failing Remove leaves strError empty, so a general message is used then.
        if (!spSettings->Remove(dwKey) || !WriteAndCheckSettings(strPackage, spSettings.Get(), strError))
            return Fail(strError.empty() ? "the setting cannot be removed" : strError);
        WriteOut("bootpack: " + ToUtf8(strPackage) + ": removed " + DescribeKey(dwKey) + "\n");
        return kExitOk;
    }
    if (strAction == L"set") {
        BYTE bType = 0;
        std::string strValue;
        // With five arguments the type is given, and it must match a named setting's own type.
        // With four, the named setting's type is used, while a key number without a name must give
        // its type.
        if (args.size() == 5) {
            if (!ParseValueTypeName(ToUtf8(args[3]), &bType))
                return Fail("command line: unknown type \"" + ToUtf8(args[3]) + "\" (types: " + ListValueTypeNames() + ")");
            if (pName && pName->bType != bType)
                return Fail("command line: " + DescribeKey(dwKey) + " must be a " + GetValueTypeName(pName->bType) +
                            ", not a " + GetValueTypeName(bType));
            strValue = ToUtf8(args[4]);
        } else if (args.size() == 4) {
            if (!pName)
                return Fail("command line: " + DescribeKey(dwKey) + " is not a named setting: give its type");
            bType = pName->bType;
            strValue = ToUtf8(args[3]);
        } else {
            return Usage("settings set: give the package, the setting, its type (for a key number) and the value");
        }
        Json value;
        if (!ValueFromCommandLine(bType, strValue, value, strError))
            return Fail("command line: " + DescribeKey(dwKey) + ": " + strError);
        if (!SetValueFromJson(spSettings.Get(), dwKey, bType, value, "command line", strError))
            return Fail(strError);
        // Only the value set is judged: a package with another bad value can still be mended.
        std::wstring strReason;
        // Only dwKey is validated. A refused value gets the usage exit code, and nothing is
        // written.
        if (FAILED(ZIRA::ValidateSetting(spSettings.Get(), dwKey, strReason)))
            return Refuse("command line: " + (strReason.empty() ? DescribeKey(dwKey) + " cannot be read" : ToUtf8(strReason)));
        if (!WriteAndCheckSettings(strPackage, spSettings.Get(), strError))
            return Fail(strError);
        Json written;
        // The value printed is read back from the collection after the write, so it shows the
        // stored form and not the typed text.
        if (!GetValueAsJson(spSettings.Get(), dwKey, written, strError))
            return Fail(strError);
        WriteOut("bootpack: " + ToUtf8(strPackage) + ": set " + DescribeKey(dwKey) + " = " + written.dump() + "\n");
        return kExitOk;
    }
    return Usage("settings: unknown action \"" + ToUtf8(strAction) + "\"");
}

int CommandExtract(const Arguments& args)
{
    if (args.size() != 2)
        return Usage("extract: give the package and the folder to write into");
    const std::wstring& strPackage = args[0];
    const std::wstring& strFolder = args[1];
    std::string strError;
    PackageLayout layout;
    if (!ReadPackageLayout(strPackage, layout, strError))
        return Fail(strError);
    // Names come from the file: nothing but a plain file name is written, and no entry may land
    // on the file of another (A.7z and a.7z are one file in a Windows folder).
    std::set<std::wstring> names;
    for (const PackageEntryInfo& entry : layout.entries) {
        if (!IsPlainFileName(entry.strName))
            return Fail(ToUtf8(strPackage) + ": entry name \"" + ToUtf8(entry.strName) + "\" is not a plain file name");
        if (!AddDistinctEntryName(names, entry.strName))
            return Fail(ToUtf8(strPackage) + ": entry name \"" + ToUtf8(entry.strName) +
                        "\" is given twice (names are compared without case); each entry needs its own file");
    }
    // As Bootling's test extraction: never into a folder that is already there, so that what
    // the folder holds afterwards is the package and nothing else.
    if (GetFileAttributesW(strFolder.c_str()) != INVALID_FILE_ATTRIBUTES)
        return Fail(ToUtf8(strFolder) + ": already exists; name a new folder");
    if (!CreateDirectoryTree(strFolder.c_str()))
        return Fail(ToUtf8(strFolder) + ": cannot create the folder: " +
                    DescribeResult(HRESULT_FROM_WIN32(GetLastError())));
    std::vector<std::wstring> written;
    // The files written are listed even when extraction fails part way, so the user sees what is
    // in the folder.
    const bool bOk = ExtractWithPackageReader(strPackage, strFolder, written, strError);
    for (const std::wstring& strPath : written)
        WriteOut(ToUtf8(strPath) + "\n");
    return bOk ? kExitOk : Fail(strError);
}

// A package checked the way it will run: the table, every archive, the settings as the
// bootstrap program checks them, and the Windows verdict on the stub (as the copy the program
// makes of itself) and on the package. The first fault ends the check. --archives stops after
// the archives (for a package still being made).
int CommandCheck(const Arguments& args)
{
    std::wstring strPackage;
    bool bArchivesOnly = false;
    if (const int nUsage = ReadPackageAndOption(args, "check", L"--archives", strPackage, bArchivesOnly))
        return nUsage;
    const std::string strName = ToUtf8(strPackage);
    std::string strError;
    PackageLayout layout;
    if (!ReadPackageLayout(strPackage, layout, strError))
        return Fail(strError);
    size_t cBad = 0;
    // Every entry is tested, not only those up to the first bad one, so all failing archives are
    // listed before the check fails. After this loop the first fault ends the check.
    for (const PackageEntryInfo& entry : layout.entries) {
        const HRESULT hr = TestArchiveRange(strPackage, entry.ullOffset, entry.ullSize);
        std::string strLine = "  " + ToUtf8(entry.strName) + " (" + PackageFileTypeName(entry.dwType) + "): ";
        if (SUCCEEDED(hr)) {
            strLine += "sound (7z headers and every CRC)";
        } else {
            strLine += "FAILED " + DescribeResult(hr);
            ++cBad;
        }
        WriteOut(strLine + "\n");
    }
    if (cBad)
        return Fail(strName + ": " + std::to_string(cBad) + " of " + std::to_string(layout.entries.size()) +
                    " archives do not decode");
    if (bArchivesOnly) {
        WriteOut("bootpack: " + strName + ": every archive decodes and every CRC matches\n");
        return kExitOk;
    }

    if (!layout.bHasSettingsBlock)
        return Fail(SettingsMissingText(strName));
    CSmartPtr<IKeyValueCollection> spSettings;
    if (!ReadPackageSettings(strPackage, spSettings, nullptr, strError))
        return Fail(strName + ": settings cannot be read: " + strError);
    std::wstring strReason;
    // ValidateSettings judges the whole block, every required setting and every value, as the
    // bootstrap program does.
    if (FAILED(ZIRA::ValidateSettings(spSettings.Get(), strReason)))
        return Fail(strName + ": settings: " + ToUtf8(strReason));
    WriteOut("  settings: every required setting present, every value valid\n");

    if (layout.dwStubCertificateLength == 0)
        return Fail(strName + ": unsigned stub: the program at the start of the package carries no signature, so the "
                    "copy Bootling keeps of itself is unsigned");
    CTemporaryFolder work;
    if (work.Path().empty())
        return Fail("cannot make a temporary folder (error " + std::to_string(GetLastError()) + ")");
    const std::wstring strStub = work.Path() + L"\\CacheStub.exe";
    // The copy of the stub is written into the temporary folder and verified as a file of its own;
    // the folder goes when work does.
    if (!WriteStubCopy(strPackage, layout, strStub, strError))
        return Fail(strError);
    const long lStub = CheckSignature(strStub);
    if (lStub != 0)
        return Fail(strName + ": the stub's signature does not verify: Windows verdict " +
                    DescribeResult(static_cast<HRESULT>(lStub)));
    WriteOut("  stub: signed, Windows verdict " + HexCode(0) + " (valid)\n");

    if (!layout.bSigned)
        return Fail(UnsignedPackageText(strName));
    // Only after the stub passes is the package's own signature checked.
    const long lPackage = CheckSignature(strPackage);
    if (lPackage != 0)
        return Fail(PackageSignatureFailsText(strName, lPackage));
    WriteOut("  package: signed, Windows verdict " + HexCode(0) + " (valid)\n");
    WriteOut("bootpack: " + strName + ": will install: every archive decodes and every CRC matches, the settings are "
             "valid, the stub and the package are signed\n");
    return kExitOk;
}

int CommandReference(const Arguments& args)
{
    if (args.empty() || args.size() > 2)
        return Usage("reference: name the new folder (and, optionally, the folder of the reference modules)");
    const std::wstring& strFolder = args[0];
    const std::wstring strModules = args.size() == 2 ? args[1] : DefaultReferenceFolder();
    // An existing folder is refused, so the cleanup after a failed staging removes only what this
    // command made.
    if (GetFileAttributesW(strFolder.c_str()) != INVALID_FILE_ATTRIBUTES)
        return Fail(ToUtf8(strFolder) + ": already exists; name a new folder");
    std::string strError;
    if (!StageReferenceModules(strModules, strFolder, strError)) {
        RemoveFolderTree(strFolder);
        return Fail(strError);
    }
    WriteOut(ToUtf8(strFolder) + "\\UI\n" + ToUtf8(strFolder) + "\\Install\n");
    return kExitOk;
}

int CommandResult(const Arguments& args)
{
    if (args.size() != 1)
        return Usage("result: give one result code (0x80047C73 or a decimal number)");
    const std::string strText = ToUtf8(args[0]);
    char* pszEnd = nullptr;
    // Base 0 accepts decimal, 0x hex and leading-zero octal. Trailing text, an empty argument, or
    // a value above 32 bits is a usage error; "-1" wraps to the largest value and is refused too.
    // Example: 2147500037 and 0x80004005 give the same code.
    const unsigned long long ullCode = strtoull(strText.c_str(), &pszEnd, 0);
    if (strText.empty() || !pszEnd || *pszEnd || ullCode > 0xFFFFFFFFull)
        return Usage("result: \"" + strText + "\" is not a 32-bit number");
    WriteOut(DescribeResult(static_cast<HRESULT>(static_cast<DWORD>(ullCode))) + "\n");
    return kExitOk;
}

namespace {

// The text of a string setting; false when the package does not set it.
bool GetSettingText(IKeyValueCollection* pSettings, DWORD dwKey, std::string& strValue)
{
    Json value;
    std::string strProblem;
    // A setting that is not set, cannot be converted, or is not a string counts as absent, and
    // strValue stays untouched.
    if (!pSettings->Exists(dwKey) || !GetValueAsJson(pSettings, dwKey, value, strProblem) || !value.is_string())
        return false;
    strValue = value.get<std::string>();
    return true;
}

std::wstring Utf8ToWideOrEmpty(const std::string& strText)
{
    std::wstring strWide;
    // Text that does not convert gives an empty string, which matches no style.
    return Utf8ToWide(strText, strWide) ? strWide : std::wstring();
}

DWORD GetSettingNumber(IKeyValueCollection* pSettings, DWORD dwKey)
{
    DWORD dwValue = 0;
    // When GetDWord fails, as for an unset setting, the result is 0.
    return pSettings->GetDWord(dwKey, &dwValue) ? dwValue : 0;
}

}  // namespace

int CommandManifest(const Arguments& args)
{
    std::wstring strPackage;
    std::wstring strId;
    std::wstring strUrl;
    std::wstring strPublisher;
    std::wstring strOutput;
    // Options with a value are parsed as in build: each needs a non-empty value and may appear
    // once.
    for (size_t i = 0; i < args.size(); ++i) {
        const std::wstring& strArg = args[i];
        std::wstring* pTarget = nullptr;
        if (strArg == L"--id") pTarget = &strId;
        else if (strArg == L"--url") pTarget = &strUrl;
        else if (strArg == L"--publisher") pTarget = &strPublisher;
        else if (strArg == L"-o" || strArg == L"--output") pTarget = &strOutput;
        else if (strPackage.empty() && !(strArg.size() > 1 && strArg[0] == L'-')) {
            strPackage = strArg;
            continue;
        } else {
            return Usage("manifest: unexpected argument \"" + ToUtf8(strArg) + "\"");
        }
        if (i + 1 >= args.size() || args[i + 1].empty())
            return Usage(ToUtf8(strArg) + " needs a value");
        if (!pTarget->empty())
            return Usage(ToUtf8(strArg) + " is given twice");
        *pTarget = args[++i];
    }
    if (strPackage.empty())
        return Usage("manifest: name the package file");
    std::string strMissing;
    if (strId.empty())
        strMissing = "--id";
    if (strUrl.empty())
        strMissing += std::string(strMissing.empty() ? "" : ", ") + "--url";
    if (!strMissing.empty())
        return Usage("manifest: missing " + strMissing);

    ManifestFacts facts;
    facts.strPackageIdentifier = ToUtf8(strId);
    facts.strInstallerUrl = ToUtf8(strUrl);
    facts.strPublisher = ToUtf8(strPublisher);
    std::string strError;
    // The values from the command line are judged before the package is read.
    if (!CheckManifestArguments(facts, strError))
        return Usage(strError);

    const std::string strName = ToUtf8(strPackage);
    if (GetFileAttributesW(strPackage.c_str()) == INVALID_FILE_ATTRIBUTES)
        return Fail(MissingFileText(strPackage));
    PackageLayout layout;
    if (!ReadPackageLayout(strPackage, layout, strError))
        return Fail(strError);
    // The same checks as check, in the same order and with the same words: the settings block, its
    // values, then the package's signature.
    if (!layout.bHasSettingsBlock)
        return Fail(SettingsMissingText(strName));
    CSmartPtr<IKeyValueCollection> spSettings;
    if (!ReadPackageSettings(strPackage, spSettings, nullptr, strError))
        return Fail(strName + ": settings cannot be read: " + strError);
    std::wstring strReason;
    if (FAILED(ZIRA::ValidateSettings(spSettings.Get(), strReason)))
        return Fail(strName + ": settings: " + ToUtf8(strReason));
    if (!layout.bSigned)
        return Fail(UnsignedPackageText(strName));
    const long lPackage = CheckSignature(strPackage);
    if (lPackage != 0)
        return Fail(PackageSignatureFailsText(strName, lPackage));

    // What the reference engine writes into the Uninstall entry, from the same settings.
    IKeyValueCollection* pSettings = spSettings.Get();
    // The product code stays empty when ProductId is not a string setting.
    GetSettingText(pSettings, ZIRA::eSettingKey_ProductId, facts.strProductCode);
    // The display name falls back to the product code when ProductName is unset or empty.
    if (!GetSettingText(pSettings, ZIRA::eSettingKey_ProductName, facts.strDisplayName) || facts.strDisplayName.empty())
        facts.strDisplayName = facts.strProductCode;
    // The Manufacturer setting names the entry's Publisher unless --publisher says otherwise.
    if (strPublisher.empty())
        GetSettingText(pSettings, ZIRA::eSettingKey_Manufacturer, facts.strPublisher);
    facts.strVersion = std::to_string(GetSettingNumber(pSettings, ZIRA::eSettingKey_VersionMajor)) + "." +
                       std::to_string(GetSettingNumber(pSettings, ZIRA::eSettingKey_VersionMinor)) + "." +
                       std::to_string(GetSettingNumber(pSettings, ZIRA::eSettingKey_VersionBuild)) + "." +
                       std::to_string(GetSettingNumber(pSettings, ZIRA::eSettingKey_VersionRevision));
    std::string strStyle;
    // MSI-style exit codes are used only when ExitCodeStyle is a string that matches the MSI
    // style, compared without case.
    facts.bMsiExitCodes = GetSettingText(pSettings, ZIRA::eSettingKey_ExitCodeStyle, strStyle) &&
                          _wcsicmp(Utf8ToWideOrEmpty(strStyle).c_str(), ZIRA::kExitCodeStyleMsi) == 0;
    facts.strArchitecture = MachineName(layout.pe.wMachine);
    // The hash covers the file as it is on disk now, settings block included, so any later change
    // to the settings makes the manifest stale.
    if (!Sha256OfFile(strPackage, facts.strInstallerSha256, strError))
        return Fail(strError);
    if (!CheckManifestFacts(facts, strError))
        return Fail(strName + ": " + strError);

    // Without -o, the manifest goes to the standard output and nothing else is printed.
    const std::string strManifest = FormatWingetManifest(facts);
    if (strOutput.empty()) {
        WriteOut(strManifest);
        return kExitOk;
    }
    if (!WriteTextFile(strOutput, strManifest, strError))
        return Fail(strError);
    WriteOut("bootpack: wrote " + ToUtf8(strOutput) + " (the winget installer manifest of " + strName + ")\n");
    return kExitOk;
}

int RunBootpack(const Arguments& args)
{
    if (args.empty())
        return Usage("give a command");
    const std::wstring& strCommand = args[0];
    // rest holds the arguments after the command name.
    const Arguments rest(args.begin() + 1, args.end());
    // Every std::exception that escapes a command, such as bad_alloc from growing strings, is
    // reported as out of memory with exit code 1.
    try {
        if (strCommand == L"build")
            return CommandBuild(rest);
        if (strCommand == L"inspect")
            return CommandInspect(rest);
        if (strCommand == L"settings")
            return CommandSettings(rest);
        if (strCommand == L"extract")
            return CommandExtract(rest);
        if (strCommand == L"check")
            return CommandCheck(rest);
        if (strCommand == L"reference")
            return CommandReference(rest);
        if (strCommand == L"result")
            return CommandResult(rest);
        if (strCommand == L"manifest")
            return CommandManifest(rest);
        // Four spellings of help all print the usage text with exit code 0.
        if (strCommand == L"help" || strCommand == L"--help" || strCommand == L"-h" || strCommand == L"/?") {
            WriteOut(UsageText());
            return kExitOk;
        }
    } catch (const std::exception&) {
        return Fail("out of memory");
    }
    return Usage("unknown command \"" + ToUtf8(strCommand) + "\"");
}
