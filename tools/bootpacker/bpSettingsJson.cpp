/*
 * Converts settings between JSON documents and a key-value collection in both directions.
 * LoadSettingsAt walks a JSON object's members, resolves each name or key number, takes the type
 * from the settings table or from an explicit {"type", "value"} form, and hands the value to
 * SetValueAt. SaveSettingsAt does the reverse through GetValueAt, writing named keys by name and
 * all others in the explicit form. Nested collections recurse through both pairs with a shared
 * depth counter. The public entry points start at depth 0 and turn exceptions into out-of-memory
 * errors; the rest reads and writes JSON files, parses command-line values, suggests close names
 * and checks required and valid settings.
 */
#include "bpSettingsJson.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <vector>
#include <vector>

#include "bpSettingNames.h"
#include "bpText.h"
#include "kqFile.h"
#include "kqQelKeyValueCollectionImpl.h"
#include "kqSmartPtr.h"
#include "kqStringConvert.h"
#include "kqValueAccess.h"

namespace {

// Nested collections deeper than this are refused (a file is input like any other).
const int kMaxNesting = 8;
// Settings files are small; anything larger is a mistake.
const ULONGLONG kMaxJsonFileSize = 16 * 1024 * 1024;

// Falls back to "type N" when the table has no name for the code, so messages never hold a null
// text.
std::string TypeName(BYTE bType)
{
    const char* pszName = GetValueTypeName(bType);
    return pszName ? pszName : "type " + std::to_string(bType);
}

// Prefixes a key's description with where it came from, such as "settings.json: key 20001".
std::string Where(const std::string& strSource, DWORD dwKey)
{
    return strSource + ": " + DescribeKey(dwKey);
}

// The integer range of each integer type.
bool IntegerRange(BYTE bType, long long* pllMin, unsigned long long* pullMax)
{
    // Only the eight integer types return true. The minimum is signed and the maximum unsigned, so
    // both Int64's negative end and UInt64's top fit.
    switch (bType) {
    case eValueType_Char: *pllMin = -128; *pullMax = 127; return true;
    case eValueType_Byte: *pllMin = 0; *pullMax = 0xFF; return true;
    case eValueType_Short: *pllMin = -32768; *pullMax = 32767; return true;
    case eValueType_Word: *pllMin = 0; *pullMax = 0xFFFF; return true;
    case eValueType_Long: *pllMin = -2147483647LL - 1; *pullMax = 2147483647; return true;
    case eValueType_DWord: *pllMin = 0; *pullMax = 0xFFFFFFFFull; return true;
    case eValueType_Int64:
        *pllMin = std::numeric_limits<long long>::min();
        *pullMax = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
        return true;
    case eValueType_UInt64: *pllMin = 0; *pullMax = std::numeric_limits<unsigned long long>::max(); return true;
    default: return false;
    }
}

// The JSON integer as a signed/unsigned pair checked against the range.
bool ReadInteger(const Json& value, long long llMin, unsigned long long ullMax, bool* pbNegative,
                 unsigned long long* pullMagnitude, long long* pllValue)
{
    // Only JSON integers count: 1.0 or 1e3 is refused for every integer type.
    if (!value.is_number_integer())
        return false;
    // Unsigned JSON numbers are checked against ullMax alone. For magnitudes above the long long
    // maximum, *pllValue cannot hold the value, which is why UInt64 callers read *pullMagnitude.
    if (value.is_number_unsigned()) {
        const unsigned long long ull = value.get<unsigned long long>();
        if (ull > ullMax)
            return false;
        *pbNegative = false;
        *pullMagnitude = ull;
        *pllValue = static_cast<long long>(ull);
        return true;
    }
    const long long ll = value.get<long long>();
    // On the signed path, -5 for Byte fails ll < llMin (0), and 300 for Byte fails the > 0xFF
    // test. A negative value reports magnitude 0, and only *pllValue carries it.
    if (ll < llMin || (ll >= 0 && static_cast<unsigned long long>(ll) > ullMax))
        return false;
    *pbNegative = ll < 0;
    *pullMagnitude = ll < 0 ? 0 : static_cast<unsigned long long>(ll);
    *pllValue = ll;
    return true;
}

// Builds the text after "expected" in type errors; integer types show their exact range, such as
// "an integer from -128 to 127" for Char.
std::string Expectation(BYTE bType)
{
    long long llMin = 0;
    unsigned long long ullMax = 0;
    if (IntegerRange(bType, &llMin, &ullMax))
        return "an integer from " + std::to_string(llMin) + " to " + std::to_string(ullMax);
    switch (bType) {
    case eValueType_Bool: return "true or false";
    case eValueType_Double: return "a number";
    case eValueType_Guid: return "a GUID text in braces, {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
    case eValueType_Block16: return "32 hex digits (16 bytes)";
    case eValueType_StringA:
    case eValueType_StringW: return "a text";
    case eValueType_Binary: return "hex digits, two per byte";
    case eValueType_Variant: return "an object {\"vt\": KIND, \"value\": VALUE}";
    case eValueType_Object: return "an object of settings";
    default: return "nothing (empty values cannot be written)";
    }
}

// Describes what the JSON actually held, for the "found ..." part of type errors; numbers are
// shown with their value.
std::string JsonKind(const Json& value)
{
    if (value.is_null()) return "null";
    if (value.is_boolean()) return "a boolean";
    if (value.is_number_integer()) return "the integer " + value.dump();
    if (value.is_number()) return "the number " + value.dump();
    if (value.is_string()) return "a text";
    if (value.is_array()) return "an array";
    return "an object";
}

struct VariantKind
{
    const char* pszName;
    VARTYPE vt;
};
// Names accepted in a VARIANT's "vt" member, compared exactly so case matters. These are also the
// only kinds VariantToJson can show.
const VariantKind kVariantKinds[] = {
    {"empty", VT_EMPTY}, {"null", VT_NULL}, {"i1", VT_I1},  {"ui1", VT_UI1}, {"i2", VT_I2},
    {"ui2", VT_UI2},     {"i4", VT_I4},     {"ui4", VT_UI4}, {"int", VT_INT}, {"uint", VT_UINT},
    {"i8", VT_I8},       {"ui8", VT_UI8},   {"r4", VT_R4},  {"r8", VT_R8},   {"bool", VT_BOOL},
    {"bstr", VT_BSTR},
};

const VariantKind* FindVariantKind(const std::string& strName)
{
    for (const VariantKind& kind : kVariantKinds) {
        if (strName == kind.pszName)
            return &kind;
    }
    return nullptr;
}

const VariantKind* FindVariantKind(VARTYPE vt)
{
    for (const VariantKind& kind : kVariantKinds) {
        if (kind.vt == vt)
            return &kind;
    }
    return nullptr;
}

// Holds a VARIANT and clears it on every path.
class CVariantHolder
{
public:
    // VariantInit sets VT_EMPTY, so clearing a holder that was never filled does nothing.
    CVariantHolder() { VariantInit(&m_Value); }
    ~CVariantHolder() { VariantClear(&m_Value); }
    CVariantHolder(const CVariantHolder&) = delete;
    CVariantHolder& operator=(const CVariantHolder&) = delete;
    // Overloaded so that &holder yields the VARIANT* that SetVariant and GetVariant take, while
    // the holder stays the owner.
    VARIANT* operator&() { return &m_Value; }
    VARIANT& Get() { return m_Value; }

private:
    VARIANT m_Value;
};

bool VariantFromJson(const Json& value, CVariantHolder& variant, std::string& strProblem)
{
    if (!value.is_object() || !value.contains("vt") || !value["vt"].is_string()) {
        strProblem = "expected {\"vt\": KIND, \"value\": VALUE}";
        return false;
    }
    const VariantKind* pKind = FindVariantKind(value["vt"].get<std::string>());
    if (!pKind) {
        strProblem = "unknown VARIANT kind \"" + value["vt"].get<std::string>() + "\"";
        return false;
    }
    // v.vt is set only after its value is in place, so the holder never clears a half-built
    // VARIANT.
    VARIANT& v = variant.Get();
    // Empty and null carry no value, so any "value" member is ignored for them.
    if (pKind->vt == VT_EMPTY || pKind->vt == VT_NULL) {
        v.vt = pKind->vt;
        return true;
    }
    if (!value.contains("value")) {
        strProblem = "the VARIANT has no \"value\"";
        return false;
    }
    const Json& inner = value["value"];
    bool bNegative = false;
    unsigned long long ullMagnitude = 0;
    long long ll = 0;
    // A shared range check for the integer kinds; on failure the switch breaks to the common "does
    // not fit" error.
    auto integer = [&](long long llMin, unsigned long long ullMax) {
        return ReadInteger(inner, llMin, ullMax, &bNegative, &ullMagnitude, &ll);
    };
    switch (pKind->vt) {
    case VT_I1: if (!integer(-128, 127)) break; v.vt = VT_I1; v.cVal = static_cast<CHAR>(ll); return true;
    case VT_UI1: if (!integer(0, 0xFF)) break; v.vt = VT_UI1; v.bVal = static_cast<BYTE>(ll); return true;
    case VT_I2: if (!integer(-32768, 32767)) break; v.vt = VT_I2; v.iVal = static_cast<SHORT>(ll); return true;
    case VT_UI2: if (!integer(0, 0xFFFF)) break; v.vt = VT_UI2; v.uiVal = static_cast<USHORT>(ll); return true;
    case VT_I4:
    case VT_INT:
        if (!integer(-2147483647LL - 1, 2147483647)) break;
        v.vt = pKind->vt; v.lVal = static_cast<LONG>(ll); return true;
    case VT_UI4:
    case VT_UINT:
        if (!integer(0, 0xFFFFFFFFull)) break;
        v.vt = pKind->vt; v.ulVal = static_cast<ULONG>(ll); return true;
    case VT_I8:
        if (!integer(std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max())) break;
        v.vt = VT_I8; v.llVal = ll; return true;
    case VT_UI8:
        if (!integer(0, std::numeric_limits<unsigned long long>::max())) break;
        // The magnitude is used because ll cannot hold values above the long long maximum.
        v.vt = VT_UI8; v.ullVal = ullMagnitude; return true;
    case VT_R4:
        if (!inner.is_number()) break;
        v.vt = VT_R4; v.fltVal = inner.get<float>(); return true;
    case VT_R8:
        if (!inner.is_number()) break;
        v.vt = VT_R8; v.dblVal = inner.get<double>(); return true;
    case VT_BOOL:
        if (!inner.is_boolean()) break;
        v.vt = VT_BOOL; v.boolVal = inner.get<bool>() ? VARIANT_TRUE : VARIANT_FALSE; return true;
    case VT_BSTR: {
        std::wstring strWide;
        if (!inner.is_string() || !Utf8ToWide(inner.get<std::string>(), strWide) || strWide.size() > 0x7FFFFFFF)
            break;
        // SysAllocStringLen copies the characters with an explicit length, so the BSTR's length
        // matches the converted text.
        v.bstrVal = SysAllocStringLen(strWide.data(), static_cast<UINT>(strWide.size()));
        if (!v.bstrVal) {
            strProblem = "out of memory";
            return false;
        }
        // vt becomes VT_BSTR only after the allocation succeeded; on failure the holder still
        // clears a VT_EMPTY.
        v.vt = VT_BSTR;
        return true;
    }
    default:
        break;
    }
    strProblem = std::string("the VARIANT value does not fit its kind \"") + pKind->pszName + "\"";
    return false;
}

bool VariantToJson(const VARIANT& v, Json& value, std::string& strProblem)
{
    // The kind is looked up first so that its "vt" name is known; the switch then handles the same
    // kinds the table lists.
    const VariantKind* pKind = FindVariantKind(v.vt);
    if (!pKind) {
        strProblem = "a VARIANT of kind " + std::to_string(v.vt) + " cannot be shown";
        return false;
    }
    value = Json::object();
    value["vt"] = pKind->pszName;
    switch (v.vt) {
    case VT_EMPTY:
    case VT_NULL: return true;
    // cVal is widened to int so the JSON holds a number rather than a character.
    case VT_I1: value["value"] = static_cast<int>(v.cVal); return true;
    case VT_UI1: value["value"] = v.bVal; return true;
    case VT_I2: value["value"] = v.iVal; return true;
    case VT_UI2: value["value"] = v.uiVal; return true;
    case VT_I4:
    case VT_INT: value["value"] = static_cast<long long>(v.lVal); return true;
    case VT_UI4:
    case VT_UINT: value["value"] = static_cast<unsigned long long>(v.ulVal); return true;
    case VT_I8: value["value"] = static_cast<long long>(v.llVal); return true;
    case VT_UI8: value["value"] = static_cast<unsigned long long>(v.ullVal); return true;
    case VT_R4: value["value"] = v.fltVal; return true;
    case VT_R8: value["value"] = v.dblVal; return true;
    case VT_BOOL: value["value"] = v.boolVal != VARIANT_FALSE; return true;
    case VT_BSTR: {
        // A null BSTR is shown as empty text. SysStringLen gives the length, so the whole stored
        // text is converted.
        const std::wstring strText(v.bstrVal ? v.bstrVal : L"", v.bstrVal ? SysStringLen(v.bstrVal) : 0);
        std::string strUtf8;
        if (!WideToUtf8(strText, strUtf8)) {
            strProblem = "the VARIANT text is not valid UTF-16";
            return false;
        }
        value["value"] = strUtf8;
        return true;
    }
    default:
        strProblem = "a VARIANT of kind " + std::to_string(v.vt) + " cannot be shown";
        return false;
    }
}

bool LoadSettingsAt(const Json& document, const std::string& strSource, IKeyValueCollection* pCollection,
                    int nDepth, std::string& strError);
bool SaveSettingsAt(IKeyValueCollection* pCollection, Json& document, int nDepth, std::string& strError);

bool SetValueAt(IKeyValueCollection* pCollection, DWORD dwKey, BYTE bType, const Json& value,
                const std::string& strSource, int nDepth, std::string& strError)
{
    const std::string strWhere = Where(strSource, dwKey);
    auto wrongType = [&]() {
        strError = strWhere + " must be a " + TypeName(bType) + ": expected " + Expectation(bType) + ", found " +
                   JsonKind(value);
        return false;
    };
    auto setFailed = [&]() {
        strError = strWhere + ": the collection refused the " + TypeName(bType) + " value";
        return false;
    };

    long long llMin = 0;
    unsigned long long ullMax = 0;
    // Integer types come first. ReadInteger enforces the type's range, so the narrowing casts
    // below cannot lose bits.
    if (IntegerRange(bType, &llMin, &ullMax)) {
        bool bNegative = false;
        unsigned long long ullMagnitude = 0;
        long long ll = 0;
        if (!ReadInteger(value, llMin, ullMax, &bNegative, &ullMagnitude, &ll))
            return wrongType();
        bool bSet = false;
        switch (bType) {
        case eValueType_Char: bSet = pCollection->SetChar(dwKey, static_cast<signed char>(ll)); break;
        case eValueType_Byte: bSet = pCollection->SetByte(dwKey, static_cast<BYTE>(ll)); break;
        case eValueType_Short: bSet = pCollection->SetShort(dwKey, static_cast<SHORT>(ll)); break;
        case eValueType_Word: bSet = pCollection->SetWord(dwKey, static_cast<WORD>(ll)); break;
        case eValueType_Long: bSet = pCollection->SetLong(dwKey, static_cast<LONG>(ll)); break;
        case eValueType_DWord: bSet = pCollection->SetDWord(dwKey, static_cast<DWORD>(ll)); break;
        case eValueType_Int64: bSet = pCollection->SetInt64(dwKey, ll); break;
        // Only UInt64 reaches the default here, and it takes the magnitude because ll may not hold
        // its value.
        default: bSet = pCollection->SetUInt64(dwKey, ullMagnitude); break;
        }
        return bSet ? true : setFailed();
    }

    switch (bType) {
    case eValueType_Bool:
        if (!value.is_boolean())
            return wrongType();
        return pCollection->SetBool(dwKey, value.get<bool>()) ? true : setFailed();
    case eValueType_Double:
        if (!value.is_number())
            return wrongType();
        return pCollection->SetDouble(dwKey, value.get<double>()) ? true : setFailed();
    case eValueType_Guid: {
        GUID guid;
        // ParseGuid decides which text forms are accepted; a non-string or an unparsable text is a
        // type error.
        if (!value.is_string() || !ParseGuid(value.get<std::string>(), &guid))
            return wrongType();
        return pCollection->SetGuid(dwKey, &guid) ? true : setFailed();
    }
    case eValueType_Block16:
    case eValueType_Binary: {
        std::vector<BYTE> bytes;
        if (!value.is_string() || !ParseHex(value.get<std::string>(), bytes))
            return wrongType();
        if (bType == eValueType_Block16) {
            // Block16 must decode to exactly the size of KQBLOCK16; any other byte count is a type
            // error.
            if (bytes.size() != sizeof(KQBLOCK16))
                return wrongType();
            KQBLOCK16 block;
            memcpy(&block, bytes.data(), sizeof(block));
            return pCollection->SetBlock16(dwKey, &block) ? true : setFailed();
        }
        if (bytes.size() > 0x7FFFFFFF)
            return wrongType();
        // An empty byte string is passed as a null pointer with length 0.
        return pCollection->SetBinary(dwKey, bytes.empty() ? nullptr : bytes.data(), static_cast<DWORD>(bytes.size()))
                   ? true
                   : setFailed();
    }
    case eValueType_StringW:
    case eValueType_StringA: {
        if (!value.is_string())
            return wrongType();
        std::wstring strWide;
        if (!Utf8ToWide(value.get<std::string>(), strWide)) {
            strError = strWhere + ": the text is not valid UTF-8";
            return false;
        }
        // A NUL is refused for both text types; SetStringA below receives a C string, which would
        // end at it.
        if (strWide.find(L'\0') != std::wstring::npos) {
            strError = strWhere + ": the text holds a NUL character";
            return false;
        }
        if (bType == eValueType_StringW)
            return SetValueString(pCollection, dwKey, strWide) ? true : setFailed();
        // 8-bit text is kept in the system ANSI code page; refuse what it cannot hold.
        BOOL bLossy = FALSE;
        std::string strAnsi;
        // The first call only measures. bLossy becomes true when a character had to be replaced by
        // the code page's default character, and such a text is refused.
        const int cb = strWide.empty() ? 0
                                       : WideCharToMultiByte(CP_ACP, 0, strWide.data(), static_cast<int>(strWide.size()),
                                                             nullptr, 0, nullptr, &bLossy);
        if (!strWide.empty() && (cb <= 0 || bLossy)) {
            strError = strWhere + ": the text cannot be written in the system code page of a stringa value";
            return false;
        }
        // The second call fills a buffer of the measured size; an empty text stays empty and is
        // set as "".
        strAnsi.resize(static_cast<size_t>(cb));
        if (cb > 0)
            WideCharToMultiByte(CP_ACP, 0, strWide.data(), static_cast<int>(strWide.size()), &strAnsi[0], cb, nullptr,
                                nullptr);
        return pCollection->SetStringA(dwKey, strAnsi.c_str()) ? true : setFailed();
    }
    case eValueType_Variant: {
        CVariantHolder variant;
        std::string strProblem;
        if (!VariantFromJson(value, variant, strProblem)) {
            strError = strWhere + ": " + strProblem;
            return false;
        }
        return pCollection->SetVariant(dwKey, &variant) ? true : setFailed();
    }
    case eValueType_Object: {
        if (!value.is_object())
            return wrongType();
        // Depth counts the collections above this one, with the top level at 0. An object at depth
        // 8 is refused, so at most eight levels of nested collections are built.
        if (nDepth >= kMaxNesting) {
            strError = strWhere + ": settings nested deeper than " + std::to_string(kMaxNesting) + " levels";
            return false;
        }
        CSmartPtr<IKeyValueCollection> spNestedCollection = NewKeyValueCollection();
        if (!spNestedCollection) {
            strError = strWhere + ": out of memory";
            return false;
        }
        // The nested collection is filled completely before it is attached, so a failure inside it
        // leaves the parent without this key.
        if (!LoadSettingsAt(value, strWhere, spNestedCollection.Get(), nDepth + 1, strError))
            return false;
        return pCollection->SetObjectRef(dwKey, spNestedCollection.Get()) ? true : setFailed();
    }
    default:
        return wrongType();
    }
}

bool GetValueAt(IKeyValueCollection* pCollection, DWORD dwKey, Json& value, int nDepth, std::string& strError)
{
    // The stored type drives the conversion, not the settings table; SaveSettingsAt compares the
    // two afterwards.
    const BYTE bType = pCollection->GetType(dwKey);
    const std::string strWhere = DescribeKey(dwKey);
    auto readFailed = [&]() {
        strError = strWhere + ": its " + TypeName(bType) + " value cannot be read";
        return false;
    };
    switch (bType) {
    // An empty value becomes JSON null. Loading that null back is refused as a wrong type, because
    // SetValueAt has no case for Empty.
    case eValueType_Empty: value = nullptr; return true;
    case eValueType_Bool: { bool b = false; if (!pCollection->GetBool(dwKey, &b)) return readFailed(); value = b; return true; }
    case eValueType_Char: { signed char c = 0; if (!pCollection->GetChar(dwKey, &c)) return readFailed(); value = static_cast<int>(c); return true; }
    case eValueType_Byte: { BYTE b = 0; if (!pCollection->GetByte(dwKey, &b)) return readFailed(); value = b; return true; }
    case eValueType_Short: { SHORT s = 0; if (!pCollection->GetShort(dwKey, &s)) return readFailed(); value = s; return true; }
    case eValueType_Word: { WORD w = 0; if (!pCollection->GetWord(dwKey, &w)) return readFailed(); value = w; return true; }
    case eValueType_Long: { LONG l = 0; if (!pCollection->GetLong(dwKey, &l)) return readFailed(); value = static_cast<long long>(l); return true; }
    // DWord and UInt64 go out as unsigned JSON integers, and Long and Int64 as signed ones, so
    // their full ranges survive.
    case eValueType_DWord: { DWORD dw = 0; if (!pCollection->GetDWord(dwKey, &dw)) return readFailed(); value = static_cast<unsigned long long>(dw); return true; }
    case eValueType_Int64: { LONGLONG ll = 0; if (!pCollection->GetInt64(dwKey, &ll)) return readFailed(); value = static_cast<long long>(ll); return true; }
    case eValueType_UInt64: { ULONGLONG ull = 0; if (!pCollection->GetUInt64(dwKey, &ull)) return readFailed(); value = static_cast<unsigned long long>(ull); return true; }
    case eValueType_Double: { double d = 0; if (!pCollection->GetDouble(dwKey, &d)) return readFailed(); value = d; return true; }
    case eValueType_Guid: { GUID g; if (!pCollection->GetGuid(dwKey, &g)) return readFailed(); value = FormatGuidUtf8(g); return true; }
    case eValueType_Block16: {
        KQBLOCK16 block;
        if (!pCollection->GetBlock16(dwKey, &block))
            return readFailed();
        value = FormatHex(reinterpret_cast<const BYTE*>(&block), sizeof(block));
        return true;
    }
    case eValueType_StringA:
    case eValueType_StringW: {
        std::wstring strWide;
        if (bType == eValueType_StringW) {
            if (!GetValueString(pCollection, dwKey, strWide))
                return readFailed();
        } else {
            std::string strAnsi;
            if (!GetValueStringA(pCollection, dwKey, strAnsi))
                return readFailed();
            // 8-bit text is widened with ConvertToWide and then turned into UTF-8, so stringa and
            // stringw both come out as plain JSON strings.
            if (!ConvertToWide(strAnsi.data(), strAnsi.size(), strWide)) {
                strError = strWhere + ": the 8-bit text cannot be converted to UTF-16";
                return false;
            }
        }
        std::string strUtf8;
        if (!WideToUtf8(strWide, strUtf8)) {
            strError = strWhere + ": the text is not valid UTF-16";
            return false;
        }
        value = strUtf8;
        return true;
    }
    case eValueType_Binary: {
        CMemory memory;
        if (!GetValueBinary(pCollection, dwKey, memory))
            return readFailed();
        value = FormatHex(static_cast<const BYTE*>(memory.GetData()), memory.GetSize());
        return true;
    }
    case eValueType_Variant: {
        CVariantHolder variant;
        if (!pCollection->GetVariant(dwKey, &variant))
            return readFailed();
        std::string strProblem;
        if (!VariantToJson(variant.Get(), value, strProblem)) {
            strError = strWhere + ": " + strProblem;
            return false;
        }
        return true;
    }
    case eValueType_Object: {
        CSmartPtr<IObjectBase> spObject;
        if (!pCollection->GetObjectRef(dwKey, spObject.Receive()) || !spObject)
            return readFailed();
        CSmartPtr<IKeyValueCollection> spNested;
        // An object reference that is not a key-value collection cannot be written as settings.
        if (FAILED(spObject->QueryInterface(IKeyValueCollection::kIid, spNested.ReceiveVoid())) || !spNested) {
            strError = strWhere + ": holds an object that is not a key-value collection";
            return false;
        }
        // The same limit as in loading, checked only after the nested collection has been
        // obtained.
        if (nDepth >= kMaxNesting) {
            strError = strWhere + ": settings nested deeper than " + std::to_string(kMaxNesting) + " levels";
            return false;
        }
        return SaveSettingsAt(spNested.Get(), value, nDepth + 1, strError);
    }
    default:
        strError = strWhere + ": unknown value type " + std::to_string(bType);
        return false;
    }
}

bool LoadSettingsAt(const Json& document, const std::string& strSource, IKeyValueCollection* pCollection,
                    int nDepth, std::string& strError)
{
    if (!document.is_object()) {
        strError = strSource + ": settings must be a JSON object of NAME: VALUE members";
        return false;
    }
    // Holds the keys seen so far, so a key number and the name of the same key in one object count
    // as one setting given twice.
    std::set<DWORD> keysSeen;
    // Every unknown name is reported, not only the first: a file with several misspelt names
    // is mended in one go.
    std::string strUnknown;
    for (auto it = document.begin(); it != document.end(); ++it) {
        const std::string& strName = it.key();
        const Json& member = it.value();
        DWORD dwKey = 0;
        std::string strProblem;
        if (!ResolveSettingKey(strName, &dwKey, strProblem)) {
            // Unknown names are gathered one per line and reported after the loop. Every other
            // error returns at once, without the gathered list.
            strUnknown += (strUnknown.empty() ? "" : "\n") + strSource + ": " + strProblem;
            continue;
        }
        if (!keysSeen.insert(dwKey).second) {
            strError = Where(strSource, dwKey) + " is given twice";
            return false;
        }
        const SettingName* pName = FindSettingByKey(dwKey);
        // The explicit form: an object with exactly "type" and "value" (an object setting's
        // value is itself an object, so a plain object is only accepted as explicit form).
        const bool bExplicit = member.is_object() && member.contains("type");
        BYTE bType = 0;
        const Json* pValue = &member;
        if (bExplicit) {
            const Json& type = member["type"];
            if (!type.is_string() || !ParseValueTypeName(type.get<std::string>(), &bType)) {
                strError = Where(strSource, dwKey) + ": unknown type " + type.dump() + " (types: " +
                           ListValueTypeNames() + ")";
                return false;
            }
            // Exactly two members, "type" and "value"; any extra member is refused.
            if (!member.contains("value") || member.size() != 2) {
                strError = Where(strSource, dwKey) + ": the explicit form is {\"type\": TYPE, \"value\": VALUE}";
                return false;
            }
            // A named setting keeps its table type even in the explicit form.
            if (pName && bType != pName->bType) {
                strError = Where(strSource, dwKey) + " must be a " + TypeName(pName->bType) + ", not a " +
                           TypeName(bType);
                return false;
            }
            pValue = &member["value"];
        } else if (pName) {
            // A plain value of a named setting takes the table's type.
            bType = pName->bType;
        } else {
            strError = Where(strSource, dwKey) + " is not a named setting: give its type, as {\"type\": TYPE, "
                                                 "\"value\": VALUE} (types: " + ListValueTypeNames() + ")";
            return false;
        }
        if (!SetValueAt(pCollection, dwKey, bType, *pValue, strSource, nDepth, strError))
            return false;
    }
    if (!strUnknown.empty()) {
        strError = strUnknown;
        return false;
    }
    return true;
}

bool SaveSettingsAt(IKeyValueCollection* pCollection, Json& document, int nDepth, std::string& strError)
{
    // Starts from an empty object, so the result holds only this collection's keys.
    document = Json::object();
    const DWORD dwCount = pCollection->GetCount();
    for (DWORD i = 0; i < dwCount; ++i) {
        DWORD dwKey = 0;
        // Walks the indexes 0 to GetCount() - 1; a key that cannot be listed stops the whole save.
        if (!pCollection->GetKeyByIndex(i, &dwKey)) {
            strError = "the settings cannot be listed";
            return false;
        }
        Json value;
        if (!GetValueAt(pCollection, dwKey, value, nDepth, strError))
            return false;
        const BYTE bType = pCollection->GetType(dwKey);
        const SettingName* pName = FindSettingByKey(dwKey);
        // A named key whose stored type matches the table goes under its name. Every other key
        // goes under its decimal number in the explicit form.
        if (pName && pName->bType == bType) {
            document[pName->pszName] = std::move(value);
        } else {
            Json member = Json::object();
            member["type"] = TypeName(bType);
            member["value"] = std::move(value);
            document[std::to_string(dwKey)] = std::move(member);
        }
    }
    return true;
}

bool ParseUnsigned(const std::string& strText, unsigned long long* pullValue)
{
    if (strText.empty())
        return false;
    size_t pos = 0;
    unsigned base = 10;
    // Hex needs at least one digit after 0x or 0X. "0x" alone fails the size test, is read as
    // decimal, and is refused at the x.
    if (strText.size() > 2 && strText[0] == '0' && (strText[1] == 'x' || strText[1] == 'X')) {
        base = 16;
        pos = 2;
    }
    unsigned long long ullValue = 0;
    for (; pos < strText.size(); ++pos) {
        const char ch = strText[pos];
        unsigned digit = 0;
        if (ch >= '0' && ch <= '9')
            digit = static_cast<unsigned>(ch - '0');
        else if (base == 16 && ch >= 'a' && ch <= 'f')
            digit = static_cast<unsigned>(ch - 'a' + 10);
        else if (base == 16 && ch >= 'A' && ch <= 'F')
            digit = static_cast<unsigned>(ch - 'A' + 10);
        else
            return false;
        // The overflow test runs before multiplying. With the value 1844674407370955161 in base
        // 10, the digit 5 passes and gives the 64-bit maximum, while 6 is refused.
        if (ullValue > (std::numeric_limits<unsigned long long>::max() - digit) / base)
            return false;
        ullValue = ullValue * base + digit;
    }
    *pullValue = ullValue;
    return true;
}

}  // namespace

