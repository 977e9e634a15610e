// The program's process-wide trace object. It starts under the name "CacheStub"; the install
// manager renames it once the run's log has its time-stamped name.
//
// A caller may name a second file (the /log switch): every line the run writes also goes
// there, UTF-16 behind a byte-order mark like the run's own log. The file is opened for
// appending and shared, so the copies a run starts (elevated, RunOnce, removal) add their lines
// to the same file while the first process still holds it.
//
// Threading: lines come from any thread; the output's lock orders them in both files.
#pragma once
#include <string>

#include "kqRegistryDebugOutput.h"
#include "kqTrace.h"

class CBootlingDebugOutput : public CRegistryDebugOutput
{
public:
    CBootlingDebugOutput() : CRegistryDebugOutput(L"CacheStub") {}
    ~CBootlingDebugOutput() override;

    // Opens (or creates, with its folders) the caller's file: ERROR_SUCCESS, or the system
    // error that kept it from being written; the lines then go to the run's own log only.
    DWORD SetCallerLogFile(const wchar_t* pszPath);
    void CloseCallerLogFile();

protected:
    void Output(const std::wstring& strLine) override;

private:
    HANDLE m_hCallerLog = INVALID_HANDLE_VALUE;
};

CBootlingDebugOutput& GetProcessDebugOutput();
