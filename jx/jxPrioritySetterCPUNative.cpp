/*
 * Sets a process's priority class through the native set-information call, with a foreground or
 * background flag fixed at construction. The value type is turned into a one-byte class code once.
 * Apply sends the flag and the code as a two-byte buffer through the shared ntdll holder.
 */
#include "jxPrioritySetterCPUNative.h"

#include <stdexcept>

#include "jxNativeProcessInfo.h"
#include "kqTrace.h"

namespace JX {

CProcessPrioritySetterMgr::CPrioritySetter_CPU_Native::CPrioritySetter_CPU_Native(DWORD dwValueType, bool bForeground)
    : m_bPriorityClass(ConvertValue(dwValueType)), m_bForeground(bForeground)
{
}

// Maps each of the six CPU value types to a fixed native byte code; any other value throws
// std::invalid_argument from the constructor.
BYTE CProcessPrioritySetterMgr::CPrioritySetter_CPU_Native::ConvertValue(DWORD dwValueType)
{
    switch (dwValueType) {
    case eValueType_CPU_Idle: return 1;
    case eValueType_CPU_BelowNormal: return 5;
    case eValueType_CPU_Normal: return 2;
    case eValueType_CPU_AboveNormal: return 6;
    case eValueType_CPU_High: return 3;
    case eValueType_CPU_Realtime: return 4;
    default:
        throw std::invalid_argument("CPrioritySetter_CPU_Native::ConvertValue(CProcessPrioritySetterMgr::eValueType)");
    }
}

bool CProcessPrioritySetterMgr::CPrioritySetter_CPU_Native::Apply(CProcessPrioritySetterMgr& mgr)
{
    // The native layout: a foreground flag, then the class value.
    BYTE abBuffer[2] = {static_cast<BYTE>(m_bForeground ? 1 : 0), m_bPriorityClass};
    LONG lStatus = CNativeProcessInfo::Instance().SetInformationProcess(mgr.GetProcessHandle(), eInformationClass, abBuffer,
                                                     sizeof(abBuffer));
    // Both a native error status and the holder's 1 for a missing entry point end here, so the
    // manager retries this setter on its next pass.
    if (lStatus != 0) {
        TraceError(L"JX::CProcessPrioritySetterMgr::CPrioritySetter_CPU_Native::Apply(422) : Could not set process "
                   L"priority class, error returned %ld",
                   lStatus);
        return false;
    }
    TraceInformation(L"JX::CProcessPrioritySetterMgr::CPrioritySetter_CPU_Native::Apply(427) : Successfully set "
                     L"process priority class for current process to %s, %lu",
                     m_bForeground ? L"FOREGROUND" : L"BACKGROUND", static_cast<unsigned long>(m_bPriorityClass));
    return true;
}

}  // namespace JX
