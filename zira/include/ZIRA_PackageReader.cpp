/*
 * Finds the package table behind a program's image and certificate and hands out the table's
 * entries for extraction. Open locates the table; ReadTable checks the 20-byte header against the
 * file length and loads the pointer archive; each Next call decodes one entry and gives it an
 * offset from a running layout position. The calls must come in that order, and ReadTable returns
 * E_UNEXPECTED unless Open located a table. OpenEntryStream gives an entry its own handle bounded
 * to the entry's bytes, and CopyEntry feeds that stream to CopyStreamToFile. Their checks record
 * the failure's category in m_eFault through Fail.
 */
#include "ZIRA_PackageReader.h"

#include <memory>
#include <new>

#include "ZIRA_Result.h"
#include "kqPathUtils.h"
#include "kqSystemError.h"
#include "kqTrace.h"

namespace ZIRA {

namespace {

// The reader's lines, as the package walk (CFilePacker) has always written them.
constexpr wchar_t kHeadersUnreadable[] = L"failed to read headers\r\n";
constexpr wchar_t kEndOfImage[] = L"End of EXE module: %lu";
constexpr wchar_t kSignatureSizeUnreadable[] = L"failed to read signature size from end of PE (%lu)\r\n";
constexpr wchar_t kFileMissing[] = L"ZIRA::CFilePacker::Extract(632) : packed file does not exist: %s\r\n";
constexpr wchar_t kStreamNotCreated[] = L"ZIRA::CFilePacker::Extract(641) : failed to create zira::CFileStreamImpl\r\n";
constexpr wchar_t kOpenFailed[] = L"ZIRA::CFilePacker::Extract(652) : failed to open this file: %lu\r\n";
constexpr wchar_t kSizeUnreadable[] = L"ZIRA::CFilePacker::Extract(655) : failed to get the file size: %lu\r\n";
// These are printf-style formats, with %I64u for ULONGLONG positions, counts and sizes and %lu for
// DWORD values. Changing an argument's type means changing its specifier with it.
constexpr wchar_t kNoTable[] = L"ZIRA::CFilePacker::Extract(668) : no package table at %I64u in a file of %I64u bytes\r\n";
constexpr wchar_t kSeekToTableFailed[] = L"ZIRA::CFilePacker::Extract(693) : failed to seek to %I64u (%lu)\r\n";
constexpr wchar_t kMagicUnreadable[] = L"ZIRA::CFilePacker::Extract(701) : failed to Read signature (%lu)\r\n";
constexpr wchar_t kBadMagic[] = L"ZIRA::CFilePacker::Extract(705) : package table not found (0x%08x)\r\n";
constexpr wchar_t kVersionUnreadable[] = L"ZIRA::CFilePacker::Extract(713) : failed to read version (%lu)\r\n";
constexpr wchar_t kBadVersion[] = L"ZIRA::CFilePacker::Extract(719) : unexpected version (%lu)\r\n";
constexpr wchar_t kCountUnreadable[] = L"ZIRA::CFilePacker::Extract(732) : failed to read count of files: %lu\r\n";
constexpr wchar_t kArchiveSizeUnreadable[] =
    L"ZIRA::CFilePacker::Extract(745) : failed to read pointer archive size: %lu\r\n";
constexpr wchar_t kArchivePastEnd[] = L"ZIRA::CFilePacker::Extract(750) : pointer archive size %lu exceeds the file\r\n";
constexpr wchar_t kCountTooLarge[] =
    L"ZIRA::CFilePacker::Extract(752) : count of files %I64u does not fit a pointer archive of %lu bytes\r\n";
constexpr wchar_t kArchiveOutOfMemory[] = L"ZIRA::CFilePacker::Extract(758) : out of memory\r\n";
constexpr wchar_t kArchiveUnreadable[] = L"ZIRA::CFilePacker::Extract(766) : failed to read pointer archive: %lu\r\n";
constexpr wchar_t kEntryUnreadable[] = L"ZIRA::CFilePacker::Extract(779) : failed to read data from pointer archive\r\n";
constexpr wchar_t kEntryPastEnd[] =
    L"ZIRA::CFilePacker::Extract(785) : file %I64u (%s) of %I64u bytes ends beyond the package\r\n";
constexpr wchar_t kEntryStreamNotCreated[] =
    L"ZIRA::CFilePacker::Extract(803) : failed to create zira::CFileStreamImpl\r\n";
constexpr wchar_t kEntryOpenFailed[] = L"ZIRA::CFilePacker::Extract(814) : failed to open this file: %lu\r\n";
constexpr wchar_t kEntryPositionFailed[] = L"ZIRA::CFilePacker::Extract(820) : failed to position the stream: %lu\r\n";
constexpr wchar_t kFolderNotCreated[] = L"ZIRA::CFilePacker::WriteStreamToDisk(888) : failed to create directory: %s (%lu)";
constexpr wchar_t kTargetNotCreated[] = L"ZIRA::CFilePacker::WriteStreamToDisk(903) : failed to create file: %lu\r\n";
constexpr wchar_t kCopyOutOfMemory[] = L"ZIRA::CFilePacker::WriteStreamToDisk(912) : out of memory\r\n";
constexpr wchar_t kBlockUnreadable[] = L"ZIRA::CFilePacker::WriteStreamToDisk(931) : failed to read file: %lu\r\n";
constexpr wchar_t kBlockUnwritten[] =
    L"ZIRA::CFilePacker::WriteStreamToDisk(939) : failed to write to output file: %lu)\r\n";
constexpr wchar_t kRestUnreadable[] = L"ZIRA::CFilePacker::WriteStreamToDisk(960) : failed to read file: %lu\r\n";
constexpr wchar_t kRestUnwritten[] =
    L"ZIRA::CFilePacker::WriteStreamToDisk(968) : failed to write to output file: %lu)\r\n";

// A copy moves at most this many bytes per Read and Write: 40000 bytes go as 16384, 16384 and a
// rest of 7232.
constexpr DWORD kCopyBlockSize = 16384;

bool OpenPackageFile(CFile& file, const wchar_t* pszPath)
{
    // Opens read-only with FILE_SHARE_READ, so the package handle and each entry stream's own
    // handle on the same path can be open at once.
    return file.Open(pszPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN);
}

HRESULT FileError(const CFile& file)
{
    // Converts the handle's recorded system error, passing E_UNEXPECTED as the fallback argument.
    return HresultFromSystemError(file.GetLastError(), E_UNEXPECTED);
}

// The stream's own record of its last system error, else the thread's, else access denied.
DWORD StreamError(IByteStream* pStream)
{
    DWORD dwError = 0;
    CSmartPtr<IFileStreamError> spError;
    if (SUCCEEDED(pStream->QueryInterface(IFileStreamError::kIid, spError.ReceiveVoid())) && spError)
        dwError = spError->GetLastError();
    if (dwError == 0)
        dwError = ::GetLastError();
    // The final fallback means a failed read is never reported with error 0.
    return dwError != 0 ? dwError : ERROR_ACCESS_DENIED;
}

}  // namespace

HRESULT CPackageReader::Fail(EPackageFault eFault, HRESULT hr)
{
    // Records which check failed and passes hr through unchanged, so the call can sit inside a
    // return statement or a ZIRA_RETURN_IF.
    m_eFault = eFault;
    return hr;
}

HRESULT CPackageReader::LocateTable(CFile& file, CPEFileHelper& image, ULONGLONG ullFileLength,
                                    DWORD* pdwSignatureSize, ULONGLONG* pullTable)
{
    // ReadHeaders fills m_dwEndOfImage, where the certificate or its zero placeholder begins.
    ZIRA_RETURN_IF(!image.ReadHeaders(file, false), E_UNEXPECTED, kHeadersUnreadable);
    TraceInformation(kEndOfImage, image.m_dwEndOfImage);
    // Reads the certificate's dwLength, which counts its own u32. The table therefore starts that
    // many bytes past the end of image, or 4 bytes past it when the u32 is 0. Example: an end of
    // image at 0x5000 and a length of 0x1A38 put the table at 0x6A38; an unsigned program puts it
    // at 0x5004.
    ZIRA_RETURN_IF(!file.ReadAt(image.m_dwEndOfImage, pdwSignatureSize, sizeof(*pdwSignatureSize)), FileError(file),
                   kSignatureSizeUnreadable, file.GetLastError());
    // An unsigned program has a u32 0 where the certificate would be; the table follows it.
    const DWORD dwSignatureSize = *pdwSignatureSize;
    *pullTable = static_cast<ULONGLONG>(image.m_dwEndOfImage) + (dwSignatureSize ? dwSignatureSize : 4);
    // The certificate length comes from the file: the table header must fit behind it.
    if (*pullTable > ullFileLength || ullFileLength - *pullTable < kPackageTableHeaderSize)
        return S_FALSE;
    // S_OK only when the whole header lies inside the file. The test checks the table position
    // before subtracting, so the subtraction cannot wrap. S_FALSE is a success code, so Open must
    // test for it separately from FAILED.
    return S_OK;
}

HRESULT CPackageReader::Open(const wchar_t* pszPath)
{
    // Cleared first so that a failed call leaves ReadTable refusing to run, even after an earlier
    // successful Open.
    m_bLocated = false;
    // Checking the attributes first gives ERROR_FILE_NOT_FOUND for a null or missing path before
    // any stream is created.
    ZIRA_RETURN_IF(!pszPath || GetFileAttributesW(pszPath) == INVALID_FILE_ATTRIBUTES,
                   Fail(ePackageFault_File, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)), kFileMissing,
                   pszPath ? pszPath : L"");
    const HRESULT hrPath = GuardAllocation([&] {
        // The path is kept for OpenEntryStream, which opens a fresh handle for each entry.
        m_strPath = pszPath;
        return S_OK;
    });
    if (FAILED(hrPath))
        return Fail(ePackageFault_File, hrPath);

