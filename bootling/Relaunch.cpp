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
#include <vector>

#include "RelaunchThread.h"
#include "RunCodes.h"
#include "ZIRA_Result.h"
#include "ZIRA_SystemCalls.h"
#include "kqFormatString.h"
#include "kqRegistryKey.h"
#include "kqScopedHandle.h"
#include "kqSystemInfo.h"
#include "kqTrace.h"

namespace {

// The lines of this source.
constexpr wchar_t kRunOnceRelaunchTheStoredSValue[] =
    L"CInstallManager::RunOnceRelaunch(970) : the stored %s value cannot be read (%ld); it is left out";
constexpr wchar_t kRunOnceRelaunchTheStoredSValue2[] =
    L"CInstallManager::RunOnceRelaunch(975) : the stored %s value holds a double quote; it is left out: %s";
constexpr wchar_t kRunOnceRelaunchFailedToOpenRunOnce[] =
    L"CInstallManager::RunOnceRelaunch(952) : failed to open RunOnce: %lu";
constexpr wchar_t kRunOnceRelaunchFailedToOpenRunOnce2[] =
    L"CInstallManager::RunOnceRelaunch(961) : failed to open RunOnce subkey (%s): %lu";
constexpr wchar_t kRunOnceRelaunchOutOfMemory[] = L"CInstallManager::RunOnceRelaunch(940) : out of memory";
constexpr wchar_t kRunOnceRelaunchShellExecuteExFailedLuContinue[] =
    L"CInstallManager::RunOnceRelaunch(1006) : ShellExecuteEx failed (%lu), continue installing";
constexpr wchar_t kAdminRelaunchAdminPriveledgesAreRequired[] =
    L"CInstallManager::AdminRelaunch(862) : admin priveledges are required to run setup";
constexpr wchar_t kAdminRelaunchAdminPriveledgesAreRequired2[] =
    L"CInstallManager::AdminRelaunch(868) : admin priveledges are required to run setup";
constexpr wchar_t kAdminPriveledgesMessageBoxText[] = L"admin priveledges message box: text %lu, caption %lu";
constexpr wchar_t kAdminRelaunchOutOfMemory[] = L"CInstallManager::AdminRelaunch(876) : out of memory";
constexpr wchar_t kAdminRelaunchAdminPriveledgesAreRequired3[] =
    L"CInstallManager::AdminRelaunch(899) : admin priveledges are required to run setup (UAC canceled)";

using RunCode::kAdminRequired;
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

// The stored value of the product's key for a switch of the copy. A value that holds a double
// quote (or a zero character) would end the quotes early and smuggle switches into the copy: it
// is left out.
void AddStoredSwitch(CRegistryKey& product, CRunOptions::ESwitch eSwitch, std::vector<CRunOptions::SwitchValue>& values)
{
    const wchar_t* pszName = CRunOptions::NameOf(eSwitch);
    std::wstring strValue;
    if (!product.QueryString(pszName, strValue)) {
        if (product.GetLastError() != ERROR_FILE_NOT_FOUND)
            TraceWarning(kRunOnceRelaunchTheStoredSValue,
                         pszName, product.GetLastError());
        return;
    }
    if (strValue.find(L'"') != std::wstring::npos || strValue.find(L'\0') != std::wstring::npos) {
        TraceWarning(kRunOnceRelaunchTheStoredSValue2,
                     pszName, strValue.c_str());
        return;
    }
    values.emplace_back(eSwitch, strValue);
}

}  // namespace

