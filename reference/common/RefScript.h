// The test scripts of the reference modules (RefEngine.ini, RefUI.ini) and the engine's call
// count file: small INI-style text files of one or more sections,
//     [section]
//     Key=Value
// read whole into memory with hard limits, because a script lies in a user-writable folder and
// may hold anything.
//
// Format: UTF-16LE when the file starts with FF FE, otherwise 8-bit text in the ANSI code page.
// Lines end with LF or CR LF. Section names and keys compare without regard to case; blanks
// around keys and values are trimmed; lines starting with ';' or '#' and lines without '=' are
// ignored. A key given twice in one section keeps its last value. A file larger than
// kMaxScriptBytes, or with more than kMaxEntries entries, is refused as a whole; a line longer
// than kMaxLineChars is skipped.
//
// Threading: a CRefScript is a plain value; each thread uses its own.
#pragma once
#include <windows.h>
#include <string>
#include <utility>
#include <vector>

class CRefScript
{
public:
    static constexpr DWORD kMaxScriptBytes = 64 * 1024;
    static constexpr size_t kMaxEntries = 256;
    static constexpr size_t kMaxLineChars = 2048;

    enum LoadResult
    {
        eLoad_Ok,
        eLoad_Missing,   // no such file (or folder)
        eLoad_Refused,   // unreadable, too large, or too many entries
    };

    // Reads the entries of one section of the file; the other sections are passed over.
    LoadResult Load(const std::wstring& strPath, const wchar_t* pszSection);
    // The same over text already in memory (the byte-level decoding included).
    LoadResult Parse(const std::string& bytes, const wchar_t* pszSection);

    bool Has(const wchar_t* pszKey) const;
    // The value, or false when the key is absent.
    bool Get(const wchar_t* pszKey, std::wstring& strValue) const;
    bool IsEmpty() const { return m_entries.empty(); }

private:
    std::vector<std::pair<std::wstring, std::wstring>> m_entries;
};

// A hexadecimal number with an optional "0x" prefix and nothing else (blanks around it
// allowed), at most 8 digits.
bool ParseHex32(const std::wstring& strText, DWORD& dwValue);
// A decimal number with nothing else, at most dwMax.
bool ParseDecimal(const std::wstring& strText, DWORD dwMax, DWORD& dwValue);
// Splits at commas, trimming each part; an empty text gives no parts.
std::vector<std::wstring> SplitList(const std::wstring& strText);
std::wstring TrimBlanks(const std::wstring& strText);
