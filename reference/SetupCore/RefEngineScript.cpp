/*
 * Parses the steps of the engine's test script and keeps per-operation call counts, so that a
 * script can answer each call of Initialize, ProcessCommandLineSwitches or Start differently.
 * CEngineScript::Load reads the script section once, and GetStep then picks the step for a
 * zero-based call number. CEngineCallCounts supplies those numbers. SetIsolationId must come first
 * to give it a state file; Refresh pulls the counts from that file; Next hands out a number and
 * writes the file back; Remove resets everything. Without a usable state path the counts live only
 * in memory.
 */
#include "RefEngineScript.h"

#include "RefPrivate.h"

#include <shlobj.h>
#include "kqFile.h"
#include "kqPathUtils.h"
#include "kqShellFolder.h"
#include "kqStringConvert.h"
#include "kqTrace.h"

namespace {

// Result of every call when the script was refused or holds an unparsable step: ERROR_INVALID_DATA
// as an HRESULT (0x8007000D).
const HRESULT kBadScript = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
// More calls than any test makes; a larger number in the state file is not trusted.
const DWORD kMaxCallCount = 1000000;

}  // namespace

const wchar_t* GetOperationName(EEngineOperation eOperation)
{
    switch (eOperation)
    {
    case eEngineOperation_Initialize:
        return L"Initialize";
    case eEngineOperation_ProcessCommandLineSwitches:
        return L"ProcessCommandLineSwitches";
    case eEngineOperation_Start:
        return L"Start";
    default:
        return L"";
    }
}

bool ParseEngineStep(const std::wstring& strText, CEngineStep& step)
{
    const std::wstring strStep = TrimBlanks(strText);
    step = CEngineStep();
    // Matched after trimming and ignoring case, so " Crash " counts; a crash step takes no
    // "+tray".
    if (CompareStringOrdinal(strStep.c_str(), -1, L"crash", -1, TRUE) == CSTR_EQUAL)
    {
        step.bCrash = true;
        return true;
    }
    std::wstring strCode = strStep;
    // Only the text after the first '+' is checked, and it must be "tray" (blanks and case
    // ignored): "0+tray" gives S_OK with bTray set, "0+foo" fails.
    const size_t plus = strStep.find(L'+');
    if (plus != std::wstring::npos)
    {
        if (CompareStringOrdinal(TrimBlanks(strStep.substr(plus + 1)).c_str(), -1, L"tray", -1, TRUE) != CSTR_EQUAL)
            return false;
        step.bTray = true;
        strCode = strStep.substr(0, plus);
    }
    DWORD dwCode = 0;
    if (!ParseHex32(strCode, dwCode))
        return false;
    // The 32-bit value is taken bit for bit, so "80004005" becomes the negative HRESULT E_FAIL.
    step.hrResult = static_cast<HRESULT>(dwCode);
    return true;
}

bool CEngineScript::Load(const std::wstring& strPath)
{
    // Reset first so that a reused object keeps nothing from an earlier load.
    m_bPresent = false;
    m_bBroken = false;
    if (strPath.empty())
        return false;
    // Missing leaves the script absent. Refused marks it present but broken, so GetStep fails
    // every call. Ok marks it present.
    switch (m_script.Load(strPath, kszEngineScriptSection))
    {
    case CRefScript::eLoad_Missing:
        return false;
    case CRefScript::eLoad_Refused:
        TraceError(L"CEngineScript::Load(%d) : script refused (unreadable or too large): %s", __LINE__,
                   strPath.c_str());
        m_bBroken = true;
        break;
    case CRefScript::eLoad_Ok:
        break;
    }
    m_bPresent = true;
    return true;
}

CEngineStep CEngineScript::GetStep(EEngineOperation eOperation, DWORD dwCall) const
{
    CEngineStep step;
    // A broken script fails every operation and call number alike.
    if (m_bBroken)
    {
        step.hrResult = kBadScript;
        return step;
    }
    std::wstring strList;
    if (!m_script.Get(GetOperationName(eOperation), strList))
        return step;
    const std::vector<std::wstring> steps = SplitList(strList);
    if (steps.empty())
        return step;
    // Call numbers past the end reuse the last step: with "80004005,0", call 0 fails and calls 1,
    // 2 and on all get 0.
    const std::wstring& strStep = steps[dwCall < steps.size() ? dwCall : steps.size() - 1];
    if (!ParseEngineStep(strStep, step))
    {
        TraceError(L"CEngineScript::GetStep(%d) : bad step for %s: %s", __LINE__, GetOperationName(eOperation),
                   strStep.c_str());
        // Reset so that a partly parsed step, such as bTray set before the code failed, does not
        // carry into the failure.
        step = CEngineStep();
        step.hrResult = kBadScript;
    }
    return step;
}

