// The bootstrap program and the package tool accept and refuse exactly the same package tables:
// one set of crafted tables goes through the install unpacker (its second-run walk, which hands
// every archive on as a stream without unpacking it) and through "bootpack inspect".
#include <gtest/gtest.h>

#include <windows.h>

#include <functional>

#include "InstallUnpacker.h"
#include "ZiraPackageBuilder.h"
#include "kqQelKeyValueCollectionImpl.h"
#include "kqTestFiles.h"
#include "kqTestProcess.h"

using namespace ziratest;

namespace {

std::wstring BootlingExe()
{
    return kqtest::ExeFolder() + L"Bootling.exe";
}

struct InspectResult
{
    bool bAccepted = false;
    size_t cEntries = 0;
    std::string strErr;
};

InspectResult Inspect(const std::wstring& strPackage, const kqtest::CTempDir& temp)
{
    kqtest::ProcessOptions options;
    options.stdOutFile = temp / L"inspect.out";
    options.stdErrFile = temp / L"inspect.err";
    const kqtest::ProcessResult run = kqtest::RunProcess(kqtest::QuoteArgument(kqtest::ExeFolder() + L"bootpack.exe") +
                                                             L" inspect " + kqtest::QuoteArgument(strPackage),
                                                         options);
    InspectResult result;
    EXPECT_TRUE(run.bStarted && !run.bTimedOut);
    result.strErr = kqtest::ReadFileBytes(options.stdErrFile);
    result.bAccepted = run.dwExitCode == 0;
    // Each entry is listed as "NAME  type T (N)  SIZE bytes at OFFSET".
    const std::string strOut = kqtest::ReadFileBytes(options.stdOutFile);
    // Each listed entry contains " bytes at 0x" once, so this loop counts the entries. The search
    // resumes at n + 1, so no match is counted twice, and a stdout file that is empty or
    // unreadable gives a count of 0.
    for (size_t n = strOut.find(" bytes at 0x"); n != std::string::npos; n = strOut.find(" bytes at 0x", n + 1))
        ++result.cEntries;
    return result;
}

// The bootstrap program's walk of a package whose install cache is already complete: the
// program and the UI archive are passed over, every other archive is handed on as a stream.
HRESULT BootlingWalk(const std::wstring& strPackage, const kqtest::CTempDir& temp)
{
    // Each case has its own CTempDir, so this cache folder starts out empty. Creating the empty
    // extract.dat in it is what marks the cache as complete for ExtractPackage.
    const std::wstring strCache = temp / L"cache";
    CreateDirectoryW(strCache.c_str(), nullptr);
    EXPECT_TRUE(kqtest::WriteFileBytes(strCache + L"\\extract.dat", std::string()));
    // The streams the walk hands on are collected here and then dropped; only the HRESULT decides
    // acceptance.
    CSmartPtr<IKeyValueCollection> spStreams = NewKeyValueCollection();
    CInstallUnpacker unpacker;
    return unpacker.ExtractPackage(spStreams.Get(), strCache.c_str(), strPackage.c_str());
}

std::vector<PackageFile> Files()
{
    // There are three archives with distinct sizes (3000, 5001 and 700 bytes) and fill patterns.
    // Only the first is of the UI type, which the walk passes over.
    return {{L"ProductuiPackage.7z", PatternBytes(3000, 1), ZIRA::eFileType_UIPackage},
            {L"Product.7z", PatternBytes(5001, 2), ZIRA::eFileType_ProductPackage},
            {L"ProductInstallPackage.7z", PatternBytes(700, 3), ZIRA::eFileType_InstallPackage}};
}

PackageLayout WithVersion(DWORD dwVersion)
{
    PackageLayout layout;
    layout.dwVersion = dwVersion;
    return layout;
}

PackageLayout WithCount(ULONGLONG ullCount)
{
    PackageLayout layout;
    layout.ullCount = ullCount;
    return layout;
}

PackageLayout WithArchiveSize(DWORD dwSize)
{
    PackageLayout layout;
    // Without this flag the pointer archive's size is computed, and dwArchiveSize is not used.
    layout.bOverrideArchiveSize = true;
    layout.dwArchiveSize = dwSize;
    return layout;
}

}  // namespace

