/*
 * Wraps the install UI module and its frame object behind one lock. Load loads the module if none
 * is loaded yet, links its trace output, then creates and initialises the frame; any failure after
 * loading unloads the module again. DisplayFrame and CloseFrame take a frame reference and a
 * module pin under the lock via TakeFrame, then call outside it, so the two can run at once on
 * different threads. GetFrame hands out a reference under the lock, and Unload, which the
 * destructor also runs, removes the link, the frame and the module, in that order.
 */
#include "InstallUIWrapper.h"

#include <new>
#include <string>

#include "BootlingTrace.h"
#include "ZIRA_Result.h"
#include "kqPathUtils.h"

namespace {
const HRESULT kUILoadFailed = static_cast<HRESULT>(0x8000FFFFUL);  // E_UNEXPECTED
// Callers treat a UI module that is not there like a missing file.
const HRESULT kUIModuleMissing = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

// The wrapper's lines (CInstallUIWrapper).
constexpr wchar_t kLoadStart[] = L"Start: Load InstallUI";
constexpr wchar_t kLoadFinished[] = L"Finish: Load InstallUI";
constexpr wchar_t kModuleMissing[] = L"Finish: Load InstallUI (ERROR_FILE_NOT_FOUND)";
constexpr wchar_t kModuleNotLoaded[] = L"CInstallUIWrapper::Load(57) : failed to initialize InstallUI: %s (0x%08x)";
constexpr wchar_t kFrameNotCreated[] =
    L"CInstallUIWrapper::Load(79) : failed to create install UI frame object (0x%08x)";
constexpr wchar_t kFrameNotInitialized[] =
    L"CInstallUIWrapper::Load(87) : engine IInstallUIFrame::Initialize failed (0x%08x)";
constexpr wchar_t kDisplayBeforeLoad[] = L"CInstallUIWrapper::DisplayFrame(117) : must call Load first";
constexpr wchar_t kCloseBeforeLoad[] = L"CInstallUIWrapper::CloseFrame(134) : must call Load first";
constexpr wchar_t kGetFrameBeforeLoad[] = L"CInstallUIWrapper::GetFrame(149) : must call Load first";
constexpr wchar_t kNoFrameOutput[] = L"CInstallUIWrapper::GetFrame(106) : no output for the frame";
}  // namespace

CInstallUIWrapper::~CInstallUIWrapper()
{
    Unload();
}

bool CInstallUIWrapper::SetInstallCache(const wchar_t* pszCacheFolder)
{
    CAutoLock lock(m_Lock);
    return SetAllowedFolder(pszCacheFolder);
}

HRESULT CInstallUIWrapper::Load(const wchar_t* pszFolder)
{
    CAutoLock lock(m_Lock);
    // With a frame present, nothing is reloaded or relinked, unlike the engine wrapper's second
    // pass.
    if (m_spFrame)
        return kAlreadyLoaded;
    TraceInformation(kLoadStart);
    // With a module already loaded, loading and linking are skipped and only the frame is created.
    if (!IsLoaded())
    {
        std::wstring strPath;
        if (!CombinePathFormat(strPath, pszFolder ? pszFolder : L"", L"%s", kszInstallUIModuleName))
            return E_OUTOFMEMORY;
        const HRESULT hrLoad = CModuleLoader::Load(strPath.c_str());
        // This load result is reported as a missing file and traced as information, not as an
        // error.
        if (hrLoad == KQERR_LOADFAILED)
        {
            TraceInformation(kModuleMissing);
            return kUIModuleMissing;
        }
        ZIRA_RETURN_IF(FAILED(hrLoad), kUILoadFailed, kModuleNotLoaded, strPath.c_str(), static_cast<unsigned>(hrLoad));
        CDebugOutput* pModuleOutput = GetModuleDebugOutput(kszGetDebugOutputExport);
        // No trace link when the export is missing or the allocation fails.
        if (pModuleOutput)
            m_spTraceLink.reset(new (std::nothrow) CDebugOutputLink(pModuleOutput, &GetProcessDebugOutput()));
    }

    CSmartPtr<IInstallUIFrame> spFrame;
    HRESULT hrCreate = CreateObject(CLSID_InstallUIFrame, IInstallUIFrame::kIid, spFrame.ReceiveVoid());
    // Success with a null object is treated as a failure.
    if (SUCCEEDED(hrCreate) && !spFrame)
        hrCreate = E_POINTER;
    if (FAILED(hrCreate))
    {
        // The module is unloaded on this failure, so the next Load starts from scratch.
        UnloadLocked();
        return ZIRA::TraceFailure(kUILoadFailed, kFrameNotCreated, static_cast<unsigned>(hrCreate));
    }
    const HRESULT hrInitialize = spFrame->Initialize();
    if (FAILED(hrInitialize))
    {
        // The frame is released before its module is unloaded.
        spFrame.Reset();
        UnloadLocked();
        // The frame's own result is returned, not kUILoadFailed.
        return ZIRA::TraceFailure(hrInitialize, kFrameNotInitialized, static_cast<unsigned>(hrInitialize));
    }
    // Stored only after Initialize succeeded, so TakeFrame, GetFrame and HasFrame never see an
    // uninitialised frame.
    m_spFrame = std::move(spFrame);
    TraceInformation(kLoadFinished);
    return S_OK;
}

bool CInstallUIWrapper::TakeFrame(CSmartPtr<IInstallUIFrame>& spFrame, CModuleHandle& modulePin)
{
    CAutoLock lock(m_Lock);
    if (!m_spFrame || !AddModuleReference(modulePin))
        return false;
    spFrame = m_spFrame;
    return true;
}

HRESULT CInstallUIWrapper::DisplayFrame()
{
    // Declared before the reference, so the module outlives the frame's last Release.
    CModuleHandle modulePin;
    CSmartPtr<IInstallUIFrame> spFrame;
    ZIRA_RETURN_IF(!TakeFrame(spFrame, modulePin), E_POINTER, kDisplayBeforeLoad);
    return spFrame->DisplayFrame();
}

HRESULT CInstallUIWrapper::CloseFrame()
{
    CModuleHandle modulePin;
    CSmartPtr<IInstallUIFrame> spFrame;
    ZIRA_RETURN_IF(!TakeFrame(spFrame, modulePin), E_POINTER, kCloseBeforeLoad);
    return spFrame->CloseFrame();
}

HRESULT CInstallUIWrapper::GetFrame(IInstallUIFrame** ppFrame)
{
    // The output is cleared first, so the caller holds nullptr after every failure.
    if (ppFrame)
        *ppFrame = nullptr;
    CAutoLock lock(m_Lock);
    ZIRA_RETURN_IF(!m_spFrame, E_POINTER, kGetFrameBeforeLoad);
    ZIRA_RETURN_IF(!ppFrame, E_POINTER, kNoFrameOutput);
    m_spFrame.CopyTo(ppFrame);
    return S_OK;
}

bool CInstallUIWrapper::HasFrame()
{
    CAutoLock lock(m_Lock);
    // Reports state without tracing, unlike the operations that fail before Load.
    return static_cast<bool>(m_spFrame);
}

void CInstallUIWrapper::Unload()
{
    CAutoLock lock(m_Lock);
    UnloadLocked();
}

// The caller must hold m_Lock; Load calls this while it already holds the lock.
void CInstallUIWrapper::UnloadLocked()
{
    // The linked trace object lives in the module: unlink before the module goes.
    m_spTraceLink.reset();
    m_spFrame.Reset();
    CModuleLoader::Unload();
}
