/*
 * Walks the package inside a self-extracting program and hands its files to virtual callbacks.
 * Extract opens the file through CPackageReader and copies the reader's PE headers and stub
 * certificate size into this object. It may offer the stub, then reads the table and asks
 * GetExtractType for each entry's type, passing a stream to OnExtractStream. Direct and window
 * entries share the reader's one package stream, so they share its file position and window
 * settings. The base class skips every type, so nothing is handed on until a derived class
 * overrides GetExtractType. FindTable is ContainsPackage's lighter check: it locates the table and
 * compares its first DWORD with kPackageTableMagic.
 */
#include "ZIRA_FilePacker.h"

#include "ZIRA_FileStreamImpl.h"
#include "ZIRA_PackageReader.h"
#include "ZIRA_Result.h"
#include "kqFile.h"
#include "kqSmartPtr.h"
#include "kqSystemError.h"
#include "kqTrace.h"

namespace ZIRA {

namespace {

// The walk's own lines; the table's are the reader's (ZIRA_PackageReader.cpp).
constexpr wchar_t kContainsFileMissing[] =
    L"ZIRA::CFilePacker::ContainsPackage(552) : packed file does not exist: %s\r\n";
constexpr wchar_t kContainsOpenFailed[] = L"ZIRA::CFilePacker::ContainsPackage(563) : failed to open this file: %lu\r\n";
constexpr wchar_t kContainsSizeUnreadable[] =
    L"ZIRA::CFilePacker::ContainsPackage(566) : failed to get the file size: %lu\r\n";
constexpr wchar_t kContainsTableOffset[] = L"REAL End of EXE module: %I64u";
constexpr wchar_t kContainsSeekFailed[] = L"ZIRA::CFilePacker::ContainsPackage(602) : failed to seek to %I64u (%lu)\r\n";
constexpr wchar_t kContainsMagicUnreadable[] =
    L"ZIRA::CFilePacker::ContainsPackage(610) : failed to Read signature (%lu)\r\n";
constexpr wchar_t kContainsNoTable[] = L"package not found";
constexpr wchar_t kSeekToStubFailed[] = L"ZIRA::CFilePacker::Extract(676) : failed to seek to 0 (%lu)\r\n";
constexpr wchar_t kSeekToFileFailed[] = L"ZIRA::CFilePacker::Extract(796) : failed to seek to %s at %I64u (%lu)\r\n";
constexpr wchar_t kSeekPastFileFailed[] = L"ZIRA::CFilePacker::Extract(846) : failed to seek past %s (%lu)\r\n";
constexpr wchar_t kInvalidExtractType[] = L"ZIRA::CFilePacker::Extract(854) : invalid extract type: %d";

// Turns the file's last system error into an HRESULT, passing E_UNEXPECTED to the conversion as
// its fallback.
HRESULT FileError(const CFile& file)
{
    return HresultFromSystemError(file.GetLastError(), E_UNEXPECTED);
}

}  // namespace

// Every type is skipped here, so a plain CFilePacker's Extract reads the whole table, hands
// nothing on and returns S_OK.
EExtractType CFilePacker::GetExtractType(DWORD /*dwFileType*/)
{
    return eExtractType_Skip;
}

HRESULT CFilePacker::OnExtractStream(DWORD /*dwFileType*/, IByteStream* /*pStream*/, const wchar_t* /*pszFileName*/,
                                     ULONGLONG /*ullSize*/)
{
    return S_OK;
}

HRESULT CFilePacker::FindTable(const wchar_t* pszPath)
{
    // A missing file is checked before the open so that it gets E_INVALIDARG and its own log line
    // rather than an open error.
    ZIRA_RETURN_IF(!pszPath || GetFileAttributesW(pszPath) == INVALID_FILE_ATTRIBUTES, E_INVALIDARG,
                   kContainsFileMissing, pszPath ? pszPath : L"");
    CFile file;
    ZIRA_RETURN_IF(!file.Open(pszPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN),
                   FileError(file), kContainsOpenFailed, file.GetLastError());
    ULONGLONG ullFileLength = 0;
    ZIRA_RETURN_IF(!file.GetSize(&ullFileLength), FileError(file), kContainsSizeUnreadable, file.GetLastError());
    CPEFileHelper image;
    DWORD dwSignatureSize = 0;
    ULONGLONG ullTable = 0;
    const HRESULT hr = CPackageReader::LocateTable(file, image, ullFileLength, &dwSignatureSize, &ullTable);
    if (FAILED(hr))
        return hr;
    TraceInformation(kContainsTableOffset, ullTable);
    // A table header that would run past the end of the file: its signature cannot be read.
    ZIRA_RETURN_IF(hr == S_FALSE, HRESULT_FROM_WIN32(ERROR_HANDLE_EOF), kContainsMagicUnreadable,
                   static_cast<DWORD>(ERROR_HANDLE_EOF));
    ZIRA_RETURN_IF(!file.SetPosition(ullTable), FileError(file), kContainsSeekFailed, ullTable, file.GetLastError());
    DWORD dwMagic = 0;
    ZIRA_RETURN_IF(!file.Read(&dwMagic, sizeof(dwMagic)), FileError(file), kContainsMagicUnreadable,
                   file.GetLastError());
    // A wrong magic is not a failure: it gives S_FALSE, which ContainsPackage treats the same as
    // an error.
    if (dwMagic != kPackageTableMagic) {
        TraceInformation(kContainsNoTable);
        return S_FALSE;
    }
    return S_OK;
}

bool CFilePacker::ContainsPackage(const wchar_t* pszPath)
{
    // Only S_OK counts: S_FALSE (no table) and every failure both give false.
    return FindTable(pszPath) == S_OK;
}

HRESULT CFilePacker::Extract(const wchar_t* pszPath)
{
    CPackageReader reader;
    const HRESULT hrOpen = reader.Open(pszPath);
    // The callbacks see the headers of this walk's file, also when this object walked another
    // before (the stub's certificate is put back from them).
    static_cast<CPEFileHelper&>(*this) = reader.GetImage();
    m_dwStubSignatureSize = reader.GetStubSignatureSize();
    // The headers and stub certificate size were already overwritten above, so they change even
    // when the open fails.
    if (FAILED(hrOpen))
        return hrOpen;

    // Direct and window files are handed on as the reader's own stream; a callback may keep it.
    CSmartPtr<CFileStreamImpl> spPackage(reader.GetPackageStream());
    CFile& file = spPackage->GetFile();
    // The stub is offered only as Direct; any other answer for eFileType_Stub skips it. Its size
    // is the table offset, so with the table at 0x5000 the callback sees bytes 0 to 0x4FFF (image
    // plus certificate).
    if (GetExtractType(eFileType_Stub) == eExtractType_Direct) {
        ZIRA_RETURN_IF(!file.SetPosition(0), FileError(file), kSeekToStubFailed, file.GetLastError());
        const HRESULT hr = OnExtractStream(eFileType_Stub, spPackage.Get(), nullptr, reader.GetTableOffset());
        if (FAILED(hr))
            return hr;
    }

    HRESULT hr = reader.ReadTable();
    if (FAILED(hr))
        return hr;
    HRESULT hrLast = S_OK;
    SPackageEntry entry;
    // Next gives S_OK per entry. Any other value ends the loop: a failure is returned, and a
    // non-failing end returns hrLast.
    while ((hr = reader.Next(entry)) == S_OK) {
        const EExtractType eExtractType = GetExtractType(entry.dwType);
        switch (eExtractType) {
        case eExtractType_Direct:
            // The shared file is sought to the entry's absolute offset, since the previous
            // callback may have left its position anywhere.
            ZIRA_RETURN_IF(!file.SetPosition(entry.ullOffset), FileError(file), kSeekToFileFailed,
                           entry.strName.c_str(), entry.ullOffset, file.GetLastError());
            hr = OnExtractStream(entry.dwType, spPackage.Get(), entry.strName.c_str(), entry.ullSize);
            break;

        // The entry gets a stream of its own from the reader, and a failure to open it ends the
        // walk. spOwn drops its reference when this case ends.
        case eExtractType_OwnHandle: {
            CSmartPtr<CFileStreamImpl> spOwn;
            hr = reader.OpenEntryStream(entry, spOwn);
            if (FAILED(hr))
                return hr;
            hr = OnExtractStream(entry.dwType, spOwn.Get(), entry.strName.c_str(), entry.ullSize);
            break;
        }

        case eExtractType_Skip:
            // Skipped entries bypass the hrLast update, so they do not reset the result of an
            // earlier callback.
            continue;

        case eExtractType_Window:
            ZIRA_RETURN_IF(!file.SetPosition(entry.ullOffset), FileError(file), kSeekToFileFailed,
                           entry.strName.c_str(), entry.ullOffset, file.GetLastError());
            // The file was just positioned at the entry, so that offset becomes stream position 0.
            // For an entry at 0x6000 of 0x200 bytes, the stream reads from file byte 0x6000 and
            // reports at most 0x200 bytes.
            spPackage->SetBase();
            spPackage->SetLimit(entry.ullSize);
            if (!spPackage->SetName(entry.strName.c_str()))
                return E_OUTOFMEMORY;
            // The raw file is then moved to the reader's layout position, past the window. The
            // window's base and limit stay on the shared stream after the callback, because
            // nothing here resets them.
            ZIRA_RETURN_IF(!file.SetPosition(reader.GetLayoutPosition()), FileError(file), kSeekPastFileFailed,
                           entry.strName.c_str(), file.GetLastError());
            hr = OnExtractStream(entry.dwType, spPackage.Get(), entry.strName.c_str(), entry.ullSize);
            break;

        default:
            // Any value outside the four extract types ends the walk with E_UNEXPECTED.
            return TraceFailure(E_UNEXPECTED, kInvalidExtractType, static_cast<int>(eExtractType));
        }
        if (FAILED(hr))
            return hr;
        // A non-failing result such as S_FALSE is kept until a later callback replaces it.
        hrLast = hr;
    }
    return FAILED(hr) ? hr : hrLast;
}

HRESULT CFilePacker::WriteStreamToDisk(const wchar_t* pszPath, IByteStream* pStream, ULONGLONG ullSize)
{
    return CPackageReader::CopyStreamToFile(pszPath, pStream, ullSize);
}

}  // namespace ZIRA
