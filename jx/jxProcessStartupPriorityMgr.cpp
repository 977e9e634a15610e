/*
 * Specializes the priority manager for a program's own start. Each setter requests the normal
 * level of its kind, and every public call turns into a logged no-op while the configuration is
 * disabled. It is disabled until Initialize runs, and with the fixed values it stays disabled
 * before Windows Vista.
 */
#include "jxProcessStartupPriorityMgr.h"

#include "kqSystemInfo.h"
#include "kqTrace.h"

namespace JX {

void CProcessStartupPriorityMgr::CConfiguration::Initialize()
{
    // The class constants give a retry every 200 ms for up to 300000 ms, which is 300000 / 200 + 1
    // = 1501 passes at most.
    Initialize(IsWindowsVistaOrLater(), kRetryFrequencyMs, kRetryTimeoutMs);
}

void CProcessStartupPriorityMgr::CConfiguration::Initialize(bool bEnabled, DWORD dwRetryFrequencyMs,
                                                            DWORD dwRetryTimeoutMs)
{
    m_bEnabled = bEnabled;
    m_dwRetryFrequencyMs = dwRetryFrequencyMs;
    m_dwRetryTimeoutMs = dwRetryTimeoutMs;
    TraceInformation(L"JX::CProcessStartupPriorityMgr::CConfiguration::Initialize(1285) : CConfiguration: Enabled - "
                     L"%i , Retry frequency - %lu, Retry timeout - %lu",
                     m_bEnabled ? 1 : 0, static_cast<unsigned long>(m_dwRetryFrequencyMs),
                     static_cast<unsigned long>(m_dwRetryTimeoutMs));
}

CProcessStartupPriorityMgr::CProcessStartupPriorityMgr() = default;

CProcessStartupPriorityMgr::~CProcessStartupPriorityMgr()
{
    // Stop asks the worker to end and then waits for it, so the worker is gone before destruction
    // goes on; when disabled nothing ran and Stop only logs.
    Stop();
}

DWORD CProcessStartupPriorityMgr::getNormalValue(DWORD dwType)
{
    switch (dwType) {
    case eType_CPU:
    case eType_CPU_NativeBackground:
    case eType_CPU_NativeForeground:
        return eValueType_CPU_Normal;
    case eType_IO:
        return eValueType_IO_Normal;
    case eType_Page:
        return eValueType_Page_Normal;
    default:
        TraceError(L"JX::CProcessStartupPriorityMgr::getNormalValue(1268) : Unrecognized priority setter!");
        // Zero is outside every valid pair, so AddPrioritySetter below passes it on and the base
        // refuses it.
        return 0;
    }
}

bool CProcessStartupPriorityMgr::AddPrioritySetter(DWORD dwType)
{
    // The configuration is read on each call, so a change between AddPrioritySetter and Start is
    // judged separately by each call.
    if (!m_cfg.GetEnabled()) {
        TraceInformation(L"JX::CProcessStartupPriorityMgr::AddPrioritySetter(1142) : !m_cfg.GetEnabled()");
        return true;
    }
    return CProcessPrioritySetterMgr::AddPrioritySetter(getNormalValue(dwType), dwType);
}

bool CProcessStartupPriorityMgr::Start(HANDLE hProcess)
{
    if (!m_cfg.GetEnabled()) {
        TraceInformation(L"JX::CProcessStartupPriorityMgr::Start(1161) : !m_cfg.GetEnabled()");
        return true;
    }
    return CProcessPrioritySetterMgr::Start(hProcess, m_cfg.GetRetryFrequency(), m_cfg.GetRetryTimeout());
}

void CProcessStartupPriorityMgr::Stop()
{
    if (!m_cfg.GetEnabled()) {
        TraceInformation(L"JX::CProcessStartupPriorityMgr::Stop(1209) : !m_cfg.GetEnabled()");
        return;
    }
    // The end request comes first so the unlimited wait ends once the worker notices it, within
    // one retry interval, rather than after the whole time limit.
    CProcessPrioritySetterMgr::Stop();
    TraceInformation(L"JX::CProcessStartupPriorityMgr::Stop(1219) : WaitForExit(INFINITE) BEGIN");
    WaitForWorker();
    TraceInformation(L"JX::CProcessStartupPriorityMgr::Stop(1221) : WaitForExit(INFINITE) END");
}

}  // namespace JX
