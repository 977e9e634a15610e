// The real system calls of the seam where Wine can carry them out (temp folder, process starts
// with and without waiting, the shell's verbs, creation times, named pipes, the UAC policy
// value), and the test double's simulated processes, which later tests lean on.
#include <gtest/gtest.h>

#include <windows.h>
#include <sddl.h>
#include <shellapi.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ZIRA_SystemCalls.h"
#include "ZiraFakeSystem.h"
#include "kqSystemInfo.h"
#include "kqTestFiles.h"
#include "kqTestProcess.h"

namespace {

// A real seam object called directly, so none of these tests depends on the double being absent or
// on which seam ZIRA::SystemCalls() would hand out.
ZIRA::CSystemCalls g_real;

// The codes cover zero, values with the top bit set and all 32 bits set; a reader that cut or
// sign-extended the exit code would fail on at least one of them.
const DWORD kExitCodes[] = {0x00000000, 0x80070BC2, 0x00047C01, 0xC0000005, 0xFFFFFFFF};

// Builds the command line for the helper program exitwith.exe, whose path is quoted in case the
// test folder holds blanks; e.g. 0xC0000005 gives the quoted path followed by " 0xC0000005".
std::wstring ExitWith(DWORD dwCode)
{
    wchar_t szCode[16];
    // The text is "0x" and eight upper-case hex digits: 10 characters plus the terminator, which
    // fits in 16.
    swprintf(szCode, 16, L"0x%08X", static_cast<unsigned>(dwCode));
    return kqtest::QuoteArgument(kqtest::ExeFolder() + L"exitwith.exe") + L" " + szCode;
}

// FILETIME keeps its 64-bit count in two 32-bit halves; joining them (high half shifted 32 bits,
// low half ORed in) lets creation times be compared with < and <=.
ULONGLONG Ticks(const FILETIME& ft)
{
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// Sets an environment variable for the scope and puts the old value back.
class CScopedEnvironment
{
public:
    // The old value is saved before the new one is set. A result of 0 (unset or empty) or one at
    // least the buffer size (too long to have been copied) both count as having no value to
    // restore.
    CScopedEnvironment(const wchar_t* pszName, const std::wstring& strValue) : m_strName(pszName)
    {
        wchar_t szOld[32768];
        DWORD cch = GetEnvironmentVariableW(pszName, szOld, ARRAYSIZE(szOld));
        m_bHadValue = cch > 0 && cch < ARRAYSIZE(szOld);
        if (m_bHadValue)
            m_strOld.assign(szOld, cch);
        SetEnvironmentVariableW(pszName, strValue.c_str());
    }
    // With no saved value the variable is removed (null value), so a variable that did not exist
    // before the test does not exist after it.
    ~CScopedEnvironment() { SetEnvironmentVariableW(m_strName.c_str(), m_bHadValue ? m_strOld.c_str() : nullptr); }

private:
    std::wstring m_strName;
    std::wstring m_strOld;
    bool m_bHadValue = false;
};

}  // namespace

// The folder comes back whole, as the system gives it with its backslash. A folder longer than
// MAX_PATH either comes back whole too (Windows) or fails without a truncated answer (Wine says
// ERROR_FILENAME_EXCED_RANGE).
TEST(SystemCalls, TempFolderComesBackWholeOrNotAtAll)
{
    kqtest::CTempDir dir;
    // Blanks and non-ASCII letters in the name check that the folder comes back character for
    // character.
    ASSERT_TRUE(CreateDirectoryW((dir / L"with blanks \u00e9\u00df").c_str(), nullptr));
    struct Case
    {
        std::wstring strFolder;
        bool bMayFail;
    };
    // The third folder is at least 150 + 150 characters plus separators below the test folder, so
    // it always exceeds MAX_PATH (260); only that case may fail.
    const Case cases[] = {
        {dir.Path(), false},
        {dir / L"with blanks \u00e9\u00df", false},
        {dir.Path() + L"\\" + std::wstring(150, L'a') + L"\\" + std::wstring(150, L'b'), true},
    };
    for (const Case& c : cases) {
        // Both TMP and TEMP are set, so whichever one the system reads gives the case's folder;
        // both are restored in reverse order at the end of each iteration.
        CScopedEnvironment tmp(L"TMP", c.strFolder);
        CScopedEnvironment temp(L"TEMP", c.strFolder);
        // Seeded with "old" so that a failed call that wrote a partial or truncated answer is
        // caught by the check below.
        std::wstring strFolder = L"old";
        const DWORD dwError = g_real.GetTempFolder(strFolder);
        if (c.bMayFail && dwError != ERROR_SUCCESS) {
            EXPECT_EQ(L"old", strFolder);
            continue;
        }
        ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), dwError) << c.strFolder.size();
        // The answer carries a trailing backslash the case's folder lacks; e.g. C:\t\x comes back
        // as C:\t\x\.
        EXPECT_EQ(c.strFolder + L"\\", strFolder) << c.strFolder.size();
    }
}

