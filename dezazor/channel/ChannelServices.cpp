#include "ChannelServices.h"

#include <rpc.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "../../platform/com/ComGuard.h"
#include "../../platform/com/ComPtr.h"
#include "../../platform/com/Variant.h"
#include "../../platform/com/VariantChange.h"
#include "MessagePump.h"
#include "XmlHelpers.h"
#include "scan_documents.h"

namespace {

std::wstring_view ViewOf(BSTR b) { return b ? std::wstring_view(b, SysStringLen(b)) : std::wstring_view(); }

com::Bstr B(std::wstring_view text) { return com::Bstr(text); }

// Case-sensitive equality of two texts as the user's locale compares them.
bool SameText(std::wstring_view a, std::wstring_view b) {
    com::Bstr x(a), y(b);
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
    r.hardwareRevision = static_cast<uint8_t>(d.identity.hardwareSignalling >> 3);
    r.physicalSignaling = static_cast<uint8_t>(d.identity.hardwareSignalling & 7);
    r.flags = d.identity.flags;
    std::memcpy(r.deviceId, d.identity.deviceId, 3);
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

HRESULT SelectNodes(IXMLDOMNode* node, const wchar_t* xpath, com::ComPtr<IXMLDOMNodeList>& list) {
    HRESULT hr = node->selectNodes(com::Bstr(xpath), list.Out());
    if (FAILED(hr)) return hr;
    return list ? S_OK : E_POINTER;
}

// Sets the value of the attribute the path selects; S_FALSE when it selects none.
HRESULT SetSelectedValue(IXMLDOMNode* root, const wchar_t* xpath, const wchar_t* value) {
    com::ComPtr<IXMLDOMNode> node;
    HRESULT hr = root->selectSingleNode(com::Bstr(xpath), node.Out());
    if (FAILED(hr)) return hr;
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

ChannelServices::ChannelServices(HartChannelCore& core, ChannelHost& host, ChannelFrameAccess& frame)
    : core_(core), host_(host), frame_(frame) {
    core_.SetEventExtension(this);
}

ChannelServices::~ChannelServices() { core_.SetEventExtension(nullptr); }

HRESULT ChannelServices::OnExtensionEvent(ULONG id, const VARIANT& value) {
    switch (id) {
        case kEventStartScan:
            PollAddresses();
            scanDone_.set();
            return S_OK;
        case kEventChannelScan: {
            const HRESULT hr = ProcessChannelScanRequest(value);
            return FAILED(hr) ? hr : S_OK;
        }
        case kEventOwnerDtm: {
            if (value.vt != (VT_BYREF | VT_UNKNOWN)) return S_OK;
            if (value.ppunkVal == nullptr) return E_FAIL;
            IUnknown* dtm = nullptr;
            if (FAILED(frame_.GetOwnerDtmUnknown(&dtm)) || dtm == nullptr) return E_FAIL;
            *value.ppunkVal = dtm;
            return S_OK;
        }
        case kEventTopologyChanged:
            ReadChildSystemTags();
            CheckChildDtms();
            return S_OK;
        default:
            return S_FALSE;
    }
}

// ---------------------------------------------------------------- scan on the worker

void ChannelServices::WriteParameter(ULONG id, const VARIANT& value) { host_.WriteDtmParameter(id, value); }

void ChannelServices::LoadScanProgressText() {
    com::Bstr text;
    if (SUCCEEDED(host_.GetUserMessage(IDS_ScanDisplayString, L"IDS_ScanDisplayString", text.Out())) && text)
        scanProgressText_.assign(text.View());
}

void ChannelServices::ShowProgress(LONG percent, bool skippable) {
    com::Bstr text{std::wstring_view(scanProgressText_)};
    frame_.ShowProgress(text, percent, skippable);
}

HRESULT ChannelServices::PollOneAddress(uint8_t address, hartch::ScanRecord& record) {
    ModemLink& link = core_.link();
    if (FAILED(link.SendShortCommand0(address, core_.settings().preambleCount))) return E_FAIL;
    uint8_t answer[hartch::kAnswerBuffer];
    std::size_t length = sizeof answer;
    if (FAILED(link.WaitForReply(&length, answer))) return E_FAIL;
    if (!hartch::ParsePollAnswer(answer, length, address, record)) return E_FAIL;
    return ReadDeviceTag(record);
}

HRESULT ChannelServices::ReadDeviceTag(hartch::ScanRecord& record) {
    return core_.ReadDeviceTag(DeviceOf(record).identity, record.requiredPreambles, record.tag);
}

void ChannelServices::AddScannedDevice(const hartch::ScanRecord& record, bool dropSame) {
    ScannedDevice device = DeviceOf(record);
    device.inUse = core_.IsDeviceConnected(record.manufacturerId, record.deviceType, record.deviceId);
    core_.scanned().Append(std::move(device), dropSame);
    WriteParameter(kParamLastScanTime, com::Variant(CurrentOleDate()));
}

bool ChannelServices::DeviceAt(std::size_t index, ScannedDevice& device) {
    return core_.scanned().At(index, device, [this](const hartch::DeviceIdentity& d) {
        return core_.IsDeviceConnected(d.manufacturerId, d.deviceType, d.deviceId);
    });
}

HRESULT ChannelServices::PollAddresses() {
    WriteParameter(kParamScanActive, com::Variant(true));
    stopScan_.reset();
    core_.scanned().Clear();
    LoadScanProgressText();
    const int last = std::min<int>(core_.settings().maxScanAddress, hartch::kHighestPollAddress);
    for (int i = 0; i <= last; ++i) {
        if (WaitForSingleObject(stopScan_.get(), 0) == WAIT_OBJECT_0) break;
        ShowProgress(hartch::PollProgress(i), true);
        hartch::ScanRecord record;
        if (PollOneAddress(static_cast<uint8_t>(i), record) == S_OK) AddScannedDevice(record, false);
    }
    ShowProgress(100, false);
    WriteParameter(kParamScanActive, com::Variant(false));
    return S_OK;
}

void ChannelServices::ExecuteTopologyScan(const std::wstring& invokeId) {
    PollAddresses();
    std::vector<hartch::ScanRecord> records;
    const std::size_t n = core_.scanned().Count();
    for (std::size_t i = 0; i < n; ++i) {
        ScannedDevice d;
        if (DeviceAt(i, d)) records.push_back(RecordOf(d));
    }
    com::Bstr document{std::wstring_view(hartch::TopologyScanDocument(records))};
    frame_.DeliverTopologyScan(B(invokeId), document);
}

bool ChannelServices::IsScanRequestCancelled(const std::wstring& invokeId) {
    std::lock_guard<std::mutex> hold(lock_);
    for (const ScanRequestEntry& e : scanRequests_)
        if (SameText(e.invokeId, invokeId)) return e.cancelled;
    return false;
}

void ChannelServices::RemoveScanRequest(const std::wstring& invokeId) {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = scanRequests_.begin(); it != scanRequests_.end(); ++it) {
        if (SameText(it->invokeId, invokeId)) {
            scanRequests_.erase(it);
            return;
        }
    }
}

HRESULT ChannelServices::ProcessChannelScanRequest(const VARIANT& value) {
    // The packed request: invoke id and document.
    if (value.vt != (VT_ARRAY | VT_VARIANT) || value.parray == nullptr || SafeArrayGetDim(value.parray) != 1)
        return E_INVALIDARG;
    LONG lower = 0, upper = -1;
    SafeArrayGetLBound(value.parray, 1, &lower);
    SafeArrayGetUBound(value.parray, 1, &upper);
    if (upper - lower + 1 < 2) return E_INVALIDARG;
    com::Variant parts[2];
    for (LONG i = 0; i < 2; ++i) {
        LONG index = lower + i;
        if (FAILED(SafeArrayGetElement(value.parray, &index, static_cast<VARIANT*>(&parts[i])))) return E_INVALIDARG;
        if (parts[i].vt != VT_BSTR) return E_INVALIDARG;
    }
    const std::wstring invokeId(ViewOf(parts[0].bstrVal));
    HRESULT hr = frame_.CheckScanResponse();
    if (FAILED(hr)) return E_NOINTERFACE;
    com::ComPtr<IXMLDOMDocument2> document;
    hr = LoadDocument(parts[1].bstrVal, document.Out());
    if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
    hartch::ScanRequestModel request;
    hr = ParseScanRequest(document.get(), request);
    if (SUCCEEDED(hr)) {
        LoadScanProgressText();
        ShowProgress(0, true);
        WriteParameter(kParamScanActive, com::Variant(true));
        hr = RunChannelScan(request, invokeId);
        WriteParameter(kParamScanActive, com::Variant(false));
        ShowProgress(100, false);
        RemoveScanRequest(invokeId);
        if (SUCCEEDED(hr)) return S_OK;
    }
    const std::wstring error = hartch::ScanIdentificationsDocument(kHartProtocolId, hartch::kScanError, {});
    return frame_.OnScanResponse(B(invokeId), B(error));
}

HRESULT ChannelServices::ParseScanRequest(IXMLDOMDocument2* document, hartch::ScanRequestModel& request) {
    if (document == nullptr) return E_INVALIDARG;
    com::Bstr rangesCategory, modeCategory;
    bool hasRanges = false, hasMode = false;
    HRESULT hr = GetOptionalXMLNodeString(rangesCategory.Out(), &hasRanges, document,
                                          L"FDT/BusAddressRanges/@fdt:busCategory");
    if (FAILED(hr)) return hr;
    hr = GetOptionalXMLNodeString(modeCategory.Out(), &hasMode, document, L"FDT/ScanMode/@fdt:busCategory");
    if (FAILED(hr)) return hr;
    if (hasRanges == hasMode) return E_UNEXPECTED;
    request.hasRanges = hasRanges;
    request.hasMode = hasMode;
    if (hasRanges) {
        request.rangesCategory.assign(rangesCategory.View());
        com::ComPtr<IXMLDOMNodeList> nodes;
        hr = SelectNodes(document, L"FDT/BusAddressRanges/BusAddressRange", nodes);
        if (FAILED(hr)) return E_POINTER;
        long count = 0;
        nodes->get_length(&count);
        for (long i = 0; i < count; ++i) {
            com::ComPtr<IXMLDOMNode> node;
            if (FAILED(nodes->get_item(i, node.Out())) || !node) return E_FAIL;
            hartch::ScanAddressRange range;
            com::Bstr begin, end;
            hr = GetXMLNodeString(begin.Out(), node.get(), L"@busAddressBegin");
            if (FAILED(hr)) return hr;
            hr = GetOptionalXMLNodeString(end.Out(), &range.hasEnd, node.get(), L"@busAddressEnd");
            if (FAILED(hr)) return hr;
            range.begin.assign(begin.View());
            range.end.assign(end.View());
            request.ranges.push_back(std::move(range));
        }
    } else {
        request.modeCategory.assign(modeCategory.View());
        com::Bstr mode;
        hr = GetXMLNodeString(mode.Out(), document, L"FDT/ScanMode/@scanMode");
        if (FAILED(hr)) return hr;
        request.mode = hartch::ScanModeOfWord(mode.View());
    }
    return S_OK;
}

HRESULT ChannelServices::BuildScanAddressList(const hartch::ScanRequestModel& request, std::vector<uint8_t>& addresses,
                                              std::wstring& busCategory) {
    if (!frame_.HasParameterHandler()) return E_NOINTERFACE;
    if (request.hasRanges) {
        busCategory = request.rangesCategory;
        addresses = hartch::RangeAddresses(request.ranges);
        return S_OK;
    }
    busCategory = request.modeCategory;
    if (request.mode == hartch::kScanModeAll) {
        addresses = hartch::AddressSpan(0, hartch::kHighestPollAddress);
        return S_OK;
    }
    if (request.mode == hartch::kScanModeAskUser) {
        LONG first = 0, last = 0;
        const HRESULT hr = frame_.GetScanRangeFromDtm(&first, &last);
        if (FAILED(hr)) return hr;
        addresses = hartch::AddressSpan(first, last);
        return addresses.empty() ? E_UNEXPECTED : S_OK;
    }
    return E_UNEXPECTED;
}

HRESULT ChannelServices::RunChannelScan(const hartch::ScanRequestModel& request, const std::wstring& invokeId) {
    if (FAILED(frame_.CheckScanResponse())) return E_NOINTERFACE;
    std::vector<uint8_t> addresses;
    std::wstring busCategory = kHartProtocolId;
    HRESULT hr = BuildScanAddressList(request, addresses, busCategory);
    if (FAILED(hr)) return hr;
    if (IsScanRequestCancelled(invokeId)) return S_OK;
    std::vector<hartch::ScanRecord> found;
    const std::size_t n = addresses.size();
    for (std::size_t k = 1; k <= n; ++k) {
        const uint8_t address = addresses[k - 1];
        if (address > core_.settings().maxScanAddress) continue;
        ShowProgress(hartch::ListProgress(k, n), true);
        hartch::ScanRecord record;
        const bool answered = PollOneAddress(address, record) == S_OK;
        if (IsScanRequestCancelled(invokeId)) return S_OK;
        if (!answered) continue;
        AddScannedDevice(record, dropRepeatedDevices);
        found.push_back(record);
        if (IsScanRequestCancelled(invokeId)) return S_OK;
        const std::wstring provisional =
            hartch::ScanIdentificationsDocument(busCategory, hartch::kScanProvisional, found);
        frame_.OnScanResponse(B(invokeId), B(provisional));
    }
    const std::wstring final = hartch::ScanIdentificationsDocument(busCategory, hartch::kScanFinal, found);
    if (IsScanRequestCancelled(invokeId)) return S_OK;
    return frame_.OnScanResponse(B(invokeId), B(final));
}

// ---------------------------------------------------------------- scan requests

HRESULT ChannelServices::StartScan() {
    return com::ComGuard([&]() -> HRESULT {
        scanDone_.reset();
        com::Variant id(static_cast<unsigned long>(kEventStartScan));
        com::Variant zero(0L);
        bool posted = false;
        core_.PostChannelEventChecked(id, zero, &posted);
        // Without a worker no scan runs: it is over at once.
        if (!posted) scanDone_.set();
        return S_OK;
    });
}

HRESULT ChannelServices::StopScan() {
    stopScan_.set();
    return S_OK;
}

HRESULT ChannelServices::IsScanFinished(LONG* finished, LONG* deviceCount) {
    if (finished == nullptr || deviceCount == nullptr) return E_INVALIDARG;
    *finished = 0;
    *deviceCount = 0;
    return com::ComGuard([&]() -> HRESULT {
        auto report = [&] {
            *finished = 1;
            *deviceCount = static_cast<LONG>(core_.scanned().Count());
        };
        HANDLE done = scanDone_.get();
        if (MsgWaitForMultipleObjects(1, &done, FALSE, 100, QS_ALLINPUT) == WAIT_OBJECT_0) {
            report();
            return S_OK;
        }
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
            if (WaitForSingleObject(done, 0) == WAIT_OBJECT_0) {
                report();
                break;
            }
        }
        return S_OK;
    });
}

bool ChannelServices::DtmStateIn(LONG low, LONG high, const LONG* also) {
    LONG state = 0;
    if (FAILED(host_.GetDtmState(&state))) return false;
    return (state >= low && state <= high) || (also != nullptr && state == *also);
}

HRESULT ChannelServices::LoadDocument(BSTR text, IXMLDOMDocument2** document) {
    VARIANT_BOOL ok = VARIANT_FALSE;
    com::ComPtr<IXMLDOMDocument2> doc;
    HRESULT hr = core_.LoadXMLDocument(text, doc.Out(), &ok);
    if (FAILED(hr)) return hr;
    if (ok != VARIANT_TRUE || !doc) return E_FAIL;
    // Documents with a document type declaration are refused.
    if (HasDoctype(doc.get())) return E_FAIL;
    *document = doc.Detach();
    return S_OK;
}

HRESULT ChannelServices::SubTopologyScanRequest(BSTR invokeId, VARIANT_BOOL* result) {
    if (result == nullptr) return E_INVALIDARG;
    *result = VARIANT_FALSE;
    if (invokeId == nullptr) return S_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        const LONG twelve = 12;
        if (!DtmStateIn(9, 10, &twelve)) return S_FALSE;
        // The plain 36-character form only.
        std::string narrow;
        for (wchar_t c : ViewOf(invokeId)) {
            if (c > 0x7F) return S_FALSE;
            narrow.push_back(static_cast<char>(c));
        }
        UUID uuid;
        if (UuidFromStringA(reinterpret_cast<RPC_CSTR>(narrow.data()), &uuid) != RPC_S_OK) return S_FALSE;
        if (core_.Start() != S_OK) return S_FALSE;
        struct TopologyScan : HartChannelCore::WorkItem {
            ChannelServices* self = nullptr;
            std::wstring invokeId;
            void Run() override { self->ExecuteTopologyScan(invokeId); }
        };
        auto item = std::make_unique<TopologyScan>();
        item->self = this;
        item->invokeId.assign(ViewOf(invokeId));
        if (!core_.PostWork(std::move(item))) return S_FALSE;
        *result = VARIANT_TRUE;
        return S_OK;
    });
}

