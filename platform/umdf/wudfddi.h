// The user-mode driver framework's COM interfaces (version 1.x) that the
// virtual COM port driver and its test host use, with the framework's
// interface ids and the framework's method order. Every interface lists all of
// its methods up to framework 1.9, the unused ones included, so that each
// method sits in the vtable slot the framework calls; umdf_abi_tests compares
// the ids and slots with the published values.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <propidl.h>

// The version data a driver exports as Microsoft_WDF_UMDF_Version.
struct UMDF_VERSION_DATA {
    // Shared as plain binary data, so the order and width of the three fields are fixed. Framework
    // 1.9 has major number 1 and minor number 9.
    ULONG MajorNumber;
    ULONG MinorNumber;
    ULONG ServiceNumber;
};

// Given to SetLockingConstraint. With the device level the framework serialises the device's queue
// and file callbacks under one lock; with none they may run at the same time and the driver must
// guard its own state.
enum WDF_CALLBACK_CONSTRAINT { WdfConstraintNone = 0, WdfDeviceLevel = 1, WdfLevelReserved = 2 };

// Sequential holds back the next request until the driver has completed or forwarded the current
// one, parallel delivers requests as they come, and manual delivers none, so the driver fetches
// them with RetrieveNextRequest.
enum WDF_IO_QUEUE_DISPATCH_TYPE {
    WdfIoQueueDispatchSequential = 1,
    WdfIoQueueDispatchParallel = 2,
    WdfIoQueueDispatchManual = 3,
};

// These are bits that GetState combines, so test them with & rather than ==. An empty queue that
// accepts and dispatches has at least 0x01 | 0x02 | 0x04 = 0x07 set.
enum WDF_IO_QUEUE_STATE {
    WdfIoQueueAcceptRequests = 0x01,
    WdfIoQueueDispatchRequests = 0x02,
    WdfIoQueueNoRequests = 0x04,
    WdfIoQueueDriverNoRequests = 0x08,
    WdfIoQueuePnpHeld = 0x10,
};

// Returned by GetType and used to route requests in ConfigureRequestDispatching. The numbers cross
// the binary boundary, so entries must keep their values.
enum WDF_REQUEST_TYPE {
    WdfRequestUndefined = 0,
    WdfRequestCreate = 1,
    WdfRequestCleanup = 2,
    WdfRequestRead = 3,
    WdfRequestWrite = 4,
    WdfRequestDeviceIoControl = 5,
    WdfRequestClose = 6,
    WdfRequestUsb = 7,
    WdfRequestOther = 8,
    WdfRequestInternalIoctl = 9,
    WdfRequestTypeNoFormat = 10,
    WdfRequestFlushBuffers = 11,
    WdfRequestQueryInformation = 12,
    WdfRequestSetInformation = 13,
};

// Don't test this as a boolean: WdfFalse is 1 and would pass an if. Zero leaves the choice to the
// framework.
enum WDF_TRI_STATE { WdfUseDefault = 0, WdfFalse = 1, WdfTrue = 2 };
enum WDF_EVENT_TYPE { WdfEventReserved = 0, WdfEventBroadcast = 1 };
// This enum and the four enums after it list just a zero value. That is enough to give the methods
// that take them the right parameter types; a caller needing a real setting must add its value
// first.
enum WDF_PNP_STATE { WdfPnpStateInvalid = 0 };
enum WDF_PNP_CAPABILITY { WdfPnpCapInvalid = 0 };
enum WDF_POWER_POLICY_S0_IDLE_CAPABILITIES { IdleCapsInvalid = 0 };
enum WDF_POWER_POLICY_S0_IDLE_USER_CONTROL { IdleUserControlInvalid = 0 };
enum WDF_POWER_POLICY_SX_WAKE_USER_CONTROL { WakeUserControlInvalid = 0 };
enum WDF_DEVICE_IO_TYPE { WdfDeviceIoUndefined = 0 };

// The nonzero values are separate bits. Combining them with | yields an int in C++, here 1 | 2 =
// 3, which needs a cast back to this type before it can be passed.
enum WDF_PROPERTY_STORE_RETRIEVE_FLAGS {
    WdfPropertyStoreNormal = 0,
    WdfPropertyStoreCreateIfMissing = 1,
    WdfPropertyStoreCreateVolatile = 2,
};

// Tells which member of the Qualifier union in WDF_PROPERTY_STORE_ROOT is meant. The software key
// has no member there.
enum WDF_PROPERTY_STORE_ROOT_CLASS {
    WdfPropertyStoreRootClassHardwareKey = 0,
    WdfPropertyStoreRootClassSoftwareKey = 1,
    WdfPropertyStoreRootClassDeviceInterfaceKey = 2,
    WdfPropertyStoreRootClassLegacyHardwareKey = 3,
};

