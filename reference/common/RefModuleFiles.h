// Small file-system helpers of the reference modules.
// Threading: none of them keeps state.
#pragma once
#include <windows.h>
#include <string>

// The folder (no trailing backslash) of the module this code is linked into; empty on failure.
std::wstring GetOwnModuleFolder();
// The script to read: the file named by the environment variable when it is set and not
// empty, else the file of that name in the module's folder. Empty when neither can be formed.
std::wstring GetScriptPath(const wchar_t* pszVariable, const wchar_t* pszFileName);
bool FileExists(const std::wstring& strPath);
