/* A stand-in DbgHelp.dll that only leaves a mark: when a process loads it, it writes
 * "dbghelp-loaded.txt" beside itself. Tests plant it where a DbgHelp must never be taken from
 * and look for the mark; it exports nothing, so a loader that wants DbgHelp's functions lets it
 * go again at once. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID pReserved)
{
    (void)pReserved;
    if (dwReason == DLL_PROCESS_ATTACH) {
        wchar_t szPath[MAX_PATH + 32];
        DWORD cch = GetModuleFileNameW(hInstance, szPath, MAX_PATH);
        if (cch > 0 && cch < MAX_PATH) {
            wchar_t* pSlash = szPath + cch;
            while (pSlash > szPath && *pSlash != L'\\')
                --pSlash;
            lstrcpyW(pSlash + 1, L"dbghelp-loaded.txt");
            HANDLE hFile = CreateFileW(szPath, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
            if (hFile != INVALID_HANDLE_VALUE)
                CloseHandle(hFile);
        }
    }
    return TRUE;
}
