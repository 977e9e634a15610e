/*
 * Computes a file's SHA-256 with the system's CryptoAPI. It opens and sizes the file, acquires a
 * verify-only provider context and a SHA-256 hash object, feeds the file to the hash in pieces of
 * at most kPieceBytes, and formats the 32-byte digest as upper-case hex. The two small classes own
 * the handles, so every early return releases them. Each failure becomes one message that begins
 * with the path.
 */
#include "bpFileHash.h"

#include <windows.h>
#include <wincrypt.h>

#include <cctype>
#include <vector>

#include "bpResultText.h"
#include "bpText.h"
#include "kqFile.h"

namespace {

// Each piece costs one read and one CryptHashData call, so a 2.5 MiB file is hashed as 1 MiB, 1
// MiB and 0.5 MiB.
const DWORD kPieceBytes = 1024 * 1024;
const DWORD kSha256Bytes = 32;

// The provider context, released with the object.
class CCryptProvider
{
public:
    CCryptProvider() = default;
    ~CCryptProvider()
    {
        if (m_hProvider)
            CryptReleaseContext(m_hProvider, 0);
    }
    CCryptProvider(const CCryptProvider&) = delete;
    CCryptProvider& operator=(const CCryptProvider&) = delete;

    // CRYPT_VERIFYCONTEXT asks for a context without a key container, which is all hashing needs;
    // PROV_RSA_AES is a provider type that offers CALG_SHA_256.
    bool Acquire()
    {
        return CryptAcquireContextW(&m_hProvider, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT) != FALSE;
    }
    HCRYPTPROV Get() const { return m_hProvider; }

private:
    HCRYPTPROV m_hProvider = 0;
};

// One hash object, destroyed with the object.
class CCryptHash
{
public:
    CCryptHash() = default;
    ~CCryptHash()
    {
        if (m_hHash)
            CryptDestroyHash(m_hHash);
    }
    CCryptHash(const CCryptHash&) = delete;
    CCryptHash& operator=(const CCryptHash&) = delete;

    bool Create(HCRYPTPROV hProvider) { return CryptCreateHash(hProvider, CALG_SHA_256, 0, 0, &m_hHash) != FALSE; }
    HCRYPTHASH Get() const { return m_hHash; }

private:
    HCRYPTHASH m_hHash = 0;
};

std::string SystemError(DWORD dwError)
{
    return DescribeResult(HRESULT_FROM_WIN32(dwError));
}

}  // namespace

bool Sha256OfFile(const std::wstring& strPath, std::string& strHex, std::string& strError)
{
    const std::string strSource = ToUtf8(strPath);
    CFile file;
    ULONGLONG ullSize = 0;
    if (!file.Open(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL) ||
        !file.GetSize(&ullSize)) {
        strError = strSource + ": cannot open the file: " + SystemError(file.GetLastError());
        return false;
    }
    CCryptProvider provider;
    // The hash is declared after the provider, so it is destroyed before the provider context is
    // released.
    CCryptHash hash;
    if (!provider.Acquire() || !hash.Create(provider.Get())) {
        strError = strSource + ": the system cannot compute SHA-256: " + SystemError(GetLastError());
        return false;
    }
    // The buffer is never larger than the file. An empty file gets an empty buffer, the loop never
    // runs, and the digest of no data is returned.
    std::vector<BYTE> piece(static_cast<size_t>(ullSize < kPieceBytes ? ullSize : kPieceBytes));
    for (ULONGLONG ullDone = 0; ullDone < ullSize;) {
        const DWORD dwCount = static_cast<DWORD>(ullSize - ullDone < kPieceBytes ? ullSize - ullDone : kPieceBytes);
        if (!file.Read(piece.data(), dwCount)) {
            strError = strSource + ": cannot read the file: " + SystemError(file.GetLastError());
            return false;
        }
        if (!CryptHashData(hash.Get(), piece.data(), dwCount, 0)) {
            strError = strSource + ": the system cannot compute SHA-256: " + SystemError(GetLastError());
            return false;
        }
        ullDone += dwCount;
    }
    BYTE abDigest[kSha256Bytes] = {};
    DWORD cbDigest = sizeof(abDigest);
    // Besides outright failure, any digest length other than 32 bytes is refused, so on success
    // strHex always has 64 digits.
    if (!CryptGetHashParam(hash.Get(), HP_HASHVAL, abDigest, &cbDigest, 0) || cbDigest != kSha256Bytes) {
        strError = strSource + ": the system cannot compute SHA-256: " + SystemError(GetLastError());
        return false;
    }
    strHex = FormatHex(abDigest, cbDigest);
    // The digits are upper-cased here, whatever case FormatHex produces.
    for (char& ch : strHex)
        ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    return true;
}
