/*
 * Expands path tokens against the silo of an isolation object: the silo's registry root selects
 * the path expansion map, and an adapter hands the isolation's local and common silo data folders
 * to the expander. The one-argument form uses the single process-wide instance. Null input, an
 * empty or unavailable root and any exception give false.
 */
#include "kqPathExpansion.h"

#include "kqIsolation.h"
#include "kqPathTokens.h"

namespace {

// The silo folders of one isolation, for the expansion.
class CIsolationFolders : public ISiloFolders
{
public:
    explicit CIsolationFolders(CIsolation& isolation) : m_Isolation(isolation) {}
    bool GetLocalSiloDataPath(std::wstring& strPath) override { return m_Isolation.GetLocalSiloDataPath(strPath); }
    bool GetCommonSiloDataPath(std::wstring& strPath) override { return m_Isolation.GetCommonSiloDataPath(strPath); }

private:
    CIsolation& m_Isolation;
};

}  // namespace

bool ExpandPath(const wchar_t* pszInput, std::wstring& strOutput)
{
    return ExpandPath(CIsolation::Instance(), pszInput, strOutput);
}

bool ExpandPath(CIsolation& isolation, const wchar_t* pszInput, std::wstring& strOutput)
{
    if (!pszInput)
        return false;
    try {
        std::wstring strRoot;
        if (!isolation.GetSiloRegistryRoot(strRoot) || strRoot.empty())
            return false;
        CIsolationFolders folders(isolation);
        return ExpandPathTokens(strRoot, &folders, pszInput, strOutput);
    } catch (...) {
        return false;
    }
}
