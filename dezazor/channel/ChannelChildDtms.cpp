/*
 * Keeps two lists about the channel's children, the DTM entries with tag and address and the plain
 * system tags, and brings them in line with the frame's topology. Adding and removing a child
 * edits both lists, while UpdateChildList compares them with the frame's XML and rebuilds
 * whichever differs. On the worker, CheckChildDtms only drops the entries and raises
 * childDtmsChanged_; the refill happens in UpdateChildList. One non-recursive mutex guards both
 * lists and the flag, and it is released before calls to the frame or host, so entries are looked
 * up again after such a call.
 */
#include "ChannelChildDtms.h"

#include <rpc.h>

#include <algorithm>
#include <optional>

#include "../../platform/com/ComGuard.h"
#include "../../platform/com/ComPtr.h"
#include "../../platform/com/Variant.h"
#include "XmlHelpers.h"
#include "scan_documents.h"

using namespace chsvc;

namespace {

// Compares as UUID values, so upper and lower case hex digits are equal. UuidFromStringW takes no
// braces, hence the trimmed constant: a braced GUID has 38 characters, 39 with the terminator, and
// 39 - 3 leaves the 36 between the braces. Text that does not parse is simply not HART.
bool IsHartCategory(std::wstring_view text) {
    std::wstring given(text), hart(kHartProtocolId + 1, std::size(kHartProtocolId) - 3);
    UUID a, b;
    if (UuidFromStringW(reinterpret_cast<RPC_WSTR>(given.data()), &a) != RPC_S_OK) return false;
    if (UuidFromStringW(reinterpret_cast<RPC_WSTR>(hart.data()), &b) != RPC_S_OK) return false;
    RPC_STATUS status = RPC_S_OK;
    return UuidCompare(&a, &b, &status) == 0;
}

bool IsGuidWithoutBraces(std::wstring_view text) {
    std::wstring t(text);
    UUID u;
    return !t.empty() && UuidFromStringW(reinterpret_cast<RPC_WSTR>(t.data()), &u) == RPC_S_OK;
}

// Sets the value of the attribute the path selects; S_FALSE when it selects none.
HRESULT SetSelectedValue(IXMLDOMNode* root, const wchar_t* xpath, const wchar_t* value) {
    com::ComPtr<IXMLDOMNode> node;
    HRESULT hr = root->selectSingleNode(com::Bstr(xpath), node.Out());
    if (FAILED(hr)) return hr;
    // S_FALSE is a success code, so callers must test for it explicitly; SetDeviceDtmInfo uses it
    // to move on to the next place where the value could go.
    if (!node) return S_FALSE;
    com::Variant v(value);
    return node->put_nodeValue(v);
}

bool Selects(IXMLDOMNode* root, const wchar_t* xpath) {
    com::ComPtr<IXMLDOMNode> node;
    return SUCCEEDED(root->selectSingleNode(com::Bstr(xpath), node.Out())) && node;
}

constexpr wchar_t kSlaveAddressPath[] = L"FDT/DtmDevice/BusInformation/SlaveAddress/@slaveAddress";
constexpr wchar_t kBusAddressPath[] = L"FDT/DtmDevice/BusInformation/MasterSlaveBus/@busAddress";
constexpr wchar_t kChildListPath[] = L"FDT/DtmChildList/DtmSystemTagList/*";

}  // namespace

void ChannelChildDtms::OnTopologyChanged() {
    ReadChildSystemTags();
    CheckChildDtms();
}

// Returns a copy made under the lock, so the caller can walk it while the worker changes the list.
std::vector<ChannelChildDtms::ChildDtm> ChannelChildDtms::ChildDtms() const {
    std::lock_guard<std::mutex> hold(lock_);
    return childDtms_;
}

void ChannelChildDtms::SetChildDtms(std::vector<ChildDtm> list) {
    std::lock_guard<std::mutex> hold(lock_);
    childDtms_ = std::move(list);
}

