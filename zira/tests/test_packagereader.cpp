// The package reader pulled entry by entry: every entry at its place in the layout, streamed or
// copied in any order, and each damaged table refused at the step that finds it, with the rule
// it broke.
#include <gtest/gtest.h>

#include <functional>

#include "ZIRA_PackageReader.h"
#include "ZiraPackageBuilder.h"
#include "kqTestFiles.h"
#include "kqTestTrace.h"

using namespace ziratest;

namespace {

// Path of the running test program, which UnsignedStub uses as the source of the stub image that
// the package is built on.
std::wstring OwnProgram()
{
    wchar_t szPath[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, szPath, MAX_PATH);
    return szPath;
}

// Four entries: an empty one, whose zero size gives it the same offset as the entry after it, and
// a type number (9) outside the named file types. The odd sizes 40001 and 77 leave the entries
// that follow them at unaligned offsets.
std::vector<PackageFile> Files()
{
    return {{L"ui.7z", PatternBytes(20000, 1), ZIRA::eFileType_UIPackage},
            {L"empty.bin", std::string(), ZIRA::eFileType_AuxPackage},
            {L"product.7z", PatternBytes(40001, 2), ZIRA::eFileType_ProductPackage},
            {L"other.bin", PatternBytes(77, 3), 9}};
}

// Reads the whole size in one Read call. A size of zero skips the call, so the empty entry gives
// an empty string. On a failed read it returns a marker text, so the comparison fails and shows
// that text rather than raw data.
std::string ReadAll(IByteStream* pStream, ULONGLONG ullSize)
{
    std::string data(static_cast<size_t>(ullSize), '\0');
    if (ullSize && !pStream->Read(&data[0], static_cast<DWORD>(ullSize)))
        return "<read failed>";
    return data;
}

}  // namespace

TEST(PackageReader, PullsEntriesAtTheirPlacesAndHandsAnyOnInAnyOrder)
{
    kqtest::ClearTrace();
    kqtest::CTempDir dir;
    const std::string stub = UnsignedStub(OwnProgram());
    ASSERT_FALSE(stub.empty());
    const std::vector<PackageFile> files = Files();
    size_t nTable = 0;
    // Uses the default layout and reports through nTable the offset at which the package table
    // starts.
    const std::string package = BuildPackage(stub, files, PackageLayout(), &nTable);
    const std::wstring strPackage = dir.File(L"package.exe");
    ASSERT_TRUE(kqtest::WriteFileBytes(strPackage, package));

    ZIRA::CPackageReader reader;
    ASSERT_EQ(S_OK, reader.Open(strPackage.c_str()));
    EXPECT_EQ(nTable, reader.GetTableOffset());
    // The stub is unsigned, so nothing of a signature lies between the image and the table.
    EXPECT_EQ(0u, reader.GetStubSignatureSize());
    ASSERT_EQ(S_OK, reader.ReadTable());
    EXPECT_EQ(files.size(), reader.GetCount());
    std::vector<ZIRA::SPackageEntry> entries;
    ZIRA::SPackageEntry entry;
    // Next gives S_OK for each entry and S_FALSE once all are given. The check after the loop
    // shows that it keeps giving S_FALSE.
    while (reader.Next(entry) == S_OK)
        entries.push_back(entry);
    EXPECT_EQ(S_FALSE, reader.Next(entry));
    ASSERT_EQ(files.size(), entries.size());
    // Data starts behind the 20-byte table header and the pointer archive, and the entries lie
    // back to back in table order. If the archive ends at A, ui.7z starts at A, empty.bin and
    // product.7z both start at A + 20000, and other.bin starts at A + 60001.
    ULONGLONG ullOffset = nTable + 20 + reader.GetPointerArchiveLength();
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(i, entries[i].ullIndex);
        EXPECT_EQ(files[i].strName, entries[i].strName);
        EXPECT_EQ(files[i].data.size(), entries[i].ullSize);
        EXPECT_EQ(files[i].dwType, entries[i].dwType);
        EXPECT_EQ(ullOffset, entries[i].ullOffset);
        EXPECT_EQ(files[i].data, package.substr(static_cast<size_t>(entries[i].ullOffset), files[i].data.size()));
        ullOffset += files[i].data.size();
    }
    // The last entry's data ends exactly at the end of the file, so nothing trails the layout.
    EXPECT_EQ(package.size(), reader.GetLayoutPosition());

    // Backwards, after the walk ended: each entry as a window of its own and as a copy.
    for (size_t i = files.size(); i-- > 0;) {
        SCOPED_TRACE(i);
        CSmartPtr<ZIRA::CFileStreamImpl> spStream;
        ASSERT_EQ(S_OK, reader.OpenEntryStream(entries[i], spStream));
        ULONGLONG ullSize = 0;
        EXPECT_TRUE(spStream->GetSize(&ullSize));
        EXPECT_EQ(files[i].data.size(), ullSize);
        EXPECT_TRUE(ReadAll(spStream.Get(), ullSize) == files[i].data);
        const std::wstring strCopy = dir.File(L"copies\\" + files[i].strName);
        ASSERT_EQ(S_OK, reader.CopyEntry(entries[i], strCopy.c_str()));
        EXPECT_TRUE(kqtest::ReadFileBytes(strCopy) == files[i].data);
    }
    // rfind with position 0 is a starts-with test: no trace line may start with "Error : ".
    for (const std::wstring& strLine : kqtest::TraceLines())
        EXPECT_NE(0u, strLine.rfind(L"Error : ", 0)) << testing::PrintToString(strLine);
}