HRESULT ChannelServices::ChannelScanRequest(BSTR invokeId, BSTR request, VARIANT_BOOL* result) {
    if (result == nullptr) return E_INVALIDARG;
    *result = VARIANT_FALSE;
    if (invokeId == nullptr) return S_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        const LONG twelve = 12;
        if (!DtmStateIn(9, 10, &twelve)) return S_FALSE;
        if (request == nullptr) return S_FALSE;
        com::ComPtr<IXMLDOMDocument2> document;
        if (LoadDocument(request, document.Out()) != S_OK) return S_FALSE;
        // The packed event value: invoke id and document.
        SAFEARRAYBOUND bound{2, 0};
        com::Variant packed;
        packed.parray = SafeArrayCreate(VT_VARIANT, 1, &bound);
        if (packed.parray == nullptr) return S_FALSE;
        packed.vt = VT_ARRAY | VT_VARIANT;
        com::Variant id(static_cast<const wchar_t*>(nullptr)), text(static_cast<const wchar_t*>(nullptr));
        id.bstrVal = com::Bstr::Copy(invokeId);
        text.bstrVal = com::Bstr::Copy(request);
        LONG index = 0;
        if (FAILED(SafeArrayPutElement(packed.parray, &index, static_cast<VARIANT*>(&id)))) return S_FALSE;
        index = 1;
        if (FAILED(SafeArrayPutElement(packed.parray, &index, static_cast<VARIANT*>(&text)))) return S_FALSE;
        {
            std::lock_guard<std::mutex> hold(lock_);
            scanRequests_.push_back(ScanRequestEntry{std::wstring(ViewOf(invokeId)), false});
        }
        com::Variant eventId(static_cast<long>(kEventChannelScan));
        bool posted = false;
        core_.PostChannelEventChecked(eventId, packed, &posted);
        if (!posted) {
            // Nothing would ever answer it.
            RemoveScanRequest(std::wstring(ViewOf(invokeId)));
            return S_FALSE;
        }
        *result = VARIANT_TRUE;
        return S_OK;
    });
}

