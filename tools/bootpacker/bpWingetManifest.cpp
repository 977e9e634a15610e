/*
 * Checks a package's facts against the limits of the winget manifest schema and writes the
 * installer manifest as YAML text. CheckManifestArguments covers only the values given on the
 * command line, and CheckManifestFacts covers every fact. FormatWingetManifest assumes
 * CheckManifestFacts has already passed, so the facts must be checked before they are formatted.
 * The fixed return-code table is shared: GetWingetReturnCodes exposes it, and the formatter writes
 * it in either the hresult or the msi exit-code style. Each check sets strError to the broken rule
 * and returns false; no state is kept between calls.
 */
#include "bpWingetManifest.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "bpText.h"

namespace {

// The codes that keep their own meaning in both styles, then those that only the hresult style
// tells apart. A run without administrator rights (0x80047C10, msi style 740) has no response
// of its own in winget: winget reports its code as it is.
const WingetReturnCode kReturnCodes[] = {
    {0x80070652, 1618, "installInProgress", "another install is in progress"},
    {0x80070BC2, 3010, "rebootRequiredToFinish", "installed; a restart finishes the install"},
    {0x80070669, 1641, "rebootInitiated", "installed; the package restarts Windows"},
    {0x800704C7, 1602, "cancelledByUser", "cancelled"},
    {0x80070070, 0, "diskFull", "the disk is full"},
    {0x8007000E, 0, "insufficientMemory", "out of memory"},
    {0x80070020, 0, "fileInUse", "a file to replace is in use"},
};

// Success codes besides 0. The msi style turns every success into 0.
const DWORD kHresultSuccessCodes[] = {0x00000001};

// The schema's limits.
const size_t kMaxIdentifierChars = 128;
// These limits apply to one dot-separated part of the identifier and to the number of parts; for
// example, "Pub.Tool" has two parts of three and four characters.
const size_t kMaxIdentifierPartChars = 32;
const size_t kMinIdentifierParts = 2;
const size_t kMaxIdentifierParts = 8;
const size_t kMaxUrlChars = 2048;
const size_t kMaxVersionChars = 128;
const size_t kMaxEntryNameChars = 256;
const size_t kMaxProductCodeChars = 255;
const size_t kSha256Digits = 64;

// Characters, not bytes: the schema counts Unicode characters.
size_t CountChars(const std::string& strText)
{
    size_t cChars = 0;
    for (unsigned char ch : strText)
        cChars += (ch & 0xC0) != 0x80;
    return cChars;
}

bool HasControl(const std::string& strText)
{
    for (unsigned char ch : strText)
        if (ch < 0x20 || ch == 0x7F)
            return true;
    return false;
}

// The characters a PackageIdentifier part may not hold (besides the dot that separates parts).
bool IsIdentifierForbidden(unsigned char ch)
{
    // Refused are bytes below 0x20, the blank, DEL and the characters that Windows refuses in file
    // names; bytes of 0x80 and above are allowed, so non-ASCII letters pass.
    return ch < 0x20 || ch == ' ' || ch == '\\' || ch == '/' || ch == ':' || ch == '*' || ch == '?' || ch == '"' ||
           ch == '<' || ch == '>' || ch == '|' || ch == 0x7F;
}

bool CheckIdentifier(const std::string& strId, std::string& strError)
{
    // The message is set before any test, so every early false return carries it; it is cleared
    // only on success.
    strError = "--id: \"" + strId + "\" is not a winget package identifier (Publisher.Product: 2 to 8 parts of 1 to 32 "
               "characters joined by dots, without blanks or \\ / : * ? \" < > |)";
    if (CountChars(strId) > kMaxIdentifierChars)
        return false;
    // Splitting by hand keeps empty parts. For example, "a..b" gives three parts with an empty
    // middle one, which the loop below refuses, as it does a leading or trailing dot.
    std::vector<std::string> parts(1);
    for (char ch : strId) {
        if (ch == '.')
            parts.emplace_back();
        else if (IsIdentifierForbidden(static_cast<unsigned char>(ch)))
            return false;
        else
            parts.back() += ch;
    }
    if (parts.size() < kMinIdentifierParts || parts.size() > kMaxIdentifierParts)
        return false;
    for (const std::string& strPart : parts)
        if (strPart.empty() || CountChars(strPart) > kMaxIdentifierPartChars)
            return false;
    strError.clear();
    return true;
}

bool CheckUrl(const std::string& strUrl, std::string& strError)
{
    std::string strScheme;
    const size_t posSeparator = strUrl.find("://");
    if (posSeparator != std::string::npos)
        for (char ch : strUrl.substr(0, posSeparator))
            strScheme += static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    if ((strScheme != "http" && strScheme != "https") || posSeparator + 3 >= strUrl.size() || HasControl(strUrl) ||
        CountChars(strUrl) > kMaxUrlChars) {
        strError = "--url: \"" + strUrl + "\" is not an http or https address of at most 2048 characters";
        return false;
    }
    return true;
}

bool CheckText(const std::string& strText, size_t cMaxChars, const std::string& strWhat, std::string& strError)
{
    // Empty text fails here, so an optional value such as the publisher must be tested for
    // emptiness before this is called.
    if (strText.empty() || CountChars(strText) > cMaxChars || HasControl(strText)) {
        strError = strWhat + ": \"" + strText + "\" must be 1 to " + std::to_string(cMaxChars) +
                   " characters without control characters";
        return false;
    }
    return true;
}

// A double-quoted YAML scalar.
std::string Quote(const std::string& strText)
{
    std::string strOut = "\"";
    for (unsigned char ch : strText) {
        if (ch == '"' || ch == '\\') {
            strOut += '\\';
            strOut += static_cast<char>(ch);
        } else if (ch < 0x20 || ch == 0x7F) {
            char sz[8];
            snprintf(sz, sizeof(sz), "\\x%02X", ch);
            strOut += sz;
        } else {
            strOut += static_cast<char>(ch);
        }
    }
    return strOut + "\"";
}

// The code as winget reads it, with its hexadecimal form for the reader.
std::string CodeLine(DWORD dwCode)
{
    // Casting through int32_t makes a code with the top bit set negative: 0x80070652 is written as
    // "-2147023278  # 0x80070652".
    const long long llCode = static_cast<long long>(static_cast<int32_t>(dwCode));
    return std::to_string(llCode) + "  # " + HexCode(dwCode);
}

}  // namespace

