#include "RefEngine.h"

#include <new>
#include "RefEngineInstall.h"
#include "RefModuleFiles.h"
#include "RefPrivate.h"
#include "RefValues.h"
#include "ZIRA_PackageFormat.h"
#include "ZIRA_Result.h"
#include "kqTrace.h"

namespace {

const DWORD kTracedContextKeys[] = {
    eContextKey_ManifestPath, eContextKey_CacheFolder, eContextKey_LogFolder,  eContextKey_TempFolder,
    eContextKey_BaseFolder,   eContextKey_LogRoot,     eContextKey_ProgramPath, eContextKey_ProgramFolder,
    eContextKey_CachedStub,   eContextKey_UninstallElsewhere, eContextKey_LanguageMissing,
};

const HRESULT kBadScript = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
// How often Start looks for the hold file.
const DWORD kHoldPollMs = 50;

// Runs a step's outcome: a crash step faults here, on the calling thread, like a real engine bug.
HRESULT Outcome(const CEngineStep& step)
{
    if (step.bCrash)
        FaultWithAccessViolation();
    return step.hrResult;
}

}  // namespace

void FaultWithAccessViolation()
{
    // Read through a volatile pointer, so the compiler cannot see the null and must emit the store.
    volatile LONG* volatile pNowhere = nullptr;
    *pNowhere = 0;
    for (;;)
        TerminateProcess(GetCurrentProcess(), static_cast<UINT>(EXCEPTION_ACCESS_VIOLATION));
}

IObjectBase* CRefEngine::Create()
{
    return static_cast<IEngineManager*>(new (std::nothrow) CRefEngine);
}

HRESULT CRefEngine::QueryInterface(const GUID& riid, void** ppObject)
{
    if (!ppObject)
        return KQERR_INVALIDARG;
    if (riid == IObjectBase::kIid || riid == IEngineManager::kIid)
        return AnswerInterface(static_cast<IEngineManager*>(this), ppObject);
    return RefuseInterface(ppObject);
}

HRESULT CRefEngine::Initialize(DWORD dwMode, IKeyValueCollection* pContext, IInstallUIFrame* pFrame,
                               IInstallUI* pInstallUI)
{
    HRESULT hr = ZIRA::GuardAllocation([&]() -> HRESULT {
        {
            CAutoLock lock(m_lock);
            m_spContext = CSmartPtr<IKeyValueCollection>(pContext);
            std::wstring strIsolationId;
            GetContextSetting(pContext, ZIRA::eSettingKey_IsolationId, strIsolationId);
            m_callCounts.SetIsolationId(strIsolationId);
        }
        TraceContext();
        if (!pContext) {
            TakeUI(pFrame, pInstallUI);
            return ZIRA::TraceFailure(E_INVALIDARG, L"CRefEngine::Initialize(%d) : no install context", __LINE__);
        }
        // The switches are read in every case, so that a scripted Start that installs knows
        // them; only an unscripted Initialize fails on a malformed INSTALLDIR.
        SEngineRequest request;
        const HRESULT hrSwitches = ReadEngineSwitches(pContext, request);
        {
            CAutoLock lock(m_lock);
            m_request = request;
        }
        TakeUI(pFrame, pInstallUI);
        CEngineScript script;
        CEngineStep step;
        if (TakeScriptedStep(eEngineOperation_Initialize, step, script))
            return Outcome(step);
        return hrSwitches;
    });
    // A failed engine is not started; the host may unload the UI module next.
    if (FAILED(hr))
        ReleaseUI();
    TraceInformation(L"RefEngine: Initialize(mode=%lu) -> 0x%08x", dwMode, hr);
    return hr;
}

HRESULT CRefEngine::SetOEMUI(IInstallUIFrame* pFrame, IInstallUI* pInstallUI)
{
    TraceInformation(L"RefEngine: SetOEMUI");
    TraceContext();
    TakeUI(pFrame, pInstallUI);
    return S_OK;
}

HRESULT CRefEngine::ProcessCommandLineSwitches(bool* pbTrayMode)
{
    bool bTray = false;
    HRESULT hr = ZIRA::GuardAllocation([&]() -> HRESULT {
        ZIRA_RETURN_IF(!pbTrayMode, E_POINTER, L"CRefEngine::ProcessCommandLineSwitches(105) : no output");
        CEngineScript script;
        CEngineStep step;
        if (!TakeScriptedStep(eEngineOperation_ProcessCommandLineSwitches, step, script))
            return S_OK;
        bTray = step.bTray;
        return Outcome(step);
    });
    if (pbTrayMode)
        *pbTrayMode = bTray;
    TraceInformation(L"RefEngine: ProcessCommandLineSwitches -> 0x%08x (tray %d)", hr, bTray ? 1 : 0);
    return hr;
}

