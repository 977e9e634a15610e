/*
 * Works out the isolation silo the library runs in, its registry root and its per-user and
 * machine-wide data folders. The single instance holds the library module's path. SetSiloID takes
 * a braced GUID from the caller or reads the "silo" key of the nearest isolate.ini above that
 * module. It then joins the hive (the ini's "reghive", else the default) and the id into the
 * registry root. Every getter first calls SetSiloID(nullptr), so whichever runs first does the
 * set-up, guarded by a recursive mutex and atomic flags. Data paths are built on first request
 * from a shell folder, the app-data extension and the silo id, then kept.
 */
#include "kqIsolation.h"

#include <shlobj.h>
#include <cwchar>
#include <cwctype>
#include <vector>

#include "kqModuleFileName.h"
#include "kqModuleOfAddress.h"
#include "kqPathTokens.h"
#include "kqScopedHandle.h"
#include "kqShellFolder.h"
#include "kqStringConvert.h"
#include "kqSystemInfo.h"

// Hive under HKEY_LOCAL_MACHINE used when no isolate.ini is found and when the ini gives no
// non-empty reghive value.
const wchar_t CIsolation::kDefaultHive[] = L"Software\\Quillane\\Isolation";

namespace {

// A candidate isolate.ini path of this many characters or more ends the upward search with
// ERROR_INTERNAL_ERROR.
const size_t kMaxPath = 260;
// Smallest buffer GetRegistryHive accepts and the size of every hive buffer here: CopyToBuffer
// writes at most 99 characters, and a hive read as 99 is refused as possibly cut short, so a
// usable hive has at most 98.
const DWORD kHiveBufferChars = 100;
// A braced GUID is 38 characters plus the terminator; a value that fills all 39 usable characters
// is refused in SetSiloIDLocked.
const DWORD kSiloBufferChars = 40;
// Longest app-data extension taken from the map; a longer one falls back to the default name.
const size_t kMaxAppDataExtensionChars = 49;
const wchar_t kDefaultAppDataExtension[] = L"Quillane";

// Neither lookup writes a trace, which matters: the trace output asks for isolation while it
// is set up. A module that cannot be found gives no path (no isolate.ini, the default hive)
// rather than the program's, whose isolate.ini need not be the library's.
std::wstring ModulePathOfLibrary()
{
    HMODULE hModule = GetLibraryModule();
    std::wstring strPath;
    return hModule && GetModuleFileNameString(hModule, strPath) ? strPath : std::wstring();
}

// Strips only spaces and tabs at both ends; all-blank input gives an empty string. For L" \ta=b "
// the result is L"a=b".
std::wstring Trim(const std::wstring& str)
{
    size_t first = str.find_first_not_of(L" \t");
    if (first == std::wstring::npos)
        return std::wstring();
    size_t last = str.find_last_not_of(L" \t");
    return str.substr(first, last - first + 1);
}

// Case-insensitive prefix test; an empty prefix matches every string, and a prefix longer than the
// string never matches.
bool StartsWithNoCase(const std::wstring& str, const std::wstring& prefix)
{
    return str.size() >= prefix.size() && _wcsnicmp(str.c_str(), prefix.c_str(), prefix.size()) == 0;
}

// The whole file as text: UTF-16LE behind a byte-order mark, otherwise ANSI code page.
bool ReadIniText(const wchar_t* pszFile, std::wstring& strText)
{
    // Owned, so the handle is closed also when the buffer cannot be had.
    CScopedHandle file(CreateFileW(pszFile, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.IsHandle())
        return false;
    LARGE_INTEGER size = {};
    // An empty file and one of 16 MiB or more are both refused; the cap also keeps the size within
    // the DWORD that ReadFile takes.
    if (!GetFileSizeEx(file.Get(), &size) || size.QuadPart <= 0 || size.QuadPart >= (16 << 20))
        return false;
    std::vector<char> bytes(static_cast<size_t>(size.QuadPart));
    DWORD read = 0;
    if (!ReadFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) ||
        read != bytes.size())
        return false;
    file.Close();
    // Only the UTF-16LE mark FF FE is recognized; its two bytes are skipped and the division drops
    // an odd trailing byte, so 9 bytes give 3 characters.
    if (bytes.size() >= 2 && static_cast<BYTE>(bytes[0]) == 0xFF && static_cast<BYTE>(bytes[1]) == 0xFE) {
        strText.assign(reinterpret_cast<const wchar_t*>(bytes.data() + 2), (bytes.size() - 2) / sizeof(wchar_t));
        return true;
    }
    return ConvertToWide(bytes.data(), bytes.size(), strText);
}

// Copies at most cchBuffer - 1 characters, always terminates and returns the count copied; callers
// compare that count with cchBuffer - 1 to spot a cut. With cchBuffer 5, L"abcdefg" becomes
// L"abcd" and 4 is returned. Callers make sure cchBuffer is at least 1.
DWORD CopyToBuffer(const std::wstring& str, wchar_t* pszBuffer, DWORD cchBuffer)
{
    size_t cch = str.size() < cchBuffer - 1 ? str.size() : cchBuffer - 1;
    wmemcpy(pszBuffer, str.c_str(), cch);
    pszBuffer[cch] = L'\0';
    return static_cast<DWORD>(cch);
}

// Finds the first header whose name begins with the wanted section, case aside, then in the lines
// after it the first one beginning with the key, and returns the trimmed text after that line's
// first '='. Blank lines and lines starting with ';' or '#' are skipped throughout.
bool FindIniValue(const std::wstring& strText, const std::wstring& strSectionIn, const std::wstring& strKeyIn,
                  std::wstring& strValue)
{
    // Text without any CRLF, whether a single line or one with LF-only line ends, is treated as
    // holding no value.
    if (strText.find(L"\r\n") == std::wstring::npos)
        return false;
    std::wstring strSection = Trim(strSectionIn);
    // The section may be passed with or without brackets; both forms look up the same header.
    if (!strSection.empty() && strSection.back() == L']')
        strSection.pop_back();
    if (!strSection.empty() && strSection.front() == L'[')
        strSection.erase(0, 1);
    std::wstring strKey = Trim(strKeyIn);

    bool bInSection = false;
    size_t pos = 0;
    while (pos <= strText.size()) {
        size_t end = strText.find(L"\r\n", pos);
        std::wstring strLine = Trim(strText.substr(pos, end == std::wstring::npos ? std::wstring::npos : end - pos));
        // After the last line pos becomes size + 1, which ends the loop; text ending in CRLF still
        // gets one more, empty, line.
        pos = end == std::wstring::npos ? strText.size() + 1 : end + 2;
        if (strLine.empty() || strLine[0] == L';' || strLine[0] == L'#')
            continue;
        if (!bInSection) {
            if (strLine[0] != L'[')
                continue;
            if (strLine.back() == L']')
                strLine.pop_back();
            bInSection = StartsWithNoCase(strLine.substr(1), strSection);
            continue;
        }
        if (!StartsWithNoCase(strLine, strKey))
            continue;
        size_t equals = strLine.find(L'=');
        // A line that matches the key but has no '=' ends the lookup as not found rather than
        // moving on to later lines.
        if (equals == std::wstring::npos)
            return false;
        strValue = strLine.substr(equals + 1);
        size_t cr = strValue.find(L'\r');
        if (cr != std::wstring::npos)
            strValue.resize(cr);
        strValue = Trim(strValue);
        return true;
    }
    return false;
}

}  // namespace