std::string DescribeKey(DWORD dwKey)
{
    const SettingName* pName = FindSettingByKey(dwKey);
    // A named key reads like "\"name\" (key 20001)", an unnamed one like "key 20001".
    if (pName)
        return std::string("\"") + pName->pszName + "\" (key " + std::to_string(dwKey) + ")";
    return "key " + std::to_string(dwKey);
}

bool SetValueFromJson(IKeyValueCollection* pCollection, DWORD dwKey, BYTE bType, const Json& value,
                      const std::string& strSource, std::string& strError)
{
    // Top-level entry at depth 0. Any std::exception from strings or Json access becomes an
    // out-of-memory message; the other public wrappers below do the same.
    try {
        return SetValueAt(pCollection, dwKey, bType, value, strSource, 0, strError);
    } catch (const std::exception&) {
        strError = Where(strSource, dwKey) + ": out of memory";
        return false;
    }
}

bool GetValueAsJson(IKeyValueCollection* pCollection, DWORD dwKey, Json& value, std::string& strError)
{
    try {
        return GetValueAt(pCollection, dwKey, value, 0, strError);
    } catch (const std::exception&) {
        strError = DescribeKey(dwKey) + ": out of memory";
        return false;
    }
}

bool LoadSettingsJson(const Json& document, const std::string& strSource, IKeyValueCollection* pCollection,
                      std::string& strError)
{
    try {
        return LoadSettingsAt(document, strSource, pCollection, 0, strError);
    } catch (const std::exception&) {
        strError = strSource + ": out of memory";
        return false;
    }
}

