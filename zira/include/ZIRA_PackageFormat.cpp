/*
 * Holds the table of named settings keys and the checks that a package's embedded settings must
 * pass, whether the bootstrapper is about to use them or the package tool is about to write them.
 * ValidateSettings first scans the table for required keys that are missing. It then hands every
 * table key to ValidateSetting, which skips absent or unlisted keys and calls CheckValue.
 * CheckValue compares the stored type with the table's type, range-checks the version parts and
 * applies a syntax rule to some string values, writing a reason on the first fault. Reasons quote
 * file values only through Shown.
 */
#include "ZIRA_PackageFormat.h"

#include <cstring>
#include <cwchar>
#include <new>

#include "ZIRA_Result.h"
#include "ZIRA_Utils.h"
#include "kqIsolation.h"
#include "kqValueAccess.h"
#include "kqValueCollection.h"

namespace ZIRA {

namespace {

// The rows stay in ascending key order, because GetSettingKeys promises that order and
// ValidateSettings reports the first fault in it. Only ProductId, IsolationId and
// IsolationRegistryHive are required. A row's bType is the one type CheckValue accepts for that
// key.
const SSettingKeyInfo kSettingKeys[] = {
    {eSettingKey_ProductId, "ProductId", eValueType_StringW, true},
    {eSettingKey_VersionMajor, "VersionMajor", eValueType_DWord, false},
    {eSettingKey_VersionMinor, "VersionMinor", eValueType_DWord, false},
    {eSettingKey_VersionBuild, "VersionBuild", eValueType_DWord, false},
    {eSettingKey_VersionRevision, "VersionRevision", eValueType_DWord, false},
    {eSettingKey_DefaultLanguage, "DefaultLanguage", eValueType_StringW, false},
    {eSettingKey_ProductName, "ProductName", eValueType_StringW, false},
    {eSettingKey_Manufacturer, "Manufacturer", eValueType_StringW, false},
    {eSettingKey_IsolationId, "IsolationId", eValueType_StringW, true},
    {eSettingKey_IsAddOn, "IsAddOn", eValueType_Bool, false},
    {eSettingKey_BuildId, "BuildId", eValueType_StringW, false},
    {eSettingKey_IsolationRegistryHive, "IsolationRegistryHive", eValueType_StringW, true},
    {eSettingKey_CompareInstalledLanguages, "CompareInstalledLanguages", eValueType_Bool, false},
    {eSettingKey_FamilyFolder, "FamilyFolder", eValueType_StringW, false},
    {eSettingKey_RemoveLanguages, "RemoveLanguages", eValueType_StringW, false},
    {eSettingKey_ShowErrors, "ShowErrors", eValueType_Bool, false},
    {eSettingKey_NoRebootTray, "NoRebootTray", eValueType_Bool, false},
    {eSettingKey_AddOnReset76, "AddOnReset76", eValueType_Bool, false},
    {eSettingKey_AddOnReset78, "AddOnReset78", eValueType_Bool, false},
    {eSettingKey_AddOnReset79, "AddOnReset79", eValueType_Bool, false},
    {eSettingKey_TwoPhase, "TwoPhase", eValueType_Bool, false},
    {eSettingKey_HideConfigurationUI, "HideConfigurationUI", eValueType_Bool, false},
    {eSettingKey_StoreEngineResult, "StoreEngineResult", eValueType_Bool, false},
    {eSettingKey_NoReboot, "NoReboot", eValueType_Bool, false},
    {eSettingKey_ExitCodeStyle, "ExitCodeStyle", eValueType_StringW, false},
    {eSettingKey_FirstCommandLine, "FirstCommandLine", eValueType_StringW, false},
    {eSettingKey_CurrentCommandLine, "CurrentCommandLine", eValueType_StringW, false},
    {eSettingKey_IsRemovalProcess, "IsRemovalProcess", eValueType_Bool, false},
    {eSettingKey_RemovalFolder, "RemovalFolder", eValueType_StringW, false},
    {eSettingKey_ManifestFolder, "ManifestFolder", eValueType_StringW, false},
    {eSettingKey_AllowCopyBaseCache, "AllowCopyBaseCache", eValueType_Bool, false},
};

// Indexed by EValueType.
const char* const kValueTypeNames[] = {
    "empty", "bool", "char", "byte", "short", "word", "long", "dword", "int64",
    "uint64", "double", "guid", "block16", "stringa", "string", "binary", "variant", "object",
};
// Keeps one name per value type, so the bound check in GetValueTypeName against kValueTypeLast
// never indexes past the array.
static_assert(sizeof(kValueTypeNames) / sizeof(kValueTypeNames[0]) == kValueTypeLast + 1, "one name per value type");

// Values come from a file anyone can edit: a reason shows at most this much of one.
const size_t kMaxValueCharsShown = 100;

// Keeps the first kMaxValueCharsShown characters and adds "...": a 150-character value comes out
// as 103 characters, and a 100-character value comes out unchanged.
std::wstring Shown(const std::wstring& strValue)
{
    if (strValue.size() <= kMaxValueCharsShown)
        return strValue;
    return strValue.substr(0, kMaxValueCharsShown) + L"...";
}

// Zero-extends each byte through unsigned char, so a byte of 0x80 or above becomes the code point
// with the same number rather than a negative value. A null pointer yields an empty string.
std::wstring Widen(const char* psz)
{
    std::wstring str;
    while (psz && *psz)
        str += static_cast<wchar_t>(static_cast<unsigned char>(*psz++));
    return str;
}

// "setting 9 (IsolationId)"
std::wstring DescribeSetting(const SSettingKeyInfo& info)
{
    return L"setting " + std::to_wstring(info.dwKey) + L" (" + Widen(info.pszName) + L")";
}

bool IsHexDigit(wchar_t ch)
{
    return (ch >= L'0' && ch <= L'9') || (ch >= L'a' && ch <= L'f') || (ch >= L'A' && ch <= L'F');
}

// 4 or 5 hexadecimal digits: the primary language (all but the last two) and the sub-language.
// A key path below HKEY_LOCAL_MACHINE, without the root.
bool IsRegistryPathBelowRoot(const std::wstring& strPath)
{
    // An empty path, or one longer than kMaxIsolationHiveChars, fails before the split.
    if (strPath.empty() || strPath.size() > kMaxIsolationHiveChars)
        return false;
    size_t nBegin = 0;
    // Walks the components between backslashes; after the last one, nBegin becomes size()+1 and
    // the loop ends. Because the test is <=, a trailing backslash yields one more, empty
    // component, so "Software\App\" is refused, as are a leading backslash and a doubled one.
    // Example: "Software\App" splits into "Software" and "App" and passes.
    while (nBegin <= strPath.size()) {
        size_t nEnd = strPath.find(L'\\', nBegin);
        if (nEnd == std::wstring::npos)
            nEnd = strPath.size();
        const std::wstring strPart = strPath.substr(nBegin, nEnd - nBegin);
        if (strPart.empty() || strPart == L"." || strPart == L"..")
            return false;
        for (wchar_t ch : strPart) {
            // Refuses C0 control characters and DEL; characters above 0x7F pass.
            if (ch < 0x20 || ch == 0x7F)
                return false;
        }
        nBegin = nEnd + 1;
    }
    return true;
}

HRESULT CheckValue(IKeyValueCollection* pSettings, const SSettingKeyInfo& info, std::wstring& strReason)
{
    // A key whose stored type differs is refused before its value is read, so the typed getters
    // below only ever see the type the table names.
    const BYTE bType = pSettings->GetType(info.dwKey);
    if (bType != info.bType) {
        const char* pszType = GetValueTypeName(bType);
        strReason = DescribeSetting(info) + L" must be a " + Widen(GetValueTypeName(info.bType)) + L", not a " +
                    (pszType ? Widen(pszType) : L"value of type " + std::to_wstring(bType));
        return E_INVALIDARG;
    }
    if (info.bType == eValueType_DWord) {
        DWORD dwValue = 0;
        // A failed read is reported as E_OUTOFMEMORY, the result the header gives for a value that
        // cannot be held.
        if (!pSettings->GetDWord(info.dwKey, &dwValue))
            return E_OUTOFMEMORY;
        // Only keys 1 to 4 carry a range; any other DWord key passes on its type alone. Example: a
        // VersionBuild of 70000 exceeds 0xFFFF (65535) and is refused.
        if (info.dwKey >= eSettingKey_VersionMajor && info.dwKey <= eSettingKey_VersionRevision &&
            dwValue > kMaxVersionPart) {
            strReason = L"the version part " + DescribeSetting(info) + L" is out of range (0 to " +
                        std::to_wstring(kMaxVersionPart) + L"): " + std::to_wstring(dwValue);
            return E_INVALIDARG;
        }
        return S_OK;
    }
    // Bool keys pass on their type alone; only string values get the content checks below.
    if (info.bType != eValueType_StringW)
        return S_OK;
    std::wstring strValue;
    if (!GetValueString(pSettings, info.dwKey, strValue))
        return E_OUTOFMEMORY;
    // String keys without a case here, such as ProductName or the command lines, pass with any
    // content.
    switch (info.dwKey) {
    case eSettingKey_ProductId:
        // It becomes one folder below the isolation folder and nothing else.
        if (!CUtils::IsPlainFileName(strValue.c_str())) {
            strReason = L"ProductID is not a plain folder name: " + Shown(strValue);
            return E_INVALIDARG;
        }
        break;
    case eSettingKey_IsolationId:
        // It names a folder, the instance locks and the registry root.
        if (!CIsolation::IsGuidString(strValue.c_str())) {
            strReason = L"the isolation guid is not a braced GUID: " + Shown(strValue);
            return E_INVALIDARG;
        }
        break;
    case eSettingKey_BuildId:
        // It names the tray's IPC channel.
        if (!CIsolation::IsGuidString(strValue.c_str())) {
            strReason = L"the compile guid is not a braced GUID: " + Shown(strValue);
            return E_INVALIDARG;
        }
        break;
    case eSettingKey_IsolationRegistryHive:
        if (!IsRegistryPathBelowRoot(strValue)) {
            strReason = L"the isolation registry hive is not a key path below HKEY_LOCAL_MACHINE: " + Shown(strValue);
            return E_INVALIDARG;
        }
        break;
    case eSettingKey_DefaultLanguage:
        if (!IsLanguageToken(strValue)) {
            strReason = L"the default language is not 4 or 5 hexadecimal digits: " + Shown(strValue);
            return E_INVALIDARG;
        }
        break;
    case eSettingKey_RemoveLanguages: {
        // Each token names a language folder of the cache; blanks separate them.
        size_t nPos = 0;
        // Splits on single blanks and skips empty tokens, so leading, trailing or doubled blanks
        // do no harm: "0409  0407 " yields "0409", "" and "0407" and passes. An empty value has no
        // tokens and passes.
        while (nPos < strValue.size()) {
            size_t nEnd = strValue.find(L' ', nPos);
            if (nEnd == std::wstring::npos)
                nEnd = strValue.size();
            const std::wstring strToken = strValue.substr(nPos, nEnd - nPos);
            nPos = nEnd + 1;
            if (!strToken.empty() && !IsLanguageToken(strToken)) {
                strReason = L"a language to remove is not 4 or 5 hexadecimal digits: " + Shown(strToken);
                return E_INVALIDARG;
            }
        }
        break;
    }
    case eSettingKey_ExitCodeStyle:
        // The comparison ignores case, so "MSI" and "HResult" pass; an empty string matches
        // neither name and is refused.
        if (_wcsicmp(strValue.c_str(), kExitCodeStyleHresult) != 0 && _wcsicmp(strValue.c_str(), kExitCodeStyleMsi) != 0) {
            strReason = L"the exit code style is neither \"hresult\" nor \"msi\": " + Shown(strValue);
            return E_INVALIDARG;
        }
        break;
    default:
        break;
    }
    return S_OK;
}

}  // namespace

const char* GetValueTypeName(BYTE bType)
{
    // The bound check stops a type byte read from a file from indexing past the names.
    return bType <= kValueTypeLast ? kValueTypeNames[bType] : nullptr;
}

bool IsLanguageToken(const std::wstring& strToken)
{
    // The length is checked first, so the loop below only ever sees 4 or 5 characters.
    if (strToken.size() != 4 && strToken.size() != 5)
        return false;
    bool bPrimary = false;
    for (size_t i = 0; i < strToken.size(); ++i) {
        if (!IsHexDigit(strToken[i]))
            return false;
        // Only positions before the last two characters (the sub-language) count toward a nonzero
        // primary language. Example: "0409" sets bPrimary at the '4' in position 1 and passes;
        // "0009" has only zeros before its last two digits and fails; "0G09" fails at the 'G'.
        bPrimary = bPrimary || (i + 2 < strToken.size() && strToken[i] != L'0');
    }
    // Primary language 0 is no language (LANG_NEUTRAL names no folder of a package).
    return bPrimary;
}

HRESULT ValidateSetting(IKeyValueCollection* pSettings, DWORD dwKey, std::wstring& strReason)
{
    if (!pSettings)
        return E_POINTER;
    const SSettingKeyInfo* pInfo = FindSettingKey(dwKey);
    // Unknown keys and absent keys are valid here; checking that required keys are present is left
    // to ValidateSettings.
    if (!pInfo || !pSettings->Exists(dwKey))
        return S_OK;
    // GuardAllocation wraps CheckValue because copying the value and building the reason strings
    // both allocate.
    return GuardAllocation([&] { return CheckValue(pSettings, *pInfo, strReason); });
}

HRESULT ValidateSettings(IKeyValueCollection* pSettings, std::wstring& strReason)
{
    if (!pSettings)
        return E_POINTER;
    for (const SSettingKeyInfo& info : kSettingKeys) {
        // All required keys are checked before any value, so a missing required key is reported
        // even when a lower key holds a bad value.
        if (info.bRequired && !pSettings->Exists(info.dwKey)) {
            return GuardAllocation([&] {
                strReason = L"required " + DescribeSetting(info) + L" is missing";
                return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
            });
        }
    }
    // Runs once per table row, in ascending key order. Reasons are written only on a fault, so
    // strReason holds the first failing key's reason, and a passing collection leaves strReason
    // untouched.
    for (const SSettingKeyInfo& info : kSettingKeys) {
        const HRESULT hr = ValidateSetting(pSettings, info.dwKey, strReason);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

const SSettingKeyInfo* GetSettingKeys(size_t* pcKeys)
{
    *pcKeys = sizeof(kSettingKeys) / sizeof(kSettingKeys[0]);
    return kSettingKeys;
}

const SSettingKeyInfo* FindSettingKeyByName(const char* pszName)
{
    for (const SSettingKeyInfo& info : kSettingKeys) {
        // A null name matches nothing. Names compare byte for byte, including case, so "productid"
        // is not found.
        if (pszName && std::strcmp(pszName, info.pszName) == 0)
            return &info;
    }
    return nullptr;
}

const SSettingKeyInfo* FindSettingKey(DWORD dwKey)
{
    // Scans the table linearly; a key number that is not listed gives nullptr.
    for (const SSettingKeyInfo& info : kSettingKeys) {
        if (info.dwKey == dwKey)
            return &info;
    }
    return nullptr;
}

}  // namespace ZIRA
