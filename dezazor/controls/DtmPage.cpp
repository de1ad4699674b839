/*
 * Connects a dialog page to its DTM. Init registers the page, reads the function it was opened
 * for, derives the page mode from it and attaches the parameters; PrepareToRelease undoes this in
 * reverse. Between the two, COM calls and window messages are mostly passed on to params_, which
 * links DTM values to controls, and properties_, which keeps state, mode and language. The dialog
 * may be created before or after the attachment, so the first reading is done in both places.
 * References to the DTM are held from Init until the release, and the interfaces needed on the way
 * are queried from dtm_.
 */
#include "DtmPage.h"

#include "../contract/DtmChannelContract.h"

#include <cstdio>
#include <string>

#include "TextUtil.h"
#include "TranslationCore.h"
#include "VariantConvert.h"
#include "XmlHelpers.h"
#include "activex/AtlHost.h"
#include "com/ComGuard.h"
#include "com/Variant.h"
#include "com/VariantChange.h"

namespace page {

namespace {

constexpr wchar_t kFunctionsRequest[] =
    L"<?xml version=\"1.0\" ?><FDT xmlns=\"x-schema:FDTOperationPhaseSchema.xml\"\t\toperationPhase=\"notSupported\"/>";
constexpr long kEventUpload = contract::dtm_event::kOwnUpload, kEventDownload = contract::dtm_event::kOwnDownload,
               kEventPageAttached = contract::dtm_event::kPageAttached;
// The values equal Win32's IDCANCEL and IDYES. Another answer, or none, lets the release go on
// without sending the event.
constexpr long kAnswerCancel = 2, kAnswerYes = 6;

// The pattern must take exactly one long. At most 127 characters are written into the zeroed 128,
// because _snwprintf adds no terminator when it cuts the text.
std::wstring Format(const wchar_t* pattern, long value) {
    wchar_t text[128] = {};
    _snwprintf(text, 127, pattern, value);
    return text;
}

com::Variant Id(long id) { return com::Variant(static_cast<unsigned long>(id)); }

// Attributes and child elements are matched by their local name in code: the
// prefixes are the document writer's, and the selection language here does
// not filter attributes by a predicate.
bool AttributeByLocalName(IXMLDOMNode* node, std::wstring_view name, com::Bstr& value) {
    com::ComPtr<IXMLDOMNamedNodeMap> attributes;
    if (node == nullptr || FAILED(node->get_attributes(attributes.Out())) || !attributes) return false;
    long count = 0;
    attributes->get_length(&count);
    for (long i = 0; i < count; ++i) {
        com::ComPtr<IXMLDOMNode> attribute;
        com::Bstr local;
        // An entry that cannot be read is passed over like one with another name, so one bad
        // attribute does not hide the one looked for.
        if (FAILED(attributes->get_item(i, attribute.Out())) || !attribute ||
            FAILED(attribute->get_baseName(local.Out())) || local.View() != name)
            continue;
        com::Variant v;
        // The first attribute with the name decides: if its value is not a string the search ends
        // here, and the caller's value is left untouched, as on each false return.
        if (FAILED(attribute->get_nodeValue(&v)) || v.vt != VT_BSTR) return false;
        value = com::Bstr::CopyOf(v.bstrVal);
        return true;
    }
    return false;
}

// The applicationId of the node's own ApplicationId element.
bool ApplicationIdOf(IXMLDOMNode* node, com::Bstr& value) {
    com::ComPtr<IXMLDOMNode> child;
    if (node == nullptr || FAILED(node->get_firstChild(child.Out()))) return false;
    while (child) {
        DOMNodeType type = NODE_INVALID;
        com::Bstr local;
        // Text and comment nodes are skipped by the type test. The first ApplicationId element
        // settles the result, even when it lacks the attribute; later siblings are not tried.
        if (SUCCEEDED(child->get_nodeType(&type)) && type == NODE_ELEMENT &&
            SUCCEEDED(child->get_baseName(local.Out())) && local.View() == L"ApplicationId")
            return AttributeByLocalName(child.get(), L"applicationId", value);
        // The sibling goes into a pointer of its own, since child must stay alive while it is
        // being asked and is replaced afterwards.
        com::ComPtr<IXMLDOMNode> next;
        if (FAILED(child->get_nextSibling(next.Out()))) return false;
        child = std::move(next);
    }
    return false;
}

// Looks for an application id on the node and then up its ancestors (or down
// its chain of first children).
bool InheritedApplicationId(IXMLDOMNode* node, bool upwards, com::Bstr& value) {
    // The walk starts at the node itself, so an id of its own wins over an inherited one. It ends
    // without a match when the next pointer is empty: upwards above the document node, downwards
    // at a node without children.
    com::ComPtr<IXMLDOMNode> current(node);
    while (current) {
        if (ApplicationIdOf(current.get(), value)) return true;
        com::ComPtr<IXMLDOMNode> next;
        HRESULT hr = upwards ? current->get_parentNode(next.Out()) : current->get_firstChild(next.Out());
        if (FAILED(hr)) return false;
        current = std::move(next);
    }
    return false;
}

// The FDTFunctionCall element under FDT (or under any root element).
com::ComPtr<IXMLDOMNode> FunctionCallElement(IXMLDOMDocument2* call, bool anyRoot) {
    com::ComPtr<IXMLDOMNode> node;
    // The result code is not looked at: a missing element shows as an empty pointer, which
    // AttributeByLocalName accepts and answers with false.
    call->selectSingleNode(com::Bstr(anyRoot ? L"*/FDTFunctionCall" : L"FDT/FDTFunctionCall").get(), node.Out());
    return node;
}

}  // namespace

// A free function, so that code which knows the page just by reference can hand its text to the
// page's trace method.
void TracePageXml(CDtmPage& page, BSTR text) { page.OnTraceMessage(text); }

// A page without special settings gets a default PageSetup, so the other constructor holds the
// whole setup.
CDtmPage::CDtmPage(const CLSID& clsid, HINSTANCE resources, UINT dialogId, SIZE pixels)
    : CDtmPage(clsid, resources, dialogId, pixels, PageSetup{}) {}

CDtmPage::CDtmPage(const CLSID& clsid, HINSTANCE resources, UINT dialogId, SIZE pixels, const PageSetup& setup)
    : DialogControl(clsid, resources, dialogId, pixels),
      clsid_(clsid),
      options_(setup.options),
      statusFunctionId_(setup.statusFunctionId),
      translatedControls_(setup.translatedControls),
      anchors_(setup.anchors),
      helpFile_(setup.helpFile ? setup.helpFile : L""),
      params_(setup.map),
      properties_(params_, Hooks()),
      xml_(setup.makeXml ? setup.makeXml(*this) : MakePageXml<DtmToolkitTraits>(*this)) {
    // Made in the constructor body, when the members that the page's callbacks use have been
    // built.
    translator_ = std::make_unique<qxpage::PageTranslator>(*this, options_.tooltipsAskGateAttribute, resources);
    // The callbacks capture this and are kept in a member of the page, so they must not be handed
    // to anything that outlives it.
    params_.enableApply = [this](BOOL enable) { EnableApplyButton(enable); };
    params_.displayControl = [this](LONG controlId) { return DisplayAt(controlId); };
    // Loaded values reach the page's own display method (pages override it).
    params_.showById = [this](LONG id, const VARIANT& value) {
        return WriteParameterDisplayByID(id, const_cast<VARIANT&>(value));
    };
    params_.displayReadFailureIsFalse = options_.displayReadFailureIsFalse;
    params_.scanRangeReads = options_.scanRangeReads;
    params_.refreshAsksIdentity = options_.refreshAsksIdentityAttribute;
    properties_.resendPageModeOnStateChange = options_.pageModeOnStateChange;
}

// Called from the constructor's initializer list, so the hooks may just capture this here.
// Touching translator_ in this method itself would be too early, since it is made later, in the
// constructor body.
qxpage::PageHooks CDtmPage::Hooks() {
    qxpage::PageHooks hooks;
    hooks.languageChanged = [this](LONG language) {
        // The language is stored before anything is translated, so code that runs during the
        // translation already sees the new one.
        params_.language = language;
        HRESULT hr = OnLanguageChanged(language);
        com::Variant v(static_cast<long>(language));
        HRESULT footer = TranslateFooter(v);
        // Runs even when the page or footer translation failed. Of two failures the page's is
        // reported, and the footer's counts when the page's succeeded.
        OnLanguageApplied();
        return FAILED(hr) ? hr : footer;
    };
    hooks.schemaFolder = [this](BSTR folder) { return xml_->InitializeSchemaCache(folder); };
    hooks.enableHelp = [this](BOOL enable) { EnableHelpButton(enable); };
    hooks.footer = [this](LONG item, LONG value) { return SetFooterState(item, value); };
    return hooks;
}

CDtmPage::~CDtmPage() {
    // Tooltips and adapters go while the windows still exist.
    if (translator_) translator_->RemoveAllTooltips();
    // The adapters are dropped explicitly here, in the destructor body, rather than left to the
    // destruction of members and base, which follows it.
    displays_.clear();
    footer_.reset();
}

// ------------------------------------------------------------ IDtmActiveXControl

STDMETHODIMP CDtmPage::Init(BSTR invokeId, BSTR functionCall, IDtm* dtm, VARIANT_BOOL* result) {
    if (result == nullptr) return E_POINTER;
    *result = VARIANT_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        // invokeId_ doubles as the mark of an initialised page, so a second Init is answered with
        // S_FALSE. ReleaseDtm clears it, which lets an Init that ended there be tried again.
        if (dtm == nullptr || functionCall == nullptr || invokeId == nullptr || invokeId_ ||
            SysStringLen(invokeId) == 0)
            return S_FALSE;
        // The DTM is kept by its IUnknown, which COM requires to be the same pointer for one
        // object whichever interface it is asked through.
        com::ComPtr<IUnknown> identity;
        if (FAILED(identity.QueryFrom(dtm, IID_IUnknown))) return S_FALSE;
        invokeId_ = com::Bstr::CopyOf(invokeId);
        dtm_ = std::move(identity);
        // ReadFunction tests idtm_ and skips the function list when it is empty, so a failure here
        // does not stop Init.
        idtm_.QueryFrom(dtm_.get());
        functionCall_ = com::Bstr::CopyOf(functionCall);

        // Nothing is registered at this point when the call fails, so dropping the references is
        // enough.
        if (RegisterWithDtm() != S_OK) {
            ReleaseDtm();
            return S_FALSE;
        }
        // Refusals after the registration take it back.
        auto refuse = [&]() -> HRESULT {
            // The order matters: UnregisterFromDtm needs dtm_ and invokeId_, and ReleaseDtm clears
            // both.
            UnregisterFromDtm();
            ReleaseDtm();
            return S_FALSE;
        };
        // The function id of the call; the prefix of its namespace is the caller's.
        com::ComPtr<IXMLDOMDocument2> doc;
        VARIANT_BOOL loaded = VARIANT_FALSE;
        LONG id = 0;
        com::Bstr idText;
        com::Variant idValue;
        // The call must load and its FDTFunctionCall element must carry a functionId. Evaluation
        // stops at the first failure, so doc is used just after a successful load.
        bool read = LoadPlainXMLDocument(functionCall_.get(), doc.Out(), &loaded) == S_OK && loaded == VARIANT_TRUE &&
                    AttributeByLocalName(FunctionCallElement(doc.get(), options_.functionIdUnderAnyRoot).get(),
                                         L"functionId", idText);
        if (read) {
            com::Variant text(idText.get() ? static_cast<const wchar_t*>(idText.get()) : L"");
            // The attribute is text and is converted to a 32-bit integer: "12" becomes 12. Text
            // that does not convert counts as no function id.
            read = SUCCEEDED(com::ChangeType(&idValue, &text, 0, VT_I4));
            if (read) id = idValue.lVal;
        }
        if (!read) {
            // With this option Init still answers false, yet the registration and the references
            // stay. invokeId_ stays set as well, so a further Init is refused.
            if (options_.keepRegistrationWithoutFunctionId) return S_FALSE;
            return refuse();
        }
        // Must be stored before ReadFunction, which builds its node searches from it.
        functionId_ = id;
        bool refused = false;
        // ReadFunction can object in two ways, by a failure code or by the flag with S_OK. Both
        // take the registration back.
        if (FAILED(ReadFunction(doc.get(), &refused)) || refused) return refuse();

        VARIANT_BOOL attached = VARIANT_FALSE;
        // Attached after ReadFunction because the page mode found there decides what the first
        // reading loads and whether the edit mode is updated. If this fails, refuse also detaches
        // the parameters.
        if (AttachDtm(dtm_.get(), &attached) != S_OK || attached != VARIANT_TRUE) return refuse();

        if (options_.dtmEventInsteadOfBroadcast) {
            com::ComPtr<IqxFdtActiveXManagement> management;
            // A DTM without the management interface gets no event and Init carries on.
            if (SUCCEEDED(management.QueryFrom(dtm_.get()))) {
                com::ComPtr<IqxFdtDtmEvents> events;
                if (FAILED(events.QueryFrom(dtm_.get()))) return S_FALSE;
                if (FAILED(events->OnDtmEvent(com::Variant(kEventPageAttached), com::Variant()))) return S_FALSE;
            }
        } else {
            com::ComPtr<IqxFdtActiveXContainer> container;
            if (SUCCEEDED(container.QueryFrom(dtm_.get()))) {
                com::Variant value;
                value.vt = VT_BOOL;
                // Editable is the opposite of read-only: a read-only page broadcasts
                // VARIANT_FALSE.
                value.boolVal = params_.readOnly ? VARIANT_FALSE : VARIANT_TRUE;
                // A container that does not broadcast leaves the page as it is.
                container->BroadcastActiveXProperty(com::Variant(static_cast<int>(kPropertyEditable)), value);
            }
        }
        // 0 reports the opened page and 1, in PrepareToRelease, the closed one. Sent last, so the
        // container hears of the page once it is attached.
        NotifyStatus(0);
        *result = VARIANT_TRUE;
        return S_OK;
    });
}

