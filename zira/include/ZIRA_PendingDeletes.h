// The deletions at the next restart that the installer itself asked for, taken back where they
// would destroy what a later run made, and pruned where nothing is left to delete.
//
// Windows keeps one list for every program (PendingFileRenameOperations): pairs of a source and
// a target, each path behind "\??\", an empty target for a deletion. A deletion listed by an
// uninstall stays listed until the machine restarts, however long that takes; a reinstall in the
// meantime lays out the same folders, and the restart would then delete the new install. Only
// deletions are touched here, never renames, and only those at or below the folder given.
//
// Through ZIRA::SystemCalls(), so tests replace the list. Contract: nothing is logged; the
// caller says what a failure means. Threading: one caller at a time per process (the list is
// read and written whole; another process writing it in between may lose an entry of its own).
#pragma once
#include <windows.h>

#include <string>

namespace ZIRA {

class CPendingDeletes
{
public:
    // Takes back the deletions of strFolder and of everything below it: S_OK (nCount says how
    // many), or the failure to read or write the list.
    static HRESULT CancelAtOrBelow(const std::wstring& strFolder, size_t& nCount);
    // Drops the deletions at or below strFolder whose path is gone already.
    static HRESULT PruneGoneAtOrBelow(const std::wstring& strFolder, size_t& nCount);
    // The same for the folders right in strParent whose names begin with strNamePrefix, and
    // everything below them.
    static HRESULT PruneGoneInFoldersNamed(const std::wstring& strParent, const std::wstring& strNamePrefix,
                                           size_t& nCount);
};

}  // namespace ZIRA
