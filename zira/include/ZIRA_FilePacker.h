// The package walk of a self-extracting program. Behind the program's own image and the
// certificate it was signed with lie the package table and its files (the format is in
// ZIRA_PackageFormat.h; CPackageReader reads it). CFilePacker walks the table in order and
// hands every file to OnExtractStream as a stream, in the way GetExtractType chooses for its
// type; derived classes decide what happens to it. One thread at a time per object.
#pragma once
#include <windows.h>

#include "ZIRA_PEFileHelper.h"
#include "ZIRA_PackageFormat.h"
#include "kqByteStream.h"

namespace ZIRA {

// How Extract hands a file to OnExtractStream.
enum EExtractType : DWORD
{
    // The package stream itself at the file's first byte; the next file is found by the table,
    // however much of this one the callback read.
    eExtractType_Direct = 0,
    // A second open of the package file, narrowed to a window on the file.
    eExtractType_OwnHandle = 1,
    // Not handed on; nothing of the file is read.
    eExtractType_Skip = 2,
    // The package stream itself narrowed to a window on the file, its file position already
    // past the file: only skipped files may follow.
    eExtractType_Window = 3,
};

class CFilePacker : public CPEFileHelper
{
public:
    CFilePacker() = default;
    ~CFilePacker() override = default;
    CFilePacker(const CFilePacker&) = delete;
    CFilePacker& operator=(const CFilePacker&) = delete;

    // eExtractType_Skip unless a derived class wants the type.
    virtual EExtractType GetExtractType(DWORD dwFileType);
    // The stream is borrowed for the call (a callback that keeps it takes its own reference);
    // pszFileName is null for the stub. A negative result ends the walk.
    virtual HRESULT OnExtractStream(DWORD dwFileType, IByteStream* pStream, const wchar_t* pszFileName,
                                    ULONGLONG ullSize);

    // Does the file carry a package table behind its image and its own certificate.
    static bool ContainsPackage(const wchar_t* pszPath);
    // Walks the package table of the file (which may be the running program) and drives the
    // callbacks. The last callback result, S_OK when none ran.
    HRESULT Extract(const wchar_t* pszPath);
    // Copies ullSize bytes from the stream's position into a new file (its folders created);
    // a partly written file is left in place after a failure (CPackageReader::CopyStreamToFile).
    static HRESULT WriteStreamToDisk(const wchar_t* pszPath, IByteStream* pStream, ULONGLONG ullSize);

    // Length of the certificate at the end of the program's image (0: unsigned), set by Extract.
    DWORD m_dwStubSignatureSize = 0;

private:
    // ContainsPackage's look at the file: S_OK when a table starts behind the certificate,
    // S_FALSE when none does; a failure is logged.
    static HRESULT FindTable(const wchar_t* pszPath);
};

}  // namespace ZIRA