std::vector<std::wstring> ChannelChildDtms::ChildSystemTags() const {
    std::lock_guard<std::mutex> hold(lock_);
    return childSystemTags_;
}

bool ChannelChildDtms::childDtmsChanged() const {
    std::lock_guard<std::mutex> hold(lock_);
    return childDtmsChanged_;
}

// Tag and address are read independently. The address is overwritten only when one of the two
// forms is found, so the caller must preset it, usually to 255. The tag can be filled and hasTag
// true although the returned HRESULT is a failure, because that result then tells about the
// address. Callers therefore go by hasTag and the address, not by the return value.
HRESULT ChannelChildDtms::ReadChildDtmInfo(BSTR systemTag, com::Bstr& tag, bool& hasTag, uint8_t& address) {
    hasTag = false;
    com::Bstr text;
    HRESULT hr = frame_.GetChildParameters(systemTag, text.Out());
    if (FAILED(hr)) return hr;
    if (text.Length() == 0) return E_FAIL;
    com::ComPtr<IXMLDOMDocument2> document;
    hr = chsvc::LoadDocument(xml_, text, document.Out());
    if (FAILED(hr)) return hr;
    // The address in either form a child's document may carry it.
    BYTE value = address;
    HRESULT addressResult = GetXMLNodeByte(&value, document.get(), kSlaveAddressPath);
    if (FAILED(addressResult)) addressResult = GetXMLNodeByte(&value, document.get(), kBusAddressPath);
    if (SUCCEEDED(addressResult)) address = value;
    hr = GetXMLNodeString(tag.Out(), document.get(), L"FDT/DtmDevice/@fdt:tag");
    if (FAILED(hr)) return hr;
    hasTag = true;
    return addressResult;
}

// Accepts the child when at least one usable bus category is HART. The loop does not stop at the
// first match, so a malformed category further on still fails the check; the caller must look at
// the HRESULT before it trusts the flag.
HRESULT ChannelChildDtms::CheckBusCategories(BSTR information, bool* supported) {
    *supported = false;
    if (SysStringLen(information) == 0) return E_FAIL;
    com::ComPtr<IXMLDOMDocument2> document;
    if (FAILED(chsvc::LoadDocument(xml_, information, document.Out()))) return E_FAIL;
    com::ComPtr<IXMLDOMNodeList> nodes;
    HRESULT hr = SelectNodes(document.get(), L"FDT/fdt:DtmDeviceType/fdt:BusCategories/*", nodes);
    if (FAILED(hr)) return hr;
    long count = 0;
    nodes->get_length(&count);
    for (long i = 0; i < count; ++i) {
        com::ComPtr<IXMLDOMNode> node;
        hr = nodes->get_item(i, node.Out());
        if (FAILED(hr) || !node) return FAILED(hr) ? hr : E_FAIL;
        com::Bstr type;
        bool hasType = false;
        hr = GetOptionalXMLNodeString(type.Out(), &hasType, node.get(), L"fdt:CommunicationTypeEntry/@communicationType");
        if (FAILED(hr)) return hr;
        // An entry without a communicationType counts as required; one with another word is passed
        // over before its category is even read.
        if (hasType && type.View() != L"required") continue;
        com::Bstr category;
        hr = GetXMLNodeString(category.Out(), node.get(), L"@busCategory");
        if (FAILED(hr)) return hr;
        if (!IsGuidWithoutBraces(category.View())) return E_FAIL;
        if (IsHartCategory(category.View())) *supported = true;
    }
    return S_OK;
}

