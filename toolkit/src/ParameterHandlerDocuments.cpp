// The parameter handler's documents and persistence: the PARAMETERS document,
// the change notification and change documents, the DTM parameter document
// with its exported variables, and the parameter block of the stream.
#include "ParameterHandlerBase.h"

#include <map>
#include <string>
#include <utility>

#include "../../platform/com/VariantChange.h"
#include "CFdtVariant.h"
#include "ParameterDocument.h"
#include "ParameterExchange.h"
#include "ParameterHandlerInternal.h"
#include "VariantConvert.h"
#include "XmlHelpers.h"

namespace paramhandler {

using detail::TextOf;
using detail::UI4;

// Any object that answers to IStream is taken; a null one, or one without that interface, gives
// E_INVALIDARG. Callers must judge the outcome by the return value, since the flag is set before
// any reading takes place.
STDMETHODIMP ParameterHandlerBase::LoadParameters(IUnknown* stream, VARIANT_BOOL* ok) {
    if (ok == nullptr) return E_INVALIDARG;
    *ok = VARIANT_TRUE;
    return com::ComGuard([&] {
        com::ComPtr<IStream> s;
        if (stream == nullptr || FAILED(stream->QueryInterface(IID_IStream, s.OutVoid())) || !s)
            return E_INVALIDARG;
        return LoadParameterBlock(s.get());
    });
}

// The mirror of LoadParameters, with the same demands on the stream. The record layout depends on
// the store switches in force, so a later load needs them set the same way.
STDMETHODIMP ParameterHandlerBase::SaveParameters(IUnknown* stream, VARIANT_BOOL* ok) {
    if (ok == nullptr) return E_INVALIDARG;
    *ok = VARIANT_TRUE;
    return com::ComGuard([&] {
        com::ComPtr<IStream> s;
        if (stream == nullptr || FAILED(stream->QueryInterface(IID_IStream, s.OutVoid())) || !s)
            return E_INVALIDARG;
        return SaveParameterBlock(s.get());
    });
}

// Exports each parameter marked as changed, persistent or not, and without progress reports. If
// none is marked, the call succeeds and the document comes back null.
STDMETHODIMP ParameterHandlerBase::ExportParameters(BSTR* document) {
    return com::ComGuard([&] { return ExportParameterDocument(nullptr, false, true, document); });
}

STDMETHODIMP ParameterHandlerBase::ImportParameters(BSTR document) {
    return com::ComGuard([&] { return ImportParameterDocument(document, nullptr); });
}

// Walks the parameters by index and gathers one text entry for each that passes both filters. A
// null progress text turns the reports off. The first parameter that can't be read or turned into
// text ends the whole export, and the output pointer is then left as it was.
HRESULT ParameterHandlerBase::ExportParameterDocument(BSTR progress, bool onlyPersistent, bool onlyChanged,
                                                      BSTR* document) {
    if (document == nullptr) return E_POINTER;
    m_transferWalk.ResetProgress();
    return com::ComGuard([&] {
        DWORD count = 0;
        HRESULT hr = CountParameters(&count);
        if (FAILED(hr)) return hr;
        HandlerOwner* owner = owner_;
        std::wstring entries;
        for (ULONG i = 0; i < count; ++i) {
            ParInfo info;
            hr = GetParInfoByIndex(i, &info);
            if (FAILED(hr)) return hr;
            // Reported before the filters run, so the progress covers each index up to count,
            // including parameters that add no entry.
            if (progress != nullptr) owner->ReportUploadProgress(i, count, progress);
            if (onlyPersistent && info.persistent == 0) continue;
            if (onlyChanged && (info.flags & paramhandler::kFlagChanged) == 0) continue;
            com::Bstr type, value;
            // The type name comes from the value actually held, not from the declared valueType.
            // ImportEntry compares the type in a document with the declared one, so an entry is
            // only taken back where the two agree.
            hr = paramhandler::VarTypeToName(info.value.vt, type.Out());
            if (SUCCEEDED(hr)) hr = paramhandler::VariantToText(info.value, value.Out());
            if (FAILED(hr)) return hr;
            paramdoc::AppendEntry(entries, info.id, info.name.View(), type.View(), value.View());
        }
        // A last report with position 0 and an empty text closes the sequence, as in the import.
        // It is not reached when the loop returns early with an error.
        if (progress != nullptr) owner->ReportUploadProgress(0, count, com::Bstr(L""));
        *document = nullptr;
        // Nothing to export is a success with a null document, so callers have to cope with a null
        // text after S_OK.
        if (entries.empty()) return S_OK;
        *document = com::Bstr(std::wstring_view(paramdoc::Document(entries))).Detach();
        return S_OK;
    });
}

// Reads a PARAMETERS document into the existing parameters. The loop is driven by the handler's
// own parameters rather than by the entries, so an entry with an unknown id is ignored. An entry
// that ImportEntry refuses is skipped too, and the call still returns S_OK; errors are returned
// for a document that can't be used or a parameter that can't be read.
HRESULT ParameterHandlerBase::ImportParameterDocument(BSTR document, BSTR progress, bool markChanged) {
    if (document == nullptr) return E_POINTER;
    m_transferWalk.ResetProgress();
    return com::ComGuard([&] {
        com::ComPtr<IXMLDOMDocument2> doc;
        VARIANT_BOOL parsed = VARIANT_FALSE;
        HRESULT hr = LoadPlainXMLDocument(document, doc.Out(), &parsed);
        if (FAILED(hr)) return hr;
        if (parsed != VARIANT_TRUE || !doc) return E_FAIL;
        com::ComPtr<IXMLDOMDocumentType> doctype;
        doc->get_doctype(doctype.Out());
        // A document that declares a DOCTYPE is refused even though it parsed, before any of its
        // entries is looked at.
        if (doctype) return E_FAIL;
        // The first entry of each id text, selected once.
        std::map<std::wstring, com::ComPtr<IXMLDOMNode>> entries;
        com::ComPtr<IXMLDOMNodeList> list;
        hr = doc->selectNodes(com::Bstr(L"PARAMETERS/Parameter"), list.Out());
        if (FAILED(hr)) return hr;
        for (com::ComPtr<IXMLDOMNode> node; list && list->nextNode(node.Out()) == S_OK && node;) {
            com::Bstr idText;
            // The key is the id text as written, and emplace keeps the first entry when an id
            // occurs twice. The lookup below uses plain decimal text, so id 7 is found under "7"
            // but not under "007".
            if (GetXMLNodeString(idText.Out(), node.get(), L"@id") == S_OK)
                entries.emplace(std::wstring(idText.View()), node);
        }
        DWORD count = 0;
        hr = CountParameters(&count);
        if (FAILED(hr)) return hr;
        HandlerOwner* owner = owner_;
        bool changed = false;
        for (ULONG i = 0; i < count; ++i) {
            ParInfo info;
            hr = GetParInfoByIndex(i, &info);
            if (FAILED(hr)) return hr;
            auto found = entries.find(std::to_wstring(info.id));
            if (found != entries.end() && ImportEntry(found->second.get(), info) == S_OK) {
                // Only a persistent parameter that really took a new value counts as a change.
                // Others are still updated, but don't lead to the owner's notification.
                if (info.persistent != 0) changed = true;
            }
            if (progress != nullptr) owner->ReportUploadProgress(i, count, progress);
        }
        if (progress != nullptr) owner->ReportUploadProgress(0, count, com::Bstr(L""));
        // Called once after the whole walk, however many parameters changed.
        // OnParameterChangedDocument passes false for markChanged, so changes received that way
        // don't raise this notification.
        if (changed && markChanged) owner->OnPersistentParameterChanged();
        return S_OK;
    });
}

// Returns S_OK only if a new value was stored. Every other outcome is S_FALSE, which lets the
// caller skip the entry and go on, and keeps an unchanged value from counting as a change.
HRESULT ParameterHandlerBase::ImportEntry(IXMLDOMNode* node, const ParInfo& info) {
    com::Bstr declared, type;
    if (FAILED(paramhandler::VarTypeToName(info.valueType, declared.Out()))) return S_FALSE;
    if (GetXMLNodeString(type.Out(), node, L"@type") != S_OK) return S_FALSE;
    // The type name has to match the declared one exactly. No conversion between types is tried,
    // so an entry of another type is refused even if its value would fit.
    if (type.View() != declared.View()) return S_FALSE;
    com::Variant value;
    if (FAILED(GetXMLNodeValue(node, L"@value", &value, info.valueType)) || value.vt != info.valueType)
        return S_FALSE;
    LONG status = 0;
    if (FAILED(paramhandler::ValidateValue(info, value, &status))) return S_FALSE;
    // kFlagNotChecked only waives the invalid status. A call to ValidateValue that itself fails
    // has already refused the entry above, whatever the flags say.
    if ((info.flags & paramhandler::kFlagNotChecked) == 0 && (status & paramhandler::kFlagInvalid)) return S_FALSE;
    if (VariantEquals(value, info.value)) return S_FALSE;
    return SUCCEEDED(SetParameterValueQuiet(info.id, value)) ? S_OK : S_FALSE;
}

// The full persistent export: the changed marks play no part here, and the owner gets progress
// reports with the text "Export". The declaration line is put in front because
// ExportParameterDocument doesn't add it here itself.
HRESULT ParameterHandlerBase::BuildExportDocument(BSTR* text) {
    if (text == nullptr) return E_POINTER;
    *text = nullptr;
    return com::ComGuard([&] {
        com::Bstr document;
        HRESULT hr = ExportParameterDocument(com::Bstr(L"Export"), true, false, document.Out());
        if (FAILED(hr)) return hr;
        std::wstring t = paramdoc::kDeclarationLine;
        t.append(document.View());
        *text = com::Bstr(std::wstring_view(t)).Detach();
        return S_OK;
    });
}

// State 1 announces modified data and returns early. Other states may send a change document, and
// state 0 goes on to clear the changed marks and release the data set. The order matters: the
// change document is filtered by kFlagChanged, so it has to be built before the marks are removed.
HRESULT ParameterHandlerBase::NotifyParametersChanged(ULONG state) {
    HandlerOwner* owner = owner_;
    LONG dtmState = 0;
    HRESULT hr = owner->GetOwnerDtmState(&dtmState);
    if (FAILED(hr)) return hr;
    // Outside owner states 8 to 12 the call does nothing and still succeeds; 7 and 13 are both
    // left out, and not even the modified flag is touched.
    if (dtmState < 8 || dtmState > 12) return S_OK;
    owner->SetDataModified(state == 1);
    com::Bstr tag;
    if (FAILED(owner->GetOwnerSystemTag(tag.Out()))) return S_FALSE;
    if (state == 1) {
        // While a parameter update is open the notice is held back, but the data has already been
        // set as modified.
        if (!owner->IsParameterUpdateOpen()) owner->SendModifiedNotice(tag);
        return S_OK;
    }
    if (owner->HasFrameEvents() && owner->IsDtmParameterOwner()) {
        // The result of this guarded block is dropped on purpose of control flow: a document that
        // can't be built or sent doesn't stop state 0 from clearing the marks below.
        com::ComGuard([&] {
            com::Bstr parameters, channels;
            HRESULT last = ExportParameterDocument(nullptr, true, true, parameters.Out());
            HRESULT c = owner->SaveChannelCollectionText(channels.Out());
            // E_NOINTERFACE leaves the result of the parameter export in force, so a change
            // document can go out for an owner without channel support. OnParameterChangedDocument
            // makes the same exception when loading.
            if (c != E_NOINTERFACE) last = c;
            com::Bstr document;
            if (SUCCEEDED(last) &&
                paramexchange::BuildChangeDocument(parameters, channels, document.Out()) == S_OK)
                owner->SendChangeDocument(document);
            return S_OK;
        });
    }
    if (state == 0) {
        DWORD count = 0;
        if (FAILED(CountParameters(&count))) return S_FALSE;
        // The ids are gathered first, so no iterator into m_map is in use while the attribute
        // calls below run and possibly alter the collection.
        std::vector<ULONG> marked;
        for (auto& [id, info] : m_params.m_map)
            if (info.flags & paramhandler::kFlagChanged) marked.push_back(id);
        for (ULONG id : marked) {
            com::Variant flags;
            auto* info = static_cast<IqxFdtParameterInfo*>(this);
            // Attribute 0x4000 is read and written here as the flag word. Only kFlagChanged is
            // taken out; the other bits go back as they were read.
            if (SUCCEEDED(info->GetParameterAttribute(UI4(id), UI4(0x4000), &flags)) && flags.vt == VT_UI4)
                info->SetParameterAttribute(UI4(id), UI4(0x4000), UI4(flags.ulVal & ~paramhandler::kFlagChanged));
        }
        owner->SetChannelsModified(false);
        owner->UnlockDataSet();
    }
    return S_OK;
}

// Composes the document as text from the owner's parts, then loads that text to add the exported
// variables as nodes. There are three results: the DOM's XML if at least one variable was added,
// the composed text if none was, and also the composed text if it doesn't parse.
HRESULT ParameterHandlerBase::BuildDtmParameterDocument(BSTR* result) {
    if (result == nullptr) return E_INVALIDARG;
    return com::ComGuard([&] {
        HandlerOwner* owner = owner_;
        com::Bstr references, extra;
        com::ComPtr<DocumentFragmentProvider> fragments;
        com::ComPtr<OwnerDocumentExtension> extension;
        HRESULT hr;
        // An owner with a fragment provider supplies the references and an extra fragment
        // together. Otherwise only the channel reference text is used and the extra part stays
        // empty.
        if (SUCCEEDED(OwnerInterface(fragments))) {
            com::Bstr more;
            hr = fragments->GetReferences(references.Out(), more.Out());
            if (FAILED(hr)) return hr;
            extra = std::move(more);
        } else {
            hr = owner->GetChannelReferenceText(references.Out());
            if (FAILED(hr)) return hr;
        }
        com::Bstr content;
        if (SUCCEEDED(OwnerInterface(extension))) {
            hr = extension->GetContentFragment(content.Out());
            if (FAILED(hr)) return hr;
        }
        com::Variant tag;
        // Parameter 1 holds the device tag. ImportDtmVariables writes the tag of an imported
        // document to the same id, so the two must stay in step.
        hr = GetParameterValue(UI4(1), &tag);
        if (FAILED(hr)) return hr;
        if (tag.vt != VT_BSTR) return E_INVALIDARG;
        // A data set state without a name can't be expressed in the document, so the build stops
        // here.
        const wchar_t* setState = paramdoc::DataSetStateName(m_dataSetState);
        if (setState == nullptr) return E_FAIL;
        com::Bstr deviceType;
        owner->GetDeviceTypeElement(deviceType.Out());
        paramdoc::DtmDocumentParts parts;
        parts.transient = owner->IsDataModified();
        parts.dataSetState = setState;
        parts.deviceType = deviceType.View();
        // The length is taken from the BSTR rather than from a terminator. SysStringLen gives 0
        // for a null BSTR, so an empty tag needs no case of its own.
        parts.tag = std::wstring_view(tag.bstrVal, SysStringLen(tag.bstrVal));
        parts.references = references.View();
        parts.content = content.View();
        parts.extra = extra.View();
        const std::wstring text = paramdoc::DtmDocument(parts);

        *result = nullptr;
        com::ComPtr<IXMLDOMDocument2> doc;
        VARIANT_BOOL parsed = VARIANT_FALSE;
        hr = LoadPlainXMLDocument(text.c_str(), doc.Out(), &parsed);
        if (FAILED(hr)) return hr;
        if (parsed != VARIANT_TRUE) {
            *result = com::Bstr(std::wstring_view(text)).Detach();
            return S_OK;
        }
        static constexpr wchar_t kParameterNs[] = L"x-schema:DTMParameterSchema.xml";
        static constexpr wchar_t kTypesNs[] = L"x-schema:FDTDataTypesSchema.xml";
        com::ComPtr<IXMLDOMNode> exported, top;
        hr = CreateXMLElementByXPath(doc.get(), L"FDT/DtmDevice", L"ExportedVariables", kParameterNs,
                                     exported.Out());
        if (SUCCEEDED(hr)) hr = CreateXMLElement(doc.get(), exported.get(), L"fdt:DtmVariables", kTypesNs, top.Out());
        if (SUCCEEDED(hr)) hr = SetXMLAttribute(doc.get(), top.get(), L"name", com::Variant(L"ExportedVariables"));
        if (FAILED(hr)) return hr;
        DWORD count = 0;
        hr = CountParameters(&count);
        if (FAILED(hr)) return hr;
        int added = 0;
        for (ULONG i = 0; i < count; ++i) {
            ParInfo info;
            if (FAILED(GetParInfoByIndex(i, &info))) continue;
            // The low two bits of optionWord choose the form of the variable and 0 means it isn't
            // exported; flag bit 0x10 is required as well. An optionWord of 6, for instance, gives
            // 6 & 3 = 2, which selects the fdt:Variant form in AddDtmVariable.
            if ((info.optionWord & 0x3) == 0 || (info.flags & 0x10) == 0) continue;
            if (SUCCEEDED(AddDtmVariable(doc.get(), top.get(), info))) ++added;
        }
        // Returning the composed text here leaves out the ExportedVariables element, which was
        // created in the DOM before it was known whether anything would go into it.
        if (added == 0) {
            *result = com::Bstr(std::wstring_view(text)).Detach();
            return S_OK;
        }
        return doc->get_xml(result);
    });
}

// Finds or creates the nested groups for the parameter, then adds the variable with its access
// rights and its value. The variable's name is the parameter's label, which is also the key
// ImportDtmVariables uses to find the parameter again.
HRESULT ParameterHandlerBase::AddDtmVariable(IXMLDOMDocument2* doc, IXMLDOMNode* parent, const ParInfo& info) {
    if (doc == nullptr || parent == nullptr) return E_POINTER;
    static constexpr wchar_t kTypesNs[] = L"x-schema:FDTDataTypesSchema.xml";
    // Starts at the parent and moves one level down for each group name. A group that exists at
    // that level is reused, so parameters with the same path share it; with no group names the
    // variable goes directly under the parent.
    com::ComPtr<IXMLDOMNode> group(parent);
    for (const std::wstring& part : paramdoc::VariableGroups(info.unit.View())) {
        com::ComPtr<IXMLDOMNode> found;
        HRESULT hr = FindXMLNodeByAttribute(group.get(), L"fdt:DtmVariables", L"name", part.c_str(), found.Out());
        if (FAILED(hr)) return hr;
        if (!found) {
            hr = CreateXMLElement(doc, group.get(), L"fdt:DtmVariables", kTypesNs, found.Out());
            if (SUCCEEDED(hr)) hr = SetXMLAttribute(doc, found.get(), L"name", com::Variant(part.c_str()));
            if (FAILED(hr)) return hr;
        }
        group = std::move(found);
    }
    com::ComPtr<IXMLDOMNode> variable, value;
    HRESULT hr = CreateXMLElement(doc, group.get(), L"fdt:DtmVariable", kTypesNs, variable.Out());
    if (SUCCEEDED(hr)) hr = SetXMLAttribute(doc, variable.get(), L"name", TextOf(info.label));
    if (FAILED(hr)) return hr;
    if (info.name.Length() != 0) SetXMLAttribute(doc, variable.get(), L"descriptor", TextOf(info.name));
    hr = CreateXMLElement(doc, variable.get(), L"fdt:Value", kTypesNs, value.Out());
    if (FAILED(hr)) return hr;
    const wchar_t* read = paramdoc::VariableReadable(info.parClass, info.flags) ? L"1" : L"0";
    const wchar_t* write = paramdoc::VariableWritable(info.parClass, info.flags) ? L"1" : L"0";
    hr = SetXMLAttribute(doc, value.get(), L"readAccess", com::Variant(read));
    if (SUCCEEDED(hr)) hr = SetXMLAttribute(doc, value.get(), L"writeAccess", com::Variant(write));
    if (FAILED(hr)) return hr;
    switch (info.optionWord & 0x3) {
    case 1: {
        com::Variant text;
        // A plain VARIANT copy is shallow, so source owns nothing and must not be cleared;
        // info.value keeps the data. The display text follows the user's locale, unlike the stored
        // values in LoadedValue.
        VARIANT source = info.value;
        hr = ChangeVariantType(&text, &source, VT_BSTR, LOCALE_USER_DEFAULT, 0);
        if (FAILED(hr)) return hr;
        if (text.vt != VT_BSTR) return E_FAIL;
        com::ComPtr<IXMLDOMNode> display;
        hr = CreateXMLElement(doc, value.get(), L"fdt:Display", kTypesNs, display.Out());
        if (FAILED(hr)) return hr;
        return SetXMLAttribute(doc, display.get(), L"string", text);
    }
    case 2: {
        com::Bstr xml;
        hr = owner_->ToFdtVariantXml(info.value, xml.Out());
        if (FAILED(hr)) return hr;
        AppendXMLDocumentNode(doc, value.get(), xml, kTypesNs, nullptr);
        return S_OK;
    }
    default: return E_FAIL;
    }
}

// Works in two passes: the first matches, reads and validates the variables, and the second writes
// them. The tag and the extension's check come first, and the tag is required even if the document
// has no variables.
HRESULT ParameterHandlerBase::ImportDtmVariables(IXMLDOMDocument2* document) {
    if (document == nullptr) return E_POINTER;
    return com::ComGuard([&] {
        com::ComPtr<IqxFdtParameterHandler4> handler;
        if (FAILED(OwnerInterface(handler))) return E_NOINTERFACE;
        com::Bstr tag;
        HRESULT hr = GetXMLNodeString(tag.Out(), document, L"FDT/DtmDevice/@fdt:tag");
        if (FAILED(hr)) return hr;
        // GetXMLNodeString can succeed without S_OK, so a result that passed the FAILED test may
        // still mean there is no tag to use.
        if (hr != S_OK) return E_FAIL;
        com::Variant tagValue;
        tagValue.vt = VT_BSTR;
        tagValue.bstrVal = tag.Detach();
        hr = handler->SetParameterValue(com::Variant(1L), tagValue);
        if (FAILED(hr)) return hr;
        com::ComPtr<OwnerDocumentExtension> extension;
        if (SUCCEEDED(OwnerInterface(extension))) {
            com::Bstr xml;
            document->get_xml(xml.Out());
            // Starts as false, so an extension that succeeds without giving an answer counts as a
            // refusal.
            VARIANT_BOOL ok = VARIANT_FALSE;
            hr = extension->CheckImportDocument(xml, &ok);
            if (FAILED(hr)) return hr;
            if (ok == VARIANT_FALSE) return E_FAIL;
        }
        com::ComPtr<IXMLDOMNodeList> list;
        // The double slash reaches variables at any depth, which is needed because AddDtmVariable
        // nests them in groups. A document without variables is complete at this point.
        if (FAILED(document->selectNodes(
                com::Bstr(L"FDT/DtmDevice/ExportedVariables/fdt:DtmVariables//fdt:DtmVariable"), list.Out())) ||
            !list)
            return S_OK;
        LONG variables = 0;
        list->get_length(&variables);
        if (variables == 0) return S_OK;
        std::map<std::wstring, com::ComPtr<IXMLDOMNode>> byName;
        for (com::ComPtr<IXMLDOMNode> node; list->nextNode(node.Out()) == S_OK && node;) {
            com::Bstr name;
            if (GetXMLNodeString(name.Out(), node.get(), L"@name") == S_OK)
                byName.emplace(std::wstring(name.View()), node);
        }
        com::ComPtr<IqxFdtParameterValidation> validation;
        OwnerInterface(validation);
        DWORD count = 0;
        hr = CountParameters(&count);
        if (FAILED(hr)) return hr;
        std::vector<std::pair<ULONG, com::Variant>> noted;
        for (ULONG i = 0; i < count; ++i) {
            ParInfo info;
            if (FAILED(GetParInfoByIndex(i, &info))) continue;
            const ULONG mode = info.optionWord & 0x3;
            if (mode != 1 && mode != 2) continue;
            // Parameters that may not be written are passed over. Their variables still count in
            // the document's total, which the comparison after the loop takes into account.
            if (!paramdoc::VariableWritable(info.parClass, info.flags)) continue;
            auto found = byName.find(std::wstring(info.label.View()));
            if (found == byName.end()) continue;
            com::Variant value;
            if (mode == 1) {
                if (FAILED(GetXMLNodeValue(found->second.get(), L"fdt:Value/fdt:Display/@string", &value,
                                           info.valueType)))
                    continue;
            } else {
                com::ComPtr<IXMLDOMNode> variant;
                found->second->selectSingleNode(com::Bstr(L"fdt:Value/fdt:Variant"), variant.Out());
                if (!variant || FAILED(owner_->FromFdtVariantXml(variant.get(), &value))) continue;
            }
            // Validation is optional: without the interface, or if the call itself fails, the
            // value is taken as read. A status with kFlagInvalid ends the import before any of the
            // variables is written.
            if (validation) {
                LONG status = 0;
                if (SUCCEEDED(validation->ValidateParameter(UI4(info.id), value, &status)) &&
                    (status & paramhandler::kFlagInvalid))
                    return E_FAIL;
            }
            noted.emplace_back(info.id, std::move(value));
        }
        // Each variable in the document has to be accounted for before the writes begin. With 3
        // variables of which one has an unknown name, only 2 values are noted and the import
        // fails. Two variables of the same name share one map entry, so a single matching
        // parameter gives 1 against 2 and fails as well.
        if (static_cast<LONG>(noted.size()) != variables) return E_FAIL;
        for (auto& [id, value] : noted) {
            hr = handler->SetParameterValue(UI4(id), value);
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    });
}

// Takes in a change document of the shape NotifyParametersChanged sends. Both parts are optional,
// and content that can't be used gives S_FALSE rather than an error; only a failing load call
// passes its own code on.
HRESULT ParameterHandlerBase::OnParameterChangedDocument(BSTR document) {
    return com::ComGuard([&] {
        com::ComPtr<IXMLDOMDocument2> doc;
        VARIANT_BOOL parsed = VARIANT_FALSE;
        HRESULT hr = LoadPlainXMLDocument(document, doc.Out(), &parsed);
        if (FAILED(hr)) return hr;
        if (parsed != VARIANT_TRUE || !doc) return S_FALSE;
        com::ComPtr<IXMLDOMDocumentType> doctype;
        doc->get_doctype(doctype.Out());
        if (doctype) return S_FALSE;
        com::ComPtr<IXMLDOMNode> parameters, channels;
        if (FAILED(doc->selectSingleNode(com::Bstr(L"OnParameterChangedDocument/PARAMETERS"), parameters.Out())))
            return S_FALSE;
        if (parameters) {
            // The PARAMETERS element is turned back into text so that it becomes the root of its
            // own document, which is where ImportParameterDocument looks for it.
            com::Bstr xml;
            if (FAILED(parameters->get_xml(xml.Out())) || FAILED(ImportParameterDocument(xml, nullptr, false)))
                return S_FALSE;
        }
        if (FAILED(doc->selectSingleNode(com::Bstr(L"OnParameterChangedDocument/ChannelCollection"),
                                         channels.Out())))
            return S_FALSE;
        if (channels) {
            com::Bstr xml;
            if (FAILED(channels->get_xml(xml.Out()))) return S_FALSE;
            hr = owner_->LoadChannelCollectionText(xml);
            if (FAILED(hr) && hr != E_NOINTERFACE) return S_FALSE;
        }
        return S_OK;
    });
}

// Writes a count, then for each persistent parameter its id, value, optional limits and default,
// flags, and optional private properties. Two parameters with both switches off give 1 + 2 * 3 = 7
// variants; with both on, 1 + 2 * 7 = 15. LoadParameterBlock reads in exactly this order, so the
// two must be changed together.
HRESULT ParameterHandlerBase::SaveParameterBlock(IStream* stream) {
    return com::ComGuard([&] {
        // Collected before anything is written, because the count stands in front of the records.
        std::vector<ParInfo> persistent;
        HRESULT hr = ForEachParameter([&](ParInfo& info) {
            if (info.persistent != 0) persistent.push_back(std::move(info));
            return S_OK;
        });
        if (FAILED(hr)) return hr;
        hr = CFdtVariant(static_cast<long>(persistent.size())).WriteToStream(stream);
        if (FAILED(hr)) return hr;
        // Brings a value to the declared type where that is possible. If the conversion fails, the
        // value is written with the type it has instead of failing the save.
        auto declared = [](const ParInfo& info, const VARIANT& v) {
            CFdtVariant out(v);
            if (out.vt != info.valueType) {
                CFdtVariant converted;
                if (SUCCEEDED(converted.ChangeType(info.valueType, &v))) out = std::move(converted);
            }
            return out;
        };
        for (const ParInfo& info : persistent) {
            hr = CFdtVariant(static_cast<unsigned long>(info.id)).WriteToStream(stream);
            if (SUCCEEDED(hr)) hr = declared(info, info.value).WriteToStream(stream);
            if (SUCCEEDED(hr) && m_storeLimits == 1) {
                for (const VARIANT* v : {&info.lowerLimit, &info.upperLimit, &info.defaultValue}) {
                    hr = declared(info, *v).WriteToStream(stream);
                    if (FAILED(hr)) break;
                }
            }
            if (SUCCEEDED(hr)) hr = CFdtVariant(static_cast<unsigned long>(info.flags)).WriteToStream(stream);
            if (SUCCEEDED(hr) && m_storePrivate == 1) hr = CFdtVariant(info.privateProperties).WriteToStream(stream);
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    });
}

// Builds the loaded records in a separate collection and merges them only after the whole block
// has been read. A read error or a refused value therefore leaves the current parameters
// untouched. A count of zero or less reads no records.
HRESULT ParameterHandlerBase::LoadParameterBlock(IStream* stream) {
    return com::ComGuard([&] {
        CFdtVariant count;
        HRESULT hr = count.ReadFromStream(stream);
        if (SUCCEEDED(hr)) hr = com::ChangeType(&count, &count, 0, VT_I4);
        if (FAILED(hr)) return hr;
        CParamCollection loaded;
        for (LONG i = 0; i < count.lVal; ++i) {
            CFdtVariant id;
            hr = id.ReadFromStream(stream);
            if (FAILED(hr)) return hr;
            // A byte array is let through unconverted as an id. It can't match a parameter, so its
            // record is read and then dropped; other types have to convert to VT_UI4.
            if (id.vt != VT_UI4 && id.vt != (VT_ARRAY | VT_UI1)) {
                hr = com::ChangeType(&id, &id, 0, VT_UI4);
                if (FAILED(hr)) return hr;
            }
            ParInfo record;
            const bool defined = id.vt == VT_UI4 && SUCCEEDED(GetParInfo(id.ulVal, &record));
            CFdtVariant value, lower, upper, defaultValue, flags, priv;
            hr = value.ReadFromStream(stream);
            if (SUCCEEDED(hr) && m_storeLimits == 1) {
                hr = lower.ReadFromStream(stream);
                if (SUCCEEDED(hr)) hr = upper.ReadFromStream(stream);
                if (SUCCEEDED(hr)) hr = defaultValue.ReadFromStream(stream);
            }
            if (SUCCEEDED(hr)) hr = flags.ReadFromStream(stream);
            // VT_I4 needs no conversion, since lVal and ulVal share the same storage in a VARIANT
            // and the flags are read through ulVal below.
            if (SUCCEEDED(hr) && flags.vt != VT_UI4 && flags.vt != VT_I4)
                hr = com::ChangeType(&flags, &flags, 0, VT_UI4);
            if (SUCCEEDED(hr) && m_storePrivate == 1) hr = priv.ReadFromStream(stream);
            if (FAILED(hr)) return hr;
            // Skipped only now, after all fields of the record have been read. Leaving earlier
            // would put the next read in the middle of this record.
            if (!defined) continue;
            // Limits, default and the defining flag bits stay the owner's; a
            // value the owner's definition does not take fails the load.
            if (value.vt != VT_EMPTY || record.value.vt != VT_EMPTY) {
                com::Variant typed;
                hr = LoadedValue(record, value, typed);
                if (FAILED(hr)) return hr;
                hr = value.Copy(&typed);
                if (FAILED(hr)) return hr;
            }
            record.value = std::move(value);
            constexpr ULONG kStoredFlags = paramhandler::kFlagModified | paramhandler::kFlagInvalid;
            // Only the modified and invalid bits come from the stream, and the changed mark is
            // cleared. If the owner has NotChecked and Changed set and the stream brings Modified,
            // the result is NotChecked with Modified.
            record.flags = (record.flags & ~(kStoredFlags | paramhandler::kFlagChanged)) | (flags.ulVal & kStoredFlags);
            if (m_storePrivate == 1) record.privateProperties = std::move(priv);
            loaded.m_map.emplace(record.id, std::move(record));
        }
        return MergeLoadedParameters(loaded);
    });
}

// Converts a stored value to the declared type and refuses it if anything is lost on the way. The
// invariant locale keeps the result independent of the user's settings.
HRESULT ParameterHandlerBase::LoadedValue(const ParInfo& record, const VARIANT& stored, com::Variant& typed) {
    VARIANT source = stored;
    HRESULT hr = ChangeVariantType(&typed, &source, record.valueType, LOCALE_INVARIANT, 0);
    if (FAILED(hr) || typed.vt != record.valueType || !FitsDataSet(typed)) return E_FAIL;
    if (stored.vt != record.valueType) {
        // The value must read back as stored: no rounding, no wrap-around.
        com::Variant back;
        // The converted value is turned back and compared with the stored one. A stored VT_R8 of
        // 2.5 for a VT_I4 parameter can only become a whole number, so it can't read back as 2.5
        // and the load fails.
        if (FAILED(ChangeVariantType(&back, &typed, stored.vt, LOCALE_INVARIANT, 0)) || back.vt != stored.vt ||
            !VariantEquals(back, stored))
            return E_FAIL;
    }
    // A text's length is the stream's to bound.
    LONG status = 0;
    // Unlike in ImportEntry, a ValidateValue call that fails doesn't refuse the value here; only a
    // successful check that reports kFlagInvalid does.
    if (typed.vt != VT_BSTR && !(record.flags & paramhandler::kFlagNotChecked) &&
        SUCCEEDED(paramhandler::ValidateValue(record, typed, &status)) && (status & paramhandler::kFlagInvalid))
        return E_FAIL;
    return S_OK;
}

// Replaces each existing parameter that has a loaded record by removing it and adding the record.
// Loaded ids the handler doesn't have are ignored, and parameters without a record stay as they
// are.
HRESULT ParameterHandlerBase::MergeLoadedParameters(const CParamCollection& loaded) {
    return com::ComGuard([&] {
        std::vector<ULONG> ids;
        // The ids are collected in a walk of their own, so that parameters aren't removed and
        // added while the walk is still running.
        HRESULT hr = ForEachParameter([&](ParInfo& info) {
            if (loaded.m_map.count(info.id) != 0) ids.push_back(info.id);
            return S_OK;
        });
        if (FAILED(hr)) return hr;
        for (ULONG id : ids) {
            ParInfo copy = loaded.m_map.at(id);
            // The record is added only once the old parameter is gone; if the removal fails, the
            // existing one stays in place.
            if (SUCCEEDED(RemoveParameter(id))) AddParameterInfo(copy);
        }
        return S_OK;
    });
}

// Only the value 1 switches a field on; save and load both compare with 1. The block doesn't
// record these settings, so they must be set before either call.
void ParameterHandlerBase::SetStoreSwitches(BYTE limits, BYTE privateProperties) {
    m_storeLimits = limits;
    m_storePrivate = privateProperties;
}

HRESULT ParameterHandlerBase::ImportDocumentText(BSTR text) {
    return ImportParameterDocument(text, com::Bstr(L"Import"));
}

// Narrows the result to S_OK or E_FAIL. Callers such as AddDtmVariable only test for failure, so a
// success code other than S_OK must not reach them.
HRESULT ParameterHandlerBase::ToFdtVariantXmlDefault(const VARIANT& value, BSTR* xml) {
    HRESULT hr = CFdtVariant(value).ToFdtVariantXml(xml);
    return hr == S_OK ? S_OK : E_FAIL;
}

// Applies the same strict test for S_OK as the conversion to XML. The value is handed over only
// after the element was read completely, so the output isn't written on failure.
HRESULT ParameterHandlerBase::FromFdtVariantXmlDefault(IXMLDOMNode* element, VARIANT* value) {
    CFdtVariant v;
    HRESULT hr = v.FromFdtVariantXml(element);
    if (hr != S_OK) return E_FAIL;
    return v.Detach(value);
}

}  // namespace paramhandler
