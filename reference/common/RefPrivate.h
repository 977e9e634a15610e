// What the reference engine and the reference UI say to each other beyond the bootstrapper's
// contract (SetupModuleInterfaces.h). The engine asks the install UI object it is given for
// IReferenceUIContext; a UI of another maker (or the host's silent document) does not answer,
// and the engine goes on without it.
//
// Threading: the engine calls it from the host's worker thread while the frame may be
// displayed on the main thread; the UI object locks itself.
#pragma once
#include <windows.h>

#include "SetupModuleInterfaces.h"

// What the engine knows of the run that the UI shows: where the product goes and how the
// user started the package.
struct SReferenceRun
{
    const wchar_t* pszInstallFolder = nullptr;  // empty or null while it is not settled
    bool bUninstall = false;                    // /uninstall: the product is being removed
    bool bReducedUI = false;                    // /qb, /qr or /passive: progress only, ask nothing
};

struct IReferenceUIContext : public IObjectBase
{
    // {3C9D27A1-58E4-4B0F-9D6A-71E2C4B85F13}
    static constexpr GUID kIid = {0x3c9d27a1, 0x58e4, 0x4b0f, {0x9d, 0x6a, 0x71, 0xe2, 0xc4, 0xb8, 0x5f, 0x13}};

    // The install context the engine received (EContextKey) and what it made of the command
    // line; the UI reads the product id, name and version (settings keys 0, 7, 1 to 4), the
    // build id (14) and the log folder (context key 101). Borrowed for the call.
    virtual HRESULT SetInstallContext(IKeyValueCollection* pContext, const SReferenceRun& run) = 0;
    // How far the install got, 0 to 100, and the product file being written (relative to the
    // install folder; null keeps the last one). Called often: the UI only stores it and posts a
    // note to its window.
    virtual HRESULT SetProgress(DWORD dwPercent, const wchar_t* pszItem) = 0;
    // The result of the engine's Start, told before Start returns; the frame's end page shows it.
    virtual HRESULT SetResult(HRESULT hrResult) = 0;
};

// Event a reference page sends when the user (or the script) completed it: the media page
// after it wrote the chosen path into its page data. Cancelled and restart-now are the
// contract's own events.
constexpr DWORD kPageEvent_Completed = 0;

// The script files, in the folder the module was loaded from, and the environment variables
// that name another file instead.
constexpr wchar_t kszEngineScriptFile[] = L"RefEngine.ini";
constexpr wchar_t kszEngineScriptVariable[] = L"REFENGINE_SCRIPT";
constexpr wchar_t kszEngineScriptSection[] = L"engine";
constexpr wchar_t kszUIScriptFile[] = L"RefUI.ini";
constexpr wchar_t kszUIScriptVariable[] = L"REFUI_SCRIPT";
constexpr wchar_t kszUIScriptSection[] = L"ui";
