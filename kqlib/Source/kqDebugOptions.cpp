/*
 * Fills a CDebugOptions record from the machine-wide registry and pushes its trace half into a
 * CDebugOutput. Read first resets every field to its default, then overwrites only the values it
 * finds, so a missing key or unreadable value keeps the default. It reads the CrashHandler key,
 * then DebugOutput, then DebugOutput\Modules, and reads a deeper key only when the one above it
 * exists. ApplyTo copies the flags into the output, sets its directory and then applies the
 * per-module filter; ApplyToLocked does the same inside the output's Configure.
 */
#include "kqDebugOptions.h"

#include <cwchar>

#include "kqDebugOutput.h"
#include "kqIsolation.h"
#include "kqRegistryKey.h"
#include "kqSystemInfo.h"

namespace {

// A value of the wrong type or size leaves the field at its default.
void ReadDWORD(CRegistryKey& key, const wchar_t* pszName, DWORD& dwField)
{
    DWORD dwValue = 0;
    if (key.QueryDWORD(pszName, dwValue))
        dwField = dwValue;
}

// As with ReadDWORD, the field changes only when QueryString reports success.
void ReadString(CRegistryKey& key, const wchar_t* pszName, std::wstring& strField)
{
    std::wstring strValue;
    if (key.QueryString(pszName, strValue))
        strField = strValue;
}

// Always HKEY_LOCAL_MACHINE, read-only, in the registry view that Wow64RegistryView returns.
bool OpenForRead(CRegistryKey& key, const std::wstring& strPath)
{
    return key.Open(HKEY_LOCAL_MACHINE, strPath.c_str(), KEY_READ | Wow64RegistryView());
}

}  // namespace

void CDebugOptions::Reset()
{
    m_dwDebugType = 0;
    m_strDirectory.clear();
    m_dwOutputToDebugger = 1;
    m_dwOutputToFile = 0;
    m_dwAppendProcessIdToFile = 1;
    m_dwPrependThreadId = 1;
    m_dwPrependProcessId = 1;
    m_dwPrependDateTime = 1;
    m_dwPrependModuleName = 1;
    m_dwAppendNewLine = 1;
    m_dwPrependType = 1;
    m_dwExclusiveModules = 0;
    m_mapModules.clear();

    m_dwDumpOnNew = 0;
    m_dwTerminateOnNew = 0;
    m_dwThrowOnNew = 1;
    m_dwDumpOnException = 0;
    m_dwTerminateOnException = 0;
    m_dwDumpOnPurecall = 0;
    m_dwTerminateOnPurecall = 0;
    m_dwDumpOnSecurity = 0;
    m_dwTerminateOnSecurity = 0;
    m_dwDumpOnInvalidParameter = 0;
    m_dwTerminateOnInvalidParameter = 0;
    m_strDumpDirectory.clear();
    m_dwDumpType = 0x22;
    m_dwAppendDateTimeToFile = 1;
    m_dwAppendVersionToFile = 1;
    m_dwCallbackEnabled = 0;
    m_strCallbackPath.clear();
}

bool CDebugOptions::Read()
{
    // Any exception while reading, such as a failed allocation, makes Read return false, and the
    // fields may then be only partly read.
    try {
        return ReadNoThrow();
    } catch (...) {
        return false;
    }
}

