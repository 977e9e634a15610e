/*
 * Takes one item out of a package's UI archive. Only the UI package is delivered, as a window on
 * the package; it is opened as a 7z archive, and m_strItemName is written to m_strOutputPath.
 * Every other file of the package is skipped.
 */
#include "ResourceUnpacker.h"

#include "UnpackerArchive.h"
#include "ZIRA_Result.h"
#include "kqTrace.h"

namespace {

// The unpacker's lines: its failures and its progress.
constexpr wchar_t kArchiveNotInitialized[] = L"CResourceUnpacker::OnExtractStream(53) : archive.Initialize failed: 0x%08x";
constexpr wchar_t kArchiveNotOpened[] = L"CResourceUnpacker::OnExtractStream(60) : archive.Open failed: 0x%08x";
constexpr wchar_t kItemNotExtracted[] =
    L"CResourceUnpacker::OnExtractStream(67) : archive.ExtractFile(%s, %s) failed: 0x%08x\r\n";
constexpr wchar_t kExtractionStart[] = L"Extracting: %s %I64d (eFileType_UIPackage)";
constexpr wchar_t kExtractionFinished[] = L"Done Extracting: %s";

}  // namespace

ZIRA::EExtractType CResourceUnpacker::GetExtractType(DWORD dwFileType)
{
    // The archive reads move the package stream: every file after the UI archive is skipped.
    return dwFileType == ZIRA::eFileType_UIPackage ? ZIRA::eExtractType_Window : ZIRA::eExtractType_Skip;
}

HRESULT CResourceUnpacker::OnExtractStream(DWORD dwFileType, IByteStream* pStream, const wchar_t* pszFileName,
                                           ULONGLONG ullSize)
{
    // Any other type returns S_OK untouched, so such a call cannot fail the walk.
    if (dwFileType != ZIRA::eFileType_UIPackage)
        return S_OK;
    // A null name is logged as empty. The size is cast for %I64d, which expects a signed 64-bit
    // value.
    const wchar_t* pszName = pszFileName ? pszFileName : L"";
    TraceInformation(kExtractionStart, pszName, static_cast<LONGLONG>(ullSize));

    CUnpackerArchive archive;
    const HRESULT hr = archive.InitializeAndOpen(pStream, kArchiveNotInitialized, kArchiveNotOpened);
    if (FAILED(hr))
        return hr;
    // ExtractFile fails with 0x80070002 when no item has that name. The failure is logged with the
    // item name, the output path and the result.
    ZIRA_RETURN_IF_FAILED(archive->ExtractFile(m_strItemName.c_str(), m_strOutputPath.c_str()), kItemNotExtracted,
                          m_strItemName.c_str(), m_strOutputPath.c_str(), hrFailed);
    TraceInformation(kExtractionFinished, pszName);
    return S_OK;
}
