// Runs of the sample package (tools/samplepackage/make.sh, run by ctest before the tests that
// use it) seen from the outside, for the end-to-end tests of the install.
//
// CSamplePackageRun is a copy of the package in a folder of its own (CBootlingInFolder) under an
// isolation id of its own (the one the folder's isolate.ini names), set with bootpack as a
// release engineer sets it.
// It runs that copy, or another program of the test (the cached program, a copy under another
// name), with the run's 32-bit exit code, waits for the removal copies the run started (a later
// run would meet their lock), and keeps the lines the run and its copies added to the run logs
// below ProgramData\OstrelInstaller\Logs: those of every log that is new or grew meanwhile. On
// destruction it ends copies still running and removes what the runs left: their run logs (with
// the output manifests and the log folders they leave empty), the folders of the removal copies,
// the isolation's install folder, the reference engine's call counts and whatever a real install
// of the sample product put on the machine.
//
// Threading: a fixture's runs follow one another, and no other test runs at the same time: a
// run's own lines are told apart from the others' only by time. A run may be started on a
// second thread while the test drives its window, but its lines are read once it ended.
#pragma once
#include <gtest/gtest.h>

#include <windows.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "BootlingInFolder.h"
#include "InstallFolders.h"
#include "ZIRA_FileDataExtender.h"
#include "kqTestFiles.h"
#include "kqTestProcess.h"

namespace bootlingtest {

// The sample's version, which names its cache folder.
constexpr const wchar_t* kSampleVersion = L"6.0.0.94";
// The isolation id the sample package is made with (tools/samplepackage/settings.json).
constexpr const wchar_t* kSampleIsolationId = L"{5A3C9E10-7B2D-4F61-8E0A-3C5D7F9B1E24}";

// A file made with the sample package ("VantrySetup.exe", "archives\\UI.7z", "stub\\Bootling.exe").
inline std::wstring SampleFile(const std::wstring& strName)
{
    return kqtest::ExeFolder() + L"testdata\\sample\\" + strName;
}

// bootpack of this build with the arguments; true when it did what it was asked.
inline bool Bootpack(const std::wstring& strArguments)
{
    const kqtest::ProcessResult result =
        kqtest::RunProcess(kqtest::QuoteArgument(kqtest::ExeFolder() + L"bootpack.exe") + L" " + strArguments, 60000);
    return result.bStarted && !result.bTimedOut && result.dwExitCode == 0;
}

// The sample product's Uninstall entry, which the reference engine writes in the 32-bit view.
constexpr const wchar_t* kSampleUninstallKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vantry";

inline bool SampleUninstallKeyExists()
{
    HKEY hKey = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSampleUninstallKey, 0, KEY_READ | KEY_WOW64_32KEY, &hKey) != ERROR_SUCCESS)
        return false;
    RegCloseKey(hKey);
    return true;
}

// The reference engine's call counts of the runs under the isolation id.
inline std::wstring EngineStatePath(const std::wstring& strIsolationId)
{
    return LogRoot() + L"\\RefEngine-" + strIsolationId + L".state";
}

// How often the text stands in the program's run logs (the reference engine's "RefEngine:
// holding at" lines tell a test that a run waits where its script holds it).
inline size_t CountInRunLogsOf(const std::wstring& strProgram, const std::wstring& strText)
{
    size_t nFound = 0;
    for (const std::wstring& strLog : RunLogsOf(strProgram)) {
        const std::wstring strLogText = Utf16Text(kqtest::ReadFileBytes(strLog));
        for (size_t nAt = strLogText.find(strText); nAt != std::wstring::npos; nAt = strLogText.find(strText, nAt + 1))
            ++nFound;
    }
    return nFound;
}

// What runs under the isolation id leave outside the run logs: the install folder below
// Program Files\OstrelInstaller, the reference engine's call counts and a real install of the
// sample product.
inline void RemoveIsolationLeftovers(const std::wstring& strIsolationId)
{
    kqtest::RemoveTree(InstallerRoot() + L"\\" + strIsolationId);
    DeleteFileW(EngineStatePath(strIsolationId).c_str());
    RemoveInstalledSample(strIsolationId);
}

// The fixture of a test suite (TEST_F): its Run hides the framework's own.
class CSamplePackageRun : public ::testing::Test, public CBootlingInFolder
{
public:
    // Copies the sample package into the folder as strName, with the folder's isolation id.
    explicit CSamplePackageRun(const std::wstring& strName = L"VantrySetup.exe")
        : CBootlingInFolder(SampleFile(L"VantrySetup.exe"), strName)
    {
        m_strRoot = InstallerRoot() + L"\\" + m_strSilo;
        m_strPackage = m_strProgram;
        m_programs.insert(m_strPackage);
        Set(L"IsolationId", m_strSilo);
        UIScript(kUnattendedUIScript);
    }

