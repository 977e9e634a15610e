/*
 * Adapts a byte stream to the 7-Zip decoder and writes the archive's items to disk. Open stores
 * the stream and opens the decoder through CInputLink, which forwards Read and Seek back into this
 * object; the object itself serves as the open and extract callbacks. Each Extract method records
 * the mode and target, may select item indices in ascending order, then runs the decoder. The
 * decoder asks GetStream for an output for each item and reports that item's outcome to
 * SetOperationResult. Open must succeed first, since extraction without a stream fails with
 * E_UNEXPECTED.
 */
#include "7zArchive.h"

#include <algorithm>
#include <new>

#include "ZIRA_FileStreamImpl.h"
#include "ZIRA_Result.h"
#include "kqArchiveItemPath.h"
#include "kqPathUtils.h"
#include "kqSplitPath.h"
#include "kqSystemError.h"
#include "kqTrace.h"

namespace {

// ExtractFolder selects every item whose upper-cased path begins with this, and OutputPathOf then
// drops the path's first component, so the items land directly below the target.
const wchar_t kFolderPrefix[] = L"InstallPackage";

// The adapter's lines (C7zArchive), numbered as they have always been.
constexpr wchar_t kStartNotSet[] = L"C7zArchive::Open(150) : failed to set the stream position to 0";
constexpr wchar_t kOpenFailed[] = L"C7zArchive::Open(158) : failed to open archive: 0x%08x";
constexpr wchar_t kNotAnArchive[] = L"C7zArchive::Open(163) : failed to open stream archive (S_FALSE)";
constexpr wchar_t kReadFailed[] = L"C7zArchive::Read(599) : ";
constexpr wchar_t kCurrentPositionUnknown[] = L"C7zArchive::Seek(628) : Get current position";
constexpr wchar_t kEndPositionUnknown[] = L"C7zArchive::Seek(642) : Get end position";
constexpr wchar_t kUnknownOrigin[] = L"C7zArchive::Seek(650) : unknown origin";
constexpr wchar_t kPositionNotSet[] = L"C7zArchive::Seek(657) : set position";
constexpr wchar_t kNoArchiveOpen[] = L"C7zArchive::RunExtraction(700) : no archive is open";
constexpr wchar_t kNoItemPath[] = L"C7zArchive::GetStream(745) : no path for item %u: 0x%08x";
constexpr wchar_t kNoDirectoryFlag[] = L"C7zArchive::GetStream(751) : no directory flag for item %u: 0x%08x";
constexpr wchar_t kItemPathLeavesTarget[] =
    L"C7zArchive::GetStream(763) : item path leaves the target folder, refused: %ls";
constexpr wchar_t kFileNotOpened[] = L"C7zArchive::GetStream(785) : failed to open file: %ls (%lu)";
constexpr wchar_t kCrcFailed[] = L"C7zArchive::SetOperationResult(819) : CRC check failed";
constexpr wchar_t kDataError[] = L"C7zArchive::SetOperationResult(824) : Data Error";
constexpr wchar_t kDataUnavailable[] = L"C7zArchive::SetOperationResult(829) : Data Error2";
constexpr wchar_t kUnexpectedEnd[] = L"C7zArchive::SetOperationResult(834) : Data Error3";
constexpr wchar_t kUnsupported[] = L"C7zArchive::SetOperationResult(838) : Unsupported function";
// A damaged item, in words a user can act on: which archive of the package, which item.
constexpr wchar_t kItemFailsCrc[] = L"%ls is damaged: item %ls fails its CRC check";
constexpr wchar_t kItemUndecodable[] = L"%ls is damaged: item %ls cannot be decoded";
// How the archive is named in them: by the package's name for it, else without a name.
constexpr wchar_t kNamedArchive[] = L"archive ";
constexpr wchar_t kUnnamedArchive[] = L"the archive";
constexpr wchar_t kItemByIndex[] = L"#%u";
constexpr wchar_t kUnknownItem[] = L"(unknown)";
// Takes the number each GetProperty overload passes as its line, the expected type's name and the
// VARTYPE actually found.
constexpr wchar_t kUnexpectedType[] = L"C7zArchive::GetProperty(%u) : unexpected type (%s): %u";
constexpr wchar_t kBstrTypeName[] = L"BSTR";
constexpr wchar_t kBoolTypeName[] = L"bool";
constexpr wchar_t kDwordTypeName[] = L"DWORD";
constexpr wchar_t kFiletimeTypeName[] = L"filetime";

// Archives made on Unix keep the mode in the high 16 bits and flag that with 0x8000. Of the
// rest only what a new file may carry goes on: the high bits of CreateFile's flags are
// behaviour switches (write-through, overlapped, delete-on-close) an archive must not choose.
DWORD CreationAttributes(DWORD dwItemAttributes)
{
    // Example: 0x81A48021 carries the flag, keeps only its low 15 bits 0x0021, and so leaves
    // READONLY plus ARCHIVE.
    constexpr DWORD kUnixExtension = 0x8000;
    if (dwItemAttributes & kUnixExtension)
        dwItemAttributes &= 0xFFFF & ~kUnixExtension;
    constexpr DWORD kSettable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_TEMPORARY |
                                FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    DWORD dwAttributes = dwItemAttributes & kSettable;
    // A value with nothing settable in it, such as a lone directory bit 0x10, falls back to
    // FILE_ATTRIBUTE_NORMAL.
    return dwAttributes ? dwAttributes : FILE_ATTRIBUTE_NORMAL;
}

// A string's length always fits a DWORD: its largest size is below 2^31 characters.
void ToUpper(std::wstring& strText)
{
    // Upper-casing both sides is what makes SelectItems match names without regard to case.
    if (!strText.empty())
        CharUpperBuffW(&strText[0], static_cast<DWORD>(strText.size()));
}

}  // namespace

