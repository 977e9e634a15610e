/*
 * Checks paths that come from settings, the command line or cached files before the install or
 * uninstall acts on them, and performs the one deletion they guard. IsPlainRelativePath is the
 * base rule: it narrows IsContainedItemPath to backslash-only paths with no empty component and no
 * trailing separator. IsPlainName builds on it for a single component, and IsFullLocalPath for a
 * drive-rooted path. RelativeBelow and PathCrossesLink are used as a pair: the first turns an
 * absolute path into one relative to a root, and the second walks that relative path from the root
 * and stops at the first reparse point.
 */
#include "RefInstallPaths.h"

#include "kqArchiveItemPath.h"
#include "kqSystemError.h"

namespace {

// Only ASCII letters count, so any other character in the first position makes IsFullLocalPath
// false.
bool IsDriveLetter(wchar_t ch)
{
    return (ch >= L'A' && ch <= L'Z') || (ch >= L'a' && ch <= L'z');
}

}  // namespace

// Refusing a doubled backslash rules out empty components such as "a\\b", and refusing a trailing
// one rules out "a\". An empty string passes these three tests and is left to IsContainedItemPath
// to decide.
bool IsPlainRelativePath(const std::wstring& strRelative)
{
    // The item path check allows slashes as separators; the install writes backslashes only,
    // so a slash in a recorded path means it was not written by the install.
    return strRelative.find(L'/') == std::wstring::npos && strRelative.find(L"\\\\") == std::wstring::npos &&
           (strRelative.empty() || strRelative.back() != L'\\') && IsContainedItemPath(strRelative);
}

bool IsPlainName(const std::wstring& strName)
{
    // The length is tested first, so long input is refused cheaply. With no backslash allowed, the
    // remaining rules judge exactly one component.
    return strName.size() <= 200 && strName.find(L'\\') == std::wstring::npos && IsPlainRelativePath(strName);
}

bool IsFullLocalPath(const std::wstring& strPath)
{
    // At least 4 characters forces a component after "X:\". For example, "C:\" has 3 characters
    // and is refused as a bare root, while "C:\a" goes on to the component check.
    if (strPath.size() < 4 || strPath.size() >= MAX_PATH)
        return false;
    if (!IsDriveLetter(strPath[0]) || strPath[1] != L':' || strPath[2] != L'\\')
        return false;
    return IsPlainRelativePath(strPath.substr(3));
}

// Checks the root first, then appends one component per round and checks the longer path, so a
// reparse point at any depth is found before anything below it is looked at. For example, root
// "C:\P" with "a\b" checks "C:\P", "C:\P\a" and "C:\P\a\b", then returns false. An empty relative
// path checks only the root.
bool PathCrossesLink(const std::wstring& strRoot, const std::wstring& strRelative)
{
    std::wstring strPath = strRoot;
    size_t posStart = 0;
    for (;;)
    {
        const DWORD dwAttributes = GetFileAttributesW(strPath.c_str());
        // When a path's attributes cannot be read, as for a missing component, the walk ends with
        // false.
        if (dwAttributes == INVALID_FILE_ATTRIBUTES)
            return false;
        if (dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
            return true;
        if (posStart >= strRelative.size())
            return false;
        size_t posEnd = strRelative.find(L'\\', posStart);
        if (posEnd == std::wstring::npos)
            posEnd = strRelative.size();
        strPath += L'\\';
        strPath.append(strRelative, posStart, posEnd - posStart);
        // After the last component, posStart becomes size() + 1, so the next round checks the full
        // path and then returns.
        posStart = posEnd + 1;
    }
}

// There must be a separator at strRoot.size() and at least one character after it. So strPath
// equal to strRoot, or strRoot followed only by "\", gives false, and "C:\Pro" does not count as
// below "C:\P". For example, root "C:\P" and path "c:\p\a" give "a".
bool RelativeBelow(const std::wstring& strRoot, const std::wstring& strPath, std::wstring& strRelative)
{
    if (strPath.size() <= strRoot.size() + 1 || strPath[strRoot.size()] != L'\\')
        return false;
    if (CompareStringOrdinal(strPath.c_str(), static_cast<int>(strRoot.size()), strRoot.c_str(),
                             static_cast<int>(strRoot.size()), TRUE) != CSTR_EQUAL)
        return false;
    strRelative = strPath.substr(strRoot.size() + 1);
    return true;
}

// Reading the attributes first lets a missing file count as success, and shows whether the
// read-only bit must be cleared for DeleteFileW to succeed. The bit is restored only when the
// delete fails for a reason other than absence.
HRESULT DeletePlainFile(const std::wstring& strPath)
{
    const DWORD dwAttributes = GetFileAttributesW(strPath.c_str());
    if (dwAttributes == INVALID_FILE_ATTRIBUTES)
    {
        const DWORD dwError = GetLastError();
        return dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND
                   ? S_OK
                   : HresultFromSystemError(dwError, E_FAIL);
    }
    if (dwAttributes & FILE_ATTRIBUTE_READONLY)
        SetFileAttributesW(strPath.c_str(), dwAttributes & ~FILE_ATTRIBUTE_READONLY);
    if (DeleteFileW(strPath.c_str()))
        return S_OK;
    const DWORD dwError = GetLastError();
    // The file can vanish between the probe and the delete, and that still counts as deleted.
    if (dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND)
        return S_OK;
    // Leave the file as it was found.
    if (dwAttributes & FILE_ATTRIBUTE_READONLY)
        SetFileAttributesW(strPath.c_str(), dwAttributes);
    return HresultFromSystemError(dwError, E_FAIL);
}
