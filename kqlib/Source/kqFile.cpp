/*
 * Wraps one Win32 file handle with whole-count reads and writes and 64-bit positions and sizes.
 * Every failing call returns false and records the system error in m_dwLastError through Fail, and
 * a short read or write fails with its own error code. ReadAt, WriteAt and SetSize move the file
 * pointer first, so they change the position that later calls see.
 */
#include "kqFile.h"

CFile::~CFile()
{
    Close();
}

bool CFile::Fail()
{
    // Lets a failing call end with "return Fail()" while keeping the system error for the caller.
    m_dwLastError = ::GetLastError();
    return false;
}

bool CFile::Open(const wchar_t* pszPath, DWORD dwAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES pSecurity,
                 DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE hTemplate)
{
    Close();
    // A null or empty path fails before CreateFileW, and m_dwLastError is not set for it.
    if (!pszPath || !*pszPath)
        return false;
    HANDLE hFile = CreateFileW(pszPath, dwAccess, dwShareMode, pSecurity, dwCreationDisposition,
                               dwFlagsAndAttributes, hTemplate);
    if (hFile == INVALID_HANDLE_VALUE)
        return Fail();
    m_hFile = hFile;
    return true;
}

void CFile::Close()
{
    if (IsOpen())
        CloseHandle(m_hFile);
    // Both null and INVALID_HANDLE_VALUE count as closed; Close leaves the handle null.
    m_hFile = nullptr;
}

bool CFile::IsOpen() const
{
    return m_hFile != nullptr && m_hFile != INVALID_HANDLE_VALUE;
}

bool CFile::Read(void* pBuffer, DWORD dwCount)
{
    DWORD dwRead = 0;
    if (!ReadFile(m_hFile, pBuffer, dwCount, &dwRead, nullptr))
        return Fail();
    // Fewer bytes than asked, as at end of file, fails with ERROR_HANDLE_EOF.
    if (dwRead != dwCount)
    {
        m_dwLastError = ERROR_HANDLE_EOF;
        return false;
    }
    return true;
}

bool CFile::Write(const void* pData, DWORD dwCount)
{
    DWORD dwWritten = 0;
    if (!WriteFile(m_hFile, pData, dwCount, &dwWritten, nullptr))
        return Fail();
    if (dwWritten != dwCount)
    {
        // A full volume may take part of a write without an error; a write of the rest tells a
        // full disk (ERROR_DISK_FULL) from a fault.
        DWORD dwRest = 0;
        if (!WriteFile(m_hFile, static_cast<const BYTE*>(pData) + dwWritten, dwCount - dwWritten, &dwRest, nullptr))
            return Fail();
        if (dwWritten + dwRest == dwCount)
            return true;
        m_dwLastError = ERROR_WRITE_FAULT;
        return false;
    }
    return true;
}

bool CFile::WriteEmpty()
{
    static const BYTE kNothing = 0;
    // A zero-byte WriteFile moves no data; it only reports whether the handle accepts a write.
    return Write(&kNothing, 0);
}

bool CFile::Seek(LONGLONG llDistance, DWORD dwMethod)
{
    LARGE_INTEGER liDistance;
    liDistance.QuadPart = llDistance;
    // Only the error value together with a system error counts as a failure.
    SetLastError(0);
    LONG lHigh = liDistance.HighPart;
    // The 64-bit distance is passed as its low part plus the high part through lHigh, which
    // receives the new high part.
    DWORD dwLow = SetFilePointer(m_hFile, static_cast<LONG>(liDistance.LowPart), &lHigh, dwMethod);
    if (dwLow == INVALID_SET_FILE_POINTER && ::GetLastError() != 0)
        return Fail();
    return true;
}

bool CFile::SeekToBegin()
{
    return Seek(0, FILE_BEGIN);
}

bool CFile::SetPosition(ULONGLONG ullPosition)
{
    return Seek(static_cast<LONGLONG>(ullPosition), FILE_BEGIN);
}

bool CFile::GetPosition(ULONGLONG* pullPosition)
{
    if (!pullPosition)
        return false;
    SetLastError(0);
    LONG lHigh = 0;
    // A position whose low half is 0xFFFFFFFF, e.g. 0x1FFFFFFFF, also returns
    // INVALID_SET_FILE_POINTER but leaves the last error at 0, so it counts as success.
    DWORD dwLow = SetFilePointer(m_hFile, 0, &lHigh, FILE_CURRENT);
    if (dwLow == INVALID_SET_FILE_POINTER && ::GetLastError() != 0)
        return Fail();
    *pullPosition = (static_cast<ULONGLONG>(static_cast<DWORD>(lHigh)) << 32) | dwLow;
    return true;
}

bool CFile::GetSize(ULONGLONG* pullSize)
{
    if (!pullSize)
        return false;
    SetLastError(0);
    DWORD dwHigh = 0;
    DWORD dwLow = ::GetFileSize(m_hFile, &dwHigh);
    // The same rule as GetPosition, for a size whose low half is 0xFFFFFFFF.
    if (dwLow == INVALID_FILE_SIZE && ::GetLastError() != 0)
        return Fail();
    *pullSize = (static_cast<ULONGLONG>(dwHigh) << 32) | dwLow;
    return true;
}

bool CFile::ReadAt(ULONGLONG ullPosition, void* pBuffer, DWORD dwCount)
{
    return SetPosition(ullPosition) && Read(pBuffer, dwCount);
}

bool CFile::WriteAt(ULONGLONG ullPosition, const void* pData, DWORD dwCount)
{
    return SetPosition(ullPosition) && Write(pData, dwCount);
}

bool CFile::SetSize(ULONGLONG ullSize)
{
    // SetEndOfFile cuts or extends the file at the current position, so the pointer is moved first
    // and is left at the new end.
    if (!SetPosition(ullSize))
        return false;
    if (!SetEndOfFile(m_hFile))
        return Fail();
    return true;
}

bool CFile::Flush()
{
    // Writes the system's buffered data for this handle to the disk.
    if (!FlushFileBuffers(m_hFile))
        return Fail();
    return true;
}
