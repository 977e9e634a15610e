// CUtils on real files, folders, processes and registry keys under Wine; access-denied paths
// through replaceable calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "ZIRA_Utils.h"
#include "kqLanguageText.h"
#include "kqPathUtils.h"
#include "kqResourceLocator.h"
#include "ZiraFakeSystem.h"
#include "kqTestFiles.h"
#include "kqTestProcess.h"
#include "kqTestTrace.h"

using ZIRA::CUtils;
using ziratest::CFakeSystemCalls;

namespace {

// The result the deleting functions give when something is left to be removed at restart, as the
// tests below check.
const HRESULT kReboot = static_cast<HRESULT>(0x80070BC2);

// Lines that are exactly the text.
size_t CountExactLines(const std::wstring& text)
{
    // Counts whole-line matches, whereas kqtest::CountTraceLines, as used below, also counts lines
    // that only contain the text.
    auto lines = kqtest::TraceLines();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
}

bool Exists(const std::wstring& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void MakeFile(const std::wstring& path, const std::string& content = "x")
{
    ASSERT_TRUE(kqtest::WriteFileBytes(path, content)) << "cannot write test file";
}

// Each test starts with an empty trace and its own temporary folder, m_temp.
class UtilsTest : public ::testing::Test
{
protected:
    void SetUp() override { kqtest::ClearTrace(); }
    kqtest::CTempDir m_temp;
};

// The restart-deletion list of the session manager, restored after a test that adds to it.
class CPendingRenames
{
public:
    // Records whether the value existed and its raw content, to put back in the destructor.
    CPendingRenames() { m_bHad = Read(m_saved); }
    ~CPendingRenames()
    {
        HKEY hKey = Open();
        if (!hKey)
            return;
        // Writes back the saved data as REG_MULTI_SZ, or removes the value when there was none
        // before, so entries the test scheduled are dropped again.
        if (m_bHad)
            RegSetValueExW(hKey, kValue, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(m_saved.data()),
                           static_cast<DWORD>(m_saved.size() * sizeof(wchar_t)));
        else
            RegDeleteValueW(hKey, kValue);
        RegCloseKey(hKey);
    }
    // Whether an entry names the path (the list holds "\??\" paths).
    bool Contains(const std::wstring& path) const
    {
        std::wstring now;
        Read(now);
        std::wstring lowerNow = ziratest::Lower(now);
        return lowerNow.find(ziratest::Lower(path) + L'\0') != std::wstring::npos;
    }

private:
    static constexpr const wchar_t* kValue = L"PendingFileRenameOperations";
    static HKEY Open()
    {
        HKEY hKey = nullptr;
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Control\\Session Manager", 0,
                      KEY_READ | KEY_WRITE | kqtest::MachineView(), &hKey);
        return hKey;
    }
    static bool Read(std::wstring& value)
    {
        HKEY hKey = Open();
        if (!hKey)
            return false;
        DWORD cb = 0;
        DWORD type = 0;
        // The first query only asks for the size in bytes; the buffer is then sized to cb / 2 wide
        // characters and read in a second query.
        bool bOk = RegQueryValueExW(hKey, kValue, nullptr, &type, nullptr, &cb) == ERROR_SUCCESS;
        if (bOk) {
            value.assign(cb / sizeof(wchar_t), L'\0');
            bOk = RegQueryValueExW(hKey, kValue, nullptr, &type, reinterpret_cast<BYTE*>(&value[0]), &cb) ==
                  ERROR_SUCCESS;
        }
        RegCloseKey(hKey);
        return bOk;
    }
    bool m_bHad = false;
    std::wstring m_saved;
};

// Another process holding a file open without delete sharing, terminated on destruction.
class CFileHolder
{
public:
    explicit CFileHolder(const std::wstring& path)
    {
        // A GUID in the event name keeps several holders apart.
        std::wstring event = L"zira_hold_" + kqtest::NewGuidString();
        HANDLE hEvent = CreateEventW(nullptr, TRUE, FALSE, event.c_str());
        std::wstring command = kqtest::QuoteArgument(kqtest::ExeFolder() + L"holdfile.exe") + L" " +
                               kqtest::QuoteArgument(path) + L" " + event;
        STARTUPINFOW si = {};
        si.cb = sizeof(si);
        // CreateProcessW may write into its command line, so the string is copied into a writable
        // buffer with a terminator.
        std::vector<wchar_t> line(command.begin(), command.end());
        line.push_back(L'\0');
        if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &m_pi)) {
            HANDLE handles[] = {hEvent, m_pi.hProcess};
            // Waits for the event (the file is held) or for the process (it ended early); only the
            // event counts as holding, and the wait gives up after 30 seconds.
            m_bHolding = WaitForMultipleObjects(2, handles, FALSE, 30000) == WAIT_OBJECT_0;
        }
        CloseHandle(hEvent);
    }
    ~CFileHolder()
    {
        // The child is ended and waited for so the file is released before the temporary folder is
        // removed.
        if (m_pi.hProcess) {
            TerminateProcess(m_pi.hProcess, 0);
            WaitForSingleObject(m_pi.hProcess, 10000);
            CloseHandle(m_pi.hProcess);
            CloseHandle(m_pi.hThread);
        }
    }
    bool Holding() const { return m_bHolding; }

