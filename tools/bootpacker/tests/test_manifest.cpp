// bootpack manifest: the winget installer manifest of the sample package (tools/samplepackage,
// made by ctest before this test) in both exit-code styles, checked against the rules of the
// published 1.10.0 installer schema; the refusals; and a run of the package with the switches
// the manifest names, its Uninstall entry against the manifest, and the entry's quiet uninstall.
#include <gtest/gtest.h>

#include <windows.h>
#include <bcrypt.h>
#include <shlobj.h>

#include <cstdint>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "InstallFolders.h"
#include "bpTestRun.h"
#include "kqTestFiles.h"
#include "kqTestProcess.h"
#include "kqTestSigning.h"

using bptest::DataFile;
using bptest::RunBootpack;
using OJson = nlohmann::ordered_json;

namespace {

// Passed as --id to every manifest run. It has two dot-separated parts, so it fits
// kIdentifierPattern and the good manifest keeps the schema; the sample test expects it back
// unchanged as PackageIdentifier.
const wchar_t kId[] = L"Ostrel.Vantry";
// Passed as --url and expected back, narrowed to UTF-8, as the installer's InstallerUrl. It starts
// with https, so it passes kUrlPattern.
const wchar_t kUrl[] = L"https://downloads.example.com/vantry/6.0.0.94/VantrySetup.exe";
// Ends with a backslash so that a product code appended to it forms the entry's key path. Every
// open, read and delete of that key goes through the 32-bit registry view (KEY_WOW64_32KEY), so
// all of them see the same key.
const wchar_t kUninstallRoot[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

// Lies beside the test executable. Tests that edit settings work on a copy made by SampleCopy;
// this path is used as it stands only where bootpack refuses the arguments or copies the file.
std::wstring SamplePackage()
{
    return kqtest::ExeFolder() + L"testdata\\sample\\VantrySetup.exe";
}

// Converts to UTF-8 in two passes: the first call, with no buffer, returns the byte count and the
// second fills the string. For example, L"é" yields 2 bytes. An empty input or a failed conversion
// gives cb <= 0, and the string stays empty rather than being resized to a negative size.
std::string Narrow(const std::wstring& strText)
{
    std::string strOut;
    const int cb = WideCharToMultiByte(CP_UTF8, 0, strText.c_str(), static_cast<int>(strText.size()), nullptr, 0,
                                       nullptr, nullptr);
    strOut.resize(cb > 0 ? cb : 0);
    if (cb > 0)
        WideCharToMultiByte(CP_UTF8, 0, strText.c_str(), static_cast<int>(strText.size()), &strOut[0], cb, nullptr,
                            nullptr);
    return strOut;
}

// The same two-pass conversion from UTF-8 to UTF-16. A two-byte "é" yields one wchar_t, and empty
// or undecodable input yields an empty string.
std::wstring Widen(const std::string& strText)
{
    std::wstring strOut;
    const int cch = MultiByteToWideChar(CP_UTF8, 0, strText.c_str(), static_cast<int>(strText.size()), nullptr, 0);
    strOut.resize(cch > 0 ? cch : 0);
    if (cch > 0)
        MultiByteToWideChar(CP_UTF8, 0, strText.c_str(), static_cast<int>(strText.size()), &strOut[0], cch);
    return strOut;
}

// ---- the YAML the tool writes: block maps and sequences, double-quoted and plain scalars ----

struct YamlLine
{
    // The number of leading spaces, which strText no longer holds. ParseMap and ParseBlock use it
    // alone to decide nesting, so a map's keys must line up exactly.
    size_t cIndent;
    std::string strText;
};

// The text without a comment (a '#' at the start or after a blank, outside quotes).
std::string StripComment(const std::string& strLine)
{
    // Tracks double quotes only, so a '#' inside "..." is text and not a comment. Single quotes
    // are not tracked.
    bool bQuoted = false;
    for (size_t i = 0; i < strLine.size(); ++i) {
        const char ch = strLine[i];
        // Inside quotes a backslash skips the next character, so an escaped \" does not end the
        // quoted text.
        if (bQuoted && ch == '\\') {
            ++i;
        } else if (ch == '"') {
            bQuoted = !bQuoted;
        } else if (!bQuoted && ch == '#' && (i == 0 || strLine[i - 1] == ' ')) {
            std::string strOut = strLine.substr(0, i);
            while (!strOut.empty() && strOut.back() == ' ')
                strOut.pop_back();
            return strOut;
        }
    }
    return strLine;
}

bool ParseScalar(const std::string& strText, OJson& value)
{
    if (!strText.empty() && strText[0] == '"') {
        std::string strOut;
        size_t i = 1;
        for (; i < strText.size() && strText[i] != '"'; ++i) {
            if (strText[i] != '\\') {
                strOut += strText[i];
                continue;
            }
            // A backslash as the last character has no escape to finish, so the scalar is refused.
            if (++i >= strText.size())
                return false;
            const char chEscape = strText[i];
            if (chEscape == '"' || chEscape == '\\') {
                strOut += chEscape;
            } else if (chEscape == 'x' && i + 2 < strText.size()) {
                strOut += static_cast<char>(std::stoi(strText.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                return false;
            }
        }
        // The loop stops on the closing quote, so that quote must be the last character. Text
        // after it, or no closing quote at all (i == size), fails.
        if (i + 1 != strText.size())
            return false;
        value = strOut;
        return true;
    }
    if (std::regex_match(strText, std::regex("-?[0-9]+"))) {
        value = std::stoll(strText);
        return true;
    }
    // An empty value or a leading YAML indicator such as '{', '[', '&' or '|' is refused rather
    // than read as plain text. Flow collections, anchors and block scalars are therefore outside
    // this parser.
    if (strText.empty() || strText.find_first_of("\"'{}[]&*!|>%@`") == 0)
        return false;
    value = strText;
    return true;
}

// "Key: value" or "Key:"; false for anything else.
bool SplitKey(const std::string& strText, std::string& strKey, std::string& strRest)
{
    const size_t pos = strText.find(':');
    if (pos == std::string::npos || pos == 0 || strText[0] == '"' || (pos + 1 < strText.size() && strText[pos + 1] != ' '))
        return false;
    strKey = strText.substr(0, pos);
    // pos + 2 skips the colon and its blank. "Key:" leaves strRest empty, which tells ParseMap
    // that a nested block follows on the next lines.
    strRest = pos + 1 < strText.size() ? strText.substr(pos + 2) : std::string();
    return true;
}

// Declared ahead because ParseMap and ParseBlock call each other for nested maps and sequences.
bool ParseBlock(std::vector<YamlLine>& lines, size_t& i, size_t cIndent, OJson& node);

// Reads every following line at exactly cIndent as one key of the map. A line that is no "Key:
// value" or "Key:", or a key given twice, fails the whole parse.
bool ParseMap(std::vector<YamlLine>& lines, size_t& i, size_t cIndent, OJson& node)
{
    node = OJson::object();
    while (i < lines.size() && lines[i].cIndent == cIndent) {
        std::string strKey;
        std::string strRest;
        if (!SplitKey(lines[i].strText, strKey, strRest) || node.contains(strKey))
            return false;
        ++i;
        OJson child;
        if (!strRest.empty()) {
            if (!ParseScalar(strRest, child))
                return false;
        } else if (i >= lines.size() || lines[i].cIndent <= cIndent || !ParseBlock(lines, i, lines[i].cIndent, child)) {
            return false;
        }
        node[strKey] = child;
    }
    // The map ends at the end of input or at a shallower line. A deeper line left over, such as a
    // stray over-indented key, makes the parse fail.
    return i >= lines.size() || lines[i].cIndent < cIndent;
}

// Chooses between a sequence and a map by the "- " prefix of the first line. The callers guarantee
// that lines[i] exists.
bool ParseBlock(std::vector<YamlLine>& lines, size_t& i, size_t cIndent, OJson& node)
{
    if (lines[i].strText.compare(0, 2, "- ") != 0)
        return ParseMap(lines, i, cIndent, node);
    node = OJson::array();
    while (i < lines.size() && lines[i].cIndent == cIndent && lines[i].strText.compare(0, 2, "- ") == 0) {
        const std::string strItem = lines[i].strText.substr(2);
        std::string strKey;
        std::string strRest;
        OJson item;
        if (SplitKey(strItem, strKey, strRest)) {
            // A map item: its first key stands after the dash, the others below it.
            lines[i] = {cIndent + 2, strItem};
            if (!ParseMap(lines, i, cIndent + 2, item))
                return false;
        } else {
            // A dash item that is not "Key: ..." must be a single scalar; nested sequences
            // directly under a dash are not read.
            if (!ParseScalar(strItem, item))
                return false;
            ++i;
        }
        node.push_back(item);
    }
    return i >= lines.size() || lines[i].cIndent < cIndent;
}

// Splits the text on '\n', strips comments, and drops lines that are blank or hold only a comment.
// It then requires a top-level map at indent 0 that consumes every remaining line.
bool ParseYaml(const std::string& strText, OJson& document)
{
    std::vector<YamlLine> lines;
    size_t posStart = 0;
    while (posStart < strText.size()) {
        size_t posEnd = strText.find('\n', posStart);
        if (posEnd == std::string::npos)
            posEnd = strText.size();
        const std::string strLine = StripComment(strText.substr(posStart, posEnd - posStart));
        posStart = posEnd + 1;
        // Tabs and carriage returns are refused, so output with CRLF line ends fails to parse
        // instead of leaving '\r' inside values.
        if (strLine.find('\t') != std::string::npos || strLine.find('\r') != std::string::npos)
            return false;
        const size_t cIndent = strLine.find_first_not_of(' ');
        if (cIndent != std::string::npos)
            lines.push_back({cIndent, strLine.substr(cIndent)});
    }
    size_t i = 0;
    return !lines.empty() && lines[0].cIndent == 0 && ParseMap(lines, i, 0, document) && i == lines.size();
}

// ---- the rules of the winget 1.10.0 installer schema that the manifest's fields fall under ----

enum ERuleKind
{
    eRule_String,   // a string: pattern, enumeration, length
    eRule_Code,     // an installer return code: an integer in -2147483648..4294967295, not 0
    eRule_Array,    // an array: number of items, unique items
    eRule_Object,   // an object: its keys are among those named
};

// A rule is applied to every node its path reaches. CheckNode enforces the kind and pszCheck. cMin
// and cMax are used only for strings and arrays and are zero elsewhere.
struct SRule
{
    const char* pszPath;   // keys and "*" (every item of an array), separated by '/'
    bool bRequired;        // where its parent is there
    ERuleKind eKind;
    const char* pszCheck;  // pattern (^...$), enumeration ("a|b|c") or the allowed keys ("a|b|c")
    // Strings count UTF-8 characters (CountChars), and arrays count items.
    size_t cMin;           // characters or items
    size_t cMax;
};

// Allows 2 to 8 dot-separated parts of 1 to 32 characters each, with no dot, whitespace, path or
// wildcard characters, or control characters inside a part. "a.b.c.d.e.f.g.h.i" has nine parts and
// fails.
const char kIdentifierPattern[] =
    R"(^[^\.\s\\/:\*\?"<>\|\x01-\x1f]{1,32}(\.[^\.\s\\/:\*\?"<>\|\x01-\x1f]{1,32}){1,7}$)";
// Any non-empty version without path, wildcard or control characters.
const char kVersionPattern[] = R"(^[^\\/:\*\?"<>\|\x01-\x1f]+$)";
// Accepts http or https with the scheme in any case; the "ftp URL" case fails here.
const char kUrlPattern[] = R"(^([Hh][Tt][Tt][Pp][Ss]?)://.+$)";
// Exactly 64 hex digits of either case; Sha256Hex produces upper case.
const char kShaPattern[] = R"(^[A-Fa-f0-9]{64}$)";
// The ReturnResponse enumeration, split by SplitBars. Because it has no leading '^', CheckNode
// treats it as a list of whole values rather than as a pattern.
const char kResponses[] =
    "packageInUse|packageInUseByApplication|installInProgress|fileInUse|missingDependency|diskFull|"
    "insufficientMemory|invalidParameter|noNetwork|contactSupport|rebootRequiredToFinish|rebootRequiredForInstall|"
    "rebootInitiated|cancelledByUser|alreadyInstalled|downgrade|blockedByPolicy|systemNotSupported|custom";
// The keys allowed in each item of Installers. A key outside them, such as Checksum in the
// "unknown field" case, is reported.
const char kInstallerKeys[] =
    "InstallerLocale|Platform|MinimumOSVersion|Architecture|InstallerType|NestedInstallerType|NestedInstallerFiles|"
    "Scope|InstallerUrl|InstallerSha256|SignatureSha256|InstallModes|InstallerSwitches|InstallerSuccessCodes|"
    "ExpectedReturnCodes|UpgradeBehavior|Commands|Protocols|FileExtensions|Dependencies|PackageFamilyName|"
    "ProductCode|Capabilities|RestrictedCapabilities|Markets|InstallerAbortsTerminal|ReleaseDate|"
    "InstallLocationRequired|RequireExplicitUpgrade|DisplayInstallWarnings|UnsupportedOSArchitectures|"
    "UnsupportedArguments|AppsAndFeaturesEntries|ElevationRequirement|InstallationMetadata|"
    "DownloadCommandProhibited|RepairBehavior|ArchiveBinariesDependOnPath";
// The root accepts every installer key as well as its own keys. kSchemaRules takes c_str() of this
// std::string during static initialization, so it must stay defined above that table.
const std::string kRootKeys = std::string(kInstallerKeys) + "|PackageIdentifier|PackageVersion|Channel|Installers|"
                                                            "ManifestType|ManifestVersion";

// Applied in order by SchemaFaults. The empty path is the root object, and "*" stands for each
// array item. ManifestType and ManifestVersion are one-value enumerations, so "1.9.0" is reported
// as "is not one of". bRequired does nothing on "*" paths, because an item that is not there is
// never visited.
const SRule kSchemaRules[] = {
    {"", true, eRule_Object, kRootKeys.c_str(), 0, 0},
    {"PackageIdentifier", true, eRule_String, kIdentifierPattern, 1, 128},
    {"PackageVersion", true, eRule_String, kVersionPattern, 1, 128},
    {"ManifestType", true, eRule_String, "installer", 1, 64},
    {"ManifestVersion", true, eRule_String, "1.10.0", 1, 64},
    {"InstallerType", false, eRule_String,
     "msix|msi|appx|exe|zip|inno|nullsoft|wix|burn|pwa|portable|advinstExe|advinstMsi", 1, 64},
    {"Scope", false, eRule_String, "user|machine", 1, 64},
    {"InstallModes", false, eRule_Array, nullptr, 0, 3},
    {"InstallModes/*", true, eRule_String, "interactive|silent|silentWithProgress", 1, 64},
    {"InstallerSwitches", false, eRule_Object,
     "Silent|SilentWithProgress|Interactive|InstallLocation|Log|Upgrade|Custom|Repair", 0, 0},
    {"InstallerSwitches/Silent", false, eRule_String, nullptr, 1, 512},
    {"InstallerSwitches/SilentWithProgress", false, eRule_String, nullptr, 1, 512},
    {"InstallerSwitches/Log", false, eRule_String, nullptr, 1, 512},
    {"InstallerSwitches/InstallLocation", false, eRule_String, nullptr, 1, 512},
    {"UpgradeBehavior", false, eRule_String, "install|uninstallPrevious|deny", 1, 64},
    {"ElevationRequirement", false, eRule_String, "elevationRequired|elevationProhibited|elevatesSelf", 1, 64},
    {"InstallerSuccessCodes", false, eRule_Array, nullptr, 0, 16},
    {"InstallerSuccessCodes/*", true, eRule_Code, nullptr, 0, 0},
    {"ExpectedReturnCodes", false, eRule_Array, nullptr, 0, 128},
    {"ExpectedReturnCodes/*", true, eRule_Object, "InstallerReturnCode|ReturnResponse|ReturnResponseUrl", 0, 0},
    {"ExpectedReturnCodes/*/InstallerReturnCode", true, eRule_Code, nullptr, 0, 0},
    {"ExpectedReturnCodes/*/ReturnResponse", true, eRule_String, kResponses, 1, 64},
    {"AppsAndFeaturesEntries", false, eRule_Array, nullptr, 0, 128},
    {"AppsAndFeaturesEntries/*", true, eRule_Object, "DisplayName|Publisher|DisplayVersion|ProductCode|UpgradeCode|InstallerType",
     0, 0},
    {"AppsAndFeaturesEntries/*/DisplayName", false, eRule_String, nullptr, 1, 256},
    {"AppsAndFeaturesEntries/*/Publisher", false, eRule_String, nullptr, 1, 256},
    {"AppsAndFeaturesEntries/*/DisplayVersion", false, eRule_String, nullptr, 1, 128},
    {"AppsAndFeaturesEntries/*/ProductCode", false, eRule_String, nullptr, 1, 255},
    {"Installers", true, eRule_Array, nullptr, 1, 1024},
    {"Installers/*", true, eRule_Object, kInstallerKeys, 0, 0},
    {"Installers/*/Architecture", true, eRule_String, "x86|x64|arm|arm64|neutral", 1, 64},
    {"Installers/*/InstallerUrl", true, eRule_String, kUrlPattern, 1, 2048},
    {"Installers/*/InstallerSha256", true, eRule_String, kShaPattern, 64, 64},
};

// Splits on '|' into a set; for example, "user|machine" gives {machine, user}. An empty piece
// between two bars would become an empty member.
std::set<std::string> SplitBars(const std::string& strList)
{
    std::set<std::string> items;
    size_t posStart = 0;
    for (;;) {
        const size_t pos = strList.find('|', posStart);
        items.insert(strList.substr(posStart, pos == std::string::npos ? std::string::npos : pos - posStart));
        if (pos == std::string::npos)
            return items;
        posStart = pos + 1;
    }
}

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx). A two-byte "é" counts as 1,
// so length limits apply to characters.
size_t CountChars(const std::string& strText)
{
    size_t cChars = 0;
    for (unsigned char ch : strText)
        cChars += (ch & 0xC0) != 0x80;
    return cChars;
}

// The broken rules, one line each; empty when the node keeps the rule.
std::string CheckNode(const SRule& rule, const std::string& strWhere, const OJson& node)
{
    switch (rule.eKind) {
    case eRule_String: {
        // A value of the wrong type returns at once with a single fault. Length and pattern are
        // checked only on strings.
        if (!node.is_string())
            return strWhere + ": not a string\n";
        const std::string strValue = node.get<std::string>();
        std::string strFaults;
        if (CountChars(strValue) < rule.cMin || CountChars(strValue) > rule.cMax)
            strFaults += strWhere + ": length outside " + std::to_string(rule.cMin) + ".." + std::to_string(rule.cMax) + "\n";
        // A leading '^' marks pszCheck as a regular expression; otherwise it is a '|' enumeration.
        // The patterns carry their own anchors, so regex_search behaves as a whole-string match.
        if (rule.pszCheck && rule.pszCheck[0] == '^') {
            if (!std::regex_search(strValue, std::regex(rule.pszCheck)))
                strFaults += strWhere + ": \"" + strValue + "\" does not match " + rule.pszCheck + "\n";
        } else if (rule.pszCheck && !SplitBars(rule.pszCheck).count(strValue)) {
            strFaults += strWhere + ": \"" + strValue + "\" is not one of " + rule.pszCheck + "\n";
        }
        return strFaults;
    }
    case eRule_Code: {
        if (!node.is_number_integer())
            return strWhere + ": not an integer\n";
        const long long llCode = node.get<long long>();
        // The bounds accept an HRESULT written either as a negative 32-bit value or as an unsigned
        // one. 4294967296 and -2147483649 fail, and so does 0.
        if (llCode == 0 || llCode < -2147483648LL || llCode > 4294967295LL)
            return strWhere + ": " + std::to_string(llCode) + " is 0 or outside -2147483648..4294967295\n";
        return std::string();
    }
    case eRule_Array: {
        if (!node.is_array())
            return strWhere + ": not an array\n";
        std::string strFaults;
        if (node.size() < rule.cMin || node.size() > rule.cMax)
            strFaults += strWhere + ": " + std::to_string(node.size()) + " items, outside " + std::to_string(rule.cMin) +
                         ".." + std::to_string(rule.cMax) + "\n";
        // Items count as duplicates when their dumps match. Adding a second "silent" to
        // InstallModes gives "is there twice".
        std::set<std::string> seen;
        for (const OJson& item : node)
            if (!seen.insert(item.dump()).second)
                strFaults += strWhere + ": the item " + item.dump() + " is there twice\n";
        return strFaults;
    }
    case eRule_Object: {
        if (!node.is_object())
            return strWhere + ": not an object\n";
        // Reports only unknown keys. Required keys are checked by their own rules through
        // CheckPath.
        const std::set<std::string> allowed = SplitBars(rule.pszCheck);
        std::string strFaults;
        for (auto it = node.begin(); it != node.end(); ++it)
            if (!allowed.count(it.key()))
                strFaults += strWhere + ": unknown field " + it.key() + "\n";
        return strFaults;
    }
    }
    return std::string();
}

// Walks the rule's path one part at a time: "*" fans out to each array index, and a key descends
// into an object. A node of the wrong type stops the walk silently, because the parent's own rule
// reports it. Fault locations read like Installers/0/Architecture.
void CheckPath(const SRule& rule, const std::vector<std::string>& parts, size_t iPart, const OJson& node,
               const std::string& strWhere, std::string& strFaults)
{
    if (iPart == parts.size()) {
        strFaults += CheckNode(rule, strWhere.empty() ? "(root)" : strWhere, node);
        return;
    }
    const std::string& strPart = parts[iPart];
    if (strPart == "*") {
        if (!node.is_array())
            return;
        for (size_t i = 0; i < node.size(); ++i)
            CheckPath(rule, parts, iPart + 1, node[i], strWhere + "/" + std::to_string(i), strFaults);
        return;
    }
    if (!node.is_object())
        return;
    const std::string strChild = strWhere.empty() ? strPart : strWhere + "/" + strPart;
    if (!node.contains(strPart)) {
        if (rule.bRequired && iPart + 1 == parts.size())
            strFaults += strChild + ": required, missing\n";
        return;
    }
    CheckPath(rule, parts, iPart + 1, node[strPart], strChild, strFaults);
}

// Every rule of the table on the document; the broken ones, one line each.
std::string SchemaFaults(const OJson& document)
{
    // Faults appear in table order. An empty path gives no parts, so that rule is applied to the
    // document itself, reported as (root).
    std::string strFaults;
    for (const SRule& rule : kSchemaRules) {
        std::vector<std::string> parts;
        const std::string strPath = rule.pszPath;
        if (!strPath.empty())
            for (size_t posStart = 0;;) {
                const size_t pos = strPath.find('/', posStart);
                parts.push_back(strPath.substr(posStart, pos == std::string::npos ? std::string::npos : pos - posStart));
                if (pos == std::string::npos)
                    break;
                posStart = pos + 1;
            }
        CheckPath(rule, parts, 0, document, std::string(), strFaults);
    }
    return strFaults;
}

// The package's SHA-256 through the other cryptographic interface of the system.
std::string Sha256Hex(const std::wstring& strPath)
{
    const std::string strBytes = kqtest::ReadFileBytes(strPath);
    BCRYPT_ALG_HANDLE hAlgorithm = nullptr;
    UCHAR abDigest[32] = {};
    // Any failing step gives an empty string, which the sample test's 64-character check then
    // reports.
    if (BCryptOpenAlgorithmProvider(&hAlgorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0)
        return std::string();
    BCRYPT_HASH_HANDLE hHash = nullptr;
    // The && chain stops at the first failing call. The hash and provider handles are released
    // whether or not the chain succeeded.
    bool bDone = BCryptCreateHash(hAlgorithm, &hHash, nullptr, 0, nullptr, 0, 0) == 0;
    bDone = bDone &&
            BCryptHashData(hHash, reinterpret_cast<PUCHAR>(const_cast<char*>(strBytes.data())),
                           static_cast<ULONG>(strBytes.size()), 0) == 0 &&
            BCryptFinishHash(hHash, abDigest, sizeof(abDigest), 0) == 0;
    if (hHash)
        BCryptDestroyHash(hHash);
    BCryptCloseAlgorithmProvider(hAlgorithm, 0);
    // An empty or unreadable file also yields an empty string, so no digest of empty input can
    // pass the comparison.
    if (!bDone || strBytes.empty())
        return std::string();
    std::string strHex;
    char sz[3];
    for (UCHAR b : abDigest) {
        // Two upper-case hex digits per byte; sz holds them plus the NUL. 32 bytes give the 64
        // characters kShaPattern needs.
        snprintf(sz, sizeof(sz), "%02X", b);
        strHex += sz;
    }
    return strHex;
}

// A copy of the sample package under an isolation id of its own, optionally in another
// exit-code style (the settings block lies in the signature's table: the copy stays signed).
std::wstring SampleCopy(const kqtest::CTempDir& temp, const wchar_t* pszStyle, std::wstring* pstrSilo = nullptr)
{
    // CopyFileW with FALSE overwrites an earlier copy. Settings are edited on this copy only,
    // never on the shipped sample.
    const std::wstring strCopy = temp / L"VantrySetup.exe";
    EXPECT_TRUE(CopyFileW(SamplePackage().c_str(), strCopy.c_str(), FALSE)) << Narrow(SamplePackage());
    // A fresh GUID gives each copy its own isolation, so runs do not share registry or cache
    // state; SwitchesBehaveAsTheManifestSays cleans up by it.
    const std::wstring strSilo = kqtest::NewGuidString();
    bptest::RunResult run = RunBootpack({L"settings", L"set", strCopy, L"IsolationId", strSilo});
    EXPECT_EQ(0u, run.dwExitCode) << run.strErr;
    if (pszStyle) {
        run = RunBootpack({L"settings", L"set", strCopy, L"ExitCodeStyle", pszStyle});
        EXPECT_EQ(0u, run.dwExitCode) << run.strErr;
    }
    if (pstrSilo)
        *pstrSilo = strSilo;
    return strCopy;
}

bool ManifestOf(const std::wstring& strPackage, OJson& document, std::string& strText)
{
    // Every manifest run uses the same --id and --url, so the tests can compare fields with kId
    // and kUrl.
    const bptest::RunResult run = RunBootpack({L"manifest", strPackage, L"--id", kId, L"--url", kUrl});
    EXPECT_EQ(0u, run.dwExitCode) << run.strErr;
    // The raw text is kept even when parsing fails, so assertion messages show what bootpack
    // wrote, and NamesItsSchemaAndStyle can search the comments that ParseYaml strips.
    strText = run.strOut;
    return run.dwExitCode == 0 && ParseYaml(run.strOut, document);
}

// Maps a return code to its ReturnResponse. As a std::map it compares equal regardless of the
// order in which the manifest lists the codes.
typedef std::map<long long, std::string> CodeResponses;

CodeResponses ResponsesOf(const OJson& document)
{
    CodeResponses responses;
    // An absent ExpectedReturnCodes gives an empty map. An item without a code lands at key 0, and
    // a repeated code keeps its last response.
    for (const OJson& item : document.value("ExpectedReturnCodes", OJson::array()))
        responses[item.value("InstallerReturnCode", 0LL)] = item.value("ReturnResponse", std::string());
    return responses;
}

std::wstring ReadUninstallValue(HKEY hKey, const wchar_t* pszName)
{
    wchar_t szValue[1024] = {};
    // One wchar_t is held back, so the zero-filled last slot still ends the string when the stored
    // value lacks a terminator.
    DWORD cbValue = sizeof(szValue) - sizeof(wchar_t);
    DWORD dwType = 0;
    // An absent value, a type other than REG_SZ, or a value longer than the buffer all read as
    // "(missing)". That text never equals a manifest field, so such a value fails the comparison.
    if (RegQueryValueExW(hKey, pszName, nullptr, &dwType, reinterpret_cast<BYTE*>(szValue), &cbValue) != ERROR_SUCCESS ||
        dwType != REG_SZ)
        return L"(missing)";
    return szValue;
}

bool UninstallKeyExists(const std::wstring& strProductCode)
{
    HKEY hKey = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kUninstallRoot + strProductCode).c_str(), 0, KEY_READ | KEY_WOW64_32KEY,
                      &hKey) != ERROR_SUCCESS)
        return false;
    RegCloseKey(hKey);
    return true;
}