// The function's application code, name and operation phase, and the page
// mode they give.
HRESULT CDtmPage::ReadFunction(IXMLDOMDocument2* call, bool* refuse) {
    // Both results are cleared first, so a DTM without a function list leaves code 0 and an empty
    // name, which the mode choice below can handle.
    applicationCode_ = 0;
    functionName_.Reset();
    if (idtm_) {
        com::Bstr request(kFunctionsRequest);
        com::Bstr functions;
        com::ComPtr<IXMLDOMDocument2> list;
        VARIANT_BOOL loaded = VARIANT_FALSE;
        // A list that cannot be fetched or loaded is no reason to refuse; the page goes on with
        // code 0 and no name.
        if (SUCCEEDED(idtm_->GetFunctions(request.get(), functions.Out())) && functions &&
            LoadPlainXMLDocument(functions.get(), list.Out(), &loaded) == S_OK && loaded == VARIANT_TRUE) {
            com::ComPtr<IXMLDOMNode> node;
            // For function 12 this searches for //StandardFunction[@functionId=12], and for
            // //Function[@functionId=12] when that finds nothing.
            std::wstring standard = Format(L"//StandardFunction[@functionId=%ld]", functionId_);
            bool isStandard = SUCCEEDED(list->selectSingleNode(com::Bstr(standard).get(), node.Out())) && node;
            if (!isStandard)
                list->selectSingleNode(com::Bstr(Format(L"//Function[@functionId=%ld]", functionId_)).get(), node.Out());
            if (node) {
                com::Bstr text;
                // The application id is looked for on the ancestors, except for a standard
                // function under the option, where the chain of first children is followed
                // instead.
                bool upwards = !(isStandard && options_.standardFunctionAppIdDownward);
                LONG code = applicationCode_;
                if (InheritedApplicationId(node.get(), upwards, text) && text)
                    ApplicationIdFromString(text.get(), &code);
                applicationCode_ = code;
            }
            // The name is searched separately and on an element of any type, so a function can
            // have a name even when neither of the two searches above found it.
            com::ComPtr<IXMLDOMNode> any;
            if (SUCCEEDED(list->selectSingleNode(com::Bstr(Format(L"//*[@functionId=%ld]", functionId_)).get(),
                                                 any.Out())) &&
                any) {
                com::Bstr name;
                // A listed function without a name attribute refuses the page. A function not in
                // the list at all does not; its name just stays empty.
                if (!AttributeByLocalName(any.get(), L"name", name)) {
                    *refuse = true;
                    return S_OK;
                }
                functionName_ = std::move(name);
            }
        }
    }
    // The phase comes from the call, not from the function list, and stays 0 when the call does
    // not state one.
    operationPhase_ = 0;
    com::Bstr phase;
    if (AttributeByLocalName(FunctionCallElement(call, options_.functionIdUnderAnyRoot).get(), L"operationPhase",
                             phase) &&
        phase) {
        LONG value = operationPhase_;
        OperationPhaseFromString(phase.get(), &value);
        operationPhase_ = value;
    }
    // The name is compared exactly, including case.
    const bool mainOperation = functionName_.View() == L"MainOperation";
    switch (applicationCode_) {
    case 0:
        // Code 0 with the name MainOperation becomes 13 and the page goes offline. Code 0 with
        // another name stays 0, and goes offline just when codeZeroNeedsMainOperation is off.
        if (mainOperation) applicationCode_ = 13;
        if (mainOperation || !options_.codeZeroNeedsMainOperation) SetPageMode(qxpage::kModeOffline);
        break;
    case 4: case 9: case 10: case 13:
        SetPageMode(qxpage::kModeOffline);
        break;
    case 5: case 8: case 11: case 12:
        SetPageMode(qxpage::kModeOnline);
        break;
    // Other codes, 6 or 7 for instance, leave the page mode as it was.
    default:
        break;
    }
    return S_OK;
}

