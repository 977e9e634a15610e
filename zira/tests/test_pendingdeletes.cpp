// The deletions at restart the installer takes back or prunes: only deletions, only at or below
// the folder given (on a folder boundary, case-blind), renames and other programs' entries kept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZIRA_PendingDeletes.h"
#include "ZiraFakeSystem.h"
#include "kqTestFiles.h"

namespace {

// Builds a list entry from a path; in the pairs below, an empty second entry marks a deletion and
// a non-empty one a rename target.
std::wstring Listed(const std::wstring& strPath)
{
    return L"\\??\\" + strPath;
}

TEST(PendingDeletes, CancelTakesBackDeletionsAtOrBelowTheFolder)
{
    const std::wstring strCache = L"C:\\Program Files\\OstrelInstaller\\{X}\\Vantry\\6.0.0.94";
    struct Case
    {
        const char* pszName;
        std::vector<std::wstring> before;
        std::vector<std::wstring> after;
        size_t nCancelled;
    };
    // Each case gives the list before and after as pairs. In the last case, (a, C:\b) is a rename
    // and stays, (Other\x, "") is outside the folder and stays, and (c, "") is removed, so the
    // count is 1.
    const Case cases[] = {
        {"nothing listed", {}, {}, 0},
        {"the folder and a file below it",
         {Listed(strCache + L"\\CacheStub.exe"), L"", Listed(strCache), L""}, {}, 2},
        {"another case of the same folder", {Listed(L"c:\\program files\\ostrelinstaller\\{x}\\VANTRY\\6.0.0.94\\a"), L""},
         {}, 1},
        {"a name that only starts like it",
         {Listed(strCache + L"1\\a"), L"", Listed(strCache + L".old"), L""},
         {Listed(strCache + L"1\\a"), L"", Listed(strCache + L".old"), L""}, 0},
        {"a parent is no part of the folder",
         {Listed(L"C:\\Program Files\\OstrelInstaller\\{X}"), L""},
         {Listed(L"C:\\Program Files\\OstrelInstaller\\{X}"), L""}, 0},
        {"a rename is kept, so is another program's deletion",
         {Listed(strCache + L"\\a"), Listed(L"C:\\b"), Listed(L"C:\\Other\\x"), L"", Listed(strCache + L"\\c"), L""},
         {Listed(strCache + L"\\a"), Listed(L"C:\\b"), Listed(L"C:\\Other\\x"), L""}, 1},
    };
    for (const Case& c : cases) {
        // A fresh fake per case, so every case starts from its own list.
        ziratest::CFakeSystemCalls fake;
        fake.m_pendingRenames = c.before;
        // Starting at 99 shows the count is written even when nothing is cancelled.
        size_t nCount = 99;
        EXPECT_EQ(S_OK, ZIRA::CPendingDeletes::CancelAtOrBelow(strCache, nCount)) << c.pszName;
        EXPECT_EQ(c.nCancelled, nCount) << c.pszName;
        EXPECT_EQ(c.after, fake.m_pendingRenames) << c.pszName;
    }
}

// Pruning drops only the deletions whose path is gone; what is still there stays listed.
TEST(PendingDeletes, PruneDropsOnlyWhatIsGone)
{
    kqtest::CTempDir dir;
    const std::wstring strThere = dir / L"OstrelRemoval-{1}\\copy.exe";
    // The folder and file must really exist so that strThere counts as still there.
    ASSERT_TRUE(CreateDirectoryW((dir / L"OstrelRemoval-{1}").c_str(), nullptr));
    ASSERT_TRUE(kqtest::WriteFileBytes(strThere, "x"));
    const std::wstring strGone = dir / L"OstrelRemoval-{2}\\copy.exe";
    const std::wstring strGoneFolder = dir / L"OstrelRemoval-{2}";
    const std::wstring strOther = dir / L"Other\\gone.txt";

    ziratest::CFakeSystemCalls fake;
    fake.m_pendingRenames = {Listed(strThere), L"", Listed(strGone), L"", Listed(strGoneFolder), L"",
                             Listed(strOther), L""};
    size_t nCount = 0;
    // Only entries under folders whose names begin with the prefix are pruned. The missing
    // copy.exe and its missing folder go, which makes 2. Other\gone.txt is missing too but stays,
    // because its folder name does not match.
    EXPECT_EQ(S_OK, ZIRA::CPendingDeletes::PruneGoneInFoldersNamed(dir.Path() + L"\\", L"OstrelRemoval-", nCount));
    EXPECT_EQ(2u, nCount);
    EXPECT_EQ((std::vector<std::wstring>{Listed(strThere), L"", Listed(strOther), L""}), fake.m_pendingRenames);

    // The second pass covers the whole directory. The missing Other\gone.txt is dropped, so the
    // reused count is overwritten with 1, and the existing copy.exe is kept.
    EXPECT_EQ(S_OK, ZIRA::CPendingDeletes::PruneGoneAtOrBelow(dir.Path(), nCount));
    EXPECT_EQ(1u, nCount);
    EXPECT_EQ((std::vector<std::wstring>{Listed(strThere), L""}), fake.m_pendingRenames);
}

}  // namespace