HRESULT ChannelServices::CancelScanRequest(BSTR invokeId, VARIANT_BOOL* result) {
    if (result == nullptr) return E_INVALIDARG;
    *result = VARIANT_FALSE;
    if (invokeId == nullptr) return S_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        const LONG twelve = 12;
        if (!DtmStateIn(9, 10, &twelve)) return S_FALSE;
        std::lock_guard<std::mutex> hold(lock_);
        for (ScanRequestEntry& e : scanRequests_) {
            if (SameText(e.invokeId, ViewOf(invokeId))) {
                e.cancelled = true;
                *result = VARIANT_TRUE;
                return S_OK;
            }
        }
        return S_FALSE;
    });
}

// ---------------------------------------------------------------- devices on the loop

HRESULT ChannelServices::GetNumberOfDevices(LONG* count) {
    if (count == nullptr) return E_INVALIDARG;
    *count = static_cast<LONG>(core_.scanned().Count());
    return S_OK;
}

HRESULT ChannelServices::GetDeviceInfo(LONG index, BYTE* pollAddress, LONG* inUse, BSTR* tag, BSTR* manufacturer,
                                       BSTR* deviceTypeName, BYTE* deviceType, LONG* deviceId,
                                       BYTE* hardwareRevision, BYTE* softwareRevision) {
    if (pollAddress == nullptr || inUse == nullptr || tag == nullptr || manufacturer == nullptr ||
        deviceTypeName == nullptr || deviceType == nullptr || deviceId == nullptr || hardwareRevision == nullptr ||
        softwareRevision == nullptr || static_cast<ULONG>(index) >= 64)
        return E_INVALIDARG;
    return com::ComGuard([&]() -> HRESULT {
        ScannedDevice device;
        if (!DeviceAt(static_cast<std::size_t>(index), device)) return E_FAIL;
        const hartch::ScanRecord r = RecordOf(device);
        *pollAddress = r.pollAddress;
        *inUse = device.inUse ? 1 : 0;
        *deviceType = r.deviceType;
        *deviceId = static_cast<LONG>(r.uniqueDeviceId);
        *hardwareRevision = r.hardwareRevision;
        *softwareRevision = r.softwareRevision;
        HRESULT hr = GetManufacturerOrDeviceTypeName(r.manufacturerId, r.deviceType, manufacturer, deviceTypeName,
                                                     core_.languageId());
        if (FAILED(hr)) return hr;
        *tag = com::Bstr(std::wstring_view(r.tag)).Detach();
        return S_OK;
    });
}