private:
    PROCESS_INFORMATION m_pi = {};
    bool m_bHolding = false;
};

TEST_F(UtilsTest, PathFunctionsRefuseShortPaths)
{
    // A null path, an empty one, a bare drive and a drive root are all refused by each of the
    // three functions.
    const wchar_t* paths[] = {nullptr, L"", L"C:", L"C:\\"};
    for (const wchar_t* path : paths) {
        kqtest::ClearTrace();
        EXPECT_EQ(E_INVALIDARG, CUtils::DeleteFolder(path, true, true));
        EXPECT_EQ(E_INVALIDARG, CUtils::DeleteEmptyFolders(path));
        EXPECT_EQ(E_INVALIDARG, CUtils::CopyFiles(path, m_temp.Path().c_str()));
        // The trace is cleared for each path, so each function must log its refusal exactly once
        // per path.
        EXPECT_EQ(1u, kqtest::CountTraceLines(L"Error : ZIRA::CUtils::DeleteFolder(417) : invalid path: "));
        EXPECT_EQ(1u, kqtest::CountTraceLines(L"Error : ZIRA::CUtils::DeleteEmptyFolders(685) : invalid path: "));
        EXPECT_EQ(1u, kqtest::CountTraceLines(L"Error : ZIRA::CUtils::CopyFiles(557) : invalid path: "));
    }
    // Only the last path's lines are left after the loop, so the root shows up in exactly one
    // line.
    EXPECT_EQ(1u, kqtest::CountTraceLines(L"ZIRA::CUtils::DeleteFolder(417) : invalid path: C:\\"));
    EXPECT_TRUE(Exists(L"C:\\windows"));
}

TEST_F(UtilsTest, DeleteFolderOfMissingFolderSucceeds)
{
    EXPECT_EQ(S_OK, CUtils::DeleteFolder(m_temp.operator/(L"missing").c_str(), true, true));
}

TEST_F(UtilsTest, DeleteFolderRemovesTreeWithReadOnlyEntries)
{
    std::wstring root = m_temp / L"tree";
    ASSERT_TRUE(CreateDirectoryW(root.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((root + L"\\a").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((root + L"\\a\\b").c_str(), nullptr));
    MakeFile(root + L"\\top.txt");
    MakeFile(root + L"\\a\\b\\deep.txt");
    // Both a file and a folder are read-only, so the delete must clear the attribute on each kind.
    SetFileAttributesW((root + L"\\a\\b\\deep.txt").c_str(), FILE_ATTRIBUTE_READONLY);
    SetFileAttributesW((root + L"\\a").c_str(), FILE_ATTRIBUTE_READONLY);
    // With these arguments the whole tree goes, and each file removed is logged in an Information
    // line.
    EXPECT_EQ(S_OK, CUtils::DeleteFolder(root.c_str(), true, false));
    EXPECT_FALSE(Exists(root));
    EXPECT_EQ(1u, kqtest::CountTraceLines(L"Information : DeleteFile: " + root + L"\\a\\b\\deep.txt"));
}

TEST_F(UtilsTest, FileHeldOpenIsScheduledWithItsFolder)
{
    std::wstring root = m_temp / L"held";
    ASSERT_TRUE(CreateDirectoryW(root.c_str(), nullptr));
    std::wstring held = root + L"\\held.dll";
    MakeFile(held);
    MakeFile(root + L"\\free.txt");
    // Declared before the holder, so the holder releases the file first and the restart list is
    // restored last.
    CPendingRenames pending;
    {
        CFileHolder holder(held);
        ASSERT_TRUE(holder.Holding());
        // The held file cannot go, so the delete returns kReboot and lists both the file and its
        // folder for restart, while the free file is removed at once.
        EXPECT_EQ(kReboot, CUtils::DeleteFolder(root.c_str(), false, true));
        EXPECT_TRUE(pending.Contains(held));
        EXPECT_TRUE(pending.Contains(root));
        EXPECT_FALSE(Exists(root + L"\\free.txt"));
        EXPECT_EQ(1u, CountExactLines(L"Information : delete on reboot: " + held));
        EXPECT_EQ(1u, CountExactLines(L"Information : delete on reboot: " + root));
    }
}

TEST_F(UtilsTest, LoggingDeleteStopsAtFirstFailure)
{
    std::wstring root = m_temp / L"stop";
    ASSERT_TRUE(CreateDirectoryW(root.c_str(), nullptr));
    std::wstring held = root + L"\\held.dll";
    MakeFile(held);
    CFileHolder holder(held);
    ASSERT_TRUE(holder.Holding());
    // With these arguments a file that cannot be deleted ends the delete with E_FAIL and nothing
    // is scheduled; the held file stays.
    EXPECT_EQ(E_FAIL, CUtils::DeleteFolder(root.c_str(), true, false));
    EXPECT_TRUE(Exists(held));
    EXPECT_EQ(1u, kqtest::CountTraceLines(L"Warning : ZIRA::CUtils::DeleteHandler(835) : failed to delete file: " + held));
}

TEST_F(UtilsTest, DeleteFileScheduledWhenHeldOpen)
{
    std::wstring held = m_temp / L"held.dll";
    MakeFile(held);
    CFileHolder holder(held);
    ASSERT_TRUE(holder.Holding());
    // The double records scheduled deletions in m_scheduled instead of the machine's list, and
    // m_dwScheduleError makes the scheduling fail.
    CFakeSystemCalls fake;
    EXPECT_EQ(kReboot, CUtils::DeleteFileW(held.c_str(), true));
    EXPECT_EQ(std::vector<std::wstring>{held}, fake.m_scheduled);
    fake.m_dwScheduleError = ERROR_ACCESS_DENIED;
    // A failed scheduling comes back as HRESULT_FROM_WIN32 of its error, and the Error line shows
    // the Win32 code (5).
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), CUtils::DeleteFileW(held.c_str(), true));
    EXPECT_EQ(1u, kqtest::CountTraceLines(L"Error : ZIRA::CUtils::DeleteFileW(1066) : MoveFileEx failed to delete file: " +
                                          held + L" (5)"));
}

