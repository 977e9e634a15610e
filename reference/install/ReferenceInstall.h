// The reference engine's install and uninstall of its product. The engine module calls it from
// Start (install, or uninstall when its command line says /uninstall).
//
// Install unpacks the product archive (install context key 1, a 7z archive read as a stream,
// item by item, never whole into memory) into the install folder: Program Files (the 32-bit
// view: "Program Files (x86)" on 64-bit Windows)\<settings key 0>, or INSTALLDIR=<path> from the
// recorded command line (settings key 20002, see RefEngineSwitches.h). An install folder that is
// the Windows folder or below it, or that holds or lies in the package's cache, is refused.
// A cache that lists an earlier install of this package in another folder is refused too
// (ERROR_ALREADY_EXISTS): it is to be uninstalled first. Then, in this order, it
//   - writes the list of what it installed into the cache ("RefInstall.lst", RefInstallRecord.h),
//   - registers the product under HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\<settings
//     key 0>, in the 32-bit registry view where a 32-bit product belongs (Wow6432Node on 64-bit
//     Windows): DisplayName (key 7, else key 0), DisplayVersion ("a.b.c.d" of keys 1-4),
//     Publisher (key 8, when present), InstallLocation, UninstallString
//     ("<cache>\CacheStub.exe" /uninstall), QuietUninstallString (... /uninstall /qn), NoModify
//     and NoRepair (1),
//   - records the cache folder as the value INSTALLCACHEDIR of the isolation's path expansion
//     map, HKLM\<settings key 18>\<settings key 9>\Orvane\PathExpansionMap, in the machine's own
//     view (where the path expansion reads it),
//   - imports the settings copy into the cached CacheStub.exe when its embedded settings lack
//     key 0, so that it can run /uninstall later (its signature stays valid),
//   - marks the cache: "complete.dat".
// In the configuration phase of a two-phase package (settings key 100 true, complete.dat already
// in the cache, finalzed.dat not) Install only marks the cache "finalzed.dat": the reference
// product has nothing to configure.
//
// Nothing is left half installed, even by a run that is ended part way: before it creates a folder,
// a file or a key, Install writes the step into its journal (RefInstallJournal.h), the file
// <common application data>\OstrelInstaller\Logs\RefInstall-<settings key 9>.jnl, outside the
// cache so that it outlives a cache the bootstrapper removes. The next Install of the package
// finds the journal of an install that never ended and undoes it before anything else, so that
// what it installs anew is all its own and the uninstall leaves nothing. A failure at any step (a file in use: 0x80070020, a full
// disk, the progress callback's cancel) undoes every change of this run (RefInstallJournal.h)
// and returns the failure. Files that existed in the install folder before are overwritten:
// each is first moved aside and put back on failure; after a successful install they count as
// the product's and the uninstall removes them.
//
// Uninstall reads the list back (refused whole, deleting nothing, when it names anything outside
// its install folder or is malformed), deletes the listed files (never through a junction or
// link: a path that crosses one is refused), removes the listed folders that are empty (a
// user's files stay, and so do their folders), removes the Uninstall key and INSTALLCACHEDIR when
// they still name this cache, and deletes the list. On success the engine asks the host to
// remove the cache (results key 3). A file that cannot be deleted (in use) fails the uninstall
// with its error after all other files were tried; the list then keeps exactly what remains,
// and the registry entries stay, so a later uninstall can finish.
//
// Threading: one call at a time per object; the progress callback is called on the calling
// thread.
#pragma once
#include <windows.h>

#include <string>

#include "ZIRA_PackageFormat.h"

#include "kqByteStream.h"
#include "kqValueCollection.h"

// Told how far the unpacking is; the engine passes it on to its UI.
class IInstallProgress
{
public:
    // Bytes unpacked of the total. A failed result (the user cancelled: the engine returns
    // HRESULT_FROM_WIN32(ERROR_CANCELLED)) stops the install, which is rolled back and returns
    // that result.
    virtual HRESULT OnInstallProgress(ULONGLONG ullCompleted, ULONGLONG ullTotal) = 0;
    // The product file about to be written, relative to the install folder ("bin\app.dll").
    virtual void OnInstallItem(const std::wstring& /*strRelative*/) {}

    // Moments of the install a test may want to stop it at (the engine's script holds it there).
    enum EStage
    {
        eStage_ProductWriting,  // the first file of the product is written, the others not yet
        eStage_Registered,      // the product is written and registered, the cache not marked
        eStage_ProductRemoved,  // an uninstall removed the product's files, not yet its registration
    };
    virtual void OnInstallStage(EStage /*eStage*/) {}

protected:
    ~IInstallProgress() = default;
};

// What Install needs from the engine's install context. Everything is borrowed for the call.
struct SInstallRequest
{
    IByteStream* pProductArchive = nullptr;  // context key 1: a window on the package file
    IKeyValueCollection* pSettings = nullptr;  // context key 2: the settings copy
    std::wstring strCacheFolder;             // context key 100
    std::wstring strCachedStub;              // context key 107: <cache>\CacheStub.exe
    IInstallProgress* pProgress = nullptr;   // optional
};

// Where a cache stands, read from its marker files.
enum ECachePhase
{
    eCachePhase_Install,    // nothing installed yet (no complete.dat)
    eCachePhase_Configure,  // two-phase package: installed, configuration pending
    eCachePhase_Done,       // installed (and configured)
};

class CReferenceInstall
{
public:
    static constexpr const wchar_t* kCompleteMarker = ZIRA::kCompleteMarkerName;
    static constexpr const wchar_t* kFinalizedMarker = ZIRA::kFinalizedMarkerName;
    static constexpr const wchar_t* kCachedStubName = ZIRA::kCachedStubName;
    static constexpr wchar_t kUninstallRoot[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
    static constexpr wchar_t kPathMapKey[] = L"\\Orvane\\PathExpansionMap";
    static constexpr wchar_t kInstallCacheValue[] = L"INSTALLCACHEDIR";

    // Installs, or (configuration phase) marks the cache finalzed.dat; see above.
    HRESULT Install(const SInstallRequest& request);
    // Removes what the install of this cache put on the machine; see above.
    HRESULT Uninstall(const std::wstring& strCacheFolder, IKeyValueCollection* pSettings,
                      IInstallProgress* pProgress = nullptr);

    static ECachePhase GetCachePhase(const std::wstring& strCacheFolder, IKeyValueCollection* pSettings);
    // The install folder the settings ask for: INSTALLDIR from key 20002, else the 32-bit Program
    // Files folder joined with key 0. kRefInstall_BadPath (logged) for an unusable product id or
    // INSTALLDIR.
    static HRESULT GetInstallFolder(IKeyValueCollection* pSettings, std::wstring& strFolder);
    // HKLM\<key 18>\<key 9>\Orvane\PathExpansionMap without the root; logged failure for
    // missing or malformed keys.
    static HRESULT GetPathMapKey(IKeyValueCollection* pSettings, std::wstring& strSubKey);
    // The journal file of the package's installs (see above); its folders are created. Logged
    // failure for a missing or malformed isolation id.
    static HRESULT GetJournalPath(IKeyValueCollection* pSettings, std::wstring& strPath);
};