// Static initialization builds the instance once with the library module's path. With an empty
// path no isolate.ini is found, so only an explicit SetSiloID can complete set-up, and then with
// the default hive.
CIsolation& CIsolation::Instance()
{
    static CIsolation s_instance(ModulePathOfLibrary());
    return s_instance;
}

CIsolation::CIsolation(const std::wstring& strModulePath) : m_strModulePath(strModulePath) {}

// Accepts only the 38-character braced form: '{', hex digits of either case with dashes at
// positions 9, 14, 19 and 24, then '}'. Null gives false.
bool CIsolation::IsGuidString(const wchar_t* pszText)
{
    if (!pszText || wcslen(pszText) != 38 || pszText[0] != L'{' || pszText[37] != L'}')
        return false;
    for (size_t i = 1; i < 37; ++i) {
        bool bDash = i == 9 || i == 14 || i == 19 || i == 24;
        if (bDash ? pszText[i] != L'-' : !iswxdigit(pszText[i]))
            return false;
    }
    return true;
}

// Returns the characters written to pszBuffer. The default (empty when pszDefault is null) is used
// when any argument is null, the file cannot be read, the key is not found or its value is empty.
// An exception empties the buffer and returns 0, and nothing is written without a buffer or room.
DWORD CIsolation::ReadIniValue(const wchar_t* pszSection, const wchar_t* pszKey, const wchar_t* pszDefault,
                               wchar_t* pszBuffer, DWORD cchBuffer, const wchar_t* pszFile)
{
    if (!pszBuffer || cchBuffer == 0)
        return 0;
    try {
        std::wstring strDefault = pszDefault ? pszDefault : L"";
        std::wstring strText;
        std::wstring strValue;
        if (!pszFile || !pszSection || !pszKey || !ReadIniText(pszFile, strText) ||
            !FindIniValue(strText, pszSection, pszKey, strValue) || strValue.empty())
            return CopyToBuffer(strDefault, pszBuffer, cchBuffer);
        return CopyToBuffer(strValue, pszBuffer, cchBuffer);
    } catch (...) {
        pszBuffer[0] = L'\0';
        return 0;
    }
}