TEST_F(UtilsTest, DeleteFileOfMissingOrReadOnlyFile)
{
    // A missing file and a file in a missing folder both count as deleted.
    EXPECT_EQ(S_OK, CUtils::DeleteFileW((m_temp / L"missing.txt").c_str(), false));
    EXPECT_EQ(S_OK, CUtils::DeleteFileW((m_temp / L"no\\such\\folder.txt").c_str(), false));
    std::wstring file = m_temp / L"ro.txt";
    MakeFile(file);
    SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY);
    // The read-only attribute is cleared, so the file is deleted and S_OK comes back.
    EXPECT_EQ(S_OK, CUtils::DeleteFileW(file.c_str(), false));
    EXPECT_FALSE(Exists(file));
}

TEST_F(UtilsTest, DeniedDeleteRepairsAccessForThreeTrusteesThenDeletes)
{
    std::wstring file = m_temp / L"locked.txt";
    MakeFile(file);
    CFakeSystemCalls fake;
    // The path stays refused until its access is repaired; the descriptor starts protected with
    // one ACE.
    fake.DenyPath(file);
    fake.SetDescriptor(file, L"D:P(A;;FR;;;LS)");
    EXPECT_EQ(S_OK, CUtils::DeleteFileW(file.c_str(), false));
    EXPECT_FALSE(Exists(file));
    EXPECT_EQ(1u, kqtest::CountTraceLines(L"Error : ZIRA::CUtils::DeleteFileW(1094) : failed to delete file: " + file +
                                          L" (5)"));
    // Three writes, one per trustee (current user, built-in administrators, SYSTEM), each adding
    // an inheritable full-access ACE after the original one; the written lists are no longer
    // protected.
    std::vector<std::wstring> expected = {
        file + ziratest::WithUser(L" D:(A;;FR;;;LS)(A;OICI;FA;;;%USER%)"),
        file + L" D:(A;;FR;;;LS)(A;OICI;FA;;;BA)",
        file + L" D:(A;;FR;;;LS)(A;OICI;FA;;;SY)",
    };
    EXPECT_EQ(expected, fake.DaclWrites());
}

TEST_F(UtilsTest, RepairExceptionIsLoggedAndDeleteGoesOn)
{
    std::wstring file = m_temp / L"locked.txt";
    MakeFile(file);
    CFakeSystemCalls fake;
    fake.DenyPath(file);
    // An ACE type that is neither allowed nor denied ends the repair with exception 5.
    fake.SetDescriptor(file, L"D:(AU;SA;FA;;;WD)");
    // The repair stops with an exception, so the file stays refused and, with scheduling asked
    // for, the result is kReboot; no access list is written.
    EXPECT_EQ(kReboot, CUtils::DeleteFileW(file.c_str(), true));
    EXPECT_EQ(1u, kqtest::CountTraceLines(
                      L"Warning : ZIRA::CUtils::DeleteFileW(1055) : FileEnsureAccess " + file + L" threw an exception: 5"));
    EXPECT_TRUE(fake.DaclWrites().empty());
}

