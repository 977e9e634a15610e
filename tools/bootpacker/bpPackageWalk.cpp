/*
 * Runs the library's package reader over a package, either to extract every entry into a folder or
 * to compare every entry with the input files it was built from. Both go through Walk, which opens
 * the reader, reads the table and passes each entry, in table order, to a handler. A handler's
 * failure HRESULT stops the walk, and its problem text is appended to the reader-failed message.
 * IsPlainFileName checks the names that become output files.
 */
#include "bpPackageWalk.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <new>

#include "ZIRA_PackageReader.h"
#include "bpText.h"
#include "kqArchiveItemPath.h"
#include "kqFile.h"
#include "kqPathUtils.h"
#include "kqSmartPtr.h"

bool IsPlainFileName(const std::wstring& strName)
{
    // The library's item path check refuses device names (CON, NUL.txt, COM1), dot names,
    // trailing dots and blanks, colons and control characters. A single file name must also
    // have no folder parts and none of the other characters Windows reserves.
    return IsContainedItemPath(strName) && strName.find_first_of(L"\\/:*?\"<>|") == std::wstring::npos;
}

namespace {

// This is the size of each compare buffer, so a 600 KiB entry is compared in pieces of 256, 256
// and 88 KiB.
const DWORD kChunk = 256 * 1024;

// What is done with one entry; a failure sets strError and ends the walk.
using EntryHandler = std::function<HRESULT(ZIRA::CPackageReader& reader, const ZIRA::SPackageEntry& entry,
                                           std::string& strError)>;

// Hands every entry of the table to the handler, in table order; *pcEntries counts them.
bool Walk(const std::wstring& strPackage, const EntryHandler& handle, size_t* pcEntries, std::string& strError)
{
    *pcEntries = 0;
    // Only the handler fills this, so a reader failure outside it adds no extra text.
    std::string strProblem;
    ZIRA::CPackageReader reader;
    HRESULT hr = reader.Open(strPackage.c_str());
    if (SUCCEEDED(hr))
        hr = reader.ReadTable();
    ZIRA::SPackageEntry entry;
    while (SUCCEEDED(hr) && (hr = reader.Next(entry)) == S_OK) {
        // A failing handler's HRESULT ends the loop at the next test and becomes the walk's
        // result.
        hr = handle(reader, entry, strProblem);
        ++*pcEntries;
    }
    if (FAILED(hr)) {
        strError = ToUtf8(strPackage) + ": the package reader failed (" + HexCode(static_cast<DWORD>(hr)) + ")" +
                   (strProblem.empty() ? std::string() : ": " + strProblem);
        return false;
    }
    return true;
}

}  // namespace

bool ExtractWithPackageReader(const std::wstring& strPackage, const std::wstring& strFolder,
                              std::vector<std::wstring>& writtenPaths, std::string& strError)
{
    // Only paths written in this call are listed. On failure, the paths written before it stay
    // listed and their files are left in place.
    writtenPaths.clear();
    size_t cEntries = 0;
    return Walk(
        strPackage,
        [&](ZIRA::CPackageReader& reader, const ZIRA::SPackageEntry& entry, std::string& strProblem) {
            // The name is checked before joining, so no folder parts or reserved characters reach
            // AppendPath.
            if (!IsPlainFileName(entry.strName)) {
                strProblem = "entry name \"" + ToUtf8(entry.strName) + "\" is not a plain file name";
                return E_UNEXPECTED;
            }
            std::wstring strTarget = strFolder;
            if (!AppendPath(strTarget, entry.strName.c_str())) {
                strProblem = "out of memory";
                return E_OUTOFMEMORY;
            }
            const HRESULT hr = reader.CopyEntry(entry, strTarget.c_str());
            if (FAILED(hr)) {
                strProblem = ToUtf8(strTarget) + ": cannot write the entry (" + HexCode(static_cast<DWORD>(hr)) + ")";
                return hr;
            }
            writtenPaths.push_back(strTarget);
            return S_OK;
        },
        &cEntries, strError);
}

bool CompareWithPackageReader(const std::wstring& strPackage, const std::vector<PackageInput>& inputs,
                              std::string& strError)
{
    // Both buffers are allocated once without throwing and reused for every entry; a failed
    // allocation is reported as out of memory.
    std::unique_ptr<BYTE[]> a(new (std::nothrow) BYTE[kChunk]);
    std::unique_ptr<BYTE[]> b(new (std::nothrow) BYTE[kChunk]);
    if (!a || !b) {
        strError = "out of memory";
        return false;
    }
    size_t cEntries = 0;
    const bool bWalked = Walk(
        strPackage,
        [&](ZIRA::CPackageReader& reader, const ZIRA::SPackageEntry& entry, std::string& strProblem) {
            const std::string strEntry = "entry \"" + ToUtf8(entry.strName) + "\"";
            // Entries are matched to inputs by table position: entry n must come from inputs[n],
            // so an entry beyond the inputs was not in this input list.
            if (entry.ullIndex >= inputs.size()) {
                strProblem = strEntry + " was not written";
                return E_UNEXPECTED;
            }
            const PackageInput& input = inputs[static_cast<size_t>(entry.ullIndex)];
            CFile file;
            ULONGLONG ullInputSize = 0;
            // Name, type and size are all checked before any bytes are compared, and the name
            // compared is EntryName of the input path.
            if (entry.strName != EntryName(input.strPath) || entry.dwType != input.dwType ||
                !file.Open(input.strPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0) ||
                !file.GetSize(&ullInputSize) || ullInputSize != entry.ullSize) {
                strProblem = strEntry + " does not match " + ToUtf8(input.strPath) + " in name, type or size";
                return E_UNEXPECTED;
            }
            CSmartPtr<ZIRA::CFileStreamImpl> spStream;
            HRESULT hr = reader.OpenEntryStream(entry, spStream);
            if (FAILED(hr))
                return hr;
            for (ULONGLONG ullLeft = entry.ullSize; ullLeft > 0;) {
                const DWORD dwChunk = static_cast<DWORD>(std::min<ULONGLONG>(ullLeft, kChunk));
                // A failed read on either side counts as a difference, just like a byte mismatch.
                if (!spStream->Read(a.get(), dwChunk) || !file.Read(b.get(), dwChunk) ||
                    memcmp(a.get(), b.get(), dwChunk)) {
                    strProblem = strEntry + " differs from " + ToUtf8(input.strPath);
                    return E_UNEXPECTED;
                }
                ullLeft -= dwChunk;
            }
            return S_OK;
        },
        &cEntries, strError);
    if (!bWalked)
        return false;
    // The index check catches extra entries; this check catches a package with fewer entries than
    // inputs.
    if (cEntries != inputs.size()) {
        strError = ToUtf8(strPackage) + ": the package reader found " + std::to_string(cEntries) + " entries, not " +
                   std::to_string(inputs.size());
        return false;
    }
    return true;
}