// The decoder's view of the input: forwards to the adapter, which outlives it (the adapter
// closes the decoder, and with it this object, before it goes).
class C7zArchive::CInputLink final : public IInStream
{
public:
    // The owner is held without a reference: the adapter keeps this link in m_spInputLink, so a
    // reference back would keep both alive.
    explicit CInputLink(C7zArchive* pOwner) : m_pOwner(pOwner) {}

    STDMETHOD(QueryInterface)(REFIID riid, void** ppObject) throw() override
    {
        if (!ppObject)
            return E_POINTER;
        // Only the stream ids are answered; the decoder reaches the callbacks through the adapter
        // that Open passes to it separately.
        if (riid == IID_IUnknown || riid == IID_ISequentialInStream || riid == IID_IInStream)
        {
            *ppObject = static_cast<IInStream*>(this);
            AddRef();
            return S_OK;
        }
        *ppObject = nullptr;
        return E_NOINTERFACE;
    }
    // The count starts at zero, so the first reference is the one taken by whoever stores the
    // link.
    STDMETHOD_(ULONG, AddRef)() throw() override { return static_cast<ULONG>(InterlockedIncrement(&m_lRefCount)); }
    STDMETHOD_(ULONG, Release)() throw() override
    {
        LONG lCount = InterlockedDecrement(&m_lRefCount);
        if (lCount == 0)
            delete this;
        // lCount is a local, so returning it after delete this reads no freed memory.
        return static_cast<ULONG>(lCount);
    }

    Z7_COM7F_IMF(Read(void* data, UInt32 size, UInt32* processedSize)) override
    {
        return m_pOwner->Read(data, size, processedSize);
    }
    Z7_COM7F_IMF(Seek(Int64 offset, UInt32 seekOrigin, UInt64* newPosition)) override
    {
        return m_pOwner->Seek(offset, seekOrigin, newPosition);
    }

private:
    ~CInputLink() = default;

    volatile LONG m_lRefCount = 0;
    C7zArchive* m_pOwner;
};

