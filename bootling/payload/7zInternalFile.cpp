/*
 * Implements the output stream the 7z decoder writes one extracted item into. It is a
 * reference-counted object that wraps a CFile, and it also answers reads, seeks, size changes and
 * size queries on the same handle. Writes reach the disk in pieces of at most 64 KiB. A failed
 * write logs its Error line and, when the disk is full, the file's name and folder, then returns a
 * single disk-full code. The time given to SetModificationTime is applied only in the destructor,
 * after every write has happened.
 */
#include "7zArchive.h"

#include <new>
#include <string>

#include "kqSystemError.h"
#include "kqTrace.h"

namespace {

// This is the largest single CFile::Write that Write makes. For example, a 200000-byte buffer goes
// out as three 65536-byte pieces (196608 bytes) followed by a 3392-byte rest.
constexpr DWORD kWritePiece = 65536;

// The output file's lines (C7zArchive::CInternalFile).
constexpr wchar_t kWriteFailed[] = L"C7zArchive::CInternalFile::Write(1245) : failed to write to output file: %lu";
constexpr wchar_t kRestWriteFailed[] = L"C7zArchive::CInternalFile::Write(1262) : failed to write to output file: %lu";
constexpr wchar_t kReadFailed[] = L"C7zArchive::CInternalFile::Read(1185) : ReadFile failed: %lu";
constexpr wchar_t kDiskFull[] = L"C7zArchive::CInternalFile::Write(1270) : the disk is full: %s cannot be written in %s";

}  // namespace

// Uses nothrow new, so running out of memory gives nullptr rather than an exception. The new
// object starts with one reference, which belongs to the caller.
C7zArchive::CInternalFile* C7zArchive::CInternalFile::Create()
{
    return new (std::nothrow) CInternalFile;
}

C7zArchive::CInternalFile::~CInternalFile()
{
    // The time is applied here, after the last write, so that no write can change it afterwards.
    // It is skipped when no time was set or when the file is not open.
    if (m_bHasTime && m_File.IsOpen())
        SetFileTime(m_File.GetHandle(), nullptr, nullptr, &m_ftModified);
}

void C7zArchive::CInternalFile::SetModificationTime(const FILETIME& ftTime)
{
    m_ftModified = ftTime;
    m_bHasTime = true;
}

