// The exports every reference module has: "GetFactory" for the module's one class,
// "GetObjectCount", and the module's trace object under the name the host looks up for it
// ("GetDebugOutput2" for the engine, "GetDebugOutput" for the others). Used once, in the
// module's exports source, after KQ_DEFINE_TRACE_FUNCTIONS.
#pragma once
#include "kqClassFactory.h"
#include "kqDebugOutput.h"
#include "kqModuleExports.h"
#include "kqObjectRoot.h"
#include "kqResult.h"

#define REF_DEFINE_MODULE_EXPORTS(classId, pfnCreate, debugOutput, DebugOutputExport)           \
    extern "C" __declspec(dllexport) HRESULT GetFactory(const GUID& clsid, IFactory** ppFactory) \
    {                                                                                           \
        if (!ppFactory)                                                                         \
            return KQERR_INVALIDARG;                                                            \
        *ppFactory = nullptr;                                                                   \
        if (clsid == (classId))                                                                 \
            return CreateClassFactory((pfnCreate), ppFactory);                                  \
        return KQERR_NOTFOUND;                                                                  \
    }                                                                                           \
    extern "C" __declspec(dllexport) LONG GetObjectCount()                                      \
    {                                                                                           \
        return GetModuleObjectCount();                                                          \
    }                                                                                           \
    extern "C" __declspec(dllexport) CDebugOutput* DebugOutputExport()                          \
    {                                                                                           \
        return &(debugOutput);                                                                  \
    }
