// CDtmPage: the base of the DTM's pages. A dialog control that takes part in
// the frame's page protocol (Init, PrepareToRelease), registers itself with
// its DTM's page container, follows the DTM's state and turns close requests
// into the container's CloseActiveX. The parameter exchange of the toolkit
// interface answers E_NOTIMPL for now.
#pragma once

#include <windows.h>
#include <ocidl.h>

#include <span>

#include "activex/DialogControl.h"
#include "com/Bstr.h"
#include "com/ComPtr.h"
#include "com/DispatchImpl.h"
#include "qxFdtInterfaces.h"

namespace page {

// Status of a page.
inline constexpr long kStatusOnline = 9;
inline constexpr long kStatusLeftOnline = 8;
inline constexpr long kStatusReleasing = 4;
// DTM state "online".
inline constexpr long kDtmOnline = 12;
// Property "editing allowed".
inline constexpr long kPropertyEditable = 9993;

class CDtmPage : public ax::DialogControl,
                 public com::DispatchImpl<IDtmActiveXControl>,
                 public com::DispatchImpl<IqxFdtActiveX4>,
                 public com::DispatchImpl<IqxFdtActiveXInfo>,
                 public com::DispatchImpl<IqxFDTParamGroupDisplayEvent> {
public:
    // IDtmActiveXControl
    STDMETHODIMP Init(BSTR invokeId, BSTR functionCall, IDtm* dtm, VARIANT_BOOL* result) override;
    STDMETHODIMP PrepareToRelease(VARIANT_BOOL* result) override;

    // IqxFdtActiveX4
    STDMETHODIMP OnDtmStateChanged(long state) override;
    STDMETHODIMP OnTraceMessage(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP ShowDtmMessage(VARIANT, BSTR, VARIANT) override { return E_NOTIMPL; }
    STDMETHODIMP SetProperty(VARIANT id, VARIANT value) override;
    STDMETHODIMP AttachDtm(IUnknown* dtm, VARIANT_BOOL* ok) override;
    STDMETHODIMP DetachDtm(VARIANT_BOOL* ok) override;
    STDMETHODIMP UpdateParameterDisplay(long) override { return E_NOTIMPL; }
    STDMETHODIMP FillEnumerationList(long) override { return E_NOTIMPL; }
    STDMETHODIMP RefreshEnumerationDisplay(long) override { return E_NOTIMPL; }
    STDMETHODIMP SetPageModified(long modified) override;
    STDMETHODIMP FocusFirstInvalidParameter() override { return E_NOTIMPL; }
    STDMETHODIMP WriteParameterDisplay(long, VARIANT) override { return E_NOTIMPL; }
    STDMETHODIMP WriteParameterDisplayByID(long, VARIANT) override { return E_NOTIMPL; }
    STDMETHODIMP WriteEnumerationDisplay(long, VARIANT) override { return E_NOTIMPL; }
    STDMETHODIMP WriteBitEnumerationDisplay(long, VARIANT) override { return E_NOTIMPL; }
    STDMETHODIMP ReadParameterDisplay(long, VARIANT*) override { return E_NOTIMPL; }
    STDMETHODIMP ReadEnumerationDisplay(long, VARIANT*) override { return E_NOTIMPL; }
    STDMETHODIMP CheckEnumerationDisplay(long, VARIANT*, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP ReadBitEnumerationDisplay(long, VARIANT*) override { return E_NOTIMPL; }
    STDMETHODIMP CheckBitEnumerationDisplay(long, VARIANT*, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP ReadParameterDisplayByID(long, VARIANT*) override { return E_NOTIMPL; }
    STDMETHODIMP ValidateParameterDisplay(long, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP ValidateEnumerationDisplay(long, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP ValidateBitEnumerationDisplay(long, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP ValidateParameterByID(long, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP SetParameterState(long, long) override { return E_NOTIMPL; }
    STDMETHODIMP SetParameterStateByID(long, long) override { return E_NOTIMPL; }
    STDMETHODIMP UpdateEditMode(long) override { return E_NOTIMPL; }
    STDMETHODIMP EnableHelpButton(long) override { return E_NOTIMPL; }
    STDMETHODIMP LoadParameterFromDtm(long) override { return E_NOTIMPL; }
    STDMETHODIMP LoadDeviceValueFromDtm(long) override { return E_NOTIMPL; }
    STDMETHODIMP StoreParameterToDtm(long) override { return E_NOTIMPL; }
    STDMETHODIMP StoreDeviceValueToDtm(long) override { return E_NOTIMPL; }
    STDMETHODIMP LoadEnumerationInfo(long) override { return E_NOTIMPL; }
    STDMETHODIMP GetDtmParameterState(long, long*) override { return E_NOTIMPL; }
    STDMETHODIMP GetDtmParameterValue(long, VARIANT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetDtmDeviceValue(long, VARIANT*) override { return E_NOTIMPL; }
    STDMETHODIMP SetDtmParameterValue(long, VARIANT) override { return E_NOTIMPL; }
    STDMETHODIMP GetDtmParameterLimits(long, VARIANT*, VARIANT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetDtmParameterType(long, unsigned short*) override { return E_NOTIMPL; }
    STDMETHODIMP UploadParameter(long) override { return E_NOTIMPL; }
    STDMETHODIMP StoreParameterToDevice(long) override { return E_NOTIMPL; }
    STDMETHODIMP ReadDeviceParameter(long) override { return E_NOTIMPL; }
    STDMETHODIMP WriteDeviceParameter(long) override { return E_NOTIMPL; }
    STDMETHODIMP WriteUnitDisplay(long) override { return E_NOTIMPL; }
    STDMETHODIMP GetParameterUnit(long, BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP ValidateParameter(long, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP OnParameterDropDown(long, long, long, long*) override { return E_NOTIMPL; }
    STDMETHODIMP OnParameterCommand(long, long, long, long*) override { return E_NOTIMPL; }
    STDMETHODIMP OnParameterSetFocus(long, long, long, long*) override { return E_NOTIMPL; }
    STDMETHODIMP OnShowPage(unsigned long, long, long, long*) override { return E_NOTIMPL; }
    STDMETHODIMP OnCtlColorEdit(unsigned long, long, long, long*) override { return E_NOTIMPL; }
    STDMETHODIMP OnCtlColorListBox(unsigned long, long, long, long*) override { return E_NOTIMPL; }
    STDMETHODIMP OnCtlColorStatic(unsigned long, long, long, long*) override { return E_NOTIMPL; }
    STDMETHODIMP ReservedHook1(unsigned long, long, long, long*) override { return E_NOTIMPL; }
    STDMETHODIMP ReservedHook2(unsigned long, long, long, long*) override { return E_NOTIMPL; }
    STDMETHODIMP GetActiveXStatus(long* status) override;
    STDMETHODIMP SetActiveXStatus(long status) override;
    STDMETHODIMP InitStateColors() override { return E_NOTIMPL; }
    STDMETHODIMP IsSameValue(VARIANT, VARIANT, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP GetControlClass(long, long*) override { return E_NOTIMPL; }
    STDMETHODIMP GetControlClassByID(long, long*) override { return E_NOTIMPL; }

    // IqxFdtActiveXInfo
    STDMETHODIMP GetActiveXInfo(VARIANT id, VARIANT* value) override;
    STDMETHODIMP CheckActiveXValue(VARIANT, VARIANT) override { return E_NOTIMPL; }
    STDMETHODIMP SetFrame(IUnknown* frame) override;

    // IqxFDTParamGroupDisplayEvent
    STDMETHODIMP OnParamGroupEvent(long, long, VARIANT) override { return S_FALSE; }

    long Status() const { return status_; }
    long DtmState() const { return dtmState_; }
    long FunctionId() const { return functionId_; }
    const com::Bstr& InvokeId() const { return invokeId_; }

protected:
    CDtmPage(const CLSID& clsid, HINSTANCE resources, UINT dialogId, SIZE pixels);
    ~CDtmPage() override;

    // The close request asks the DTM's container to close the page.
    HRESULT OnCloseRequest() override;

private:
    HRESULT RegisterWithDtm();
    HRESULT UnregisterFromDtm();
    void ReleaseDtm();

    com::Bstr invokeId_;
    com::Bstr functionCall_;
    com::ComPtr<IUnknown> dtm_;
    com::ComPtr<IDtm> idtm_;
    com::ComPtr<IUnknown> parameterHandler_;
    com::ComPtr<IUnknown> frame_;
    long functionId_ = 0;
    long dtmState_ = 0;
    long status_ = 0;
    long modified_ = 0;
    bool readOnly_ = false;
};

// The interface map rows of the page base for the most derived class T.
template <class T>
constexpr std::array<com::InterfaceEntry, 6> PageInterfaces() {
    return {
        com::Entry<T, IDispatch, IDtmActiveXControl>(),
        com::Entry<T, IDtmActiveXControl>(),
        com::Entry<T, IqxFdtActiveX4>(),
        com::Entry<T, IqxFdtActiveXInfo>(),
        com::Entry<T, IqxFDTParamGroupDisplayEvent>(),
        com::Entry<T, IUnknown, IDtmActiveXControl>(),
    };
}

}  // namespace page