// Without waiting the call returns while the program runs; its handle then waits for the end
// and gives the whole 32-bit exit code.
// The machine's list of renames at restart, read and written whole: a deletion is listed once
// however often it is asked for, the empty targets survive the round trip, and the list the
// machine had is put back.
TEST(SystemCalls, PendingRenamesRoundTripAndDeletionsAreListedOnce)
{
    ZIRA::CSystemCalls calls;
    std::vector<std::wstring> original;
    // The list is machine-wide, so it is read first and written back at the end of the test.
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), calls.ReadPendingRenames(original));
    kqtest::CTempDir dir;
    const std::wstring strFile = dir / L"gone at restart.txt";
    const std::wstring strRenamed = dir / L"renamed.txt";
    ASSERT_TRUE(kqtest::WriteFileBytes(strFile, "x"));

    // Three requests for the same file; the read-back below must still show it in exactly one
    // pair.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), calls.DeleteAtRestart(strFile.c_str()));
    std::vector<std::wstring> entries;
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), calls.ReadPendingRenames(entries));
    size_t nListed = 0;
    for (size_t i = 0; i + 1 < entries.size(); i += 2)
        nListed += _wcsicmp(entries[i].c_str(), (L"\\??\\" + strFile).c_str()) == 0 && entries[i + 1].empty();
    EXPECT_EQ(1u, nListed);
    // An odd count would mean a source without its target.
    ASSERT_EQ(0u, entries.size() % 2);

    // Two pairs: a deletion with an empty target, then a rename whose target starts with "!". The
    // read-back must equal this list element for element, so the empty string inside the list has
    // to survive writing and reading.
    const std::vector<std::wstring> written = {L"\\??\\" + strFile, L"", L"\\??\\" + strFile, L"!\\??\\" + strRenamed};
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), calls.WritePendingRenames(written));
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), calls.ReadPendingRenames(entries));
    EXPECT_EQ(written, entries);

    // Puts the machine's own list back and checks it reads back unchanged.
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), calls.WritePendingRenames(original));
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), calls.ReadPendingRenames(entries));
    EXPECT_EQ(original, entries);
}

