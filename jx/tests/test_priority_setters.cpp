// The setters' value conversions, their apply rules and the native entry points.
#include <gtest/gtest.h>

#include <stdexcept>

#include "ZiraFakeSystem.h"
#include "jxNativeProcessInfo.h"
#include "jxPrioritySetterCPU.h"
#include "jxPrioritySetterCPUNative.h"
#include "jxPrioritySetterFactory.h"
#include "jxPrioritySetterIO.h"
#include "jxPrioritySetterPage.h"
#include "kqTestTrace.h"

using Mgr = JX::CProcessPrioritySetterMgr;

namespace {

// The status the native call returns for an unimplemented class; as a signed LONG it is
// -1073741822, the figure the failure logs below show.
const LONG kStatusNotImplemented = static_cast<LONG>(0xC0000002);

// One row of the CPU conversion: the value type, the class the documented calls take and the byte
// the native call takes.
struct CpuConversion
{
    DWORD dwValueType;
    DWORD dwClass;
    BYTE bNativeClass;
};

// The native bytes do not follow the value order: normal is 2, below normal 5, above normal 6.
const CpuConversion kCpuConversions[] = {
    {1, IDLE_PRIORITY_CLASS, 1},         {2, BELOW_NORMAL_PRIORITY_CLASS, 5}, {3, NORMAL_PRIORITY_CLASS, 2},
    {4, ABOVE_NORMAL_PRIORITY_CLASS, 6}, {5, HIGH_PRIORITY_CLASS, 3},         {6, REALTIME_PRIORITY_CLASS, 4},
};

}  // namespace

// Each row is checked against both converters so the documented and native encodings stay tied to
// the same value type.
TEST(PrioritySetterConversion, CpuValuesMapToClassesAndNativeClasses)
{
    for (const CpuConversion& c : kCpuConversions) {
        EXPECT_EQ(c.dwClass, Mgr::CPrioritySetter_CPU::ConvertValue(c.dwValueType)) << c.dwValueType;
        EXPECT_EQ(c.bNativeClass, Mgr::CPrioritySetter_CPU_Native::ConvertValue(c.dwValueType)) << c.dwValueType;
    }
}

TEST(PrioritySetterConversion, IoAndPageValues)
{
    // I/O values 7 to 11 become levels 0 to 4 by subtracting 7; the single page value 12 becomes
    // 5.
    for (DWORD dw = 7; dw <= 11; ++dw)
        EXPECT_EQ(dw - 7, Mgr::CPrioritySetter_IO::ConvertValue(dw));
    EXPECT_EQ(5u, Mgr::CPrioritySetter_Page::ConvertValue(12));
}

TEST(PrioritySetterConversion, ValueOutsideTheColumnRaisesNamingTheConversion)
{
    struct Case
    {
        DWORD dwValueType;
        DWORD (*pfn)(DWORD);
        const char* pszName;
    };
    // Each case is one step outside a converter's range or a value of another kind, and the thrown
    // invalid_argument's text names the conversion that refused it.
    const Case cases[] = {
        {0, [](DWORD v) { return Mgr::CPrioritySetter_CPU::ConvertValue(v); },
         "CPrioritySetter_CPU::ConvertValue(CProcessPrioritySetterMgr::eValueType)"},
        {7, [](DWORD v) { return Mgr::CPrioritySetter_CPU::ConvertValue(v); },
         "CPrioritySetter_CPU::ConvertValue(CProcessPrioritySetterMgr::eValueType)"},
        {9, [](DWORD v) { return static_cast<DWORD>(Mgr::CPrioritySetter_CPU_Native::ConvertValue(v)); },
         "CPrioritySetter_CPU_Native::ConvertValue(CProcessPrioritySetterMgr::eValueType)"},
        {6, [](DWORD v) { return static_cast<DWORD>(Mgr::CPrioritySetter_IO::ConvertValue(v)); },
         "CPrioritySetter_IO::ConvertValue(CProcessPrioritySetterMgr::eValueType)"},
        {12, [](DWORD v) { return static_cast<DWORD>(Mgr::CPrioritySetter_IO::ConvertValue(v)); },
         "CPrioritySetter_IO::ConvertValue(CProcessPrioritySetterMgr::eValueType)"},
        {11, [](DWORD v) { return static_cast<DWORD>(Mgr::CPrioritySetter_Page::ConvertValue(v)); },
         "CPrioritySetter_Page::ConvertValue(CProcessPrioritySetterMgr::eValueType)"},
    };
    for (const Case& c : cases) {
        try {
            c.pfn(c.dwValueType);
            ADD_FAILURE() << "no error for " << c.dwValueType << " in " << c.pszName;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(c.pszName, e.what());
        }
    }
}

