/*
 * Installs a process-wide crash handler: it hooks the run time's new handler, pure-call handler
 * and invalid-parameter handler, and the unhandled exception filter, and on a crash runs an
 * optional callback program, then gets a minidump and may end the process. SetOptions copies
 * per-kind dump and terminate flags, builds the dump path and installs the hooks only when a flag
 * asks for them; it may then swap the system DbgHelp for one found beside the dumps. The hooks are
 * static and find their handler object through global slots that each handler claims by
 * compare-exchange, so any one hook belongs to at most one handler. A crash first asks a dump
 * service for the dump and writes one in process through the loaded DbgHelp only when that fails.
 * m_settingsLock guards the hooks and DbgHelp, and m_crashLock lets only one crash be handled at a
 * time.
 */
#include "kqCrashHandler.h"

#include <dbghelp.h>
#include <cstdlib>
#include <cwchar>
#include <new>

#include "kqDumpServiceControl.h"
#include "kqIsolation.h"
#include "kqModuleFileName.h"
#include "kqPrivilege.h"
#include "kqScopedHandle.h"
#include "kqRegistryKey.h"
#include "kqSystemInfo.h"
#include "kqSystemLibrary.h"
#include "kqTrace.h"
#include "kqVersionInfo.h"

// The global instance; its destructor removes any hooks and frees DbgHelp at static destruction.
CCrashHandler g_CrashHandler;

namespace {

// LoadDbgHelp stores the export at index i into m_apfnDbgHelp[i], so this order must match the
// eDbgHelp indices, and the array needs at least eDbgHelp_Count entries.
const char* const kDbgHelpExports[] = {
    "MiniDumpWriteDump",        "StackWalk64", "SymInitialize",        "SymCleanup",          "SymFunctionTableAccess64",
    "SymGetModuleBase64",       "SymFromAddr", "SymGetLineFromAddr64", "UnDecorateSymbolName", "UnDecorateSymbolNameW",
};

// WriteDump casts the stored MiniDumpWriteDump pointer to this type before calling it.
typedef BOOL(WINAPI* PFN_MINIDUMPWRITEDUMP)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                                            PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION);

// The process-wide hook slots: one handler object at a time owns each.
PVOID volatile g_apSlots[4] = {};

// The run time's handler setters, looked up at run time: an older msvcrt.dll lacks them.
template <typename TFunction>
TFunction RuntimeExport(const char* pszName)
{
    // GetModuleHandleW only finds an already loaded msvcrt.dll and never loads it; with no such
    // module every lookup yields null, and each caller then skips that hook.
    HMODULE hRuntime = GetModuleHandleW(L"msvcrt.dll");
    if (!hRuntime)
        return nullptr;
    // The cast passes through void* to turn the FARPROC into the requested function pointer type.
    return reinterpret_cast<TFunction>(reinterpret_cast<void*>(GetProcAddress(hRuntime, pszName)));
}


// Folder (with its trailing backslash), name without extension, and extension (with its dot).
bool SplitPath(const std::wstring& strPath, std::wstring& strFolder, std::wstring& strName, std::wstring& strExt)
{
    // Example: "C:\app\tool.exe" gives folder "C:\app\", name "tool" and extension ".exe"; in
    // "C:\a.b\tool" the dot lies before the name, so the name is "tool" and the extension is
    // empty.
    const size_t nSlash = strPath.find_last_of(L"\\/");
    const size_t nNameStart = nSlash == std::wstring::npos ? 0 : nSlash + 1;
    strFolder = strPath.substr(0, nNameStart);
    const size_t nDot = strPath.rfind(L'.');
    const size_t nNameEnd = (nDot == std::wstring::npos || nDot < nNameStart) ? strPath.size() : nDot;
    strName = strPath.substr(nNameStart, nNameEnd - nNameStart);
    strExt = strPath.substr(nNameEnd);
    // Fails when the name is empty, as for a path ending in a slash or a name such as ".cfg".
    return !strName.empty();
}

