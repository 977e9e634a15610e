#include "TestModeUnpacker.h"

#include <string>

#include "UnpackerArchive.h"
#include "ZIRA_Result.h"
#include "kqArchiveItemPath.h"
#include "kqPathUtils.h"
#include "kqTrace.h"

namespace {

// The unpacker's failing lines.
constexpr wchar_t kNameLeavesFolder[] =
    L"CTestModeUnpacker::OnExtractStream(45) : file name leaves the target folder, refused: %s";
constexpr wchar_t kArchiveNotInitialized[] = L"CTestModeUnpacker::OnExtractStream(68) : failed to initialize archive: 0x%08x";
constexpr wchar_t kArchiveNotOpened[] = L"CTestModeUnpacker::OnExtractStream(74) : failed to open archive: 0x%08x";

}  // namespace

ZIRA::EExtractType CTestModeUnpacker::GetExtractType(DWORD dwFileType)
{
    // The product archive gets a stream of its own, so that it can be unpacked after it was
    // written without disturbing the walk.
    return dwFileType == ZIRA::eFileType_ProductPackage ? ZIRA::eExtractType_OwnHandle : ZIRA::eExtractType_Direct;
}

HRESULT CTestModeUnpacker::OnExtractStream(DWORD dwFileType, IByteStream* pStream, const wchar_t* pszFileName,
                                           ULONGLONG ullSize)
{
    if (dwFileType == ZIRA::eFileType_Stub)
        return HandleStub(pStream, ullSize);

    // A table name is input from the package: it must name a file below the folder.
    const wchar_t* pszName = pszFileName ? pszFileName : L"";
    const HRESULT hrContained = ZIRA::GuardAllocation([&] { return IsContainedItemPath(pszName) ? S_OK : S_FALSE; });
    if (FAILED(hrContained))
        return hrContained;
    ZIRA_RETURN_IF(hrContained == S_FALSE, HRESULT_FROM_WIN32(ERROR_INVALID_NAME), kNameLeavesFolder, pszName);
    // The name is plain text, never a format.
    std::wstring strPath;
    if (!CombinePathFormat(strPath, m_strTargetFolder.c_str(), L"%s", pszName))
        return E_OUTOFMEMORY;
    if (!pStream)
        return E_INVALIDARG;
    HRESULT hr = WriteStreamToDisk(strPath.c_str(), pStream, ullSize);
    if (FAILED(hr))
        return hr;

    if (dwFileType != ZIRA::eFileType_ProductPackage || !m_bUnpackProduct)
        return hr;
    CUnpackerArchive archive;
    hr = archive.InitializeAndOpen(pStream, kArchiveNotInitialized, kArchiveNotOpened);
    if (FAILED(hr))
        return hr;
    std::wstring strArchiveFolder;
    if (!CombinePathFormat(strArchiveFolder, m_strTargetFolder.c_str(), L"%s", L"Archive"))
        return E_OUTOFMEMORY;
    return archive->ExtractArchive(strArchiveFolder.c_str());
}
