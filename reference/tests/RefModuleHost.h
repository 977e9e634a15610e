// A small host for the reference modules in tests: loads a module by full path, links its trace
// object to a host trace object, creates its object through "GetFactory", and builds an install
// context such as the bootstrapper hands to the engine. Shared by the in-process tests and the
// refhost program, which runs a scenario in a process of its own.
#pragma once
#include <windows.h>

#include <memory>
#include <string>

#include "SetupModuleInterfaces.h"
#include "kqDebugOutput.h"
#include "kqDebugOutputLink.h"
#include "kqModuleHandle.h"
#include "kqQelKeyValueCollectionImpl.h"
#include "kqSmartPtr.h"

namespace reftest {

class CModuleHost
{
public:
    // Loads the module and links "GetDebugOutput2" or "GetDebugOutput" to pHostOutput (if given).
    bool Load(const std::wstring& strPath, CDebugOutput* pHostOutput)
    {
        Unload();
        m_module = CModuleHandle(
            LoadLibraryExW(strPath.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32));
        if (!m_module)
            return false;
        for (const char* pszExport : {kszGetDebugOutput2Export, kszGetDebugOutputExport}) {
            auto pfnOutput = reinterpret_cast<PFNGETDEBUGOUTPUT>(
                reinterpret_cast<void*>(GetProcAddress(m_module.Get(), pszExport)));
            if (pfnOutput && pHostOutput) {
                m_spLink = std::make_unique<CDebugOutputLink>(pfnOutput(), pHostOutput);
                break;
            }
        }
        return true;
    }

    template <class T>
    HRESULT Create(const GUID& clsid, CSmartPtr<T>& spObject)
    {
        auto pfnGetFactory =
            reinterpret_cast<PFNGETFACTORY>(reinterpret_cast<void*>(GetProcAddress(m_module.Get(), kszGetFactoryExport)));
        if (!pfnGetFactory)
            return KQERR_NOEXPORTS;
        CSmartPtr<IFactory> spFactory;
        HRESULT hr = pfnGetFactory(clsid, spFactory.Receive());
        if (FAILED(hr) || !spFactory)
            return FAILED(hr) ? hr : E_FAIL;
        return spFactory->CreateInstance(T::kIid, spObject.ReceiveVoid());
    }

    // The link goes before the module: the linked trace object lives in the module.
    void Unload()
    {
        m_spLink.reset();
        m_module.Free();
    }
    ~CModuleHost() { Unload(); }

private:
    CModuleHandle m_module;
    std::unique_ptr<CDebugOutputLink> m_spLink;
};

// An install context: the settings copy (key 2) with product id and isolation id, and the
// folder keys 100 and 101.
inline CSmartPtr<IKeyValueCollection> MakeContext(const std::wstring& strProductId, const std::wstring& strIsolationId,
                                                  const std::wstring& strCacheFolder)
{
    CSmartPtr<IKeyValueCollection> spSettings = NewKeyValueCollection();
    CSmartPtr<IKeyValueCollection> spContext = NewKeyValueCollection();
    if (!spSettings || !spContext)
        return nullptr;
    spSettings->SetStringW(0, strProductId.c_str());
    spSettings->SetStringW(9, strIsolationId.c_str());
    spContext->SetObjectRef(eContextKey_Settings, spSettings.Get());
    spContext->SetStringW(eContextKey_CacheFolder, strCacheFolder.c_str());
    spContext->SetStringW(eContextKey_LogFolder, (strCacheFolder + L"\\logs").c_str());
    return spContext;
}

}  // namespace reftest
