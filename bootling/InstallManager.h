// Drives one run of the bootstrapper. The run's options (RunOptions.h) decide what the run is
// (ERunMode, decided once in Initialize from the table in InstallManager.cpp); an install run
// settles the folders and the log, reads the package's settings, takes the package's
// single-instance locks, puts the payload into the install cache (InstallCache.h) and builds
// the install context, then enters the install run.
//
// Sources, each calling only those listed after it:
//   InstallManager.cpp         Initialize: the mode, its steps, the test extraction
//   InstallRun.cpp             the install run: layout, engine, passes, end of the run
//   Relaunch.cpp               the RunOnce and elevated copies
//   InstallManagerTrays.cpp    reboot tray, OEM tray, instance signal, FORCECONFIG, media page
//   RemovalProcess.cpp         the removal of the install cache and the removal copy's work
//   Languages.cpp              languages and the bootstrapper's message boxes
//   InstallManagerUIFrame.cpp  the UI module's frame
//   InstallSettings.cpp        the settings, the switches' answers, the instance locks
//   InstallPaths.cpp           folders, log, output manifest
//
// Folders of a run (InstallPaths.cpp, InstallCache.h):
//   cache       Program Files\OstrelInstaller\<isolation id>[\AddOns]\<product id>\<a.b.c.d>
//   logs        ProgramData\OstrelInstaller\Logs\<yyyy-mm-dd-hhhmmmsss>, one per run
//   temp        ProgramData\OstrelInstaller\QelTemp (named, not created)
// The settings block lies outside the signed digest: the product id must be one plain folder
// name, the isolation id and the build id braced GUIDs, before any of them names anything.
//
// Threading: everything here runs on the main thread before the install run's worker exists;
// InstallRun.cpp says how the worker and the main thread share the run's state.
#pragma once
#include <windows.h>

#include <string>

#include "EngineWrapper.h"
#include "InstallCache.h"
#include "InstallUIWrapper.h"
#include "RunOptions.h"
#include "SetupModuleInterfaces.h"
#include "ZIRA_FileDataExtender.h"
#include "ZIRA_PackageFormat.h"
#include "kqScopedHandle.h"
#include "kqSmartPtr.h"
#include "kqSplitPath.h"
#include "kqThread.h"
#include "kqValueCollection.h"

// What a run is. Initialize takes the first row of its table whose condition holds; a run
// whose mode hands over (a RunOnce copy that cannot be started, a configuration request no
// tray takes, an elevation that is not needed after all) goes on with the rows after it.
enum ERunMode
{
    eRunMode_Help,                  // ? or help: the switch table, nothing installed
    eRunMode_RunOnceStarter,        // RUNONCE: starts the copy with RODONE and ends
    eRunMode_TestExtraction,        // TEST <folder>: writes the package's files, installs nothing
    eRunMode_TrayOnly,              // TRAYONLY: the reboot tray
    eRunMode_ForceConfig,           // FORCECONFIG: the configuration request to a waiting tray
    eRunMode_ElevationRelauncher,   // no administrator rights: the elevated copy does the run
    eRunMode_DeleteMode,            // DELETEMODE: the removal copy
    eRunMode_FirstPhase,            // x: the first phase of a two-phase package
    eRunMode_Install,               // the install
};

class CInstallManager : public CThread
{
public:
    // A run of the process's own command line.
    CInstallManager();
    // Stops and waits for the worker thread before the members it uses are gone.
    ~CInstallManager() override;

    // The whole run; bReboot is set when Windows must restart afterwards.
    HRESULT Initialize(bool& bReboot);
    // Parses the command line into the run's options and settles the package path (MEDIA's
    // value, or the program's own file): S_OK or E_OUTOFMEMORY.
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

    // The install run (InstallRun.cpp), entered once the install context is complete: the
    // passes of the engine under the UI frame (or on this thread in a silent run), the one
    // re-extraction, the NOREBOOT rule and the end of the run. Its result ends Initialize.
    HRESULT RunInstall(bool& bReboot);
    // Lays out the install files from the layout archive (once per cache) and sets the
    // manifest path.
    HRESULT ExtractLayout();
    // Loads the engine and runs it: InstallResult and m_bRetryAllowed.
    void LaunchEngine();
    // Creates layout.dat in the cache anew.
    bool WriteLayoutMarker();
    // Context key 0: the current manifest, in the cache (with LIRELAUNCH: settings key 20502).
    bool LoadCurrentManifest();
    // Unloads the modules and extracts the package once more: true only for the first
    // successful re-extraction of the process.
    bool ReExtractPackage();
    // The NOREBOOT rule on InstallResult.
    void ApplyNoRebootRule();
    // Lets another process take the package's instance lock (a program the engine starts).
    void ReleaseInstanceLock();
    // Takes it again (after the OEM tray); false when another instance holds it now.
    bool RetakeInstanceLock();

