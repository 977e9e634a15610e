// A damaged copy of the sample package, run silently as a deployment would: the run ends with the
// code it always had, and its log names the damage once, in words a user can act on.
//   - cut short (an interrupted download): where the file ends and where its signature table
//     should reach;
//   - a flipped byte in the product archive: the archive by its name in the package and the item
//     that fails its CRC check.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "7zArchive.h"
#include "SamplePackageRun.h"
#include "UnpackerArchive.h"
#include "ZIRA_FileStreamImpl.h"
#include "ZIRA_PEFileHelper.h"
#include "ZIRA_PackageFormat.h"
#include "ZIRA_PackageReader.h"
#include "kqFile.h"
#include "kqTestFiles.h"

namespace {

// The results the run has always ended with for these faults: the settings cannot be read from
// a file cut short (E_UNEXPECTED), and the engine passes the adapter's CRC result on.
constexpr DWORD kCutShortExit = 0x8000FFFF;
constexpr DWORD kCrcExit = 0x80047C70;

constexpr const wchar_t* kIncomplete = L"the package file is incomplete";
constexpr const wchar_t* kDamaged = L" is damaged: item ";

class DamagedPackage : public bootlingtest::CSamplePackageRun
{
protected:
    // Where the package's signature table ends, by its security directory entry.
    ULONGLONG SignatureTableEnd()
    {
        CFile file;
        EXPECT_TRUE(file.Open(m_strProgram.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0));
        ZIRA::CPEFileHelper image;
        EXPECT_TRUE(image.ReadHeaders(file, false));
        return image.CertificateTableEnd();
    }

    // The package's product archive: its entry in the table.
    bool FindProductArchive(ZIRA::SPackageEntry& product)
    {
        ZIRA::CPackageReader reader;
        if (FAILED(reader.Open(m_strProgram.c_str())) || FAILED(reader.ReadTable()))
            return false;
        ZIRA::SPackageEntry entry;
        while (reader.Next(entry) == S_OK) {
            if (entry.dwType == ZIRA::eFileType_ProductPackage) {
                product = entry;
                return true;
            }
        }
        return false;
    }

    // The position, in the archive's bytes, of a byte whose flip makes an item fail its CRC
    // check (and not, say, the decoder's data check): tried from the end of the packed data, as
    // the adapter extracts them here. npos when none does.
    size_t FindCrcFlip(const std::vector<BYTE>& archive)
    {
        // The start header: the next header's offset (u64 at 12) counts from byte 32.
        if (archive.size() < 32)
            return std::string::npos;
        ULONGLONG ullNextHeader = 0;
        memcpy(&ullNextHeader, &archive[12], sizeof(ullNextHeader));
        const size_t nPackedEnd = static_cast<size_t>(32 + ullNextHeader);
        const std::wstring strTry = m_dir / L"try.7z";
        for (size_t nPos = nPackedEnd; nPos-- > 32 && nPackedEnd - nPos <= 512;) {
            std::vector<BYTE> bytes = archive;
            bytes[nPos] ^= 0x01;
            if (!kqtest::WriteFileBytes(strTry, bytes))
                return std::string::npos;
            CSmartPtr<ZIRA::CFileStreamImpl> spStream;
            spStream.Attach(ZIRA::CreateFileStreamImpl());
            if (!spStream ||
                !spStream->GetFile().Open(strTry.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0))
                return std::string::npos;
            CUnpackerArchive unpacker;
            HRESULT hr = unpacker.InitializeAndOpen(spStream.Get(), L"%08x", L"%08x");
            const std::wstring strOut = m_dir / L"tryout";
            if (SUCCEEDED(hr))
                hr = unpacker->ExtractArchive(strOut.c_str());
            kqtest::RemoveTree(strOut);
            if (hr == E_7Z_CRC_ERROR)
                return nPos;
        }
        return std::string::npos;
    }
};

TEST_F(DamagedPackage, CutShortIsNamedWithWhereItEndsAndWhereItShouldReach)
{
    const ULONGLONG ullTableEnd = SignatureTableEnd();
    std::vector<BYTE> bytes;
    ASSERT_TRUE(kqtest::ReadFileBytes(m_strProgram, bytes));
    ASSERT_EQ(ullTableEnd, bytes.size());
    // Cut in the middle of the product archive, as a download that stopped: the program's image
    // is whole (Windows starts it), what follows it is not.
    ZIRA::SPackageEntry product;
    ASSERT_TRUE(FindProductArchive(product));
    bytes.resize(static_cast<size_t>(product.ullOffset + product.ullSize / 2));
    ASSERT_TRUE(kqtest::WriteFileBytes(m_strProgram, bytes));

    EXPECT_EQ(kCutShortExit, Run(L"/qn"));
    const std::wstring strLine = L"the package file is incomplete: it ends at byte " + std::to_wstring(bytes.size()) +
                                 L", but its signature table reaches byte " + std::to_wstring(ullTableEnd) +
                                 L" (copy it again)";
    EXPECT_TRUE(Logged(strLine)) << Lines();
    EXPECT_EQ(1u, Count(kIncomplete)) << Lines();
    // The lines support has always searched for stay.
    EXPECT_TRUE(Holds(L"m_dwWinCertificateLength > m_dwMaxCertificateSize")) << Lines();
}

TEST_F(DamagedPackage, FlippedByteInTheProductArchiveNamesTheArchiveAndTheItem)
{
    ZIRA::SPackageEntry product;
    ASSERT_TRUE(FindProductArchive(product));
    std::vector<BYTE> bytes;
    ASSERT_TRUE(kqtest::ReadFileBytes(m_strProgram, bytes));
    ASSERT_LE(product.ullOffset + product.ullSize, bytes.size());
    const std::vector<BYTE> archive(bytes.begin() + static_cast<ptrdiff_t>(product.ullOffset),
                                    bytes.begin() + static_cast<ptrdiff_t>(product.ullOffset + product.ullSize));
    const size_t nFlip = FindCrcFlip(archive);
    ASSERT_NE(std::string::npos, nFlip) << "no byte of the product archive makes an item fail its CRC check";
    bytes[static_cast<size_t>(product.ullOffset) + nFlip] ^= 0x01;
    ASSERT_TRUE(kqtest::WriteFileBytes(m_strProgram, bytes));

    EXPECT_EQ(kCrcExit, Run(L"/qn"));
    EXPECT_TRUE(Holds(L"C7zArchive::SetOperationResult(819) : CRC check failed")) << Lines();
    // The sample product's items, in the archive tool's form.
    size_t nNamed = 0;
    for (const wchar_t* pszItem : {L"readme.txt", L"docs/license.txt", L"bin/vantry.ini"}) {
        if (Logged(L"archive " + product.strName + L" is damaged: item " + pszItem + L" fails its CRC check"))
            ++nNamed;
    }
    EXPECT_EQ(1u, nNamed) << Lines();
    EXPECT_EQ(1u, Count(kDamaged)) << Lines();
}

}  // namespace
