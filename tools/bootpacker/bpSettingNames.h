// The names of the package settings (the embedded key-value collection) that release engineers
// write in settings files, and the names of the collection's value types. A setting the table
// does not name is written by its key number with an explicit type. The settings keys, their
// names and types are the package format's one table (ZIRA_PackageFormat.h), which the
// bootstrap program reads its settings by.
#pragma once
#include <windows.h>
#include <cstddef>
#include <string>

#include "ZIRA_PackageFormat.h"

// dwKey, pszName, bType (ValueType), bRequired (a package without it does not start).
using SettingName = ZIRA::SSettingKeyInfo;

// Every named setting, in ascending key order.
inline const SettingName* GetSettingNames(size_t* pcNames)
{
    return ZIRA::GetSettingKeys(pcNames);
}
// nullptr when the name or key is not in the table. Names compare exactly.
inline const SettingName* FindSettingByName(const std::string& strName)
{
    return ZIRA::FindSettingKeyByName(strName.c_str());
}
inline const SettingName* FindSettingByKey(DWORD dwKey)
{
    return ZIRA::FindSettingKey(dwKey);
}

// "bool", "dword", "string", ... for ValueType 0 to 17; nullptr for anything else.
inline const char* GetValueTypeName(BYTE bType)
{
    return ZIRA::GetValueTypeName(bType);
}
// The type for a name (case-insensitive); false when no type has that name.
bool ParseValueTypeName(const std::string& strName, BYTE* pbType);
// All type names separated by ", ", for messages.
std::string ListValueTypeNames();

// A key written in decimal ("20001"); false for anything else or a value beyond 32 bits.
bool ParseKeyNumber(const std::string& strText, DWORD* pdwKey);
