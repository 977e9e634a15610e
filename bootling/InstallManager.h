// Drives one run of the bootstrapper: parses the switches, settles the mode, runs the test
// extraction, or settles the folders and the log, reads the package's settings, takes the
// package's single-instance locks, puts the payload into the install cache and builds the install
// context. The install run itself comes later: a run that gets there ends with E_NOTIMPL and says
// so in the log, as do the modes not built yet (reboot tray, FORCECONFIG, delete mode, the media
// page).
//
// Folders of a run (InstallPaths.cpp):
//   base        Program Files\OstrelInstaller, then ...\<isolation id> (...\AddOns\<product id>)
//   cache       Program Files\OstrelInstaller\<isolation id>[\AddOns]\<product id>\<a.b.c.d>
//   logs        ProgramData\OstrelInstaller\Logs\<yyyy-mm-dd-hhhmmmsss>, one per run
//   temp        ProgramData\OstrelInstaller\QelTemp (named, not created)
// The settings block lies outside the signed digest: the product id must be one plain folder
// name, the isolation id and the build id braced GUIDs, before any of them names anything.
//
// Threading: everything here runs on the main thread before the install run's worker exists.
#pragma once
#include <windows.h>

#include <string>

#include "EngineWrapper.h"
#include "InstallUIWrapper.h"
#include "ZIRA_FileDataExtender.h"
#include "ZIRA_PackageFormat.h"
#include "kqCommandLine.h"
#include "kqSmartPtr.h"
#include "kqSplitPath.h"
#include "kqThread.h"
#include "kqValueCollection.h"

// Keys of the install context collection that the install engine receives.
enum EContextKey : DWORD
{
    eContextKey_ManifestPath = 0,     // string: the current manifest (Install.mft)
    eContextKey_Settings = 2,         // collection: a copy of the whole embedded settings
    eContextKey_OutputManifest = 3,   // stream: the output manifest
    eContextKey_ProductStream = 1,    // stream: the product archive (package extraction)
    eContextKey_LayoutStream = 6,     // stream: the install package (package extraction)
    eContextKey_AuxStream = 7,        // stream: the further archive (package extraction)
    eContextKey_CacheFolder = 100,
    eContextKey_LogFolder = 101,
    eContextKey_TempFolder = 102,
    eContextKey_BaseFolder = 103,
    eContextKey_LogRoot = 104,
    eContextKey_ProgramPath = 105,    // the program's own full path, long form
    eContextKey_ProgramFolder = 106,  // the program's folder, long form
    eContextKey_CachedStub = 107,     // the cache folder's CacheStub.exe
    eContextKey_TrayConfigure = 200,
    eContextKey_LanguageMissing = 201,
};

class CInstallManager : public CThread
{
public:
    CInstallManager();
    // Stops and waits for the worker thread before the members it uses are gone.
    ~CInstallManager() override;

    // The whole run; bReboot is set when Windows must restart afterwards.
    HRESULT Initialize(bool& bReboot);
    // Fills the modes and the package path from the parsed command line: S_OK or E_OUTOFMEMORY.
    HRESULT ProcessSwitches();
    // SHOWERRORS with a nonzero number; without the switch, the package's own setting.
    bool ShowErrorsEnabled();
    // The test extraction asked for by TEST; always handles the run (bHandled = true).
    HRESULT CheckTestMode(const wchar_t* pszTestPath, bool& bHandled);
    // Loads the install UI module from the install cache and initialises its frame: 0, or the
    // wrapper's failure. A frame that finds no language resources (0x80004005) gets one more
    // try after fallback.dat in the cache is written anew from the package's default language.
    HRESULT CreateUIFrame();

    // Reads the settings from the program's own file, checks the values that name folders,
    // locks and files, sets the isolation, lays out the cache folder and imports install.dat.
    HRESULT InitializeEmbeddedData();
    // False once the cache holds finalzed.dat or complete.dat; the first answer is kept.
    bool NeedsExtraction();
    // Two-phase package whose first phase completed and whose configuration is still owed.
    bool IsPendingConfiguration();

    // Install paths and folders (InstallPaths.cpp).
    bool GetInstallRootFolder(std::wstring& strPath);
    bool GetCommonInstallFolder(std::wstring& strPath);
    HRESULT InitializePaths();
    HRESULT InitializeLogging();
    HRESULT CreateDirectories();
    // Creates the folder and its parents; access denied is repaired on the parents, one level
    // up at a time, for Administrators and LocalSystem.
    HRESULT EnsureCreateDirectory(const wchar_t* pszPath);
    // The cache layout below the base folder, once the isolation is set.
    HRESULT InitializeCacheFolder();
    HRESULT InitializeOutputManifest();
    // The cached CacheStub.exe: its path into the context and, in the first phase (x), the
    // settings into a copy that has none.
    HRESULT InitializeCachedStub(IKeyValueCollection* pSettings);
    // Started by a service or from the RunOnce key: waits until the desktop and task bar exist.
    void WaitForDesktop();
    // Service mode: the patch mode left under the isolation root's "Uninstall\Reboot".
    void ReadPatchMode();

    // The run's state. The steps of the run, on the main thread and on the worker, read and
    // write it.
    CCommandLine m_CommandLine;
    CSplitPath m_ModulePath;
    std::wstring m_strBaseFolder;
    std::wstring m_strCacheFolder;
    std::wstring m_strLogFolder;
    std::wstring m_strTempFolder;
    std::wstring m_strProductId;
    // The file that carries the package: MEDIA's value, or the program's own file.
    std::wstring m_strPackagePath;
    std::wstring m_strSiloId;
    ZIRA::CFileDataExtender m_EmbeddedData;
    bool m_bSilent = false;
    bool m_bReducedUI = false;
    bool m_bTrayOnly = false;
    bool m_bSkipEngineSwitches = false;
    bool m_bExitAfterTray = false;
    bool m_bAbortRun = false;
    bool m_bRetryAllowed = false;
    bool m_bReExtracted = false;
    DWORD m_dwPatchMode = 0;
    // The answer of NeedsExtraction, remembered once it was worked out.
    bool m_bNeedsExtraction = true;
    bool m_bNeedsExtractionKnown = false;
    CSmartPtr<IKeyValueCollection> m_spResults;
    CInstallUIWrapper m_UIWrapper;
    CEngineWrapper m_EngineWrapper;
    CSmartPtr<IKeyValueCollection> m_spContext;
    HRESULT InstallResult = S_OK;

protected:
    // The install run on the worker thread (not built yet).
    DWORD Run() override;
    // The relaunch from the RunOnce key; bHandled = true ends the run with the result.
    virtual HRESULT RunOnceRelaunch(bool& bHandled);
    // The elevated relaunch; bHandled = true ends the run with the result.
    virtual HRESULT AdminRelaunch(bool& bHandled);
    // True when a running instance of this package (its tray) took over this start.
    virtual bool CheckAndSignalOtherInstance(bool bActivate);
    // The shell's folder (a CSIDL value, not created); false when the shell has none.
    virtual bool GetShellFolder(int nFolder, std::wstring& strPath);
    // Creates the folder with its missing parents: 0 or the system error. Tests put in refusals
    // here that the platform cannot produce.
    virtual DWORD CreateFolderTree(const wchar_t* pszPath);
};

// A switch's number: its leading decimal digits (an optional sign first); no digits give 0.
long SwitchNumber(const wchar_t* pszValue);
