/*
 * Turns an HRESULT into words. ResultMeaning checks the project's own table first, then treats 0
 * as success, and otherwise asks the system for its message; DescribeResult puts the hex code in
 * front.
 */
#include "bpResultText.h"

#include "bpText.h"

namespace {

struct SResultName
{
    DWORD dwCode;
    const char* pszName;
};

// The project's own codes: what the bootstrap program, its 7z adapter and its engine return.
const SResultName kProjectResults[] = {
    {0x00047C00, "the engine asks for the tray mode"},
    {0x00047C01, "the engine asks to start a program named in its results"},
    {0x00047C02, "the engine asks to start a program and remove the install cache"},
    {0x80047C00, "the engine asks for the manifest path to be set again"},
    {0x80047C04, "the engine's initialisation failed; one fresh extraction and retry is allowed"},
    {0x80047C0D, "the package's isolation settings are missing or cannot be applied"},
    {0x80047C10, "administrator rights are required and were not obtained"},
    {0x80047C70, "CRC error"},
    {0x80047C71, "data error"},
    {0x80047C72, "unsupported compression method"},
    {0x80047C73, "not a 7z archive"},
    {0x80047C79, "archive data unavailable"},
    {0x80047C7A, "unexpected end of archive data"},
};

std::string SystemMessage(DWORD dwCode)
{
    wchar_t* pszBuffer = nullptr;
    // MAX_WIDTH_MASK makes the system join the message into one line. The system allocates the
    // buffer, and LocalFree below releases it.
    const DWORD cch = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                                     nullptr, dwCode, 0, reinterpret_cast<wchar_t*>(&pszBuffer), 0, nullptr);
    // A count of zero means the system has no message for this code; the caller then says "no
    // description".
    if (cch == 0 || !pszBuffer)
        return std::string();
    std::wstring strText(pszBuffer, cch);
    LocalFree(pszBuffer);
    // Trailing blanks, line ends and full stops are trimmed so that the text sits inside the
    // parentheses of DescribeResult.
    while (!strText.empty() && (iswspace(strText.back()) || strText.back() == L'.'))
        strText.pop_back();
    return ToUtf8(strText);
}

}  // namespace

std::string ResultMeaning(HRESULT hr)
{
    const DWORD dwCode = static_cast<DWORD>(hr);
    // The table is searched before the zero test and the system, so project codes in the success
    // range, such as 0x00047C00, get the project's wording.
    for (const SResultName& name : kProjectResults) {
        if (name.dwCode == dwCode)
            return name.pszName;
    }
    if (dwCode == 0)
        return "success";
    std::string strMessage = SystemMessage(dwCode);
    return strMessage.empty() ? "no description" : strMessage;
}

std::string DescribeResult(HRESULT hr)
{
    return HexCode(static_cast<DWORD>(hr)) + " (" + ResultMeaning(hr) + ")";
}