HRESULT ChannelServices::ChangeAddressOnWorker(uint8_t from, uint8_t to) {
    ModemLink& link = core_.link();
    const uint8_t preambles = core_.settings().preambleCount;
    const HRESULT failed = static_cast<HRESULT>(hartch::kChangeFailed);
    uint8_t a[hartch::kAnswerBuffer], b[hartch::kAnswerBuffer], answer[hartch::kAnswerBuffer];
    std::size_t length = sizeof answer;
    if (FAILED(link.SendShortCommand0(to, preambles))) return failed;
    if (SUCCEEDED(link.WaitForReply(&length, answer)) && length >= hartch::kPollAnswerMinimum)
        return static_cast<HRESULT>(hartch::kAddressInUse);
    if (FAILED(link.SendShortCommand0(from, preambles))) return failed;
    std::size_t lengthA = sizeof a;
    if (FAILED(link.WaitForReply(&lengthA, a)) || lengthA < hartch::kPollAnswerMinimum)
        return static_cast<HRESULT>(hartch::kNoDeviceAtSource);
    const uint8_t manufacturerId = a[7], deviceType = a[8];
    const uint8_t devicePreambles = hartch::ClampPreambles(a[9]);
    const uint8_t id[3] = {a[15], a[16], a[17]};
    if (core_.IsDeviceConnected(manufacturerId, deviceType, id)) return static_cast<HRESULT>(hartch::kDeviceConnected);
    if (FAILED(link.SendLongFrame(6, manufacturerId, deviceType, id, devicePreambles, 1, &to))) return failed;
    length = sizeof answer;
    if (FAILED(link.WaitForReply(&length, answer)) || length < 11) return failed;
    if (FAILED(link.SendShortCommand0(to, preambles))) return failed;
    std::size_t lengthB = sizeof b;
    if (FAILED(link.WaitForReply(&lengthB, b)) || lengthB < hartch::kPollAnswerMinimum)
        return static_cast<HRESULT>(hartch::kNotFoundAtTarget);
    if (!hartch::SameIdentity(a, lengthA, b, lengthB)) return failed;
    core_.scanned().ChangeAddress(from, to);
    WriteParameter(kParamLastScanTime, com::Variant(CurrentOleDate()));
    return S_OK;
}

