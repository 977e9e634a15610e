/*
 * Reads and writes the install list: UTF-16 text that starts with a byte-order mark, with CR LF
 * lines holding a header, one Root line and any number of Folder and File lines. Read loads the
 * whole file into one wide string and walks it line by line. It checks each line against the path
 * rules of RefInstallPaths and fills m_strRoot, m_setFolders and m_setFiles, clearing all three on
 * any refusal so that a failed read keeps nothing. Write builds the same text from those members
 * and swaps it in through a temporary file next to the target.
 */
#include "RefInstallRecord.h"

#include <vector>

#include "RefInstallPaths.h"
#include "ZIRA_Result.h"
#include "kqFile.h"
#include "kqSystemError.h"

namespace {

// Read compares the first line with this text exactly, case included.
const wchar_t kHeader[] = L"RefInstall.lst 1";
const wchar_t kRootPrefix[] = L"Root=";
const wchar_t kFolderPrefix[] = L"Folder=";
const wchar_t kFilePrefix[] = L"File=";
constexpr wchar_t kByteOrderMark = 0xFEFF;
constexpr HRESULT kInvalidData = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);

// The prefix match is exact and case-sensitive. For example, "File=a\b.exe" with "File=" yields
// "a\b.exe", while "file=a" matches no prefix and ends up refused as an unknown line.
bool TakeValue(const std::wstring& strLine, const wchar_t* pszPrefix, std::wstring& strValue)
{
    const size_t cchPrefix = wcslen(pszPrefix);
    if (strLine.compare(0, cchPrefix, pszPrefix) != 0)
        return false;
    strValue = strLine.substr(cchPrefix);
    return true;
}

}  // namespace

// Ordinal, case-insensitive order, so two entries that differ only in case are one set element,
// and the first one inserted is the one kept.
bool CInstallRecord::SNoCaseLess::operator()(const std::wstring& strLeft, const std::wstring& strRight) const
{
    return CompareStringOrdinal(strLeft.c_str(), static_cast<int>(strLeft.size()), strRight.c_str(),
                                static_cast<int>(strRight.size()), TRUE) == CSTR_LESS_THAN;
}

// The members are cleared up front, so every failure path, a missing file included, leaves an
// empty record.
HRESULT CInstallRecord::Read(const std::wstring& strPath)
{
    m_strRoot.clear();
    m_setFolders.clear();
    m_setFiles.clear();
    return ZIRA::GuardAllocation([&]() -> HRESULT {
        CFile file;
        if (!file.Open(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0))
        {
            const DWORD dwError = file.GetLastError();
            // A missing file and a missing folder both become ERROR_FILE_NOT_FOUND, returned
            // without a trace; Install and Uninstall treat that result as "no list".
            if (dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND)
                return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
            return ZIRA::TraceFailure(HresultFromSystemError(dwError, E_FAIL),
                                      L"CInstallRecord::Read(52) : cannot open %ls (%lu)", strPath.c_str(), dwError);
        }
        ULONGLONG ullSize = 0;
        ZIRA_RETURN_IF(!file.GetSize(&ullSize), HresultFromSystemError(file.GetLastError(), E_FAIL),
                       L"CInstallRecord::Read(57) : cannot size %ls (%lu)", strPath.c_str(), file.GetLastError());
        // The size must be a whole number of UTF-16 units, at least the 2-byte mark and at most
        // kMaxFileBytes. Checking before allocating caps the buffer at 8 Mi characters and keeps
        // ullSize within the DWORD of the single read below.
        ZIRA_RETURN_IF(ullSize > kMaxFileBytes || ullSize % 2 != 0 || ullSize < 2, kInvalidData,
                       L"CInstallRecord::Read(59) : %ls is not an install list (%llu bytes)", strPath.c_str(), ullSize);
        std::wstring strText(static_cast<size_t>(ullSize / 2), L'\0');
        ZIRA_RETURN_IF(!file.Read(&strText[0], static_cast<DWORD>(ullSize)),
                       HresultFromSystemError(file.GetLastError(), E_FAIL),
                       L"CInstallRecord::Read(63) : cannot read %ls (%lu)", strPath.c_str(), file.GetLastError());
        ZIRA_RETURN_IF(strText[0] != kByteOrderMark, kInvalidData,
                       L"CInstallRecord::Read(65) : %ls has no byte-order mark", strPath.c_str());

        size_t nLine = 0;
        // Parsing starts after the mark at index 0, and nLine numbers the lines from 1.
        size_t posLine = 1;
        while (posLine < strText.size())
        {
            const size_t posEnd = strText.find(L"\r\n", posLine);
            // Every line, the last one included, must end with CR LF; any text after the final CR
            // LF is refused rather than dropped.
            ZIRA_RETURN_IF(posEnd == std::wstring::npos, kInvalidData,
                           L"CInstallRecord::Read(73) : %ls: line %u is not ended", strPath.c_str(),
                           static_cast<unsigned>(nLine + 1));
            const std::wstring strLine = strText.substr(posLine, posEnd - posLine);
            posLine = posEnd + 2;
            ++nLine;
            std::wstring strValue;
            bool bValid = false;
            if (nLine == 1)
                bValid = strLine == kHeader;
            else if (TakeValue(strLine, kRootPrefix, strValue))
            {
                bValid = m_strRoot.empty() && nLine == 2 && IsFullLocalPath(strValue);
                // The value is stored before bValid is acted on; a refusal below clears it again.
                m_strRoot = strValue;
            }
            else if (TakeValue(strLine, kFolderPrefix, strValue))
            {
                // An empty Folder value stands for Root itself and is accepted without the
                // relative-path check.
                bValid = !m_strRoot.empty() && (strValue.empty() || IsPlainRelativePath(strValue));
                m_setFolders.insert(strValue);
            }
            else if (TakeValue(strLine, kFilePrefix, strValue))
            {
                bValid = !m_strRoot.empty() && IsPlainRelativePath(strValue);
                // Entries that differ only in case collapse into one through SNoCaseLess.
                m_setFiles.insert(strValue);
            }
            if (!bValid)
            {
                m_strRoot.clear();
                m_setFolders.clear();
                m_setFiles.clear();
                return ZIRA::TraceFailure(kInvalidData, L"CInstallRecord::Read(101) : %ls: line %u refused: %ls",
                                          strPath.c_str(), static_cast<unsigned>(nLine), strLine.c_str());
            }
        }
        // A file holding only the header leaves the loop with no Root and is refused too.
        ZIRA_RETURN_IF(m_strRoot.empty(), kInvalidData, L"CInstallRecord::Read(105) : %ls names no install folder",
                       strPath.c_str());
        return S_OK;
    });
}

