// The channel's bus scans on the worker: the page's scan of every polling
// address, the frame's scan requests (ranges or a mode, answered with
// provisional and final identifications, cancellable by invoke id) and the
// sub-topology scan, each filling the core's list of devices found.
#pragma once

#include <windows.h>
#include <msxml2.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "../../platform/win/handles.h"
#include "ChannelFrameAccess.h"
#include "HartChannelCore.h"

class ChannelScans {
public:
    ChannelScans(HartChannelCore& core, XmlSource& xml, ChannelHost& host, ChannelFrameAccess& frame)
        : core_(core), xml_(xml), host_(host), frame_(frame) {}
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

    HartChannelCore& core_;
    XmlSource& xml_;
    ChannelHost& host_;
    ChannelFrameAccess& frame_;
    win::Event scanDone_{false, false};
    win::Event stopScan_{true, false};
    std::wstring scanProgressText_;  // worker only
    std::mutex lock_;                // the scan requests
    std::vector<ScanRequestEntry> scanRequests_;
};
