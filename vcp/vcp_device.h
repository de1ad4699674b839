// The port's device callback object, its default queue's callback object and
// the driver object.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

#include "../platform/umdf/wudfddi.h"
#include "../platform/win/handles.h"
#include "serial_logic.h"
#include "vcp_modem.h"

namespace vcp {

extern const GUID GUID_DEVINTERFACE_VKT_USB_MODEM;
extern const GUID GUID_DEVINTERFACE_VKT_VCP;
extern const GUID GUID_DEVINTERFACE_COMPORT_;
extern const GUID GUID_PORTS_CLASS;
extern const CLSID CLSID_VcpDriver;

// deviceId_ starts at this value rather than 0, so an unset device id does not compare equal to a
// node whose id still has its default of 0.
constexpr uint32_t kNoModem = 0xFFFFFFFFu;

// A context the driver assigns to framework objects.
struct ObjectContext {
    // Has no initializer, so set it before a context is handed out. The struct has no virtual
    // functions: test kind before casting down to ModemNode, and delete a node through its own
    // type, not through ObjectContext.
    int kind;  // 0 modem node, 1 queue
};

struct ModemNode : ObjectContext {
    std::wstring link;
    IWDFRemoteInterface* remote = nullptr;  // owned
    // Meaningful only with idKnown. ReadModemIdFromPath sets its result to 0 before it tries the
    // device, so 0 alone does not tell a failed read from an answer.
    uint32_t id = 0;
    bool idKnown = false;  // false while another party held the modem at arrival
    uint64_t seq = 0;
    ModemNode* next = nullptr;
};

// One object serves as every callback the port needs, so a single reference count covers all the
// interfaces. Each base brings its own IUnknown, which makes a direct cast to IUnknown ambiguous:
// go through one named base. Constructor and destructor are private, so instances come from
// CreateVcpDevice and end through the reference count, not on the stack or in a plain unique_ptr.
class CVcpDevice final : public IObjectCleanup,
                         public IFileCallbackCleanup,
                         public IFileCallbackClose,
                         public IPnpCallbackRemoteInterfaceNotification,
                         public IRemoteInterfaceCallbackRemoval,
                         public IRemoteInterfaceCallbackEvent,
                         public IRequestCallbackCancel,
                         public IQueueCallbackDefaultIoHandler {
public:
    static HRESULT CreateVcpDevice(IWDFDriver* driver, IWDFDeviceInitialize* init, CVcpDevice** out);
    HRESULT ConfigureVcpDevice();

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    void STDMETHODCALLTYPE OnCleanup(IWDFObject* object) override;
    void STDMETHODCALLTYPE OnCleanupFile(IWDFFile* file) override;
    void STDMETHODCALLTYPE OnCloseFile(IWDFFile* file) override;
    void STDMETHODCALLTYPE OnRemoteInterfaceArrival(IWDFRemoteInterfaceInitialize* init) override;
    void STDMETHODCALLTYPE OnRemoteInterfaceRemoval(IWDFRemoteInterface* remote) override;
    void STDMETHODCALLTYPE OnRemoteInterfaceEvent(IWDFRemoteInterface*, REFGUID, BYTE*, DWORD, DWORD) override {}
    void STDMETHODCALLTYPE OnCancel(IWDFIoRequest* request) override;
    void STDMETHODCALLTYPE OnDefaultIoHandler(IWDFIoQueue* queue, IWDFIoRequest* request) override;

    // The default queue's requests.
    void OpenVcpPort(IWDFIoRequest* request, IWDFFile* file);
    void OnDeviceIoControl(IWDFIoRequest* request, ULONG code, SIZE_T inputSize, SIZE_T outputSize);
    void OnRead(IWDFIoRequest* request, SIZE_T size);
    void QueueWriteRequest(IWDFIoRequest* request);

private:
    CVcpDevice() = default;
    ~CVcpDevice();

    HRESULT OpenHardwareStore(IWDFNamedPropertyStore2** store);
    HRESULT ReadDeviceObjectName(std::wstring& name);
    void SelectModem();
    void RemoveNode(ModemNode* node);
    // Takes the modem by value, so the caller has given it up before the slow part.
    // CVcpModem::Shutdown can block for seconds and waits for the completion callback; run under a
    // lock which that callback needs, it would deadlock. If Shutdown returns false, the object
    // must be leaked rather than destroyed.
    static void ReleaseModem(std::unique_ptr<CVcpModem> modem);
    void CleanupVcpPort();
    void StopTimer(PTP_TIMER timer);

    // All below run with lock_ held.
    void ResetPortState();
    void CompleteWait(uint32_t mask);
    void CancelReads(HRESULT status);
    void CancelWrites();
    void ServeReadQueue();
    void ParkRead(IWDFIoRequest* request, IWDFMemory* memory, uint8_t* buffer, uint32_t length, uint32_t count);
    void FinishParkedRead(HRESULT status);
    void ClearParkedRead();
    void CompleteCurrentWrite(HRESULT status, SIZE_T information);
    void WritePump();
    bool StartWrite(const uint8_t* bytes, SIZE_T size);
    bool ReadQueueEmpty();

    static VOID CALLBACK OnPollTick(PTP_CALLBACK_INSTANCE, PVOID context, PTP_TIMER);
    static VOID CALLBACK OnReadTimeout(PTP_CALLBACK_INSTANCE, PVOID context, PTP_TIMER);
    // Has the TransferCompletion signature. CVcpModem::OnIo calls such a function on a pool thread
    // after it has cleared inFlight_, so the next Poll or Write can be started from inside it.
    static void OnModemTransferComplete(void* context, DWORD error, ULONG transferred);
    void TransferComplete(DWORD error, ULONG transferred);
    void PollTick();

    // Starts at 1: the creator owns the first reference and must release it once others hold their
    // own.
    volatile LONG refs_ = 1;
    // The framework pointers in this class are raw, so no member destructor drops them; a
    // reference taken through one needs an explicit Release.
    IWDFDevice* fxDevice_ = nullptr;
    IWDFDevice2* fxDevice2_ = nullptr;

    // Binding: the list, the node in use and DeviceId, under listLock_
    // (taken before lock_ when both are needed).
    win::CriticalSection listLock_;
    uint32_t deviceId_ = kNoModem;
    ModemNode* head_ = nullptr;
    ModemNode* inUse_ = nullptr;
    bool binding_ = false;
    uint64_t nodeSeq_ = 0;
    IWDFFile* openFile_ = nullptr;

    IWDFNamedPropertyStore2* serialComm_ = nullptr;
    std::wstring serialCommName_;
    std::wstring portName_;

    IWDFIoQueue* waitQueue_ = nullptr;
    IWDFIoQueue* readQueue_ = nullptr;
    IWDFIoQueue* writeQueue_ = nullptr;
    ObjectContext* readContext_ = nullptr;
    ObjectContext* writeContext_ = nullptr;
    PTP_TIMER pollTimer_ = nullptr;
    PTP_TIMER readTimer_ = nullptr;
    volatile LONG tickBusy_ = 0;

    // Port state, under lock_.
    win::CriticalSection lock_;
    // Reset or overwrite this only after a Shutdown that returned true. The CVcpModem destructor
    // does not wait for a transfer in flight, whose completion would then reach freed memory.
    std::unique_ptr<CVcpModem> modem_;
    // Starts true, so a device whose port was never set up already reads as stopping.
    bool stopping_ = true;
    PortSettings settings_;
    uint32_t pendingEvents_ = 0;
    RxRing ring_;
    IWDFIoRequest* parked_ = nullptr;
    IWDFMemory* parkedMemory_ = nullptr;
    uint8_t* parkedBuffer_ = nullptr;
    uint32_t parkedLength_ = 0;
    uint32_t parkedCount_ = 0;
    uint64_t parkedSeq_ = 0;
    uint64_t timerSeq_ = 0;
    IWDFIoRequest* currentWrite_ = nullptr;
    uint64_t writeSeq_ = 0;
    uint64_t inFlightWriteSeq_ = 0;
    bool writeWaiting_ = false;
    bool awaitingEmpty_ = false;
    ULONG lastWriteCount_ = 0;
    // CVcpModem::Write keeps the pointer it is given until the completion. Bytes passed from here
    // must not be resized, cleared or reassigned while the write is in flight.
    std::vector<uint8_t> writeData_;
    // Polls and writes share one slot because CVcpModem runs a single asynchronous transfer at a
    // time and answers a second with ERROR_BUSY.
    int transfer_ = 0;  // 0 idle, 1 poll, 2 write
    // CVcpModem::Poll asks for exactly kPollAnswerSize bytes, so a smaller buffer would be
    // overrun. It lives in the device because the transfer outlasts the call that starts it.
    uint8_t pollBuffer_[kPollAnswerSize] = {};
};

class CVcpQueue final : public IQueueCallbackCreate,
                        public IQueueCallbackDeviceIoControl,
                        public IQueueCallbackRead,
                        public IQueueCallbackWrite,
                        public IQueueCallbackDefaultIoHandler,
                        public IQueueCallbackIoStop {
public:
    // The device must not be null. The reference taken here keeps it alive as long as the queue
    // callback exists; the destructor gives it back, which may be the device's last one.
    explicit CVcpQueue(CVcpDevice* device) : device_(device) { device_->AddRef(); }

    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    STDMETHODIMP_(ULONG) Release() override;

    void STDMETHODCALLTYPE OnCreateFile(IWDFIoQueue*, IWDFIoRequest* request, IWDFFile* file) override;
    void STDMETHODCALLTYPE OnDeviceIoControl(IWDFIoQueue*, IWDFIoRequest* request, ULONG code, SIZE_T in,
                                             SIZE_T out) override;
    void STDMETHODCALLTYPE OnRead(IWDFIoQueue*, IWDFIoRequest* request, SIZE_T size) override;
    void STDMETHODCALLTYPE OnWrite(IWDFIoQueue*, IWDFIoRequest* request, SIZE_T size) override;
    void STDMETHODCALLTYPE OnDefaultIoHandler(IWDFIoQueue*, IWDFIoRequest* request) override;
    void STDMETHODCALLTYPE OnIoStop(IWDFIoQueue*, IWDFIoRequest*, ULONG) override {}

private:
    ~CVcpQueue() { device_->Release(); }
    volatile LONG refs_ = 1;
    CVcpDevice* device_;
};

class CVcpDriver final : public IDriverEntry {
public:
    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    STDMETHODIMP_(ULONG) Release() override;
    // Nothing is prepared per driver, and success lets loading go on to OnDeviceAdd.
    HRESULT STDMETHODCALLTYPE OnInitialize(IWDFDriver*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDeviceAdd(IWDFDriver* driver, IWDFDeviceInitialize* init) override;
    void STDMETHODCALLTYPE OnDeinitialize(IWDFDriver*) override {}

private:
    volatile LONG refs_ = 1;
};

}  // namespace vcp
