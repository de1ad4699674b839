// FDT records that the channel and the DTM hand around. The packed ones
// travel as one VT_ARRAY|VT_VARIANT whose elements are their fields in
// declaration order; an optional FDT attribute is a presence flag followed
// by its value.
#pragma once

#include <windows.h>

#include <memory>
#include <vector>

#include "../../platform/com/Bstr.h"
#include "CqxVAPacker.h"

struct SqxFDT_FDT_PhysicalLayer : CqxVARecord<SqxFDT_FDT_PhysicalLayer> {
    bool Exchange() override {
        return ExchangeBSTR(firstText) && ExchangeBool(secondTextPresent) && ExchangeBSTR(secondText);
    }

    com::Bstr firstText;
    bool secondTextPresent = false;
    com::Bstr secondText;
};

// The number and physical-layer counts are the sizes of their vectors.
struct SqxFDT_FDT_BusCategory : CqxVARecord<SqxFDT_FDT_BusCategory> {
    bool Exchange() override {
        return ExchangeBSTR(firstText) && ExchangeBool(secondTextPresent) && ExchangeBSTR(secondText) &&
               ExchangeBool(flag) && ExchangeI4Array(numbers) && ExchangeBool(secondFlag) &&
               ExchangeRecordArray(physicalLayers);
    }

    com::Bstr firstText;
    bool secondTextPresent = false;
    com::Bstr secondText;
    bool flag = false;
    std::vector<LONG> numbers;
    bool secondFlag = false;
    std::vector<SqxFDT_FDT_PhysicalLayer> physicalLayers;
};

struct SqxFDT_FDT_CommunicationError : CqxVARecord<SqxFDT_FDT_CommunicationError> {
    bool Exchange() override {
        return ExchangeBSTR(communicationError) && ExchangeBSTR(tag) && ExchangeBool(errorCodePresent) &&
               ExchangeBSTR(errorCode) && ExchangeBool(descriptorPresent) && ExchangeBSTR(descriptor);
    }

    com::Bstr communicationError;
    com::Bstr tag;
    bool errorCodePresent = false;
    com::Bstr errorCode;
    bool descriptorPresent = false;
    com::Bstr descriptor;
};

struct SqxFdtBusAddrRange : CqxVARecord<SqxFdtBusAddrRange> {
    bool Exchange() override {
        return ExchangeBSTR(busAddressBegin) && ExchangeBool(busAddressEndPresent) && ExchangeBSTR(busAddressEnd);
    }

    com::Bstr busAddressBegin;
    bool busAddressEndPresent = false;
    com::Bstr busAddressEnd;
};

// The range count is the size of the vector.
struct SqxFdtBusAddressRanges : CqxVARecord<SqxFdtBusAddressRanges> {
    bool Exchange() override { return ExchangeBSTR(busCategory) && ExchangeRecordArray(ranges); }

    com::Bstr busCategory;
    std::vector<SqxFdtBusAddrRange> ranges;
};

struct SqxFdtScanMode : CqxVARecord<SqxFdtScanMode> {
    bool Exchange() override { return ExchangeI4(scanMode) && ExchangeBSTR(busCategory); }

    LONG scanMode = 0;
    com::Bstr busCategory;
};

struct SqxFdtScanRequest : CqxVARecord<SqxFdtScanRequest> {
    bool Exchange() override {
        return ExchangeBool(busAddressRangesPresent) && ExchangeRecord(busAddressRanges) &&
               ExchangeBool(scanModePresent) && ExchangeRecord(scanMode);
    }

    bool busAddressRangesPresent = false;
    SqxFdtBusAddressRanges busAddressRanges;
    bool scanModePresent = false;
    SqxFdtScanMode scanMode;
};

// Progress report (DTM event 18). The percent travels as VT_I4.
struct SProgressEvent : CqxVARecord<SProgressEvent> {
    SProgressEvent() = default;
    SProgressEvent(const wchar_t* text_, LONG percent_, bool skippable_)
        : text(text_), percent(percent_), skippable(skippable_) {}

