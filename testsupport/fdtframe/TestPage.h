// A test page: a COM object answering the page interfaces that the DTM's
// page container drives, journalling what it is told in order; its answers
// are scripted.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "qxFdtInterfaces.h"

namespace fdtframe {

// Set these through TestPage::script() before the page goes to a container: the page reads them at
// the moment a call arrives and takes no lock for them. With the defaults it offers
// IqxFdtActiveXInfo, answers information 1 with an empty string and information 32 with an empty
// variant, and accepts state changes.
struct PageScript {
    // When false, QueryInterface answers E_NOINTERFACE for IqxFdtActiveXInfo. A caller that
    // already holds the interface keeps a working pointer, so the choice has to be made before the
    // page is opened.
    bool info = true;                 // answers the information interface
    // Handed out as a fresh BSTR of exactly this length each time information 1 is asked for, so
    // the caller owns its copy.
    std::wstring functionCall;        // information 1
    // Belongs to the page once set: GetActiveXInfo answers with a VariantCopy and the destructor
    // calls VariantClear. A BSTR or array put here must not be freed by the test, and an old value
    // has to be cleared before a new one replaces it.
    VARIANT refreshList{};            // information 32 (VT_EMPTY: none)
    // Compared with ids that arrive as VT_UI4. The default 0 therefore refuses id 0, and 9996 sent
    // as VT_I4 passes even when this is 9996.
    ULONG failProperty = 0;           // SetProperty of this id fails
    // The notification is journalled before E_FAIL is returned, so a test can still see which
    // state was refused.
    bool failState = false;           // OnDtmStateChanged fails
};

// Both bases bring an IUnknown part of their own; one set of overrides serves both, and
// QueryInterface picks the pointer to hand out. Create gives one reference, a container adds its
// own, and the last Release deletes the object. Journal lines stand in the order in which the
// calls took lock_.
class TestPage final : public IqxFdtActiveX4, public IqxFdtActiveXInfo {
public:
    // A new page (one reference).
    static TestPage* Create(std::wstring name);

    // This is the live script, not a copy, so a change takes effect with the next call that reads
    // it.
    PageScript& script() { return script_; }
    // "OnDtmStateChanged 7", "SetProperty 9996=<FDT/>", "SetFrame", "GetActiveXInfo 1", ...
    std::vector<std::wstring> Journal() const;
    void ClearJournal();
    const std::wstring& name() const { return name_; }
    // A plain read, meant for checks while no call is running: fdtwalk expects 1 after
    // RemoveActiveX, which shows that the container gave back what it took.
    LONG refs() const { return refs_; }

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    // IDispatch (called through the vtables only)
    STDMETHODIMP GetTypeInfoCount(UINT* count) override;
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }

    // IqxFdtActiveX4: what the container calls
    STDMETHODIMP OnDtmStateChanged(LONG state) override;
    STDMETHODIMP OnTraceMessage(BSTR text) override;
    STDMETHODIMP ShowDtmMessage(VARIANT first, BSTR text, VARIANT last) override;
    STDMETHODIMP SetProperty(VARIANT id, VARIANT value) override;
    // The stubs that answer E_NOTIMPL leave no journal line and do not touch their out parameters,
    // so a caller has to look at the HRESULT before it reads a result.
    STDMETHODIMP AttachDtm(IUnknown*, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP DetachDtm(VARIANT_BOOL*) override { return E_NOTIMPL; }
    // the rest of the page interface is not used by the container
    STDMETHODIMP UpdateParameterDisplay(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP FillEnumerationList(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP RefreshEnumerationDisplay(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP SetPageModified(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP FocusFirstInvalidParameter() override { return E_NOTIMPL; }
    STDMETHODIMP WriteParameterDisplay(LONG, VARIANT) override { return E_NOTIMPL; }
    STDMETHODIMP WriteParameterDisplayByID(LONG, VARIANT) override { return E_NOTIMPL; }
    STDMETHODIMP WriteEnumerationDisplay(LONG, VARIANT) override { return E_NOTIMPL; }
    STDMETHODIMP WriteBitEnumerationDisplay(LONG, VARIANT) override { return E_NOTIMPL; }
    STDMETHODIMP ReadParameterDisplay(LONG, VARIANT*) override { return E_NOTIMPL; }
    STDMETHODIMP ReadEnumerationDisplay(LONG, VARIANT*) override { return E_NOTIMPL; }
    STDMETHODIMP CheckEnumerationDisplay(LONG, VARIANT*, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP ReadBitEnumerationDisplay(LONG, VARIANT*) override { return E_NOTIMPL; }
    STDMETHODIMP CheckBitEnumerationDisplay(LONG, VARIANT*, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP ReadParameterDisplayByID(LONG, VARIANT*) override { return E_NOTIMPL; }
    STDMETHODIMP ValidateParameterDisplay(LONG, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP ValidateEnumerationDisplay(LONG, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP ValidateBitEnumerationDisplay(LONG, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP ValidateParameterByID(LONG, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP SetParameterState(LONG, LONG) override { return E_NOTIMPL; }
    STDMETHODIMP SetParameterStateByID(LONG, LONG) override { return E_NOTIMPL; }
    STDMETHODIMP UpdateEditMode(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP EnableHelpButton(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP LoadParameterFromDtm(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP LoadDeviceValueFromDtm(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP StoreParameterToDtm(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP StoreDeviceValueToDtm(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP LoadEnumerationInfo(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP GetDtmParameterState(LONG, LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP GetDtmParameterValue(LONG, VARIANT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetDtmDeviceValue(LONG, VARIANT*) override { return E_NOTIMPL; }
    STDMETHODIMP SetDtmParameterValue(LONG, VARIANT) override { return E_NOTIMPL; }
    STDMETHODIMP GetDtmParameterLimits(LONG, VARIANT*, VARIANT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetDtmParameterType(LONG, USHORT*) override { return E_NOTIMPL; }
    STDMETHODIMP UploadParameter(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP StoreParameterToDevice(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP ReadDeviceParameter(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP WriteDeviceParameter(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP WriteUnitDisplay(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP GetParameterUnit(LONG, BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP ValidateParameter(LONG, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP OnParameterDropDown(LONG, LONG, LONG, LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP OnParameterCommand(LONG, LONG, LONG, LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP OnParameterSetFocus(LONG, LONG, LONG, LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP OnShowPage(ULONG, LONG, LONG, LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP OnCtlColorEdit(ULONG, LONG, LONG, LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP OnCtlColorListBox(ULONG, LONG, LONG, LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP OnCtlColorStatic(ULONG, LONG, LONG, LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP ReservedHook1(ULONG, LONG, LONG, LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP ReservedHook2(ULONG, LONG, LONG, LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP GetActiveXStatus(LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP SetActiveXStatus(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP InitStateColors() override { return E_NOTIMPL; }
    STDMETHODIMP IsSameValue(VARIANT, VARIANT, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP GetControlClass(LONG, LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP GetControlClassByID(LONG, LONG*) override { return E_NOTIMPL; }

    // IqxFdtActiveXInfo
    STDMETHODIMP GetActiveXInfo(VARIANT id, VARIANT* value) override;
    STDMETHODIMP CheckActiveXValue(VARIANT, VARIANT) override { return E_NOTIMPL; }
    STDMETHODIMP SetFrame(IUnknown* frame) override;

private:
    // Private like the destructor, so pages come from Create and end through Release; a page on
    // the stack would be deleted by Release and then destroyed again.
    explicit TestPage(std::wstring name);
    ~TestPage();
    void Note(std::wstring what);

    LONG refs_ = 1;
    std::wstring name_;
    PageScript script_;
    // Guards journal_ alone. It is mutable so that the const Journal() can lock it.
    mutable std::mutex lock_;
    std::vector<std::wstring> journal_;
};

// A variant as journal text ("<empty>" for none).
std::wstring VariantText(const VARIANT& v);

}  // namespace fdtframe
