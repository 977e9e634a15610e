// Loading a module by its full path and creating its objects through the export protocol.
#include <gtest/gtest.h>
#include <string>
#include "kqDebugOutput.h"
#include "kqModuleLoader.h"
#include "kqModuleOfAddress.h"
#include "kqSmartPtr.h"
#include "kqTestModule.h"
#include "kqTestProcess.h"

namespace {

// The name is appended with no separator, so ExeFolder ends in one.
std::wstring ModulePath(const wchar_t* pszName)
{
    return kqtest::ExeFolder() + pszName;
}

// Asks only whether the module is mapped, without adding a load reference that would keep it
// alive.
bool IsMapped(const std::wstring& strPath)
{
    return GetModuleHandleW(strPath.c_str()) != nullptr;
}

// Fetched through the loader's export lookup; -1 marks a missing export so it cannot be mistaken
// for a count of zero.
LONG ModuleObjectCount(CModuleLoader& loader)
{
    PFNGETOBJECTCOUNT pfnCount = reinterpret_cast<PFNGETOBJECTCOUNT>(
        reinterpret_cast<void*>(loader.GetExport(kszGetObjectCountExport)));
    return pfnCount ? pfnCount() : -1;
}

class ModuleLoader : public ::testing::Test
{
protected:
    // A module left mapped by an earlier test would make the unload checks here meaningless.
    void SetUp() override { ASSERT_FALSE(IsMapped(m_strModule)) << "another test left the module loaded"; }
    void TearDown() override
    {
        m_loader.Unload();
        EXPECT_FALSE(IsMapped(m_strModule));
    }

    const std::wstring m_strModule = ModulePath(L"kqtestmodule.dll");
    CModuleLoader m_loader;
};

// A loader whose check refuses every module.
class CRefusingLoader : public CModuleLoader
{
protected:
    // Every Load through this loader fails with the check's result before any export is used.
    HRESULT CheckModule(const wchar_t*) override { return KQERR_NOTFOUND; }
};

}  // namespace

TEST_F(ModuleLoader, LoadsByFullPathAndCreatesThroughTheFactory)
{
    ASSERT_EQ(KQ_OK, m_loader.Load(m_strModule.c_str()));
    EXPECT_TRUE(m_loader.IsLoaded());
    EXPECT_EQ(GetModuleHandleW(m_strModule.c_str()), m_loader.Handle());
    // Loading creates no objects: the count starts at zero.
    EXPECT_EQ(0, ModuleObjectCount(m_loader));
    {
        CSmartPtr<ITestObject> spObject;
        ASSERT_EQ(KQ_OK, m_loader.CreateObject(kTestObjectClassId, ITestObject::kIid, spObject.ReceiveVoid()));
        ASSERT_TRUE(spObject);
        EXPECT_EQ(kTestObjectValue, spObject->GetValue());
        // The object counts in its own module; the factory is gone already.
        EXPECT_EQ(1, ModuleObjectCount(m_loader));
    }
    EXPECT_EQ(0, ModuleObjectCount(m_loader));
}

TEST_F(ModuleLoader, SecondLoadKeepsTheModule)
{
    ASSERT_EQ(KQ_OK, m_loader.Load(m_strModule.c_str()));
    HMODULE hFirst = m_loader.Handle();
    // A second Load while one module is held returns KQ_OK but keeps the first and never maps the
    // second.
    EXPECT_EQ(KQ_OK, m_loader.Load(ModulePath(L"kqtestnocount.dll").c_str()));
    EXPECT_EQ(hFirst, m_loader.Handle());
    EXPECT_FALSE(IsMapped(ModulePath(L"kqtestnocount.dll")));
    // Unloading really frees it: the loader took exactly one load reference.
    m_loader.Unload();
    EXPECT_FALSE(m_loader.IsLoaded());
    EXPECT_FALSE(IsMapped(m_strModule));
}

TEST_F(ModuleLoader, HandsOutTheModuleTraceObject)
{
    ASSERT_EQ(KQ_OK, m_loader.Load(m_strModule.c_str()));
    // Both trace exports lead to the same module's trace object, named after the module.
    for (const char* pszExport : {kszGetDebugOutputExport, kszGetDebugOutput2Export})
    {
        CDebugOutput* pOutput = m_loader.GetModuleDebugOutput(pszExport);
        ASSERT_NE(nullptr, pOutput) << pszExport;
        EXPECT_EQ(L"kqtestmodule", pOutput->m_strModuleName);
    }
    EXPECT_EQ(nullptr, m_loader.GetModuleDebugOutput("NoSuchExport"));
}