TEST(SystemCalls, StartProcessReturnsAtOnceAndTheHandleWaits)
{
    kqtest::CTempDir dir;
    ASSERT_TRUE(kqtest::WriteFileBytes(dir / L"held.txt", std::string("x")));
    // The process id in the name keeps concurrent test runs from sharing the event; it is
    // manual-reset and starts unset.
    const std::wstring strEvent = L"zira_systemcalls_started_" + std::to_wstring(GetCurrentProcessId());
    CScopedHandle hStarted(CreateEventW(nullptr, TRUE, FALSE, strEvent.c_str()));
    ASSERT_TRUE(hStarted.IsHandle());

    CScopedHandle hProcess;
    DWORD dwProcessId = 0;
    // holdfile.exe gets the file to hold and the event name; the test waits on that event before
    // looking at the child, so the child must set it once it runs.
    const std::wstring command = kqtest::QuoteArgument(kqtest::ExeFolder() + L"holdfile.exe") + L" " +
                                 kqtest::QuoteArgument(dir / L"held.txt") + L" " + strEvent;
    // The process id comes out through the last argument and must match the id the system reports
    // for the returned handle.
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), g_real.StartProcess(command.c_str(), 0, nullptr, hProcess,
                                                                      &dwProcessId));
    ASSERT_TRUE(hProcess.IsHandle());
    EXPECT_EQ(GetProcessId(hProcess.Get()), dwProcessId);
    // Waiting for the event first guarantees the child is still running, so STILL_ACTIVE and the
    // zero-timeout WAIT_TIMEOUT below hold every time rather than racing the child's start.
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(hStarted.Get(), 30000));
    DWORD dwExitCode = 0;
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), g_real.GetProcessExitCode(hProcess.Get(), dwExitCode));
    EXPECT_EQ(static_cast<DWORD>(STILL_ACTIVE), dwExitCode);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), g_real.WaitForObject(hProcess.Get(), 0));

    // Ending the child with a code whose top bit is set checks that the exit code read after the
    // wait keeps all 32 bits.
    TerminateProcess(hProcess.Get(), 0x80070BC2);
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), g_real.WaitForObject(hProcess.Get(), 30000));
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), g_real.GetProcessExitCode(hProcess.Get(), dwExitCode));
    EXPECT_EQ(0x80070BC2u, dwExitCode);
}

TEST(SystemCalls, StartProcessAndWaitGivesTheExitCode)
{
    for (DWORD dwCode : kExitCodes) {
        CScopedHandle hProcess;
        ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
                  g_real.StartProcess(ExitWith(dwCode).c_str(), 0, nullptr, hProcess, nullptr));
        ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), g_real.WaitForObject(hProcess.Get(), 30000));
        // Seeded with a value none of the cases uses, so a call that reported success without
        // writing the code would show.
        DWORD dwExitCode = 0x12345678;
        ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), g_real.GetProcessExitCode(hProcess.Get(), dwExitCode));
        EXPECT_EQ(dwCode, dwExitCode);
    }
    CScopedHandle hProcess;
    // A program that does not exist must fail with ERROR_FILE_NOT_FOUND and leave the handle
    // empty.
    const std::wstring missing = L"\"" + kqtest::ExeFolder() + L"no-such-program-kq.exe\" 1";
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND),
              g_real.StartProcess(missing.c_str(), 0, nullptr, hProcess, nullptr));
    EXPECT_FALSE(hProcess.IsHandle());
}

// Wine starts the program for "runas" as for "open" (the user is always an elevated
// administrator); both give the process handle and its exit code.
TEST(SystemCalls, ShellExecuteOpenAndRunasGiveTheExitCode)
{
    const wchar_t* verbs[] = {L"open", L"runas"};
    for (const wchar_t* pszVerb : verbs) {
        for (DWORD dwCode : {0x00000000u, 0x80070BC2u, 0xC0000005u}) {
            wchar_t szCode[16];
            swprintf(szCode, 16, L"0x%08X", static_cast<unsigned>(dwCode));
            CScopedHandle hProcess;
            const std::wstring file = kqtest::ExeFolder() + L"exitwith.exe";
            ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
                      g_real.ShellExecuteProcess(pszVerb, file.c_str(), szCode, nullptr, SW_SHOWNORMAL,
                                                 SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC,
                                                 hProcess))
                << pszVerb;
            ASSERT_TRUE(hProcess.IsHandle()) << pszVerb;
            ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), g_real.WaitForObject(hProcess.Get(), 30000)) << pszVerb;
            DWORD dwExitCode = 0x12345678;
            ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), g_real.GetProcessExitCode(hProcess.Get(), dwExitCode));
            EXPECT_EQ(dwCode, dwExitCode) << pszVerb;
        }
    }
    CScopedHandle hProcess;
    const std::wstring missing = kqtest::ExeFolder() + L"no-such-program-kq.exe";
    // For a missing program only a failure and an empty handle are required; any error code is
    // accepted.
    EXPECT_NE(static_cast<DWORD>(ERROR_SUCCESS),
              g_real.ShellExecuteProcess(L"open", missing.c_str(), nullptr, nullptr, SW_SHOWNORMAL,
                                         SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI, hProcess));
    EXPECT_FALSE(hProcess.IsHandle());
}

