/*
 * A trace call is filtered by the level of the root of the parent chain, composed into one line
 * with the root's prefix flags, and written by the root to the debugger channel and to a log file
 * it opens lazily. On first use, each node fills its module name and directory once from the
 * program's path; the atomic flag and the critical section guard this. Setters affect later lines.
 * Setters that change the log file's name reopen a file that is open; a closed file is opened
 * under the new name on the next write.
 */
#include "kqDebugOutput.h"

#include <cstdio>
#include <cwchar>
#include <new>


namespace {

const wchar_t* TypeName(MessageType eType)
{
    switch (eType) {
    case eMessageType_Information: return L"Information";
    case eMessageType_Warning: return L"Warning";
    case eMessageType_Error: return L"Error";
    }
    return L"";
}

// Formats into a 128-character buffer. A result that does not fit makes _vsnwprintf return a
// negative count, so nothing is appended rather than a cut-off piece; only the short prefixes use
// this.
void AppendFormat(std::wstring& strOut, const wchar_t* pszFormat, ...)
{
    wchar_t buffer[128];
    va_list args;
    va_start(args, pszFormat);
    int len = _vsnwprintf(buffer, ARRAYSIZE(buffer) - 1, pszFormat, args);
    va_end(args);
    if (len > 0)
        strOut.append(buffer, static_cast<size_t>(len));
}

}  // namespace

CDebugOutput::CDebugOutput(const wchar_t* pszModuleName)
{
    try {
        if (pszModuleName)
            m_strModuleName = pszModuleName;
    } catch (...) {
        // Out of memory: the module name stays empty and Initialize fills it in.
    }
    // Without a critical section Lock fails, so file output, Initialize and ReopenLogFile do
    // nothing, while debugger output still works.
    m_bLockCreated = InitializeCriticalSectionAndSpinCount(&m_csLock, 0) != FALSE;
}

CDebugOutput::~CDebugOutput()
{
    CloseLogFile();
    if (m_bLockCreated)
        DeleteCriticalSection(&m_csLock);
}

bool CDebugOutput::Lock()
{
    if (!m_bLockCreated)
        return false;
    EnterCriticalSection(&m_csLock);
    return true;
}

void CDebugOutput::Unlock()
{
    LeaveCriticalSection(&m_csLock);
}

void CDebugOutput::TraceInformation(const wchar_t* pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    TraceV(eMessageType_Information, pszFormat, args);
    va_end(args);
}

void CDebugOutput::TraceWarning(const wchar_t* pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    TraceV(eMessageType_Warning, pszFormat, args);
    va_end(args);
}

void CDebugOutput::TraceError(const wchar_t* pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    TraceV(eMessageType_Error, pszFormat, args);
    va_end(args);
}

CDebugOutput* CDebugOutput::Root()
{
    CDebugOutput* pRoot = this;
    while (pRoot->m_pParent)
        pRoot = pRoot->m_pParent;
    return pRoot;
}

// Initializes every node from this one to the root, then tests only the root's level. A type
// passes when the root's debug type is nonzero and the type is at least that level. Example: debug
// type 2 lets Warning (2) and Error (3) through and drops Information (1); debug type 0 drops
// everything.
bool CDebugOutput::IsEnabled(MessageType eType)
{
    CDebugOutput* pNode = this;
    for (;;) {
        pNode->Initialize();
        if (!pNode->m_pParent)
            break;
        pNode = pNode->m_pParent;
    }
    return pNode->m_dwDebugType != 0 && static_cast<DWORD>(eType) >= pNode->m_dwDebugType;
}

void CDebugOutput::TraceV(MessageType eType, const wchar_t* pszFormat, va_list args)
{
    // IsEnabled asks the root of the chain, which writes the line.
    if (!pszFormat || !IsEnabled(eType))
        return;
    // The line is composed with the root's prefix flags and module name, not this node's.
    CDebugOutput* pRoot = Root();
    try {
        std::wstring strLine = pRoot->ComposeLine(eType, pszFormat, args);
        pRoot->Output(strLine);
    } catch (...) {
        // Out of memory while composing: the line is lost, the caller goes on.
    }
}

