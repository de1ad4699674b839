// The channel's bus scan, its child device DTMs and sub-topology, and the
// services the DTM's pages call, on top of HartChannelCore. Scans run on the
// core's worker; the child lists and page services run on the caller's
// thread. The COM class hands in a ChannelFrameAccess for what these need of
// the frame, the DTM and the child DTMs.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../../platform/com/Bstr.h"
#include "../../platform/win/handles.h"
#include "HartChannelCore.h"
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
    // E_NOINTERFACE when the DTM is not this system's DTM.
    virtual HRESULT DeviceDtmAdded(BSTR systemTag) = 0;
    // The DTM's address page: E_ABORT when the user cancels.
    virtual HRESULT GetDeviceDtmAddressViaGUI(LONG* address) = 0;
    virtual void NotifyChannelDataChanged() = 0;
    // The owning DTM's IUnknown (event 9987).
    virtual HRESULT GetOwnerDtmUnknown(IUnknown** dtm) = 0;
};

class ChannelServices : public HartChannelCore::EventExtension {
public:
    ChannelServices(HartChannelCore& core, ChannelHost& host, ChannelFrameAccess& frame);
    ~ChannelServices() override;
    ChannelServices(const ChannelServices&) = delete;
    ChannelServices& operator=(const ChannelServices&) = delete;

    // The page's scan.
    HRESULT StartScan();
    HRESULT StopScan();
    HRESULT IsScanFinished(LONG* finished, LONG* deviceCount);
    // The frame's scans.
    HRESULT SubTopologyScanRequest(BSTR invokeId, VARIANT_BOOL* result);
    HRESULT ChannelScanRequest(BSTR invokeId, BSTR request, VARIANT_BOOL* result);
    HRESULT CancelScanRequest(BSTR invokeId, VARIANT_BOOL* result);

    // Devices on the loop.
    HRESULT GetNumberOfDevices(LONG* count);
    HRESULT GetDeviceInfo(LONG index, BYTE* pollAddress, LONG* inUse, BSTR* tag, BSTR* manufacturer,
                          BSTR* deviceTypeName, BYTE* deviceType, LONG* deviceId, BYTE* hardwareRevision,
                          BYTE* softwareRevision);
    HRESULT ChangeAddress(BYTE from, BYTE to);

    // Child DTMs.
    HRESULT ValidateAddChild(BSTR systemTag, VARIANT_BOOL* result);
    HRESULT ValidateRemoveChild(BSTR systemTag, VARIANT_BOOL* result);
    HRESULT OnAddChild(BSTR systemTag);
    HRESULT OnRemoveChild(BSTR systemTag);
    HRESULT SetChildrenAddresses(BSTR request, BSTR* response);
    HRESULT GetChildDtmCount(ULONG* count);
    HRESULT GetChildDtmInfoByIndex(ULONG index, BSTR* systemTag, BSTR* dtmTag, BYTE* address);
    HRESULT GetChildDtmInfoBySysTag(BSTR systemTag, BSTR* dtmTag, BYTE* address);
    HRESULT SetDeviceDtmInfo(BSTR systemTag, BYTE address, BSTR tag);
    HRESULT ChildDtmChanged(BSTR systemTag);
    HRESULT UpdateChildList();
    HRESULT GetChannelName(BSTR* name);

    // EventExtension.
    HRESULT OnExtensionEvent(ULONG id, const VARIANT& value) override;

    // A child DTM as the channel keeps it.
    struct ChildDtm {
        std::wstring systemTag;
        bool hasTag = false;
        std::wstring dtmTag;
        uint8_t address = 255;
    };
    std::vector<ChildDtm> ChildDtms() const;
    // The list as the channel's stored data had it.
    void SetChildDtms(std::vector<ChildDtm> list);
    std::vector<std::wstring> ChildSystemTags() const;
    bool childDtmsChanged() const;

