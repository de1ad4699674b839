/*
 * Answers page calls and core events by handing each to the part that does the work: the scans,
 * the child DTMs, the child addresses or HartChannelCore. Many methods are thin forwards through
 * which those parts reach the core. Core events come in through OnExtensionEvent, from the end of
 * construction until destruction. The long path is an address change: ChangeAddress queues a work
 * item and pumps messages while ChangeAddressOnWorker talks to the modem, then returns the result
 * that both sides share.
 */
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

using namespace chsvc;

// The parts get *this as their owner while it is still being built, so their constructors must not
// call back into it. Registering with the core comes last, when the parts that OnExtensionEvent
// uses exist.
ChannelServices::ChannelServices(HartChannelCore& core, ChannelHost& host, ChannelFrameAccess& frame)
    : core_(core), host_(host), frame_(frame), scans_(*this, *this, host, frame), children_(*this, host, frame),
      addresses_(*this, *this, host, frame) {
    core_.SetEventExtension(this);
}

// Deregisters before the members are destroyed, so no later event is routed to a part that is
// gone.
ChannelServices::~ChannelServices() { core_.SetEventExtension(nullptr); }

HRESULT ChannelServices::LoadXml(BSTR text, IXMLDOMDocument2** document, VARIANT_BOOL* loaded) {
    return core_.LoadXMLDocument(text, document, loaded);
}

HRESULT ChannelServices::StartScanWorker() { return core_.Start(); }

bool ChannelServices::PostScanWork(std::unique_ptr<ChannelWorker::WorkItem> item) {
    return core_.PostWork(std::move(item));
}

// The HRESULT is dropped and posted starts false, so a call that fails without setting it reads as
// not posted.
bool ChannelServices::PostScanEvent(const VARIANT& id, const VARIANT& value) {
    bool posted = false;
    core_.PostChannelEventChecked(id, value, &posted);
    return posted;
}

ModemLink& ChannelServices::ScanLink() { return core_.link(); }

const LinkSettings& ChannelServices::ScanSettings() { return core_.settings(); }

HRESULT ChannelServices::ReadScanTag(const hartch::DeviceIdentity& identity, uint8_t preambles, std::wstring& tag) {
    return core_.ReadDeviceTag(identity, preambles, tag);
}

ScannedDeviceList& ChannelServices::ScanList() { return core_.scanned(); }

bool ChannelServices::ScanListEntry(std::size_t index, ScannedDevice& device) {
    return core_.ScannedDeviceAt(index, device);
}

bool ChannelServices::ScanDeviceConnected(const hartch::DeviceIdentity& identity) {
    return core_.IsDeviceConnected(identity.manufacturerId, identity.deviceType, identity.deviceId);
}

HRESULT ChannelServices::ListedChild(BSTR systemTag, BSTR* dtmTag, BYTE* address) {
    return children_.GetChildDtmInfoBySysTag(systemTag, dtmTag, address);
}

// Gives one address per child in list order, duplicates included; no children give an empty
// vector.
std::vector<uint8_t> ChannelServices::ChildAddresses() {
    std::vector<uint8_t> used;
    for (const ChannelChildDtms::ChildDtm& c : children_.ChildDtms()) used.push_back(c.address);
    return used;
}

HRESULT ChannelServices::SetChildAddress(BSTR systemTag, BYTE address, BSTR dtmTag) {
    return children_.SetDeviceDtmInfo(systemTag, address, dtmTag);
}

