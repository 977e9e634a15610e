/*
 * Implements the pipe transport. Free functions check channel names and fixed-size messages, build
 * the server's access list and send one request as a client, while CListener owns the server pipe
 * and its thread. Start creates the single pipe instance and a thread that holds a shared
 * reference to the listener. Serve then connects one client at a time, ServeOneClient reads and
 * checks one request, and Dispatch finds the command's sink under m_lock and calls it outside the
 * lock. Stop sets m_bStopping and empties the sinks under the lock, then wakes the blocked connect
 * and waits a bounded time for the thread.
 */
#include "kqIPCChannel.h"

#include <sddl.h>

#include <cwchar>
#include <new>
#include <vector>

#include "ZIRA_Result.h"
#include "ZIRA_SystemCalls.h"
#include "kqTrace.h"

namespace kqipc {

namespace {

constexpr wchar_t kPipePrefix[] = L"\\\\.\\pipe\\kqIPC-";
// Room for one byte more than a request, so that a longer message shows as one.
constexpr DWORD kReadBufferBytes = sizeof(CIPCRequest) + 1;
// Output buffer size of the server pipe; the input buffer size is passed as 0.
constexpr DWORD kPipeBufferBytes = 512;
// Stop waits at most this long for the listening thread.
constexpr DWORD kStopWaitMs = 5000;
// After ERROR_PIPE_BUSY, SendRequest waits and reopens up to 5 more times; any other error ends
// the loop at once.
constexpr int kBusyRetries = 5;

// Braced upper-case GUID text, 38 characters plus the terminator in 40. It is the map key, so
// Register and Dispatch must produce identical text for the same GUID.
std::wstring GuidText(const GUID& guid)
{
    wchar_t szText[40] = {};
    swprintf(szText, 40, L"{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned long>(guid.Data1),
             guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
             guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return szText;
}

// The process token's user as SDDL text.
std::wstring ProcessUserSidText()
{
    HANDLE hRaw = nullptr;
    if (!ZIRA::SystemCalls().OpenProcessToken(TOKEN_QUERY, &hRaw))
        return std::wstring();
    CScopedHandle hToken(hRaw);
    DWORD cbNeeded = 0;
    // This call only asks for the size; its failure is expected, so only cbNeeded is judged.
    GetTokenInformation(hToken.Get(), TokenUser, nullptr, 0, &cbNeeded);
    // Zero means the size query failed; the 4096-byte cap bounds the allocation.
    if (cbNeeded == 0 || cbNeeded > 4096)
        return std::wstring();
    std::vector<BYTE> buffer(cbNeeded);
    if (!GetTokenInformation(hToken.Get(), TokenUser, buffer.data(), cbNeeded, &cbNeeded))
        return std::wstring();
    LPWSTR pszSid = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &pszSid))
        return std::wstring();
    std::wstring strSid = pszSid;
    // ConvertSidToStringSidW allocates the text with LocalAlloc, so it is freed with LocalFree
    // once copied.
    LocalFree(pszSid);
    return strSid;
}

}  // namespace

bool IsValidChannel(const wchar_t* pszChannel)
{
    if (!pszChannel)
        return false;
    // The scan is bounded at 65 characters, so an overlong name stops there and fails the length
    // check.
    const size_t cch = wcsnlen(pszChannel, kMaxChannelChars + 1);
    if (cch == 0 || cch > kMaxChannelChars)
        return false;
    // Only ASCII letters, digits, braces and hyphens pass, so a GuidText string is a valid channel
    // and no backslash can enter the pipe name.
    for (size_t i = 0; i < cch; ++i) {
        const wchar_t ch = pszChannel[i];
        const bool bAllowed = (ch >= L'0' && ch <= L'9') || (ch >= L'A' && ch <= L'Z') || (ch >= L'a' && ch <= L'z') ||
                              ch == L'{' || ch == L'}' || ch == L'-';
        if (!bAllowed)
            return false;
    }
    return true;
}

bool PipeNameOf(const wchar_t* pszChannel, std::wstring& strPipe)
{
    if (!IsValidChannel(pszChannel))
        return false;
    return ZIRA::GuardAllocation([&] {
        strPipe = std::wstring(kPipePrefix) + pszChannel;
        return true;
    });
}