TEST(PrioritySetterConversion, ValidPairsAreExactlyTheTable)
{
    // Types 0 to 6 and values 0 to 13 reach one past each end of the enums, so the sweep checks
    // the edges: types 1 to 3 take CPU values 1 to 6, type 4 takes 7 to 11, type 5 only 12.
    for (DWORD dwType = 0; dwType <= 6; ++dwType) {
        for (DWORD dwValue = 0; dwValue <= 13; ++dwValue) {
            bool bExpected = (dwType >= 1 && dwType <= 3 && dwValue >= 1 && dwValue <= 6) ||
                             (dwType == 4 && dwValue >= 7 && dwValue <= 11) || (dwType == 5 && dwValue == 12);
            EXPECT_EQ(bExpected, Mgr::IsValidPair(dwValue, dwType)) << dwType << "/" << dwValue;
        }
    }
}

class PrioritySetterApply : public ::testing::Test
{
protected:
    // Trace counts start empty in each test and waits are virtual; m_mgr is never started and is
    // only what Apply receives.
    void SetUp() override
    {
        kqtest::ClearTrace();
        m_calls.m_bVirtualWaits = true;
    }

    ziratest::CFakeSystemCalls m_calls;
    Mgr m_mgr;
};

TEST_F(PrioritySetterApply, CpuRaiseOnlyLeavesHigherClassAlone)
{
    // HIGH_PRIORITY_CLASS (0x80) outranks the requested normal class (0x20), so the raise-only
    // setter reports success without setting anything.
    m_calls.SetCurrentClass(HIGH_PRIORITY_CLASS);
    Mgr::CPrioritySetter_CPU setter(3, true);
    EXPECT_TRUE(setter.Apply(m_mgr));
    EXPECT_TRUE(m_calls.m_vecSetClass.empty());
    EXPECT_EQ(1u, kqtest::CountTraceLines(
                      L"Information : JX::CProcessPrioritySetterMgr::CPrioritySetter_CPU::IsUpdateRequired(372) : "
                      L"Current process priority class 0x00000080, Requested process priority class 0x00000020"));
    EXPECT_EQ(1u, kqtest::CountTraceLines(L"CPrioritySetter_CPU::Apply(302) : Request already satisfied, no "
                                          L"update required"));
}

TEST_F(PrioritySetterApply, CpuUpdateDecisionByRank)
{
    struct Case
    {
        DWORD dwCurrent;
        DWORD dwRequestedValue;
        bool bRaiseOnly;
        bool bUpdate;
    };
    // Raise-only updates only when the current class ranks below the requested one: idle and below
    // normal do, normal, above normal and realtime do not, and an unknown class such as 0x12345 is
    // updated; without raise-only any difference updates, so high to normal does and normal to
    // normal does not.
    const Case cases[] = {
        {BELOW_NORMAL_PRIORITY_CLASS, 3, true, true}, {IDLE_PRIORITY_CLASS, 3, true, true},
        {NORMAL_PRIORITY_CLASS, 3, true, false},      {ABOVE_NORMAL_PRIORITY_CLASS, 3, true, false},
        {REALTIME_PRIORITY_CLASS, 5, true, false},    {HIGH_PRIORITY_CLASS, 3, false, true},
        {0x12345, 3, true, true},                     {NORMAL_PRIORITY_CLASS, 3, false, false},
    };
    for (const Case& c : cases) {
        Mgr::CPrioritySetter_CPU setter(c.dwRequestedValue, c.bRaiseOnly);
        EXPECT_EQ(c.bUpdate, setter.IsUpdateRequired(c.dwCurrent)) << std::hex << c.dwCurrent;
    }
}

