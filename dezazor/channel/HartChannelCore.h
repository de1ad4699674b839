// The HART channel without its COM face: the worker thread in its own
// apartment, the FDT communication service (connect, disconnect,
// transactions, abort), the HART transactions run on the worker, burst
// subscriptions, the modem link and the channel events these use. The COM
// class supplies a ChannelHost (its DTM and frame) and a ResponseTarget per
// connection (the caller's callback).
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "../../platform/com/Bstr.h"
#include "../contract/DtmChannelContract.h"
#include "../../platform/win/handles.h"
#include "../../platform/win/thread.h"
#include "ChannelRequests.h"
#include "CqxFDTXMLHandlerImpl.h"
#include "DriverLibraryBinding.h"
#include "ModemLink.h"

// Thread messages of the worker.
inline constexpr UINT kMsgRequest = 1124;
inline constexpr UINT kMsgInitialise = 1125;
inline constexpr UINT kMsgIgnored = 1127;
inline constexpr UINT kMsgRelease = 1128;
inline constexpr UINT kMsgChannelEvent = 1129;
inline constexpr UINT kMsgWork = 1130;

// Channel states.
enum ChannelStateValue : LONG { kChannelIdle = 0, kChannelInitialising = 1, kChannelReady = 2, kChannelAborted = 4 };

// Channel events (named in the contract shared with the DTM).
inline constexpr ULONG kEventLanguage = contract::channel_event::kLanguage;
inline constexpr ULONG kEventStarted = contract::channel_event::kStarted;
inline constexpr ULONG kEventUserLevel = contract::channel_event::kUserLevel;
inline constexpr ULONG kEventAbortAll = contract::channel_event::kAbortAll;
inline constexpr ULONG kEventRemoveConnection = contract::channel_event::kRemoveConnection;
inline constexpr ULONG kEventFdt121Frame = contract::channel_event::kFdt121Frame;

// User messages of the transactions.
inline constexpr LONG IDS_HartResponseTooShort = 155;
inline constexpr LONG IDS_ErrorReceivingHartResponse = 156;
inline constexpr LONG IDS_ErrorSendingHartCommand = 157;
inline constexpr LONG IDS_DataArrayTooLong = 158;
inline constexpr LONG IDS_DataArrayInvalid = 159;
inline constexpr LONG IDS_AllConnectionsAborted = 160;

// The HART protocol id.
inline constexpr wchar_t kHartProtocolId[] = L"{036D1498-387B-11D4-86E1-00E0987270B9}";

// What the channel needs of its DTM and frame.
class ChannelHost {
public:
    virtual ~ChannelHost() = default;
    // Caller's thread, before the worker initialises: hand the DTM and frame over.
    virtual HRESULT MarshalForWorker() = 0;
    // Worker: take them (failure when either is missing), and drop them.
    virtual HRESULT AttachWorker() = 0;
    virtual void DetachWorker() = 0;
    // The DTM's state (on any thread); failure without DTM.
    virtual HRESULT GetDtmState(LONG* state) = 0;
    // The DTM's link settings: parameters 1001, 1002, 1003, 1015 and the modem id.
    virtual HRESULT ReadChannelSettings(LinkSettings& settings) = 0;
    // The user message (the DTM's translation, else the module string).
    virtual HRESULT GetUserMessage(LONG id, const wchar_t* key, BSTR* text) = 0;
    // Shows a text through the frame's user-message service.
    virtual void ShowUserMessage(BSTR text) = 0;
    // DTM event 16.
    virtual void TraceMessage(BSTR text) = 0;
    // DTM parameter 1010 up by one.
    virtual HRESULT RaiseChangeCounter() = 0;
    virtual void WriteDtmParameter(ULONG id, const VARIANT& value) = 0;
    // DTM state 12 (channel event 9986).
    virtual HRESULT SetDtmOnline() = 0;
    virtual void OnLanguageChanged(LONG) {}
    // A bus category's description from the component categories manager.
    virtual HRESULT GetCategoryDescription(const GUID& category, BSTR* description);
};

// A device found by a connect or a scan.
struct ScannedDevice {
    hartch::DeviceIdentity identity;
    uint8_t pollAddress = 0;
    bool inUse = false;
    std::wstring tag;  // read by a scan
};