TEST(SystemCalls, OwnProcessWasCreatedBeforeItsChild)
{
    FILETIME ftOwn = {};
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), g_real.GetProcessCreationTime(GetCurrentProcess(), ftOwn));
    // The 50 ms pause makes the child's creation time strictly later than this process's even with
    // a coarse clock.
    Sleep(50);
    CScopedHandle hChild;
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), g_real.StartProcess(ExitWith(0).c_str(), 0, nullptr, hChild, nullptr));
    FILETIME ftChild = {};
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), g_real.GetProcessCreationTime(hChild.Get(), ftChild));
    // Waiting lets the child end before the test does; the result of the wait is not checked.
    g_real.WaitForObject(hChild.Get(), 30000);
    EXPECT_NE(0u, Ticks(ftOwn));
    EXPECT_LT(Ticks(ftOwn), Ticks(ftChild));
    FILETIME ftNow;
    GetSystemTimeAsFileTime(&ftNow);
    EXPECT_LE(Ticks(ftChild), Ticks(ftNow));
    // A null handle is refused with ERROR_INVALID_HANDLE; ftOwn only serves as the output
    // parameter here.
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), g_real.GetProcessCreationTime(nullptr, ftOwn));
}

// A server thread answers each request; the client opens with identification-level
// impersonation and exchanges messages by transaction and by write and read.
TEST(SystemCalls, NamedPipeRoundTripBetweenTwoThreads)
{
    // The process id in the name keeps concurrent runs from meeting on the same pipe.
    const std::wstring strName = L"\\\\.\\pipe\\zira_systemcalls_" + std::to_wstring(GetCurrentProcessId());
    PSECURITY_DESCRIPTOR pDescriptor = nullptr;
    // A protected DACL: full access for SYSTEM and the built-in administrators, read and write for
    // authenticated users.
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;AU)",
                                                                     SDDL_REVISION_1, &pDescriptor, nullptr));
    SECURITY_ATTRIBUTES security = {sizeof(security), pDescriptor, FALSE};
    CScopedHandle hServer;
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              g_real.CreatePipeServer(strName.c_str(), 0, 1, 4096, 5000, &security, hServer));
    // The descriptor is only needed while the pipe is created, so it is freed as soon as the call
    // returns.
    LocalFree(pDescriptor);

    // Two requests, each answered with its text reversed; the second arrives in two reads.
    std::vector<std::string> requests;
    // Set by CDone's destructor on every way out of the thread, including the early returns on
    // errors.
    std::atomic<bool> bServerDone{false};
    std::thread server([&] {
        struct CDone
        {
            std::atomic<bool>& bDone;
            ~CDone() { bDone = true; }
        } done{bServerDone};
        // Each cycle serves one client and then disconnects, so the same pipe instance can accept
        // the second client.
        for (int i = 0; i < 2; ++i) {
            if (g_real.ConnectPipe(hServer.Get(), nullptr) != ERROR_SUCCESS)
                return;
            std::string request;
            // Reads of at most 8 bytes: a longer message gives ERROR_MORE_DATA with a full buffer,
            // which is appended before reading on. The 30-byte second request comes as 8, 8, 8 and
            // then 6 bytes, the last with ERROR_SUCCESS.
            char buffer[8];
            DWORD cbRead = 0;
            DWORD dwError;
            while ((dwError = g_real.ReadPipe(hServer.Get(), buffer, sizeof(buffer), cbRead)) == ERROR_MORE_DATA)
                request.append(buffer, cbRead);
            if (dwError != ERROR_SUCCESS)
                return;
            request.append(buffer, cbRead);
            requests.push_back(request);
            // The answer is the request reversed, so the client can tell from it which request the
            // server received.
            std::string answer(request.rbegin(), request.rend());
            DWORD cbWritten = 0;
            g_real.WritePipe(hServer.Get(), answer.data(), static_cast<DWORD>(answer.size()), cbWritten);
            g_real.DisconnectPipe(hServer.Get());
        }
    });
    // Whatever the client part does, the server thread ends: a client that connects and goes away
    // ends a wait for a connection or for a request.
    struct CJoin
    {
        // Destroyed before the std::thread object, which is declared earlier; joining here keeps
        // that destructor from meeting a joinable thread. Each opened and closed client wakes a
        // server blocked in ConnectPipe or ReadPipe until the thread reports that it is done.
        std::thread& thread;
        std::atomic<bool>& bDone;
        const std::wstring& strName;
        ~CJoin()
        {
            while (!bDone) {
                CScopedHandle hKick(CreateFileW(strName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                OPEN_EXISTING, 0, nullptr));
                hKick.Close();
                Sleep(10);
            }
            thread.join();
        }
    } join{server, bServerDone, strName};

    // Waits until an instance is free to connect to, so the open below does not race the server's
    // ConnectPipe.
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), g_real.WaitForPipe(strName.c_str(), 5000));
    CScopedHandle hClient;
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), g_real.OpenPipeClient(strName.c_str(), hClient));
    char answer[64] = {};
    DWORD cbAnswer = 0;
    // The transaction writes the 9 bytes of "tray:show" and reads the reply in a single call.
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), g_real.TransactPipe(hClient.Get(), "tray:show", 9, answer,
                                                                      sizeof(answer), cbAnswer));
    EXPECT_EQ("wohs:yart", std::string(answer, cbAnswer));
    // Closing the client lets the server's second ConnectPipe accept the next open.
    hClient.Close();

    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), g_real.WaitForPipe(strName.c_str(), 5000));
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), g_real.OpenPipeClient(strName.c_str(), hClient));
    const std::string longer = "a request longer than one read";
    DWORD cbWritten = 0;
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              g_real.WritePipe(hClient.Get(), longer.data(), static_cast<DWORD>(longer.size()), cbWritten));
    EXPECT_EQ(longer.size(), cbWritten);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), g_real.ReadPipe(hClient.Get(), answer, sizeof(answer), cbAnswer));
    EXPECT_EQ(std::string(longer.rbegin(), longer.rend()), std::string(answer, cbAnswer));
    // requests is written by the server thread without a lock; waiting until the atomic flag is
    // set ensures its pushes are visible before the comparison.
    while (!bServerDone)
        Sleep(10);
    EXPECT_EQ((std::vector<std::string>{"tray:show", longer}), requests);

    // A name no server created must fail with ERROR_FILE_NOT_FOUND and leave the handle empty.
    const std::wstring strMissing = strName + L"_missing";
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), g_real.OpenPipeClient(strMissing.c_str(), hClient));
    EXPECT_FALSE(hClient.IsHandle());
}

