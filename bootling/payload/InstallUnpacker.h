// Unpacks a package into the install cache: the program itself becomes CacheStub.exe (its
// signature fields repaired), the install UI archive is unpacked into the cache folder and the
// other archives are handed on as streams in a key-value collection, where the install engine
// reads them later. The marker extract.dat in the cache folder makes a second run keep what the
// first one wrote and only collect the streams again.
#pragma once
#include <windows.h>

#include <string>

#include "SetupModuleInterfaces.h"
#include "ZIRA_FilePacker.h"
#include "kqSmartPtr.h"
#include "kqValueCollection.h"

// Keys of the archive streams in the stream collection.
// Keys of the archive streams in the stream collection: the install context's.
enum EPackageStreamKey : DWORD
{
    ePackageStreamKey_Product = eContextKey_ProductArchive,
    ePackageStreamKey_InstallPackage = eContextKey_LayoutArchive,
    ePackageStreamKey_AuxPackage = eContextKey_AuxArchive,
};

class CInstallUnpacker : public ZIRA::CFilePacker
{
public:
    CInstallUnpacker() = default;
    ~CInstallUnpacker() override = default;

    // Unpacks the package at pszPackagePath into pszTargetFolder; pStreams receives the archive
    // streams (one reference is held until the next call or the end of this object).
    HRESULT ExtractPackage(IKeyValueCollection* pStreams, const wchar_t* pszTargetFolder, const wchar_t* pszPackagePath);

    // Removes the folder's extract.dat, so that the next ExtractPackage unpacks everything
    // afresh: true when no marker is left.
    static bool ClearExtractionMark(const wchar_t* pszTargetFolder);

    ZIRA::EExtractType GetExtractType(DWORD dwFileType) override;
    HRESULT OnExtractStream(DWORD dwFileType, IByteStream* pStream, const wchar_t* pszFileName,
                            ULONGLONG ullSize) override;

    // Writes the program (bytes 0 to the package table) as CacheStub.exe in the target folder
    // and makes its security directory describe only its own certificate again.
    HRESULT HandleStub(IByteStream* pStream, ULONGLONG ullSize);
    // Unpacks the install UI archive into the target folder.
    HRESULT HandleUIPackage(IByteStream* pStream);
    // Stores the stream (and with it its open file) in the collection under the key.
    HRESULT HandleStream(IByteStream* pStream, DWORD dwKey);

    std::wstring m_strTargetFolder;
    CSmartPtr<IKeyValueCollection> m_spStreams;
    // extract.dat was present when ExtractPackage began.
    bool m_bExtractedBefore = false;
};