// The verdict is in result, the HRESULT only says whether a check took place: a child without HART
// gives S_OK with VARIANT_FALSE. The state must lie in 7 to 12, and in state 7 the answer is
// S_FALSE with VARIANT_FALSE without asking the frame.
HRESULT ChannelChildDtms::ValidateAddChild(BSTR systemTag, VARIANT_BOOL* result) {
    return com::ComGuard([&]() -> HRESULT {
        LONG state = 0;
        if (FAILED(host_.GetDtmState(&state)) || state < 7 || state > 12) return S_FALSE;
        if (systemTag == nullptr) return S_FALSE;
        if (result == nullptr) return E_POINTER;
        *result = VARIANT_FALSE;
        if (state == 7) return S_FALSE;
        com::Bstr information;
        HRESULT hr = frame_.GetChildInformation(systemTag, information.Out());
        // Tested ahead of the general failure case below, which would turn it into S_FALSE.
        if (hr == E_NOINTERFACE) return E_FAIL;
        if (hr == S_FALSE) return S_FALSE;
        bool supported = false;
        if (SUCCEEDED(hr)) hr = CheckBusCategories(information, &supported);
        if (FAILED(hr)) return S_FALSE;
        if (supported) *result = VARIANT_TRUE;
        return S_OK;
    });
}

// A child may be removed when its system tag is in childSystemTags_. The comparison is exact,
// unlike the SameText lookup used for the DTM entries, and an unlisted tag gives S_FALSE with
// VARIANT_FALSE.
HRESULT ChannelChildDtms::ValidateRemoveChild(BSTR systemTag, VARIANT_BOOL* result) {
    if (!chsvc::DtmStateIn(host_, 7, 12)) return S_FALSE;
    if (result == nullptr) return E_INVALIDARG;
    *result = VARIANT_FALSE;
    if (systemTag == nullptr) return S_FALSE;
    std::lock_guard<std::mutex> hold(lock_);
    for (const std::wstring& t : childSystemTags_) {
        if (t == ViewOf(systemTag)) {
            *result = VARIANT_TRUE;
            return S_OK;
        }
    }
    return S_FALSE;
}

// Takes the lock itself, so it must not be called with lock_ held: std::mutex is not recursive. No
// check for duplicates is made.
void ChannelChildDtms::AddChildSystemTag(std::wstring_view systemTag) {
    std::lock_guard<std::mutex> hold(lock_);
    childSystemTags_.emplace_back(systemTag);
}

bool ChannelChildDtms::RemoveChildSystemTag(std::wstring_view systemTag) {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = childSystemTags_.begin(); it != childSystemTags_.end(); ++it) {
        if (*it == systemTag) {
            childSystemTags_.erase(it);
            return true;
        }
    }
    return false;
}

// Erases the first match only and returns at once, since the erase invalidates the iterator.
void ChannelChildDtms::RemoveChildDtmInfo(std::wstring_view systemTag) {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = childDtms_.begin(); it != childDtms_.end(); ++it) {
        if (SameText(it->systemTag, systemTag)) {
            childDtms_.erase(it);
            return;
        }
    }
}

HRESULT ChannelChildDtms::AddChildDtm(BSTR systemTag) {
    ChildDtm entry;
    entry.systemTag.assign(ViewOf(systemTag));
    com::Bstr tag;
    // The result is deliberately unused: a child whose parameters cannot be read is still listed,
    // without a tag and with the default address 255.
    ReadChildDtmInfo(systemTag, tag, entry.hasTag, entry.address);
    if (entry.hasTag) entry.dtmTag.assign(tag.View());
    {
        std::lock_guard<std::mutex> hold(lock_);
        childDtms_.push_back(std::move(entry));
    }
    frame_.NotifyChannelDataChanged();
    return S_OK;
}

HRESULT ChannelChildDtms::OnAddChild(BSTR systemTag) {
    return com::ComGuard([&]() -> HRESULT {
        LONG state = 0;
        if (FAILED(host_.GetDtmState(&state)) || state == 7) return S_FALSE;
        VARIANT_BOOL valid = VARIANT_FALSE;
        // Validation decides only about the system tag list. The DTM entry below is added in
        // either case, so the two lists can differ in length until UpdateChildList compares them
        // with the frame.
        if (SUCCEEDED(ValidateAddChild(systemTag, &valid)) && valid == VARIANT_TRUE)
            AddChildSystemTag(ViewOf(systemTag));
        AddChildDtm(systemTag);
        frame_.DeviceDtmAdded(systemTag);
        host_.RaiseChangeCounter();
        return S_OK;
    });
}

