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
// On disk: a journal given a file (Persist) writes each step there before it acts, so that a
// run that was ended part way (killed, the machine lost) leaves a trace of everything it may
// have made. The next install finds that file and undoes it first (RollbackInterrupted).
// Format: UTF-16 little-endian text with a byte-order mark, CR LF lines:
//     RefInstall.jnl 1
//     Root=C:\Program Files (x86)\Product       the install folder
//     Cache=C:\...\6.0.0.94                     the install cache
//     Folder=<full path>                        a folder about to be created
//     File=<full path>                          a file about to be written
//     Moved=<full path>|<backup full path>      a file about to be moved aside
//     Key=<view>|<subkey>                       a key below HKEY_LOCAL_MACHINE about to be created
//     Value=<view>|<subkey>|<name>|<had>|<type>|<old data in hex>   a value about to be set
// A step written but not carried out is harmless to undo: a missing folder, file, backup or key
// is skipped. The file lies outside the signed package and is hostile: RollbackInterrupted
// undoes only steps that name the same install folder and cache as the run that reads it,
// files and folders strictly below them, the two registry keys the install writes and their
// parents, and backups named as MoveAside names them; a file larger than kMaxJournalBytes, an
// unknown line or any step outside those bounds makes it refuse the whole file, undoing nothing
// (the install folder itself and the folders above it count as in bounds for Folder=: a folder
// is only ever removed when empty).
// Commit and Rollback delete the file.
//
// Threading: one thread at a time.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

#include "kqFile.h"
#include "kqRegistryKey.h"

// Deletes HKEY_LOCAL_MACHINE\strSubKey (in that view) when it holds neither values nor subkeys.
bool DeleteKeyIfEmpty(const std::wstring& strSubKey, REGSAM samView);

class CInstallJournal
{
public:
    static constexpr DWORD kMaxJournalBytes = 16 * 1024 * 1024;

    // What an interrupted install may have touched: the bounds of RollbackInterrupted.
    struct SBounds
    {
        std::wstring strRoot;        // the install folder
        std::wstring strCache;       // the install cache
        std::wstring strUninstallKey;
        REGSAM samUninstallView = 0;
        std::wstring strMapKey;
        REGSAM samMapView = 0;
    };

    CInstallJournal() = default;
    ~CInstallJournal();

    // Starts the file at strPath (replacing one that is there) with the header; from now on
    // every step is written there before it is carried out. The failure is logged.
    HRESULT Persist(const std::wstring& strPath, const SBounds& bounds);
    // When strPath holds the journal of an install that never ended, undoes its steps in
    // reverse order and deletes the file. S_OK also when there is none. A file that is no
    // journal or reaches outside the bounds is refused whole (logged); the caller's next journal
    // replaces it.
    static HRESULT RollbackInterrupted(const std::wstring& strPath, const SBounds& bounds);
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
    // A step found in a journal file is undone without replacing anything that is there now.
    static void Undo(const SStep& step, bool bFromFile);
    // Writes the step's line to the file, if there is one; the failure is logged.
    HRESULT WriteAhead(const SStep& step);
    void RemoveJournalFile();

    std::vector<SStep> m_vecSteps;
    std::wstring m_strFile;
    CFile m_file;
};