// On success *ppArchive gets the adapter with its input link and decoder in place; on any failure
// it stays null.
HRESULT C7zArchive::Initialize(C7zArchive** ppArchive)
{
    if (!ppArchive)
        return E_INVALIDARG;
    *ppArchive = nullptr;
    C7zArchive* pArchive = new (std::nothrow) C7zArchive;
    if (!pArchive)
        return E_OUTOFMEMORY;
    CInputLink* pLink = new (std::nothrow) CInputLink(pArchive);
    if (!pLink)
    {
        // Its destructor skips Close here because m_spArchive is still empty at this point.
        pArchive->Release();
        return E_OUTOFMEMORY;
    }
    pArchive->m_spInputLink = pLink;
    IInArchive* pDecoder = nullptr;
    HRESULT hr = CreateSevenZipInArchive(&pDecoder);
    if (FAILED(hr))
    {
        pArchive->Release();
        return E_OUTOFMEMORY;
    }
    // Attach takes over the reference the factory put in pDecoder without adding another.
    pArchive->m_spArchive.Attach(pDecoder);
    *ppArchive = pArchive;
    return S_OK;
}

C7zArchive::~C7zArchive()
{
    if (m_spArchive)
    {
        // Closing the decoder before letting it go lets it drop the input link and stream while
        // this object, which the link forwards into, is still whole.
        m_spArchive->Close();
        m_spArchive.Release();
    }
    m_spInStream = nullptr;
}

