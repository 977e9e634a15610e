// Where a run of a package puts its install cache and its log, seen from a test: the 32-bit
// Program Files\OstrelInstaller and the all-users application data's OstrelInstaller\Logs, and
// the run logs that belong to one program (their "command line:" line names it).
#pragma once
#include <windows.h>
#include <shlobj.h>

#include <map>
#include <string>
#include <vector>

#include "BootlingInFolder.h"
#include "kqTestFiles.h"

namespace bootlingtest {

inline std::wstring ShellFolder(int nFolder)
{
    wchar_t szPath[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, nFolder, nullptr, SHGFP_TYPE_CURRENT, szPath)))
        return std::wstring();
    return szPath;
}

// Program Files\OstrelInstaller: the base install folder before the isolation is known.
inline std::wstring InstallerRoot()
{
    return ShellFolder(CSIDL_PROGRAM_FILES) + L"\\OstrelInstaller";
}

// ProgramData\OstrelInstaller: the common installer folder.
inline std::wstring CommonInstallerFolder()
{
    return ShellFolder(CSIDL_COMMON_APPDATA) + L"\\OstrelInstaller";
}

inline std::wstring LogRoot()
{
    return CommonInstallerFolder() + L"\\Logs";
}

// The entries of a folder (names only, not recursive).
inline std::vector<std::wstring> FolderEntries(const std::wstring& strFolder)
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data;
    HANDLE hFind = FindFirstFileW((strFolder + L"\\*").c_str(), &data);
    if (hFind == INVALID_HANDLE_VALUE)
        return names;
    do {
        const std::wstring strName = data.cFileName;
        if (strName != L"." && strName != L"..")
            names.push_back(strName);
    } while (FindNextFileW(hFind, &data));
    FindClose(hFind);
    return names;
}

// Every run log below the log root with its size: a run's own lines are those of the log that
// is new or grew after it.
inline std::map<std::wstring, size_t> AllRunLogs()
{
    std::map<std::wstring, size_t> logs;
    const std::wstring strRoot = LogRoot();
    for (const std::wstring& strFolder : FolderEntries(strRoot)) {
        for (const std::wstring& strName : FolderEntries(strRoot + L"\\" + strFolder)) {
            const std::wstring strPath = strRoot + L"\\" + strFolder + L"\\" + strName;
            if (strName.compare(0, 14, L"OstrelInstall-") == 0)
                logs[strPath] = kqtest::ReadFileBytes(strPath).size();
        }
    }
    return logs;
}

// The run logs below the log root whose command line starts with the program's path.
inline std::vector<std::wstring> RunLogsOf(const std::wstring& strProgram)
{
    std::vector<std::wstring> logs;
    const std::wstring strRoot = LogRoot();
    for (const std::wstring& strFolder : FolderEntries(strRoot)) {
        for (const std::wstring& strName : FolderEntries(strRoot + L"\\" + strFolder)) {
            if (strName.compare(0, 14, L"OstrelInstall-") != 0)
                continue;
            const std::wstring strPath = strRoot + L"\\" + strFolder + L"\\" + strName;
            const std::wstring strText = Utf16Text(kqtest::ReadFileBytes(strPath));
            if (strText.find(L" : command line: " + strProgram) != std::wstring::npos ||
                strText.find(L" : command line: \"" + strProgram + L"\"") != std::wstring::npos)
                logs.push_back(strPath);
        }
    }
    return logs;
}

// Removes a run's log file, the output manifests of its folder (Install.N.mft, which the
// engine writes), the crash dumps the run wrote there (*.dmp, a few hundred MB each) and the
// folder when nothing else is left in it.
inline void RemoveRunLog(const std::wstring& strLog)
{
    DeleteFileW(strLog.c_str());
    const std::wstring strFolder = strLog.substr(0, strLog.find_last_of(L'\\'));
    const auto endsWith = [](const std::wstring& strName, const wchar_t* pszEnd) {
        const size_t cchEnd = wcslen(pszEnd);
        return strName.size() > cchEnd && _wcsicmp(strName.c_str() + strName.size() - cchEnd, pszEnd) == 0;
    };
    for (const std::wstring& strName : FolderEntries(strFolder)) {
        if ((strName.compare(0, 8, L"Install.") == 0 && strName.size() > 12 && endsWith(strName, L".mft")) ||
            endsWith(strName, L".dmp"))
            DeleteFileW((strFolder + L"\\" + strName).c_str());
    }
    RemoveDirectoryW(strFolder.c_str());
}

// Removes the program's run logs, their output manifests and the log folders left empty.
inline void RemoveRunLogsOf(const std::wstring& strProgram)
{
    for (const std::wstring& strLog : RunLogsOf(strProgram))
        RemoveRunLog(strLog);
}

// Removes the folders %TEMP%\\OstrelRemoval-{GUID} of the removal copies of the sample
// package under the isolation id (<isolation id>_Vantry.exe), which wait for a restart or for
// the next run's tidying.
inline void RemoveRemovalCopyFolders(const std::wstring& strIsolationId)
{
    wchar_t szTemp[MAX_PATH] = {};
    const DWORD cchTemp = GetTempPathW(MAX_PATH, szTemp);
    if (cchTemp == 0 || cchTemp >= MAX_PATH)
        return;
    std::wstring strTemp = szTemp;
    while (!strTemp.empty() && strTemp.back() == L'\\')
        strTemp.pop_back();
    const std::wstring strCopy = strIsolationId + L"_Vantry.exe";
    for (const std::wstring& strFolder : FolderEntries(strTemp)) {
        if (strFolder.compare(0, 14, L"OstrelRemoval-") != 0)
            continue;
        for (const std::wstring& strName : FolderEntries(strTemp + L"\\" + strFolder)) {
            if (_wcsicmp(strName.c_str(), strCopy.c_str()) == 0) {
                kqtest::RemoveTree(strTemp + L"\\" + strFolder);
                break;
            }
        }
    }
}

// Where a real install of the sample product (tools/samplepackage) puts it: the 32-bit Program
// Files\Vantry.
inline std::wstring SampleProductFolder()
{
    return ShellFolder(CSIDL_PROGRAM_FILES) + L"\\Vantry";
}

// Removes what a real install of the sample product (tools/samplepackage) left: its files in
// the 32-bit Program Files\Vantry (the read-only one included), its Uninstall entry (32-bit
// view) and the isolation's registry root with the path map (the machine's own view).
inline void RemoveInstalledSample(const std::wstring& strSilo)
{
    const std::wstring strFolder = SampleProductFolder();
    for (const std::wstring& strFile : kqtest::ListFiles(strFolder))
        SetFileAttributesW((strFolder + L"\\" + strFile).c_str(), FILE_ATTRIBUTE_NORMAL);
    kqtest::RemoveTree(strFolder);
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vantry", KEY_WOW64_32KEY, 0);
    BOOL bWow64 = FALSE;
    const REGSAM samView = IsWow64Process(GetCurrentProcess(), &bWow64) && bWow64 ? KEY_WOW64_64KEY : 0;
    HKEY hRoot = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Ostrel\\Vantry", 0, KEY_ALL_ACCESS | samView, &hRoot) == ERROR_SUCCESS) {
        RegDeleteTreeW(hRoot, strSilo.c_str());
        RegCloseKey(hRoot);
    }
}

}  // namespace bootlingtest