// Neither removal reports a missing child, so an unknown tag still raises the change counter and
// the notification and returns S_OK.
HRESULT ChannelChildDtms::OnRemoveChild(BSTR systemTag) {
    return com::ComGuard([&]() -> HRESULT {
        RemoveChildSystemTag(ViewOf(systemTag));
        RemoveChildDtmInfo(ViewOf(systemTag));
        host_.RaiseChangeCounter();
        frame_.NotifyChannelDataChanged();
        return S_OK;
    });
}

std::wstring ChannelChildDtms::ChannelPath() { return contract::ChannelPath(frame_.SystemTag(), frame_.ChannelId()); }

HRESULT ChannelChildDtms::ReadChildSystemTags() {
    com::Bstr text;
    HRESULT hr = frame_.GetChildNodes(com::Bstr(ChannelPath()), text.Out());
    if (FAILED(hr)) return hr;
    com::ComPtr<IXMLDOMDocument2> document;
    hr = chsvc::LoadDocument(xml_, text, document.Out());
    if (FAILED(hr)) return hr;
    com::ComPtr<IXMLDOMNodeList> nodes;
    hr = SelectNodes(document.get(), kChildListPath, nodes);
    if (FAILED(hr)) return hr;
    long count = 0;
    nodes->get_length(&count);
    for (long i = 0; i < count; ++i) {
        com::ComPtr<IXMLDOMNode> node;
        if (FAILED(nodes->get_item(i, node.Out())) || !node) return E_FAIL;
        com::Bstr tag;
        hr = GetXMLNodeString(tag.Out(), node.get(), L"@systemTag");
        if (FAILED(hr)) return hr;
        AddChildSystemTag(tag.View());
    }
    return S_OK;
}

// Drops the DTM entries when they no longer fit the system tags. Sizes are compared first: 3 tags
// against 2 entries clears the list and sets the flag, while 0 tags against 2 entries clears it
// without the flag, as there is nothing to refill. With equal sizes, one tag without an entry is
// enough to clear.
void ChannelChildDtms::CheckChildDtms() {
    std::lock_guard<std::mutex> hold(lock_);
    // Reads childDtms_ without locking, so it relies on the lock taken above.
    auto known = [&](const std::wstring& tag) {
        for (const ChildDtm& c : childDtms_)
            if (SameText(c.systemTag, tag)) return true;
        return false;
    };
    if (childSystemTags_.size() != childDtms_.size()) {
        childDtms_.clear();
        if (!childSystemTags_.empty()) childDtmsChanged_ = true;
        return;
    }
    for (const std::wstring& t : childSystemTags_) {
        if (!known(t)) {
            childDtms_.clear();
            childDtmsChanged_ = true;
            return;
        }
    }
}

