// The install run under faults, end to end on the sample package installed for real by the
// reference engine: a failed first install leaves nothing, a run ended part way is undone by
// the next, and an engine that crashes ends the run with its exception code instead of waiting
// under the system's crash dialog. Every run has BOOTLING_NO_RESTART=1.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include "SamplePackageRun.h"
#include "kqTestFiles.h"
#include "kqTestProcess.h"

namespace {

const wchar_t kAeDebugKey[] = L"Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug";


bool UninstallKeyExists()
{
    return bootlingtest::SampleUninstallKeyExists();
}

std::wstring ProductFolder()
{
    return bootlingtest::SampleProductFolder();
}

std::string Narrow(const std::wstring& strText)
{
    return std::string(strText.begin(), strText.end());
}

// Windows' "ask the user what to do about a crashed program" (AeDebug Auto = 0) in both
// registry views for the life of the object; the values before are put back.
class CAskOnCrash
{
public:
    CAskOnCrash()
    {
        for (REGSAM samView : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
            SSaved saved;
            saved.samView = samView;
            HKEY hKey = nullptr;
            if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kAeDebugKey, 0, nullptr, 0, KEY_ALL_ACCESS | samView, nullptr, &hKey,
                                nullptr) != ERROR_SUCCESS)
                continue;
            DWORD cb = sizeof(saved.szAuto);
            saved.bHad = RegQueryValueExW(hKey, L"Auto", nullptr, &saved.dwType,
                                          reinterpret_cast<BYTE*>(saved.szAuto), &cb) == ERROR_SUCCESS;
            saved.cb = cb;
            EXPECT_EQ(ERROR_SUCCESS, RegSetValueExW(hKey, L"Auto", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"0"),
                                                    2 * sizeof(wchar_t)));
            RegCloseKey(hKey);
            m_saved.push_back(saved);
        }
    }
    ~CAskOnCrash()
    {
        for (const SSaved& saved : m_saved) {
            HKEY hKey = nullptr;
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAeDebugKey, 0, KEY_ALL_ACCESS | saved.samView, &hKey) != ERROR_SUCCESS)
                continue;
            if (saved.bHad)
                RegSetValueExW(hKey, L"Auto", 0, saved.dwType, reinterpret_cast<const BYTE*>(saved.szAuto), saved.cb);
            else
                RegDeleteValueW(hKey, L"Auto");
            RegCloseKey(hKey);
        }
    }

private:
    struct SSaved
    {
        REGSAM samView = 0;
        bool bHad = false;
        DWORD dwType = 0;
        wchar_t szAuto[64] = {};
        DWORD cb = 0;
    };
    std::vector<SSaved> m_saved;
};

class Faults : public bootlingtest::CSamplePackageRun
{
protected:
    Faults()
    {
        m_runOptions.environment.push_back(L"BOOTLING_NO_RESTART=1");
        m_runOptions.timeoutMs = 120000;
        EXPECT_FALSE(UninstallKeyExists());
    }
    ~Faults() override { EXPECT_FALSE(UninstallKeyExists()) << "the test removes what it installs"; }

    // Nothing of the product and no cache of this version are left.
    void ExpectNothingLeft(const char* pszCase)
    {
        EXPECT_FALSE(UninstallKeyExists()) << pszCase;
        EXPECT_FALSE(kqtest::FileExists(ProductFolder())) << pszCase;
        EXPECT_FALSE(kqtest::FileExists(Cache())) << pszCase;
    }

    // How often the program's run logs say the engine holds.
    size_t HoldLines() const { return bootlingtest::CountInRunLogsOf(m_strProgram, L"RefEngine: holding at"); }

    // Ends every process of the package's program, as a killed run ends.
    void KillPackage()
    {
        const std::wstring strName = m_strProgram.substr(m_strProgram.find_last_of(L'\\') + 1);
        kqtest::EndProcesses(kqtest::ProcessesNamed(strName));
    }

    void Uninstall(const char* pszCase)
    {
        m_strProgram = Cache() + L"\\CacheStub.exe";
        EXPECT_EQ(0u, Run(L"/uninstall /qn")) << pszCase << Lines().c_str();
        m_strProgram = m_strPackage;
    }
};

// A first install that fails, in the engine or part way through writing the product, leaves no
// cache, no product and no Uninstall entry.
TEST_F(Faults, FailedFirstInstallLeavesNothing)
{
    struct Case
    {
        const char* pszName;
        const char* pszScript;
        bool bFolderInTheWay;  // a folder stands where the product's readme.txt goes
        DWORD dwResult;
    };
    const Case cases[] = {
        {"the engine fails", "[engine]\nStart=80004005\n", false, 0x80004005},
        {"the product cannot be written", "", true, 0x800700B7},
    };
    for (const Case& c : cases) {
        Script(c.pszScript);
        if (c.bFolderInTheWay) {
            ASSERT_TRUE(CreateDirectoryW(ProductFolder().c_str(), nullptr)) << c.pszName;
            ASSERT_TRUE(CreateDirectoryW((ProductFolder() + L"\\readme.txt").c_str(), nullptr)) << c.pszName;
        }
        EXPECT_EQ(c.dwResult, Run(L"/qn")) << c.pszName << Lines().c_str();
        EXPECT_FALSE(UninstallKeyExists()) << c.pszName;
        EXPECT_FALSE(kqtest::FileExists(Cache())) << c.pszName << Lines().c_str();
        if (c.bFolderInTheWay) {
            // What was there before stays as it was, and nothing else is there.
            EXPECT_EQ(std::vector<std::wstring>{L"readme.txt"}, bootlingtest::FolderEntries(ProductFolder())) << c.pszName;
            RemoveDirectoryW((ProductFolder() + L"\\readme.txt").c_str());
            RemoveDirectoryW(ProductFolder().c_str());
        }
        ExpectNothingLeft(c.pszName);
        DeleteFileW(StatePath().c_str());
    }
}