bool SaveSettingsJson(IKeyValueCollection* pCollection, Json& document, std::string& strError)
{
    try {
        return SaveSettingsAt(pCollection, document, 0, strError);
    } catch (const std::exception&) {
        strError = "out of memory";
        return false;
    }
}

bool CheckRequiredSettings(IKeyValueCollection* pCollection, const std::string& strSource, std::string& strError)
{
    size_t cNames = 0;
    const SettingName* pNames = GetSettingNames(&cNames);
    std::string strMissing;
    size_t cMissing = 0;
    std::string strWrongType;
    // Checks every required setting instead of stopping at the first: missing ones are joined with
    // commas into one sentence, and each wrong type gets a line of its own.
    for (size_t i = 0; i < cNames; ++i) {
        if (!pNames[i].bRequired)
            continue;
        if (!pCollection->Exists(pNames[i].dwKey)) {
            // The post-increment puts no comma before the first name; two missing settings give
            // "src: required settings A, B are missing".
            strMissing += (cMissing++ ? ", " : "") + DescribeKey(pNames[i].dwKey);
        } else if (pCollection->GetType(pNames[i].dwKey) != pNames[i].bType) {
            strWrongType += (strWrongType.empty() ? "" : "\n") + strSource + ": required setting " +
                            DescribeKey(pNames[i].dwKey) + " must be a " + TypeName(pNames[i].bType);
        }
    }
    if (cMissing == 0 && strWrongType.empty())
        return true;
    // Cleared so that, when nothing is missing, the wrong-type lines start the message without a
    // leading line break.
    strError.clear();
    if (cMissing)
        strError = strSource + ": required setting" + (cMissing > 1 ? "s " : " ") + strMissing +
                   (cMissing > 1 ? " are" : " is") + " missing";
    if (!strWrongType.empty())
        strError += (strError.empty() ? "" : "\n") + strWrongType;
    return false;
}