STDMETHODIMP C7zArchive::CInternalFile::QueryInterface(REFIID riid, void** ppObject) throw()
{
    if (!ppObject)
        return E_POINTER;
    // IUnknown, ISequentialOutStream and IOutStream all map to the IOutStream base, so they share
    // one identity pointer. Each successful answer adds a reference that the caller must release.
    if (riid == IID_IUnknown || riid == IID_ISequentialOutStream || riid == IID_IOutStream)
        *ppObject = static_cast<IOutStream*>(this);
    else if (riid == IID_ISequentialInStream)
        *ppObject = static_cast<ISequentialInStream*>(this);
    else if (riid == IID_IStreamGetSize)
        *ppObject = static_cast<IStreamGetSize*>(this);
    else
    {
        *ppObject = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) C7zArchive::CInternalFile::AddRef() throw()
{
    return static_cast<ULONG>(InterlockedIncrement(&m_lRefCount));
}

STDMETHODIMP_(ULONG) C7zArchive::CInternalFile::Release() throw()
{
    LONG lCount = InterlockedDecrement(&m_lRefCount);
    if (lCount == 0)
        delete this;
    // The returned count is the local copy, because the object may already have been deleted.
    return static_cast<ULONG>(lCount);
}

Z7_COM7F_IMF(C7zArchive::CInternalFile::Write(const void* data, UInt32 size, UInt32* processedSize))
{
    // processedSize stays 0 on any failure, even if earlier pieces already reached the disk. The
    // decoder therefore sees either the full size or a failed result.
    if (processedSize)
        *processedSize = 0;
    const BYTE* pData = static_cast<const BYTE*>(data);
    UInt32 nLeft = size;
    // The loop runs only while more than one piece remains, so the rest is 1 to 65536 bytes. For
    // example, 131072 bytes give one loop write and a 65536-byte rest, and a zero-size call writes
    // nothing.
    while (nLeft > kWritePiece)
    {
        if (!m_File.Write(pData, kWritePiece))
            return WriteFailed(kWriteFailed);
        pData += kWritePiece;
        nLeft -= kWritePiece;
    }
    if (nLeft && !m_File.Write(pData, nLeft))
        return WriteFailed(kRestWriteFailed);
    if (processedSize)
        *processedSize = size;
    return S_OK;
}

HRESULT C7zArchive::CInternalFile::WriteFailed(const wchar_t* pszLine)
{
    const DWORD dwError = m_File.GetLastError();
    TraceError(pszLine, dwError);
    // Both full-disk codes are reported as ERROR_DISK_FULL. Every other code goes through
    // HresultFromSystemError, with E_FAIL as its fallback.
    if (dwError == ERROR_DISK_FULL || dwError == ERROR_HANDLE_DISK_FULL) {
        // Splits at the last backslash: C:\Cache\a.dll gives the name a.dll and the folder
        // C:\Cache. A path with no backslash is all name, with an empty folder.
        const size_t nSlash = m_strPath.find_last_of(L'\\');
        const std::wstring strName = nSlash == std::wstring::npos ? m_strPath : m_strPath.substr(nSlash + 1);
        const std::wstring strFolder = nSlash == std::wstring::npos ? std::wstring() : m_strPath.substr(0, nSlash);
        TraceError(kDiskFull, strName.c_str(), strFolder.c_str());
        // One code for a full disk, whichever way the system said it.
        return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    }
    return HresultFromSystemError(dwError, E_FAIL);
}

Z7_COM7F_IMF(C7zArchive::CInternalFile::Read(void* data, UInt32 size, UInt32* processedSize))
{
    if (processedSize)
        *processedSize = 0;
    DWORD dwRead = 0;
    // Reads from the handle directly, so the error comes from ::GetLastError. A short read,
    // including 0 bytes at the end of the file, still succeeds.
    if (!ReadFile(m_File.GetHandle(), data, size, &dwRead, nullptr))
    {
        DWORD dwError = ::GetLastError();
        TraceError(kReadFailed, dwError);
        return HresultFromSystemError(dwError, E_FAIL);
    }
    if (processedSize)
        *processedSize = dwRead;
    return S_OK;
}

Z7_COM7F_IMF(C7zArchive::CInternalFile::Seek(Int64 offset, UInt32 seekOrigin, UInt64* newPosition))
{
    // Only FILE_BEGIN, FILE_CURRENT and FILE_END (0 to 2) are passed to CFile::Seek. The new
    // position is read back separately after the seek.
    if (seekOrigin > FILE_END)
        return STG_E_INVALIDFUNCTION;
    if (!m_File.Seek(offset, seekOrigin))
        return HresultFromSystemError(m_File.GetLastError(), E_FAIL);
    ULONGLONG ullPosition = 0;
    if (!m_File.GetPosition(&ullPosition))
        return HresultFromSystemError(m_File.GetLastError(), E_FAIL);
    if (newPosition)
        *newPosition = ullPosition;
    return S_OK;
}

Z7_COM7F_IMF(C7zArchive::CInternalFile::SetSize(UInt64 newSize))
{
    ULONGLONG ullPosition = 0;
    // The position saved before the resize is restored afterwards, so the next write starts where
    // it otherwise would. The error of the first step that fails is the one returned.
    if (!m_File.GetPosition(&ullPosition) || !m_File.SetSize(newSize) || !m_File.SetPosition(ullPosition))
        return HresultFromSystemError(m_File.GetLastError(), E_FAIL);
    return S_OK;
}

Z7_COM7F_IMF(C7zArchive::CInternalFile::GetSize(UInt64* size))
{
    if (!size)
        return E_POINTER;
    ULONGLONG ullSize = 0;
    if (!m_File.GetSize(&ullSize))
        return HresultFromSystemError(m_File.GetLastError(), E_FAIL);
    *size = ullSize;
    return S_OK;
}
