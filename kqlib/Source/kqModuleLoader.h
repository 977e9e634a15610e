// Loads one module that offers library classes by its full path, checks that it follows the
// export protocol ("GetFactory" and "GetObjectCount") and creates its objects. The base of the
// host's wrappers around outside modules. Reports results only; the callers log.
//
// A module is loaded only by its full path, and its own dependencies are searched only in the
// module's folder and the system folder: never in the current folder, the program's folder or
// PATH, which for a downloaded package may be the download folder.
//
// Threading: one thread at a time per loader; the owner locks.
#pragma once
#include <windows.h>
#include <string>
#include "kqModuleExports.h"
#include "kqModuleHandle.h"

class CModuleLoader
{
public:
    CModuleLoader() = default;
    virtual ~CModuleLoader();

    CModuleLoader(const CModuleLoader&) = delete;
    CModuleLoader& operator=(const CModuleLoader&) = delete;

    // KQ_OK at once when a module is loaded already. Otherwise: KQERR_INVALIDARG without a
    // path or with one that is not a full path (drive or UNC); the check hook's failure;
    // KQERR_LOADFAILED when the system does not load the module (nor one of its dependencies
    // from the module's folder or the system folder); KQERR_NOEXPORTS (with the module freed
    // again) when it lacks either export.
    HRESULT Load(const wchar_t* pszPath);
    void Unload();
    bool IsLoaded() const { return m_hModule != nullptr; }
    HMODULE Handle() const { return m_hModule; }

    // Asks the module's "GetFactory" for the object id's factory and that factory for a new
    // object answered under riid. KQERR_INVALIDARG without ppObject or before Load.
    HRESULT CreateObject(const GUID& clsid, const GUID& riid, void** ppObject);

    // An optional export of the loaded module, or nullptr.
    FARPROC GetExport(const char* pszName) const;
    // Calls a trace export ("GetDebugOutput" or "GetDebugOutput2") when the module has it;
    // the module's trace object, or nullptr.
    CDebugOutput* GetModuleDebugOutput(const char* pszExport) const;

    // One more load reference of the loaded module, so that a call into its code can finish
    // after an Unload on another thread; false when no module is loaded.
    bool AddModuleReference(CModuleHandle& moduleReference) const;

    // True for "X:\..." and "\\server\share\..."; a relative path, a drive-relative one ("X:a")
    // and the device namespaces ("\\?\", "\\.\") are not full paths here.
    static bool IsFullPath(const wchar_t* pszPath);

protected:
    // Runs before every load with the path in the system's full form ("." and ".." resolved,
    // backslashes); a failure stops the load and is returned. Accepts every path.
    virtual HRESULT CheckModule(const wchar_t* pszPath);

private:
    HMODULE m_hModule = nullptr;
    PFNGETFACTORY m_pfnGetFactory = nullptr;
    PFNGETOBJECTCOUNT m_pfnGetObjectCount = nullptr;
};

// A loader that refuses (E_ACCESSDENIED) every module outside one folder tree, such as the
// install cache. Both the module path and the folder are made canonical first (full path, no
// "." or ".." left, long names), then compared without regard to case, on a folder boundary:
// "C:\Cache\x.dll" lies in "C:\Cache", "C:\Cache2\x.dll" does not. Without a folder set every
// module is refused.
class CFolderModuleLoader : public CModuleLoader
{
public:
    // The folder tree that modules must lie in; false when the path is no full path or memory
    // runs out (the folder is then unset).
    bool SetAllowedFolder(const wchar_t* pszFolder);
    const std::wstring& AllowedFolder() const { return m_strAllowedFolder; }

    // True when pszPath lies inside pszFolder (or below), both taken canonically as above.
    static bool IsPathInFolder(const wchar_t* pszPath, const wchar_t* pszFolder);

protected:
    HRESULT CheckModule(const wchar_t* pszPath) override;

private:
    std::wstring m_strAllowedFolder;
};