// User account control is off only when the machine's policy value is the number 0. The test
// writes the value in the machine's own view and puts back what was there.
TEST(SystemCalls, UacIsOffOnlyForEnableLuaZero)
{
    const wchar_t kKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
    // The same view flag is used when the key is created and when it is deleted, so both act on
    // the key the seam reads.
    const REGSAM samView = Wow64RegistryView();
    HKEY hRaw = nullptr;
    DWORD dwDisposition = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_READ | KEY_WRITE | samView,
                                             nullptr, &hRaw, &dwDisposition));
    CRegistryKey key;
    key.Attach(hRaw);
    DWORD dwType = 0;
    BYTE original[64];
    DWORD cbOriginal = sizeof(original);
    // The original type and up to 64 bytes of data are kept to be written back after the cases.
    const bool bHadValue =
        RegQueryValueExW(hRaw, L"EnableLUA", nullptr, &dwType, original, &cbOriginal) == ERROR_SUCCESS;

    struct Case
    {
        const char* pszName;
        DWORD dwType;  // REG_NONE: no value
        std::wstring strData;
        DWORD dwData;
        bool bEnabled;
    };
    // Only a REG_DWORD of 0 turns UAC off; a missing value, the number 1 and the text "0" all
    // count as on.
    const Case cases[] = {
        {"no value", REG_NONE, L"", 0, true},
        {"0", REG_DWORD, L"", 0, false},
        {"1", REG_DWORD, L"", 1, true},
        {"text 0 is no number", REG_SZ, L"0", 0, true},
    };
    for (const Case& c : cases) {
        // Each case starts from no value, so a case never sees the value left by the one before
        // it.
        RegDeleteValueW(hRaw, L"EnableLUA");
        if (c.dwType == REG_DWORD)
            RegSetValueExW(hRaw, L"EnableLUA", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&c.dwData), sizeof(DWORD));
        else if (c.dwType == REG_SZ)
            RegSetValueExW(hRaw, L"EnableLUA", 0, REG_SZ, reinterpret_cast<const BYTE*>(c.strData.c_str()),
                           static_cast<DWORD>((c.strData.size() + 1) * sizeof(wchar_t)));
        EXPECT_EQ(c.bEnabled, g_real.IsUacEnabled()) << c.pszName;
    }

    RegDeleteValueW(hRaw, L"EnableLUA");
    if (bHadValue)
        RegSetValueExW(hRaw, L"EnableLUA", 0, dwType, original, cbOriginal);
    key.Close();
    // The key is removed only when this test created it; a key the machine already had stays.
    if (dwDisposition == REG_CREATED_NEW_KEY)
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kKey, samView, 0);
}

