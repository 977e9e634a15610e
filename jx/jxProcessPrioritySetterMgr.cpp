/*
 * Applies a list of process priority changes from a worker thread and retries the ones that fail,
 * until all succeed, a stop is requested or the retry time runs out. Callers record (type, value
 * type) pairs with AddPrioritySetter and then call Start, which duplicates the process handle and
 * starts the thread; pairs cannot be added once it is running. Run turns the pairs into setters,
 * runs the passes in RunPasses and stores the final result, which GetResult reads. m_lock guards
 * the pair list, the result and the process handle, and the worker closes the handle when it ends.
 */
#include "jxProcessPrioritySetterMgr.h"

#include <new>
#include <stdexcept>

#include "ZIRA_SystemCalls.h"
#include "jxPrioritySetterFactory.h"
#include "kqTrace.h"

namespace JX {


CProcessPrioritySetterMgr::CProcessPrioritySetterMgr() = default;

CProcessPrioritySetterMgr::~CProcessPrioritySetterMgr()
{
    // The worker uses this object's members: it must have ended before they go.
    if (IsRunning()) {
        Stop();
        TraceInformation(L"JX::CProcessPrioritySetterMgr::~CProcessPrioritySetterMgr(1019) : WaitForExit(INFINITE) "
                         L"BEGIN");
        Wait(INFINITE);
        TraceInformation(L"JX::CProcessPrioritySetterMgr::~CProcessPrioritySetterMgr(1021) : WaitForExit(INFINITE) "
                         L"END");
    }
    m_hProcess.Close();
}

// Checks that the value type lies in the range its setter type accepts; the three CPU types share
// one range, and an unknown type always fails.
bool CProcessPrioritySetterMgr::IsValidPair(DWORD dwValueType, DWORD dwType)
{
    switch (dwType) {
    case eType_CPU:
    case eType_CPU_NativeBackground:
    case eType_CPU_NativeForeground:
        return dwValueType >= eValueType_CPU_Idle && dwValueType <= eValueType_CPU_Realtime;
    case eType_IO:
        return dwValueType >= eValueType_IO_VeryLow && dwValueType <= eValueType_IO_Critical;
    case eType_Page:
        return dwValueType == eValueType_Page_Normal;
    default:
        return false;
    }
}

bool CProcessPrioritySetterMgr::AddPrioritySetter(DWORD dwValueType, DWORD dwType)
{
    if (!IsValidPair(dwValueType, dwType)) {
        TraceError(L"JX::CProcessPrioritySetterMgr::AddPrioritySetter(678) : Invalid args");
        return false;
    }
    CAutoLock lock(m_lock);
    // The worker reads the pairs only when it builds its setters, so changes are refused once it
    // has started.
    if (IsRunning()) {
        TraceError(L"JX::CProcessPrioritySetterMgr::AddPrioritySetter(688) : Already started!");
        return false;
    }
    try {
        m_vecInfos.push_back(PrioritySetterInfo{dwType, dwValueType});
    } catch (const std::bad_alloc&) {
        TraceError(L"JX::CProcessPrioritySetterMgr::AddPrioritySetter(%d) : Out of memory", __LINE__);
        return false;
    }
    return true;
}

bool CProcessPrioritySetterMgr::Start(HANDLE hProcess, DWORD dwRetryFrequencyMs, DWORD dwRetryTimeoutMs)
{
    // The pass count divides by the frequency.
    if (dwRetryFrequencyMs == 0) {
        TraceError(L"JX::CProcessPrioritySetterMgr::Start(%d) : Invalid args, retry frequency 0", __LINE__);
        return false;
    }
    HANDLE hDuplicate = nullptr;
    // The duplicate has only query and set rights and belongs to this object, so the caller keeps
    // and closes its own handle independently.
    if (!DuplicateHandle(GetCurrentProcess(), hProcess, GetCurrentProcess(), &hDuplicate,
                         PROCESS_QUERY_INFORMATION | PROCESS_SET_INFORMATION, FALSE, 0)) {
        TraceError(L"JX::CProcessPrioritySetterMgr::Start(763) : DuplicateHandle(...) == FALSE, last error 0x%08x",
                   GetLastError());
        return false;
    }
    return start(hDuplicate, dwRetryFrequencyMs, dwRetryTimeoutMs);
}

bool CProcessPrioritySetterMgr::start(HANDLE hDuplicate, DWORD dwRetryFrequencyMs, DWORD dwRetryTimeoutMs)
{
    CAutoLock lock(m_lock);
    if (IsRunning()) {
        TraceError(L"JX::CProcessPrioritySetterMgr::start(1068) : Already started!");
        // From here start owns the duplicate, so it closes it on each failure path rather than
        // leaking it.
        CloseHandle(hDuplicate);
        return false;
    }
    m_hProcess.Attach(hDuplicate);
    m_dwRetryFrequencyMs = dwRetryFrequencyMs;
    m_dwRetryTimeoutMs = dwRetryTimeoutMs;
    // Seen as running from here on, also before the worker's first line.
    const DWORD dwPreviousResult = m_dwResult;
    m_dwResult = eResult_Running;
    if (!Create(nullptr, 0, 0)) {
        const DWORD dwError = GetLastError();
        TraceError(L"JX::CProcessPrioritySetterMgr::start(1086) : Create(NULL, 0, 0) == FALSE, last error 0x%08x",
                   dwError);
        m_hProcess.Close();
        // Puts back the earlier result, so a failed start leaves GetResult as it was.
        m_dwResult = dwPreviousResult;
        return false;
    }
    TraceInformation(L"JX::CProcessPrioritySetterMgr::start(1092) : Successfully started!");
    return true;
}

void CProcessPrioritySetterMgr::Stop()
{
    TraceInformation(L"JX::CProcessPrioritySetterMgr::Stop(791) : Entered");
    {
        CAutoLock lock(m_lock);
        if (!IsRunning()) {
            TraceWarning(L"JX::CProcessPrioritySetterMgr::Stop(800) : No running thread to stop");
        } else if (!IsStopRequested()) {
            // Only asks the worker to stop and returns at once; a second call while a stop is
            // pending does nothing more. Callers wait for the thread with Lock.
            RequestStop();
            TraceInformation(L"JX::CProcessPrioritySetterMgr::Stop(809) : Requested thread termination");
        }
    }
    TraceInformation(L"JX::CProcessPrioritySetterMgr::Stop(814) : Exiting");
}

bool CProcessPrioritySetterMgr::IsRunning()
{
    CAutoLock lock(m_lock);
    return CThread::IsRunning();
}

DWORD CProcessPrioritySetterMgr::Lock(DWORD dwTimeoutMs)
{
    // Without a thread handle there is nothing to wait on, so WAIT_FAILED is returned; otherwise
    // it waits up to dwTimeoutMs for the thread to exit.
    if (GetHandle() == nullptr) {
        TraceError(L"JX::CProcessPrioritySetterMgr::Lock(971) : GetHandle() == NULL");
        return WAIT_FAILED;
    }
    return Wait(dwTimeoutMs);
}

DWORD CProcessPrioritySetterMgr::GetResult()
{
    CAutoLock lock(m_lock);
    return m_dwResult;
}

bool CProcessPrioritySetterMgr::BuildSetters(std::vector<CPrioritySetterRef>& vecSetters)
{
    try {
        CPrioritySetterFactory factory;
        // If anything throws while building, the vector is cleared, so Run never applies a partial
        // list.
        vecSetters.reserve(m_vecInfos.size());
        for (const PrioritySetterInfo& info : m_vecInfos)
            vecSetters.push_back(factory(info));
        return true;
    } catch (const std::bad_alloc&) {
        TraceError(L"JX::CProcessPrioritySetterMgr::Run(%d) : Out of memory building priority setters", __LINE__);
    } catch (const std::invalid_argument& e) {
        TraceError(L"JX::CProcessPrioritySetterMgr::Run(%d) : Invalid argument building priority setters: %hs",
                   __LINE__, e.what());
    }
    vecSetters.clear();
    return false;
}

DWORD CProcessPrioritySetterMgr::RunPasses(std::vector<CPrioritySetterRef>& vecSetters)
{
    // 64 bits: a timeout of 0xFFFFFFFF with a frequency of 1 gives 2^32 passes.
    const ULONGLONG ullPasses = static_cast<ULONGLONG>(m_dwRetryTimeoutMs / m_dwRetryFrequencyMs) + 1;
    const HANDLE hStop = GetStopEvent();
    for (ULONGLONG ullPass = 0;; ++ullPass) {
        // A stop request ends the pass early and leaves any setters not yet tried in this pass in
        // the list.
        for (auto it = vecSetters.begin(); it != vecSetters.end() && !IsStopRequested();) {
            if ((*it)->Apply(*this)) {
                TraceInformation(L"JX::CProcessPrioritySetterMgr::Run(898) : Priority setter succeeded.");
                // Successful setters leave the list, so later passes retry only the ones that
                // failed.
                it = vecSetters.erase(it);
            } else {
                TraceWarning(L"JX::CProcessPrioritySetterMgr::Run(904) : Priority setter needs to be retried.  Move "
                             L"on to next setter.");
                ++it;
            }
        }
        if (vecSetters.empty()) {
            TraceInformation(L"JX::CProcessPrioritySetterMgr::Run(914) : All priority setters succeeded.");
            return eResult_Succeeded;
        }
        TraceInformation(L"JX::CProcessPrioritySetterMgr::Run(919) : Waiting on stop signal for %lu milliseconds, "
                         L"%lu of %lu",
                         static_cast<unsigned long>(m_dwRetryFrequencyMs), static_cast<unsigned long>(ullPass),
                         static_cast<unsigned long>(ullPasses));
        // The stop event also serves as the retry delay: a signal ends the run at once, and a
        // timeout moves on to the next pass.
        if (ZIRA::SystemCalls().WaitForObject(hStop, m_dwRetryFrequencyMs) == WAIT_OBJECT_0) {
            TraceWarning(L"JX::CProcessPrioritySetterMgr::Run(924) : Terminate signalled received prior to "
                         L"successfully applying all priority setters!");
            return eResult_Incomplete;
        }
        if (ullPass + 1 >= ullPasses)
            return eResult_Incomplete;
    }
}

DWORD CProcessPrioritySetterMgr::Run()
{
    TraceInformation(L"JX::CProcessPrioritySetterMgr::Run(832) : Entered");
    std::vector<CPrioritySetterRef> vecSetters;
    // Stays Incomplete when the handle is missing or the setters could not be built.
    DWORD dwResult = eResult_Incomplete;
    bool bBuilt = false;
    {
        // The setters are built under the lock, but the passes run outside it, so Stop, IsRunning
        // and GetResult are not blocked while setters work.
        CAutoLock lock(m_lock);
        m_dwResult = eResult_Running;
        if (!m_hProcess.IsHandle()) {
            TraceError(L"JX::CProcessPrioritySetterMgr::Run(857) : !m_hProcess.IsHandle()");
        } else {
            bBuilt = BuildSetters(vecSetters);
            if (bBuilt)
                TraceInformation(L"JX::CProcessPrioritySetterMgr::Run(864) : Filled priority setters collection...");
        }
    }
    if (bBuilt)
        dwResult = RunPasses(vecSetters);

    // The setters are destroyed before the process handle they act on is closed.
    vecSetters.clear();
    CAutoLock lock(m_lock);
    // The result is stored and the handle closed under one lock, so a reader never sees the final
    // result while the handle is still open.
    m_dwResult = dwResult;
    TraceInformation(L"JX::CProcessPrioritySetterMgr::Run(952) : Result updated to 0x%08x", dwResult);
    TraceInformation(L"JX::CProcessPrioritySetterMgr::Run(955) : Closing process handle 0x%08x",
                     HandleToULong(m_hProcess.Get()));
    m_hProcess.Close();
    TraceInformation(L"JX::CProcessPrioritySetterMgr::Run(959) : Exiting");
    return dwResult;
}

}  // namespace JX
