// The contract between the bootstrapper and the two modules that a package delivers into the
// install cache: the install engine "SetupCore.dll" and the install UI "SetupShell.dll". A
// module written against this header can be put into any package; the bootstrapper relies on
// nothing else.
//
// Binary form
//   - Every interface is a library object interface (kqObjectBase.h): slots 0 to 2 are
//     QueryInterface, AddRef, Release; the operations below follow in the order declared. The
//     order is the binary contract: never reorder, insert or remove a slot. Slots the host does
//     not call are declared as Reserved<slot> so that the later ones land in their place; a
//     module implements them (returning 0 is enough).
//   - Calling convention: the platform's default for virtual member functions (thiscall on
//     32-bit Windows, the same for MinGW GCC and MSVC); no variadic slots. bool is one byte.
//   - Strings are UTF-16 and terminated; a string argument is borrowed for the call only.
//   - Objects passed in are borrowed: a module that keeps one adds its own reference. Objects
//     handed out through an out argument carry one reference for the caller. An out argument is
//     cleared first, also on failure.
//   - Results are HRESULTs: negative is a failure; positive values other than 0 are successes
//     with a meaning (listed below) and are compared exactly.
//
// Module exports (extern "C", default calling convention, kqModuleExports.h):
//   "GetFactory"(class id, out IFactory)  both modules; the host asks the class ids below
//   "GetObjectCount"()                    both modules; a module without it is refused
//   "GetDebugOutput2"()                   engine, optional: its CDebugOutput, linked to the host's log
//   "GetDebugOutput"()                    UI, optional: the same
// The host loads the modules by full path from the install cache; their own dependencies are
// searched only in the module's folder and the system folder.
//
// Threading: the host calls the engine from its worker thread (Initialize, Start,
// ProcessCommandLineSwitches, SetOEMUI) and the frame from its main thread (Initialize,
// DisplayFrame, the install UI and tray objects); CloseFrame comes from any thread, also while
// DisplayFrame runs. Event sinks may be called on any thread of the module; a sink call must
// not wait for the host's main thread.
#pragma once
#include <windows.h>

#include "kqModuleExports.h"
#include "kqObjectBase.h"
#include "kqValueCollection.h"

// Module file names in the install cache.
constexpr wchar_t kszEngineModuleName[] = L"SetupCore.dll";
constexpr wchar_t kszInstallUIModuleName[] = L"SetupShell.dll";

// Class ids passed to "GetFactory".
// {7B15AE53-35D6-4D48-819D-543F10A4695B}
constexpr GUID CLSID_EngineManager = {0x7b15ae53, 0x35d6, 0x4d48, {0x81, 0x9d, 0x54, 0x3f, 0x10, 0xa4, 0x69, 0x5b}};
// {00DD2CF2-B751-4807-A0AC-91EB766A21AD}
constexpr GUID CLSID_InstallUIFrame = {0x00dd2cf2, 0xb751, 0x4807, {0xa0, 0xac, 0x91, 0xeb, 0x76, 0x6a, 0x21, 0xad}};

// Engine modes passed to IEngineManager::Initialize.
enum EEngineMode : DWORD
{
    eEngineMode_Install = 0,
    eEngineMode_PatchFailure1 = 4,  // the machine restarted after a patch failure (mode 1)
    eEngineMode_PatchFailure2 = 7,  // the same for patch failure mode 2
};

// Results with a meaning for the host.
// Initialize: the cache is damaged; the host may extract the package once more and retry.
constexpr HRESULT kEngineResult_ReExtract = static_cast<HRESULT>(0x80047C04UL);
// Initialize: a file of the cache is not trusted; with an incomplete cache the host removes it.
constexpr HRESULT kEngineResult_NotTrusted = static_cast<HRESULT>(0x800B0100UL);
// Start: reload the manifest and start once more.
constexpr HRESULT kEngineResult_Restart = static_cast<HRESULT>(0x80047C00UL);
// The run's result when ProcessCommandLineSwitches asked for tray mode.
constexpr HRESULT kEngineResult_TrayMode = static_cast<HRESULT>(0x00047C00L);
// Start: run the program of results key 0 after the install (0x00047C02: and then remove the cache).
constexpr HRESULT kEngineResult_RunProgram = static_cast<HRESULT>(0x00047C01L);
constexpr HRESULT kEngineResult_RunProgramAndCleanUp = static_cast<HRESULT>(0x00047C02L);
// Frame Initialize: the language resources could not be located (the host repairs fallback.dat
// in the cache and loads once more).
constexpr HRESULT kFrameResult_NoLanguage = E_FAIL;