HRESULT ChannelServices::ChangeAddress(BYTE from, BYTE to) {
    if (from > hartch::kHighestPollAddress || to > hartch::kHighestPollAddress) return E_INVALIDARG;
    return com::ComGuard([&]() -> HRESULT {
        // The exchange runs on the worker, which owns the modem link.
        struct Shared {
            win::Event done{true, false};
            std::atomic<bool> abandoned{false};
            HRESULT result = static_cast<HRESULT>(hartch::kChangeFailed);
        };
        struct Change : HartChannelCore::WorkItem {
            std::shared_ptr<Shared> shared;
            ChannelServices* self = nullptr;
            uint8_t from = 0, to = 0;
            void Run() override {
                if (!shared->abandoned) shared->result = self->ChangeAddressOnWorker(from, to);
            }
            ~Change() override { shared->done.set(); }
        };
        auto shared = std::make_shared<Shared>();
        auto item = std::make_unique<Change>();
        item->shared = shared;
        item->self = this;
        item->from = from;
        item->to = to;
        if (!core_.PostWork(std::move(item))) return static_cast<HRESULT>(hartch::kChangeFailed);
        const DWORD limit = 4 * core_.link().ReplyTimeoutMs() + changeAddressQueueMs;
        if (!WaitPumpingMessagesTimeout(shared->done.get(), limit)) {
            shared->abandoned = true;
            return static_cast<HRESULT>(hartch::kChangeFailed);
        }
        return shared->result;
    });
}