    bool Exchange() override { return ExchangeBSTR(text) && ExchangeI4(percent) && ExchangeBool(skippable); }

    com::Bstr text;
    LONG percent = 0;
    bool skippable = false;
};

// Online parameter transfer request queued to the DTM thread.
struct SOnlineParamData : CqxVARecord<SOnlineParamData> {
    SOnlineParamData() = default;
    SOnlineParamData(const wchar_t* first, const wchar_t* second) : firstText(first), secondText(second) {}

    bool Exchange() override { return ExchangeBSTR(firstText) && ExchangeBSTR(secondText) && ExchangeBool(flag); }

    com::Bstr firstText;
    com::Bstr secondText;
    bool flag = false;
};

// A read or write request of the device-item data access: the invoke id
// and the item document.
struct SqxFDT_InstanceDataRequest : CqxVARecord<SqxFDT_InstanceDataRequest> {
    SqxFDT_InstanceDataRequest() = default;
    SqxFDT_InstanceDataRequest(const wchar_t* id, const wchar_t* text) : invokeId(id), document(text) {}

    bool Exchange() override { return ExchangeBSTR(invokeId) && ExchangeBSTR(document); }

    com::Bstr invokeId;
    com::Bstr document;
};

// One device found by a scan. The channel writes it as a ScanIdentification
// element.
struct SviDuduScanIdentification {
    SviDuduScanIdentification() = default;
    SviDuduScanIdentification(const SviDuduScanIdentification&) = default;
    SviDuduScanIdentification& operator=(const SviDuduScanIdentification&) = default;
    virtual ~SviDuduScanIdentification() = default;

    // The ScanIdentification element: the configured state's name, the
    // communication error element when present (else a blank), the
    // identification, and the extra text (XML) when present (else a blank).
    // E_INVALIDARG for a null pointer.
    virtual HRESULT WriteScanIdentification(BSTR* text) const;

    bool reserved = false;
    // 1 configuredAndPhysicallyAvailable, 2 configuredAndNotPhysicallyAvailable,
    // 3 availableButNotConfigured, any other value notApplicable.
    LONG configuredState = 0;
    bool errorPresent = false;
    SqxFDT_FDT_CommunicationError communicationError;
    BYTE shortAddress = 0;
    BYTE universalCommandRevisionLevel = 0;
    BYTE manufacturerIdentificationCode = 0;
    BYTE deviceTypeID = 0;
    BYTE softwareRevision = 0;
    float hardwareRevision = 0.0f;
    com::Bstr tag;
    ULONG deviceID = 0;
    BYTE deviceCommandRevisionLevel = 0;
    BYTE deviceFlag = 0;
    bool extraTextPresent = false;
    com::Bstr extraText;
};

// One Device of an FDT DeviceList.
struct SqxFdtDeviceListEntry {
    com::Bstr systemTag;
    bool errorInfoPresent = false;
    // 0 ok, 1 failedToSet, 2 failedDuplicateAddress, 3 cancelled, 4 dtmSpecificError.
    LONG errorInfo = 0;
    bool errorDescriptionPresent = false;
    com::Bstr errorDescription;
    std::vector<com::Bstr> busAddresses;
};

struct SqxFdtDeviceList {
    bool showUserInterfacePresent = false;
    // 0 noUserInterface, 1 openUserInterface, 2 setNextValidAddress.
    LONG showUserInterface = 0;
    bool errorInfoPresent = false;
    LONG errorInfo = 0;
    bool errorDescriptionPresent = false;
    com::Bstr errorDescription;
    std::vector<std::unique_ptr<SqxFdtDeviceListEntry>> devices;
};

// One child device DTM of the channel; address 255 means none.
struct SChildDtmInfo {
    com::Bstr systemTag;
    com::Bstr dtmTag;
    BYTE address = 255;
};

// One pending scan request of the channel.
struct ScanRequestEntry {
    explicit ScanRequestEntry(const wchar_t* id) : requestId(id) {}

    com::Bstr requestId;
    bool cancelled = false;
};
