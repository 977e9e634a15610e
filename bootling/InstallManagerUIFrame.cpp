// The install manager's UI frame: loading the UI module from the install cache, with the one
// repair of the default-language file that lets a frame find its texts again.
#include <string>

#include "BootlingTrace.h"
#include "InstallManager.h"
#include "ZIRA_PackageFormat.h"
#include "ZIRA_Result.h"
#include "ZIRA_Utils.h"
#include "kqPathUtils.h"

HRESULT CInstallManager::CreateUIFrame()
{
    // Modules come only from the install cache.
    m_UIWrapper.SetInstallCache(m_strCacheFolder.c_str());
    HRESULT hr = m_UIWrapper.Load(m_strCacheFolder.c_str());
    std::wstring strLanguage;
    if (hr == kFrameResult_NoLanguage && m_EmbeddedData.GetData(ZIRA::eSettingKey_DefaultLanguage, strLanguage))
    {
        // The frame falls back on the language that fallback.dat names. A stale file (naming a
        // language the cache does not hold) gives way to the package's default language.
        std::wstring strFallbackFile;
        if (!CombinePathFormat(strFallbackFile, m_strCacheFolder.c_str(), L"fallback.dat"))
            return E_OUTOFMEMORY;
        TraceInformation(L"delete file: %s", strFallbackFile.c_str());
        // Both log their own failures; the second load tells whether the repair worked.
        ZIRA::CUtils::DeleteFileW(strFallbackFile.c_str(), false);
        ZIRA::CUtils::WriteFallbackLanguage(m_strCacheFolder.c_str(), strLanguage.c_str());
        hr = m_UIWrapper.Load(m_strCacheFolder.c_str());
    }
    return SUCCEEDED(hr) ? S_OK : hr;
}