TEST(PackageTable, BootlingAndBootpackAcceptAndRefuseTheSameTables)
{
    const std::string stub = UnsignedStub(BootlingExe());
    ASSERT_FALSE(stub.empty());
    const std::vector<PackageFile> files = Files();
    const std::string good = BuildPackage(stub, files);
    size_t nTable = 0;
    // The same stub and files are built again only to learn nTable, the offset of the table. The
    // offsets below are applied to good, so they hold only if BuildPackage lays both builds out
    // identically.
    BuildPackage(stub, files, PackageLayout(), &nTable);
    // The first name's length field: the archive item's tag, then its length.
    const size_t nFirstNameLength = nTable + 20 + 1;

    const struct Case
    {
        const char* pszName;
        // Packages are built lazily, one case at a time, inside the loop below.
        std::function<std::string()> build;
        bool bAccepted;
        size_t cEntries;  // listed by inspect when accepted
    } cases[] = {
        {"good table", [&] { return good; }, true, 3},
        {"version 0", [&] { return BuildPackage(stub, files, WithVersion(0)); }, true, 3},
        {"version 1", [&] { return BuildPackage(stub, files, WithVersion(1)); }, true, 3},
        {"unknown version 3", [&] { return BuildPackage(stub, files, WithVersion(3)); }, false, 0},
        {"bad magic", [&] {
             PackageLayout layout;
             // Any value other than the one BuildPackage writes by default must be refused.
             layout.dwMagic = 0x12345678;
             return BuildPackage(stub, files, layout);
         }, false, 0},
        {"no entries", [&] { return BuildPackage(stub, {}); }, true, 0},
        {"zero-size entry", [&] { return BuildPackage(stub, {{L"Empty.7z", "", ZIRA::eFileType_AuxPackage}}); }, true, 1},
        // 21 bytes of pointer archive for one entry: the smallest entry the table allows is 19.
        {"entry with an empty name", [&] { return BuildPackage(stub, {{L"", "x", ZIRA::eFileType_AuxPackage}}); },
         true, 1},
        {"one more name than counted", [&] {
             PackageLayout layout;
             // A name beyond the counted ones is ignored by both tools, so inspect still lists
             // only the 3 counted entries.
             layout.pszExtraName = L"ProductVirusScanner.7z";
             return BuildPackage(stub, files, layout);
         }, true, 3},
        {"fewer counted than listed", [&] { return BuildPackage(stub, files, WithCount(2)); }, true, 2},
        // A pointer archive of more than 16 MiB: the counted entries, then filler.
        {"pointer archive over 16 MiB", [&] {
             std::string pointers = PointerArchive(files, nullptr);
             // 16 MiB + 64 gives 16777280 bytes. The pointer archive is zero-padded to that
             // length, and TableHeader is given the padded length, so the header and the bytes
             // agree.
             const DWORD dwLength = 16 * 1024 * 1024 + 64;
             pointers.resize(dwLength, '\0');
             // This package is assembled by hand so that the header's archive length covers the
             // filler: the stub, the header, the padded pointers, then each archive's data in
             // order.
             std::string package = stub + TableHeader(PackageLayout(), files.size(), dwLength) + pointers;
             for (const PackageFile& file : files)
                 package += file.data;
             return package;
         }, true, 3},
        {"more counted than listed", [&] { return BuildPackage(stub, files, WithCount(4)); }, false, 0},
        {"count too large for the bytes", [&] { return BuildPackage(stub, files, WithCount(1ULL << 40)); }, false, 0},
        {"pointer archive past the end", [&] { return BuildPackage(stub, files, WithArchiveSize(0x7FFFFFFF)); },
         false, 0},
        {"pointer archive shorter than its entries", [&] { return BuildPackage(stub, files, WithArchiveSize(30)); },
         false, 0},
        {"last entry past the end", [&] { return good.substr(0, good.size() - 1); }, false, 0},
        {"name too long for the pointer archive", [&] {
             std::string package = good;
             const DWORD dwLength = 0x10000;
             // The first name's length is set to 0x10000 (65536 bytes), far more than the pointer
             // archive holds. The DWORD is written in host byte order.
             memcpy(&package[nFirstNameLength], &dwLength, 4);
             return package;
         }, false, 0},
        {"truncated header", [&] { return good.substr(0, nTable + 12); }, false, 0},
        {"nothing behind the image", [&] { return stub.substr(0, stub.size() - 4); }, false, 0},
        {"certificate length past the end", [&] {
             std::string package = good;
             const DWORD dwLength = 0x40000000;
             // The DWORD just before the table is set to 0x40000000, a length of 1 GiB, far beyond
             // the end of the file.
             memcpy(&package[nTable - 4], &dwLength, 4);
             return package;
         }, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        // A fresh directory per case keeps one case's cache and inspect output from reaching the
        // next.
        kqtest::CTempDir temp;
        const std::wstring strPackage = temp / L"Package.exe";
        ASSERT_TRUE(kqtest::WriteFileBytes(strPackage, c.build()));

        // The bootstrap walk runs in this process, and bootpack runs as a child process, both on
        // the same file.
        const HRESULT hrBootling = BootlingWalk(strPackage, temp);
        const InspectResult inspect = Inspect(strPackage, temp);
        EXPECT_EQ(c.bAccepted, SUCCEEDED(hrBootling)) << std::hex << hrBootling;
        EXPECT_EQ(c.bAccepted, inspect.bAccepted) << inspect.strErr;
        // Entry counts are compared only when both sides accepted, so a wrong acceptance is
        // reported once and not again as a count mismatch.
        if (c.bAccepted && inspect.bAccepted) {
            EXPECT_EQ(c.cEntries, inspect.cEntries);
        }
        if (!c.bAccepted) {
            // find returns 0 only when the prefix stands at the very start of stderr. An empty
            // stderr gives npos and so fails this check.
            EXPECT_EQ(0u, inspect.strErr.find("bootpack: ")) << inspect.strErr;
        }
    }
}
