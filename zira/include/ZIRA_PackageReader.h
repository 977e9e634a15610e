// Reads the package table of a file (the format and its limits are in ZIRA_PackageFormat.h),
// one entry at a time, for the bootstrapper's unpackers and for the package tool alike:
//
//   CPackageReader reader;
//   reader.Open(pszPath);          // the table located behind the image and first certificate
//   reader.ReadTable();            // header and pointer archive read and checked
//   while (reader.Next(entry) == S_OK)
//       reader.CopyEntry(entry, pszTarget) / reader.OpenEntryStream(entry, &spStream) / nothing
//
// The caller pulls: an entry it does neither with is skipped, and Next finds every entry at
// its place in the layout, whatever was read of the one before. Every length and offset from
// the table is checked against the file before anything is allocated, sought or handed on.
//
// Failures: each step logs its Error line once where it finds the failure (the texts the
// package walk has always written, which support searches logs for) and returns the HRESULT;
// GetFault says which rule the file broke, for tools that explain it in their own words.
//
// Threading: one thread at a time per reader; separate readers may read one file at once (it
// is opened with read sharing).
#pragma once
#include <windows.h>

#include <string>

#include "ZIRA_FileStreamImpl.h"
#include "ZIRA_PEFileHelper.h"
#include "ZIRA_PackageFormat.h"
#include "kqFile.h"
#include "kqMemory.h"
#include "kqMemoryArchive.h"
#include "kqSmartPtr.h"

namespace ZIRA {

// Which rule a package file broke (ePackageFault_None while none did).
enum EPackageFault : DWORD
{
    ePackageFault_None = 0,
    // The file cannot be found, opened, measured or read (a system error), or memory ran out.
    ePackageFault_File,
    // The program's headers cannot be read, or nothing follows its image.
    ePackageFault_Image,
    // The table header does not fit behind the image and the certificate.
    ePackageFault_NoTable,
    ePackageFault_Magic,
    ePackageFault_Version,
    // The pointer archive does not fit the file, or the count does not fit the pointer archive.
    ePackageFault_Sizes,
    // An entry cannot be read from the pointer archive.
    ePackageFault_Entry,
    // An entry ends beyond the file.
    ePackageFault_EntryPastEnd,
};

struct SPackageEntry
{
    // Position in the table, from 0.
    ULONGLONG ullIndex = 0;
    // As the table has it: input from the file, no path checks made.
    std::wstring strName;
    ULONGLONG ullSize = 0;
    // An EFileType, or any other number the table holds.
    DWORD dwType = 0;
    // File offset of the entry's first byte.
    ULONGLONG ullOffset = 0;
};

class CPackageReader
{
public:
    CPackageReader() = default;
    CPackageReader(const CPackageReader&) = delete;
    CPackageReader& operator=(const CPackageReader&) = delete;

    // Opens the file (read sharing) and finds the table: S_OK when its header fits the file.
    HRESULT Open(const wchar_t* pszPath);
    // Reads the header and the pointer archive and checks them against the file.
    HRESULT ReadTable();
    // The next entry: S_OK, or S_FALSE when every counted entry was read.
    HRESULT Next(SPackageEntry& entry);
    // The entry's bytes as a stream of their own: a second open of the file, narrowed to a
    // window on the entry (position 0 its first byte, its size the entry's), named as the entry.
    HRESULT OpenEntryStream(const SPackageEntry& entry, CSmartPtr<CFileStreamImpl>& spStream);
    // Copies the entry into a new file (its folders made).
    HRESULT CopyEntry(const SPackageEntry& entry, const wchar_t* pszTarget);

    // Where the table of an open file starts: behind the image and its certificate (an
    // unsigned program has a u32 0 there). S_OK when the table's header fits the file of
    // ullFileLength bytes; S_FALSE when it does not, *pullTable still set. A failure to read
    // the headers or the certificate length is logged here and returned.
    static HRESULT LocateTable(CFile& file, CPEFileHelper& image, ULONGLONG ullFileLength, DWORD* pdwSignatureSize,
                               ULONGLONG* pullTable);
    // Copies ullSize bytes from the stream's position into a new file (its folders created);
    // a partly written file is left in place after a failure.
    static HRESULT CopyStreamToFile(const wchar_t* pszPath, IByteStream* pStream, ULONGLONG ullSize);

    EPackageFault GetFault() const { return m_eFault; }
    // The stream Open read the table with, for callers that hand the package on as a whole
    // (it stays valid while they hold a reference). Null before Open.
    CFileStreamImpl* GetPackageStream() const { return m_spPackage.Get(); }
    // The program's headers, as read by Open.
    const CPEFileHelper& GetImage() const { return m_Image; }
    // Length of the program's own certificate (0: unsigned).
    DWORD GetStubSignatureSize() const { return m_dwStubSignatureSize; }
    ULONGLONG GetFileLength() const { return m_ullFileLength; }
    ULONGLONG GetTableOffset() const { return m_ullTable; }
    DWORD GetVersion() const { return m_dwVersion; }
    ULONGLONG GetCount() const { return m_ullCount; }
    DWORD GetPointerArchiveLength() const { return m_dwPointerArchiveLength; }
    // The first byte behind the entries read so far (behind the pointer archive before Next).
    ULONGLONG GetLayoutPosition() const { return m_ullLayoutPosition; }

private:
    HRESULT Fail(EPackageFault eFault, HRESULT hr);

    std::wstring m_strPath;
    CSmartPtr<CFileStreamImpl> m_spPackage;
    CPEFileHelper m_Image;
    EPackageFault m_eFault = ePackageFault_None;
    // Open found the table.
    bool m_bLocated = false;
    DWORD m_dwStubSignatureSize = 0;
    ULONGLONG m_ullFileLength = 0;
    ULONGLONG m_ullTable = 0;
    DWORD m_dwVersion = 0;
    ULONGLONG m_ullCount = 0;
    DWORD m_dwPointerArchiveLength = 0;
    ULONGLONG m_ullNextIndex = 0;
    ULONGLONG m_ullLayoutPosition = 0;
    CMemory m_PointerArchive;
    CMemoryArchive m_Archive{m_PointerArchive, eArchiveMode_Load};
};

}  // namespace ZIRA
