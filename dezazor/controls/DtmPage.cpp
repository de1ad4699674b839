#include "DtmPage.h"

#include "XmlHelpers.h"
#include "com/ComGuard.h"
#include "com/Variant.h"

namespace page {

CDtmPage::CDtmPage(const CLSID& clsid, HINSTANCE resources, UINT dialogId, SIZE pixels)
    : DialogControl(clsid, resources, dialogId, pixels) {}

CDtmPage::~CDtmPage() = default;

// ------------------------------------------------------------ IDtmActiveXControl

STDMETHODIMP CDtmPage::Init(BSTR invokeId, BSTR functionCall, IDtm* dtm, VARIANT_BOOL* result) {
    if (result == nullptr) return E_POINTER;
    *result = VARIANT_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        if (dtm == nullptr || functionCall == nullptr || invokeId == nullptr || invokeId_ ||
            SysStringLen(invokeId) == 0)
            return S_FALSE;
        com::ComPtr<IUnknown> identity;
        if (FAILED(identity.QueryFrom(dtm, IID_IUnknown))) return S_FALSE;
        invokeId_ = com::Bstr::CopyOf(invokeId);
        dtm_ = std::move(identity);
        idtm_.QueryFrom(dtm_.get());
        functionCall_ = com::Bstr::CopyOf(functionCall);

        if (RegisterWithDtm() != S_OK) {
            ReleaseDtm();
            return S_FALSE;
        }
        // The function id of the call; the prefix of its namespace is the caller's.
        com::ComPtr<IXMLDOMDocument2> doc;
        VARIANT_BOOL loaded = VARIANT_FALSE;
        LONG id = 0;
        if (LoadPlainXMLDocument(functionCall_, doc.Out(), &loaded) != S_OK || loaded != VARIANT_TRUE ||
            GetXMLNodeLong(&id, doc.get(), L"FDT/FDTFunctionCall/@*[local-name()='functionId']") != S_OK) {
            UnregisterFromDtm();
            ReleaseDtm();
            return S_FALSE;
        }
        functionId_ = id;

        VARIANT_BOOL attached = VARIANT_FALSE;
        if (AttachDtm(dtm_.get(), &attached) != S_OK || attached != VARIANT_TRUE) return S_FALSE;

        com::ComPtr<IqxFdtActiveXContainer> container;
        if (SUCCEEDED(container.QueryFrom(dtm_.get()))) {
            com::Variant value;
            value.vt = VT_BOOL;
            value.boolVal = readOnly_ ? VARIANT_FALSE : VARIANT_TRUE;
            // A container that does not broadcast leaves the page as it is.
            container->BroadcastActiveXProperty(com::Variant(static_cast<int>(kPropertyEditable)), value);
        }
        *result = VARIANT_TRUE;
        return S_OK;
    });
}

STDMETHODIMP CDtmPage::PrepareToRelease(VARIANT_BOOL* result) {
    if (result == nullptr) return E_POINTER;
    *result = VARIANT_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        status_ = kStatusReleasing;
        VARIANT_BOOL detached = VARIANT_FALSE;
        if (DetachDtm(&detached) != S_OK || detached != VARIANT_TRUE) return S_FALSE;
        HRESULT hr = UnregisterFromDtm();
        if (hr == S_OK) *result = VARIANT_TRUE;
        return hr;
    });
}

HRESULT CDtmPage::RegisterWithDtm() {
    com::ComPtr<IqxFdtActiveXManagement> management;
    if (SUCCEEDED(management.QueryFrom(dtm_.get()))) {
        HRESULT hr = management->AddActiveX(invokeId_, Identity(), 0);
        return FAILED(hr) ? hr : S_OK;
    }
    com::ComPtr<IqxFdtActiveXContainer> container;
    if (SUCCEEDED(container.QueryFrom(dtm_.get()))) {
        HRESULT hr = container->RegisterActiveX(invokeId_, Identity());
        return FAILED(hr) ? hr : S_OK;
    }
    return E_NOINTERFACE;
}

