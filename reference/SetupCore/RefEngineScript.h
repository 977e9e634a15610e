// The test script of the reference engine and the call counts it works with.
//
// Script: the [engine] section of RefEngine.ini in the engine's folder (the install cache), or
// of the file named by REFENGINE_SCRIPT (common/RefScript.h gives the file format):
//     Initialize=, ProcessCommandLineSwitches=, Start=
//         comma-separated steps, one used per call, the last one repeating; absent: 0.
//         A step is a hexadecimal HRESULT ("80047C04", "0x80047C04"), optionally followed by
//         "+tray" (ProcessCommandLineSwitches then sets its out bool), or "crash" (the call
//         faults with an access violation).
//     Result0=<text>  Result1=0|1  Result3=0|1  Result4=<hex DWORD>
//         values Start leaves in the results collection under the keys of the same numbers.
//     HoldFile=<path>
//         Start waits while that file exists.
//     HoldAt=start|product|registered
//         where it waits: at the beginning of Start (the default), once the first file of the
//         product is written, or once the product is registered and the cache not yet marked.
//     HoldPercent=<0 to 100>
//         with HoldFile: the wait happens once the install has written that share of the
//         product's bytes, instead of at the start of Start; a Cancel in the UI counts once
//         the wait ends.
//     Install=0|1
//         whether a Start step of 0 does the engine's real work (install or uninstall) before
//         it leaves the results; absent: 1.
//
// Call counts: how often each operation has been called, kept across passes and processes in
// the state file <common application data>\OstrelInstaller\Logs\RefEngine-<isolation id>.state
// (an [engine] section with the operation names as keys and decimal counts), so that a script
// can tell a first run from a retry. A successful Start without a script removes the file.
//
// Threading: plain values; the engine serialises its calls.
#pragma once
#include <windows.h>
#include <string>
#include <vector>

#include "RefScript.h"

enum EEngineOperation
{
    eEngineOperation_Initialize = 0,
    eEngineOperation_ProcessCommandLineSwitches = 1,
    eEngineOperation_Start = 2,
    eEngineOperation_Count = 3,
};

// The script's key for the operation (also its key in the state file).
const wchar_t* GetOperationName(EEngineOperation eOperation);

struct CEngineStep
{
    HRESULT hrResult = S_OK;
    bool bTray = false;
    bool bCrash = false;
};

// Parses one step; false for anything else.
bool ParseEngineStep(const std::wstring& strText, CEngineStep& step);

class CEngineScript
{
public:
    // Reads the script; false when there is none (eLoad_Missing). A script that cannot be read
    // or parsed counts as present and makes every call fail with 0x8007000D, so a broken test
    // script never looks like a successful install.
    bool Load(const std::wstring& strPath);
    bool IsPresent() const { return m_bPresent; }

    // The step for the call with that zero-based number. A script without the key gives 0.
    // A bad step gives 0x8007000D (ERROR_INVALID_DATA) and is traced once here.
    CEngineStep GetStep(EEngineOperation eOperation, DWORD dwCall) const;

    const CRefScript& Values() const { return m_script; }

private:
    CRefScript m_script;
    bool m_bPresent = false;
    bool m_bBroken = false;
};

// The call counts of one isolation id.
class CEngineCallCounts
{
public:
    // An id that is not a GUID in braces keeps the counts in memory only (it would make an
    // unsafe file name).
    void SetIsolationId(const std::wstring& strIsolationId);
    // Reads the counts from the state file if there is one (the file wins over memory).
    void Refresh();
    // The number of the call about to be made (zero-based); counts it and writes the file.
    DWORD Next(EEngineOperation eOperation);
    // Removes the state file.
    void Remove();
    const std::wstring& GetStatePath() const { return m_strStatePath; }

private:
    bool Save() const;

    DWORD m_counts[eEngineOperation_Count] = {};
    std::wstring m_strStatePath;
};

bool IsBracedGuid(const std::wstring& strText);