    ~CSamplePackageRun() override
    {
        StopCopies(0);
        RemoveRemovalCopyFolders(m_strSilo);
        for (const std::wstring& strProgram : m_programs)
            RemoveRunLogsOf(strProgram);
        for (const std::wstring& strLog : m_writtenLogs)
            RemoveRunLog(strLog);
        RemoveIsolationLeftovers(m_strSilo);
    }

    // A fresh copy of the sample package under its own name in the folder, with the folder's
    // isolation id; the runs that follow start it.
    void NewPackage(const std::wstring& strName)
    {
        m_strProgram = m_dir / strName;
        ASSERT_TRUE(CopyFileW(SampleFile(L"VantrySetup.exe").c_str(), m_strProgram.c_str(), FALSE));
        Set(L"IsolationId", m_strSilo);
    }

    // A setting of the current program set with bootpack (pszType: its "dword:" or "bool:" type).
    void Set(const std::wstring& strKey, const std::wstring& strValue, const wchar_t* pszType = nullptr)
    {
        std::wstring strArguments = L"settings set " + kqtest::QuoteArgument(m_strProgram) + L" " + strKey + L" ";
        if (pszType)
            strArguments += std::wstring(pszType) + L" ";
        EXPECT_TRUE(Bootpack(strArguments + kqtest::QuoteArgument(strValue))) << strKey.c_str();
    }

    // A value bootpack refuses, written straight into the current program's settings, as
    // whoever tampers with the unsigned settings block would.
    void Plant(DWORD dwKey, const std::wstring& strValue)
    {
        ZIRA::CFileDataExtender settings;
        ASSERT_TRUE(settings.Initialize(m_strProgram.c_str(), true));
        ASSERT_TRUE(settings.SetData(dwKey, strValue)) << dwKey;
        ASSERT_TRUE(settings.Save());
    }

    // A setting taken out of the current program: bootpack keeps the keys a package needs, a
    // broken package loses them here.
    void Remove(DWORD dwKey)
    {
        ZIRA::CFileDataExtender settings;
        ASSERT_TRUE(settings.Initialize(m_strProgram.c_str(), true));
        ASSERT_TRUE(settings.RemoveData(dwKey)) << dwKey;
        ASSERT_TRUE(settings.Save());
    }

    // The reference engine's script (REFENGINE_SCRIPT) for the runs that follow; an empty text:
    // the runs get none.
    void Script(const std::string& strText)
    {
        if (strText.empty()) {
            m_strScript.clear();
            return;
        }
        m_strScript = ScriptPath();
        ASSERT_TRUE(kqtest::WriteFileBytes(m_strScript, strText));
    }
    std::wstring ScriptPath() const { return m_dir / L"RefEngine.ini"; }

    // The reference UI's script (REFUI_SCRIPT) for the runs that follow, unless the test's own
    // environment names one. By default (kUnattendedUIScript) a Cancel is confirmed and the end
    // page closes at once, as an unattended run needs; an empty text: the runs get none, and the
    // UI asks and waits as it does for a person.
    static constexpr const char* kUnattendedUIScript = "[ui]\r\nEndPage=close\r\nCancelConfirm=yes\r\n";
    void UIScript(const std::string& strText)
    {
        m_strRunUIScript.clear();
        if (strText.empty())
            return;
        ASSERT_TRUE(kqtest::WriteFileBytes(UIScriptPath(), strText));
        m_strRunUIScript = UIScriptPath();
    }
    std::wstring UIScriptPath() const { return m_dir / L"RefUI.ini"; }

    // Runs the current program, or another, with the switches, and waits for the removal copies
    // it started; its 32-bit exit code. The lines the run and its copies added to the run logs
    // are in m_lines (and, log by log, m_runLogs) afterwards.
    DWORD Run(const std::wstring& strSwitches) { return RunAt(m_strProgram, strSwitches); }
    DWORD RunAt(const std::wstring& strProgram, const std::wstring& strSwitches)
    {
        BeginRun(strProgram);
        const DWORD dwExitCode = RunCommand(strProgram, strSwitches, RunOptions());
        EXPECT_TRUE(StopCopies(60000)) << "a removal copy was still running after a minute";
        EndRun();
        return dwExitCode;
    }