HRESULT CRefEngine::Start(IKeyValueCollection* pResults)
{
    CSmartPtr<IInstallUI> spInstallUI;
    {
        CAutoLock lock(m_lock);
        spInstallUI = m_spInstallUI;
    }
    HRESULT hr = ZIRA::GuardAllocation([&]() -> HRESULT {
        // The UI's Cancel counts from here to the end of Start.
        CInstallCancel cancel(spInstallUI.Get());
        ZIRA_RETURN_IF(!pResults, E_POINTER, L"CRefEngine::Start(129) : no results collection");
        CEngineScript script;
        CEngineStep step;
        if (!TakeScriptedStep(eEngineOperation_Start, step, script))
        {
            const HRESULT hrInstall = RunInstall(pResults, cancel);
            if (SUCCEEDED(hrInstall))
            {
                CAutoLock lock(m_lock);
                m_callCounts.Remove();
            }
            return hrInstall;
        }
        // Where the install waits for the hold file: HoldAt a stage ("start", the default, holds
        // Start before anything else), or HoldPercent a share of the product's bytes.
        std::wstring strHoldAt;
        std::wstring strHoldPercent;
        std::wstring strHoldFile;
        script.Values().Get(L"HoldFile", strHoldFile);
        const bool bHoldAt = script.Values().Get(L"HoldAt", strHoldAt) && _wcsicmp(strHoldAt.c_str(), L"start") != 0;
        if (bHoldAt) {
            if (_wcsicmp(strHoldAt.c_str(), L"product") == 0)
                cancel.HoldAtStage(IInstallProgress::eStage_ProductWriting, strHoldFile);
            else if (_wcsicmp(strHoldAt.c_str(), L"registered") == 0)
                cancel.HoldAtStage(IInstallProgress::eStage_Registered, strHoldFile);
            else if (_wcsicmp(strHoldAt.c_str(), L"removed") == 0)
                cancel.HoldAtStage(IInstallProgress::eStage_ProductRemoved, strHoldFile);
            else
                return ZIRA::TraceFailure(kBadScript,
                                          L"CRefEngine::Start(157) : HoldAt= is none of start, product, registered, removed");
        } else if (script.Values().Get(L"HoldPercent", strHoldPercent)) {
            DWORD dwHoldPercent = 0;
            if (!ParseDecimal(strHoldPercent, 100, dwHoldPercent))
                return ZIRA::TraceFailure(kBadScript, L"CRefEngine::Start(165) : HoldPercent= is not a percentage");
            cancel.HoldAt(dwHoldPercent, strHoldFile);
        }
        else
            WaitWhileHoldFileExists(script);
        // A scripted success does the engine's real work first, as an unscripted Start would,
        // unless the script says Install=0; any other step stands for the whole Start and
        // installs nothing.
        if (step.hrResult == S_OK && !step.bCrash) {
            std::wstring strInstall;
            DWORD dwInstall = 1;
            if (script.Values().Get(L"Install", strInstall) && !ParseDecimal(strInstall, 1, dwInstall))
                return ZIRA::TraceFailure(kBadScript, L"CRefEngine::Start(150) : Install= is neither 0 nor 1");
            if (dwInstall != 0)
                ZIRA_RETURN_IF_FAILED(RunInstall(pResults, cancel), L"CRefEngine::Start(153) : the install failed (0x%08x)", hrFailed);
        }
        ZIRA_RETURN_IF_FAILED(ApplyScriptedResults(script, pResults),
                              L"CRefEngine::Start(156) : bad result values in the script (0x%08x)", hrFailed);
        return Outcome(step);
    });
    {
        SEngineRequest request;
        CSmartPtr<IKeyValueCollection> spContext;
        {
            CAutoLock lock(m_lock);
            request = m_request;
            spContext = m_spContext;
        }
        RequestCleanUpAfterFailedFirstInstall(request, spContext.Get(), pResults, hr);
    }
    // The reference UI's end page shows how Start ended.
    CSmartPtr<IReferenceUIContext> spReferenceUI;
    if (spInstallUI && SUCCEEDED(spReferenceUI.QueryFrom(spInstallUI.Get())) && spReferenceUI)
        spReferenceUI->SetResult(hr);
    // The pass is over: the UI objects live in the UI module, which the host may unload before
    // it releases the engine. A next pass hands them in again (SetOEMUI).
    ReleaseUI();
    TraceInformation(L"RefEngine: Start -> 0x%08x", hr);
    return hr;
}

