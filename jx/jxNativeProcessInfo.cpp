/*
 * Keeps the native process information entry points of a named module and passes set requests on
 * to the system-call seam once they are found. Instance gives one lazily built holder on ntdll,
 * and the constructor can build a holder on another module. SetInformationProcess calls Initialize
 * on every request. Initialize runs the lookups under m_lock only while the set pointer is still
 * null, so concurrent first calls do the work once.
 */
#include "jxNativeProcessInfo.h"

#include "ZIRA_SystemCalls.h"
#include "kqTrace.h"

namespace JX {

namespace {

// Casts through void* to turn the FARPROC from GetProcAddress into the typed function pointer; a
// missing export gives null.
template <typename TFunction>
TFunction GetExport(HMODULE hModule, const char* pszName)
{
    return reinterpret_cast<TFunction>(reinterpret_cast<void*>(GetProcAddress(hModule, pszName)));
}

}  // namespace

CProcessPrioritySetterMgr::CNativeProcessInfo& CProcessPrioritySetterMgr::CNativeProcessInfo::Instance()
{
    // A function-local static is built on the first call, and the language makes concurrent first
    // calls wait for that one construction.
    static CNativeProcessInfo s_info(L"ntdll");
    return s_info;
}

CProcessPrioritySetterMgr::CNativeProcessInfo::CNativeProcessInfo(const wchar_t* pszModule)
    : m_strModule(pszModule ? pszModule : L"")
{
}

CProcessPrioritySetterMgr::CNativeProcessInfo::~CNativeProcessInfo() = default;

bool CProcessPrioritySetterMgr::CNativeProcessInfo::Initialize()
{
    CAutoLock lock(m_lock);
    // m_pfnSet is only assigned after the query lookup has passed, so it alone shows whether the
    // lookups are done.
    bool bResult = m_pfnSet != nullptr;
    if (!bResult) {
        // The module stays loaded for the life of the process, so no reference is taken.
        HMODULE hModule = GetModuleHandleW(m_strModule.c_str());
        if (!hModule) {
            TraceError(L"JX::CProcessPrioritySetterMgr::CNativeProcessInfo::Initialize(186) : Unable to retrieve "
                       L"NTDLL module handle, last error 0x%08x",
                       GetLastError());
        } else if (!(m_pfnQuery = GetExport<PFN_QUERY>(hModule, "ZwQueryInformationProcess"))) {
            TraceError(L"JX::CProcessPrioritySetterMgr::CNativeProcessInfo::Initialize(197) : Unable to retrieve "
                       L"ZwQueryInformationProcess function pointer, error returned 0x%08x",
                       GetLastError());
        } else if (!(m_pfnSet = GetExport<PFN_SET>(hModule, "ZwSetInformationProcess"))) {
            TraceError(L"JX::CProcessPrioritySetterMgr::CNativeProcessInfo::Initialize(209) : Unable to retrieve "
                       L"ZwSetInformationProcess function pointer, error returned 0x%08x",
                       GetLastError());
            // Clears the query pointer so that both pointers are null together and the next call
            // repeats both lookups.
            m_pfnQuery = nullptr;
        } else {
            TraceInformation(L"JX::CProcessPrioritySetterMgr::CNativeProcessInfo::Initialize(215) : Successfully "
                             L"initialized");
            bResult = true;
        }
    }
    return bResult;
}

LONG CProcessPrioritySetterMgr::CNativeProcessInfo::SetInformationProcess(HANDLE hProcess, ULONG ulInformationClass,
                                                                           PVOID pBuffer, ULONG cbBuffer)
{
    if (!Initialize()) {
        TraceError(L"JX::CProcessPrioritySetterMgr::CNativeProcessInfo::SetInformationProcess(148) : Unable to "
                   L"retrieve ZwSetInformationProcess function pointer");
        // The setters treat any nonzero value as failure, because they compare the status with 0.
        return 1;
    }
    // The call itself goes through the system-call seam, where tests script its answers.
    return ZIRA::SystemCalls().SetInformationProcess(hProcess, ulInformationClass, pBuffer, cbBuffer);
}

}  // namespace JX
