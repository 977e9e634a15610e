/*
 * Turns a package file into a PackageLayout in three passes that must run in this order. ReadFacts
 * checks and reads the PE headers through CPEFileHelper. The library's CPackageReader then walks
 * the package table and its entries. Last, ReadCertificateTable reads the package's own
 * certificate table, and its overlap test needs the payload end the reader found. Each pass checks
 * lengths against the file size and reports the first problem as one message prefixed with the
 * path. ReadPeFacts and HasSettingsBlock run only parts of this chain.
 */
#include "bpPackageLayout.h"

#include "ZIRA_PEFileHelper.h"
#include "ZIRA_Result.h"
#include "bpResultText.h"
#include "bpText.h"
#include "kqFile.h"

namespace {

bool ReadU32At(CFile& file, ULONGLONG ullPosition, DWORD* pdwValue)
{
    return file.ReadAt(ullPosition, pdwValue, sizeof(*pdwValue));
}

// The helper must read the headers before its checksum, end-of-image and certificate-table fields
// are copied into facts.
bool ReadFacts(CFile& file, const std::string& strSource, ZIRA::CPEFileHelper& helper, PeFacts& facts,
               std::string& strError)
{
    if (!file.GetSize(&facts.ullFileSize)) {
        strError = strSource + ": cannot read the file size (error " + std::to_string(file.GetLastError()) + ")";
        return false;
    }
    if (!helper.ReadHeaders(file, false)) {
        // A file with a whole DOS header whose PE headers are cut off by the file's end, or
        // begin but do not end, was cut short.
        WORD wSignature = 0;
        DWORD dwNtOffset = 0;
        DWORD dwPeSignature = 0;
        // This tells a cut-short file apart from a file that is not PE at all. It needs at least
        // 0x40 bytes, an MZ signature, and a dword at 0x3C that points either past the end or at a
        // PE signature the helper still could not read past. For example, a 200-byte file whose
        // offset is 256 needs 260 bytes, so it is reported as truncated.
        if (facts.ullFileSize >= 0x40 && file.ReadAt(0, &wSignature, sizeof(wSignature)) &&
            wSignature == IMAGE_DOS_SIGNATURE && ReadU32At(file, 0x3C, &dwNtOffset) &&
            (static_cast<ULONGLONG>(dwNtOffset) + 4 > facts.ullFileSize ||
             (ReadU32At(file, dwNtOffset, &dwPeSignature) && dwPeSignature == IMAGE_NT_SIGNATURE))) {
            strError = strSource + ": truncated: the file ends after " + std::to_string(facts.ullFileSize) +
                       " bytes, inside its PE headers";
            return false;
        }
        strError = strSource + ": not a PE file (no valid DOS, PE or section headers)";
        return false;
    }
    DWORD dwNtOffset = 0;
    WORD wMachine = 0;
    WORD wMagic = 0;
    // The machine word lies 4 bytes past the start of the NT headers, after the PE signature, and
    // the optional header's magic lies 0x18 bytes past it. The checksum is read at the offset the
    // helper found.
    if (!ReadU32At(file, 0x3C, &dwNtOffset) || !file.ReadAt(static_cast<ULONGLONG>(dwNtOffset) + 4, &wMachine, 2) ||
        !file.ReadAt(static_cast<ULONGLONG>(dwNtOffset) + 0x18, &wMagic, 2) ||
        !ReadU32At(file, helper.m_dwChecksumOffset, &facts.dwChecksum)) {
        strError = strSource + ": not a PE file (headers cannot be read)";
        return false;
    }
    facts.wMachine = wMachine;
    // 0x20B is the PE32+ optional-header magic; any other value counts as PE32.
    facts.bPE32Plus = wMagic == 0x20B;
    facts.dwEndOfImage = helper.m_dwEndOfImage;
    facts.dwSecurityOffset = helper.m_dwCertificateTableOffset;
    facts.dwSecuritySize = helper.m_dwCertificateTableSize;
    // An image whose last section ends at 0x5000 in a 0x4800-byte file is reported as truncated
    // rather than as not PE.
    if (facts.dwEndOfImage > facts.ullFileSize) {
        strError = strSource + ": truncated: its last section ends at " + std::to_string(facts.dwEndOfImage) +
                   " but the file ends after " + std::to_string(facts.ullFileSize) + " bytes";
        return false;
    }
    return true;
}

// A missing file or folder gets the shared missing-file text; any other open error is described
// from its Win32 code.
bool Open(CFile& file, const std::wstring& strPath, const std::string& strSource, std::string& strError)
{
    if (file.Open(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0))
        return true;
    const DWORD dwError = file.GetLastError();
    if (dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND)
        strError = MissingFileText(strPath);
    else
        strError = strSource + ": cannot open the file: " + DescribeResult(HRESULT_FROM_WIN32(dwError));
    return false;
}

// The package's own certificate table: a real certificate, then the settings block; or the
// settings block alone (an unsigned package).
bool ReadCertificateTable(CFile& file, const std::string& strSource, PackageLayout& layout, std::string& strError)
{
    const ULONGLONG ullFileSize = layout.pe.ullFileSize;
    const DWORD dwTable = layout.pe.dwSecurityOffset;
    // With no security directory there is nothing to read. bSigned and bHasSettingsBlock stay
    // false, and this is not an error.
    if (dwTable != 0 && layout.pe.dwSecuritySize != 0) {
        // The table must start at or after the end of the last entry the reader found, so
        // ullPayloadEnd must be set before this runs.
        if (dwTable < layout.ullPayloadEnd) {
            strError = strSource + ": the certificate table overlaps the package entries";
            return false;
        }
        if (static_cast<ULONGLONG>(dwTable) + layout.pe.dwSecuritySize > ullFileSize) {
            strError = strSource + ": truncated: its certificate table (" + std::to_string(layout.pe.dwSecuritySize) +
                       " bytes at " + std::to_string(dwTable) + ") runs past the end of the file (" +
                       std::to_string(ullFileSize) + " bytes)";
            return false;
        }
        DWORD dwFirst = 0;
        DWORD dwSecond = 0;
        if (!ReadU32At(file, dwTable, &dwFirst) || !ReadU32At(file, static_cast<ULONGLONG>(dwTable) + 4, &dwSecond)) {
            strError = strSource + ": the certificate table cannot be read";
            return false;
        }
        // The library decides from the table's first two dwords whether a real certificate comes
        // first and where the settings block starts. For a signed table, the first dword is that
        // certificate's length.
        const ULONGLONG ullBlock = ZIRA::SettingsBlockPosition(dwTable, dwFirst, dwSecond, &layout.bSigned);
        if (layout.bSigned)
            layout.dwCertificateLength = dwFirst;
        DWORD dwBlockSize = 0;
        DWORD dwBlockMagic = 0;
        // The block needs its size and magic dwords inside the file. A missing or unrecognised
        // block leaves bHasSettingsBlock false and still returns true.
        if (ullBlock + 8 <= ullFileSize && ReadU32At(file, ullBlock, &dwBlockSize) &&
            ReadU32At(file, ullBlock + 4, &dwBlockMagic) && ZIRA::IsSettingsBlockMagic(dwBlockMagic)) {
            layout.bHasSettingsBlock = true;
            layout.dwSettingsBlockOffset = static_cast<DWORD>(ullBlock);
            layout.dwSettingsBlockSize = dwBlockSize;
            layout.dwSettingsBlockVersion = 0;
            // Only the current magic is followed by a version dword; other accepted magics keep
            // version 0.
            if (dwBlockMagic == ZIRA::kSettingsBlockMagic)
                ReadU32At(file, ullBlock + 8, &layout.dwSettingsBlockVersion);
        }
    }
    return true;
}

// The reader's refusal in the tool's words; entry is the one Next was reading.
std::string DescribeTableFault(ZIRA::EPackageFault eFault, HRESULT hr, const PackageLayout& layout,
                               const PackageEntryInfo& entry)
{
    // The caller fills the layout's table fields from the reader before calling this, so even on
    // failure the message quotes the version, count and length the reader saw.
    switch (eFault) {
    case ZIRA::ePackageFault_Image:
        return "no package: nothing follows the program's image (a bare program, or a package truncated to it)";
    case ZIRA::ePackageFault_NoTable:
        return "no package table after the stub's certificate";
    case ZIRA::ePackageFault_Magic:
        return "no package table (\"pcPB\") after the stub's certificate";
    case ZIRA::ePackageFault_Version:
        return "package table version " + std::to_string(layout.dwTableVersion) + " is not supported";
    case ZIRA::ePackageFault_Sizes:
        return "truncated or damaged: the package table's sizes do not fit the file (" +
               std::to_string(layout.ullEntryCount) + " entries in " + std::to_string(layout.dwPointerArchiveLength) +
               " bytes)";
    case ZIRA::ePackageFault_Entry:
        return "package table entry " + std::to_string(entry.ullIndex) + " cannot be read";
    case ZIRA::ePackageFault_EntryPastEnd:
        return "truncated: package entry \"" + ToUtf8(entry.strName) + "\" runs past the end of the file";
    default:
        return "cannot read the package table: " + DescribeResult(hr);
    }
}

}  // namespace

