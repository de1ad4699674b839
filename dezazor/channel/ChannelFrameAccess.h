// What the channel's scans, child DTM list and page services need of the
// frame, the DTM and the child DTMs (the COM class gives it), the events and
// parameters they share, and the loading of the documents they read.
#pragma once

#include <windows.h>
#include <msxml2.h>
#include <oleauto.h>

#include <string>
#include <string_view>

#include "../../platform/com/ComPtr.h"
#include "../contract/DtmChannelContract.h"
#include "ChannelHost.h"
#include "ScannedDeviceList.h"
#include "scan_protocol.h"

// Channel events of these services.
inline constexpr ULONG kEventStartScan = contract::channel_event::kStartScan;
inline constexpr ULONG kEventChannelScan = contract::channel_event::kChannelScan;
inline constexpr ULONG kEventOwnerDtm = contract::channel_event::kOwnerDtm;
inline constexpr ULONG kEventTopologyChanged = contract::channel_event::kChildren;

// DTM parameters these services write.
inline constexpr ULONG kParamLastScanTime = 1004;
inline constexpr ULONG kParamScanActive = 1005;
inline constexpr ULONG kParamDtmTagForPage = 1013;

inline constexpr LONG IDS_ScanDisplayString = 101;
inline constexpr LONG IDS_SetParametersFailed = 5029;

class ChannelFrameAccess {
public:
    virtual ~ChannelFrameAccess() = default;
    // Worker: the frame's scan-response interface; E_NOINTERFACE without one.
    virtual HRESULT CheckScanResponse() = 0;
    virtual HRESULT OnScanResponse(BSTR invokeId, BSTR document) = 0;
    // Worker: the answer to the sub-topology scan.
    virtual HRESULT DeliverTopologyScan(BSTR invokeId, BSTR document) = 0;
    // The DTM's progress event.
    virtual void ShowProgress(BSTR text, LONG percent, bool skippable) = 0;
    // Worker: whether the DTM answers the parameter handler interface.
    virtual bool HasParameterHandler() = 0;
    // Worker: the range the user picks in the DTM's scan-range control.
    virtual HRESULT GetScanRangeFromDtm(LONG* first, LONG* last) = 0;
    // A child DTM by system tag, released again before the call returns.
    // Its parameter document ("/FDT"): E_NOINTERFACE when the frame gives
    // no such DTM or it has no parameter interface.
    virtual HRESULT GetChildParameters(BSTR systemTag, BSTR* document) = 0;
    virtual HRESULT SetChildParameters(BSTR systemTag, BSTR document, VARIANT_BOOL* accepted) = 0;
    // Its information document: E_NOINTERFACE without the frame's topology,
    // S_FALSE when the topology gives no DTM, other failures from the DTM.
    virtual HRESULT GetChildInformation(BSTR systemTag, BSTR* document) = 0;
    // The topology's document of the DTM's children under the channel path.
    virtual HRESULT GetChildNodes(BSTR channelPath, BSTR* document) = 0;
    // The identifier the DTM gave the channel (may be empty).
    virtual std::wstring ChannelId() = 0;
    // The DTM's system tag as the channel keeps it.
    virtual std::wstring SystemTag() = 0;
    // E_NOINTERFACE when the DTM is not this system's DTM.
    virtual HRESULT DeviceDtmAdded(BSTR systemTag) = 0;
    // The DTM's address page: E_ABORT when the user cancels.
    virtual HRESULT GetDeviceDtmAddressViaGUI(LONG* address) = 0;
    virtual void NotifyChannelDataChanged() = 0;
    // The owning DTM's IUnknown (event 9987).
    virtual HRESULT GetOwnerDtmUnknown(IUnknown** dtm) = 0;
};

// Documents of the services: loaded by the channel's XML handler.
class XmlSource {
public:
    virtual ~XmlSource() = default;
    virtual HRESULT LoadXml(BSTR text, IXMLDOMDocument2** document, VARIANT_BOOL* loaded) = 0;
};

// Helpers the services' parts share.
namespace chsvc {
std::wstring_view ViewOf(BSTR b);
// Case-sensitive equality of two texts as the user's locale compares them.
bool SameText(std::wstring_view a, std::wstring_view b);
hartch::ScanRecord RecordOf(const ScannedDevice& d);
ScannedDevice DeviceOf(const hartch::ScanRecord& r);
HRESULT SelectNodes(IXMLDOMNode* node, const wchar_t* xpath, com::ComPtr<IXMLDOMNodeList>& list);
// A document loaded without a document type declaration; E_FAIL when it does not load.
HRESULT LoadDocument(XmlSource& xml, BSTR text, IXMLDOMDocument2** document);
// The DTM's state is within low and high, or is also.
bool DtmStateIn(ChannelHost& host, LONG low, LONG high, const LONG* also = nullptr);
}  // namespace chsvc
