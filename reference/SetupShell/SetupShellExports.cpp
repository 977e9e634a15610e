// The exports of "SetupShell.dll": the module protocol ("GetFactory", "GetObjectCount") and the
// trace object that the host links to its log ("GetDebugOutput").
#include "RefFrame.h"
#include "RefFrameWindow.h"
#include "RefTray.h"
#include "SetupModuleInterfaces.h"
#include "RefModuleExports.h"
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

REF_DEFINE_MODULE_EXPORTS(CLSID_InstallUIFrame, &CRefFrame::Create, g_debugOutput, GetDebugOutput)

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
