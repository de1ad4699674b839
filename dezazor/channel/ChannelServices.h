// The channel's services above HartChannelCore: its bus scans
// (ChannelScans), its child device DTMs and sub-topology (ChannelChildDtms),
// their addresses from the frame's device list (ChannelChildAddresses), and
// the page services (the devices on the loop, address changes). Takes
// the core's events of these parts and hands each to its part, and answers
// what the scans need of the channel (ScansOwner) from the core and what the
// addresses need of the child list (ChildAddressesOwner). The COM class
// hands in a ChannelFrameAccess for what these need of the frame, the DTM and
// the child DTMs.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../../platform/com/Bstr.h"
#include "../../platform/win/handles.h"
#include "ChannelChildAddresses.h"
#include "ChannelChildDtms.h"
#include "ChannelFrameAccess.h"
#include "ChannelScans.h"
#include "HartChannelCore.h"
#include "scan_protocol.h"

class ChannelServices : public HartChannelCore::EventExtension,
                        private XmlSource,
                        private ScansOwner,
                        private ChildAddressesOwner {
public:
    ChannelServices(HartChannelCore& core, ChannelHost& host, ChannelFrameAccess& frame);
    ~ChannelServices() override;
    ChannelServices(const ChannelServices&) = delete;
    ChannelServices& operator=(const ChannelServices&) = delete;

    // The page's scan.
    HRESULT StartScan() { return scans_.StartScan(); }
    HRESULT StopScan() { return scans_.StopScan(); }
    HRESULT IsScanFinished(LONG* finished, LONG* deviceCount) { return scans_.IsScanFinished(finished, deviceCount); }
    // The frame's scans.
    HRESULT SubTopologyScanRequest(BSTR invokeId, VARIANT_BOOL* result) {
        return scans_.SubTopologyScanRequest(invokeId, result);
    }
    HRESULT ChannelScanRequest(BSTR invokeId, BSTR request, VARIANT_BOOL* result) {
        return scans_.ChannelScanRequest(invokeId, request, result);
    }
    HRESULT CancelScanRequest(BSTR invokeId, VARIANT_BOOL* result) { return scans_.CancelScanRequest(invokeId, result); }

    // Devices on the loop.
    HRESULT GetNumberOfDevices(LONG* count);
    HRESULT GetDeviceInfo(LONG index, BYTE* pollAddress, LONG* inUse, BSTR* tag, BSTR* manufacturer,
                          BSTR* deviceTypeName, BYTE* deviceType, LONG* deviceId, BYTE* hardwareRevision,
                          BYTE* softwareRevision);
    HRESULT ChangeAddress(BYTE from, BYTE to);
    HRESULT GetChannelName(BSTR* name);

    // Child DTMs.
    ChannelChildDtms& children() { return children_; }
    // The children's addresses from the frame's device list.
    ChannelChildAddresses& addresses() { return addresses_; }

    // EventExtension.
    HRESULT OnExtensionEvent(ULONG id, const VARIANT& value) override;

    // Longest wait of ChangeAddress for the worker, beyond its own exchanges.
    DWORD changeAddressQueueMs = 120000;

private:
    // XmlSource.
    HRESULT LoadXml(BSTR text, IXMLDOMDocument2** document, VARIANT_BOOL* loaded) override;
    // ScansOwner.
    HRESULT StartScanWorker() override;
    bool PostScanWork(std::unique_ptr<ChannelWorker::WorkItem> item) override;
    bool PostScanEvent(const VARIANT& id, const VARIANT& value) override;
    ModemLink& ScanLink() override;
    const LinkSettings& ScanSettings() override;
    HRESULT ReadScanTag(const hartch::DeviceIdentity& identity, uint8_t preambles, std::wstring& tag) override;
    ScannedDeviceList& ScanList() override;
    bool ScanListEntry(std::size_t index, ScannedDevice& device) override;
    bool ScanDeviceConnected(const hartch::DeviceIdentity& identity) override;
    // ChildAddressesOwner.
    HRESULT ListedChild(BSTR systemTag, BSTR* dtmTag, BYTE* address) override;
    std::vector<uint8_t> ChildAddresses() override;
    HRESULT SetChildAddress(BSTR systemTag, BYTE address, BSTR dtmTag) override;
    HRESULT ChangeAddressOnWorker(uint8_t from, uint8_t to);

    HartChannelCore& core_;
    ChannelHost& host_;
    ChannelFrameAccess& frame_;
    ChannelScans scans_;
    ChannelChildDtms children_;
    ChannelChildAddresses addresses_;
};

// Manufacturer and device-type names through the code-table component, with
// the channel's own texts when it is missing or cannot answer.
HRESULT GetManufacturerOrDeviceTypeName(BYTE manufacturerId, BYTE deviceType, BSTR* manufacturer, BSTR* deviceTypeName,
                                        LONG languageId = 1033);
