/*
 * Creates the silent UI object, answers its two interface ids and passes slot 3 on to slot 11.
 */
#include "SilentUIDocument.h"

#include <new>

HRESULT CSilentUIDocument::Create(IInstallUI** ppInstallUI)
{
    if (!ppInstallUI)
        return E_POINTER;
    CSilentUIDocument* pDocument = new (std::nothrow) CSilentUIDocument;
    *ppInstallUI = pDocument;
    return pDocument ? S_OK : E_OUTOFMEMORY;
}

HRESULT CSilentUIDocument::QueryInterface(const GUID& riid, void** ppObject)
{
    if (!ppObject)
        return KQERR_INVALIDARG;
    if (riid == IObjectBase::kIid || riid == IInstallUI::kIid)
        return AnswerInterface(static_cast<IInstallUI*>(this), ppObject);
    return RefuseInterface(ppObject);
}

HRESULT CSilentUIDocument::Reserved3()
{
    Reserved11(1);
    return S_OK;
}
