// The path-token expansion itself, below both the isolation and the path expansion that uses
// it: replaces every named token between percent signs ("%INSTALLCACHEDIR%\file",
// "%CSIDL_WINDOWS%") with its value from the map "<registry root>\Orvane\PathExpansionMap"
// below HKEY_LOCAL_MACHINE, else from the shell folder names (CSIDL_...), else from the silo
// folders LOCAL_SILO_DATA and COMMON_SILO_DATA that the caller may provide. Values may hold
// tokens themselves; a value that refers to itself, directly or not, fails the expansion, and so
// does a result longer than any Windows path. Nothing is written to the trace (the trace output
// asks for isolation while it is set up). Safe on any thread; the map is read on every call.
#pragma once
#include <string>

// The silo data folders, for the tokens that name them.
class ISiloFolders
{
public:
    virtual bool GetLocalSiloDataPath(std::wstring& strPath) = 0;
    virtual bool GetCommonSiloDataPath(std::wstring& strPath) = 0;

protected:
    ~ISiloFolders() = default;
};

// True with the expanded path in strOutput. When the expansion fails strOutput holds the input
// unchanged; when the input is absent, the root is empty or the map key cannot be opened,
// strOutput is not touched. pSiloFolders may be null: the silo folder names are then no value.
bool ExpandPathTokens(const std::wstring& strRegistryRoot, ISiloFolders* pSiloFolders, const wchar_t* pszInput,
                      std::wstring& strOutput);