// A full disk is reported as a full disk: 0x80070070 and a line naming the file and its folder;
// the rollback leaves the target as it was and nothing else is left (a tmpfs with no room left,
// made by ctest before the test: make-full-volume.sh).
TEST_F(Faults, FullDiskIsReportedAsAFullDisk)
{
    const std::wstring strVolume = kqtest::ExeFolder() + L"fullvolume";
    if (!kqtest::FileExists(strVolume + L"\\full.marker"))
        GTEST_SKIP() << "no full volume here: making one needs root";
    const std::wstring strTarget = strVolume + L"\\Vantry";
    EXPECT_EQ(0x80070070u, Run(L"/qn INSTALLDIR=" + kqtest::QuoteArgument(strTarget))) << Lines().c_str();
    EXPECT_EQ(1u, Count(L" : Error : C7zArchive::CInternalFile::Write(1270) : the disk is full: ")) << Lines().c_str();
    EXPECT_EQ(0u, Count(L"failed to write to output file: 29")) << "a full disk is no write fault";
    EXPECT_FALSE(kqtest::FileExists(strTarget)) << "the target is as it was";
    ExpectNothingLeft("full disk");
}

// A run killed at any moment of the install: the next run installs, and the uninstall after it
// leaves nothing.
TEST_F(Faults, KilledInstallIsUndoneByTheNextRun)
{
    struct Case
    {
        const char* pszName;
        const char* pszHoldAt;
    };
    const Case cases[] = {
        {"before the install", "start"},
        {"while the product is written", "product"},
        {"once the product is registered", "registered"},
    };
    const std::wstring strHold = m_dir / L"hold.txt";
    for (const Case& c : cases) {
        ASSERT_TRUE(kqtest::WriteFileBytes(strHold, "hold"));
        Script("[engine]\nHoldFile=" + Narrow(strHold) + "\nHoldAt=" + c.pszHoldAt + "\n");
        const size_t nHoldsBefore = HoldLines();
        std::thread run([&] { Run(L"/qn"); });
        const DWORD dwStart = GetTickCount();
        while (HoldLines() == nHoldsBefore && GetTickCount() - dwStart < 60000)
            Sleep(100);
        EXPECT_GT(HoldLines(), nHoldsBefore) << c.pszName << ": the engine never held";
        KillPackage();
        run.join();
        DeleteFileW(strHold.c_str());

        Script("");
        DeleteFileW(StatePath().c_str());
        EXPECT_EQ(0u, Run(L"/qn")) << c.pszName << Lines().c_str();
        EXPECT_TRUE(UninstallKeyExists()) << c.pszName;
        Uninstall(c.pszName);
        ExpectNothingLeft(c.pszName);
    }
}

// Under "ask the user" crash settings an engine that faults ends the run at once with the
// exception's code, silent or not: nothing waits for an answer.
TEST_F(Faults, CrashedEngineEndsTheRunWithItsCode)
{
    CAskOnCrash askOnCrash;
    Script("[engine]\nStart=crash\n");
    // The run writes its full-memory dump first (the crash options' default: about 200 MB and
    // 10 to 30 s under Wine here for the 32-bit build, 300 MB and over a minute for the 64-bit
    // one), then ends at once; without the change it waits for ever under the box.
    m_runOptions.timeoutMs = 240000;
    for (const wchar_t* pszSwitches : {L"/qn", L""}) {
        EXPECT_EQ(0xC0000005u, Run(pszSwitches)) << Narrow(pszSwitches) << Lines().c_str();
        FILETIME ftEnded = {};
        GetSystemTimeAsFileTime(&ftEnded);
        // The dump is written into the run's log folder, and the run ends as soon as it is.
        ASSERT_FALSE(m_runLogs.empty()) << Narrow(pszSwitches);
        const std::wstring strFolder = m_runLogs.front().strPath.substr(0, m_runLogs.front().strPath.find_last_of(L'\\'));
        std::wstring strDump;
        for (const std::wstring& strName : bootlingtest::FolderEntries(strFolder)) {
            if (strName.size() > 4 && _wcsicmp(strName.c_str() + strName.size() - 4, L".dmp") == 0)
                strDump = strFolder + L"\\" + strName;
        }
        WIN32_FILE_ATTRIBUTE_DATA dump = {};
        ASSERT_TRUE(!strDump.empty() && GetFileAttributesExW(strDump.c_str(), GetFileExInfoStandard, &dump))
            << Narrow(pszSwitches) << ": no dump in " << Narrow(strFolder);
        EXPECT_GT(dump.nFileSizeLow | dump.nFileSizeHigh, 0u) << Narrow(pszSwitches);
        const auto ticks = [](const FILETIME& ft) { return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; };
        EXPECT_LT(ticks(ftEnded) - ticks(dump.ftLastWriteTime), 5ull * 10000000)
            << Narrow(pszSwitches) << ": the run went on for more than 5 s after its dump";
        DeleteFileW(StatePath().c_str());
    }
}

}  // namespace
