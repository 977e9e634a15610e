/*
 * Builds script paths from an environment variable or from the folder of the module this code is
 * linked into, and checks that a path names a file.
 */
#include "RefModuleFiles.h"

#include <new>
#include "kqModuleFileName.h"
#include "kqModuleOfAddress.h"

std::wstring GetOwnModuleFolder()
{
    std::wstring strPath;
    if (!GetModuleFileNameString(GetLibraryModule(), strPath))
        return std::wstring();
    // Cuts at the last backslash, so "C:\Apps\SetupShell.dll" gives "C:\Apps" and a module in a
    // drive root gives "C:".
    const size_t slash = strPath.find_last_of(L'\\');
    if (slash == std::wstring::npos)
        return std::wstring();
    strPath.resize(slash);
    return strPath;
}

std::wstring GetScriptPath(const wchar_t* pszVariable, const wchar_t* pszFileName)
{
    try {
        wchar_t szValue[MAX_PATH + 1] = {};
        // Zero means unset or empty, which falls back to the module's folder.
        const DWORD cch = GetEnvironmentVariableW(pszVariable, szValue, MAX_PATH + 1);
        // A name too long for a path names no script rather than the default one.
        if (cch > MAX_PATH)
            return std::wstring();
        if (cch > 0)
            return szValue;
        const std::wstring strFolder = GetOwnModuleFolder();
        if (strFolder.empty())
            return std::wstring();
        return strFolder + L"\\" + pszFileName;
    } catch (const std::bad_alloc&) {
        return std::wstring();
    }
}

bool FileExists(const std::wstring& strPath)
{
    const DWORD dwAttributes = GetFileAttributesW(strPath.c_str());
    // A folder of that name answers false.
    return dwAttributes != INVALID_FILE_ATTRIBUTES && !(dwAttributes & FILE_ATTRIBUTE_DIRECTORY);
}
