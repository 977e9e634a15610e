/*
 * Shows the UI frame's media page preloaded with a path and keeps the path the page writes back.
 * Show fetches the frame's install UI, puts the path into a fresh page-data collection, starts the
 * media page with it, and registers this object as the page sink only while DisplayFrame runs.
 * OnEvent closes the frame on any event and records a cancel, which Show checks before reading the
 * answer back out of the same collection.
 */
#include "MediaCheck.h"

#include <new>

#include "BootlingTrace.h"
#include "ZIRA_Result.h"
#include "kqQelKeyValueCollectionImpl.h"

namespace {
// A path longer than the system's longest is no answer.
constexpr DWORD kMaxPathChars = 32767;

// The media check's lines (CMediaCheck).
constexpr wchar_t kNoFrame[] = L"CMediaCheck::Show(21) : UI frame not set";
constexpr wchar_t kNoInstallUI[] = L"CMediaCheck::Show(31) : GetInstallUI failed (0x%08x)";
constexpr wchar_t kOutOfMemory[] = L"CMediaCheck::Show(41) : out of memory";
constexpr wchar_t kStartPageNotSet[] = L"CMediaCheck::Show(51) : SetStartPage failed (0x%08x)";
constexpr wchar_t kNotDisplayed[] = L"CMediaCheck::Show(63) : DisplayFrame failed (0x%08x)";
constexpr wchar_t kPageCancelled[] = L"media page canceled";
}  // namespace

CMediaCheck* CMediaCheck::Create(IInstallUIFrame* pFrame)
{
    CMediaCheck* pCheck = new (std::nothrow) CMediaCheck;
    if (pCheck)
        pCheck->m_spFrame = CSmartPtr<IInstallUIFrame>(pFrame);
    return pCheck;
}

HRESULT CMediaCheck::QueryInterface(const GUID& riid, void** ppObject)
{
    if (!ppObject)
        return KQERR_INVALIDARG;
    if (riid == IObjectBase::kIid || riid == ISetupEventSink::kIid)
        return AnswerInterface(static_cast<ISetupEventSink*>(this), ppObject);
    return RefuseInterface(ppObject);
}

bool CMediaCheck::Show(const wchar_t* pszPath)
{
    ZIRA_RETURN_IF(!m_spFrame, false, kNoFrame);
    CSmartPtr<IInstallUI> spInstallUI;
    HRESULT hr = m_spFrame->GetInstallUI(spInstallUI.Receive());
    ZIRA_RETURN_IF(FAILED(hr) || !spInstallUI, false, kNoInstallUI, FAILED(hr) ? hr : E_POINTER);

    CSmartPtr<IKeyValueCollection> spPageData = NewKeyValueCollection();
    ZIRA_RETURN_IF(!spPageData || !spPageData->SetStringW(eMediaPageKey_Path, pszPath ? pszPath : L""), false,
                   kOutOfMemory);
    hr = spInstallUI->SetStartPage(eStartPage_Media, spPageData.Get());
    ZIRA_RETURN_IF(FAILED(hr), false, kStartPageNotSet, hr);

    // The sink is removed right after DisplayFrame returns, whatever its result, so the module
    // drops its reference before the result is checked.
    spInstallUI->RegisterEventSink(this, 1);
    hr = m_spFrame->DisplayFrame();
    spInstallUI->RegisterEventSink(nullptr, 0);
    ZIRA_RETURN_IF(FAILED(hr), false, kNotDisplayed, hr);

    if (m_bCancelled) {
        TraceInformation(kPageCancelled);
        return false;
    }
    // The page's answer is read with a bound: the UI module is outside code.
    const DWORD cbValue = spPageData->GetSize(eMediaPageKey_Path);
    // The size is in bytes: zero means no answer, and anything above 32767 characters (65534
    // bytes) is refused before allocating.
    if (cbValue == 0 || cbValue > kMaxPathChars * sizeof(wchar_t))
        return false;
    return ZIRA::GuardAllocation([&] {
        // One extra character leaves room for a terminator: a 20-byte value gives an 11-character
        // buffer, offered as 22 bytes.
        std::wstring strBuffer(cbValue / sizeof(wchar_t) + 1, L'\0');
        if (!spPageData->GetStringW(eMediaPageKey_Path, &strBuffer[0], static_cast<DWORD>(strBuffer.size() * sizeof(wchar_t))))
            return false;
        // Trims at the first NUL, so an answer shorter than its reported size, or with embedded
        // NULs, keeps only its leading part.
        strBuffer.resize(wcsnlen(strBuffer.c_str(), strBuffer.size()));
        m_strPath.swap(strBuffer);
        return !m_strPath.empty();
    });
}

HRESULT CMediaCheck::OnEvent(DWORD dwEvent)
{
    if (dwEvent == ePageEvent_Cancelled)
        m_bCancelled = true;
    m_spFrame->CloseFrame();
    return S_OK;
}
