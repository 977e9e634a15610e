// The results a run of the bootstrapper ends with or compares against, one name each. The
// install engine's own results are in SetupModuleInterfaces.h.
#pragma once
#include <windows.h>

namespace RunCode {

// The install needs a restart to finish (ERROR_SUCCESS_REBOOT_REQUIRED).
constexpr HRESULT kRestartRequired = static_cast<HRESULT>(0x80070BC2UL);
// A restart was started, or must be (ERROR_SUCCESS_REBOOT_INITIATED).
constexpr HRESULT kRestartInitiated = static_cast<HRESULT>(0x80070669UL);
// Another run of the package holds its lock (ERROR_INSTALL_ALREADY_RUNNING).
constexpr HRESULT kInstallInProgress = static_cast<HRESULT>(0x80070652UL);
constexpr HRESULT kFileNotFound = static_cast<HRESULT>(0x80070002UL);
// A setting, a string or a value that should be there is not (ERROR_NOT_FOUND).
constexpr HRESULT kElementNotFound = static_cast<HRESULT>(0x80070490UL);
constexpr HRESULT kCancelled = static_cast<HRESULT>(0x800704C7UL);
// The package's isolation settings are missing or cannot be applied.
constexpr HRESULT kIsolationFailed = static_cast<HRESULT>(0x80047C0DUL);
// Administrator rights are required and were not obtained.
constexpr HRESULT kAdminRequired = static_cast<HRESULT>(0x80047C10UL);

// ERROR_ELEVATION_REQUIRED, which the cross headers lack.
constexpr DWORD kElevationRequiredExit = 740;

// The exit code deployment tools know (the "msi" style) for a run's result: 0 for any success,
// 3010 restart required, 1641 restart initiated, 1618 another install in progress, 1602
// cancelled, 740 administrator rights required, 1603 any other failure.
constexpr DWORD MsiExitCode(HRESULT hrResult)
{
    switch (static_cast<DWORD>(hrResult)) {
    case static_cast<DWORD>(kRestartRequired): return ERROR_SUCCESS_REBOOT_REQUIRED;
    case static_cast<DWORD>(kRestartInitiated): return ERROR_SUCCESS_REBOOT_INITIATED;
    case static_cast<DWORD>(kInstallInProgress): return ERROR_INSTALL_ALREADY_RUNNING;
    case static_cast<DWORD>(kCancelled): return ERROR_INSTALL_USEREXIT;
    case static_cast<DWORD>(kAdminRequired): return kElevationRequiredExit;
    default: return SUCCEEDED(hrResult) ? ERROR_SUCCESS : ERROR_INSTALL_FAILURE;
    }
}

}  // namespace RunCode