bool CheckSettingValues(IKeyValueCollection* pCollection, const std::string& strSource, std::string& strError)
{
    size_t cNames = 0;
    const SettingName* pNames = GetSettingNames(&cNames);
    // Asks the format's validator about every named setting in key order and stops at the first
    // failure; an empty reason falls back to "... cannot be read".
    for (size_t i = 0; i < cNames; ++i) {
        std::wstring strReason;
        const HRESULT hr = ZIRA::ValidateSetting(pCollection, pNames[i].dwKey, strReason);
        if (FAILED(hr)) {
            strError = strSource + ": " + (strReason.empty() ? DescribeKey(pNames[i].dwKey) + " cannot be read" : ToUtf8(strReason));
            return false;
        }
    }
    return true;
}

std::string ClosestSettingName(const std::string& strText)
{
    // Edit distance without regard to case; a name within two edits (or differing only in
    // case) is offered.
    auto lower = [](std::string str) {
        for (char& ch : str)
            ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        return str;
    };
    const std::string strWanted = lower(strText);
    size_t cNames = 0;
    const SettingName* pNames = GetSettingNames(&cNames);
    std::string strBest;
    // Starting at 3 means only distances 0 to 2 are offered, and the strict < keeps the first name
    // in table order on a tie. An empty result means nothing is close enough.
    size_t nBest = 3;
    for (size_t i = 0; i < cNames; ++i) {
        const std::string strName = lower(pNames[i].pszName);
        // Two rows of the edit-distance table: previous holds row k-1 and current builds row k.
        // "instal" against "install" ends at 1.
        std::vector<size_t> previous(strName.size() + 1);
        std::vector<size_t> current(strName.size() + 1);
        for (size_t j = 0; j <= strName.size(); ++j)
            previous[j] = j;
        for (size_t k = 1; k <= strWanted.size(); ++k) {
            current[0] = k;
            for (size_t j = 1; j <= strName.size(); ++j) {
                const size_t nSubstitute = previous[j - 1] + (strWanted[k - 1] == strName[j - 1] ? 0 : 1);
                current[j] = std::min(std::min(previous[j] + 1, current[j - 1] + 1), nSubstitute);
            }
            // After the swap, previous holds the finished row, so previous[strName.size()] is the
            // full distance; when strWanted is empty it equals the name's length.
            previous.swap(current);
        }
        if (previous[strName.size()] < nBest) {
            nBest = previous[strName.size()];
            strBest = pNames[i].pszName;
        }
    }
    return strBest;
}