// S_FALSE tells the core that the id belongs to none of these parts; a handled id answers S_OK or
// a failure code.
HRESULT ChannelServices::OnExtensionEvent(ULONG id, const VARIANT& value) {
    switch (id) {
        case kEventStartScan:
            scans_.RunPageScan();
            return S_OK;
        case kEventChannelScan: {
            const HRESULT hr = scans_.ProcessChannelScanRequest(value);
            // Success codes such as S_FALSE are folded into S_OK, because S_FALSE from here would
            // mean an unknown event.
            return FAILED(hr) ? hr : S_OK;
        }
        case kEventOwnerDtm: {
            // A value of another type is left untouched and still counts as handled.
            if (value.vt != (VT_BYREF | VT_UNKNOWN)) return S_OK;
            if (value.ppunkVal == nullptr) return E_FAIL;
            IUnknown* dtm = nullptr;
            if (FAILED(frame_.GetOwnerDtmUnknown(&dtm)) || dtm == nullptr) return E_FAIL;
            *value.ppunkVal = dtm;
            return S_OK;
        }
        case kEventTopologyChanged:
            children_.OnTopologyChanged();
            return S_OK;
        default:
            return S_FALSE;
    }
}

// ---------------------------------------------------------------- devices on the loop

HRESULT ChannelServices::GetNumberOfDevices(LONG* count) {
    if (count == nullptr) return E_INVALIDARG;
    *count = static_cast<LONG>(core_.scanned().Count());
    return S_OK;
}

// Fills the outputs from a copy of the scan list entry. The cast to ULONG lets one test cover both
// ends: index -1 becomes 4294967295 and is refused like 64, while 0 to 63 pass on to the lookup.
HRESULT ChannelServices::GetDeviceInfo(LONG index, BYTE* pollAddress, LONG* inUse, BSTR* tag, BSTR* manufacturer,
                                       BSTR* deviceTypeName, BYTE* deviceType, LONG* deviceId,
                                       BYTE* hardwareRevision, BYTE* softwareRevision) {
    if (pollAddress == nullptr || inUse == nullptr || tag == nullptr || manufacturer == nullptr ||
        deviceTypeName == nullptr || deviceType == nullptr || deviceId == nullptr || hardwareRevision == nullptr ||
        softwareRevision == nullptr || static_cast<ULONG>(index) >= 64)
        return E_INVALIDARG;
    return com::ComGuard([&]() -> HRESULT {
        ScannedDevice device;
        if (!core_.ScannedDeviceAt(static_cast<std::size_t>(index), device)) return E_FAIL;
        const hartch::ScanRecord r = RecordOf(device);
        *pollAddress = r.pollAddress;
        *inUse = device.inUse ? 1 : 0;
        *deviceType = r.deviceType;
        *deviceId = static_cast<LONG>(r.uniqueDeviceId);
        *hardwareRevision = r.hardwareRevision;
        *softwareRevision = r.softwareRevision;
        // The tag is allocated after this call, so a failure here returns with no tag to free.
        HRESULT hr = GetManufacturerOrDeviceTypeName(r.manufacturerId, r.deviceType, manufacturer, deviceTypeName,
                                                     core_.languageId());
        if (FAILED(hr)) return hr;
        *tag = com::Bstr(std::wstring_view(r.tag)).Detach();
        return S_OK;
    });
}