bool IsValidRequest(const void* pData, DWORD cbRead)
{
    // Exact length is required: 35 or 37 bytes are refused before any field is read.
    if (!pData || cbRead != sizeof(CIPCRequest))
        return false;
    CIPCRequest request;
    // The fields are read from an aligned local copy, not from the byte buffer.
    memcpy(&request, pData, sizeof(request));
    return request.dwMagic == kRequestMagic && request.dwVersion == kProtocolVersion &&
           request.cbSize == sizeof(CIPCRequest);
}

bool IsValidAnswer(const void* pData, DWORD cbRead)
{
    if (!pData || cbRead != sizeof(CIPCAnswer))
        return false;
    CIPCAnswer answer;
    memcpy(&answer, pData, sizeof(answer));
    return answer.dwMagic == kAnswerMagic && answer.dwVersion == kProtocolVersion && answer.cbSize == sizeof(CIPCAnswer);
}

std::wstring ServerSecurityText()
{
    // An empty SID gives empty text, which Start turns into E_FAIL, so no pipe is created without
    // the user's entry.
    std::wstring strUser = ProcessUserSidText();
    if (strUser.empty())
        return strUser;
    // Protected: nothing inherited. Network logons are denied before anything is allowed.
    return L"D:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + strUser + L")";
}

