/*
 * Polls HART addresses for devices and reports what answers, for three kinds of scan that share
 * PollOneAddress and AddScannedDevice. The public entry points check a request and post it to the
 * worker, where the polling, the progress display and the answers to the frame take place. The
 * page's scan and the topology scan run through PollAddresses, which clears the device list and
 * heeds the stop event. A channel scan works through its own address list, adds to the device list
 * without clearing it, and is cancelled by invoke id through the entries guarded by lock_.
 */
#include "ChannelScans.h"

#include <rpc.h>

#include <algorithm>
#include <memory>

#include "../../platform/com/ComGuard.h"
#include "../../platform/com/ComPtr.h"
#include "../../platform/com/Variant.h"
#include "XmlHelpers.h"
#include "scan_documents.h"

using namespace chsvc;

// Sets scanDone_ after the polling whether the scan ran to its end or was stopped, so
// IsScanFinished reports completion in both cases.
void ChannelScans::RunPageScan() {
    PollAddresses();
    scanDone_.set();
}

// If the host supplies no text, the one from an earlier scan stays in use.
void ChannelScans::LoadScanProgressText() {
    com::Bstr text;
    if (SUCCEEDED(host_.GetUserMessage(IDS_ScanDisplayString, L"IDS_ScanDisplayString", text.Out())) && text)
        scanProgressText_.assign(text.View());
}

void ChannelScans::ShowProgress(LONG percent, bool skippable) {
    com::Bstr text{std::wstring_view(scanProgressText_)};
    frame_.ShowProgress(text, percent, skippable);
}

// Sends command 0 to the address, waits for the reply, parses it into the record and then reads
// the tag. The record is complete only on S_OK: a device that answers the poll but whose tag
// cannot be read counts as not found.
HRESULT ChannelScans::PollOneAddress(uint8_t address, hartch::ScanRecord& record) {
    ModemLink& link = owner_.ScanLink();
    if (FAILED(link.SendShortCommand0(address, owner_.ScanSettings().preambleCount))) return E_FAIL;
    uint8_t answer[hartch::kAnswerBuffer];
    // Goes in as the size of the buffer and is afterwards taken as the length of the answer.
    std::size_t length = sizeof answer;
    if (FAILED(link.WaitForReply(&length, answer))) return E_FAIL;
    if (!hartch::ParsePollAnswer(answer, length, address, record)) return E_FAIL;
    return ReadDeviceTag(record);
}

// Needs a record already filled from the poll answer: the identity addresses the device, and the
// preamble count is the one the device asked for, not the one in the scan settings.
HRESULT ChannelScans::ReadDeviceTag(hartch::ScanRecord& record) {
    return owner_.ReadScanTag(DeviceOf(record).identity, record.requiredPreambles, record.tag);
}

// Puts a device into the channel's list together with whether a connection to it is open at this
// moment. The last-scan time is written for each device added, so a scan that finds nothing leaves
// it as it was.
void ChannelScans::AddScannedDevice(const hartch::ScanRecord& record, bool dropSame) {
    ScannedDevice device = DeviceOf(record);
    device.inUse = owner_.ScanDeviceConnected(device.identity);
    owner_.ScanList().Append(std::move(device), dropSame);
    host_.WriteDtmParameter(kParamLastScanTime, com::Variant(CurrentOleDate()));
}

HRESULT ChannelScans::PollAddresses() {
    host_.WriteDtmParameter(kParamScanActive, com::Variant(true));
    stopScan_.reset();
    owner_.ScanList().Clear();
    LoadScanProgressText();
    // The limit is inclusive: a setting of 5 polls addresses 0 to 5, which is six polls. A setting
    // above the highest polling address is cut down to it.
    const int last = std::min<int>(owner_.ScanSettings().maxScanAddress, hartch::kHighestPollAddress);
    for (int i = 0; i <= last; ++i) {
        // A timeout of 0 only tests the event. The test falls between addresses, so a poll already
        // under way is finished before the scan stops.
        if (WaitForSingleObject(stopScan_.get(), 0) == WAIT_OBJECT_0) break;
        ShowProgress(hartch::PollProgress(i), true);
        hartch::ScanRecord record;
        // The list was cleared above and each address is polled once, so the answers are added
        // without replacing an entry of the same device.
        if (PollOneAddress(static_cast<uint8_t>(i), record) == S_OK) AddScannedDevice(record, false);
    }
    ShowProgress(100, false);
    host_.WriteDtmParameter(kParamScanActive, com::Variant(false));
    return S_OK;
}