// Keys of the install context collection that the host fills before IEngineManager::Initialize.
enum EContextKey : DWORD
{
    eContextKey_ManifestPath = 0,      // string: the current manifest (Install.mft)
    eContextKey_ProductArchive = 1,    // stream object: the product archive, a window on the package file
    eContextKey_Settings = 2,          // collection: a copy of the package's embedded settings
    eContextKey_OutputManifest = 3,    // stream object: the output manifest
    eContextKey_LayoutArchive = 6,     // stream object: the layout archive (while not extracted)
    eContextKey_AuxArchive = 7,        // stream object: a further archive of the package, if any
    eContextKey_CacheFolder = 100,     // string
    eContextKey_LogFolder = 101,       // string: this run's log folder
    eContextKey_TempFolder = 102,      // string
    eContextKey_BaseFolder = 103,      // string: the base install folder
    eContextKey_LogRoot = 104,         // string: the root of the log folders
    eContextKey_ProgramPath = 105,     // string: the bootstrapper's own path (long form)
    eContextKey_ProgramFolder = 106,   // string: its folder (long form)
    eContextKey_CachedStub = 107,      // string: the cached bootstrapper (cache\CacheStub.exe)
    eContextKey_UninstallElsewhere = 200,  // bool: an uninstall was launched from another process
    eContextKey_LanguageMissing = 201,     // bool: the installed product has a language the package lacks
};

// Keys of the results collection that the engine fills during Start.
enum EResultKey : DWORD
{
    eResultKey_ProgramToStart = 0,  // string: command line to start after the install
    eResultKey_StartRebootTray = 1, // bool: start the reboot tray after a restart-required result
    eResultKey_RemoveCache = 3,     // bool: remove the install cache at the end of the run
    eResultKey_ExitCode = 4,        // DWORD: the process exit code instead of the install result
};

// Pages of IInstallUI::SetStartPage and the keys of their page data collection.
enum EStartPage : DWORD
{
    eStartPage_Reboot = 9,   // data: DWORD eRebootPageKey_Kind
    eStartPage_Media = 10,   // data: string eMediaPageKey_Path
};
enum EPageDataKey : DWORD
{
    eRebootPageKey_Kind = 0,  // DWORD: eRebootPageKind_*
    eMediaPageKey_Path = 5,   // string: the package path in, the chosen path out
};
enum ERebootPageKind : DWORD
{
    eRebootPageKind_CacheComplete = 2,    // the cache holds complete.dat or finalzed.dat
    eRebootPageKind_CacheIncomplete = 5,  // it holds neither
};

// Events to a page sink (registered with IInstallUI::RegisterEventSink). Every event makes the
// host close the frame.
enum EPageEvent : DWORD
{
    ePageEvent_Cancelled = 1,
    ePageEvent_RestartNow = 5,
};

// Tray kinds of IInstallTray::Show.
enum ETrayKind : DWORD
{
    eTrayKind_Reboot = 0,
    eTrayKind_OEM = 2,
};
// Events to a tray sink (registered with IInstallTray::RegisterEventSink).
enum ETrayEvent : DWORD
{
    eRebootTrayEvent_Clicked = 0,
    eRebootTrayEvent_RestartChosen = 1,
    eOEMTrayEvent_Configure = 0,
    eOEMTrayEvent_UninstallElsewhere = 2,
    eOEMTrayEvent_ClosedElsewhere = 3,
};

