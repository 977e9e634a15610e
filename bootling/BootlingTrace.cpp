#include "BootlingTrace.h"

#include <cstdarg>

#include <shlobj.h>

// Named to the linker by the trace library (bootling/CMakeLists.txt), so that this object, and
// with it the trace functions the libraries below call, is linked whatever else a program uses.
extern "C" {
extern const int g_nBootlingTraceAnchor;
const int g_nBootlingTraceAnchor = 1;
}

namespace {
// Constructed before entry so that static set-up code may trace too.
CBootlingDebugOutput g_DebugOutput;

// The folder part of a path; empty for a bare name or a drive root.
std::wstring FolderOf(const std::wstring& strPath)
{
    const size_t nSlash = strPath.find_last_of(L"\\/");
    if (nSlash == std::wstring::npos || nSlash < 3)
        return std::wstring();
    return strPath.substr(0, nSlash);
}

}  // namespace

CBootlingDebugOutput::~CBootlingDebugOutput()
{
    CloseCallerLogFile();
}

DWORD CBootlingDebugOutput::SetCallerLogFile(const wchar_t* pszPath)
{
    if (!pszPath || !*pszPath)
        return ERROR_INVALID_PARAMETER;
    try {
        const std::wstring strFolder = FolderOf(pszPath);
        // The shell's folder maker: the trace sits below every library that could log its failures.
        if (!strFolder.empty()) {
            const int nFolderError = SHCreateDirectoryExW(nullptr, strFolder.c_str(), nullptr);
            if (nFolderError != ERROR_SUCCESS && nFolderError != ERROR_ALREADY_EXISTS)
                return static_cast<DWORD>(nFolderError);
        }
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // Appending only: the copies of the run write to the same file at the same time, and each
    // line lands whole at its end.
    HANDLE hFile = CreateFileW(pszPath, FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return GetLastError();
    const bool bNew = GetLastError() != ERROR_ALREADY_EXISTS;
    LARGE_INTEGER size = {};
    if (bNew || (GetFileSizeEx(hFile, &size) && size.QuadPart == 0)) {
        static const BYTE kByteOrderMark[2] = {0xFF, 0xFE};
        DWORD dwWritten = 0;
        WriteFile(hFile, kByteOrderMark, sizeof(kByteOrderMark), &dwWritten, nullptr);
    }
    if (!Lock()) {
        CloseHandle(hFile);
        return ERROR_INVALID_FUNCTION;
    }
    if (m_hCallerLog != INVALID_HANDLE_VALUE)
        CloseHandle(m_hCallerLog);
    m_hCallerLog = hFile;
    Unlock();
    return ERROR_SUCCESS;
}

void CBootlingDebugOutput::CloseCallerLogFile()
{
    if (m_hCallerLog == INVALID_HANDLE_VALUE || !Lock())
        return;
    CloseHandle(m_hCallerLog);
    m_hCallerLog = INVALID_HANDLE_VALUE;
    Unlock();
}

void CBootlingDebugOutput::Output(const std::wstring& strLine)
{
    CRegistryDebugOutput::Output(strLine);
    if (m_hCallerLog == INVALID_HANDLE_VALUE || !Lock())
        return;
    if (m_hCallerLog != INVALID_HANDLE_VALUE) {
        DWORD dwWritten = 0;
        WriteFile(m_hCallerLog, strLine.data(), static_cast<DWORD>(strLine.size() * sizeof(wchar_t)), &dwWritten,
                  nullptr);
    }
    Unlock();
}

CBootlingDebugOutput& GetProcessDebugOutput()
{
    return g_DebugOutput;
}

KQ_DEFINE_TRACE_FUNCTIONS(g_DebugOutput)