// Runs up to four exchanges in order: probe the target, identify the source, write the new
// address, confirm it at the target. A length goes in as the buffer size and comes back as the
// reply size, so it is set anew before each wait.
HRESULT ChannelServices::ChangeAddressOnWorker(uint8_t from, uint8_t to) {
    ModemLink& link = core_.link();
    const uint8_t preambles = core_.settings().preambleCount;
    const HRESULT failed = static_cast<HRESULT>(hartch::kChangeFailed);
    uint8_t a[hartch::kAnswerBuffer], b[hartch::kAnswerBuffer], answer[hartch::kAnswerBuffer];
    std::size_t length = sizeof answer;
    if (FAILED(link.SendShortCommand0(to, preambles))) return failed;
    // A full answer means the target is taken. With from and to both 3, the device itself answers
    // here and the result is kAddressInUse. Silence or a shorter reply lets the change go on.
    if (SUCCEEDED(link.WaitForReply(&length, answer)) && length >= hartch::kPollAnswerMinimum)
        return static_cast<HRESULT>(hartch::kAddressInUse);
    if (FAILED(link.SendShortCommand0(from, preambles))) return failed;
    std::size_t lengthA = sizeof a;
    if (FAILED(link.WaitForReply(&lengthA, a)) || lengthA < hartch::kPollAnswerMinimum)
        return static_cast<HRESULT>(hartch::kNoDeviceAtSource);
    const uint8_t manufacturerId = a[7], deviceType = a[8];
    const uint8_t devicePreambles = hartch::ClampPreambles(a[9]);
    const uint8_t id[3] = {a[15], a[16], a[17]};
    // Checked before anything is written, so a device with an open connection keeps its address.
    if (core_.IsDeviceConnected(manufacturerId, deviceType, id)) return static_cast<HRESULT>(hartch::kDeviceConnected);
    // HART command 6 writes the polling address, and its single data byte is the new one. The long
    // address picks out the one device identified above.
    if (FAILED(link.SendLongFrame(6, manufacturerId, deviceType, id, devicePreambles, 1, &to))) return failed;
    length = sizeof answer;
    if (FAILED(link.WaitForReply(&length, answer)) || length < 11) return failed;
    if (FAILED(link.SendShortCommand0(to, preambles))) return failed;
    std::size_t lengthB = sizeof b;
    if (FAILED(link.WaitForReply(&lengthB, b)) || lengthB < hartch::kPollAnswerMinimum)
        return static_cast<HRESULT>(hartch::kNotFoundAtTarget);
    // An answer at the new address is not enough; it has to come from the device that answered at
    // the old one. The scan list is changed after this test, so a failure leaves the old entry.
    if (!hartch::SameIdentity(a, lengthA, b, lengthB)) return failed;
    core_.scanned().ChangeAddress(from, to);
    host_.WriteDtmParameter(kParamLastScanTime, com::Variant(CurrentOleDate()));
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
        // Holds Shared together with the waiting caller, so a worker that finishes after the
        // timeout still writes to live memory.
        struct Change : HartChannelCore::WorkItem {
            std::shared_ptr<Shared> shared;
            ChannelServices* self = nullptr;
            uint8_t from = 0, to = 0;
            void Run() override {
                // The caller that gave up has already been told the change failed, so an item not
                // yet started is skipped.
                if (!shared->abandoned) shared->result = self->ChangeAddressOnWorker(from, to);
            }
            // Signalling here rather than in Run means that an item discarded unrun also ends the
            // wait, with the result still kChangeFailed.
            ~Change() override { shared->done.set(); }
        };
        auto shared = std::make_shared<Shared>();
        auto item = std::make_unique<Change>();
        item->shared = shared;
        item->self = this;
        item->from = from;
        item->to = to;
        if (!core_.PostWork(std::move(item))) return static_cast<HRESULT>(hartch::kChangeFailed);
        // Four reply waits, one for each exchange in ChangeAddressOnWorker, plus time for work
        // queued ahead. A reply timeout of 1000 ms with the default 120000 gives 124000 ms.
        const DWORD limit = 4 * core_.link().ReplyTimeoutMs() + changeAddressQueueMs;
        if (!WaitPumpingMessagesTimeout(shared->done.get(), limit)) {
            shared->abandoned = true;
            return static_cast<HRESULT>(hartch::kChangeFailed);
        }
        return shared->result;
    });
}

// An empty channel id gives S_OK with a null name, which as a BSTR stands for the empty string. A
// null name for a non-empty id means the allocation failed.
HRESULT ChannelServices::GetChannelName(BSTR* name) {
    if (name == nullptr) return E_INVALIDARG;
    return com::ComGuard([&]() -> HRESULT {
        const std::wstring id = frame_.ChannelId();
        *name = id.empty() ? nullptr : SysAllocStringLen(id.data(), static_cast<UINT>(id.size()));
        if (!id.empty() && *name == nullptr) return E_OUTOFMEMORY;
        return S_OK;
    });
}