// Receives page and tray events. The host implements it; a module calls it on any thread.
struct ISetupEventSink : public IObjectBase
{
    // {EB4DC5CF-85E1-48EA-BFF9-E23484FFD9A0}
    static constexpr GUID kIid = {0xeb4dc5cf, 0x85e1, 0x48ea, {0xbf, 0xf9, 0xe2, 0x34, 0x84, 0xff, 0xd9, 0xa0}};

    // Slot 3: one event (EPageEvent or ETrayEvent, by where the sink is registered).
    virtual HRESULT OnEvent(DWORD dwEvent) = 0;
};

// The install UI object: the pages of the frame. The frame hands it out (GetInstallUI); in a
// run without UI the host passes its own silent document (CSilentUIDocument) instead.
struct IInstallUI : public IObjectBase
{
    // {1F3D0DC9-402E-46F7-9834-9E2434E70B19}
    static constexpr GUID kIid = {0x1f3d0dc9, 0x402e, 0x46f7, {0x98, 0x34, 0x9e, 0x24, 0x34, 0xe7, 0x0b, 0x19}};

    // Slots 3 to 5: for the engine; the host does not call them. (The silent document's slot 3
    // forwards to Reserved11 with 1.)
    virtual HRESULT Reserved3() = 0;
    virtual HRESULT Reserved4(DWORD_PTR dwArg1, DWORD_PTR dwArg2) = 0;
    virtual HRESULT Reserved5(DWORD_PTR dwArg1, DWORD_PTR dwArg2) = 0;
    // Slot 6: the page the next DisplayFrame shows (EStartPage) and its data, which the page
    // may write its answer into (the media page's chosen path). The module keeps its own
    // reference to the data while the page lives.
    virtual HRESULT SetStartPage(DWORD dwPage, IKeyValueCollection* pPageData) = 0;
    // Slot 7: for the engine.
    virtual HRESULT Reserved7(DWORD_PTR dwArg1, DWORD_PTR dwArg2) = 0;
    // Slot 8: bRegister 1 registers the page sink (the module keeps a reference), 0 with no
    // sink removes it (the reference is released).
    virtual HRESULT RegisterEventSink(ISetupEventSink* pSink, DWORD bRegister) = 0;
    // Slot 9: the host passes 0 in silent, configuration-phase and patch-mode runs, before the
    // frame is displayed: the UI then asks the user nothing.
    virtual HRESULT SetInteractive(DWORD dwInteractive) = 0;
    // Slots 10 and 11: for the engine.
    virtual bool Reserved10(DWORD_PTR dwArg) = 0;
    virtual HRESULT Reserved11(DWORD_PTR dwArg) = 0;
};

// The notification-area icon of the UI module (reboot tray, OEM tray) and the signal between
// two instances of one package.
struct IInstallTray : public IObjectBase
{
    // {D784589E-33D6-4D9F-8195-B1B327E6F7A0}
    static constexpr GUID kIid = {0xd784589e, 0x33d6, 0x4d9f, {0x81, 0x95, 0xb1, 0xb3, 0x27, 0xe6, 0xf7, 0xa0}};

    // Slot 3: shows the tray of that kind (ETrayKind) and returns; the host then runs a message
    // loop on its thread. Reboot tray: (0, 1, 1); OEM tray: (2, 1, ask the user). The same call
    // with bVisible 0 removes the tray and posts WM_QUIT to the thread that showed it.
    virtual HRESULT Show(DWORD dwKind, DWORD bVisible, DWORD dwFlag) = 0;
    // Slot 4: registers (sink, 1) or removes (none, 0) the tray sink.
    virtual HRESULT RegisterEventSink(ISetupEventSink* pSink, DWORD bRegister) = 0;
    // Slot 5: signals a running instance of the same package (the one with the same build id);
    // true when one took the signal (and, with bActivate, came to the foreground).
    virtual bool SignalOtherInstance(DWORD bActivate) = 0;
    // Slot 6: the package's build id (settings key 14); names the instance signal.
    virtual HRESULT SetBuildId(const wchar_t* pszBuildId) = 0;
    // Slot 7: called only in a silent run with x, after SetBuildId; the result is ignored.
    virtual HRESULT SilentExtractNotify() = 0;
};