    // m_spPackage owns the handle that LocateTable and ReadTable read through.
    m_spPackage.Attach(CreateFileStreamImpl());
    ZIRA_RETURN_IF(!m_spPackage, Fail(ePackageFault_File, E_OUTOFMEMORY), kStreamNotCreated);
    CFile& file = m_spPackage->GetFile();
    ZIRA_RETURN_IF(!OpenPackageFile(file, pszPath), Fail(ePackageFault_File, FileError(file)), kOpenFailed,
                   file.GetLastError());
    ZIRA_RETURN_IF(!file.GetSize(&m_ullFileLength), Fail(ePackageFault_File, FileError(file)), kSizeUnreadable,
                   file.GetLastError());

    // A FAILED result counts as an image fault, whether the headers or the certificate length
    // could not be read; S_FALSE is handled below as a missing table.
    const HRESULT hrLocate = LocateTable(file, m_Image, m_ullFileLength, &m_dwStubSignatureSize, &m_ullTable);
    if (FAILED(hrLocate))
        return Fail(ePackageFault_Image, hrLocate);
    ZIRA_RETURN_IF(hrLocate == S_FALSE, Fail(ePackageFault_NoTable, E_UNEXPECTED), kNoTable, m_ullTable,
                   m_ullFileLength);
    // Provisional: ReadTable replaces it with the position just after the pointer archive.
    m_ullLayoutPosition = m_ullTable + kPackageTableHeaderSize;
    m_bLocated = true;
    return S_OK;
}