// Reports whether the call made the store or found it. Both values are nonzero, so a variable set
// to 0 beforehand shows whether it was filled in.
enum WDF_PROPERTY_STORE_DISPOSITION { CreatedNewStore = 1, OpenedExistingStore = 2 };

// Which registry key a property store opens.
struct WDF_PROPERTY_STORE_ROOT {
    // Must be set before the call, since the framework uses it to recognise the structure's
    // layout.
    ULONG LengthCb;  // sizeof the structure
    WDF_PROPERTY_STORE_ROOT_CLASS RootClass;
    // The members share storage, so fill in just the one that RootClass selects. The two pointers
    // of DeviceInterfaceKey set the size: in a 64-bit build the structure takes 4 + 4 + 16 = 24
    // bytes.
    union {
        struct {
            PCWSTR ServiceName;
        } HardwareKey;
        struct {
            const GUID* InterfaceGUID;
            PCWSTR ReferenceString;
        } DeviceInterfaceKey;
        struct {
            PCWSTR LegacyMapName;  // a value under HARDWARE\DEVICEMAP
        } LegacyHardwareKey;
    } Qualifier;
};

// The root of the device's hardware key, opened for reading.
#define WDF_PROPERTY_STORE_HARDWARE_KEY_ROOT L"\\"

// A byte range within a memory object: offset 16 and length 8 mean bytes 16 to 23.
struct WDFMEMORY_OFFSET {
    ULONG_PTR BufferOffset;
    ULONG_PTR BufferLength;
};

// Declared ahead because the interfaces name each other: a device creates queues, and a queue
// hands back its device.
struct IWDFObject;
struct IWDFDriver;
struct IWDFDeviceInitialize;
struct IWDFDevice;
struct IWDFIoQueue;
struct IWDFIoRequest;
struct IWDFMemory;
struct IWDFFile;
struct IWDFNamedPropertyStore;
struct IWDFNamedPropertyStore2;
struct IWDFRemoteInterface;
struct IWDFRemoteInterfaceInitialize;
struct IObjectCleanup;
struct IRequestCallbackCancel;
// Framework interfaces that only appear as parameters of methods the driver
// does not call.
struct IWDFIoTarget;
// Incomplete types can be passed as pointers but not called through. Calling one takes its full
// declaration, with the methods in slot order.
struct IWDFDriverCreatedFile;
struct IWDFRemoteTarget;
struct IWDFRequestCompletionParams;
struct IQueueCallbackStateChange;
struct IRequestCallbackRequestCompletion;
struct IImpersonateCallback;

// ---- framework objects

struct IWDFObject : public IUnknown {
    // IUnknown fills slots 0 to 2, so this is slot 3 and ReleaseLock is slot 7. Interfaces derived
    // from this one start their own methods at slot 8.
    virtual HRESULT STDMETHODCALLTYPE DeleteWdfObject() = 0;
    // The framework treats the context as an opaque pointer and does not free it. The cleanup
    // callback is the place to do that.
    virtual HRESULT STDMETHODCALLTYPE AssignContext(IObjectCleanup* cleanup, void* context) = 0;
    virtual HRESULT STDMETHODCALLTYPE RetrieveContext(void** context) = 0;
    // Must be paired with ReleaseLock on every path. Under the device-level constraint this is the
    // lock that the framework holds around callbacks, so a thread of the driver's own can use it
    // to keep them out.
    virtual void STDMETHODCALLTYPE AcquireLock() = 0;
    virtual void STDMETHODCALLTYPE ReleaseLock() = 0;
};

// The driver object, handed to the IDriverEntry callbacks; it creates the devices and the
// free-standing objects.
struct IWDFDriver : public IWDFObject {
    // The framework queries the callback object for the callback interfaces it supports, so an
    // interface missing from its QueryInterface means those events don't arrive. Settings on init
    // must be made before this call.
    virtual HRESULT STDMETHODCALLTYPE CreateDevice(IWDFDeviceInitialize* init, IUnknown* callback,
                                                   IWDFDevice** device) = 0;
    // The parent bounds the lifetime: deleting it deletes the new object as well.
    virtual HRESULT STDMETHODCALLTYPE CreateWdfObject(IUnknown* callback, IWDFObject* parent, IWDFObject** object) = 0;
    // Wraps the caller's buffer without copying it, so the buffer must outlive the memory object.
    // CreateWdfMemory instead has the framework allocate the storage.
    virtual HRESULT STDMETHODCALLTYPE CreatePreallocatedWdfMemory(BYTE* buffer, SIZE_T size, IUnknown* callback,
                                                                  IWDFObject* parent, IWDFMemory** memory) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateWdfMemory(SIZE_T size, IUnknown* callback, IWDFObject* parent,
                                                      IWDFMemory** memory) = 0;
    // Ask for 1.9 here before relying on the interfaces marked as belonging to that version.
    virtual BOOL STDMETHODCALLTYPE IsVersionAvailable(UMDF_VERSION_DATA* minimum) = 0;
    virtual HRESULT STDMETHODCALLTYPE RetrieveVersionString(PWSTR text, DWORD* length) = 0;
};