// Builds the whole text in memory first, so the size limit is checked before any file is touched.
// Folders and then files are written in the sets' case-insensitive order.
HRESULT CInstallRecord::Write(const std::wstring& strPath) const
{
    return ZIRA::GuardAllocation([&]() -> HRESULT {
        std::wstring strText(1, kByteOrderMark);
        strText += kHeader;
        strText += L"\r\n";
        strText += kRootPrefix + m_strRoot + L"\r\n";
        for (const std::wstring& strFolder : m_setFolders)
            strText += kFolderPrefix + strFolder + L"\r\n";
        for (const std::wstring& strFile : m_setFiles)
            strText += kFilePrefix + strFile + L"\r\n";
        // Using the same limit as Read means whatever Write produces can be read back.
        ZIRA_RETURN_IF(strText.size() * sizeof(wchar_t) > kMaxFileBytes, HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE),
                       L"CInstallRecord::Write(122) : the install list is too long (%u entries)",
                       static_cast<unsigned>(m_setFolders.size() + m_setFiles.size()));

        // The temporary file lies next to the target, so MoveFileExW replaces the target within
        // one folder.
        const std::wstring strTemporary = strPath + L".new";
        {
            CFile file;
            // CREATE_ALWAYS overwrites a ".new" file left by an earlier failed write, and share
            // mode 0 keeps others out while it is written.
            ZIRA_RETURN_IF(!file.Open(strTemporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL),
                           HresultFromSystemError(file.GetLastError(), E_FAIL),
                           L"CInstallRecord::Write(129) : cannot create %ls (%lu)", strTemporary.c_str(), file.GetLastError());
            // The flush puts the data on disk before the rename makes it the current list.
            if (!file.Write(strText.data(), static_cast<DWORD>(strText.size() * sizeof(wchar_t))) || !file.Flush())
            {
                const DWORD dwError = file.GetLastError();
                // The handle is closed first so that the delete of the temporary file is not
                // blocked by it.
                file.Close();
                DeleteFileW(strTemporary.c_str());
                return ZIRA::TraceFailure(HresultFromSystemError(dwError, E_FAIL),
                                          L"CInstallRecord::Write(136) : cannot write %ls (%lu)", strTemporary.c_str(), dwError);
            }
        }
        // MOVEFILE_WRITE_THROUGH returns only once the move is on disk. On failure the previous
        // list stays in place and the temporary file is removed.
        if (!MoveFileExW(strTemporary.c_str(), strPath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        {
            const DWORD dwError = GetLastError();
            DeleteFileW(strTemporary.c_str());
            return ZIRA::TraceFailure(HresultFromSystemError(dwError, E_FAIL),
                                      L"CInstallRecord::Write(144) : cannot replace %ls (%lu)", strPath.c_str(), dwError);
        }
        return S_OK;
    });
}