std::wstring CDebugOutput::ComposeLine(MessageType eType, const wchar_t* pszFormat, va_list args)
{
    std::wstring strLine;
    // Prefix order is local time, module name, process id, thread id, message type, each followed
    // by " : ". Example with the time off: "tool : 0x01A4 : 0x0B10 : Warning : ".
    if (m_dwPrependDateTime) {
        SYSTEMTIME st;
        GetLocalTime(&st);
        AppendFormat(strLine, L"%04d-%02d-%02d-%02d-%02d-%02d-%03d : ", st.wYear, st.wMonth, st.wDay,
                     st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
    }
    if (m_dwPrependModuleName && !m_strModuleName.empty()) {
        strLine += m_strModuleName;
        strLine += L" : ";
    }
    // %04X pads to at least four hex digits; larger ids print in full.
    if (m_dwPrependProcessId)
        AppendFormat(strLine, L"0x%04X : ", GetCurrentProcessId());
    if (m_dwPrependThreadId)
        AppendFormat(strLine, L"0x%04X : ", GetCurrentThreadId());
    if (m_dwPrependType) {
        strLine += TypeName(eType);
        strLine += L" : ";
    }

    // The message has no length limit: measure it, then format it in place.
    va_list measureArgs;
    va_copy(measureArgs, args);
    // Each pass uses its own va_copy, because a va_list can be walked only once and args belongs
    // to the caller.
    int len = _vscwprintf(pszFormat, measureArgs);
    va_end(measureArgs);
    if (len > 0) {
        size_t start = strLine.size();
        // One extra character holds the terminator that _vsnwprintf writes. The resize below drops
        // it, and if formatting failed it drops everything from start.
        strLine.resize(start + static_cast<size_t>(len) + 1);
        va_list formatArgs;
        va_copy(formatArgs, args);
        int written = _vsnwprintf(&strLine[start], static_cast<size_t>(len) + 1, pszFormat, formatArgs);
        va_end(formatArgs);
        strLine.resize(start + (written > 0 ? static_cast<size_t>(written) : 0));
    }

    if (m_dwAppendNewLine) {
        // Trailing CR and LF are stripped before exactly one "\r\n" is added, so a message ending
        // in "\n" does not leave a blank line.
        size_t end = strLine.find_last_not_of(L"\r\n");
        strLine.resize(end == std::wstring::npos ? 0 : end + 1);
        strLine += L"\r\n";
    }
    return strLine;
}

void CDebugOutput::Output(const std::wstring& strLine)
{
    // The debugger channel is written without the lock; only the file write is serialized.
    if (m_dwOutputToDebugger)
        OutputDebugStringW(strLine.c_str());
    // The file opens on the first write while it is closed. If opening fails, the handle stays
    // invalid and each later line tries again.
    if (!m_dwOutputToFile || !Lock())
        return;
    if (m_hFile == INVALID_HANDLE_VALUE)
        OpenLogFile();
    if (m_hFile != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        // The line goes out as raw UTF-16 bytes, matching the byte-order mark that OpenLogFile
        // puts in a new file.
        WriteFile(m_hFile, strLine.data(), static_cast<DWORD>(strLine.size() * sizeof(wchar_t)), &written,
                  nullptr);
    }
    Unlock();
}

void CDebugOutput::CloseLogFile()
{
    if (m_hFile != INVALID_HANDLE_VALUE) {
        CloseHandle(m_hFile);
        m_hFile = INVALID_HANDLE_VALUE;
    }
}

bool CDebugOutput::OpenLogFile()
{
    CloseLogFile();
    try {
        // The name is the directory without trailing backslashes, one backslash, the module name,
        // an optional "-0x" process id, then ".log". Example: directory "C:\Logs\", module "tool"
        // and process 420 give "C:\Logs\tool-0x01A4.log".
        std::wstring strPath = m_strDirectory;
        while (!strPath.empty() && strPath.back() == L'\\')
            strPath.pop_back();
        strPath += L'\\';
        strPath += m_strModuleName;
        if (m_dwAppendProcessIdToFile)
            AppendFormat(strPath, L"-0x%04X", GetCurrentProcessId());
        strPath += L".log";

        HANDLE hFile = CreateFileW(strPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
        // Another process writes the file of this name (two runs started within the same
        // second): this one keeps its own log under the name with its process id.
        if (hFile == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION && !m_dwAppendProcessIdToFile) {
            // Drops the four characters of ".log" so the process id goes before it.
            strPath.resize(strPath.size() - 4);
            AppendFormat(strPath, L"-0x%04X", GetCurrentProcessId());
            strPath += L".log";
            hFile = CreateFileW(strPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
        }
        if (hFile == INVALID_HANDLE_VALUE)
            return false;
        // With OPEN_ALWAYS, CreateFileW sets ERROR_ALREADY_EXISTS when it opened an existing file.
        // It is read at once, before another call can change the last error.
        bool bExisted = GetLastError() == ERROR_ALREADY_EXISTS;
        m_hFile = hFile;
        if (!bExisted) {
            // The UTF-16 little-endian byte-order mark, written only into a file this call
            // created.
            static const BYTE kByteOrderMark[2] = {0xFF, 0xFE};
            DWORD written = 0;
            WriteFile(m_hFile, kByteOrderMark, sizeof(kByteOrderMark), &written, nullptr);
        }
        // Lines are appended after whatever an earlier run left in the file.
        SetFilePointer(m_hFile, 0, nullptr, FILE_END);
        return true;
    } catch (...) {
        return false;
    }
}

bool CDebugOutput::ReopenLogFile()
{
    if (!Lock())
        return false;
    bool bResult = true;
    // Only an open file is reopened under its new name; a closed one stays closed until Output
    // needs it.
    if (m_hFile != INVALID_HANDLE_VALUE)
        bResult = OpenLogFile();
    Unlock();
    return bResult;
}

bool CDebugOutput::InitializeDefaults()
{
    if (!m_strModuleName.empty() && !m_strDirectory.empty())
        return true;
    wchar_t szPath[259];
    DWORD len = GetModuleFileNameW(nullptr, szPath, ARRAYSIZE(szPath));
    // A return equal to the buffer size means the path was cut short, so it is refused.
    if (len == 0 || len >= ARRAYSIZE(szPath))
        return false;
    wchar_t szDrive[_MAX_DRIVE];
    wchar_t szFolder[_MAX_DIR];
    wchar_t szName[_MAX_FNAME];
    wchar_t szExt[_MAX_EXT];
    if (_wsplitpath_s(szPath, szDrive, ARRAYSIZE(szDrive), szFolder, ARRAYSIZE(szFolder), szName,
                      ARRAYSIZE(szName), szExt, ARRAYSIZE(szExt)) != 0)
        return false;
    try {
        if (m_strModuleName.empty())
            m_strModuleName = szName;
        // Drive plus folder keeps the folder's trailing backslash, e.g. "C:\Apps\" for
        // "C:\Apps\tool.exe". OpenLogFile strips it before adding its own.
        if (m_strDirectory.empty())
            m_strDirectory = std::wstring(szDrive) + szFolder;
    } catch (...) {
        return false;
    }
    return true;
}

bool CDebugOutput::Initialize()
{
    // Double-checked: the flag is tested without the lock and again under it, so only one thread
    // runs InitializeDefaults.
    if (IsInitialized())
        return true;
    if (!Lock())
        return false;
    bool bResult = true;
    if (!IsInitialized()) {
        bResult = InitializeDefaults();
        // Marked even when the defaults failed, so the set-up is not retried on later calls.
        MarkInitialized();
    }
    Unlock();
    return bResult;
}

void CDebugOutput::SetDebugType(DWORD dwDebugType)
{
    Initialize();
    m_dwDebugType = dwDebugType;
}

void CDebugOutput::SetOutputToDebugger(DWORD dwFlag)
{
    Initialize();
    m_dwOutputToDebugger = dwFlag;
}

void CDebugOutput::SetOutputToFile(DWORD dwFlag)
{
    Initialize();
    m_dwOutputToFile = dwFlag;
}

void CDebugOutput::SetAppendProcessIdToFile(DWORD dwFlag)
{
    Initialize();
    // Compared as truth values. Changing 1 to 2 keeps the file, while changing 1 to 0 reopens it
    // under the name without the process id.
    bool bChanged = (m_dwAppendProcessIdToFile != 0) != (dwFlag != 0);
    m_dwAppendProcessIdToFile = dwFlag;
    if (bChanged)
        ReopenLogFile();
}

void CDebugOutput::SetPrependThreadId(DWORD dwFlag)
{
    Initialize();
    m_dwPrependThreadId = dwFlag;
}

void CDebugOutput::SetPrependProcessId(DWORD dwFlag)
{
    Initialize();
    m_dwPrependProcessId = dwFlag;
}

void CDebugOutput::SetPrependDateTime(DWORD dwFlag)
{
    Initialize();
    m_dwPrependDateTime = dwFlag;
}

void CDebugOutput::SetPrependModuleName(DWORD dwFlag)
{
    Initialize();
    m_dwPrependModuleName = dwFlag;
}

void CDebugOutput::SetAppendNewLine(DWORD dwFlag)
{
    Initialize();
    m_dwAppendNewLine = dwFlag;
}

void CDebugOutput::SetPrependType(DWORD dwFlag)
{
    Initialize();
    m_dwPrependType = dwFlag;
}

bool CDebugOutput::SetDirectory(const wchar_t* pszDirectory)
{
    Initialize();
    try {
        std::wstring strNew = pszDirectory ? pszDirectory : L"";
        // An unchanged directory keeps the open file; a null pointer counts as the empty string.
        if (strNew == m_strDirectory)
            return true;
        m_strDirectory = strNew;
    } catch (...) {
        return false;
    }
    return ReopenLogFile();
}

std::wstring CDebugOutput::GetModuleName()
{
    Initialize();
    try {
        return m_strModuleName;
    } catch (...) {
        return std::wstring();
    }
}

bool CDebugOutput::Configure(const std::function<bool(CDebugOutput&)>& fnConfigure)
{
    if (!Lock())
        return false;
    // Called non-virtually, so a subclass's Initialize does not run here. The same thread may
    // enter the critical section again, so a ReopenLogFile reached from setters inside fnConfigure
    // does not block.
    bool bResult = CDebugOutput::Initialize();
    try {
        // fnConfigure runs even when Initialize failed; the result is true only when both
        // succeeded.
        bResult = fnConfigure(*this) && bResult;
    } catch (...) {
        bResult = false;
    }
    Unlock();
    return bResult;
}