// Derives from IUnknown directly, not from IWDFObject, so SetFilter is slot 3. It collects the
// choices that must be settled before the device exists, and CreateDevice consumes them.
struct IWDFDeviceInitialize : public IUnknown {
    // Marks the driver as a filter, whose unhandled requests go on to the next lower driver
    // instead of failing.
    virtual void STDMETHODCALLTYPE SetFilter() = 0;
    virtual void STDMETHODCALLTYPE SetLockingConstraint(WDF_CALLBACK_CONSTRAINT constraint) = 0;
    virtual HRESULT STDMETHODCALLTYPE RetrieveDevicePropertyStore(PCWSTR service,
                                                                  WDF_PROPERTY_STORE_RETRIEVE_FLAGS flags,
                                                                  IWDFNamedPropertyStore** store,
                                                                  WDF_PROPERTY_STORE_DISPOSITION* disposition) = 0;
    virtual void STDMETHODCALLTYPE SetPowerPolicyOwnership(BOOL owner) = 0;
    // Decides whether create, cleanup and close go to the lower driver. WdfUseDefault forwards
    // them for a filter and not for other drivers.
    virtual void STDMETHODCALLTYPE AutoForwardCreateCleanupClose(WDF_TRI_STATE state) = 0;
    // The length goes in as the buffer's capacity in characters and comes out as the length
    // needed, terminator included: an id of 20 characters needs 21.
    virtual HRESULT STDMETHODCALLTYPE RetrieveDeviceInstanceId(PWSTR id, DWORD* length) = 0;
    virtual void STDMETHODCALLTYPE SetPnpCapability(WDF_PNP_CAPABILITY capability, WDF_TRI_STATE value) = 0;
    virtual WDF_TRI_STATE STDMETHODCALLTYPE GetPnpCapability(WDF_PNP_CAPABILITY capability) = 0;
};

// Its own methods fill slots 8 to 24. Adding, dropping or swapping one here would also shift each
// method of IWDFDevice2.
struct IWDFDevice : public IWDFObject {
    virtual HRESULT STDMETHODCALLTYPE RetrieveDevicePropertyStore(PCWSTR service,
                                                                  WDF_PROPERTY_STORE_RETRIEVE_FLAGS flags,
                                                                  IWDFNamedPropertyStore** store,
                                                                  WDF_PROPERTY_STORE_DISPOSITION* disposition) = 0;
    // By the COM rule for returned interfaces, the pointer carries a reference that the caller
    // must release. The same holds for the other getters that hand out an interface.
    virtual void STDMETHODCALLTYPE GetDriver(IWDFDriver** driver) = 0;
    virtual HRESULT STDMETHODCALLTYPE RetrieveDeviceInstanceId(PWSTR id, DWORD* length) = 0;
    virtual void STDMETHODCALLTYPE GetDefaultIoTarget(IWDFIoTarget** target) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateWdfFile(PCWSTR name, IWDFDriverCreatedFile** file) = 0;
    virtual void STDMETHODCALLTYPE GetDefaultIoQueue(IWDFIoQueue** queue) = 0;
    // The callback's interfaces, such as IQueueCallbackRead, determine which requests it is called
    // for. A default queue takes the request types not routed elsewhere, and a power-managed queue
    // holds requests back while the device is not in its working state. Unless zero-length
    // requests are allowed, the framework completes empty reads and writes itself.
    virtual HRESULT STDMETHODCALLTYPE CreateIoQueue(IUnknown* callback, BOOL defaultQueue,
                                                    WDF_IO_QUEUE_DISPATCH_TYPE dispatch, BOOL powerManaged,
                                                    BOOL allowZeroLength, IWDFIoQueue** queue) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateDeviceInterface(const GUID* interfaceGuid, PCWSTR referenceString) = 0;
    // The GUID and reference string must match those given to CreateDeviceInterface, as together
    // they name the interface instance.
    virtual HRESULT STDMETHODCALLTYPE AssignDeviceInterfaceState(const GUID* interfaceGuid, PCWSTR referenceString,
                                                                 BOOL enable) = 0;
    virtual HRESULT STDMETHODCALLTYPE RetrieveDeviceName(PWSTR name, DWORD* length) = 0;
    virtual HRESULT STDMETHODCALLTYPE PostEvent(REFGUID event, WDF_EVENT_TYPE type, BYTE* data, DWORD size) = 0;
    // Sends one type of request to a particular queue, for example reads to a manual queue while
    // the default queue takes the rest. IWDFIoQueue has a method of the same name that takes no
    // queue, because it routes to itself.
    virtual HRESULT STDMETHODCALLTYPE ConfigureRequestDispatching(IWDFIoQueue* queue, WDF_REQUEST_TYPE type,
                                                                  BOOL forward) = 0;
    virtual void STDMETHODCALLTYPE SetPnpState(WDF_PNP_STATE state, WDF_TRI_STATE value) = 0;
    virtual WDF_TRI_STATE STDMETHODCALLTYPE GetPnpState(WDF_PNP_STATE state) = 0;
    // Changes made with SetPnpState are reported to the system by this call, so several can be set
    // first and committed together.
    virtual void STDMETHODCALLTYPE CommitPnpState() = 0;
    // Makes a request of the driver's own, as opposed to one arriving through a queue. The parent
    // bounds its lifetime.
    virtual HRESULT STDMETHODCALLTYPE CreateRequest(IUnknown* callback, IWDFObject* parent,
                                                    IWDFIoRequest** request) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateSymbolicLink(PCWSTR name) = 0;
};

