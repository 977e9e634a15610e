#include "kqModuleLoader.h"
#include <new>
#include <vector>
#include "kqSmartPtr.h"

namespace {

// The module's folder and the system folder, nothing else: the current folder, the program's
// folder and PATH are left out. Needs a full path.
constexpr DWORD kModuleSearchFlags = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;

bool IsPathSeparator(wchar_t ch)
{
    return ch == L'\\' || ch == L'/';
}

// The system's full form of a full path: "." and ".." resolved, separators made backslashes.
bool FullPath(const wchar_t* pszPath, std::wstring& strOut)
{
    if (!CModuleLoader::IsFullPath(pszPath))
        return false;
    try
    {
        std::vector<wchar_t> buffer(MAX_PATH);
        for (;;)
        {
            DWORD cch = GetFullPathNameW(pszPath, static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
            if (cch == 0)
                return false;
            if (cch < buffer.size())
                break;
            buffer.resize(cch + 1);
        }
        strOut = buffer.data();
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    for (wchar_t& ch : strOut)
    {
        if (ch == L'/')
            ch = L'\\';
    }
    // GetFullPathNameW leaves no "." or ".." component; make sure of it, callers compare on it.
    return strOut.find(L"\\..\\") == std::wstring::npos && strOut.find(L"\\.\\") == std::wstring::npos &&
           !(strOut.size() >= 3 && strOut.compare(strOut.size() - 3, 3, L"\\..") == 0) &&
           !(strOut.size() >= 2 && strOut.compare(strOut.size() - 2, 2, L"\\.") == 0);
}

// FullPath, and the long names when the path exists (a short name of the same file compares
// equal then).
bool CanonicalPath(const wchar_t* pszPath, std::wstring& strOut)
{
    std::wstring strFull;
    if (!FullPath(pszPath, strFull))
        return false;
    try
    {
        std::vector<wchar_t> buffer(strFull.size() + 1);
        for (;;)
        {
            DWORD cch = GetLongPathNameW(strFull.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
            if (cch == 0)
            {
                // A path that does not exist (yet) has no long form; its full form must do.
                strOut = strFull;
                return true;
            }
            if (cch < buffer.size())
            {
                strOut = buffer.data();
                return true;
            }
            buffer.resize(cch + 1);
        }
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
}

}  // namespace

CModuleLoader::~CModuleLoader()
{
    Unload();
}

bool CModuleLoader::IsFullPath(const wchar_t* pszPath)
{
    if (!pszPath)
        return false;
    const bool bDrive = ((pszPath[0] >= L'A' && pszPath[0] <= L'Z') || (pszPath[0] >= L'a' && pszPath[0] <= L'z')) &&
                        pszPath[1] == L':' && IsPathSeparator(pszPath[2]);
    const bool bUnc = IsPathSeparator(pszPath[0]) && IsPathSeparator(pszPath[1]) && pszPath[2] != L'\0' &&
                      pszPath[2] != L'?' && pszPath[2] != L'.' && !IsPathSeparator(pszPath[2]);
    return bDrive || bUnc;
}

HRESULT CModuleLoader::CheckModule(const wchar_t* /*pszPath*/)
{
    return KQ_OK;
}

HRESULT CModuleLoader::Load(const wchar_t* pszPath)
{
    if (m_pfnGetFactory && m_pfnGetObjectCount)
        return KQ_OK;
    // The module's folder is searched for its dependencies only when the path is full and in
    // the system's own form.
    std::wstring strPath;
    if (!pszPath || !*pszPath || !FullPath(pszPath, strPath))
        return KQERR_INVALIDARG;
    Unload();
    HRESULT hr = CheckModule(strPath.c_str());
    if (FAILED(hr))
        return hr;
    HMODULE hModule = LoadLibraryExW(strPath.c_str(), nullptr, kModuleSearchFlags);
    if (!hModule)
        return KQERR_LOADFAILED;
    PFNGETFACTORY pfnGetFactory =
        reinterpret_cast<PFNGETFACTORY>(reinterpret_cast<void*>(GetProcAddress(hModule, kszGetFactoryExport)));
    PFNGETOBJECTCOUNT pfnGetObjectCount =
        reinterpret_cast<PFNGETOBJECTCOUNT>(reinterpret_cast<void*>(GetProcAddress(hModule, kszGetObjectCountExport)));
    if (!pfnGetFactory || !pfnGetObjectCount)
    {
        FreeLibrary(hModule);
        return KQERR_NOEXPORTS;
    }
    m_hModule = hModule;
    m_pfnGetFactory = pfnGetFactory;
    m_pfnGetObjectCount = pfnGetObjectCount;
    return KQ_OK;
}

void CModuleLoader::Unload()
{
    m_pfnGetFactory = nullptr;
    m_pfnGetObjectCount = nullptr;
    HMODULE hModule = m_hModule;
    m_hModule = nullptr;
    if (hModule)
        FreeLibrary(hModule);
}

HRESULT CModuleLoader::CreateObject(const GUID& clsid, const GUID& riid, void** ppObject)
{
    if (!ppObject || !m_pfnGetFactory)
        return KQERR_INVALIDARG;
    *ppObject = nullptr;
    CSmartPtr<IFactory> spFactory;
    HRESULT hr = m_pfnGetFactory(clsid, spFactory.Receive());
    if (FAILED(hr))
        return hr;
    if (!spFactory)
        return KQERR_FAIL;  // success without a factory is no factory
    return spFactory->CreateInstance(riid, ppObject);
}

FARPROC CModuleLoader::GetExport(const char* pszName) const
{
    if (!m_hModule || !pszName)
        return nullptr;
    return GetProcAddress(m_hModule, pszName);
}

CDebugOutput* CModuleLoader::GetModuleDebugOutput(const char* pszExport) const
{
    PFNGETDEBUGOUTPUT pfnGetDebugOutput = reinterpret_cast<PFNGETDEBUGOUTPUT>(reinterpret_cast<void*>(GetExport(pszExport)));
    return pfnGetDebugOutput ? pfnGetDebugOutput() : nullptr;
}

bool CModuleLoader::AddModuleReference(CModuleHandle& moduleReference) const
{
    moduleReference.Free();
    if (!m_hModule)
        return false;
    HMODULE hModule = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(m_hModule), &hModule))
        return false;
    moduleReference = CModuleHandle(hModule);
    return true;
}

bool CFolderModuleLoader::SetAllowedFolder(const wchar_t* pszFolder)
{
    m_strAllowedFolder.clear();
    if (!IsFullPath(pszFolder))
        return false;
    try
    {
        m_strAllowedFolder = pszFolder;
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    return true;
}

bool CFolderModuleLoader::IsPathInFolder(const wchar_t* pszPath, const wchar_t* pszFolder)
{
    std::wstring strPath;
    std::wstring strFolder;
    if (!CanonicalPath(pszPath, strPath) || !CanonicalPath(pszFolder, strFolder))
        return false;
    while (!strFolder.empty() && strFolder.back() == L'\\')
        strFolder.pop_back();
    // The folder must be followed by a separator and at least one more character.
    if (strFolder.empty() || strPath.size() <= strFolder.size() + 1 || strPath[strFolder.size()] != L'\\')
        return false;
    return CompareStringOrdinal(strPath.c_str(), static_cast<int>(strFolder.size()), strFolder.c_str(),
                                static_cast<int>(strFolder.size()), TRUE) == CSTR_EQUAL;
}

HRESULT CFolderModuleLoader::CheckModule(const wchar_t* pszPath)
{
    if (m_strAllowedFolder.empty() || !IsPathInFolder(pszPath, m_strAllowedFolder.c_str()))
        return E_ACCESSDENIED;
    return KQ_OK;
}
