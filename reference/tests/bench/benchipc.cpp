// The IPC benchmark's program (benchipc.sh runs it by hand; ctest does not). It times, from a
// second process, 100 commands sent to an OEM tray's IPC server of kqIPC.dll (the receiving
// sink answers at once, as the tray's does before it raises its event), and 100 round trips of a
// bare named pipe with the same message sizes (a 36-byte request, a 16-byte answer, one connection
// per message), and prints the median, fastest and slowest of each and their ratio.
//   benchipc [SENDS]                  runs both servers in child processes and measures
//   benchipc --serve-module CHANNEL   (child) the module's server on the channel
//   benchipc --serve-bare PIPE        (child) the bare pipe's server
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "kqIPCInterfaces.h"
#include "kqModuleLoader.h"
#include "kqObjectRoot.h"
#include "kqSmartPtr.h"

namespace {

// The running program's folder with its trailing backslash: C:\bench\benchipc.exe gives C:\bench\.
// A path with no backslash gives an empty string, since npos plus one wraps to zero.
std::wstring OwnFolder()
{
    wchar_t szPath[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, szPath, MAX_PATH);
    std::wstring strPath = szPath;
    return strPath.substr(0, strPath.find_last_of(L'\\') + 1);
}

// The receiving sink accepts every command at once, so a timed send measures the transport and the
// module's dispatch, not work in the sink.
class CAnsweringSink : public CObjectRoot, public IIPCCommandSink
{
public:
    HRESULT QueryInterface(const GUID& riid, void** ppObject) override
    {
        if (!ppObject)
            return KQERR_INVALIDARG;
        if (riid == IObjectBase::kIid || riid == IIPCCommandSink::kIid)
            return AnswerInterface(static_cast<IIPCCommandSink*>(this), ppObject);
        return RefuseInterface(ppObject);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    HRESULT OnCommand(const GUID&, DWORD, DWORD) override { return S_OK; }
};

// Loads reference\kqIPC.dll below the program's folder and creates the library object. It is true
// only when the load and the creation both succeed and an object came back.
bool LoadLibraryObject(CModuleLoader& module, CSmartPtr<IIPCLibrary>& spLibrary)
{
    return SUCCEEDED(module.Load((OwnFolder() + L"reference\\kqIPC.dll").c_str())) &&
           SUCCEEDED(module.CreateObject(CLSID_IPCLibrary, IIPCLibrary::kIid, spLibrary.ReceiveVoid())) && spLibrary;
}

// The module's child server registers only the Configure command, the one MeasureModule sends, and
// does so before Listen. It then sleeps forever, so the server and its listening stay alive until
// the parent's CServer terminates the process; the final return is never reached.
int ServeModule(const wchar_t* pszChannel)
{
    CModuleLoader module;
    CSmartPtr<IIPCLibrary> spLibrary;
    if (!LoadLibraryObject(module, spLibrary))
        return 1;
    CSmartPtr<IIPCServer> spServer;
    CSmartPtr<CAnsweringSink> spSink;
    spSink.Attach(new CAnsweringSink);
    if (FAILED(spLibrary->CreateServer(pszChannel, spServer.Receive())) ||
        FAILED(spServer->RegisterCommand(kIPCCommand_Configure, spSink.Get())) || FAILED(spServer->Listen()))
        return 1;
    Sleep(INFINITE);
    return 0;
}

// The bare child server: one pipe instance in message mode, served over and over, one client per
// connection as MeasureBare opens them.
int ServeBare(const wchar_t* pszPipe)
{
    HANDLE hPipe = CreateNamedPipeW(pszPipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                    1, 512, 512, 0, nullptr);
    if (hPipe == INVALID_HANDLE_VALUE)
        return 1;
    for (;;) {
        // ERROR_PIPE_CONNECTED means a client connected between the last disconnect and this call,
        // and that counts as a connection.
        if (!ConnectNamedPipe(hPipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED)
            return 1;
        // The buffer is one byte larger than the request, so only a message of exactly 36 bytes is
        // answered: a longer one fails the read or reads 37 bytes.
        BYTE request[37];
        DWORD cbRead = 0;
        if (ReadFile(hPipe, request, sizeof(request), &cbRead, nullptr) && cbRead == 36) {
            // The 16-byte answer is all zeros; MeasureBare checks only its length.
            BYTE answer[16] = {};
            DWORD cbWritten = 0;
            WriteFile(hPipe, answer, sizeof(answer), &cbWritten, nullptr);
        }
        // FlushFileBuffers waits until the client has read the answer; disconnecting first would
        // throw the unread answer away.
        FlushFileBuffers(hPipe);
        DisconnectNamedPipe(hPipe);
    }
}

// A child process serving; ended by the destructor.
struct CServer
{
    PROCESS_INFORMATION pi = {};
    // Starts this same program with the given arguments. The command line sits in a writable
    // string because CreateProcessW may change the buffer it is given.
    bool Start(const std::wstring& strArguments)
    {
        std::wstring strLine = L"\"" + OwnFolder() + L"benchipc.exe\" " + strArguments;
        STARTUPINFOW si = {};
        si.cb = sizeof(si);
        return CreateProcessW(nullptr, &strLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi) != FALSE;
    }
    // hProcess stays null when Start failed or never ran. Otherwise the child is terminated,
    // waited for up to five seconds and its handles closed.
    ~CServer()
    {
        if (pi.hProcess) {
            TerminateProcess(pi.hProcess, 0);
            WaitForSingleObject(pi.hProcess, 5000);
            CloseHandle(pi.hProcess);
            CloseHandle(pi.hThread);
        }
    }
};

// Tries up to 300 times, 20 ms apart, until the pipe exists. ERROR_SEM_TIMEOUT means an instance
// exists but stayed busy, which also shows the server created it.
bool WaitForPipe(const std::wstring& strPipe)
{
    for (int i = 0; i < 300; ++i) {
        if (WaitNamedPipeW(strPipe.c_str(), 0) || GetLastError() == ERROR_SEM_TIMEOUT)
            return true;
        Sleep(20);
    }
    return false;
}

// Milliseconds from the performance counter; the frequency is read once, on the first call. A
// frequency of 10,000,000 and a counter of 25,000,000 give 2500 ms.
double NowMs()
{
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

struct CStats
{
    double dMedian, dFastest, dSlowest;
    int nFailed;
};

// Takes the times by value and sorts them; with no times it gives zeros and keeps the failure
// count.
CStats Summarise(std::vector<double> times, int nFailed)
{
    std::sort(times.begin(), times.end());
    if (times.empty())
        return {0, 0, 0, nFailed};
    // The median is the element at size/2, which for an even count is the upper of the two middle
    // ones: of 100 times, the 51st smallest.
    return {times[times.size() / 2], times.front(), times.back(), nFailed};
}

// Times each SendCommand alone, because the module, library object and client are made once before
// the loop. Failed sends are timed and counted too.
CStats MeasureModule(int nSends, const std::wstring& strChannel)
{
    CModuleLoader module;
    CSmartPtr<IIPCLibrary> spLibrary;
    CSmartPtr<IIPCClient> spClient;
    if (!LoadLibraryObject(module, spLibrary) || FAILED(spLibrary->CreateClient(strChannel.c_str(), spClient.Receive())))
        return {0, 0, 0, nSends};
    std::vector<double> times;
    int nFailed = 0;
    for (int i = 0; i < nSends; ++i) {
        const double dStart = NowMs();
        const HRESULT hr = spClient->SendCommand(kIPCCommand_Configure, 0, 0);
        times.push_back(NowMs() - dStart);
        nFailed += FAILED(hr) ? 1 : 0;
    }
    return Summarise(times, nFailed);
}

// Each timed round trip covers opening the pipe, switching to message mode, one transaction and
// closing the handle, so connection set-up is part of every measurement.
CStats MeasureBare(int nSends, const std::wstring& strPipe)
{
    std::vector<double> times;
    int nFailed = 0;
    for (int i = 0; i < nSends; ++i) {
        const double dStart = NowMs();
        HANDLE hPipe = INVALID_HANDLE_VALUE;
        // The server has a single instance that stays busy until it disconnects the previous
        // client. A failed open therefore waits up to a second for a free instance and tries
        // again, at most 100 times.
        for (int nTry = 0; nTry < 100 && hPipe == INVALID_HANDLE_VALUE; ++nTry) {
            // SECURITY_IDENTIFICATION lets the server identify the client but not act as it, the
            // same limit the module's clients keep.
            hPipe = CreateFileW(strPipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
            if (hPipe == INVALID_HANDLE_VALUE)
                WaitNamedPipeW(strPipe.c_str(), 1000);
        }
        bool bOk = false;
        if (hPipe != INVALID_HANDLE_VALUE) {
            // TransactNamedPipe needs a handle in message read mode, and the client's handle opens
            // in byte mode.
            DWORD dwMode = PIPE_READMODE_MESSAGE;
            SetNamedPipeHandleState(hPipe, &dwMode, nullptr, nullptr);
            BYTE request[36] = {};
            // One byte more than the answer, so only an answer of exactly 16 bytes counts as
            // success.
            BYTE answer[17] = {};
            DWORD cbRead = 0;
            bOk = TransactNamedPipe(hPipe, request, sizeof(request), answer, sizeof(answer), &cbRead, nullptr) &&
                  cbRead == 16;
            CloseHandle(hPipe);
        }
        times.push_back(NowMs() - dStart);
        nFailed += bOk ? 0 : 1;
    }
    return Summarise(times, nFailed);
}

}  // namespace

// Two arguments with a serve switch make this process a child server; otherwise the optional first
// argument is the number of sends of each kind.
int wmain(int argc, wchar_t** argv)
{
    if (argc == 3 && wcscmp(argv[1], L"--serve-module") == 0)
        return ServeModule(argv[2]);
    if (argc == 3 && wcscmp(argv[1], L"--serve-bare") == 0)
        return ServeBare(argv[2]);
    // _wtoi gives 0 for text that is not a number, so such an argument, like a negative one, ends
    // the run with exit code 2.
    const int nSends = argc > 1 ? _wtoi(argv[1]) : 100;
    if (nSends <= 0)
        return 2;

    wchar_t szChannel[64];
    // A channel name in braced-GUID form whose last twelve hex digits are the process id, so runs
    // in parallel use different channels. Process 4660 gives
    // {0BE7C4A1-0000-4000-8000-000000001234}; its 38 characters fit the buffer and the module's
    // 64-character limit.
    swprintf(szChannel, 64, L"{0BE7C4A1-0000-4000-8000-%012lX}", static_cast<unsigned long>(GetCurrentProcessId()));
    const std::wstring strChannel = szChannel;
    // The pipe name WaitForPipe watches to see that the module's child server has created its
    // channel.
    const std::wstring strModulePipe = L"\\\\.\\pipe\\kqIPC-" + strChannel;
    const std::wstring strBarePipe = L"\\\\.\\pipe\\benchipc-bare-" + std::to_wstring(GetCurrentProcessId());

    CStats module = {};
    CStats bare = {};
    {
        // Each measurement runs in a block of its own, so CServer's destructor ends that child
        // before the next one starts and the two servers never run at once.
        CServer server;
        if (!server.Start(L"--serve-module " + strChannel) || !WaitForPipe(strModulePipe)) {
            fprintf(stderr, "benchipc: the module's server did not start\n");
            return 1;
        }
        module = MeasureModule(nSends, strChannel);
    }
    {
        CServer server;
        if (!server.Start(L"--serve-bare " + strBarePipe) || !WaitForPipe(strBarePipe)) {
            fprintf(stderr, "benchipc: the bare pipe's server did not start\n");
            return 1;
        }
        bare = MeasureBare(nSends, strBarePipe);
    }
    printf("sends: %d per kind, from a second process\n", nSends);
    printf("kqIPC command -> answer   median %.3f ms  fastest %.3f ms  slowest %.3f ms  failed %d\n", module.dMedian,
           module.dFastest, module.dSlowest, module.nFailed);
    printf("bare named pipe round trip median %.3f ms  fastest %.3f ms  slowest %.3f ms  failed %d\n", bare.dMedian,
           bare.dFastest, bare.dSlowest, bare.nFailed);
    // The ratio is printed as 0 when the bare median is 0.
    printf("ratio (kqIPC / bare, medians): %.2f\n", bare.dMedian > 0 ? module.dMedian / bare.dMedian : 0.0);
    // Only the module's numbers decide the exit code: 0 needs a median of at most 50 ms and no
    // failed send. The bare pipe's failures are only printed.
    printf("limit: median <= 50 ms: %s\n", module.dMedian <= 50.0 && module.nFailed == 0 ? "met" : "NOT met");
    return module.dMedian <= 50.0 && module.nFailed == 0 ? 0 : 1;
}
