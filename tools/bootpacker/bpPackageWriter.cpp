/*
 * Builds a bootstrap package from a stub program and a list of archive files, checks the inputs
 * beforehand and verifies the result afterwards. WritePackageFile takes the StubInfo that
 * CheckStub fills and writes the package in order: the stub's image and certificate, a table
 * header, a pointer archive of names, sizes and types, the archives themselves and zero padding.
 * It then clears the security directory and recomputes the checksum. VerifyPackageContents reads
 * the written file back through the layout reader and the package reader, and WriteStubCopy cuts
 * the stub back out of a finished package with its own certificate described again. Each call
 * copies through its own 1 MB buffer.
 */
#include "bpPackageWriter.h"

#include <memory>
#include <new>
#include <set>

#include "bpPackageWalk.h"
#include "bpText.h"
#include "kqFile.h"
#include "kqMemory.h"
#include "kqMemoryArchive.h"
#include "ZIRA_PEFileHelper.h"

namespace {

// Chunk size for CopyRange and SameRange; every buffer passed to them must hold at least this many
// bytes.
const DWORD kCopyChunk = 1024 * 1024;

// Formats the last system error recorded by the file object as "error N", for the tool's messages.
std::string SystemError(const CFile& file)
{
    return "error " + std::to_string(file.GetLastError());
}

// Copies ullCount bytes from source at ullFrom to the destination's current position.
bool CopyRange(CFile& source, ULONGLONG ullFrom, ULONGLONG ullCount, CFile& destination, BYTE* pBuffer)
{
    // Only the source is positioned; the destination keeps its current position, so successive
    // calls append their ranges back to back.
    if (!source.SetPosition(ullFrom))
        return false;
    while (ullCount > 0) {
        // Each pass moves at most kCopyChunk bytes, so the cast to DWORD cannot lose bits; 2.5 MB
        // goes as 1 MB, 1 MB and 0.5 MB.
        const DWORD dwChunk = static_cast<DWORD>(ullCount < kCopyChunk ? ullCount : kCopyChunk);
        if (!source.Read(pBuffer, dwChunk) || !destination.Write(pBuffer, dwChunk))
            return false;
        ullCount -= dwChunk;
    }
    return true;
}

// Compares ullCount bytes of two files at their offsets.
bool SameRange(CFile& a, ULONGLONG ullA, CFile& b, ULONGLONG ullB, ULONGLONG ullCount, BYTE* pBufferA, BYTE* pBufferB)
{
    // A failed seek or read counts the same as a difference: the caller only learns false.
    if (!a.SetPosition(ullA) || !b.SetPosition(ullB))
        return false;
    while (ullCount > 0) {
        const DWORD dwChunk = static_cast<DWORD>(ullCount < kCopyChunk ? ullCount : kCopyChunk);
        // Both files are read in the same chunk sizes, so each memcmp compares bytes at equal
        // distances from the two start offsets.
        if (!a.Read(pBufferA, dwChunk) || !b.Read(pBufferB, dwChunk) || memcmp(pBufferA, pBufferB, dwChunk) != 0)
            return false;
        ullCount -= dwChunk;
    }
    return true;
}

bool OpenForReading(CFile& file, const std::wstring& strPath)
{
    // Opens an existing file for reading with a sequential-scan hint; other handles may read the
    // file but not write it while it is open.
    return file.Open(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN);
}

// Serialises one record per input, in input order: its entry name, its size in bytes and its type.
// sizes must run parallel to inputs, and any refused write is reported as out of memory.
bool BuildPointerArchive(const std::vector<PackageInput>& inputs, const std::vector<ULONGLONG>& sizes, CMemory& memory,
                         std::string& strError)
{
    CMemoryArchive archive(memory, eArchiveMode_Store);
    for (size_t i = 0; i < inputs.size(); ++i) {
        const std::wstring strName = EntryName(inputs[i].strPath);
        if (!archive.WriteStringW(strName.c_str()) || !archive.WriteULongLong(sizes[i]) ||
            !archive.WriteDWord(inputs[i].dwType)) {
            strError = "out of memory";
            return false;
        }
    }
    return true;
}

}  // namespace

std::wstring EntryName(const std::wstring& strPath)
{
    // Cuts after the last backslash, slash or drive colon: "C:\in\data.7z" and "C:data.7z" both
    // give "data.7z", while a path ending in a separator gives an empty name, which
    // AddDistinctEntryName refuses.
    const size_t pos = strPath.find_last_of(L"\\/:");
    return pos == std::wstring::npos ? strPath : strPath.substr(pos + 1);
}

