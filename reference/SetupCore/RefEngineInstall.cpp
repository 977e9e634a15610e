/*
 * Carries out the reference engine's real Start work: RunEngineInstall takes the settings, cache
 * folder and product archive out of the install context and passes them to CReferenceInstall to
 * install, configure or uninstall, then records the outcome as a "[manifest]" section in the cache
 * folder (install success only) and in the host's output manifest stream. CInstallCancel owns a
 * CCancelListener that it registers as the install UI's event sink for its own lifetime. The same
 * listener is the install's progress callback, so a Cancel page event turns into ERROR_CANCELLED
 * at the next progress report, and scripted holds pause the install at a percentage or a stage.
 * ReadEngineSwitches fills the SEngineRequest that RunEngineInstall and
 * RequestCleanUpAfterFailedFirstInstall later consult.
 */
#include "RefEngineInstall.h"
#include "RefPrivate.h"

#include <new>
#include <string>

#include "RefEngineSwitches.h"
#include "RefModuleFiles.h"
#include "RefValues.h"
#include "ReferenceInstall.h"
#include "ZIRA_PackageFormat.h"
#include "ZIRA_Result.h"
#include "kqByteStream.h"
#include "kqFile.h"
#include "kqObjectRoot.h"
#include "kqSmartPtr.h"
#include "kqSystemError.h"
#include "kqTrace.h"