std::wstring Replace(std::wstring strText, const std::wstring& strToken, const std::wstring& strValue)
{
    const size_t pos = strText.find(strToken);
    // Replaces only the first occurrence. A switch without the token comes back unchanged.
    return pos == std::wstring::npos ? strText : strText.replace(pos, strToken.size(), strValue);
}

}  // namespace

// Both exit-code styles: every schema rule holds, and the manifest says what the package is and
// what its codes mean in that style.
TEST(BootpackManifest, SampleManifestsKeepTheSchemaInBothStyles)
{
    struct Case
    {
        const char* pszName;
        // Set to nullptr for the package's own setting, which is hresult because the sample has no
        // ExitCodeStyle.
        const wchar_t* pszStyle;  // nullptr: the package's own (no ExitCodeStyle: hresult)
        CodeResponses responses;
        std::vector<long long> successCodes;
    };
    // The HRESULT codes are cast to int32_t, so the expected keys are negative. The map comparison
    // therefore requires the manifest to write them in their signed form. The msi and MSI cases
    // expect the same codes, which shows that the style value is matched without regard to case.
    const Case cases[] = {
        {"hresult (default)",
         nullptr,
         {{static_cast<int32_t>(0x80070652), "installInProgress"},
          {static_cast<int32_t>(0x80070BC2), "rebootRequiredToFinish"},
          {static_cast<int32_t>(0x80070669), "rebootInitiated"},
          {static_cast<int32_t>(0x800704C7), "cancelledByUser"},
          {static_cast<int32_t>(0x80070070), "diskFull"},
          {static_cast<int32_t>(0x8007000E), "insufficientMemory"},
          {static_cast<int32_t>(0x80070020), "fileInUse"}},
         {1}},
        {"msi",
         L"msi",
         {{1618, "installInProgress"}, {3010, "rebootRequiredToFinish"}, {1641, "rebootInitiated"}, {1602, "cancelledByUser"}},
         {}},
        {"MSI (case-blind)",
         L"MSI",
         {{1618, "installInProgress"}, {3010, "rebootRequiredToFinish"}, {1641, "rebootInitiated"}, {1602, "cancelledByUser"}},
         {}},
    };
    for (const Case& c : cases) {
        kqtest::CTempDir temp;
        // A fresh folder and copy per case, so one style's setting cannot carry into the next
        // case.
        const std::wstring strPackage = SampleCopy(temp, c.pszStyle);
        OJson doc;
        std::string strText;
        ASSERT_TRUE(ManifestOf(strPackage, doc, strText)) << c.pszName << "\n" << strText;
        // Compared with "" so that every broken rule is printed on failure, not just the first.
        EXPECT_EQ("", SchemaFaults(doc)) << c.pszName << "\n" << strText;

        EXPECT_EQ("Ostrel.Vantry", doc.value("PackageIdentifier", "")) << c.pszName;
        EXPECT_EQ("6.0.0.94", doc.value("PackageVersion", "")) << c.pszName;
        EXPECT_EQ("exe", doc.value("InstallerType", "")) << c.pszName;
        EXPECT_EQ("machine", doc.value("Scope", "")) << c.pszName;
        EXPECT_EQ("elevatesSelf", doc.value("ElevationRequirement", "")) << c.pszName;
        EXPECT_EQ(OJson::parse(R"(["interactive","silent","silentWithProgress"])"), doc["InstallModes"]) << c.pszName;
        const OJson& switches = doc["InstallerSwitches"];
        EXPECT_NE(std::string::npos, switches.value("Log", "").find("<LOGPATH>")) << c.pszName;
        EXPECT_NE(std::string::npos, switches.value("InstallLocation", "").find("INSTALLDIR=")) << c.pszName;
        EXPECT_NE(std::string::npos, switches.value("InstallLocation", "").find("<INSTALLPATH>")) << c.pszName;
        ASSERT_EQ(1u, doc["Installers"].size()) << c.pszName;
        const OJson& installer = doc["Installers"][0];
        // The architecture is the stub's: the shipped 32-bit program, or the 64-bit build's where
        // the tests run that one.
        EXPECT_EQ(sizeof(void*) == 4 ? "x86" : "x64", installer.value("Architecture", "")) << c.pszName;
        EXPECT_EQ(Narrow(kUrl), installer.value("InstallerUrl", "")) << c.pszName;
        // SampleCopy has already changed the copy's settings, so a match proves that the manifest
        // hashes the file it was given, not the shipped sample.
        const std::string strSha = Sha256Hex(strPackage);
        // Turns a failed hash into a fatal failure here, rather than a misleading mismatch on the
        // next line.
        ASSERT_EQ(64u, strSha.size());
        EXPECT_EQ(strSha, installer.value("InstallerSha256", "")) << c.pszName;
        // The Uninstall entry the reference engine writes from the sample's settings.
        ASSERT_EQ(1u, doc["AppsAndFeaturesEntries"].size()) << c.pszName;
        EXPECT_EQ(OJson::parse(R"({"DisplayName":"Vantry Sample","Publisher":"Ostrel","DisplayVersion":"6.0.0.94","ProductCode":"Vantry"})"),
                  doc["AppsAndFeaturesEntries"][0])
            << c.pszName;

        EXPECT_EQ(c.responses, ResponsesOf(doc)) << c.pszName;
        std::vector<long long> successCodes;
        // Absent in the msi styles, where the default empty array gives no codes and matches the
        // expected {}.
        for (const OJson& code : doc.value("InstallerSuccessCodes", OJson::array()))
            successCodes.push_back(code.get<long long>());
        EXPECT_EQ(c.successCodes, successCodes) << c.pszName;
        // A code is either a success or a failure with a response, never both.
        for (long long llCode : successCodes)
            EXPECT_EQ(0u, c.responses.count(llCode)) << c.pszName << " " << llCode;
    }
}