// C:\zira_linktest\tree\sub\link is a link (made from the Linux side) to C:\zira_linktest\target.
// The link itself is removed or, where that fails (Wine cannot remove it), scheduled; nothing
// behind it is touched.
TEST_F(UtilsTest, DeleteFolderDeletesLinkButNotItsTarget)
{
    const std::wstring root = L"C:\\zira_linktest";
    const std::wstring link = root + L"\\tree\\sub\\link";
    DWORD dwAttributes = GetFileAttributesW(link.c_str());
    ASSERT_NE(INVALID_FILE_ATTRIBUTES, dwAttributes) << "the link fixture did not run";
    // The fixture must have made a reparse point, or the test would check nothing about links.
    ASSERT_TRUE(dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    CFakeSystemCalls fake;
    HRESULT hr = CUtils::DeleteFolder((root + L"\\tree").c_str(), true, true);
    EXPECT_TRUE(hr == S_OK || hr == kReboot) << std::hex << hr;
    EXPECT_TRUE(Exists(root + L"\\target\\keep.txt"));
    EXPECT_TRUE(Exists(root + L"\\target\\inner\\deep.txt"));
    EXPECT_FALSE(Exists(root + L"\\tree\\sub\\file.txt"));
    EXPECT_EQ(0u, kqtest::CountTraceLines(L"keep.txt"));
    EXPECT_EQ(0u, kqtest::CountTraceLines(L"deep.txt"));
    EXPECT_EQ(0u, kqtest::CountTraceLines(L"inner"));
    // Only the link itself may be scheduled, never a path through it.
    for (const auto& scheduled : fake.m_scheduled)
        EXPECT_EQ(std::wstring::npos, scheduled.find(link + L"\\")) << "scheduled below the link";
    // Where the link survives the delete, it must appear among the scheduled paths.
    if (Exists(link)) {
        EXPECT_NE(fake.m_scheduled.end(), std::find(fake.m_scheduled.begin(), fake.m_scheduled.end(), link));
    }
}

// Links made from the Linux side below C:\zira_linktest (the fixture): repair\dirlink points at
// target\inner, empties\sub\link and toplink at target. Removing a link never reaches through
// it: neither an attribute change nor an access repair lands on its target. (Wine shows a link
// to a file as the file itself, so only folder links can be tried here.)
TEST_F(UtilsTest, RefusedLinkIsNeitherChangedNorRepaired)
{
    const std::wstring root = L"C:\\zira_linktest";
    const std::wstring link = root + L"\\repair\\dirlink";
    const std::wstring target = root + L"\\target\\inner";
    ASSERT_NE(0u, GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) << "the link fixture did not run";
    // The target is hidden first, so a change of attributes made through the link can be seen.
    ASSERT_TRUE(SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_HIDDEN));
    // Some file systems do not keep the attribute; the check at the end only runs where it is
    // kept.
    const bool bKeepsHidden = (GetFileAttributesW(target.c_str()) & FILE_ATTRIBUTE_HIDDEN) != 0;

    CFakeSystemCalls fake;
    fake.DenyPath(link);
    fake.SetDescriptor(link, L"D:P(A;;FR;;;LS)");
    // The result is not checked; what counts is that nothing reached the target.
    CUtils::DeleteFolder((root + L"\\repair").c_str(), false, true);
    EXPECT_TRUE(fake.DaclWrites().empty()) << "an access list was written through a link";
    EXPECT_TRUE(fake.OwnerWrites().empty());
    EXPECT_EQ(1u, CountExactLines(L"Information : delete on reboot: " + link));
    EXPECT_TRUE(Exists(target + L"\\deep.txt"));
    // Where the file system keeps the attribute, the target still has it.
    if (bKeepsHidden) {
        EXPECT_NE(0u, GetFileAttributesW(target.c_str()) & FILE_ATTRIBUTE_HIDDEN) << "the target's attributes changed";
    }
    // The target's attributes are reset so the shared fixture stays usable for later tests.
    SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(UtilsTest, DeleteEmptyFoldersLeavesLinksAlone)
{
    const std::wstring root = L"C:\\zira_linktest";
    const std::wstring link = root + L"\\empties\\sub\\link";
    ASSERT_NE(0u, GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) << "the link fixture did not run";
    CFakeSystemCalls fake;
    fake.DenyPath(link);
    fake.SetDescriptor(link, L"D:P(A;;FR;;;LS)");
    // The refused link must neither be removed, repaired nor scheduled.
    CUtils::DeleteEmptyFolders((root + L"\\empties").c_str());
    EXPECT_TRUE(Exists(link));
    EXPECT_TRUE(fake.DaclWrites().empty()) << "an access list was written through a link";
    for (const auto& scheduled : fake.m_scheduled)
        EXPECT_NE(link, scheduled);

    // A link given as the tree is not walked: its target's folders are neither removed nor
    // scheduled.
    kqtest::ClearTrace();
    fake.m_scheduled.clear();
    const std::wstring top = root + L"\\toplink";
    // A tree given as a link is left alone and reported as S_OK, with one log line naming it.
    EXPECT_EQ(S_OK, CUtils::DeleteEmptyFolders(top.c_str()));
    EXPECT_TRUE(fake.m_scheduled.empty());
    EXPECT_TRUE(Exists(root + L"\\target\\inner\\deep.txt"));
    EXPECT_TRUE(Exists(root + L"\\target\\empty"));
    EXPECT_EQ(1u, kqtest::CountTraceLines(L" : the folder is a junction or symbolic link and is left alone: " + top));
}

struct Visit
{
    std::wstring strFolder;
    std::wstring strName;
};

// Each visit is recorded; returning false when the entry is stop.txt ends the walk.
bool Record(const wchar_t* pszFolder, const wchar_t*, const WIN32_FIND_DATAW& fd, void* pContext)
{
    auto* visits = static_cast<std::vector<Visit>*>(pContext);
    visits->push_back({pszFolder, fd.cFileName});
    return std::wstring(fd.cFileName) != L"stop.txt";
}

TEST_F(UtilsTest, EnumFolderReportsFoldersAfterTheirContents)
{
    std::wstring root = m_temp.Path();
    ASSERT_TRUE(CreateDirectoryW((root + L"\\sub").c_str(), nullptr));
    MakeFile(root + L"\\sub\\inner.txt");
    std::vector<Visit> visits;
    EXPECT_EQ(S_OK, CUtils::EnumFolder(root.c_str(), L"*.*", nullptr, true, &Record, &visits));
    // Order: each folder with an empty name when it is entered, then its contents, then the
    // subfolder's own entry after those contents: root, sub, inner.txt, sub.
    ASSERT_EQ(4u, visits.size());
    EXPECT_EQ(root, visits[0].strFolder);
    EXPECT_EQ(L"", visits[0].strName);
    EXPECT_EQ(root + L"\\sub", visits[1].strFolder);
    EXPECT_EQ(L"", visits[1].strName);
    EXPECT_EQ(L"inner.txt", visits[2].strName);
    EXPECT_EQ(L"sub", visits[3].strName);

    MakeFile(root + L"\\sub\\stop.txt");
    visits.clear();
    // A walk ended by the callback gives a result of its own, different from that for a missing
    // folder below.
    EXPECT_EQ(static_cast<HRESULT>(0x800704C7), CUtils::EnumFolder(root.c_str(), L"*.*", nullptr, true, &Record, &visits));
    EXPECT_EQ(static_cast<HRESULT>(0x80070490),
              CUtils::EnumFolder((root + L"\\missing").c_str(), L"*.*", nullptr, true, &Record, &visits));
    // A null callback is refused with E_INVALIDARG and one Error line.
    EXPECT_EQ(E_INVALIDARG, CUtils::EnumFolder(root.c_str(), L"*.*", nullptr, true, nullptr, nullptr));
    EXPECT_EQ(1u, kqtest::CountTraceLines(L"Error : ZIRA::CUtils::EnumFolder(947) : invalid parameter"));
}

TEST_F(UtilsTest, DeleteEmptyFoldersSchedulesFoldersThatHoldFiles)
{
    std::wstring root = m_temp / L"empties";
    for (const wchar_t* sub : {L"", L"\\a", L"\\a\\b", L"\\c", L"\\full"})
        ASSERT_TRUE(CreateDirectoryW((root + sub).c_str(), nullptr));
    MakeFile(root + L"\\full\\file.txt");
    CFakeSystemCalls fake;
    EXPECT_EQ(kReboot, CUtils::DeleteEmptyFolders(root.c_str()));
    EXPECT_FALSE(Exists(root + L"\\a"));
    EXPECT_FALSE(Exists(root + L"\\c"));
    EXPECT_TRUE(Exists(root + L"\\full\\file.txt"));
    // Empty folders go at once, deepest first. full still holds a file, so it is scheduled, and
    // then root, which still holds full; the order is innermost first.
    EXPECT_EQ((std::vector<std::wstring>{root + L"\\full", root}), fake.m_scheduled);

    ASSERT_TRUE(DeleteFileW((root + L"\\full\\file.txt").c_str()));
    // With the file gone every folder is empty, so the whole tree goes and S_OK comes back.
    EXPECT_EQ(S_OK, CUtils::DeleteEmptyFolders(root.c_str()));
    EXPECT_FALSE(Exists(root));
}

TEST_F(UtilsTest, CopyFilesCopiesOnlyDllsAndKeepsTree)
{
    std::wstring src = m_temp / L"src";
    std::wstring dst = m_temp / L"out\\dst";
    for (const wchar_t* sub : {L"", L"\\sub", L"\\sub\\deeper", L"\\nodlls"})
        ASSERT_TRUE(CreateDirectoryW((src + sub).c_str(), nullptr));
    for (const wchar_t* name : {L"\\a.dll", L"\\B.DLL", L"\\c.Dll", L"\\x.txt", L"\\dll", L"\\sub\\d.dll",
                                L"\\sub\\e.exe", L"\\sub\\deeper\\f.dll", L"\\nodlls\\g.txt", L"\\z.dll.txt"})
        MakeFile(src + name, "new");
    ASSERT_TRUE(CreateDirectoryW((m_temp / L"out").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(dst.c_str(), nullptr));
    // An existing destination file is left as it is: a.dll keeps "old" after the copy.
    MakeFile(dst + L"\\a.dll", "old");

    EXPECT_EQ(S_OK, CUtils::CopyFiles(src.c_str(), dst.c_str()));
    EXPECT_EQ("old", kqtest::ReadFileBytes(dst + L"\\a.dll"));
    // Only names whose last extension is .dll, in any case, are copied, into the same relative
    // folders; "dll" and z.dll.txt are not.
    for (const wchar_t* name : {L"\\B.DLL", L"\\c.Dll", L"\\sub\\d.dll", L"\\sub\\deeper\\f.dll"})
        EXPECT_EQ("new", kqtest::ReadFileBytes(dst + name)) << std::string(name, name + wcslen(name));
    // No folder is made for a subtree without DLLs, and deeper is created only under sub.
    for (const wchar_t* name : {L"\\x.txt", L"\\dll", L"\\sub\\e.exe", L"\\nodlls", L"\\z.dll.txt", L"\\deeper"})
        EXPECT_FALSE(Exists(dst + name)) << std::string(name, name + wcslen(name));
    EXPECT_EQ(1u, kqtest::CountTraceLines(L"Information : Copy: " + src + L"\\sub\\deeper\\f.dll -> " + dst +
                                          L"\\sub\\deeper\\f.dll"));
}

TEST_F(UtilsTest, CopyFilesCreatesMissingDestination)
{
    std::wstring src = m_temp / L"src";
    ASSERT_TRUE(CreateDirectoryW(src.c_str(), nullptr));
    MakeFile(src + L"\\a.dll");
    std::wstring dst = m_temp / L"new\\deep\\dst";
    // The missing chain of destination folders is created.
    EXPECT_EQ(S_OK, CUtils::CopyFiles(src.c_str(), dst.c_str()));
    EXPECT_TRUE(Exists(dst + L"\\a.dll"));
    // A missing source copies nothing and still gives S_OK.
    EXPECT_EQ(S_OK, CUtils::CopyFiles((m_temp / L"nosource").c_str(), dst.c_str()));
}

TEST_F(UtilsTest, ExecuteProgramExReturnsFullExitCode)
{
    std::wstring exe = kqtest::ExeFolder() + L"exitwith.exe";
    DWORD dwExit = 0;
    EXPECT_EQ(S_OK, CUtils::ExecuteProgramEx(&dwExit, exe.c_str(), L"0x80070BC2"));
    EXPECT_EQ(0x80070BC2u, dwExit);
    // The exit code is logged as eight lower-case hex digits.
    EXPECT_EQ(1u, kqtest::CountTraceLines(L"Information : Process returned: 0x80070bc2"));
    EXPECT_EQ(1u, kqtest::CountTraceLines(L"Information : Create process succeeded"));

    // A program in a folder with a space is quoted.
    std::wstring spaced = m_temp / L"with space";
    ASSERT_TRUE(CreateDirectoryW(spaced.c_str(), nullptr));
    ASSERT_TRUE(CopyFileW(exe.c_str(), (spaced + L"\\exitwith.exe").c_str(), FALSE));
    kqtest::ClearTrace();
    EXPECT_EQ(S_OK, CUtils::ExecuteProgramEx(&dwExit, (spaced + L"\\exitwith.exe").c_str(), L"7"));
    EXPECT_EQ(7u, dwExit);
    // The logged command line shows the program quoted because its folder has a space.
    EXPECT_EQ(1u, kqtest::CountTraceLines(L"Information : Launching: \"" + spaced + L"\\exitwith.exe\" 7"));

    // The arguments alone are the command line.
    EXPECT_EQ(S_OK, CUtils::ExecuteProgramEx(&dwExit, nullptr, (kqtest::QuoteArgument(exe) + L" 3").c_str()));
    EXPECT_EQ(3u, dwExit);
    // No exit-code pointer is accepted when arguments are given.
    EXPECT_EQ(S_OK, CUtils::ExecuteProgramEx(nullptr, exe.c_str(), L"0"));
}

TEST_F(UtilsTest, ExecuteProgramExFailures)
{
    // A null exit-code pointer together with null arguments is refused.
    EXPECT_EQ(E_INVALIDARG, CUtils::ExecuteProgramEx(nullptr, L"C:\\windows\\notepad.exe", nullptr));
    DWORD dwExit = 0;
    HRESULT hr = CUtils::ExecuteProgramEx(&dwExit, (m_temp / L"missing.exe").c_str(), L"1");
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), hr);
    // The launch error is logged as eight hex digits; here it is ERROR_FILE_NOT_FOUND (2).
    EXPECT_EQ(1u, kqtest::CountTraceLines(L"Error : ZIRA::CUtils::ExecuteProgramEx(405) : failed to launch: 0x00000002"));
}

