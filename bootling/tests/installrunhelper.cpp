// Test program of the install run tests:
//   installrunhelper lock <folder> <name> <exit code>
//       takes the folder single-instance lock <name> in <folder> (a package's instance lock) and
//       ends with <exit code> (decimal) when it got it, with 99 when another process holds it
// Bad arguments: exit 2.
#include <windows.h>

#include <cwchar>

#include "kqSingleInstance.h"
#include "kqTrace.h"

namespace {

// The library's lines go nowhere: the exit code is the answer.
CDebugOutput g_output(L"installrunhelper");

}  // namespace

KQ_DEFINE_TRACE_FUNCTIONS(g_output)

int wmain(int argc, wchar_t** argv)
{
    if (argc == 5 && wcscmp(argv[1], L"lock") == 0) {
        CFolderSingleInstance lock;
        if (!lock.Lock(argv[2], argv[3]))
            return 99;
        return static_cast<int>(wcstoul(argv[4], nullptr, 10));
    }
    return 2;
}