TEST_F(ModuleLoader, CreateObjectFailuresLeaveNothingAlive)
{
    // pOut starts non-null so the test sees CreateObject clear it on failure.
    void* pOut = &pOut;
    // Before any Load, CreateObject refuses with KQERR_INVALIDARG.
    EXPECT_EQ(KQERR_INVALIDARG, m_loader.CreateObject(kTestObjectClassId, ITestObject::kIid, &pOut));
    ASSERT_EQ(KQ_OK, m_loader.Load(m_strModule.c_str()));
    EXPECT_EQ(KQERR_INVALIDARG, m_loader.CreateObject(kTestObjectClassId, ITestObject::kIid, nullptr));

    struct Case
    {
        const GUID* pClsid;
        const GUID* pIid;
        HRESULT hrExpected;
    } const cases[] = {
        {&kTestObjectClassId, &IFactory::kIid, KQERR_NOINTERFACE},  // the object lacks the interface
        {&kRefusedClassId, &ITestObject::kIid, KQERR_NOTFOUND},     // "GetFactory" refuses
        {&kNoFactoryClassId, &ITestObject::kIid, KQERR_FAIL},       // success without a factory
        {&ITestObject::kIid, &ITestObject::kIid, KQERR_INVALIDARG}, // a class the module does not know
    };
    for (const Case& c : cases)
    {
        pOut = &pOut;
        // Each failure nulls the out pointer and leaves no object alive in the module, whichever
        // step failed.
        EXPECT_EQ(c.hrExpected, m_loader.CreateObject(*c.pClsid, *c.pIid, &pOut));
        EXPECT_EQ(nullptr, pOut);
        EXPECT_EQ(0, ModuleObjectCount(m_loader));
    }
}

TEST(ModuleLoaderRefusal, ModuleWithoutObjectCountIsRefusedAndUnloaded)
{
    const std::wstring strPath = ModulePath(L"kqtestnocount.dll");
    CModuleLoader loader;
    // The export check runs after the module is mapped, so a refused module is unloaded again
    // before Load returns.
    EXPECT_EQ(KQERR_NOEXPORTS, loader.Load(strPath.c_str()));
    // The error's numeric value is fixed, as other code may compare against the number.
    EXPECT_EQ(static_cast<HRESULT>(0x80010302), KQERR_NOEXPORTS);
    EXPECT_FALSE(loader.IsLoaded());
    EXPECT_FALSE(IsMapped(strPath));
    void* pOut = &pOut;
    EXPECT_EQ(KQERR_INVALIDARG, loader.CreateObject(kTestObjectClassId, ITestObject::kIid, &pOut));
}

TEST(ModuleLoaderRefusal, ModuleWithoutFactoryIsRefusedAndUnloaded)
{
    const std::wstring strPath = ModulePath(L"kqtestnofactory.dll");
    CModuleLoader loader;
    EXPECT_EQ(KQERR_NOEXPORTS, loader.Load(strPath.c_str()));
    EXPECT_FALSE(IsMapped(strPath));
}

TEST(ModuleLoaderRefusal, BadPathsAndTheCheckHook)
{
    CModuleLoader loader;
    EXPECT_EQ(KQERR_INVALIDARG, loader.Load(nullptr));
    EXPECT_EQ(KQERR_INVALIDARG, loader.Load(L""));
    // An existing-looking path to a missing file fails in the load itself, not in the argument
    // check.
    EXPECT_EQ(KQERR_LOADFAILED, loader.Load(ModulePath(L"kqnosuchmodule.dll").c_str()));
    EXPECT_FALSE(loader.IsLoaded());

    const std::wstring strPath = ModulePath(L"kqtestmodule.dll");
    CRefusingLoader refusing;
    EXPECT_EQ(KQERR_NOTFOUND, refusing.Load(strPath.c_str()));
    EXPECT_FALSE(refusing.IsLoaded());
    EXPECT_FALSE(IsMapped(strPath));
}

TEST(ModuleOfAddress, SystemAnswerAndModuleEnumerationAgree)
{
    const std::wstring strPath = ModulePath(L"kqtestmodule.dll");
    HMODULE hModule = LoadLibraryW(strPath.c_str());
    ASSERT_NE(nullptr, hModule);
    const void* pInModule = reinterpret_cast<const void*>(GetProcAddress(hModule, kszCreateTestObjectExport));
    // A function of this test program, which must map to the program's own module.
    const void* pInProgram = reinterpret_cast<const void*>(&ModulePath);
    int nHeapValue = 0;
    struct Case
    {
        const void* pAddress;
        HMODULE hExpected;
    } const cases[] = {
        {pInModule, hModule},
        {pInProgram, GetModuleHandleW(nullptr)},
        {&nHeapValue, nullptr},  // the stack lies in no module
        {nullptr, nullptr},
    };
    for (const Case& c : cases)
    {
        // The system lookup and the module snapshot must give the same answer for every case.
        EXPECT_EQ(c.hExpected, FindModuleOfAddress(c.pAddress));
        EXPECT_EQ(c.hExpected, FindModuleOfAddressInSnapshot(c.pAddress));
    }
    // The library is linked into the program here.
    EXPECT_EQ(GetModuleHandleW(nullptr), GetLibraryModule());
    // FreeLibrary drops the only reference taken above, which unmaps the module.
    FreeLibrary(hModule);
    EXPECT_FALSE(IsMapped(strPath));
}