STDMETHODIMP C7zArchive::QueryInterface(REFIID riid, void** ppObject) throw()
{
    if (!ppObject)
        return E_POINTER;
    // IUnknown always maps through IInStream, so every query for it yields the same pointer.
    if (riid == IID_IUnknown || riid == IID_ISequentialInStream || riid == IID_IInStream)
        *ppObject = static_cast<IInStream*>(this);
    else if (riid == IID_IArchiveOpenCallback)
        *ppObject = static_cast<IArchiveOpenCallback*>(this);
    else if (riid == IID_IProgress || riid == IID_IArchiveExtractCallback)
        *ppObject = static_cast<IArchiveExtractCallback*>(this);
    else
    {
        *ppObject = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) C7zArchive::AddRef() throw()
{
    return static_cast<ULONG>(InterlockedIncrement(&m_lRefCount));
}

STDMETHODIMP_(ULONG) C7zArchive::Release() throw()
{
    LONG lCount = InterlockedDecrement(&m_lRefCount);
    if (lCount == 0)
        delete this;
    return static_cast<ULONG>(lCount);
}

HRESULT C7zArchive::Open(IByteStream* pStream)
{
    if (!pStream)
        return E_INVALIDARG;
    // Any archive opened before is closed first, so the decoder never mixes state from an earlier
    // stream with the new one.
    m_spArchive->Close();
    m_spInStream = CSmartPtr<IByteStream>(pStream);
    // Needs m_spInStream already set; it also clears the name of any earlier archive.
    KeepArchiveName();
    // The stream may have been read already, and decoding starts from offset 0. On failure the
    // stream is dropped, so a later extraction reports that no archive is open.
    if (!m_spInStream->SetPosition(0))
    {
        TraceError(kStartNotSet);
        m_spInStream = nullptr;
        return E_UNEXPECTED;
    }
    // No limit on where the archive may begin in the stream.
    HRESULT hr = m_spArchive->Open(m_spInputLink, nullptr, this);
    if (FAILED(hr))
    {
        TraceError(kOpenFailed, hr);
        m_spInStream = nullptr;
        return hr;
    }
    // S_FALSE passes FAILED, so the decoder's answer that the data is not in its format has to be
    // checked on its own.
    if (hr == S_FALSE)
    {
        TraceError(kNotAnArchive);
        m_spInStream = nullptr;
        return E_7Z_NOT_ARCHIVE;
    }
    return S_OK;
}

// The decoder reads as a sequential stream does: a read that reaches the end delivers what
// is there and reports the short count; the stream itself is read all-or-nothing.
Z7_COM7F_IMF(C7zArchive::Read(void* data, UInt32 size, UInt32* processedSize))
{
    if (processedSize)
        *processedSize = 0;
    ULONGLONG ullSize = 0;
    ULONGLONG ullPosition = 0;
    if (!m_spInStream || !m_spInStream->GetSize(&ullSize) || !m_spInStream->GetPosition(&ullPosition))
    {
        TraceError(kReadFailed);
        return E_UNEXPECTED;
    }
    // Example: a request for 100 bytes at position 950 of a 1000-byte stream reads 50; at position
    // 1000 it reads none and reports 0, which tells the decoder it hit the end.
    UInt32 nCount = size;
    if (ullPosition >= ullSize)
        nCount = 0;
    else if (ullSize - ullPosition < nCount)
        nCount = static_cast<UInt32>(ullSize - ullPosition);
    // A zero count skips the stream's Read, so reaching the end is not an error.
    if (nCount && !m_spInStream->Read(data, nCount))
    {
        TraceError(kReadFailed);
        return E_UNEXPECTED;
    }
    if (processedSize)
        *processedSize = nCount;
    return S_OK;
}

Z7_COM7F_IMF(C7zArchive::Seek(Int64 offset, UInt32 seekOrigin, UInt64* newPosition))
{
    if (!m_spInStream)
        return E_UNEXPECTED;
    // STREAM_SEEK_SET keeps base 0, so the offset is the target itself.
    ULONGLONG ullBase = 0;
    switch (seekOrigin)
    {
    case STREAM_SEEK_SET:
        break;
    case STREAM_SEEK_CUR:
        if (!m_spInStream->GetPosition(&ullBase))
        {
            TraceError(kCurrentPositionUnknown);
            return E_UNEXPECTED;
        }
        break;
    case STREAM_SEEK_END:
        if (!m_spInStream->GetSize(&ullBase))
        {
            TraceError(kEndPositionUnknown);
            return E_UNEXPECTED;
        }
        break;
    default:
        TraceError(kUnknownOrigin);
        return E_UNEXPECTED;
    }
    // Unsigned wrap-around carries the signed sum: base 100 with offset -30 gives 70, while base
    // 10 with -30 gives 2^64 - 20, which lies above the base.
    ULONGLONG ullTarget = ullBase + static_cast<ULONGLONG>(offset);
    // A target before the start wraps around to a huge value, which the stream refuses.
    if ((offset < 0 && ullTarget > ullBase) || !m_spInStream->SetPosition(ullTarget))
    {
        TraceError(kPositionNotSet);
        return E_UNEXPECTED;
    }
    // Report where the stream really is: a window stream keeps its position inside the window.
    ULONGLONG ullPosition = 0;
    if (!m_spInStream->GetPosition(&ullPosition))
    {
        TraceError(kPositionNotSet);
        return E_UNEXPECTED;
    }
    if (newPosition)
        *newPosition = ullPosition;
    return S_OK;
}

// The open callback's progress is ignored; only extraction progress reaches the observer.
Z7_COM7F_IMF(C7zArchive::SetTotal(const UInt64*, const UInt64*))
{
    return S_OK;
}

Z7_COM7F_IMF(C7zArchive::SetCompleted(const UInt64*, const UInt64*))
{
    return S_OK;
}

Z7_COM7F_IMF(C7zArchive::SetTotal(UInt64 total))
{
    // Kept so that each SetCompleted can report the total alongside the amount done.
    m_ullTotal = total;
    return S_OK;
}

Z7_COM7F_IMF(C7zArchive::SetCompleted(const UInt64* completeValue))
{
    // A failing observer's HRESULT goes back to the decoder as this call's result.
    if (m_pObserver && completeValue)
        return m_pObserver->OnProgress(*completeValue, m_ullTotal);
    return S_OK;
}

Z7_COM7F_IMF(C7zArchive::PrepareOperation(Int32))
{
    return S_OK;
}

HRESULT C7zArchive::BeginExtraction(EExtractMode eMode, const wchar_t* pszTarget)
{
    // An empty target would put the items below the root of the current drive.
    if (!pszTarget || !*pszTarget)
        return E_INVALIDARG;
    // Assigning the target can throw bad_alloc, which becomes E_OUTOFMEMORY.
    try
    {
        m_eMode = eMode;
        m_strTarget = pszTarget;
        // Dropping the previous selection matters because an empty selection means every item.
        m_vecIndices.clear();
        return S_OK;
    }
    catch (const std::bad_alloc&)
    {
        return E_OUTOFMEMORY;
    }
}

HRESULT C7zArchive::RunExtraction()
{
    if (!m_spInStream)
    {
        TraceError(kNoArchiveOpen);
        return E_UNEXPECTED;
    }
    // A null index list with count (UInt32)-1 asks the decoder for every item; the 0 is the
    // test-mode flag, so items are really written.
    if (m_vecIndices.empty())
        return m_spArchive->Extract(nullptr, static_cast<UInt32>(-1), 0, this);
    return m_spArchive->Extract(m_vecIndices.data(), static_cast<UInt32>(m_vecIndices.size()), 0, this);
}

HRESULT C7zArchive::ExtractArchive(const wchar_t* pszTarget)
{
    HRESULT hr = BeginExtraction(eExtractMode_Archive, pszTarget);
    if (FAILED(hr))
        return hr;
    return RunExtraction();
}

HRESULT C7zArchive::ExtractFolder(const wchar_t* pszTarget)
{
    HRESULT hr = BeginExtraction(eExtractMode_Folder, pszTarget);
    if (FAILED(hr))
        return hr;
    hr = SelectItems(kFolderPrefix, eSelect_AllWithPrefix);
    return FAILED(hr) ? hr : RunExtraction();
}

HRESULT C7zArchive::ExtractFile(const wchar_t* pszItemName, const wchar_t* pszOutputPath)
{
    if (!pszItemName)
        return E_INVALIDARG;
    // The output file path serves as the target here; GetStream writes the one matching item
    // straight to it.
    HRESULT hr = BeginExtraction(eExtractMode_File, pszOutputPath);
    if (FAILED(hr))
        return hr;
    hr = SelectItems(pszItemName, eSelect_FirstEqual);
    return FAILED(hr) ? hr : RunExtraction();
}

// Walks the items in index order and selects those whose path, compared in upper case, begins
// with or equals the name. 0x80070002 when none is selected. Without an open archive nothing is
// selected and the extraction reports that no archive is open.
HRESULT C7zArchive::SelectItems(const wchar_t* pszName, ESelect eSelect)
{
    if (!m_spInStream)
        return S_OK;
    UInt32 nItems = 0;
    HRESULT hr = m_spArchive->GetNumberOfItems(&nItems);
    if (FAILED(hr))
        return hr;
    try
    {
        // Copying the name lets it be upper-cased without touching the caller's string.
        std::wstring strWanted = pszName;
        ToUpper(strWanted);
        for (UInt32 nIndex = 0; nIndex < nItems; ++nIndex)
        {
            std::wstring strPath;
            hr = GetProperty(nIndex, kpidPath, strPath);
            if (FAILED(hr))
                return hr;
            ToUpper(strPath);
            // compare(0, n, ...) tests a prefix: INSTALLPACKAGE selects INSTALLPACKAGE\SETUP.EXE,
            // while a path shorter than the prefix compares unequal.
            if (eSelect == eSelect_AllWithPrefix && strPath.compare(0, strWanted.size(), strWanted) == 0)
                m_vecIndices.push_back(nIndex);
            else if (eSelect == eSelect_FirstEqual && strPath == strWanted)
            {
                m_vecIndices.push_back(nIndex);
                // An exact match ends the walk, so only the first of several equal paths is
                // selected.
                break;
            }
        }
    }
    catch (const std::bad_alloc&)
    {
        return E_OUTOFMEMORY;
    }
    // Indices are pushed in ascending order, which the binary search in GetStream relies on.
    return m_vecIndices.empty() ? HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) : S_OK;
}

