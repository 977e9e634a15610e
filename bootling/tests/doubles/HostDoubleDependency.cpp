// The one dependency of the module double that needs one: found only where the loader searches.
#include <windows.h>

extern "C" __declspec(dllexport) int HostDoubleDependencyValue()
{
    return 42;
}