// Runs the same polling as the page, then rebuilds records from the device list for the document.
// StopScan ends this scan early too; the document is then still delivered, with the devices found
// so far.
void ChannelScans::ExecuteTopologyScan(const std::wstring& invokeId) {
    PollAddresses();
    std::vector<hartch::ScanRecord> records;
    const std::size_t n = owner_.ScanList().Count();
    for (std::size_t i = 0; i < n; ++i) {
        ScannedDevice d;
        if (owner_.ScanListEntry(i, d)) records.push_back(RecordOf(d));
    }
    com::Bstr document{std::wstring_view(hartch::TopologyScanDocument(records))};
    frame_.DeliverTopologyScan(com::Bstr(invokeId), document);
}

// An id that is not in the list counts as not cancelled. The first entry with the id decides, the
// same one that CancelScanRequest marks and RemoveScanRequest erases.
bool ChannelScans::IsScanRequestCancelled(const std::wstring& invokeId) {
    std::lock_guard<std::mutex> hold(lock_);
    for (const ScanRequestEntry& e : scanRequests_)
        if (SameText(e.invokeId, invokeId)) return e.cancelled;
    return false;
}

void ChannelScans::RemoveScanRequest(const std::wstring& invokeId) {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = scanRequests_.begin(); it != scanRequests_.end(); ++it) {
        if (SameText(it->invokeId, invokeId)) {
            scanRequests_.erase(it);
            // The erase invalidates the iterator, so the loop must not go on.
            return;
        }
    }
}

// Worker side of ChannelScanRequest: unpacks the invoke id and the document, runs the scan and, if
// parsing or scanning fails, sends the frame an error document in place of a result. A cancelled
// scan comes back as S_OK and therefore sends none.
HRESULT ChannelScans::ProcessChannelScanRequest(const VARIANT& value) {
    // The packed request: invoke id and document.
    if (value.vt != (VT_ARRAY | VT_VARIANT) || value.parray == nullptr || SafeArrayGetDim(value.parray) != 1)
        return E_INVALIDARG;
    // These start values describe an empty array: if the bounds cannot be read, -1 - 0 + 1 gives 0
    // elements and the value is refused.
    LONG lower = 0, upper = -1;
    SafeArrayGetLBound(value.parray, 1, &lower);
    SafeArrayGetUBound(value.parray, 1, &upper);
    if (upper - lower + 1 < 2) return E_INVALIDARG;
    com::Variant parts[2];
    for (LONG i = 0; i < 2; ++i) {
        // Counts from the array's own lower bound, so an array with bounds 1 to 2 is read at 1 and
        // 2.
        LONG index = lower + i;
        if (FAILED(SafeArrayGetElement(value.parray, &index, static_cast<VARIANT*>(&parts[i])))) return E_INVALIDARG;
        if (parts[i].vt != VT_BSTR) return E_INVALIDARG;
    }
    const std::wstring invokeId(ViewOf(parts[0].bstrVal));
    // Tested before the bus is used, since without a receiver for the responses the scan would
    // have no one to answer.
    HRESULT hr = frame_.CheckScanResponse();
    if (FAILED(hr)) return E_NOINTERFACE;
    com::ComPtr<IXMLDOMDocument2> document;
    hr = chsvc::LoadDocument(xml_, parts[1].bstrVal, document.Out());
    // A success code other than S_OK also means that no document was loaded, and it is turned into
    // E_FAIL so the caller does not take it for success.
    if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
    hartch::ScanRequestModel request;
    hr = ParseScanRequest(document.get(), request);
    if (SUCCEEDED(hr)) {
        LoadScanProgressText();
        ShowProgress(0, true);
        host_.WriteDtmParameter(kParamScanActive, com::Variant(true));
        hr = RunChannelScan(request, invokeId);
        // The active flag, the progress and the request entry are put back before the result is
        // looked at, so a failed or cancelled scan leaves them the same as a completed one.
        host_.WriteDtmParameter(kParamScanActive, com::Variant(false));
        ShowProgress(100, false);
        RemoveScanRequest(invokeId);
        if (SUCCEEDED(hr)) return S_OK;
    }
    const std::wstring error = hartch::ScanIdentificationsDocument(kHartProtocolId, hartch::kScanError, {});
    return frame_.OnScanResponse(com::Bstr(invokeId), com::Bstr(error));
}