// ---------------------------------------------------------------- child DTMs

std::vector<ChannelServices::ChildDtm> ChannelServices::ChildDtms() const {
    std::lock_guard<std::mutex> hold(lock_);
    return childDtms_;
}

void ChannelServices::SetChildDtms(std::vector<ChildDtm> list) {
    std::lock_guard<std::mutex> hold(lock_);
    childDtms_ = std::move(list);
}

std::vector<std::wstring> ChannelServices::ChildSystemTags() const {
    std::lock_guard<std::mutex> hold(lock_);
    return childSystemTags_;
}

bool ChannelServices::childDtmsChanged() const {
    std::lock_guard<std::mutex> hold(lock_);
    return childDtmsChanged_;
}

HRESULT ChannelServices::ReadChildDtmInfo(BSTR systemTag, com::Bstr& tag, bool& hasTag, uint8_t& address) {
    hasTag = false;
    com::Bstr text;
    HRESULT hr = frame_.GetChildParameters(systemTag, text.Out());
    if (FAILED(hr)) return hr;
    if (text.Length() == 0) return E_FAIL;
    com::ComPtr<IXMLDOMDocument2> document;
    hr = LoadDocument(text, document.Out());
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

HRESULT ChannelServices::CheckBusCategories(BSTR information, bool* supported) {
    *supported = false;
    if (SysStringLen(information) == 0) return E_FAIL;
    com::ComPtr<IXMLDOMDocument2> document;
    if (FAILED(LoadDocument(information, document.Out()))) return E_FAIL;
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
        if (hasType && type.View() != L"required") continue;
        com::Bstr category;
        hr = GetXMLNodeString(category.Out(), node.get(), L"@busCategory");
        if (FAILED(hr)) return hr;
        if (!IsGuidWithoutBraces(category.View())) return E_FAIL;
        if (IsHartCategory(category.View())) *supported = true;
    }
    return S_OK;
}

HRESULT ChannelServices::ValidateAddChild(BSTR systemTag, VARIANT_BOOL* result) {
    return com::ComGuard([&]() -> HRESULT {
        LONG state = 0;
        if (FAILED(host_.GetDtmState(&state)) || state < 7 || state > 12) return S_FALSE;
        if (systemTag == nullptr) return S_FALSE;
        if (result == nullptr) return E_POINTER;
        *result = VARIANT_FALSE;
        if (state == 7) return S_FALSE;
        com::Bstr information;
        HRESULT hr = frame_.GetChildInformation(systemTag, information.Out());
        if (hr == E_NOINTERFACE) return E_FAIL;
        if (hr == S_FALSE) return S_FALSE;
        bool supported = false;
        if (SUCCEEDED(hr)) hr = CheckBusCategories(information, &supported);
        if (FAILED(hr)) return S_FALSE;
        if (supported) *result = VARIANT_TRUE;
        return S_OK;
    });
}

HRESULT ChannelServices::ValidateRemoveChild(BSTR systemTag, VARIANT_BOOL* result) {
    if (!DtmStateIn(7, 12)) return S_FALSE;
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

void ChannelServices::AddChildSystemTag(std::wstring_view systemTag) {
    std::lock_guard<std::mutex> hold(lock_);
    childSystemTags_.emplace_back(systemTag);
}

bool ChannelServices::RemoveChildSystemTag(std::wstring_view systemTag) {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = childSystemTags_.begin(); it != childSystemTags_.end(); ++it) {
        if (*it == systemTag) {
            childSystemTags_.erase(it);
            return true;
        }
    }
    return false;
}

void ChannelServices::RemoveChildDtmInfo(std::wstring_view systemTag) {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = childDtms_.begin(); it != childDtms_.end(); ++it) {
        if (SameText(it->systemTag, systemTag)) {
            childDtms_.erase(it);
            return;
        }
    }
}