// Compares first and refills afterwards. If the frame lists A, B, C and both lists hold A and B,
// the sizes 3 and 2 differ, both lists are cleared, and all three children are read again with a
// single notification. If the sizes agree but the frame has A, C against A, B, the search for C
// fails and leads to the same rebuild. When nothing differs the call ends without reading a
// child's parameters.
HRESULT ChannelChildDtms::UpdateChildList() {
    return com::ComGuard([&]() -> HRESULT {
        com::Bstr text;
        HRESULT hr = frame_.GetChildNodes(com::Bstr(ChannelPath()), text.Out());
        if (FAILED(hr)) return hr;
        VARIANT_BOOL ok = VARIANT_FALSE;
        com::ComPtr<IXMLDOMDocument2> document;
        hr = xml_.LoadXml(text, document.Out(), &ok);
        if (FAILED(hr)) return hr;
        // Text that does not parse, or that has a DOCTYPE, gives S_FALSE and leaves both lists as
        // they were.
        if (ok != VARIANT_TRUE || !document || HasDoctype(document.get())) return S_FALSE;
        com::ComPtr<IXMLDOMNodeList> nodes;
        hr = document->selectNodes(com::Bstr(kChildListPath), nodes.Out());
        if (FAILED(hr)) return hr;
        if (!nodes) return E_FAIL;
        long count = 0;
        nodes->get_length(&count);
        // The tags in the frame's list, or a failure to read them.
        std::vector<std::optional<std::wstring>> tags;
        for (long i = 0; i < count; ++i) {
            com::ComPtr<IXMLDOMNode> node;
            hr = nodes->get_item(i, node.Out());
            if (FAILED(hr)) return hr;
            if (!node) return E_FAIL;
            com::Variant value;
            com::ComPtr<IXMLDOMNode> attribute;
            hr = node->selectSingleNode(com::Bstr(L"@systemTag"), attribute.Out());
            if (FAILED(hr)) return hr;
            // An unreadable tag is kept as an empty optional, so the comparison can go on; it
            // becomes an error only if a rebuild turns out to be needed.
            if (!attribute || FAILED(attribute->get_nodeValue(&value)) || value.vt != VT_BSTR) {
                tags.emplace_back();
                continue;
            }
            tags.emplace_back(std::wstring(ViewOf(value.bstrVal)));
        }
        bool tagsChanged = false;
        bool dtmsChanged = false;
        {
            // Comparing and clearing happen under one lock, so the worker cannot change a list
            // between the two. The frame was asked before, outside the lock.
            std::lock_guard<std::mutex> hold(lock_);
            if (static_cast<std::size_t>(count) != childDtms_.size()) {
                childDtms_.clear();
                childDtmsChanged_ = true;
            }
            if (static_cast<std::size_t>(count) != childSystemTags_.size()) {
                childSystemTags_.clear();
                tagsChanged = true;
            }
            for (const auto& tag : tags) {
                // Once both lists are known to be stale, further comparison cannot change the
                // outcome.
                if (childDtmsChanged_ && tagsChanged) break;
                if (!tag) continue;
                if (!childDtmsChanged_) {
                    bool found = false;
                    for (const ChildDtm& c : childDtms_) found = found || SameText(c.systemTag, *tag);
                    if (!found) {
                        childDtms_.clear();
                        childDtmsChanged_ = true;
                    }
                }
                if (!tagsChanged && std::find(childSystemTags_.begin(), childSystemTags_.end(), *tag) ==
                                        childSystemTags_.end()) {
                    childSystemTags_.clear();
                    tagsChanged = true;
                }
            }
            // childDtmsChanged_ may already have been set by CheckChildDtms, so a rebuild can be
            // due even if this comparison found nothing. The local copy lets the rest run without
            // the lock.
            dtmsChanged = childDtmsChanged_;
        }
        if (!dtmsChanged && !tagsChanged) return S_OK;
        // Checked for the whole list before the refill, so no half-built list comes from an
        // unreadable tag. childDtmsChanged_ stays set on this return, and a later call tries
        // again.
        for (const auto& tag : tags)
            if (!tag) return E_FAIL;
        for (const auto& tag : tags) {
            com::Bstr systemTag{std::wstring_view(*tag)};
            if (dtmsChanged) {
                // Filled without the notification of a single addition: the
                // rebuilt list is announced once below.
                ChildDtm entry;
                entry.systemTag = *tag;
                com::Bstr dtmTag;
                ReadChildDtmInfo(systemTag, dtmTag, entry.hasTag, entry.address);
                if (entry.hasTag) entry.dtmTag.assign(dtmTag.View());
                // Taken only after the child's parameters were read from the frame, and released
                // at the end of this block, before AddChildSystemTag locks the same mutex.
                std::lock_guard<std::mutex> hold(lock_);
                childDtms_.push_back(std::move(entry));
            }
            if (tagsChanged) AddChildSystemTag(*tag);
        }
        if (dtmsChanged) {
            {
                std::lock_guard<std::mutex> hold(lock_);
                // Cleared only after the entries are in place, and before the notification goes
                // out, so a listener finds the finished list and the flag down.
                childDtmsChanged_ = false;
            }
            frame_.NotifyChannelDataChanged();
        }
        return S_OK;
    });
}

