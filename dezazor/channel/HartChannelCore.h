// The HART channel without its COM face: the toolkit channel operations and
// channel events over the channel's parts, each owning its state behind a
// small owner interface that the core answers: the worker (ChannelWorker:
// thread, queue, which thread runs an event), the modem (ChannelModem),
// connections (ChannelConnections), FDT requests and answers
// (ChannelTransactions), bursts (ChannelBursts) and the devices found
// (ScannedDeviceList). The COM class supplies a ChannelHost (its DTM and
// frame) and a ResponseTarget per connection (the caller's callback).
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "../contract/DtmChannelContract.h"
#include "ChannelBursts.h"
#include "ChannelConnections.h"
#include "ChannelDelivery.h"
#include "ChannelHost.h"
#include "ChannelModem.h"
#include "ChannelRequests.h"
#include "ChannelTransactions.h"
#include "ChannelWorker.h"
#include "CqxFDTXMLHandlerImpl.h"
#include "DriverLibraryBinding.h"
#include "ModemLink.h"
#include "ScannedDeviceList.h"

class HartChannelCore : public LinkEventSink,
                        public CqxFDTXMLHandlerImpl<HartChannelCore>,
                        private ChannelWorkerOwner,
                        private BurstOwner,
                        private ConnectionsOwner,
                        private TransactionsOwner {
public:
    // deliveryLimitMs: how long a caller may take one answer before its
    // connections are dropped.
    explicit HartChannelCore(ChannelHost& host, DWORD deliveryLimitMs = kDeliveryLimitMs);
    // Tests bind another library file.
    HartChannelCore(ChannelHost& host, const char* libraryName);
    ~HartChannelCore() override;

    // Toolkit channel operations.
    HRESULT InitChannel();
    HRESULT PrepareToRelease(VARIANT_BOOL* ok);
    HRESULT GetConnectionCount(VARIANT* count);
    HRESULT OnChannelEvent(const VARIANT& id, const VARIANT& value);
    HRESULT PostChannelEvent(const VARIANT& id, const VARIANT& value);

    // FDT communication.
    HRESULT ConnectRequest(const std::shared_ptr<ResponseTarget>& callback, BSTR invokeId, BSTR protocolId,
                           BSTR document, VARIANT_BOOL* result) {
        return transactions_.ConnectRequest(callback, invokeId, protocolId, document, result);
    }
    HRESULT DisconnectRequest(BSTR invokeId, BSTR document, VARIANT_BOOL* result) {
        return transactions_.DisconnectRequest(invokeId, document, result);
    }
    HRESULT TransactionRequest(BSTR invokeId, BSTR document, VARIANT_BOOL* result) {
        return transactions_.TransactionRequest(invokeId, document, result);
    }
    HRESULT Abort(BSTR document) { return transactions_.Abort(document); }
    HRESULT GetSupportedProtocols(BSTR* document);
    HRESULT SequenceMethod(bool first, BSTR input, VARIANT_BOOL* result);

    // A new connection's own delivery path to its caller.
    std::shared_ptr<DeliveryPath> NewDeliveryPath() { return deliveries_->NewPath(); }
    // Delivery threads running, and left running at a release so far.
    std::size_t DeliveryThreads() { return deliveries_->Running(); }
    std::size_t AbandonedDeliveryThreads() const { return deliveries_->Abandoned(); }
    // Connections dropped because their caller did not take an answer in time.
    std::size_t DroppedConnections() const { return connections_.Dropped(); }

    // Worker.
    HRESULT Start();
    HRESULT Stop();
    // Pause after the modem was opened, in ms.
    DWORD openSettleMs = 500;
    bool OnWorkerThread() const { return worker_.OnWorkerThread(); }

    // Texts of the channel type.
    std::wstring name = L"qx VKT - HART Channel";
    std::wstring vendor = L"Morvane Technologies";
    std::wstring date = L"2017-01-05";
    int versionMajor = 1, versionMinor = 3;

    LONG channelState() const { return channelState_; }
    bool workerStarted() const { return workerStarted_; }
    LONG languageId() const { return languageId_; }
    bool fdt121Frame() const { return fdt121Frame_; }
    std::vector<ScannedDevice> ScannedDevices() const { return scanned_.All(); }
    // The devices found by connects and scans.
    ScannedDeviceList& scanned() { return scanned_; }
    // The listed device with its in-use flag as the connections have it.
    bool ScannedDeviceAt(std::size_t index, ScannedDevice& device) {
        return scanned_.At(index, device, [this](const hartch::DeviceIdentity& d) {
            return connections_.IsDeviceConnected(d.manufacturerId, d.deviceType, d.deviceId);
        });
    }
    std::size_t SubscriptionCount() const { return bursts_.Count(); }
    ModemLink& link() { return modem_.link(); }
    // The device's tag: command 20 (long tag) from universal revision 6, else
    // command 13 (packed); E_FAIL without a fitting answer.
    HRESULT ReadDeviceTag(const hartch::DeviceIdentity& identity, uint8_t preambles, std::wstring& tag) {
        return modem_.ReadDeviceTag(identity, preambles, tag);
    }
    const LinkSettings& settings() const { return modem_.settings(); }
    DriverLibraryBinding& binding() { return modem_.binding(); }

    // XML handler owner.
    static const wchar_t* const* GetSchemaFileList() { return kChannelSchemaFiles; }
    void OnTraceMessage(BSTR text) { host_.TraceMessage(text); }

    // LinkEventSink (the library's handler thread).
    void PostLinkEvent(ULONG id, VARIANT* value) override;

    // Hooks for the scan, child list and page services.
    class EventExtension {
    public:
        virtual ~EventExtension() = default;
        // Events the core does not know, on the thread ChannelEventThread
        // names; S_FALSE for an unknown one.
        virtual HRESULT OnExtensionEvent(ULONG id, const VARIANT& value) = 0;
    };
    void SetEventExtension(EventExtension* extension) { extension_ = extension; }
    // Work for the worker thread; an item the worker does not run is destroyed.
    using WorkItem = ChannelWorker::WorkItem;
    bool PostWork(std::unique_ptr<WorkItem> item);
    // PostChannelEvent that says whether a worker took the event.
    HRESULT PostChannelEventChecked(const VARIANT& id, const VARIANT& value, bool* posted);
    // True while a connection to the device is open.
    bool IsDeviceConnected(uint8_t manufacturerId, uint8_t deviceType, const uint8_t deviceId[3]) const {
        return connections_.IsDeviceConnected(manufacturerId, deviceType, deviceId);
    }

private:

    // ChannelWorkerOwner.
    HRESULT PrepareWorker() override;
    bool InitialiseOnWorker() override;
    void ReleaseOnWorker() override;
    void RunRequest(RequestKind kind, std::unique_ptr<RequestInfo> record) override;
    void RunEvent(ULONG id, const VARIANT& value) override;
    void Tick() override;
    void QuitOnWorker() override;
    void DropRequest(std::unique_ptr<RequestInfo> record) override;
    void DropEvent(ULONG id, const VARIANT& value) override;
    void EndOnWorker() override;
    void CancelWaits() override;
    void WorkerEnded(bool stopped) override;
    // BurstOwner.
    ModemLink& BurstLink() override;
    std::wstring BurstErrorDocument(int kind, uint32_t code, const wchar_t* descriptor) override;
    bool BurstFdt121Frame() override;
    // ConnectionsOwner.
    void PostConnectionRemoval(const std::wstring& reference) override;
    void ConnectionLeaving(const HartConnection& connection) override;
    void ConnectionsAborted() override;
    // TransactionsOwner.
    bool WorkerStarted() override;
    HRESULT StartWorker() override;
    bool WorkerRunning() override;
    bool PostToWorker(RequestKind kind, RequestInfo* record) override;
    HRESULT LoadXml(BSTR text, IXMLDOMDocument2** document, VARIANT_BOOL* loaded) override;
    bool ChannelAborted() override;
    bool Fdt121Frame() override;
    const std::wstring& ChannelName() override;
    ModemLink& TransactionLink() override;
    const LinkSettings& TransactionSettings() override;
    HRESULT RememberDevice(const hartch::DeviceIdentity& identity, uint8_t pollAddress) override;

    HRESULT GetCategoryDescriptionOf(const GUID& id, BSTR* description);

    // Worker side.
    void AbortAllAfterDeviceLoss();
    void Trace(LONG messageId, const wchar_t* key);

    ChannelHost& host_;
    ChannelModem modem_;

    std::atomic<bool> workerStarted_{false};
    std::atomic<LONG> channelState_{kChannelIdle};
    std::atomic<LONG> languageId_{1033};
    std::atomic<bool> fdt121Frame_{false};
    EventExtension* extension_ = nullptr;

    // The parts.
    std::shared_ptr<DeliveryPaths> deliveries_;
    ChannelWorker worker_{*this};
    ScannedDeviceList scanned_;
    ChannelBursts bursts_{*this};
    ChannelConnections connections_{*this};
    ChannelTransactions transactions_{*this, host_, connections_, bursts_};
};
