/*
 * Runs the OEM tray, whose message loop holds the main thread until the tray is removed, plus an
 * optional IPC server through which another process with the same build id can trigger
 * configuration. StartIPCServer loads the IPC module into m_IPCModule and builds a listening
 * server that routes both configure commands to OnCommand; SignalServer is the client side, with
 * its own short-lived module copy. Show registers this object as the tray sink and runs the loop;
 * OnEvent records what happened and removes the tray, ending the loop. m_lock guards the state
 * shared with the IPC thread, and Close tears it down.
 */
#include "OEMTray.h"

#include <new>
#include <string>

#include "BootlingTrace.h"
#include "EngineWrapper.h"
#include "ZIRA_Result.h"
#include "kqPathUtils.h"

namespace {

// The tray's lines (COEMTray); a caller's name goes before the IPC module's load failure.
constexpr wchar_t kIPCModuleNotLoaded[] = L"%s : failed to initialize kqIPC: %s (0x%08x)";
constexpr wchar_t kSignalServerCaller[] = L"COEMTray::SignalServer(163)";
constexpr wchar_t kSignalLibraryNotCreated[] = L"COEMTray::SignalServer(172) : failed to create ComLib: 0x%08x";
constexpr wchar_t kConfigurationRequested[] = L"configuration request to the tray: 0x%08x";
constexpr wchar_t kStartServerCaller[] = L"COEMTray::StartIPCServer(212)";
constexpr wchar_t kServerLibraryNotCreated[] = L"COEMTray::StartIPCServer(223) : failed to create ComLib: 0x%08x";
constexpr wchar_t kServerNotCreated[] = L"COEMTray::StartIPCServer(234) : failed to create IPC server: 0x%08x";
constexpr wchar_t kConfigureNotRegistered[] =
    L"COEMTray::StartIPCServer(242) : failed to register command (COMMAND): 0x%08x";
constexpr wchar_t kSilentConfigureNotRegistered[] =
    L"COEMTray::StartIPCServer(249) : failed to register command (SILENTCFG): 0x%08x";
constexpr wchar_t kListenFailed[] = L"COEMTray::StartIPCServer(257) : failed to listen: 0x%08x";
constexpr wchar_t kNoFrame[] = L"COEMTray::Show(118) : UI frame not set";
constexpr wchar_t kNoInstallTray[] = L"COEMTray::Show(125) : failed to get InstallTray: 0x%08x";
constexpr wchar_t kTrayNotShown[] = L"COEMTray::Show(167) : the tray cannot be shown: 0x%08x";
constexpr wchar_t kUninstallElsewhere[] = L"uninstall was launched from another process";
constexpr wchar_t kClosedElsewhere[] = L"tray was closed from another process";
constexpr wchar_t kCommandReceived[] = L"IPC command received";
constexpr wchar_t kTraySignaled[] = L"tray was signaled (%d)";
constexpr wchar_t kTraySignaledDirectly[] = L"tray was signaled (direct)";

// Loaded only by the checks below; a path that cannot be built is no module.
bool ModulePath(const wchar_t* pszFolder, std::wstring& strPath)
{
    return pszFolder && *pszFolder &&
           ZIRA::GuardAllocation([&] { return CombinePathFormat(strPath, pszFolder, L"%s", kszIPCModuleName); });
}

// The engine module of the folder, loaded for the time of an IPC operation as the IPC module
// expects; only from the folder given, its result does not matter.
void LoadEngineBeside(CEngineWrapper& engine, const wchar_t* pszFolder)
{
    // Load is attempted only when the install cache can be set to the folder; neither outcome is
    // reported, so the IPC operation goes on either way.
    if (engine.SetInstallCache(pszFolder))
        engine.Load(pszFolder);
}

}  // namespace

