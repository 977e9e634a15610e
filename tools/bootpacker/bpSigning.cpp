/*
 * Runs an external signing command on a package and inspects the signature that results.
 * ExpandSigningCommand builds the command line from a template in one pass. RunSigningCommand
 * starts that command, waits for it and checks that the expected file exists; it reports strOut as
 * the signed file only when the template names {out}. CheckSignature asks WinVerifyTrust whether
 * the signature is valid. IsSignerUntrusted reads the embedded signer's certificate and builds its
 * chain to report a self-signed signer or a chain without a trusted root.
 */
#include "bpSigning.h"

#include <windows.h>
#include <cwchar>
#include <softpub.h>
#include <wintrust.h>
#include <wincrypt.h>
#include <vector>

#include "bpText.h"
#include "kqScopedHandle.h"

namespace {

// Wraps a path in double quotes so that spaces survive the command-line parsing of the started
// program; quotes inside the path are not escaped.
std::wstring Quote(const std::wstring& strPath)
{
    return L"\"" + strPath + L"\"";
}

}  // namespace

std::wstring ExpandSigningCommand(const std::wstring& strTemplate, const std::wstring& strIn, const std::wstring& strOut)
{
    // One scan of the template, so a path that itself holds "{in}" or "{out}" is not touched.
    // A placeholder the engineer quoted already is not quoted twice.
    const struct
    {
        const wchar_t* pszPlaceholder;
        const std::wstring* pstrPath;
    } kPlaceholders[] = {{L"\"{in}\"", &strIn}, {L"\"{out}\"", &strOut}, {L"{in}", &strIn}, {L"{out}", &strOut}};
    std::wstring strCommand;
    size_t pos = 0;
    while (pos < strTemplate.size()) {
        bool bReplaced = false;
        for (const auto& placeholder : kPlaceholders) {
            const size_t cch = wcslen(placeholder.pszPlaceholder);
            if (strTemplate.compare(pos, cch, placeholder.pszPlaceholder) == 0) {
                strCommand += Quote(*placeholder.pstrPath);
                pos += cch;
                bReplaced = true;
                break;
            }
        }
        // No placeholder starts here, so one character is copied and the scan moves on; a path
        // already inserted is never scanned again.
        if (!bReplaced)
            strCommand += strTemplate[pos++];
    }
    return strCommand;
}

bool RunSigningCommand(const std::wstring& strTemplate, const std::wstring& strIn, const std::wstring& strOut,
                       std::wstring& strSigned, std::string& strError)
{
    // This search also matches a quoted "{out}", so both forms choose strOut as the signed file.
    const bool bHasOut = strTemplate.find(L"{out}") != std::wstring::npos;
    strSigned = bHasOut ? strOut : strIn;
    // A file left over from an earlier run is removed first, so the existence check at the end
    // passes only for a file this command made; a failed delete is ignored.
    if (bHasOut)
        DeleteFileW(strOut.c_str());
    std::wstring strCommand = ExpandSigningCommand(strTemplate, strIn, strOut);
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    // CreateProcessW may write into its command-line buffer, so it gets the non-const copy; with
    // no application name, the first token of the command names the program.
    if (!CreateProcessW(nullptr, &strCommand[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        strError = "signing command could not start (error " + std::to_string(GetLastError()) + "): " +
                   ToUtf8(strCommand);
        return false;
    }
    CScopedHandle process(pi.hProcess);
    CScopedHandle thread(pi.hThread);
    WaitForSingleObject(process.Get(), INFINITE);
    DWORD dwExitCode = 0;
    if (!GetExitCodeProcess(process.Get(), &dwExitCode)) {
        // Under Wine a Linux program is started but gives no process to wait for.
        strError = "signing command: its exit code cannot be read (error " + std::to_string(GetLastError()) +
                   "); the command must be a Windows program (on Linux, build with --sign-later, sign with "
                   "osslsigncode, then run bootpack settings import)";
        return false;
    }
    if (dwExitCode != 0) {
        strError = "signing command failed with exit code " + HexCode(dwExitCode) + ": " + ToUtf8(strCommand);
        return false;
    }
    // An exit code of 0 is not enough on its own: the signed file must also exist.
    if (GetFileAttributesW(strSigned.c_str()) == INVALID_FILE_ATTRIBUTES) {
        strError = "signing command left no signed file at " + ToUtf8(strSigned);
        return false;
    }
    return true;
}

long CheckSignature(const std::wstring& strPath)
{
    WINTRUST_FILE_INFO file = {};
    file.cbStruct = sizeof(file);
    file.pcwszFilePath = strPath.c_str();
    WINTRUST_DATA data = {};
    data.cbStruct = sizeof(data);
    data.dwUIChoice = WTD_UI_NONE;
    // Revocation is not checked, so the answer does not depend on reaching revocation servers.
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG lResult = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    // The verify call keeps state data that this close call releases; the function returns the
    // first call's answer.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    return lResult;
}

bool IsSignerUntrusted(const std::wstring& strPath, bool* pbSelfSigned)
{
    *pbSelfSigned = false;
    HCERTSTORE hStore = nullptr;
    HCRYPTMSG hMessage = nullptr;
    // Only a signature embedded in the file in binary form is read; for any other file the
    // function returns false and leaves *pbSelfSigned false.
    if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, strPath.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                          CERT_QUERY_FORMAT_FLAG_BINARY, 0, nullptr, nullptr, nullptr, &hStore, &hMessage, nullptr))
        return false;
    bool bUntrusted = false;
    DWORD cbSigner = 0;
    std::vector<BYTE> signer;
    if (CryptMsgGetParam(hMessage, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &cbSigner) && cbSigner != 0) {
        signer.resize(cbSigner);
        if (CryptMsgGetParam(hMessage, CMSG_SIGNER_INFO_PARAM, 0, signer.data(), &cbSigner)) {
            const CMSG_SIGNER_INFO* pSigner = reinterpret_cast<const CMSG_SIGNER_INFO*>(signer.data());
            CERT_INFO info = {};
            // The signer info names its certificate by issuer and serial number, which
            // CERT_FIND_SUBJECT_CERT looks up in the signature's own store.
            info.Issuer = pSigner->Issuer;
            info.SerialNumber = pSigner->SerialNumber;
            PCCERT_CONTEXT pCert = CertFindCertificateInStore(hStore, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                              CERT_FIND_SUBJECT_CERT, &info, nullptr);
            if (pCert) {
                *pbSelfSigned = CertCompareCertificateName(X509_ASN_ENCODING, &pCert->pCertInfo->Subject,
                                                           &pCert->pCertInfo->Issuer) != FALSE;
                CERT_CHAIN_PARA para = {};
                para.cbSize = sizeof(para);
                PCCERT_CHAIN_CONTEXT pChain = nullptr;
                // The signature's store is passed as an extra store so that intermediates carried
                // in the file can complete the chain; chain errors other than these two flags,
                // such as expiry, do not count.
                if (CertGetCertificateChain(nullptr, pCert, nullptr, hStore, &para, 0, nullptr, &pChain) && pChain) {
                    bUntrusted = (pChain->TrustStatus.dwErrorStatus &
                                  (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) != 0;
                    CertFreeCertificateChain(pChain);
                }
                // A self-signed signer counts as untrusted even when its chain shows neither an
                // untrusted root nor a partial chain.
                bUntrusted = bUntrusted || *pbSelfSigned;
                CertFreeCertificateContext(pCert);
            }
        }
    }
    CryptMsgClose(hMessage);
    CertCloseStore(hStore, 0);
    return bUntrusted;
}
