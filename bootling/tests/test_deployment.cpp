// The switches and exit codes deployment tools use, end to end on the sample package: the
// msiexec-style switches, a log file where the caller says (the removal copy of an uninstall
// writes to it too), the switch table, switches that are the engine's, and both exit-code
// styles. Every run has BOOTLING_NO_RESTART=1.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <thread>

#include "SamplePackageRun.h"
#include "ZIRA_PackageFormat.h"
#include "kqSingleInstance.h"
#include "kqTestFiles.h"
#include "kqTestProcess.h"

namespace {

using bootlingtest::Utf16Text;

const wchar_t kNoRestart[] = L"BOOTLING_NO_RESTART=1";


bool UninstallKeyExists()
{
    return bootlingtest::SampleUninstallKeyExists();
}

class Deployment : public bootlingtest::CSamplePackageRun
{
protected:
    Deployment()
    {
        m_runOptions.environment.push_back(kNoRestart);
        m_runOptions.timeoutMs = 120000;
        EXPECT_FALSE(UninstallKeyExists());
    }
    ~Deployment() override { EXPECT_FALSE(UninstallKeyExists()) << "the test removes what it installs"; }

    // The caller's log as text; empty when it is not there.
    std::wstring CallerLog(const std::wstring& strPath) const
    {
        const std::string bytes = kqtest::ReadFileBytes(strPath);
        return Utf16Text(bytes);
    }
    static bool StartsWithByteOrderMark(const std::string& bytes)
    {
        return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
               static_cast<unsigned char>(bytes[1]) == 0xFE;
    }
    void Uninstall(const std::wstring& strSwitches = L"/uninstall /qn")
    {
        m_strProgram = Cache() + L"\\CacheStub.exe";
        EXPECT_EQ(0u, Run(strSwitches)) << Lines().c_str();
        EXPECT_FALSE(UninstallKeyExists());
    }
};

// The tools' names of the switches are the switches they stand for.
TEST_F(Deployment, ToolSwitchesInstallAsTheirPeers)
{
    struct Case
    {
        const char* pszName;
        const wchar_t* pszSwitches;
        const wchar_t* pszUiLine;  // the UI the engine got
    };
    const Case cases[] = {
        {"quiet", L"/quiet", L"Information : Silent UI object created."},
        // Progress only: the frame shows, asks nothing, and closes when the engine ends.
        {"passive", L"/passive", L"Information : Full UI object created."},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(0u, Run(c.pszSwitches)) << c.pszName << Lines().c_str();
        EXPECT_TRUE(Logged(c.pszUiLine)) << c.pszName << Lines().c_str();
        EXPECT_TRUE(UninstallKeyExists()) << c.pszName;
        EXPECT_EQ(0u, Count(L"is not Bootling's")) << c.pszName;
        Uninstall();
        m_strProgram = m_strPackage;
    }
}

// norestart keeps a restart the install needs from being forced, as NOREBOOT does.
TEST_F(Deployment, NoRestartEndsWithRestartRequired)
{
    Script("[engine]\nStart=80070669\n");
    EXPECT_EQ(0x80070BC2u, Run(L"/qn /norestart"));
    EXPECT_TRUE(Logged(L"Information : no reboot flag found, do not force reboot")) << Lines().c_str();
    EXPECT_EQ(3010u, Run(L"/qn /norestart /exitcodes msi"));
    EXPECT_EQ(0x80070669u, Run(L"/qn"));
}

// The caller's log holds the run's lines (UTF-16 behind a byte-order mark), in a folder made
// for it; the uninstall's removal copy adds its lines to the same file.
TEST_F(Deployment, LogGoesWhereTheCallerSays)
{
    const std::wstring strLog = m_dir / L"collected\\logs\\setup.log";
    ASSERT_EQ(0u, Run(L"/qn /log " + kqtest::QuoteArgument(strLog))) << Lines().c_str();
    const std::string bytes = kqtest::ReadFileBytes(strLog);
    ASSERT_TRUE(StartsWithByteOrderMark(bytes));
    const std::wstring strText = Utf16Text(bytes);
    for (const wchar_t* pszLine :
         {L"Information : Finished: Extract Package: 0x00000000", L"Information : Bootling: Returned (0x00000000)"}) {
        EXPECT_TRUE(Logged(pszLine)) << pszLine;
        EXPECT_NE(std::wstring::npos, strText.find(pszLine)) << pszLine;
    }

    Uninstall(L"/uninstall /qn /l " + kqtest::QuoteArgument(strLog));
    // The removal copy runs after the uninstall ended; it waited for it and wrote behind it.
    for (int i = 0; i < 300 && CallerLog(strLog).find(L"entering delete mode") == std::wstring::npos; ++i)
        Sleep(100);
    const std::wstring strAll = CallerLog(strLog);
    EXPECT_EQ(0u, strAll.find(strText)) << "the first run's lines stay at the start";
    EXPECT_NE(std::wstring::npos, strAll.find(L"Finished: Uninstall product: 0x00000000", strText.size()));
    EXPECT_NE(std::wstring::npos, strAll.find(L"Information : entering delete mode", strText.size()));
    EXPECT_EQ(std::wstring::npos, strAll.find(L'\xFEFF')) << "one byte-order mark, at the start";
}

// A log file that cannot be written is a Warning in the run's own log; the install goes on.
TEST_F(Deployment, UnwritableLogIsAWarning)
{
    const std::wstring strFile = m_dir / L"a-file";
    ASSERT_TRUE(kqtest::WriteFileBytes(strFile, "not a folder"));
    const std::wstring strLog = strFile + L"\\setup.log";
    ASSERT_EQ(0u, Run(L"/qn /log " + kqtest::QuoteArgument(strLog))) << Lines().c_str();
    EXPECT_EQ(1u, Count(L" : Warning : CInstallManager::Initialize(60) : the log file " + strLog + L" cannot be written ("));
    EXPECT_TRUE(UninstallKeyExists());
    Uninstall();
}

// A switch that is not Bootling's is named once and reaches the engine on the command line.
TEST_F(Deployment, ForeignSwitchIsNamedAndLeftToTheEngine)
{
    ASSERT_EQ(0u, Run(L"/qn /bogus -Bogus")) << Lines().c_str();
    EXPECT_EQ(1u, Count(L" : Warning : switch /bogus is not Bootling's; left to the engine")) << Lines().c_str();
    EXPECT_EQ(0u, Count(L"-Bogus is not"));
    Uninstall();
}

// The switch table installs nothing; silent, it shows nothing either.
TEST_F(Deployment, HelpShowsTheSwitchTableAndInstallsNothing)
{
    EXPECT_EQ(0u, Run(L"/? /qn"));
    EXPECT_FALSE(kqtest::FileExists(m_strRoot));

    DWORD dwExitCode = 1;
    std::thread run([&] { dwExitCode = Run(L"/help"); });
    kqtest::ProcessOptions options;
    options.timeoutMs = 60000;
    options.stdOutFile = m_dir / L"msgbox.txt";
    const kqtest::ProcessResult box = kqtest::RunProcess(
        kqtest::QuoteArgument(kqtest::ExeFolder() + L"kqmsgbox.exe") + L" --timeout 30000", options);
    run.join();
    EXPECT_TRUE(box.bStarted && !box.bTimedOut && box.dwExitCode == 0) << "no message box";
    const std::string strBox = kqtest::ReadFileBytes(options.stdOutFile);
    for (const char* pszPart : {"Setup\n", "/quiet, /qn, /q", "/log FILE, /l FILE", "/exitcodes msi"})
        EXPECT_NE(std::string::npos, strBox.find(pszPart)) << pszPart << " in " << strBox;
    EXPECT_EQ(0u, dwExitCode);
    EXPECT_FALSE(kqtest::FileExists(m_strRoot));
}

// Both styles for the codes deployment tools look for: another install in progress, a cancel.
TEST_F(Deployment, ExitCodeStyleFromSwitchOrPackage)
{
    struct Case
    {
        const char* pszName;
        const wchar_t* pszStyle;  // ExitCodeStyle set with bootpack; nullptr: none
        const wchar_t* pszSwitches;
        DWORD dwExitCode;
    };
    const Case cases[] = {
        {"held lock, HRESULT", nullptr, L"/qn", 0x80070652},
        {"held lock, msi switch", nullptr, L"/qn /exitcodes msi", 1618},
        {"held lock, msi package", L"msi", L"/qn", 1618},
        {"held lock, the switch wins", L"msi", L"/qn /exitcodes hresult", 0x80070652},
    };
    CFolderSingleInstance lock;
    ASSERT_TRUE(lock.Lock(m_strRoot.c_str(), m_strSilo.c_str()));
    int nCase = 0;
    for (const Case& c : cases) {
        NewPackage(L"Package" + std::to_wstring(++nCase) + L".exe");
        if (c.pszStyle)
            Set(L"ExitCodeStyle", c.pszStyle);
        EXPECT_EQ(c.dwExitCode, Run(c.pszSwitches)) << c.pszName;
        EXPECT_TRUE(Logged(L"Information : Bootling: Returned (0x80070652)")) << c.pszName << Lines().c_str();
    }
    lock.Unlock();
    // A test extraction without /qn is cancelled: 1602 for the tools.
    EXPECT_EQ(1602u, Run(L"/TEST " + kqtest::QuoteArgument(m_dir / L"out") + L" /exitcodes msi"));
}

}  // namespace
