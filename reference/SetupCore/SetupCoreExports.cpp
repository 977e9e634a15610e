// The exports of "SetupCore.dll": the module protocol ("GetFactory", "GetObjectCount") and the
// trace object that the host links to its log ("GetDebugOutput2").
#include "RefEngine.h"
#include "SetupModuleInterfaces.h"
#include "RefModuleExports.h"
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

REF_DEFINE_MODULE_EXPORTS(CLSID_EngineManager, &CRefEngine::Create, g_debugOutput, GetDebugOutput2)