// Tries isolate.ini in each folder above the module, nearest first, until one exists as a file.
// For C:\a\b\m.dll the tries are C:\a\b\isolate.ini, C:\a\isolate.ini and C:\isolate.ini; then
// "C:" has no backslash left and ERROR_FILE_NOT_FOUND is returned. For \\srv\share\m.dll only
// \\srv\share is tried.
DWORD CIsolation::FindIsolateIni(const std::wstring& strModulePath, std::wstring& strIniPath)
{
    try {
        std::wstring strPath = strModulePath;
        for (;;) {
            size_t slash = strPath.find_last_of(L'\\');
            if (slash == std::wstring::npos)
                return ERROR_FILE_NOT_FOUND;
            strPath.resize(slash);
            // "\\server" alone is no folder to look in.
            if (strPath.size() >= 2 && strPath.compare(0, 2, L"\\\\") == 0 &&
                strPath.find(L'\\', 2) == std::wstring::npos)
                return ERROR_FILE_NOT_FOUND;
            std::wstring strCandidate = strPath + L"\\isolate.ini";
            // The walk stops here instead of going on to the shorter candidates of parent folders.
            if (strCandidate.size() >= kMaxPath)
                return ERROR_INTERNAL_ERROR;
            DWORD dwAttributes = GetFileAttributesW(strCandidate.c_str());
            if (dwAttributes != INVALID_FILE_ATTRIBUTES && !(dwAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
                strIniPath = strCandidate;
                return ERROR_SUCCESS;
            }
        }
    } catch (...) {
        return ERROR_OUTOFMEMORY;
    }
}

// Leaves the hive in pszBuffer: the default when no isolate.ini is found, otherwise the ini's
// reghive or the default. An unopenable key that is missing or denied still counts as success; any
// other open failure empties the buffer and returns ERROR_INVALID_DATA.
DWORD CIsolation::GetRegistryHive(const wchar_t* pszModulePath, wchar_t* pszBuffer, DWORD cchBuffer)
{
    if (!pszModulePath || !pszBuffer || cchBuffer < kHiveBufferChars)
        return ERROR_INVALID_PARAMETER;
    std::wstring strIni;
    if (FindIsolateIni(pszModulePath, strIni) != ERROR_SUCCESS) {
        CopyToBuffer(kDefaultHive, pszBuffer, cchBuffer);
        return ERROR_SUCCESS;
    }
    DWORD cch = ReadIniValue(L"isolation", L"reghive", kDefaultHive, pszBuffer, cchBuffer, strIni.c_str());
    // A value that filled the buffer may have been cut short, so it is refused rather than used.
    if (cch >= cchBuffer - 1)
        return ERROR_INSUFFICIENT_BUFFER;

    HKEY hKey = nullptr;
    // Wow64RegistryView is also used when the path expansion map is opened, so the check looks in
    // the same registry view as the later reads.
    LONG lResult = RegOpenKeyExW(HKEY_LOCAL_MACHINE, pszBuffer, 0, KEY_READ | Wow64RegistryView(), &hKey);
    if (lResult == ERROR_SUCCESS) {
        RegCloseKey(hKey);
        return ERROR_SUCCESS;
    }
    // A hive that is not there yet (or not readable) still names where the silo lives.
    if (lResult == ERROR_ACCESS_DENIED) {
        OutputDebugStringW(L"CIsolation::GetRegistryHive(): RegOpenKeyEx() returned ERROR_ACCESS_DENIED");
        return ERROR_SUCCESS;
    }
    if (lResult == ERROR_FILE_NOT_FOUND) {
        OutputDebugStringW(L"CIsolation::GetRegistryHive(): RegOpenKeyEx() returned ERROR_FILE_NOT_FOUND");
        return ERROR_SUCCESS;
    }
    pszBuffer[0] = L'\0';
    return ERROR_INVALID_DATA;
}

// Double-checked: the atomic flag answers without the lock once set, and the second test under the
// lock keeps two first callers from both setting up. After set-up every call returns true and
// pszSiloId is ignored.
bool CIsolation::SetSiloID(const wchar_t* pszSiloId)
{
    if (m_bInitialized.load())
        return true;
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_bInitialized.load())
        return true;
    try {
        return SetSiloIDLocked(pszSiloId);
    } catch (...) {
        return false;
    }
}

