/*
 * Reads the reference engine's switches out of a whole command line. SplitTokens breaks the line
 * into tokens, honouring quotes, and CEngineSwitches::Parse scans all tokens after the program,
 * setting the uninstall and reduced-UI flags and keeping the last INSTALLDIR value, which it
 * accepts only as a full local path.
 */
#include "RefEngineSwitches.h"

#include <vector>

#include "RefInstallPaths.h"
#include "ZIRA_Result.h"

namespace {

const wchar_t kInstallDirPrefix[] = L"INSTALLDIR=";

bool IsBlank(wchar_t ch)
{
    return ch == L' ' || ch == L'\t';
}

// Blank-separated tokens; double quotes group and are removed.
std::vector<std::wstring> SplitTokens(const wchar_t* pszLine)
{
    std::vector<std::wstring> tokens;
    std::wstring strToken;
    bool bInToken = false;
    bool bQuoted = false;
    for (const wchar_t* pch = pszLine; *pch; ++pch)
    {
        // A quote marks a token even when nothing follows, so "" on its own becomes an empty
        // token.
        if (*pch == L'"')
        {
            bQuoted = !bQuoted;
            bInToken = true;
        }
        else if (IsBlank(*pch) && !bQuoted)
        {
            // A token closes only at a blank outside quotes: INSTALLDIR="C:\My Apps\X" gives the
            // single token INSTALLDIR=C:\My Apps\X.
            if (bInToken)
                tokens.push_back(strToken);
            strToken.clear();
            bInToken = false;
        }
        else
        {
            strToken += *pch;
            bInToken = true;
        }
    }
    if (bInToken)
        tokens.push_back(strToken);
    return tokens;
}

bool StartsWithNoCase(const std::wstring& strText, const wchar_t* pszPrefix)
{
    const size_t cchPrefix = wcslen(pszPrefix);
    return strText.size() >= cchPrefix &&
           CompareStringOrdinal(strText.c_str(), static_cast<int>(cchPrefix), pszPrefix, static_cast<int>(cchPrefix),
                                TRUE) == CSTR_EQUAL;
}

bool EqualsNoCase(const std::wstring& strText, const wchar_t* pszName)
{
    return CompareStringOrdinal(strText.c_str(), static_cast<int>(strText.size()), pszName, -1, TRUE) == CSTR_EQUAL;
}

// /qb, /qr, /passive, with '/' or '-'.
bool IsReducedUISwitch(const std::wstring& strToken)
{
    // A bare "/" or "-" is too short to be a switch.
    if (strToken.size() < 2 || (strToken[0] != L'/' && strToken[0] != L'-'))
        return false;
    const std::wstring strName = strToken.substr(1);
    return EqualsNoCase(strName, L"qb") || EqualsNoCase(strName, L"qr") || EqualsNoCase(strName, L"passive");
}

}  // namespace

HRESULT CEngineSwitches::Parse(const wchar_t* pszCommandLine)
{
    // All three are reset first, so a second Parse never keeps a switch from the first.
    m_bUninstall = false;
    m_bReducedUI = false;
    m_strInstallDir.clear();
    if (!pszCommandLine)
        return S_OK;
    return ZIRA::GuardAllocation([&]() -> HRESULT {
        const std::vector<std::wstring> tokens = SplitTokens(pszCommandLine);
        std::wstring strInstallDir;
        bool bHasInstallDir = false;
        // The first token is the program.
        for (size_t nToken = 1; nToken < tokens.size(); ++nToken)
        {
            const std::wstring& strToken = tokens[nToken];
            if (EqualsNoCase(strToken, L"/uninstall") || EqualsNoCase(strToken, L"-uninstall"))
                m_bUninstall = true;
            else if (IsReducedUISwitch(strToken))
                m_bReducedUI = true;
            else if (StartsWithNoCase(strToken, kInstallDirPrefix))
            {
                // Each later INSTALLDIR overwrites this one, so the last given counts.
                strInstallDir = strToken.substr(wcslen(kInstallDirPrefix));
                bHasInstallDir = true;
            }
        }
        if (!bHasInstallDir)
            return S_OK;
        // The length floor keeps a drive root: "C:\" stays, while "C:\Apps\\" becomes "C:\Apps".
        while (strInstallDir.size() > 3 && strInstallDir.back() == L'\\')
            strInstallDir.pop_back();
        ZIRA_RETURN_IF(!IsFullLocalPath(strInstallDir), kRefInstall_BadPath,
                       L"CEngineSwitches::Parse(84) : INSTALLDIR is not a full local path: %ls", strInstallDir.c_str());
        // The member is set only after the path passed, so a refused INSTALLDIR leaves
        // HasInstallDir false.
        m_strInstallDir = strInstallDir;
        return S_OK;
    });
}