ULONGLONG PackageFileSize(const StubInfo& stub, DWORD dwPointerArchiveLength, const std::vector<ULONGLONG>& sizes)
{
    // The cap leaves room for the rounding's +7. Once the running sum would pass it, the sum
    // sticks at ullMax, which still rounds to a size far above 4 GB for the caller's check.
    const ULONGLONG ullMax = ~0ULL - 8;
    // An unsigned stub is followed by a zero DWORD in place of a certificate, so it counts 4 bytes
    // here.
    ULONGLONG ullSize = static_cast<ULONGLONG>(stub.pe.dwEndOfImage) +
                        (stub.dwCertificateLength ? stub.dwCertificateLength : sizeof(DWORD)) +
                        ZIRA::kPackageTableHeaderSize + dwPointerArchiveLength;
    // Each entry is added only if it fits below ullMax; otherwise the total saturates, and later
    // entries cannot wrap it.
    for (ULONGLONG ullEntry : sizes)
        ullSize = ullEntry > ullMax - ullSize ? ullMax : ullSize + ullEntry;
    // Rounds up to a multiple of 8: a total of 4101 becomes 4104, the same padding
    // WritePackageFile writes at the end.
    return (ullSize + 7) / 8 * 8;
}

bool CheckStub(const std::wstring& strPath, StubInfo& info, std::string& strError)
{
    const std::string strSource = ToUtf8(strPath);
    // Reset first so that a refused stub leaves no facts from an earlier one, and an accepted
    // unsigned stub keeps dwCertificateLength at 0.
    info = StubInfo();
    // Checked on its own so that a missing stub gets the missing-file text rather than a PE
    // reading error.
    if (GetFileAttributesW(strPath.c_str()) == INVALID_FILE_ATTRIBUTES) {
        strError = "stub " + MissingFileText(strPath);
        return false;
    }
    // A finished package is no stub: its table and archives would be copied in as the program.
    PackageLayout packageLayout;
    std::string strNotPackage;
    // Here success is the refusal: any file the layout reader accepts as a package is refused, and
    // its reason text for not being one is discarded.
    if (ReadPackageLayout(strPath, packageLayout, strNotPackage)) {
        strError = "stub " + strSource + ": this is a package (it carries a package table with " +
                   std::to_string(packageLayout.entries.size()) +
                   " entries), not the bare Bootling.exe; give the program itself as --stub";
        return false;
    }
    std::string strProblem;
    if (!ReadPeFacts(strPath, info.pe, strProblem)) {
        strError = "stub " + strProblem;
        return false;
    }
    const PeFacts& pe = info.pe;
    // No security directory at all: the stub is unsigned and must end exactly at its end of image,
    // because WritePackageFile copies only up to dwEndOfImage.
    if (pe.dwSecurityOffset == 0 && pe.dwSecuritySize == 0) {
        if (pe.ullFileSize != pe.dwEndOfImage) {
            strError = "stub " + strSource + ": " + std::to_string(pe.ullFileSize - pe.dwEndOfImage) +
                       " bytes follow its last section (a COFF symbol table or other data); strip the program "
                       "(link with -s) so that nothing follows its image";
            return false;
        }
        return true;
    }
    // Signed: the certificate table must start directly after the image, where WritePackageFile
    // and WriteStubCopy expect the stub's certificate.
    if (pe.dwSecurityOffset != pe.dwEndOfImage) {
        strError = "stub " + strSource + ": its certificate table starts at " + std::to_string(pe.dwSecurityOffset) +
                   ", not at its end of image " + std::to_string(pe.dwEndOfImage) +
                   " (a COFF symbol table or other data lies behind its last section); strip the program before "
                   "signing it";
        return false;
    }
    // The table must also run to the end of the file, so nothing lies between the certificate and
    // the package table that follows it.
    if (static_cast<ULONGLONG>(pe.dwSecurityOffset) + pe.dwSecuritySize != pe.ullFileSize) {
        strError = "stub " + strSource + ": data follows its certificate table";
        return false;
    }
    CFile file;
    // dwHeader[0] is the WIN_CERTIFICATE dwLength; dwHeader[1] packs wRevision and
    // wCertificateType, read together as one little-endian DWORD.
    DWORD dwHeader[2] = {};
    // The size test runs first, so a table shorter than 8 bytes is refused without reading. When
    // the open fails, SystemError reports the open's error.
    if (pe.dwSecuritySize < sizeof(dwHeader) || !OpenForReading(file, strPath) ||
        !file.ReadAt(pe.dwEndOfImage, dwHeader, sizeof(dwHeader))) {
        strError = "stub " + strSource + ": cannot read its certificate table (" + SystemError(file) + ")";
        return false;
    }
    // An unsigned stub that carries settings of its own has the settings block as its whole
    // table: it counts as unsigned, and its old settings are not carried into the package.
    if (ZIRA::IsSettingsBlockMagic(dwHeader[1]))
        return true;
    // WIN_CERTIFICATE: wRevision 0x0200, wCertificateType 2 (PKCS#7 signed data).
    if (dwHeader[1] != 0x00020200) {
        strError = "stub " + strSource + ": its certificate table does not start with an Authenticode certificate";
        return false;
    }
    // Only the first certificate's length is kept, and the package copies exactly that many bytes
    // after the image. A length below 8 could not hold its own header.
    info.dwCertificateLength = dwHeader[0];
    if (info.dwCertificateLength < 8 || info.dwCertificateLength > pe.dwSecuritySize) {
        strError = "stub " + strSource + ": its certificate length " + std::to_string(info.dwCertificateLength) +
                   " does not fit its certificate table";
        return false;
    }
    return true;
}