// Where an item of the archive or folder modes goes. Paths that would leave the target are
// refused here, before any folder or file is made.
HRESULT C7zArchive::OutputPathOf(UInt32 nIndex, std::wstring& strOutput, bool& bDirectory)
{
    std::wstring strPath;
    HRESULT hr = GetProperty(nIndex, kpidPath, strPath);
    if (FAILED(hr))
    {
        TraceError(kNoItemPath, nIndex, hr);
        return hr;
    }
    hr = GetProperty(nIndex, kpidIsDir, bDirectory);
    if (FAILED(hr))
    {
        TraceError(kNoDirectoryFlag, nIndex, hr);
        return hr;
    }
    std::wstring strRelative = strPath;
    if (m_eMode == eExtractMode_Folder)
    {
        // Folder mode strips the first component: InstallPackage\bin\a.dll becomes bin\a.dll,
        // while a path without a backslash is kept whole.
        size_t posSeparator = strPath.find(L'\\');
        if (posSeparator != std::wstring::npos)
            strRelative = strPath.substr(posSeparator + 1);
    }
    // The check runs on the part actually appended to the target, not on the full item path.
    if (!IsContainedItemPath(strRelative))
    {
        TraceError(kItemPathLeavesTarget, strPath.c_str());
        return E_7Z_UNSAFE_PATH;
    }
    strOutput = m_strTarget;
    // A failed append is reported as E_OUTOFMEMORY.
    if (!AppendPath(strOutput, strRelative.c_str()))
        return E_OUTOFMEMORY;
    return S_OK;
}

