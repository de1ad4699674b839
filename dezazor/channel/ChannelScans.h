// The channel's bus scans on the worker: the page's scan of every polling
// address, the frame's scan requests (ranges or a mode, answered with
// provisional and final identifications, cancellable by invoke id) and the
// sub-topology scan, each filling the channel's list of devices found.
#pragma once

#include <windows.h>
#include <msxml2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../../platform/win/handles.h"
#include "ChannelFrameAccess.h"
#include "ChannelWorker.h"
#include "ModemLink.h"
#include "ScannedDeviceList.h"

// What the scans need of their channel.
class ScansOwner {
public:
    virtual ~ScansOwner() = default;
    // Caller's thread: S_OK once the worker runs.
    virtual HRESULT StartScanWorker() = 0;
    // Caller's thread: false when no worker took the work or the event.
    virtual bool PostScanWork(std::unique_ptr<ChannelWorker::WorkItem> item) = 0;
    virtual bool PostScanEvent(const VARIANT& id, const VARIANT& value) = 0;
    // Worker.
    virtual ModemLink& ScanLink() = 0;
    virtual const LinkSettings& ScanSettings() = 0;
    virtual HRESULT ReadScanTag(const hartch::DeviceIdentity& identity, uint8_t preambles, std::wstring& tag) = 0;
    // Any thread: the devices found, an entry with its in-use flag as the
    // connections have it, and whether a connection to a device is open.
    virtual ScannedDeviceList& ScanList() = 0;
    virtual bool ScanListEntry(std::size_t index, ScannedDevice& device) = 0;
    virtual bool ScanDeviceConnected(const hartch::DeviceIdentity& identity) = 0;
};

class ChannelScans {
public:
    ChannelScans(ScansOwner& owner, XmlSource& xml, ChannelHost& host, ChannelFrameAccess& frame)
        : owner_(owner), xml_(xml), host_(host), frame_(frame) {}
    ChannelScans(const ChannelScans&) = delete;
    ChannelScans& operator=(const ChannelScans&) = delete;

    // The page's scan.
    HRESULT StartScan();
    HRESULT StopScan();
    HRESULT IsScanFinished(LONG* finished, LONG* deviceCount);
    // The frame's scans.
    HRESULT SubTopologyScanRequest(BSTR invokeId, VARIANT_BOOL* result);
    HRESULT ChannelScanRequest(BSTR invokeId, BSTR request, VARIANT_BOOL* result);
    HRESULT CancelScanRequest(BSTR invokeId, VARIANT_BOOL* result);

    // Worker: the page's scan (the start-scan event) and a frame's scan
    // request (the channel-scan event).
    void RunPageScan();
    HRESULT ProcessChannelScanRequest(const VARIANT& value);

    // Repeated frame scans replace an entry of the same device instead of
    // adding another.
    bool dropRepeatedDevices = true;

private:
    struct ScanRequestEntry {
        std::wstring invokeId;
        bool cancelled = false;
    };

    HRESULT PollAddresses();
    HRESULT PollOneAddress(uint8_t address, hartch::ScanRecord& record);
    HRESULT ReadDeviceTag(hartch::ScanRecord& record);
    void AddScannedDevice(const hartch::ScanRecord& record, bool dropSame);
    void LoadScanProgressText();
    void ShowProgress(LONG percent, bool skippable);
    void ExecuteTopologyScan(const std::wstring& invokeId);
    HRESULT ParseScanRequest(IXMLDOMDocument2* document, hartch::ScanRequestModel& request);
    HRESULT BuildScanAddressList(const hartch::ScanRequestModel& request, std::vector<uint8_t>& addresses,
                                 std::wstring& busCategory);
    HRESULT RunChannelScan(const hartch::ScanRequestModel& request, const std::wstring& invokeId);
    bool IsScanRequestCancelled(const std::wstring& invokeId);
    void RemoveScanRequest(const std::wstring& invokeId);

    ScansOwner& owner_;
    XmlSource& xml_;
    ChannelHost& host_;
    ChannelFrameAccess& frame_;
    win::Event scanDone_{false, false};
    win::Event stopScan_{true, false};
    std::wstring scanProgressText_;  // worker only
    std::mutex lock_;                // the scan requests
    std::vector<ScanRequestEntry> scanRequests_;
};