TEST(PackageReader, DamagedTablesAreRefusedWhereFoundWithTheirRule)
{
    kqtest::CTempDir dir;
    const std::string stub = UnsignedStub(OwnProgram());
    ASSERT_FALSE(stub.empty());
    const std::vector<PackageFile> files = Files();
    // The untouched package, which the two cut-short cases are trimmed from.
    const std::string good = BuildPackage(stub, files);
    size_t nTable = 0;
    // Built again with an explicit default layout only to learn the table offset that "header cut
    // short" cuts at: nTable + 19 is one byte short of the 20-byte header.
    BuildPackage(stub, files, PackageLayout(), &nTable);
    // A default layout with the one change that a case makes.
    auto Layout = [](std::function<void(PackageLayout&)> change) {
        PackageLayout layout;
        change(layout);
        return layout;
    };
    // The step at which a case's failure is expected to show.
    enum EStep { eStep_Open, eStep_ReadTable, eStep_Next };
    const struct
    {
        const char* pszName;
        std::string package;
        EStep eStep;
        ULONGLONG ullEntriesBefore;  // entries Next gave before the failure
        ZIRA::EPackageFault eFault;
        const wchar_t* pszLine;
    } cases[] = {
        {"nothing behind the image", stub.substr(0, stub.size() - 4), eStep_Open, 0, ZIRA::ePackageFault_Image,
         L"Error : failed to read signature size from end of PE (38)"},
        {"header cut short", good.substr(0, nTable + 19), eStep_Open, 0, ZIRA::ePackageFault_NoTable,
         L"Error : ZIRA::CFilePacker::Extract(668) : no package table at "},
        {"bad magic", BuildPackage(stub, files, Layout([](PackageLayout& l) { l.dwMagic = 0x12345678; })),
         eStep_ReadTable, 0, ZIRA::ePackageFault_Magic,
         L"Error : ZIRA::CFilePacker::Extract(705) : package table not found (0x12345678)"},
        {"version 3", BuildPackage(stub, files, Layout([](PackageLayout& l) { l.dwVersion = 3; })), eStep_ReadTable,
         0, ZIRA::ePackageFault_Version, L"Error : ZIRA::CFilePacker::Extract(719) : unexpected version (3)"},
        {"pointer archive past the end",
         BuildPackage(stub, files, Layout([](PackageLayout& l) {
                          // 0x10000000 bytes (268435456) lies far beyond a package of about 60 KB
                          // plus the stub, so the size check refuses the archive before the count
                          // is looked at.
                          l.bOverrideArchiveSize = true;
                          l.dwArchiveSize = 0x10000000;
                      })),
         eStep_ReadTable, 0, ZIRA::ePackageFault_Sizes,
         L"Error : ZIRA::CFilePacker::Extract(750) : pointer archive size 268435456 exceeds the file"},
        {"count beyond the pointer archive", BuildPackage(stub, files, Layout([](PackageLayout& l) { l.ullCount = 100; })),
         eStep_ReadTable, 0, ZIRA::ePackageFault_Sizes,
         L"Error : ZIRA::CFilePacker::Extract(752) : count of files 100 does not fit"},
        {"one more counted than listed", BuildPackage(stub, files, Layout([](PackageLayout& l) { l.ullCount = 5; })),
         eStep_Next, 4, ZIRA::ePackageFault_Entry,
         L"Error : ZIRA::CFilePacker::Extract(779) : failed to read data from pointer archive"},
        {"last entry cut short", good.substr(0, good.size() - 1), eStep_Next, 3, ZIRA::ePackageFault_EntryPastEnd,
         L"Error : ZIRA::CFilePacker::Extract(785) : file 3 (other.bin) of 77 bytes ends beyond the package"},
    };
    // Every case writes over the same file, and each case gets a reader of its own and a cleared
    // trace.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        kqtest::ClearTrace();
        const std::wstring strPackage = dir.File(L"package.exe");
        ASSERT_TRUE(kqtest::WriteFileBytes(strPackage, c.package));
        ZIRA::CPackageReader reader;
        HRESULT hr = reader.Open(strPackage.c_str());
        // Holds the last step that was tried. Each step runs only when the one before it
        // succeeded, so a refusal by Open leaves eStep_Open.
        EStep eStep = eStep_Open;
        if (SUCCEEDED(hr)) {
            eStep = eStep_ReadTable;
            hr = reader.ReadTable();
        }
        ULONGLONG cEntries = 0;
        ZIRA::SPackageEntry entry;
        if (SUCCEEDED(hr)) {
            eStep = eStep_Next;
            // The loop ends on the first result that is not S_OK. A clean end (S_FALSE) would
            // count as success and fail the FAILED check below.
            while ((hr = reader.Next(entry)) == S_OK)
                ++cEntries;
        }
        EXPECT_TRUE(FAILED(hr));
        EXPECT_EQ(c.eStep, eStep);
        EXPECT_EQ(c.ullEntriesBefore, cEntries);
        EXPECT_EQ(c.eFault, reader.GetFault());
        // Exactly one line with the case's text and exactly one error line overall: no step
        // reports the same fault twice.
        EXPECT_EQ(1u, kqtest::CountTraceLines(c.pszLine));
        size_t cErrors = 0;
        for (const std::wstring& strLine : kqtest::TraceLines())
            cErrors += strLine.rfind(L"Error : ", 0) == 0;
        EXPECT_EQ(1u, cErrors);
    }

    // A missing file, and a table read without a table found: the second says nothing more.
    kqtest::ClearTrace();
    ZIRA::CPackageReader reader;
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), reader.Open(dir.File(L"none.exe").c_str()));
    EXPECT_EQ(ZIRA::ePackageFault_File, reader.GetFault());
    EXPECT_EQ(E_UNEXPECTED, reader.ReadTable());
    // The single line is the one that Open wrote for the missing file.
    EXPECT_EQ(1u, kqtest::TraceLines().size());
}
