// The exports of "SetupCore.dll": the module protocol ("GetFactory", "GetObjectCount") and the
// trace object that the host links to its log ("GetDebugOutput2").
#include "RefEngine.h"
#include "SetupModuleInterfaces.h"
#include "kqClassFactory.h"
#include "kqDebugOutput.h"
#include "kqModuleExports.h"
#include "kqObjectRoot.h"
#include "kqTrace.h"

namespace {
// Silent on its own; the host's link makes its lines part of the host's log.
CDebugOutput g_debugOutput(L"SetupCore");
}  // namespace

KQ_DEFINE_TRACE_FUNCTIONS(g_debugOutput)

extern "C" __declspec(dllexport) HRESULT GetFactory(const GUID& clsid, IFactory** ppFactory)
{
    if (!ppFactory)
        return KQERR_INVALIDARG;
    *ppFactory = nullptr;
    if (clsid == CLSID_EngineManager)
        return CreateClassFactory(&CRefEngine::Create, ppFactory);
    return KQERR_NOTFOUND;
}

extern "C" __declspec(dllexport) LONG GetObjectCount()
{
    return GetModuleObjectCount();
}

extern "C" __declspec(dllexport) CDebugOutput* GetDebugOutput2()
{
    return &g_debugOutput;
}
