/*
 * Unpacks a package into the cache folder through the CFilePacker walk. ExtractPackage prepares
 * the folder, calls Extract, and writes the marker only on success. GetExtractType decides how
 * each file of the package is delivered, and OnExtractStream handles it. Archive streams are
 * stored under their keys in the caller's collection, the UI archive is unpacked into the folder,
 * and the stub is written out with its security directory entry and checksum rewritten. When the
 * marker already existed, only the streams are collected.
 */
#include "InstallUnpacker.h"

#include "UnpackerArchive.h"
#include "ZIRA_PackageFormat.h"
#include "ZIRA_Result.h"
#include "ZIRA_Utils.h"
#include "kqFile.h"
#include "kqPathUtils.h"
#include "kqSystemError.h"
#include "kqTrace.h"

namespace {

// The marker is created empty, and only its existence is ever tested.
const wchar_t kExtractedMarker[] = L"extract.dat";

// The unpacker's lines: its failures and its progress.
constexpr wchar_t kInvalidArgument[] = L"CInstallUnpacker::ExtractPackage(31) : invalid arg";
constexpr wchar_t kFolderNotCreated[] = L"CInstallUnpacker::ExtractPackage(48) : failed to create directory: %s (%lu)";
constexpr wchar_t kMarkerNotWritten[] = L"CInstallUnpacker::ExtractPackage(58) : failed to write extraction complete flag";
constexpr wchar_t kUnexpectedType[] = L"CInstallUnpacker::OnExtractStream(116) : unexpected";
constexpr wchar_t kNoStubPath[] = L"CInstallUnpacker::HandleStub(201) : failed to get stub path";
constexpr wchar_t kStubNotExtracted[] = L"Finish: extract stub (0x%08x)";
constexpr wchar_t kStubNotOpened[] = L"CInstallUnpacker::HandleStub(222) : failed to open file: %s (%lu)";
constexpr wchar_t kStubHeadersUnreadable[] = L"failed to read headers (out file)";
constexpr wchar_t kStubEntryNotUpdated[] = L"UpdateSecurityDirectoryEntry failed (extracted file)";
constexpr wchar_t kStubChecksumNotUpdated[] = L"UpdateChecksum failed (extracted file)";
constexpr wchar_t kUIArchiveNotInitialized[] = L"CInstallUnpacker::HandleUIPackage(284) : archive.Initialize failed: 0x%08x";
constexpr wchar_t kUIArchiveNotOpened[] = L"CInstallUnpacker::HandleUIPackage(291) : archive.Open failed: 0x%08x";
constexpr wchar_t kUIArchiveNotExtracted[] =
    L"CInstallUnpacker::HandleUIPackage(298) : archive.ExtractArchive failed: 0x%08x";
constexpr wchar_t kStreamNotStored[] = L"CInstallUnpacker::HandleStream(311) : failed to add stream at key %d";
constexpr wchar_t kExtractedBefore[] = L"extraction was completed in a previous session -- nothing extracted";
constexpr wchar_t kStubStart[] = L"Start: extract stub";
constexpr wchar_t kStubFinished[] = L"Finish: extract stub";
constexpr wchar_t kSignatureStart[] = L"Start: fix stub signature";
constexpr wchar_t kSignatureFinished[] = L"Finish: fix stub signature";
constexpr wchar_t kUIPackageStart[] = L"Extracting: UIPackage";
constexpr wchar_t kUIPackageFinished[] = L"Done Extracting: UIPackage";

}  // namespace

