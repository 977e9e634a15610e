#include "RefInstallJournal.h"

#include "RefInstallPaths.h"
#include "ZIRA_Result.h"
#include "kqSystemError.h"
#include "kqTrace.h"

namespace {

// No value the install sets is longer; an older one that is longer is not restored byte for
// byte but the run does not fail for it.
constexpr DWORD kMaxSavedValueBytes = 64 * 1024;

bool KeyIsEmpty(const std::wstring& strSubKey, REGSAM samView)
{
    CRegistryKey key;
    if (!key.Open(HKEY_LOCAL_MACHINE, strSubKey.c_str(), KEY_READ | samView))
        return false;
    DWORD cSubKeys = 0;
    DWORD cValues = 0;
    return RegQueryInfoKeyW(key.Handle(), nullptr, nullptr, nullptr, &cSubKeys, nullptr, nullptr, &cValues, nullptr,
                            nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
           cSubKeys == 0 && cValues == 0;
}

}  // namespace

bool DeleteKeyIfEmpty(const std::wstring& strSubKey, REGSAM samView)
{
    return KeyIsEmpty(strSubKey, samView) &&
           RegDeleteKeyExW(HKEY_LOCAL_MACHINE, strSubKey.c_str(), samView, 0) == ERROR_SUCCESS;
}

CInstallJournal::~CInstallJournal()
{
    Rollback();
}

HRESULT CInstallJournal::CreateFolders(const std::wstring& strFolder, std::vector<std::wstring>* pCreated)
{
    return ZIRA::GuardAllocation([&]() -> HRESULT {
        // Past the drive root "X:\"; the callers pass full local paths only.
        for (size_t posEnd = strFolder.find(L'\\', 3);; posEnd = strFolder.find(L'\\', posEnd + 1))
        {
            const std::wstring strLevel = strFolder.substr(0, posEnd);
            if (CreateDirectoryW(strLevel.c_str(), nullptr))
            {
                m_vecSteps.emplace_back(eStep_CreatedFolder, strLevel);
                if (pCreated)
                    pCreated->push_back(strLevel);
            }
            else
            {
                const DWORD dwError = GetLastError();
                const DWORD dwAttributes = GetFileAttributesW(strLevel.c_str());
                ZIRA_RETURN_IF(dwAttributes == INVALID_FILE_ATTRIBUTES || !(dwAttributes & FILE_ATTRIBUTE_DIRECTORY),
                               HresultFromSystemError(dwError == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : dwError, E_FAIL),
                               L"CInstallJournal::CreateFolders(49) : cannot create the folder %ls (%lu)",
                               strLevel.c_str(), dwError);
            }
            if (posEnd == std::wstring::npos)
                return S_OK;
        }
    });
}

HRESULT CInstallJournal::MoveAside(const std::wstring& strPath, bool& bMoved)
{
    bMoved = false;
    const DWORD dwAttributes = GetFileAttributesW(strPath.c_str());
    if (dwAttributes == INVALID_FILE_ATTRIBUTES)
        return S_OK;
    ZIRA_RETURN_IF(dwAttributes & FILE_ATTRIBUTE_DIRECTORY, HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS),
                   L"CInstallJournal::MoveAside(62) : a folder stands where a file goes: %ls", strPath.c_str());
    return ZIRA::GuardAllocation([&]() -> HRESULT {
        const DWORD dwTick = GetTickCount();
        for (DWORD dwTry = 0; dwTry < 100; ++dwTry)
        {
            wchar_t szSuffix[32];
            wsprintfW(szSuffix, L".~ri%08lx", dwTick + dwTry);
            const std::wstring strBackup = strPath + szSuffix;
            // Without MOVEFILE_REPLACE_EXISTING: a name that is taken is tried with another.
            if (MoveFileExW(strPath.c_str(), strBackup.c_str(), 0))
            {
                m_vecSteps.emplace_back(eStep_MovedAside, strPath, strBackup);
                bMoved = true;
                return S_OK;
            }
            const DWORD dwError = GetLastError();
            ZIRA_RETURN_IF(dwError != ERROR_ALREADY_EXISTS && dwError != ERROR_FILE_EXISTS,
                           HresultFromSystemError(dwError, E_FAIL),
                           L"CInstallJournal::MoveAside(79) : cannot move the existing file %ls aside (%lu)",
                           strPath.c_str(), dwError);
        }
        return ZIRA::TraceFailure(HRESULT_FROM_WIN32(ERROR_FILE_EXISTS),
                                  L"CInstallJournal::MoveAside(83) : no free backup name for %ls", strPath.c_str());
    });
}

HRESULT CInstallJournal::RecordWrittenFile(const std::wstring& strPath)
{
    return ZIRA::GuardAllocation([&]() -> HRESULT {
        m_vecSteps.emplace_back(eStep_WroteFile, strPath);
        return S_OK;
    });
}

HRESULT CInstallJournal::CreateKey(const std::wstring& strSubKey, REGSAM samView, CRegistryKey& key)
{
    return ZIRA::GuardAllocation([&]() -> HRESULT {
        for (size_t posEnd = strSubKey.find(L'\\');; posEnd = strSubKey.find(L'\\', posEnd + 1))
        {
            const std::wstring strLevel = strSubKey.substr(0, posEnd);
            HKEY hKey = nullptr;
            DWORD dwDisposition = 0;
            const LONG lResult = RegCreateKeyExW(HKEY_LOCAL_MACHINE, strLevel.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                                 KEY_READ | KEY_WRITE | samView, nullptr, &hKey, &dwDisposition);
            ZIRA_RETURN_IF(lResult != ERROR_SUCCESS, HresultFromSystemError(static_cast<DWORD>(lResult), E_FAIL),
                           L"CInstallJournal::CreateKey(105) : cannot create HKLM\\%ls (%ld)", strLevel.c_str(), lResult);
            key.Attach(hKey);
            if (dwDisposition == REG_CREATED_NEW_KEY)
                m_vecSteps.emplace_back(eStep_CreatedKey, strLevel, std::wstring(), samView);
            if (posEnd == std::wstring::npos)
                return S_OK;
        }
    });
}

