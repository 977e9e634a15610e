// The reference engine's own switches, read from the command line the host records in the
// settings copy (settings key 20002, the bootstrapper's whole command line, program first):
//   INSTALLDIR=<path>   install into this folder instead of Program Files\<product id>; the
//                       path must be a full local path ("C:\Apps\Product"); quotes may enclose
//                       the path or the whole switch (INSTALLDIR="C:\My Apps\X"); the last one
//                       given counts
//   /uninstall          remove the installed product (also -uninstall)
// and, read only to tell the reference UI how the user started the package (the bootstrapper
// acts on them itself): /qb, /qr, /passive (also with '-'), the reduced-UI switches.
// Names compare without regard to case. Quotes group blanks and are dropped; backslashes are
// taken literally (a path may end in one). Other tokens are the bootstrapper's and are left
// alone.
//
// Threading: one object per thread.
#pragma once
#include <windows.h>

#include <string>

class CEngineSwitches
{
public:
    // S_OK, or kRefInstall_BadPath (logged) for an INSTALLDIR that is not a full local path.
    // A missing command line is no switch at all.
    HRESULT Parse(const wchar_t* pszCommandLine);

    bool IsUninstall() const { return m_bUninstall; }
    bool IsReducedUI() const { return m_bReducedUI; }
    bool HasInstallDir() const { return !m_strInstallDir.empty(); }
    // Without its trailing backslashes.
    const std::wstring& GetInstallDir() const { return m_strInstallDir; }

private:
    bool m_bUninstall = false;
    bool m_bReducedUI = false;
    std::wstring m_strInstallDir;
};