HRESULT CPackageReader::ReadTable()
{
    // Without a table found, Open has failed and said why.
    if (!m_bLocated)
        return E_UNEXPECTED;
    CFile& file = m_spPackage->GetFile();
    // Seeks to the table explicitly, because the header fields are then read one after another in
    // their format order: magic at 0, version at 4, count at 8 and archive length at 16.
    ZIRA_RETURN_IF(!file.SetPosition(m_ullTable), Fail(ePackageFault_File, FileError(file)), kSeekToTableFailed,
                   m_ullTable, file.GetLastError());
    DWORD dwMagic = 0;
    ZIRA_RETURN_IF(!file.Read(&dwMagic, sizeof(dwMagic)), Fail(ePackageFault_File, FileError(file)), kMagicUnreadable,
                   file.GetLastError());
    ZIRA_RETURN_IF(dwMagic != kPackageTableMagic, Fail(ePackageFault_Magic, E_UNEXPECTED), kBadMagic, dwMagic);
    ZIRA_RETURN_IF(!file.Read(&m_dwVersion, sizeof(m_dwVersion)), Fail(ePackageFault_File, FileError(file)),
                   kVersionUnreadable, file.GetLastError());
    // Versions 0 to 2 are accepted; only a version above kPackageTableVersion is refused.
    ZIRA_RETURN_IF(m_dwVersion > kPackageTableVersion, Fail(ePackageFault_Version, E_UNEXPECTED), kBadVersion,
                   m_dwVersion);
    ZIRA_RETURN_IF(!file.Read(&m_ullCount, sizeof(m_ullCount)), Fail(ePackageFault_File, FileError(file)),
                   kCountUnreadable, file.GetLastError());
    ZIRA_RETURN_IF(!file.Read(&m_dwPointerArchiveLength, sizeof(m_dwPointerArchiveLength)),
                   Fail(ePackageFault_File, FileError(file)), kArchiveSizeUnreadable, file.GetLastError());

    // The table is input from a file that may have been tampered with: sizes and counts must
    // fit the file before anything is allocated for them.
    const ULONGLONG ullArchiveStart = m_ullTable + kPackageTableHeaderSize;
    // The subtraction cannot wrap, because LocateTable ensured the header ends inside the file.
    // Example: a 1000-byte file with the table at 900 leaves 80 bytes, so an archive length of 81
    // is refused.
    ZIRA_RETURN_IF(m_dwPointerArchiveLength > m_ullFileLength - ullArchiveStart,
                   Fail(ePackageFault_Sizes, E_UNEXPECTED), kArchivePastEnd, m_dwPointerArchiveLength);
    // Every entry needs at least kMinPackageEntrySize (19) bytes, so a 100-byte archive holds at
    // most 100 / 19 = 5 entries. A count of 6 is refused before anything is allocated for it.
    ZIRA_RETURN_IF(m_ullCount > m_dwPointerArchiveLength / kMinPackageEntrySize, Fail(ePackageFault_Sizes, E_UNEXPECTED),
                   kCountTooLarge, m_ullCount, m_dwPointerArchiveLength);
    m_ullNextIndex = 0;
    // Entry bytes begin right after the pointer archive.
    m_ullLayoutPosition = ullArchiveStart + m_dwPointerArchiveLength;
    // A table without entries needs nothing of its pointer archive.
    if (m_ullCount == 0)
        return S_OK;

    // The length was held to the rest of the file above, so the buffer is never larger than what
    // remains after the header.
    void* pArchiveData = m_PointerArchive.Allocate(m_dwPointerArchiveLength);
    ZIRA_RETURN_IF(!pArchiveData, Fail(ePackageFault_File, E_OUTOFMEMORY), kArchiveOutOfMemory);
    ZIRA_RETURN_IF(!file.Read(pArchiveData, m_dwPointerArchiveLength), Fail(ePackageFault_File, FileError(file)),
                   kArchiveUnreadable, file.GetLastError());
    // Rewinds m_Archive so that the first Next call decodes from position 0.
    m_Archive.SetPosition(0);
    return S_OK;
}