TEST_F(PrioritySetterApply, CpuRaisesBelowNormalToNormal)
{
    // Below normal ranks under normal, so one set call with NORMAL_PRIORITY_CLASS follows, logged
    // as 0x00000020.
    m_calls.SetCurrentClass(BELOW_NORMAL_PRIORITY_CLASS);
    Mgr::CPrioritySetter_CPU setter(3, true);
    EXPECT_TRUE(setter.Apply(m_mgr));
    ASSERT_EQ(1u, m_calls.m_vecSetClass.size());
    EXPECT_EQ(static_cast<DWORD>(NORMAL_PRIORITY_CLASS), m_calls.m_vecSetClass[0]);
    EXPECT_EQ(1u, kqtest::CountTraceLines(L"CPrioritySetter_CPU::Apply(324) : Successfully set process 0x"));
    EXPECT_EQ(1u, kqtest::CountTraceLines(L" priority class to 0x00000020"));
}

TEST_F(PrioritySetterApply, CpuFailuresAreRetried)
{
    // Each failure returns false so the worker retries: reading the class, setting it, and a
    // read-back that differs from the request.
    Mgr::CPrioritySetter_CPU setter(5, true);
    m_calls.m_dwGetClassError = ERROR_ACCESS_DENIED;
    EXPECT_FALSE(setter.Apply(m_mgr));
    EXPECT_EQ(1u, kqtest::CountTraceLines(L"Error : JX::CProcessPrioritySetterMgr::CPrioritySetter_CPU::Apply(287) "
                                          L": Unable to get process priority class, last error 0x00000005"));

    m_calls.m_dwGetClassError = 0;
    m_calls.m_dwSetClassError = ERROR_ACCESS_DENIED;
    EXPECT_FALSE(setter.Apply(m_mgr));
    EXPECT_EQ(1u, kqtest::CountTraceLines(L"Warning : JX::CProcessPrioritySetterMgr::CPrioritySetter_CPU::"
                                          L"Apply(310) : Unable to set process priority class, last error 0x00000005"));

    m_calls.m_dwSetClassError = 0;
    // The fake reports ABOVE_NORMAL (0x8000) after a set of HIGH (0x80), and Apply treats the
    // mismatch as failure.
    m_calls.m_dwStoredClassOverride = ABOVE_NORMAL_PRIORITY_CLASS;
    EXPECT_FALSE(setter.Apply(m_mgr));
    EXPECT_EQ(1u, kqtest::CountTraceLines(L"Error : JX::CProcessPrioritySetterMgr::CPrioritySetter_CPU::Apply(319) "
                                          L": Successfully set process priority class to 0x00000080, but retrieved "
                                          L"value 0x00008000 differs!!!"));
}

TEST_F(PrioritySetterApply, NativeSettersPassTheirClassAndBuffer)
{
    // The native buffer is two bytes, the foreground flag then the native class: below normal in
    // the background gives {0, 5}, high in the foreground {1, 3}, both sent with class 18.
    Mgr::CPrioritySetter_CPU_Native background(2, false);
    EXPECT_TRUE(background.Apply(m_mgr));
    EXPECT_EQ((std::vector<BYTE>{0, 5}), m_calls.InformationBuffer(18));
    EXPECT_EQ(1u, kqtest::CountTraceLines(L"CPrioritySetter_CPU_Native::Apply(427) : Successfully set process "
                                          L"priority class for current process to BACKGROUND, 5"));
    Mgr::CPrioritySetter_CPU_Native foreground(5, true);
    EXPECT_TRUE(foreground.Apply(m_mgr));
    EXPECT_EQ((std::vector<BYTE>{1, 3}), m_calls.InformationBuffer(18));
    EXPECT_EQ(1u, kqtest::CountTraceLines(L"to FOREGROUND, 3"));

    // The I/O and page setters pass a four-byte value: normal I/O gives 9 - 7 = 2 and normal page
    // gives 5, sent with classes 33 and 39.
    Mgr::CPrioritySetter_IO io(9);
    EXPECT_TRUE(io.Apply(m_mgr));
    EXPECT_EQ((std::vector<BYTE>{2, 0, 0, 0}), m_calls.InformationBuffer(33));
    EXPECT_EQ(1u, kqtest::CountTraceLines(L"Information : JX::CProcessPrioritySetterMgr::CPrioritySetter_IO::"
                                          L"Apply(496) : Successfully set IO priority level for current process to 2"));
    Mgr::CPrioritySetter_Page page(12);
    EXPECT_TRUE(page.Apply(m_mgr));
    EXPECT_EQ((std::vector<BYTE>{5, 0, 0, 0}), m_calls.InformationBuffer(39));
    EXPECT_EQ(1u, kqtest::CountTraceLines(L"Information : JX::CProcessPrioritySetterMgr::CPrioritySetter_Page::"
                                          L"Apply(562) : Successfully set Page priority level for current process "
                                          L"to 5"));
}

