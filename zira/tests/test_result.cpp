// The failure helper: a failed check writes its Error line once, exactly as given, and returns
// the result; a check that holds writes nothing and does not even evaluate the line's
// arguments; the allocation guard turns allocation failures into E_OUTOFMEMORY or false.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "ZIRA_Result.h"
#include "kqTestTrace.h"

namespace {

int g_cEvaluated = 0;

const wchar_t* Counted(const wchar_t* pszText)
{
    ++g_cEvaluated;
    return pszText;
}

HRESULT CheckCondition(bool bFail, HRESULT hr)
{
    ZIRA_RETURN_IF(bFail, hr, L"CSample::Check(12) : failed to open %s (%lu)", Counted(L"C:\\a b.txt"), 5ul);
    return S_FALSE;
}

int g_cExpressionRuns = 0;

HRESULT Result(HRESULT hr)
{
    ++g_cExpressionRuns;
    return hr;
}

HRESULT CheckResult(HRESULT hr)
{
    ZIRA_RETURN_IF_FAILED(Result(hr), L"CSample::Run(40) : step %s failed (0x%08x)", Counted(L"two"), hrFailed);
    return S_OK;
}

class ResultTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        kqtest::ClearTrace();
        g_cEvaluated = 0;
        g_cExpressionRuns = 0;
    }
};

}  // namespace

TEST_F(ResultTest, ReturnIfLogsOnceExactlyAndReturnsTheResult)
{
    const struct
    {
        bool bFail;
        HRESULT hr;
        HRESULT hrExpected;
    } cases[] = {
        {true, E_ACCESSDENIED, E_ACCESSDENIED},
        {true, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
        // A failed check may return a success code: it is returned as given.
        {true, S_FALSE + 1, S_FALSE + 1},
        {false, E_ACCESSDENIED, S_FALSE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hr);
        SetUp();
        EXPECT_EQ(c.hrExpected, CheckCondition(c.bFail, c.hr));
        const std::vector<std::wstring> lines = kqtest::TraceLines();
        if (c.bFail) {
            ASSERT_EQ(1u, lines.size());
            EXPECT_EQ(L"Error : CSample::Check(12) : failed to open C:\\a b.txt (5)", lines[0]);
            EXPECT_EQ(1, g_cEvaluated);
        } else {
            EXPECT_TRUE(lines.empty());
            EXPECT_EQ(0, g_cEvaluated);
        }
    }
}

TEST_F(ResultTest, ReturnIfFailedShowsTheFailedResultAndRunsTheExpressionOnce)
{
    const struct
    {
        HRESULT hr;
        HRESULT hrExpected;
        const wchar_t* pszLine;
    } cases[] = {
        {E_OUTOFMEMORY, E_OUTOFMEMORY, L"Error : CSample::Run(40) : step two failed (0x8007000e)"},
        {E_FAIL, E_FAIL, L"Error : CSample::Run(40) : step two failed (0x80004005)"},
        {S_OK, S_OK, nullptr},
        // S_FALSE is a success: the check passes it by.
        {S_FALSE, S_OK, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hr);
        SetUp();
        EXPECT_EQ(c.hrExpected, CheckResult(c.hr));
        EXPECT_EQ(1, g_cExpressionRuns);
        const std::vector<std::wstring> lines = kqtest::TraceLines();
        if (c.pszLine) {
            ASSERT_EQ(1u, lines.size());
            EXPECT_EQ(c.pszLine, lines[0]);
            EXPECT_EQ(1, g_cEvaluated);
        } else {
            EXPECT_TRUE(lines.empty());
            EXPECT_EQ(0, g_cEvaluated);
        }
    }
}

TEST_F(ResultTest, TraceFailureWritesTheLineAndReturnsTheResult)
{
    EXPECT_EQ(E_HANDLE, ZIRA::TraceFailure(E_HANDLE, L"CSample::Close(7) : %d handles left", 3));
    const std::vector<std::wstring> lines = kqtest::TraceLines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(L"Error : CSample::Close(7) : 3 handles left", lines[0]);
}

TEST_F(ResultTest, GuardAllocationTurnsAllocationFailuresIntoResults)
{
    // A string asked to grow beyond its largest size throws a real length error.
    const auto tooLong = [] {
        std::wstring strText;
        strText.reserve(strText.max_size() + 1);
    };
    EXPECT_EQ(E_OUTOFMEMORY, ZIRA::GuardAllocation([]() -> HRESULT { throw std::bad_alloc(); }));
    EXPECT_EQ(E_OUTOFMEMORY, ZIRA::GuardAllocation([&]() -> HRESULT {
                  tooLong();
                  return S_OK;
              }));
    EXPECT_FALSE(ZIRA::GuardAllocation([]() -> bool { throw std::bad_alloc(); }));
    EXPECT_FALSE(ZIRA::GuardAllocation([&]() -> bool {
        tooLong();
        return true;
    }));
    // What the operation returns passes through unchanged, and nothing is logged either way.
    EXPECT_EQ(S_FALSE, ZIRA::GuardAllocation([] { return S_FALSE; }));
    EXPECT_EQ(E_ACCESSDENIED, ZIRA::GuardAllocation([] { return E_ACCESSDENIED; }));
    EXPECT_TRUE(ZIRA::GuardAllocation([] { return true; }));
    EXPECT_FALSE(ZIRA::GuardAllocation([] { return false; }));
    EXPECT_TRUE(kqtest::TraceLines().empty());
}
