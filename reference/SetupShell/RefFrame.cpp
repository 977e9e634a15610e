/*
 * Implements the reference UI frame. Initialize finds the language file below the module's folder
 * and loads every text from it. It also derives a fallback product id from the folder layout and
 * creates the install UI and tray objects once. DisplayFrame shows one window per call and runs
 * its message loop on the calling thread until the window closes; a start page from the install UI
 * is answered from the script, or cancelled when the UI is not interactive. CloseFrame may come
 * from another thread: it posts a close to the shown window or leaves a pending close for the next
 * display. m_lock guards the state they share, and Initialize must succeed before DisplayFrame.
 */
#include "RefFrame.h"

#include <new>
#include "RefLocIds.h"
#include "RefModuleFiles.h"
#include "ZIRA_Result.h"
#include "kqModuleHandle.h"
#include "kqModuleOfAddress.h"
#include "kqResourceLocator.h"
#include "kqTrace.h"

namespace {

const wchar_t kszLanguageFile[] = L"SetupShell.loc";
// Longest text the frame takes from the language file.
const int kMaxTextChars = 1024;

bool LoadText(HMODULE hModule, UINT uId, std::wstring& strText)
{
    wchar_t szText[kMaxTextChars + 1] = {};
    // LoadStringW returns 0 both for a missing id and for an empty string, so an empty text counts
    // as missing.
    const int cch = LoadStringW(hModule, uId, szText, kMaxTextChars + 1);
    if (cch <= 0)
        return false;
    strText.assign(szText, static_cast<size_t>(cch));
    return true;
}

bool IsVersionFolderName(const std::wstring& strName)
{
    int nDots = 0;
    bool bDigitBefore = false;
    for (wchar_t ch : strName)
    {
        if (ch >= L'0' && ch <= L'9')
            bDigitBefore = true;
        else if (ch == L'.' && bDigitBefore)
        {
            ++nDots;
            bDigitBefore = false;
        }
        else
            return false;
    }
    return nDots == 3 && bDigitBefore;
}

}  // namespace

IObjectBase* CRefFrame::Create()
{
    // The nothrow new yields null when memory runs out, and the caller gets that null as the
    // object.
    return static_cast<IInstallUIFrame*>(new (std::nothrow) CRefFrame);
}

HRESULT CRefFrame::QueryInterface(const GUID& riid, void** ppObject)
{
    if (!ppObject)
        return KQERR_INVALIDARG;
    // All three ids are answered with the same pointer, cast through IConfigurationUIFrame; every
    // other id is refused.
    if (riid == IObjectBase::kIid || riid == IInstallUIFrame::kIid || riid == IConfigurationUIFrame::kIid)
        return AnswerInterface(static_cast<IConfigurationUIFrame*>(this), ppObject);
    return RefuseInterface(ppObject);
}

HRESULT CRefFrame::Initialize()
{
    return ZIRA::GuardAllocation([&]() -> HRESULT {
        const std::wstring strFolder = GetOwnModuleFolder();
        ZIRA_RETURN_IF(strFolder.empty(), E_FAIL, L"CRefFrame::Initialize(%d) : module folder unknown (%lu)", __LINE__,
                       GetLastError());
        std::wstring strLocPath;
        LANGID wLanguage = 0;
        // Picks the language file and its language; with none, Initialize fails with
        // kFrameResult_NoLanguage.
        ZIRA_RETURN_IF(!LocateResourceModule(strFolder.c_str(), kszLanguageFile, strLocPath, wLanguage),
                       kFrameResult_NoLanguage, L"CRefFrame::Initialize(%d) : no %s below %s", __LINE__,
                       kszLanguageFile, strFolder.c_str());
        // Every text is loaded before any state under the lock is touched. A failure leaves
        // m_bInitialized false, so DisplayFrame refuses to run.
        ZIRA_RETURN_IF_FAILED(LoadTexts(strLocPath), L"CRefFrame::Initialize(%d) : language file unusable (0x%08x)",
                              __LINE__, hrFailed);
        TraceInformation(L"RefUI: language %04x from %s", wLanguage, strLocPath.c_str());
        m_texts.wLanguage = wLanguage;

        CAutoLock lock(m_lock);
        // Empty when the module folder does not end in <product>\<a.b.c.d>.
        m_strFallbackProductId = ProductIdFromLayout(strFolder);
        // Created only once; a repeated Initialize keeps the objects already handed out by
        // GetInstallUI and GetInstallTray.
        if (!m_spInstallUI)
            m_spInstallUI.Attach(CRefInstallUI::Create());
        if (!m_spTray)
            m_spTray.Attach(CRefTray::Create());
        ZIRA_RETURN_IF(!m_spInstallUI || !m_spTray, E_OUTOFMEMORY, L"CRefFrame::Initialize(85) : out of memory");
        m_bInitialized = true;
        return S_OK;
    });
}