// The start, the wait and the exit code go through the system-call seam: a refused start and a
// process that runs for a while, both without a real program.
TEST_F(UtilsTest, ExecuteProgramExStartsAndWaitsThroughTheSeam)
{
    CFakeSystemCalls fake;
    const std::wstring program = L"C:\\no such folder\\setup.exe";
    DWORD dwExit = 0;
    // The next start is refused, so no process exists and the error comes back as
    // HRESULT_FROM_WIN32.
    fake.ScriptStartFailure(ERROR_ACCESS_DENIED);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), CUtils::ExecuteProgramEx(&dwExit, program.c_str(), L"/x"));
    EXPECT_EQ(1u, kqtest::CountTraceLines(L"Error : ZIRA::CUtils::ExecuteProgramEx(405) : failed to launch: 0x00000005"));

    fake.m_bVirtualWaits = true;
    // Waits are counted by the double, and the gate opens at the second wait; the thread then ends
    // the simulated process with 0x80070BC2.
    fake.SetGateAtWait(2);
    fake.ScriptStart(0, true);
    std::thread ender([&] {
        if (fake.WaitForGate(30000))
            fake.EndProcess(0, 0x80070BC2);
    });
    EXPECT_EQ(S_OK, CUtils::ExecuteProgramEx(&dwExit, program.c_str(), L"/x"));
    ender.join();
    EXPECT_EQ(0x80070BC2u, dwExit);
    // Ended after the second wait, the process is seen as finished at the third, which shows the
    // wait is done in several slices through the seam.
    EXPECT_EQ(3, fake.Waits()) << "the wait runs in slices through the seam";
    EXPECT_EQ(1u, kqtest::CountTraceLines(L"Information : Process returned: 0x80070bc2"));
    ASSERT_EQ(2u, fake.m_vecLaunches.size());
    for (const auto& launch : fake.m_vecLaunches) {
        // Both launches, the refused one included, carry the quoted program followed by its
        // arguments, with no creation flags.
        EXPECT_EQ(L"\"" + program + L"\" /x", launch.strCommandLine);
        EXPECT_EQ(0u, launch.dwFlags);
    }
}

