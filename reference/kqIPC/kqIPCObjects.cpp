// The objects and exports of kqIPC.dll: the library object, servers and clients
// (kqIPCInterfaces.h) over the transport of kqIPCChannel.h.
#include <memory>
#include <new>
#include <string>

#include "ZIRA_Result.h"
#include "RefModuleExports.h"
#include "kqClassFactory.h"
#include "kqDebugOutput.h"
#include "kqIPCChannel.h"
#include "kqIPCInterfaces.h"
#include "kqModuleExports.h"
#include "kqObjectRoot.h"
#include "kqTrace.h"

namespace {

// Silent on its own; a host that links it makes its lines part of the host's log.
CDebugOutput g_debugOutput(L"kqIPC");

// How long a client waits for a busy channel, per try.
constexpr DWORD kClientWaitMs = 1000;

// A server object that passes registration and listening to its channel's listener and stops that
// listener when the last reference goes, which is how releasing the server ends the listening.
class CIPCServer : public CObjectRoot, public IIPCServer
{
public:
    // Builds the listener for the pipe name and the server around it inside ZIRA::GuardAllocation,
    // whose result is returned. The new object goes to *ppServer as created, with no AddRef here.
    // CIPCLibrary::CreateServer has already checked the channel name.
    static HRESULT Create(const std::wstring& strPipe, IIPCServer** ppServer)
    {
        return ZIRA::GuardAllocation([&] {
            CIPCServer* pServer = new CIPCServer(std::make_shared<kqipc::CListener>(strPipe));
            *ppServer = pServer;
            return S_OK;
        });
    }

    // IObjectBase and IIPCServer are both answered through the IIPCServer base, so the two queries
    // give the same pointer. A null output is refused before anything is written, and any other id
    // goes to RefuseInterface.
    HRESULT QueryInterface(const GUID& riid, void** ppObject) override
    {
        if (!ppObject)
            return KQERR_INVALIDARG;
        if (riid == IObjectBase::kIid || riid == IIPCServer::kIid)
            return AnswerInterface(static_cast<IIPCServer*>(this), ppObject);
        return RefuseInterface(ppObject);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    // The listener keeps the sink for the command id; the interface asks for this before Listen.
    HRESULT RegisterCommand(const GUID& command, IIPCCommandSink* pSink) override
    {
        return m_spListener->Register(command, pSink);
    }
    // Slot 4 keeps the binary layout and only answers S_OK.
    HRESULT Reserved4() override { return S_OK; }
    HRESULT Listen() override { return m_spListener->Start(); }

private:
    explicit CIPCServer(std::shared_ptr<kqipc::CListener> spListener) : m_spListener(std::move(spListener)) {}
    // Stop runs in the destructor, before m_spListener lets go of the listener, so the last
    // Release of the server is what ends the listening.
    ~CIPCServer() override { m_spListener->Stop(); }

    std::shared_ptr<kqipc::CListener> m_spListener;
};

// A client keeps only the pipe name made from its channel; each SendCommand hands that name to
// kqipc::SendRequest.
class CIPCClient : public CObjectRoot, public IIPCClient
{
public:
    static HRESULT Create(const std::wstring& strPipe, IIPCClient** ppClient)
    {
        return ZIRA::GuardAllocation([&] {
            *ppClient = new CIPCClient(strPipe);
            return S_OK;
        });
    }

    HRESULT QueryInterface(const GUID& riid, void** ppObject) override
    {
        if (!ppObject)
            return KQERR_INVALIDARG;
        if (riid == IObjectBase::kIid || riid == IIPCClient::kIid)
            return AnswerInterface(static_cast<IIPCClient*>(this), ppObject);
        return RefuseInterface(ppObject);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    // The result is whatever SendRequest returns; kClientWaitMs, one second, bounds each wait for
    // a busy channel.
    HRESULT SendCommand(const GUID& command, DWORD dwArg1, DWORD dwArg2) override
    {
        return kqipc::SendRequest(m_strPipe, command, dwArg1, dwArg2, kClientWaitMs);
    }

private:
    explicit CIPCClient(std::wstring strPipe) : m_strPipe(std::move(strPipe)) {}
    ~CIPCClient() override = default;

    std::wstring m_strPipe;
};

// The class the module hands out: it checks channel names and makes servers and clients from them.
class CIPCLibrary : public CObjectRoot, public IIPCLibrary
{
public:
    // The factory hook for the export macro below. With std::nothrow a failed allocation gives a
    // null pointer instead of an exception, converted to IObjectBase through IIPCLibrary.
    static IObjectBase* Create() { return static_cast<IIPCLibrary*>(new (std::nothrow) CIPCLibrary); }

    HRESULT QueryInterface(const GUID& riid, void** ppObject) override
    {
        if (!ppObject)
            return KQERR_INVALIDARG;
        if (riid == IObjectBase::kIid || riid == IIPCLibrary::kIid)
            return AnswerInterface(static_cast<IIPCLibrary*>(this), ppObject);
        return RefuseInterface(ppObject);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    HRESULT CreateServer(const wchar_t* pszChannel, IIPCServer** ppServer) override
    {
        // The output is checked for null and then cleared before the name check, so the caller's
        // pointer is null on E_INVALIDARG.
        ZIRA_RETURN_IF(!ppServer, E_POINTER, L"CIPCLibrary::CreateServer(%d) : no output", __LINE__);
        *ppServer = nullptr;
        std::wstring strPipe;
        // PipeNameOf both checks the channel name and builds the pipe name; any name it refuses is
        // answered with E_INVALIDARG and no server is made.
        ZIRA_RETURN_IF(!kqipc::PipeNameOf(pszChannel, strPipe), E_INVALIDARG,
                       L"CIPCLibrary::CreateServer(%d) : not a channel name", __LINE__);
        return CIPCServer::Create(strPipe, ppServer);
    }
    HRESULT Reserved4() override { return S_OK; }
    // Same checks and order as CreateServer. A client is made even when no server of the channel
    // exists yet, because nothing here contacts the channel.
    HRESULT CreateClient(const wchar_t* pszChannel, IIPCClient** ppClient) override
    {
        ZIRA_RETURN_IF(!ppClient, E_POINTER, L"CIPCLibrary::CreateClient(%d) : no output", __LINE__);
        *ppClient = nullptr;
        std::wstring strPipe;
        ZIRA_RETURN_IF(!kqipc::PipeNameOf(pszChannel, strPipe), E_INVALIDARG,
                       L"CIPCLibrary::CreateClient(%d) : not a channel name", __LINE__);
        return CIPCClient::Create(strPipe, ppClient);
    }

private:
    CIPCLibrary() = default;
    ~CIPCLibrary() override = default;
};

}  // namespace

// Trace lines of this module go to g_debugOutput. The macro below registers CIPCLibrary::Create
// for CLSID_IPCLibrary and passes g_debugOutput under the name GetDebugOutput, the export a host
// such as CModuleHost looks up to link the module's lines into its own log.
KQ_DEFINE_TRACE_FUNCTIONS(g_debugOutput)

REF_DEFINE_MODULE_EXPORTS(CLSID_IPCLibrary, &CIPCLibrary::Create, g_debugOutput, GetDebugOutput)
