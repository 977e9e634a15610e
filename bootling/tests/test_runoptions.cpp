// The run's options (one parse of the command line), the command lines of the copies a run
// starts, and the table that decides what a run is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "InstallManager.h"
#include "RunOptions.h"
#include "kqQelKeyValueCollectionImpl.h"
#include "ZiraFakeSystem.h"

namespace {

const wchar_t kProgram[] = L"\"C:\\some folder\\Package.exe\"";

std::wstring Text(const wchar_t* psz)
{
    return psz ? psz : L"<none>";
}

TEST(RunOptions, ValuesFollowTheirSwitch)
{
    struct Case
    {
        const wchar_t* pszSwitches;
        const wchar_t* pszTest;
        bool bUnpackProduct;
        const wchar_t* pszMedia;
        bool bHasShowErrors;
        bool bShowErrors;
        const wchar_t* pszLanguage;
    };
    const Case cases[] = {
        {L"", nullptr, false, nullptr, false, false, nullptr},
        {L"/qn /TEST C:\\out /TESTMODE 1", L"C:\\out", true, nullptr, false, false, nullptr},
        // A quoted empty folder is a folder (the current one); no value is no test at all.
        {L"/TEST \"\"", L"", false, nullptr, false, false, nullptr},
        {L"/TEST /qn", nullptr, false, nullptr, false, false, nullptr},
        {L"/TESTMODE 0 /test x", L"x", false, nullptr, false, false, nullptr},
        // MEDIA names a file only with a value that is not empty.
        {L"-media \"D:\\disc one\\Setup.exe\"", nullptr, false, L"D:\\disc one\\Setup.exe", false, false, nullptr},
        {L"/MEDIA \"\"", nullptr, false, nullptr, false, false, nullptr},
        {L"/SHOWERRORS 12abc", nullptr, false, nullptr, true, true, nullptr},
        {L"/SHOWERRORS", nullptr, false, nullptr, true, false, nullptr},
        {L"/DEFLANG 0701 /deflang 0C01", nullptr, false, nullptr, false, false, L"0701"},
    };
    for (const Case& c : cases) {
        CRunOptions options;
        ASSERT_TRUE(options.Parse((std::wstring(kProgram) + L" " + c.pszSwitches).c_str())) << c.pszSwitches;
        EXPECT_EQ(Text(c.pszTest), Text(options.TestFolder())) << c.pszSwitches;
        EXPECT_EQ(c.bUnpackProduct, options.TestUnpacksProduct()) << c.pszSwitches;
        EXPECT_EQ(Text(c.pszMedia), Text(options.Media())) << c.pszSwitches;
        EXPECT_EQ(c.bHasShowErrors, options.HasShowErrors()) << c.pszSwitches;
        EXPECT_EQ(c.bShowErrors, options.ShowErrors()) << c.pszSwitches;
        EXPECT_EQ(Text(c.pszLanguage), Text(options.DefaultLanguage())) << c.pszSwitches;
    }
}

// A second parse forgets the first line's switches.
TEST(RunOptions, ParsingAgainStartsAfresh)
{
    CRunOptions options;
    ASSERT_TRUE(options.Parse(L"Package.exe /qn /MEDIA a.exe /DELETEMODE"));
    ASSERT_TRUE(options.Parse(L"Package.exe /qb"));
    EXPECT_FALSE(options.IsSilent());
    EXPECT_TRUE(options.IsReducedUI());
    EXPECT_EQ(nullptr, options.Media());
    EXPECT_FALSE(options.IsDeleteMode());
    EXPECT_EQ(L"Package.exe /qb", options.CommandLine());
}

TEST(RunOptions, CopiesTakeWhatTheirKindKeeps)
{
    using SwitchValue = CRunOptions::SwitchValue;
    struct Case
    {
        const char* pszName;
        const wchar_t* pszLine;
        CRunOptions::ECopy eCopy;
        std::vector<SwitchValue> additions;
        const wchar_t* pszParameters;
    };
    const Case cases[] = {
        // The elevated copy is this run: the line as it stood, blanks and all.
        {"elevated", L"P.exe  /qb   INSTALLDIR=\"C:\\a b\"", CRunOptions::eCopy_Elevated, {},
         L"P.exe  /qb   INSTALLDIR=\"C:\\a b\" /ADMIN"},
        {"removal", L"P.exe /qn /x", CRunOptions::eCopy_Removal, {}, L"/DELETEMODE"},
        {"reboot tray", L"P.exe /qn", CRunOptions::eCopy_RebootTray, {}, L"/TRAYONLY"},
        {"RunOnce", L"P.exe /RUNONCE /qn -runonce", CRunOptions::eCopy_RunOnce, {}, L"P.exe /RODONE /qn"},
        // Added values are quoted; a trailing backslash must not escape the closing quote.
        {"RunOnce with stored values", L"P.exe /RUNONCE", CRunOptions::eCopy_RunOnce,
         {SwitchValue(CRunOptions::eSwitch_Path, L"C:\\Apps\\"), SwitchValue(CRunOptions::eSwitch_Media, L"D:\\a b.exe")},
         L"P.exe /RODONE /PATH \"C:\\Apps\\\\\" /MEDIA \"D:\\a b.exe\""},
        {"two trailing backslashes", L"P.exe /RUNONCE", CRunOptions::eCopy_RunOnce,
         {SwitchValue(CRunOptions::eSwitch_Path, L"C:\\\\")}, L"P.exe /RODONE /PATH \"C:\\\\\\\\\""},
    };
    for (const Case& c : cases) {
        CRunOptions options;
        ASSERT_TRUE(options.Parse(c.pszLine)) << c.pszName;
        std::wstring strParameters;
        ASSERT_TRUE(options.BuildCopyParameters(c.eCopy, c.additions, strParameters)) << c.pszName;
        EXPECT_EQ(std::wstring(c.pszParameters), strParameters) << c.pszName;
    }
}

// An install manager of a chosen command line, whose mode table a test reads.
class CModeManager : public CInstallManager
{
public:
    explicit CModeManager(const std::wstring& strSwitches) : CInstallManager(std::wstring(kProgram) + L" " + strSwitches)
    {
        EXPECT_TRUE(ModulePath().SplitModulePath());
        EXPECT_EQ(S_OK, ProcessSwitches());
    }
    using CInstallManager::DecideRunMode;
    bool SetExitCodeStyle(const wchar_t* pszStyle)
    {
        CSmartPtr<IKeyValueCollection> spSettings = NewKeyValueCollection();
        return spSettings && spSettings->SetStringW(ZIRA::eSettingKey_ExitCodeStyle, pszStyle) &&
               Settings().Import(spSettings.Get());
    }
};

TEST(RunOptions, DeploymentSwitchesAreTheirPeers)
{
    struct Case
    {
        const wchar_t* pszSwitches;
        bool bSilent, bReducedUI, bNoReboot, bHelp;
        const wchar_t* pszLog;
    };
    const Case cases[] = {
        {L"/quiet", true, false, false, false, nullptr},
        {L"-PASSIVE /norestart", false, true, true, false, nullptr},
        {L"/log \"C:\\Logs\\a b.log\" /qn", true, false, false, false, L"C:\\Logs\\a b.log"},
        {L"/l C:\\x.log", false, false, false, false, L"C:\\x.log"},
        // An empty or missing file name is no file.
        {L"/log \"\" /l", false, false, false, false, nullptr},
        {L"/? /qn", true, false, false, true, nullptr},
        {L"-help", false, false, false, true, nullptr},
    };
    for (const Case& c : cases) {
        CRunOptions options;
        ASSERT_TRUE(options.Parse((std::wstring(kProgram) + L" " + c.pszSwitches).c_str())) << c.pszSwitches;
        EXPECT_EQ(c.bSilent, options.IsSilent()) << c.pszSwitches;
        EXPECT_EQ(c.bReducedUI, options.IsReducedUI()) << c.pszSwitches;
        EXPECT_EQ(c.bNoReboot, options.IsNoReboot()) << c.pszSwitches;
        EXPECT_EQ(c.bHelp, options.WantsHelp()) << c.pszSwitches;
        EXPECT_EQ(Text(c.pszLog), Text(options.LogFile())) << c.pszSwitches;
    }
}

// Each switch the table does not know is named once, as it was written; values and the
// engine's own tokens without a prefix are no switches.
TEST(RunOptions, ForeignSwitchesAreNamedOnce)
{
    CRunOptions options;
    ASSERT_TRUE(options.Parse(L"P.exe /qn /bogus -BOGUS INSTALLDIR=C:\\x /uninstall /MEDIA /odd \"/quoted\""));
    const std::vector<std::wstring> expected = {L"/bogus", L"/uninstall", L"/odd"};
    EXPECT_EQ(expected, options.ForeignSwitches());
}

TEST(RunOptions, RemovalCopyWritesToTheCallersLog)
{
    CRunOptions options;
    ASSERT_TRUE(options.Parse(L"P.exe /qn /log \"C:\\Logs\\\""));
    std::wstring strParameters;
    ASSERT_TRUE(options.BuildCopyParameters(CRunOptions::eCopy_Removal, {}, strParameters));
    EXPECT_EQ(L"/DELETEMODE /log \"C:\\Logs\\\\\"", strParameters);
}

TEST(ExitCodes, TheStyleDecidesTheCode)
{
    struct Case
    {
        const wchar_t* pszSwitches;
        const wchar_t* pszSetting;  // ExitCodeStyle in the settings; nullptr: absent
        DWORD dwResult;
        DWORD dwExitCode;
    };
    const Case cases[] = {
        {L"", nullptr, 0x80070BC2, 0x80070BC2},
        {L"/exitcodes msi", nullptr, 0x00000000, 0},
        {L"/exitcodes MSI", nullptr, 0x00047C01, 0},
        {L"/exitcodes msi", nullptr, 0x80070BC2, 3010},
        {L"/exitcodes msi", nullptr, 0x80070669, 1641},
        {L"/exitcodes msi", nullptr, 0x80070652, 1618},
        {L"/exitcodes msi", nullptr, 0x800704C7, 1602},
        {L"/exitcodes msi", nullptr, 0x80047C10, 740},
        {L"/exitcodes msi", nullptr, 0x80070070, 1603},
        {L"/exitcodes msi", nullptr, 0xC0000005, 1603},
        {L"", L"msi", 0x80070652, 1618},
        // The switch wins over the package's setting.
        {L"/exitcodes hresult", L"msi", 0x80070652, 0x80070652},
        {L"/exitcodes msi", L"hresult", 0x80070652, 1618},
        // An unknown style is the default.
        {L"/exitcodes win32", nullptr, 0x80070652, 0x80070652},
        // The elevated copy hands its parent the result, which the parent turns into its code.
        {L"/exitcodes msi /ADMIN", nullptr, 0x80070BC2, 0x80070BC2},
    };
    for (const Case& c : cases) {
        CModeManager manager(c.pszSwitches);
        if (c.pszSetting) {
            ASSERT_TRUE(manager.SetExitCodeStyle(c.pszSetting));
        }
        EXPECT_EQ(c.dwExitCode, manager.ExitCodeFor(static_cast<HRESULT>(c.dwResult)))
            << c.pszSwitches << " 0x" << std::hex << c.dwResult;
    }
}

TEST(RunMode, FirstRowThatHoldsDecides)
{
    using Fake = ziratest::CFakeSystemCalls;
    struct Case
    {
        const wchar_t* pszSwitches;
        Fake::eAdmin eAdmin;
        ERunMode eMode;
        ERunMode eAfterHandOver;  // the rows after it decide this, when the first mode hands the run over
    };
    const Case cases[] = {
        {L"", Fake::eAdmin_Elevated, eRunMode_Install, eRunMode_Install},
        {L"/x /qn", Fake::eAdmin_Elevated, eRunMode_FirstPhase, eRunMode_Install},
        {L"/RUNONCE /PRODID P /qn", Fake::eAdmin_Elevated, eRunMode_RunOnceStarter, eRunMode_Install},
        {L"/RUNONCE /TEST out /qn", Fake::eAdmin_Elevated, eRunMode_RunOnceStarter, eRunMode_TestExtraction},
        {L"/qn /TEST out /TRAYONLY", Fake::eAdmin_StandardUser, eRunMode_TestExtraction, eRunMode_TrayOnly},
        // The reboot tray and a test extraction never ask for administrator rights.
        {L"/TRAYONLY", Fake::eAdmin_StandardUser, eRunMode_TrayOnly, eRunMode_ElevationRelauncher},
        {L"/FORCECONFIG", Fake::eAdmin_Filtered, eRunMode_ForceConfig, eRunMode_ElevationRelauncher},
        {L"/FORCECONFIG", Fake::eAdmin_Elevated, eRunMode_ForceConfig, eRunMode_Install},
        {L"/DELETEMODE", Fake::eAdmin_StandardUser, eRunMode_ElevationRelauncher, eRunMode_DeleteMode},
        {L"/DELETEMODE /ADMIN", Fake::eAdmin_StandardUser, eRunMode_DeleteMode, eRunMode_Install},
        {L"/qn", Fake::eAdmin_NotNT, eRunMode_Install, eRunMode_Install},
        {L"-admin /x", Fake::eAdmin_Filtered, eRunMode_FirstPhase, eRunMode_Install},
    };
    for (const Case& c : cases) {
        Fake fake;
        fake.m_eAdmin = c.eAdmin;
        CModeManager manager(c.pszSwitches);
        const ERunMode eMode = manager.DecideRunMode(eRunMode_RunOnceStarter);
        EXPECT_EQ(c.eMode, eMode) << c.pszSwitches;
        const ERunMode eNext =
            eMode == eRunMode_Install ? eMode : manager.DecideRunMode(static_cast<ERunMode>(eMode + 1));
        EXPECT_EQ(c.eAfterHandOver, eNext) << c.pszSwitches;
    }
}

}  // namespace
