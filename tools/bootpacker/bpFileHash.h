// The SHA-256 digest of a whole file, as catalogues of installers (a winget manifest's
// InstallerSha256) name the file they download. Computed with the system's cryptographic
// provider, reading the file in fixed-size pieces, so a file of any size needs the same memory.
//
// Threading: no shared state; safe on any thread.
#pragma once
#include <string>

// strHex: 64 upper-case hex digits. False with a message ("PATH: ...") when the file cannot be
// read or the provider cannot hash.
bool Sha256OfFile(const std::wstring& strPath, std::string& strHex, std::string& strError);
