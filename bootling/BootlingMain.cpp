#include "BootlingMain.h"

#include <objbase.h>

#include "BootlingTrace.h"
#include "InstallManager.h"
#include "RunCodes.h"
#include "ZIRA_SystemCalls.h"
#include "jxProcessStartupPriorityMgr.h"
#include "kqComInitializer.h"
#include "kqCrashHandler.h"
#include "kqDebugOptions.h"
#include "kqPrivilege.h"

namespace {

// The lines of this source.
constexpr wchar_t kWWinMainUnableToPopulatePriority[] = L"wWinMain(91) : Unable to populate priority setters.";
constexpr wchar_t kStartedPriorityManager[] = L"Started priority manager!";
constexpr wchar_t kWWinMainUnableToManageProcess[] =
    L"wWinMain(86) : Unable to manage process startup priority levels.";
constexpr wchar_t kWWinMainCrashHandlerOptionsRefused[] = L"wWinMain(61) : g_CrashHandler.SetOptions() == FALSE\n";
constexpr wchar_t kWWinMainFailedToCoinitialize[] = L"wWinMain(100) : failed to coinitialize (0x%08x)";
constexpr wchar_t kWWinMainCoInitializeSecurityNotOK[] = L"wWinMain(109) : CoInitializeSecurity() != S_OK, 0x%08X";
constexpr wchar_t kRestartSuppressedBOOTLINGNORESTART[] = L"restart suppressed (BOOTLING_NO_RESTART)";
constexpr wchar_t kStartLuEndLuTotal[] = L"Start: %lu, End: %lu, Total: %lu";
constexpr wchar_t kBootlingReturned[] = L"Bootling: Returned (0x%08x)";

const UINT kErrorMode = SEM_FAILCRITICALERRORS | SEM_NOALIGNMENTFAULTEXCEPT | SEM_NOOPENFILEERRORBOX;
using RunCode::kRestartInitiated;

void StartPriorityManager(JX::CProcessStartupPriorityMgr& priorityMgr)
{
    // Enabled on Windows Vista or later, retried every 200 ms for at most 300000 ms.
    priorityMgr.GetConfiguration().Initialize();
    const DWORD adwSetters[] = {JX::CProcessPrioritySetterMgr::eType_IO, JX::CProcessPrioritySetterMgr::eType_Page,
                                JX::CProcessPrioritySetterMgr::eType_CPU};
    for (DWORD dwKind : adwSetters) {
        if (!priorityMgr.AddPrioritySetter(dwKind)) {
            TraceError(kWWinMainUnableToPopulatePriority);
            return;
        }
    }
    if (priorityMgr.Start(GetCurrentProcess()))
        TraceInformation(kStartedPriorityManager);
    else
        TraceError(kWWinMainUnableToManageProcess);
}

// BOOTLING_NO_RESTART=1 in the environment keeps the machine running where a restart would be
// forced: image builds and test machines install packages that ask for one and restart later
// by themselves. The restart-initiated result is returned all the same.
bool IsRestartSuppressed()
{
    wchar_t szValue[4] = {};
    const DWORD cchValue = GetEnvironmentVariableW(L"BOOTLING_NO_RESTART", szValue, ARRAYSIZE(szValue));
    return cchValue == 1 && szValue[0] == L'1';
}

}  // namespace

HRESULT CEntrySeams::InitializeInstall(CInstallManager& installManager, bool& bReboot)
{
    return installManager.Initialize(bReboot);
}

int BootlingMain(CEntrySeams& seams)
{
    SetErrorMode(kErrorMode);
    ZIRA::ISystemCalls& system = ZIRA::SystemCalls();
    const DWORD dwStart = system.TickCount();

    // Without readable options the crash handler and the trace keep their defaults, silently.
    CDebugOptions options;
    if (options.Read()) {
        if (!g_CrashHandler.SetOptions(options))
            TraceError(kWWinMainCrashHandlerOptionsRefused);
        options.ApplyToLocked(GetProcessDebugOutput());
    }

    JX::CProcessStartupPriorityMgr priorityMgr;
    StartPriorityManager(priorityMgr);

    // COM stays initialised on this thread until the process ends.
    HRESULT hr = ComInitialize(eComMode_MultiThreaded);
    if (FAILED(hr)) {
        TraceError(kWWinMainFailedToCoinitialize, hr);
        priorityMgr.Stop();
        return hr;
    }
    HRESULT hrSecurity = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                              RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
    if (hrSecurity != S_OK)
        TraceError(kWWinMainCoInitializeSecurityNotOK, hrSecurity);

    DWORD dwExitCode = 0;
    {
        CInstallManager installManager;
        bool bReboot = false;
        hr = seams.InitializeInstall(installManager, bReboot);
        dwExitCode = installManager.ExitCodeFor(hr);
        if ((bReboot || hr == kRestartInitiated) && IsRestartSuppressed()) {
            TraceInformation(kRestartSuppressedBOOTLINGNORESTART);
        } else if (bReboot || hr == kRestartInitiated) {
            // The privilege is given back when the holder goes, whatever the restart request did.
            CPrivilege shutdown;
            if (system.EnableProcessPrivilege(shutdown, SE_SHUTDOWN_NAME))
                system.RestartWindows(EWX_REBOOT | EWX_FORCE,
                                      SHTDN_REASON_MAJOR_SOFTWARE | SHTDN_REASON_MINOR_INSTALLATION);
        }
    }

    priorityMgr.Stop();
    const DWORD dwEnd = system.TickCount();
    TraceInformation(kStartLuEndLuTotal, dwStart, dwEnd, dwEnd - dwStart);
    TraceInformation(kBootlingReturned, hr);
    GetProcessDebugOutput().CloseCallerLogFile();
    return static_cast<int>(dwExitCode);
}