HRESULT CInstallManager::RunOnceRelaunch(bool& bHandled)
{
    bHandled = false;
    if (!m_Options.IsRunOnce())
        return S_OK;
    bHandled = true;

    std::vector<CRunOptions::SwitchValue> stored;
    HRESULT hr = ZIRA::GuardAllocation([&]() -> HRESULT {
        if (!m_Options.Has(CRunOptions::eSwitch_ProductId))
            return S_OK;

        // On Windows XP the product's values are kept under the Run key.
        ZIRA::ISystemCalls& calls = ZIRA::SystemCalls();
        CRegistryKey runOnce;
        LONG lError = calls.OpenKey(runOnce, HKEY_LOCAL_MACHINE, IsWindowsXP() ? kRunKey : kRunOnceKey, kReadAccess,
                                    false, 0);
        if (lError != ERROR_SUCCESS) {
            TraceError(kRunOnceRelaunchFailedToOpenRunOnce, lError);
            return S_OK;
        }
        const wchar_t* pszProduct = m_Options.RunOnceProductId();
        if (!pszProduct || !*pszProduct)
            return S_OK;
        CRegistryKey product;
        lError = calls.OpenKey(product, runOnce.Handle(), pszProduct, kReadAccess, false, 0);
        if (lError != ERROR_SUCCESS) {
            TraceError(kRunOnceRelaunchFailedToOpenRunOnce2, pszProduct,
                       lError);
            return S_OK;
        }
        AddStoredSwitch(product, CRunOptions::eSwitch_Path, stored);
        AddStoredSwitch(product, CRunOptions::eSwitch_Media, stored);
        return S_OK;
    });
    std::wstring strParameters;
    if (SUCCEEDED(hr) && !m_Options.BuildCopyParameters(CRunOptions::eCopy_RunOnce, stored, strParameters))
        hr = E_OUTOFMEMORY;
    ZIRA_RETURN_IF(FAILED(hr), hr, kRunOnceRelaunchOutOfMemory);

    CScopedHandle hProcess;
    const DWORD dwError = ZIRA::SystemCalls().ShellExecuteProcess(L"open", m_ModulePath.GetLongPath().c_str(),
                                                                  strParameters.c_str(), nullptr, SW_SHOW,
                                                                  kRunOnceMask, hProcess);
    if (dwError != ERROR_SUCCESS) {
        // Not an error: this run installs instead of the copy.
        TraceWarning(kRunOnceRelaunchShellExecuteExFailedLuContinue,
                     dwError);
        bHandled = false;
    }
    return S_OK;
}

HRESULT CInstallManager::AdminRelaunch(bool& bHandled)
{
    bHandled = false;
    if (!NeedsElevatedCopy())
        return S_OK;
    bHandled = true;

    // A silent run never asks: it ends, and the deployment tool hears why (740 in the msi style).
    m_bRightsMissing = m_Options.IsSilent();
    ZIRA_RETURN_IF(m_Options.IsSilent(), E_UNEXPECTED, kAdminRelaunchAdminPriveledgesAreRequired);

    // Without user account control there is no prompt to ask: the user is told to start the
    // package as an administrator.
    const bool bBeforeVista = !IsWindowsVistaOrLater();
    const DWORD dwTextId = bBeforeVista ? kAdminTextXp : kAdminTextVista;
    if (bBeforeVista || !ZIRA::SystemCalls().IsUacEnabled()) {
        TraceError(kAdminRelaunchAdminPriveledgesAreRequired2);
        TraceInformation(kAdminPriveledgesMessageBoxText, dwTextId, kAdminCaptionId);
        ShowMB(dwTextId, kAdminCaptionId);
        return kAdminRequired;
    }

    std::wstring strParameters;
    std::wstring strFile;
    ZIRA_RETURN_IF(!ZIRA::GuardAllocation([&] {
                       strFile = m_ModulePath.GetLongPath();
                       return m_Options.BuildCopyParameters(CRunOptions::eCopy_Elevated, {}, strParameters);
                   }),
                   E_OUTOFMEMORY, kAdminRelaunchOutOfMemory);

    for (int nAttempt = 0; nAttempt < 2; ++nAttempt) {
        CRelaunchThread relaunch(strFile);
        if (relaunch.Launch(strParameters.c_str())) {
            // The relaunch thread said why the copy's result is unknown.
            if (!relaunch.HasExitCode())
                return E_FAIL;
            return static_cast<HRESULT>(relaunch.GetExitCode());
        }
        if (relaunch.GetSystemError() == ERROR_CANCELLED) {
            TraceError(kAdminRelaunchAdminPriveledgesAreRequired3);
            TraceInformation(kAdminPriveledgesMessageBoxText, dwTextId, kAdminCaptionId);
            ShowMB(dwTextId, kAdminCaptionId);
        }
    }
    return kAdminRequired;
}