bool CInstallUnpacker::ClearExtractionMark(const wchar_t* pszTargetFolder)
{
    std::wstring strMarker;
    // A null or empty folder, or a marker path that cannot be built, returns false without
    // deleting anything.
    if (!pszTargetFolder || !*pszTargetFolder ||
        !ZIRA::GuardAllocation([&] { return CombinePathFormat(strMarker, pszTargetFolder, L"%s", kExtractedMarker); }))
        return false;
    // A marker that was already missing counts as cleared. Any other deletion failure returns
    // false.
    return DeleteFileW(strMarker.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND;
}

HRESULT CInstallUnpacker::ExtractPackage(IKeyValueCollection* pStreams, const wchar_t* pszTargetFolder,
                                         const wchar_t* pszPackagePath)
{
    std::wstring strMarker;
    // Both copies run inside GuardAllocation, and its failed result is returned before the folder
    // or the collection is touched.
    const HRESULT hrCopied = ZIRA::GuardAllocation([&] {
        m_strTargetFolder = pszTargetFolder ? pszTargetFolder : L"";
        strMarker = m_strTargetFolder;
        return S_OK;
    });
    if (FAILED(hrCopied))
        return hrCopied;
    // An empty folder would put the cache, and the folder wipe below, at the current directory.
    ZIRA_RETURN_IF(!pStreams || m_strTargetFolder.empty(), E_INVALIDARG, kInvalidArgument);
    m_spStreams = CSmartPtr<IKeyValueCollection>(pStreams);

    if (!AppendPath(strMarker, kExtractedMarker))
        return E_OUTOFMEMORY;
    // This is decided once, before Extract runs. When it is set, OnExtractStream skips the UI
    // archive and the stub but still stores the three archive streams.
    m_bExtractedBefore = GetFileAttributesW(strMarker.c_str()) != INVALID_FILE_ATTRIBUTES;
    if (m_bExtractedBefore) {
        TraceInformation(kExtractedBefore);
    } else {
        // Whatever an interrupted run left behind goes; the result does not matter, the folder
        // is made afresh.
        ZIRA::CUtils::DeleteFolder(m_strTargetFolder.c_str(), false, false);
        // A folder that cannot be created is only logged; the call goes on to Extract.
        if (!CreateDirectoryTree(m_strTargetFolder.c_str()))
            TraceError(kFolderNotCreated, m_strTargetFolder.c_str(), GetLastError());
    }

    // Extract's result is returned unchanged, whether or not the marker below gets written.
    const HRESULT hr = Extract(pszPackagePath);

    // The marker is written only after a successful first run. An interrupted or failed run leaves
    // no marker, so the next call wipes the folder and starts over. A marker that cannot be
    // created is only logged.
    if (SUCCEEDED(hr) && !m_bExtractedBefore) {
        CFile marker;
        if (!marker.Open(strMarker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL))
            TraceError(kMarkerNotWritten);
    }
    return hr;
}

ZIRA::EExtractType CInstallUnpacker::GetExtractType(DWORD dwFileType)
{
    // The product archive is read through a window, and the install, aux and UI packages each get
    // their own handle. The stub is read directly, and every other type is skipped.
    switch (dwFileType) {
    case ZIRA::eFileType_ProductPackage:
        return ZIRA::eExtractType_Window;
    case ZIRA::eFileType_InstallPackage:
    case ZIRA::eFileType_AuxPackage:
    case ZIRA::eFileType_UIPackage:
        return ZIRA::eExtractType_OwnHandle;
    case ZIRA::eFileType_Stub:
        return ZIRA::eExtractType_Direct;
    default:
        return ZIRA::eExtractType_Skip;
    }
}

HRESULT CInstallUnpacker::OnExtractStream(DWORD dwFileType, IByteStream* pStream, const wchar_t* /*pszFileName*/,
                                          ULONGLONG ullSize)
{
    // Each type that GetExtractType does not skip has a case here. Any other type is logged and
    // fails with E_UNEXPECTED; ullSize is used only for the stub.
    switch (dwFileType) {
    case ZIRA::eFileType_ProductPackage:
        return HandleStream(pStream, ePackageStreamKey_Product);
    case ZIRA::eFileType_InstallPackage:
        return HandleStream(pStream, ePackageStreamKey_InstallPackage);
    case ZIRA::eFileType_AuxPackage:
        return HandleStream(pStream, ePackageStreamKey_AuxPackage);
    case ZIRA::eFileType_UIPackage:
        // On a repeat run these cases return S_OK without reading the stream, so the first run's
        // files are kept.
        return m_bExtractedBefore ? S_OK : HandleUIPackage(pStream);
    case ZIRA::eFileType_Stub:
        return m_bExtractedBefore ? S_OK : HandleStub(pStream, ullSize);
    default:
        return ZIRA::TraceFailure(E_UNEXPECTED, kUnexpectedType);
    }
}

HRESULT CInstallUnpacker::HandleStub(IByteStream* pStream, ULONGLONG ullSize)
{
    std::wstring strPath;
    // An empty folder means the current one, never the root of the drive.
    ZIRA_RETURN_IF(!CombinePathFormat(strPath, m_strTargetFolder.c_str(), L"%s", ZIRA::kCachedStubName), E_OUTOFMEMORY,
                   kNoStubPath);
    TraceInformation(kStubStart);
    // A null stream is logged with the Finish line, carrying E_INVALIDARG as its value.
    ZIRA_RETURN_IF(!pStream, E_INVALIDARG, kStubNotExtracted, E_INVALIDARG);
    ZIRA_RETURN_IF_FAILED(WriteStreamToDisk(strPath.c_str(), pStream, ullSize), kStubNotExtracted, hrFailed);
    TraceInformation(kStubFinished);
    TraceInformation(kSignatureStart);

    CFile file;
    // The file is opened read-write so the headers can be patched in place. While it is open,
    // other handles may only read it.
    ZIRA_RETURN_IF(!file.Open(strPath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN),
                   HresultFromSystemError(file.GetLastError(), E_UNEXPECTED), kStubNotOpened, strPath.c_str(),
                   file.GetLastError());
    // The copy still carries the package file's security directory entry, which points beyond
    // the copy's end: the bounds test cannot hold.
    ZIRA::CPEFileHelper peFile;
    if (!peFile.ReadHeaders(file, true)) {
        // Written as information, as it always was.
        TraceInformation(kStubHeadersUnreadable);
        return E_UNEXPECTED;
    }
    // The program's own certificate sits at its end of image, as it did in the package.
    if (m_dwStubSignatureSize != 0) {
        // For example, an image ending at 0x5000 with a 0x2000-byte certificate gets the entry
        // offset 0x5000, size 0x2000. Without a signature size the entry is zeroed, so the copy
        // declares no certificate table.
        peFile.m_dwCertificateTableOffset = m_dwEndOfImage;
        peFile.m_dwCertificateTableSize = m_dwStubSignatureSize;
    } else {
        peFile.m_dwCertificateTableOffset = 0;
        peFile.m_dwCertificateTableSize = 0;
    }
    // The entry is written before the checksum is updated, because the PE checksum covers the
    // headers that hold the entry.
    ZIRA_RETURN_IF(!peFile.UpdateSecurityDirectoryEntry(file), E_UNEXPECTED, kStubEntryNotUpdated);
    ZIRA_RETURN_IF(!peFile.UpdateChecksum(file, strPath.c_str()), E_UNEXPECTED, kStubChecksumNotUpdated);
    TraceInformation(kSignatureFinished);
    file.Close();
    return S_OK;
}

HRESULT CInstallUnpacker::HandleUIPackage(IByteStream* pStream)
{
    TraceInformation(kUIPackageStart);
    // CUnpackerArchive releases the adapter on every return, including the failures below.
    CUnpackerArchive archive;
    // Both possible failures are already logged inside InitializeAndOpen, with the two lines
    // passed in.
    const HRESULT hr = archive.InitializeAndOpen(pStream, kUIArchiveNotInitialized, kUIArchiveNotOpened);
    if (FAILED(hr))
        return hr;
    // Every item goes below the target folder, the same folder that holds the marker and
    // CacheStub.exe.
    ZIRA_RETURN_IF_FAILED(archive->ExtractArchive(m_strTargetFolder.c_str()), kUIArchiveNotExtracted, hrFailed);
    TraceInformation(kUIPackageFinished);
    return S_OK;
}

HRESULT CInstallUnpacker::HandleStream(IByteStream* pStream, DWORD dwKey)
{
    // A missing collection, a null stream or a refused SetObjectRef all give E_UNEXPECTED, and the
    // key is logged as a decimal number.
    ZIRA_RETURN_IF(!m_spStreams || !pStream || !m_spStreams->SetObjectRef(dwKey, pStream), E_UNEXPECTED,
                   kStreamNotStored, static_cast<int>(dwKey));
    return S_OK;
}
