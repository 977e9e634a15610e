// One way to fail, for the installer library and the bootstrapper: a check that logs its Error
// line once, where the failure is detected, and returns the HRESULT; and a guard that turns an
// allocation failure inside an operation into E_OUTOFMEMORY (0x8007000E) instead of letting an
// exception leave it.
//
//   ZIRA_RETURN_IF(!file.Open(...), HresultFromSystemError(file.GetLastError(), E_FAIL),
//                  L"CClass::Method(123) : failed to open %s (%lu)", pszPath, file.GetLastError());
//   ZIRA_RETURN_IF_FAILED(spStream->Seek(...), L"CClass::Method(130) : seek failed (0x%08x)", hrFailed);
//   return GuardAllocation([&] { m_strPath = pszPath; return S_OK; });
//
// The format and its arguments are the log text exactly as the class writes it; the macros add
// nothing to it. In ZIRA_RETURN_IF_FAILED the failed result is named hrFailed, so the text can
// show it. Arguments are evaluated only when the check fails. The functions are safe on any
// thread (the trace output locks itself per line).
#pragma once
#include <windows.h>

#include <new>
#include <stdexcept>
#include <type_traits>

namespace ZIRA {

// Writes one Error line (formatted as TraceError would) and returns hr unchanged.
HRESULT TraceFailure(HRESULT hr, const wchar_t* pszFormat, ...);

// Runs the operation and returns what it returns. std::bad_alloc and the string classes'
// length errors become E_OUTOFMEMORY for an HRESULT operation and false for a bool one;
// no exception leaves the guard. Nothing is logged: writing a line may need the memory that
// just ran out, and the caller's result says what happened.
template <class TOperation>
auto GuardAllocation(TOperation&& operation) noexcept -> decltype(operation())
{
    using TResult = decltype(operation());
    static_assert(std::is_same_v<TResult, HRESULT> || std::is_same_v<TResult, bool>,
                  "an operation guarded for allocation failures returns an HRESULT or a bool");
    try {
        return operation();
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    if constexpr (std::is_same_v<TResult, bool>)
        return false;
    else
        return E_OUTOFMEMORY;
}

}  // namespace ZIRA

// Returns hr from the calling function, after logging the Error line, when the condition holds.
#define ZIRA_RETURN_IF(condition, hr, ...)                         \
    do {                                                           \
        if (condition)                                             \
            return ::ZIRA::TraceFailure((hr), __VA_ARGS__);        \
    } while (0)

// Evaluates the expression once; a failed HRESULT is logged with the given line (the result
// is hrFailed there) and returned from the calling function.
#define ZIRA_RETURN_IF_FAILED(expression, ...)                     \
    do {                                                           \
        const HRESULT hrFailed = (expression);                     \
        if (FAILED(hrFailed))                                      \
            return ::ZIRA::TraceFailure(hrFailed, __VA_ARGS__);    \
    } while (0)