STDMETHODIMP CDtmPage::PrepareToRelease(VARIANT_BOOL* result) {
    if (result == nullptr) return E_POINTER;
    *result = VARIANT_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        // The question is asked in DTM states from 9 up while a transfer is pending. Without a
        // container to show it, the release goes on unasked.
        if (properties_.dtmState >= 9 && (downloadPending_ || uploadPending_) && dtm_) {
            com::ComPtr<IqxFdtActiveXContainer> container;
            if (SUCCEEDED(container.QueryFrom(dtm_.get()))) {
                // One question is asked even if both transfers are pending: the upload then
                // decides the text, the caption and the event.
                const bool upload = uploadPending_;
                com::Bstr text, caption;
                auto table = qxtr::PageToolkitMessages();
                qxtr::GetToolkitMessageOf(Identity(), table, upload ? 1005 : 1006, text.Out());
                qxtr::GetToolkitMessageOf(Identity(), table, upload ? 1002 : 1004, caption.Out());
                // Starts at 0, so a message that could not be shown is neither cancel nor yes.
                long answer = 0;
                container->ShowUserMessage(text.get(), caption.get(), com::Variant(options_.questionStyle), &answer);
                // Cancel leaves before anything has been changed: the page stays attached and
                // registered, and the result stays false.
                if (answer == kAnswerCancel) return S_FALSE;
                if (answer == kAnswerYes) {
                    // The event carries a string variant of length zero, not an empty variant, so
                    // its type is VT_BSTR.
                    com::Variant empty;
                    empty.vt = VT_BSTR;
                    empty.bstrVal = SysAllocString(L"");
                    SendDtmEvent(upload ? kEventUpload : kEventDownload, empty);
                }
            }
        }
        // Set before detaching, so whoever asks for the status from here on sees the page on its
        // way out, even if a later step fails.
        params_.status = kStatusReleasing;
        VARIANT_BOOL detached = VARIANT_FALSE;
        // Controls and parameters are let go before the registration. Anything but S_OK with a
        // true flag stops here, with the page still registered.
        if (DetachDtm(&detached) != S_OK || detached != VARIANT_TRUE) return S_FALSE;
        HRESULT hr = UnregisterFromDtm();
        if (hr == S_OK) {
            // Must come before the references are cleared, since NotifyStatus reaches the
            // container through dtm_.
            NotifyStatus(1);
            // Unregistered, the page holds its DTM no longer.
            params_.Detach();
            info_ = com::ComPtr<IqxFdtParameterInfo>();
            idtm_ = com::ComPtr<IDtm>();
            dtm_ = com::ComPtr<IUnknown>();
            *result = VARIANT_TRUE;
        }
        // When the registration could not be taken back, the references are kept and the result
        // stays false, so the caller can see the page still holds its DTM.
        return hr;
    });
}

// Needs a status function id, a DTM and a container; lacking one of them it does nothing. The
// container's answer is ignored, so a failing notification stops neither opening nor closing.
void CDtmPage::NotifyStatus(long closing) {
    com::ComPtr<IqxFdtActiveXContainer> container;
    if (statusFunctionId_ != 0 && dtm_ && SUCCEEDED(container.QueryFrom(dtm_.get())))
        container->NotifyActiveXStatus(statusFunctionId_, closing);
}

// Prefers the management interface and falls back to the container. Success codes other than S_OK
// are turned into S_OK because Init compares with exactly that value.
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

// Asks for the interfaces in the same order as RegisterWithDtm, so the registration is taken back
// on the side where it was made.
HRESULT CDtmPage::UnregisterFromDtm() {
    if (!dtm_) return E_FAIL;
    com::ComPtr<IqxFdtActiveXManagement> management;
    // A management interface that fails to remove the page gives S_FALSE, not an error.
    // PrepareToRelease treats both as not released.
    if (SUCCEEDED(management.QueryFrom(dtm_.get())))
        return SUCCEEDED(management->RemoveActiveX(invokeId_)) ? S_OK : S_FALSE;
    com::ComPtr<IqxFdtActiveXContainer> container;
    if (SUCCEEDED(container.QueryFrom(dtm_.get()))) {
        // The container has no call of its own for this here: registering null under the same
        // invoke id takes the page off.
        HRESULT hr = container->RegisterActiveX(invokeId_, nullptr);
        return FAILED(hr) ? hr : S_OK;
    }
    return E_FAIL;
}

// Drops what Init took from the caller. With the invoke id gone UnregisterFromDtm has nothing to
// name the page by, so it has to run before this.
void CDtmPage::ReleaseDtm() {
    invokeId_.Reset();
    functionCall_.Reset();
    params_.Detach();
    info_ = com::ComPtr<IqxFdtParameterInfo>();
    idtm_ = com::ComPtr<IDtm>();
    dtm_ = com::ComPtr<IUnknown>();
}

// ------------------------------------------------------------ IqxFdtActiveX4

STDMETHODIMP CDtmPage::OnDtmStateChanged(long state) {
    return com::ComGuard([&]() -> HRESULT { return properties_.OnDtmStateChanged(state); });
}

STDMETHODIMP CDtmPage::ShowDtmMessage(VARIANT, BSTR text, VARIANT) {
    return com::ComGuard([&]() -> HRESULT {
        // The length comes from the BSTR, so embedded zeros do not shorten the text, and a null
        // text is traced as an empty one.
        std::wstring_view view = text ? std::wstring_view(text, SysStringLen(text)) : std::wstring_view();
        // Text beyond 512 characters is cut off before it is copied.
        if (view.size() > 512) view = view.substr(0, 512);
        com::Bstr copy(view);
        OnTraceMessage(copy.get());
        return S_OK;
    });
}

STDMETHODIMP CDtmPage::SetProperty(VARIANT id, VARIANT value) {
    return com::ComGuard([&]() -> HRESULT { return properties_.SetProperty(id, value); });
}

