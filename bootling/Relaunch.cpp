// The relaunches of the bootstrapper: the copy started after a restart from the RunOnce key, and
// the elevated copy started when the user lacks administrator rights.
//
// The RunOnce copy's command line is rebuilt from the parsed tokens: every RUNONCE switch, in
// any spelling, gives way to one RODONE, so that the copy can never start a copy again; every
// other token keeps its own quoting. PATH and MEDIA come from the product's subkey of the
// RunOnce key (the Run key on Windows XP), which the package does not sign: a value that could
// end its quotes early is left out.
#include "InstallManager.h"

#include <cwctype>
#include <string>

#include "RelaunchThread.h"
#include "Switches.h"
#include "ZIRA_Result.h"
#include "ZIRA_SystemCalls.h"
#include "kqFormatString.h"
#include "kqRegistryKey.h"
#include "kqScopedHandle.h"
#include "kqSystemInfo.h"
#include "kqTrace.h"

namespace {

const HRESULT kAdminRequired = static_cast<HRESULT>(0x80047C10);
const REGSAM kReadAccess = 0x20019;  // KEY_READ
const wchar_t kRunKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
const wchar_t kRunOnceKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
// ShellExecuteEx of the RunOnce copy: no console, no error UI of the shell, synchronous start;
// the copy is not waited for.
const ULONG kRunOnceMask = SEE_MASK_NO_CONSOLE | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
// Message box texts of the missing administrator rights.
const DWORD kAdminCaptionId = 168;
const DWORD kAdminTextXp = 169;
const DWORD kAdminTextVista = 170;

bool IsSwitchNamed(const CommandLineToken& token, const wchar_t* pszName)
{
    return token.IsSwitch && _wcsicmp(token.Text.c_str(), pszName) == 0;
}

// The process's command line with every RUNONCE switch dropped and RODONE in place of the first.
void AppendWithoutRunOnce(const CCommandLine& commandLine, std::wstring& strLine)
{
    bool bMarked = false;
    for (const CommandLineToken& token : commandLine.GetTokens()) {
        const bool bRunOnce = IsSwitchNamed(token, Switch::kRunOnce);
        if (bRunOnce && bMarked)
            continue;
        if (!strLine.empty())
            strLine += L' ';
        if (bRunOnce) {
            strLine += L'/';
            strLine += Switch::kRunOnceDone;
            bMarked = true;
        } else {
            strLine += token.Raw;
        }
    }
}

// Appends " /NAME "value"" for a string value of the product's key. A value that holds a double
// quote (or a zero character) would end the quotes early and smuggle switches into the copy:
// it is left out. Trailing backslashes are doubled, so that they do not escape the closing quote
// for a reader that follows the usual argument rules.
void AppendStoredSwitch(CRegistryKey& product, const wchar_t* pszName, std::wstring& strLine)
{
    std::wstring strValue;
    if (!product.QueryString(pszName, strValue)) {
        if (product.GetLastError() != ERROR_FILE_NOT_FOUND)
            TraceWarning(L"CInstallManager::RunOnceRelaunch(970) : the stored %s value cannot be read (%ld); "
                         L"it is left out",
                         pszName, product.GetLastError());
        return;
    }
    if (strValue.find(L'"') != std::wstring::npos || strValue.find(L'\0') != std::wstring::npos) {
        TraceWarning(L"CInstallManager::RunOnceRelaunch(975) : the stored %s value holds a double quote; it is left "
                     L"out: %s",
                     pszName, strValue.c_str());
        return;
    }
    const size_t nLast = strValue.find_last_not_of(L'\\');
    const size_t nTrailing = strValue.size() - (nLast == std::wstring::npos ? 0 : nLast + 1);
    strValue.append(nTrailing, L'\\');
    strLine += L" /";
    strLine += pszName;
    strLine += L" \"";
    strLine += strValue;
    strLine += L'"';
}

}  // namespace

