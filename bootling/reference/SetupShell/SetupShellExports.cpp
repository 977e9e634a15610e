// The exports of "SetupShell.dll": the module protocol ("GetFactory", "GetObjectCount") and the
// trace object that the host links to its log ("GetDebugOutput").
#include "RefFrame.h"
#include "RefFrameWindow.h"
#include "RefTray.h"
#include "SetupModuleInterfaces.h"
#include "kqClassFactory.h"
#include "kqDebugOutput.h"
#include "kqModuleExports.h"
#include "kqObjectRoot.h"
#include "kqTrace.h"

namespace {
// Silent on its own; the host's link makes its lines part of the host's log.
CDebugOutput g_debugOutput(L"SetupShell");
}  // namespace

KQ_DEFINE_TRACE_FUNCTIONS(g_debugOutput)

extern "C" __declspec(dllexport) HRESULT GetFactory(const GUID& clsid, IFactory** ppFactory)
{
    if (!ppFactory)
        return KQERR_INVALIDARG;
    *ppFactory = nullptr;
    if (clsid == CLSID_InstallUIFrame)
        return CreateClassFactory(&CRefFrame::Create, ppFactory);
    return KQERR_NOTFOUND;
}

extern "C" __declspec(dllexport) LONG GetObjectCount()
{
    return GetModuleObjectCount();
}

extern "C" __declspec(dllexport) CDebugOutput* GetDebugOutput()
{
    return &g_debugOutput;
}

// The frame window's class goes with the module: a class left registered would point at code
// that is no longer mapped.
extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID /*pReserved*/)
{
    if (dwReason == DLL_PROCESS_DETACH)
    {
        CRefFrameWindow::UnregisterWindowClass(hInstance);
        CRefTray::UnregisterWindowClass(hInstance);
    }
    return TRUE;
}
