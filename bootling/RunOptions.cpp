/*
 * Turns the bootstrapper's command line into per-switch state, and builds the command lines for
 * the copies of the program that a run starts. One table, kSwitchRules, indexed by ESwitch, gives
 * each switch's spelling and whether it takes a value. Parse walks the table once, asks the
 * tokenizer about each name, and stores the answers in m_aSwitches, which Value, Has and the typed
 * helpers then read. ForeignSwitches and BuildCopyParameters walk the stored tokens instead, so
 * they see the line in its own order and spelling. Parse must run before any reader, since every
 * switch starts as absent.
 */
#include "RunOptions.h"

#include <cwchar>

#include "ZIRA_Result.h"

namespace {

// One row of the switch table: the switch, its name, and whether Parse fetches a value after it.
struct SwitchRule
{
    // Must equal the row's index, because every lookup indexes kSwitchRules by ESwitch; the check
    // below enforces this.
    CRunOptions::ESwitch eSwitch;
    const wchar_t* pszName;  // compared without regard to case; written in this spelling
    // When false, Parse never stores a value, so Value returns nullptr even if a plain token
    // follows the switch.
    bool bTakesValue;
};

// One row per switch the bootstrapper reads, in the order of CRunOptions::ESwitch.
constexpr SwitchRule kSwitchRules[] = {
    {CRunOptions::eSwitch_QuietNoUI, L"qn", false},
    {CRunOptions::eSwitch_Quiet, L"q", false},
    {CRunOptions::eSwitch_QuietBasic, L"qb", false},
    {CRunOptions::eSwitch_QuietReduced, L"qr", false},
    {CRunOptions::eSwitch_PhaseOne, L"x", false},
    {CRunOptions::eSwitch_TrayOnly, L"TRAYONLY", false},
    {CRunOptions::eSwitch_ForceConfig, L"FORCECONFIG", false},
    {CRunOptions::eSwitch_SilentConfigWizard, L"silentcfgwiz", false},
    {CRunOptions::eSwitch_Service, L"svc", false},
    {CRunOptions::eSwitch_RunOnceDone, L"RODONE", false},
    {CRunOptions::eSwitch_RunOnce, L"RUNONCE", false},
    {CRunOptions::eSwitch_ProductId, L"PRODID", true},
    {CRunOptions::eSwitch_Admin, L"ADMIN", false},
    {CRunOptions::eSwitch_Path, L"PATH", true},
    {CRunOptions::eSwitch_DeleteMode, L"DELETEMODE", false},
    {CRunOptions::eSwitch_Media, L"MEDIA", true},
    {CRunOptions::eSwitch_NoReboot, L"NOREBOOT", false},
    {CRunOptions::eSwitch_DefaultLanguage, L"DEFLANG", true},
    {CRunOptions::eSwitch_ShowErrors, L"SHOWERRORS", true},
    {CRunOptions::eSwitch_CopyBaseCache, L"COPYBASECACHE", true},
    {CRunOptions::eSwitch_LiRelaunch, L"LIRELAUNCH", false},
    {CRunOptions::eSwitch_Test, L"TEST", true},
    {CRunOptions::eSwitch_TestMode, L"TESTMODE", true},
    {CRunOptions::eSwitch_QuietTool, L"quiet", false},
    {CRunOptions::eSwitch_Passive, L"passive", false},
    {CRunOptions::eSwitch_NoRestart, L"norestart", false},
    {CRunOptions::eSwitch_Log, L"log", true},
    {CRunOptions::eSwitch_LogShort, L"l", true},
    {CRunOptions::eSwitch_Help, L"help", false},
    {CRunOptions::eSwitch_HelpMark, L"?", false},
    {CRunOptions::eSwitch_ExitCodes, L"exitcodes", true},
};
// Catches a row added without an enum value, or an enum value added without a row.
static_assert(sizeof(kSwitchRules) / sizeof(kSwitchRules[0]) == CRunOptions::eSwitch_Count,
              "one rule for each switch");

// Runs at compile time; swapping the first two rows, for example, puts eSwitch_Quiet (1) at index
// 0 and fails the check.
constexpr bool RulesFollowTheEnumeration()
{
    for (int i = 0; i < CRunOptions::eSwitch_Count; ++i) {
        if (kSwitchRules[i].eSwitch != i)
            return false;
    }
    return true;
}
static_assert(RulesFollowTheEnumeration(), "the rules stand in the order of the switches");

// Only tokens the tokenizer marked as switches match, so a plain value spelled "runonce" is not
// taken for the switch; case is ignored, so "/runonce" matches RUNONCE.
bool IsSwitchNamed(const CommandLineToken& token, CRunOptions::ESwitch eSwitch)
{
    return token.IsSwitch && _wcsicmp(token.Text.c_str(), kSwitchRules[eSwitch].pszName) == 0;
}

// A blank goes in only between entries, so the first switch on an empty line has no leading space;
// the prefix is always "/" and the spelling is the table's, whatever the user typed.
void AppendSwitch(std::wstring& strLine, CRunOptions::ESwitch eSwitch)
{
    if (!strLine.empty())
        strLine += L' ';
    strLine += L'/';
    strLine += kSwitchRules[eSwitch].pszName;
}

// " /NAME "value"", trailing backslashes doubled.
void AppendSwitchValue(std::wstring& strLine, const CRunOptions::SwitchValue& value)
{
    AppendSwitch(strLine, value.first);
    std::wstring strValue = value.second;
    const size_t nLast = strValue.find_last_not_of(L'\\');
    const size_t nTrailing = strValue.size() - (nLast == std::wstring::npos ? 0 : nLast + 1);
    strValue.append(nTrailing, L'\\');
    strLine += L" \"";
    strLine += strValue;
    strLine += L'"';
}

}  // namespace

