/*
 * Implements the windowed file stream. Each method takes m_csLock, translates stream positions by
 * adding m_qwBase, and, once SetLimit has set m_bLimited, holds sizes and positions to m_qwLimit
 * through Clamp. The owner opens the file through GetFile, positions it at the entry, and calls
 * SetBase before SetLimit, because a limit is ignored while the base is 0. Write and SetSize are
 * refused once a base or limit is set.
 */
#include "ZIRA_FileStreamImpl.h"

#include <new>

#include "ZIRA_Result.h"
#include "kqTrace.h"

namespace ZIRA {

HRESULT CFileStreamImpl::QueryInterface(const GUID& riid, void** ppObject)
{
    if (!ppObject)
        return KQERR_INVALIDARG;
    if (riid == IObjectBase::kIid || riid == IByteStream::kIid)
        return AnswerInterface(static_cast<IByteStream*>(this), ppObject);
    if (riid == IFileStreamError::kIid)
        return AnswerInterface(static_cast<IFileStreamError*>(this), ppObject);
    if (riid == IStreamName::kIid)
        return AnswerInterface(static_cast<IStreamName*>(this), ppObject);
    return RefuseInterface(ppObject);
}

ULONGLONG CFileStreamImpl::SetBase()
{
    CAutoLock lock(m_csLock);
    ULONGLONG ullPosition = 0;
    // The base changes only when the position can be read; either way the base in effect is
    // returned.
    if (m_File.GetPosition(&ullPosition)) {
        m_qwBase = ullPosition;
        TraceInformation(L"base adjusted to %I64d", static_cast<LONGLONG>(m_qwBase));
    }
    return m_qwBase;
}

void CFileStreamImpl::SetLimit(ULONGLONG ullSize)
{
    CAutoLock lock(m_csLock);
    // A window needs a base; package entries never start at offset 0.
    if (m_qwBase != 0) {
        m_qwLimit = ullSize;
        m_bLimited = true;
    }
}

bool CFileStreamImpl::GetSize(ULONGLONG* pullSize)
{
    if (!pullSize)
        return false;
    CAutoLock lock(m_csLock);
    ULONGLONG ullLength = 0;
    if (!m_File.GetSize(&ullLength))
        return false;
    // A file cut below the base holds nothing of the window.
    *pullSize = Clamp(ullLength > m_qwBase ? ullLength - m_qwBase : 0);
    return true;
}

bool CFileStreamImpl::SetSize(ULONGLONG ullSize)
{
    CAutoLock lock(m_csLock);
    if (!IsPlain())
        return false;
    return m_File.SetSize(ullSize);
}

bool CFileStreamImpl::GetPosition(ULONGLONG* pullPosition)
{
    if (!pullPosition)
        return false;
    CAutoLock lock(m_csLock);
    ULONGLONG ullFilePosition = 0;
    if (!m_File.GetPosition(&ullFilePosition))
        return false;
    // Someone moved the file in front of the window: there is no stream position for that.
    if (ullFilePosition < m_qwBase)
        return false;
    ULONGLONG ullPosition = ullFilePosition - m_qwBase;
    // A position past the window, for example after a Read, is pulled back. With base 0x6000,
    // limit 0x200 and the file at 0x6300, the file is set to 0x6200 and 0x200 is reported.
    if (m_bLimited && ullPosition > m_qwLimit) {
        if (!m_File.SetPosition(m_qwBase + m_qwLimit))
            return false;
        ullPosition = m_qwLimit;
    }
    *pullPosition = ullPosition;
    return true;
}

bool CFileStreamImpl::SetPosition(ULONGLONG ullPosition)
{
    CAutoLock lock(m_csLock);
    ullPosition = Clamp(ullPosition);
    // After clamping, base plus position must not wrap past the top of the 64-bit range.
    if (ullPosition > ~0ULL - m_qwBase)
        return false;
    return m_File.SetPosition(m_qwBase + ullPosition);
}

bool CFileStreamImpl::Write(const void* pData, DWORD dwCount)
{
    CAutoLock lock(m_csLock);
    if (!IsPlain())
        return false;
    return m_File.Write(pData, dwCount);
}

bool CFileStreamImpl::Read(void* pBuffer, DWORD dwCount)
{
    CAutoLock lock(m_csLock);
    // The limit is not checked here, so a read can run beyond the window's end into the following
    // bytes.
    return m_File.Read(pBuffer, dwCount);
}

DWORD CFileStreamImpl::GetLastError()
{
    CAutoLock lock(m_csLock);
    return m_File.GetLastError();
}

bool CFileStreamImpl::SetName(const wchar_t* pszName)
{
    CAutoLock lock(m_csLock);
    return GuardAllocation([&] {
        m_strName = pszName ? pszName : L"";
        return true;
    });
}

bool CFileStreamImpl::GetName(wchar_t* pszBuffer, DWORD cchBuffer)
{
    if (!pszBuffer || cchBuffer == 0)
        return false;
    // The buffer is emptied first so that every false return leaves it holding empty text.
    pszBuffer[0] = L'\0';
    CAutoLock lock(m_csLock);
    // The name needs one more character for its NUL: a five-character name needs cchBuffer of at
    // least 6.
    if (m_strName.empty() || m_strName.size() >= cchBuffer)
        return false;
    m_strName.copy(pszBuffer, m_strName.size());
    pszBuffer[m_strName.size()] = L'\0';
    return true;
}

CFileStreamImpl* CreateFileStreamImpl()
{
    // Nothrow new yields nullptr on exhausted memory instead of throwing.
    return new (std::nothrow) CFileStreamImpl;
}

}  // namespace ZIRA
