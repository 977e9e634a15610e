// Reading the host's collections in the reference modules. The collections come from the host
// and their values from the package's settings, which lie outside the signed part of the
// package: every string is bounded before it is copied.
// Threading: the collections lock themselves per operation.
#pragma once
#include <windows.h>
#include <string>

#include "kqValueCollection.h"

// Longest string value the modules take over (characters, terminator excluded).
constexpr DWORD kMaxValueChars = 32 * 1024;

// A string value; false when it is absent, not a string or too long.
bool GetCollectionString(IValueCollection* pCollection, DWORD dwKey, std::wstring& strValue);
// A string of the settings copy (install context key 2); false when either is missing.
bool GetContextSetting(IKeyValueCollection* pContext, DWORD dwSettingKey, std::wstring& strValue);
// The value as trace text: a string as it is, a bool as "1" or "0", a DWORD in decimal,
// "(none)" when absent, "(type N)" for anything else.
std::wstring DescribeValue(IValueCollection* pCollection, DWORD dwKey);