HRESULT ChannelServices::AddChildDtm(BSTR systemTag) {
    ChildDtm entry;
    entry.systemTag.assign(ViewOf(systemTag));
    com::Bstr tag;
    ReadChildDtmInfo(systemTag, tag, entry.hasTag, entry.address);
    if (entry.hasTag) entry.dtmTag.assign(tag.View());
    {
        std::lock_guard<std::mutex> hold(lock_);
        childDtms_.push_back(std::move(entry));
    }
    frame_.NotifyChannelDataChanged();
    return S_OK;
}

HRESULT ChannelServices::OnAddChild(BSTR systemTag) {
    return com::ComGuard([&]() -> HRESULT {
        LONG state = 0;
        if (FAILED(host_.GetDtmState(&state)) || state == 7) return S_FALSE;
        VARIANT_BOOL valid = VARIANT_FALSE;
        if (SUCCEEDED(ValidateAddChild(systemTag, &valid)) && valid == VARIANT_TRUE)
            AddChildSystemTag(ViewOf(systemTag));
        AddChildDtm(systemTag);
        frame_.DeviceDtmAdded(systemTag);
        host_.RaiseChangeCounter();
        return S_OK;
    });
}

HRESULT ChannelServices::OnRemoveChild(BSTR systemTag) {
    return com::ComGuard([&]() -> HRESULT {
        RemoveChildSystemTag(ViewOf(systemTag));
        RemoveChildDtmInfo(ViewOf(systemTag));
        host_.RaiseChangeCounter();
        frame_.NotifyChannelDataChanged();
        return S_OK;
    });
}

std::wstring ChannelServices::ChannelPath() {
    const std::wstring id = frame_.ChannelId();
    return L"/" + id;
}

HRESULT ChannelServices::ReadChildSystemTags() {
    com::Bstr text;
    HRESULT hr = frame_.GetChildNodes(B(ChannelPath()), text.Out());
    if (FAILED(hr)) return hr;
    com::ComPtr<IXMLDOMDocument2> document;
    hr = LoadDocument(text, document.Out());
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

void ChannelServices::CheckChildDtms() {
    std::lock_guard<std::mutex> hold(lock_);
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

HRESULT ChannelServices::UpdateChildList() {
    return com::ComGuard([&]() -> HRESULT {
        com::Bstr text;
        HRESULT hr = frame_.GetChildNodes(B(ChannelPath()), text.Out());
        if (FAILED(hr)) return hr;
        VARIANT_BOOL ok = VARIANT_FALSE;
        com::ComPtr<IXMLDOMDocument2> document;
        hr = core_.LoadXMLDocument(text, document.Out(), &ok);
        if (FAILED(hr)) return hr;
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
            if (!attribute || FAILED(attribute->get_nodeValue(&value)) || value.vt != VT_BSTR) {
                tags.emplace_back();
                continue;
            }
            tags.emplace_back(std::wstring(ViewOf(value.bstrVal)));
        }
        bool tagsChanged = false;
        bool dtmsChanged = false;
        {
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
            dtmsChanged = childDtmsChanged_;
        }
        if (!dtmsChanged && !tagsChanged) return S_OK;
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
                std::lock_guard<std::mutex> hold(lock_);
                childDtms_.push_back(std::move(entry));
            }
            if (tagsChanged) AddChildSystemTag(*tag);
        }
        if (dtmsChanged) {
            {
                std::lock_guard<std::mutex> hold(lock_);
                childDtmsChanged_ = false;
            }
            frame_.NotifyChannelDataChanged();
        }
        return S_OK;
    });
}

HRESULT ChannelServices::GetChildDtmCount(ULONG* count) {
    if (count == nullptr) return E_INVALIDARG;
    std::lock_guard<std::mutex> hold(lock_);
    *count = static_cast<ULONG>(childDtms_.size());
    return S_OK;
}

HRESULT ChannelServices::GetChildDtmInfoByIndex(ULONG index, BSTR* systemTag, BSTR* dtmTag, BYTE* address) {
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

HRESULT ChannelServices::GetChildDtmInfoBySysTag(BSTR systemTag, BSTR* dtmTag, BYTE* address) {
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
        if (!found) return E_FAIL;
        *address = entry.address;
        *dtmTag = entry.hasTag ? com::Bstr(std::wstring_view(entry.dtmTag)).Detach() : nullptr;
        return S_OK;
    });
}

HRESULT ChannelServices::SetDeviceDtmInfo(BSTR systemTag, BYTE address, BSTR tag) {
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
        hr = LoadDocument(text, document.Out());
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
        com::Bstr message;
        if (SUCCEEDED(host_.GetUserMessage(IDS_SetParametersFailed, L"(5029)", message.Out())) && message)
            host_.TraceMessage(message);
        return E_FAIL;
    });
}

HRESULT ChannelServices::ChildDtmChanged(BSTR systemTag) {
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
        if (SUCCEEDED(hr)) frame_.NotifyChannelDataChanged();
        return hr;
    });
}

