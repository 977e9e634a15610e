/*
 * Sets a process's page priority through the native set-information call. Only the normal value
 * type is accepted, and its level is sent as a ULONG buffer through the shared ntdll holder.
 */
#include "jxPrioritySetterPage.h"

#include <stdexcept>

#include "jxNativeProcessInfo.h"
#include "kqTrace.h"

namespace JX {

CProcessPrioritySetterMgr::CPrioritySetter_Page::CPrioritySetter_Page(DWORD dwValueType)
    : m_ulPagePriority(ConvertValue(dwValueType))
{
}

ULONG CProcessPrioritySetterMgr::CPrioritySetter_Page::ConvertValue(DWORD dwValueType)
{
    if (dwValueType != eValueType_Page_Normal)
        throw std::invalid_argument("CPrioritySetter_Page::ConvertValue(CProcessPrioritySetterMgr::eValueType)");
    // eValueType_Page_Normal is the only accepted input and always yields 5; any other value type
    // throws std::invalid_argument.
    return 5;
}

bool CProcessPrioritySetterMgr::CPrioritySetter_Page::Apply(CProcessPrioritySetterMgr& mgr)
{
    ULONG ulValue = m_ulPagePriority;
    LONG lStatus = CNativeProcessInfo::Instance().SetInformationProcess(mgr.GetProcessHandle(), eInformationClass, &ulValue,
                                                     sizeof(ulValue));
    // Returns false on any nonzero status, so the manager tries this setter again on its next
    // pass.
    if (lStatus != 0) {
        TraceError(L"JX::CProcessPrioritySetterMgr::CPrioritySetter_Page::Apply(557) : Could not set page priority, "
                   L"error returned %ld",
                   lStatus);
        return false;
    }
    TraceInformation(L"JX::CProcessPrioritySetterMgr::CPrioritySetter_Page::Apply(562) : Successfully set Page "
                     L"priority level for current process to %lu",
                     static_cast<unsigned long>(m_ulPagePriority));
    return true;
}

}  // namespace JX