HRESULT SendRequest(const std::wstring& strPipe, const GUID& command, DWORD dwArg1, DWORD dwArg2, DWORD dwWaitMs)
{
    ZIRA::ISystemCalls& system = ZIRA::SystemCalls();
    CScopedHandle hPipe;
    DWORD dwError = system.OpenPipeClient(strPipe.c_str(), hPipe);
    for (int nTry = 0; dwError == ERROR_PIPE_BUSY && nTry < kBusyRetries; ++nTry) {
        system.WaitForPipe(strPipe.c_str(), dwWaitMs);
        dwError = system.OpenPipeClient(strPipe.c_str(), hPipe);
    }
    if (dwError != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(dwError);

    const CIPCRequest request = {kRequestMagic, kProtocolVersion, sizeof(CIPCRequest), command, dwArg1, dwArg2};
    // One spare byte lets an overlong answer read 17 bytes and fail IsValidAnswer.
    BYTE answerBytes[sizeof(CIPCAnswer) + 1] = {};
    DWORD cbRead = 0;
    dwError = system.TransactPipe(hPipe.Get(), &request, sizeof(request), answerBytes, sizeof(answerBytes), cbRead);
    ZIRA_RETURN_IF(dwError != ERROR_SUCCESS, HRESULT_FROM_WIN32(dwError),
                   L"kqipc::SendRequest(%d) : no answer on %s (%lu)", __LINE__, strPipe.c_str(), dwError);
    ZIRA_RETURN_IF(!IsValidAnswer(answerBytes, cbRead), HRESULT_FROM_WIN32(ERROR_INVALID_DATA),
                   L"kqipc::SendRequest(%d) : malformed answer on %s (%lu bytes)", __LINE__, strPipe.c_str(), cbRead);
    CIPCAnswer answer;
    memcpy(&answer, answerBytes, sizeof(answer));
    // This is the receiver's HRESULT as sent: E_NOTIMPL for an unknown command, E_ABORT while
    // stopping, otherwise the sink's result.
    return answer.hrResult;
}

HRESULT CListener::Register(const GUID& command, IIPCCommandSink* pSink)
{
    ZIRA_RETURN_IF(!pSink, E_POINTER, L"CIPCServer::RegisterCommand(%d) : no sink", __LINE__);
    return ZIRA::GuardAllocation([&] {
        CAutoLock lock(m_lock);
        // Registering the same command again replaces the earlier sink.
        m_sinks[GuidText(command)] = CSmartPtr<IIPCCommandSink>(pSink);
        return S_OK;
    });
}

HRESULT CListener::Start()
{
    // A second Start while the thread handle is held creates nothing.
    if (m_hThread.IsHandle())
        return S_FALSE;
    std::wstring strSecurity;
    ZIRA_RETURN_IF_FAILED(ZIRA::GuardAllocation([&] {
                              strSecurity = ServerSecurityText();
                              return strSecurity.empty() ? E_FAIL : S_OK;
                          }),
                          L"CIPCServer::Listen(%d) : the access list cannot be made (0x%08x)", __LINE__, hrFailed);
    PSECURITY_DESCRIPTOR pDescriptor = nullptr;
    ZIRA_RETURN_IF(!ConvertStringSecurityDescriptorToSecurityDescriptorW(strSecurity.c_str(), SDDL_REVISION_1,
                                                                         &pDescriptor, nullptr),
                   HRESULT_FROM_WIN32(GetLastError()), L"CIPCServer::Listen(%d) : the access list cannot be made (%lu)",
                   __LINE__, GetLastError());
    SECURITY_ATTRIBUTES security = {sizeof(security), pDescriptor, FALSE};
    // One instance only, and only if this is the first of its name: a process that made the
    // channel first does not get this server's clients.
    const DWORD dwError = ZIRA::SystemCalls().CreatePipeServer(m_strPipe.c_str(), FILE_FLAG_FIRST_PIPE_INSTANCE, 1,
                                                               kPipeBufferBytes, 0, &security, m_hPipe);
    // The descriptor is freed once the pipe exists, whether or not creation succeeded.
    LocalFree(pDescriptor);
    ZIRA_RETURN_IF(dwError != ERROR_SUCCESS, HRESULT_FROM_WIN32(dwError),
                   L"CIPCServer::Listen(%d) : the channel %s cannot be created (%lu)", __LINE__, m_strPipe.c_str(),
                   dwError);
    // Where the system does not refuse a second maker of the name, the count of instances tells.
    DWORD dwInstances = 0;
    // When the count cannot be read, the pipe is kept.
    if (ZIRA::SystemCalls().GetPipeInstanceCount(m_hPipe.Get(), dwInstances) == ERROR_SUCCESS && dwInstances > 1) {
        m_hPipe.Close();
        return ZIRA::TraceFailure(HRESULT_FROM_WIN32(ERROR_PIPE_BUSY),
                                  L"CIPCServer::Listen(%d) : the channel %s exists already (%lu instances)", __LINE__,
                                  m_strPipe.c_str(), dwInstances);
    }

    // The thread keeps this object and the module alive until it has ended.
    m_spSelfForThread = shared_from_this();
    // m_spSelfForThread is set before the thread starts because ThreadProc takes it over;
    // shared_from_this needs the listener to be owned by a std::shared_ptr.
    m_hThread.Attach(CreateThread(nullptr, 0, &CListener::ThreadProc, this, 0, nullptr));
    if (!m_hThread.IsHandle()) {
        const DWORD dwThreadError = GetLastError();
        // On failure the self-reference and the pipe are dropped, so a later Start begins afresh.
        m_spSelfForThread.reset();
        m_hPipe.Close();
        return ZIRA::TraceFailure(HRESULT_FROM_WIN32(dwThreadError), L"CIPCServer::Listen(%d) : no thread (%lu)",
                                  __LINE__, dwThreadError);
    }
    return S_OK;
}

void CListener::Stop()
{
    // The sinks move into this local map, so they are released after the lock is left, on return.
    std::map<std::wstring, CSmartPtr<IIPCCommandSink>> sinks;
    {
        CAutoLock lock(m_lock);
        // A second Stop returns at once.
        if (m_bStopping)
            return;
        m_bStopping = true;
        sinks.swap(m_sinks);
    }
    if (!m_hThread.IsHandle())
        return;
    // Wakes the thread from its wait for a client; it sees the stop and ends.
    CScopedHandle hWake;
    // The handle only makes ConnectPipe return; it closes when hWake leaves scope.
    ZIRA::SystemCalls().OpenPipeClient(m_strPipe.c_str(), hWake);
    // When Stop runs on the listening thread itself (from a sink), waiting for that thread would
    // deadlock, so the wait is skipped.
    if (GetThreadId(m_hThread.Get()) != GetCurrentThreadId())
        ZIRA::SystemCalls().WaitForObject(m_hThread.Get(), kStopWaitMs);
}

bool CListener::IsStopping()
{
    CAutoLock lock(m_lock);
    return m_bStopping;
}

DWORD WINAPI CListener::ThreadProc(LPVOID pParam)
{
    // The module stays mapped while this thread runs, even after its owner let it go.
    HMODULE hModule = nullptr;
    // Without the unchanged-refcount flag this adds a module reference, which
    // FreeLibraryAndExitThread releases as the thread exits.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&CListener::ThreadProc),
                       &hModule);
    {
        std::shared_ptr<CListener> spSelf;
        // spSelf's scope ends before the module reference is released, so the listener's
        // destructor runs while its code is still mapped.
        spSelf.swap(static_cast<CListener*>(pParam)->m_spSelfForThread);
        spSelf->Serve();
    }
    if (hModule)
        FreeLibraryAndExitThread(hModule, 0);
    // Reached only when the module handle could not be obtained.
    return 0;
}