// The install UI frame: the window of the install and its pages.
struct IInstallUIFrame : public IObjectBase
{
    // {285E91E3-BFCC-4969-9FFD-D17B1609EC7E}
    static constexpr GUID kIid = {0x285e91e3, 0xbfcc, 0x4969, {0x9f, 0xfd, 0xd1, 0x7b, 0x16, 0x09, 0xec, 0x7e}};

    // Slot 3: loads the texts and prepares the window. kFrameResult_NoLanguage (0x80004005)
    // when no language resource can be located; the host then repairs fallback.dat in the cache
    // and loads the module once more.
    virtual HRESULT Initialize() = 0;
    // Slot 4: shows the frame and runs its message loop on the calling thread until the frame
    // is closed (CloseFrame, or the user).
    virtual HRESULT DisplayFrame() = 0;
    // Slot 5: callable from any thread, also while DisplayFrame runs; ends DisplayFrame.
    virtual HRESULT CloseFrame() = 0;
    // Slot 6: the frame's install UI object.
    virtual HRESULT GetInstallUI(IInstallUI** ppInstallUI) = 0;
    // Slot 7: the frame's tray object.
    virtual HRESULT GetInstallTray(IInstallTray** ppTray) = 0;
    // Slot 8: not called by the host.
    virtual HRESULT Reserved8() = 0;
    // Slot 9: true while the frame is displayed (the reboot tray then only brings it forward).
    virtual bool IsDisplayed() = 0;
};

// The configuration phase of a two-phase package: a frame may also answer this interface.
struct IConfigurationUIFrame : public IInstallUIFrame
{
    // {DCD5638E-8369-40E5-BEE1-58C4833237D7}
    static constexpr GUID kIid = {0xdcd5638e, 0x8369, 0x40e5, {0xbe, 0xe1, 0x58, 0xc4, 0x83, 0x32, 0x37, 0xd7}};

    // Slot 10: not called by the host.
    virtual HRESULT Reserved10() = 0;
    // Slot 11: the install UI object of the configuration phase; the host passes 0 for dwFlags.
    virtual HRESULT GetConfigurationUI(IInstallUI** ppInstallUI, DWORD dwFlags) = 0;
};

// The install engine.
struct IEngineManager : public IObjectBase
{
    // {E1CDAA84-E892-46FF-B9EA-FE513EB847AE}
    static constexpr GUID kIid = {0xe1cdaa84, 0xe892, 0x46ff, {0xb9, 0xea, 0xfe, 0x51, 0x3e, 0xb8, 0x47, 0xae}};

    // Slot 3: mode (EEngineMode), the install context (EContextKey), the UI frame (none in a
    // run without UI) and the install UI object (the frame's, or the host's silent document).
    // >= 0 to go on; kEngineResult_ReExtract allows one re-extraction; kEngineResult_NotTrusted.
    virtual HRESULT Initialize(DWORD dwMode, IKeyValueCollection* pContext, IInstallUIFrame* pFrame,
                               IInstallUI* pInstallUI) = 0;
    // Slot 4: not called by the host.
    virtual HRESULT Reserved4() = 0;
    // Slot 5: the install. The result is the install result (kEngineResult_*); the engine
    // leaves EResultKey values in pResults.
    virtual HRESULT Start(IKeyValueCollection* pResults) = 0;
    // Slots 6 to 8: not called by the host.
    virtual HRESULT Reserved6() = 0;
    virtual HRESULT Reserved7() = 0;
    virtual HRESULT Reserved8() = 0;
    // Slot 9: a failure ends the run; *pbTrayMode true turns the result into
    // kEngineResult_TrayMode. Called only for two-phase packages (settings key 100).
    virtual HRESULT ProcessCommandLineSwitches(bool* pbTrayMode) = 0;
    // Slot 10: called instead of Initialize when the engine object exists already (a second
    // pass); the result is ignored.
    virtual HRESULT SetOEMUI(IInstallUIFrame* pFrame, IInstallUI* pInstallUI) = 0;
};