Z7_COM7F_IMF(C7zArchive::GetStream(UInt32 index, ISequentialOutStream** outStream, Int32 askExtractMode))
{
    if (!outStream)
        return E_POINTER;
    *outStream = nullptr;
    // The result the decoder reports next is this item's.
    m_nCurrentItem = index;
    m_bHaveCurrentItem = true;
    // Only real extraction gets a stream; for test or skip requests a null stream with S_OK means
    // nothing is written.
    if (askExtractMode != NArchive::NExtract::NAskMode::kExtract)
        return S_OK;
    try
    {
        // An empty selection stands for every item; otherwise unselected items get no stream.
        if (!m_vecIndices.empty())
        {
            // The selection is made in index order.
            if (!std::binary_search(m_vecIndices.begin(), m_vecIndices.end(), index))
                return S_OK;
        }

        std::wstring strOutput;
        // In file mode the target is the output file itself, and the item is taken as a file, not
        // a folder.
        if (m_eMode == eExtractMode_File)
        {
            strOutput = m_strTarget;
            if (m_pObserver)
            {
                HRESULT hr = m_pObserver->OnItemStart(strOutput, false);
                if (FAILED(hr))
                    return hr;
            }
        }
        else
        {
            bool bDirectory = false;
            HRESULT hr = OutputPathOf(index, strOutput, bDirectory);
            if (FAILED(hr))
                return hr;
            if (m_pObserver)
            {
                hr = m_pObserver->OnItemStart(strOutput, bDirectory);
                if (FAILED(hr))
                    return hr;
            }
            // A folder is made on disk and needs no stream.
            if (bDirectory)
            {
                if (!CreateDirectoryTree(strOutput.c_str()))
                    return HresultFromSystemError(GetLastError(), E_FAIL);
                return S_OK;
            }
        }

        // Parent folders are made first; a path that cannot be split, or has no folder part, goes
        // straight to the file open.
        CSplitPath splitPath;
        if (splitPath.Split(strOutput.c_str()) && !splitPath.GetFolder().empty() &&
            !CreateDirectoryTree(splitPath.GetFolder().c_str()))
            return HresultFromSystemError(GetLastError(), E_FAIL);

        CMyComPtr<IOutStream> spFile;
        CInternalFile* pFile = CInternalFile::Create();
        if (!pFile)
            return E_OUTOFMEMORY;
        // Attach takes over the reference Create returned, so an early return below releases the
        // file through spFile.
        spFile.Attach(pFile);

        // An item without an attribute property, or with one of another type, is written with
        // FILE_ATTRIBUTE_NORMAL.
        DWORD dwItemAttributes = FILE_ATTRIBUTE_NORMAL;
        if (FAILED(GetProperty(index, kpidAttrib, dwItemAttributes)))
            dwItemAttributes = FILE_ATTRIBUTE_NORMAL;
        // CREATE_ALWAYS replaces an existing file, and share mode 0 keeps other openers out while
        // it is written.
        if (!pFile->GetFile().Open(strOutput.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                   CreationAttributes(dwItemAttributes) | FILE_FLAG_SEQUENTIAL_SCAN))
        {
            DWORD dwError = pFile->GetFile().GetLastError();
            TraceError(kFileNotOpened, strOutput.c_str(), dwError);
            return HresultFromSystemError(dwError, E_FAIL);
        }

        pFile->SetPath(strOutput);

        FILETIME ftModified = {};
        // A zero FILETIME counts as no time recorded and leaves the file's own time.
        if (SUCCEEDED(GetProperty(index, kpidMTime, ftModified)) &&
            (ftModified.dwLowDateTime || ftModified.dwHighDateTime))
        {
            // Set when the file is closed: writes before that would move it on some file systems.
            pFile->SetModificationTime(ftModified);
        }
        *outStream = spFile.Detach();
        return S_OK;
    }
    catch (const std::bad_alloc&)
    {
        return E_OUTOFMEMORY;
    }
}

