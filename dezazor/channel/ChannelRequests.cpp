/*
 * Turns the XML documents of connect, disconnect, transaction and abort requests into plain
 * fields, and keeps the list of open connections that such requests refer to. Each document parser
 * first binds the namespace prefixes, then reads by XPath and gives up at the first required item
 * that fails, so a failed parse can leave some fields filled. Disconnect, transaction and abort
 * parsing yield a communication reference, the text by which ConnectionList finds a connection.
 * The list's methods share one mutex and hand out shared pointers, so a result stays valid after
 * the lock is released.
 */
#include "ChannelRequests.h"

#include <rpc.h>

#include "../../platform/com/Bstr.h"
#include "../../platform/com/ComPtr.h"
#include "../../platform/com/Variant.h"
#include "XmlHelpers.h"

namespace {

const wchar_t kHartNamespaces[] =
    L"xmlns:a=\"x-schema:FDTHARTCommunicationSchema.xml\" xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\"";

// XPath in MSXML knows a prefix only through SelectionNamespaces, so this has to run before a
// query that uses a: or fdt:, whatever prefixes the document itself declares.
HRESULT SetHartNamespaces(IXMLDOMDocument2* document) {
    if (document == nullptr) return E_POINTER;
    return document->setProperty(com::Bstr(L"SelectionNamespaces"), com::Variant(kHartNamespaces));
}

HRESULT ReadText(IXMLDOMNode* node, const wchar_t* xpath, std::wstring& out) {
    com::Variant value;
    HRESULT hr = GetXMLNodeValue(node, xpath, &value, VT_BSTR);
    if (FAILED(hr)) return hr;
    if (value.vt != VT_BSTR) return E_FAIL;
    // The length comes from the BSTR and not from a terminator; a null BSTR has length 0 and gives
    // an empty string, which still counts as success.
    out.assign(value.bstrVal ? value.bstrVal : L"", SysStringLen(value.bstrVal));
    return S_OK;
}

HRESULT ReadByte(IXMLDOMNode* node, const wchar_t* xpath, uint8_t& out) {
    BYTE b = 0;
    HRESULT hr = GetXMLNodeByte(&b, node, xpath);
    if (FAILED(hr)) return hr;
    out = b;
    return S_OK;
}

// Compares without regard to letter case. The length test comes first because a string_view need
// not be terminated, and it keeps the 36-character compare in bounds. Text of another length
// matches nothing, not even itself, so an empty reference is never found.
bool SameReference(std::wstring_view a, std::wstring_view b) {
    if (a.size() != 36 || b.size() != 36) return false;
    return _wcsnicmp(a.data(), b.data(), 36) == 0;
}

}  // namespace

HRESULT HartConnection::NewCommunicationReference() {
    UUID uuid;
    const RPC_STATUS s = UuidCreate(&uuid);
    // RPC_S_UUID_LOCAL_ONLY still delivers a UUID, one that is unique on this computer only, and
    // that is accepted here.
    if (s != RPC_S_OK && s != RPC_S_UUID_LOCAL_ONLY) return E_FAIL;
    RPC_WSTR text = nullptr;
    if (UuidToStringW(&uuid, &text) != RPC_S_OK || text == nullptr) return E_FAIL;
    // The text belongs to the RPC runtime, so it is copied into the member before RpcStringFreeW
    // releases it.
    reference = reinterpret_cast<wchar_t*>(text);
    RpcStringFreeW(&text);
    return reference.empty() ? E_FAIL : S_OK;
}

HRESULT HARTConnectRequestInfo::Parse(IXMLDOMDocument2* document) {
    HRESULT hr = SetHartNamespaces(document);
    if (FAILED(hr)) return hr;
    com::Bstr system;
    bool present = false;
    GetOptionalXMLNodeString(system.Out(), &present, document, L"//FDT/ConnectRequest/@fdt:systemTag");
    if (present) systemTag.assign(system.View());
    longAddress = false;
    hr = ReadText(document, L"a:FDT/a:ConnectRequest/@fdt:tag", tag);
    if (FAILED(hr)) return hr;
    com::ComPtr<IXMLDOMNode> element;
    document->selectSingleNode(com::Bstr(L"a:FDT/a:ConnectRequest/a:LongAddress"), element.Out());
    // The long address is optional, but once the element is there all five attributes must read as
    // bytes, or the whole request fails.
    if (element) {
        longAddress = true;
        if (FAILED(hr = ReadByte(element.get(), L"@manufacturerId", manufacturerId))) return hr;
        if (FAILED(hr = ReadByte(element.get(), L"@deviceTypeId", deviceTypeId))) return hr;
        if (FAILED(hr = ReadByte(element.get(), L"@address1", address1))) return hr;
        if (FAILED(hr = ReadByte(element.get(), L"@address2", address2))) return hr;
        if (FAILED(hr = ReadByte(element.get(), L"@address3", address3))) return hr;
        com::Bstr xml;
        element->get_xml(xml.Out());
        longAddressXml.assign(xml.View());
    }
    document->selectSingleNode(com::Bstr(L"a:FDT/a:ConnectRequest/a:ShortAddress"), element.Out());
    // The short address is required even when a long address was given.
    if (!element) return E_FAIL;
    if (FAILED(hr = ReadByte(element.get(), L"@shortAddress", shortAddress))) return hr;
    // The field is already set when the range is checked: 63 passes, while 64 returns E_INVALIDARG
    // and leaves 64 in shortAddress.
    if (shortAddress > 63) return E_INVALIDARG;  // polling addresses are 0 to 63
    com::Bstr xml;
    element->get_xml(xml.Out());
    shortAddressXml.assign(xml.View());
    return S_OK;
}