bool FileExists(const std::wstring& strPath)
{
    DWORD dwAttributes = GetFileAttributesW(strPath.c_str());
    // A directory of that name does not count as a file.
    return dwAttributes != INVALID_FILE_ATTRIBUTES && !(dwAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Exception information for a crash that came without any: the caller's context.
struct CSynthesizedException
{
    // The record stays zeroed apart from the address, so its exception code is 0.
    EXCEPTION_RECORD record = {};
    CONTEXT context = {};
    EXCEPTION_POINTERS pointers = {};

    CSynthesizedException()
    {
        // Captures the registers of the thread that builds this object, which in HandleCrash is
        // the crashing thread.
        RtlCaptureContext(&context);
#if defined(_WIN64)
        record.ExceptionAddress = reinterpret_cast<PVOID>(context.Rip);
#else
        record.ExceptionAddress = reinterpret_cast<PVOID>(context.Eip);
#endif
        // The pointers refer to this object's own members, so they are valid only while this
        // object lives.
        pointers.ExceptionRecord = &record;
        pointers.ContextRecord = &context;
    }
};

}  // namespace

// Defaults: no dumps for any kind, and termination for each kind once a dump has been written in
// process.
CCrashHandler::CCrashHandler()
{
    for (int i = 0; i < eKind_Count; ++i) {
        m_adwDump[i] = 0;
        m_adwTerminate[i] = 1;
    }
}

CCrashHandler::~CCrashHandler()
{
    Uninstall();
}

// Settings are replaced as a whole: the hooks come off first, because which hooks InstallLocked
// sets and which pure-call value it uses depend on the new dump flags.
bool CCrashHandler::SetOptions(const CDebugOptions& options, EDbgHelpSource eSource)
{
    CAutoLock lock(m_settingsLock);
    UninstallLocked();
    m_adwDump[eCrashKind_New] = options.m_dwDumpOnNew;
    m_adwTerminate[eCrashKind_New] = options.m_dwTerminateOnNew;
    m_adwDump[eCrashKind_Exception] = options.m_dwDumpOnException;
    m_adwTerminate[eCrashKind_Exception] = options.m_dwTerminateOnException;
    m_adwDump[eCrashKind_Purecall] = options.m_dwDumpOnPurecall;
    m_adwTerminate[eCrashKind_Purecall] = options.m_dwTerminateOnPurecall;
    m_adwDump[eCrashKind_Security] = options.m_dwDumpOnSecurity;
    m_adwTerminate[eCrashKind_Security] = options.m_dwTerminateOnSecurity;
    m_adwDump[eCrashKind_InvalidParameter] = options.m_dwDumpOnInvalidParameter;
    m_adwTerminate[eCrashKind_InvalidParameter] = options.m_dwTerminateOnInvalidParameter;
    m_dwThrowOnNew = options.m_dwThrowOnNew;
    m_dwAppendDateTimeToFile = options.m_dwAppendDateTimeToFile;
    m_dwAppendVersionToFile = options.m_dwAppendVersionToFile;
    m_dwDumpType = options.m_dwDumpType;

    std::wstring strDirectory;
    try {
        strDirectory = options.m_strDumpDirectory;
        // Trailing backslashes are stripped so the joins below add exactly one, e.g. "D:\dumps\\"
        // becomes "D:\dumps".
        while (!strDirectory.empty() && strDirectory.back() == L'\\')
            strDirectory.pop_back();
        // An empty dump directory leaves the path empty, and InstallLocked then puts the dump
        // beside the program.
        m_strDumpPath.clear();
        if (!options.m_strDumpDirectory.empty()) {
            std::wstring strOwnPath, strFolder, strName, strExt;
            if (!GetModuleFileNameString(nullptr, strOwnPath) || !SplitPath(strOwnPath, strFolder, strName, strExt)) {
                TraceError(L"CCrashHandler::SetOptions(%d) : Unable to split the program path", __LINE__);
                return false;
            }
            // Example: directory "D:\dumps" and program "C:\app\tool.exe" give
            // "D:\dumps\tool.dmp".
            m_strDumpPath = strDirectory + L"\\" + strName + L".dmp";
        }
    } catch (const std::bad_alloc&) {
        TraceError(L"CCrashHandler::SetOptions(%d) : Out of memory", __LINE__);
        return false;
    }

    // Only the value 1 asks for hooks here; once hooked any value but 0 counts.
    const DWORD adwFlags[] = {m_adwDump[2], m_adwTerminate[2], m_adwDump[3], m_adwTerminate[3],
                              m_adwDump[4], m_adwTerminate[4], m_adwDump[5], m_adwTerminate[5],
                              m_adwDump[6], m_adwTerminate[6], m_dwThrowOnNew};
    bool bAnyOne = false;
    // Only a flag equal to 1 counts here: with every flag 0 or 2, for example, no hook is
    // installed and the call still succeeds.
    for (DWORD dwFlag : adwFlags)
        bAnyOne = bAnyOne || dwFlag == 1;
    if (!bAnyOne)
        return true;
    if (!InstallLocked())
        return false;
    // Without a dump folder, or with another DbgHelp source, the system DbgHelp that InstallLocked
    // loaded stays in use.
    if (options.m_strDumpDirectory.empty() || eSource != eDbgHelp_DumpFolder)
        return true;

    // A DbgHelp shipped with the dumps' folder is newer than the system's.
    std::wstring strDbgHelp = strDirectory + L"\\DbgHelp.dll";
    // The folder itself is tried first, then its x86 subfolder; when neither holds the DLL the
    // system copy is kept.
    if (!FileExists(strDbgHelp)) {
        strDbgHelp = strDirectory + L"\\x86\\DbgHelp.dll";
        if (!FileExists(strDbgHelp))
            return true;
    }
    UnloadDbgHelp();
    // A failed load leaves no DbgHelp loaded while the hooks stay in place; WriteDump then loads
    // the system copy on demand.
    return LoadDbgHelp(strDbgHelp, false);
}

bool CCrashHandler::LoadDbgHelp(const std::wstring& strPath, bool bSystemFolder)
{
    // Any DbgHelp loaded before is freed first, so only one copy is held at a time.
    UnloadDbgHelp();
    // The altered search path lets a DbgHelp take its own dependencies from its folder.
    m_hDbgHelp = bSystemFolder ? LoadSystemLibrary(strPath.c_str())
                               : LoadLibraryExW(strPath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!m_hDbgHelp) {
        TraceError(L"CCrashHandler::LoadDbgHelp(%d) : Unable to load %s, last error 0x%08x", __LINE__, strPath.c_str(),
                   GetLastError());
        return false;
    }
    // Loading is all or nothing: one missing export unloads the module, so the table is never
    // partly filled.
    for (int i = 0; i < eDbgHelp_Count; ++i) {
        m_apfnDbgHelp[i] = GetProcAddress(m_hDbgHelp, kDbgHelpExports[i]);
        if (!m_apfnDbgHelp[i]) {
            TraceError(L"CCrashHandler::LoadDbgHelp(%d) : %s lacks %hs", __LINE__, strPath.c_str(),
                       kDbgHelpExports[i]);
            UnloadDbgHelp();
            return false;
        }
    }
    return true;
}

void CCrashHandler::UnloadDbgHelp()
{
    // Pointers are cleared before the module is freed so none outlives it; with nothing loaded
    // this only clears the table.
    for (FARPROC& pfn : m_apfnDbgHelp)
        pfn = nullptr;
    if (m_hDbgHelp)
        FreeLibrary(m_hDbgHelp);
    m_hDbgHelp = nullptr;
}

// Takes the settings lock; the Locked variants expect the caller to hold it.
bool CCrashHandler::Install()
{
    CAutoLock lock(m_settingsLock);
    return InstallLocked();
}

void CCrashHandler::Uninstall()
{
    CAutoLock lock(m_settingsLock);
    UninstallLocked();
}

bool CCrashHandler::TakeSlot(eSlot slot)
{
    // The slot is set to this handler only when it is empty; a slot this same object still held
    // would also fail, which InstallLocked avoids by uninstalling first.
    if (InterlockedCompareExchangePointer(&g_apSlots[slot], this, nullptr) != nullptr) {
        TraceError(L"CCrashHandler::Install(%d) : Hook %d is held by another crash handler", __LINE__,
                   static_cast<int>(slot));
        return false;
    }
    // The flag records that this object owns the slot, so UninstallLocked restores only the hooks
    // this object set.
    m_abSlotTaken[slot] = true;
    return true;
}

void CCrashHandler::FreeSlot(eSlot slot)
{
    // The compare with this leaves a slot that another handler holds untouched.
    if (m_abSlotTaken[slot])
        InterlockedCompareExchangePointer(&g_apSlots[slot], nullptr, this);
    m_abSlotTaken[slot] = false;
}

CCrashHandler* CCrashHandler::SlotOwner(eSlot slot)
{
    // Comparing null with null never changes the slot, so this is an atomic read of its owner.
    return static_cast<CCrashHandler*>(InterlockedCompareExchangePointer(&g_apSlots[slot], nullptr, nullptr));
}

bool CCrashHandler::InstallLocked()
{
    // Installation always starts from a clean state; each later step runs only if all steps before
    // it succeeded, and any failure undoes everything through UninstallLocked.
    UninstallLocked();
    bool bResult = false;
    try {
        bResult = LoadDbgHelp(L"DBGHELP.DLL", true);
        // The program's path names the default dump and gives the version: asked for once.
        std::wstring strOwnPath;
        const bool bOwnPath = bResult && GetModuleFileNameString(nullptr, strOwnPath);
        // Example: with no dump directory, "C:\app\tool.exe" gives the default dump
        // "C:\app\tool.dmp".
        if (bResult && m_strDumpPath.empty()) {
            std::wstring strFolder, strName, strExt;
            bResult = bOwnPath && SplitPath(strOwnPath, strFolder, strName, strExt);
            if (bResult)
                m_strDumpPath = strFolder + strName + L".dmp";
        }
        if (bResult) {
            // A missing version resource is not an error: the version stays empty and
            // BuildDumpFileName then leaves it out.
            CVersionInfo version;
            m_strVersion.clear();
            if (bOwnPath && version.Read(strOwnPath.c_str()))
                m_strVersion = version.GetString(L"FileVersion");
        }
    } catch (const std::bad_alloc&) {
        TraceError(L"CCrashHandler::Install(%d) : Out of memory", __LINE__);
        bResult = false;
    }

    // The assignment makes a slot held by another handler end the installation.
    if (bResult && (bResult = TakeSlot(eSlot_New)))
        m_pfnPreviousNew = std::set_new_handler(NewHook);

    if (bResult && (bResult = TakeSlot(eSlot_Purecall))) {
        // When the run time lacks the setter, the slot is still taken but no hook is set and the
        // previous handler stays null.
        auto pfnSet = RuntimeExport<PFN_PURECALL (__cdecl*)(PFN_PURECALL)>("_set_purecall_handler");
        if (pfnSet) {
            // Without a dump a pure call faults on this value and reaches the exception filter.
            PFN_PURECALL pfnHook = m_adwDump[eCrashKind_Purecall] ? PurecallHook
                                                                   : reinterpret_cast<PFN_PURECALL>(uintptr_t(1));
            m_pfnPreviousPurecall = pfnSet(pfnHook);
        }
    }

    if (bResult && (bResult = TakeSlot(eSlot_Exception)))
        m_pfnPreviousFilter = SetUnhandledExceptionFilter(ExceptionHook);

    // The invalid-parameter hook is set only when its kind asks for a dump; skipping it leaves
    // bResult as it was.
    if (bResult && m_adwDump[eCrashKind_InvalidParameter] && (bResult = TakeSlot(eSlot_InvalidParameter))) {
        auto pfnSet = RuntimeExport<PFN_INVALID_PARAMETER (__cdecl*)(PFN_INVALID_PARAMETER)>(
            "_set_invalid_parameter_handler");
        if (pfnSet)
            m_pfnPreviousInvalidParameter = pfnSet(InvalidParameterHook);
    }

    if (!bResult) {
        UninstallLocked();
        return false;
    }
    m_bInstalled = true;
    return true;
}

// Hooks come off in the reverse order of installation, each restoring the handler that was in
// place before, and only those whose slot this object took.
void CCrashHandler::UninstallLocked()
{
    if (m_abSlotTaken[eSlot_InvalidParameter]) {
        auto pfnSet = RuntimeExport<PFN_INVALID_PARAMETER (__cdecl*)(PFN_INVALID_PARAMETER)>(
            "_set_invalid_parameter_handler");
        if (pfnSet)
            pfnSet(m_pfnPreviousInvalidParameter);
        m_pfnPreviousInvalidParameter = nullptr;
        FreeSlot(eSlot_InvalidParameter);
    }
    if (m_abSlotTaken[eSlot_Exception]) {
        SetUnhandledExceptionFilter(m_pfnPreviousFilter);
        m_pfnPreviousFilter = nullptr;
        FreeSlot(eSlot_Exception);
    }
    if (m_abSlotTaken[eSlot_Purecall]) {
        auto pfnSet = RuntimeExport<PFN_PURECALL (__cdecl*)(PFN_PURECALL)>("_set_purecall_handler");
        if (pfnSet)
            pfnSet(m_pfnPreviousPurecall);
        m_pfnPreviousPurecall = nullptr;
        FreeSlot(eSlot_Purecall);
    }
    if (m_abSlotTaken[eSlot_New]) {
        std::set_new_handler(m_pfnPreviousNew);
        m_pfnPreviousNew = nullptr;
        FreeSlot(eSlot_New);
    }
    UnloadDbgHelp();
    m_bInstalled = false;
}

void CCrashHandler::NewHook()
{
    // Without an owning handler the allocation simply fails.
    CCrashHandler* pHandler = SlotOwner(eSlot_New);
    if (!pHandler)
        throw std::bad_alloc();
    // The guard lets only one failing allocation at a time run the callback and the dump;
    // allocations that fail meanwhile, in those steps or on other threads, go straight to the
    // exception below.
    if (InterlockedCompareExchange(&pHandler->m_lHandlingNew, 1, 0) == 0) {
        pHandler->RunCallbackProgram(eCrashKind_New, nullptr);
        pHandler->HandleCrash(eCrashKind_New, nullptr);
        InterlockedExchange(&pHandler->m_lHandlingNew, 0);
    }
    // This run time's operator new calls the handler again for as long as it returns, so a
    // handler that returned would never let the allocation fail: it always ends in the
    // allocator's out-of-memory exception (nothrow new turns that into a null result).
    throw std::bad_alloc();
}

// Runs the callback and the dump, which may already end the process, then hands the pure call to
// the previous handler when there is one.
void __cdecl CCrashHandler::PurecallHook()
{
    CCrashHandler* pHandler = SlotOwner(eSlot_Purecall);
    PFN_PURECALL pfnPrevious = nullptr;
    if (pHandler) {
        pHandler->RunCallbackProgram(eCrashKind_Purecall, nullptr);
        pHandler->HandleCrash(eCrashKind_Purecall, nullptr);
        pfnPrevious = pHandler->m_pfnPreviousPurecall;
    }
    if (pfnPrevious) {
        pfnPrevious();
        return;
    }
    // Removing the hooks restores the previous pure-call handler, so the run time's _purecall
    // below does not call back into this hook.
    if (pHandler)
        pHandler->Uninstall();
    auto pfnPurecall = RuntimeExport<PFN_PURECALL>("_purecall");
    if (pfnPurecall)
        pfnPurecall();
    // Reached when _purecall is missing or returns.
    abort();
}

LONG WINAPI CCrashHandler::ExceptionHook(EXCEPTION_POINTERS* pExceptionPointers)
{
    CCrashHandler* pHandler = SlotOwner(eSlot_Exception);
    // Without an owning handler the search goes on to the next filter.
    if (!pHandler)
        return EXCEPTION_CONTINUE_SEARCH;
    pHandler->RunCallbackProgram(eCrashKind_Exception, pExceptionPointers);
    pHandler->HandleCrash(eCrashKind_Exception, pExceptionPointers);
    LPTOP_LEVEL_EXCEPTION_FILTER pfnPrevious = pHandler->m_pfnPreviousFilter;
    // A previous filter decides the result; its answer is returned unchanged unless it is to
    // search on.
    const LONG lAction = pfnPrevious ? pfnPrevious(pExceptionPointers) : EXCEPTION_CONTINUE_SEARCH;
    // Searching on would hand the crash to the system, which may ask the user what to do (a
    // debugger setting of "ask") and leave the process waiting for an answer nobody gives in an
    // unattended run. The dump is written: the process ends now, with the exception's code.
    if (lAction == EXCEPTION_CONTINUE_SEARCH)
        pHandler->EndWithExceptionCode(pExceptionPointers && pExceptionPointers->ExceptionRecord
                                           ? pExceptionPointers->ExceptionRecord->ExceptionCode
                                           : static_cast<DWORD>(EXCEPTION_NONCONTINUABLE_EXCEPTION));
    return lAction;
}

void __cdecl CCrashHandler::InvalidParameterHook(const wchar_t* pszExpression, const wchar_t* pszFunction,
                                                 const wchar_t* pszFile, unsigned int uLine, uintptr_t pReserved)
{
    // Without an owning handler this returns to the run time function that reported the parameter.
    CCrashHandler* pHandler = SlotOwner(eSlot_InvalidParameter);
    if (!pHandler)
        return;
    pHandler->RunCallbackProgram(eCrashKind_InvalidParameter, nullptr);
    pHandler->HandleCrash(eCrashKind_InvalidParameter, nullptr);
    // With no previous handler this returns, and the function that reported the parameter goes on.
    if (pHandler->m_pfnPreviousInvalidParameter)
        pHandler->m_pfnPreviousInvalidParameter(pszExpression, pszFunction, pszFile, uLine, pReserved);
}

// Example: process 1234, thread 56, kind 3 and no exception pointers give "/pid 1234 /tid 56
// /crashtype 3"; every value is written in decimal.
std::wstring CCrashHandler::BuildCallbackCommandLine(DWORD dwProcessId, DWORD dwThreadId, DWORD dwKind,
                                                     const EXCEPTION_POINTERS* pExceptionPointers)
{
    wchar_t szPart[64];
    swprintf(szPart, ARRAYSIZE(szPart), L"%ls %u", L"/pid", static_cast<unsigned>(dwProcessId));
    std::wstring strCommandLine = szPart;
    auto append = [&strCommandLine, &szPart](const wchar_t* pszName, unsigned long long ullValue) {
        swprintf(szPart, ARRAYSIZE(szPart), L" %ls %llu", pszName, ullValue);
        strCommandLine += szPart;
    };
    append(L"/tid", dwThreadId);
    append(L"/crashtype", dwKind);
    if (pExceptionPointers) {
        const EXCEPTION_RECORD* pRecord = pExceptionPointers->ExceptionRecord;
        append(L"/exceptioncode", pRecord ? pRecord->ExceptionCode : 0);
        append(L"/crashaddress", pRecord ? reinterpret_cast<uintptr_t>(pRecord->ExceptionAddress) : 0);
        // The pointer is an address in this process; it stays valid because RunCallbackProgram
        // waits for the callback to exit.
        append(L"/exceptionpointer", reinterpret_cast<uintptr_t>(pExceptionPointers));
    }
    return strCommandLine;
}

bool CCrashHandler::ReadCallbackSettings(DWORD& dwEnabled, std::wstring& strPath)
{
    std::wstring strRoot;
    // Without a registry root from the isolation layer there are no callback settings.
    if (!CIsolation::Instance().GetSiloRegistryRoot(strRoot))
        return false;
    CRegistryKey key;
    if (!key.Open(HKEY_LOCAL_MACHINE, (strRoot + L"\\Orvane\\Debug\\CrashHandler").c_str(),
                  KEY_READ | Wow64RegistryView()))
        return false;
    // Both values must be present; a missing one means no callback.
    return key.QueryDWORD(L"CallbackEnabled", dwEnabled) && key.QueryString(L"CallbackPath", strPath);
}

void CCrashHandler::RunCallbackProgram(DWORD dwKind, EXCEPTION_POINTERS* pExceptionPointers)
{
    try {
        DWORD dwEnabled = 0;
        std::wstring strPath;
        // A disabled or empty callback setting skips the callback silently.
        if (!ReadCallbackSettings(dwEnabled, strPath) || dwEnabled == 0 || strPath.empty())
            return;
        std::wstring strCommandLine =
            BuildCallbackCommandLine(GetCurrentProcessId(), GetCurrentThreadId(), dwKind, pExceptionPointers);
        STARTUPINFOW si = {};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi = {};
        // The command line goes in through its own buffer, since CreateProcessW may write into
        // that argument.
        if (!CreateProcessW(strPath.c_str(), &strCommandLine[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                            nullptr, &si, &pi))
            return;
        CloseHandle(pi.hThread);
        // The crash waits for the callback to finish before the dump is taken and the process may
        // be ended.
        WaitForSingleObject(pi.hProcess, INFINITE);
        CloseHandle(pi.hProcess);
    } catch (...) {
        // A callback that cannot be started is skipped.
    }
}

bool CCrashHandler::RequestServiceDump(DWORD dwProcessId, DWORD dwThreadId, EXCEPTION_POINTERS* pExceptionPointers)
{
    CDumpServiceControl service;
    // True means the service took the dump, and HandleCrash then writes none itself.
    return service.RequestDump(dwProcessId, dwThreadId, pExceptionPointers);
}

void CCrashHandler::TerminateSelf()
{
    // Ends the process with exit code 0xFFFFFFFF.
    TerminateProcess(GetCurrentProcess(), 0xFFFFFFFF);
}

void CCrashHandler::EndWithExceptionCode(DWORD dwExceptionCode)
{
    TerminateProcess(GetCurrentProcess(), dwExceptionCode);
}

void CCrashHandler::GetCrashTime(SYSTEMTIME& time)
{
    GetLocalTime(&time);
}

// Example: "C:\app\tool.dmp", version "1.2", only the version flag and process 42 give
// "C:\app\tool-1.2-42.dmp"; the time adds "-year-month-day-hour-minute-second-millisecond" with
// fixed widths.
std::wstring CCrashHandler::BuildDumpFileName(const std::wstring& strDumpPath, const std::wstring& strVersion,
                                              bool bAppendVersion, bool bAppendDateTime, const SYSTEMTIME& time,
                                              DWORD dwProcessId)
{
    // With neither flag the same file is used for every dump, and the process id is not added.
    if (!bAppendVersion && !bAppendDateTime)
        return strDumpPath;
    std::wstring strFolder, strName, strExt;
    SplitPath(strDumpPath, strFolder, strName, strExt);
    std::wstring strFile = strFolder + strName;
    wchar_t szPart[64];
    // An empty version is left out even when asked for.
    if (bAppendVersion && !strVersion.empty())
        strFile += L"-" + strVersion;
    if (bAppendDateTime) {
        swprintf(szPart, ARRAYSIZE(szPart), L"-%04d-%02d-%02d-%02d-%02d-%02d-%03d", time.wYear, time.wMonth, time.wDay,
                 time.wHour, time.wMinute, time.wSecond, time.wMilliseconds);
        strFile += szPart;
    }
    swprintf(szPart, ARRAYSIZE(szPart), L"-%ld", static_cast<long>(dwProcessId));
    strFile += szPart;
    return strFile + strExt;
}

bool CCrashHandler::HandleCrash(DWORD dwKind, EXCEPTION_POINTERS* pExceptionPointers)
{
    // Kind 0 and kinds at or past eKind_Count are refused before the lock is taken.
    if (dwKind == 0 || dwKind >= eKind_Count)
        return false;
    // The lock lets only one thread handle a crash at a time; others wait here.
    CAutoLock lock(m_crashLock);
    // A dump request always gets a dump and never ends the process; other kinds follow their dump
    // and terminate flags.
    if (dwKind != eCrashKind_DumpRequest && m_adwDump[dwKind] == 0)
        return true;

    CSynthesizedException synthesized;
    // When the crash came without exception information, the captured context of this thread is
    // used.
    EXCEPTION_POINTERS* pPointers = pExceptionPointers ? pExceptionPointers : &synthesized.pointers;
    // A dump written by the service ends handling here, and the terminate flag applies only after
    // an in-process dump.
    if (RequestServiceDump(GetCurrentProcessId(), GetCurrentThreadId(), pPointers))
        return true;

    bool bResult = DumpInProcess(dwKind, pPointers);
    if (dwKind != eCrashKind_DumpRequest && m_adwTerminate[dwKind] != 0)
        TerminateSelf();
    return bResult;
}

bool CCrashHandler::DumpInProcess(DWORD /*dwKind*/, EXCEPTION_POINTERS* pExceptionPointers)
{
    // Any exception while building the name or writing ends in false, so a crash handler never
    // throws from here.
    try {
        SYSTEMTIME time = {};
        GetCrashTime(time);
        const std::wstring strFile = BuildDumpFileName(m_strDumpPath, m_strVersion, m_dwAppendVersionToFile != 0,
                                                       m_dwAppendDateTimeToFile != 0, time, GetCurrentProcessId());
        return WriteDump(strFile.c_str(), m_dwDumpType, pExceptionPointers);
    } catch (...) {
        return false;
    }
}

bool CCrashHandler::WriteDump(const wchar_t* pszPath, DWORD dwDumpType, EXCEPTION_POINTERS* pExceptionPointers)
{
    // A null or empty path is refused before any file is created.
    if (!pszPath || !*pszPath)
        return false;
    {
        CAutoLock lock(m_settingsLock);
        // DbgHelp is loaded on demand under the settings lock, e.g. after a folder DbgHelp failed
        // to load.
        if (!m_hDbgHelp && !LoadDbgHelp(L"DBGHELP.DLL", true))
            return false;
    }
    auto pfnWrite = reinterpret_cast<PFN_MINIDUMPWRITEDUMP>(
        reinterpret_cast<void*>(m_apfnDbgHelp[eDbgHelp_MiniDumpWriteDump]));
    if (!pfnWrite)
        return false;
    // No sharing while writing, and an existing file of that name is overwritten.
    CScopedHandle file(CreateFileW(pszPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.IsHandle()) {
        TraceError(L"CCrashHandler::WriteDump(%d) : Unable to create %s, last error 0x%08x", __LINE__, pszPath,
                   GetLastError());
        return false;
    }
    CPrivilege debug;
    // The result is not checked: the dump is attempted even if the privilege cannot be enabled.
    debug.Enable(SE_DEBUG_NAME);
    CScopedHandle process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, GetCurrentProcessId()));
    if (!process.IsHandle()) {
        TraceError(L"CCrashHandler::WriteDump(%d) : Unable to open the process, last error 0x%08x", __LINE__,
                   GetLastError());
        return false;
    }
    MINIDUMP_EXCEPTION_INFORMATION exception = {};
    exception.ThreadId = GetCurrentThreadId();
    exception.ExceptionPointers = pExceptionPointers;
    // The exception pointers lie in the dumped process's address space, which here is this one.
    exception.ClientPointers = TRUE;
    // Exception information is passed only when pointers are given; HandleCrash always supplies
    // them.
    BOOL bWritten = pfnWrite(process.Get(), GetCurrentProcessId(), file.Get(), static_cast<MINIDUMP_TYPE>(dwDumpType),
                             pExceptionPointers ? &exception : nullptr, nullptr, nullptr);
    if (!bWritten)
        TraceError(L"CCrashHandler::WriteDump(%d) : MiniDumpWriteDump failed, last error 0x%08x", __LINE__,
                   GetLastError());
    return bWritten != FALSE;
}