// Unknown type numbers are printed in decimal rather than refused.
std::string PackageFileTypeName(DWORD dwType)
{
    switch (dwType) {
    case ZIRA::eFileType_ProductPackage: return "product";
    case ZIRA::eFileType_InstallPackage: return "install";
    case ZIRA::eFileType_AuxPackage: return "aux";
    case ZIRA::eFileType_UIPackage: return "ui";
    case ZIRA::eFileType_Stub: return "stub";
    default: return std::to_string(dwType);
    }
}

bool ReadPeFacts(const std::wstring& strPath, PeFacts& facts, std::string& strError)
{
    const std::string strSource = ToUtf8(strPath);
    CFile file;
    if (!Open(file, strPath, strSource, strError))
        return false;
    ZIRA::CPEFileHelper helper;
    return ReadFacts(file, strSource, helper, facts, strError);
}

bool ReadPackageLayout(const std::wstring& strPath, PackageLayout& layout, std::string& strError)
{
    const std::string strSource = ToUtf8(strPath);
    // The layout is reset first, so no field of an earlier layout survives a failed or partial
    // read.
    layout = PackageLayout();
    CFile file;
    if (!Open(file, strPath, strSource, strError))
        return false;
    ZIRA::CPEFileHelper helper;
    // PE checks come first, so a non-PE file gets a PE message rather than a package-table fault.
    if (!ReadFacts(file, strSource, helper, layout.pe, strError))
        return false;

    ZIRA::CPackageReader reader;
    // The reader opens the file by path on its own, while the CFile above stays open for the
    // certificate table.
    HRESULT hr = reader.Open(strPath.c_str());
    if (SUCCEEDED(hr))
        hr = reader.ReadTable();
    PackageEntryInfo entry;
    // Next returns S_OK for each entry, and anything else ends the loop. On a failure code, hr
    // stays FAILED and entry still holds what Next was reading.
    while (SUCCEEDED(hr) && (hr = reader.Next(entry)) == S_OK) {
        // A false result from GuardAllocation around the push_back is reported as out of memory.
        if (!ZIRA::GuardAllocation([&] {
                layout.entries.push_back(entry);
                return true;
            })) {
            strError = "out of memory";
            return false;
        }
    }
    // These values are copied before the failure check so DescribeTableFault can quote them;
    // ullPayloadEnd also feeds the certificate table's overlap test.
    layout.dwStubCertificateLength = reader.GetStubSignatureSize();
    layout.ullTableOffset = reader.GetTableOffset();
    layout.dwTableVersion = reader.GetVersion();
    layout.ullEntryCount = reader.GetCount();
    layout.dwPointerArchiveLength = reader.GetPointerArchiveLength();
    layout.ullPayloadEnd = reader.GetLayoutPosition();
    if (FAILED(hr)) {
        strError = strSource + ": " + DescribeTableFault(reader.GetFault(), hr, layout, entry);
        return false;
    }
    return ReadCertificateTable(file, strSource, layout, strError);
}

bool HasSettingsBlock(const std::wstring& strPath)
{
    PackageLayout layout;
    std::string strError;
    CFile file;
    ZIRA::CPEFileHelper helper;
    // Reads only the PE facts and the certificate table, not the package table. The messages are
    // discarded, so the source names are empty.
    return Open(file, strPath, "", strError) && ReadFacts(file, "", helper, layout.pe, strError) &&
           ReadCertificateTable(file, "", layout, strError) && layout.bHasSettingsBlock;
}
