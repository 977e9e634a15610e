// Runs the reference engine in a process of its own, as the bootstrapper's worker would, so a
// test can watch a crash, a wait or a second process:
//     refhost ENGINE_DLL ISOLATION_ID LOG_FOLDER OPERATION...
// OPERATION is init, pcls or start. The engine's trace lines go to LOG_FOLDER\refhost.log.
// The exit code is the result of the last operation (a failed one ends the run), pcls giving
// 0x00047C00 when the engine asked for tray mode; 0x8000FFFF when the engine could not be
// loaded or created; the exception code when the engine faulted.
#include <windows.h>

#include <string>

#include "RefModuleHost.h"
#include "kqTrace.h"

namespace {
CDebugOutput g_hostOutput(L"refhost");

// A fault in the engine ends the process with the fault's code, as the bootstrapper's crash
// handler would, instead of waiting for a debugger.
LONG WINAPI EndWithExceptionCode(EXCEPTION_POINTERS* pException)
{
    TerminateProcess(GetCurrentProcess(), pException->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}
}  // namespace

KQ_DEFINE_TRACE_FUNCTIONS(g_hostOutput)

int wmain(int argc, wchar_t** argv)
{
    if (argc < 5)
        return static_cast<int>(E_INVALIDARG);
    SetUnhandledExceptionFilter(&EndWithExceptionCode);
    g_hostOutput.SetDebugType(1);
    g_hostOutput.SetAppendNewLine(1);
    g_hostOutput.SetOutputToFile(1);
    g_hostOutput.SetDirectory(argv[3]);

    HRESULT hr = E_UNEXPECTED;
    {
        reftest::CModuleHost host;
        CSmartPtr<IEngineManager> spEngine;
        if (!host.Load(argv[1], &g_hostOutput) || FAILED(host.Create(CLSID_EngineManager, spEngine)) || !spEngine)
            return static_cast<int>(E_UNEXPECTED);
        CSmartPtr<IKeyValueCollection> spContext = reftest::MakeContext(L"RefProduct", argv[2], argv[3]);
        CSmartPtr<IKeyValueCollection> spResults = NewKeyValueCollection();
        for (int i = 4; i < argc; ++i) {
            const std::wstring strOperation = argv[i];
            bool bTray = false;
            if (strOperation == L"init")
                hr = spEngine->Initialize(eEngineMode_Install, spContext.Get(), nullptr, nullptr);
            else if (strOperation == L"pcls")
                hr = spEngine->ProcessCommandLineSwitches(&bTray);
            else if (strOperation == L"start")
                hr = spEngine->Start(spResults.Get());
            else
                return static_cast<int>(E_INVALIDARG);
            if (FAILED(hr))
                break;
            if (bTray)
                hr = kEngineResult_TrayMode;
        }
    }
    return static_cast<int>(hr);
}
