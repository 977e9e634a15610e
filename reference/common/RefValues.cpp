/*
 * Copies values out of the host's collections with bounds on strings. GetCollectionString asks the
 * size first, then reads into a buffer of that size; GetContextSetting reaches the settings
 * collection held as an object in the context, and DescribeValue turns any value into trace text
 * through these reads.
 */
#include "RefValues.h"

#include <new>
#include <vector>
#include "kqSmartPtr.h"

bool GetCollectionString(IValueCollection* pCollection, DWORD dwKey, std::wstring& strValue)
{
    if (!pCollection || pCollection->GetType(dwKey) != eValueType_StringW)
        return false;
    wchar_t chProbe = 0;
    DWORD cbSize = 0;
    // A read that succeeds into room for a single character is taken as the empty string;
    // otherwise cbSize is left at the bytes needed.
    if (pCollection->GetStringWEx(dwKey, &chProbe, sizeof(chProbe), &cbSize))
    {
        strValue.clear();
        return true;
    }
    // The size must be whole characters including a terminator and at most kMaxValueChars plus
    // one, i.e. 65538 bytes.
    if (cbSize < sizeof(wchar_t) || cbSize % sizeof(wchar_t) != 0 || cbSize > (kMaxValueChars + 1) * sizeof(wchar_t))
        return false;
    try {
        std::vector<wchar_t> buffer(cbSize / sizeof(wchar_t));
        if (!pCollection->GetStringWEx(dwKey, buffer.data(), cbSize, &cbSize))
            return false;
        // The last character is forced to a terminator so a value sent without one stays inside
        // the buffer; an embedded null ends the copy early.
        buffer.back() = L'\0';
        strValue = buffer.data();
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool GetContextSetting(IKeyValueCollection* pContext, DWORD dwSettingKey, std::wstring& strValue)
{
    if (!pContext)
        return false;
    CSmartPtr<IObjectBase> spObject;
    // Context key 2 holds the settings copy as an object, which must also answer
    // IKeyValueCollection.
    if (!pContext->GetObjectRef(2, spObject.Receive()) || !spObject)
        return false;
    CSmartPtr<IKeyValueCollection> spSettings;
    if (FAILED(spSettings.QueryFrom(spObject.Get())) || !spSettings)
        return false;
    return GetCollectionString(spSettings.Get(), dwSettingKey, strValue);
}

std::wstring DescribeValue(IValueCollection* pCollection, DWORD dwKey)
{
    try {
        // A null collection reads as an empty value and gives "(none)".
        const BYTE bType = pCollection ? pCollection->GetType(dwKey) : static_cast<BYTE>(eValueType_Empty);
        switch (bType)
        {
        case eValueType_Empty:
            return L"(none)";
        case eValueType_StringW:
        {
            std::wstring strValue;
            // A string that fails the bounded read shows "(too long)".
            return GetCollectionString(pCollection, dwKey, strValue) ? strValue : L"(too long)";
        }
        case eValueType_Bool:
        {
            bool bValue = false;
            pCollection->GetBool(dwKey, &bValue);
            return bValue ? L"1" : L"0";
        }
        case eValueType_DWord:
        {
            DWORD dwValue = 0;
            pCollection->GetDWord(dwKey, &dwValue);
            return std::to_wstring(dwValue);
        }
        default:
            return L"(type " + std::to_wstring(bType) + L")";
        }
    } catch (const std::bad_alloc&) {
        return std::wstring();
    }
}