Z7_COM7F_IMF(C7zArchive::SetOperationResult(Int32 opRes))
{
    // Each item result is traced and mapped to its own HRESULT; the damaged-item line names the
    // item GetStream saw last.
    switch (opRes)
    {
    case eSevenZipItemResult_OK:
        return S_OK;
    case eSevenZipItemResult_CrcError:
        TraceError(kCrcFailed);
        TraceDamagedItem(kItemFailsCrc);
        return E_7Z_CRC_ERROR;
    case eSevenZipItemResult_DataError:
        TraceError(kDataError);
        TraceDamagedItem(kItemUndecodable);
        return E_7Z_DATA_ERROR;
    case eSevenZipItemResult_Unavailable:
        TraceError(kDataUnavailable);
        TraceDamagedItem(kItemUndecodable);
        return E_7Z_UNAVAILABLE;
    case eSevenZipItemResult_UnexpectedEnd:
        TraceError(kUnexpectedEnd);
        TraceDamagedItem(kItemUndecodable);
        return E_7Z_UNEXPECTED_END;
    // Unknown result codes get no damaged-item line, only the generic trace.
    default:
        TraceError(kUnsupported);
        return E_7Z_UNSUPPORTED;
    }
}

void C7zArchive::KeepArchiveName()
{
    // Cleared first, so a name from an earlier Open never labels a later archive.
    m_strArchiveName.clear();
    CSmartPtr<ZIRA::IStreamName> spName;
    wchar_t szName[MAX_PATH] = {};
    // A stream without IStreamName, or one whose GetName fails, leaves the archive unnamed.
    if (SUCCEEDED(m_spInStream->QueryInterface(ZIRA::IStreamName::kIid, spName.ReceiveVoid())) && spName &&
        spName->GetName(szName, ARRAYSIZE(szName)))
    {
        // Without memory for it the archive goes unnamed in a message.
        ZIRA::GuardAllocation([&] {
            m_strArchiveName = szName;
            return true;
        });
    }
}

