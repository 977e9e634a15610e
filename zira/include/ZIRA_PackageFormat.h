// The package format, owned here once for the bootstrapper and the package tool.
//
// The settings keys: the package's embedded settings are a key-value collection with numeric
// keys (the block that carries them lies behind the first certificate, see
// ZIRA_FileDataExtender.h). Every key the bootstrapper reads or writes, and those the shipped
// package carries for the install engine, is listed once below with the name release engineers
// write in settings files and its value type. Changing a name breaks existing settings files;
// changing a number or type breaks every package already shipped.
//
// Threading: constant data only; safe on any thread.
#pragma once
#include <windows.h>

#include <cstddef>

namespace ZIRA {

enum ESettingKey : DWORD
{
    eSettingKey_ProductId = 0,
    eSettingKey_VersionMajor = 1,
    eSettingKey_VersionMinor = 2,
    eSettingKey_VersionBuild = 3,
    eSettingKey_VersionRevision = 4,
    eSettingKey_DefaultLanguage = 5,
    eSettingKey_ProductName = 7,
    eSettingKey_Manufacturer = 8,
    eSettingKey_IsolationId = 9,
    eSettingKey_IsAddOn = 11,
    eSettingKey_BuildId = 14,
    eSettingKey_IsolationRegistryHive = 18,
    eSettingKey_CompareInstalledLanguages = 19,
    eSettingKey_FamilyFolder = 20,
    eSettingKey_RemoveLanguages = 52,
    eSettingKey_ShowErrors = 53,
    eSettingKey_NoRebootTray = 57,
    eSettingKey_AddOnReset76 = 76,
    eSettingKey_AddOnReset78 = 78,
    eSettingKey_AddOnReset79 = 79,
    eSettingKey_TwoPhase = 100,
    eSettingKey_HideConfigurationUI = 103,
    eSettingKey_StoreEngineResult = 116,
    eSettingKey_NoReboot = 126,
    eSettingKey_FirstCommandLine = 20001,
    eSettingKey_CurrentCommandLine = 20002,
    eSettingKey_IsRemovalProcess = 20500,
    eSettingKey_RemovalFolder = 20501,
    eSettingKey_ManifestFolder = 20502,
    eSettingKey_AllowCopyBaseCache = 20513,
};

struct SSettingKeyInfo
{
    ESettingKey eKey;
    // The name in settings files; names compare exactly.
    const char* pszName;
    // The collection's value type (EValueType of kqValueCollection.h).
    BYTE bType;
    // A package without it does not start.
    bool bRequired;
};

// Every named key, in ascending key order.
const SSettingKeyInfo* GetSettingKeys(size_t* pcKeys);
// nullptr when the name or key is not in the table.
const SSettingKeyInfo* FindSettingKeyByName(const char* pszName);
const SSettingKeyInfo* FindSettingKey(DWORD dwKey);

}  // namespace ZIRA