// Can be called again for another DTM: the old attachment is dropped first. A failure after Attach
// leaves the new one in place; Init clears it through ReleaseDtm.
STDMETHODIMP CDtmPage::AttachDtm(IUnknown* dtm, VARIANT_BOOL* ok) {
    if (ok == nullptr || dtm == nullptr) return E_POINTER;
    *ok = VARIANT_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        params_.Detach();
        info_ = com::ComPtr<IqxFdtParameterInfo>();
        // Queried as a test: a DTM without the parameter handler is turned away before params_
        // takes hold of it.
        com::ComPtr<IqxFdtParameterHandler4> handler;
        HRESULT hr = handler.QueryFrom(dtm);
        if (FAILED(hr)) return hr;
        if (!handler) return E_FAIL;
        if (FAILED(hr = params_.Attach(dtm))) return hr;
        // Optional, so the result is not checked. UpdateParameterDisplay is the method that
        // refuses to work without it.
        info_.QueryFrom(dtm);
        // The display controls are bound before the first reading, so they are in place when the
        // values arrive.
        params_.BindDisplayControls(Identity());
        EnableApplyButton(FALSE);
        // The mode was chosen before there was an attachment, so it is set once more now that
        // params_ has one.
        SetPageMode(params_.pageMode);
        if (FAILED(hr = FirstReading())) return hr;
        // Sent as a property change, the way a container would do it, so a page that overrides
        // SetProperty sees the language too.
        SetProperty(com::Variant(static_cast<unsigned long>(qxpage::kPropLanguage)),
                    com::Variant(static_cast<long>(properties_.language)));
        // Done after the reading, and for online pages alone. Editing follows the page's status:
        // kStatusOnline passes true, another status false.
        if (params_.pageMode & qxpage::kModeOnline) params_.UpdateEditMode(params_.status == kStatusOnline);
        *ok = VARIANT_TRUE;
        return S_OK;
    });
}

// Used both by AttachDtm and when the dialog is created, so that a page reads the same set of
// parameters whichever comes first.
HRESULT CDtmPage::FirstReading() {
    // The scan-range control reads only the DTM's own parameters first in the online mode.
    if (options_.scanRangeReads && (params_.pageMode & qxpage::kModeOnline)) return params_.UpdateDtmClassParameters();
    return params_.UpdateAllParameters();
}

STDMETHODIMP CDtmPage::DetachDtm(VARIANT_BOOL* ok) {
    OnLanguageChanged(0);
    if (ok == nullptr) return E_POINTER;
    *ok = VARIANT_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        // The controls are released while the parameters are still attached, the reverse of
        // AttachDtm. The flag becomes true in any case and a failure shows in the return value,
        // which is why PrepareToRelease checks both.
        HRESULT hr = params_.ReleaseDisplayControls();
        params_.Detach();
        *ok = VARIANT_TRUE;
        return hr;
    });
}

// Expands to a return statement, so nothing after it in a method runs and checks of arguments must
// stand before it. The expression is evaluated within the call, so capturing the parameters by
// reference is sound.
#define PAGE_CALL(expr) return com::ComGuard([&]() -> HRESULT { return (expr); })

STDMETHODIMP CDtmPage::UpdateParameterDisplay(long index) {
    // info_ is filled in AttachDtm and stays empty for a DTM that lacks the interface, in which
    // case this method refuses.
    if (!info_) return E_POINTER;
    PAGE_CALL(params_.UpdateParameterDisplay(index));
}
STDMETHODIMP CDtmPage::FillEnumerationList(long index) { PAGE_CALL(params_.FillEnumerationList(index)); }
STDMETHODIMP CDtmPage::RefreshEnumerationDisplay(long index) { PAGE_CALL(params_.RefreshEnumerationDisplay(index)); }

STDMETHODIMP CDtmPage::SetPageModified(long modified) {
    // Any nonzero value counts as modified. Just the flag changes; the Apply button is not touched
    // here.
    params_.modified = modified != 0;
    return S_OK;
}

STDMETHODIMP CDtmPage::FocusFirstInvalidParameter() { PAGE_CALL(params_.FocusFirstInvalidParameter()); }
STDMETHODIMP CDtmPage::WriteParameterDisplay(long index, VARIANT value) {
    PAGE_CALL(params_.WriteParameterDisplay(index, value));
}
// Also the way loaded values come in, through the showById callback, so an override sees those as
// well as calls from outside.
STDMETHODIMP CDtmPage::WriteParameterDisplayByID(long id, VARIANT value) {
    PAGE_CALL(params_.WriteParameterDisplayByID(id, value));
}
STDMETHODIMP CDtmPage::WriteEnumerationDisplay(long index, VARIANT value) {
    PAGE_CALL(params_.WriteEnumerationDisplay(index, value));
}
STDMETHODIMP CDtmPage::WriteBitEnumerationDisplay(long index, VARIANT value) {
    PAGE_CALL(params_.WriteBitEnumerationDisplay(index, value));
}
STDMETHODIMP CDtmPage::ReadParameterDisplay(long index, VARIANT* value) {
    PAGE_CALL(params_.ReadParameterDisplay(index, value));
}
STDMETHODIMP CDtmPage::ReadEnumerationDisplay(long index, VARIANT* value) {
    PAGE_CALL(params_.ReadEnumerationDisplay(index, value));
}
STDMETHODIMP CDtmPage::ReadBitEnumerationDisplay(long index, VARIANT* value) {
    PAGE_CALL(params_.ReadBitEnumerationDisplay(index, value));
}

namespace {

// Reads through read and asks the DTM's validation of the value.
template <class Read>
HRESULT CheckRead(qxpage::PageParameters& params, IUnknown* dtm, long index, VARIANT* value, VARIANT_BOOL* valid,
                  Read read) {
    // Both outputs are required: the value read goes to the caller even if the validation then
    // finds it invalid.
    if (value == nullptr || valid == nullptr) return E_POINTER;
    *valid = VARIANT_FALSE;
    HRESULT hr = read(index, value);
    // S_FALSE from the read counts as no value as well, so nothing but S_OK goes on to the
    // validation.
    if (hr != S_OK) return S_FALSE;
    com::ComPtr<IqxFdtParameterValidation> validation;
    if (dtm == nullptr || FAILED(validation.QueryFrom(dtm))) return S_FALSE;
    // Checked here because the index is about to be used on the map directly, without the map's
    // own methods in between.
    if (index < 0 || index >= params.Count()) return S_FALSE;
    LONG status = 0;
    hr = validation->ValidateParameter(com::Variant(static_cast<unsigned long>(params.Map()[static_cast<size_t>(index)].id)),
                                       *value, &status);
    // S_OK means that the DTM was asked, and the flag carries its verdict. The flag is true just
    // when the call succeeded and the kInvalid bit is clear, so a failed call reads as not valid.
    if (SUCCEEDED(hr) && !(status & qxpage::kInvalid)) *valid = VARIANT_TRUE;
    return S_OK;
}

}  // namespace

STDMETHODIMP CDtmPage::CheckEnumerationDisplay(long index, VARIANT* value, VARIANT_BOOL* valid) {
    PAGE_CALL(CheckRead(params_, dtm_.get(), index, value, valid,
                        [&](long i, VARIANT* v) { return params_.ReadEnumerationDisplay(i, v); }));
}
STDMETHODIMP CDtmPage::CheckBitEnumerationDisplay(long index, VARIANT* value, VARIANT_BOOL* valid) {
    PAGE_CALL(CheckRead(params_, dtm_.get(), index, value, valid,
                        [&](long i, VARIANT* v) { return params_.ReadBitEnumerationDisplay(i, v); }));
}
STDMETHODIMP CDtmPage::ReadParameterDisplayByID(long id, VARIANT* value) {
    PAGE_CALL(params_.ReadParameterDisplayByID(id, value));
}