HRESULT ChannelServices::GetChannelName(BSTR* name) {
    if (name == nullptr) return E_INVALIDARG;
    return com::ComGuard([&]() -> HRESULT {
        const std::wstring id = frame_.ChannelId();
        *name = id.empty() ? nullptr : SysAllocStringLen(id.data(), static_cast<UINT>(id.size()));
        if (!id.empty() && *name == nullptr) return E_OUTOFMEMORY;
        return S_OK;
    });
}

// ---------------------------------------------------------------- child addresses

HRESULT ChannelServices::ParseDeviceListEntry(IXMLDOMNode* node, hartch::DeviceListEntry& entry) {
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

HRESULT ChannelServices::ParseDeviceList(IXMLDOMDocument2* document, hartch::DeviceListModel& list) {
    if (document == nullptr) return E_INVALIDARG;
    com::Bstr show, info, description;
    HRESULT hr = GetOptionalXMLNodeString(show.Out(), &list.hasShowUserInterface, document,
                                          L"FDT/DeviceList/@showUserInterface");
    if (FAILED(hr)) return hr;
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

HRESULT ChannelServices::AssignRequestedAddress(hartch::DeviceListEntry& entry, BSTR dtmTag) {
    if (entry.busAddresses.empty()) return E_FAIL;
    com::Bstr systemTag{std::wstring_view(entry.systemTag)};
    for (const std::wstring& text : entry.busAddresses) {
        const auto address = hartch::RequestedAddress(text);
        if (!address) return E_UNEXPECTED;
        if (SUCCEEDED(SetDeviceDtmInfo(systemTag, *address, dtmTag))) {
            entry.errorInfo = hartch::kListOk;
            return S_OK;
        }
    }
    return E_FAIL;
}

HRESULT ChannelServices::AssignNextFreeAddress(hartch::DeviceListEntry& entry, BSTR dtmTag) {
    std::vector<uint8_t> used;
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (const ChildDtm& c : childDtms_) used.push_back(c.address);
    }
    const auto address = hartch::NextFreeAddress(used);
    if (!address) return E_FAIL;
    const HRESULT hr = SetDeviceDtmInfo(com::Bstr(std::wstring_view(entry.systemTag)), *address, dtmTag);
    if (FAILED(hr)) return hr;
    entry.errorInfo = hartch::kListOk;
    return S_OK;
}

HRESULT ChannelServices::AssignAddressFromUser(hartch::DeviceListEntry& entry, BSTR dtmTag, uint8_t current) {
    com::Variant tagValue(static_cast<const wchar_t*>(nullptr));
    tagValue.bstrVal = com::Bstr::Copy(dtmTag);
    WriteParameter(kParamDtmTagForPage, tagValue);
    LONG address = current;
    HRESULT hr = frame_.GetDeviceDtmAddressViaGUI(&address);
    if (hr == E_NOINTERFACE) return hr;
    if (hr == E_ABORT) {
        entry.errorInfo = hartch::kListCancelled;
        return S_FALSE;
    }
    if (FAILED(hr)) return hr;
    hr = SetDeviceDtmInfo(com::Bstr(std::wstring_view(entry.systemTag)), static_cast<BYTE>(address & 0xFF), dtmTag);
    if (FAILED(hr)) return hr;
    entry.errorInfo = hartch::kListOk;
    return S_OK;
}

HRESULT ChannelServices::AssignChildAddress(hartch::DeviceListEntry& entry, int32_t mode) {
    entry.hasErrorInfo = true;
    entry.errorInfo = hartch::kListFailedToSet;
    com::Bstr dtmTag;
    BYTE current = 255;
    HRESULT hr = GetChildDtmInfoBySysTag(com::Bstr(std::wstring_view(entry.systemTag)), dtmTag.Out(), &current);
    if (FAILED(hr)) return hr;
    if (mode == hartch::kOpenUserInterface) return AssignAddressFromUser(entry, dtmTag, current);
    if (mode == hartch::kSetNextValidAddress) return AssignNextFreeAddress(entry, dtmTag);
    return AssignRequestedAddress(entry, dtmTag);
}

HRESULT ChannelServices::SetChildrenAddresses(BSTR request, BSTR* response) {
    if (response == nullptr) return E_INVALIDARG;
    *response = nullptr;
    if (request == nullptr) return S_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        if (!DtmStateIn(7, 12)) return S_FALSE;
        com::ComPtr<IXMLDOMDocument2> document;
        HRESULT hr = LoadDocument(request, document.Out());
        if (FAILED(hr)) return hr;
        hartch::DeviceListModel list;
        hr = ParseDeviceList(document.get(), list);
        if (FAILED(hr)) return hr;
        for (hartch::DeviceListEntry& e : list.entries) AssignChildAddress(e, list.showUserInterface);
        hartch::CollectListError(list);
        hartch::DeviceListWrite status;
        const std::wstring answer = hartch::DeviceListDocument(list, &status);
        if (status == hartch::DeviceListWrite::kOk) *response = com::Bstr(std::wstring_view(answer)).Detach();
        return S_OK;
    });
}
