// The winget installer manifest of a package (ManifestVersion 1.10.0): what winget needs to
// install the package silently, upgrade it and remove it again, written as YAML by hand.
//
// Format of the output (UTF-8, LF lines, every text value double-quoted with YAML escapes):
//     PackageIdentifier, PackageVersion ("a.b.c.d" of settings keys 1-4), InstallerType exe,
//     Scope machine, InstallModes, InstallerSwitches (Silent "/quiet /norestart",
//     SilentWithProgress "/passive /norestart", Log "/log "<LOGPATH>"", InstallLocation
//     "INSTALLDIR="<INSTALLPATH>"" for the reference engine), UpgradeBehavior uninstallPrevious,
//     ElevationRequirement elevatesSelf, InstallerSuccessCodes and ExpectedReturnCodes in the
//     package's exit-code style (settings key 300), AppsAndFeaturesEntries (the Uninstall entry
//     the reference engine writes: its key name, settings key 0, is the ProductCode), one
//     installer (Architecture, InstallerUrl, InstallerSha256), ManifestType, ManifestVersion.
// Codes at or above 0x80000000 are written as negative 32-bit numbers, the form winget's own
// catalogue uses; each carries its hexadecimal form in a comment.
//
// Contract: CheckManifestFacts refuses, with the rule that is broken, every value the schema's
// patterns and lengths refuse, so that FormatWingetManifest only sees values it may write.
//
// Threading: no state; safe on any thread.
#pragma once
#include <windows.h>

#include <cstddef>
#include <string>

struct ManifestFacts
{
    std::string strPackageIdentifier;  // --id, "Publisher.Product"
    std::string strInstallerUrl;       // --url
    std::string strInstallerSha256;    // of the package file, 64 hex digits
    std::string strArchitecture;       // "x86", "x64" or "arm64", from the stub's PE header
    std::string strProductCode;        // settings key 0: the name of the Uninstall key
    std::string strDisplayName;        // settings key 7, else key 0 (as the reference engine)
    std::string strPublisher;          // --publisher, else settings key 8; empty: none
    std::string strVersion;            // "a.b.c.d" of settings keys 1-4
    bool bMsiExitCodes = false;        // settings key 300 is "msi"
};

// A code the bootstrap program exits with and winget's response to it. dwMsiCode 0: in the msi
// style the code is 1603 with every other failure, which no single response describes.
struct WingetReturnCode
{
    DWORD dwResult;
    DWORD dwMsiCode;
    const char* pszResponse;
    const char* pszMeaning;
};
const WingetReturnCode* GetWingetReturnCodes(size_t* pcCodes);

// The values given on the command line (--id, --url, --publisher when given); false with the
// broken rule ("--id: ...").
bool CheckManifestArguments(const ManifestFacts& facts, std::string& strError);
// Every value; false with the broken rule.
bool CheckManifestFacts(const ManifestFacts& facts, std::string& strError);
// The manifest; the facts must have passed CheckManifestFacts.
std::string FormatWingetManifest(const ManifestFacts& facts);
