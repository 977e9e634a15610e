// The package's languages and the bootstrapper's own message boxes (CInstallManager).
//
// A package carries the install UI's texts in one folder per language below the install cache:
// the primary language in two (or three) hexadecimal digits, then the sub-language in two
// (cache\09\01 for English (United States), language id 0x0409). Settings key 5 names the
// package's default language as a language string without separator ("0901"); key 52 lists
// language strings whose folders are removed after the extraction, each followed by a blank.
//
// fallback.dat (in a cache folder): the default language of whoever wrote the cache, as the
// language id in hexadecimal text ("0409"), 8-bit or UTF-16 behind the byte-order mark FF FE,
// at most 14 bytes.
//
// The bootstrapper's message boxes show texts of the install UI's language resource file
// SetupShell.loc: the installed product's (found through INSTALLCACHEDIR of the isolation's
// path expansion map), else the one in the package's UI archive, taken out into a new folder of
// its own below the user's temporary folder, loaded as an image resource and removed again.
//
// Threading: the main thread, before the install run's worker exists (as the rest of Initialize).
#include "InstallManager.h"

#include <objbase.h>

#include <map>
#include <set>
#include <vector>

#include "ResourceUnpacker.h"
#include "ZIRA_PackageFormat.h"
#include "ZIRA_Result.h"
#include "ZIRA_SystemCalls.h"
#include "ZIRA_Utils.h"
#include "kqGuidString.h"
#include "kqIsolation.h"
#include "kqModuleHandle.h"
#include "kqPathExpansion.h"
#include "kqPathUtils.h"
#include "kqResourceLocator.h"
#include "kqScopedHandle.h"
#include "kqSystemError.h"
#include "kqTrace.h"