STDMETHODIMP CDtmPage::ValidateParameterDisplay(long index, VARIANT_BOOL* valid) {
    if (valid == nullptr) return E_POINTER;
    // With 5 entries the indexes 0 to 4 pass, while -1 and 5 are refused before the map is
    // accessed.
    if (index < 0 || index >= params_.Count()) return E_INVALIDARG;
    return ValidateParameter(params_.Map()[static_cast<size_t>(index)].id, valid);
}
STDMETHODIMP CDtmPage::ValidateEnumerationDisplay(long index, VARIANT_BOOL* valid) {
    if (valid == nullptr) return E_POINTER;
    // The range test has to come first, as the entry's enumKind is read in the same condition.
    // Kind 1 belongs to this method and kind 2 to the bit enumeration.
    if (index < 0 || index >= params_.Count() || params_.Map()[static_cast<size_t>(index)].enumKind != 1)
        return E_INVALIDARG;
    return ValidateParameter(params_.Map()[static_cast<size_t>(index)].id, valid);
}
STDMETHODIMP CDtmPage::ValidateBitEnumerationDisplay(long index, VARIANT_BOOL* valid) {
    if (valid == nullptr) return E_POINTER;
    if (index < 0 || index >= params_.Count() || params_.Map()[static_cast<size_t>(index)].enumKind != 2)
        return E_INVALIDARG;
    return ValidateParameter(params_.Map()[static_cast<size_t>(index)].id, valid);
}
STDMETHODIMP CDtmPage::ValidateParameterByID(long id, VARIANT_BOOL* valid) {
    if (valid == nullptr) return E_POINTER;
    // An id that is not in the map is refused here, so the DTM is not asked about parameters the
    // page does not have.
    if (params_.IndexById(id) < 0) return E_INVALIDARG;
    return ValidateParameter(id, valid);
}
STDMETHODIMP CDtmPage::SetParameterState(long index, long state) { PAGE_CALL(params_.SetParameterState(index, state)); }
STDMETHODIMP CDtmPage::SetParameterStateByID(long id, long state) {
    PAGE_CALL(params_.SetParameterStateByID(id, state));
}
STDMETHODIMP CDtmPage::UpdateEditMode(long online) { PAGE_CALL(params_.UpdateEditMode(online)); }

STDMETHODIMP CDtmPage::EnableHelpButton(long enable) {
    // The wish is stored even when there is no window yet; OnDialogCreated applies it once the
    // button exists.
    properties_.helpEnabled = enable != 0;
    if (options_.helpButton && Window() != nullptr) {
        if (HWND help = GetDlgItem(Window(), kHelpItem)) EnableWindow(help, enable ? TRUE : FALSE);
    }
    return S_OK;
}

STDMETHODIMP CDtmPage::LoadParameterFromDtm(long id) { PAGE_CALL(params_.LoadParameterFromDtm(id)); }
STDMETHODIMP CDtmPage::LoadDeviceValueFromDtm(long id) { PAGE_CALL(params_.LoadDeviceValueFromDtm(id)); }
STDMETHODIMP CDtmPage::StoreParameterToDtm(long id) { PAGE_CALL(params_.StoreParameterToDtm(id)); }
STDMETHODIMP CDtmPage::StoreDeviceValueToDtm(long id) { PAGE_CALL(params_.StoreDeviceValueToDtm(id)); }
STDMETHODIMP CDtmPage::LoadEnumerationInfo(long index) { PAGE_CALL(params_.LoadEnumerationInfo(index)); }
STDMETHODIMP CDtmPage::GetDtmParameterState(long id, long* state) {
    if (state == nullptr) return E_POINTER;
    PAGE_CALL(params_.GetDtmParameterState(id, reinterpret_cast<LONG*>(state)));
}
STDMETHODIMP CDtmPage::GetDtmParameterValue(long id, VARIANT* value) {
    PAGE_CALL(params_.GetDtmParameterValue(id, value));
}
STDMETHODIMP CDtmPage::GetDtmDeviceValue(long id, VARIANT* value) { PAGE_CALL(params_.GetDtmDeviceValue(id, value)); }
STDMETHODIMP CDtmPage::SetDtmParameterValue(long id, VARIANT value) {
    PAGE_CALL(params_.SetDtmParameterValue(id, value));
}
STDMETHODIMP CDtmPage::GetDtmParameterLimits(long id, VARIANT* lower, VARIANT* upper) {
    PAGE_CALL(params_.GetDtmParameterLimits(id, lower, upper));
}
STDMETHODIMP CDtmPage::GetDtmParameterType(long id, unsigned short* type) {
    PAGE_CALL(params_.GetDtmParameterType(id, type));
}
STDMETHODIMP CDtmPage::UploadParameter(long id) { PAGE_CALL(params_.UploadParameter(id)); }
STDMETHODIMP CDtmPage::StoreParameterToDevice(long id) { PAGE_CALL(params_.StoreParameterToDevice(id)); }

STDMETHODIMP CDtmPage::ReadDeviceParameter(long index) {
    return com::ComGuard([&]() -> HRESULT {
        auto trace = [&](const wchar_t* text) {
            com::Bstr b(text);
            OnTraceMessage(b.get());
        };
        com::ComPtr<IqxFdtParameterHandler4> handler;
        // A missing DTM, handler or attachment is reported by the trace text, and the caller still
        // gets S_OK.
        if (!dtm_ || FAILED(handler.QueryFrom(dtm_.get())) || !params_.Attached()) {
            trace(L" Could not retrieve private interface of dtm!");
            return S_OK;
        }
        // Tested before the range, since with an empty map each index would otherwise come back as
        // E_INVALIDARG.
        if (params_.Count() == 0) {
            trace(L"No Parameter in Paramter Map!");
            return S_FALSE;
        }
        if (index < 0 || index >= params_.Count()) return E_INVALIDARG;
        VARIANT_BOOL ok = VARIANT_FALSE;
        HRESULT hr = handler->ReadDeviceParameter(Id(params_.Map()[static_cast<size_t>(index)].id), &ok);
        // S_FALSE is a success code that FAILED does not catch, so it is tested by itself. It is
        // traced like an error and returned unchanged.
        if (FAILED(hr) || hr == S_FALSE) {
            trace(Format(L"ReadDeviceParameter failed (hRes = %08lX)!", hr).c_str());
            return hr;
        }
        return S_OK;
    });
}

STDMETHODIMP CDtmPage::WriteDeviceParameter(long index) {
    return com::ComGuard([&]() -> HRESULT {
        auto trace = [&](const std::wstring& text) {
            com::Bstr b(text);
            OnTraceMessage(b.get());
        };
        com::ComPtr<IqxFdtParameterHandler4> handler;
        if (!dtm_ || FAILED(handler.QueryFrom(dtm_.get())) || !params_.Attached()) {
            trace(L" Could not retrieve private interface of dtm!");
            return S_OK;
        }
        if (params_.Count() == 0) {
            trace(L"No Parameter Map in Parameter Map!");
            return S_FALSE;
        }
        if (index < 0 || index >= params_.Count()) return E_INVALIDARG;
        const LONG id = params_.Map()[static_cast<size_t>(index)].id;
        com::Variant value;
        // The value is read from the display by id, so what is shown in the control is what goes
        // to the device.
        HRESULT hr = params_.ReadParameterDisplayByID(id, &value);
        if (FAILED(hr)) {
            trace(Format(L"ReadParameterDisplayByID failed (hRes = %08lX)!", hr));
            return hr;
        }
        VARIANT_BOOL ok = VARIANT_FALSE;
        // Written straight through the DTM's handler; the value does not pass through
        // StoreParameterToDtm on the way.
        hr = handler->WriteDeviceParameter(Id(id), value, &ok);
        if (FAILED(hr) || hr == S_FALSE) {
            trace(Format(L"WriteDeviceParameter failed (hRes = %08lX)!", hr));
            return hr;
        }
        return S_OK;
    });
}