TEST_F(PrioritySetterApply, NativeFailuresLogTheStatus)
{
    // A count of -1 fails every call of each class, so all three native setters return false and
    // log the returned status as a signed decimal.
    m_calls.FailInformationClass(18, -1);
    m_calls.FailInformationClass(33, -1);
    m_calls.FailInformationClass(39, -1);
    Mgr::CPrioritySetter_CPU_Native cpu(3, false);
    Mgr::CPrioritySetter_IO io(9);
    Mgr::CPrioritySetter_Page page(12);
    EXPECT_FALSE(cpu.Apply(m_mgr));
    EXPECT_FALSE(io.Apply(m_mgr));
    EXPECT_FALSE(page.Apply(m_mgr));
    EXPECT_EQ(1u, kqtest::CountTraceLines(L"Error : JX::CProcessPrioritySetterMgr::CPrioritySetter_CPU_Native::"
                                          L"Apply(422) : Could not set process priority class, error returned "
                                          L"-1073741822"));
    EXPECT_EQ(1u, kqtest::CountTraceLines(L"Error : JX::CProcessPrioritySetterMgr::CPrioritySetter_IO::Apply(491) : "
                                          L"Could not set IO priority, error returned -1073741822"));
    EXPECT_EQ(1u, kqtest::CountTraceLines(L"Error : JX::CProcessPrioritySetterMgr::CPrioritySetter_Page::Apply(557) "
                                          L": Could not set page priority, error returned -1073741822"));
}

TEST(PrioritySetterFactory, BuildsEachKindAndLogsIt)
{
    struct Case
    {
        DWORD dwType;
        DWORD dwValue;
        const wchar_t* pszLine;
    };
    const Case cases[] = {
        {1, 3, L"operator ()(616) : Created PRIMITIVE CPrioritySetter_CPU"},
        {2, 3, L"operator ()(623) : Created PRIMITIVE CPrioritySetter_CPU_Native"},
        {3, 3, L"operator ()(630) : Created PRIMITIVE CPrioritySetter_CPU_Native"},
        {4, 9, L"operator ()(637) : Created PRIMITIVE CPrioritySetter_IO"},
        {5, 12, L"operator ()(644) : Created PRIMITIVE CPrioritySetter_Page"},
    };
    // The fake stays in place for the whole test, so the later Apply sets nothing real.
    ziratest::CFakeSystemCalls calls;
    Mgr mgr;
    for (const Case& c : cases) {
        kqtest::ClearTrace();
        // PrioritySetterInfo holds the type first and then the value, the reverse of
        // AddPrioritySetter's arguments; types 2 and 3 both yield the native CPU setter.
        Mgr::CPrioritySetterRef spSetter = Mgr::CPrioritySetterFactory()(Mgr::PrioritySetterInfo{c.dwType, c.dwValue});
        ASSERT_NE(nullptr, spSetter.Get());
        EXPECT_EQ(1u, kqtest::CountTraceLines(std::wstring(L"Information : JX::CProcessPrioritySetterMgr::"
                                                           L"CPrioritySetterFactory::") + c.pszLine));
        EXPECT_EQ(1u, kqtest::CountTraceLines(L"CPrioritySetterFactory::operator ()(654) : Create the primitive "
                                              L"based on identifier DONE"));
    }
    // The raise-only flag is always set: a high process stays high.
    calls.SetCurrentClass(HIGH_PRIORITY_CLASS);
    EXPECT_TRUE(Mgr::CPrioritySetterFactory()(Mgr::PrioritySetterInfo{1, 3})->Apply(mgr));
    EXPECT_TRUE(calls.m_vecSetClass.empty());
    // Type 4 with page value 12 is outside the table, and the conversion's invalid_argument passes
    // out of the factory.
    EXPECT_THROW(Mgr::CPrioritySetterFactory()(Mgr::PrioritySetterInfo{4, 12}), std::invalid_argument);
}