bool ParseJsonText(const std::string& strText, const std::string& strSource, Json& document, std::string& strError)
{
    size_t skip = 0;
    // Skips a leading UTF-8 byte order mark, which the parser would otherwise refuse.
    if (strText.size() >= 3 && memcmp(strText.data(), "\xEF\xBB\xBF", 3) == 0)
        skip = 3;
    try {
        document = Json::parse(strText.begin() + static_cast<std::ptrdiff_t>(skip), strText.end());
        return true;
    } catch (const Json::parse_error& e) {
        // Syntax errors carry the parser's own message; any other exception is reported as out of
        // memory.
        strError = strSource + ": not valid JSON: " + e.what();
    } catch (const std::exception&) {
        strError = strSource + ": out of memory";
    }
    return false;
}

bool ReadJsonFile(const std::wstring& strPath, Json& document, std::string& strError)
{
    const std::string strSource = ToUtf8(strPath);
    CFile file;
    if (!file.Open(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0)) {
        const DWORD dwError = file.GetLastError();
        // "Not found" and "path not found" get the shared missing-file text; other open errors
        // show their code.
        strError = dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND
                       ? MissingFileText(strPath)
                       : strSource + ": cannot open the file (error " + std::to_string(dwError) + ")";
        return false;
    }
    ULONGLONG ullSize = 0;
    // The 16 MB cap also keeps the size within the DWORD that the single Read below takes.
    if (!file.GetSize(&ullSize) || ullSize > kMaxJsonFileSize) {
        strError = strSource + ": cannot read the file, or it is larger than 16 MB";
        return false;
    }
    std::string strText;
    try {
        strText.resize(static_cast<size_t>(ullSize));
    } catch (const std::bad_alloc&) {
        strError = strSource + ": out of memory";
        return false;
    }
    // An empty file skips the read and goes to the parser, which refuses empty text as invalid
    // JSON.
    if (ullSize && !file.Read(&strText[0], static_cast<DWORD>(ullSize))) {
        strError = strSource + ": cannot read the file (error " + std::to_string(file.GetLastError()) + ")";
        return false;
    }
    return ParseJsonText(strText, strSource, document, strError);
}

