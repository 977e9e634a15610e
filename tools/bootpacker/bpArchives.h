// The 7z archives of a package: test-decoding them with the bootstrap program's own 7z adapter,
// making them from folders with a 7z.exe, and laying out the reference engine and UI modules
// as the archives that carry them.
//
// Test-decoding extracts every item into a private temporary folder (the adapter writes files;
// it has no mode that only decodes), checks every CRC on the way, and removes the folder on
// every path. Not thread-safe with respect to the current directory: none is changed.
#pragma once
#include <windows.h>
#include <string>

// Test-decodes the bytes [ullOffset, ullOffset + ullLength) of a file (a whole archive, or an
// entry of a package) as a 7z archive: the headers and every item with its CRC. S_OK when sound;
// otherwise the adapter's result (0x80047C73 not a 7z archive, 0x80047C70 CRC error, ...) or
// the system's.
HRESULT TestArchiveRange(const std::wstring& strFile, ULONGLONG ullOffset, ULONGLONG ullLength);
// The same for a whole file.
HRESULT TestArchiveFile(const std::wstring& strFile);

// Runs 7z.exe ("a -t7z", from inside the folder, so that item paths are relative to it) to
// make strArchive from the folder's contents. str7z is the program to run. No file times are
// stored and 7z orders items by name, so the same folder contents give the same archive.
bool MakeArchiveFromFolder(const std::wstring& str7z, const std::wstring& strFolder, const std::wstring& strArchive,
                           std::string& strError);
// The 7z.exe to run: strGiven when not empty (it must exist), else 7z.exe found on PATH.
bool Find7z(const std::wstring& strGiven, std::wstring& str7z, std::string& strError);

// The reference modules laid out as the trees their archives are made from: strTarget\UI (the
// UI module and its language folders, as the install cache holds them) and strTarget\Install
// (the engine below InstallPackage). strModules is the folder the build puts them in (bin\reference).
bool StageReferenceModules(const std::wstring& strModules, const std::wstring& strTarget, std::string& strError);
// The folder the build puts the reference modules in: "reference" beside this program.
std::wstring DefaultReferenceFolder();
// A file beside this program (Bootling.exe, the default stub).
std::wstring BesideThisProgram(const wchar_t* pszName);

// A new private folder below the system's temporary folder; removed with everything in it when
// the object goes. Empty Path() when it could not be made.
class CTemporaryFolder
{
public:
    CTemporaryFolder();
    ~CTemporaryFolder();
    CTemporaryFolder(const CTemporaryFolder&) = delete;
    CTemporaryFolder& operator=(const CTemporaryFolder&) = delete;
    const std::wstring& Path() const { return m_strPath; }

private:
    std::wstring m_strPath;
};

// Removes a folder and everything in it (read-only files too); true when it is gone.
bool RemoveFolderTree(const std::wstring& strFolder);