// Runs under m_lock. An explicit id must pass IsGuidString; without one an id already stored is
// kept, else the ini's silo value is read. The id is stored before the hive lookup, so after a
// hive failure a later call with nullptr reuses it, and any failure leaves the flag clear for
// another try.
bool CIsolation::SetSiloIDLocked(const wchar_t* pszSiloId)
{
    if (pszSiloId) {
        if (!IsGuidString(pszSiloId))
            return false;
        m_strSiloId = pszSiloId;
    } else if (m_strSiloId.empty()) {
        std::wstring strIni;
        if (FindIsolateIni(m_strModulePath, strIni) != ERROR_SUCCESS)
            return false;
        wchar_t szSilo[kSiloBufferChars];
        DWORD cch = ReadIniValue(L"isolation", L"silo", L"", szSilo, kSiloBufferChars, strIni.c_str());
        if (cch >= kSiloBufferChars - 1 || !IsGuidString(szSilo))
            return false;
        m_strSiloId = szSilo;
    }
    wchar_t szHive[kHiveBufferChars];
    if (GetRegistryHive(m_strModulePath.c_str(), szHive, kHiveBufferChars) != ERROR_SUCCESS)
        return false;
    m_strRegistryRoot = std::wstring(szHive) + L"\\" + m_strSiloId;
    // Set only after the root is built, so a thread that sees the flag without the lock finds the
    // id and root filled in.
    m_bInitialized.exchange(true);
    return true;
}

// After set-up, rebuilds the root under pszHive, or under the hive from GetRegistryHive when null;
// only the first successful call does it, later ones return true with the root unchanged.
bool CIsolation::SetSiloRegistryRoot(const wchar_t* pszHive)
{
    if (!SetSiloID(nullptr))
        return false;
    if (m_bRootSet.load())
        return true;
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_bRootSet.load())
        return true;
    try {
        std::wstring strHive;
        if (pszHive) {
            strHive = pszHive;
        } else {
            wchar_t szHive[kHiveBufferChars];
            if (GetRegistryHive(m_strModulePath.c_str(), szHive, kHiveBufferChars) != ERROR_SUCCESS)
                return false;
            strHive = szHive;
        }
        // Replaces the root SetSiloID built; getters copy it under m_lock, so they see either the
        // old or the new string.
        m_strRegistryRoot = strHive + L"\\" + m_strSiloId;
        m_bRootSet.exchange(true);
        return true;
    } catch (...) {
        return false;
    }
}