bool CDebugOptions::ReadNoThrow()
{
    // Reset first so that a value missing from the registry keeps its default rather than a value
    // from an earlier Read.
    Reset();
    std::wstring strRoot;
    // Without a registry root the options stay at their defaults and Read fails.
    if (!CIsolation::Instance().GetSiloRegistryRoot(strRoot) || strRoot.empty())
        return false;
    const std::wstring strDebug = strRoot + L"\\Orvane\\Debug";

    CRegistryKey crash;
    // A missing CrashHandler key is not an error: the crash fields keep their defaults and the
    // trace keys are still read.
    if (OpenForRead(crash, strDebug + L"\\CrashHandler")) {
        ReadDWORD(crash, L"DumpOnNew", m_dwDumpOnNew);
        ReadDWORD(crash, L"TerminateOnNew", m_dwTerminateOnNew);
        ReadDWORD(crash, L"ThrowOnNew", m_dwThrowOnNew);
        ReadDWORD(crash, L"DumpOnException", m_dwDumpOnException);
        ReadDWORD(crash, L"TerminateOnException", m_dwTerminateOnException);
        ReadDWORD(crash, L"DumpOnPurecall", m_dwDumpOnPurecall);
        ReadDWORD(crash, L"TerminateOnPurecall", m_dwTerminateOnPurecall);
        ReadDWORD(crash, L"DumpOnSecurity", m_dwDumpOnSecurity);
        ReadDWORD(crash, L"TerminateOnSecurity", m_dwTerminateOnSecurity);
        ReadDWORD(crash, L"DumpOnInvalidParameter", m_dwDumpOnInvalidParameter);
        ReadDWORD(crash, L"TerminateOnInvalidParameter", m_dwTerminateOnInvalidParameter);
        ReadString(crash, L"Directory", m_strDumpDirectory);
        ReadDWORD(crash, L"DumpType", m_dwDumpType);
        ReadDWORD(crash, L"AppendDateTimeToFile", m_dwAppendDateTimeToFile);
        ReadDWORD(crash, L"AppendVersionToFile", m_dwAppendVersionToFile);
        ReadDWORD(crash, L"CallbackEnabled", m_dwCallbackEnabled);
        ReadString(crash, L"CallbackPath", m_strCallbackPath);
    }

    const std::wstring strOutput = strDebug + L"\\DebugOutput";
    CRegistryKey output;
    // No DebugOutput key: success, with the trace defaults.
    if (!OpenForRead(output, strOutput))
        return true;
    ReadDWORD(output, L"DebugType", m_dwDebugType);
    ReadString(output, L"Directory", m_strDirectory);
    ReadDWORD(output, L"OutputToDebugger", m_dwOutputToDebugger);
    ReadDWORD(output, L"OutputToFile", m_dwOutputToFile);
    ReadDWORD(output, L"AppendProcessIdToFile", m_dwAppendProcessIdToFile);
    ReadDWORD(output, L"PrependThreadId", m_dwPrependThreadId);
    ReadDWORD(output, L"PrependProcessId", m_dwPrependProcessId);
    ReadDWORD(output, L"PrependDateTime", m_dwPrependDateTime);
    ReadDWORD(output, L"PrependModuleName", m_dwPrependModuleName);
    ReadDWORD(output, L"AppendNewLine", m_dwAppendNewLine);
    ReadDWORD(output, L"PrependType", m_dwPrependType);
    ReadDWORD(output, L"ExclusiveModules", m_dwExclusiveModules);

    CRegistryKey modules;
    if (!OpenForRead(modules, strOutput + L"\\Modules"))
        return true;
    m_mapModules.clear();
    // Walks the values by index until ERROR_NO_MORE_ITEMS. Any other error ends Read with false,
    // and the modules read so far stay in the map.
    for (DWORD dwIndex = 0;; ++dwIndex) {
        wchar_t szName[260];
        DWORD cchName = ARRAYSIZE(szName);
        DWORD dwType = 0;
        DWORD dwValue = 0;
        DWORD cbValue = sizeof(dwValue);
        LONG lResult = modules.EnumValue(dwIndex, szName, &cchName, &dwType, reinterpret_cast<BYTE*>(&dwValue),
                                         &cbValue);
        if (lResult == ERROR_NO_MORE_ITEMS)
            return true;
        // A value too large for a DWORD is skipped like any other non-DWORD value.
        if (lResult == ERROR_MORE_DATA && cchName < ARRAYSIZE(szName) - 1)
            continue;
        if (lResult != ERROR_SUCCESS)
            return false;
        // Only 4-byte REG_DWORD values become entries.
        if (dwType != REG_DWORD || cbValue != sizeof(DWORD))
            continue;
        m_mapModules[std::wstring(szName, cchName)] = dwValue;
    }
}

bool CDebugOptions::ApplyToLocked(CDebugOutput& output) const
{
    // Configure holds the output's lock and runs its base set-up before the lambda, so no line is
    // written while ApplyTo's setters are half done.
    return output.Configure([this](CDebugOutput& configured) { return ApplyTo(&configured); });
}

bool CDebugOptions::ApplyTo(CDebugOutput* pOutput) const
{
    if (!pOutput)
        return false;
    pOutput->SetDebugType(m_dwDebugType);
    pOutput->SetOutputToDebugger(m_dwOutputToDebugger);
    pOutput->SetOutputToFile(m_dwOutputToFile);
    pOutput->SetAppendProcessIdToFile(m_dwAppendProcessIdToFile);
    pOutput->SetPrependThreadId(m_dwPrependThreadId);
    pOutput->SetPrependProcessId(m_dwPrependProcessId);
    pOutput->SetPrependDateTime(m_dwPrependDateTime);
    pOutput->SetPrependModuleName(m_dwPrependModuleName);
    pOutput->SetPrependType(m_dwPrependType);
    pOutput->SetAppendNewLine(m_dwAppendNewLine);
    bool bResult = true;
    // An empty directory leaves the output's own directory (by default the program's folder) in
    // place. Only SetDirectory's result decides the return value.
    if (!m_strDirectory.empty())
        bResult = pOutput->SetDirectory(m_strDirectory.c_str());

    // With exclusive mode and a non-empty list, every module is silenced first, and the loop turns
    // a listed one back on. Example: ExclusiveModules 1, DebugType 2, Modules {"Tool"=1}: a module
    // named "tool" matches case-insensitively and gets 2, and any other module gets 0. Without
    // exclusive mode, an unlisted module keeps 2 and a module listed with 0 gets 0.
    if (m_dwExclusiveModules && !m_mapModules.empty())
        pOutput->SetDebugType(0);
    const std::wstring strModule = pOutput->GetModuleName();
    for (const auto& entry : m_mapModules) {
        if (_wcsicmp(entry.first.c_str(), strModule.c_str()) == 0) {
            // The first case-insensitive match wins. The map sorts case-sensitively, so of "Tool"
            // and "tool" the uppercase entry comes first and decides.
            pOutput->SetDebugType(entry.second != 0 ? m_dwDebugType : 0);
            break;
        }
    }
    return bResult;
}