bool CRefEngine::TakeScriptedStep(EEngineOperation eOperation, CEngineStep& step, CEngineScript& script)
{
    if (!script.Load(GetScriptPath(kszEngineScriptVariable, kszEngineScriptFile)))
        return false;
    DWORD dwCall = 0;
    {
        CAutoLock lock(m_lock);
        m_callCounts.Refresh();
        dwCall = m_callCounts.Next(eOperation);
    }
    step = script.GetStep(eOperation, dwCall);
    return true;
}

HRESULT CRefEngine::ApplyScriptedResults(const CEngineScript& script, IKeyValueCollection* pResults)
{
    const CRefScript& values = script.Values();
    std::wstring strValue;
    if (values.Get(L"Result0", strValue) && !pResults->SetStringW(eResultKey_ProgramToStart, strValue.c_str()))
        return E_OUTOFMEMORY;
    const struct
    {
        const wchar_t* pszName;
        DWORD dwKey;
    } flags[] = {{L"Result1", eResultKey_StartRebootTray}, {L"Result3", eResultKey_RemoveCache}};
    for (const auto& flag : flags)
    {
        if (!values.Get(flag.pszName, strValue))
            continue;
        DWORD dwFlag = 0;
        if (!ParseDecimal(strValue, 1, dwFlag))
            return kBadScript;
        if (!pResults->SetBool(flag.dwKey, dwFlag != 0))
            return E_OUTOFMEMORY;
    }
    if (values.Get(L"Result4", strValue))
    {
        DWORD dwExitCode = 0;
        if (!ParseHex32(strValue, dwExitCode))
            return kBadScript;
        if (!pResults->SetDWord(eResultKey_ExitCode, dwExitCode))
            return E_OUTOFMEMORY;
    }
    return S_OK;
}

void CRefEngine::WaitWhileHoldFileExists(const CEngineScript& script)
{
    std::wstring strHoldFile;
    if (!script.Values().Get(L"HoldFile", strHoldFile) || strHoldFile.empty())
        return;
    TraceInformation(L"RefEngine: holding at the start while %ls exists", strHoldFile.c_str());
    while (FileExists(strHoldFile))
        Sleep(kHoldPollMs);
}

HRESULT CRefEngine::RunInstall(IKeyValueCollection* pResults, const CInstallCancel& cancel)
{
    CSmartPtr<IKeyValueCollection> spContext;
    SEngineRequest request;
    {
        CAutoLock lock(m_lock);
        spContext = m_spContext;
        request = m_request;
    }
    // Outside the lock: the install takes long, and the UI calls back into its sink.
    return RunEngineInstall(request, spContext.Get(), cancel, pResults);
}

void CRefEngine::TakeUI(IInstallUIFrame* pFrame, IInstallUI* pInstallUI)
{
    CSmartPtr<IKeyValueCollection> spContext;
    SEngineRequest request;
    {
        CAutoLock lock(m_lock);
        m_spFrame = CSmartPtr<IInstallUIFrame>(pFrame);
        m_spInstallUI = CSmartPtr<IInstallUI>(pInstallUI);
        spContext = m_spContext;
        request = m_request;
    }
    // Outside the lock: the UI object takes its own.
    CSmartPtr<IReferenceUIContext> spReferenceUI;
    if (!pInstallUI || FAILED(spReferenceUI.QueryFrom(pInstallUI)) || !spReferenceUI || !spContext)
        return;
    ZIRA::GuardAllocation([&]() -> HRESULT {
        // The folder is shown only when the settings name the product; a malformed INSTALLDIR
        // has been reported by Initialize already.
        std::wstring strFolder;
        std::wstring strProductId;
        if (!request.bSwitchesValid || !GetContextSetting(spContext.Get(), ZIRA::eSettingKey_ProductId, strProductId) ||
            strProductId.empty() || FAILED(GetEngineInstallFolder(spContext.Get(), strFolder)))
            strFolder.clear();
        SReferenceRun run;
        run.pszInstallFolder = strFolder.c_str();
        run.bUninstall = request.bUninstall;
        run.bReducedUI = request.bReducedUI;
        return spReferenceUI->SetInstallContext(spContext.Get(), run);
    });
}

void CRefEngine::ReleaseUI()
{
    CSmartPtr<IInstallUIFrame> spFrame;
    CSmartPtr<IInstallUI> spInstallUI;
    {
        CAutoLock lock(m_lock);
        spFrame.Swap(m_spFrame);
        spInstallUI.Swap(m_spInstallUI);
    }
    // Released here, outside the lock.
}

void CRefEngine::TraceContext()
{
    CSmartPtr<IKeyValueCollection> spContext;
    {
        CAutoLock lock(m_lock);
        spContext = m_spContext;
    }
    for (DWORD dwKey : kTracedContextKeys)
        TraceInformation(L"RefEngine: context %lu = %s", dwKey, DescribeValue(spContext.Get(), dwKey).c_str());
}
