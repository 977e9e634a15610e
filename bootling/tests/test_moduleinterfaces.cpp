// The binary contract with the engine and UI modules: every operation of SetupModuleInterfaces.h
// is called through a table of functions laid out as a module built elsewhere lays out its
// object, one function per slot with that slot's arguments. A slot moved, added or removed in
// the header, or an argument changed in size, lands on the wrong function (or unbalances the
// stack of the callee-clean calling convention) and shows here.
#include <gtest/gtest.h>

#include <windows.h>

#include "SetupModuleInterfaces.h"

namespace {

// An object as another compiler lays it out: the table pointer, then the object's data.
struct CForeignObject
{
    // Must stay the first member, because the interface pointer made from this object reads it as
    // its table pointer. A call to the interface's n-th function therefore runs entry n of the
    // array.
    const void* const* pTable;
    // Starts at -1, so a call that reaches no entry leaves a value no expectation matches.
    int nLastSlot;
    // Holds the sum of the last call's arguments. Arguments with distinct bits let one number show
    // that each argument arrived in its place.
    DWORD_PTR dwLastArgument;
};

#if defined(__i386__)
// On 32-bit x86 under thiscall the object pointer arrives in ECX, so the template's first
// parameter receives it and the callee pops its own stack arguments. Elsewhere the object pointer
// is simply the first argument.
#define FOREIGN_CALL __attribute__((thiscall))
#else
#define FOREIGN_CALL
#endif

// Records which slot was called and the sum of its arguments (each widened to pointer size).
template <int nSlot, class... TArgs>
DWORD_PTR FOREIGN_CALL Slot(CForeignObject* pThis, TArgs... args)
{
    // Each instantiation carries its entry number, so the recorded number names the table entry
    // that ran, not the interface function that was called.
    pThis->nLastSlot = nSlot;
    // The fold starts from zero, so an entry without arguments records 0. For example, arguments
    // 7, 0x10, 0x100 and 0x1000 record 0x1117. The function returns 0, so every bool-returning
    // operation reads as false.
    pThis->dwLastArgument = (DWORD_PTR{0} + ... + (DWORD_PTR)(args));
    return 0;
}

template <class TInterface>
TInterface* AsInterface(CForeignObject& object)
{
    // No pointer adjustment is made; this works only because CForeignObject begins with the table
    // pointer, where an interface object keeps its own.
    return reinterpret_cast<TInterface*>(&object);
}

using Ptr = void*;

// The expected outcome of one operation: the table entry that must run and the sum its arguments
// must give.
struct Call
{
    int nSlot;
    DWORD_PTR dwArgumentSum;
};

// The root slots are the same on every interface.
#define ROOT_SLOTS reinterpret_cast<const void*>(&Slot<0, const GUID*, Ptr>), \
                   reinterpret_cast<const void*>(&Slot<1>), reinterpret_cast<const void*>(&Slot<2>)
// The ## before __VA_ARGS__ drops the comma when no argument types follow, so SLOT(4) names
// Slot<4>.
#define SLOT(n, ...) reinterpret_cast<const void*>(&Slot<n, ##__VA_ARGS__>)

// Both checks run even if the first fails, and each is tagged with the operation so a failure
// names the call that went astray.
void ExpectCall(const CForeignObject& object, const Call& expected, const char* pszOperation)
{
    EXPECT_EQ(expected.nSlot, object.nLastSlot) << pszOperation;
    EXPECT_EQ(expected.dwArgumentSum, object.dwLastArgument) << pszOperation;
}

TEST(ModuleInterfaces, EngineManagerSlots)
{
    // No call in this test reaches entries 4, 6, 7 and 8. They hold the later entries at their
    // positions, so a slot removed from the header would shift SetOEMUI off entry 10.
    static const void* const table[] = {ROOT_SLOTS,          SLOT(3, DWORD, Ptr, Ptr, Ptr), SLOT(4), SLOT(5, Ptr),
                                        SLOT(6),             SLOT(7),
                                        SLOT(8),             SLOT(9, Ptr),
                                        SLOT(10, Ptr, Ptr)};
    CForeignObject object{table, -1, 0};
    IEngineManager* pEngine = AsInterface<IEngineManager>(object);
    // Turns a chosen number into a pointer, so pointer arguments can be summed.
    const auto p = [](DWORD_PTR n) { return reinterpret_cast<void*>(n); };

    pEngine->Initialize(7, static_cast<IKeyValueCollection*>(p(0x10)), static_cast<IInstallUIFrame*>(p(0x100)),
                        static_cast<IInstallUI*>(p(0x1000)));
    // 7 + 0x10 + 0x100 + 0x1000 = 0x1117; a swapped or dropped argument gives another sum.
    ExpectCall(object, {3, 0x1117}, "Initialize");
    pEngine->Start(static_cast<IKeyValueCollection*>(p(0x20)));
    ExpectCall(object, {5, 0x20}, "Start");
    pEngine->ProcessCommandLineSwitches(static_cast<bool*>(p(0x30)));
    ExpectCall(object, {9, 0x30}, "ProcessCommandLineSwitches");
    pEngine->SetOEMUI(static_cast<IInstallUIFrame*>(p(0x40)), static_cast<IInstallUI*>(p(0x400)));
    ExpectCall(object, {10, 0x440}, "SetOEMUI");
    pEngine->AddRef();
    // AddRef lands on root entry 1 of the same table, so the root slots are also checked through
    // this interface.
    ExpectCall(object, {1, 0}, "AddRef");
}

TEST(ModuleInterfaces, FrameSlots)
{
    // No call here reaches entries 8 and 10; they only keep entry 11 where GetConfigurationUI must
    // find it.
    static const void* const table[] = {ROOT_SLOTS, SLOT(3),      SLOT(4),     SLOT(5),          SLOT(6, Ptr),
                                        SLOT(7, Ptr), SLOT(8),    SLOT(9),     SLOT(10),         SLOT(11, Ptr, DWORD)};
    CForeignObject object{table, -1, 0};
    IConfigurationUIFrame* pFrame = AsInterface<IConfigurationUIFrame>(object);

    pFrame->Initialize();
    ExpectCall(object, {3, 0}, "Initialize");
    pFrame->DisplayFrame();
    ExpectCall(object, {4, 0}, "DisplayFrame");
    pFrame->CloseFrame();
    ExpectCall(object, {5, 0}, "CloseFrame");
    pFrame->GetInstallUI(reinterpret_cast<IInstallUI**>(0x60));
    ExpectCall(object, {6, 0x60}, "GetInstallUI");
    pFrame->GetInstallTray(reinterpret_cast<IInstallTray**>(0x70));
    ExpectCall(object, {7, 0x70}, "GetInstallTray");
    // Slot returns 0, so false is what a correct dispatch gives; the entry number is checked on
    // the next line.
    EXPECT_FALSE(pFrame->IsDisplayed());
    ExpectCall(object, {9, 0}, "IsDisplayed");
    pFrame->GetConfigurationUI(reinterpret_cast<IInstallUI**>(0x80), 0);
    // The second argument is 0, so the sum is the pointer alone.
    ExpectCall(object, {11, 0x80}, "GetConfigurationUI");
    // The configuration frame is the frame: one table, the frame's slots first.
    IInstallUIFrame* pPlain = pFrame;
    // Converting to the base interface must not move the pointer, since both interfaces share one
    // table pointer at the start of the object.
    EXPECT_EQ(static_cast<void*>(&object), static_cast<void*>(pPlain));
}

TEST(ModuleInterfaces, InstallUISlots)
{
    static const void* const table[] = {ROOT_SLOTS,         SLOT(3),           SLOT(4, Ptr, Ptr), SLOT(5, Ptr, Ptr),
                                        SLOT(6, DWORD, Ptr), SLOT(7, Ptr, Ptr), SLOT(8, Ptr, DWORD), SLOT(9, DWORD),
                                        SLOT(10, Ptr),      SLOT(11, Ptr)};
    CForeignObject object{table, -1, 0};
    IInstallUI* pInstallUI = AsInterface<IInstallUI>(object);

    pInstallUI->SetStartPage(eStartPage_Media, reinterpret_cast<IKeyValueCollection*>(0x100));
    // The sum is 0x100 plus the enum's value, which fixes eStartPage_Media at 0xA; a renumbered
    // enum fails here too.
    ExpectCall(object, {6, 0x10A}, "SetStartPage");
    pInstallUI->RegisterEventSink(reinterpret_cast<ISetupEventSink*>(0x200), 1);
    ExpectCall(object, {8, 0x201}, "RegisterEventSink");
    pInstallUI->SetInteractive(0);
    ExpectCall(object, {9, 0}, "SetInteractive");
    pInstallUI->Reserved11(1);
    ExpectCall(object, {11, 1}, "Reserved11");
}

TEST(ModuleInterfaces, TrayAndSinkSlots)
{
    static const void* const trayTable[] = {ROOT_SLOTS,    SLOT(3, DWORD, DWORD, DWORD), SLOT(4, Ptr, DWORD),
                                            SLOT(5, DWORD), SLOT(6, Ptr),                SLOT(7)};
    CForeignObject tray{trayTable, -1, 0};
    IInstallTray* pTray = AsInterface<IInstallTray>(tray);
    pTray->Show(eTrayKind_OEM, 1, 1);
    // Three DWORDs summing to 4 with the two 1s fix eTrayKind_OEM at 2.
    ExpectCall(tray, {3, 4}, "Show");
    pTray->RegisterEventSink(reinterpret_cast<ISetupEventSink*>(0x300), 0);
    ExpectCall(tray, {4, 0x300}, "RegisterEventSink");
    // The result is false because the slot returns 0.
    EXPECT_FALSE(pTray->SignalOtherInstance(1));
    ExpectCall(tray, {5, 1}, "SignalOtherInstance");
    pTray->SetBuildId(reinterpret_cast<const wchar_t*>(0x500));
    ExpectCall(tray, {6, 0x500}, "SetBuildId");
    pTray->SilentExtractNotify();
    ExpectCall(tray, {7, 0}, "SilentExtractNotify");

    static const void* const sinkTable[] = {ROOT_SLOTS, SLOT(3, DWORD)};
    CForeignObject sink{sinkTable, -1, 0};
    AsInterface<ISetupEventSink>(sink)->OnEvent(ePageEvent_RestartNow);
    // The sum is the enum's value alone, which fixes ePageEvent_RestartNow at 5.
    ExpectCall(sink, {3, 5}, "OnEvent");
}

TEST(ModuleInterfaces, IdsAreTheShippedOnes)
{
    struct Case
    {
        const GUID* pGuid;
        const wchar_t* pszText;
    } const cases[] = {
        {&CLSID_EngineManager, L"{7B15AE53-35D6-4D48-819D-543F10A4695B}"},
        {&IEngineManager::kIid, L"{E1CDAA84-E892-46FF-B9EA-FE513EB847AE}"},
        {&CLSID_InstallUIFrame, L"{00DD2CF2-B751-4807-A0AC-91EB766A21AD}"},
        {&IInstallUIFrame::kIid, L"{285E91E3-BFCC-4969-9FFD-D17B1609EC7E}"},
        {&IConfigurationUIFrame::kIid, L"{DCD5638E-8369-40E5-BEE1-58C4833237D7}"},
        {&IInstallUI::kIid, L"{1F3D0DC9-402E-46F7-9834-9E2434E70B19}"},
    };
    for (const Case& c : cases)
    {
        wchar_t szText[40] = {};
        // StringFromGUID2 returns the characters written including the terminating null: 38 for
        // the braced form plus one. The buffer of 40 leaves room for that.
        ASSERT_EQ(39, StringFromGUID2(*c.pGuid, szText, 40));
        // The ids are compared as text, so a changed byte in any id shows both forms in the
        // message.
        EXPECT_STREQ(c.pszText, szText);
    }
}

}  // namespace
