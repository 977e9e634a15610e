// The list of what the reference install put on the machine, kept in the install cache as
// "RefInstall.lst" so that the uninstall removes exactly that.
//
// Format: UTF-16 little-endian text with a byte-order mark, lines ended by CR LF:
//     RefInstall.lst 1
//     Root=C:\Program Files (x86)\Product        the install folder, a full local path
//     Folder=sub                                 a folder the install created, below Root
//     File=sub\app.exe                           a file the install wrote, below Root
// Folders and files are relative paths of plain components (no "..", no colon, no device name,
// backslashes only), so that a list cannot name anything outside Root. The install folder
// itself appears as the empty "Folder=" when the install created it.
//
// Contract: the file lies in the cache, which is not part of the signed package: Read treats
// it as hostile. It refuses the whole file (ERROR_INVALID_DATA, nothing of it kept) when it is
// larger than kMaxFileBytes, lacks the header or the mark, holds an unknown or overlong line, a
// second Root, or a path that breaks the rules above. Write replaces the file through a
// temporary file in the same folder, so that a reader sees the old list or the new one whole.
//
// Threading: one object per thread.
#pragma once
#include <windows.h>

#include <set>
#include <string>

class CInstallRecord
{
public:
    static constexpr wchar_t kFileName[] = L"RefInstall.lst";
    static constexpr DWORD kMaxFileBytes = 16 * 1024 * 1024;

    // The paths compare without regard to case, as the file system does.
    struct SNoCaseLess
    {
        bool operator()(const std::wstring& strLeft, const std::wstring& strRight) const;
    };
    using CPathSet = std::set<std::wstring, SNoCaseLess>;

    std::wstring m_strRoot;
    CPathSet m_setFolders;
    CPathSet m_setFiles;

    // S_OK with the list read; HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) (not logged) when there
    // is none; ERROR_INVALID_DATA or a read failure (logged) otherwise.
    HRESULT Read(const std::wstring& strPath);
    // Writes the list to strPath (through strPath + ".new"); the failure is logged.
    HRESULT Write(const std::wstring& strPath) const;
};
