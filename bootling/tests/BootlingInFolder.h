// A copy of a Bootling program (the plain program or a package) in a temporary folder of its
// own, beside an isolate.ini that names a fresh isolation whose debug options send the log,
// CacheStub.log, into the folder's "logs" subfolder. The debug level is the test's to set.
// The functions before the class read the program's logs (UTF-16LE, lines ended by CR LF) and
// answer the questions tests ask of their lines. Not thread-safe: one test thread uses a folder.
#pragma once
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "kqTestFiles.h"
#include "kqTestProcess.h"

namespace bootlingtest {

// The text of a UTF-16LE file with its byte-order mark.
inline std::wstring Utf16Text(const std::string& bytes)
{
    if (bytes.size() < 2)
        return std::wstring();
    return std::wstring(reinterpret_cast<const wchar_t*>(bytes.data() + 2), (bytes.size() - 2) / 2);
}

inline std::vector<std::wstring> SplitLines(const std::wstring& strText)
{
    std::vector<std::wstring> lines;
    size_t pos = 0;
    while (pos < strText.size()) {
        size_t end = strText.find(L"\r\n", pos);
        if (end == std::wstring::npos) {
            lines.push_back(strText.substr(pos));
            break;
        }
        lines.push_back(strText.substr(pos, end - pos));
        pos = end + 2;
    }
    return lines;
}

inline bool EndsWith(const std::wstring& strText, const std::wstring& strEnd)
{
    return strText.size() >= strEnd.size() && strText.compare(strText.size() - strEnd.size(), strEnd.size(), strEnd) == 0;
}

// Log lines are compared by their end or by a part, never whole: the time and thread fields
// before the text vary.
//
// Index of the first line at or after nFrom that ends with the text, or the number of lines.
inline size_t FindLineEnding(const std::vector<std::wstring>& lines, const std::wstring& strEnd, size_t nFrom = 0)
{
    for (size_t i = nFrom; i < lines.size(); ++i) {
        if (EndsWith(lines[i], strEnd))
            return i;
    }
    return lines.size();
}

inline size_t CountLinesEnding(const std::vector<std::wstring>& lines, const std::wstring& strEnd)
{
    size_t n = 0;
    for (const std::wstring& line : lines)
        n += EndsWith(line, strEnd) ? 1 : 0;
    return n;
}

inline size_t CountLinesHolding(const std::vector<std::wstring>& lines, const std::wstring& strPart)
{
    size_t n = 0;
    for (const std::wstring& line : lines)
        n += line.find(strPart) != std::wstring::npos ? 1 : 0;
    return n;
}

// The lines of a UTF-16LE log from byte nFrom on: a new file (nFrom 0) starts with its
// byte-order mark, lines appended to a file follow the earlier ones.
inline std::vector<std::wstring> LinesAfter(const std::string& bytes, size_t nFrom)
{
    const size_t nStart = nFrom == 0 ? 2 : nFrom;
    if (bytes.size() <= nStart)
        return {};
    return SplitLines(std::wstring(reinterpret_cast<const wchar_t*>(bytes.data() + nStart), (bytes.size() - nStart) / 2));
}

class CBootlingInFolder
{
public:
    // Copies strSource into the folder as strName.
    CBootlingInFolder(const std::wstring& strSource, const std::wstring& strName)
        : m_strSilo(kqtest::NewGuidString()), m_tree(L"Software\\Quillane\\Isolation\\" + m_strSilo)
    {
        m_strProgram = m_dir / strName;
        EXPECT_TRUE(CopyFileW(strSource.c_str(), m_strProgram.c_str(), FALSE)) << "no " << strSource.c_str();
        std::string ini = "[isolation]\r\nsilo=" + std::string(m_strSilo.begin(), m_strSilo.end()) + "\r\n";
        kqtest::WriteFileBytes(m_dir / L"isolate.ini", ini);
        m_strLogs = m_dir / L"logs";
        CreateDirectoryW(m_strLogs.c_str(), nullptr);
        m_tree.SetDWORD(kOut, L"OutputToFile", 1);
        m_tree.SetDWORD(kOut, L"AppendProcessIdToFile", 0);
        m_tree.SetString(kOut, L"Directory", m_strLogs);
    }

    // Runs the program with the switches; its 32-bit exit code. The log is appended to.
    DWORD RunProgram(const std::wstring& strSwitches = std::wstring())
    {
        return RunCommand(m_strProgram, strSwitches, kqtest::ProcessOptions());
    }

    // The command line of a program with the switches: its quoted path, then the switches.
    static std::wstring CommandLine(const std::wstring& strProgram, const std::wstring& strSwitches)
    {
        std::wstring strCommand = kqtest::QuoteArgument(strProgram);
        if (!strSwitches.empty())
            strCommand += L" " + strSwitches;
        return strCommand;
    }

    // Runs any program with the switches and the options; its 32-bit exit code.
    static DWORD RunCommand(const std::wstring& strProgram, const std::wstring& strSwitches,
                            const kqtest::ProcessOptions& options)
    {
        const kqtest::ProcessResult result = kqtest::RunProcess(CommandLine(strProgram, strSwitches), options);
        EXPECT_TRUE(result.bStarted) << "CreateProcess error " << result.dwStartError;
        EXPECT_FALSE(result.bTimedOut);
        return result.dwExitCode;
    }

    std::wstring LogPath() const { return m_strLogs + L"\\CacheStub.log"; }
    std::vector<std::wstring> LogLines() const { return SplitLines(Utf16Text(kqtest::ReadFileBytes(LogPath()))); }
    // Lines of the log that end with the text (the prefixes before it vary).
    size_t CountLogLines(const std::wstring& strEnd) const { return CountLinesEnding(LogLines(), strEnd); }

    // The debug options below the isolation's registry root.
    static constexpr const wchar_t* kOut = L"Orvane\\Debug\\DebugOutput";
    kqtest::CTempDir m_dir;
    std::wstring m_strSilo;
    kqtest::CScopedRegistryTree m_tree;
    std::wstring m_strProgram;
    std::wstring m_strLogs;
};

}  // namespace bootlingtest
