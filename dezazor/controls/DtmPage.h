// CDtmPage: the base of the DTM's pages. A dialog control that takes part in
// the frame's page protocol (Init, PrepareToRelease), registers itself with
// its DTM's page container, follows the DTM's state, carries the page's
// parameter map (values loaded from and stored to the DTM, states, colours),
// re-texts itself from the DTM's translation and turns close requests into
// the container's CloseActiveX.
#pragma once

#include <windows.h>
#include <ocidl.h>

#include <map>
#include <memory>
#include <span>

#include "CActXParInfo.h"
#include "CqxFDTXMLHandlerImpl.h"
#include "DisplayAdapters.h"
#include "PageParameters.h"
#include "PageProperties.h"
#include "PageTranslation.h"
#include "activex/DialogControl.h"
#include "activex/DialogResizer.h"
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
// Shared dialog items.
inline constexpr int kFooterItem = 5028;
inline constexpr int kHelpItem = 6063;

// Where a page base build differs (the scan-range control takes the other
// side of each switch).
struct PageOptions {
    // A call without a readable function id leaves the page registered.
    bool keepRegistrationWithoutFunctionId = false;
    // The function id is found under any root element, not only under FDT.
    bool functionIdUnderAnyRoot = false;
    // A standard function's application id is looked for down the chain of
    // first children instead of up the ancestors.
    bool standardFunctionAppIdDownward = false;
    // Application code 0 gives page mode 2 only for "MainOperation".
    bool codeZeroNeedsMainOperation = false;
    // After attaching, DTM event 4 is sent (when the DTM has the management
    // interface) instead of broadcasting property 9993.
    bool dtmEventInsteadOfBroadcast = false;
    // Message box style of the question about pending transfers.
    unsigned long questionStyle = 0x23;
    // Every DTM state change sends the page mode to the footer again.
    bool pageModeOnStateChange = false;
    // The dialog has a help button (item 6063).
    bool helpButton = true;
    // SetFrame answers S_FALSE after starting the schema cache.
    bool setFrameAnswersFalse = false;
    // Group event kind 2 takes an array value as well.
    bool groupKind2TakesArray = false;
    // Tooltips ask attribute 0x80000000 first.
    bool tooltipsAskGateAttribute = false;
    // A display control that fails to give its value reads as S_FALSE.
    bool displayReadFailureIsFalse = true;
    // The base's messages as the scan-range control takes them: mouse
    // activation, F1, owner drawing, the dialog's colour and the commands
    // routed by their notification codes.
    bool scanRangeMessages = false;
    // The scan-range control's reading of values: device values only while
    // the DTM is online, empty values marked invalid and unread, texts
    // compared trimmed, and in the online mode only the DTM's own parameters
    // read at attach.
    bool scanRangeReads = false;
    // With scanRangeReads: a refresh first asks attribute 0x80000000.
    bool refreshAsksIdentityAttribute = false;
};

// The page base's choices of a deliverable's toolkit traits.
template <class Traits>
constexpr PageOptions OptionsFor() {
    PageOptions o;
    o.tooltipsAskGateAttribute = Traits::tooltipsAskGateAttribute;
    o.displayReadFailureIsFalse = Traits::hostedReadFailure == HostedReadFailure::AnswerSFalse;
    // The lookup with a direction searches a standard function's entry downwards.
    o.standardFunctionAppIdDownward = Traits::inheritedLookupHasDirection;
    if constexpr (Traits::pageBase == PageBaseBuild::ScanRange) {
        o.keepRegistrationWithoutFunctionId = true;
        o.functionIdUnderAnyRoot = true;
        o.codeZeroNeedsMainOperation = true;
        o.dtmEventInsteadOfBroadcast = true;
        o.questionStyle = 0x123;
        o.pageModeOnStateChange = true;
        o.helpButton = false;
        o.setFrameAnswersFalse = true;
        o.groupKind2TakesArray = true;
        o.scanRangeMessages = true;
        o.scanRangeReads = true;
        o.refreshAsksIdentityAttribute = Traits::entryRefreshAsksIdentityAttribute;
    }
    return o;
}

class CDtmPage;

// The page's XML handler (its schema cache), built with the deliverable's
// toolkit traits; its traces go to the page's OnTraceMessage.
class PageXml {
public:
    virtual ~PageXml() = default;
    virtual HRESULT InitializeSchemaCache(BSTR folder) = 0;
};

void TracePageXml(CDtmPage& page, BSTR text);