// Reads a scan request, which names its addresses either by ranges or by a mode. The busCategory
// attribute of each element shows which form is present.
HRESULT ChannelScans::ParseScanRequest(IXMLDOMDocument2* document, hartch::ScanRequestModel& request) {
    if (document == nullptr) return E_INVALIDARG;
    com::Bstr rangesCategory, modeCategory;
    bool hasRanges = false, hasMode = false;
    HRESULT hr = GetOptionalXMLNodeString(rangesCategory.Out(), &hasRanges, document,
                                          L"FDT/BusAddressRanges/@fdt:busCategory");
    if (FAILED(hr)) return hr;
    hr = GetOptionalXMLNodeString(modeCategory.Out(), &hasMode, document, L"FDT/ScanMode/@fdt:busCategory");
    if (FAILED(hr)) return hr;
    // Equal flags mean both forms or neither, and in both cases it is unclear what to scan.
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
            // The end of a range is optional. hasEnd records whether it was given, so a missing
            // end can be told from an empty one.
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

// Turns the request into the addresses to poll and the bus category for the response documents.
// Ranges take precedence, then the mode decides: all polling addresses, or a span obtained through
// the frame. Another mode gives E_UNEXPECTED, which the frame receives as an error document.
HRESULT ChannelScans::BuildScanAddressList(const hartch::ScanRequestModel& request, std::vector<uint8_t>& addresses,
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
        // A span without addresses is refused here instead of ending as a scan that found nothing.
        return addresses.empty() ? E_UNEXPECTED : S_OK;
    }
    return E_UNEXPECTED;
}

// Polls the listed addresses and sends a provisional response after each device found, then a
// final one. Every provisional document holds all devices so far: with three devices the frame
// gets documents of 1, 2 and 3 entries, then the final one with 3. Cancellation returns S_OK and
// sends nothing further, not even a final document.
HRESULT ChannelScans::RunChannelScan(const hartch::ScanRequestModel& request, const std::wstring& invokeId) {
    if (FAILED(frame_.CheckScanResponse())) return E_NOINTERFACE;
    std::vector<uint8_t> addresses;
    std::wstring busCategory = kHartProtocolId;
    HRESULT hr = BuildScanAddressList(request, addresses, busCategory);
    if (FAILED(hr)) return hr;
    if (IsScanRequestCancelled(invokeId)) return S_OK;
    std::vector<hartch::ScanRecord> found;
    const std::size_t n = addresses.size();
    // k counts from 1 because it is also the position given to ListProgress; the address is at k -
    // 1.
    for (std::size_t k = 1; k <= n; ++k) {
        const uint8_t address = addresses[k - 1];
        // Addresses above the configured limit are skipped without a poll but still count in n, so
        // the progress jumps past them.
        if (address > owner_.ScanSettings().maxScanAddress) continue;
        ShowProgress(hartch::ListProgress(k, n), true);
        hartch::ScanRecord record;
        const bool answered = PollOneAddress(address, record) == S_OK;
        // A poll takes time, so the cancel flag is read again before the answer is used; a device
        // found after the cancel is not added to the list.
        if (IsScanRequestCancelled(invokeId)) return S_OK;
        if (!answered) continue;
        AddScannedDevice(record, dropRepeatedDevices);
        found.push_back(record);
        if (IsScanRequestCancelled(invokeId)) return S_OK;
        const std::wstring provisional =
            hartch::ScanIdentificationsDocument(busCategory, hartch::kScanProvisional, found);
        // The result is not examined: a provisional response that fails does not end the scan. The
        // result of the final response does count and is returned.
        frame_.OnScanResponse(com::Bstr(invokeId), com::Bstr(provisional));
    }
    const std::wstring final = hartch::ScanIdentificationsDocument(busCategory, hartch::kScanFinal, found);
    if (IsScanRequestCancelled(invokeId)) return S_OK;
    return frame_.OnScanResponse(com::Bstr(invokeId), com::Bstr(final));
}