HRESULT ChannelChildDtms::GetChildDtmCount(ULONG* count) {
    if (count == nullptr) return E_INVALIDARG;
    std::lock_guard<std::mutex> hold(lock_);
    *count = static_cast<ULONG>(childDtms_.size());
    return S_OK;
}

// The entry is copied under the lock and the strings are allocated after it. The caller owns both
// strings; a child without a tag gives a null dtmTag, which differs from an empty one. An index
// holds only as long as the list does not change.
HRESULT ChannelChildDtms::GetChildDtmInfoByIndex(ULONG index, BSTR* systemTag, BSTR* dtmTag, BYTE* address) {
    if (systemTag == nullptr || dtmTag == nullptr || address == nullptr) return E_INVALIDARG;
    return com::ComGuard([&]() -> HRESULT {
        ChildDtm entry;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (index >= childDtms_.size()) return E_INVALIDARG;
            entry = childDtms_[index];
        }
        *systemTag = com::Bstr(std::wstring_view(entry.systemTag)).Detach();
        *address = entry.address;
        *dtmTag = entry.hasTag ? com::Bstr(std::wstring_view(entry.dtmTag)).Detach() : nullptr;
        return S_OK;
    });
}

HRESULT ChannelChildDtms::GetChildDtmInfoBySysTag(BSTR systemTag, BSTR* dtmTag, BYTE* address) {
    if (systemTag == nullptr || dtmTag == nullptr || address == nullptr) return E_INVALIDARG;
    return com::ComGuard([&]() -> HRESULT {
        ChildDtm entry;
        bool found = false;
        {
            std::lock_guard<std::mutex> hold(lock_);
            for (const ChildDtm& c : childDtms_) {
                if (SameText(c.systemTag, ViewOf(systemTag))) {
                    entry = c;
                    found = true;
                    break;
                }
            }
        }
        // The outputs are not written on this path, so the caller must not read them after a
        // failure.
        if (!found) return E_FAIL;
        *address = entry.address;
        *dtmTag = entry.hasTag ? com::Bstr(std::wstring_view(entry.dtmTag)).Detach() : nullptr;
        return S_OK;
    });
}