    // The trays, the instance signal, the configuration request and the media page
    // (InstallManagerTrays.cpp).
    // TRAYONLY: the settings, then the reboot tray; bReboot when the restart was chosen.
    HRESULT RunRebootTrayMode(bool& bReboot);
    // FORCECONFIG: sends the configuration request to the package's waiting OEM tray.
    // bHandled = true ends the run with the result (0: a tray took it); otherwise the run goes on
    // as a normal one.
    HRESULT SignalConfigurationRequest(bool& bHandled);
    // The media page, shown again while the package file chosen cannot be found: the
    // extraction's result, 0x80070002 when the page was cancelled.
    HRESULT RetryExtractionFromMedia(const wchar_t* pszMedia);
    // Settings key 14, when it is a braced GUID.
    bool ReadBuildId(std::wstring& strBuildId);
    // The folder the IPC module and its engine are loaded from: the install cache, never the
    // program's own folder unless that is the cache.
    bool GetIPCModuleFolder(std::wstring& strFolder);

    // Languages and the bootstrapper's own message boxes (Languages.cpp).
    // Reads fallback.dat of the folder into settings key 5; a file that names no language
    // leaves the key as it was.
    HRESULT UpdateDefaultLanguageFromDisk(const wchar_t* pszFolder);
    // The package's languages that the installed product (INSTALLCACHEDIR) lacks, as language
    // strings each followed by a blank; S_FALSE when no installed product is named. When the
    // product has a language the package lacks, context key 201 is set and the list is empty.
    HRESULT CompareLanguages(std::wstring& strList);
    // After the extraction: removes the language folders of key 52 (for an add-on or with key
    // 19: those CompareLanguages names) from the cache, except the default language's.
    HRESULT RemoveLanguages();
    // Takes the UI's language file (the system's language, else the default language, else
    // English) out of the package into a new folder of its own below the temporary folder.
    HRESULT ExtractResourceDll(std::wstring& strPath);
    // Shows the message box with the two texts of the UI's language file (the installed
    // product's, else the package's) and waits for it to be closed.
    HRESULT ShowMB(DWORD dwTextId, DWORD dwCaptionId);

    // The relaunches (Relaunch.cpp). Started from the RunOnce key, the run starts a copy of the
    // program with RODONE (and the PATH and MEDIA stored for the product) and ends; without
    // administrator rights it starts an elevated copy with ADMIN, waits for it and ends with its
    // exit code. bHandled = true ends the run with the result.
    class CRelaunchThread;

    // The removal of the install cache (RemovalProcess.cpp). A copy of the cached program in a
    // new folder of its own in the temp folder, told to delete strFolder, started with
    // /DELETEMODE: true when it was started. The copy waits for this process to end.
    bool SetupAndLaunchRemovalProcess(const std::wstring& strFolder);
    // The removal copy's work: waits for its parent, deletes the folder its settings name (once
    // accepted), and has its own file and folder deleted at the next restart.
    void HandleDeleteMode();
    // The canonical form of a folder a removal copy was asked to delete, when it is the
    // package's Program Files\OstrelInstaller\<isolation id> or lies below it, is written as a
    // full local path without "." or ".." parts and is reached through no junction or symbolic
    // link. Otherwise an Error line and false.
    bool AcceptRemovalFolder(const std::wstring& strRequested, std::wstring& strFolder);
    // The process that started this one, opened for waiting, when it was created before this
    // one (its id may since belong to another process); false without a handle otherwise.
    bool OpenParentProcess(CScopedHandle& hParent);
    // A removal copy's own folder: OstrelRemoval-<GUID> right in the temp folder.
    bool IsOwnRemovalFolder(const std::wstring& strFolder);
    // Removes the folders above strFolder up to Program Files\OstrelInstaller while they are empty.
    void RemoveEmptyParents(const std::wstring& strFolder);
    // The cached program run in its cache, which holds no install (no complete.dat or
    // finalzed.dat): a removal or an install was cut short, and the run finishes the removal.
    // True when it did (the run then ends with 0).
    bool FinishHalfRemovedCache();
    // The removal folders of earlier runs whose copy no longer runs, and the deletions at
    // restart of the installer's own folders whose paths are gone already.
    void TidyEarlierRemovals(const std::wstring& strTemp);
    // Drops the deletions at restart listed at or below Program Files\OstrelInstaller whose
    // paths are gone already; how many it dropped.
    size_t DropGoneRestartDeletions();

    // The process's exit code for the run's result: the result itself, or with the "msi" style
    // (the exitcodes switch, else settings key 300) the code deployment tools know. An
    // elevated copy always hands its parent the result, which the parent turns into its code.
    DWORD ExitCodeFor(HRESULT hrResult);