HRESULT HARTDisconnectRequestInfo::Parse(IXMLDOMDocument2* document, std::wstring& reference) {
    HRESULT hr = SetHartNamespaces(document);
    if (FAILED(hr)) return hr;
    return ReadText(document, L"a:FDT/a:DisconnectRequest/@communicationReference", reference);
}

// Tells the three request forms apart by which element carries a communicationReference, trying
// data exchange first. A document with none of them gives E_FAIL. kind is set last in each branch,
// so in a fresh record it stays 0 when a read fails.
HRESULT HARTTransactRequestInfo::Parse(IXMLDOMDocument2* document, std::wstring& reference) {
    HRESULT hr = SetHartNamespaces(document);
    if (FAILED(hr)) return hr;
    if (XMLNodeExists(document, L"a:FDT/a:DataExchangeRequest/@communicationReference")) {
        if (FAILED(hr = ReadText(document, L"a:FDT/a:DataExchangeRequest/@communicationReference", reference)))
            return hr;
        if (FAILED(hr = ReadByte(document, L"a:FDT/a:DataExchangeRequest/@commandNumber", commandNumber)))
            return hr;
        com::Bstr bytes;
        bool present = false;
        hr = GetOptionalXMLNodeString(bytes.Out(), &present, document,
                                      L"a:FDT/a:DataExchangeRequest/fdt:CommunicationData/@byteArray");
        if (FAILED(hr)) return hr;
        // Keeps a missing byteArray attribute apart from an empty one, as both leave the byteArray
        // text empty.
        byteArrayGiven = present;
        byteArray.assign(bytes.View());
        kind = kDataExchange;
        return S_OK;
    }
    if (XMLNodeExists(document, L"a:FDT/a:SubscribeRequest/@communicationReference")) {
        if (FAILED(hr = ReadText(document, L"a:FDT/a:SubscribeRequest/@communicationReference", reference))) return hr;
        kind = kSubscribe;
        return S_OK;
    }
    if (XMLNodeExists(document, L"a:FDT/a:UnsubscribeRequest/@communicationReference")) {
        if (FAILED(hr = ReadText(document, L"a:FDT/a:UnsubscribeRequest/@communicationReference", reference)))
            return hr;
        kind = kUnsubscribe;
        return S_OK;
    }
    return E_FAIL;
}

HRESULT ParseAbortReference(IXMLDOMDocument2* document, std::wstring& reference) {
    HRESULT hr = SetHartNamespaces(document);
    if (FAILED(hr)) return hr;
    return ReadText(document, L"a:FDT/a:Abort/@communicationReference", reference);
}

ConnectionPtr ConnectionList::Find(std::wstring_view reference) const {
    std::lock_guard<std::mutex> hold(lock_);
    for (const ConnectionPtr& c : connections_)
        if (SameReference(c->reference, reference)) return c;
    return nullptr;
}

ConnectionPtr ConnectionList::FindQueued(std::wstring_view reference) const {
    std::lock_guard<std::mutex> hold(lock_);
    for (const ConnectionPtr& c : connections_) {
        if (SameReference(c->reference, reference)) {
            // Counting after the lock was released would let a removal on another thread slip in
            // between and see a count without this request.
            ++c->queued;
            return c;
        }
    }
    return nullptr;
}

// The duplicate test and the insertion run under one lock, so two threads adding the same
// reference cannot both succeed.
bool ConnectionList::Add(const ConnectionPtr& connection) {
    if (!connection) return false;
    std::lock_guard<std::mutex> hold(lock_);
    for (const ConnectionPtr& c : connections_)
        if (SameReference(c->reference, connection->reference)) return false;
    connections_.push_back(connection);
    return true;
}

ConnectionPtr ConnectionList::Remove(std::wstring_view reference) {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        if (SameReference((*it)->reference, reference)) {
            // The pointer is copied before the erase, which destroys the list's own entry; the
            // copy keeps the connection alive for the caller.
            ConnectionPtr c = *it;
            connections_.erase(it);
            return c;
        }
    }
    return nullptr;
}

// Copies the pointers, so the caller can walk them without holding the lock. Connections may be
// added or removed meanwhile, and the copy does not show it.
std::vector<ConnectionPtr> ConnectionList::Snapshot() const {
    std::lock_guard<std::mutex> hold(lock_);
    return connections_;
}

std::size_t ConnectionList::Count() const {
    std::lock_guard<std::mutex> hold(lock_);
    return connections_.size();
}

// All five identity bytes must agree. Should several connections match, the one added first is
// returned.
ConnectionPtr ConnectionList::FindDevice(uint8_t manufacturerId, uint8_t deviceType, const uint8_t deviceId[3]) const {
    std::lock_guard<std::mutex> hold(lock_);
    for (const ConnectionPtr& c : connections_)
        if (c->manufacturerId == manufacturerId && c->deviceType == deviceType && c->deviceId[0] == deviceId[0] &&
            c->deviceId[1] == deviceId[1] && c->deviceId[2] == deviceId[2])
            return c;
    return nullptr;
}

// An OLE date counts days, with the time of day as the fraction: 06:00 ends in .25 and 18:00 in
// .75. The result stays 0 if the conversion fails.
double CurrentOleDate() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    double date = 0;
    SystemTimeToVariantTime(&now, &date);
    return date;
}
