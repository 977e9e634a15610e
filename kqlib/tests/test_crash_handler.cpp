// The crash handler's options, hook slots, dump naming, dump service rules and real minidumps.
#include <gtest/gtest.h>

#include <windows.h>

#include <new>
#include <string>
#include <vector>

#include "kqCrashHandler.h"
#include "kqDumpServiceControl.h"
#include "kqSystemLibrary.h"
#include "kqTestFiles.h"
#include "kqTestProcess.h"

namespace {

// FileSignature's first four bytes are compared with this value to tell that a file written by the
// handler is a real minidump and not just any file.
const DWORD kMiniDumpSignature = 0x504D444D;  // "MDMP"



// Returns only the bare names of plain files matching the pattern, not subfolders, so an empty
// result means the folder holds no file at all.
std::vector<std::wstring> FilesIn(const std::wstring& strFolder, const wchar_t* pszPattern)
{
    std::vector<std::wstring> vecFiles;
    WIN32_FIND_DATAW data;
    HANDLE hFind = FindFirstFileW((strFolder + L"\\" + pszPattern).c_str(), &data);
    if (hFind != INVALID_HANDLE_VALUE) {
        do {
            if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                vecFiles.push_back(data.cFileName);
        } while (FindNextFileW(hFind, &data));
        FindClose(hFind);
    }
    return vecFiles;
}

// Returns 0 when the file cannot be opened; a file shorter than four bytes also leaves the zero
// the value started with.
DWORD FileSignature(const std::wstring& strPath)
{
    DWORD dwSignature = 0;
    HANDLE hFile = CreateFileW(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return 0;
    DWORD cbRead = 0;
    ReadFile(hFile, &dwSignature, sizeof(dwSignature), &cbRead, nullptr);
    CloseHandle(hFile);
    return dwSignature;
}

// The running program's file name without folder and extension, the base the handler uses for dump
// names when no other name is given.
std::wstring OwnName()
{
    wchar_t szPath[MAX_PATH];
    GetModuleFileNameW(nullptr, szPath, ARRAYSIZE(szPath));
    std::wstring strPath = szPath;
    std::wstring strName = strPath.substr(strPath.find_last_of(L'\\') + 1);
    return strName.substr(0, strName.rfind(L'.'));
}

// The default options hook the process through ThrowOnNew (see DefaultsHookBecauseOfThrowOnNew),
// so clearing it gives options that install nothing unless a test turns another flag on.
CDebugOptions QuietOptions()
{
    CDebugOptions options;
    options.m_dwThrowOnNew = 0;
    return options;
}

// A handler whose crash paths stay inside the test: no dump service, no termination, a fixed
// clock and a recorded callback.
class CTestCrashHandler : public CCrashHandler
{
public:
    bool m_bServiceDone = false;
    int m_nServiceRequests = 0;
    int m_nTerminations = 0;
    std::vector<DWORD> m_endCodes;  // the codes the process would have ended with
    DWORD m_dwCallbackEnabled = 0;
    std::wstring m_strCallbackPath;
    // The fields follow SYSTEMTIME order, so 0 is the day of week and does not appear in names; 3
    // becomes the month "03" and 12 the milliseconds "012".
    SYSTEMTIME m_time = {2024, 3, 0, 7, 9, 5, 4, 12};

protected:
    // Counts each request; returning m_bServiceDone lets a test say whether the service wrote the
    // dump, and false makes the handler write its own.
    bool RequestServiceDump(DWORD, DWORD, EXCEPTION_POINTERS*) override
    {
        ++m_nServiceRequests;
        return m_bServiceDone;
    }
    void TerminateSelf() override { ++m_nTerminations; }
    void EndWithExceptionCode(DWORD dwExceptionCode) override { m_endCodes.push_back(dwExceptionCode); }
    void GetCrashTime(SYSTEMTIME& time) override { time = m_time; }
    bool ReadCallbackSettings(DWORD& dwEnabled, std::wstring& strPath) override
    {
        dwEnabled = m_dwCallbackEnabled;
        strPath = m_strCallbackPath;
        return true;
    }
};

// Each test gets a fresh temporary folder, so file counts in it start at zero.
class CrashHandler : public ::testing::Test
{
protected:
    kqtest::CTempDir m_temp;
    const std::wstring m_strFolder = m_temp.Path();
};

}  // namespace

TEST(CrashHandlerNaming, DumpFileNameParts)
{
    const SYSTEMTIME time = {2024, 3, 0, 7, 9, 5, 4, 12};
    struct Case
    {
        const wchar_t* pszVersion;
        bool bVersion;
        bool bDateTime;
        const wchar_t* pszExpected;
    };
    const Case cases[] = {
        {L"6.0.0.94", true, true, L"D:\\dumps\\Bootling-6.0.0.94-2024-03-07-09-05-04-012-4660.dmp"},
        {L"6.0.0.94", true, false, L"D:\\dumps\\Bootling-6.0.0.94-4660.dmp"},
        {L"6.0.0.94", false, true, L"D:\\dumps\\Bootling-2024-03-07-09-05-04-012-4660.dmp"},
        {L"", true, false, L"D:\\dumps\\Bootling-4660.dmp"},
        {L"6.0.0.94", false, false, L"D:\\dumps\\Bootling.dmp"},
    };
    for (const Case& c : cases) {
        // The process id 0x1234 appears in decimal as 4660; an empty version is left out even when
        // asked for, and with both parts off the name passes through unchanged.
        EXPECT_EQ(c.pszExpected, CCrashHandler::BuildDumpFileName(L"D:\\dumps\\Bootling.dmp", c.pszVersion,
                                                                  c.bVersion, c.bDateTime, time, 0x1234));
    }
    // A dot in a folder name is no extension.
    EXPECT_EQ(L"C:\\a.b\\dump-4660", CCrashHandler::BuildDumpFileName(L"C:\\a.b\\dump", L"", true, false, time, 0x1234));
}

TEST(CrashHandlerNaming, CallbackCommandLine)
{
    // Without exception pointers only pid, tid and crash type are written.
    EXPECT_EQ(L"/pid 12 /tid 34 /crashtype 2", CCrashHandler::BuildCallbackCommandLine(12, 34, 2, nullptr));
    EXCEPTION_RECORD record = {};
    record.ExceptionCode = 0xC0000005;
    record.ExceptionAddress = reinterpret_cast<PVOID>(uintptr_t(0x401000));
    EXCEPTION_POINTERS pointers = {&record, nullptr};
    // Numbers are written in decimal: code 0xC0000005 becomes 3221225477, address 0x401000 becomes
    // 4198400, and the pointer is the address of the EXCEPTION_POINTERS itself.
    EXPECT_EQ(L"/pid 12 /tid 34 /crashtype 3 /exceptioncode 3221225477 /crashaddress 4198400 /exceptionpointer " +
                  std::to_wstring(reinterpret_cast<uintptr_t>(&pointers)),
              CCrashHandler::BuildCallbackCommandLine(12, 34, 3, &pointers));
}

TEST_F(CrashHandler, DefaultsHookBecauseOfThrowOnNew)
{
    CTestCrashHandler handler;
    CDebugOptions options;
    ASSERT_TRUE(handler.SetOptions(options));
    EXPECT_TRUE(handler.IsInstalled());
    EXPECT_NE(nullptr, handler.GetDbgHelpModule());
    // Without a crash directory the dump lies beside the program.
    wchar_t szPath[MAX_PATH];
    GetModuleFileNameW(nullptr, szPath, ARRAYSIZE(szPath));
    std::wstring strExpected = szPath;
    strExpected = strExpected.substr(0, strExpected.rfind(L'.')) + L".dmp";
    EXPECT_EQ(strExpected, handler.GetDumpPath());
    // Uninstalling also frees the DbgHelp module that SetOptions loaded.
    handler.Uninstall();
    EXPECT_FALSE(handler.IsInstalled());
    EXPECT_EQ(nullptr, handler.GetDbgHelpModule());
}

TEST_F(CrashHandler, OnlyAFlagOfOneHooks)
{
    CTestCrashHandler handler;
    CDebugOptions options = QuietOptions();
    ASSERT_TRUE(handler.SetOptions(options));
    EXPECT_FALSE(handler.IsInstalled());
    // A flag counts only when it is exactly 1; 2 installs nothing.
    options.m_dwDumpOnException = 2;
    ASSERT_TRUE(handler.SetOptions(options));
    EXPECT_FALSE(handler.IsInstalled());
    options.m_dwTerminateOnInvalidParameter = 1;
    ASSERT_TRUE(handler.SetOptions(options));
    EXPECT_TRUE(handler.IsInstalled());
}

TEST_F(CrashHandler, HookSlotsBelongToOneHandlerAtATime)
{
    void (*pfnBefore)() = std::get_new_handler();
    // Setting a null filter returns the current one, which is put straight back; this reads the
    // slot without changing it.
    LPTOP_LEVEL_EXCEPTION_FILTER pfnFilterBefore = SetUnhandledExceptionFilter(nullptr);
    SetUnhandledExceptionFilter(pfnFilterBefore);
    {
        CTestCrashHandler first;
        CTestCrashHandler second;
        ASSERT_TRUE(first.Install());
        void (*pfnHook)() = std::get_new_handler();
        EXPECT_NE(pfnBefore, pfnHook);
        // While the first handler holds the hooks, a second install fails rather than chaining or
        // replacing them.
        EXPECT_FALSE(second.Install());
        EXPECT_FALSE(second.IsInstalled());
        // The failed install left the first handler's hooks in place.
        EXPECT_EQ(pfnHook, std::get_new_handler());
        first.Uninstall();
        EXPECT_EQ(pfnBefore, std::get_new_handler());
        // second is still installed when the scope ends, so the check below depends on its
        // destructor restoring the hooks.
        ASSERT_TRUE(second.Install());
    }
    EXPECT_EQ(pfnBefore, std::get_new_handler());
    LPTOP_LEVEL_EXCEPTION_FILTER pfnFilterAfter = SetUnhandledExceptionFilter(nullptr);
    SetUnhandledExceptionFilter(pfnFilterAfter);
    EXPECT_EQ(pfnFilterBefore, pfnFilterAfter);
}

TEST_F(CrashHandler, CrashDirectoryGivesDumpPathAndItsOwnDbgHelp)
{
    CTestCrashHandler handler;
    CDebugOptions options;
    // The doubled trailing separator is reduced to one in the dump path.
    options.m_strDumpDirectory = m_strFolder + L"\\\\";
    ASSERT_TRUE(handler.SetOptions(options));
    EXPECT_EQ(m_strFolder + L"\\" + OwnName() + L".dmp", handler.GetDumpPath());
    wchar_t szModule[MAX_PATH];
    GetModuleFileNameW(handler.GetDbgHelpModule(), szModule, ARRAYSIZE(szModule));
    // With no DbgHelp in the crash directory, the one in use comes from elsewhere.
    EXPECT_EQ(nullptr, wcsstr(szModule, m_strFolder.c_str()));

    // A DbgHelp found only as Directory\x86\DbgHelp.dll is loaded from there.
    wchar_t szSystem[MAX_PATH];
    GetSystemDirectoryW(szSystem, ARRAYSIZE(szSystem));
    ASSERT_TRUE(CreateDirectoryW((m_strFolder + L"\\x86").c_str(), nullptr));
    const std::wstring strCopy = m_strFolder + L"\\x86\\DbgHelp.dll";
    ASSERT_TRUE(CopyFileW((std::wstring(szSystem) + L"\\dbghelp.dll").c_str(), strCopy.c_str(), FALSE));
    // SetOptions looks for DbgHelp again on every call, which is how the copy made above is picked
    // up.
    ASSERT_TRUE(handler.SetOptions(options));
    ASSERT_NE(nullptr, handler.GetDbgHelpModule());
    GetModuleFileNameW(handler.GetDbgHelpModule(), szModule, ARRAYSIZE(szModule));
    // The comparison ignores case because the copy is named "DbgHelp.dll" and the system's
    // "dbghelp.dll".
    EXPECT_EQ(0, _wcsicmp(strCopy.c_str(), szModule)) << szModule;
    handler.Uninstall();
}

TEST_F(CrashHandler, WriteDumpWritesARealMinidump)
{
    CCrashHandler handler;
    const std::wstring strPath = m_strFolder + L"\\direct.dmp";
    // WriteDump works on a handler that was never installed; the null pointers give a dump of the
    // calling thread with no exception.
    ASSERT_TRUE(handler.WriteDump(strPath.c_str(), 0 /* MiniDumpNormal */, nullptr));
    EXPECT_EQ(kMiniDumpSignature, FileSignature(strPath));
    // A missing folder fails the write; WriteDump does not create it.
    EXPECT_FALSE(handler.WriteDump((m_strFolder + L"\\no-such-folder\\x.dmp").c_str(), 0, nullptr));
}

TEST_F(CrashHandler, ExceptionHookDumpsNamesTheFileAndLeavesTheProcessAlone)
{
    CTestCrashHandler handler;
    CDebugOptions options;
    options.m_strDumpDirectory = m_strFolder;
    options.m_dwDumpOnException = 1;
    options.m_dwTerminateOnException = 1;
    options.m_dwDumpType = 0;
    ASSERT_TRUE(handler.SetOptions(options));

    // The filter installed by SetOptions is fetched so the test can call it directly with a
    // made-up access violation instead of raising one.
    LPTOP_LEVEL_EXCEPTION_FILTER pfnHook = SetUnhandledExceptionFilter(nullptr);
    SetUnhandledExceptionFilter(pfnHook);
    ASSERT_NE(nullptr, pfnHook);
    CONTEXT context = {};
    RtlCaptureContext(&context);
    EXCEPTION_RECORD record = {};
    record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
    EXCEPTION_POINTERS pointers = {&record, &context};
    // The filter returns EXCEPTION_CONTINUE_SEARCH, leaving the exception to whatever handling
    // comes next.
    EXPECT_EQ(EXCEPTION_CONTINUE_SEARCH, pfnHook(&pointers));

    // The service is asked first; since m_bServiceDone is false the handler falls back to its own
    // dump, and TerminateOnException adds one termination.
    EXPECT_EQ(1, handler.m_nServiceRequests);
    EXPECT_EQ(1, handler.m_nTerminations);
    // The version part is there only when GetVersion is not empty, followed by the fixed clock's
    // time and this process's id.
    const std::wstring strName = OwnName() + L"-" + (handler.GetVersion().empty() ? L"" : handler.GetVersion() + L"-") +
                                 L"2024-03-07-09-05-04-012-" + std::to_wstring(GetCurrentProcessId()) + L".dmp";
    EXPECT_EQ(std::vector<std::wstring>{strName}, FilesIn(m_strFolder, L"*.dmp"));
    EXPECT_EQ(kMiniDumpSignature, FileSignature(m_strFolder + L"\\" + strName));
}

// An unhandled exception never goes on to the system's crash handling, which may ask the user
// and wait: the process ends with the exception's code, whatever the options say. (With
// termination asked for, 0xFFFFFFFF comes first; the test double lets both calls through.)
TEST_F(CrashHandler, UnhandledExceptionEndsTheProcessWithItsCode)
{
    struct Case
    {
        const char* pszName;
        DWORD dwDump;
        DWORD dwTerminate;
        DWORD dwCode;
        int nTerminations;
    };
    const Case cases[] = {
        {"dump, no termination", 1, 0, EXCEPTION_ACCESS_VIOLATION, 0},
        {"dump and termination", 1, 1, EXCEPTION_ACCESS_VIOLATION, 1},
        {"no dump", 0, 0, EXCEPTION_INT_DIVIDE_BY_ZERO, 0},
    };
    for (const Case& c : cases) {
        CTestCrashHandler handler;
        CDebugOptions options;
        options.m_strDumpDirectory = m_strFolder;
        options.m_dwDumpOnException = c.dwDump;
        options.m_dwTerminateOnException = c.dwTerminate;
        options.m_dwDumpType = 0;
        ASSERT_TRUE(handler.SetOptions(options)) << c.pszName;
        LPTOP_LEVEL_EXCEPTION_FILTER pfnHook = SetUnhandledExceptionFilter(nullptr);
        SetUnhandledExceptionFilter(pfnHook);
        ASSERT_NE(nullptr, pfnHook) << c.pszName;
        CONTEXT context = {};
        RtlCaptureContext(&context);
        EXCEPTION_RECORD record = {};
        record.ExceptionCode = c.dwCode;
        EXCEPTION_POINTERS pointers = {&record, &context};
        // The filter's return value is not checked here; only the termination count and end code
        // matter.
        pfnHook(&pointers);
        EXPECT_EQ(c.nTerminations, handler.m_nTerminations) << c.pszName;
        EXPECT_EQ(std::vector<DWORD>{c.dwCode}, handler.m_endCodes) << c.pszName;
        handler.Uninstall();
        // Dumps are deleted after each case so one case's file does not remain for the next.
        for (const std::wstring& strName : FilesIn(m_strFolder, L"*.dmp"))
            DeleteFileW((m_strFolder + L"\\" + strName).c_str());
    }
}

TEST_F(CrashHandler, KindsWithoutDumpDoNothingAtAll)
{
    CTestCrashHandler handler;
    CDebugOptions options;
    options.m_strDumpDirectory = m_strFolder;
    options.m_dwTerminateOnException = 1;  // but no DumpOnException
    ASSERT_TRUE(handler.SetOptions(options));
    // TerminateOnException alone asks nothing: with no dump for this kind, HandleCrash still
    // returns true but does not end the process or write a file.
    EXPECT_TRUE(handler.HandleCrash(eCrashKind_Exception, nullptr));
    EXPECT_EQ(0, handler.m_nServiceRequests);
    EXPECT_EQ(0, handler.m_nTerminations);
    EXPECT_TRUE(FilesIn(m_strFolder, L"*").empty());
}

TEST_F(CrashHandler, ServiceDumpSkipsTheInProcessDump)
{
    CTestCrashHandler handler;
    handler.m_bServiceDone = true;
    CDebugOptions options;
    options.m_strDumpDirectory = m_strFolder;
    ASSERT_TRUE(handler.SetOptions(options));
    // A dump request is served with default options; since the service reports the dump done, no
    // file appears in the crash folder.
    EXPECT_TRUE(handler.HandleCrash(eCrashKind_DumpRequest, nullptr));
    EXPECT_EQ(1, handler.m_nServiceRequests);
    EXPECT_TRUE(FilesIn(m_strFolder, L"*").empty());
    EXPECT_EQ(0, handler.m_nTerminations);  // a dump request never ends the process
}

TEST_F(CrashHandler, NewHookDumpsAndThrows)
{
    CTestCrashHandler handler;
    handler.m_bServiceDone = true;
    CDebugOptions options;
    options.m_dwDumpOnNew = 1;
    ASSERT_TRUE(handler.SetOptions(options));
    void (*pfnHook)() = std::get_new_handler();
    ASSERT_NE(nullptr, pfnHook);
    // Calling the installed new handler requests a dump and then throws bad_alloc instead of
    // returning, so the failing allocation is not retried.
    EXPECT_THROW(pfnHook(), std::bad_alloc);
    EXPECT_EQ(1, handler.m_nServiceRequests);
    EXPECT_EQ(0, handler.m_nTerminations);  // TerminateOnNew is 0 in the default options
    // The allocator's own path: new fails with the standard exception, nothrow new with null.
    volatile size_t cbHuge = static_cast<size_t>(-1) / 4;
    EXPECT_THROW(delete[] new char[cbHuge], std::bad_alloc);
    // The failing new went through the same hook and requested a second dump.
    EXPECT_EQ(2, handler.m_nServiceRequests);
    char* pHuge = new (std::nothrow) char[cbHuge];
    // Nothrow new still gets null, so the hook's throw is turned into a null result there;
    // delete[] of null does nothing.
    EXPECT_EQ(nullptr, pHuge);
    delete[] pHuge;
}

TEST_F(CrashHandler, InvalidParameterHookOnlyWhenItDumps)
{
    CTestCrashHandler handler;
    CDebugOptions options = QuietOptions();
    options.m_dwTerminateOnNew = 1;
    // TerminateOnNew alone is enough to install.
    ASSERT_TRUE(handler.SetOptions(options));
    CTestCrashHandler other;
    CDebugOptions dumping = QuietOptions();
    dumping.m_dwDumpOnInvalidParameter = 1;
    // The first handler left the invalid-parameter slot free; the others are taken.
    EXPECT_FALSE(other.SetOptions(dumping));
    handler.Uninstall();
    other.m_bServiceDone = true;
    // Once the first handler is uninstalled the same options succeed.
    ASSERT_TRUE(other.SetOptions(dumping));
    // An older msvcrt.dll (Windows XP's, Wine's) has no invalid-parameter handler to replace.
    typedef void(__cdecl * PFN_HANDLER)(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int, uintptr_t);
    typedef PFN_HANDLER(__cdecl * PFN_SET)(PFN_HANDLER);
    // _set_invalid_parameter_handler is looked up at run time in msvcrt.dll, so the test runs even
    // where that export is absent.
    auto pfnSet = reinterpret_cast<PFN_SET>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"msvcrt.dll"), "_set_invalid_parameter_handler")));
    if (pfnSet) {
        // Setting null returns the current handler, which is put straight back, as with the
        // exception filter above.
        PFN_HANDLER pfnHook = pfnSet(nullptr);
        pfnSet(pfnHook);
        ASSERT_NE(nullptr, pfnHook);
        // Calling the hook with null strings stands for an invalid parameter and requests exactly
        // one dump.
        pfnHook(nullptr, nullptr, nullptr, 0, 0);
        EXPECT_EQ(1, other.m_nServiceRequests);
    }
}