// Writes tag and address into the child's own parameter document and hands it to the frame. The
// channel's entry follows only when the frame accepts, so a refusal leaves it at the old values. A
// null tag is written as empty text but kept in the entry as no tag.
HRESULT ChannelChildDtms::SetDeviceDtmInfo(BSTR systemTag, BYTE address, BSTR tag) {
    return com::ComGuard([&]() -> HRESULT {
        {
            std::lock_guard<std::mutex> hold(lock_);
            bool found = false;
            for (const ChildDtm& c : childDtms_) found = found || SameText(c.systemTag, ViewOf(systemTag));
            if (!found) return E_POINTER;
        }
        com::Bstr text;
        HRESULT hr = frame_.GetChildParameters(systemTag, text.Out());
        if (FAILED(hr)) return hr;
        com::ComPtr<IXMLDOMDocument2> document;
        hr = chsvc::LoadDocument(xml_, text, document.Out());
        if (FAILED(hr)) return hr;
        // The tag.
        const wchar_t* tagText = tag ? static_cast<const wchar_t*>(tag) : L"";
        hr = SetSelectedValue(document.get(), L"FDT/DtmDevice/@fdt:tag", tagText);
        if (hr == S_FALSE) hr = SetXMLAttributeByXPath(document.get(), L"FDT/DtmDevice", L"fdt:tag", com::Variant(tagText));
        if (FAILED(hr)) return hr;
        // The address, in the form the document already has, else as a new
        // MasterSlaveBus; never a second BusInformation.
        const std::wstring number = std::to_wstring(address);
        hr = SetSelectedValue(document.get(), kSlaveAddressPath, number.c_str());
        if (hr == S_FALSE) hr = SetSelectedValue(document.get(), kBusAddressPath, number.c_str());
        // Neither attribute exists, so the missing elements are created from the outside in:
        // BusInformation, then MasterSlaveBus, then the attribute. Each step needs the parent that
        // the one before it ensured.
        if (hr == S_FALSE) {
            if (!Selects(document.get(), L"FDT/DtmDevice/BusInformation/MasterSlaveBus")) {
                if (!Selects(document.get(), L"FDT/DtmDevice/BusInformation")) {
                    hr = AppendXMLElementByXPath(document.get(), L"FDT/DtmDevice", L"BusInformation", nullptr);
                    if (FAILED(hr)) return hr;
                }
                hr = AppendXMLElementByXPath(document.get(), L"FDT/DtmDevice/BusInformation", L"MasterSlaveBus",
                                             nullptr);
                if (FAILED(hr)) return hr;
            }
            hr = SetXMLAttributeByXPath(document.get(), L"FDT/DtmDevice/BusInformation/MasterSlaveBus", L"busAddress",
                                        com::Variant(number.c_str()));
        }
        if (FAILED(hr)) return hr;
        com::Bstr xml;
        hr = document->get_xml(xml.Out());
        if (FAILED(hr)) return hr;
        VARIANT_BOOL accepted = VARIANT_FALSE;
        hr = frame_.SetChildParameters(systemTag, xml, &accepted);
        if (SUCCEEDED(hr) && accepted == VARIANT_TRUE) {
            {
                std::lock_guard<std::mutex> hold(lock_);
                // The lock was free during the frame calls, so the entry is searched again; if it
                // has gone meanwhile, nothing is updated here.
                for (ChildDtm& c : childDtms_) {
                    if (SameText(c.systemTag, ViewOf(systemTag))) {
                        c.hasTag = tag != nullptr;
                        c.dtmTag.assign(ViewOf(tag));
                        c.address = address;
                        break;
                    }
                }
            }
            host_.RaiseChangeCounter();
            frame_.NotifyChannelDataChanged();
            return S_OK;
        }
        // Reached both when the call fails and when it succeeds without acceptance. The trace is
        // optional; the result is E_FAIL either way.
        com::Bstr message;
        if (SUCCEEDED(host_.GetUserMessage(IDS_SetParametersFailed, L"(5029)", message.Out())) && message)
            host_.TraceMessage(message);
        return E_FAIL;
    });
}

// Reads the child's parameters again and reports only a real difference. A read that finds no tag
// or address compares as untagged and 255.
HRESULT ChannelChildDtms::ChildDtmChanged(BSTR systemTag) {
    return com::ComGuard([&]() -> HRESULT {
        {
            std::lock_guard<std::mutex> hold(lock_);
            bool found = false;
            for (const ChildDtm& c : childDtms_) found = found || SameText(c.systemTag, ViewOf(systemTag));
            if (!found) return E_POINTER;
        }
        com::Bstr tag;
        bool hasTag = false;
        uint8_t address = 255;
        ReadChildDtmInfo(systemTag, tag, hasTag, address);
        bool changed = false;
        {
            std::lock_guard<std::mutex> hold(lock_);
            for (ChildDtm& c : childDtms_) {
                if (!SameText(c.systemTag, ViewOf(systemTag))) continue;
                // Two untagged children count as equal whatever their tag text; tagged ones must
                // also match in text.
                const bool sameTag = c.hasTag == hasTag && (!hasTag || SameText(c.dtmTag, tag.View()));
                if (!sameTag || c.address != address) {
                    c.hasTag = hasTag;
                    c.dtmTag.assign(tag.View());
                    c.address = address;
                    changed = true;
                }
                break;
            }
        }
        if (!changed) return S_OK;
        const HRESULT hr = host_.RaiseChangeCounter();
        // The notification depends on the change counter having been raised; the entry itself is
        // already updated at this point.
        if (SUCCEEDED(hr)) frame_.NotifyChannelDataChanged();
        return hr;
    });
}