// An absent switch, or one without a value, reaches here as nullptr and gives 0; wcstol stops at
// the first non-digit, so "12abc" gives 12.
long SwitchNumber(const wchar_t* pszValue)
{
    return pszValue ? std::wcstol(pszValue, nullptr, 10) : 0;
}

// The lambda's result is returned through ZIRA::GuardAllocation.
bool CRunOptions::Parse(const wchar_t* pszCommandLine)
{
    return ZIRA::GuardAllocation([&] {
        // A null line is stored as empty, so CommandLine and the elevated copy never see nullptr.
        m_strCommandLine = pszCommandLine ? pszCommandLine : L"";
        // "/-" makes both characters switch prefixes; bRead is kept for the end, so switches read
        // before a fault are still recorded.
        const bool bRead = m_CommandLine.Parse(pszCommandLine, L"/-");
        for (const SwitchRule& rule : kSwitchRules) {
            CSwitchState& state = m_aSwitches[rule.eSwitch];
            // Each state is reset first, so nothing from an earlier line survives.
            state = CSwitchState();
            state.bPresent = m_CommandLine.HasSwitch(rule.pszName);
            if (!rule.bTakesValue || !state.bPresent)
                continue;
            const wchar_t* pszValue = m_CommandLine.GetValue(rule.pszName);
            // Kept apart from strValue so that "given with an empty value" differs from "given
            // without one"; TestFolder depends on this.
            state.bHasValue = pszValue != nullptr;
            if (pszValue)
                state.strValue = pszValue;
        }
        // An empty line is no switch at all, not a fault.
        return bRead || m_strCommandLine.empty();
    });
}

const wchar_t* CRunOptions::Value(ESwitch eSwitch) const
{
    const CSwitchState& state = m_aSwitches[eSwitch];
    // May return an empty string; Media and LogFile filter that case, other callers do not.
    return state.bHasValue ? state.strValue.c_str() : nullptr;
}

const wchar_t* CRunOptions::NameOf(ESwitch eSwitch)
{
    return kSwitchRules[eSwitch].pszName;
}

const wchar_t* CRunOptions::Media() const
{
    const wchar_t* pszMedia = Value(eSwitch_Media);
    // An empty MEDIA value counts as none.
    return pszMedia && *pszMedia ? pszMedia : nullptr;
}