HRESULT CPackageReader::Next(SPackageEntry& entry)
{
    // After m_ullCount entries, Next returns S_FALSE. Archive bytes past the counted entries are
    // never decoded.
    if (m_ullNextIndex >= m_ullCount)
        return S_FALSE;
    entry.ullIndex = m_ullNextIndex;
    // GuardAllocation covers the name string's allocation. The items are read in the format's
    // order (name, size, type), and the && chain stops at the first failed read.
    const bool bRead = GuardAllocation([&] {
        return m_Archive.ReadStringW(entry.strName) && m_Archive.ReadULongLong(&entry.ullSize) &&
               m_Archive.ReadDWord(&entry.dwType);
    });
    ZIRA_RETURN_IF(!bRead, Fail(ePackageFault_Entry, E_UNEXPECTED), kEntryUnreadable);
    // m_ullLayoutPosition never passes the file length, because the archive check and each
    // accepted entry keep it inside, so the subtraction cannot wrap. Example: a 1000-byte file
    // with the position at 900 refuses an entry size of 150, since 150 > 100.
    ZIRA_RETURN_IF(entry.ullSize > m_ullFileLength - m_ullLayoutPosition, Fail(ePackageFault_EntryPastEnd, E_UNEXPECTED),
                   kEntryPastEnd, entry.ullIndex, entry.strName.c_str(), entry.ullSize);
    // Each entry is found at its place in the layout, however much of the one before was read.
    entry.ullOffset = m_ullLayoutPosition;
    m_ullLayoutPosition += entry.ullSize;
    ++m_ullNextIndex;
    return S_OK;
}