    // A run the test starts itself lies between these two.
    void BeginRun(const std::wstring& strProgram)
    {
        m_programs.insert(strProgram);
        m_before = AllRunLogs();
        m_nDebugLogBefore = kqtest::ReadFileBytes(LogPath()).size();
    }
    void EndRun()
    {
        m_lines.clear();
        m_runLogs.clear();
        for (const auto& log : AllRunLogs()) {
            const auto itBefore = m_before.find(log.first);
            const size_t nFrom = itBefore == m_before.end() ? 0 : itBefore->second;
            if (log.second <= nFrom)
                continue;
            m_writtenLogs.push_back(log.first);
            m_runLogs.push_back({log.first, LinesAfter(kqtest::ReadFileBytes(log.first), nFrom)});
            m_lines.insert(m_lines.end(), m_runLogs.back().lines.begin(), m_runLogs.back().lines.end());
        }
        if (m_bDebugLogLines) {
            const std::vector<std::wstring> lines = LinesAfter(kqtest::ReadFileBytes(LogPath()), m_nDebugLogBefore);
            m_lines.insert(m_lines.end(), lines.begin(), lines.end());
        }
    }

    // The removal copies of the isolation's cache that run (<isolation id>_Vantry.exe).
    std::vector<DWORD> CopyProcesses() const { return kqtest::ProcessesNamed(m_strSilo + L"_Vantry.exe"); }

    // Waits until no removal copy of the isolation runs; one still running at the limit is ended.
    bool StopCopies(DWORD dwWithinMs)
    {
        const DWORD dwStart = GetTickCount();
        for (;;) {
            const std::vector<DWORD> ids = CopyProcesses();
            if (ids.empty())
                return true;
            if (GetTickCount() - dwStart >= dwWithinMs) {
                kqtest::EndProcesses(ids);
                return false;
            }
            Sleep(100);
        }
    }

    // The options of every run: the fixture's own and the engine's script.
    kqtest::ProcessOptions RunOptions() const
    {
        kqtest::ProcessOptions options = m_runOptions;
        if (!m_strScript.empty())
            options.environment.push_back(L"REFENGINE_SCRIPT=" + m_strScript);
        if (!m_strRunUIScript.empty() && GetEnvironmentVariableW(L"REFUI_SCRIPT", nullptr, 0) == 0)
            options.environment.push_back(L"REFUI_SCRIPT=" + m_strRunUIScript);
        return options;
    }

    // The last run's lines.
    size_t Find(const std::wstring& strEnd, size_t nFrom = 0) const { return FindLineEnding(m_lines, strEnd, nFrom); }
    bool Logged(const std::wstring& strEnd) const { return Find(strEnd) < m_lines.size(); }
    size_t Count(const std::wstring& strPart) const { return CountLinesHolding(m_lines, strPart); }
    bool Holds(const std::wstring& strPart) const { return Count(strPart) != 0; }
    // One a line, for a failure message.
    std::wstring Lines() const
    {
        std::wstring strAll;
        for (const std::wstring& line : m_lines)
            strAll += line + L"\n";
        return strAll;
    }
    std::wstring Cache(const std::wstring& strVersion = kSampleVersion) const
    {
        return m_strRoot + L"\\Vantry\\" + strVersion;
    }
    std::wstring AddOnCache() const { return m_strRoot + L"\\AddOns\\Vantry\\" + kSampleVersion; }
    std::wstring StatePath() const { return EngineStatePath(m_strSilo); }

    struct CRunLog
    {
        std::wstring strPath;
        std::vector<std::wstring> lines;  // the run's own
    };

    std::wstring m_strRoot;     // Program Files\OstrelInstaller\<isolation id>
    std::wstring m_strPackage;  // the first copy, made by the constructor
    std::wstring m_strScript;
    std::wstring m_strRunUIScript;
    // Timeout, working folder and environment of every run (the test's own by default).
    kqtest::ProcessOptions m_runOptions;
    // The run's lines include what it added to CacheStub.log.
    bool m_bDebugLogLines = false;
    std::vector<std::wstring> m_lines;
    std::vector<CRunLog> m_runLogs;
    // The programs started, whose run logs go at the end, and every log a run wrote to.
    std::set<std::wstring> m_programs;
    std::vector<std::wstring> m_writtenLogs;
    std::map<std::wstring, size_t> m_before;
    size_t m_nDebugLogBefore = 0;
};

}  // namespace bootlingtest
