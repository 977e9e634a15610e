#include "ZIRA_PackageFormat.h"

#include <cstring>

#include "kqValueCollection.h"

namespace ZIRA {

namespace {

const SSettingKeyInfo kSettingKeys[] = {
    {eSettingKey_ProductId, "ProductId", eValueType_StringW, true},
    {eSettingKey_VersionMajor, "VersionMajor", eValueType_DWord, false},
    {eSettingKey_VersionMinor, "VersionMinor", eValueType_DWord, false},
    {eSettingKey_VersionBuild, "VersionBuild", eValueType_DWord, false},
    {eSettingKey_VersionRevision, "VersionRevision", eValueType_DWord, false},
    {eSettingKey_DefaultLanguage, "DefaultLanguage", eValueType_StringW, false},
    {eSettingKey_ProductName, "ProductName", eValueType_StringW, false},
    {eSettingKey_Manufacturer, "Manufacturer", eValueType_StringW, false},
    {eSettingKey_IsolationId, "IsolationId", eValueType_StringW, true},
    {eSettingKey_IsAddOn, "IsAddOn", eValueType_Bool, false},
    {eSettingKey_BuildId, "BuildId", eValueType_StringW, false},
    {eSettingKey_IsolationRegistryHive, "IsolationRegistryHive", eValueType_StringW, true},
    {eSettingKey_CompareInstalledLanguages, "CompareInstalledLanguages", eValueType_Bool, false},
    {eSettingKey_FamilyFolder, "FamilyFolder", eValueType_StringW, false},
    {eSettingKey_RemoveLanguages, "RemoveLanguages", eValueType_StringW, false},
    {eSettingKey_ShowErrors, "ShowErrors", eValueType_Bool, false},
    {eSettingKey_NoRebootTray, "NoRebootTray", eValueType_Bool, false},
    {eSettingKey_AddOnReset76, "AddOnReset76", eValueType_Bool, false},
    {eSettingKey_AddOnReset78, "AddOnReset78", eValueType_Bool, false},
    {eSettingKey_AddOnReset79, "AddOnReset79", eValueType_Bool, false},
    {eSettingKey_TwoPhase, "TwoPhase", eValueType_Bool, false},
    {eSettingKey_HideConfigurationUI, "HideConfigurationUI", eValueType_Bool, false},
    {eSettingKey_StoreEngineResult, "StoreEngineResult", eValueType_Bool, false},
    {eSettingKey_NoReboot, "NoReboot", eValueType_Bool, false},
    {eSettingKey_FirstCommandLine, "FirstCommandLine", eValueType_StringW, false},
    {eSettingKey_CurrentCommandLine, "CurrentCommandLine", eValueType_StringW, false},
    {eSettingKey_IsRemovalProcess, "IsRemovalProcess", eValueType_Bool, false},
    {eSettingKey_RemovalFolder, "RemovalFolder", eValueType_StringW, false},
    {eSettingKey_ManifestFolder, "ManifestFolder", eValueType_StringW, false},
    {eSettingKey_AllowCopyBaseCache, "AllowCopyBaseCache", eValueType_Bool, false},
};

}  // namespace

const SSettingKeyInfo* GetSettingKeys(size_t* pcKeys)
{
    *pcKeys = sizeof(kSettingKeys) / sizeof(kSettingKeys[0]);
    return kSettingKeys;
}

const SSettingKeyInfo* FindSettingKeyByName(const char* pszName)
{
    for (const SSettingKeyInfo& info : kSettingKeys) {
        if (pszName && std::strcmp(pszName, info.pszName) == 0)
            return &info;
    }
    return nullptr;
}

const SSettingKeyInfo* FindSettingKey(DWORD dwKey)
{
    for (const SSettingKeyInfo& info : kSettingKeys) {
        if (info.dwKey == dwKey)
            return &info;
    }
    return nullptr;
}

}  // namespace ZIRA
