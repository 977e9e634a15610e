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

struct IReferenceUIContext : public IObjectBase
{
    // {6F1B2A3C-4D5E-4F60-8A7B-9C0D1E2F3A4B}
    static constexpr GUID kIid = {0x6f1b2a3c, 0x4d5e, 0x4f60, {0x8a, 0x7b, 0x9c, 0x0d, 0x1e, 0x2f, 0x3a, 0x4b}};

    // The install context the engine received (EContextKey); the UI reads the product id
    // (settings key 0 in the settings copy) for its title. Borrowed for the call.
    virtual HRESULT SetInstallContext(IKeyValueCollection* pContext) = 0;
    // How far the install got, 0 to 100; the progress frame shows it in place of its busy
    // indicator. Called often: the UI only posts it to its window.
    virtual HRESULT SetProgress(DWORD dwPercent) = 0;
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
