// The package format, owned here once for the bootstrapper and the package tool.
//
// A package is a program followed by what it carries:
//
//     the program's image (to its end of image, the end of its last section)
//     the program's own certificate (its WIN_CERTIFICATE, dwLength first), or a u32 0 when the
//         program is unsigned
//     the package table: a 20-byte header (little-endian)
//         0 "pcPB"   4 version (0 to 2)   8 u64 count of entries   16 u32 pointer archive length
//     the pointer archive: per entry, with the memory archive's tagged items, the name (text),
//         the size (u64) and the type (u32, EFileType); bytes behind the counted entries are
//         allowed (some shipped packages list a further name)
//     the entries' bytes, back to back in table order
//     the package's certificate table: its signature, then the settings block (see below and
//         ZIRA_FileDataExtender.h); an unsigned package has the settings block alone there
//
// Everything here is read from a file that may have been tampered with; the limits below are
// the rule both the bootstrapper and the package tool apply (CPackageReader in
// ZIRA_PackageReader.h reads the table by them).
//
// The settings keys: the package's embedded settings are a key-value collection with numeric
// keys (the block that carries them lies behind the first certificate, see
// ZIRA_FileDataExtender.h). Every key the bootstrapper reads or writes, and those the shipped
// package carries for the install engine, is listed once below with the name release engineers
// write in settings files and its value type. Changing a name breaks existing settings files;
// changing a number or type breaks every package already shipped.
//
// Checking the settings: ValidateSetting and ValidateSettings below are the one rule for what a
// package may carry. The bootstrapper applies it when it reads its own settings; the package
// tool applies it before it writes any, so a package it writes is not refused at run time.
//
// Threading: constant data and pure functions (the collection passed in locks itself); safe on
// any thread.
#pragma once
#include <windows.h>

#include <cstddef>
#include <string>

struct IKeyValueCollection;