TEST_F(CrashHandler, CallbackProgramGetsTheCommandLine)
{
    CTestCrashHandler handler;
    handler.m_dwCallbackEnabled = 1;
    // The callback program writes its command line to the file named in KQ_CALLBACK_OUT, which is
    // set only while the hook runs.
    handler.m_strCallbackPath = kqtest::ExeFolder() + L"kqcrash_callback.exe";
    const std::wstring strOut = m_strFolder + L"\\callback.txt";
    SetEnvironmentVariableW(L"KQ_CALLBACK_OUT", strOut.c_str());
    CDebugOptions options;  // hooks through ThrowOnNew; the callback runs whether or not it dumps
    ASSERT_TRUE(handler.SetOptions(options));
    // The file is read right after this call returns, so the callback program has finished by
    // then.
    EXPECT_THROW(std::get_new_handler()(), std::bad_alloc);
    SetEnvironmentVariableW(L"KQ_CALLBACK_OUT", nullptr);

    HANDLE hFile = CreateFileW(strOut.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, hFile);
    wchar_t szText[512] = {};
    DWORD cbRead = 0;
    // One wchar_t is held back so the zeroed buffer always ends in a terminator.
    ReadFile(hFile, szText, sizeof(szText) - sizeof(wchar_t), &cbRead, nullptr);
    CloseHandle(hFile);
    // The new hook reports crash type 2 and the pid and tid of this thread; no exception pointers
    // follow.
    EXPECT_EQ(L"/pid " + std::to_wstring(GetCurrentProcessId()) + L" /tid " + std::to_wstring(GetCurrentThreadId()) +
                  L" /crashtype 2",
              std::wstring(szText));
    // Default options do not dump on new, so the service is never asked, though the callback still
    // ran.
    EXPECT_EQ(0, handler.m_nServiceRequests);
}

