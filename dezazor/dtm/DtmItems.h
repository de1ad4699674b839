// The DTM's items: its own parameters as instance items
// (IDtmSingleInstanceDataAccess) and as device items read and written
// through the device (IqxSdaHandler, answered through the frame's SDA
// callback). The parameter handler is reached through ItemsHost.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include "CParamCollection.h"
#include "DtmFrame.h"
#include "DtmLock.h"
#include "MsxmlClasses.h"

namespace dtm {

class ItemsHost {
public:
    virtual ~ItemsHost() = default;
    virtual const CParamCollection& Parameters() = 0;
    // The DTM's own unknown, for its validation interface.
    virtual IUnknown* Own() = 0;
    // A document from the frame, parsed as the DTM parses documents.
    virtual HRESULT ParseDocument(BSTR xml, IXMLDOMDocument2** document, VARIANT_BOOL* ok) = 0;
    virtual HRESULT GetParameterValue(ULONG id, VARIANT* value) = 0;
    virtual HRESULT SetParameterValue(ULONG id, const VARIANT& value) = 0;
    virtual HRESULT GetParameterFields(ULONG id, ULONG mask, ParInfo* info) = 0;
    virtual HRESULT ReadFromDevice(ULONG id, VARIANT_BOOL* done) = 0;
    virtual HRESULT WriteToDevice(ULONG id, const VARIANT& value, VARIANT_BOOL* done) = 0;
    // fdt:Variant elements.
    virtual HRESULT ToFdtVariantXml(const VARIANT& value, BSTR* xml) = 0;
    virtual HRESULT FromFdtVariantXml(IXMLDOMNode* element, VARIANT* value) = 0;
};

class DtmItems {
public:
    DtmItems(ItemsHost& host, DtmFrame& frame, DtmLock& lock) : host_(host), frame_(frame), lock_(lock) {}

    // IDtmSingleInstanceDataAccess
    HRESULT ItemList(BSTR* itemList);
    HRESULT Read(BSTR selection, BSTR* itemList);
    // Holds a lock count while it writes.
    HRESULT Write(BSTR itemList, BSTR* result);
    // IqxSdaHandler: the device item list, and the answer to a read or
    // write request once the DTM is online.
    HRESULT SdaItemList(BSTR invokeId);
    HRESULT SdaAnswer(BSTR invokeId, BSTR document, bool write);

private:
    ItemsHost& host_;
    DtmFrame& frame_;
    DtmLock& lock_;
};

}  // namespace dtm
