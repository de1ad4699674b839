// IDtmSingleInstanceDataAccess and IqxSdaHandler: the guards over the items part.
#include "DtmStates.h"
#include "FdtRecords.h"
#include "HART_DezaZOR.h"
#include "com/ComGuard.h"
#include "com/Variant.h"

using com::Variant;

// What the items need of the DTM object.
class CHART_DezaZOR::ItemsLink final : public dtm::ItemsHost {
public:
    explicit ItemsLink(CHART_DezaZOR& dtm) : dtm_(dtm) {}
    const CParamCollection& Parameters() override { return dtm_.Parameters(); }
    IUnknown* Own() override { return dtm_.ControllingUnknown(); }
    HRESULT ParseDocument(BSTR xml, IXMLDOMDocument2** document, VARIANT_BOOL* ok) override {
        return dtm_.LoadXMLDocument(xml, document, ok);
    }
    HRESULT GetParameterValue(ULONG id, VARIANT* value) override {
        // The item side uses plain ULONG ids, while the DTM's value methods take the id as a
        // VARIANT, so it is wrapped as an unsigned long here. GetParameterFields takes the number
        // as it is.
        return dtm_.GetParameterValue(Variant(static_cast<unsigned long>(id)), value);
    }
    HRESULT SetParameterValue(ULONG id, const VARIANT& value) override {
        return dtm_.SetParameterValue(Variant(static_cast<unsigned long>(id)), value);
    }
    HRESULT GetParameterFields(ULONG id, ULONG mask, ParInfo* info) override {
        return dtm_.GetParameterFields(id, mask, info);
    }
    HRESULT ReadFromDevice(ULONG id, VARIANT_BOOL* done) override {
        // The call goes through the IqxFdtParameterHandler4 pointer, so it is resolved among that
        // interface's methods and not among everything the DTM class declares. WriteToDevice does
        // the same.
        IqxFdtParameterHandler4* handler = &dtm_;
        return handler->ReadParameterFromDevice(Variant(static_cast<unsigned long>(id)), done);
    }
    HRESULT WriteToDevice(ULONG id, const VARIANT& value, VARIANT_BOOL* done) override {
        IqxFdtParameterHandler4* handler = &dtm_;
        return handler->WriteParameterToDevice(Variant(static_cast<unsigned long>(id)), value, done);
    }
    HRESULT ToFdtVariantXml(const VARIANT& value, BSTR* xml) override { return dtm_.ToFdtVariantXml(value, xml); }
    HRESULT FromFdtVariantXml(IXMLDOMNode* element, VARIANT* value) override {
        return dtm_.FromFdtVariantXml(element, value);
    }

private:
    // A plain reference back to the DTM that made the link; the link must not be used after that
    // object is gone.
    CHART_DezaZOR& dtm_;
};

std::unique_ptr<dtm::ItemsHost> CHART_DezaZOR::MakeItemsLink() { return std::make_unique<ItemsLink>(*this); }

STDMETHODIMP CHART_DezaZOR::GetItemList(BSTR* itemList) {
    // Needs user level 2 or higher and a state from 8 to 12. A refusal answers S_FALSE, which is a
    // success code, and leaves *itemList as the caller passed it; it is set to null only once the
    // call is accepted.
    if (itemList == nullptr || life_.UserLevel() <= 1 || life_.State() < 8 || life_.State() > 12) return S_FALSE;
    *itemList = nullptr;
    return com::ComGuard([&] { return items_.ItemList(itemList); });
}

STDMETHODIMP CHART_DezaZOR::Read(BSTR selection, BSTR* itemList) {
    // An empty selection is refused like a null one, before the state is looked at.
    if (selection == nullptr || SysStringLen(selection) == 0 || itemList == nullptr || life_.UserLevel() <= 1)
        return S_FALSE;
    // State 11 is inside the range but excluded, so in state 11 GetItemList still answers while
    // Read and Write return S_FALSE.
    if (life_.State() < 8 || life_.State() > 12 || life_.State() == 11) return S_FALSE;
    *itemList = nullptr;
    return com::ComGuard([&] { return items_.Read(selection, itemList); });
}

STDMETHODIMP CHART_DezaZOR::Write(BSTR itemList, BSTR* result) {
    if (itemList == nullptr || SysStringLen(itemList) == 0 || result == nullptr || life_.UserLevel() <= 1)
        return S_FALSE;
    // Same states as Read: 8, 9, 10 and 12 pass.
    if (life_.State() < 8 || life_.State() > 12 || life_.State() == 11) return S_FALSE;
    *result = nullptr;
    return com::ComGuard([&] { return items_.Write(itemList, result); });
}

STDMETHODIMP CHART_DezaZOR::SdaItemListRequest(BSTR invokeId) {
    return com::ComGuard([&] { return items_.SdaItemList(invokeId); });
}

STDMETHODIMP CHART_DezaZOR::SdaReadRequest(VARIANT request) { return SdaRequest(request, false); }
STDMETHODIMP CHART_DezaZOR::SdaWriteRequest(VARIANT request) { return SdaRequest(request, true); }

// A read or write of device items: online first, then every item through
// the device paths; the frame always gets an answer, a bad item answered
// "invalidValue".
HRESULT CHART_DezaZOR::SdaRequest(const VARIANT& request, bool write) {
    return com::ComGuard([&]() -> HRESULT {
        SqxFDT_InstanceDataRequest data;
        if (!data.FromVariant(request) || !data.document || SysStringLen(data.document) == 0) return S_FALSE;
        // Level 1 is enough to read; a write needs level 2, as in Write.
        if (life_.UserLevel() < 1 || (write && life_.UserLevel() <= 1)) return S_FALSE;
        // Checked before going online, so a request in any other state returns without starting a
        // connection.
        if (life_.State() != dtm::kStateCommunicationSet && life_.State() != dtm::kStateGoingOnline &&
            life_.State() != dtm::kStateOnline)
            return S_FALSE;
        // S_OK alone is not enough: the state is read again, because the items are exchanged only
        // while the DTM is online. Another success code such as S_FALSE also ends the request
        // here.
        if (GoOnlineForRequest() != S_OK || life_.State() != dtm::kStateOnline) return S_FALSE;
        return items_.SdaAnswer(data.invokeId, data.document, write);
    });
}