namespace {

// The service control manager and clock of the dump service, scripted.
class CFakeDumpService : public CDumpServiceControl
{
public:
    bool m_bOpens = true;
    DWORD m_dwInitialState = SERVICE_STOPPED;
    // Counted down by QueryStatus after the start; when it reaches zero the service reports
    // stopped with the exit codes below.
    int m_nRunningPolls = 2;  // polls that still find it running
    DWORD m_dwWaitHint = 30000;
    DWORD m_dwExitCode = 0;
    DWORD m_dwWin32ExitCode = NO_ERROR;
    bool m_bStarted = false;
    std::vector<std::wstring> m_vecArguments;
    std::vector<DWORD> m_vecSleeps;
    // A virtual tick count that advances only when Sleep is called, so waits take no real time.
    DWORD m_dwNow = 5000;

protected:
    bool Open() override { return m_bOpens; }
    void Close() override {}
    // Before Start the scripted initial state is reported; afterwards RUNNING for m_nRunningPolls
    // polls, then STOPPED with the exit codes.
    bool QueryStatus(SERVICE_STATUS& status) override
    {
        status = {};
        status.dwWaitHint = m_dwWaitHint;
        if (!m_bStarted) {
            status.dwCurrentState = m_dwInitialState;
        } else if (m_nRunningPolls-- > 0) {
            status.dwCurrentState = SERVICE_RUNNING;
        } else {
            status.dwCurrentState = SERVICE_STOPPED;
            status.dwWin32ExitCode = m_dwWin32ExitCode;
            status.dwServiceSpecificExitCode = m_dwExitCode;
        }
        return true;
    }
    bool Start(const std::vector<std::wstring>& vecArguments) override
    {
        m_bStarted = true;
        m_vecArguments = vecArguments;
        return true;
    }
    void Sleep(DWORD dwMs) override
    {
        m_vecSleeps.push_back(dwMs);
        m_dwNow += dwMs;
    }
    DWORD TickCount() override { return m_dwNow; }
};

}  // namespace