TEST(LangId, StringsBothWays)
{
    const struct
    {
        LANGID wId;
        const wchar_t* pszInfix;
        const wchar_t* pszExpected;
    } cases[] = {
        {0x0409, nullptr, L"0901"}, {0x0409, L"", L"0901"}, {0x0804, L"-", L"04-02"},
        {0x0007, nullptr, L"0700"}, {0x0123, L"\\", L"123\\00"}, {0xFC01, nullptr, L"013F"},
    };
    for (const auto& c : cases) {
        std::wstring out;
        EXPECT_TRUE(CUtils::LangIDString(c.wId, out, c.pszInfix));
        EXPECT_EQ(c.pszExpected, out);
    }
    kqtest::ClearTrace();
    std::wstring out = L"unchanged";
    // A primary language of 0 is refused and logged, and the output is left as it was.
    EXPECT_FALSE(CUtils::LangIDString(0x0400, out, nullptr));
    EXPECT_EQ(1u, kqtest::CountTraceLines(L"Information : wPrimLangID == 0"));

    const struct
    {
        DWORD dwNumber;
        const wchar_t* pszExpected;
    } back[] = {{0x0901, L"0409"}, {0x0402, L"0804"}, {0x12300, L"00123"}, {0x0700, L"0007"}};
    for (const auto& c : back) {
        std::wstring text;
        EXPECT_TRUE(CUtils::LangIDFromLangIDString(c.dwNumber, text));
        EXPECT_EQ(c.pszExpected, text);
    }
    std::wstring kept = L"kept";
    // This number is accepted but writes no text, so the string keeps its old content.
    EXPECT_TRUE(CUtils::LangIDFromLangIDString(0x40001, kept));
    EXPECT_EQ(L"kept", kept);
}