STDMETHODIMP CDtmPage::WriteUnitDisplay(long id) { PAGE_CALL(params_.WriteUnitDisplay(id)); }
STDMETHODIMP CDtmPage::GetParameterUnit(long id, BSTR* unit) { PAGE_CALL(params_.GetParameterUnit(id, unit)); }
STDMETHODIMP CDtmPage::ValidateParameter(long id, VARIANT_BOOL* valid) {
    PAGE_CALL(params_.ValidateParameter(id, valid));
}

namespace {

// The handled pointer is optional, and the answer is S_OK whether or not the message was taken.
HRESULT Hook(long* handled, bool wasHandled) {
    if (handled) *handled = wasHandled ? 1 : 0;
    return S_OK;
}

}  // namespace

STDMETHODIMP CDtmPage::OnParameterDropDown(long code, long id, long, long* handled) {
    // Starts as true, so a message counts as handled unless params_ clears it. The window message
    // routes start from false instead. The two following hooks work the same way.
    bool h = true;
    HRESULT hr = com::ComGuard([&] { return params_.OnParameterDropDown(static_cast<WORD>(code), id, h); });
    Hook(handled, h);
    return hr;
}
STDMETHODIMP CDtmPage::OnParameterCommand(long code, long id, long, long* handled) {
    bool h = true;
    HRESULT hr = com::ComGuard([&] { return params_.OnParameterCommand(static_cast<WORD>(code), id, h); });
    Hook(handled, h);
    return hr;
}
STDMETHODIMP CDtmPage::OnParameterSetFocus(long, long id, long, long* handled) {
    bool h = true;
    HRESULT hr = com::ComGuard([&] { return params_.OnParameterSetFocus(id, h); });
    Hook(handled, h);
    return hr;
}
STDMETHODIMP CDtmPage::OnShowPage(unsigned long, long wParam, long, long* handled) {
    // As with WM_SHOWWINDOW, a nonzero wParam means the page is being shown. It is reported as not
    // handled, so the caller carries on with its own processing.
    if (wParam != 0) com::ComGuard([&] {
            params_.OnShowPage();
            return S_OK;
        });
    return Hook(handled, false);
}
// The colour hooks through COM cannot hand out a brush: the dialog routes
// the colour messages to the map itself. Through COM they only tell whether
// the map would colour the control.
STDMETHODIMP CDtmPage::OnCtlColorEdit(unsigned long msg, long wParam, long lParam, long* handled) {
    bool h = false;
    com::ComGuard([&] {
        // The handles arrive as 32-bit longs and are sign-extended to pointer size, which suits
        // window and GDI handles in a 64-bit process.
        params_.OnCtlColor(msg, reinterpret_cast<HDC>(static_cast<LONG_PTR>(wParam)),
                           reinterpret_cast<HWND>(static_cast<LONG_PTR>(lParam)), h);
        return S_OK;
    });
    return Hook(handled, h);
}
STDMETHODIMP CDtmPage::OnCtlColorListBox(unsigned long msg, long wParam, long lParam, long* handled) {
    return OnCtlColorEdit(msg, wParam, lParam, handled);
}
STDMETHODIMP CDtmPage::OnCtlColorStatic(unsigned long msg, long wParam, long lParam, long* handled) {
    return OnCtlColorEdit(msg, wParam, lParam, handled);
}
// Both reserved hooks just report the message as handled. ScanRangeMessage relies on that for its
// draw-item and dialog colour messages.
STDMETHODIMP CDtmPage::ReservedHook1(unsigned long, long, long, long* handled) { return Hook(handled, true); }
STDMETHODIMP CDtmPage::ReservedHook2(unsigned long, long, long, long* handled) { return Hook(handled, true); }

STDMETHODIMP CDtmPage::GetActiveXStatus(long* status) {
    if (status == nullptr) return E_POINTER;
    *status = params_.status;
    return S_OK;
}

// AttachDtm compares this value with kStatusOnline to choose the edit mode, so for that choice it
// has to be set before attaching.
STDMETHODIMP CDtmPage::SetActiveXStatus(long status) {
    params_.status = status;
    return S_OK;
}

