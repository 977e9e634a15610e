// The named-pipe transport of kqIPC.dll: one pipe per channel, "\\.\pipe\kqIPC-<channel>", one
// command per message, one answer per command.
//
// Messages (fixed size, little-endian, validated field by field before use):
//   request  CIPCRequest: magic 'kqIQ', version 1, size 36, the command id, two arguments
//   answer   CIPCAnswer:  magic 'kqIA', version 1, size 16, the receiver's HRESULT
// A message of another length (also one that fills more than the buffer) or with a wrong
// magic, version or size is logged and dropped without an answer, and the client disconnected.
//
// Server: one pipe instance, created with FILE_FLAG_FIRST_PIPE_INSTANCE and an access list of
// SYSTEM, the Administrators and the process's own user (the network is denied), remote clients
// refused; served by one thread, one client at a time. A client that sends nothing within
// kRequestWaitMs is disconnected. Client: identification-level impersonation only.
//
// All pipe calls go through ZIRA::SystemCalls(). Threading: see each class.
#pragma once
#include <windows.h>

#include <map>
#include <memory>
#include <string>

#include "kqCriticalSection.h"
#include "kqIPCInterfaces.h"
#include "kqScopedHandle.h"
#include "kqSmartPtr.h"

namespace kqipc {

constexpr DWORD kRequestMagic = 0x5151716B;  // "kqQQ"
constexpr DWORD kAnswerMagic = 0x4151716B;   // "kqQA"
constexpr DWORD kProtocolVersion = 1;
constexpr DWORD kRequestWaitMs = 2000;
constexpr size_t kMaxChannelChars = 64;

#pragma pack(push, 4)
struct CIPCRequest
{
    DWORD dwMagic;
    DWORD dwVersion;
    DWORD cbSize;
    GUID command;
    DWORD dwArg1;
    DWORD dwArg2;
};
struct CIPCAnswer
{
    DWORD dwMagic;
    DWORD dwVersion;
    DWORD cbSize;
    HRESULT hrResult;
};
#pragma pack(pop)
static_assert(sizeof(CIPCRequest) == 36, "the request's size is part of the protocol");
static_assert(sizeof(CIPCAnswer) == 16, "the answer's size is part of the protocol");

// A channel name as the contract allows it.
bool IsValidChannel(const wchar_t* pszChannel);
// "\\.\pipe\kqIPC-<channel>"; false for an invalid channel.
bool PipeNameOf(const wchar_t* pszChannel, std::wstring& strPipe);
// A received request of cbRead bytes is well-formed.
bool IsValidRequest(const void* pData, DWORD cbRead);
bool IsValidAnswer(const void* pData, DWORD cbRead);
// The access list of a server pipe, as SDDL: SYSTEM, Administrators, the process's user; the
// network denied. Empty when the process's user cannot be read.
std::wstring ServerSecurityText();

// Sends one command and waits for the answer (waiting up to dwWaitMs for a busy instance).
HRESULT SendRequest(const std::wstring& strPipe, const GUID& command, DWORD dwArg1, DWORD dwArg2, DWORD dwWaitMs);

// The listening side of one server: the sinks, the pipe and its thread. Shared by the server
// object and the thread, so a thread that is still ending keeps what it uses.
// Threading: Register before Start; Start and Stop from the owner's thread; the sinks are
// taken under the lock and called outside it on the listening thread.
class CListener : public std::enable_shared_from_this<CListener>
{
public:
    explicit CListener(std::wstring strPipe) : m_strPipe(std::move(strPipe)) {}
    ~CListener() = default;

    HRESULT Register(const GUID& command, IIPCCommandSink* pSink);
    // Creates the pipe and the thread.
    HRESULT Start();
    // No sink is called after Stop returned; waits for the thread a limited time (a client
    // that holds the pipe cannot hold the owner), the module stays mapped until it ended.
    void Stop();

private:
    static DWORD WINAPI ThreadProc(LPVOID pParam);
    void Serve();
    void ServeOneClient();
    HRESULT Dispatch(const CIPCRequest& request);
    bool IsStopping();

    std::wstring m_strPipe;
    CCriticalSection m_lock;
    std::map<std::wstring, CSmartPtr<IIPCCommandSink>> m_sinks;  // by the command id's text
    bool m_bStopping = false;
    CScopedHandle m_hPipe;
    CScopedHandle m_hThread;
    // The thread's own reference to this object, handed over at its start.
    std::shared_ptr<CListener> m_spSelfForThread;
};

}  // namespace kqipc
