// The media page: asks for the package's file when the one given (MEDIA) cannot be found. Shown
// by the UI frame as page 10 with the path in page data key 5; the page writes the chosen path
// back into it.
//
// Use (main thread): Create on the UI frame, Show(path); true with ChosenPath when the user
// gave a path, false when the page was cancelled or could not be shown.
//
// Threading: Show runs on the calling thread; page events may come from any thread and only
// record the cancel and close the frame.
#pragma once
#include <windows.h>

#include <string>

#include "SetupModuleInterfaces.h"
#include "kqObjectRoot.h"
#include "kqSmartPtr.h"

class CMediaCheck : public CObjectRoot, public ISetupEventSink
{
public:
    static CMediaCheck* Create(IInstallUIFrame* pFrame);

    HRESULT QueryInterface(const GUID& riid, void** ppObject) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    bool Show(const wchar_t* pszPath);
    const std::wstring& ChosenPath() const { return m_strPath; }

    // 1: cancelled; every event closes the frame.
    HRESULT OnEvent(DWORD dwEvent) override;

private:
    CMediaCheck() = default;
    ~CMediaCheck() override = default;

    CSmartPtr<IInstallUIFrame> m_spFrame;
    volatile bool m_bCancelled = false;
    std::wstring m_strPath;
};