    // Repeated frame scans replace an entry of the same device instead of
    // adding another.
    bool dropRepeatedDevices = true;
    // Longest wait of ChangeAddress for the worker, beyond its own exchanges.
    DWORD changeAddressQueueMs = 120000;

private:
    struct ScanRequestEntry {
        std::wstring invokeId;
        bool cancelled = false;
    };

    // Worker.
    HRESULT PollAddresses();
    HRESULT PollOneAddress(uint8_t address, hartch::ScanRecord& record);
    HRESULT ReadDeviceTag(hartch::ScanRecord& record);
    void AddScannedDevice(const hartch::ScanRecord& record, bool dropSame);
    // The listed device with its in-use flag as the connections have it.
    bool DeviceAt(std::size_t index, ScannedDevice& device);
    void LoadScanProgressText();
    void ShowProgress(LONG percent, bool skippable);
    void WriteParameter(ULONG id, const VARIANT& value);
    void ExecuteTopologyScan(const std::wstring& invokeId);
    HRESULT ProcessChannelScanRequest(const VARIANT& value);
    HRESULT ParseScanRequest(IXMLDOMDocument2* document, hartch::ScanRequestModel& request);
    HRESULT BuildScanAddressList(const hartch::ScanRequestModel& request, std::vector<uint8_t>& addresses,
                                 std::wstring& busCategory);
    HRESULT RunChannelScan(const hartch::ScanRequestModel& request, const std::wstring& invokeId);
    bool IsScanRequestCancelled(const std::wstring& invokeId);
    void RemoveScanRequest(const std::wstring& invokeId);
    HRESULT ChangeAddressOnWorker(uint8_t from, uint8_t to);
    HRESULT ReadChildSystemTags();
    void CheckChildDtms();

    // Caller's thread.
    bool DtmStateIn(LONG low, LONG high, const LONG* also = nullptr);
    HRESULT LoadDocument(BSTR text, IXMLDOMDocument2** document);
    HRESULT ReadChildDtmInfo(BSTR systemTag, com::Bstr& tag, bool& hasTag, uint8_t& address);
    HRESULT CheckBusCategories(BSTR information, bool* supported);
    HRESULT AddChildDtm(BSTR systemTag);
    void AddChildSystemTag(std::wstring_view systemTag);
    bool RemoveChildSystemTag(std::wstring_view systemTag);
    void RemoveChildDtmInfo(std::wstring_view systemTag);
    std::wstring ChannelPath();
    HRESULT ParseDeviceList(IXMLDOMDocument2* document, hartch::DeviceListModel& list);
    HRESULT ParseDeviceListEntry(IXMLDOMNode* node, hartch::DeviceListEntry& entry);
    HRESULT AssignChildAddress(hartch::DeviceListEntry& entry, int32_t mode);
    HRESULT AssignRequestedAddress(hartch::DeviceListEntry& entry, BSTR dtmTag);
    HRESULT AssignNextFreeAddress(hartch::DeviceListEntry& entry, BSTR dtmTag);
    HRESULT AssignAddressFromUser(hartch::DeviceListEntry& entry, BSTR dtmTag, uint8_t current);

    HartChannelCore& core_;
    ChannelHost& host_;
    ChannelFrameAccess& frame_;
    win::Event scanDone_{false, false};
    win::Event stopScan_{true, false};
    std::wstring scanProgressText_;  // worker only

    mutable std::mutex lock_;  // the lists below
    std::vector<ScanRequestEntry> scanRequests_;
    std::vector<ChildDtm> childDtms_;
    std::vector<std::wstring> childSystemTags_;
    bool childDtmsChanged_ = false;
};

// Manufacturer and device-type names through the code-table component, with
// the channel's own texts when it is missing or cannot answer.
HRESULT GetManufacturerOrDeviceTypeName(BYTE manufacturerId, BYTE deviceType, BSTR* manufacturer, BSTR* deviceTypeName,
                                        LONG languageId = 1033);