TEST_F(UtilsTest, WriteFallbackLanguageWritesReadOnlyFileOnce)
{
    std::wstring file = m_temp / L"fallback.dat";
    EXPECT_EQ(S_OK, CUtils::WriteFallbackLanguage(m_temp.Path().c_str(), L"0901"));
    // The text 0901 is written as 0409, the language id written the other way round.
    EXPECT_EQ("0409", kqtest::ReadFileBytes(file));
    EXPECT_TRUE(GetFileAttributesW(file.c_str()) & FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(1u, kqtest::CountTraceLines(L"Information : " + file + L" created for 0901"));

    // An existing file is not replaced, so the second language leaves 0409 in place.
    EXPECT_EQ(S_OK, CUtils::WriteFallbackLanguage(m_temp.Path().c_str(), L"0402"));
    EXPECT_EQ("0409", kqtest::ReadFileBytes(file));
    SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(file.c_str());

    // Texts of other lengths and missing folders write nothing.
    for (const wchar_t* text : {L"901", L"009010", L""}) {
        EXPECT_EQ(S_OK, CUtils::WriteFallbackLanguage(m_temp.Path().c_str(), text));
        EXPECT_FALSE(Exists(file));
    }
    EXPECT_EQ(S_OK, CUtils::WriteFallbackLanguage((m_temp / L"missing").c_str(), L"0901"));
    // A missing folder is not created.
    EXPECT_FALSE(Exists(m_temp / L"missing"));
    // A text that is not a number is written as it is.
    EXPECT_EQ(S_OK, CUtils::WriteFallbackLanguage(m_temp.Path().c_str(), L"enUS"));
    EXPECT_EQ("enUS", kqtest::ReadFileBytes(file));
    SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
}

std::wstring g_locatedPath;

// Answers only for SetupShell.loc and only while a path is set, giving that path and language
// 0x0407.
bool FakeLocate(const wchar_t*, const wchar_t* pszFileName, std::wstring& strPath, LANGID& wLanguage)
{
    if (std::wstring(pszFileName) != L"SetupShell.loc" || g_locatedPath.empty())
        return false;
    strPath = g_locatedPath;
    wLanguage = 0x0407;
    return true;
}

TEST_F(UtilsTest, LoadResourceModuleLoadsLocatedFileAsData)
{
    g_locatedPath = kqtest::ExeFolder() + L"exitwith.exe";
    // The helper program serves as the located file; the module it loads becomes the current
    // resource module.
    HMODULE hModule = CUtils::LoadResourceModule(m_temp.Path().c_str(), &FakeLocate);
    ASSERT_NE(nullptr, hModule);
    EXPECT_EQ(hModule, CUtils::ResourceModule());
    EXPECT_EQ(1u, kqtest::CountTraceLines(L"Information : LoadResourceModule(): " + g_locatedPath + L", 0407"));

    g_locatedPath = m_temp / L"missing.loc";
    EXPECT_EQ(nullptr, CUtils::LoadResourceModule(m_temp.Path().c_str(), &FakeLocate));
    // A failed load returns null but keeps the earlier module as the current one.
    EXPECT_EQ(hModule, CUtils::ResourceModule());
    EXPECT_EQ(1u, kqtest::CountTraceLines(L"Error : ZIRA::CUtils::LoadResourceModule(1187) : Error: "));
    EXPECT_EQ(1u, kqtest::CountTraceLines(L"Unable to load resource module: " + g_locatedPath));
}

// The resource module is looked for in the language folders of the given folder, in the
// language the process's settings choose (its current UI language, else the user's).
TEST_F(UtilsTest, LoadResourceModuleFindsLanguageFolder)
{
    // Mirrors the choice of language the loader is expected to make, so the folder is created
    // where it will look.
    LANGID wLanguage = GetCurrentUILanguage();
    if (wLanguage == 0)
        wLanguage = GetUserDefaultUILanguage();
    std::wstring strSub;
    ASSERT_TRUE(GetLanguageSubFolder(wLanguage, strSub));
    std::wstring strFolder = m_temp / strSub;
    ASSERT_TRUE(CreateDirectoryTree(strFolder.c_str()));
    std::wstring strModule = strFolder + L"\\SetupShell.loc";
    // The language resource DLL is copied in under the name the loader looks for.
    ASSERT_TRUE(CopyFileW((kqtest::ExeFolder() + L"zira_langres.dll").c_str(), strModule.c_str(), TRUE));

    HMODULE hModule = CUtils::LoadResourceModule(m_temp.Path().c_str());
    ASSERT_NE(nullptr, hModule);
    EXPECT_EQ(hModule, CUtils::ResourceModule());
    wchar_t szText[64] = {};
    // String 101 of that DLL has 20 characters.
    EXPECT_EQ(20, LoadStringW(hModule, 101, szText, ARRAYSIZE(szText)));
    EXPECT_STREQ(L"Deutsche Oberflaeche", szText);
    wchar_t szLine[300];
    swprintf(szLine, ARRAYSIZE(szLine), L"Information : LoadResourceModule(): %ls, %04X", strModule.c_str(),
             static_cast<unsigned>(wLanguage));
    EXPECT_EQ(1u, kqtest::CountTraceLines(szLine));
    FreeLibrary(hModule);

    // Without a module in any language folder nothing is loaded.
    kqtest::CTempDir empty;
    EXPECT_EQ(nullptr, CUtils::LoadResourceModule(empty.Path().c_str()));
    // With nothing found, the path is logged empty and the language as 0000.
    EXPECT_EQ(1u, kqtest::CountTraceLines(L"Information : LoadResourceModule(): , 0000"));
}

// The reboot marker lives in the machine's registry of the test prefix.
class RebootFlagTest : public UtilsTest
{
protected:
    void SetUp() override
    {
        UtilsTest::SetUp();
        // Each test starts without the product key and therefore without the marker.
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ostrel");
    }
    void TearDown() override { RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ostrel"); }
    // Creating a non-volatile child fails with ERROR_CHILD_MUST_BE_VOLATILE only under a volatile
    // key; a child that was created is deleted again, and a key that cannot be opened counts as
    // not volatile.
    static bool IsVolatile(const wchar_t* pszPath)
    {
        HKEY hKey = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, pszPath, 0, KEY_READ | KEY_WRITE, &hKey) != ERROR_SUCCESS)
            return false;
        HKEY hChild = nullptr;
        LONG lResult = RegCreateKeyExW(hKey, L"probe", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ, nullptr, &hChild,
                                       nullptr);
        if (lResult == ERROR_SUCCESS) {
            RegCloseKey(hChild);
            RegDeleteKeyW(hKey, L"probe");
        }
        RegCloseKey(hKey);
        return lResult == ERROR_CHILD_MUST_BE_VOLATILE;
    }
};