// The double's simulated processes behave as processes towards the seam, and a real process
// still answers for itself while the double is in place.
TEST(FakeSystemCalls, ScriptedStartsAndRealOnesSideBySide)
{
    // While the double exists, the seam that ZIRA::SystemCalls() returns answers with its scripts,
    // and starts it has no script for are carried out for real.
    ziratest::CFakeSystemCalls fake;
    ZIRA::ISystemCalls& calls = ZIRA::SystemCalls();
    // The script is used one entry per start, in order, by ShellExecuteProcess and StartProcess
    // alike: first a refusal with ERROR_CANCELLED, then a process that has ended with 0x80070BC2,
    // then one that keeps running.
    fake.ScriptStartFailure(ERROR_CANCELLED);
    fake.ScriptStart(0x80070BC2);
    fake.ScriptStart(0, true);

    CScopedHandle hProcess;
    EXPECT_EQ(static_cast<DWORD>(ERROR_CANCELLED),
              calls.ShellExecuteProcess(L"runas", L"C:\\setup.exe", L"/ADMIN", nullptr, SW_SHOWNORMAL,
                                        SEE_MASK_NOCLOSEPROCESS, hProcess));
    EXPECT_FALSE(hProcess.IsHandle());
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              calls.ShellExecuteProcess(L"runas", L"C:\\setup.exe", L"/ADMIN", nullptr, SW_SHOWNORMAL,
                                        SEE_MASK_NOCLOSEPROCESS, hProcess));
    // INFINITE is safe here because the scripted process has already ended.
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), calls.WaitForObject(hProcess.Get(), INFINITE));
    DWORD dwExitCode = 0;
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), calls.GetProcessExitCode(hProcess.Get(), dwExitCode));
    EXPECT_EQ(0x80070BC2u, dwExitCode);

    CScopedHandle hRunning;
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              calls.StartProcess(L"C:\\temp\\copy.exe /DELETEMODE", 0, nullptr, hRunning, nullptr));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), calls.WaitForObject(hRunning.Get(), 0));
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), calls.GetProcessExitCode(hRunning.Get(), dwExitCode));
    EXPECT_EQ(static_cast<DWORD>(STILL_ACTIVE), dwExitCode);
    // Ends the simulated process started second, the one still running, giving it exit code 7;
    // until then it reports STILL_ACTIVE and a zero-timeout wait times out.
    fake.EndProcess(1, 7);
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), calls.WaitForObject(hRunning.Get(), 0));
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), calls.GetProcessExitCode(hRunning.Get(), dwExitCode));
    EXPECT_EQ(7u, dwExitCode);

    // The script is used up: the next start is real.
    CScopedHandle hReal;
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), calls.StartProcess(ExitWith(0x00047C02).c_str(), 0, nullptr, hReal,
                                                                     nullptr));
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), calls.WaitForObject(hReal.Get(), 30000));
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), calls.GetProcessExitCode(hReal.Get(), dwExitCode));
    EXPECT_EQ(0x00047C02u, dwExitCode);

    // All four starts are recorded, the refused one included. For a shell start the recorded
    // command line holds only the parameters. The refused and the real start count as no simulated
    // process, hence 2.
    ASSERT_EQ(4u, fake.m_vecLaunches.size());
    EXPECT_EQ(L"runas", fake.m_vecLaunches[0].strVerb);
    EXPECT_EQ(L"/ADMIN", fake.m_vecLaunches[0].strCommandLine);
    EXPECT_EQ(L"C:\\temp\\copy.exe /DELETEMODE", fake.m_vecLaunches[2].strCommandLine);
    EXPECT_EQ(2u, fake.SimulatedProcesses());
}

