// The life of one Bootling process, from error mode to exit code.
#pragma once
#include <windows.h>

class CInstallManager;

// The install manager's run, which tests of the run sequence replace. The system calls of the
// sequence (the shutdown privilege, the restart, the tick count) go through
// ZIRA::SystemCalls(), where tests replace them.
class CEntrySeams
{
public:
    virtual ~CEntrySeams() = default;
    virtual HRESULT InitializeInstall(CInstallManager& installManager, bool& bReboot);
};

int BootlingMain(CEntrySeams& seams);