template <class Traits>
class PageXmlHandler final : public PageXml, public CqxFDTXMLHandlerImpl<PageXmlHandler<Traits>, Traits> {
public:
    explicit PageXmlHandler(CDtmPage& page) : page_(page) {}
    static const wchar_t* const* GetSchemaFileList() { return kPageSchemaFiles; }
    void OnTraceMessage(BSTR text) { TracePageXml(page_, text); }
    HRESULT InitializeSchemaCache(BSTR folder) override {
        return CqxFDTXMLHandlerImpl<PageXmlHandler<Traits>, Traits>::InitializeSchemaCache(folder);
    }

private:
    CDtmPage& page_;
};

template <class Traits>
std::unique_ptr<PageXml> MakePageXml(CDtmPage& page) {
    return std::make_unique<PageXmlHandler<Traits>>(page);
}

// What a page class gives its base.
struct PageSetup {
    std::span<const CActXParInfo> map;  // up to its end entry (or all)
    std::span<const qxpage::TranslatedControl> translatedControls;
    const wchar_t* helpFile = L"";  // default help file name
    PageOptions options;
    // The page's XML handler.
    std::unique_ptr<PageXml> (*makeXml)(CDtmPage&) = &MakePageXml<DtmToolkitTraits>;
    // When not 0, the function the page tells the DTM's container it opened
    // (after Init) and closed (after PrepareToRelease).
    long statusFunctionId = 0;
    // The items that follow the page's size. With anchors the page lays
    // itself out for any size: its dialog's size is the minimum, below which
    // it scrolls.
    std::span<const ax::Anchor> anchors;
};

// A parameter map given by its first entry, up to its end entry.
inline std::span<const CActXParInfo> MapUpToEnd(const CActXParInfo* map) {
    size_t size = 0;
    while (map[size].id != -1) ++size;
    return std::span<const CActXParInfo>(map, size);
}