namespace {

using ZIRA::kManifestName;
// Returned both by the listener's progress callback and by RunEngineInstall when Cancel came
// before the install began, so the caller sees one code for either case.
constexpr HRESULT kCancelled = HRESULT_FROM_WIN32(ERROR_CANCELLED);
// How often a held install looks for its hold file.
constexpr DWORD kHoldPollMs = 50;

// Empty when the context is null, lacks the settings key, or holds an object that does not answer
// IKeyValueCollection; every caller treats empty as "no settings".
CSmartPtr<IKeyValueCollection> GetSettings(IKeyValueCollection* pContext)
{
    CSmartPtr<IObjectBase> spObject;
    CSmartPtr<IKeyValueCollection> spSettings;
    if (pContext && pContext->GetObjectRef(eContextKey_Settings, spObject.Receive()) && spObject)
        spSettings.QueryFrom(spObject.Get());
    return spSettings;
}

// Same lookup for a byte stream; used for the product archive and the output manifest, either of
// which may be absent.
CSmartPtr<IByteStream> GetStream(IKeyValueCollection* pContext, DWORD dwKey)
{
    CSmartPtr<IObjectBase> spObject;
    CSmartPtr<IByteStream> spStream;
    if (pContext && pContext->GetObjectRef(dwKey, spObject.Receive()) && spObject)
        spStream.QueryFrom(spObject.Get());
    return spStream;
}

// One line of the record: the value up to its first line break.
void AppendLine(std::wstring& strText, const wchar_t* pszName, const std::wstring& strValue)
{
    strText += pszName;
    strText += L'=';
    // find_first_of gives npos when there is no break, and append with npos takes the rest, so
    // "a\r\nb" becomes "a" while "abc" stays whole; each value stays on its own line.
    strText.append(strValue, 0, strValue.find_first_of(L"\r\n"));
    strText += L"\r\n";
}

std::wstring MakeRecord(const wchar_t* pszOperation, IKeyValueCollection* pSettings, const std::wstring& strCache,
                        HRESULT hrResult)
{
    std::wstring strProductId;
    GetCollectionString(pSettings, ZIRA::eSettingKey_ProductId, strProductId);
    // Starts at zero, so with no settings the version reads 0.0.0.0.
    DWORD adwVersion[4] = {};
    const DWORD adwVersionKeys[4] = {ZIRA::eSettingKey_VersionMajor, ZIRA::eSettingKey_VersionMinor,
                                     ZIRA::eSettingKey_VersionBuild, ZIRA::eSettingKey_VersionRevision};
    for (size_t i = 0; i < 4; ++i)
        if (pSettings)
            pSettings->GetDWord(adwVersionKeys[i], &adwVersion[i]);
    wchar_t szVersion[64];
    // Four %lu values need at most 43 characters with the dots, within the 64-character buffer.
    wsprintfW(szVersion, L"%lu.%lu.%lu.%lu", adwVersion[0], adwVersion[1], adwVersion[2], adwVersion[3]);
    std::wstring strFolder;
    if (!pSettings || FAILED(CReferenceInstall::GetInstallFolder(pSettings, strFolder)))
        strFolder.clear();
    wchar_t szResult[16];
    wsprintfW(szResult, L"0x%08x", static_cast<unsigned>(hrResult));

    std::wstring strText = L"[manifest]\r\n";
    AppendLine(strText, L"Operation", pszOperation);
    AppendLine(strText, L"ProductId", strProductId);
    AppendLine(strText, L"Version", szVersion);
    AppendLine(strText, L"InstallFolder", strFolder);
    AppendLine(strText, L"CacheFolder", strCache);
    AppendLine(strText, L"Result", szResult);
    return strText;
}

// Written first so the UTF-16 text, stored as raw wchar_t bytes, can be recognised by readers.
const wchar_t kByteOrderMark = 0xFEFF;

HRESULT WriteInstallManifest(const std::wstring& strCache, const std::wstring& strRecord)
{
    // CREATE_ALWAYS replaces any earlier manifest, so the cache keeps only the record of the last
    // successful install; share mode 0 keeps others out while it is open.
    const std::wstring strPath = strCache + L"\\" + kManifestName;
    CFile file;
    ZIRA_RETURN_IF(!file.Open(strPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL),
                   HresultFromSystemError(file.GetLastError(), E_FAIL),
                   L"RefEngine::WriteInstallManifest(88) : cannot create %ls (%lu)", strPath.c_str(),
                   file.GetLastError());
    const std::wstring strText = std::wstring(1, kByteOrderMark) + strRecord;
    ZIRA_RETURN_IF(!file.Write(strText.data(), static_cast<DWORD>(strText.size() * sizeof(wchar_t))),
                   HresultFromSystemError(file.GetLastError(), E_FAIL),
                   L"RefEngine::WriteInstallManifest(93) : cannot write %ls (%lu)", strPath.c_str(),
                   file.GetLastError());
    return S_OK;
}

// Appends the record to the output manifest; a run without one (or one that cannot be written)
// keeps its record in the log only.
void AppendOutputManifest(IKeyValueCollection* pContext, const std::wstring& strRecord)
{
    CSmartPtr<IByteStream> spStream = GetStream(pContext, eContextKey_OutputManifest);
    ULONGLONG ullSize = 0;
    if (!spStream || !spStream->GetSize(&ullSize) || !spStream->SetPosition(ullSize)) {
        TraceWarning(L"RefEngine::AppendOutputManifest(105) : no output manifest to write to");
        return;
    }
    // The mark goes only into an empty stream, so a second record appended after the first does
    // not add another mark mid-file.
    const std::wstring strText = (ullSize == 0 ? std::wstring(1, kByteOrderMark) : std::wstring()) + strRecord;
    if (!spStream->Write(strText.data(), static_cast<DWORD>(strText.size() * sizeof(wchar_t))))
        TraceWarning(L"RefEngine::AppendOutputManifest(110) : the output manifest could not be written");
}

}  // namespace

// The install UI's page sink while the install runs: Cancel in the progress frame sets a flag
// that the next progress report of the unpacking turns into a failure.
class CCancelListener final : public CObjectRoot, public ISetupEventSink, public IInstallProgress
{
public:
    // Gives nullptr when allocation fails; CInstallCancel checks m_pListener before every use.
    static CCancelListener* Create() { return new (std::nothrow) CCancelListener; }

