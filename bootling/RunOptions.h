// The run's options: the bootstrapper's command line, parsed once into typed answers, and the
// command lines of the copies of the program that a run starts.
//
// Format: tokens separated by blanks; a switch begins with "/" or "-" (outside quotes), its name
// compares without regard to case, and a switch that takes a value takes the next token when
// that token is no switch. Quotes group blanks and are not part of a value. A switch that is
// not in the table below means nothing to the bootstrapper: it stays on the line, which the
// install engine reads itself (settings key 20002). The first token is the program.
//
// Adding a switch: one ESwitch value, one row in the table of RunOptions.cpp, one typed
// answer here, one row in the README's switch table.
//
// Contract: Parse once, then only read. A line that cannot be read to its end keeps the
// switches before the fault. Threading: read-only after Parse, safe on any thread.
#pragma once
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "kqCommandLine.h"

// A switch's number: its leading decimal digits (an optional sign first); no digits give 0.
long SwitchNumber(const wchar_t* pszValue);

class CRunOptions
{
public:
    // The switches the bootstrapper reads; the table in RunOptions.cpp spells them.
    enum ESwitch
    {
        eSwitch_QuietNoUI,       // qn: silent
        eSwitch_Quiet,           // q: silent
        eSwitch_QuietBasic,      // qb: reduced UI
        eSwitch_QuietReduced,    // qr: reduced UI
        eSwitch_PhaseOne,        // x: first run of a two-phase package
        eSwitch_TrayOnly,        // TRAYONLY: the reboot tray
        eSwitch_ForceConfig,     // FORCECONFIG: the configuration request to a waiting tray
        eSwitch_SilentConfigWizard,  // silentcfgwiz: that request without the wizard's pages
        eSwitch_Service,         // svc: started by a service
        eSwitch_RunOnceDone,     // RODONE: the copy started from the RunOnce key
        eSwitch_RunOnce,         // RUNONCE: started from the RunOnce key
        eSwitch_ProductId,       // PRODID <id>: the product's subkey of the RunOnce key
        eSwitch_Admin,           // ADMIN: the elevated copy
        eSwitch_Path,            // PATH <path>: for the install engine
        eSwitch_DeleteMode,      // DELETEMODE: the removal copy
        eSwitch_Media,           // MEDIA <file>: the file that carries the package
        eSwitch_NoReboot,        // NOREBOOT
        eSwitch_DefaultLanguage, // DEFLANG <id>
        eSwitch_ShowErrors,      // SHOWERRORS <n>
        eSwitch_CopyBaseCache,   // COPYBASECACHE <folder>
        eSwitch_LiRelaunch,      // LIRELAUNCH
        eSwitch_Test,            // TEST <folder>: the test extraction
        eSwitch_TestMode,        // TESTMODE <n>
        // The switches deployment tools know.
        eSwitch_QuietTool,       // quiet: as qn
        eSwitch_Passive,         // passive: as qb
        eSwitch_NoRestart,       // norestart: as NOREBOOT
        eSwitch_Log,             // log <file>: the trace also goes to the file
        eSwitch_LogShort,        // l <file>: as log
        eSwitch_Help,            // help: the switch table, nothing installed
        eSwitch_HelpMark,        // ?: as help
        eSwitch_ExitCodes,       // exitcodes <msi|hresult>: the style of the exit code
        eSwitch_Count
    };

    // The copies of the program a run starts, and what each takes from this run's line.
    enum ECopy
    {
        eCopy_Elevated,    // the whole line, ADMIN added
        eCopy_RunOnce,     // the line with RODONE in place of the first RUNONCE and no other
        eCopy_Removal,     // DELETEMODE, and the caller's log file
        eCopy_RebootTray,  // TRAYONLY alone
    };

    // A switch with a value that a copy gets in addition (the RunOnce copy's stored PATH and
    // MEDIA). The value is quoted; trailing backslashes are doubled so they do not escape the
    // closing quote. The caller keeps values that hold a double quote out.
    using SwitchValue = std::pair<ESwitch, std::wstring>;