class CDtmPage : public ax::DialogControl,
                 public com::DispatchImpl<IDtmActiveXControl>,
                 public com::DispatchImpl<IqxFdtActiveX4>,
                 public com::DispatchImpl<IqxFdtActiveXInfo>,
                 public com::DispatchImpl<IqxFDTParamGroupDisplayEvent>,
                 public com::DispatchImpl<IqxFdtTranslationEvent>,
                 public qxpage::PageTranslationSite {
public:
    // IDtmActiveXControl
    STDMETHODIMP Init(BSTR invokeId, BSTR functionCall, IDtm* dtm, VARIANT_BOOL* result) override;
    STDMETHODIMP PrepareToRelease(VARIANT_BOOL* result) override;

    // IqxFdtActiveX4
    STDMETHODIMP OnDtmStateChanged(long state) override;
    STDMETHODIMP OnTraceMessage(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP ShowDtmMessage(VARIANT, BSTR text, VARIANT) override;
    STDMETHODIMP SetProperty(VARIANT id, VARIANT value) override;
    STDMETHODIMP AttachDtm(IUnknown* dtm, VARIANT_BOOL* ok) override;
    STDMETHODIMP DetachDtm(VARIANT_BOOL* ok) override;
    STDMETHODIMP UpdateParameterDisplay(long index) override;
    STDMETHODIMP FillEnumerationList(long index) override;
    STDMETHODIMP RefreshEnumerationDisplay(long index) override;
    STDMETHODIMP SetPageModified(long modified) override;
    STDMETHODIMP FocusFirstInvalidParameter() override;
    STDMETHODIMP WriteParameterDisplay(long index, VARIANT value) override;
    STDMETHODIMP WriteParameterDisplayByID(long id, VARIANT value) override;
    STDMETHODIMP WriteEnumerationDisplay(long index, VARIANT value) override;
    STDMETHODIMP WriteBitEnumerationDisplay(long index, VARIANT value) override;
    STDMETHODIMP ReadParameterDisplay(long index, VARIANT* value) override;
    STDMETHODIMP ReadEnumerationDisplay(long index, VARIANT* value) override;
    STDMETHODIMP CheckEnumerationDisplay(long index, VARIANT* value, VARIANT_BOOL* valid) override;
    STDMETHODIMP ReadBitEnumerationDisplay(long index, VARIANT* value) override;
    STDMETHODIMP CheckBitEnumerationDisplay(long index, VARIANT* value, VARIANT_BOOL* valid) override;
    STDMETHODIMP ReadParameterDisplayByID(long id, VARIANT* value) override;
    STDMETHODIMP ValidateParameterDisplay(long index, VARIANT_BOOL* valid) override;
    STDMETHODIMP ValidateEnumerationDisplay(long index, VARIANT_BOOL* valid) override;
    STDMETHODIMP ValidateBitEnumerationDisplay(long index, VARIANT_BOOL* valid) override;
    STDMETHODIMP ValidateParameterByID(long id, VARIANT_BOOL* valid) override;
    STDMETHODIMP SetParameterState(long index, long state) override;
    STDMETHODIMP SetParameterStateByID(long id, long state) override;
    STDMETHODIMP UpdateEditMode(long online) override;
    STDMETHODIMP EnableHelpButton(long enable) override;
    STDMETHODIMP LoadParameterFromDtm(long id) override;
    STDMETHODIMP LoadDeviceValueFromDtm(long id) override;
    STDMETHODIMP StoreParameterToDtm(long id) override;
    STDMETHODIMP StoreDeviceValueToDtm(long id) override;
    STDMETHODIMP LoadEnumerationInfo(long index) override;
    STDMETHODIMP GetDtmParameterState(long id, long* state) override;
    STDMETHODIMP GetDtmParameterValue(long id, VARIANT* value) override;
    STDMETHODIMP GetDtmDeviceValue(long id, VARIANT* value) override;
    STDMETHODIMP SetDtmParameterValue(long id, VARIANT value) override;
    STDMETHODIMP GetDtmParameterLimits(long id, VARIANT* lower, VARIANT* upper) override;
    STDMETHODIMP GetDtmParameterType(long id, unsigned short* type) override;
    STDMETHODIMP UploadParameter(long id) override;
    STDMETHODIMP StoreParameterToDevice(long id) override;
    STDMETHODIMP ReadDeviceParameter(long index) override;
    STDMETHODIMP WriteDeviceParameter(long index) override;
    STDMETHODIMP WriteUnitDisplay(long id) override;
    STDMETHODIMP GetParameterUnit(long id, BSTR* unit) override;
    STDMETHODIMP ValidateParameter(long id, VARIANT_BOOL* valid) override;
    STDMETHODIMP OnParameterDropDown(long code, long id, long window, long* handled) override;
    STDMETHODIMP OnParameterCommand(long code, long id, long window, long* handled) override;
    STDMETHODIMP OnParameterSetFocus(long code, long id, long window, long* handled) override;
    STDMETHODIMP OnShowPage(unsigned long msg, long wParam, long lParam, long* handled) override;
    STDMETHODIMP OnCtlColorEdit(unsigned long msg, long wParam, long lParam, long* handled) override;
    STDMETHODIMP OnCtlColorListBox(unsigned long msg, long wParam, long lParam, long* handled) override;
    STDMETHODIMP OnCtlColorStatic(unsigned long msg, long wParam, long lParam, long* handled) override;
    STDMETHODIMP ReservedHook1(unsigned long, long, long, long* handled) override;
    STDMETHODIMP ReservedHook2(unsigned long, long, long, long* handled) override;
    STDMETHODIMP GetActiveXStatus(long* status) override;
    STDMETHODIMP SetActiveXStatus(long status) override;
    STDMETHODIMP InitStateColors() override { return S_OK; }
    STDMETHODIMP IsSameValue(VARIANT a, VARIANT b, VARIANT_BOOL* same) override;
    STDMETHODIMP GetControlClass(long window, long* cls) override;
    STDMETHODIMP GetControlClassByID(long id, long* cls) override;

    // IqxFdtActiveXInfo
    STDMETHODIMP GetActiveXInfo(VARIANT id, VARIANT* value) override;
    STDMETHODIMP CheckActiveXValue(VARIANT id, VARIANT) override;
    STDMETHODIMP SetFrame(IUnknown* frame) override;

    // IqxFDTParamGroupDisplayEvent
    STDMETHODIMP OnParamGroupEvent(long controlId, long kind, VARIANT data) override;

    // IqxFdtTranslationEvent
    STDMETHODIMP OnLanguageChanged(LONG language) override;

    // A query for the translation interface is answered with the DTM's.
    HRESULT QueryOther(REFIID iid, void** ppv);

    long Status() const { return params_.status; }
    long DtmState() const { return properties_.dtmState; }
    long FunctionId() const { return functionId_; }
    long ApplicationCode() const { return applicationCode_; }
    long OperationPhase() const { return operationPhase_; }
    long PageMode() const { return params_.pageMode; }
    bool Modified() const { return params_.modified; }
    const com::Bstr& InvokeId() const { return invokeId_; }
    const com::Bstr& FunctionName() const { return functionName_; }
    const com::Bstr& TranslationFolder() const { return properties_.translationFolder; }
    qxpage::PageParameters& Parameters() { return params_; }
    const qxpage::PageParameters& Parameters() const { return params_; }
    qxpage::PageTranslator& Translator() { return *translator_; }

    // The page's own operations.
    virtual void EnableApplyButton(BOOL enable);
    virtual HRESULT SetPageMode(long mode);
    virtual HRESULT TranslateFooter(VARIANT language);
    virtual HRESULT SetFooterState(long item, long value);
    HRESULT SendDtmEvent(long eventId, VARIANT value);
    // The help button: the page's help file from its translation folder.
    HRESULT OnHelp();

protected:
    CDtmPage(const CLSID& clsid, HINSTANCE resources, UINT dialogId, SIZE pixels);
    CDtmPage(const CLSID& clsid, HINSTANCE resources, UINT dialogId, SIZE pixels, const PageSetup& setup);
    ~CDtmPage() override;

    // The close request asks the DTM's container to close the page.
    HRESULT OnCloseRequest() override;
    // Routes the parameter map's messages (commands of its controls, the
    // first showing, the colours) and the help button.
    LRESULT DialogMessage(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) override;

    // The DTM the page is connected to (null outside Init..PrepareToRelease).
    IUnknown* Dtm() const { return dtm_.get(); }
    void SetApplyItem(int item) { applyItem_ = item; }
    void SetFooterOptions(WORD options) { properties_.footerOptions = options; }
    void SetTransferPending(bool download, bool upload) {
        downloadPending_ = download;
        uploadPending_ = upload;
    }
    // The page's apply code marks what PrepareToRelease offers to synchronise.
    void MarkDownloadPending() { downloadPending_ = true; }
    void MarkUploadPending() { uploadPending_ = true; }
    // Help file opening (tests replace it).
    qxpage::HelpOpener helpOpener_ = &qxpage::OpenHtmlHelp;
    // Fills the window's lists and fields from the DTM: run by the page when
    // the DTM arrives while the window exists, and by the base when the window
    // is made after the DTM arrived (a frame calls Init before the window).
    virtual void ShowDtmData() {}
    // After a language change: the page sets the texts it takes from the
    // DTM's messages again.
    virtual void OnLanguageApplied() {}

private:
    // PageTranslationSite
    HWND PageWindow() override { return Window(); }
    HRESULT PageTranslation(IqxFdtTranslation** translation) override;
    IqxFdtParameterInfo* PageParameterInfo() override { return info_.get(); }
    std::span<CActXParInfo> PageParameterMap() override { return params_.Map(); }
    std::span<const qxpage::TranslatedControl> PageTranslatedControls() override { return translatedControls_; }
    const CLSID& PageClassId() override { return clsid_; }
    IUnknown* PageHostedControl(LONG controlId) override;
    BSTR PageTranslationFolder() override { return properties_.translationFolder.get(); }
    void UpdateParameterControl(LONG index) override;

    qxpage::PageHooks Hooks();
    LRESULT BaseMessage(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled);
    LRESULT ScanRangeMessage(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled);
    void OnMouseActivate();
    // The first loading of the map's values into the dialog.
    HRESULT FirstReading();
    HRESULT RegisterWithDtm();
    HRESULT UnregisterFromDtm();
    void ReleaseDtm();
    HRESULT ReadFunction(IXMLDOMDocument2* call, bool* refuse);
    void NotifyStatus(long closing);
    std::shared_ptr<qxpage::DisplayControl> DisplayAt(LONG controlId);
    qxpage::FooterAdapter* Footer();
    void OnDialogCreated();

    CLSID clsid_;
    PageOptions options_;
    long statusFunctionId_ = 0;
    std::span<const qxpage::TranslatedControl> translatedControls_;
    std::span<const ax::Anchor> anchors_;
    ax::DialogResizer resizer_;
    const wchar_t* helpFile_ = L"";
    qxpage::PageParameters params_;
    qxpage::PageProperties properties_;
    std::unique_ptr<qxpage::PageTranslator> translator_;
    std::unique_ptr<PageXml> xml_;

    com::Bstr invokeId_;
    com::Bstr functionCall_;
    com::Bstr functionName_;
    com::ComPtr<IUnknown> dtm_;
    com::ComPtr<IDtm> idtm_;
    com::ComPtr<IqxFdtParameterInfo> info_;
    com::ComPtr<IFdtContainer> frame_;
    long functionId_ = 0;
    long applicationCode_ = 0;
    long operationPhase_ = 0;
    int applyItem_ = 0;
    bool downloadPending_ = false;
    bool uploadPending_ = false;
    std::map<LONG, std::shared_ptr<qxpage::DisplayControl>> displays_;
    std::unique_ptr<qxpage::FooterAdapter> footer_;
    bool footerLooked_ = false;
};

// The interface map rows of the page base for the most derived class T.
template <class T>
constexpr std::array<com::InterfaceEntry, 7> PageInterfaces() {
    return {
        com::Entry<T, IDispatch, IDtmActiveXControl>(),
        com::Entry<T, IDtmActiveXControl>(),
        com::Entry<T, IqxFdtActiveX4>(),
        com::Entry<T, IqxFdtActiveXInfo>(),
        com::Entry<T, IqxFDTParamGroupDisplayEvent>(),
        com::Entry<T, IqxFdtTranslationEvent>(),
        com::Entry<T, IUnknown, IDtmActiveXControl>(),
    };
}

}  // namespace page