HRESULT CInstallJournal::SetValue(CRegistryKey& key, const std::wstring& strSubKey, REGSAM samView,
                                  const wchar_t* pszName, DWORD dwType, const void* pData, DWORD cbData)
{
    return ZIRA::GuardAllocation([&]() -> HRESULT {
        SStep step(eStep_SetValue, strSubKey, pszName, samView);
        DWORD cbOld = 0;
        DWORD dwOldType = 0;
        LONG lResult = RegQueryValueExW(key.Handle(), pszName, nullptr, &dwOldType, nullptr, &cbOld);
        if (lResult == ERROR_SUCCESS && cbOld <= kMaxSavedValueBytes)
        {
            step.oldData.resize(cbOld);
            lResult = RegQueryValueExW(key.Handle(), pszName, nullptr, &dwOldType, cbOld ? step.oldData.data() : nullptr,
                                       &cbOld);
            step.bHadValue = lResult == ERROR_SUCCESS;
            step.oldData.resize(cbOld);
            step.dwType = dwOldType;
        }
        m_vecSteps.push_back(step);
        lResult = RegSetValueExW(key.Handle(), pszName, 0, dwType, static_cast<const BYTE*>(pData), cbData);
        ZIRA_RETURN_IF(lResult != ERROR_SUCCESS, HresultFromSystemError(static_cast<DWORD>(lResult), E_FAIL),
                       L"CInstallJournal::SetValue(135) : cannot set %ls in HKLM\\%ls (%ld)", pszName, strSubKey.c_str(),
                       lResult);
        return S_OK;
    });
}

HRESULT CInstallJournal::SetString(CRegistryKey& key, const std::wstring& strSubKey, REGSAM samView,
                                   const wchar_t* pszName, const std::wstring& strValue)
{
    return SetValue(key, strSubKey, samView, pszName, REG_SZ, strValue.c_str(),
                    static_cast<DWORD>((strValue.size() + 1) * sizeof(wchar_t)));
}

HRESULT CInstallJournal::SetDWord(CRegistryKey& key, const std::wstring& strSubKey, REGSAM samView,
                                  const wchar_t* pszName, DWORD dwValue)
{
    return SetValue(key, strSubKey, samView, pszName, REG_DWORD, &dwValue, sizeof(dwValue));
}

void CInstallJournal::Undo(const SStep& step)
{
    switch (step.eStep)
    {
    case eStep_WroteFile:
    {
        const HRESULT hr = DeletePlainFile(step.strPath);
        if (FAILED(hr))
            TraceWarning(L"CInstallJournal::Rollback(160) : cannot delete %ls (0x%08x)", step.strPath.c_str(), hr);
        break;
    }
    case eStep_MovedAside:
        if (!MoveFileExW(step.strOther.c_str(), step.strPath.c_str(), MOVEFILE_REPLACE_EXISTING))
            TraceWarning(L"CInstallJournal::Rollback(165) : cannot move %ls back to %ls (%lu)", step.strOther.c_str(),
                         step.strPath.c_str(), GetLastError());
        break;
    case eStep_CreatedFolder:
        // A folder someone else put something into meanwhile stays.
        if (!RemoveDirectoryW(step.strPath.c_str()) && GetLastError() != ERROR_DIR_NOT_EMPTY)
            TraceWarning(L"CInstallJournal::Rollback(171) : cannot remove the folder %ls (%lu)", step.strPath.c_str(),
                         GetLastError());
        break;
    case eStep_CreatedKey:
        DeleteKeyIfEmpty(step.strPath, step.samView);
        break;
    case eStep_SetValue:
    {
        CRegistryKey key;
        if (!key.Open(HKEY_LOCAL_MACHINE, step.strPath.c_str(), KEY_SET_VALUE | step.samView))
            break;
        LONG lResult = step.bHadValue
                           ? RegSetValueExW(key.Handle(), step.strOther.c_str(), 0, step.dwType,
                                            step.oldData.empty() ? nullptr : step.oldData.data(),
                                            static_cast<DWORD>(step.oldData.size()))
                           : RegDeleteValueW(key.Handle(), step.strOther.c_str());
        if (lResult != ERROR_SUCCESS && lResult != ERROR_FILE_NOT_FOUND)
            TraceWarning(L"CInstallJournal::Rollback(189) : cannot restore %ls in HKLM\\%ls (%ld)", step.strOther.c_str(),
                         step.strPath.c_str(), lResult);
        break;
    }
    }
}

void CInstallJournal::Rollback()
{
    for (auto it = m_vecSteps.rbegin(); it != m_vecSteps.rend(); ++it)
        Undo(*it);
    m_vecSteps.clear();
}

void CInstallJournal::Commit()
{
    for (const SStep& step : m_vecSteps)
    {
        if (step.eStep != eStep_MovedAside)
            continue;
        const HRESULT hr = DeletePlainFile(step.strOther);
        if (FAILED(hr))
            TraceWarning(L"CInstallJournal::Commit(210) : cannot delete the backup %ls (0x%08x)", step.strOther.c_str(), hr);
    }
    m_vecSteps.clear();
}