bool WriteJsonFile(const std::wstring& strPath, const Json& document, std::string& strError)
{
    std::string strText;
    try {
        // Two-space indentation and a final line end; any exception from dump is reported as the
        // settings not being writable.
        strText = document.dump(2) + "\n";
    } catch (const std::exception&) {
        strError = ToUtf8(strPath) + ": the settings cannot be written as JSON";
        return false;
    }
    return WriteTextFile(strPath, strText, strError);
}

bool ValueFromCommandLine(BYTE bType, const std::string& strText, Json& value, std::string& strError)
{
    long long llMin = 0;
    unsigned long long ullMax = 0;
    // Integers are read as text with an optional minus and decimal or 0x hex digits. The type's
    // range is checked later, when SetValueAt reads the JSON integer.
    if (IntegerRange(bType, &llMin, &ullMax)) {
        const bool bNegative = !strText.empty() && strText[0] == '-';
        unsigned long long ullMagnitude = 0;
        if (!ParseUnsigned(bNegative ? strText.substr(1) : strText, &ullMagnitude)) {
            strError = "\"" + strText + "\" is not an integer";
            return false;
        }
        if (bNegative) {
            // A magnitude up to 2^63 fits a negative long long: "-0x80" gives -128, and
            // "-9223372036854775808" gives the long long minimum.
            if (ullMagnitude > static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1) {
                strError = "\"" + strText + "\" is out of range";
                return false;
            }
            // 0 - magnitude wraps in unsigned arithmetic, and the cast yields the negative value;
            // "-0" becomes 0.
            value = ullMagnitude == 0 ? 0LL : static_cast<long long>(0 - ullMagnitude);
        } else {
            value = ullMagnitude;
        }
        return true;
    }
    switch (bType) {
    case eValueType_Bool:
        // Only these exact, lower-case spellings are accepted.
        if (strText == "true" || strText == "1") {
            value = true;
            return true;
        }
        if (strText == "false" || strText == "0") {
            value = false;
            return true;
        }
        strError = "\"" + strText + "\" is not true, false, 1 or 0";
        return false;
    case eValueType_Double:
    case eValueType_Variant:
    case eValueType_Object:
        // These kinds take JSON text, such as 1.5 for a double or {"vt":"i4","value":5} for a
        // VARIANT.
        return ParseJsonText(strText, "the command line", value, strError);
    default:
        // Text types, GUIDs and hex digits are checked when the value is set.
        value = strText;
        return true;
    }
}

bool ResolveSettingKey(const std::string& strText, DWORD* pdwKey, std::string& strError)
{
    // A decimal number is always taken as a key and is tried before names; anything else must
    // match a table name exactly, or the error offers the closest name.
    if (ParseKeyNumber(strText, pdwKey))
        return true;
    const SettingName* pName = FindSettingByName(strText);
    if (!pName) {
        const std::string strGuess = ClosestSettingName(strText);
        strError = "unknown setting name \"" + strText + "\"" +
                   (strGuess.empty() ? std::string(" (use a name from the settings table or a key number)")
                                     : " (did you mean " + strGuess + "?)");
        return false;
    }
    *pdwKey = pName->dwKey;
    return true;
}
