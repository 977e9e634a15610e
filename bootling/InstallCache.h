// The install cache of one package version, and the names of the files in it.
//
// Folders (each a full path without a trailing backslash):
//   root        Program Files\OstrelInstaller
//   base        the root until the cache is laid out, then the isolation folder
//               root\<isolation id>, or for an add-on root\<isolation id>\AddOns\<product id>
//   isolation   root\<isolation id>
//   cache       base\<product id>\<a.b.c.d> (an add-on: base\<a.b.c.d>), the version folder
// Markers in the cache: layout.dat (the install files are laid out), complete.dat (the install
// completed) and finalzed.dat (its configuration completed). A cache that holds complete.dat or
// finalzed.dat belongs to an installed product: nothing is extracted into it again, and a
// removal that reaches it keeps it.
//
// The object only names folders and reads and writes markers; the install manager creates the
// folders (with its access repair) and logs. Threading: the main thread sets it up before the
// install run's worker exists; afterwards it is read on either thread, and only NeedsExtraction
// writes (its first answer), which the main thread asks before the worker starts.
#pragma once
#include <windows.h>

#include <string>

#include "ZIRA_PackageFormat.h"

class CInstallCache
{
public:
    static constexpr wchar_t kInstallerFolderName[] = L"OstrelInstaller";
    static constexpr wchar_t kAddOnsFolderName[] = L"AddOns";
    // The files in the cache (named once for the bootstrapper and the engine).
    static constexpr const wchar_t* kCachedStubName = ZIRA::kCachedStubName;
    static constexpr const wchar_t* kLayoutMarker = ZIRA::kLayoutMarkerName;
    static constexpr const wchar_t* kCompleteMarker = ZIRA::kCompleteMarkerName;
    static constexpr const wchar_t* kFinalizedMarker = ZIRA::kFinalizedMarkerName;
    static constexpr const wchar_t* kExternalSettingsName = ZIRA::kExternalSettingsName;
    static constexpr const wchar_t* kFallbackLanguageName = ZIRA::kFallbackLanguageName;
    static constexpr const wchar_t* kManifestName = ZIRA::kManifestName;

    // The root folder (Program Files\OstrelInstaller): false when memory runs out or it is
    // empty. The base folder is the root until Layout.
    bool SetRoot(const std::wstring& strRoot);
    // The folders of the package version below the root; nothing is created. False when
    // memory runs out.
    bool Layout(const std::wstring& strIsolationId, const std::wstring& strProductId, bool bAddOn,
                const DWORD (&adwVersion)[4]);
    // A cache folder named directly (a removal copy's own, a test's).
    bool SetFolders(const std::wstring& strBase, const std::wstring& strCache);

    const std::wstring& Root() const { return m_strRoot; }
    const std::wstring& BaseFolder() const { return m_strBase; }
    const std::wstring& IsolationFolder() const { return m_strIsolation; }
    const std::wstring& Folder() const { return m_strCache; }
    bool IsLaidOut() const { return !m_strCache.empty(); }

    // The path of a file in the cache; false when memory runs out.
    bool PathOf(const wchar_t* pszName, std::wstring& strPath) const;
    // The file is in the cache (a folder of that name is not).
    bool Holds(const wchar_t* pszName) const;
    // True until the cache holds complete.dat or finalzed.dat; the first answer is kept for
    // the rest of the run. Without a path the answer is the safe one, worked out again.
    bool NeedsExtraction();
    // A two-phase package whose first phase completed and whose configuration is owed.
    bool IsPendingConfiguration(bool bTwoPhase) const;
    bool HasLayout() const { return Holds(kLayoutMarker); }
    // Creates layout.dat anew.
    bool WriteLayoutMarker() const;
    // The folder holds the cache of an installed product: complete.dat or finalzed.dat.
    static bool IsInstalledCache(const std::wstring& strFolder);

    // The removal at the end of a run: the whole base folder, or only the version folder. Only
    // the version folder goes after the results that leave the rest needed (the engine asked
    // for a program and the clean-up, refused the package, or failed where another version or
    // an installed product still needs the rest), and after a silent run on an installed cache.
    bool RemovesWholePackage(bool bSilent, HRESULT hrResult);

private:
    std::wstring m_strRoot;
    std::wstring m_strBase;
    std::wstring m_strIsolation;
    std::wstring m_strCache;
    bool m_bNeedsExtraction = true;
    bool m_bNeedsExtractionKnown = false;
};