class HartChannelCore : public LinkEventSink, public CqxFDTXMLHandlerImpl<HartChannelCore> {
public:
    explicit HartChannelCore(ChannelHost& host);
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
                           BSTR document, VARIANT_BOOL* result);
    HRESULT DisconnectRequest(BSTR invokeId, BSTR document, VARIANT_BOOL* result);
    HRESULT TransactionRequest(BSTR invokeId, BSTR document, VARIANT_BOOL* result);
    HRESULT Abort(BSTR document);
    HRESULT GetSupportedProtocols(BSTR* document);
    HRESULT SequenceMethod(bool first, BSTR input, VARIANT_BOOL* result);

    // Worker.
    HRESULT Start();
    HRESULT Stop();
    // Pause after the modem was opened, in ms.
    DWORD openSettleMs = 500;
    bool OnWorkerThread() const { return thread_.isCurrent(); }

    // Texts of the channel type.
    std::wstring name = L"qx VKT - HART Channel";
    std::wstring vendor = L"Morvane Technologies";
    std::wstring date = L"2017-01-05";
    int versionMajor = 1, versionMinor = 3;

    LONG channelState() const { return channelState_; }
    bool workerStarted() const { return workerStarted_; }
    LONG languageId() const { return languageId_; }
    bool fdt121Frame() const { return fdt121Frame_; }
    std::vector<ScannedDevice> ScannedDevices() const;
    std::size_t SubscriptionCount() const;
    ModemLink& link() { return link_; }
    // The device's tag: command 20 (long tag) from universal revision 6, else
    // command 13 (packed); E_FAIL without a fitting answer.
    HRESULT ReadDeviceTag(const hartch::DeviceIdentity& identity, uint8_t preambles, std::wstring& tag);
    const LinkSettings& settings() const { return settings_; }
    DriverLibraryBinding& binding() { return binding_; }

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
    struct WorkItem {
        virtual ~WorkItem() = default;
        virtual void Run() = 0;
    };
    bool PostWork(std::unique_ptr<WorkItem> item);
    // PostChannelEvent that says whether a worker took the event.
    HRESULT PostChannelEventChecked(const VARIANT& id, const VARIANT& value, bool* posted);
    bool WorkerRunning() const { return thread_.running(); }
    // True while a connection to the device is open.
    bool IsDeviceConnected(uint8_t manufacturerId, uint8_t deviceType, const uint8_t deviceId[3]) const;
    void ClearScannedDevices();
    // Appends; with dropSameDevice an entry of the same device is replaced instead.
    void AppendScannedDevice(ScannedDevice device, bool dropSameDevice);
    std::size_t ScannedDeviceCount() const;
    // The entry with its in-use flag recomputed (and stored); false past the end.
    bool ScannedDeviceAt(std::size_t index, ScannedDevice& device);
    // The first entry at the address moves to the new one; false when none is there.
    bool ChangeScannedAddress(uint8_t from, uint8_t to);

private:
    struct PostedEvent {
        ULONG id = 0;
        VARIANT value;
    };
    struct Subscription {
        ConnectionPtr connection;
        std::wstring invokeId;
        uint8_t manufacturerId = 0;
        uint32_t deviceWord = 0;
    };

    void WorkerBody(HANDLE started);
    bool StopThread();
    HRESULT GetCategoryDescriptionOf(const GUID& id, BSTR* description);
    void HandleWorkerMessage(const MSG& msg);
    void DiscardQueued();
    bool PostToWorker(UINT message, WPARAM wParam, LPARAM lParam);
    HRESULT PostRequest(RequestKind kind, RequestInfo* record);
    HRESULT LoadRequestDocument(BSTR document, IXMLDOMDocument2** loaded);
    bool CommonChecks(BSTR invokeId, BSTR document, VARIANT_BOOL* result, HRESULT* answer);

    // Worker side.
    HRESULT InitLink();
    HRESULT ReleaseLink();
    void ReleaseLibraryOnWorker();
    HRESULT OpenModem();
    void ExecuteRequest(RequestKind kind, RequestInfo* record);
    HRESULT DeliverResponse(RequestKind kind, ResponseTarget& target, BSTR invokeId, BSTR response, bool fdt121);
    HRESULT ExecuteConnect(HARTConnectRequestInfo& request, std::wstring& response, bool& connected);
    HRESULT IdentifyConnectedDevice(HartConnection& connection, HARTConnectRequestInfo& request);
    HRESULT ExecuteDisconnect(RequestInfo& request, std::wstring& response);
    HRESULT ExecuteTransaction(HARTTransactRequestInfo& request, std::wstring& response);
    HRESULT DataExchange(HARTTransactRequestInfo& request, HartConnection& connection, std::wstring& response);
    HRESULT Subscribe(HARTTransactRequestInfo& request, const ConnectionPtr& connection, std::wstring& response);
    HRESULT Unsubscribe(const ConnectionPtr& connection, std::wstring& response);
    HRESULT ExecuteAbort(RequestInfo& request);
    bool DetectBurstMode(HartConnection& connection);
    bool IsLastBurstFrom(const HartConnection& connection);
    HRESULT DispatchBurstFrame(const VARIANT& frame);
    HRESULT RememberDevice(const hartch::DeviceIdentity& identity, uint8_t pollAddress);
    std::wstring ErrorDocument(int kind, uint32_t code, LONG messageId, const wchar_t* key);
    std::wstring ErrorDocument(int kind, uint32_t code, const wchar_t* descriptor);
    void RetireConnection(const ConnectionPtr& connection);
    void RemoveConnectionOnWorker(std::wstring_view reference);
    void AbortAllConnections();
    void AbortAllAfterDeviceLoss();
    bool IsSubscribed(const HartConnection* connection) const;
    bool RemoveSubscription(const HartConnection* connection);
    void Trace(LONG messageId, const wchar_t* key);

    ChannelHost& host_;
    DriverLibraryBinding binding_;
    ModemLink link_;
    LinkSettings settings_;
    ConnectionList connections_;

    win::Thread thread_;
    DWORD threadId_ = 0;
    win::CriticalSection stopLock_;
    win::Event initDone_{true, false};
    std::atomic<bool> initOk_{false};
    std::atomic<bool> apartmentOk_{false};
    std::atomic<bool> quitRequested_{false};
    win::Event burstSeen_{true, false};
    std::atomic<bool> workerStarted_{false};
    std::atomic<LONG> channelState_{kChannelIdle};
    std::atomic<LONG> languageId_{1033};
    std::atomic<bool> fdt121Frame_{false};
    win::UniqueHandle abortDone_;
    // The library released on the worker, freed once the worker has ended.
    HMODULE moduleToFree_ = nullptr;
    void FreeReleasedModule();

    EventExtension* extension_ = nullptr;

    mutable std::mutex listLock_;  // subscriptions and scanned devices
    std::list<Subscription> subscriptions_;
    std::vector<ScannedDevice> scannedDevices_;
    uint8_t lastBurstSource_[5] = {0, 0, 0, 0, 0};
    double lastBurstTime_ = 0;
};
