// The DTM's information documents: the product settings they are made from,
// the information document (with the translation's languages), the check of
// a device type the frame offers (the element is kept in the data set) and
// the check of a stored data set's format.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <string>

#include "DtmFrame.h"
#include "DtmStorage.h"
#include "MsxmlClasses.h"

namespace dtm {

// Product settings read at creation.
struct ProductSettings {
    std::wstring iconPath;
    ULONG devTypes = 0;
    BYTE newDevDtmAddress = 2;  // parameter 1014
};

// The product key "Software\Morvane Technologies\viDUDU DezaZOR V2" below root.
ProductSettings ReadProductSettings(HKEY root);

// What the document parts need of the DTM object.
class DocumentHost {
public:
    virtual ~DocumentHost() = default;
    // A document parsed as the DTM parses documents.
    virtual HRESULT ParseDocument(BSTR xml, IXMLDOMDocument2** document, VARIANT_BOOL* ok) = 0;
    virtual HRESULT TranslationPath(BSTR* folder) = 0;
    // The DTM's own unknown, for its translation interface.
    virtual IUnknown* Own() = 0;
};

class DtmInformation {
public:
    DtmInformation(DocumentHost& host, DtmFrame& frame, const ProductSettings& settings, DtmStorage& storage)
        : host_(host), frame_(frame), settings_(settings), storage_(storage) {}

    HRESULT Build(BSTR* information);
    // accepted when the element's name is one the information offers.
    HRESULT CheckDeviceType(IUnknown* document, VARIANT_BOOL* accepted);
    // A stored device-type element: one fdt:DtmDeviceType element, nothing
    // else, whose name the information offers.
    bool OffersStoredDeviceType(BSTR element);
    // S_OK for the current format, S_FALSE for an older one.
    static HRESULT CheckDataSetFormat(IUnknown* stream);

private:
    // The name of the fdt:DtmDeviceType node is one the information offers.
    bool Offers(IXMLDOMNode* type);
    HRESULT AddSupportedLanguages(const std::wstring& text, BSTR* result);

    DocumentHost& host_;
    DtmFrame& frame_;
    const ProductSettings& settings_;
    DtmStorage& storage_;
};

}  // namespace dtm