    HRESULT QueryInterface(const GUID& riid, void** ppObject) override
    {
        if (!ppObject)
            return KQERR_INVALIDARG;
        // IInstallProgress is not answered here; the install receives the listener through
        // CInstallCancel::Listener.
        if (riid == IObjectBase::kIid || riid == ISetupEventSink::kIid)
            return AnswerInterface(static_cast<ISetupEventSink*>(this), ppObject);
        return RefuseInterface(ppObject);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    HRESULT OnEvent(DWORD dwEvent) override
    {
        // InterlockedExchange returns the old value, so only the first Cancel is traced; the flag
        // is never reset.
        if (dwEvent == ePageEvent_Cancelled && InterlockedExchange(&m_lCancelled, 1) == 0)
            TraceInformation(L"RefEngine: the user cancelled the install");
        return S_OK;
    }

    HRESULT OnInstallProgress(ULONGLONG ullCompleted, ULONGLONG ullTotal) override
    {
        if (IsCancelled())
            return kCancelled;
        // The reference UI shows the share of the product unpacked; another UI is not told.
        const ULONGLONG ullDone = ullCompleted < ullTotal ? ullCompleted : ullTotal;
        // Completed is clamped to total and a zero total gives 0, so 30 of 120 gives 25, 150 of
        // 120 gives 100 and nothing divides by zero.
        const DWORD dwPercent = ullTotal ? static_cast<DWORD>(ullDone * 100 / ullTotal) : 0;
        // m_dwLastPercent starts at -1, so the first report, even 0, always reaches the UI; later
        // ones only when the percentage changes.
        if (m_spProgressUI && dwPercent != m_dwLastPercent) {
            m_dwLastPercent = dwPercent;
            m_spProgressUI->SetProgress(dwPercent, nullptr);
        }
        if (m_bHold && dwPercent >= m_dwHoldPercent) {
            // Cleared before waiting so the hold fires once; the wait blocks the installing
            // thread, and a Cancel pressed meanwhile is caught by the check after the loop.
            m_bHold = false;
            TraceInformation(L"RefEngine: held at %lu%% (%ls)", dwPercent, m_strHoldFile.c_str());
            while (FileExists(m_strHoldFile))
                Sleep(kHoldPollMs);
        }
        return IsCancelled() ? kCancelled : S_OK;
    }

    void OnInstallItem(const std::wstring& strRelative) override
    {
        // Before any progress report the -1 start value is shown as 0.
        if (m_spProgressUI)
            m_spProgressUI->SetProgress(m_dwLastPercent == static_cast<DWORD>(-1) ? 0 : m_dwLastPercent,
                                        strRelative.c_str());
    }

    // The install UI object's reference face, when it has one.
    void SetProgressUI(IInstallUI* pInstallUI)
    {
        // Stays empty when the UI is not the reference UI, and then progress and item calls send
        // nothing.
        if (pInstallUI)
            m_spProgressUI.QueryFrom(pInstallUI);
    }

    void HoldAt(DWORD dwPercent, const std::wstring& strHoldFile)
    {
        m_strHoldFile = strHoldFile;
        m_dwHoldPercent = dwPercent;
        // An empty file name turns the percentage hold off; 0 percent holds at the first report.
        m_bHold = !strHoldFile.empty();
    }

    void HoldAtStage(EStage eStage, const std::wstring& strHoldFile)
    {
        m_eHoldStage = eStage;
        m_strStageHoldFile = strHoldFile;
    }

    void OnInstallStage(EStage eStage) override
    {
        // An empty hold file turns the stage hold off, so the default stage only matters once
        // HoldAtStage named a file.
        if (m_strStageHoldFile.empty() || eStage != m_eHoldStage)
            return;
        TraceInformation(L"RefEngine: holding at stage %d while %ls exists", static_cast<int>(eStage),
                         m_strStageHoldFile.c_str());
        // Any existing path, file or folder, keeps the wait going; Cancel is not checked while
        // holding here.
        while (GetFileAttributesW(m_strStageHoldFile.c_str()) != INVALID_FILE_ATTRIBUTES)
            Sleep(kHoldPollMs);
    }

    // Comparing 0 with 0 reads the flag atomically without changing it, since the UI thread writes
    // it while the installing thread reads.
    bool IsCancelled() { return InterlockedCompareExchange(&m_lCancelled, 0, 0) != 0; }

private:
    CCancelListener() = default;
    ~CCancelListener() override = default;

    volatile LONG m_lCancelled = 0;
    CSmartPtr<IReferenceUIContext> m_spProgressUI;
    DWORD m_dwLastPercent = static_cast<DWORD>(-1);
    bool m_bHold = false;
    DWORD m_dwHoldPercent = 0;
    std::wstring m_strHoldFile;
    EStage m_eHoldStage = eStage_ProductWriting;
    std::wstring m_strStageHoldFile;
};

CInstallCancel::CInstallCancel(IInstallUI* pInstallUI)
    : m_pInstallUI(pInstallUI), m_pListener(CCancelListener::Create())
{
    if (m_pInstallUI && m_pListener) {
        // Registration needs both objects; m_bRegistered records success so the destructor
        // unregisters only what was registered.
        m_bRegistered = SUCCEEDED(m_pInstallUI->RegisterEventSink(m_pListener, 1));
        m_pListener->SetProgressUI(m_pInstallUI);
    }
}

CInstallCancel::~CInstallCancel()
{
    // Unregisters first, then drops the reference taken at Create, so the sink is withdrawn from
    // the UI before it can go away.
    if (m_bRegistered)
        m_pInstallUI->RegisterEventSink(nullptr, 0);
    if (m_pListener)
        m_pListener->Release();
}

void CInstallCancel::HoldAt(DWORD dwPercent, const std::wstring& strHoldFile)
{
    if (m_pListener)
        m_pListener->HoldAt(dwPercent, strHoldFile);
}

void CInstallCancel::HoldAtStage(IInstallProgress::EStage eStage, const std::wstring& strHoldFile) const
{
    if (m_pListener)
        m_pListener->HoldAtStage(eStage, strHoldFile);
}

// Marks the cache for removal only after a failed first install: it is left alone for success, the
// listed codes, an uninstall, no results, or a RemoveCache already present (a scripted Result3 or
// an uninstall's own flag), and also unless the settings and cache folder exist and the cache is
// in the install phase.
void RequestCleanUpAfterFailedFirstInstall(const SEngineRequest& request, IKeyValueCollection* pContext,
                                           IKeyValueCollection* pResults, HRESULT hrStart)
{
    // A restart result is an install that is done; 0x80047C00 asks the host to call Start again.
    if (SUCCEEDED(hrStart) || hrStart == static_cast<HRESULT>(0x80070BC2) || hrStart == static_cast<HRESULT>(0x80070669) ||
        hrStart == static_cast<HRESULT>(0x80047C00) || request.bUninstall || !pResults ||
        pResults->Exists(eResultKey_RemoveCache))
        return;
    // The guarded result is discarded: a failure to set the flag is only traced.
    ZIRA::GuardAllocation([&]() -> HRESULT {
        CSmartPtr<IKeyValueCollection> spSettings = GetSettings(pContext);
        std::wstring strCache;
        if (!spSettings || !GetCollectionString(pContext, eContextKey_CacheFolder, strCache) || strCache.empty() ||
            CReferenceInstall::GetCachePhase(strCache, spSettings.Get()) != eCachePhase_Install)
            return S_OK;
        if (!pResults->SetBool(eResultKey_RemoveCache, true))
            return ZIRA::TraceFailure(E_OUTOFMEMORY, L"RefEngine::RequestCleanUp(%d) : cannot set results key 3", __LINE__);
        TraceInformation(L"RefEngine: the first install failed (0x%08x): the cache is to be removed", hrStart);
        return S_OK;
    });
}

bool CInstallCancel::IsCancelled() const
{
    return m_pListener && m_pListener->IsCancelled();
}

HRESULT ReadEngineSwitches(IKeyValueCollection* pContext, SEngineRequest& request)
{
    return ZIRA::GuardAllocation([&]() -> HRESULT {
        std::wstring strCommandLine;
        GetContextSetting(pContext, ZIRA::eSettingKey_CurrentCommandLine, strCommandLine);
        CEngineSwitches switches;
        const HRESULT hr = switches.Parse(strCommandLine.c_str());
        // Both flags are false when parsing fails, so a malformed command line means a plain
        // install with full UI; bSwitchesValid keeps the outcome for the UI.
        request.bUninstall = SUCCEEDED(hr) && switches.IsUninstall();
        request.bReducedUI = SUCCEEDED(hr) && switches.IsReducedUI();
        request.bSwitchesValid = SUCCEEDED(hr);
        return hr;
    });
}

HRESULT GetEngineInstallFolder(IKeyValueCollection* pContext, std::wstring& strFolder)
{
    CSmartPtr<IKeyValueCollection> spSettings = GetSettings(pContext);
    // E_INVALIDARG without settings, before CReferenceInstall is asked.
    ZIRA_RETURN_IF(!spSettings, E_INVALIDARG, L"RefEngine::GetInstallFolder(%d) : no settings in the install context",
                   __LINE__);
    return CReferenceInstall::GetInstallFolder(spSettings.Get(), strFolder);
}

HRESULT RunEngineInstall(const SEngineRequest& request, IKeyValueCollection* pContext, const CInstallCancel& cancel,
                         IKeyValueCollection* pResults)
{
    return ZIRA::GuardAllocation([&]() -> HRESULT {
        CSmartPtr<IKeyValueCollection> spSettings = GetSettings(pContext);
        ZIRA_RETURN_IF(!spSettings, E_INVALIDARG, L"RefEngine::RunInstall(212) : no settings in the install context");
        std::wstring strCache;
        ZIRA_RETURN_IF(!GetCollectionString(pContext, eContextKey_CacheFolder, strCache) || strCache.empty(),
                       E_INVALIDARG, L"RefEngine::RunInstall(215) : no cache folder in the install context");

        // RemoveCache is set only when the uninstall succeeded; the record, success or failure,
        // goes to the output manifest only, never to the cache.
        if (request.bUninstall) {
            CReferenceInstall uninstaller;
            HRESULT hr = uninstaller.Uninstall(strCache, spSettings.Get(), cancel.Listener());
            if (SUCCEEDED(hr) && !pResults->SetBool(eResultKey_RemoveCache, true))
                hr = E_OUTOFMEMORY;
            AppendOutputManifest(pContext, MakeRecord(L"uninstall", spSettings.Get(), strCache, hr));
            return hr;
        }

        CSmartPtr<IByteStream> spArchive = GetStream(pContext, eContextKey_ProductArchive);
        // A cache whose configuration is owed is configured from what is on the disk: a run from
        // the cached program extracts nothing and hands on no archive.
        const bool bConfigure =
            CReferenceInstall::GetCachePhase(strCache, spSettings.Get()) == eCachePhase_Configure;
        bool bUninstallElsewhere = false;
        // The uninstall-elsewhere flag is consulted only when the cache owes its configuration.
        if (bConfigure && pContext->GetBool(eContextKey_UninstallElsewhere, &bUninstallElsewhere) && bUninstallElsewhere) {
            // The tray handed the product to an uninstall in another process: nothing to configure.
            TraceInformation(L"RefEngine: an uninstall was launched from another process: the configuration is left");
            return S_OK;
        }
        // Neither an archive nor a pending configuration: success with no record written.
        if (!spArchive && !bConfigure) {
            TraceInformation(L"RefEngine: the package carries no product archive: nothing to install");
            return S_OK;
        }
        SInstallRequest install;
        install.pProductArchive = spArchive.Get();
        install.pSettings = spSettings.Get();
        install.strCacheFolder = strCache;
        GetCollectionString(pContext, eContextKey_CachedStub, install.strCachedStub);

        // A Cancel already pressed returns before CReferenceInstall starts and leaves no record.
        ZIRA_RETURN_IF(cancel.IsCancelled(), kCancelled, L"RefEngine::RunInstall(248) : cancelled before the install began");
        install.pProgress = cancel.Listener();
        CReferenceInstall installer;
        const HRESULT hr = installer.Install(install);
        const std::wstring strRecord = MakeRecord(L"install", spSettings.Get(), strCache, hr);
        // The product is installed whether or not its manifest could be written; the failure
        // is logged where it happened.
        if (SUCCEEDED(hr))
            WriteInstallManifest(strCache, strRecord);
        // Unlike the cache manifest, the output manifest gets the record whether the install
        // succeeded or failed.
        AppendOutputManifest(pContext, strRecord);
        return hr;
    });
}
