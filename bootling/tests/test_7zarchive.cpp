// The 7z adapter on real archives made by the 7z command before the test (see
// make-7z-archives.sh): extraction in its three modes, results and their log lines, attributes
// and times, refused item paths, and a run over mutated archives.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "7zArchive.h"
#include "ZIRA_FileStreamImpl.h"
#include "kqCrc32.h"
#include "kqFileStream.h"
#include "kqMemory.h"
#include "kqTestFiles.h"
#include "kqTestProcess.h"
#include "kqTestTrace.h"
#include "kqObjectRoot.h"
#include "kqWindowStream.h"

namespace {

using Bytes = std::vector<BYTE>;

// Builds the path of a test input that the tests expect beside the executable, below testdata\7z.
std::wstring DataPath(const std::wstring& strName)
{
    return kqtest::ExeFolder() + L"testdata\\7z\\" + strName;
}

// Returns an empty vector when the file cannot be read and records a non-fatal failure, so the
// calling test carries on with empty data rather than stopping here.
Bytes ReadData(const std::wstring& strName)
{
    Bytes bytes;
    EXPECT_TRUE(kqtest::ReadFileBytes(DataPath(strName), bytes)) << "missing " << std::string(strName.begin(), strName.end());
    return bytes;
}

// Returns a null pointer both when the stream object cannot be created and when the file does not
// open for reading, so callers need only test the result.
CSmartPtr<IByteStream> OpenFileStream(const std::wstring& strPath)
{
    CSmartPtr<IByteStream> spStream;
    CFileStreamImpl* pFile = CreateFileStreamImpl();
    if (!pFile)
        return spStream;
    // The stream takes over the created object here, so clearing spStream after a failed Open
    // releases it rather than leaking it.
    spStream.Attach(pFile);
    if (!pFile->GetFile().Open(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0))
        spStream = nullptr;
    return spStream;
}

// The archive inside a larger file, as a package holds it: a window from its first to its
// last byte on a file that has other data before and after it.
CSmartPtr<IByteStream> PackageWindow(const kqtest::CTempDir& dir, const Bytes& archive)
{
    // The archive sits after 4099 'J' bytes and is followed by 777 'K' bytes. For a 1000-byte
    // archive the package is 5876 bytes and the window covers offsets 4099 to 5098. The odd sizes
    // keep the archive off any round boundary, so the adapter must respect the window's start.
    Bytes package(4099 + archive.size() + 777, 'K');
    memset(package.data(), 'J', 4099);
    // An empty archive copies nothing, since data() on an empty vector need not be usable; the
    // window then has length zero.
    if (!archive.empty())
        memcpy(package.data() + 4099, archive.data(), archive.size());
    std::wstring strPackage = dir.File(L"package.bin");
    EXPECT_TRUE(kqtest::WriteFileBytes(strPackage, package));
    CSmartPtr<IByteStream> spFile = OpenFileStream(strPackage);
    CSmartPtr<IByteStream> spWindow;
    // If the package could not be opened, the null window is returned and the caller's ASSERT or
    // Open reports it.
    if (spFile)
        spWindow.Attach(CWindowStream::CreateOnStream(spFile.Get(), 4099, archive.size()));
    return spWindow;
}

// A window on bytes in memory, for the many small archives of the mutation run.
class CMemoryArchive
{
public:
    // Members are built in declaration order, so m_Bytes already holds the moved bytes before
    // m_Memory points at them. They are destroyed in reverse order, so the stream goes before the
    // buffer it reads.
    explicit CMemoryArchive(Bytes bytes) : m_Bytes(std::move(bytes))
    {
        // An empty vector is passed as a null pointer with length zero instead of its data()
        // pointer.
        m_Memory.Attach(m_Bytes.empty() ? nullptr : m_Bytes.data(), static_cast<DWORD>(m_Bytes.size()));
        m_spStream.Attach(CWindowStream::CreateOnMemory(&m_Memory, 0, m_Bytes.size()));
    }
    IByteStream* Stream() const { return m_spStream.Get(); }

private:
    Bytes m_Bytes;
    CMemory m_Memory;
    CSmartPtr<IByteStream> m_spStream;
};

// Uses EXPECT, not ASSERT, so a failed Initialize still returns, possibly with a null pointer; the
// mutation run checks for that with ASSERT_TRUE.
CMyComPtr<C7zArchive> NewArchive()
{
    CMyComPtr<C7zArchive> spArchive;
    EXPECT_EQ(S_OK, C7zArchive::Initialize(&spArchive));
    return spArchive;
}

std::wstring Child(const std::wstring& strFolder, const std::wstring& strName)
{
    return strFolder + L"\\" + strName;
}

// A missing path yields INVALID_FILE_ATTRIBUTES, which has the directory bit set, so it is tested
// first to keep a missing path from counting as a folder.
bool IsFolder(const std::wstring& strPath)
{
    DWORD dwAttributes = GetFileAttributesW(strPath.c_str());
    return dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Nothing in the folder but the child folder and what lies below it.
bool HoldsOnly(const std::wstring& strFolder, const std::wstring& strChild)
{
    // ListFiles gives paths relative to strFolder, with folders ending in a backslash. Every
    // entry, including the child folder's own "child\" entry, must begin with the child name plus
    // a backslash.
    for (const std::wstring& strPath : kqtest::ListFiles(strFolder, true))
    {
        // Comparing with the backslash included keeps a sibling such as "target2" from passing as
        // part of "target".
        if (strPath.compare(0, strChild.size() + 1, strChild + L"\\") != 0)
            return false;
    }
    return true;
}

// Every file below the source folder has an identical copy below the extracted one, and every
// folder exists there.
void ExpectSameTree(const std::wstring& strSource, const std::wstring& strExtracted)
{
    // Only the source tree is walked, so extra items in the extracted folder are not caught here.
    for (const std::wstring& strRelative : kqtest::ListFiles(strSource, true))
    {
        std::wstring strFrom = Child(strSource, strRelative);
        std::wstring strTo = Child(strExtracted, strRelative);
        // Folder entries end in a backslash and are only checked for existence; their contents
        // come as separate entries.
        if (strRelative.back() == L'\\')
        {
            EXPECT_TRUE(IsFolder(strTo)) << "folder missing";
            continue;
        }
        Bytes expected;
        Bytes actual;
        ASSERT_TRUE(kqtest::ReadFileBytes(strFrom, expected));
        // A read failure is tolerated only for an empty source file. FileExists then still
        // requires the extracted file to exist, and the comparison catches any difference in
        // content.
        EXPECT_TRUE(kqtest::ReadFileBytes(strTo, actual) || expected.empty()) << "file missing";
        EXPECT_TRUE(kqtest::FileExists(strTo));
        EXPECT_TRUE(expected == actual) << "content differs: " << std::string(strRelative.begin(), strRelative.end());
    }
}

// Returns 0 when the attributes cannot be read, so a missing file fails the time comparison
// instead of crashing.
ULONGLONG LastWriteTime(const std::wstring& strPath)
{
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    if (!GetFileAttributesExW(strPath.c_str(), GetFileExInfoStandard, &data))
        return 0;
    // Joins the two halves of the FILETIME into one 100-nanosecond count, the same form AsNumber
    // gives, so the two can be compared with EXPECT_EQ.
    return (static_cast<ULONGLONG>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
}

ULONGLONG AsNumber(const FILETIME& ft)
{
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// A plain byte-by-byte search. Writing the bound as i + needle.size() <= size avoids unsigned
// underflow, so a needle longer than the haystack simply gives npos.
size_t Find(const Bytes& haystack, const std::string& needle, size_t from = 0)
{
    for (size_t i = from; i + needle.size() <= haystack.size(); ++i)
    {
        if (memcmp(haystack.data() + i, needle.data(), needle.size()) == 0)
            return i;
    }
    return std::string::npos;
}

// Copies the bytes in host order, which on Windows is little-endian and matches how 7z stores its
// numbers. The caller must make sure pos + 8 lies inside the buffer.
ULONGLONG Get64(const Bytes& bytes, size_t pos)
{
    ULONGLONG ull = 0;
    memcpy(&ull, bytes.data() + pos, 8);
    return ull;
}

void Put32(Bytes& bytes, size_t pos, DWORD dw)
{
    memcpy(bytes.data() + pos, &dw, 4);
}

// After a change to an archive's uncompressed header, its two header checksums again match, so
// that the decoder reads the changed header instead of stopping at the checksum.
void FixHeaderChecksums(Bytes& archive)
{
    // The start header fills the first 32 bytes: the checksum at offset 8 covers the 20 bytes from
    // offset 12, which hold the next-header offset (12), its size (20) and its checksum (28).
    if (archive.size() < 32)
        return;
    ULONGLONG ullOffset = Get64(archive, 12);
    ULONGLONG ullSize = Get64(archive, 20);
    // Both bounds are written as subtractions from size - 32, which the early return keeps from
    // underflowing, so a mutated offset or size near 2^64 cannot wrap around. If either is out of
    // range, only the start header checksum is rewritten.
    if (ullOffset <= archive.size() - 32 && ullSize <= archive.size() - 32 - ullOffset)
        Put32(archive, 28, Crc32(archive.data() + 32 + ullOffset, static_cast<size_t>(ullSize)));
    // This runs last, because the start header checksum covers the next-header checksum that may
    // just have been written.
    Put32(archive, 8, Crc32(archive.data() + 12, 20));
}

const char kPlaceholder[] = "PLACEHOLDER-PLACEHOLDER-";

// names.7z with its placeholder item renamed (the new name has the same length).
Bytes RenamedArchive(const std::string& strName)
{
    // Only ASCII names work here: each character becomes two bytes, the character and a zero,
    // which is its UTF-16LE form. The byte lengths therefore match the placeholder's, and nothing
    // in the header moves.
    Bytes archive = ReadData(L"names.7z");
    EXPECT_EQ(strlen(kPlaceholder), strName.size());
    std::string strUtf16From;
    std::string strUtf16To;
    for (size_t i = 0; i < strName.size(); ++i)
    {
        strUtf16From += kPlaceholder[i];
        strUtf16From += '\0';
        strUtf16To += strName[i];
        strUtf16To += '\0';
    }
    // Only the first occurrence of the placeholder is replaced.
    size_t pos = Find(archive, strUtf16From);
    EXPECT_NE(std::string::npos, pos);
    if (pos != std::string::npos)
        memcpy(archive.data() + pos, strUtf16To.data(), strUtf16To.size());
    // Without new checksums, the header check would reject every renamed archive before the
    // adapter ever saw the name.
    FixHeaderChecksums(archive);
    return archive;
}

class SevenZipArchiveTest : public ::testing::Test
{
protected:
    // Each test starts with an empty trace, so counts of trace lines cover only what that test
    // caused.
    void SetUp() override { kqtest::ClearTrace(); }
    kqtest::CTempDir m_Dir;
};

// ---- round trips ----------------------------------------------------------------------------

struct RoundTripCase
{
    const wchar_t* pszArchive;
    // True reads the archive through a window inside a larger package file; false opens the .7z
    // file itself as the stream.
    bool bWindow;
};

class RoundTripTest : public SevenZipArchiveTest, public ::testing::WithParamInterface<RoundTripCase>
{
};

TEST_P(RoundTripTest, ExtractsEveryItemByteForByteWithAttributesAndTimes)
{
    Bytes archive = ReadData(GetParam().pszArchive);
    CSmartPtr<IByteStream> spStream =
        GetParam().bWindow ? PackageWindow(m_Dir, archive) : OpenFileStream(DataPath(GetParam().pszArchive));
    ASSERT_TRUE(spStream);
    CMyComPtr<C7zArchive> spArchive = NewArchive();
    ASSERT_EQ(S_OK, spArchive->Open(spStream.Get()));
    std::wstring strTarget = m_Dir / L"out\\target";
    // The target's parent out does not exist yet, so ExtractArchive must create the whole path.
    ASSERT_EQ(S_OK, spArchive->ExtractArchive(strTarget.c_str()));

    // Every case is compared against the same source tree, so each archive must have been made
    // from that tree.
    ExpectSameTree(DataPath(L"tree"), strTarget);
    EXPECT_TRUE(IsFolder(Child(strTarget, L"emptydir")));
    // Attributes: read-only carried over, Unix mode bits not.
    DWORD dwReadOnly = GetFileAttributesW(Child(strTarget, L"ro.txt").c_str());
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, dwReadOnly);
    EXPECT_TRUE(dwReadOnly & FILE_ATTRIBUTE_READONLY);
    DWORD dwPlain = GetFileAttributesW(Child(strTarget, L"readme.txt").c_str());
    EXPECT_FALSE(dwPlain & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY));
    // Times, also for a file written in many pieces.
    EXPECT_EQ(AsNumber(kqtest::UtcTime(2001, 2, 3, 4, 5, 6)), LastWriteTime(Child(strTarget, L"readme.txt")));
    EXPECT_EQ(AsNumber(kqtest::UtcTime(2010, 6, 7, 8, 9, 10)), LastWriteTime(Child(strTarget, L"app.exe")));
    // A clean extraction leaves no trace line containing "Error".
    EXPECT_EQ(0u, kqtest::CountTraceLines(L"Error"));
}

// bcj2.7z appears twice so that both stream kinds are covered: the package window and the plain
// file.
INSTANTIATE_TEST_SUITE_P(Methods, RoundTripTest,
                         ::testing::Values(RoundTripCase{L"copy.7z", true}, RoundTripCase{L"lzma_solid.7z", true},
                                           RoundTripCase{L"lzma_nonsolid.7z", true}, RoundTripCase{L"lzma2.7z", true},
                                           RoundTripCase{L"bcj_lzma.7z", true}, RoundTripCase{L"bcj2.7z", true},
                                           RoundTripCase{L"bcj2.7z", false}));

TEST_F(SevenZipArchiveTest, InitializeAndOpenRefuseMissingArguments)
{
    EXPECT_EQ(E_INVALIDARG, C7zArchive::Initialize(nullptr));
    CMyComPtr<C7zArchive> spArchive = NewArchive();
    EXPECT_EQ(E_INVALIDARG, spArchive->Open(nullptr));
}

// ---- not an archive --------------------------------------------------------------------------

TEST_F(SevenZipArchiveTest, StreamWithoutArchiveIsNotAnArchive)
{
    // About 100 KB of text, large enough that a search for the signature cannot stop within the
    // first buffer.
    std::string strText;
    for (int i = 0; i < 4000; ++i)
        strText += "not an archive, line " + std::to_string(i) + "\n";
    // The four inputs are zero bytes, fewer bytes than a start header, a long text with no
    // signature, and an executable.
    const std::vector<Bytes> contents = {
        Bytes(),
        Bytes(10, 'x'),
        Bytes(strText.begin(), strText.end()),
        ReadData(L"tree\\app.exe"),
    };
    for (const Bytes& content : contents)
    {
        // The trace is cleared for each input, so the check of exactly one line applies to each
        // input on its own.
        kqtest::ClearTrace();
        // The same file name is reused. The previous stream is released at the end of each loop
        // pass, so the file can be rewritten.
        std::wstring strPath = m_Dir.File(L"plain.bin");
        ASSERT_TRUE(kqtest::WriteFileBytes(strPath, content));
        CSmartPtr<IByteStream> spStream = OpenFileStream(strPath);
        ASSERT_TRUE(spStream);
        CMyComPtr<C7zArchive> spArchive = NewArchive();
        EXPECT_EQ(static_cast<HRESULT>(0x80047C73), spArchive->Open(spStream.Get())) << content.size();
        // The exact text of the line, including the inner S_FALSE, is fixed, so any change to that
        // message must be made here too.
        EXPECT_EQ(1u, kqtest::CountTraceLines(L"C7zArchive::Open(163) : failed to open stream archive (S_FALSE)"));
        EXPECT_EQ(1u, kqtest::CountTraceLines(L"Error"));
    }
}

// ---- item results ----------------------------------------------------------------------------

TEST_F(SevenZipArchiveTest, CorruptedCopyItemFailsItsChecksum)
{
    // The copy method stores the file's bytes unchanged, so the plain text can be found and
    // altered in the archive.
    Bytes archive = ReadData(L"copy.7z");
    size_t pos = Find(archive, "hello from the archive");
    ASSERT_NE(std::string::npos, pos);
    // XOR with 0x20 flips the case of a letter: the 'l' at offset 3 of "hello" becomes 'L'. The
    // structure stays intact and only the CRC can catch the change.
    archive[pos + 3] ^= 0x20;
    CSmartPtr<IByteStream> spStream = PackageWindow(m_Dir, archive);
    CMyComPtr<C7zArchive> spArchive = NewArchive();
    ASSERT_EQ(S_OK, spArchive->Open(spStream.Get()));
    // The out folder is still created and the item partly written before the result arrives.
    EXPECT_EQ(static_cast<HRESULT>(0x80047C70), spArchive->ExtractArchive((m_Dir / L"out").c_str()));
    EXPECT_EQ(1u, kqtest::CountTraceLines(L"C7zArchive::SetOperationResult(819) : CRC check failed"));
    // The item is named for the user; a stream without a name leaves the archive unnamed.
    EXPECT_EQ(1u, kqtest::CountTraceLines(L"the archive is damaged: item readme.txt fails its CRC check"));
    // What was written of the failed item stays.
    EXPECT_TRUE(kqtest::FileExists(m_Dir / L"out\\readme.txt"));
}

// A window on a package entry carries the entry's name: the damaged item is named with its
// archive, in the archive tool's form of the item path, once.
TEST_F(SevenZipArchiveTest, DamagedItemIsNamedWithTheArchiveOfThePackage)
{
    Bytes archive = ReadData(L"copy.7z");
    // Looks for lines of the large file so that the damage falls inside the item named in the
    // expected message.
    size_t pos = Find(archive, "149999\n150000\n");
    ASSERT_NE(std::string::npos, pos);
    // XOR with 0x01 turns the leading '1' of "149999" into '0', which is again a valid byte of
    // text.
    archive[pos] ^= 0x01;
    std::wstring strPackage = m_Dir.File(L"named.bin");
    ASSERT_TRUE(kqtest::WriteFileBytes(strPackage, archive));
    // The raw file stream is used, not a window, because the name given with SetName is what the
    // message must show.
    CSmartPtr<ZIRA::CFileStreamImpl> spStream;
    spStream.Attach(ZIRA::CreateFileStreamImpl());
    ASSERT_TRUE(spStream);
    ASSERT_TRUE(spStream->GetFile().Open(strPackage.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0));
    ASSERT_TRUE(spStream->SetName(L"Product.7z"));
    CMyComPtr<C7zArchive> spArchive = NewArchive();
    ASSERT_EQ(S_OK, spArchive->Open(spStream.Get()));
    EXPECT_EQ(static_cast<HRESULT>(0x80047C70), spArchive->ExtractArchive((m_Dir / L"out").c_str()));
    EXPECT_EQ(1u, kqtest::CountTraceLines(L"C7zArchive::SetOperationResult(819) : CRC check failed"));
    EXPECT_EQ(1u, kqtest::CountTraceLines(L"archive Product.7z is damaged: item sub/big.txt fails its CRC check"));
    // Checks that exactly one line of either "damaged" form is written, not the named one plus an
    // unnamed one.
    EXPECT_EQ(1u, kqtest::CountTraceLines(L" is damaged: "));
}

struct ResultCase
{
    Int32 nResult;
    HRESULT hr;
    const wchar_t* pszMessage;
    // The line that follows it for a damaged item (no item reported yet: unknown).
    const wchar_t* pszDamaged;
};

TEST_F(SevenZipArchiveTest, ItemResultsBecomeTheirCodesAndMessages)
{
    // Results 1, 6, 9 and -1 all fall into the same unsupported case and write no "damaged" line.
    // Only 2 to 5 name an item, and since nothing has been extracted, that item is "(unknown)".
    const ResultCase cases[] = {
        {0, S_OK, nullptr, nullptr},
        {1, static_cast<HRESULT>(0x80047C72), L"C7zArchive::SetOperationResult(838) : Unsupported function", nullptr},
        {2, static_cast<HRESULT>(0x80047C71), L"C7zArchive::SetOperationResult(824) : Data Error",
         L"the archive is damaged: item (unknown) cannot be decoded"},
        {3, static_cast<HRESULT>(0x80047C70), L"C7zArchive::SetOperationResult(819) : CRC check failed",
         L"the archive is damaged: item (unknown) fails its CRC check"},
        {4, static_cast<HRESULT>(0x80047C79), L"C7zArchive::SetOperationResult(829) : Data Error2",
         L"the archive is damaged: item (unknown) cannot be decoded"},
        {5, static_cast<HRESULT>(0x80047C7A), L"C7zArchive::SetOperationResult(834) : Data Error3",
         L"the archive is damaged: item (unknown) cannot be decoded"},
        {6, static_cast<HRESULT>(0x80047C72), L"C7zArchive::SetOperationResult(838) : Unsupported function", nullptr},
        {9, static_cast<HRESULT>(0x80047C72), L"C7zArchive::SetOperationResult(838) : Unsupported function", nullptr},
        {-1, static_cast<HRESULT>(0x80047C72), L"C7zArchive::SetOperationResult(838) : Unsupported function", nullptr},
    };
    // One archive serves all cases, so each call must stand on its own without state left by the
    // one before.
    CMyComPtr<C7zArchive> spArchive = NewArchive();
    for (const ResultCase& c : cases)
    {
        kqtest::ClearTrace();
        EXPECT_EQ(c.hr, spArchive->SetOperationResult(c.nResult)) << c.nResult;
        if (c.pszMessage)
        {
            EXPECT_EQ(1u, kqtest::CountTraceLines(c.pszMessage)) << c.nResult;
        }
        if (c.pszDamaged)
        {
            EXPECT_EQ(1u, kqtest::CountTraceLines(c.pszDamaged)) << c.nResult;
        }
        // The total number of trace lines must equal the expected ones, so any extra line fails
        // the case. For result 0 that total is zero.
        EXPECT_EQ((c.pszMessage ? 1u : 0u) + (c.pszDamaged ? 1u : 0u), kqtest::TraceLines().size()) << c.nResult;
    }
}

// ---- folder and file modes ------------------------------------------------------------------

TEST_F(SevenZipArchiveTest, ExtractFolderTakesThePrefixedItemsWithoutTheirFirstComponent)
{
    // Runs with and without a trailing backslash on the target, to check that both give the same
    // layout.
    for (const wchar_t* pszSuffix : {L"", L"\\"})
    {
        // Each pass writes to its own folder, folder1 or folder2, so the second pass cannot see
        // files from the first.
        std::wstring strTarget = m_Dir / (std::wstring(L"folder") + (*pszSuffix ? L"2" : L"1"));
        // A new package is written on each pass. The previous pass's stream was released at the
        // end of its loop body, so package.bin can be rewritten.
        CSmartPtr<IByteStream> spStream = PackageWindow(m_Dir, ReadData(L"folder.7z"));
        CMyComPtr<C7zArchive> spArchive = NewArchive();
        ASSERT_EQ(S_OK, spArchive->Open(spStream.Get()));
        ASSERT_EQ(S_OK, spArchive->ExtractFolder((strTarget + pszSuffix).c_str()));
        EXPECT_EQ("b\n", kqtest::ReadFileBytes(strTarget + L"\\a\\b.txt"));
        // Any continuation of the prefix, in any case, counts.
        EXPECT_EQ("x\n", kqtest::ReadFileBytes(strTarget + L"\\x.txt"));
        // The folder items themselves have no backslash and keep their names.
        EXPECT_TRUE(IsFolder(strTarget + L"\\InstallPackage"));
        // An item named installpackage2 stays as a folder of that name, even though its name
        // begins with the prefix.
        EXPECT_TRUE(IsFolder(strTarget + L"\\installpackage2"));
        // These three names must not show up in the target; the archive's other items do not carry
        // the prefix.
        EXPECT_FALSE(kqtest::FileExists(strTarget + L"\\y.txt"));
        EXPECT_FALSE(kqtest::FileExists(strTarget + L"\\Other"));
        EXPECT_FALSE(kqtest::FileExists(strTarget + L"\\top.txt"));
    }
}

TEST_F(SevenZipArchiveTest, ExtractFolderWithoutPrefixedItemsWritesNothing)
{
    CSmartPtr<IByteStream> spStream = PackageWindow(m_Dir, ReadData(L"copy.7z"));
    CMyComPtr<C7zArchive> spArchive = NewArchive();
    ASSERT_EQ(S_OK, spArchive->Open(spStream.Get()));
    std::wstring strTarget = m_Dir / L"nothing";
    // Finding no item with the prefix is reported as "file not found", and the target folder is
    // not even created.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), spArchive->ExtractFolder(strTarget.c_str()));
    EXPECT_FALSE(kqtest::FileExists(strTarget));
}

TEST_F(SevenZipArchiveTest, ExtractFileFindsTheItemIgnoringCaseInsideASolidBlock)
{
    CSmartPtr<IByteStream> spStream = PackageWindow(m_Dir, ReadData(L"lzma_solid.7z"));
    CMyComPtr<C7zArchive> spArchive = NewArchive();
    ASSERT_EQ(S_OK, spArchive->Open(spStream.Get()));
    std::wstring strOutput = m_Dir / L"new\\deeper\\big-copy.txt";
    // The lookup ignores case and takes backslashes. The missing folders new and deeper above the
    // output are created.
    ASSERT_EQ(S_OK, spArchive->ExtractFile(L"SUB\\BIG.TXT", strOutput.c_str()));
    EXPECT_EQ(kqtest::ReadFileBytes(DataPath(L"tree\\sub\\big.txt")), kqtest::ReadFileBytes(strOutput));
    // Nothing else was written.
    EXPECT_EQ((std::vector<std::wstring>{L"new\\", L"new\\deeper\\", L"new\\deeper\\big-copy.txt", L"package.bin"}),
              kqtest::ListFiles(m_Dir.Path(), true));

    std::wstring strMissing = m_Dir / L"missing.txt";
    // A name not in the archive gives ERROR_FILE_NOT_FOUND, and no output file is created.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), spArchive->ExtractFile(L"nope.txt", strMissing.c_str()));
    EXPECT_FALSE(kqtest::FileExists(strMissing));
}

TEST_F(SevenZipArchiveTest, OutputFileThatCannotBeCreatedIsReported)
{
    CSmartPtr<IByteStream> spStream = PackageWindow(m_Dir, ReadData(L"folder.7z"));
    CMyComPtr<C7zArchive> spArchive = NewArchive();
    ASSERT_EQ(S_OK, spArchive->Open(spStream.Get()));
    // The output path is an existing folder.
    std::wstring strOutput = m_Dir / L"busy";
    // Creating a file at a path that is already a folder fails, which forces the error path when
    // the output is opened.
    ASSERT_TRUE(CreateDirectoryW(strOutput.c_str(), nullptr));
    HRESULT hr = spArchive->ExtractFile(L"top.txt", strOutput.c_str());
    EXPECT_TRUE(FAILED(hr));
    // The top 16 bits 0x8007 mark a failed HRESULT of the Win32 facility, so this accepts any
    // Win32 error code without fixing which one.
    EXPECT_EQ(0x80070000u, static_cast<DWORD>(hr) & 0xFFFF0000u);
    // The line is matched only up to " (", so the error text that follows is not pinned.
    EXPECT_EQ(1u, kqtest::CountTraceLines(L"C7zArchive::GetStream(785) : failed to open file: " + strOutput + L" ("));
}

TEST_F(SevenZipArchiveTest, EmptyTargetIsRefused)
{
    CSmartPtr<IByteStream> spStream = PackageWindow(m_Dir, ReadData(L"folder.7z"));
    CMyComPtr<C7zArchive> spArchive = NewArchive();
    ASSERT_EQ(S_OK, spArchive->Open(spStream.Get()));
    // An empty folder would put the items below the root of the current drive.
    EXPECT_EQ(E_INVALIDARG, spArchive->ExtractArchive(L""));
    EXPECT_EQ(E_INVALIDARG, spArchive->ExtractFolder(L""));
    EXPECT_EQ(E_INVALIDARG, spArchive->ExtractFile(L"top.txt", L""));
}

// A stream that, like a window on a package file, keeps positions past its end at its end
// instead of refusing them.
class CClampingStream : public CObjectRoot, public IByteStream
{
public:
    // Holds its own smart pointer to the inner stream and passes reads, sizes and positions
    // through to it.
    explicit CClampingStream(IByteStream* pInner) : m_spInner(pInner) {}
    HRESULT QueryInterface(const GUID& riid, void** ppObject) override
    {
        if (!ppObject)
            return KQERR_INVALIDARG;
        if (riid == IObjectBase::kIid || riid == IByteStream::kIid)
            return AnswerInterface(static_cast<IByteStream*>(this), ppObject);
        return RefuseInterface(ppObject);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    bool GetSize(ULONGLONG* pullSize) override { return m_spInner->GetSize(pullSize); }
    // Size changes and writes are refused, so the wrapper can only be read.
    bool SetSize(ULONGLONG) override { return false; }
    bool GetPosition(ULONGLONG* pullPosition) override { return m_spInner->GetPosition(pullPosition); }
    bool SetPosition(ULONGLONG ullPosition) override
    {
        ULONGLONG ullSize = 0;
        // A position past the end is moved to the end. If the size cannot be read, the call fails
        // and the position is not changed.
        return m_spInner->GetSize(&ullSize) && m_spInner->SetPosition(ullPosition < ullSize ? ullPosition : ullSize);
    }
    bool Write(const void*, DWORD) override { return false; }
    bool Read(void* pBuffer, DWORD dwCount) override { return m_spInner->Read(pBuffer, dwCount); }

private:
    CSmartPtr<IByteStream> m_spInner;
};

TEST_F(SevenZipArchiveTest, SeekReportsWhereTheStreamReallyIs)
{
    const Bytes archive = ReadData(L"folder.7z");
    CSmartPtr<IByteStream> spStream;
    spStream.Attach(new CClampingStream(PackageWindow(m_Dir, archive).Get()));
    CMyComPtr<C7zArchive> spArchive = NewArchive();
    ASSERT_EQ(S_OK, spArchive->Open(spStream.Get()));
    UInt64 ullNew = 0;
    // Seeking 1000 bytes past the end must report the clamped position, which equals the archive
    // size, not the requested one.
    ASSERT_EQ(S_OK, spArchive->Seek(static_cast<Int64>(archive.size()) + 1000, STREAM_SEEK_SET, &ullNew));
    EXPECT_EQ(archive.size(), ullNew);
    // A seek back from the end checks that the adapter reports positions counted from the window's
    // start, not from the package file's.
    ASSERT_EQ(S_OK, spArchive->Seek(-10, STREAM_SEEK_END, &ullNew));
    EXPECT_EQ(archive.size() - 10, ullNew);
}

// ---- item paths that leave the target --------------------------------------------------------

struct PathCase
{
    // Must have exactly the placeholder's length, which RenamedArchive checks.
    const char* pszName;  // as stored, with forward slashes; 24 characters
    bool bFolderMode;
    // A value that starts with 'C' is taken as an absolute drive path; any other value is resolved
    // below the test folder.
    const wchar_t* pszEscape;  // where it would have landed, relative to the test folder
};

class UnsafePathTest : public SevenZipArchiveTest, public ::testing::WithParamInterface<PathCase>
{
};

TEST_P(UnsafePathTest, ItemIsRefusedAndNothingLandsOutsideTheTarget)
{
    const PathCase& c = GetParam();
    // The archive is read from memory, so package.bin is never written and cannot get in the way
    // of the HoldsOnly check.
    CMemoryArchive archive(RenamedArchive(c.pszName));
    CMyComPtr<C7zArchive> spArchive = NewArchive();
    ASSERT_EQ(S_OK, spArchive->Open(archive.Stream()));
    std::wstring strTarget = m_Dir / L"out\\target";
    HRESULT hr = c.bFolderMode ? spArchive->ExtractFolder(strTarget.c_str())
                               : spArchive->ExtractArchive(strTarget.c_str());
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_NAME), hr);
    // Exactly one refusal line and one error line: extraction stops at the first refused item.
    EXPECT_EQ(1u, kqtest::CountTraceLines(L"C7zArchive::GetStream(763) : item path leaves the target folder, refused: "));
    EXPECT_EQ(1u, kqtest::CountTraceLines(L"Error"));
    // Only the target (if anything) below out, and nothing at the escape path.
    EXPECT_TRUE(HoldsOnly(m_Dir / L"out", L"target"));
    // Only the drive-letter cases start with 'C'; every other value is made relative to the test
    // folder.
    std::wstring strEscape = c.pszEscape[0] == L'C' ? std::wstring(c.pszEscape) : m_Dir / c.pszEscape;
    EXPECT_FALSE(kqtest::FileExists(strEscape));
}

// The cases cover parent steps, rooted and drive paths, a colon inside a name, device names,
// trailing dots and blanks, and, in folder mode, paths that escape after the prefix is removed.
INSTANTIATE_TEST_SUITE_P(
    Names, UnsafePathTest,
    ::testing::Values(PathCase{"../escaped-aaaaaaaaaaaaa", false, L"out\\escaped-aaaaaaaaaaaaa"},
                      PathCase{"sub/../../escaped-aaaaaa", false, L"out\\escaped-aaaaaa"},
                      PathCase{".../escaped-aaaaaaaaaaaa", false, L"out\\escaped-aaaaaaaaaaaa"},
                      PathCase{"/escaped-aaaaaaaaaaaaaaa", false, L"out\\escaped-aaaaaaaaaaaaaaa"},
                      PathCase{"C:/escaped-aaaaaaaaaaaaa", false, L"C:\\escaped-aaaaaaaaaaaaa"},
                      PathCase{"a:escaped-aaaaaaaaaaaaaa", false, L"out\\target\\a"},
                      PathCase{"CON.aaaaaaaaaaaaaaaaaaaa", false, L"out\\target\\CON.aaaaaaaaaaaaaaaaaaaa"},
                      PathCase{"sub/nul.txt-aaaaaaaaaaaa", false, L"out\\target\\sub"},
                      PathCase{"com1.aaaaaaaaaaaaaaaaaaa", false, L"out\\target\\com1.aaaaaaaaaaaaaaaaaaa"},
                      PathCase{"LPT9 .aaaaaaaaaaaaaaaaaa", false, L"out\\target\\LPT9 .aaaaaaaaaaaaaaaaaa"},
                      PathCase{"sub/AUX/aaaaaaaaaaaaaaaa", false, L"out\\target\\sub"},
                      PathCase{"trailing-dot./aaaaaaaaaa", false, L"out\\target\\trailing-dot"},
                      PathCase{"trailing-blank /aaaaaaaa", false, L"out\\target\\trailing-blank"},
                      PathCase{"InstallPackage/../esc-aa", true, L"out\\esc-aa"},
                      PathCase{"InstallPackage/C:/esc-aa", true, L"C:\\esc-aa"},
                      PathCase{"InstallPackage//esc-aaaa", true, L"out\\esc-aaaa"}));

// Uses the same RenamedArchive route with harmless names, so the refusals in UnsafePathTest must
// come from the adapter and not from a broken archive.
TEST_F(SevenZipArchiveTest, RenamedItemWithAPlainPathIsExtracted)
{
    // The renaming itself leaves a valid archive: the refusals above are the adapter's.
    CMemoryArchive archive(RenamedArchive("sub/dir/safe-aaaaaaaaaaa"));
    CMyComPtr<C7zArchive> spArchive = NewArchive();
    ASSERT_EQ(S_OK, spArchive->Open(archive.Stream()));
    std::wstring strTarget = m_Dir / L"target";
    ASSERT_EQ(S_OK, spArchive->ExtractArchive(strTarget.c_str()));
    // The renamed item's content does not change, and the archive's other items still extract
    // beside it.
    EXPECT_EQ("placeholder\n", kqtest::ReadFileBytes(strTarget + L"\\sub\\dir\\safe-aaaaaaaaaaa"));
    EXPECT_EQ("first\n", kqtest::ReadFileBytes(strTarget + L"\\aaaa-first.txt"));

    CMemoryArchive folder(RenamedArchive("InstallPackage/safe-aaaa"));
    CMyComPtr<C7zArchive> spFolder = NewArchive();
    ASSERT_EQ(S_OK, spFolder->Open(folder.Stream()));
    // In folder mode the prefix is removed, so InstallPackage/safe-aaaa lands directly in the
    // target folder.
    ASSERT_EQ(S_OK, spFolder->ExtractFolder((m_Dir / L"folder").c_str()));
    EXPECT_EQ("placeholder\n", kqtest::ReadFileBytes(m_Dir / L"folder\\safe-aaaa"));
}

// ---- mutated archives -----------------------------------------------------------------------

// Thousands of damaged archives in one process: every one ends with a result, none crashes or
// hangs, and nothing is written outside the target.
TEST_F(SevenZipArchiveTest, MutatedArchivesFailCleanly)
{
    struct Source
    {
        const wchar_t* pszName;
        // Only names.7z gets its checksums fixed after every change; the other sources get fixed
        // checksums only when their start header is changed.
        bool bPlainHeader;
    };
    const Source sources[] = {{L"small_lzma.7z", false}, {L"small_bcj2.7z", false}, {L"names.7z", true},
                              {L"folder.7z", false}};
    // A fixed seed, so every run draws the same mutations and a failure can be reproduced.
    std::mt19937 random(20240611);
    std::wstring strRoot = m_Dir / L"m";
    std::wstring strTarget = strRoot + L"\\t";
    int nRuns = 0;
    int nFailures = 0;
    for (const Source& source : sources)
    {
        const Bytes original = ReadData(source.pszName);
        // More than 64 bytes guarantees that the start header positions 12 to 31 exist and that
        // the size can be used with %.
        ASSERT_GT(original.size(), 64u);
        for (int i = 0; i < 800; ++i)
        {
            Bytes bytes = original;
            // Four kinds, chosen equally often: truncation, changes in the last 200 bytes, changes
            // in the start header's offset, size and checksum fields, or changes anywhere in the
            // file.
            size_t nKind = random() % 4;
            if (nKind == 0)
                bytes.resize(random() % bytes.size());
            else
            {
                size_t nChanges = 1 + random() % 4;
                for (size_t n = 0; n < nChanges; ++n)
                {
                    size_t pos = random() % bytes.size();
                    // Mostly the header region at the end and the start header, where the
                    // structure lives; some in the data.
                    if (nKind == 1)
                        pos = bytes.size() - 1 - random() % std::min<size_t>(bytes.size(), 200);
                    else if (nKind == 2)
                        pos = 12 + random() % 20;
                    bytes[pos] = static_cast<BYTE>(random());
                }
                if (source.bPlainHeader || nKind == 2)
                    FixHeaderChecksums(bytes);
            }
            kqtest::ClearTrace();
            auto start = std::chrono::steady_clock::now();
            {
                // The inner scope releases the archive and its stream before the tree is checked
                // and removed.
                CMemoryArchive archive(bytes);
                CMyComPtr<C7zArchive> spArchive = NewArchive();
                ASSERT_TRUE(spArchive);
                HRESULT hr = spArchive->Open(archive.Stream());
                if (hr == S_OK)
                {
                    // The mode is drawn only when Open succeeded, so the order of draws from the
                    // generator depends on the results.
                    switch (random() % 3)
                    {
                    case 0:
                        hr = spArchive->ExtractArchive(strTarget.c_str());
                        break;
                    case 1:
                        hr = spArchive->ExtractFolder(strTarget.c_str());
                        break;
                    default:
                        hr = spArchive->ExtractFile(L"two.txt", (strTarget + L"\\file.out").c_str());
                        break;
                    }
                }
                // Rejects success codes other than S_OK, such as S_FALSE: every run must end in
                // full success or a failure.
                EXPECT_TRUE(hr == S_OK || FAILED(hr)) << std::hex << hr;
                nFailures += FAILED(hr) ? 1 : 0;
            }
            auto elapsed = std::chrono::steady_clock::now() - start;
            // Only measured after the calls return, so a real hang blocks the test rather than
            // failing this check.
            EXPECT_LT(elapsed, std::chrono::seconds(10));
            // Nothing may lie below m except t and its contents, whatever extraction wrote.
            EXPECT_TRUE(HoldsOnly(strRoot, L"t"));
            // The target is emptied after each run so that the next run starts from nothing.
            kqtest::RemoveTree(strTarget);
            ++nRuns;
        }
    }
    // 4 sources times 800 mutations each.
    EXPECT_EQ(3200, nRuns);
    // The mutations do reach the decoder's checks.
    EXPECT_GT(nFailures, nRuns / 2);
}

}  // namespace