const WingetReturnCode* GetWingetReturnCodes(size_t* pcCodes)
{
    *pcCodes = sizeof(kReturnCodes) / sizeof(kReturnCodes[0]);
    return kReturnCodes;
}

bool CheckManifestArguments(const ManifestFacts& facts, std::string& strError)
{
    return CheckIdentifier(facts.strPackageIdentifier, strError) && CheckUrl(facts.strInstallerUrl, strError) &&
           (facts.strPublisher.empty() || CheckText(facts.strPublisher, kMaxEntryNameChars, "--publisher", strError));
}

bool CheckManifestFacts(const ManifestFacts& facts, std::string& strError)
{
    if (!CheckIdentifier(facts.strPackageIdentifier, strError) || !CheckUrl(facts.strInstallerUrl, strError))
        return false;
    // Both the length and every character are checked, but case is not, so upper-case and
    // lower-case digits both pass.
    bool bHex = facts.strInstallerSha256.size() == kSha256Digits;
    for (char ch : facts.strInstallerSha256)
        bHex = bHex && isxdigit(static_cast<unsigned char>(ch));
    if (!bHex) {
        strError = "the package's SHA-256 \"" + facts.strInstallerSha256 + "\" is not 64 hex digits";
        return false;
    }
    if (facts.strArchitecture != "x86" && facts.strArchitecture != "x64" && facts.strArchitecture != "arm64") {
        strError = "the package's stub is for " + facts.strArchitecture + ", which winget does not name";
        return false;
    }
    // These characters are refused one by one before the general length and control-character
    // test, which also refuses an empty version.
    for (char ch : facts.strVersion) {
        if (std::string("\\/:*?\"<>|").find(ch) != std::string::npos) {
            strError = "the version \"" + facts.strVersion + "\" holds a character winget does not accept";
            return false;
        }
    }
    return CheckText(facts.strVersion, kMaxVersionChars, "the version (settings keys 1-4)", strError) &&
           CheckText(facts.strProductCode, kMaxProductCodeChars, "ProductId (the Uninstall key's name)", strError) &&
           CheckText(facts.strDisplayName, kMaxEntryNameChars, "ProductName (the Uninstall entry's DisplayName)", strError) &&
           (facts.strPublisher.empty() ||
            CheckText(facts.strPublisher, kMaxEntryNameChars, "the Uninstall entry's Publisher", strError));
}