HRESULT CInstallManager::RunOnceRelaunch(bool& bHandled)
{
    bHandled = false;
    if (!m_CommandLine.HasSwitch(Switch::kRunOnce))
        return S_OK;
    bHandled = true;

    std::wstring strParameters;
    const HRESULT hr = ZIRA::GuardAllocation([&]() -> HRESULT {
        AppendWithoutRunOnce(m_CommandLine, strParameters);
        if (!m_CommandLine.HasSwitch(Switch::kProductId))
            return S_OK;

        // On Windows XP the product's values are kept under the Run key.
        ZIRA::ISystemCalls& calls = ZIRA::SystemCalls();
        CRegistryKey runOnce;
        LONG lError = calls.OpenKey(runOnce, HKEY_LOCAL_MACHINE, IsWindowsXP() ? kRunKey : kRunOnceKey, kReadAccess,
                                    false, 0);
        if (lError != ERROR_SUCCESS) {
            TraceError(L"CInstallManager::RunOnceRelaunch(952) : failed to open RunOnce: %lu", lError);
            return S_OK;
        }
        const wchar_t* pszProduct = m_CommandLine.GetValue(Switch::kProductId);
        if (!pszProduct || !*pszProduct)
            return S_OK;
        CRegistryKey product;
        lError = calls.OpenKey(product, runOnce.Handle(), pszProduct, kReadAccess, false, 0);
        if (lError != ERROR_SUCCESS) {
            TraceError(L"CInstallManager::RunOnceRelaunch(961) : failed to open RunOnce subkey (%s): %lu", pszProduct,
                       lError);
            return S_OK;
        }
        AppendStoredSwitch(product, Switch::kPath, strParameters);
        AppendStoredSwitch(product, Switch::kMedia, strParameters);
        return S_OK;
    });
    ZIRA_RETURN_IF(FAILED(hr), hr, L"CInstallManager::RunOnceRelaunch(940) : out of memory");

    CScopedHandle hProcess;
    const DWORD dwError = ZIRA::SystemCalls().ShellExecuteProcess(L"open", m_ModulePath.GetLongPath().c_str(),
                                                                  strParameters.c_str(), nullptr, SW_SHOW,
                                                                  kRunOnceMask, hProcess);
    if (dwError != ERROR_SUCCESS) {
        // Not an error: this run installs instead of the copy.
        TraceWarning(L"CInstallManager::RunOnceRelaunch(1006) : ShellExecuteEx failed (%lu), continue installing",
                     dwError);
        bHandled = false;
    }
    return S_OK;
}

HRESULT CInstallManager::AdminRelaunch(bool& bHandled)
{
    bHandled = false;
    // An elevated administrator, or a system without accounts, installs here. So does the
    // elevated copy, whatever its token says: it never asks again.
    bool bElevationNeeded = false;
    if (ZIRA::SystemCalls().IsUserAdmin(&bElevationNeeded) && !bElevationNeeded)
        return S_OK;
    if (m_CommandLine.HasSwitch(Switch::kAdmin))
        return S_OK;
    bHandled = true;

    ZIRA_RETURN_IF(m_bSilent, E_UNEXPECTED, L"CInstallManager::AdminRelaunch(862) : admin priveledges are required to run setup");

    // Without user account control there is no prompt to ask: the user is told to start the
    // package as an administrator.
    const bool bBeforeVista = !IsWindowsVistaOrLater();
    const DWORD dwTextId = bBeforeVista ? kAdminTextXp : kAdminTextVista;
    if (bBeforeVista || !ZIRA::SystemCalls().IsUacEnabled()) {
        TraceError(L"CInstallManager::AdminRelaunch(868) : admin priveledges are required to run setup");
        TraceInformation(L"admin priveledges message box: text %lu, caption %lu", dwTextId, kAdminCaptionId);
        ShowMB(dwTextId, kAdminCaptionId);
        return kAdminRequired;
    }

    std::wstring strParameters;
    std::wstring strFile;
    ZIRA_RETURN_IF(!ZIRA::GuardAllocation([&] {
                       strFile = m_ModulePath.GetLongPath();
                       return FormatString(strParameters, L"%s /%s", GetCommandLineW(), Switch::kAdmin);
                   }),
                   E_OUTOFMEMORY, L"CInstallManager::AdminRelaunch(876) : out of memory");

    for (int nAttempt = 0; nAttempt < 2; ++nAttempt) {
        CRelaunchThread relaunch(strFile);
        if (relaunch.Launch(strParameters.c_str())) {
            // The relaunch thread said why the copy's result is unknown.
            if (!relaunch.HasExitCode())
                return E_FAIL;
            return static_cast<HRESULT>(relaunch.GetExitCode());
        }
        if (relaunch.GetSystemError() == ERROR_CANCELLED) {
            TraceError(L"CInstallManager::AdminRelaunch(899) : admin priveledges are required to run setup (UAC "
                       L"canceled)");
            TraceInformation(L"admin priveledges message box: text %lu, caption %lu", dwTextId, kAdminCaptionId);
            ShowMB(dwTextId, kAdminCaptionId);
        }
    }
    return kAdminRequired;
}