// The double lets pipes through to the system, records each server's DACL and refuses the
// openings a test names.
TEST(FakeSystemCalls, PipesAreRealButRecordedAndCanBeRefused)
{
    ziratest::CFakeSystemCalls fake;
    ZIRA::ISystemCalls& calls = ZIRA::SystemCalls();
    const std::wstring strName = L"\\\\.\\pipe\\zira_fakepipe_" + std::to_wstring(GetCurrentProcessId());
    PSECURITY_DESCRIPTOR pDescriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;GA;;;SY)", SDDL_REVISION_1,
                                                                     &pDescriptor, nullptr));
    SECURITY_ATTRIBUTES security = {sizeof(security), pDescriptor, FALSE};
    CScopedHandle hServer;
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              calls.CreatePipeServer(strName.c_str(), 0, 1, 512, 1000, &security, hServer));
    LocalFree(pDescriptor);
    // The double records each server it creates, with the DACL written as SDDL text.
    ASSERT_EQ(1u, fake.m_vecPipeServers.size());
    EXPECT_NE(std::wstring::npos, fake.m_vecPipeServers[0].strDacl.find(L"(A;;GA;;;SY)"))
        << fake.m_vecPipeServers[0].strDacl.c_str();

    CScopedHandle hClient;
    // Refusals are keyed by the lower-cased pipe name.
    fake.m_mapPipeOpenErrors[ziratest::Lower(strName)] = ERROR_ACCESS_DENIED;
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), calls.OpenPipeClient(strName.c_str(), hClient));
    EXPECT_FALSE(hClient.IsHandle());
    fake.m_mapPipeOpenErrors.clear();
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), calls.OpenPipeClient(strName.c_str(), hClient));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), calls.ConnectPipe(hServer.Get(), nullptr));
    // Both openings are recorded, the refused one included.
    EXPECT_EQ(2u, fake.m_vecPipeOpens.size());
}