TEST_F(RebootFlagTest, MarkerCreatedWithoutProductKey)
{
    EXPECT_FALSE(CUtils::IsRebootRequired());
    CUtils::SetRebootFlag();
    EXPECT_TRUE(IsVolatile(L"SOFTWARE\\Ostrel\\Reboot"));
    EXPECT_TRUE(CUtils::IsRebootRequired());
    // Finding the marker writes one Information line, and no Error line may appear.
    EXPECT_EQ(1u, kqtest::CountTraceLines(L"Information : reboot key found (need to reboot before running install)"));
    EXPECT_EQ(0u, kqtest::CountTraceLines(L"Error"));
}

TEST_F(RebootFlagTest, MarkerCreatedBelowExistingProductKey)
{
    HKEY hKey = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ostrel", 0, nullptr, REG_OPTION_NON_VOLATILE,
                                             KEY_READ, nullptr, &hKey, nullptr));
    RegCloseKey(hKey);
    CUtils::SetRebootFlag();
    EXPECT_TRUE(IsVolatile(L"SOFTWARE\\Ostrel\\Reboot"));
    // The existing product key stays non-volatile; only the marker below it is volatile.
    EXPECT_FALSE(IsVolatile(L"SOFTWARE\\Ostrel"));
    EXPECT_TRUE(CUtils::IsRebootRequired());
    EXPECT_EQ(0u, kqtest::CountTraceLines(L"Error"));
}

TEST_F(RebootFlagTest, RefusedProductKeyIsLogged)
{
    CFakeSystemCalls fake;
    // Opening the product key is refused, and the read-only entry keeps the repair from changing
    // that.
    fake.DenyKey(L"SOFTWARE\\Ostrel");
    fake.m_readOnly.insert(L"machine\\software\\ostrel");
    HKEY hKey = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ostrel", 0, nullptr, REG_OPTION_NON_VOLATILE,
                                             KEY_READ, nullptr, &hKey, nullptr));
    RegCloseKey(hKey);
    // No descriptor can be read, so the repair changes nothing and the key stays refused.
    CUtils::SetRebootFlag();
    EXPECT_EQ(1u, kqtest::CountTraceLines(L"Error : ZIRA::CUtils::SetRebootFlag(1413) : failed to open Ostrel key (5)"));
    // The marker was never created, so no reboot is required.
    EXPECT_FALSE(CUtils::IsRebootRequired());
}

}  // namespace