STDMETHODIMP CDtmPage::IsSameValue(VARIANT a, VARIANT b, VARIANT_BOOL* same) {
    if (same == nullptr) return E_POINTER;
    *same = VariantEquals(a, b) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

STDMETHODIMP CDtmPage::GetControlClass(long window, long* cls) {
    if (cls == nullptr) return E_POINTER;
    *cls = qxvd::ControlClassOf(reinterpret_cast<HWND>(static_cast<LONG_PTR>(window)));
    return S_OK;
}

// Answers class 0 while there is no window, still with S_OK.
STDMETHODIMP CDtmPage::GetControlClassByID(long id, long* cls) {
    if (cls == nullptr) return E_POINTER;
    *cls = Window() ? qxvd::ControlClassOf(GetDlgItem(Window(), id)) : 0;
    return S_OK;
}

// ------------------------------------------------------------ IqxFdtActiveXInfo

STDMETHODIMP CDtmPage::GetActiveXInfo(VARIANT id, VARIANT* value) {
    // Answers from the parameter map and the call text that Init stored, so the DTM is not queried
    // here.
    PAGE_CALL(qxpage::PageInformation(params_.Map(), functionCall_.get(), id, value));
}

STDMETHODIMP CDtmPage::CheckActiveXValue(VARIANT id, VARIANT) {
    com::Variant which;
    // An id that does not convert to an unsigned number returns the conversion's error. Any other
    // id gets S_FALSE, and the value itself is not examined.
    HRESULT hr = com::ChangeType(&which, &id, 0, VT_UI4);
    if (FAILED(hr)) return hr;
    return S_FALSE;
}

STDMETHODIMP CDtmPage::SetFrame(IUnknown* frame) {
    return com::ComGuard([&]() -> HRESULT {
        com::ComPtr<IFdtContainer> container;
        if (frame) container.QueryFrom(frame);
        // A null frame, or one without IFdtContainer, leaves container empty and so clears a frame
        // set earlier; the next line then answers S_FALSE.
        if (!frame_ || !container || frame_.get() != container.get()) frame_ = container;
        if (!frame_) return S_FALSE;
        com::Bstr folder;
        // The frame knows the folder of the XML schemas. It is passed to the cache on each
        // successful call, even when the frame is the same as before.
        HRESULT hr = frame_->GetXmlSchemaPath(folder.Out());
        if (SUCCEEDED(hr)) hr = xml_->InitializeSchemaCache(folder.get());
        if (FAILED(hr)) {
            wchar_t text[128] = {};
            _snwprintf(text, 127, L"InitializeSchemaCache returned 0x%lX, maybe there is a problem with MSXML.", hr);
            com::Bstr b(static_cast<const wchar_t*>(text));
            OnTraceMessage(b.get());
            return hr;
        }
        // Success is S_FALSE for pages with this option, so a caller must not take S_FALSE alone
        // as a missing frame.
        return options_.setFrameAnswersFalse ? S_FALSE : S_OK;
    });
}

// ------------------------------------------------------------ IqxFDTParamGroupDisplayEvent

STDMETHODIMP CDtmPage::OnParamGroupEvent(long controlId, long kind, VARIANT data) {
    return com::ComGuard([&]() -> HRESULT {
        // Control and parameter id must belong to the same map entry, so a group control cannot
        // change a parameter that is displayed by another control.
        auto entryOf = [&](LONG id) -> bool {
            for (const CActXParInfo& e : params_.Map())
                if (e.controlId == controlId && e.id == id) return true;
            return false;
        };
        // The modified bit is read after the validation, so a change the validation records in the
        // entry counts. The page's flag is set here but not cleared.
        auto validate = [&](LONG id) {
            VARIANT_BOOL valid = VARIANT_FALSE;
            if (SUCCEEDED(params_.ValidateParameter(id, &valid))) {
                LONG index = params_.IndexById(id);
                if (index >= 0 && (params_.Map()[static_cast<size_t>(index)].state & qxpage::kModified))
                    SetPageModified(1);
            }
        };
        switch (kind) {
        // Kind 2 is checked for its data type and otherwise ignored.
        case 2:
            if (data.vt == VT_UI4) return S_OK;
            if (options_.groupKind2TakesArray && data.vt == (VT_ARRAY | VT_VARIANT)) return S_OK;
            return E_UNEXPECTED;
        // Kind 3 carries the id alone: the parameter is validated and its display left as it is.
        case 3:
            if (data.vt != VT_UI4) return E_UNEXPECTED;
            if (!entryOf(static_cast<LONG>(data.ulVal))) return E_FAIL;
            validate(static_cast<LONG>(data.ulVal));
            return S_OK;
        case 4: {
            if (data.vt != (VT_ARRAY | VT_VARIANT)) return E_UNEXPECTED;
            if (data.parray == nullptr) return E_POINTER;
            // The pair's shape is checked before its elements are read.
            if (SafeArrayGetDim(data.parray) != 1) return E_UNEXPECTED;
            // The start values describe an empty array: if reading the bounds fails, hi - lo is -1
            // and the pair is rejected below.
            LONG lo = 0, hi = -1;
            SafeArrayGetLBound(data.parray, 1, &lo);
            SafeArrayGetUBound(data.parray, 1, &hi);
            // Bounds 0 and 1 give 1 and pass, 0 and 0 give 0 and fail. The lower bound need not be
            // 0, so the elements are taken at lo and lo + 1.
            if (hi - lo < 1) return E_UNEXPECTED;
            com::Variant first, second;
            LONG i = lo;
            // The first element must be the id as VT_UI4. The second may have any type, as it is
            // passed on as the value to display.
            if (FAILED(SafeArrayGetElement(data.parray, &i, &first)) || first.vt != VT_UI4) return E_UNEXPECTED;
            i = lo + 1;
            if (FAILED(SafeArrayGetElement(data.parray, &i, &second))) return E_UNEXPECTED;
            const LONG id = static_cast<LONG>(first.ulVal);
            if (!entryOf(id)) return E_FAIL;
            validate(id);
            // Writes through params_ directly, so a page's override of WriteParameterDisplayByID
            // is not called for group events.
            return params_.WriteParameterDisplayByID(id, second);
        }
        // Unknown kinds are accepted without effect as long as their data has one of the two known
        // types.
        default:
            if (data.vt == VT_UI4 || data.vt == (VT_ARRAY | VT_VARIANT)) return S_OK;
            return E_UNEXPECTED;
        }
    });
}

// ------------------------------------------------------------ translation

STDMETHODIMP CDtmPage::OnLanguageChanged(LONG language) {
    return com::ComGuard([&] { return translator_->OnLanguageChanged(language); });
}

HRESULT CDtmPage::QueryOther(REFIID iid, void** ppv) {
    // The translation interface is answered by the DTM's own object, so it is available just while
    // the page holds a DTM.
    if (IsEqualIID(iid, __uuidof(IqxFdtTranslation)) && dtm_) return dtm_->QueryInterface(iid, ppv);
    return E_NOINTERFACE;
}

// The pointer carries a reference that the caller must release. The output is cleared first, so it
// is null after a failure for want of a DTM.
HRESULT CDtmPage::PageTranslation(IqxFdtTranslation** translation) {
    if (translation == nullptr) return E_POINTER;
    *translation = nullptr;
    if (!dtm_) return E_NOINTERFACE;
    return dtm_->QueryInterface(__uuidof(IqxFdtTranslation), reinterpret_cast<void**>(translation));
}

// The result is taken over by DisplayAt and Footer with Attach, so they release it without adding
// a reference of their own.
IUnknown* CDtmPage::PageHostedControl(LONG controlId) {
    if (Window() == nullptr) return nullptr;
    HWND item = GetDlgItem(Window(), controlId);
    return item ? ax::HostedControl(item) : nullptr;
}

// Repaints the marker and the control of one entry without reading a value; an index outside the
// map is ignored.
void CDtmPage::UpdateParameterControl(LONG index) {
    if (index >= 0 && index < params_.Count()) {
        CActXParInfo& e = params_.Map()[static_cast<size_t>(index)];
        if (e.markerWindow) InvalidateRect(e.markerWindow, nullptr, TRUE);
        if (Window() && e.controlId) InvalidateRect(GetDlgItem(Window(), e.controlId), nullptr, TRUE);
    }
}

HRESULT CDtmPage::OnHelp() {
    return com::ComGuard([&] {
        return qxpage::OpenPageHelp(*translator_, properties_.translationFolder.get(), helpFile_, helpOpener_);
    });
}

// ------------------------------------------------------------ the page's own operations

void CDtmPage::EnableApplyButton(BOOL enable) {
    // An applyItem_ of 0 stands for a page without an Apply button. Calls before the dialog exists
    // do nothing, and OnDialogCreated sets the button later.
    if (applyItem_ == 0 || Window() == nullptr) return;
    HWND item = GetDlgItem(Window(), applyItem_);
    if (item == nullptr) return;
    EnableWindow(item, enable);
    if (!enable) {
        LONG style = GetWindowLongW(item, GWL_STYLE);
        // The low four bits hold the button type. A default push button has 1 there; the mask
        // clears it and BS_PUSHBUTTON, which is 0, makes it a plain button that Enter no longer
        // picks.
        if ((style & 0x0F) == BS_DEFPUSHBUTTON) {
            SendMessageW(item, BM_SETSTYLE, (style & ~0x0F) | BS_PUSHBUTTON, TRUE);
            RedrawWindow(item, nullptr, nullptr, RDW_UPDATENOW | RDW_ERASE | RDW_INVALIDATE);
            // A disabled window gets no keyboard input, so the focus moves on to the next tab
            // stop.
            if (HWND next = GetNextDlgTabItem(Window(), item, FALSE)) SetFocus(next);
        }
    }
}

HRESULT CDtmPage::SetPageMode(long mode) { return properties_.SetPageMode(mode); }

// A page without a footer or without a translation is no error, so the language change is not
// reported as failed. The argument is not used; the footer gets the DTM's translation interface.
HRESULT CDtmPage::TranslateFooter(VARIANT) {
    qxpage::FooterAdapter* footer = Footer();
    if (footer == nullptr) return S_OK;
    com::ComPtr<IqxFdtTranslation> translation;
    if (FAILED(PageTranslation(translation.Out())) || !translation) return S_OK;
    return footer->Translate(translation.get());
}

// Succeeds without effect when there is no window or no footer, so the hook can be called at any
// time.
HRESULT CDtmPage::SetFooterState(long item, long value) {
    if (Window() == nullptr) return S_OK;
    qxpage::FooterAdapter* footer = Footer();
    return footer ? footer->SetState(item, value) : S_OK;
}

// Fails with E_FAIL when no DTM is held or it takes no events. Any success code of the DTM becomes
// S_OK.
HRESULT CDtmPage::SendDtmEvent(long eventId, VARIANT value) {
    com::ComPtr<IqxFdtDtmEvents> events;
    if (!dtm_ || FAILED(events.QueryFrom(dtm_.get()))) return E_FAIL;
    HRESULT hr = events->OnDtmEvent(com::Variant(static_cast<unsigned long>(eventId)), value);
    return FAILED(hr) ? hr : S_OK;
}

std::shared_ptr<qxpage::DisplayControl> CDtmPage::DisplayAt(LONG controlId) {
    // Nothing is cached without a window, so a question asked too early does not block the search
    // once the dialog exists.
    if (Window() == nullptr) return nullptr;
    auto at = displays_.find(controlId);
    if (at != displays_.end()) return at->second;
    com::ComPtr<IUnknown> hosted;
    hosted.Attach(PageHostedControl(controlId));
    std::shared_ptr<qxpage::DisplayControl> adapter = hosted ? qxpage::MakeDisplayControlAdapter(hosted.get()) : nullptr;
    // A failed search is stored as well: the null entry spares another search for the same control
    // until OnDialogCreated clears the map.
    displays_[controlId] = adapter;
    return adapter;
}

qxpage::FooterAdapter* CDtmPage::Footer() {
    if (Window() == nullptr) return nullptr;
    // The flag notes that the search was made, not that it succeeded, so a page without a footer
    // is searched once per dialog.
    if (!footerLooked_) {
        footerLooked_ = true;
        com::ComPtr<IUnknown> hosted;
        hosted.Attach(PageHostedControl(kFooterItem));
        if (hosted) footer_ = qxpage::FooterAdapter::Make(hosted.get());
    }
    return footer_.get();
}

void CDtmPage::OnDialogCreated() {
    params_.SetWindow(Window());
    // Adapters of an earlier window refer to controls that belonged to it, so they are dropped
    // before anything asks for the footer of the new one.
    displays_.clear();
    footer_.reset();
    footerLooked_ = false;
    if (qxpage::FooterAdapter* footer = Footer()) {
        // Each footer switch has its own bit: options 0x300 turns switches 0 and 1 on and leaves 2
        // off.
        const WORD options = properties_.footerOptions;
        footer->Switch(0, options & 0x100);
        footer->Switch(1, options & 0x200);
        footer->Switch(2, options & 0x400);
    }
    // The buttons exist from here on: Help gets the state stored earlier, and Apply starts
    // disabled.
    EnableHelpButton(properties_.helpEnabled ? TRUE : FALSE);
    EnableApplyButton(FALSE);
}

// A click into the control: UI activation when the container runs in user
// mode (or does not say), and the window two levels up brought to the top.
void CDtmPage::OnMouseActivate() {
    HWND window = Window();
    if (window == nullptr) return;
    // Stays true when the container does not answer, so the page is activated unless user mode is
    // explicitly off.
    bool userMode = true;
    if (!ReadAmbientUserMode(&userMode) || userMode) {
        com::ComPtr<IOleObject> object;
        if (SUCCEEDED(object.QueryFrom(Identity()))) {
            RECT position{};
            GetWindowRect(window, &position);
            // Converts the rectangle from screen to parent coordinates, treating it as two points.
            // With the parent's client area starting at 250, a left edge of 300 becomes 50.
            MapWindowPoints(nullptr, GetParent(window), reinterpret_cast<POINT*>(&position), 2);
            object->DoVerb(OLEIVERB_UIACTIVATE, nullptr, ClientSite(), 0, window, &position);
        }
    }
    if (HWND parent = GetParent(window)) {
        if (HWND above = GetParent(parent)) BringWindowToTop(above);
    }
}

// The scan-range control's routing of the base's messages.
LRESULT CDtmPage::ScanRangeMessage(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) {
    handled = false;
    long hook = 0;
    switch (msg) {
    case WM_MOUSEACTIVATE:
        OnMouseActivate();
        return 0;  // then the dialog's own handling
    case WM_HELP:
        // The help file is looked up and not shown: F1 ends here.
        qxpage::OpenPageHelp(*translator_, properties_.translationFolder.get(), helpFile_, nullptr);
        handled = true;
        return TRUE;
    case WM_DRAWITEM:
        // ReservedHook2 sets hook to 1, so the message ends here although nothing is drawn.
        ReservedHook2(msg, 0, 0, &hook);
        handled = hook != 0;
        return 0;
    case WM_CTLCOLORDLG:
        // Handled with no brush: the dialog's own background stays.
        ReservedHook1(msg, 0, 0, &hook);
        handled = hook != 0;
        return 0;
    case WM_COMMAND: {
        const WORD code = HIWORD(wParam);
        const LONG id = LOWORD(wParam);
        bool h = false;
        // Offers the code to one handler at a time, until h says it was taken. A code may stand in
        // several lists: 5 goes to the drop-down handler first and, if left, to the command
        // handler.
        auto offer = [&](std::initializer_list<WORD> codes, auto call) {
            for (WORD c : codes)
                if (!h && code == c) call();
        };
        offer({4, 5, 0x200}, [&] { params_.OnParameterDropDown(code, id, h); });
        // Code 7 is marked as taken without a call, unlike in BaseMessage, which passes it to
        // OnParameterDropDown.
        if (!h && code == 7) h = true;
        // Notification 1 is offered a second time when the first call leaves it.
        offer({0x300, 0, 5, 1, 1}, [&] { params_.OnParameterCommand(code, id, h); });
        offer({0x100, 6, 3, 4}, [&] { params_.OnParameterSetFocus(id, h); });
        handled = false;  // the dialog's own handling still sees it
        return 0;
    }
    default:
        // Messages without a case of their own, such as sizing, scrolling and control colours, are
        // treated as on other pages.
        return BaseMessage(msg, wParam, lParam, handled);
    }
}

LRESULT CDtmPage::DialogMessage(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) {
    handled = false;
    // WM_INITDIALOG goes to BaseMessage under both routings, so the setup of window, footer and
    // first values is not skipped.
    if (options_.scanRangeMessages && msg != WM_INITDIALOG) return ScanRangeMessage(msg, wParam, lParam, handled);
    return BaseMessage(msg, wParam, lParam, handled);
}

LRESULT CDtmPage::BaseMessage(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) {
    handled = false;
    switch (msg) {
    case WM_INITDIALOG:
        // The window is adopted before this message reaches the page.
        if (!anchors_.empty()) resizer_.Attach(Window(), anchors_);
        // Must come before the reading, because it gives params_ the window and clears adapters
        // left from an earlier one.
        OnDialogCreated();
        // If the DTM was attached before the dialog existed, its values are read again now that
        // there are controls to show them. Otherwise AttachDtm does the reading later.
        if (params_.Attached()) {
            FirstReading();
            ShowDtmData();
        }
        return TRUE;
    case WM_COMMAND: {
        const WORD code = HIWORD(wParam);
        const LONG id = LOWORD(wParam);
        // The Help button is consumed here just on pages with that option; elsewhere the same id
        // runs on through the parameter handling below.
        if (id == kHelpItem && code == BN_CLICKED && options_.helpButton) {
            OnHelp();
            handled = true;
            return 0;
        }
        bool h = false;
        // Each notification goes to one parameter handler at most. Its answer in h is not used, as
        // the message is passed on in any case.
        if (code == EN_CHANGE || code == BN_CLICKED) {
            params_.OnParameterCommand(code, id, h);
        } else if (code == 7) {
            params_.OnParameterDropDown(code, id, h);
        } else if (code == EN_SETFOCUS || code == CBN_SETFOCUS) {
            params_.OnParameterSetFocus(id, h);
        }
        handled = false;  // the page's own handling and the dialog's still see it
        return 0;
    }
    case WM_SHOWWINDOW:
        // Runs when the page is shown, not when it is hidden.
        if (wParam != 0) params_.OnShowPage();
        return 0;
    case WM_SIZE:
        // lParam packs the new client size, with the width in the low word and the height in the
        // high word.
        resizer_.Resize(LOWORD(lParam), HIWORD(lParam));
        return 0;
    case WM_HSCROLL:
    case WM_VSCROLL:
        handled = resizer_.Scroll(msg, wParam, lParam);
        return 0;
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORSTATIC: {
        bool h = false;
        HBRUSH brush = params_.OnCtlColor(msg, reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam), h);
        // The brush counts only for a handled message, so the map's answer is passed on and
        // controls it does not colour keep their usual look.
        handled = h;
        return reinterpret_cast<LRESULT>(brush);
    }
    default:
        return 0;
    }
}

// ------------------------------------------------------------ close path

HRESULT CDtmPage::OnCloseRequest() {
    com::ComPtr<IqxFdtActiveXContainer> container;
    if (!dtm_ || FAILED(container.QueryFrom(dtm_.get()))) return E_NOINTERFACE;
    VARIANT_BOOL closed = VARIANT_FALSE;
    // The container decides on the closing. A refusal gives S_FALSE, which differs from a failed
    // call, and the page itself releases nothing here.
    HRESULT hr = container->CloseActiveX(invokeId_, &closed);
    if (FAILED(hr)) return hr;
    return closed == VARIANT_TRUE ? S_OK : S_FALSE;
}

}  // namespace page
