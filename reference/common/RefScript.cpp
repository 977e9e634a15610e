/*
 * Reads INI-style scripts into a flat list of key and value pairs for one section. Load reads the
 * file whole after a size check and hands the bytes to Parse, which decodes them, walks line by
 * line, tracks whether the current section is the wanted one and merges repeated keys. Get and Has
 * search that list. ParseHex32, ParseDecimal and SplitList turn the text values into numbers and
 * lists.
 */
#include "RefScript.h"

#include <new>
#include "kqFile.h"
#include "kqStringConvert.h"

namespace {

bool IsBlank(wchar_t ch)
{
    // Besides blanks, CR is counted so CR LF endings trim away, and U+FEFF so a byte order mark
    // before the first key does not join it.
    return ch == L' ' || ch == L'\t' || ch == L'\r' || ch == L'\n' || ch == 0xFEFF;
}

// The file's text: UTF-16LE after FF FE, else the ANSI code page.
bool DecodeText(const std::string& bytes, std::wstring& strText)
{
    if (bytes.size() >= 2 && static_cast<BYTE>(bytes[0]) == 0xFF && static_cast<BYTE>(bytes[1]) == 0xFE)
    {
        // An odd trailing byte does not fill a whole character and is dropped.
        const size_t cch = (bytes.size() - 2) / sizeof(wchar_t);
        strText.assign(cch, L'\0');
        if (cch)
            memcpy(&strText[0], bytes.data() + 2, cch * sizeof(wchar_t));
        return true;
    }
    if (bytes.empty())
    {
        strText.clear();
        return true;
    }
    return ConvertToWide(bytes.data(), bytes.size(), strText);
}

bool EqualNoCase(const std::wstring& left, const std::wstring& right)
{
    return CompareStringOrdinal(left.c_str(), static_cast<int>(left.size()), right.c_str(),
                                static_cast<int>(right.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

std::wstring TrimBlanks(const std::wstring& strText)
{
    size_t first = 0;
    size_t last = strText.size();
    while (first < last && IsBlank(strText[first]))
        ++first;
    while (last > first && IsBlank(strText[last - 1]))
        --last;
    return strText.substr(first, last - first);
}

CRefScript::LoadResult CRefScript::Load(const std::wstring& strPath, const wchar_t* pszSection)
{
    m_entries.clear();
    CFile file;
    // Other processes may still write or delete the file while it is open.
    if (!file.Open(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL))
    {
        const DWORD dwError = file.GetLastError();
        return dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND ? eLoad_Missing : eLoad_Refused;
    }
    ULONGLONG ullSize = 0;
    // The size is checked before any memory is taken, so the DWORD cast in the read below cannot
    // cut it.
    if (!file.GetSize(&ullSize) || ullSize > kMaxScriptBytes)
        return eLoad_Refused;
    try {
        std::string bytes(static_cast<size_t>(ullSize), '\0');
        if (ullSize && !file.Read(&bytes[0], static_cast<DWORD>(ullSize)))
            return eLoad_Refused;
        return Parse(bytes, pszSection);
    } catch (const std::bad_alloc&) {
        m_entries.clear();
        return eLoad_Refused;
    }
}

CRefScript::LoadResult CRefScript::Parse(const std::string& bytes, const wchar_t* pszSection)
{
    m_entries.clear();
    if (bytes.size() > kMaxScriptBytes)
        return eLoad_Refused;
    try {
        std::wstring strText;
        if (!DecodeText(bytes, strText))
            return eLoad_Refused;
        // A null section is the empty name, which matches a "[]" header.
        const std::wstring strSection = pszSection ? pszSection : L"";
        bool bInSection = false;
        size_t pos = 0;
        while (pos < strText.size())
        {
            size_t end = strText.find(L'\n', pos);
            if (end == std::wstring::npos)
                end = strText.size();
            const size_t cchLine = end - pos;
            // An overlong line becomes empty and is skipped like a blank line instead of refusing
            // the file.
            const std::wstring strLine = cchLine <= kMaxLineChars ? TrimBlanks(strText.substr(pos, cchLine)) : L"";
            pos = end + 1;
            if (strLine.empty() || strLine[0] == L';' || strLine[0] == L'#')
                continue;
            if (strLine[0] == L'[')
            {
                const size_t close = strLine.find(L']');
                // A header without ']' also ends the section, and keys before the first header are
                // never taken.
                bInSection = close != std::wstring::npos &&
                             EqualNoCase(TrimBlanks(strLine.substr(1, close - 1)), strSection);
                continue;
            }
            const size_t equals = strLine.find(L'=');
            if (!bInSection || equals == std::wstring::npos)
                continue;
            std::wstring strKey = TrimBlanks(strLine.substr(0, equals));
            std::wstring strValue = TrimBlanks(strLine.substr(equals + 1));
            if (strKey.empty())
                continue;
            // A key repeated, even in a second header of the same section, overwrites in place:
            // "A=1" then "a=2" leaves one entry, the first spelling with value "2".
            bool bReplaced = false;
            for (auto& entry : m_entries)
            {
                if (EqualNoCase(entry.first, strKey))
                {
                    entry.second = std::move(strValue);
                    bReplaced = true;
                    break;
                }
            }
            if (bReplaced)
                continue;
            // Only a new key counts towards the limit: the 257th distinct key refuses the whole
            // file and empties the list.
            if (m_entries.size() >= kMaxEntries)
            {
                m_entries.clear();
                return eLoad_Refused;
            }
            m_entries.emplace_back(std::move(strKey), std::move(strValue));
        }
        return eLoad_Ok;
    } catch (const std::exception&) {
        m_entries.clear();
        return eLoad_Refused;
    }
}

bool CRefScript::Has(const wchar_t* pszKey) const
{
    std::wstring strIgnored;
    return Get(pszKey, strIgnored);
}

bool CRefScript::Get(const wchar_t* pszKey, std::wstring& strValue) const
{
    if (!pszKey)
        return false;
    const std::wstring strKey = pszKey;
    for (const auto& entry : m_entries)
    {
        // Parse leaves each key once, so the first match is the only one.
        if (EqualNoCase(entry.first, strKey))
        {
            strValue = entry.second;
            return true;
        }
    }
    return false;
}

bool ParseHex32(const std::wstring& strText, DWORD& dwValue)
{
    std::wstring strDigits = TrimBlanks(strText);
    // "0x" alone keeps its 'x' and fails as a digit; "0x1A" leaves "1A", giving 1, then (1 << 4) |
    // 10 = 26.
    if (strDigits.size() > 2 && strDigits[0] == L'0' && (strDigits[1] == L'x' || strDigits[1] == L'X'))
        strDigits.erase(0, 2);
    // Eight hex digits fill exactly 32 bits, so the shift below never loses a digit.
    if (strDigits.empty() || strDigits.size() > 8)
        return false;
    DWORD dwResult = 0;
    for (wchar_t ch : strDigits)
    {
        DWORD dwDigit;
        if (ch >= L'0' && ch <= L'9')
            dwDigit = ch - L'0';
        else if (ch >= L'a' && ch <= L'f')
            dwDigit = ch - L'a' + 10;
        else if (ch >= L'A' && ch <= L'F')
            dwDigit = ch - L'A' + 10;
        else
            return false;
        dwResult = (dwResult << 4) | dwDigit;
    }
    dwValue = dwResult;
    return true;
}

bool ParseDecimal(const std::wstring& strText, DWORD dwMax, DWORD& dwValue)
{
    const std::wstring strDigits = TrimBlanks(strText);
    // Ten digits reach at most 9999999999, which the 64-bit sum holds; no sign or inner blank is
    // accepted.
    if (strDigits.empty() || strDigits.size() > 10)
        return false;
    ULONGLONG ullResult = 0;
    for (wchar_t ch : strDigits)
    {
        if (ch < L'0' || ch > L'9')
            return false;
        ullResult = ullResult * 10 + static_cast<ULONGLONG>(ch - L'0');
    }
    // "4294967296" with a dwMax of 0xFFFFFFFF fails here rather than wrapping to 0.
    if (ullResult > dwMax)
        return false;
    dwValue = static_cast<DWORD>(ullResult);
    return true;
}

std::vector<std::wstring> SplitList(const std::wstring& strText)
{
    std::vector<std::wstring> parts;
    // A blank text gives no parts, but empty parts elsewhere are kept: "a,,b" gives "a", "" and
    // "b", and "a," gives "a" and "".
    if (TrimBlanks(strText).empty())
        return parts;
    size_t pos = 0;
    for (;;)
    {
        const size_t comma = strText.find(L',', pos);
        parts.push_back(TrimBlanks(strText.substr(pos, comma == std::wstring::npos ? std::wstring::npos : comma - pos)));
        if (comma == std::wstring::npos)
            break;
        pos = comma + 1;
    }
    return parts;
}
