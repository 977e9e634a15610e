// A small engine and UI module for the host's wrapper tests, built in variants that a host must
// tell apart. Copied into a test's cache folder as "SetupCore.dll" or "SetupShell.dll".
//   HOST_DOUBLE_NO_OBJECT_COUNT   no "GetObjectCount" export
//   HOST_DOUBLE_FACTORY_FAILS     "GetFactory" refuses both class ids
//   HOST_DOUBLE_NEEDS_DEPENDENCY  imports hostdouble_dep.dll (the dependency search tests)
// The engine traces "HostDouble: Initialize(mode=%lu) call %ld" (the object's own count), "HostDouble: SetOEMUI" and
// "HostDouble: Start" into its own trace object ("GetDebugOutput2"; the same object answers
// "GetDebugOutput"). The frame's Initialize returns 0x80004005 unless the module's folder holds
// <primary>\<sub>\SetupShell.loc (two upper-case hex digits each) for the user's UI language
// or for the language that fallback.dat in the module's folder names. The frame's window is
// titled "HostDouble <process id> Setup".
#include <windows.h>

#include <cstdio>
#include <new>
#include <string>

#include "SetupModuleInterfaces.h"
#include "kqClassFactory.h"
#include "kqDebugOutput.h"
#include "kqObjectRoot.h"
#include "kqTrace.h"

#ifdef HOST_DOUBLE_NEEDS_DEPENDENCY
// Only the dependency variant imports this, so its load fails unless the loader finds
// hostdouble_dep.dll.
extern "C" __declspec(dllimport) int HostDoubleDependencyValue();
#endif