TEST(NativeProcessInfo, MissingModuleOrEntryPointFailsWithOneAndIsTriedAgain)
{
    kqtest::ClearTrace();
    // A module that cannot be loaded makes the call return 1 rather than a system status.
    Mgr::CNativeProcessInfo missing(L"no-such-module-kq.dll");
    ULONG ulValue = 2;
    EXPECT_EQ(1, missing.SetInformationProcess(GetCurrentProcess(), 33, &ulValue, sizeof(ulValue)));
    // The second call fails and logs again, so a failed load is not remembered and each call tries
    // once more.
    EXPECT_EQ(1, missing.SetInformationProcess(GetCurrentProcess(), 33, &ulValue, sizeof(ulValue)));
    EXPECT_EQ(2u, kqtest::CountTraceLines(L"Error : JX::CProcessPrioritySetterMgr::CNativeProcessInfo::"
                                          L"Initialize(186) : Unable to retrieve NTDLL module handle, last error "
                                          L"0x0000007e"));
    EXPECT_EQ(2u, kqtest::CountTraceLines(L"Error : JX::CProcessPrioritySetterMgr::CNativeProcessInfo::"
                                          L"SetInformationProcess(148) : Unable to retrieve ZwSetInformationProcess "
                                          L"function pointer"));

    kqtest::ClearTrace();
    // kernel32 loads but lacks the Zw entry points, so initialization stops at the query entry
    // point lookup.
    Mgr::CNativeProcessInfo noExports(L"kernel32");
    EXPECT_EQ(1, noExports.SetInformationProcess(GetCurrentProcess(), 33, &ulValue, sizeof(ulValue)));
    EXPECT_EQ(1u, kqtest::CountTraceLines(L"Initialize(197) : Unable to retrieve ZwQueryInformationProcess function "
                                          L"pointer, error returned 0x0000007f"));
}

// Wine answers the I/O and page priority classes with STATUS_NOT_IMPLEMENTED; Windows sets them.
TEST(NativeProcessInfo, RealNtdllCalls)
{
    kqtest::ClearTrace();
    // Instance is shared across the process, so its initialization may already have run in an
    // earlier test, hence at most one success line below.
    Mgr::CNativeProcessInfo& info = Mgr::CNativeProcessInfo::Instance();
    ULONG ulIo = 2;
    LONG lIo = info.SetInformationProcess(GetCurrentProcess(), 33, &ulIo, sizeof(ulIo));
    // Either status passes, so the same check holds on both systems.
    EXPECT_TRUE(lIo == 0 || lIo == kStatusNotImplemented) << std::hex << lIo;
    ULONG ulPage = 5;
    LONG lPage = info.SetInformationProcess(GetCurrentProcess(), 39, &ulPage, sizeof(ulPage));
    EXPECT_TRUE(lPage == 0 || lPage == kStatusNotImplemented) << std::hex << lPage;
    // The priority class through the native call: normal, background.
    BYTE abClass[2] = {0, 2};
    EXPECT_EQ(0, info.SetInformationProcess(GetCurrentProcess(), 18, abClass, sizeof(abClass)));
    // Native class 2 is the normal class in the conversion table, so the documented call reads
    // NORMAL_PRIORITY_CLASS back.
    EXPECT_EQ(static_cast<DWORD>(NORMAL_PRIORITY_CLASS), GetPriorityClass(GetCurrentProcess()));
    // A bad handle is refused by the system, not by the holder.
    EXPECT_NE(0, info.SetInformationProcess(nullptr, 18, abClass, sizeof(abClass)));
    EXPECT_LE(kqtest::CountTraceLines(L"CNativeProcessInfo::Initialize(215) : Successfully initialized"), 1u);
    // No step, including the refused null handle, logs an error: the holder passes the status back
    // without logging it as a failure.
    EXPECT_EQ(0u, kqtest::CountTraceLines(L"Error : "));
}
