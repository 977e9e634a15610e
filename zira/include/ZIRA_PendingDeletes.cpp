/*
 * Rewrites the system's list of restart renames to take back deletions chosen by a predicate.
 * DropDeletions reads the whole list through SystemCalls() and walks it as source and target
 * pairs. It drops each pair whose target is empty and whose source, without its prefix, the
 * predicate accepts, and writes the rest back only if it dropped something. The three public
 * methods differ only in the predicate they pass: a folder match; a folder match plus the path
 * being gone; or a name-prefix match below a parent plus the path being gone. Matching works on
 * the strings alone and ignores case; paths are not normalised.
 */
#include "ZIRA_PendingDeletes.h"

#include <functional>
#include <new>
#include <vector>

#include "ZIRA_SystemCalls.h"
#include "kqSystemError.h"

namespace ZIRA {

namespace {

constexpr wchar_t kPathPrefix[] = L"\\??\\";
// The length of kPathPrefix without its terminator, so the compare covers exactly the four prefix
// characters.
constexpr size_t kPathPrefixChars = 4;

// The path of a listed source, without the prefix (a source without it is taken as it stands).
std::wstring SourcePath(const std::wstring& strSource)
{
    // A source shorter than the prefix compares unequal and is returned unchanged.
    if (strSource.compare(0, kPathPrefixChars, kPathPrefix) == 0)
        return strSource.substr(kPathPrefixChars);
    return strSource;
}

// strPath is strFolder or lies below it; case-blind, on a folder boundary.
bool IsAtOrBelow(const std::wstring& strPath, std::wstring strFolder)
{
    // strFolder is taken by value so that this trimming stays local; "C:\App\" and "C:\App" then
    // match alike, and a folder made only of backslashes becomes empty and matches nothing.
    while (!strFolder.empty() && strFolder.back() == L'\\')
        strFolder.pop_back();
    if (strFolder.empty() || strPath.size() < strFolder.size() ||
        _wcsnicmp(strPath.c_str(), strFolder.c_str(), strFolder.size()) != 0)
        return false;
    // The boundary test: folder "C:\App" matches "C:\App" and "C:\App\x.dll" but not "C:\Apple".
    return strPath.size() == strFolder.size() || strPath[strFolder.size()] == L'\\';
}

bool IsGone(const std::wstring& strPath)
{
    // Only a not-found answer counts as gone; access denied or any other error keeps the entry
    // listed.
    if (GetFileAttributesW(strPath.c_str()) != INVALID_FILE_ATTRIBUTES)
        return false;
    const DWORD dwError = GetLastError();
    return dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND;
}

// Drops the deletions that fnDrop names; writes the list only when it changed.
HRESULT DropDeletions(const std::function<bool(const std::wstring&)>& fnDrop, size_t& nCount)
{
    // Reset first, so the count is 0 when the list cannot be read.
    nCount = 0;
    try {
        ISystemCalls& calls = SystemCalls();
        std::vector<std::wstring> entries;
        DWORD dwError = calls.ReadPendingRenames(entries);
        if (dwError != ERROR_SUCCESS)
            return HresultFromSystemError(dwError, E_FAIL);
        std::vector<std::wstring> kept;
        kept.reserve(entries.size());
        // Entries alternate source, target; i steps by pairs.
        for (size_t i = 0; i + 1 < entries.size(); i += 2) {
            const std::wstring strPath = SourcePath(entries[i]);
            // Only deletions (empty target) are candidates; renames are always kept together with
            // their target.
            if (entries[i + 1].empty() && fnDrop(strPath)) {
                ++nCount;
                continue;
            }
            kept.push_back(entries[i]);
            kept.push_back(entries[i + 1]);
        }
        // An unchanged list is not written back, so a run that matches nothing cannot overwrite
        // another writer's entries.
        if (nCount == 0)
            return S_OK;
        dwError = calls.WritePendingRenames(kept);
        return dwError == ERROR_SUCCESS ? S_OK : HresultFromSystemError(dwError, E_FAIL);
    } catch (const std::bad_alloc&) {
        // Some deletions may have been counted before memory ran out, but nothing was written, so
        // the count goes back to 0.
        nCount = 0;
        return E_OUTOFMEMORY;
    }
}

}  // namespace

HRESULT CPendingDeletes::CancelAtOrBelow(const std::wstring& strFolder, size_t& nCount)
{
    // The lambda captures by reference; DropDeletions uses it only during this call.
    return DropDeletions([&](const std::wstring& strPath) { return IsAtOrBelow(strPath, strFolder); }, nCount);
}

HRESULT CPendingDeletes::PruneGoneAtOrBelow(const std::wstring& strFolder, size_t& nCount)
{
    return DropDeletions([&](const std::wstring& strPath) { return IsAtOrBelow(strPath, strFolder) && IsGone(strPath); },
                         nCount);
}

HRESULT CPendingDeletes::PruneGoneInFoldersNamed(const std::wstring& strParent, const std::wstring& strNamePrefix,
                                                 size_t& nCount)
{
    // The parent and prefix are joined into one string prefix: "C:\Prog\" and "App" give
    // "C:\Prog\App", which matches "C:\Prog\App1\x" and "C:\Prog\Apps.txt" alike.
    std::wstring strStart = strParent;
    while (!strStart.empty() && strStart.back() == L'\\')
        strStart.pop_back();
    // Rejected before the list is read; nCount is left as the caller passed it.
    if (strStart.empty() || strNamePrefix.empty())
        return E_INVALIDARG;
    strStart += L'\\';
    strStart += strNamePrefix;
    return DropDeletions(
        [&](const std::wstring& strPath) {
            // The strict length test excludes a path equal to the joined prefix itself.
            return strPath.size() > strStart.size() && _wcsnicmp(strPath.c_str(), strStart.c_str(), strStart.size()) == 0 &&
                   IsGone(strPath);
        },
        nCount);
}

}  // namespace ZIRA