void CListener::Serve()
{
    ZIRA::ISystemCalls& system = ZIRA::SystemCalls();
    while (!IsStopping()) {
        // Blocks until a client connects; Stop's own connect also returns here, and the IsStopping
        // check after it tells the two apart.
        const DWORD dwError = system.ConnectPipe(m_hPipe.Get(), nullptr);
        if (IsStopping())
            break;
        if (dwError != ERROR_SUCCESS) {
            TraceError(L"CIPCServer::Listen(%d) : waiting for a client failed (%lu)", __LINE__, dwError);
            break;
        }
        ServeOneClient();
        system.DisconnectPipe(m_hPipe.Get());
    }
    m_hPipe.Close();
}

void CListener::ServeOneClient()
{
    ZIRA::ISystemCalls& system = ZIRA::SystemCalls();
    // A client that connects and sends nothing is not waited for long.
    const DWORD dwStart = system.TickCount();
    for (;;) {
        DWORD cbAvailable = 0;
        const DWORD dwPeek = system.PeekPipe(m_hPipe.Get(), cbAvailable);
        if (dwPeek != ERROR_SUCCESS)
            return;
        // Polls every millisecond until data arrives, the peek fails, Stop is called, or
        // kRequestWaitMs passes.
        if (cbAvailable > 0)
            break;
        if (IsStopping() || system.TickCount() - dwStart > kRequestWaitMs) {
            TraceWarning(L"CIPCServer::Listen(%d) : a client sent nothing; disconnected", __LINE__);
            return;
        }
        system.Sleep(1);
    }

    BYTE buffer[kReadBufferBytes] = {};
    DWORD cbRead = 0;
    const DWORD dwRead = system.ReadPipe(m_hPipe.Get(), buffer, sizeof(buffer), cbRead);
    if (dwRead != ERROR_SUCCESS || !IsValidRequest(buffer, cbRead)) {
        TraceWarning(L"CIPCServer::Listen(%d) : malformed message ignored (%lu bytes, %lu)", __LINE__,
                     dwRead == ERROR_MORE_DATA ? static_cast<unsigned long>(kReadBufferBytes) + 0UL : cbRead, dwRead);
        return;
    }
    CIPCRequest request;
    memcpy(&request, buffer, sizeof(request));
    // The answer carries Dispatch's result; a failed write is ignored because Serve disconnects
    // the client either way.
    const CIPCAnswer answer = {kAnswerMagic, kProtocolVersion, sizeof(CIPCAnswer), Dispatch(request)};
    DWORD cbWritten = 0;
    system.WritePipe(m_hPipe.Get(), &answer, sizeof(answer), cbWritten);
}

HRESULT CListener::Dispatch(const CIPCRequest& request)
{
    CSmartPtr<IIPCCommandSink> spSink;
    std::wstring strCommand;
    const HRESULT hrFound = ZIRA::GuardAllocation([&] {
        strCommand = GuidText(request.command);
        // The lock is held only for the lookup, never while a sink runs.
        CAutoLock lock(m_lock);
        if (m_bStopping)
            return E_ABORT;
        const auto it = m_sinks.find(strCommand);
        if (it == m_sinks.end())
            return E_NOTIMPL;
        // The copied smart pointer keeps the sink alive after Stop swaps the map away.
        spSink = it->second;
        return S_OK;
    });
    if (hrFound == E_NOTIMPL)
        TraceWarning(L"CIPCServer::Listen(%d) : unknown command %s ignored", __LINE__, strCommand.c_str());
    if (FAILED(hrFound))
        return hrFound;
    // The sink is called outside the lock, so it may call Stop without deadlocking on m_lock.
    return spSink->OnCommand(request.command, request.dwArg1, request.dwArg2);
}

}  // namespace kqipc