TEST(ModuleLoaderPaths, OnlyFullPathsAreLoaded)
{
    struct Case
    {
        const wchar_t* pszPath;
        bool bFull;
    } const cases[] = {
        {L"C:\\Cache\\a.dll", true},
        {L"c:/Cache/a.dll", true},
        {L"\\\\server\\share\\a.dll", true},
        {L"a.dll", false},
        {L".\\a.dll", false},
        {L"C:a.dll", false},                      // relative to the drive's current folder
        {L"\\Cache\\a.dll", false},                // relative to the current drive
        {L"\\\\?\\C:\\Cache\\..\\a.dll", false},  // not made canonical by the system
        {L"\\\\.\\C:\\a.dll", false},
        {L"", false},
        {nullptr, false},
    };
    // IsFullPath accepts null and reports false rather than failing.
    for (const Case& c : cases)
        EXPECT_EQ(c.bFull, CModuleLoader::IsFullPath(c.pszPath)) << (c.pszPath ? c.pszPath : L"(null)");

    // The current folder holds the module, but a bare name is not loaded.
    wchar_t szOldCurrent[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, szOldCurrent);
    ASSERT_TRUE(SetCurrentDirectoryW(kqtest::ExeFolder().c_str()));
    CModuleLoader loader;
    // Loading a bare name is refused with KQERR_INVALIDARG before the loader searches the current
    // folder.
    EXPECT_EQ(KQERR_INVALIDARG, loader.Load(L"kqtestmodule.dll"));
    // The current folder is restored before checking, so later tests are not affected.
    SetCurrentDirectoryW(szOldCurrent);
    EXPECT_FALSE(IsMapped(ModulePath(L"kqtestmodule.dll")));
}

TEST(ModuleLoaderPaths, FolderBoundLoaderComparesCanonicalPaths)
{
    struct Case
    {
        const wchar_t* pszPath;
        const wchar_t* pszFolder;
        bool bInside;
    } const cases[] = {
        {L"C:\\Cache\\a.dll", L"C:\\Cache", true},
        {L"C:\\Cache\\a.dll", L"C:\\Cache\\", true},
        {L"c:\\cache\\SUB\\a.dll", L"C:\\Cache", true},       // case does not matter
        {L"C:/Cache/a.dll", L"C:\\Cache", true},
        {L"C:\\Cache\\x\\..\\a.dll", L"C:\\Cache", true},     // still inside once resolved
        {L"C:\\Cache\\..\\Other\\a.dll", L"C:\\Cache", false},
        {L"C:\\Cache\\.\\..\\a.dll", L"C:\\Cache", false},
        {L"C:\\Cache2\\a.dll", L"C:\\Cache", false},           // a prefix, but not on a folder boundary
        {L"C:\\Cache", L"C:\\Cache", false},                   // the folder itself is no module
        {L"C:\\Cache\\", L"C:\\Cache", false},
        {L"D:\\Cache\\a.dll", L"C:\\Cache", false},
        {L"Cache\\a.dll", L"C:\\Cache", false},
        {L"C:\\Cache\\a.dll", L"Cache", false},
        {L"\\\\?\\C:\\Cache\\a.dll", L"C:\\Cache", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.bInside, CFolderModuleLoader::IsPathInFolder(c.pszPath, c.pszFolder)) << c.pszPath << L" in "
                                                                                            << c.pszFolder;

    // Without a folder every module is refused; with one, a module outside it.
    const std::wstring strPath = ModulePath(L"kqtestmodule.dll");
    CFolderModuleLoader loader;
    // A folder loader with no folder set refuses every module with E_ACCESSDENIED.
    EXPECT_EQ(E_ACCESSDENIED, loader.Load(strPath.c_str()));
    // A relative folder is not accepted as the allowed folder.
    EXPECT_FALSE(loader.SetAllowedFolder(L"relative"));
    ASSERT_TRUE(loader.SetAllowedFolder((kqtest::ExeFolder() + L"testdata").c_str()));
    // The testdata subfolder does not hold the module, so it is refused without being mapped.
    EXPECT_EQ(E_ACCESSDENIED, loader.Load(strPath.c_str()));
    EXPECT_FALSE(IsMapped(strPath));
    ASSERT_TRUE(loader.SetAllowedFolder(kqtest::ExeFolder().c_str()));
    EXPECT_EQ(KQ_OK, loader.Load(strPath.c_str()));
    loader.Unload();
    EXPECT_FALSE(IsMapped(strPath));
}
