/*
 * Wraps the engine module and its engine manager object behind one lock. Load builds the module
 * path in the given folder, loads the module through the CModuleLoader base, links the module's
 * trace output, and creates the object. Each forwarding method uses TakeEngine to take a counted
 * object reference and a module pin under the lock, then makes its call outside the lock. Unload,
 * which the destructor also runs, tears down in order: trace link, object, module. A forwarding
 * call before a successful Load returns E_POINTER.
 */
#include "EngineWrapper.h"

#include <new>
#include <string>

#include "BootlingTrace.h"
#include "ZIRA_Result.h"
#include "kqPathUtils.h"

namespace {
const HRESULT kEngineLoadFailed = static_cast<HRESULT>(0x8000FFFFUL);  // E_UNEXPECTED

// The wrapper's lines (CEngineWrapper).
constexpr wchar_t kLoadStart[] = L"Start: Load EngineManager";
constexpr wchar_t kLoadFinished[] = L"Finish: Load EngineManager";
constexpr wchar_t kModuleNotLoaded[] = L"CEngineWrapper::Load(66) : failed to initialize Engine: %s (0x%08x)";
constexpr wchar_t kObjectNotCreated[] = L"CEngineWrapper::Load(82) : failed to create EngineManager object (0x%08x)";
constexpr wchar_t kInitializeBeforeLoad[] = L"CEngineWrapper::Initialize(113) : must call Load first";
constexpr wchar_t kStartBeforeLoad[] = L"CEngineWrapper::Start(130) : must call Load first";
constexpr wchar_t kSwitchesBeforeLoad[] = L"CEngineWrapper::ProcessCommandLineSwitches(147) : must call Load first";
constexpr wchar_t kSetOEMUIBeforeLoad[] = L"CEngineWrapper::SetOEMUI(164) : must call Load first";
}  // namespace

CEngineWrapper::~CEngineWrapper()
{
    Unload();
}

bool CEngineWrapper::SetInstallCache(const wchar_t* pszCacheFolder)
{
    CAutoLock lock(m_Lock);
    return SetAllowedFolder(pszCacheFolder);
}

void CEngineWrapper::RenewTraceLink()
{
    // The old link is destroyed before the new one is made; a module without the export, or a
    // failed nothrow allocation, leaves the run with no module trace rather than failing.
    m_spTraceLink.reset();
    CDebugOutput* pModuleOutput = GetModuleDebugOutput(kszGetDebugOutput2Export);
    if (pModuleOutput)
        m_spTraceLink.reset(new (std::nothrow) CDebugOutputLink(pModuleOutput, &GetProcessDebugOutput()));
}

HRESULT CEngineWrapper::Load(const wchar_t* pszFolder)
{
    CAutoLock lock(m_Lock);
    // With the object already present, nothing is reloaded; only the link is renewed.
    if (m_spEngine)
    {
        // A second pass: the engine keeps its state; its trace object may have been replaced.
        RenewTraceLink();
        return kAlreadyLoaded;
    }
    TraceInformation(kLoadStart);
    std::wstring strPath;
    // A null folder becomes "", so only the module name is combined.
    if (!CombinePathFormat(strPath, pszFolder ? pszFolder : L"", L"%s", kszEngineModuleName))
        return E_OUTOFMEMORY;
    const HRESULT hrLoad = CModuleLoader::Load(strPath.c_str());
    ZIRA_RETURN_IF(FAILED(hrLoad), kEngineLoadFailed, kModuleNotLoaded, strPath.c_str(), static_cast<unsigned>(hrLoad));
    // The link exists before CreateObject, so lines the module writes while the object is being
    // created reach the log.
    RenewTraceLink();

    CSmartPtr<IEngineManager> spEngine;
    const HRESULT hrCreate = CreateObject(CLSID_EngineManager, IEngineManager::kIid, spEngine.ReceiveVoid());
    // The module stays loaded: a later Load tries the object again.
    ZIRA_RETURN_IF(FAILED(hrCreate) || !spEngine, kEngineLoadFailed, kObjectNotCreated,
                   static_cast<unsigned>(SUCCEEDED(hrCreate) ? E_POINTER : hrCreate));
    // Stored only on success, so after a failed creation m_spEngine stays empty and the next Load
    // retries the object.
    m_spEngine = std::move(spEngine);
    TraceInformation(kLoadFinished);
    return S_OK;
}

bool CEngineWrapper::TakeEngine(CSmartPtr<IEngineManager>& spEngine, CModuleHandle& modulePin)
{
    CAutoLock lock(m_Lock);
    // Both are taken under the lock; on false, spEngine is left as it was.
    if (!m_spEngine || !AddModuleReference(modulePin))
        return false;
    spEngine = m_spEngine;
    return true;
}

HRESULT CEngineWrapper::Initialize(DWORD dwMode, IKeyValueCollection* pContext, IInstallUIFrame* pFrame,
                                   IInstallUI* pInstallUI)
{
    // Declared before the reference, so the module outlives the object's last Release.
    CModuleHandle modulePin;
    CSmartPtr<IEngineManager> spEngine;
    ZIRA_RETURN_IF(!TakeEngine(spEngine, modulePin), E_POINTER, kInitializeBeforeLoad);
    // Called outside the lock; on return, spEngine is destroyed before modulePin, so the release
    // runs while the module is still pinned.
    return spEngine->Initialize(dwMode, pContext, pFrame, pInstallUI);
}

HRESULT CEngineWrapper::Start(IKeyValueCollection* pResults)
{
    CModuleHandle modulePin;
    CSmartPtr<IEngineManager> spEngine;
    ZIRA_RETURN_IF(!TakeEngine(spEngine, modulePin), E_POINTER, kStartBeforeLoad);
    return spEngine->Start(pResults);
}

HRESULT CEngineWrapper::ProcessCommandLineSwitches(bool* pbTrayMode)
{
    CModuleHandle modulePin;
    CSmartPtr<IEngineManager> spEngine;
    ZIRA_RETURN_IF(!TakeEngine(spEngine, modulePin), E_POINTER, kSwitchesBeforeLoad);
    return spEngine->ProcessCommandLineSwitches(pbTrayMode);
}

HRESULT CEngineWrapper::SetOEMUI(IInstallUIFrame* pFrame, IInstallUI* pInstallUI)
{
    CModuleHandle modulePin;
    CSmartPtr<IEngineManager> spEngine;
    ZIRA_RETURN_IF(!TakeEngine(spEngine, modulePin), E_POINTER, kSetOEMUIBeforeLoad);
    return spEngine->SetOEMUI(pFrame, pInstallUI);
}

void CEngineWrapper::Unload()
{
    CAutoLock lock(m_Lock);
    // The linked trace object lives in the module: unlink before the module goes.
    m_spTraceLink.reset();
    m_spEngine.Reset();
    CModuleLoader::Unload();
}