// The schema table itself refuses what the schema refuses (a table that let anything through
// would prove nothing).
TEST(BootpackManifest, SchemaRulesRefuseBrokenManifests)
{
    kqtest::CTempDir temp;
    OJson good;
    std::string strText;
    // The default style is used because the patches below address InstallerSuccessCodes/0 and
    // ExpectedReturnCodes/0. Those must exist for the patches to apply.
    ASSERT_TRUE(ManifestOf(SampleCopy(temp, nullptr), good, strText)) << strText;
    // Each broken case counts only if the unbroken manifest passes; otherwise a fault could come
    // from the base.
    ASSERT_EQ("", SchemaFaults(good));
    struct Case
    {
        const char* pszName;
        const char* pszPatch;  // JSON Patch applied to the good manifest
        const char* pszFault;  // part of the fault line
    };
    const Case cases[] = {
        {"no PackageIdentifier", R"([{"op":"remove","path":"/PackageIdentifier"}])", "PackageIdentifier: required"},
        {"one-part identifier", R"([{"op":"replace","path":"/PackageIdentifier","value":"Vantry"}])", "does not match"},
        {"blank in identifier", R"([{"op":"replace","path":"/PackageIdentifier","value":"Ostrel.Van try"}])", "does not match"},
        {"nine-part identifier", R"([{"op":"replace","path":"/PackageIdentifier","value":"a.b.c.d.e.f.g.h.i"}])", "does not match"},
        {"other manifest type", R"([{"op":"replace","path":"/ManifestType","value":"singleton"}])", "is not one of"},
        {"other manifest version", R"([{"op":"replace","path":"/ManifestVersion","value":"1.9.0"}])", "is not one of"},
        {"unknown architecture", R"([{"op":"replace","path":"/Installers/0/Architecture","value":"ia64"}])", "is not one of"},
        {"short SHA-256", R"([{"op":"replace","path":"/Installers/0/InstallerSha256","value":"ABCD"}])", "does not match"},
        {"ftp URL", R"([{"op":"replace","path":"/Installers/0/InstallerUrl","value":"ftp://example.com/a.exe"}])", "does not match"},
        {"no installers", R"([{"op":"replace","path":"/Installers","value":[]}])", "outside 1..1024"},
        {"zero return code", R"([{"op":"replace","path":"/ExpectedReturnCodes/0/InstallerReturnCode","value":0}])", "is 0 or outside"},
        {"code too large", R"([{"op":"replace","path":"/InstallerSuccessCodes/0","value":4294967296}])", "is 0 or outside"},
        {"code too small", R"([{"op":"replace","path":"/InstallerSuccessCodes/0","value":-2147483649}])", "is 0 or outside"},
        {"unknown response", R"([{"op":"replace","path":"/ExpectedReturnCodes/0/ReturnResponse","value":"oops"}])", "is not one of"},
        {"response missing", R"([{"op":"remove","path":"/ExpectedReturnCodes/0/ReturnResponse"}])", "required"},
        {"unknown scope", R"([{"op":"replace","path":"/Scope","value":"system"}])", "is not one of"},
        {"unknown install mode", R"([{"op":"add","path":"/InstallModes/-","value":"quiet"}])", "is not one of"},
        {"install mode twice", R"([{"op":"add","path":"/InstallModes/-","value":"silent"}])", "there twice"},
        {"unknown elevation", R"([{"op":"replace","path":"/ElevationRequirement","value":"elevated"}])", "is not one of"},
        {"unknown field", R"([{"op":"add","path":"/Installers/0/Checksum","value":"x"}])", "unknown field Checksum"},
        {"empty switch", R"([{"op":"replace","path":"/InstallerSwitches/Silent","value":""}])", "length outside 1..512"},
    };
    for (const Case& c : cases) {
        // An RFC 6902 patch on a copy: "/InstallModes/-" appends, and remove or replace need the
        // path to exist. Only the fault text is checked, not whether other faults appear too.
        const OJson broken = good.patch(OJson::parse(c.pszPatch));
        EXPECT_NE(std::string::npos, SchemaFaults(broken).find(c.pszFault)) << c.pszName << ": " << SchemaFaults(broken);
    }
}

// Wrong arguments end with 2, packages that cannot be installed with 1, each with its words and
// nothing on the standard output.
TEST(BootpackManifest, RefusesWithTheToolsWords)
{
    kqtest::CTempDir temp;
    // A package with settings but without a signature of its own.
    const std::wstring strUnsigned = temp / L"Unsigned.exe";
    const std::wstring strSettings = temp / L"settings.json";
    ASSERT_TRUE(kqtest::WriteFileBytes(strSettings, R"({"ProductId": "Test", "IsolationId": "{11111111-2222-3333-4444-555555555555}",
        "IsolationRegistryHive": "Software\\Ostrel\\Test", "VersionMajor": 6})"));
    // Built from the signed stub, but the output is never signed itself, which gives the
    // "unsigned" case its reason.
    bptest::RunResult run = RunBootpack({L"build", L"--stub", kqtest::SignedCopiesFolder(L"bootpack_stub") + L"Bootling.exe",
                                         L"--settings", strSettings, L"--ui", DataFile(L"TestUI.7z"), L"--product",
                                         DataFile(L"TestProduct.7z"), L"--install", DataFile(L"TestInstall.7z"), L"-o",
                                         strUnsigned});
    ASSERT_EQ(0u, run.dwExitCode) << run.strErr;
    // Signed, but without settings (signed after bootpack build --sign-later).
    const std::wstring strNoSettings = kqtest::SignedCopiesFolder(L"bootpack_signed") + L"Package.exe";
    const std::wstring strMissing = temp / L"Missing.exe";
    const std::wstring strSample = SamplePackage();

    struct Case
    {
        const char* pszName;
        std::vector<std::wstring> args;
        DWORD dwExit;
        std::string strText;
    };
    // Argument problems expect exit 2 and are found without reading the package. Packages that
    // cannot be installed (missing, without settings, unsigned) expect exit 1.
    const Case cases[] = {
        {"no package", {L"manifest", L"--id", kId, L"--url", kUrl}, 2, "manifest: name the package file"},
        {"no --id or --url", {L"manifest", strSample}, 2, "manifest: missing --id, --url"},
        {"no --url", {L"manifest", strSample, L"--id", kId}, 2, "manifest: missing --url"},
        {"--id without a value", {L"manifest", strSample, L"--url", kUrl, L"--id"}, 2, "--id needs a value"},
        {"--id twice", {L"manifest", strSample, L"--id", kId, L"--id", kId, L"--url", kUrl}, 2, "--id is given twice"},
        {"one-part --id", {L"manifest", strSample, L"--id", L"Vantry", L"--url", kUrl}, 2, "is not a winget package identifier"},
        {"--id with a blank", {L"manifest", strSample, L"--id", L"Ostrel.My App", L"--url", kUrl}, 2,
         "is not a winget package identifier"},
        {"--id part of 33 characters",
         {L"manifest", strSample, L"--id", L"Ostrel." + std::wstring(33, L'a'), L"--url", kUrl}, 2,
         "is not a winget package identifier"},
        {"ftp --url", {L"manifest", strSample, L"--id", kId, L"--url", L"ftp://example.com/VantrySetup.exe"}, 2,
         "is not an http or https address"},
        {"--publisher of 257 characters",
         {L"manifest", strSample, L"--id", kId, L"--url", kUrl, L"--publisher", std::wstring(257, L'p')}, 2,
         "--publisher: \"" + std::string(257, 'p') + "\" must be 1 to 256 characters"},
        {"unknown option", {L"manifest", strSample, L"--id", kId, L"--url", kUrl, L"--arch", L"x86"}, 2,
         "manifest: unexpected argument \"--arch\""},
        {"missing package", {L"manifest", strMissing, L"--id", kId, L"--url", kUrl}, 1, Narrow(strMissing) + ": no such file"},
        {"no settings", {L"manifest", strNoSettings, L"--id", kId, L"--url", kUrl}, 1,
         Narrow(strNoSettings) + ": settings missing: the package carries no settings block"},
        {"unsigned", {L"manifest", strUnsigned, L"--id", kId, L"--url", kUrl}, 1,
         Narrow(strUnsigned) + ": unsigned package: the package carries no signature of its own"},
    };
    for (const Case& c : cases) {
        run = RunBootpack(c.args);
        EXPECT_EQ(c.dwExit, run.dwExitCode) << c.pszName << ": " << run.strErr;
        EXPECT_NE(std::string::npos, run.strErr.find(c.strText)) << c.pszName << ": " << run.strErr;
        // A refused run writes nothing to standard output, so a partial manifest can never be
        // mistaken for a result.
        EXPECT_EQ("", run.strOut) << c.pszName;
    }
    EXPECT_FALSE(kqtest::FileExists(temp / L"out.yaml"));
}

// -o writes the same manifest into a file; --publisher names the Uninstall entry's Publisher.
TEST(BootpackManifest, WritesTheFileAndTakesThePublisher)
{
    kqtest::CTempDir temp;
    const std::wstring strPackage = SampleCopy(temp, nullptr);
    const std::wstring strYaml = temp / L"Ostrel.Vantry.installer.yaml";
    bptest::RunResult run =
        RunBootpack({L"manifest", strPackage, L"--id", kId, L"--url", kUrl, L"--publisher", L"Ostrel \"Labs\"", L"-o", strYaml});
    ASSERT_EQ(0u, run.dwExitCode) << run.strErr;
    EXPECT_NE(std::string::npos, run.strOut.find("bootpack: wrote " + Narrow(strYaml)));
    OJson doc;
    // The file goes through the same parser and schema check as standard output, so -o cannot
    // write a different format unnoticed.
    ASSERT_TRUE(ParseYaml(kqtest::ReadFileBytes(strYaml), doc)) << kqtest::ReadFileBytes(strYaml);
    EXPECT_EQ("", SchemaFaults(doc));
    EXPECT_EQ("Ostrel \"Labs\"", doc["AppsAndFeaturesEntries"][0].value("Publisher", ""));
}

// The switches the manifest names do what it says, as winget passes them: the silent install
// with its log and its install folder ends with 0, writes the log, puts the product's files in
// that folder, and registers the Uninstall entry the manifest describes; that entry's quiet
// uninstall (winget's remove) ends with 0 and takes the entry away.
TEST(BootpackManifest, SwitchesBehaveAsTheManifestSays)
{
    kqtest::CTempDir temp;
    std::wstring strSilo;
    // The isolation GUID is returned so the registry tree, removal-copy processes and cache folder
    // of this run can be found and removed.
    const std::wstring strPackage = SampleCopy(temp, nullptr, &strSilo);
    // The engine's path map lands below the isolation's key; the tree goes with the test.
    kqtest::CScopedRegistryTree siloTree(L"Software\\Ostrel\\Vantry\\" + strSilo);
    OJson doc;
    std::string strText;
    ASSERT_TRUE(ManifestOf(strPackage, doc, strText)) << strText;
    const OJson& switches = doc["InstallerSwitches"];
    const OJson& entry = doc["AppsAndFeaturesEntries"][0];
    // The entry's ProductCode from the manifest names the Uninstall key, so the registry checks
    // test the manifest, not a hard-coded name.
    const std::wstring strProductCode = Widen(entry.value("ProductCode", ""));
    // Stops before installing, so the cleanup further down never removes an installation this test
    // did not make.
    ASSERT_FALSE(UninstallKeyExists(strProductCode)) << "the sample product is installed already";

    // The logs\winget folders do not exist yet. The final check finds the log only if the run
    // created them.
    const std::wstring strLog = temp / L"logs\\winget\\install.log";
    // The folder name contains a blank, so InstallLocation must pass it through as one value for
    // readme.txt to land there.
    const std::wstring strFolder = temp / L"Vantry Apps";
    // Built as winget would run it: the quoted package, then the Silent, Log and InstallLocation
    // switches with <LOGPATH> and <INSTALLPATH> filled in, joined by blanks.
    const std::wstring strCommand = kqtest::QuoteArgument(strPackage) + L" " + Widen(switches.value("Silent", "")) + L" " +
                                    Replace(Widen(switches.value("Log", "")), L"<LOGPATH>", strLog) + L" " +
                                    Replace(Widen(switches.value("InstallLocation", "")), L"<INSTALLPATH>", strFolder);
    kqtest::ProcessOptions options;
    options.timeoutMs = 90000;
    options.environment = {L"BOOTLING_NO_RESTART=1"};
    const kqtest::ProcessResult install = kqtest::RunProcess(strCommand, options);
    // The archive's root holds the product's files: they lie in the folder the entry names.
    const bool bInstalled = kqtest::FileExists(strFolder + L"\\readme.txt");
    std::wstring strQuietUninstall;
    HKEY hKey = nullptr;
    // Compares every field of the registry entry with the manifest's AppsAndFeaturesEntries, and
    // InstallLocation with the folder passed on the command line.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kUninstallRoot + strProductCode).c_str(), 0, KEY_READ | KEY_WOW64_32KEY,
                      &hKey) == ERROR_SUCCESS) {
        EXPECT_EQ(Widen(entry.value("DisplayName", "")), ReadUninstallValue(hKey, L"DisplayName"));
        EXPECT_EQ(Widen(entry.value("Publisher", "")), ReadUninstallValue(hKey, L"Publisher"));
        EXPECT_EQ(Widen(entry.value("DisplayVersion", "")), ReadUninstallValue(hKey, L"DisplayVersion"));
        EXPECT_EQ(strFolder, ReadUninstallValue(hKey, L"InstallLocation"));
        strQuietUninstall = ReadUninstallValue(hKey, L"QuietUninstallString");
        RegCloseKey(hKey);
    }
    // The uninstall runs only when the entry exists and has a QuietUninstallString; otherwise the
    // later expectations report what was missing.
    if (!strQuietUninstall.empty() && strQuietUninstall != L"(missing)") {
        const kqtest::ProcessResult uninstall = kqtest::RunProcess(strQuietUninstall, options);
        EXPECT_FALSE(uninstall.bTimedOut);
        EXPECT_EQ(0u, uninstall.dwExitCode);
        // The uninstall hands the cache's removal to a copy of the program: it ends before the
        // test cleans up (a minute at most), and its folder goes with the test.
        const std::wstring strCopy = strSilo + L"_Vantry.exe";
        // Polls every 100 ms for up to 60000 ms. The unsigned subtraction of tick counts stays
        // correct across a GetTickCount wrap.
        for (const DWORD dwStart = GetTickCount(); !kqtest::ProcessesNamed(strCopy).empty() && GetTickCount() - dwStart < 60000;)
            Sleep(100);
        EXPECT_TRUE(kqtest::ProcessesNamed(strCopy).empty()) << "the removal copy still runs after a minute";
        // Ends any removal copy still running, even after a failed expectation, so its files can
        // be deleted.
        kqtest::EndProcesses(kqtest::ProcessesNamed(strCopy));
        bootlingtest::RemoveRemovalCopyFolders(strSilo);
    }
    // Taken before the unconditional delete below; otherwise the cleanup would hide an entry the
    // uninstall left behind.
    const bool bKeyLeft = UninstallKeyExists(strProductCode);
    // Whatever happened, nothing of the run stays on the machine.
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, (kUninstallRoot + strProductCode).c_str(), KEY_WOW64_32KEY, 0);
    wchar_t szProgramFiles[MAX_PATH] = {};
    SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES, nullptr, SHGFP_TYPE_CURRENT, szProgramFiles);
    // Removes this isolation's folder under Program Files, whether or not the uninstall removed
    // it.
    kqtest::RemoveTree(std::wstring(szProgramFiles) + L"\\OstrelInstaller\\" + strSilo);

    // The assertions come after the cleanup because ASSERT leaves the test at once. Placed
    // earlier, a failure would skip removing the key and folders.
    ASSERT_TRUE(install.bStarted);
    EXPECT_FALSE(install.bTimedOut) << "the Silent switch did not make the run silent: " << Narrow(strCommand);
    EXPECT_EQ(0u, install.dwExitCode) << Narrow(strCommand);
    EXPECT_TRUE(bInstalled) << "no readme.txt in " << Narrow(strFolder);
    EXPECT_FALSE(strQuietUninstall.empty()) << "no Uninstall entry " << Narrow(strProductCode);
    EXPECT_FALSE(bKeyLeft) << "the quiet uninstall left the Uninstall entry";
    EXPECT_FALSE(kqtest::FileExists(strFolder + L"\\readme.txt")) << "the quiet uninstall left the product's files";
    // The log: UTF-16 with its byte-order mark, in a folder the run made.
    const std::string strLogBytes = kqtest::ReadFileBytes(strLog);
    // FF FE is the little-endian UTF-16 byte-order mark. A file of two bytes or fewer counts as no
    // log.
    EXPECT_TRUE(strLogBytes.size() > 2 && strLogBytes.compare(0, 2, "\xFF\xFE") == 0)
        << "the Log switch wrote no log at " << Narrow(strLog);
}

// The comments at the top name the schema (for schema-aware editors) and the exit-code style.
TEST(BootpackManifest, NamesItsSchemaAndStyle)
{
    kqtest::CTempDir temp;
    OJson doc;
    std::string strText;
    // The msi style is chosen so the comment must name msi. The check runs on the raw text,
    // because ParseYaml drops comment lines.
    ASSERT_TRUE(ManifestOf(SampleCopy(temp, L"msi"), doc, strText)) << strText;
    EXPECT_NE(std::string::npos, strText.find("$schema=https://aka.ms/winget-manifest.installer.1.10.0.schema.json"));
    EXPECT_NE(std::string::npos, strText.find("exit codes are in the msi style"));
}
