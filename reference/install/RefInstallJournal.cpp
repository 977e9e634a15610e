/*
 * Records each change an install run makes (folders, written files, files moved aside, registry
 * keys and values under HKEY_LOCAL_MACHINE) so that the run can be undone newest first or kept.
 * The change methods log a step line through WriteAhead to the file begun by Persist, when there
 * is one, before they act, and keep the step in m_vecSteps. Rollback and the destructor undo that
 * vector in reverse, while Commit deletes only the backups; both clear the steps and delete the
 * file. RollbackInterrupted parses and bounds-checks every line of a file left by an ended run
 * before undoing any of them, then undoes them in reverse through Undo's file mode, which replaces
 * nothing.
 */
#include "RefInstallJournal.h"

#include "RefInstallPaths.h"
#include "ZIRA_Result.h"
#include "kqSystemError.h"
#include "kqTrace.h"

namespace {

// No value the install sets is longer; an older one that is longer is not restored byte for
// byte but the run does not fail for it.
constexpr DWORD kMaxSavedValueBytes = 64 * 1024;

// True only when the key opens and RegQueryInfoKeyW reports zero subkeys and zero values. A key
// that cannot be opened, including one that is missing, counts as not empty, so DeleteKeyIfEmpty
// leaves it alone.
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

// The first line of every journal after the byte-order mark. RollbackInterrupted compares it
// case-sensitively, so any other header refuses the file.
const wchar_t kJournalHeader[] = L"RefInstall.jnl 1";
constexpr wchar_t kByteOrderMark = 0xFEFF;
// Returned for every file that fails the format or bounds checks, so callers see one code for a
// refused journal.
constexpr HRESULT kInvalidJournal = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
// MoveAside appends this infix and eight hex digits to a file's name. RollbackInterrupted accepts
// a Moved= backup only in exactly that shape.
const wchar_t kBackupInfix[] = L".~ri";

bool SameNoCase(const std::wstring& strLeft, const std::wstring& strRight)
{
    // An ordinal comparison that ignores case, matching how Windows compares path and registry key
    // names, with no locale rules involved.
    return CompareStringOrdinal(strLeft.c_str(), static_cast<int>(strLeft.size()), strRight.c_str(),
                                static_cast<int>(strRight.size()), TRUE) == CSTR_EQUAL;
}

bool ExistsAt(const std::wstring& strPath)
{
    // Any attribute result counts, so this is true for a file or a folder alike.
    return GetFileAttributesW(strPath.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool KeyExists(const std::wstring& strSubKey, REGSAM samView)
{
    CRegistryKey key;
    return key.Open(HKEY_LOCAL_MACHINE, strSubKey.c_str(), KEY_READ | samView);
}

// Two lowercase digits per byte, high nibble first. For example {0x0A, 0xFF} becomes "0aff", and
// empty data gives an empty string.
std::wstring ToHex(const std::vector<BYTE>& data)
{
    static const wchar_t kDigits[] = L"0123456789abcdef";
    std::wstring strHex;
    for (BYTE b : data)
    {
        strHex += kDigits[b >> 4];
        strHex += kDigits[b & 0xF];
    }
    return strHex;
}

// Accepts either case, although ToHex writes only lowercase. Returns -1 for any other character,
// which FromHex treats as a refusal.
int HexDigit(wchar_t ch)
{
    if (ch >= L'0' && ch <= L'9')
        return ch - L'0';
    if (ch >= L'a' && ch <= L'f')
        return ch - L'a' + 10;
    if (ch >= L'A' && ch <= L'F')
        return ch - L'A' + 10;
    return -1;
}

bool FromHex(const std::wstring& strHex, std::vector<BYTE>& data)
{
    // Odd lengths are refused, as is anything decoding to more than kMaxSavedValueBytes, which is
    // 131072 hex characters. SetValue never journals more than that.
    if (strHex.size() % 2 != 0 || strHex.size() / 2 > kMaxSavedValueBytes)
        return false;
    data.clear();
    for (size_t i = 0; i < strHex.size(); i += 2)
    {
        const int nHigh = HexDigit(strHex[i]);
        const int nLow = HexDigit(strHex[i + 1]);
        if (nHigh < 0 || nLow < 0)
            return false;
        // For example, "0aFF" yields {0x0A, 0xFF}.
        data.push_back(static_cast<BYTE>(nHigh * 16 + nLow));
    }
    return true;
}

bool ParseDecimal(const std::wstring& strText, DWORD& dwValue)
{
    // Ten digits is the most a DWORD needs. Accumulating in 64 bits cannot overflow here, so
    // "4294967295" passes and "4294967296" is caught by the range check below.
    if (strText.empty() || strText.size() > 10)
        return false;
    ULONGLONG ullValue = 0;
    for (wchar_t ch : strText)
    {
        if (ch < L'0' || ch > L'9')
            return false;
        ullValue = ullValue * 10 + static_cast<ULONGLONG>(ch - L'0');
    }
    if (ullValue > 0xFFFFFFFFull)
        return false;
    dwValue = static_cast<DWORD>(ullValue);
    return true;
}

// Splits on every '|', keeping empty fields, so "a||b" gives {"a", "", "b"} and an empty string
// gives one empty field. Callers check the field count exactly.
std::vector<std::wstring> SplitFields(const std::wstring& strText)
{
    std::vector<std::wstring> fields;
    size_t posStart = 0;
    for (;;)
    {
        const size_t posBar = strText.find(L'|', posStart);
        fields.push_back(strText.substr(posStart, posBar == std::wstring::npos ? std::wstring::npos : posBar - posStart));
        if (posBar == std::wstring::npos)
            return fields;
        posStart = posBar + 1;
    }
}

// A file or folder the install may make: below its install folder (not through a link) or
// below its cache.
bool PathInBounds(const std::wstring& strPath, const CInstallJournal::SBounds& bounds)
{
    // Root is tried first. Cache is only consulted when the path is not below root.
    std::wstring strRelative;
    if (!IsFullLocalPath(strPath))
        return false;
    if (RelativeBelow(bounds.strRoot, strPath, strRelative))
        return !PathCrossesLink(bounds.strRoot, strRelative);
    return RelativeBelow(bounds.strCache, strPath, strRelative) && !PathCrossesLink(bounds.strCache, strRelative);
}

// One of the two keys, or a key above one of them, in that key's view.
bool KeyInBounds(const std::wstring& strSubKey, REGSAM samView, const CInstallJournal::SBounds& bounds, bool bExact)
{
    // Only the uninstall key and the map key from the bounds are allowed, and each only in its own
    // registry view. A bound left empty matches nothing.
    const std::pair<const std::wstring*, REGSAM> keys[] = {{&bounds.strUninstallKey, bounds.samUninstallView},
                                                           {&bounds.strMapKey, bounds.samMapView}};
    for (const auto& key : keys)
    {
        if (samView != key.second || key.first->empty())
            continue;
        if (SameNoCase(strSubKey, *key.first))
            return true;
        // With bExact false, a proper parent also matches. For example, "SOFTWARE\A" (10
        // characters) against "SOFTWARE\A\B" has '\' at index 10 and an equal prefix, so it
        // passes, while "SOFTWARE\AB" fails the '\' test.
        if (!bExact && !strSubKey.empty() && strSubKey.size() < key.first->size() &&
            (*key.first)[strSubKey.size()] == L'\\' && SameNoCase(strSubKey, key.first->substr(0, strSubKey.size())))
            return true;
    }
    return false;
}

}  // namespace

// RegDeleteKeyExW runs only after the emptiness check. That check also requires no values, which
// RegDeleteKeyExW alone would not.
bool DeleteKeyIfEmpty(const std::wstring& strSubKey, REGSAM samView)
{
    return KeyIsEmpty(strSubKey, samView) &&
           RegDeleteKeyExW(HKEY_LOCAL_MACHINE, strSubKey.c_str(), samView, 0) == ERROR_SUCCESS;
}

// A journal that was neither committed nor rolled back undoes its steps here. After Commit or
// Rollback the steps and file name are already cleared, so nothing more happens.
CInstallJournal::~CInstallJournal()
{
    Rollback();
}

HRESULT CInstallJournal::Persist(const std::wstring& strPath, const SBounds& bounds)
{
    return ZIRA::GuardAllocation([&]() -> HRESULT {
        // Any earlier file is closed and forgotten first, so WriteAhead never writes to a stale
        // file while the new one is being created.
        m_file.Close();
        m_strFile.clear();
        // CREATE_ALWAYS truncates a journal left at strPath, so a refused journal from an earlier
        // run is overwritten here. FILE_SHARE_READ lets readers look at it while the run
        // continues.
        ZIRA_RETURN_IF(!m_file.Open(strPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL),
                       HresultFromSystemError(m_file.GetLastError(), E_FAIL),
                       L"CInstallJournal::Persist(%d) : cannot create the journal %ls (%lu)", __LINE__, strPath.c_str(),
                       m_file.GetLastError());
        // Set only once the file is open, so RemoveJournalFile below can delete a file that
        // exists.
        m_strFile = strPath;
        // The byte-order mark followed by three CR LF lines: the header, Root= and Cache=.
        // RollbackInterrupted expects exactly this prefix before any step line.
        const std::wstring strText = std::wstring(1, kByteOrderMark) + kJournalHeader + L"\r\nRoot=" + bounds.strRoot +
                                     L"\r\nCache=" + bounds.strCache + L"\r\n";
        if (!m_file.Write(strText.data(), static_cast<DWORD>(strText.size() * sizeof(wchar_t))))
        {
            const DWORD dwError = m_file.GetLastError();
            // Deletes the partial file and clears m_strFile, so later WriteAhead calls do nothing
            // and the run goes on journaled in memory only.
            RemoveJournalFile();
            return ZIRA::TraceFailure(HresultFromSystemError(dwError, E_FAIL),
                                      L"CInstallJournal::Persist(%d) : cannot write the journal %ls (%lu)", __LINE__,
                                      strPath.c_str(), dwError);
        }
        return S_OK;
    });
}

HRESULT CInstallJournal::WriteAhead(const SStep& step)
{
    // Without a file from Persist the steps live only in m_vecSteps, and each change goes ahead
    // unlogged.
    if (m_strFile.empty())
        return S_OK;
    return ZIRA::GuardAllocation([&]() -> HRESULT {
        // Sixteen characters hold the ten digits of the largest DWORD plus the terminator.
        wchar_t szNumber[16];
        std::wstring strLine;
        switch (step.eStep)
        {
        case eStep_CreatedFolder:
            strLine = L"Folder=" + step.strPath;
            break;
        case eStep_WroteFile:
            strLine = L"File=" + step.strPath;
            break;
        case eStep_MovedAside:
            strLine = L"Moved=" + step.strPath + L"|" + step.strOther;
            break;
        case eStep_CreatedKey:
            // The view is written as a decimal number. KEY_WOW64_64KEY, for example, is written as
            // 256.
            wsprintfW(szNumber, L"%lu", static_cast<DWORD>(step.samView));
            strLine = std::wstring(L"Key=") + szNumber + L"|" + step.strPath;
            break;
        case eStep_SetValue:
            wsprintfW(szNumber, L"%lu", static_cast<DWORD>(step.samView));
            strLine = std::wstring(L"Value=") + szNumber + L"|" + step.strPath + L"|" + step.strOther + L"|" +
                      (step.bHadValue ? L"1" : L"0") + L"|";
            // A REG_DWORD of 1 in the 64-bit view under SOFTWARE\A named N that existed before
            // gives "Value=256|SOFTWARE\A|N|1|4|01000000", with the old bytes in little-endian
            // order.
            wsprintfW(szNumber, L"%lu", step.dwType);
            strLine += std::wstring(szNumber) + L"|" + ToHex(step.oldData);
            break;
        }
        strLine += L"\r\n";
        // The write goes straight to the open handle. It must succeed before the caller acts,
        // because the step must be on disk before the change it names.
        ZIRA_RETURN_IF(!m_file.Write(strLine.data(), static_cast<DWORD>(strLine.size() * sizeof(wchar_t))),
                       HresultFromSystemError(m_file.GetLastError(), E_FAIL),
                       L"CInstallJournal::WriteAhead(%d) : cannot write the journal %ls (%lu)", __LINE__,
                       m_strFile.c_str(), m_file.GetLastError());
        return S_OK;
    });
}

void CInstallJournal::RemoveJournalFile()
{
    // The handle is closed before DeleteFileW, because the file was opened without
    // FILE_SHARE_DELETE and the delete would otherwise fail.
    m_file.Close();
    // A file that is already gone is not worth a warning. Other delete failures are only logged,
    // and the name is cleared either way.
    if (!m_strFile.empty() && !DeleteFileW(m_strFile.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
        TraceWarning(L"CInstallJournal::RemoveJournalFile(%d) : cannot delete the journal %ls (%lu)", __LINE__,
                     m_strFile.c_str(), GetLastError());
    m_strFile.clear();
}

HRESULT CInstallJournal::RollbackInterrupted(const std::wstring& strPath, const SBounds& bounds)
{
    return ZIRA::GuardAllocation([&]() -> HRESULT {
        CFile file;
        // Reads the file with its own handle, since this static method has no journal object.
        if (!file.Open(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0))
        {
            const DWORD dwError = file.GetLastError();
            // A missing file or folder means there was no interrupted run, which counts as
            // success.
            if (dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND)
                return S_OK;
            return ZIRA::TraceFailure(HresultFromSystemError(dwError, E_FAIL),
                                      L"CInstallJournal::RollbackInterrupted(%d) : cannot open %ls (%lu)", __LINE__,
                                      strPath.c_str(), dwError);
        }
        ULONGLONG ullSize = 0;
        ZIRA_RETURN_IF(!file.GetSize(&ullSize), HresultFromSystemError(file.GetLastError(), E_FAIL),
                       L"CInstallJournal::RollbackInterrupted(%d) : cannot size %ls (%lu)", __LINE__, strPath.c_str(),
                       file.GetLastError());
        // The size must be even and at least two bytes, because the text is UTF-16 with a mark.
        // The 16 MiB ceiling also keeps the DWORD casts below exact.
        ZIRA_RETURN_IF(ullSize > kMaxJournalBytes || ullSize % 2 != 0 || ullSize < 2, kInvalidJournal,
                       L"CInstallJournal::RollbackInterrupted(%d) : %ls is no journal (%llu bytes)", __LINE__,
                       strPath.c_str(), ullSize);
        std::wstring strText(static_cast<size_t>(ullSize / 2), L'\0');
        ZIRA_RETURN_IF(!file.Read(&strText[0], static_cast<DWORD>(ullSize)),
                       HresultFromSystemError(file.GetLastError(), E_FAIL),
                       L"CInstallJournal::RollbackInterrupted(%d) : cannot read %ls (%lu)", __LINE__, strPath.c_str(),
                       file.GetLastError());
        file.Close();

        // The lines; a last one without its line end was cut short by the end of the run.
        std::vector<std::wstring> lines;
        // Starts at index 1 to skip the byte-order mark. For example, a file holding the mark plus
        // "A\r\nB" yields the line "A" only, since the cut-off "B" has no CR LF.
        for (size_t posStart = 1; posStart < strText.size();)
        {
            const size_t posEnd = strText.find(L"\r\n", posStart);
            if (posEnd == std::wstring::npos)
                break;
            lines.push_back(strText.substr(posStart, posEnd - posStart));
            posStart = posEnd + 2;
        }
        // Root and Cache must match this run's bounds, ignoring case. A journal from an install
        // into another folder is left untouched and is then replaced by the caller's Persist.
        ZIRA_RETURN_IF(strText[0] != kByteOrderMark || lines.size() < 3 || lines[0] != kJournalHeader ||
                           !SameNoCase(lines[1], L"Root=" + bounds.strRoot) ||
                           !SameNoCase(lines[2], L"Cache=" + bounds.strCache),
                       kInvalidJournal,
                       L"CInstallJournal::RollbackInterrupted(%d) : %ls is no journal of an install into %ls from %ls; "
                       L"left as it is",
                       __LINE__, strPath.c_str(), bounds.strRoot.c_str(), bounds.strCache.c_str());

        std::vector<SStep> steps;
        for (size_t i = 3; i < lines.size(); ++i)
        {
            const std::wstring& strLine = lines[i];
            const size_t posEqual = strLine.find(L'=');
            // A line without '=' becomes a kind equal to the whole line with an empty value. It
            // matches no known kind and is refused.
            const std::wstring strKind = strLine.substr(0, posEqual);
            const std::wstring strValue = posEqual == std::wstring::npos ? std::wstring() : strLine.substr(posEqual + 1);
            const std::vector<std::wstring> fields = SplitFields(strValue);
            bool bValid = false;
            DWORD dwView = 0;
            if (strKind == L"Folder" || strKind == L"File")
            {
                // The install folder and the folders above it are made when missing too; a folder
                // goes only when it is empty.
                std::wstring strBelow;
                // Besides paths in bounds, Folder= also accepts the root itself and any folder
                // above it, where RelativeBelow is called with the candidate as base. Undo only
                // removes folders that are empty.
                bValid = fields.size() == 1 &&
                         (PathInBounds(strValue, bounds) ||
                          (strKind == L"Folder" && IsFullLocalPath(strValue) &&
                           (SameNoCase(strValue, bounds.strRoot) || RelativeBelow(strValue, bounds.strRoot, strBelow))));
                // Added before the check, but an invalid line returns below before anything is
                // undone, so such an entry never takes effect.
                steps.emplace_back(strKind == L"Folder" ? eStep_CreatedFolder : eStep_WroteFile, strValue);
            }
            else if (strKind == L"Moved")
            {
                // The backup must be the original path followed by a 12-character suffix: ".~ri"
                // plus eight lowercase hex digits, as in "C:\P\a.dll.~ri0001c3f0".
                const std::wstring strSuffix =
                    fields.size() == 2 && fields[1].size() > fields[0].size() ? fields[1].substr(fields[0].size()) : L"";
                bValid = fields.size() == 2 && PathInBounds(fields[0], bounds) &&
                         SameNoCase(fields[1].substr(0, fields[0].size()), fields[0]) && strSuffix.size() == 12 &&
                         strSuffix.compare(0, 4, kBackupInfix) == 0 &&
                         strSuffix.find_first_not_of(L"0123456789abcdef", 4) == std::wstring::npos;
                if (bValid)
                    steps.emplace_back(eStep_MovedAside, fields[0], fields[1]);
            }
            else if (strKind == L"Key")
            {
                // Key= accepts the two keys and any parent of them (bExact false), because
                // CreateKey journals every missing level from the top.
                bValid = fields.size() == 2 && ParseDecimal(fields[0], dwView) &&
                         KeyInBounds(fields[1], dwView, bounds, false);
                if (bValid)
                    steps.emplace_back(eStep_CreatedKey, fields[1], std::wstring(), dwView);
            }
            else if (strKind == L"Value")
            {
                DWORD dwType = 0;
                SStep step(eStep_SetValue, fields.size() == 6 ? fields[1] : std::wstring(),
                           fields.size() == 6 ? fields[2] : std::wstring());
                // Value= needs exactly six fields, and its key must equal one of the two bound
                // keys exactly. The value name must not be empty, the had flag must be exactly "0"
                // or "1", and the old data must be valid hex.
                bValid = fields.size() == 6 && ParseDecimal(fields[0], dwView) &&
                         KeyInBounds(fields[1], dwView, bounds, true) && !fields[2].empty() &&
                         (fields[3] == L"0" || fields[3] == L"1") && ParseDecimal(fields[4], dwType) &&
                         FromHex(fields[5], step.oldData);
                step.samView = dwView;
                step.bHadValue = fields.size() == 6 && fields[3] == L"1";
                step.dwType = dwType;
                if (bValid)
                    steps.push_back(step);
            }
            ZIRA_RETURN_IF(!bValid, kInvalidJournal,
                           L"CInstallJournal::RollbackInterrupted(%d) : line %u of %ls is refused; nothing is undone",
                           __LINE__, static_cast<unsigned>(i + 1), strPath.c_str());
        }

        TraceWarning(L"CInstallJournal::RollbackInterrupted(%d) : an install into %ls was interrupted; undoing its %u "
                     L"steps",
                     __LINE__, bounds.strRoot.c_str(), static_cast<unsigned>(steps.size()));
        // Newest first, so a file is removed before its folder and a subkey before its parent.
        // Undo failures are only logged, and the file is deleted afterwards regardless.
        for (auto it = steps.rbegin(); it != steps.rend(); ++it)
            Undo(*it, true);
        if (!DeleteFileW(strPath.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
            TraceWarning(L"CInstallJournal::RollbackInterrupted(%d) : cannot delete %ls (%lu)", __LINE__, strPath.c_str(),
                         GetLastError());
        return S_OK;
    });
}

HRESULT CInstallJournal::CreateFolders(const std::wstring& strFolder, std::vector<std::wstring>* pCreated)
{
    return ZIRA::GuardAllocation([&]() -> HRESULT {
        // Past the drive root "X:\"; the callers pass full local paths only.
        for (size_t posEnd = strFolder.find(L'\\', 3);; posEnd = strFolder.find(L'\\', posEnd + 1))
        {
            const std::wstring strLevel = strFolder.substr(0, posEnd);
            // Written down before the folder exists: a run ended right after leaves no folder
            // that nobody knows about.
            if (!ExistsAt(strLevel))
            {
                HRESULT hr = WriteAhead(SStep(eStep_CreatedFolder, strLevel));
                if (FAILED(hr))
                    return hr;
            }
            // Recorded in memory only when this call made the folder. A level that already exists
            // fails with ERROR_ALREADY_EXISTS and is checked below.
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
                // The existing level must be a folder. A file standing there is reported as
                // ERROR_DIRECTORY rather than ERROR_ALREADY_EXISTS.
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
    // False until a move succeeds. A missing file is S_OK with nothing moved.
    bMoved = false;
    const DWORD dwAttributes = GetFileAttributesW(strPath.c_str());
    if (dwAttributes == INVALID_FILE_ATTRIBUTES)
        return S_OK;
    ZIRA_RETURN_IF(dwAttributes & FILE_ATTRIBUTE_DIRECTORY, HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS),
                   L"CInstallJournal::MoveAside(62) : a folder stands where a file goes: %ls", strPath.c_str());
    return ZIRA::GuardAllocation([&]() -> HRESULT {
        // Candidate names are the tick count plus 0 to 99, each formatted as eight hex digits. A
        // taken name moves on to the next candidate, and after 100 taken names the call fails with
        // ERROR_FILE_EXISTS.
        const DWORD dwTick = GetTickCount();
        for (DWORD dwTry = 0; dwTry < 100; ++dwTry)
        {
            wchar_t szSuffix[32];
            wsprintfW(szSuffix, L"%ls%08lx", kBackupInfix, dwTick + dwTry);
            const std::wstring strBackup = strPath + szSuffix;
            if (ExistsAt(strBackup))
                continue;
            // The backup name is journaled before the move. If the move then fails, the file still
            // holds a name that was never made, and Undo from file skips it because the backup is
            // missing.
            HRESULT hr = WriteAhead(SStep(eStep_MovedAside, strPath, strBackup));
            if (FAILED(hr))
                return hr;
            // Without MOVEFILE_REPLACE_EXISTING: a name that is taken is tried with another.
            if (MoveFileExW(strPath.c_str(), strBackup.c_str(), 0))
            {
                m_vecSteps.emplace_back(eStep_MovedAside, strPath, strBackup);
                bMoved = true;
                return S_OK;
            }
            const DWORD dwError = GetLastError();
            // Only a name collision, for instance from another process taking the name between the
            // check and the move, leads to another try. Any other error, such as a sharing
            // violation, fails with the file still in place.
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
        // The step is journaled and kept whether or not the file exists yet, so the caller can
        // record it before writing. Rollback then deletes whatever stands at the path.
        SStep step(eStep_WroteFile, strPath);
        HRESULT hr = WriteAhead(step);
        if (FAILED(hr))
            return hr;
        m_vecSteps.push_back(step);
        return S_OK;
    });
}

HRESULT CInstallJournal::CreateKey(const std::wstring& strSubKey, REGSAM samView, CRegistryKey& key)
{
    return ZIRA::GuardAllocation([&]() -> HRESULT {
        // Walks the levels from the top. For "SOFTWARE\A\B" it opens or creates "SOFTWARE", then
        // "SOFTWARE\A", then "SOFTWARE\A\B", and the last handle attached to key is the one the
        // caller gets.
        for (size_t posEnd = strSubKey.find(L'\\');; posEnd = strSubKey.find(L'\\', posEnd + 1))
        {
            const std::wstring strLevel = strSubKey.substr(0, posEnd);
            // As with folders, only a missing level is journaled, so an existing key never shows
            // up in the file.
            if (!KeyExists(strLevel, samView))
            {
                HRESULT hr = WriteAhead(SStep(eStep_CreatedKey, strLevel, std::wstring(), samView));
                if (FAILED(hr))
                    return hr;
            }
            HKEY hKey = nullptr;
            DWORD dwDisposition = 0;
            const LONG lResult = RegCreateKeyExW(HKEY_LOCAL_MACHINE, strLevel.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                                 KEY_READ | KEY_WRITE | samView, nullptr, &hKey, &dwDisposition);
            ZIRA_RETURN_IF(lResult != ERROR_SUCCESS, HresultFromSystemError(static_cast<DWORD>(lResult), E_FAIL),
                           L"CInstallJournal::CreateKey(105) : cannot create HKLM\\%ls (%ld)", strLevel.c_str(), lResult);
            key.Attach(hKey);
            // In memory, only keys this call created are recorded. The disposition tells a new key
            // from one that was already there.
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
        // The first query only sizes the old value. A missing value, or one larger than
        // kMaxSavedValueBytes, leaves bHadValue false, and Undo then deletes the value.
        LONG lResult = RegQueryValueExW(key.Handle(), pszName, nullptr, &dwOldType, nullptr, &cbOld);
        if (lResult == ERROR_SUCCESS && cbOld <= kMaxSavedValueBytes)
        {
            step.oldData.resize(cbOld);
            lResult = RegQueryValueExW(key.Handle(), pszName, nullptr, &dwOldType, cbOld ? step.oldData.data() : nullptr,
                                       &cbOld);
            // The second read can shrink cbOld, so the data is resized to what was actually
            // returned.
            step.bHadValue = lResult == ERROR_SUCCESS;
            step.oldData.resize(cbOld);
            step.dwType = dwOldType;
        }
        HRESULT hr = WriteAhead(step);
        if (FAILED(hr))
            return hr;
        // The step is kept before the set, so a set that fails part way is still restored or
        // deleted on rollback.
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
    // The size includes the terminating null. For example, "ab" gives (2 + 1) * 2 = 6 bytes.
    return SetValue(key, strSubKey, samView, pszName, REG_SZ, strValue.c_str(),
                    static_cast<DWORD>((strValue.size() + 1) * sizeof(wchar_t)));
}

HRESULT CInstallJournal::SetDWord(CRegistryKey& key, const std::wstring& strSubKey, REGSAM samView,
                                  const wchar_t* pszName, DWORD dwValue)
{
    return SetValue(key, strSubKey, samView, pszName, REG_DWORD, &dwValue, sizeof(dwValue));
}

// With bFromFile false the steps came from this run. With true they came from a parsed file, so
// missing targets are tolerated and nothing in place is overwritten.
void CInstallJournal::Undo(const SStep& step, bool bFromFile)
{
    switch (step.eStep)
    {
    case eStep_WroteFile:
    {
        // A failure is only logged, so the rollback goes on with the remaining steps.
        const HRESULT hr = DeletePlainFile(step.strPath);
        if (FAILED(hr))
            TraceWarning(L"CInstallJournal::Rollback(160) : cannot delete %ls (0x%08x)", step.strPath.c_str(), hr);
        break;
    }
    case eStep_MovedAside:
        // From a file: a backup that was never made is skipped, and what stands at the
        // original place now (the move never happened) is not replaced.
        if (bFromFile && !ExistsAt(step.strOther))
            break;
        // In memory, REPLACE_EXISTING puts the original back over any new file written at that
        // path. From a file, flag 0 makes the move fail and warn if something stands there.
        if (!MoveFileExW(step.strOther.c_str(), step.strPath.c_str(), bFromFile ? 0 : MOVEFILE_REPLACE_EXISTING))
            TraceWarning(L"CInstallJournal::Rollback(165) : cannot move %ls back to %ls (%lu)", step.strOther.c_str(),
                         step.strPath.c_str(), GetLastError());
        break;
    case eStep_CreatedFolder:
        // A folder someone else put something into meanwhile stays.
        if (!RemoveDirectoryW(step.strPath.c_str()) && GetLastError() != ERROR_DIR_NOT_EMPTY &&
            !(bFromFile && (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND)))
            TraceWarning(L"CInstallJournal::Rollback(171) : cannot remove the folder %ls (%lu)", step.strPath.c_str(),
                         GetLastError());
        break;
    case eStep_CreatedKey:
        // Removes the key only when it has no values or subkeys left. Since steps run newest
        // first, its subkeys have been tried before it.
        DeleteKeyIfEmpty(step.strPath, step.samView);
        break;
    case eStep_SetValue:
    {
        CRegistryKey key;
        // A key that cannot be opened for setting is skipped silently, including one already
        // deleted.
        if (!key.Open(HKEY_LOCAL_MACHINE, step.strPath.c_str(), KEY_SET_VALUE | step.samView))
            break;
        // A value that existed gets its old type and bytes back, with an empty old value written
        // as zero bytes. A value that did not exist is deleted, and ERROR_FILE_NOT_FOUND below
        // covers one that is already gone.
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
    // In reverse recording order, so backups return only after the files written in their place
    // were deleted, and keys and folders go after their contents.
    for (auto it = m_vecSteps.rbegin(); it != m_vecSteps.rend(); ++it)
        Undo(*it, false);
    // Clearing the steps makes a later Rollback, or the destructor, do nothing more.
    m_vecSteps.clear();
    RemoveJournalFile();
}

void CInstallJournal::Commit()
{
    // Only the backups are deleted. Created folders, files, keys and values all stay, and a backup
    // that cannot be deleted is only logged.
    for (const SStep& step : m_vecSteps)
    {
        if (step.eStep != eStep_MovedAside)
            continue;
        const HRESULT hr = DeletePlainFile(step.strOther);
        if (FAILED(hr))
            TraceWarning(L"CInstallJournal::Commit(210) : cannot delete the backup %ls (0x%08x)", step.strOther.c_str(), hr);
    }
    m_vecSteps.clear();
    RemoveJournalFile();
}