bool AddDistinctEntryName(std::set<std::wstring>& names, const std::wstring& strName)
{
    if (strName.empty())
        return false;
    std::wstring strUpper = strName;
    // Upper-cases a copy in place with the system's case mapping, so "Data.7z" and "DATA.7Z"
    // collide. The set holds only upper-cased names and must not be filled any other way.
    CharUpperBuffW(&strUpper[0], static_cast<DWORD>(strUpper.size()));
    // insert reports false for a name already present, which is the duplicate case.
    return names.insert(strUpper).second;
}

bool CheckInputs(const std::vector<PackageInput>& inputs, std::string& strError)
{
    // One set spans all inputs, so of two equal names the second input is the one reported.
    std::set<std::wstring> names;
    for (const PackageInput& input : inputs) {
        const std::string strSource = ToUtf8(input.strPath);
        const DWORD dwAttributes = GetFileAttributesW(input.strPath.c_str());
        // Existence and the folder test use attributes only; opening each file is left to
        // WritePackageFile.
        if (dwAttributes == INVALID_FILE_ATTRIBUTES) {
            strError = "archive (" + PackageFileTypeName(input.dwType) + ") " + MissingFileText(input.strPath);
            return false;
        }
        if (dwAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            strError = "archive " + strSource + " (" + PackageFileTypeName(input.dwType) + "): is a folder, not a file";
            return false;
        }
        const std::wstring strName = EntryName(input.strPath);
        if (!AddDistinctEntryName(names, strName)) {
            strError = "archive " + strSource + ": another archive has the same file name \"" + ToUtf8(strName) +
                       "\"; the entries of a package need different names";
            return false;
        }
    }
    return true;
}