bool IsBracedGuid(const std::wstring& strText)
{
    // Exactly 38 characters: braces around hex digits in groups of 8-4-4-4-12, with dashes at
    // indexes 9, 14, 19 and 24.
    if (strText.size() != 38 || strText.front() != L'{' || strText.back() != L'}')
        return false;
    for (size_t i = 1; i < 37; ++i)
    {
        const wchar_t ch = strText[i];
        if (i == 9 || i == 14 || i == 19 || i == 24)
        {
            if (ch != L'-')
                return false;
        }
        else if (!iswxdigit(ch))
            return false;
    }
    return true;
}

void CEngineCallCounts::SetIsolationId(const std::wstring& strIsolationId)
{
    // Cleared first, so a rejected id also stops writes to the file of an earlier id; the counts
    // in memory are kept.
    m_strStatePath.clear();
    if (!IsBracedGuid(strIsolationId))
    {
        TraceWarning(L"CEngineCallCounts::SetIsolationId(%d) : no usable isolation id, call counts stay in memory",
                     __LINE__);
        return;
    }
    std::wstring strFolder;
    // If any step of building the path fails, the path stays empty and the counts are kept in
    // memory only.
    if (!GetShellFolderPath(CSIDL_COMMON_APPDATA, SHGFP_TYPE_CURRENT, strFolder) ||
        !AppendPath(strFolder, L"OstrelInstaller\\Logs") ||
        !CombinePathFormat(m_strStatePath, strFolder.c_str(), L"RefEngine-%s.state", strIsolationId.c_str()))
    {
        m_strStatePath.clear();
        TraceWarning(L"CEngineCallCounts::SetIsolationId(%d) : no state path, call counts stay in memory", __LINE__);
    }
}

void CEngineCallCounts::Refresh()
{
    if (m_strStatePath.empty())
        return;
    CRefScript state;
    const CRefScript::LoadResult eResult = state.Load(m_strStatePath, kszEngineScriptSection);
    // No file means no call has been recorded, so every count restarts at zero; this is how a
    // removed file resets the sequence.
    if (eResult == CRefScript::eLoad_Missing)
    {
        for (DWORD& dwCount : m_counts)
            dwCount = 0;
        return;
    }
    // A refused file, or a key that is absent or fails ParseDecimal with the kMaxCallCount limit,
    // sets that count to zero instead of keeping the in-memory value.
    for (int i = 0; i < eEngineOperation_Count; ++i)
    {
        std::wstring strValue;
        DWORD dwCount = 0;
        const EEngineOperation eOperation = static_cast<EEngineOperation>(i);
        if (eResult == CRefScript::eLoad_Ok && state.Get(GetOperationName(eOperation), strValue) &&
            ParseDecimal(strValue, kMaxCallCount, dwCount))
            m_counts[i] = dwCount;
        else
            m_counts[i] = 0;
    }
}

DWORD CEngineCallCounts::Next(EEngineOperation eOperation)
{
    DWORD& dwCount = m_counts[eOperation];
    // Returns the count before the increment: a stored 2 gives call number 2 and leaves 3.
    const DWORD dwCall = dwCount;
    if (dwCount < kMaxCallCount)
        ++dwCount;
    // A failed write is only traced; the returned number still stands, but a later Refresh reads
    // the older file.
    if (!m_strStatePath.empty() && !Save())
        TraceWarning(L"CEngineCallCounts::Next(%d) : failed to write %s (%lu)", __LINE__, m_strStatePath.c_str(),
                     GetLastError());
    return dwCall;
}

void CEngineCallCounts::Remove()
{
    for (DWORD& dwCount : m_counts)
        dwCount = 0;
    // A file or folder that is already gone counts as removed.
    if (!m_strStatePath.empty() && !DeleteFileW(m_strStatePath.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND &&
        GetLastError() != ERROR_PATH_NOT_FOUND)
        TraceWarning(L"CEngineCallCounts::Remove(%d) : failed to delete %s (%lu)", __LINE__, m_strStatePath.c_str(),
                     GetLastError());
}

bool CEngineCallCounts::Save() const
{
    // ANSI text: an [engine] section with one decimal count per operation, e.g. "Start=2".
    std::string strText = "[engine]\r\n";
    for (int i = 0; i < eEngineOperation_Count; ++i)
    {
        std::string strName;
        if (!ConvertToAnsi(GetOperationName(static_cast<EEngineOperation>(i)), strName))
            return false;
        strText += strName + "=" + std::to_string(m_counts[i]) + "\r\n";
    }
    const size_t slash = m_strStatePath.find_last_of(L'\\');
    // The parent folder is created first; its result is not checked, and a failure surfaces as the
    // Open failure.
    if (slash != std::wstring::npos)
        CreateDirectoryTree(m_strStatePath.substr(0, slash).c_str());
    CFile file;
    // CREATE_ALWAYS replaces the old file; share mode 0 shuts out other openers while it is
    // written.
    if (!file.Open(m_strStatePath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL))
    {
        // Copies the file's error to the thread so that the trace in Next reports it.
        SetLastError(file.GetLastError());
        return false;
    }
    if (!file.Write(strText.data(), static_cast<DWORD>(strText.size())))
    {
        SetLastError(file.GetLastError());
        return false;
    }
    return true;
}