void C7zArchive::TraceDamagedItem(const wchar_t* pszFormat)
{
    // The item path as the archive tool shows it; nothing of it is used as a path here.
    std::wstring strArchive;
    std::wstring strItem;
    const bool bNamed = ZIRA::GuardAllocation([&] {
        // Example: a stream named data.7z reads as "archive data.7z"; without a name the text is
        // "the archive".
        strArchive = m_strArchiveName.empty() ? std::wstring(kUnnamedArchive) : kNamedArchive + m_strArchiveName;
        if (!m_bHaveCurrentItem)
        {
            // Before any GetStream call no item is known.
            strItem = kUnknownItem;
        }
        else if (FAILED(GetProperty(m_nCurrentItem, kpidPath, strItem)) || strItem.empty())
        {
            // 16 characters hold the # sign, at most ten digits of a UInt32 and the terminator.
            wchar_t szIndex[16];
            wsprintfW(szIndex, kItemByIndex, m_nCurrentItem);
            strItem = szIndex;
        }
        std::replace(strItem.begin(), strItem.end(), L'\\', L'/');
        return true;
    });
    // If any allocation fails, nothing is traced rather than a half-built message.
    if (bNamed)
        TraceError(pszFormat, strArchive.c_str(), strItem.c_str());
}

namespace
{
// An item's property when it has the expected type. E_UNEXPECTED for one that is absent or of
// another type; the other type is logged with the caller's line and type name.
HRESULT GetTypedProperty(IInArchive* pArchive, UInt32 nIndex, PROPID propId, VARTYPE vt, UINT nLine,
                         const wchar_t* pszTypeName, NWindows::NCOM::CPropVariant& prop)
{
    HRESULT hr = pArchive->GetProperty(nIndex, propId, &prop);
    if (FAILED(hr))
        return hr;
    if (prop.vt == vt)
        return S_OK;
    // VT_EMPTY means the item has no such property, and that case fails quietly; any other type is
    // logged.
    if (prop.vt != VT_EMPTY)
        TraceError(kUnexpectedType, nLine, pszTypeName, static_cast<UINT>(prop.vt));
    return E_UNEXPECTED;
}
}  // namespace

HRESULT C7zArchive::GetProperty(UInt32 nIndex, PROPID propId, std::wstring& strValue)
{
    NWindows::NCOM::CPropVariant prop;
    HRESULT hr = GetTypedProperty(m_spArchive, nIndex, propId, VT_BSTR, 987, kBstrTypeName, prop);
    if (FAILED(hr))
        return hr;
    try
    {
        // A null BSTR becomes an empty string; SysStringLen supplies the length, so characters
        // after an embedded null are kept.
        strValue.assign(prop.bstrVal ? prop.bstrVal : L"", prop.bstrVal ? SysStringLen(prop.bstrVal) : 0);
        return S_OK;
    }
    catch (const std::bad_alloc&)
    {
        return E_OUTOFMEMORY;
    }
}

HRESULT C7zArchive::GetProperty(UInt32 nIndex, PROPID propId, bool& bValue)
{
    NWindows::NCOM::CPropVariant prop;
    HRESULT hr = GetTypedProperty(m_spArchive, nIndex, propId, VT_BOOL, 1013, kBoolTypeName, prop);
    if (SUCCEEDED(hr))
        bValue = prop.boolVal != VARIANT_FALSE;
    return hr;
}

HRESULT C7zArchive::GetProperty(UInt32 nIndex, PROPID propId, DWORD& dwValue)
{
    NWindows::NCOM::CPropVariant prop;
    HRESULT hr = GetTypedProperty(m_spArchive, nIndex, propId, VT_UI4, 1036, kDwordTypeName, prop);
    // ulVal is read only after the type was checked as VT_UI4.
    if (SUCCEEDED(hr))
        dwValue = prop.ulVal;
    return hr;
}

HRESULT C7zArchive::GetProperty(UInt32 nIndex, PROPID propId, FILETIME& ftValue)
{
    NWindows::NCOM::CPropVariant prop;
    HRESULT hr = GetTypedProperty(m_spArchive, nIndex, propId, VT_FILETIME, 1059, kFiletimeTypeName, prop);
    if (SUCCEEDED(hr))
        ftValue = prop.filetime;
    return hr;
}