bool WritePackageFile(const std::wstring& strStub, const StubInfo& stub, const std::vector<PackageInput>& inputs,
                      const std::wstring& strOutput, std::string& strError)
{
    const std::string strTarget = ToUtf8(strOutput);
    // One 1 MB buffer serves every copy in this call; the nothrow new turns an allocation failure
    // into an error text instead of an exception.
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[kCopyChunk]);
    if (!buffer) {
        strError = "out of memory";
        return false;
    }

    // Sizes are taken once, here. They go into the pointer archive and are also the byte counts
    // copied later, so the table's sizes are exactly what is written.
    std::vector<ULONGLONG> sizes;
    for (const PackageInput& input : inputs) {
        CFile file;
        ULONGLONG ullSize = 0;
        if (!OpenForReading(file, input.strPath) || !file.GetSize(&ullSize)) {
            strError = "archive " + ToUtf8(input.strPath) + ": cannot read it (" + SystemError(file) + ")";
            return false;
        }
        sizes.push_back(ullSize);
    }
    CMemory pointerArchive;
    if (!BuildPointerArchive(inputs, sizes, pointerArchive, strError))
        return false;
    // Refused before anything is copied: the certificate table's offset is a 32-bit field.
    if (PackageFileSize(stub, pointerArchive.GetSize(), sizes) > 0xFFFFFFFFull) {
        strError = strTarget + ": a package of 4 GB or more cannot be signed";
        return false;
    }

    CFile out;
    // CREATE_ALWAYS replaces any existing file. Read access is needed because ReadHeaders reads
    // the same handle back below.
    if (!out.Open(strOutput.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0)) {
        strError = strTarget + ": cannot create the file (" + SystemError(out) + ")";
        return false;
    }
    // Reports the output's last system error; every plain write failure after the file exists goes
    // through it.
    auto writeFailed = [&]() {
        strError = strTarget + ": cannot write the file (" + SystemError(out) + ")";
        return false;
    };

    // The stub's image and its own certificate, exactly as signed; a zero word when unsigned.
    CFile stubFile;
    if (!OpenForReading(stubFile, strStub)) {
        strError = "stub " + ToUtf8(strStub) + ": cannot open it (" + SystemError(stubFile) + ")";
        return false;
    }
    // For a signed stub this copies the image plus exactly one certificate of dwCertificateLength
    // bytes; for an unsigned stub it copies only the image, and the zero word follows.
    if (!CopyRange(stubFile, 0, static_cast<ULONGLONG>(stub.pe.dwEndOfImage) + stub.dwCertificateLength, out,
                   buffer.get())) {
        strError = "stub " + ToUtf8(strStub) + ": cannot copy it into " + strTarget;
        return false;
    }
    if (stub.dwCertificateLength == 0) {
        const DWORD dwZero = 0;
        if (!out.Write(&dwZero, sizeof(dwZero)))
            return writeFailed();
    }

    // Header layout: the magic at 0, the version at 4, the 64-bit entry count at 8 and the pointer
    // archive's length at 16, each copied in the machine's little-endian byte order.
    BYTE header[ZIRA::kPackageTableHeaderSize];
    const ULONGLONG ullCount = inputs.size();
    const DWORD dwArchiveLength = pointerArchive.GetSize();
    memcpy(header, &ZIRA::kPackageTableMagic, 4);
    memcpy(header + 4, &ZIRA::kPackageTableVersion, 4);
    memcpy(header + 8, &ullCount, 8);
    memcpy(header + 16, &dwArchiveLength, 4);
    // With no inputs the pointer archive is empty, and nothing is written after the header.
    if (!out.Write(header, sizeof(header)) ||
        (dwArchiveLength && !out.Write(pointerArchive.GetData(), dwArchiveLength)))
        return writeFailed();

    // Entries follow the pointer archive back to back, in input order, and each is exactly
    // sizes[i] bytes long.
    for (size_t i = 0; i < inputs.size(); ++i) {
        CFile input;
        if (!OpenForReading(input, inputs[i].strPath) || !CopyRange(input, 0, sizes[i], out, buffer.get())) {
            strError = "archive " + ToUtf8(inputs[i].strPath) + ": cannot copy it into " + strTarget;
            return false;
        }
    }

    // A certificate table must start on an 8-byte boundary.
    ULONGLONG ullEnd = 0;
    if (!out.GetPosition(&ullEnd))
        return writeFailed();
    const BYTE zeros[8] = {};
    // If the file ends at 4101 the pad is (8 - 5) % 8 = 3 zero bytes; if it ends at 4104, the
    // outer % 8 makes it 0.
    const DWORD dwPad = static_cast<DWORD>((8 - ullEnd % 8) % 8);
    if (dwPad && !out.Write(zeros, dwPad))
        return writeFailed();
    // Flushed so that ReadHeaders and the checksum, which work from the file, see every byte
    // written above.
    if (!out.Flush())
        return writeFailed();

    // The copied stub's signature covers only the stub: the package is unsigned until signed.
    ZIRA::CPEFileHelper helper;
    if (!helper.ReadHeaders(out, true)) {
        strError = strTarget + ": cannot read back the headers";
        return false;
    }
    // A zero offset and size mark no certificate table; the stub's certificate bytes stay in the
    // file as plain data in front of the package table.
    helper.m_dwCertificateTableOffset = 0;
    helper.m_dwCertificateTableSize = 0;
    if (!helper.UpdateSecurityDirectoryEntry(out) || !helper.UpdateChecksum(out, strOutput.c_str()) || !out.Flush()) {
        strError = strTarget + ": cannot clear the security directory or update the checksum";
        return false;
    }
    return true;
}

