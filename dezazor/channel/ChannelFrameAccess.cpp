/*
 * Small helpers that turn scanned devices into scan records and back, compare texts, run XPath
 * queries, load XML documents and test the DTM's state. The two conversions mirror each other and
 * must be changed together, or a field is lost on the way through a record.
 */
#include "ChannelFrameAccess.h"

#include <cstring>

#include "../../platform/com/Bstr.h"
#include "XmlHelpers.h"

namespace chsvc {

// The length comes from the BSTR itself, so embedded nulls are kept. The view borrows the string
// and must not outlive it.
std::wstring_view ViewOf(BSTR b) { return b ? std::wstring_view(b, SysStringLen(b)) : std::wstring_view(); }

bool SameText(std::wstring_view a, std::wstring_view b) {
    com::Bstr x(a), y(b);
    // VARCMP_EQ is 1 and VARCMP_LT is 0, so a test for S_OK would match "less than" instead.
    return VarBstrCmp(x, y, LOCALE_USER_DEFAULT, 0) == static_cast<HRESULT>(VARCMP_EQ);
}

hartch::ScanRecord RecordOf(const ScannedDevice& d) {
    hartch::ScanRecord r;
    r.pollAddress = d.pollAddress;
    r.manufacturerId = d.identity.manufacturerId;
    r.deviceType = d.identity.deviceType;
    r.requiredPreambles = d.identity.preambles;
    r.universalRevision = d.identity.universalRevision;
    r.deviceRevision = d.identity.deviceRevision;
    r.softwareRevision = d.identity.softwareRevision;
    // One byte holds both values, revision in the upper five bits and signalling in the lower
    // three: 42 gives 5 and 2, and DeviceOf rebuilds 5 << 3 | 2 = 42.
    r.hardwareRevision = static_cast<uint8_t>(d.identity.hardwareSignalling >> 3);
    r.physicalSignaling = static_cast<uint8_t>(d.identity.hardwareSignalling & 7);
    r.flags = d.identity.flags;
    std::memcpy(r.deviceId, d.identity.deviceId, 3);
    // First byte highest: 01 02 03 gives 0x010203. DeviceOf reads the bytes, not this number.
    r.uniqueDeviceId = uint32_t(r.deviceId[0]) << 16 | uint32_t(r.deviceId[1]) << 8 | r.deviceId[2];
    r.tag = d.tag;
    return r;
}

ScannedDevice DeviceOf(const hartch::ScanRecord& r) {
    ScannedDevice d;
    d.pollAddress = r.pollAddress;
    d.identity.manufacturerId = r.manufacturerId;
    d.identity.deviceType = r.deviceType;
    d.identity.preambles = r.requiredPreambles;
    d.identity.universalRevision = r.universalRevision;
    d.identity.deviceRevision = r.deviceRevision;
    d.identity.softwareRevision = r.softwareRevision;
    d.identity.hardwareSignalling = static_cast<uint8_t>(r.hardwareRevision << 3 | (r.physicalSignaling & 7));
    d.identity.flags = r.flags;
    std::memcpy(d.identity.deviceId, r.deviceId, 3);
    d.tag = r.tag;
    return d;
}

HRESULT SelectNodes(IXMLDOMNode* node, const wchar_t* xpath, com::ComPtr<IXMLDOMNodeList>& list) {
    HRESULT hr = node->selectNodes(com::Bstr(xpath), list.Out());
    if (FAILED(hr)) return hr;
    // Success without a list becomes a failure, so after S_OK the caller can use the list
    // unchecked.
    return list ? S_OK : E_POINTER;
}

HRESULT LoadDocument(XmlSource& xml, BSTR text, IXMLDOMDocument2** document) {
    VARIANT_BOOL ok = VARIANT_FALSE;
    com::ComPtr<IXMLDOMDocument2> doc;
    HRESULT hr = xml.LoadXml(text, doc.Out(), &ok);
    if (FAILED(hr)) return hr;
    // The call can succeed although the text did not parse, hence the separate flag.
    if (ok != VARIANT_TRUE || !doc) return E_FAIL;
    // Documents with a document type declaration are refused.
    if (HasDoctype(doc.get())) return E_FAIL;
    *document = doc.Detach();
    return S_OK;
}

bool DtmStateIn(ChannelHost& host, LONG low, LONG high, const LONG* also) {
    LONG state = 0;
    if (FAILED(host.GetDtmState(&state))) return false;
    // With low 2, high 4 and also 7, states 3 and 7 pass and 5 does not.
    return (state >= low && state <= high) || (also != nullptr && state == *also);
}

}  // namespace chsvc