// Of framework 1.9.
struct IWDFDevice2 : public IWDFDevice {
    // Slot 25, right after the 17 methods that IWDFDevice adds at slots 8 to 24.
    virtual HRESULT STDMETHODCALLTYPE AssignS0IdleSettings(WDF_POWER_POLICY_S0_IDLE_CAPABILITIES caps,
                                                           DEVICE_POWER_STATE state, ULONG timeout,
                                                           WDF_POWER_POLICY_S0_IDLE_USER_CONTROL user,
                                                           WDF_TRI_STATE enabled) = 0;
    // Each successful call must be balanced by one ResumeIdle, or the device can no longer idle
    // into low power. With waitForD0 the call returns after the device is back at full power.
    virtual HRESULT STDMETHODCALLTYPE StopIdle(BOOL waitForD0) = 0;
    virtual void STDMETHODCALLTYPE ResumeIdle() = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateSymbolicLinkWithReferenceString(PCWSTR name,
                                                                            PCWSTR referenceString) = 0;
    // Arrivals come to IPnpCallbackRemoteInterfaceNotification. With includeExisting, interfaces
    // already present are reported too; without it, just those that appear later.
    virtual HRESULT STDMETHODCALLTYPE RegisterRemoteInterfaceNotification(const GUID* interfaceGuid,
                                                                          BOOL includeExisting) = 0;
    // Takes the init object from an arrival callback. The callback object is queried for the
    // removal and event interfaces declared near the end.
    virtual HRESULT STDMETHODCALLTYPE CreateRemoteInterface(IWDFRemoteInterfaceInitialize* init, IUnknown* callback,
                                                            IWDFRemoteInterface** remote) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateRemoteTarget(IUnknown* callback, IWDFObject* parent,
                                                         IWDFRemoteTarget** target) = 0;
    virtual void STDMETHODCALLTYPE GetDeviceStackIoTypePreference(WDF_DEVICE_IO_TYPE* readWrite,
                                                                  WDF_DEVICE_IO_TYPE* ioControl) = 0;
    virtual HRESULT STDMETHODCALLTYPE AssignSxWakeSettings(DEVICE_POWER_STATE state,
                                                           WDF_POWER_POLICY_SX_WAKE_USER_CONTROL user,
                                                           WDF_TRI_STATE enabled) = 0;
    virtual POWER_ACTION STDMETHODCALLTYPE GetSystemPowerAction() = 0;
};

