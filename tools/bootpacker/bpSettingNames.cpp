/*
 * Matches value type names without regard to case, lists the type names for messages, and reads
 * decimal key numbers for the settings tool.
 */
#include "bpSettingNames.h"

#include <cctype>
#include <cstring>

#include "kqValueCollection.h"

namespace {

bool EqualNoCase(const std::string& a, const char* b)
{
    // Lengths are compared first. Characters go through unsigned char so that bytes above 127
    // reach tolower as valid values.
    const size_t cch = strlen(b);
    if (a.size() != cch)
        return false;
    for (size_t i = 0; i < cch; ++i) {
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace

bool ParseValueTypeName(const std::string& strName, BYTE* pbType)
{
    // Tries every type from 0 to kValueTypeLast in order, so the first type whose table name
    // matches wins.
    for (BYTE b = 0; b <= kValueTypeLast; ++b) {
        if (EqualNoCase(strName, GetValueTypeName(b))) {
            *pbType = b;
            return true;
        }
    }
    // The wide string is the usual text type; its archive name is accepted too.
    if (EqualNoCase(strName, "stringw")) {
        *pbType = eValueType_StringW;
        return true;
    }
    return false;
}

std::string ListValueTypeNames()
{
    std::string strList;
    for (BYTE b = 0; b <= kValueTypeLast; ++b) {
        if (!strList.empty())
            strList += ", ";
        strList += GetValueTypeName(b);
    }
    return strList;
}

bool ParseKeyNumber(const std::string& strText, DWORD* pdwKey)
{
    // At most ten digits keeps the running value far below 64-bit overflow, at most 9999999999.
    // Leading zeros are accepted, so "007" is key 7.
    if (strText.empty() || strText.size() > 10)
        return false;
    unsigned long long ullValue = 0;
    for (char ch : strText) {
        if (ch < '0' || ch > '9')
            return false;
        ullValue = ullValue * 10 + static_cast<unsigned>(ch - '0');
    }
    // "4294967295" passes; "4294967296" is refused here.
    if (ullValue > 0xFFFFFFFFull)
        return false;
    *pdwKey = static_cast<DWORD>(ullValue);
    return true;
}
