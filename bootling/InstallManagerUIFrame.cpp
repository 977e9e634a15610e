// The install manager's UI frame: loading the UI module from the install cache, with the one
// repair of the default-language file that lets a frame find its texts again.
#include <string>

#include "BootlingTrace.h"
#include "InstallManager.h"
#include "ZIRA_PackageFormat.h"
#include "ZIRA_Result.h"
#include "ZIRA_Utils.h"
#include "kqPathUtils.h"

namespace {

// The lines of this source.
constexpr wchar_t kDeleteFile[] = L"delete file: %s";

}  // namespace

HRESULT CInstallManager::CreateUIFrame()
{
    // Modules come only from the install cache.
    const std::wstring& strCache = m_Cache.Folder();
    m_UIWrapper.SetInstallCache(strCache.c_str());
    HRESULT hr = m_UIWrapper.Load(strCache.c_str());
    std::wstring strLanguage;
    if (hr == kFrameResult_NoLanguage && m_EmbeddedData.GetData(ZIRA::eSettingKey_DefaultLanguage, strLanguage))
    {
        // The frame falls back on the language that fallback.dat names. A stale file (naming a
        // language the cache does not hold) gives way to the package's default language.
        std::wstring strFallbackFile;
        if (!m_Cache.PathOf(CInstallCache::kFallbackLanguageName, strFallbackFile))
            return E_OUTOFMEMORY;
        TraceInformation(kDeleteFile, strFallbackFile.c_str());
        // Both log their own failures; the second load tells whether the repair worked.
        ZIRA::CUtils::DeleteFileW(strFallbackFile.c_str(), false);
        ZIRA::CUtils::WriteFallbackLanguage(strCache.c_str(), strLanguage.c_str());
        hr = m_UIWrapper.Load(strCache.c_str());
    }
    return SUCCEEDED(hr) ? S_OK : hr;
}
