/*
 * Helpers that let tests build scratch state and tear it down again. CTempDir makes a uniquely
 * named folder under the temporary folder and removes it with RemoveTree on destruction, and
 * CScopedRegistryTree does the same for a key under HKEY_LOCAL_MACHINE. ListFiles and ListTree
 * share one recursive walk, AddFiles, configured by an SWalk; they differ only in path form, link
 * handling and set-aside paths. Every registry call passes MachineView, so creation, writes and
 * deletion all address the same registry view.
 */
#include "kqTestFiles.h"

#include <objbase.h>
#include <algorithm>
#include <cwctype>
#include <vector>

namespace kqtest {

REGSAM MachineView()
{
    // IsWow64Process is true only for a 32-bit process on 64-bit Windows; a native process already
    // sees the machine's view, so 0 adds no flag.
    BOOL bWow64 = FALSE;
    IsWow64Process(GetCurrentProcess(), &bWow64);
    return bWow64 ? KEY_WOW64_64KEY : 0;
}

std::wstring NewGuidString()
{
    GUID guid;
    CoCreateGuid(&guid);
    wchar_t szGuid[64];
    StringFromGUID2(guid, szGuid, ARRAYSIZE(szGuid));
    return szGuid;
}

CTempDir::CTempDir()
{
    wchar_t szTemp[MAX_PATH];
    // GetTempPathW returns the length without the terminator, and its path ends in a backslash;
    // trailing backslashes are stripped so that exactly one separator is joined below.
    DWORD len = GetTempPathW(ARRAYSIZE(szTemp), szTemp);
    std::wstring strBase(szTemp, len);
    while (!strBase.empty() && strBase.back() == L'\\')
        strBase.pop_back();
    // substr(1, 8) skips the opening brace and keeps the first eight hex digits of the GUID, so a
    // string beginning "{1A2B3C4D-" gives "kqtest-1A2B3C4D".
    m_strPath = strBase + L"\\kqtest-" + NewGuidString().substr(1, 8);
    CreateDirectoryW(m_strPath.c_str(), nullptr);
}

CTempDir::~CTempDir()
{
    RemoveTree(m_strPath);
}

void RemoveTree(const std::wstring& strPath)
{
    WIN32_FIND_DATAW data;
    HANDLE hFind = FindFirstFileW((strPath + L"\\*").c_str(), &data);
    if (hFind != INVALID_HANDLE_VALUE) {
        do {
            std::wstring strName = data.cFileName;
            if (strName == L"." || strName == L"..")
                continue;
            std::wstring strChild = strPath + L"\\" + strName;
            // Clearing attributes such as read-only first lets DeleteFileW and RemoveDirectoryW
            // succeed on entries a test marked read-only.
            SetFileAttributesW(strChild.c_str(), FILE_ATTRIBUTE_NORMAL);
            // A link is removed itself; its target is left alone.
            if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
                RemoveTree(strChild);
            else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveDirectoryW(strChild.c_str());
            else
                DeleteFileW(strChild.c_str());
        } while (FindNextFileW(hFind, &data));
        FindClose(hFind);
    }
    // Children go first because RemoveDirectoryW removes only an empty folder; this call runs even
    // when the folder could not be listed.
    RemoveDirectoryW(strPath.c_str());
}

namespace {

// How a walk of a tree lists what it finds.
struct SWalk
{
    bool bFolders = false;       // folders are listed too
    bool bFullPaths = false;     // full lower-case paths, folders without a trailing backslash
    bool bEnterLinks = true;     // a folder that is a link is entered
    std::vector<std::wstring> setAside;  // lower-case full paths not listed nor entered
};

std::wstring LowerCase(std::wstring strText)
{
    for (wchar_t& ch : strText)
        ch = static_cast<wchar_t>(towlower(ch));
    return strText;
}

// Appends every entry below strFolder to files in discovery order. strRelative is the prefix of
// relative paths and grows by "name\\" per level, so folder "sub" holding "a.txt" yields "sub\\"
// (with bFolders) and "sub\\a.txt".
void AddFiles(const std::wstring& strFolder, const std::wstring& strRelative, const SWalk& walk,
              std::vector<std::wstring>& files)
{
    WIN32_FIND_DATAW data;
    HANDLE hFind = FindFirstFileW((strFolder + L"\\*").c_str(), &data);
    if (hFind == INVALID_HANDLE_VALUE)
        return;
    do {
        const std::wstring strName = data.cFileName;
        if (strName == L"." || strName == L"..")
            continue;
        const std::wstring strPath = strFolder + L"\\" + strName;
        // Set-aside paths are stored lower-case and matched against the lower-cased full path, so
        // they apply only to full-path walks; a matching folder is neither listed nor entered, and
        // a matching file is not listed.
        if (walk.bFullPaths &&
            std::find(walk.setAside.begin(), walk.setAside.end(), LowerCase(strPath)) != walk.setAside.end())
            continue;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            if (walk.bFolders)
                files.push_back(walk.bFullPaths ? LowerCase(strPath) : strRelative + strName + L"\\");
            // A folder that is a reparse point is still listed above; only its contents are
            // skipped when bEnterLinks is false.
            if (walk.bEnterLinks || !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
                AddFiles(strPath, strRelative + strName + L"\\", walk, files);
        } else {
            files.push_back(walk.bFullPaths ? LowerCase(strPath) : strRelative + strName);
        }
    } while (FindNextFileW(hFind, &data));
    FindClose(hFind);
}

}  // namespace

std::vector<std::wstring> ListFiles(const std::wstring& strFolder, bool bFolders)
{
    SWalk walk;
    walk.bFolders = bFolders;
    std::vector<std::wstring> files;
    AddFiles(strFolder, L"", walk, files);
    // std::sort on wstring compares code units ordinally, so "B.txt" sorts before "a.txt".
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<std::wstring> ListTree(const std::wstring& strFolder, const std::vector<std::wstring>& setAside)
{
    SWalk walk;
    walk.bFolders = true;
    walk.bFullPaths = true;
    walk.bEnterLinks = false;
    // Lowering the set-aside paths once here lets AddFiles match them case-insensitively with a
    // plain find.
    for (const std::wstring& strPath : setAside)
        walk.setAside.push_back(LowerCase(strPath));
    std::vector<std::wstring> files;
    AddFiles(strFolder, L"", walk, files);
    std::sort(files.begin(), files.end());
    return files;
}

FILETIME UtcTime(WORD wYear, WORD wMonth, WORD wDay, WORD wHour, WORD wMinute, WORD wSecond)
{
    SYSTEMTIME st = {};
    st.wYear = wYear;
    st.wMonth = wMonth;
    st.wDay = wDay;
    st.wHour = wHour;
    st.wMinute = wMinute;
    st.wSecond = wSecond;
    FILETIME ft = {};
    // Milliseconds stay zero, SystemTimeToFileTime ignores the day of week, and the fields are
    // taken as UTC with no time-zone conversion.
    SystemTimeToFileTime(&st, &ft);
    return ft;
}

bool FileExists(const std::wstring& strPath)
{
    return GetFileAttributesW(strPath.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string ReadFileBytes(const std::wstring& strPath)
{
    // Sharing read, write and delete lets a file be read while another process still has it open,
    // such as a log being written.
    HANDLE hFile = CreateFileW(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
    // An unopenable file gives an empty string, the same as an empty file; the vector overload
    // uses FileExists to tell the two apart.
    if (hFile == INVALID_HANDLE_VALUE)
        return std::string();
    std::string bytes;
    char buffer[65536];
    DWORD read = 0;
    // The loop ends at end of file, where ReadFile succeeds with zero bytes read, or at the first
    // failed read, keeping what was read so far.
    while (ReadFile(hFile, buffer, sizeof(buffer), &read, nullptr) && read > 0)
        bytes.append(buffer, read);
    CloseHandle(hFile);
    return bytes;
}

bool WriteFileBytes(const std::wstring& strPath, const std::string& bytes)
{
    // CREATE_ALWAYS replaces any existing file; sharing 0 keeps other openers out while writing.
    HANDLE hFile = CreateFileW(strPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    // A single WriteFile call; the result is true only when every byte was written.
    bool bOk = WriteFile(hFile, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
               written == bytes.size();
    CloseHandle(hFile);
    return bOk;
}

bool ReadFileBytes(const std::wstring& strPath, std::vector<BYTE>& bytes)
{
    if (!FileExists(strPath))
        return false;
    std::string content = ReadFileBytes(strPath);
    bytes.assign(content.begin(), content.end());
    return true;
}

bool WriteFileBytes(const std::wstring& strPath, const std::vector<BYTE>& bytes)
{
    return WriteFileBytes(strPath, std::string(bytes.begin(), bytes.end()));
}

CScopedRegistryTree::CScopedRegistryTree(const std::wstring& strSubKey) : m_strSubKey(strSubKey)
{
    HKEY hKey = nullptr;
    // The key is created, or opened if it exists, and closed at once; the object keeps only the
    // path.
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, m_strSubKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | MachineView(),
                        nullptr, &hKey, nullptr) == ERROR_SUCCESS)
        RegCloseKey(hKey);
}

CScopedRegistryTree::~CScopedRegistryTree()
{
    HKEY hKey = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_strSubKey.c_str(), 0, KEY_ALL_ACCESS | MachineView(), &hKey) ==
        ERROR_SUCCESS) {
        // A null subkey makes RegDeleteTreeW clear every subkey and value of the opened key but
        // leave the key itself, which RegDeleteKeyExW then removes.
        RegDeleteTreeW(hKey, nullptr);
        RegCloseKey(hKey);
    }
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, m_strSubKey.c_str(), MachineView(), 0);
}

bool CScopedRegistryTree::SetBinary(const std::wstring& strRelative, const wchar_t* pszName, const void* pData,
                                    DWORD cbData, DWORD dwType)
{
    // An empty strRelative addresses the tree's own key; otherwise RegCreateKeyExW creates any
    // missing subkeys on the way.
    std::wstring strPath = strRelative.empty() ? m_strSubKey : m_strSubKey + L"\\" + strRelative;
    HKEY hKey = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, strPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | MachineView(), nullptr,
                        &hKey, nullptr) != ERROR_SUCCESS)
        return false;
    bool bOk = RegSetValueExW(hKey, pszName, 0, dwType, static_cast<const BYTE*>(pData), cbData) == ERROR_SUCCESS;
    RegCloseKey(hKey);
    return bOk;
}

bool CScopedRegistryTree::SetDWORD(const std::wstring& strRelative, const wchar_t* pszName, DWORD dwValue)
{
    return SetBinary(strRelative, pszName, &dwValue, sizeof(dwValue), REG_DWORD);
}

bool CScopedRegistryTree::SetString(const std::wstring& strRelative, const wchar_t* pszName,
                                    const std::wstring& strValue, DWORD dwType)
{
    // The size counts the terminating null, as the registry expects for string types: "ab" stores
    // (2 + 1) * 2 = 6 bytes.
    return SetBinary(strRelative, pszName, strValue.c_str(),
                     static_cast<DWORD>((strValue.size() + 1) * sizeof(wchar_t)), dwType);
}

}  // namespace kqtest