std::string FormatWingetManifest(const ManifestFacts& facts)
{
    // The style decides two things below: whether InstallerSuccessCodes is written and which code
    // column of the table is used.
    const char* pszStyle = facts.bMsiExitCodes ? "msi" : "hresult";
    std::string out;
    out += "# Written by bootpack manifest; the package's exit codes are in the " + std::string(pszStyle) + " style.\n";
    out += "# yaml-language-server: $schema=https://aka.ms/winget-manifest.installer.1.10.0.schema.json\n";
    out += "PackageIdentifier: " + Quote(facts.strPackageIdentifier) + "\n";
    out += "PackageVersion: " + Quote(facts.strVersion) + "\n";
    out += "InstallerType: exe\n";
    out += "Scope: machine\n";
    out += "InstallModes:\n  - interactive\n  - silent\n  - silentWithProgress\n";
    out += "InstallerSwitches:\n";
    out += "  Silent: " + Quote("/quiet /norestart") + "\n";
    out += "  SilentWithProgress: " + Quote("/passive /norestart") + "\n";
    out += "  Log: " + Quote("/log \"<LOGPATH>\"") + "\n";
    out += "  InstallLocation: " + Quote("INSTALLDIR=\"<INSTALLPATH>\"") + "\n";
    // Each version has its own install cache: the version installed before is removed through its
    // own Uninstall entry, so that no cache is left behind that nothing lists.
    out += "UpgradeBehavior: uninstallPrevious\n";
    out += "ElevationRequirement: elevatesSelf\n";
    // Only the hresult style lists success codes other than 0.
    if (!facts.bMsiExitCodes) {
        out += "InstallerSuccessCodes:\n";
        for (DWORD dwCode : kHresultSuccessCodes)
            out += "  - " + CodeLine(dwCode) + "\n";
    }
    out += "ExpectedReturnCodes:\n";
    for (const WingetReturnCode& code : kReturnCodes) {
        // Rows without an msi code are skipped in the msi style, so that style writes four of the
        // seven rows.
        if (facts.bMsiExitCodes && code.dwMsiCode == 0)
            continue;
        // In the msi style the code is a plain decimal followed by its meaning as a comment, for
        // example "1618  # another install is in progress". In the hresult style the meaning
        // follows CodeLine's hexadecimal comment.
        out += "  - InstallerReturnCode: " +
               (facts.bMsiExitCodes ? std::to_string(code.dwMsiCode) + "  # " + code.pszMeaning
                                    : CodeLine(code.dwResult) + " " + code.pszMeaning) +
               "\n";
        out += "    ReturnResponse: " + std::string(code.pszResponse) + "\n";
    }
    out += "AppsAndFeaturesEntries:\n";
    out += "  - DisplayName: " + Quote(facts.strDisplayName) + "\n";
    // Publisher is an optional key, so it is left out rather than written empty.
    if (!facts.strPublisher.empty())
        out += "    Publisher: " + Quote(facts.strPublisher) + "\n";
    out += "    DisplayVersion: " + Quote(facts.strVersion) + "\n";
    out += "    ProductCode: " + Quote(facts.strProductCode) + "\n";
    out += "Installers:\n";
    // Architecture is written without quotes, since CheckManifestFacts allows only x86, x64 or
    // arm64.
    out += "  - Architecture: " + facts.strArchitecture + "\n";
    out += "    InstallerUrl: " + Quote(facts.strInstallerUrl) + "\n";
    out += "    InstallerSha256: " + Quote(facts.strInstallerSha256) + "\n";
    out += "ManifestType: installer\n";
    out += "ManifestVersion: 1.10.0\n";
    return out;
}