namespace {

// Set by DllMain on attach. ModuleFolder, the window class and the frame window all depend on it.
HMODULE g_hModule = nullptr;
// This one trace object serves both objects, both GetDebugOutput exports and the trace functions
// that KQ_DEFINE_TRACE_FUNCTIONS defines below.
CDebugOutput g_DebugOutput(L"hostdouble");

// Returns this module's path up to its last backslash, so C:\cache\SetupShell.dll gives C:\cache.
// The result is empty when GetModuleFileNameW fails or fills the whole buffer, since the path may
// then be cut off.
std::wstring ModuleFolder()
{
    wchar_t szPath[MAX_PATH] = {};
    DWORD cch = GetModuleFileNameW(g_hModule, szPath, MAX_PATH);
    if (cch == 0 || cch >= MAX_PATH)
        return std::wstring();
    std::wstring strPath(szPath, cch);
    return strPath.substr(0, strPath.find_last_of(L'\\'));
}

bool HasLanguageFolder(const std::wstring& strFolder, LANGID wLanguage)
{
    // Language 0 is what FallbackLanguage returns when it finds none, so it never matches a
    // folder.
    if (wLanguage == 0)
        return false;
    wchar_t szRelative[32] = {};
    // LANGID 0x0409 gives primary 0x09 and sub 0x01, so the file checked is \09\01\SetupShell.loc.
    swprintf(szRelative, 32, L"\\%02X\\%02X\\SetupShell.loc", PRIMARYLANGID(wLanguage), SUBLANGID(wLanguage));
    return GetFileAttributesW((strFolder + szRelative).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The language fallback.dat names (8-bit hex text of at most 14 bytes), or 0.
LANGID FallbackLanguage(const std::wstring& strFolder)
{
    HANDLE hFile = CreateFileW((strFolder + L"\\fallback.dat").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return 0;
    char szText[16] = {};
    DWORD cbRead = 0;
    // Reading up to 15 bytes lets a file longer than 14 bytes show up as cbRead 15 and be
    // rejected. The 16-byte buffer keeps a terminating zero for strtoul.
    BOOL bRead = ReadFile(hFile, szText, 15, &cbRead, nullptr);
    CloseHandle(hFile);
    if (!bRead || cbRead > 14)
        return 0;
    // strtoul stops at the first character that is not hex, so "0409\r\n" gives 0x409, and text
    // with no hex digit at the start gives 0.
    return static_cast<LANGID>(strtoul(szText, nullptr, 16));
}

// An engine object that answers only the base and engine interfaces. Every method succeeds, and
// Initialize, Start and SetOEMUI leave a trace line a test can look for.
class CEngineDouble : public CObjectRoot, public IEngineManager
{
public:
    HRESULT QueryInterface(const GUID& riid, void** ppObject) override
    {
        if (!ppObject)
            return KQERR_INVALIDARG;
        if (riid == IObjectBase::kIid || riid == IEngineManager::kIid)
            return AnswerInterface(static_cast<IEngineManager*>(this), ppObject);
        return RefuseInterface(ppObject);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    // InterlockedIncrement returns the new count, so the first call on an object traces "call 1".
    HRESULT Initialize(DWORD dwMode, IKeyValueCollection*, IInstallUIFrame*, IInstallUI*) override
    {
        // The call count belongs to the object: a second pass on the same object says "call 2".
        g_DebugOutput.TraceInformation(L"HostDouble: Initialize(mode=%lu) call %ld", dwMode,
                                       InterlockedIncrement(&m_lInitializeCalls));
        return S_OK;
    }
    HRESULT Reserved4() override { return S_OK; }
    HRESULT Start(IKeyValueCollection*) override
    {
        g_DebugOutput.TraceInformation(L"HostDouble: Start");
        return S_OK;
    }
    HRESULT Reserved6() override { return S_OK; }
    HRESULT Reserved7() override { return S_OK; }
    HRESULT Reserved8() override { return S_OK; }
    HRESULT ProcessCommandLineSwitches(bool* pbTrayMode) override
    {
        // Tray mode is always reported off.
        if (pbTrayMode)
            *pbTrayMode = false;
        return S_OK;
    }
    HRESULT SetOEMUI(IInstallUIFrame*, IInstallUI*) override
    {
        g_DebugOutput.TraceInformation(L"HostDouble: SetOEMUI");
        return S_OK;
    }

private:
    volatile LONG m_lInitializeCalls = 0;
};

// A frame object. Initialize passes only when a language folder exists. DisplayFrame shows a
// window and runs its message loop on the calling thread until the window is destroyed. CloseFrame
// either closes that window or leaves a request under m_cs.
class CFrameDouble : public CObjectRoot, public IInstallUIFrame
{
public:
    HRESULT QueryInterface(const GUID& riid, void** ppObject) override
    {
        if (!ppObject)
            return KQERR_INVALIDARG;
        if (riid == IObjectBase::kIid || riid == IInstallUIFrame::kIid)
            return AnswerInterface(static_cast<IInstallUIFrame*>(this), ppObject);
        return RefuseInterface(ppObject);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    CFrameDouble() { InitializeCriticalSection(&m_cs); }
    ~CFrameDouble() override { DeleteCriticalSection(&m_cs); }

    HRESULT Initialize() override
    {
        const std::wstring strFolder = ModuleFolder();
        // The user's UI language is tried first, then the one fallback.dat names.
        if (HasLanguageFolder(strFolder, GetUserDefaultUILanguage()) ||
            HasLanguageFolder(strFolder, FallbackLanguage(strFolder)))
            return S_OK;
        g_DebugOutput.TraceError(L"HostDouble: no language resources");
        return E_FAIL;
    }

    HRESULT DisplayFrame() override
    {
        wchar_t szClass[64] = {};
        // The module handle in the class name gives each loaded copy its own class, such as
        // SetupCore.dll and SetupShell.dll built from this same file.
        swprintf(szClass, 64, L"HostDoubleFrame%p", static_cast<void*>(g_hModule));
        WNDCLASSW windowClass = {};
        windowClass.lpfnWndProc = &WindowProc;
        windowClass.hInstance = g_hModule;
        windowClass.lpszClassName = szClass;
        if (!RegisterClassW(&windowClass))
            return HRESULT_FROM_WIN32(GetLastError());
        wchar_t szTitle[64] = {};
        swprintf(szTitle, 64, L"HostDouble %lu Setup", GetCurrentProcessId());
        // The close request is checked and the window handle stored under the lock that CloseFrame
        // takes. So a CloseFrame that comes before the window exists makes DisplayFrame skip the
        // window and return S_OK at once.
        EnterCriticalSection(&m_cs);
        HWND hWindow = nullptr;
        if (!m_bCloseRequested)
            hWindow = CreateWindowW(szClass, szTitle, WS_OVERLAPPEDWINDOW, 10, 10, 300, 120, nullptr, nullptr,
                                    g_hModule, nullptr);
        m_hWindow = hWindow;
        // The request is used up here, so a later DisplayFrame shows the window again.
        m_bCloseRequested = false;
        LeaveCriticalSection(&m_cs);
        if (hWindow)
        {
            ShowWindow(hWindow, SW_SHOWNORMAL);
            m_bDisplayed = true;
            MSG msg;
            // GetMessageW returns 0 on the WM_QUIT that WindowProc posts and -1 on error; either
            // one ends the loop.
            while (GetMessageW(&msg, nullptr, 0, 0) > 0)
            {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
            m_bDisplayed = false;
        }
        // The handle is cleared under the lock, so a CloseFrame after this point records a request
        // instead of posting to a destroyed window.
        EnterCriticalSection(&m_cs);
        m_hWindow = nullptr;
        LeaveCriticalSection(&m_cs);
        UnregisterClassW(szClass, g_hModule);
        return S_OK;
    }

    // May be called before, during or after DisplayFrame; the lock decides between posting
    // WM_CLOSE and leaving a request.
    HRESULT CloseFrame() override
    {
        EnterCriticalSection(&m_cs);
        if (m_hWindow)
            PostMessageW(m_hWindow, WM_CLOSE, 0, 0);
        else
            m_bCloseRequested = true;
        LeaveCriticalSection(&m_cs);
        return S_OK;
    }

    HRESULT GetInstallUI(IInstallUI** ppInstallUI) override
    {
        // The out pointer is set to null even though the call fails, so a caller never reads a
        // stale value.
        if (ppInstallUI)
            *ppInstallUI = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetInstallTray(IInstallTray** ppTray) override
    {
        if (ppTray)
            *ppTray = nullptr;
        return E_NOTIMPL;
    }
    HRESULT Reserved8() override { return S_OK; }
    bool IsDisplayed() override { return m_bDisplayed; }

private:
    // WM_CLOSE falls through to DefWindowProcW, which destroys the window; the WM_DESTROY that
    // follows posts the quit that ends DisplayFrame's loop.
    static LRESULT CALLBACK WindowProc(HWND hWindow, UINT uMessage, WPARAM wParam, LPARAM lParam)
    {
        if (uMessage == WM_DESTROY)
        {
            PostQuitMessage(0);
            return 0;
        }
        return DefWindowProcW(hWindow, uMessage, wParam, lParam);
    }

    CRITICAL_SECTION m_cs;
    HWND m_hWindow = nullptr;
    bool m_bCloseRequested = false;
    // Written by DisplayFrame only around its message loop, so IsDisplayed is true just while the
    // window is up.
    volatile bool m_bDisplayed = false;
};

// The nothrow new yields null when memory runs out instead of throwing. The attribute covers the
// factory-fails variant, which never names these functions.
[[maybe_unused]] IObjectBase* CreateEngine()
{
    return static_cast<IEngineManager*>(new (std::nothrow) CEngineDouble);
}

[[maybe_unused]] IObjectBase* CreateFrame()
{
    return static_cast<IInstallUIFrame*>(new (std::nothrow) CFrameDouble);
}

}  // namespace

// Gives the module its trace functions, all writing to g_DebugOutput.
KQ_DEFINE_TRACE_FUNCTIONS(g_DebugOutput)

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID)
{
    if (dwReason == DLL_PROCESS_ATTACH)
    {
        g_hModule = hInstance;
#ifdef HOST_DOUBLE_NEEDS_DEPENDENCY
        // Returning FALSE from process attach makes the loader fail the LoadLibrary call, which
        // the dependency tests can observe.
        return HostDoubleDependencyValue() == 42;
#endif
    }
    return TRUE;
}

// Sets the out pointer to null before any check on the class id. The failing variant refuses every
// id with KQERR_NOTFOUND; otherwise only the engine and frame ids get a factory, and other ids get
// KQERR_INVALIDARG.
extern "C" __declspec(dllexport) HRESULT GetFactory(const GUID& clsid, IFactory** ppFactory)
{
    if (!ppFactory)
        return KQERR_INVALIDARG;
    *ppFactory = nullptr;
#ifdef HOST_DOUBLE_FACTORY_FAILS
    (void)clsid;
    return KQERR_NOTFOUND;
#else
    if (clsid == CLSID_EngineManager)
        return CreateClassFactory(&CreateEngine, ppFactory);
    if (clsid == CLSID_InstallUIFrame)
        return CreateClassFactory(&CreateFrame, ppFactory);
    return KQERR_INVALIDARG;
#endif
}

#ifndef HOST_DOUBLE_NO_OBJECT_COUNT
// Left out of the no-object-count variant, so a host can tell it apart by the missing export.
extern "C" __declspec(dllexport) LONG GetObjectCount()
{
    return GetModuleObjectCount();
}
#endif

extern "C" __declspec(dllexport) CDebugOutput* GetDebugOutput()
{
    return &g_DebugOutput;
}

// Returns the same object as GetDebugOutput, so traces read through either export are the same.
extern "C" __declspec(dllexport) CDebugOutput* GetDebugOutput2()
{
    return &g_DebugOutput;
}