struct IWDFNamedPropertyStore : public IUnknown {
    // The caller owns the PROPVARIANT: initialise it before the call and clear it afterwards,
    // since a string value is allocated memory.
    virtual HRESULT STDMETHODCALLTYPE GetNamedValue(PCWSTR name, PROPVARIANT* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetNamedValue(PCWSTR name, const PROPVARIANT* value) = 0;
    // Together with GetNameAt this walks the store: valid indexes run from 0 to count - 1, and an
    // empty store has none.
    virtual HRESULT STDMETHODCALLTYPE GetNameCount(DWORD* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetNameAt(DWORD index, PWSTR* name) = 0;
};

// Of framework 1.9.
struct IWDFNamedPropertyStore2 : public IWDFNamedPropertyStore {
    // Slot 7, after three methods of IUnknown and four of the base interface.
    virtual HRESULT STDMETHODCALLTYPE DeleteNamedValue(PCWSTR name) = 0;
};

// Of framework 1.9; the device object answers it.
struct IWDFPropertyStoreFactory : public IUnknown {
    // Shares its name with a method of IWDFDevice but takes a root structure, access rights and a
    // subkey. Query the device for this interface to reach it, and set LengthCb in the root first.
    virtual HRESULT STDMETHODCALLTYPE RetrieveDevicePropertyStore(WDF_PROPERTY_STORE_ROOT* root,
                                                                  WDF_PROPERTY_STORE_RETRIEVE_FLAGS flags,
                                                                  REGSAM access, PCWSTR subkey,
                                                                  IWDFNamedPropertyStore2** store,
                                                                  WDF_PROPERTY_STORE_DISPOSITION* disposition) = 0;
};

// Holds requests between the framework and the driver. Its state has two sides, accepting new
// requests and dispatching those held, which the stop, drain and purge methods switch differently.
struct IWDFIoQueue : public IWDFObject {
    virtual void STDMETHODCALLTYPE GetDevice(IWDFDevice** device) = 0;
    virtual HRESULT STDMETHODCALLTYPE ConfigureRequestDispatching(WDF_REQUEST_TYPE type, BOOL forward) = 0;
    // The two counts separate requests still waiting in the queue from those already delivered to
    // the driver but not yet completed.
    virtual WDF_IO_QUEUE_STATE STDMETHODCALLTYPE GetState(ULONG* inQueue, ULONG* inDriver) = 0;
    // An empty queue is reported as a failing HRESULT, so a loop that fetches requests ends there
    // and need not treat it as an error.
    virtual HRESULT STDMETHODCALLTYPE RetrieveNextRequest(IWDFIoRequest** request) = 0;
    // Takes requests of one open file and leaves those of other files queued, which suits the
    // cleanup of a single handle.
    virtual HRESULT STDMETHODCALLTYPE RetrieveNextRequestByFileObject(IWDFFile* file, IWDFIoRequest** request) = 0;
    virtual void STDMETHODCALLTYPE Start() = 0;
    // Stopping ends the delivery, yet the queue goes on accepting requests; Start resumes it.
    virtual void STDMETHODCALLTYPE Stop(IQueueCallbackStateChange* done) = 0;
    // Waits for the requests already delivered. Calling this, or the other synchronous variants,
    // from a callback that holds an uncompleted request of the queue can deadlock.
    virtual void STDMETHODCALLTYPE StopSynchronously() = 0;
    // Draining refuses new requests but still delivers those in the queue.
    virtual void STDMETHODCALLTYPE Drain(IQueueCallbackStateChange* done) = 0;
    virtual void STDMETHODCALLTYPE DrainSynchronously() = 0;
    // Purging refuses new requests and cancels the queued ones instead of delivering them.
    virtual void STDMETHODCALLTYPE Purge(IQueueCallbackStateChange* done) = 0;
    virtual void STDMETHODCALLTYPE PurgeSynchronously() = 0;
};

// One I/O operation. The driver owes it exactly one completion unless it passes the request on,
// and must not use it after completing it.
struct IWDFIoRequest : public IWDFObject {
    // Does the work of SetInformation and Complete in one call. For a read, the information is the
    // byte count: 5 makes the caller see 5 bytes read.
    virtual void STDMETHODCALLTYPE CompleteWithInformation(HRESULT status, SIZE_T information) = 0;
    virtual void STDMETHODCALLTYPE SetInformation(ULONG_PTR information) = 0;
    virtual void STDMETHODCALLTYPE Complete(HRESULT status) = 0;
    // Set this before Send, as the request may complete before Send returns.
    virtual void STDMETHODCALLTYPE SetCompletionCallback(IRequestCallbackRequestCompletion* callback,
                                                         void* context) = 0;
    virtual WDF_REQUEST_TYPE STDMETHODCALLTYPE GetType() = 0;
    virtual void STDMETHODCALLTYPE GetCreateParameters(ULONG* options, USHORT* attributes, USHORT* share) = 0;
    // Meaningful for read requests; each of these parameter getters belongs to its own request
    // type, which GetType tells.
    virtual void STDMETHODCALLTYPE GetReadParameters(SIZE_T* size, LONGLONG* offset, ULONG* key) = 0;
    virtual void STDMETHODCALLTYPE GetWriteParameters(SIZE_T* size, LONGLONG* offset, ULONG* key) = 0;
    virtual void STDMETHODCALLTYPE GetDeviceIoControlParameters(ULONG* controlCode, SIZE_T* inputSize,
                                                                 SIZE_T* outputSize) = 0;
    // Output is seen from the requester's side: a read's data is written into this memory, while a
    // write's data comes from GetInputMemory.
    virtual void STDMETHODCALLTYPE GetOutputMemory(IWDFMemory** memory) = 0;
    virtual void STDMETHODCALLTYPE GetInputMemory(IWDFMemory** memory) = 0;
    // From here on OnCancel may run on another thread, even before this call returns, so the
    // driver's record of the request must be in place first.
    virtual void STDMETHODCALLTYPE MarkCancelable(IRequestCallbackCancel* cancel) = 0;
    // Check the result before completing the request. A failure can mean that cancellation has
    // already begun, and then OnCancel completes the request; doing it here too would complete it
    // twice.
    virtual HRESULT STDMETHODCALLTYPE UnmarkCancelable() = 0;
    virtual BOOL STDMETHODCALLTYPE CancelSentRequest() = 0;
    // On success the request belongs to the target queue and must be left alone; on failure the
    // driver still owns it and must complete it.
    virtual HRESULT STDMETHODCALLTYPE ForwardToIoQueue(IWDFIoQueue* queue) = 0;
    // On failure the request was not sent and the driver still has to complete it.
    virtual HRESULT STDMETHODCALLTYPE Send(IWDFIoTarget* target, ULONG flags, LONGLONG timeout) = 0;
    virtual void STDMETHODCALLTYPE GetFileObject(IWDFFile** file) = 0;
    virtual void STDMETHODCALLTYPE FormatUsingCurrentType() = 0;
    virtual ULONG STDMETHODCALLTYPE GetRequestorProcessId() = 0;
    virtual void STDMETHODCALLTYPE GetIoQueue(IWDFIoQueue** queue) = 0;
    // The callback runs while the thread acts as the requesting client, so access checks inside it
    // use the client's rights; the thread's own identity is back when it returns.
    virtual HRESULT STDMETHODCALLTYPE Impersonate(SECURITY_IMPERSONATION_LEVEL level, IImpersonateCallback* callback,
                                                  void* context) = 0;
    // Matters for control codes whose buffers hold pointers or handles: these take 4 bytes in a
    // 32-bit process and 8 in a 64-bit one.
    virtual BOOL STDMETHODCALLTYPE IsFrom32BitProcess() = 0;
    virtual void STDMETHODCALLTYPE GetCompletionParams(IWDFRequestCompletionParams** params) = 0;
};

// Stands for one open of the device, so state kept per handle can hang on it through
// AssignContext.
struct IWDFFile : public IWDFObject {
    virtual HRESULT STDMETHODCALLTYPE RetrieveFileName(PWSTR name, DWORD* length) = 0;
    virtual void STDMETHODCALLTYPE GetDevice(IWDFDevice** device) = 0;
};

struct IWDFMemory : public IWDFObject {
    virtual HRESULT STDMETHODCALLTYPE CopyFromMemory(IWDFMemory* source, WDFMEMORY_OFFSET* sourceOffset) = 0;
    // The offset applies to the memory object, not to the caller's buffer. The same goes for
    // CopyFromBuffer, where offset 4 and length 8 overwrite bytes 4 to 11 of the object.
    virtual HRESULT STDMETHODCALLTYPE CopyToBuffer(ULONG_PTR sourceOffset, void* dest, SIZE_T length) = 0;
    virtual HRESULT STDMETHODCALLTYPE CopyFromBuffer(ULONG_PTR destOffset, void* source, SIZE_T length) = 0;
    virtual SIZE_T STDMETHODCALLTYPE GetSize() = 0;
    // Gives direct access without a copy. For a request's memory the pointer must not be used once
    // the request is completed.
    virtual void* STDMETHODCALLTYPE GetDataBuffer(SIZE_T* size) = 0;
    // Meant for objects made by CreatePreallocatedWdfMemory; it points the object at another
    // buffer, which the caller still owns.
    virtual void STDMETHODCALLTYPE SetBuffer(void* buffer, SIZE_T size) = 0;
};

// Of framework 1.9: a device interface of another stack.
struct IWDFRemoteInterfaceInitialize : public IUnknown {
    // Lets an arrival callback registered for several GUIDs tell which interface has appeared.
    virtual void STDMETHODCALLTYPE GetInterfaceGuid(GUID* interfaceGuid) = 0;
    virtual HRESULT STDMETHODCALLTYPE RetrieveSymbolicLink(PWSTR link, DWORD* length) = 0;
};

// Of framework 1.9; nothing beyond the object methods.
struct IWDFRemoteInterface : public IWDFObject {};

// ---- driver callbacks

struct IDriverEntry : public IUnknown {
    // Comes before the first OnDeviceAdd, so driver-wide setup belongs here and its undoing in
    // OnDeinitialize.
    virtual HRESULT STDMETHODCALLTYPE OnInitialize(IWDFDriver* driver) = 0;
    // Runs once for each device. A driver configures init, calls CreateDevice, then creates its
    // queues and interfaces on the new device.
    virtual HRESULT STDMETHODCALLTYPE OnDeviceAdd(IWDFDriver* driver, IWDFDeviceInitialize* init) = 0;
    virtual void STDMETHODCALLTYPE OnDeinitialize(IWDFDriver* driver) = 0;
};
struct IObjectCleanup : public IUnknown {
    // The object is on its way out: free the context assigned to it and drop references that would
    // form a cycle.
    virtual void STDMETHODCALLTYPE OnCleanup(IWDFObject* object) = 0;
};
struct IFileCallbackCleanup : public IUnknown {
    // Runs when the last handle to the file is closed, while its requests may still be pending.
    // Those held by the driver should be completed here, or the close cannot finish.
    virtual void STDMETHODCALLTYPE OnCleanupFile(IWDFFile* file) = 0;
};
struct IFileCallbackClose : public IUnknown {
    // Follows the cleanup once the file's outstanding I/O is done, so state kept for the file can
    // be freed.
    virtual void STDMETHODCALLTYPE OnCloseFile(IWDFFile* file) = 0;
};
struct IRequestCallbackCancel : public IUnknown {
    // Must lead to the completion of the request, normally with an aborted status. It can race
    // with the normal path, which UnmarkCancelable settles.
    virtual void STDMETHODCALLTYPE OnCancel(IWDFIoRequest* request) = 0;
};
struct IQueueCallbackCreate : public IUnknown {
    // The application's open call waits until this request is completed, and a failing status
    // makes the open fail.
    virtual void STDMETHODCALLTYPE OnCreateFile(IWDFIoQueue* queue, IWDFIoRequest* request, IWDFFile* file) = 0;
};
struct IQueueCallbackRead : public IUnknown {
    // The size is the number of bytes asked for; the driver may complete the request with fewer.
    virtual void STDMETHODCALLTYPE OnRead(IWDFIoQueue* queue, IWDFIoRequest* request, SIZE_T size) = 0;
};
struct IQueueCallbackWrite : public IUnknown {
    virtual void STDMETHODCALLTYPE OnWrite(IWDFIoQueue* queue, IWDFIoRequest* request, SIZE_T size) = 0;
};
struct IQueueCallbackDeviceIoControl : public IUnknown {
    // The two sizes bound the input and output buffers. Compare them with what the control code
    // needs before touching the memory.
    virtual void STDMETHODCALLTYPE OnDeviceIoControl(IWDFIoQueue* queue, IWDFIoRequest* request, ULONG controlCode,
                                                     SIZE_T inputSize, SIZE_T outputSize) = 0;
};
struct IQueueCallbackDefaultIoHandler : public IUnknown {
    // Receives the requests for which the queue's callback object has no more specific interface.
    virtual void STDMETHODCALLTYPE OnDefaultIoHandler(IWDFIoQueue* queue, IWDFIoRequest* request) = 0;
};
struct IQueueCallbackIoStop : public IUnknown {
    // Called for requests the driver still holds when a power-managed queue stops. Completing or
    // forwarding them promptly matters, since the power change may wait for them.
    virtual void STDMETHODCALLTYPE OnIoStop(IWDFIoQueue* queue, IWDFIoRequest* request, ULONG actionFlags) = 0;
};
// Of framework 1.9.
struct IPnpCallbackRemoteInterfaceNotification : public IUnknown {
    // A driver that wants the interface passes init on to CreateRemoteInterface; one that does
    // nothing here simply ignores the arrival.
    virtual void STDMETHODCALLTYPE OnRemoteInterfaceArrival(IWDFRemoteInterfaceInitialize* init) = 0;
};
struct IRemoteInterfaceCallbackRemoval : public IUnknown {
    // The other device is going away, so anything kept for this remote interface should be
    // released here.
    virtual void STDMETHODCALLTYPE OnRemoteInterfaceRemoval(IWDFRemoteInterface* remote) = 0;
};
struct IRemoteInterfaceCallbackEvent : public IUnknown {
    // The size describes the data block, whose layout depends on the event GUID, so check both
    // before reading it.
    virtual void STDMETHODCALLTYPE OnRemoteInterfaceEvent(IWDFRemoteInterface* remote, REFGUID event, BYTE* data,
                                                          DWORD size, DWORD nameOffset) = 0;
};

// clang-format off
__CRT_UUID_DECL(IWDFObject,                    0x64275C66, 0x2E71, 0x4060, 0xB5,0xF4,0x3A,0x76,0xDF,0x96,0xED,0x3C)
__CRT_UUID_DECL(IWDFDriver,                    0xAD368EBE, 0x4139, 0x43E3, 0xA8,0x75,0x69,0xB2,0x66,0xA9,0x13,0x9C)
__CRT_UUID_DECL(IWDFDeviceInitialize,          0x74CC381C, 0x0871, 0x43C1, 0x87,0x8B,0x3F,0x7C,0x9D,0x16,0x93,0x3D)
__CRT_UUID_DECL(IWDFDevice,                    0xD657FE45, 0x460A, 0x49C3, 0x82,0x19,0x76,0x6A,0xE8,0x03,0x2A,0x80)
__CRT_UUID_DECL(IWDFDevice2,                   0x1B0D07B1, 0xF596, 0x4A76, 0x99,0xB3,0xB9,0x49,0x2A,0xD8,0xDF,0x9F)
__CRT_UUID_DECL(IWDFNamedPropertyStore,        0x394B48C9, 0xBCA0, 0x498F, 0x8E,0x2C,0x01,0x22,0x54,0x64,0xA9,0x32)
__CRT_UUID_DECL(IWDFNamedPropertyStore2,       0x1464EE0E, 0x8E0F, 0x4FDA, 0xB1,0xA0,0xB3,0x61,0x4C,0x40,0x5D,0x56)
__CRT_UUID_DECL(IWDFPropertyStoreFactory,      0x45BE7E06, 0x9B65, 0x434D, 0xA7,0xD6,0x95,0x72,0xD7,0xF7,0x3D,0x53)
__CRT_UUID_DECL(IWDFIoQueue,                   0xAE1162B9, 0x8B11, 0x4714, 0x99,0x3D,0x93,0xDC,0x48,0xCC,0x9E,0x8A)
__CRT_UUID_DECL(IWDFIoRequest,                 0x896DF312, 0x22B4, 0x4A9D, 0x95,0xDD,0xA3,0x64,0xAA,0xF5,0x97,0x69)
__CRT_UUID_DECL(IWDFFile,                      0xCC8FE04B, 0xFE8B, 0x4245, 0xAF,0xD6,0xC3,0x1B,0xC8,0x30,0xC7,0x91)
__CRT_UUID_DECL(IWDFMemory,                    0xAB098F88, 0x8F16, 0x472A, 0xB0,0xBC,0xEC,0xA4,0x64,0x86,0xC1,0x02)
__CRT_UUID_DECL(IWDFRemoteInterfaceInitialize, 0x8073D34C, 0x4A21, 0x4321, 0xB6,0xC7,0xA9,0x63,0xFB,0xEC,0xB6,0xAD)
__CRT_UUID_DECL(IWDFRemoteInterface,           0x49CBAB14, 0xE7CF, 0x490B, 0x8C,0xDD,0xE0,0xE6,0xB2,0xAC,0x02,0x47)
__CRT_UUID_DECL(IDriverEntry,                  0x1BEC7499, 0x8881, 0x4F2B, 0xB0,0x1C,0xA1,0xA9,0x07,0x30,0x4A,0xFC)
__CRT_UUID_DECL(IObjectCleanup,                0x244ABE3A, 0xABBC, 0x43B1, 0xA8,0x77,0xF0,0x00,0x77,0x55,0x0E,0x6A)
__CRT_UUID_DECL(IFileCallbackCleanup,          0x35C5F79C, 0x6D81, 0x4819, 0xAA,0x64,0xD6,0xA8,0x93,0x9D,0x94,0xD6)
__CRT_UUID_DECL(IFileCallbackClose,            0xC28FD731, 0xF3F1, 0x4573, 0x97,0xDC,0x62,0x0F,0x72,0xD0,0x13,0xA6)
__CRT_UUID_DECL(IRequestCallbackCancel,        0x4E9F1A77, 0x4587, 0x4235, 0x81,0xC4,0xE6,0xD2,0x45,0x45,0xA6,0x56)
__CRT_UUID_DECL(IQueueCallbackCreate,          0x7D8899F0, 0x8DA9, 0x435F, 0x98,0x3C,0x7E,0x17,0xD4,0x35,0x69,0x97)
__CRT_UUID_DECL(IQueueCallbackRead,            0xC3072620, 0x1DA6, 0x48FB, 0xB4,0xFE,0xED,0x65,0x2B,0x16,0xAE,0xB2)
__CRT_UUID_DECL(IQueueCallbackWrite,           0x4888CBC5, 0x3FA2, 0x4EA3, 0x89,0xA3,0xC2,0x0E,0xD6,0xE0,0x47,0x78)
__CRT_UUID_DECL(IQueueCallbackDeviceIoControl, 0xC5411408, 0x0F1E, 0x4ED6, 0xA4,0x12,0x36,0xDD,0x15,0xEE,0xE7,0x07)
__CRT_UUID_DECL(IQueueCallbackDefaultIoHandler,0x15FB6D38, 0xFDD8, 0x4005, 0x8E,0x55,0xEB,0x0B,0x98,0x31,0x34,0x99)
__CRT_UUID_DECL(IQueueCallbackIoStop,          0x3DE3B961, 0x88FB, 0x435A, 0x9C,0x14,0x08,0x68,0xFB,0x4F,0xC6,0x23)
__CRT_UUID_DECL(IPnpCallbackRemoteInterfaceNotification,
                                               0xF9D48F27, 0xBDBE, 0x4A96, 0xAF,0x96,0x0E,0x53,0xE2,0xA4,0x36,0xEC)
__CRT_UUID_DECL(IRemoteInterfaceCallbackRemoval, 0xEE9BAEED, 0xB8D7, 0x4097, 0xBE,0x80,0x04,0x2D,0xF7,0x8F,0xFB,0xFD)
__CRT_UUID_DECL(IRemoteInterfaceCallbackEvent, 0xC50A4804, 0x7A31, 0x4C81, 0x9A,0xB7,0xE6,0x60,0x82,0xF7,0x99,0x56)
// clang-format on
