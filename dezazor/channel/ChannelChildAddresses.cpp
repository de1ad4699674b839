/*
 * Takes a device list as XML, gives each listed child an address and writes the list back as XML
 * with the results. SetChildrenAddresses first parses the whole list into a model, so a malformed
 * list fails before a child is touched. AssignChildAddress then handles the entries in order,
 * either trying candidate addresses on the owner or handing over to AssignAddressFromUser. Results
 * travel in the entries' errorInfo, not in the HRESULT, and are gathered into the list just before
 * the answer is built.
 */
#include "ChannelChildAddresses.h"

#include "../../platform/com/ComGuard.h"
#include "../../platform/com/ComPtr.h"
#include "../../platform/com/Variant.h"
#include "XmlHelpers.h"
#include "scan_documents.h"

using namespace chsvc;

// The two error attributes may be absent, which clears their has-flag. The system tag and the
// address of each BusAddress element are read as required, so one failed read fails the entry.
HRESULT ChannelChildAddresses::ParseDeviceListEntry(IXMLDOMNode* node, hartch::DeviceListEntry& entry) {
    com::Bstr info, description, tag;
    HRESULT hr = GetOptionalXMLNodeString(info.Out(), &entry.hasErrorInfo, node, L"@errorInfo");
    if (FAILED(hr)) return hr;
    if (entry.hasErrorInfo) entry.errorInfo = hartch::ErrorInfoOfWord(info.View());
    hr = GetOptionalXMLNodeString(description.Out(), &entry.hasErrorDescription, node, L"@errorDescription");
    if (FAILED(hr)) return hr;
    entry.errorDescription.assign(description.View());
    hr = GetXMLNodeString(tag.Out(), node, L"@fdt:systemTag");
    if (FAILED(hr)) return hr;
    entry.systemTag.assign(tag.View());
    com::ComPtr<IXMLDOMNodeList> nodes;
    if (FAILED(SelectNodes(node, L"BusAddressList/BusAddress", nodes))) return E_POINTER;
    long count = 0;
    nodes->get_length(&count);
    for (long i = 0; i < count; ++i) {
        com::ComPtr<IXMLDOMNode> item;
        if (FAILED(nodes->get_item(i, item.Out())) || !item) return E_FAIL;
        com::Bstr address;
        hr = GetXMLNodeString(address.Out(), item.get(), L"@fdt:busAddress");
        if (FAILED(hr)) return hr;
        entry.busAddresses.emplace_back(address.View());
    }
    return S_OK;
}

HRESULT ChannelChildAddresses::ParseDeviceList(IXMLDOMDocument2* document, hartch::DeviceListModel& list) {
    if (document == nullptr) return E_INVALIDARG;
    com::Bstr show, info, description;
    HRESULT hr = GetOptionalXMLNodeString(show.Out(), &list.hasShowUserInterface, document,
                                          L"FDT/DeviceList/@showUserInterface");
    if (FAILED(hr)) return hr;
    // Without the attribute the model's initial mode stays in force. A word that maps to no mode
    // rejects the list rather than falling back to that default.
    if (list.hasShowUserInterface) {
        const auto mode = hartch::ShowUserInterfaceOfWord(show.View());
        if (!mode) return E_FAIL;
        list.showUserInterface = *mode;
    }
    hr = GetOptionalXMLNodeString(info.Out(), &list.hasErrorInfo, document, L"FDT/DeviceList/@errorInfo");
    if (FAILED(hr)) return hr;
    if (list.hasErrorInfo) list.errorInfo = hartch::ErrorInfoOfWord(info.View());
    hr = GetOptionalXMLNodeString(description.Out(), &list.hasErrorDescription, document,
                                  L"FDT/DeviceList/@errorDescription");
    if (FAILED(hr)) return hr;
    list.errorDescription.assign(description.View());
    com::ComPtr<IXMLDOMNodeList> nodes;
    if (FAILED(SelectNodes(document, L"FDT/DeviceList/Device", nodes))) return E_POINTER;
    long count = 0;
    nodes->get_length(&count);
    for (long i = 0; i < count; ++i) {
        com::ComPtr<IXMLDOMNode> node;
        if (FAILED(nodes->get_item(i, node.Out())) || !node) return E_FAIL;
        hartch::DeviceListEntry entry;
        if (FAILED(ParseDeviceListEntry(node.get(), entry))) return E_FAIL;
        list.entries.push_back(std::move(entry));
    }
    return S_OK;
}