namespace ZIRA {

// ---- the package table ----

// Types of the entries in a package table. eFileType_Stub is never listed: it stands for the
// program itself (bytes 0 to the table), which readers announce before the entries.
enum EFileType : DWORD
{
    eFileType_ProductPackage = 1,
    eFileType_InstallPackage = 3,
    eFileType_AuxPackage = 4,
    eFileType_UIPackage = 5,
    eFileType_Stub = 6,
};

// "pcPB"
constexpr DWORD kPackageTableMagic = 0x42506370;
// Highest table version readers understand; writers write it.
constexpr DWORD kPackageTableVersion = 2;
constexpr DWORD kPackageTableHeaderSize = 20;
// The smallest entry the pointer archive can hold: an empty name item (tag and length), a u64
// item and a u32 item. A count above (pointer archive length / this) cannot be genuine.
constexpr DWORD kMinPackageEntrySize = (1 + 4) + (1 + 8) + (1 + 4);

// ---- the settings block ----

// "bpAP" at offset 4 of a version 1 block; version 0 blocks (read only) carry 70 41 70 62.
constexpr DWORD kSettingsBlockMagic = 0x50417062;
constexpr DWORD kSettingsBlockMagicV0 = 0x62704170;
constexpr DWORD kSettingsBlockHeaderSize = 20;
constexpr DWORD kSettingsBlockHeaderSizeV0 = 8;

// Whether a u32 read at offset 4 of a place marks a settings block there.
constexpr bool IsSettingsBlockMagic(DWORD dwMagic)
{
    return dwMagic == kSettingsBlockMagic || dwMagic == kSettingsBlockMagicV0;
}

// Where the settings block belongs in a certificate table at dwTableOffset whose first two
// u32 are dwFirst and dwSecond: a table that starts with a block (an unsigned package) holds it
// at its start; otherwise a certificate comes first (*pbSigned), dwFirst long, and the block
// follows it. The length is not checked here: the caller holds it against the table and file.
inline ULONGLONG SettingsBlockPosition(DWORD dwTableOffset, DWORD dwFirst, DWORD dwSecond, bool* pbSigned)
{
    *pbSigned = !IsSettingsBlockMagic(dwSecond);
    return static_cast<ULONGLONG>(dwTableOffset) + (*pbSigned ? dwFirst : 0);
}

// ---- the settings keys ----

enum ESettingKey : DWORD
{
    eSettingKey_ProductId = 0,
    eSettingKey_VersionMajor = 1,
    eSettingKey_VersionMinor = 2,
    eSettingKey_VersionBuild = 3,
    eSettingKey_VersionRevision = 4,
    eSettingKey_DefaultLanguage = 5,
    eSettingKey_ProductName = 7,
    eSettingKey_Manufacturer = 8,
    eSettingKey_IsolationId = 9,
    eSettingKey_IsAddOn = 11,
    eSettingKey_BuildId = 14,
    eSettingKey_IsolationRegistryHive = 18,
    eSettingKey_CompareInstalledLanguages = 19,
    eSettingKey_FamilyFolder = 20,
    eSettingKey_RemoveLanguages = 52,
    eSettingKey_ShowErrors = 53,
    eSettingKey_NoRebootTray = 57,
    eSettingKey_AddOnReset76 = 76,
    eSettingKey_AddOnReset78 = 78,
    eSettingKey_AddOnReset79 = 79,
    eSettingKey_TwoPhase = 100,
    eSettingKey_HideConfigurationUI = 103,
    eSettingKey_StoreEngineResult = 116,
    eSettingKey_NoReboot = 126,
    // The exit codes of the process: "hresult" (the run's HRESULT, also when absent) or "msi"
    // (the codes deployment tools know: 0, 3010, 1641, 1618, 1602, 740, 1603).
    eSettingKey_ExitCodeStyle = 300,
    eSettingKey_FirstCommandLine = 20001,
    eSettingKey_CurrentCommandLine = 20002,
    eSettingKey_IsRemovalProcess = 20500,
    eSettingKey_RemovalFolder = 20501,
    eSettingKey_ManifestFolder = 20502,
    eSettingKey_AllowCopyBaseCache = 20513,
};

struct SSettingKeyInfo
{
    // An ESettingKey; a plain number, as keys are compared with the numbers read from files.
    DWORD dwKey;
    // The name in settings files; names compare exactly.
    const char* pszName;
    // The collection's value type (EValueType of kqValueCollection.h).
    BYTE bType;
    // A package without it does not start.
    bool bRequired;
};

// Every named key, in ascending key order.
const SSettingKeyInfo* GetSettingKeys(size_t* pcKeys);
// nullptr when the name or key is not in the table.
const SSettingKeyInfo* FindSettingKeyByName(const char* pszName);
const SSettingKeyInfo* FindSettingKey(DWORD dwKey);

// "bool", "dword", "string", ... for the value types 0 to 17 (EValueType of kqValueCollection.h);
// nullptr for anything else.
const char* GetValueTypeName(BYTE bType);

// ---- the install cache's files, which the bootstrapper and the install engine both name ----

constexpr wchar_t kCachedStubName[] = L"CacheStub.exe";      // the cached copy of the program
constexpr wchar_t kLayoutMarkerName[] = L"layout.dat";       // the install files are laid out
constexpr wchar_t kCompleteMarkerName[] = L"complete.dat";   // the install completed
constexpr wchar_t kFinalizedMarkerName[] = L"finalzed.dat";  // its configuration completed
constexpr wchar_t kExternalSettingsName[] = L"install.dat";  // settings imported over the package's
constexpr wchar_t kFallbackLanguageName[] = L"fallback.dat"; // the default language of the cache
constexpr wchar_t kManifestName[] = L"Install.mft";          // the current install manifest

// The names of the exit-code styles (key 300).
constexpr wchar_t kExitCodeStyleHresult[] = L"hresult";
constexpr wchar_t kExitCodeStyleMsi[] = L"msi";

// ---- checking the settings ----

// A language token of settings 5 and 52: 4 or 5 hexadecimal digits, the primary language (all
// but the last two, not 0) and then the two-digit sub-language. It names a language folder of
// the install cache and nothing else.
bool IsLanguageToken(const std::wstring& strToken);

// The highest value of a version part (keys 1 to 4): a part of a Windows file version is 16 bits.
constexpr DWORD kMaxVersionPart = 0xFFFF;
// The longest isolation registry hive (key 18), in characters; the isolation root adds the
// isolation id to it.
constexpr size_t kMaxIsolationHiveChars = 200;

// Checks the value stored under dwKey in pSettings, as the bootstrapper will use it:
//   every key of the table above must have its table type;
//   0 (ProductId): a plain folder name (CUtils::IsPlainFileName: no path, no device name);
//   1 to 4 (version parts): 0 to kMaxVersionPart;
//   5 (DefaultLanguage): a language token, 4 or 5 hexadecimal digits (primary language, then
//     the two-digit sub-language);
//   9 (IsolationId) and 14 (BuildId): a GUID in braces, {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX};
//   18 (IsolationRegistryHive): a key path below HKEY_LOCAL_MACHINE, written without the root
//     ("Software\MyCompany\MyApp"): 1 to kMaxIsolationHiveChars characters, components
//     separated by one backslash, none empty, none "." or "..", no control characters;
//   52 (RemoveLanguages): language tokens (as key 5) separated by blanks;
//   300 (ExitCodeStyle): "hresult" or "msi" (compared without regard to case).
// A key that is absent, and any key outside the table, is valid here (keys outside the table
// are passed to the engine unread).
// Result: S_OK when valid; E_INVALIDARG with strReason set to the words both programs print,
// e.g. "ProductID is not a plain folder name: My:App"; E_OUTOFMEMORY when the value or the
// reason cannot be held. Nothing is logged: the caller reports strReason once, with its own
// prefix (the bootstrapper's trace line, the package tool's message naming the file).
HRESULT ValidateSetting(IKeyValueCollection* pSettings, DWORD dwKey, std::wstring& strReason);

// The whole collection: every required key (bRequired above) present, then ValidateSetting for
// every key of the table, in ascending key order; the first fault decides.
// Result: S_OK; HRESULT_FROM_WIN32(ERROR_NOT_FOUND) (0x80070490) with strReason
// "required setting KEY (NAME) is missing" for the first missing required key; otherwise as
// ValidateSetting. E_POINTER for a null collection.
HRESULT ValidateSettings(IKeyValueCollection* pSettings, std::wstring& strReason);

}  // namespace ZIRA
