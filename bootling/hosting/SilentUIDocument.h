// The install UI object of a run without UI: the engine gets it in place of the frame's, and
// every page operation succeeds without showing anything.
//
// Answers IObjectBase and IInstallUI (SetupModuleInterfaces.h); any other id gives
// KQERR_NOINTERFACE with the output cleared, a missing output KQERR_INVALIDARG. Reference
// counted like every library object: Create hands out one reference.
//
// Threading: any thread; it keeps no state.
#pragma once
#include "SetupModuleInterfaces.h"
#include "kqObjectRoot.h"

class CSilentUIDocument : public CObjectRoot, public IInstallUI
{
public:
    // A new document with one reference in *ppInstallUI: S_OK; E_OUTOFMEMORY; E_POINTER
    // without an output.
    static HRESULT Create(IInstallUI** ppInstallUI);

    HRESULT QueryInterface(const GUID& riid, void** ppObject) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    // Slot 3 passes 1 on to slot 11, as the module's own document does.
    HRESULT Reserved3() override;
    HRESULT Reserved4(DWORD_PTR, DWORD_PTR) override { return S_OK; }
    HRESULT Reserved5(DWORD_PTR, DWORD_PTR) override { return S_OK; }
    HRESULT SetStartPage(DWORD, IKeyValueCollection*) override { return S_OK; }
    HRESULT Reserved7(DWORD_PTR, DWORD_PTR) override { return S_OK; }
    HRESULT RegisterEventSink(ISetupEventSink*, DWORD) override { return S_OK; }
    HRESULT SetInteractive(DWORD) override { return S_OK; }
    bool Reserved10(DWORD_PTR) override { return false; }
    HRESULT Reserved11(DWORD_PTR) override { return S_OK; }

private:
    CSilentUIDocument() = default;
    ~CSilentUIDocument() override = default;
};