void ChannelChildAddresses::AssignAddressFromUser(hartch::DeviceListEntry& entry, BSTR systemTag, BSTR dtmTag,
                                                  uint8_t current) {
    com::Variant tagValue(static_cast<const wchar_t*>(nullptr));
    tagValue.bstrVal = com::Bstr::Copy(dtmTag);
    // The GUI call below carries only an address, so the child's DTM tag has to be handed over
    // beforehand as a host parameter.
    host_.WriteDtmParameter(kParamDtmTagForPage, tagValue);
    LONG address = current;
    const HRESULT hr = frame_.GetDeviceDtmAddressViaGUI(&address);
    // E_ABORT alone counts as a cancel. Other failures, and a refusal by the owner, leave the
    // kListFailedToSet that AssignChildAddress stored before calling.
    if (hr == E_ABORT) {
        entry.errorInfo = hartch::kListCancelled;
        return;
    }
    if (FAILED(hr)) return;
    if (SUCCEEDED(owner_.SetChildAddress(systemTag, static_cast<BYTE>(address & 0xFF), dtmTag)))
        entry.errorInfo = hartch::kListOk;
}

void ChannelChildAddresses::AssignChildAddress(hartch::DeviceListEntry& entry, int32_t mode) {
    // Failure is recorded first, so each early return and an exhausted candidate list already
    // carry the right result; only an accepted address turns it into kListOk.
    entry.hasErrorInfo = true;
    entry.errorInfo = hartch::kListFailedToSet;
    const com::Bstr systemTag{std::wstring_view(entry.systemTag)};
    com::Bstr dtmTag;
    BYTE current = 255;
    if (FAILED(owner_.ListedChild(systemTag, dtmTag.Out(), &current))) return;
    if (mode == hartch::kOpenUserInterface) return AssignAddressFromUser(entry, systemTag, dtmTag, current);
    std::vector<uint8_t> used;
    // Fetched anew for each child, so that an address accepted by an earlier entry of the same
    // request counts as used.
    if (mode == hartch::kSetNextValidAddress) used = owner_.ChildAddresses();
    for (uint8_t address : hartch::OfferedAddresses(mode, entry.busAddresses, used)) {
        if (SUCCEEDED(owner_.SetChildAddress(systemTag, address, dtmTag))) {
            entry.errorInfo = hartch::kListOk;
            return;
        }
    }
}

HRESULT ChannelChildAddresses::SetChildrenAddresses(BSTR request, BSTR* response) {
    if (response == nullptr) return E_INVALIDARG;
    *response = nullptr;
    if (request == nullptr) return S_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        if (!chsvc::DtmStateIn(host_, 7, 12)) return S_FALSE;
        com::ComPtr<IXMLDOMDocument2> document;
        HRESULT hr = chsvc::LoadDocument(xml_, request, document.Out());
        if (FAILED(hr)) return hr;
        hartch::DeviceListModel list;
        hr = ParseDeviceList(document.get(), list);
        if (FAILED(hr)) return hr;
        for (hartch::DeviceListEntry& e : list.entries) AssignChildAddress(e, list.showUserInterface);
        // Has to follow the loop, since it works from the results the children were just given,
        // and precede the writing of the document.
        hartch::CollectListError(list);
        hartch::DeviceListWrite status;
        const std::wstring answer = hartch::DeviceListDocument(list, &status);
        // With another status the response stays null while the call still returns S_OK. Detach
        // passes ownership of the string to the caller.
        if (status == hartch::DeviceListWrite::kOk) *response = com::Bstr(std::wstring_view(answer)).Detach();
        return S_OK;
    });
}
