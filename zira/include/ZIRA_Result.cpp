#include "ZIRA_Result.h"

#include <cstdarg>
#include <string>

#include "kqFormatString.h"
#include "kqTrace.h"

namespace ZIRA {

HRESULT TraceFailure(HRESULT hr, const wchar_t* pszFormat, ...)
{
    std::wstring strLine;
    va_list args;
    va_start(args, pszFormat);
    const bool bFormatted = FormatStringV(strLine, pszFormat, args);
    va_end(args);
    // Without memory for the text the format itself still says where the failure was.
    TraceError(L"%s", bFormatted ? strLine.c_str() : pszFormat);
    return hr;
}

}  // namespace ZIRA