const wchar_t* CRunOptions::LogFile() const
{
    // log is checked before l, and an empty value falls through: /log "" /l x.txt gives x.txt.
    for (ESwitch eSwitch : {eSwitch_Log, eSwitch_LogShort}) {
        const wchar_t* pszFile = Value(eSwitch);
        if (pszFile && *pszFile)
            return pszFile;
    }
    return nullptr;
}

bool CRunOptions::HasExitCodeStyle(bool& bMsi) const
{
    const wchar_t* pszStyle = Value(eSwitch_ExitCodes);
    if (!pszStyle)
        return false;
    // bMsi is written whenever a value exists, even an unknown one ("foo" leaves it false and
    // returns false); when the switch is absent, it is left untouched.
    bMsi = _wcsicmp(pszStyle, L"msi") == 0;
    return bMsi || _wcsicmp(pszStyle, L"hresult") == 0;
}

std::vector<std::wstring> CRunOptions::ForeignSwitches() const
{
    std::vector<std::wstring> foreign;
    // The guard's result is not used; foreign keeps whatever was collected.
    ZIRA::GuardAllocation([&] {
        for (const CommandLineToken& token : m_CommandLine.GetTokens()) {
            if (!token.IsSwitch)
                continue;
            bool bKnown = false;
            // Every row is scanned; once a match sets bKnown, || keeps it true.
            for (const SwitchRule& rule : kSwitchRules)
                bKnown = bKnown || _wcsicmp(token.Text.c_str(), rule.pszName) == 0;
            bool bListed = false;
            for (const std::wstring& strListed : foreign)
                bListed = bListed || _wcsicmp(strListed.c_str() + 1, token.Text.c_str()) == 0;
            if (!bKnown && !bListed)
                foreign.push_back(token.Raw);
        }
        return true;
    });
    return foreign;
}

bool CRunOptions::BuildCopyParameters(ECopy eCopy, const std::vector<SwitchValue>& additions,
                                      std::wstring& strParameters) const
{
    // Builds into a local string and swaps it into strParameters only at the end, so a failed
    // build leaves the caller's string as it was.
    return ZIRA::GuardAllocation([&] {
        std::wstring strLine;
        switch (eCopy) {
        case eCopy_Elevated:
            // The line exactly as this run got it: the copy is this run, elevated.
            strLine = m_strCommandLine;
            AppendSwitch(strLine, eSwitch_Admin);
            break;
        case eCopy_RunOnce: {
            // The copy must never start a copy again: every RUNONCE gives way to one RODONE.
            bool bMarked = false;
            // Walks every token, including the first (the program), and keeps their order.
            for (const CommandLineToken& token : m_CommandLine.GetTokens()) {
                const bool bRunOnce = IsSwitchNamed(token, eSwitch_RunOnce);
                // Every later RUNONCE is dropped: "prog /RUNONCE /q -runonce" becomes "prog
                // /RODONE /q".
                if (bRunOnce && bMarked)
                    continue;
                if (bRunOnce) {
                    AppendSwitch(strLine, eSwitch_RunOnceDone);
                    bMarked = true;
                } else {
                    if (!strLine.empty())
                        strLine += L' ';
                    // Other tokens go in raw, joined by single blanks, so the original spacing
                    // collapses.
                    strLine += token.Raw;
                }
            }
            break;
        }
        case eCopy_Removal:
            // Starts from an empty line: this copy gets none of this run's tokens, not even the
            // program.
            AppendSwitch(strLine, eSwitch_DeleteMode);
            // The removal's lines go where the caller collects the run's.
            if (const wchar_t* pszLog = LogFile())
                AppendSwitchValue(strLine, SwitchValue(eSwitch_Log, pszLog));
            break;
        case eCopy_RebootTray:
            AppendSwitch(strLine, eSwitch_TrayOnly);
            break;
        }
        // Additions follow the copy's own switches, in the order given.
        for (const SwitchValue& addition : additions)
            AppendSwitchValue(strLine, addition);
        strParameters.swap(strLine);
        return true;
    });
}
