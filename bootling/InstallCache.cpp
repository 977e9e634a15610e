/*
 * Names the folders of one package version under a root and reads or writes its marker files,
 * creating no folders. SetRoot comes first, then Layout or SetFolders fills the cache folder;
 * until then m_strCache is empty, and every cache query returns false, or true from
 * NeedsExtraction. NeedsExtraction keeps its first answer until the next Layout or SetFolders.
 * RemovesWholePackage ties that answer to a run's result.
 */
#include "InstallCache.h"

#include "ZIRA_Result.h"
#include "kqPathUtils.h"

namespace {

// True only for a file; a folder of that name, a missing entry or a failed allocation gives false.
bool IsFileIn(const std::wstring& strFolder, const wchar_t* pszName)
{
    std::wstring strPath;
    if (!ZIRA::GuardAllocation([&] { return CombinePathFormat(strPath, strFolder.c_str(), L"%s", pszName); }))
        return false;
    const DWORD dwAttributes = GetFileAttributesW(strPath.c_str());
    return dwAttributes != INVALID_FILE_ATTRIBUTES && !(dwAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Something of that name is in the folder (a marker counts whatever it is).
bool IsThereIn(const std::wstring& strFolder, const wchar_t* pszName)
{
    std::wstring strPath;
    return ZIRA::GuardAllocation([&] { return CombinePathFormat(strPath, strFolder.c_str(), L"%s", pszName); }) &&
           GetFileAttributesW(strPath.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The results after which only the version folder goes, whatever the mode.
bool KeepsTheBaseFolder(HRESULT hrResult)
{
    // The HRESULT is cast to DWORD so the cases compare raw bit patterns, including the one code
    // listed both with and without its failure bit.
    switch (static_cast<DWORD>(hrResult)) {
    case 0x00047C02UL:
    case 0x80047C02UL:
    case 0x80047C05UL:
    case 0x80047C09UL:
    case 0x800B0100UL:
        return true;
    default:
        return false;
    }
}

}  // namespace

// Also puts the base back to the root, but leaves the isolation and cache folders as they were.
bool CInstallCache::SetRoot(const std::wstring& strRoot)
{
    return ZIRA::GuardAllocation([&] {
        if (strRoot.empty())
            return false;
        m_strRoot = strRoot;
        m_strBase = strRoot;
        return true;
    });
}

bool CInstallCache::Layout(const std::wstring& strIsolationId, const std::wstring& strProductId, bool bAddOn,
                           const DWORD (&adwVersion)[4])
{
    return ZIRA::GuardAllocation([&] {
        std::wstring strIsolation = m_strRoot;
        if (!AppendPath(strIsolation, strIsolationId.c_str()))
            return false;
        std::wstring strBase = strIsolation;
        std::wstring strProduct = strIsolation;
        if (bAddOn) {
            if (!AppendPath(strBase, kAddOnsFolderName) || !AppendPath(strBase, strProductId.c_str()))
                return false;
            strProduct = strBase;
        } else if (!AppendPath(strProduct, strProductId.c_str())) {
            return false;
        }
        std::wstring strCache;
        if (!CombinePathFormat(strCache, strProduct.c_str(), L"%lu.%lu.%lu.%lu", adwVersion[0], adwVersion[1],
                               adwVersion[2], adwVersion[3]))
            return false;
        // The members change only after every path is built, so a failed Layout leaves the earlier
        // folders whole.
        m_strIsolation.swap(strIsolation);
        m_strBase.swap(strBase);
        m_strCache.swap(strCache);
        // A new cache folder means the kept NeedsExtraction answer no longer applies.
        m_bNeedsExtractionKnown = false;
        return true;
    });
}

bool CInstallCache::SetFolders(const std::wstring& strBase, const std::wstring& strCache)
{
    return ZIRA::GuardAllocation([&] {
        m_strBase = strBase;
        m_strCache = strCache;
        m_bNeedsExtractionKnown = false;
        return true;
    });
}

bool CInstallCache::PathOf(const wchar_t* pszName, std::wstring& strPath) const
{
    return !m_strCache.empty() &&
           ZIRA::GuardAllocation([&] { return CombinePathFormat(strPath, m_strCache.c_str(), L"%s", pszName); });
}

bool CInstallCache::Holds(const wchar_t* pszName) const
{
    return !m_strCache.empty() && IsFileIn(m_strCache, pszName);
}

bool CInstallCache::NeedsExtraction()
{
    // Without a cache folder the answer is the safe one, and it is worked out again next time.
    if (m_bNeedsExtractionKnown || m_strCache.empty())
        return m_bNeedsExtractionKnown ? m_bNeedsExtraction : true;
    // Either marker ends the need, and any entry of that name counts.
    m_bNeedsExtraction = !IsThereIn(m_strCache, kFinalizedMarker) && !IsThereIn(m_strCache, kCompleteMarker);
    m_bNeedsExtractionKnown = true;
    return m_bNeedsExtraction;
}

bool CInstallCache::IsPendingConfiguration(bool bTwoPhase) const
{
    // First phase done (complete.dat) but configuration not yet done (no finalzed.dat); a
    // one-phase package is never pending.
    return bTwoPhase && !m_strCache.empty() && IsThereIn(m_strCache, kCompleteMarker) &&
           !IsThereIn(m_strCache, kFinalizedMarker);
}

bool CInstallCache::WriteLayoutMarker() const
{
    std::wstring strPath;
    if (!PathOf(kLayoutMarker, strPath))
        return false;
    // CREATE_ALWAYS empties an existing marker; the file is left empty, and only its presence
    // matters.
    HANDLE hFile = CreateFileW(strPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(hFile);
    return true;
}

bool CInstallCache::IsInstalledCache(const std::wstring& strFolder)
{
    return IsFileIn(strFolder, kCompleteMarker) || IsFileIn(strFolder, kFinalizedMarker);
}

bool CInstallCache::RemovesWholePackage(bool bSilent, HRESULT hrResult)
{
    // NeedsExtraction runs only in a silent run, and it may fix its kept answer here.
    return (!bSilent || NeedsExtraction()) && !KeepsTheBaseFolder(hrResult);
}