// scanDone_ is reset before the event is posted. The other way round, a scan that ended quickly
// could have its completion wiped out, and IsScanFinished would keep reporting a running scan.
HRESULT ChannelScans::StartScan() {
    return com::ComGuard([&]() -> HRESULT {
        scanDone_.reset();
        com::Variant id(static_cast<unsigned long>(kEventStartScan));
        com::Variant zero(0L);
        // Without a worker no scan runs: it is over at once.
        if (!owner_.PostScanEvent(id, zero)) scanDone_.set();
        return S_OK;
    });
}

// Only raises the event and returns at once; the worker notices it before its next address.
HRESULT ChannelScans::StopScan() {
    stopScan_.set();
    return S_OK;
}

// Meant to be called repeatedly: waits up to 100 ms for the end of the scan and returns S_OK
// either way, with finished telling the two apart. The device count is filled in only once the
// scan is over and is 0 until then.
HRESULT ChannelScans::IsScanFinished(LONG* finished, LONG* deviceCount) {
    if (finished == nullptr || deviceCount == nullptr) return E_INVALIDARG;
    *finished = 0;
    *deviceCount = 0;
    return com::ComGuard([&]() -> HRESULT {
        auto report = [&] {
            *finished = 1;
            *deviceCount = static_cast<LONG>(owner_.ScanList().Count());
        };
        HANDLE done = scanDone_.get();
        // The wait also ends when a message arrives for this thread, so its windows keep working
        // while the caller polls for the end.
        if (MsgWaitForMultipleObjects(1, &done, FALSE, 100, QS_ALLINPUT) == WAIT_OBJECT_0) {
            report();
            return S_OK;
        }
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
            // Handling a message can take a while, so completion is tested after each one instead
            // of waiting for the next call.
            if (WaitForSingleObject(done, 0) == WAIT_OBJECT_0) {
                report();
                break;
            }
        }
        return S_OK;
    });
}

// Queues a topology scan on the worker. VARIANT_TRUE means it was accepted, not that it ran; the
// devices follow later through DeliverTopologyScan. A refusal gives S_FALSE with VARIANT_FALSE.
HRESULT ChannelScans::SubTopologyScanRequest(BSTR invokeId, VARIANT_BOOL* result) {
    if (result == nullptr) return E_INVALIDARG;
    *result = VARIANT_FALSE;
    if (invokeId == nullptr) return S_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        const LONG twelve = 12;
        if (!chsvc::DtmStateIn(host_, 9, 10, &twelve)) return S_FALSE;
        // The plain 36-character form only.
        std::string narrow;
        for (wchar_t c : ViewOf(invokeId)) {
            // Refused because the cast would keep just the low byte: U+0130 would turn into 0x30,
            // the digit 0, and a wrong id could pass as a valid UUID.
            if (c > 0x7F) return S_FALSE;
            narrow.push_back(static_cast<char>(c));
        }
        UUID uuid;
        if (UuidFromStringA(reinterpret_cast<RPC_CSTR>(narrow.data()), &uuid) != RPC_S_OK) return S_FALSE;
        // The worker has to run before work is posted, as PostScanWork fails when no worker takes
        // the item.
        if (owner_.StartScanWorker() != S_OK) return S_FALSE;
        struct TopologyScan : ChannelWorker::WorkItem {
            ChannelScans* self = nullptr;
            std::wstring invokeId;
            void Run() override { self->ExecuteTopologyScan(invokeId); }
        };
        auto item = std::make_unique<TopologyScan>();
        item->self = this;
        // The item owns a copy of the id because the caller's BSTR need not outlive this call,
        // while the item runs later on the worker. self is a plain pointer, so this object must
        // outlive the queued item.
        item->invokeId.assign(ViewOf(invokeId));
        if (!owner_.PostScanWork(std::move(item))) return S_FALSE;
        *result = VARIANT_TRUE;
        return S_OK;
    });
}