HRESULT CDtmPage::UnregisterFromDtm() {
    if (!dtm_) return E_FAIL;
    com::ComPtr<IqxFdtActiveXManagement> management;
    if (SUCCEEDED(management.QueryFrom(dtm_.get())))
        return SUCCEEDED(management->RemoveActiveX(invokeId_)) ? S_OK : S_FALSE;
    com::ComPtr<IqxFdtActiveXContainer> container;
    if (SUCCEEDED(container.QueryFrom(dtm_.get()))) {
        HRESULT hr = container->RegisterActiveX(invokeId_, nullptr);
        return FAILED(hr) ? hr : S_OK;
    }
    return E_FAIL;
}

void CDtmPage::ReleaseDtm() {
    invokeId_.Reset();
    functionCall_.Reset();
    idtm_ = com::ComPtr<IDtm>();
    dtm_ = com::ComPtr<IUnknown>();
}

// ------------------------------------------------------------ IqxFdtActiveX4

STDMETHODIMP CDtmPage::OnDtmStateChanged(long state) {
    dtmState_ = state;
    if (state == kDtmOnline)
        status_ = kStatusOnline;
    else if (status_ > 7)
        status_ = kStatusLeftOnline;
    return S_OK;
}

STDMETHODIMP CDtmPage::SetProperty(VARIANT id, VARIANT value) {
    if (status_ == kStatusReleasing) return S_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        com::Variant key;
        if (FAILED(VariantChangeType(&key, &id, 0, VT_I4))) return E_INVALIDARG;
        if (key.lVal == kPropertyEditable) {
            com::Variant flag;
            if (FAILED(VariantChangeType(&flag, &value, 0, VT_BOOL))) return E_INVALIDARG;
            readOnly_ = flag.boolVal == VARIANT_FALSE;
            return S_OK;
        }
        return S_FALSE;
    });
}

STDMETHODIMP CDtmPage::AttachDtm(IUnknown* dtm, VARIANT_BOOL* ok) {
    if (ok == nullptr) return E_POINTER;
    *ok = VARIANT_FALSE;
    if (dtm == nullptr) return S_FALSE;
    // The parameter handler is optional until the page has parameters to show.
    parameterHandler_ = com::ComPtr<IUnknown>();
    dtm->QueryInterface(__uuidof(IqxFdtParameterHandler4), parameterHandler_.OutVoid());
    *ok = VARIANT_TRUE;
    return S_OK;
}

STDMETHODIMP CDtmPage::DetachDtm(VARIANT_BOOL* ok) {
    if (ok == nullptr) return E_POINTER;
    parameterHandler_ = com::ComPtr<IUnknown>();
    *ok = VARIANT_TRUE;
    return S_OK;
}

STDMETHODIMP CDtmPage::SetPageModified(long modified) {
    modified_ = modified;
    return S_OK;
}

STDMETHODIMP CDtmPage::GetActiveXStatus(long* status) {
    if (status == nullptr) return E_POINTER;
    *status = status_;
    return S_OK;
}

STDMETHODIMP CDtmPage::SetActiveXStatus(long status) {
    status_ = status;
    return S_OK;
}

// ------------------------------------------------------------ IqxFdtActiveXInfo

STDMETHODIMP CDtmPage::GetActiveXInfo(VARIANT, VARIANT* value) {
    if (value == nullptr) return E_POINTER;
    VariantInit(value);
    return E_NOTIMPL;
}

STDMETHODIMP CDtmPage::SetFrame(IUnknown* frame) {
    frame_ = com::ComPtr<IUnknown>();
    if (frame != nullptr) {
        frame->AddRef();
        frame_.Attach(frame);
    }
    return S_OK;
}

// ------------------------------------------------------------ close path

HRESULT CDtmPage::OnCloseRequest() {
    com::ComPtr<IqxFdtActiveXContainer> container;
    if (!dtm_ || FAILED(container.QueryFrom(dtm_.get()))) return E_NOINTERFACE;
    VARIANT_BOOL closed = VARIANT_FALSE;
    HRESULT hr = container->CloseActiveX(invokeId_, &closed);
    if (FAILED(hr)) return hr;
    return closed == VARIANT_TRUE ? S_OK : S_FALSE;
}

}  // namespace page
