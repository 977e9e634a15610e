// STANDING IN for the message boxes of the language resources until they are built: the same
// first steps (the program's own settings must be readable and name the isolation's registry
// hive), then a plain box that names the text and caption ids. Removed when the real ShowMB
// arrives.
#include "InstallManager.h"

#include "ZIRA_FileDataExtender.h"
#include "kqFormatString.h"
#include "kqTrace.h"

HRESULT CInstallManager::ShowMB(DWORD dwTextId, DWORD dwCaptionId)
{
    ZIRA::CFileDataExtender settings;
    if (!settings.Initialize(m_ModulePath.GetLongPath().c_str(), false)) {
        TraceError(L"CInstallManager::ShowMB(2078) : failed to initialize data extender");
        return E_UNEXPECTED;
    }
    std::wstring strHive;
    if (!settings.GetData(ZIRA::eSettingKey_IsolationRegistryHive, strHive)) {
        TraceError(L"CInstallManager::ShowMB(2098) : isolation guid not found");
        return static_cast<HRESULT>(0x80010202);
    }
    std::wstring strText;
    std::wstring strCaption;
    if (!FormatString(strText, L"message %lu", dwTextId) || !FormatString(strCaption, L"caption %lu", dwCaptionId))
        return E_OUTOFMEMORY;
    MessageBoxW(nullptr, strText.c_str(), strCaption.c_str(), MB_ICONWARNING);
    return S_OK;
}