bool WriteStubCopy(const std::wstring& strPackage, const PackageLayout& layout, const std::wstring& strOutput,
                   std::string& strError)
{
    const std::string strTarget = ToUtf8(strOutput);
    // One 1 MB buffer, as in WritePackageFile; allocation failure becomes an error text.
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[kCopyChunk]);
    if (!buffer) {
        strError = "out of memory";
        return false;
    }
    CFile in;
    CFile out;
    if (!OpenForReading(in, strPackage)) {
        strError = ToUtf8(strPackage) + ": cannot open it (" + SystemError(in) + ")";
        return false;
    }
    // Shared for reading: the checksum is computed by opening the file by name.
    if (!out.Open(strOutput.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0) ||
        !CopyRange(in, 0, layout.ullTableOffset, out, buffer.get()) || !out.Flush()) {
        strError = strTarget + ": cannot write the stub's copy (" + SystemError(out) + ")";
        return false;
    }
    // The copy still carries the package's security directory entry.
    ZIRA::CPEFileHelper helper;
    if (!helper.ReadHeaders(out, true)) {
        strError = strTarget + ": cannot read back the headers";
        return false;
    }
    // A signed stub gets its table entry back at its end of image with the stored certificate
    // length. An unsigned stub gets offset and size 0.
    helper.m_dwCertificateTableOffset = layout.dwStubCertificateLength ? layout.pe.dwEndOfImage : 0;
    helper.m_dwCertificateTableSize = layout.dwStubCertificateLength;
    // The checksum is recomputed after the entry changes, so it covers the restored directory.
    if (!helper.UpdateSecurityDirectoryEntry(out) || !helper.UpdateChecksum(out, strOutput.c_str()) || !out.Flush()) {
        strError = strTarget + ": cannot restore the security directory or update the checksum";
        return false;
    }
    return true;
}

bool VerifyPackageContents(const std::wstring& strPackage, const std::wstring& strStub, const StubInfo& stub,
                           const std::vector<PackageInput>& inputs, std::string& strError)
{
    const std::string strSource = ToUtf8(strPackage);
    PackageLayout layout;
    std::string strProblem;
    // The written file is parsed from scratch, not from what WritePackageFile remembers.
    if (!ReadPackageLayout(strPackage, layout, strProblem)) {
        strError = "read-back: " + strProblem;
        return false;
    }
    // The cheap checks from the layout come first: image end, certificate length, table version
    // and entry count must all match what was written.
    if (layout.pe.dwEndOfImage != stub.pe.dwEndOfImage || layout.dwStubCertificateLength != stub.dwCertificateLength ||
        layout.dwTableVersion != ZIRA::kPackageTableVersion || layout.entries.size() != inputs.size()) {
        strError = "read-back: " + strSource + ": the stub or the package table differs from what was written";
        return false;
    }
    // Two buffers, one per file, because SameRange compares chunks side by side.
    std::unique_ptr<BYTE[]> a(new (std::nothrow) BYTE[kCopyChunk]);
    std::unique_ptr<BYTE[]> b(new (std::nothrow) BYTE[kCopyChunk]);
    if (!a || !b) {
        strError = "out of memory";
        return false;
    }
    CFile package;
    CFile stubFile;
    if (!OpenForReading(package, strPackage) || !OpenForReading(stubFile, strStub)) {
        strError = "read-back: cannot open " + strSource + " or the stub";
        return false;
    }
    // The image up to the checksum and security entry differ by design; compare the sections
    // and the certificate, which the package must carry unchanged.
    ZIRA::CPEFileHelper helper;
    if (!helper.ReadHeaders(stubFile, false)) {
        strError = "read-back: cannot read the stub's headers";
        return false;
    }
    // Starts just past the 8-byte security directory entry, its offset and size DWORDs. The PE
    // checksum field lies before it in the optional header, so both changed fields fall outside
    // the compared range.
    const ULONGLONG ullAfterEntry = static_cast<ULONGLONG>(helper.m_dwSecurityEntryOffset) + 8;
    // Ends after the stub's certificate; for an unsigned stub this is the end of image, and the
    // package's zero word is not compared.
    const ULONGLONG ullStubEnd = static_cast<ULONGLONG>(stub.pe.dwEndOfImage) + stub.dwCertificateLength;
    // The same offsets serve both files because the package begins with the stub's bytes.
    if (!SameRange(package, ullAfterEntry, stubFile, ullAfterEntry, ullStubEnd - ullAfterEntry, a.get(), b.get())) {
        strError = "read-back: " + strSource + ": the stub's image or certificate differs from the stub";
        return false;
    }
    // The entries as the bootstrap program will walk them: names, types, sizes and bytes.
    if (!CompareWithPackageReader(strPackage, inputs, strProblem)) {
        strError = "read-back: " + strProblem;
        return false;
    }
    return true;
}