    // What the run found, for the entry and for tests; read-only.
    const CRunOptions& Options() const { return m_Options; }
    const CInstallCache& Cache() const { return m_Cache; }
    // The file that carries the package: MEDIA's value, or the program's own file.
    const std::wstring& PackagePath() const { return m_strPackagePath; }
    const std::wstring& LogFolder() const { return m_strLogFolder; }
    const std::wstring& TempFolder() const { return m_strTempFolder; }
    IKeyValueCollection* Context() const { return m_spContext.Get(); }
    ERunMode RunMode() const { return m_eRunMode; }

protected:
    // The worker's part of a pass: layout and engine; the result is left in InstallResult.
    DWORD Run() override;
    // Tray and clean-up steps of the run's end.
    virtual HRESULT ShowOEMTray(bool bHideConfiguration);
    virtual HRESULT ShowRebootTray();
    virtual void CleanUpCache();
    // The relaunch from the RunOnce key; bHandled = true ends the run with the result.
    virtual HRESULT RunOnceRelaunch(bool& bHandled);
    // The elevated relaunch; bHandled = true ends the run with the result.
    virtual HRESULT AdminRelaunch(bool& bHandled);
    // True when a running instance of this package (its tray) took over this start.
    virtual bool CheckAndSignalOtherInstance(bool bActivate);

    // The narrow interface for tests, which set a run up in pieces: a run of this command line
    // (the program's own path is the process's), and the state a step reads.
    explicit CInstallManager(const std::wstring& strCommandLine);
    CSplitPath& ModulePath() { return m_ModulePath; }
    ZIRA::CFileDataExtender& Settings() { return m_EmbeddedData; }
    CInstallCache& MutableCache() { return m_Cache; }
    CInstallUIWrapper& UIWrapper() { return m_UIWrapper; }
    bool CreateContext();
    bool SetIdentity(const std::wstring& strIsolationId, const std::wstring& strProductId);
    bool SetLogFolder(const std::wstring& strFolder);
    void SetInstallResult(HRESULT hrResult) { InstallResult = hrResult; }
    // The first mode of the table, from the row of eFrom on, whose condition holds.
    ERunMode DecideRunMode(ERunMode eFrom);

private:
    // The run's steps up to a stage, each taken once whatever the mode that asks.
    enum EPrepared
    {
        ePrepared_Nothing,
        ePrepared_Paths,     // the context and the paths
        ePrepared_Logging,   // the run's log (and the desktop, for a service or RunOnce start)
        ePrepared_Package,   // the folders, the settings, the isolation and the cache folder
    };
    HRESULT PrepareRun(EPrepared eStage);
    bool NeedsElevatedCopy();
    // The switch table: a message box with the UI, nothing in a silent run.
    HRESULT ShowHelp();
    // The caller's log file (log or l), opened as soon as the switches are known; its failure
    // and the switches that are the engine's are logged once the run's own log exists.
    void OpenCallerLog();
    void LogSwitchFindings();
    // The install and the first phase: the locks, the extraction, the context, the run.
    HRESULT InstallPackage(bool& bReboot);
    // Another instance of the package runs: the message box, or the silent run's code.
    HRESULT EndBecauseAnotherInstanceRuns();
    // The package's instance lock, held until the process ends or the run lets it go: under
    // the isolation id's name, or another (the removal copy's).
    bool LockPackage();
    bool LockPackageAs(const std::wstring& strName);

    HRESULT EndRun(bool& bReboot);
    bool LaunchRebootTray();
    void NotifyTrayOfSilentExtraction();
    void StoreReturnCode(HRESULT hrResult);
    bool ReadSettingFlag(DWORD dwKey);
    // The setting checked as the package tool checks it: S_OK, or E_INVALIDARG with the tool's
    // words in strReason (nothing logged), or E_OUTOFMEMORY.
    HRESULT CheckSetting(DWORD dwKey, std::wstring& strReason);
    bool ReadResultString(DWORD dwKey, std::wstring& strValue);
    // ExtractResourceDll with the settings that name the build id and the default language.
    HRESULT ExtractResourceDll(ZIRA::CFileDataExtender& settings, std::wstring& strPath);

    // The run's state. The steps of the run, on the main thread and on the worker, read and
    // write it.
    std::wstring m_strCommandLine;
    CRunOptions m_Options;
    ERunMode m_eRunMode = eRunMode_Install;
    EPrepared m_ePrepared = ePrepared_Nothing;
    DWORD m_dwCallerLogError = ERROR_SUCCESS;
    // A silent run without administrator rights ended (its result stays E_UNEXPECTED).
    bool m_bRightsMissing = false;
    CSplitPath m_ModulePath;
    CInstallCache m_Cache;
    std::wstring m_strLogFolder;
    std::wstring m_strTempFolder;
    std::wstring m_strProductId;
    std::wstring m_strPackagePath;
    std::wstring m_strSiloId;
    ZIRA::CFileDataExtender m_EmbeddedData;
    bool m_bSkipEngineSwitches = false;
    bool m_bExitAfterTray = false;
    bool m_bAbortRun = false;
    bool m_bRetryAllowed = false;
    bool m_bReExtracted = false;
    DWORD m_dwPatchMode = 0;
    CSmartPtr<IKeyValueCollection> m_spResults;
    CInstallUIWrapper m_UIWrapper;
    CEngineWrapper m_EngineWrapper;
    CSmartPtr<IKeyValueCollection> m_spContext;
    HRESULT InstallResult = S_OK;
};