// Set-up first, then the id is copied under the lock; false when set-up fails or the copy throws.
bool CIsolation::GetSiloID(std::wstring& strSiloId)
{
    if (!SetSiloID(nullptr))
        return false;
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    try {
        strSiloId = m_strSiloId;
        return true;
    } catch (...) {
        return false;
    }
}

bool CIsolation::GetSiloRegistryRoot(std::wstring& strRoot)
{
    if (!SetSiloID(nullptr))
        return false;
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    try {
        strRoot = m_strRegistryRoot;
        return true;
    } catch (...) {
        return false;
    }
}

// Static form for callers without an instance; it asks the single process-wide instance.
std::wstring CIsolation::GetAppDataExtension()
{
    return Instance().AppDataExtension();
}

std::wstring CIsolation::AppDataExtension()
{
    // The path expansion map may name another folder through "%APPDATAEXTENSION%"; without
    // one the maker's name is used. The silo folders are no value here: they are made from
    // this very name.
    try {
        std::wstring strRoot;
        std::wstring strExtension;
        // The token is expanded with no silo folder source, so a map value naming a silo folder
        // fails and the default is returned. The same happens for a missing map, a missing value
        // or a value over 49 characters.
        if (GetSiloRegistryRoot(strRoot) && ExpandPathTokens(strRoot, nullptr, L"%APPDATAEXTENSION%", strExtension) &&
            !strExtension.empty() && strExtension.size() <= kMaxAppDataExtensionChars)
            return strExtension;  // an empty name would join the silo id with a doubled backslash
        return kDefaultAppDataExtension;
    } catch (...) {
        return kDefaultAppDataExtension;
    }
}

// Builds folder\extension\silo id once per kept member and returns the kept copy afterwards;
// C:\Users\x\AppData\Local gives C:\Users\x\AppData\Local\<extension>\<silo id>. strKept is tested
// again after the lock is retaken, so when two threads race the first stored path stays and both
// return it.
bool CIsolation::GetDataPath(int nFolder, std::wstring& strKept, std::wstring& strPath)
{
    if (!SetSiloID(nullptr))
        return false;
    try {
        {
            std::lock_guard<std::recursive_mutex> guard(m_lock);
            if (!strKept.empty()) {
                strPath = strKept;
                return true;
            }
        }
        // Worked out without the lock: the expansion reads the silo's registry root and map.
        std::wstring strExtension = AppDataExtension();
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        if (strKept.empty()) {
            std::wstring strFolder;
            if (!GetShellFolderPath(nFolder, SHGFP_TYPE_CURRENT, strFolder))
                return false;
            // Trailing backslashes are dropped so the join leaves one separator; a root folder
            // "C:\" becomes "C:" and gives "C:\<extension>\<silo id>".
            while (!strFolder.empty() && strFolder.back() == L'\\')
                strFolder.pop_back();
            strKept = strFolder + L"\\" + strExtension + L"\\" + m_strSiloId;
        }
        strPath = strKept;
        return true;
    } catch (...) {
        return false;
    }
}

// Per-user silo folder, built once under the local app-data folder and kept in m_strLocalDataPath.
bool CIsolation::GetLocalSiloDataPath(std::wstring& strPath)
{
    return GetDataPath(CSIDL_LOCAL_APPDATA, m_strLocalDataPath, strPath);
}

// Machine-wide silo folder under the common app-data folder, kept in m_strCommonDataPath.
bool CIsolation::GetCommonSiloDataPath(std::wstring& strPath)
{
    return GetDataPath(CSIDL_COMMON_APPDATA, m_strCommonDataPath, strPath);
}