namespace {

// The lines of this source.
constexpr wchar_t kDeleteOnReboot[] = L"delete on reboot: %s";
constexpr wchar_t kShowMBFailedToDeleteFolder[] = L"CInstallManager::ShowMB(2190) : failed to delete folder: %s (%lu)";
constexpr wchar_t kExtractResourceDllFailedToCreateA[] =
    L"CInstallManager::ExtractResourceDll(2226) : failed to create a folder in %s (%lu)";
constexpr wchar_t kUpdateDefaultLanguageFromDiskFailedToOpen[] =
    L"CInstallManager::UpdateDefaultLanguageFromDisk(2551) : failed to open: %s (%lu)";
constexpr wchar_t kUpdateDefaultLanguageFromDiskFailedToRead[] =
    L"CInstallManager::UpdateDefaultLanguageFromDisk(2565) : failed to read: %s (%lu)";
constexpr wchar_t kUpdateDefaultLanguageFromDiskFallbackDatIsCorrupt[] =
    L"CInstallManager::UpdateDefaultLanguageFromDisk(2559) : fallback.dat is corrupt";
constexpr wchar_t kUpdateDefaultLanguageFromDiskFallbackDatHoldsNo[] =
    L"CInstallManager::UpdateDefaultLanguageFromDisk(2571) : fallback.dat holds no language id: %s";
constexpr wchar_t kFallbackLanguageId[] = L"fallback language id: %x";
constexpr wchar_t kLanguageStringFailed[] = L"LocaleIDToLangString for language ID %x failed";
constexpr wchar_t kCompareLanguagesNoLanguageInformationFor[] =
    L"CInstallManager::CompareLanguages(2438) : no language information for %s";
constexpr wchar_t kCompareLanguagesFailedToExpandINSTALLCACHEDIR[] =
    L"CInstallManager::CompareLanguages(2445) : failed to expand INSTALLCACHEDIR";
constexpr wchar_t kCompareLanguagesNoLanguageInformationFor2[] =
    L"CInstallManager::CompareLanguages(2452) : no language information for %s";
constexpr wchar_t kCompareLanguagesAddOnMissingLanguage[] =
    L"CInstallManager::CompareLanguages(2496) : AddOn missing language: %lu";
constexpr wchar_t kRemoveLanguageId[] = L"remove language id: %lu";
constexpr wchar_t kRemoveLanguagesFailedToSetThe[] =
    L"CInstallManager::RemoveLanguages(2351) : failed to set the languages to remove";
constexpr wchar_t kRemovingLanguages[] = L"Removing languages: %s";
constexpr wchar_t kRemoveLanguagesMISSINGDEFAULTLANGUAGE[] =
    L"CInstallManager::RemoveLanguages(2376) : MISSING DEFAULT LANGUAGE";
constexpr wchar_t kRemoveLanguagesNotALanguageNothing[] =
    L"CInstallManager::RemoveLanguages(2384) : not a language, nothing removed: %s";
constexpr wchar_t kRemoveLanguagesALinkNothingRemoved[] =
    L"CInstallManager::RemoveLanguages(2391) : a link, nothing removed through it: %s";
constexpr wchar_t kDeleteFolder[] = L"delete folder: %s";
constexpr wchar_t kDeleteEmptyFolder[] = L"delete empty folder: %s";
constexpr wchar_t kExtractResourceDllFailedToGetThe[] =
    L"CInstallManager::ExtractResourceDll(2212) : failed to get the temp folder (%lu)";
constexpr wchar_t kExtractResourceDllFailedToGetCompile[] =
    L"CInstallManager::ExtractResourceDll(2220) : failed to get compile guid";
constexpr wchar_t kExtractResourceDllTheCompileGuidIs[] =
    L"CInstallManager::ExtractResourceDll(2221) : the compile guid is not a braced GUID: %s";
constexpr wchar_t kExtractResourceReturned[] = L"ExtractResource returned 0x%08x";
constexpr wchar_t kShowMBFailedToInitializeData[] =
    L"CInstallManager::ShowMB(2078) : failed to initialize data extender";
constexpr wchar_t kShowMBIsolationGuidNotFound[] = L"CInstallManager::ShowMB(2085) : isolation guid not found. exit";
constexpr wchar_t kShowMBFailedToSetThe[] = L"CInstallManager::ShowMB(2091) : failed to set the isolation guid";
constexpr wchar_t kShowMBIsolationGuidNotFound2[] = L"CInstallManager::ShowMB(2098) : isolation guid not found";
constexpr wchar_t kShowMBFailedToSetThe2[] = L"CInstallManager::ShowMB(2105) : failed to set the isolation reg key";
constexpr wchar_t kShowMBResourceDLLNotFound[] = L"CInstallManager::ShowMB(2115) : resource DLL not found";
constexpr wchar_t kShowMBFailedToLoadStringMessage[] =
    L"CInstallManager::ShowMB(2127) : failed to LoadString Message %d];";
constexpr wchar_t kShowMBFailedToLoadStringMessage2[] =
    L"CInstallManager::ShowMB(2132) : failed to LoadString Message %d];";
constexpr wchar_t kShowMBFailedToExtractResource[] = L"CInstallManager::ShowMB(2152) : failed to extract resource dll";
constexpr wchar_t kShowMBFailedToLoadResource[] = L"CInstallManager::ShowMB(2161) : failed to load resource dll";
constexpr wchar_t kShowMBFailedToLoadStringMessage3[] =
    L"CInstallManager::ShowMB(2173) : failed to LoadString Message %d];";
constexpr wchar_t kShowMBFailedToLoadStringMessage4[] =
    L"CInstallManager::ShowMB(2178) : failed to LoadString Message %d];";

const HRESULT kFileNotFound = static_cast<HRESULT>(0x80070002);
const HRESULT kIsolationNotFound = static_cast<HRESULT>(0x80010202);
const HRESULT kStringNotFound = static_cast<HRESULT>(0x80070490);
const wchar_t kFallbackFileName[] = L"fallback.dat";
const wchar_t kLanguageFileName[] = L"SetupShell.loc";
const wchar_t kInstalledCacheToken[] = L"%INSTALLCACHEDIR%";
// fallback.dat is never larger; a larger file is not one this program wrote.
const DWORD kMaxFallbackBytes = 14;
// How much of a refused language token the log shows.
const size_t kMaxTokenCharsLogged = 40;

bool IsHexDigit(wchar_t ch)
{
    return (ch >= L'0' && ch <= L'9') || (ch >= L'a' && ch <= L'f') || (ch >= L'A' && ch <= L'F');
}

bool IsBlankOrLineEnd(wchar_t ch)
{
    return ch == L' ' || ch == L'\t' || ch == L'\r' || ch == L'\n';
}

// The language id of fallback.dat's text: one to five hexadecimal digits (blanks and line ends
// around them are allowed) naming a 16-bit value. Anything else is no language id.
bool ParseFallbackLanguage(const std::wstring& strText, LANGID& wLanguage)
{
    size_t nBegin = 0;
    size_t nEnd = strText.size();
    while (nBegin < nEnd && IsBlankOrLineEnd(strText[nBegin]))
        ++nBegin;
    while (nEnd > nBegin && IsBlankOrLineEnd(strText[nEnd - 1]))
        --nEnd;
    if (nEnd == nBegin || nEnd - nBegin > 5)
        return false;
    DWORD dwValue = 0;
    for (size_t i = nBegin; i < nEnd; ++i) {
        if (!IsHexDigit(strText[i]))
            return false;
        const wchar_t ch = strText[i];
        const DWORD dwDigit = ch <= L'9' ? static_cast<DWORD>(ch - L'0') : static_cast<DWORD>((ch | 0x20) - L'a' + 10);
        dwValue = dwValue * 16 + dwDigit;
    }
    if (dwValue > 0xFFFF)
        return false;
    wLanguage = static_cast<LANGID>(dwValue);
    return true;
}

// Key 52 comes from the settings block, which the signature does not cover: a token names a
// language folder only when it is 4 or 5 hexadecimal digits, the primary language (all but the
// last two) and the sub-language (the last two). So the folder can only be one of the cache's
// own language folders.
bool SplitLanguageToken(const std::wstring& strToken, std::wstring& strPrimary, std::wstring& strSub)
{
    if (!ZIRA::IsLanguageToken(strToken))
        return false;
    strPrimary = strToken.substr(0, strToken.size() - 2);
    strSub = strToken.substr(strToken.size() - 2);
    return true;
}

// A folder reached through a junction or symbolic link lies somewhere else.
bool IsLink(const std::wstring& strPath)
{
    const DWORD dwAttributes = GetFileAttributesW(strPath.c_str());
    return dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// A path from a drive's root ("C:\...") or a share ("\\server\...").
bool IsAbsolutePath(const std::wstring& strPath)
{
    const bool bDrive = strPath.size() >= 3 && ((strPath[0] | 0x20) >= L'a' && (strPath[0] | 0x20) <= L'z') &&
                        strPath[1] == L':' && (strPath[2] == L'\\' || strPath[2] == L'/');
    return bDrive || strPath.compare(0, 2, L"\\\\") == 0;
}

// The installed product's cache folder of this isolation: the expansion of INSTALLCACHEDIR as a
// full path. False when the isolation's map names none, or no absolute path: a relative one
// would name a folder below whatever the current folder happens to be.
bool InstalledProductFolder(std::wstring& strFolder)
{
    std::wstring strExpanded;
    if (!ExpandPath(kInstalledCacheToken, strExpanded) || !IsAbsolutePath(strExpanded))
        return false;
    wchar_t szFull[MAX_PATH * 2];
    const DWORD cchFull = GetFullPathNameW(strExpanded.c_str(), ARRAYSIZE(szFull), szFull, nullptr);
    if (cchFull == 0 || cchFull >= ARRAYSIZE(szFull))
        return false;
    strFolder.assign(szFull, cchFull);
    return true;
}

// A string of the module's string table, whole.
bool LoadText(HMODULE hModule, DWORD dwId, std::wstring& strText)
{
    const wchar_t* pszText = nullptr;
    const int cchText = LoadStringW(hModule, dwId, reinterpret_cast<wchar_t*>(&pszText), 0);
    if (cchText <= 0 || !pszText)
        return false;
    strText.assign(pszText, static_cast<size_t>(cchText));
    return true;
}

// The language file taken out of the package and the folder made for it: both are removed when
// this goes, now or, when something holds them, at the next restart. Declared before the
// module loaded from the file, so that the module is freed first.
class CExtractedLanguageFile
{
public:
    explicit CExtractedLanguageFile(const std::wstring& strPath) : m_strPath(strPath) {}
    ~CExtractedLanguageFile()
    {
        ZIRA::CUtils::DeleteFileW(m_strPath.c_str(), true);
        const size_t nSeparator = m_strPath.find_last_of(L'\\');
        if (nSeparator == std::wstring::npos)
            return;
        const std::wstring strFolder = m_strPath.substr(0, nSeparator);
        RemovePrivateFolder(strFolder);
    }
    CExtractedLanguageFile(const CExtractedLanguageFile&) = delete;
    CExtractedLanguageFile& operator=(const CExtractedLanguageFile&) = delete;

    // The folder alone, never what is in it: what cannot go now goes at the next restart, and
    // then only if it is empty.
    static void RemovePrivateFolder(const std::wstring& strFolder)
    {
        ZIRA::ISystemCalls& calls = ZIRA::SystemCalls();
        if (calls.RemoveFolder(strFolder.c_str()) == ERROR_SUCCESS)
            return;
        TraceInformation(kDeleteOnReboot, strFolder.c_str());
        const DWORD dwError = calls.DeleteAtRestart(strFolder.c_str());
        if (dwError != ERROR_SUCCESS)
            TraceWarning(kShowMBFailedToDeleteFolder, strFolder.c_str(),
                         dwError);
    }

private:
    std::wstring m_strPath;
};

// Makes a new folder of its own below the temporary folder, named by a fresh GUID, so that no
// file of anyone else's lies in it or is removed with it.
HRESULT CreatePrivateFolder(const std::wstring& strTemp, std::wstring& strFolder)
{
    DWORD dwError = ERROR_ALREADY_EXISTS;
    for (int nTry = 0; nTry < 3 && dwError == ERROR_ALREADY_EXISTS; ++nTry) {
        GUID guid;
        if (FAILED(CoCreateGuid(&guid)))
            return E_FAIL;
        const std::wstring strGuid = FormatGuid(guid);
        if (strGuid.size() != kGuidStringChars)
            return E_OUTOFMEMORY;
        if (!CombinePathFormat(strFolder, strTemp.c_str(), L"OstrelInstall-%s", strGuid.substr(1, 36).c_str()))
            return E_OUTOFMEMORY;
        dwError = CreateDirectoryW(strFolder.c_str(), nullptr) ? ERROR_SUCCESS : GetLastError();
    }
    if (dwError != ERROR_SUCCESS) {
        TraceError(kExtractResourceDllFailedToCreateA, strTemp.c_str(),
                   dwError);
        return HresultFromSystemError(dwError, E_FAIL);
    }
    return S_OK;
}

}  // namespace

HRESULT CInstallManager::UpdateDefaultLanguageFromDisk(const wchar_t* pszFolder)
{
    return ZIRA::GuardAllocation([&]() -> HRESULT {
        std::wstring strPath;
        if (!CombinePathFormat(strPath, pszFolder ? pszFolder : L"", L"%s", kFallbackFileName))
            return E_OUTOFMEMORY;
        CScopedHandle file(CreateFileW(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.IsHandle()) {
            const DWORD dwError = GetLastError();
            return ZIRA::TraceFailure(HresultFromSystemError(dwError, E_FAIL),
                                      kUpdateDefaultLanguageFromDiskFailedToOpen,
                                      strPath.c_str(), dwError);
        }
        LARGE_INTEGER size = {};
        if (!GetFileSizeEx(file.Get(), &size)) {
            const DWORD dwError = GetLastError();
            return ZIRA::TraceFailure(HresultFromSystemError(dwError, E_FAIL),
                                      kUpdateDefaultLanguageFromDiskFailedToRead,
                                      strPath.c_str(), dwError);
        }
        ZIRA_RETURN_IF(size.QuadPart > kMaxFallbackBytes, E_FAIL,
                       kUpdateDefaultLanguageFromDiskFallbackDatIsCorrupt);

        // Never more than the buffer holds, even if the file grew since its size was read.
        BYTE buffer[kMaxFallbackBytes] = {};
        DWORD cbRead = 0;
        if (!ReadFile(file.Get(), buffer, sizeof(buffer), &cbRead, nullptr)) {
            const DWORD dwError = GetLastError();
            return ZIRA::TraceFailure(HresultFromSystemError(dwError, E_FAIL),
                                      kUpdateDefaultLanguageFromDiskFailedToRead,
                                      strPath.c_str(), dwError);
        }
        std::wstring strText;
        if (cbRead >= 2 && buffer[0] == 0xFF && buffer[1] == 0xFE) {
            for (DWORD i = 2; i + 1 < cbRead; i += 2)
                strText.push_back(static_cast<wchar_t>(buffer[i] | (buffer[i + 1] << 8)));
        } else {
            for (DWORD i = 0; i < cbRead; ++i)
                strText.push_back(static_cast<wchar_t>(buffer[i]));
        }

        LANGID wLanguage = 0;
        if (!ParseFallbackLanguage(strText, wLanguage)) {
            TraceWarning(kUpdateDefaultLanguageFromDiskFallbackDatHoldsNo,
                         strPath.c_str());
            return S_OK;
        }
        TraceInformation(kFallbackLanguageId, static_cast<unsigned>(wLanguage));
        std::wstring strLanguage;
        ZIRA_RETURN_IF(!ZIRA::CUtils::LangIDString(wLanguage, strLanguage, nullptr), E_UNEXPECTED,
                       kLanguageStringFailed, static_cast<unsigned>(wLanguage));
        if (!m_EmbeddedData.SetData(ZIRA::eSettingKey_DefaultLanguage, strLanguage))
            return E_OUTOFMEMORY;
        return S_OK;
    });
}

HRESULT CInstallManager::CompareLanguages(std::wstring& strList)
{
    return ZIRA::GuardAllocation([&]() -> HRESULT {
        strList.clear();
        std::vector<WORD> packageLanguages;
        ZIRA_RETURN_IF(!GetAvailableLanguages(m_Cache.Folder().c_str(), packageLanguages), E_UNEXPECTED,
                       kCompareLanguagesNoLanguageInformationFor,
                       m_Cache.Folder().c_str());
        std::wstring strInstalled;
        if (!InstalledProductFolder(strInstalled)) {
            TraceError(kCompareLanguagesFailedToExpandINSTALLCACHEDIR);
            return S_FALSE;
        }
        std::vector<WORD> installedLanguages;
        ZIRA_RETURN_IF(!GetAvailableLanguages(strInstalled.c_str(), installedLanguages), E_UNEXPECTED,
                       kCompareLanguagesNoLanguageInformationFor2,
                       strInstalled.c_str());

        // Only languages with a sub-language count: the locator also reports each primary folder
        // (09 for 09\01) as a language of its own, but that folder is the parent of the
        // sub-language folders, not a language that can be missing or removed by itself.
        auto isFolderLanguage = [](WORD wLanguage) { return (wLanguage >> 10) != 0; };
        std::map<WORD, bool> wanted;  // ascending ids
        for (WORD wLanguage : packageLanguages) {
            if (isFolderLanguage(wLanguage))
                wanted[wLanguage] = false;
        }
        std::set<WORD> missing;
        for (WORD wLanguage : installedLanguages) {
            if (!isFolderLanguage(wLanguage))
                continue;
            auto it = wanted.find(wLanguage);
            if (it != wanted.end()) {
                it->second = true;
            } else if (missing.insert(wLanguage).second) {
                TraceError(kCompareLanguagesAddOnMissingLanguage,
                           static_cast<unsigned long>(wLanguage));
            }
        }
        if (!missing.empty()) {
            // The engine decides what an add-on without all of the product's languages does;
            // nothing is removed.
            if (!m_spContext || !m_spContext->SetBool(eContextKey_LanguageMissing, true))
                return E_OUTOFMEMORY;
            return S_OK;
        }
        for (const auto& language : wanted) {
            if (language.second)
                continue;
            TraceInformation(kRemoveLanguageId, static_cast<unsigned long>(language.first));
            std::wstring strLanguage;
            if (!ZIRA::CUtils::LangIDString(language.first, strLanguage, nullptr))
                return E_OUTOFMEMORY;
            strList += strLanguage;
            strList += L' ';
        }
        return UpdateDefaultLanguageFromDisk(strInstalled.c_str());
    });
}

HRESULT CInstallManager::RemoveLanguages()
{
    return ZIRA::GuardAllocation([&]() -> HRESULT {
        bool bAddOn = false;
        bool bCompare = false;
        if (!m_EmbeddedData.GetData(ZIRA::eSettingKey_IsAddOn, bAddOn))
            bAddOn = false;
        if (!m_EmbeddedData.GetData(ZIRA::eSettingKey_CompareInstalledLanguages, bCompare))
            bCompare = false;

        std::wstring strList;
        if (bAddOn || bCompare) {
            const HRESULT hr = CompareLanguages(strList);
            if (FAILED(hr))
                return hr;
            if (strList.size() > 3) {
                if (!m_EmbeddedData.SetData(ZIRA::eSettingKey_RemoveLanguages, strList))
                    TraceWarning(kRemoveLanguagesFailedToSetThe);
                TraceInformation(kRemovingLanguages, strList.c_str());
            } else if (bCompare) {
                m_EmbeddedData.RemoveData(ZIRA::eSettingKey_RemoveLanguages);
            }
        } else if (!m_EmbeddedData.GetData(ZIRA::eSettingKey_RemoveLanguages, strList) || strList.size() < 4) {
            return S_FALSE;
        }

        std::wstring strDefault;
        ZIRA_RETURN_IF(!m_EmbeddedData.GetData(ZIRA::eSettingKey_DefaultLanguage, strDefault), E_FAIL,
                       kRemoveLanguagesMISSINGDEFAULTLANGUAGE);

        size_t nPos = 0;
        while (nPos < strList.size()) {
            size_t nEnd = strList.find(L' ', nPos);
            if (nEnd == std::wstring::npos)
                nEnd = strList.size();
            const std::wstring strToken = strList.substr(nPos, nEnd - nPos);
            nPos = nEnd + 1;
            if (strToken.empty() || _wcsicmp(strToken.c_str(), strDefault.c_str()) == 0)
                continue;
            std::wstring strPrimary;
            std::wstring strSub;
            if (!SplitLanguageToken(strToken, strPrimary, strSub)) {
                TraceWarning(kRemoveLanguagesNotALanguageNothing,
                             strToken.substr(0, kMaxTokenCharsLogged).c_str());
                continue;
            }
            std::wstring strPrimaryFolder;
            std::wstring strFolder;
            if (!CombinePathFormat(strPrimaryFolder, m_Cache.Folder().c_str(), L"%s", strPrimary.c_str()) ||
                !CombinePathFormat(strFolder, m_Cache.Folder().c_str(), L"%s\\%s", strPrimary.c_str(), strSub.c_str()))
                return E_OUTOFMEMORY;
            if (IsLink(strPrimaryFolder)) {
                TraceWarning(kRemoveLanguagesALinkNothingRemoved,
                             strPrimaryFolder.c_str());
                continue;
            }
            TraceInformation(kDeleteFolder, strFolder.c_str());
            ZIRA::CUtils::DeleteFolder(strFolder.c_str(), true, true);
            TraceInformation(kDeleteEmptyFolder, strPrimaryFolder.c_str());
            ZIRA::CUtils::DeleteEmptyFolders(strPrimaryFolder.c_str());
        }
        return S_OK;
    });
}

HRESULT CInstallManager::ExtractResourceDll(std::wstring& strPath)
{
    return ExtractResourceDll(m_EmbeddedData, strPath);
}

HRESULT CInstallManager::ExtractResourceDll(ZIRA::CFileDataExtender& settings, std::wstring& strPath)
{
    return ZIRA::GuardAllocation([&]() -> HRESULT {
        strPath.clear();
        std::wstring strTemp;
        const DWORD dwTempError = ZIRA::SystemCalls().GetTempFolder(strTemp);
        ZIRA_RETURN_IF(dwTempError != ERROR_SUCCESS || strTemp.empty(), HresultFromSystemError(dwTempError, E_FAIL),
                       kExtractResourceDllFailedToGetThe, dwTempError);

        // The build id names the file; it comes from the unsigned settings block, so only a
        // braced GUID is taken.
        std::wstring strFileName = L"temp.loc";
        std::wstring strBuildId;
        if (!settings.GetData(ZIRA::eSettingKey_BuildId, strBuildId))
            TraceError(kExtractResourceDllFailedToGetCompile);
        else if (!CIsolation::IsGuidString(strBuildId.c_str()))
            TraceError(kExtractResourceDllTheCompileGuidIs,
                       strBuildId.c_str());
        else
            strFileName = strBuildId + L".loc";

        std::wstring strFolder;
        HRESULT hr = CreatePrivateFolder(strTemp, strFolder);
        if (FAILED(hr))
            return hr;
        std::wstring strOutput;
        if (!CombinePathFormat(strOutput, strFolder.c_str(), L"%s", strFileName.c_str())) {
            CExtractedLanguageFile::RemovePrivateFolder(strFolder);
            return E_OUTOFMEMORY;
        }

        // First the system's language, then the package's default (or English).
        std::wstring languages[2];
        if (!ZIRA::CUtils::LangIDString(GetSystemDefaultLangID(), languages[0], L"\\"))
            languages[0].clear();
        std::wstring strDefault;
        if (settings.GetData(ZIRA::eSettingKey_DefaultLanguage, strDefault) &&
            (strDefault.size() == 4 || strDefault.size() == 5))
            languages[1] = strDefault.substr(0, strDefault.size() - 2) + L"\\" + strDefault.substr(strDefault.size() - 2);
        else
            languages[1] = L"09\\01";

        for (const std::wstring& strLanguage : languages) {
            if (strLanguage.empty())
                continue;
            CResourceUnpacker unpacker;
            unpacker.m_strItemName = strLanguage + L"\\" + kLanguageFileName;
            unpacker.m_strOutputPath = strOutput;
            ZIRA::CUtils::DeleteFileW(strOutput.c_str(), false);
            hr = unpacker.Extract(m_ModulePath.GetLongPath().c_str());
            if (GetFileAttributesW(strOutput.c_str()) != INVALID_FILE_ATTRIBUTES) {
                strPath = strOutput;
                return S_OK;
            }
            TraceInformation(kExtractResourceReturned, hr);
        }
        CExtractedLanguageFile::RemovePrivateFolder(strFolder);
        return kFileNotFound;
    });
}

HRESULT CInstallManager::ShowMB(DWORD dwTextId, DWORD dwCaptionId)
{
    return ZIRA::GuardAllocation([&]() -> HRESULT {
        if (m_ModulePath.GetLongPath().empty() && !m_ModulePath.SplitModulePath())
            return E_UNEXPECTED;
        ZIRA::CFileDataExtender settings;
        ZIRA_RETURN_IF(!settings.Initialize(m_ModulePath.GetLongPath().c_str(), false), E_UNEXPECTED,
                       kShowMBFailedToInitializeData);
        std::wstring strSilo;
        if (!settings.GetData(ZIRA::eSettingKey_IsolationId, strSilo))
            TraceWarning(kShowMBIsolationGuidNotFound);
        else if (!CIsolation::IsGuidString(strSilo.c_str()) || !CIsolation::Instance().SetSiloID(strSilo.c_str()))
            TraceError(kShowMBFailedToSetThe);
        std::wstring strHive;
        ZIRA_RETURN_IF(!settings.GetData(ZIRA::eSettingKey_IsolationRegistryHive, strHive), kIsolationNotFound,
                       kShowMBIsolationGuidNotFound2);
        if (!CIsolation::Instance().SetSiloRegistryRoot(strHive.c_str()))
            TraceError(kShowMBFailedToSetThe2);

        std::wstring strText;
        std::wstring strCaption;
        std::wstring strInstalled;
        if (InstalledProductFolder(strInstalled)) {
            HMODULE hModule = ZIRA::CUtils::LoadResourceModule(strInstalled.c_str());
            ZIRA_RETURN_IF(!hModule, kFileNotFound, kShowMBResourceDLLNotFound);
            const bool bText = LoadText(hModule, dwTextId, strText);
            const bool bCaption = bText && LoadText(hModule, dwCaptionId, strCaption);
            if (bCaption)
                MessageBoxW(nullptr, strText.c_str(), strCaption.c_str(), MB_ICONWARNING);
            ZIRA::CUtils::UnloadResourceModule(hModule);
            ZIRA_RETURN_IF(!bText, kStringNotFound, kShowMBFailedToLoadStringMessage,
                           static_cast<int>(dwTextId));
            ZIRA_RETURN_IF(!bCaption, kStringNotFound,
                           kShowMBFailedToLoadStringMessage2,
                           static_cast<int>(dwCaptionId));
            return S_OK;
        }

        // Settings that this run has read already (with install.dat and DEFLANG applied) name
        // the default language; before that, the program's own.
        ZIRA::CFileDataExtender& source =
            m_EmbeddedData.DataExists(ZIRA::eSettingKey_ProductId) ? m_EmbeddedData : settings;
        std::wstring strPath;
        ZIRA_RETURN_IF(FAILED(ExtractResourceDll(source, strPath)), E_UNEXPECTED,
                       kShowMBFailedToExtractResource);
        CExtractedLanguageFile extracted(strPath);
        // An image resource, opened exclusively: nothing of it runs, and nobody changes it while
        // its texts are read.
        CModuleHandle module(LoadLibraryExW(strPath.c_str(), nullptr,
                                            LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE));
        ZIRA_RETURN_IF(!module, E_UNEXPECTED, kShowMBFailedToLoadResource);
        ZIRA_RETURN_IF(!LoadText(module.Get(), dwTextId, strText), kStringNotFound,
                       kShowMBFailedToLoadStringMessage3, static_cast<int>(dwTextId));
        ZIRA_RETURN_IF(!LoadText(module.Get(), dwCaptionId, strCaption), kStringNotFound,
                       kShowMBFailedToLoadStringMessage4,
                       static_cast<int>(dwCaptionId));
        MessageBoxW(nullptr, strText.c_str(), strCaption.c_str(), MB_ICONWARNING);
        return S_OK;
    });
}