TEST(DumpServiceControl, StartsAStoppedServiceWithFourArgumentsAndWaits)
{
    CFakeDumpService service;
    int nPointers = 0;
    EXPECT_TRUE(service.RequestDump(1234, 5678, &nPointers));
    wchar_t szPointers[32];
    // The fourth argument is the pointers' address written with %p, and the third is the pointer
    // width in bits, 32 or 64.
    swprintf(szPointers, ARRAYSIZE(szPointers), L"%p", static_cast<void*>(&nPointers));
    EXPECT_EQ((std::vector<std::wstring>{L"1234", L"5678", std::to_wstring(sizeof(void*) * 8), szPointers}),
              service.m_vecArguments);
    // One second first, then a tenth of the 30 s wait hint per poll.
    EXPECT_EQ((std::vector<DWORD>{1000, 3000, 3000}), service.m_vecSleeps);
}

TEST(DumpServiceControl, WaitRules)
{
    // A tenth of the wait hint held between 1000 and 10000 ms: 9999 gives 1000, 25000 gives 2500,
    // and 200000 would give 20000 but is held at 10000.
    EXPECT_EQ(1000u, CDumpServiceControl::PollInterval(0));
    EXPECT_EQ(1000u, CDumpServiceControl::PollInterval(9999));
    EXPECT_EQ(2500u, CDumpServiceControl::PollInterval(25000));
    EXPECT_EQ(10000u, CDumpServiceControl::PollInterval(200000));

    CFakeDumpService running;
    running.m_dwInitialState = SERVICE_RUNNING;
    // A service that is already running is not started again, and the request fails.
    EXPECT_FALSE(running.RequestDump(1, 2, nullptr));
    EXPECT_FALSE(running.m_bStarted);

    CFakeDumpService missing;
    missing.m_bOpens = false;
    EXPECT_FALSE(missing.RequestDump(1, 2, nullptr));
    EXPECT_FALSE(missing.m_bStarted);

    CFakeDumpService failed;
    failed.m_dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    failed.m_dwExitCode = 3;
    // A service-specific error with code 3 fails the request.
    EXPECT_FALSE(failed.RequestDump(1, 2, nullptr));

    CFakeDumpService specificZero;
    specificZero.m_dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    // ERROR_SERVICE_SPECIFIC_ERROR with service code 0 still counts as success.
    EXPECT_TRUE(specificZero.RequestDump(1, 2, nullptr));

    // A service that never stops is given up on ten minutes after its start, on the virtual clock.
    CFakeDumpService hung;
    hung.m_nRunningPolls = 1000000;
    // A zero wait hint gives 1000 ms polls, so the ten minutes take 600 sleeps.
    hung.m_dwWaitHint = 0;
    hung.m_dwNow = 0xFFFFF000;  // the tick count wraps during the wait
    EXPECT_FALSE(hung.RequestDump(1, 2, nullptr));
    DWORD dwTotal = 0;
    for (DWORD dw : hung.m_vecSleeps)
        dwTotal += dw;
    // The total is exactly 600000 even though the tick count passes zero, so elapsed time survives
    // the wrap.
    EXPECT_EQ(600000u, dwTotal);
}