HRESULT CPackageReader::OpenEntryStream(const SPackageEntry& entry, CSmartPtr<CFileStreamImpl>& spStream)
{
    CSmartPtr<CFileStreamImpl> spOwn;
    spOwn.Attach(CreateFileStreamImpl());
    // Each entry stream gets its own CFileStreamImpl and handle, so its position is independent of
    // m_spPackage and of other entry streams.
    ZIRA_RETURN_IF(!spOwn, E_OUTOFMEMORY, kEntryStreamNotCreated);
    CFile& own = spOwn->GetFile();
    ZIRA_RETURN_IF(!OpenPackageFile(own, m_strPath.c_str()), FileError(own), kEntryOpenFailed, own.GetLastError());
    ZIRA_RETURN_IF(!own.SetPosition(entry.ullOffset), FileError(own), kEntryPositionFailed, own.GetLastError());
    // SetBase is called after the seek, with the file at the entry's offset, and SetLimit then
    // caps the stream at the entry's size.
    spOwn->SetBase();
    spOwn->SetLimit(entry.ullSize);
    if (!spOwn->SetName(entry.strName.c_str()))
        return E_OUTOFMEMORY;
    // The caller's pointer is set only here; every earlier return leaves it as it was.
    spStream = spOwn;
    return S_OK;
}

HRESULT CPackageReader::CopyEntry(const SPackageEntry& entry, const wchar_t* pszTarget)
{
    CSmartPtr<CFileStreamImpl> spStream;
    const HRESULT hr = OpenEntryStream(entry, spStream);
    if (FAILED(hr))
        return hr;
    // Copies exactly entry.ullSize bytes from the entry's own stream.
    return CopyStreamToFile(pszTarget, spStream.Get(), entry.ullSize);
}

HRESULT CPackageReader::CopyStreamToFile(const wchar_t* pszPath, IByteStream* pStream, ULONGLONG ullSize)
{
    // An empty path or a null stream is refused before any folder or file is made.
    if (!pszPath || !*pszPath || !pStream)
        return E_INVALIDARG;

    std::wstring strFolder;
    // The parent folder is the path up to its last backslash or slash: "C:\out\x\a.dll" gives
    // "C:\out\x", while "a.dll" and "\a.dll" both give an empty folder, so no folder is created
    // for them.
    const HRESULT hrFolder = GuardAllocation([&] {
        strFolder = pszPath;
        const size_t nSlash = strFolder.find_last_of(L"\\/");
        strFolder.resize(nSlash == std::wstring::npos ? 0 : nSlash);
        return S_OK;
    });
    if (FAILED(hrFolder))
        return hrFolder;
    // Missing folders are created first, and a failure is traced with the folder and its system
    // error, with E_ACCESSDENIED as the fallback.
    if (!strFolder.empty() && !CreateDirectoryTree(strFolder.c_str())) {
        const DWORD dwError = ::GetLastError();
        return TraceFailure(HresultFromSystemError(dwError, E_ACCESSDENIED), kFolderNotCreated, strFolder.c_str(),
                            dwError);
    }

    CFile output;
    // CREATE_ALWAYS replaces an existing target, and share mode 0 keeps other handles off the file
    // while it is written.
    ZIRA_RETURN_IF(!output.Open(pszPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_FLAG_SEQUENTIAL_SCAN),
                   HresultFromSystemError(output.GetLastError(), E_ACCESSDENIED), kTargetNotCreated,
                   output.GetLastError());
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[kCopyBlockSize]);
    ZIRA_RETURN_IF(!buffer, E_OUTOFMEMORY, kCopyOutOfMemory);

    // Whole blocks, then the rest: each with its own lines.
    ULONGLONG ullRemaining = ullSize;
    // A size of 0 skips the loop and leaves an empty target file. A block counts as whole only
    // while more than kCopyBlockSize remains, so a remainder of exactly 16384 bytes is traced as
    // the rest.
    while (ullRemaining > 0) {
        const bool bWhole = ullRemaining > kCopyBlockSize;
        const DWORD dwCount = bWhole ? kCopyBlockSize : static_cast<DWORD>(ullRemaining);
        // The stream must yield ullSize bytes; a failed Read stops the copy with the error that
        // StreamError picks.
        if (!pStream->Read(buffer.get(), dwCount)) {
            const DWORD dwError = StreamError(pStream);
            return TraceFailure(HresultFromSystemError(dwError, E_UNEXPECTED),
                                bWhole ? kBlockUnreadable : kRestUnreadable, dwError);
        }
        ZIRA_RETURN_IF(!output.Write(buffer.get(), dwCount), FileError(output),
                       bWhole ? kBlockUnwritten : kRestUnwritten, output.GetLastError());
        ullRemaining -= dwCount;
    }
    // Closed explicitly before reporting success.
    output.Close();
    return S_OK;
}

}  // namespace ZIRA
