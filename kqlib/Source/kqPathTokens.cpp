/*
 * Replaces %NAME% tokens in a path with values from the path expansion map under a silo's registry
 * root, else with shell folder paths or the two silo data folders. ExpandPathTokens opens the map
 * read-only and calls Expand. Each round of Expand takes the first token, looks its upper-cased
 * name up in the map and then in the folder table, and replaces every copy of it, until no '%' is
 * left. Values may hold tokens of their own, which later rounds expand. An unknown or repeated
 * name, an unpaired '%' or a result over the length limit fails the expansion.
 */
#include "kqPathTokens.h"

#include <windows.h>
#include <shlobj.h>

#include <algorithm>
#include <cwchar>
#include <iterator>
#include <vector>

#include "kqShellFolder.h"
#include "kqRegistryKey.h"
#include "kqSystemInfo.h"

namespace {

// Appended to the silo's registry root to name the map key under HKEY_LOCAL_MACHINE.
const wchar_t kMapKey[] = L"\\Orvane\\PathExpansionMap";
const wchar_t kTokenMark = L'%';
// No Windows path is longer; a longer result means values that grow without end.
const size_t kMaxExpandedChars = 32767;
// Bytes allowed for one map value: the character limit plus a terminator, in UTF-16 units.
const DWORD kMaxValueBytes = (kMaxExpandedChars + 1) * sizeof(wchar_t);

// Private folder ids of the silo folders, outside the shell's CSIDL range.
const int kFolderCommonSiloData = 0x10000;
const int kFolderLocalSiloData = 0x10001;

// One token name and the folder id it stands for; names are spelled as in the table, so
// CSIDL_APPDATA is written %CSIDL_APPDATA% in a path.
struct FolderEntry
{
    const wchar_t* pszName;
    int nFolder;
};

#define KQ_WIDEN2(text) L##text
#define KQ_WIDEN(text) KQ_WIDEN2(text)
// The two-step widening turns the stringized id into a wide literal:
// KQ_SHELL_FOLDER(CSIDL_APPDATA) gives {L"CSIDL_APPDATA", CSIDL_APPDATA}.
#define KQ_SHELL_FOLDER(csidl) {KQ_WIDEN(#csidl), csidl}

// Ordered as the lower-case names compare (an underscore sorts before letters): looked up by
// binary search without regard to case.
const FolderEntry kFolders[] = {
    {L"COMMON_SILO_DATA", kFolderCommonSiloData},
    KQ_SHELL_FOLDER(CSIDL_ADMINTOOLS),
    KQ_SHELL_FOLDER(CSIDL_ALTSTARTUP),
    KQ_SHELL_FOLDER(CSIDL_APPDATA),
    KQ_SHELL_FOLDER(CSIDL_BITBUCKET),
    KQ_SHELL_FOLDER(CSIDL_CDBURN_AREA),
    KQ_SHELL_FOLDER(CSIDL_COMMON_ADMINTOOLS),
    KQ_SHELL_FOLDER(CSIDL_COMMON_ALTSTARTUP),
    KQ_SHELL_FOLDER(CSIDL_COMMON_APPDATA),
    KQ_SHELL_FOLDER(CSIDL_COMMON_DESKTOPDIRECTORY),
    KQ_SHELL_FOLDER(CSIDL_COMMON_DOCUMENTS),
    KQ_SHELL_FOLDER(CSIDL_COMMON_FAVORITES),
    KQ_SHELL_FOLDER(CSIDL_COMMON_MUSIC),
    KQ_SHELL_FOLDER(CSIDL_COMMON_OEM_LINKS),
    KQ_SHELL_FOLDER(CSIDL_COMMON_PICTURES),
    KQ_SHELL_FOLDER(CSIDL_COMMON_PROGRAMS),
    KQ_SHELL_FOLDER(CSIDL_COMMON_STARTMENU),
    KQ_SHELL_FOLDER(CSIDL_COMMON_STARTUP),
    KQ_SHELL_FOLDER(CSIDL_COMMON_TEMPLATES),
    KQ_SHELL_FOLDER(CSIDL_COMMON_VIDEO),
    KQ_SHELL_FOLDER(CSIDL_COMPUTERSNEARME),
    KQ_SHELL_FOLDER(CSIDL_CONNECTIONS),
    KQ_SHELL_FOLDER(CSIDL_CONTROLS),
    KQ_SHELL_FOLDER(CSIDL_COOKIES),
    KQ_SHELL_FOLDER(CSIDL_DESKTOP),
    KQ_SHELL_FOLDER(CSIDL_DESKTOPDIRECTORY),
    KQ_SHELL_FOLDER(CSIDL_DRIVES),
    KQ_SHELL_FOLDER(CSIDL_FAVORITES),
    KQ_SHELL_FOLDER(CSIDL_FONTS),
    KQ_SHELL_FOLDER(CSIDL_HISTORY),
    KQ_SHELL_FOLDER(CSIDL_INTERNET),
    KQ_SHELL_FOLDER(CSIDL_INTERNET_CACHE),
    KQ_SHELL_FOLDER(CSIDL_LOCAL_APPDATA),
    KQ_SHELL_FOLDER(CSIDL_MYMUSIC),
    KQ_SHELL_FOLDER(CSIDL_MYPICTURES),
    KQ_SHELL_FOLDER(CSIDL_MYVIDEO),
    KQ_SHELL_FOLDER(CSIDL_NETHOOD),
    KQ_SHELL_FOLDER(CSIDL_NETWORK),
    KQ_SHELL_FOLDER(CSIDL_PERSONAL),
    KQ_SHELL_FOLDER(CSIDL_PRINTERS),
    KQ_SHELL_FOLDER(CSIDL_PRINTHOOD),
    KQ_SHELL_FOLDER(CSIDL_PROFILE),
    KQ_SHELL_FOLDER(CSIDL_PROGRAM_FILES),
    KQ_SHELL_FOLDER(CSIDL_PROGRAM_FILES_COMMON),
    KQ_SHELL_FOLDER(CSIDL_PROGRAM_FILES_COMMONX86),
    KQ_SHELL_FOLDER(CSIDL_PROGRAM_FILESX86),
    KQ_SHELL_FOLDER(CSIDL_PROGRAMS),
    KQ_SHELL_FOLDER(CSIDL_RECENT),
    KQ_SHELL_FOLDER(CSIDL_RESOURCES),
    KQ_SHELL_FOLDER(CSIDL_RESOURCES_LOCALIZED),
    KQ_SHELL_FOLDER(CSIDL_SENDTO),
    KQ_SHELL_FOLDER(CSIDL_STARTMENU),
    KQ_SHELL_FOLDER(CSIDL_STARTUP),
    KQ_SHELL_FOLDER(CSIDL_SYSTEM),
    KQ_SHELL_FOLDER(CSIDL_SYSTEMX86),
    KQ_SHELL_FOLDER(CSIDL_TEMPLATES),
    KQ_SHELL_FOLDER(CSIDL_WINDOWS),
    {L"LOCAL_SILO_DATA", kFolderLocalSiloData},
};

// Fails the build when entries are added or removed without this count being changed too.
static_assert(sizeof(kFolders) / sizeof(kFolders[0]) == 58, "58 folder names");

// Order for lower_bound, the same case-insensitive comparison the table is sorted by.
bool FolderNameLess(const FolderEntry& entry, const wchar_t* pszName)
{
    return _wcsicmp(entry.pszName, pszName) < 0;
}

// Only an exact case-insensitive match counts, not merely the entry lower_bound lands on. Shell
// folders give their default path (SHGFP_TYPE_DEFAULT), unlike the current path GetDataPath uses;
// the silo folder names need pSiloFolders.
bool LookUpFolder(ISiloFolders* pSiloFolders, const std::wstring& strName, std::wstring& strValue)
{
    const FolderEntry* pEnd = std::end(kFolders);
    const FolderEntry* pEntry = std::lower_bound(std::begin(kFolders), pEnd, strName.c_str(), FolderNameLess);
    if (pEntry == pEnd || _wcsicmp(pEntry->pszName, strName.c_str()) != 0)
        return false;
    // Without a source for the silo folders their names are no value.
    if (pEntry->nFolder == kFolderLocalSiloData)
        return pSiloFolders && pSiloFolders->GetLocalSiloDataPath(strValue);
    if (pEntry->nFolder == kFolderCommonSiloData)
        return pSiloFolders && pSiloFolders->GetCommonSiloDataPath(strValue);
    // A folder without a file-system path is no value either.
    return GetShellFolderPath(pEntry->nFolder, SHGFP_TYPE_DEFAULT, strValue);
}

// A string value (REG_SZ or REG_EXPAND_SZ, used as stored, up to its first zero) of the map;
// anything else is absent.
bool LookUpMap(CRegistryKey& map, const std::wstring& strName, std::wstring& strValue)
{
    // A false here lets Expand fall back to the folder table.
    if (!map.QueryString(strName.c_str(), strValue, kMaxValueBytes))
        return false;
    const size_t zero = strValue.find(L'\0');
    if (zero != std::wstring::npos)
        strValue.resize(zero);
    return true;
}

std::wstring UpperCase(std::wstring str)
{
    // CharUpperBuffW works in place on the copy; the empty test keeps &str[0] from being taken on
    // an empty string.
    if (!str.empty())
        CharUpperBuffW(&str[0], static_cast<DWORD>(str.size()));
    return str;
}

// Replaces every occurrence of the token's exact text; false when the result grows too long.
bool ReplaceAll(std::wstring& strWork, const std::wstring& strToken, const std::wstring& strValue)
{
    std::wstring strResult;
    size_t pos = 0;
    for (;;) {
        size_t found = strWork.find(strToken, pos);
        if (found == std::wstring::npos)
            break;
        if (strResult.size() + (found - pos) + strValue.size() > kMaxExpandedChars)
            return false;
        strResult.append(strWork, pos, found - pos);
        strResult.append(strValue);
        pos = found + strToken.size();
    }
    if (strResult.size() + (strWork.size() - pos) > kMaxExpandedChars)
        return false;
    strResult.append(strWork, pos, std::wstring::npos);
    strWork.swap(strResult);
    return true;
}

bool Expand(ISiloFolders* pSiloFolders, CRegistryKey& map, const std::wstring& strInput, std::wstring& strOutput)
{
    std::wstring strWork = strInput;
    strOutput = strInput;
    // Two characters or fewer cannot hold a token with a name, so such input comes back as is.
    if (strWork.size() <= 2)
        return true;
    std::vector<std::wstring> vecExpanded;
    for (;;) {
        const size_t open = strWork.find(kTokenMark);
        if (open == std::wstring::npos) {
            strOutput = strWork;
            return true;
        }
        // A '%' as the last character has no partner, which fails the expansion.
        if (open + 1 >= strWork.size())
            return false;
        const size_t close = strWork.find(kTokenMark, open + 1);
        if (close == std::wstring::npos)
            return false;
        const std::wstring strToken = strWork.substr(open, close + 1 - open);
        const std::wstring strName = UpperCase(strWork.substr(open + 1, close - open - 1));
        // Two adjacent marks, "%%", give an empty name and fail the expansion.
        if (strName.empty())
            return false;
        std::wstring strValue;
        if (!LookUpMap(map, strName, strValue) && !LookUpFolder(pSiloFolders, strName, strValue))
            return false;
        // A name seen before means values that refer to themselves or to each other.
        if (std::find(vecExpanded.begin(), vecExpanded.end(), strName) != vecExpanded.end())
            return false;
        vecExpanded.push_back(strName);
        // Every copy of the exact token text is replaced at once; the next round searches again
        // from the start, which also reaches tokens inside the inserted value.
        if (!ReplaceAll(strWork, strToken, strValue))
            return false;
    }
}

}  // namespace

// pSiloFolders may be null, and then the silo folder names fail. The map key must open even when
// the input has no tokens; after a failure inside Expand the output holds the input unchanged.
bool ExpandPathTokens(const std::wstring& strRegistryRoot, ISiloFolders* pSiloFolders, const wchar_t* pszInput,
                      std::wstring& strOutput)
{
    if (!pszInput || strRegistryRoot.empty())
        return false;
    try {
        CRegistryKey map;
        if (!map.Open(HKEY_LOCAL_MACHINE, (strRegistryRoot + kMapKey).c_str(), KEY_READ | Wow64RegistryView()))
            return false;
        std::wstring strExpanded;
        bool bResult = Expand(pSiloFolders, map, pszInput, strExpanded);
        strOutput.swap(strExpanded);
        return bResult;
    } catch (...) {
        return false;
    }
}