void RunTrayMessageLoop()
{
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

COEMTray* COEMTray::Create(IInstallUIFrame* pFrame)
{
    COEMTray* pTray = new (std::nothrow) COEMTray;
    if (pTray)
        pTray->m_spFrame = CSmartPtr<IInstallUIFrame>(pFrame);
    return pTray;
}

COEMTray::~COEMTray()
{
    Close();
}

HRESULT COEMTray::QueryInterface(const GUID& riid, void** ppObject)
{
    if (!ppObject)
        return KQERR_INVALIDARG;
    if (riid == IObjectBase::kIid || riid == ISetupEventSink::kIid)
        return AnswerInterface(static_cast<ISetupEventSink*>(this), ppObject);
    if (riid == IIPCCommandSink::kIid)
        return AnswerInterface(static_cast<IIPCCommandSink*>(this), ppObject);
    return RefuseInterface(ppObject);
}

HRESULT COEMTray::LoadIPCModule(const wchar_t* pszFolder, CFolderModuleLoader& module,
                                std::unique_ptr<CDebugOutputLink>& spTraceLink,
                                const wchar_t* pszCaller)
{
    std::wstring strPath;
    if (!ModulePath(pszFolder, strPath))
        return E_INVALIDARG;
    // A loader that already holds the module is left alone, so repeated StartIPCServer calls load
    // it and create the trace link only once.
    if (!module.IsLoaded()) {
        // Only a module inside the folder (the install cache) is taken.
        HRESULT hr = module.SetAllowedFolder(pszFolder) ? module.Load(strPath.c_str()) : E_INVALIDARG;
        ZIRA_RETURN_IF(FAILED(hr), hr, kIPCModuleNotLoaded, pszCaller, strPath.c_str(), hr);
        CDebugOutput* pModuleOutput = module.GetModuleDebugOutput(kszGetDebugOutputExport);
        // The module's trace output is linked into the process log only when the module exports
        // it; a missing export or a failed allocation leaves the link empty without failing the
        // load.
        if (pModuleOutput)
            spTraceLink.reset(new (std::nothrow) CDebugOutputLink(pModuleOutput, &GetProcessDebugOutput()));
    }
    return S_OK;
}

bool COEMTray::SignalServer(const wchar_t* pszFolder, const wchar_t* pszBuildId, bool bSilent)
{
    CEngineWrapper engine;
    LoadEngineBeside(engine, pszFolder);
    CFolderModuleLoader module;
    std::unique_ptr<CDebugOutputLink> spTraceLink;
    CSmartPtr<IIPCLibrary> spLibrary;
    if (FAILED(LoadIPCModule(pszFolder, module, spTraceLink, kSignalServerCaller)))
        return false;
    HRESULT hr = module.CreateObject(CLSID_IPCLibrary, IIPCLibrary::kIid, spLibrary.ReceiveVoid());
    if (FAILED(hr) || !spLibrary) {
        TraceError(kSignalLibraryNotCreated, FAILED(hr) ? hr : E_POINTER);
        return false;
    }
    bool bSent = false;
    {
        CSmartPtr<IIPCClient> spClient;
        // The client is scoped to this block so it is released before the library and the module
        // below.
        hr = spLibrary->CreateClient(pszBuildId, spClient.Receive());
        if (SUCCEEDED(hr) && spClient) {
            hr = spClient->SendCommand(bSilent ? kIPCCommand_SilentConfigure : kIPCCommand_Configure, 0, 0);
            bSent = SUCCEEDED(hr);
        }
    }
    TraceInformation(kConfigurationRequested, hr);
    // The module's objects go before the module.
    spLibrary.Reset();
    spTraceLink.reset();
    module.Unload();
    return bSent;
}

bool COEMTray::StartIPCServer(const wchar_t* pszFolder, const wchar_t* pszBuildId)
{
    CEngineWrapper engine;
    LoadEngineBeside(engine, pszFolder);
    // The engine is loaded before taking the lock; the lock then covers the module, library and
    // server members that Close swaps out under the same lock.
    CAutoLock lock(m_lock);
    if (FAILED(LoadIPCModule(pszFolder, m_IPCModule, m_spTraceLink, kStartServerCaller)))
        return false;
    if (!m_spIPCLibrary) {
        const HRESULT hr = m_IPCModule.CreateObject(CLSID_IPCLibrary, IIPCLibrary::kIid, m_spIPCLibrary.ReceiveVoid());
        if (FAILED(hr) || !m_spIPCLibrary) {
            TraceError(kServerLibraryNotCreated, FAILED(hr) ? hr : E_POINTER);
            return false;
        }
    }
    // An existing server makes the call succeed without looking at pszBuildId, so a second call
    // never opens a second channel.
    if (m_spServer)
        return true;

    CSmartPtr<IIPCServer> spServer;
    HRESULT hr = m_spIPCLibrary->CreateServer(pszBuildId, spServer.Receive());
    // The server is stored in m_spServer only after both commands are registered and Listen
    // succeeds; on an earlier failure the local pointer releases the half-built server, while the
    // loaded module and library stay for a later attempt.
    ZIRA_RETURN_IF(FAILED(hr) || !spServer, false, kServerNotCreated, FAILED(hr) ? hr : E_POINTER);
    hr = spServer->RegisterCommand(kIPCCommand_Configure, this);
    ZIRA_RETURN_IF(FAILED(hr), false, kConfigureNotRegistered, hr);
    hr = spServer->RegisterCommand(kIPCCommand_SilentConfigure, this);
    ZIRA_RETURN_IF(FAILED(hr), false, kSilentConfigureNotRegistered, hr);
    hr = spServer->Listen();
    ZIRA_RETURN_IF(FAILED(hr), false, kListenFailed, hr);
    m_spServer = std::move(spServer);
    return true;
}

CSmartPtr<IInstallTray> COEMTray::Tray()
{
    // The tray pointer is read under the lock because Show writes it on the main thread while
    // OnCommand reads it on the IPC thread.
    CAutoLock lock(m_lock);
    return m_spTray;
}

bool COEMTray::Show(IInstallUIFrame* pFrame, const wchar_t* pszBuildId, bool bAsk)
{
    ZIRA_RETURN_IF(!pFrame, false, kNoFrame);
    CSmartPtr<IInstallTray> spTray;
    HRESULT hr = pFrame->GetInstallTray(spTray.Receive());
    ZIRA_RETURN_IF(FAILED(hr) || !spTray, false, kNoInstallTray, FAILED(hr) ? hr : E_POINTER);
    {
        CAutoLock lock(m_lock);
        m_spTray = spTray;
    }
    spTray->SetBuildId(pszBuildId);
    spTray->RegisterEventSink(this, 1);
    // The second argument 1 makes the tray visible and the third asks the user when bAsk is true;
    // on success the loop below runs until the tray's removal posts WM_QUIT.
    hr = spTray->Show(eTrayKind_OEM, 1, bAsk ? 1 : 0);
    if (SUCCEEDED(hr))
        RunTrayMessageLoop();
    else
        TraceError(kTrayNotShown, hr);
    spTray->RegisterEventSink(nullptr, 0);
    // Set after the loop whether or not the tray was shown, so a command arriving after Show
    // returned is answered with E_ABORT.
    m_bTrayDone = true;
    return SUCCEEDED(hr);
}

void COEMTray::Close()
{
    CSmartPtr<IIPCServer> spServer;
    CSmartPtr<IIPCLibrary> spLibrary;
    {
        CAutoLock lock(m_lock);
        m_bTrayDone = true;
        // Setting m_bTrayDone and emptying the members under one lock makes any command arriving
        // from now on return E_ABORT.
        spServer.Swap(m_spServer);
        spLibrary.Swap(m_spIPCLibrary);
        m_spTray.Reset();
    }
    // Outside the lock: the server waits for its thread, which may be in OnCommand.
    spServer.Reset();
    spLibrary.Reset();
    // The trace link and the module are dropped only after the server and library are released,
    // since those objects come from the module.
    CAutoLock lock(m_lock);
    m_spTraceLink.reset();
    m_IPCModule.Unload();
}

HRESULT COEMTray::OnEvent(DWORD dwEvent)
{
    switch (dwEvent) {
    case eOEMTrayEvent_Configure:
        m_bConfigureRequested = true;
        break;
    case eOEMTrayEvent_UninstallElsewhere:
        TraceInformation(kUninstallElsewhere);
        m_bUninstallElsewhere = true;
        m_bConfigureRequested = true;
        break;
    case eOEMTrayEvent_ClosedElsewhere:
        TraceInformation(kClosedElsewhere);
        m_bClosedElsewhere = true;
        break;
    default:
        break;
    }
    // No further commands once the tray goes (the server itself is released by Close).
    m_bTrayDone = true;
    // Removing the tray with a visible flag of 0 ends Show's message loop through WM_QUIT; an
    // unknown event leaves the tray up while m_bTrayDone already refuses commands.
    if (dwEvent == eOEMTrayEvent_Configure || dwEvent == eOEMTrayEvent_UninstallElsewhere ||
        dwEvent == eOEMTrayEvent_ClosedElsewhere) {
        CSmartPtr<IInstallTray> spTray = Tray();
        if (spTray)
            spTray->Show(eTrayKind_OEM, 0, 0);
    }
    return S_OK;
}

HRESULT COEMTray::OnCommand(const GUID& command, DWORD /*dwArg1*/, DWORD /*dwArg2*/)
{
    if (command != kIPCCommand_Configure && command != kIPCCommand_SilentConfigure)
        return E_NOTIMPL;
    TraceInformation(kCommandReceived);
    if (m_bTrayDone)
        return E_ABORT;
    m_bSilentConfiguration = command == kIPCCommand_SilentConfigure;
    CSmartPtr<IInstallTray> spTray = Tray();
    if (!spTray)
        return E_ABORT;
    // SignalOtherInstance reports whether a running instance took the signal; when none did, the
    // configure event is raised here directly, on the IPC thread, which records the request and
    // removes the tray.
    const bool bSignaled = spTray->SignalOtherInstance(TRUE);
    TraceInformation(kTraySignaled, bSignaled ? 1 : 0);
    if (!bSignaled) {
        TraceInformation(kTraySignaledDirectly);
        OnEvent(eOEMTrayEvent_Configure);
    }
    return S_OK;
}