HRESULT CRefFrame::LoadTexts(const std::wstring& strLocPath)
{
    // Loaded as a data file, so none of its code runs; the texts are copied into m_texts and
    // outlive the handle.
    CModuleHandle module(LoadLibraryExW(strLocPath.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
    ZIRA_RETURN_IF(!module, kFrameResult_NoLanguage, L"CRefFrame::LoadTexts(94) : failed to load %s (%lu)",
                   strLocPath.c_str(), GetLastError());
    const struct
    {
        UINT uId;
        std::wstring* pstrText;
    } texts[] = {
        {IDS_PROGRESS_TEXT, &m_texts.strProgress},
        {IDS_CANCEL, &m_texts.strCancel},
        {IDS_REBOOT_TEXT_COMPLETE, &m_texts.strRebootComplete},
        {IDS_REBOOT_TEXT_INCOMPLETE, &m_texts.strRebootIncomplete},
        {IDS_RESTART_NOW, &m_texts.strRestartNow},
        {IDS_RESTART_LATER, &m_texts.strRestartLater},
        {IDS_MEDIA_TEXT, &m_texts.strMedia},
        {IDS_OK, &m_texts.strOk},
        {IDS_TITLE, &m_texts.strTitle},
        {IDS_TITLE_PLAIN, &m_texts.strTitlePlain},
        {IDS_HEADING_INSTALL, &m_texts.strHeadingInstall},
        {IDS_HEADING_UNINSTALL, &m_texts.strHeadingUninstall},
        {IDS_VERSION, &m_texts.strVersion},
        {IDS_INSTALL_FOLDER, &m_texts.strInstallFolder},
        {IDS_PERCENT, &m_texts.strPercent},
        {IDS_COPYING, &m_texts.strCopying},
        {IDS_CONFIRM_CANCEL, &m_texts.strConfirmCancel},
        {IDS_CANCELLING, &m_texts.strCancelling},
        {IDS_END_INSTALLED, &m_texts.strEndInstalled},
        {IDS_END_REMOVED, &m_texts.strEndRemoved},
        {IDS_END_FAILED, &m_texts.strEndFailed},
        {IDS_END_CANCELLED, &m_texts.strEndCancelled},
        {IDS_NO_DESCRIPTION, &m_texts.strNoDescription},
        {IDS_OPEN_LOG_FOLDER, &m_texts.strOpenLogFolder},
        {IDS_CLOSE, &m_texts.strClose},
    };
    // Every listed text is required. The first one missing fails with kFrameResult_NoLanguage, and
    // texts before it stay written.
    for (const auto& text : texts)
    {
        std::wstring strText;
        ZIRA_RETURN_IF(!LoadText(module.Get(), text.uId, strText), kFrameResult_NoLanguage,
                       L"CRefFrame::LoadTexts(110) : text %u missing in %s", text.uId, strLocPath.c_str());
        *text.pstrText = strText;
    }
    return S_OK;
}

HRESULT CRefFrame::DisplayFrame()
{
    return ZIRA::GuardAllocation([&]() -> HRESULT {
        CSmartPtr<CRefInstallUI> spInstallUI;
        std::wstring strFallbackProductId;
        {
            CAutoLock lock(m_lock);
            ZIRA_RETURN_IF(!m_bInitialized, E_UNEXPECTED, L"CRefFrame::DisplayFrame(123) : not initialized");
            ZIRA_RETURN_IF(m_bDisplaying, E_UNEXPECTED, L"CRefFrame::DisplayFrame(124) : displayed already");
            // A CloseFrame that came before this display uses up the display: it returns S_OK with
            // no window and clears the flag.
            if (m_bClosePending)
            {
                m_bClosePending = false;
                return S_OK;
            }
            m_bDisplaying = true;
            // Copies are taken under the lock so the window runs without holding m_lock, and
            // CloseFrame stays free to post.
            spInstallUI = m_spInstallUI;
            strFallbackProductId = m_strFallbackProductId;
        }
        CSmartPtr<IKeyValueCollection> spPageData;
        // A page of 0 means no start page: nothing is answered, and nothing is cleared afterwards.
        const DWORD dwPage = spInstallUI->GetStartPage(spPageData);
        HRESULT hr = S_OK;
        {
            CRefFrameWindow window(spInstallUI.Get(), m_texts, strFallbackProductId);
            if (!window.Create(GetLibraryModule()))
                hr = E_FAIL;
            bool bClosed = false;
            {
                CAutoLock lock(m_lock);
                // Publishing the handle lets each later CloseFrame post directly. A close that
                // came between the first lock and here is picked up from m_bClosePending.
                m_hDisplayedWindow = window.GetHandle();
                bClosed = m_bClosePending;
                m_bClosePending = false;
            }
            if (SUCCEEDED(hr))
            {
                if (dwPage != 0)
                {
                    TraceInformation(L"RefUI: page %lu", dwPage);
                    DWORD dwRebootKind = 0;
                    if (dwPage == eStartPage_Reboot && spPageData &&
                        spPageData->GetDWord(eRebootPageKey_Kind, &dwRebootKind))
                        TraceInformation(L"RefUI: reboot page kind %lu", dwRebootKind);
                    // The scripted answer comes first. With none and a non-interactive UI, the
                    // page is cancelled so that the run does not wait on it.
                    CPageAnswer answer = ReadScriptedAnswer(dwPage);
                    if (answer.eKind == CPageAnswer::eKind_None && !spInstallUI->IsInteractive())
                        answer.eKind = CPageAnswer::eKind_Cancel;
                    if (answer.eKind != CPageAnswer::eKind_None)
                        window.Answer(answer);
                }
                // The close that arrived while the window was being created is posted now that its
                // handle exists.
                if (bClosed)
                    CRefFrameWindow::PostClose(window.GetHandle());
                // Blocks until the window closes.
                window.RunMessageLoop();
            }
            // Cleared before the window object is destroyed, so a later CloseFrame sets the
            // pending flag instead of posting to a dead handle.
            CAutoLock lock(m_lock);
            m_hDisplayedWindow = nullptr;
        }
        // The page was shown once; the next display is the progress frame again.
        if (dwPage != 0)
            spInstallUI->ClearStartPage();
        CAutoLock lock(m_lock);
        // Cleared only after the start page is cleared, so IsDisplayed stays true through the
        // whole display.
        m_bDisplaying = false;
        return hr;
    });
}

HRESULT CRefFrame::CloseFrame()
{
    CAutoLock lock(m_lock);
    // A pending close is used up by the next DisplayFrame, either before it creates a window or
    // right after.
    if (m_hDisplayedWindow)
        CRefFrameWindow::PostClose(m_hDisplayedWindow);
    else
        m_bClosePending = true;
    return S_OK;
}

bool CRefFrame::IsDisplayed()
{
    CAutoLock lock(m_lock);
    return m_bDisplaying;
}

HRESULT CRefFrame::GetInstallUI(IInstallUI** ppInstallUI)
{
    ZIRA_RETURN_IF(!ppInstallUI, E_POINTER, L"CRefFrame::GetInstallUI(197) : no output");
    *ppInstallUI = nullptr;
    CAutoLock lock(m_lock);
    ZIRA_RETURN_IF(!m_spInstallUI, E_UNEXPECTED, L"CRefFrame::GetInstallUI(200) : not initialized");
    *ppInstallUI = m_spInstallUI.Get();
    (*ppInstallUI)->AddRef();
    return S_OK;
}

HRESULT CRefFrame::GetConfigurationUI(IInstallUI** ppInstallUI, DWORD /*dwFlags*/)
{
    // The flags are ignored; the configuration UI is the same install UI object.
    return GetInstallUI(ppInstallUI);
}

HRESULT CRefFrame::GetInstallTray(IInstallTray** ppTray)
{
    ZIRA_RETURN_IF(!ppTray, E_POINTER, L"CRefFrame::GetInstallTray(213) : no output");
    *ppTray = nullptr;
    CAutoLock lock(m_lock);
    ZIRA_RETURN_IF(!m_spTray, E_UNEXPECTED, L"CRefFrame::GetInstallTray(216) : not initialized");
    *ppTray = m_spTray.Get();
    (*ppTray)->AddRef();
    return S_OK;
}

std::wstring CRefFrame::ProductIdFromLayout(const std::wstring& strFolder)
{
    const size_t versionSlash = strFolder.find_last_of(L'\\');
    if (versionSlash == std::wstring::npos || !IsVersionFolderName(strFolder.substr(versionSlash + 1)))
        return std::wstring();
    const size_t productSlash = strFolder.find_last_of(L'\\', versionSlash - 1);
    // A version folder with no parent folder gives an empty id.
    if (productSlash == std::wstring::npos || versionSlash == 0)
        return std::wstring();
    return strFolder.substr(productSlash + 1, versionSlash - productSlash - 1);
}