// Checks the request, packs the invoke id and the document text into one array and posts it for
// ProcessChannelScanRequest. VARIANT_TRUE means queued; the outcome reaches the frame through
// OnScanResponse.
HRESULT ChannelScans::ChannelScanRequest(BSTR invokeId, BSTR request, VARIANT_BOOL* result) {
    if (result == nullptr) return E_INVALIDARG;
    *result = VARIANT_FALSE;
    if (invokeId == nullptr) return S_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        const LONG twelve = 12;
        if (!chsvc::DtmStateIn(host_, 9, 10, &twelve)) return S_FALSE;
        if (request == nullptr) return S_FALSE;
        com::ComPtr<IXMLDOMDocument2> document;
        // Loaded here just to refuse unreadable XML while the caller can still be told. The
        // document itself is dropped, and the worker loads it again from the packed text.
        if (chsvc::LoadDocument(xml_, request, document.Out()) != S_OK) return S_FALSE;
        // The packed event value: invoke id and document.
        SAFEARRAYBOUND bound{2, 0};
        com::Variant packed;
        packed.parray = SafeArrayCreate(VT_VARIANT, 1, &bound);
        if (packed.parray == nullptr) return S_FALSE;
        // The type is set only after the array exists, so a failed creation does not leave a
        // variant that claims to hold one.
        packed.vt = VT_ARRAY | VT_VARIANT;
        com::Variant id(static_cast<const wchar_t*>(nullptr)), text(static_cast<const wchar_t*>(nullptr));
        id.bstrVal = com::Bstr::Copy(invokeId);
        text.bstrVal = com::Bstr::Copy(request);
        LONG index = 0;
        // SafeArrayPutElement stores a copy, so id and text keep their own strings and release
        // them on leaving.
        if (FAILED(SafeArrayPutElement(packed.parray, &index, static_cast<VARIANT*>(&id)))) return S_FALSE;
        index = 1;
        if (FAILED(SafeArrayPutElement(packed.parray, &index, static_cast<VARIANT*>(&text)))) return S_FALSE;
        {
            // The entry must exist before the event is posted: the worker may start at once, and
            // both a cancel and the removal at the end look for it. The block ends the lock before
            // RemoveScanRequest below, which takes the same non-recursive mutex.
            std::lock_guard<std::mutex> hold(lock_);
            scanRequests_.push_back(ScanRequestEntry{std::wstring(ViewOf(invokeId)), false});
        }
        com::Variant eventId(static_cast<long>(kEventChannelScan));
        if (!owner_.PostScanEvent(eventId, packed)) {
            // Nothing would ever answer it.
            RemoveScanRequest(std::wstring(ViewOf(invokeId)));
            return S_FALSE;
        }
        *result = VARIANT_TRUE;
        return S_OK;
    });
}

// Marks the request and leaves the entry in place; the worker reads the mark between its steps and
// removes the entry itself. An id that is not listed, such as that of a scan already finished,
// gives S_FALSE.
HRESULT ChannelScans::CancelScanRequest(BSTR invokeId, VARIANT_BOOL* result) {
    if (result == nullptr) return E_INVALIDARG;
    *result = VARIANT_FALSE;
    if (invokeId == nullptr) return S_FALSE;
    return com::ComGuard([&]() -> HRESULT {
        const LONG twelve = 12;
        if (!chsvc::DtmStateIn(host_, 9, 10, &twelve)) return S_FALSE;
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