    // False when the line could not be read to its end (the switches before the fault count);
    // an empty or missing line is no switch at all.
    bool Parse(const wchar_t* pszCommandLine);

    // The line as it was given, and its tokens.
    const std::wstring& CommandLine() const { return m_strCommandLine; }
    const std::vector<CommandLineToken>& Tokens() const { return m_CommandLine.GetTokens(); }

    // The switch given, with or without a value.
    bool Has(ESwitch eSwitch) const { return m_aSwitches[eSwitch].bPresent; }
    // The value after its first occurrence; nullptr when it is absent or that occurrence has
    // no value (last token, or a switch follows).
    const wchar_t* Value(ESwitch eSwitch) const;
    // The spelling the program writes.
    static const wchar_t* NameOf(ESwitch eSwitch);

    // The typed answers the run asks for.
    bool IsSilent() const { return Has(eSwitch_QuietNoUI) || Has(eSwitch_Quiet) || Has(eSwitch_QuietTool); }
    bool IsReducedUI() const { return Has(eSwitch_QuietBasic) || Has(eSwitch_QuietReduced) || Has(eSwitch_Passive); }
    bool IsPhaseOne() const { return Has(eSwitch_PhaseOne); }
    bool IsTrayOnly() const { return Has(eSwitch_TrayOnly); }
    bool IsForceConfig() const { return Has(eSwitch_ForceConfig); }
    bool IsSilentConfigWizard() const { return Has(eSwitch_SilentConfigWizard); }
    bool IsService() const { return Has(eSwitch_Service); }
    bool IsRunOnceDone() const { return Has(eSwitch_RunOnceDone); }
    bool IsRunOnce() const { return Has(eSwitch_RunOnce); }
    bool IsAdminCopy() const { return Has(eSwitch_Admin); }
    bool IsDeleteMode() const { return Has(eSwitch_DeleteMode); }
    bool IsNoReboot() const { return Has(eSwitch_NoReboot) || Has(eSwitch_NoRestart); }
    bool WantsHelp() const { return Has(eSwitch_Help) || Has(eSwitch_HelpMark); }
    // The file the caller wants the trace in (log, else l), when one is named.
    const wchar_t* LogFile() const;
    // exitcodes given with "msi" (true) or "hresult" (false); false without a known value.
    bool HasExitCodeStyle(bool& bMsi) const;
    // The switches of the line that are not in the table (as they stand, prefix included),
    // each name once: they are the install engine's.
    std::vector<std::wstring> ForeignSwitches() const;
    bool IsLiRelaunch() const { return Has(eSwitch_LiRelaunch); }
    // TEST with a folder; the folder may be empty ("").
    const wchar_t* TestFolder() const { return Value(eSwitch_Test); }
    // TESTMODE with a nonzero number: the test extraction unpacks the product archive too.
    bool TestUnpacksProduct() const { return SwitchNumber(Value(eSwitch_TestMode)) != 0; }
    // SHOWERRORS given: its number decides; without a number it is 0.
    bool HasShowErrors() const { return Has(eSwitch_ShowErrors); }
    bool ShowErrors() const { return SwitchNumber(Value(eSwitch_ShowErrors)) != 0; }
    // MEDIA's file when one is named (not empty), else nullptr.
    const wchar_t* Media() const;
    const wchar_t* DefaultLanguage() const { return Value(eSwitch_DefaultLanguage); }
    const wchar_t* CopyBaseCache() const { return Value(eSwitch_CopyBaseCache); }
    const wchar_t* RunOnceProductId() const { return Value(eSwitch_ProductId); }

    // The parameters of a copy of the program: false only when memory runs out. The copies of
    // this run's line keep the line's first token (the program), as the copies always have.
    bool BuildCopyParameters(ECopy eCopy, const std::vector<SwitchValue>& additions, std::wstring& strParameters) const;

private:
    struct CSwitchState
    {
        bool bPresent = false;
        bool bHasValue = false;
        std::wstring strValue;
    };

    std::wstring m_strCommandLine;
    CCommandLine m_CommandLine;
    CSwitchState m_aSwitches[eSwitch_Count];
};
