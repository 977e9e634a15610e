// What one install run changed on the machine, step by step, so that a failure part way can
// put everything back: the folders it created, the files it wrote, the files it moved aside
// before overwriting them, the registry keys it created and the registry values it set (with
// the values they had before).
//
// Contract: Rollback undoes the steps in reverse order and keeps going past a step that cannot
// be undone (logged as a warning); Commit keeps the changes and deletes the backups. A journal
// destroyed without Commit rolls back. Overwritten files are moved aside next to themselves
// ("<name>.~ri<n>"), on the same volume, so that moving them back cannot fail for space; a file
// that cannot be moved (in use: ERROR_SHARING_VIOLATION) fails the step before anything of it
// was replaced. Folders and keys are removed on rollback only when empty, so nothing someone
// else put there meanwhile is lost.
//
// Threading: one thread at a time.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

#include "kqRegistryKey.h"

// Deletes HKEY_LOCAL_MACHINE\strSubKey (in that view) when it holds neither values nor subkeys.
bool DeleteKeyIfEmpty(const std::wstring& strSubKey, REGSAM samView);

class CInstallJournal
{
public:
    CInstallJournal() = default;
    ~CInstallJournal();
    CInstallJournal(const CInstallJournal&) = delete;
    CInstallJournal& operator=(const CInstallJournal&) = delete;

    // Creates every missing folder of the full path, from the top; each folder created is
    // recorded and, when pCreated is given, appended to it. The failure is logged.
    HRESULT CreateFolders(const std::wstring& strFolder, std::vector<std::wstring>* pCreated);
    // When a file exists at strPath, moves it aside (recorded: Rollback moves it back, Commit
    // deletes it) and sets bMoved. A folder there fails with ERROR_ALREADY_EXISTS. The failure
    // is logged.
    HRESULT MoveAside(const std::wstring& strPath, bool& bMoved);
    // A file this run writes (or is about to write): Rollback deletes it.
    HRESULT RecordWrittenFile(const std::wstring& strPath);

    // Opens HKEY_LOCAL_MACHINE\strSubKey in the given view (KEY_WOW64_32KEY or KEY_WOW64_64KEY)
    // for reading and writing, creating each missing level (recorded). The failure is logged.
    HRESULT CreateKey(const std::wstring& strSubKey, REGSAM samView, CRegistryKey& key);
    // Sets a value of a key opened by CreateKey, recording the value it replaces. Logged.
    HRESULT SetString(CRegistryKey& key, const std::wstring& strSubKey, REGSAM samView, const wchar_t* pszName,
                      const std::wstring& strValue);
    HRESULT SetDWord(CRegistryKey& key, const std::wstring& strSubKey, REGSAM samView, const wchar_t* pszName,
                     DWORD dwValue);

    void Rollback();
    void Commit();

private:
    enum EStep
    {
        eStep_CreatedFolder,
        eStep_WroteFile,
        eStep_MovedAside,
        eStep_CreatedKey,
        eStep_SetValue,
    };
    struct SStep
    {
        SStep(EStep eStepIn, const std::wstring& strPathIn, const std::wstring& strOtherIn = std::wstring(),
              REGSAM samViewIn = 0)
            : eStep(eStepIn), strPath(strPathIn), strOther(strOtherIn), samView(samViewIn)
        {
        }

        EStep eStep;
        std::wstring strPath;       // folder, file, original file, or registry key
        std::wstring strOther;      // the backup of a moved file; the value name
        REGSAM samView = 0;
        bool bHadValue = false;     // the value existed before
        DWORD dwType = 0;
        std::vector<BYTE> oldData;
    };

    HRESULT SetValue(CRegistryKey& key, const std::wstring& strSubKey, REGSAM samView, const wchar_t* pszName,
                     DWORD dwType, const void* pData, DWORD cbData);
    void Undo(const SStep& step);

    std::vector<SStep> m_vecSteps;
};
