// The contract of the IPC module "kqIPC.dll": commands from one process to another on a local
// channel, used by the OEM tray (the receiver) and a FORCECONFIG run (the sender).
//
// Binary form: library object interfaces (kqObjectBase.h), slots in the order declared after
// QueryInterface, AddRef and Release; the order is the binary contract. The module exports
// "GetFactory" and "GetObjectCount" (kqModuleExports.h) and hands out one class, the library
// object CLSID_IPCLibrary, answered under the same id.
//
// Channels: a channel name is 1 to 64 characters of letters, digits, '{', '}' and '-' (a braced
// GUID such as a package's build id); anything else is refused with E_INVALIDARG. One server per
// channel and machine: a second server, or a squatter that created the channel first, makes
// Listen fail. Only local clients of SYSTEM, the Administrators and the server's own user reach
// it; a client never lets the server act as itself (identification only).
//
// Results: a command is answered with the receiver's HRESULT, so SendCommand succeeds only when
// a server of that channel received the command and its sink accepted it. A command nobody
// registered is answered with E_NOTIMPL; a malformed message is logged and not answered.
//
// Threading: every object may be used from any thread. A server's sinks are called on the
// module's listening thread, one command at a time; a sink must not wait for the thread that
// releases the server. Releasing the server's last reference stops the listening; no sink is
// called after that Release returned.
#pragma once
#include <windows.h>

#include "kqObjectBase.h"

constexpr wchar_t kszIPCModuleName[] = L"kqIPC.dll";

// {DD607EDE-E669-44B3-9A23-D0EAB41A2F57}: the library object's class and interface id.
constexpr GUID CLSID_IPCLibrary = {0xdd607ede, 0xe669, 0x44b3, {0x9a, 0x23, 0xd0, 0xea, 0xb4, 0x1a, 0x2f, 0x57}};
// The OEM tray's commands.
// {CA026F29-9301-49BD-92C9-540C43C9A48C}: start the configuration.
constexpr GUID kIPCCommand_Configure = {0xca026f29, 0x9301, 0x49bd, {0x92, 0xc9, 0x54, 0x0c, 0x43, 0xc9, 0xa4, 0x8c}};
// {B50A8D14-7654-450F-81FD-0BEC54FB9B30}: start the configuration silently.
constexpr GUID kIPCCommand_SilentConfigure = {0xb50a8d14, 0x7654, 0x450f, {0x81, 0xfd, 0x0b, 0xec, 0x54, 0xfb, 0x9b, 0x30}};

// Receives the commands a server registered it for.
struct IIPCCommandSink : public IObjectBase
{
    // {5E0C2A71-93B4-4C1D-8F2E-6A7B1C9D0E3F}
    static constexpr GUID kIid = {0x5e0c2a71, 0x93b4, 0x4c1d, {0x8f, 0x2e, 0x6a, 0x7b, 0x1c, 0x9d, 0x0e, 0x3f}};

    // Slot 3: one command with the sender's two arguments; the result goes back to the sender.
    virtual HRESULT OnCommand(const GUID& command, DWORD dwArg1, DWORD dwArg2) = 0;
};

struct IIPCServer : public IObjectBase
{
    // {8C3D5E27-1F4A-4B6C-9D0E-2A3B4C5D6E7F}
    static constexpr GUID kIid = {0x8c3d5e27, 0x1f4a, 0x4b6c, {0x9d, 0x0e, 0x2a, 0x3b, 0x4c, 0x5d, 0x6e, 0x7f}};

    // Slot 3: the sink for one command id (the server keeps a reference); before Listen.
    virtual HRESULT RegisterCommand(const GUID& command, IIPCCommandSink* pSink) = 0;
    // Slot 4: not used.
    virtual HRESULT Reserved4() = 0;
    // Slot 5: creates the channel and receives commands until the last reference goes.
    // HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) or (ERROR_PIPE_BUSY) when the channel exists already.
    virtual HRESULT Listen() = 0;
};

struct IIPCClient : public IObjectBase
{
    // {1B2C3D4E-5F60-4718-892A-3B4C5D6E7F80}
    static constexpr GUID kIid = {0x1b2c3d4e, 0x5f60, 0x4718, {0x89, 0x2a, 0x3b, 0x4c, 0x5d, 0x6e, 0x7f, 0x80}};

    // Slot 3: sends one command and waits for the answer: the receiver's result; a failure
    // when no server of the channel answered (HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND): none).
    virtual HRESULT SendCommand(const GUID& command, DWORD dwArg1, DWORD dwArg2) = 0;
};

struct IIPCLibrary : public IObjectBase
{
    static constexpr GUID kIid = CLSID_IPCLibrary;

    // Slot 3: a server of the channel (not listening yet).
    virtual HRESULT CreateServer(const wchar_t* pszChannel, IIPCServer** ppServer) = 0;
    // Slot 4: not used.
    virtual HRESULT Reserved4() = 0;
    // Slot 5: a client of the channel.
    virtual HRESULT CreateClient(const wchar_t* pszChannel, IIPCClient** ppClient) = 0;
};
