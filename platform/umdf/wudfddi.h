// The driver framework's COM interfaces (user-mode driver framework 1.x) as
// far as the virtual COM port driver and its test host use them. Method
// signatures follow the framework's published reference; each interface
// declares only the methods this project calls or implements, in the order of
// that reference, and the interface ids below are this project's own. Neither
// the framework's slot order nor its interface ids are published in its
// reference pages: replace both from the framework's own header before the
// driver is loaded by a real framework.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <propidl.h>

// Request types in the framework's numbering; 11 is what the driver treats
// as a flush.
enum WDF_REQUEST_TYPE {
    WdfRequestUndefined = 0,
    WdfRequestCreate = 1,
    WdfRequestCleanup = 2,
    WdfRequestRead = 3,
    WdfRequestWrite = 4,
    WdfRequestDeviceIoControl = 5,
    WdfRequestClose = 6,
    WdfRequestFlushBuffers = 11,
};

enum WDF_IO_QUEUE_DISPATCH_TYPE {
    WdfIoQueueDispatchInvalid = 0,
    WdfIoQueueDispatchSequential = 1,
    WdfIoQueueDispatchParallel = 2,
    WdfIoQueueDispatchManual = 3,
};

enum WDF_IO_QUEUE_STATE { WdfIoQueueAcceptRequests = 1, WdfIoQueueDispatchRequests = 2 };

enum WDF_PROPERTY_STORE_ROOT_CLASS {
    WdfPropertyStoreRootClassHardwareKey = 1,
    WdfPropertyStoreRootClassSoftwareKey = 2,
    WdfPropertyStoreRootClassDeviceInterfaceKey = 3,
    WdfPropertyStoreRootClassLegacyHardwareKey = 4,
};

enum WDF_PROPERTY_STORE_RETRIEVE_FLAGS {
    WdfPropertyStoreNormal = 0,
    WdfPropertyStoreCreateIfMissing = 1,
    WdfPropertyStoreCreateVolatile = 2,
};

enum WDF_PROPERTY_STORE_DISPOSITION { CreatedNewStore = 0, OpenedExistingStore = 1 };

struct WDF_PROPERTY_STORE_ROOT {
    ULONG LengthCb;
    WDF_PROPERTY_STORE_ROOT_CLASS RootClass;
    union {
        struct {
            PCWSTR ServiceName;
        } HardwareKey;
        struct {
            PCWSTR ServiceName;
        } SoftwareKey;
        struct {
            PCWSTR InterfaceGUID;
            PCWSTR ReferenceString;
        } DeviceInterfaceKey;
        struct {
            PCWSTR LegacyMapName;
        } LegacyHardwareKey;
    } Qualifier;
};

#define WDF_PROPERTY_STORE_HARDWARE_KEY_ROOT L"\\"

struct IWDFObject;
struct IWDFDriver;
struct IWDFDevice;
struct IWDFIoQueue;
struct IWDFIoRequest;
struct IWDFMemory;
struct IWDFFile;
struct IWDFRemoteInterface;
struct IWDFRemoteInterfaceInitialize;
struct IWDFNamedPropertyStore;
struct IObjectCleanup;
struct IRequestCallbackCancel;

struct IWDFObject : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE DeleteWdfObject() = 0;
    virtual HRESULT STDMETHODCALLTYPE AssignContext(IObjectCleanup* cleanup, void* context) = 0;
    virtual HRESULT STDMETHODCALLTYPE RetrieveContext(void** context) = 0;
    virtual void STDMETHODCALLTYPE AcquireLock() = 0;
    virtual void STDMETHODCALLTYPE ReleaseLock() = 0;
};

struct IWDFDeviceInitialize : public IUnknown {};

struct IWDFDriver : public IWDFObject {
    virtual HRESULT STDMETHODCALLTYPE CreateDevice(IWDFDeviceInitialize* init, IUnknown* callback,
                                                   IWDFDevice** device) = 0;
};

struct IWDFMemory : public IWDFObject {
    virtual SIZE_T STDMETHODCALLTYPE GetSize() = 0;
    virtual void* STDMETHODCALLTYPE GetDataBuffer(SIZE_T* size) = 0;
    virtual HRESULT STDMETHODCALLTYPE CopyFromBuffer(SIZE_T destOffset, void* source, SIZE_T length) = 0;
    virtual HRESULT STDMETHODCALLTYPE CopyToBuffer(SIZE_T sourceOffset, void* dest, SIZE_T length) = 0;
};

struct IWDFFile : public IWDFObject {
    virtual HRESULT STDMETHODCALLTYPE RetrieveFileName(PWSTR name, DWORD* length) = 0;
    virtual void STDMETHODCALLTYPE GetDevice(IWDFDevice** device) = 0;
};

struct IWDFIoRequest : public IWDFObject {
    virtual void STDMETHODCALLTYPE CompleteWithInformation(HRESULT status, SIZE_T information) = 0;
    virtual void STDMETHODCALLTYPE Complete(HRESULT status) = 0;
    virtual HRESULT STDMETHODCALLTYPE ForwardToIoQueue(IWDFIoQueue* queue) = 0;
    virtual void STDMETHODCALLTYPE GetDeviceIoControlParameters(ULONG* controlCode, SIZE_T* inputSize,
                                                                 SIZE_T* outputSize) = 0;
    virtual void STDMETHODCALLTYPE GetFileObject(IWDFFile** file) = 0;
    virtual void STDMETHODCALLTYPE GetInputMemory(IWDFMemory** memory) = 0;
    virtual void STDMETHODCALLTYPE GetOutputMemory(IWDFMemory** memory) = 0;
    virtual void STDMETHODCALLTYPE GetReadParameters(SIZE_T* size, LONGLONG* offset, ULONG* key) = 0;
    virtual WDF_REQUEST_TYPE STDMETHODCALLTYPE GetType() = 0;
    virtual void STDMETHODCALLTYPE GetWriteParameters(SIZE_T* size, LONGLONG* offset, ULONG* key) = 0;
    virtual void STDMETHODCALLTYPE MarkCancelable(IRequestCallbackCancel* cancel) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnmarkCancelable() = 0;
};

struct IWDFIoQueue : public IWDFObject {
    virtual WDF_IO_QUEUE_STATE STDMETHODCALLTYPE GetState(ULONG* inQueue, ULONG* inDriver) = 0;
    virtual HRESULT STDMETHODCALLTYPE RetrieveNextRequest(IWDFIoRequest** request) = 0;
};

struct IWDFNamedPropertyStore : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetNamedValue(PCWSTR name, PROPVARIANT* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetNamedValue(PCWSTR name, const PROPVARIANT* value) = 0;
    // Of the store's second version.
    virtual HRESULT STDMETHODCALLTYPE DeleteNamedValue(PCWSTR name) = 0;
};

struct IWDFPropertyStoreFactory : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE RetrieveDevicePropertyStore(WDF_PROPERTY_STORE_ROOT* root, ULONG flags,
                                                                  REGSAM access, PCWSTR subkey,
                                                                  IWDFNamedPropertyStore** store,
                                                                  WDF_PROPERTY_STORE_DISPOSITION* disposition) = 0;
};

struct IWDFDevice : public IWDFObject {
    virtual HRESULT STDMETHODCALLTYPE AssignDeviceInterfaceState(const GUID* interfaceGuid, PCWSTR referenceString,
                                                                 BOOL enable) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateDeviceInterface(const GUID* interfaceGuid, PCWSTR referenceString) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateIoQueue(IUnknown* callback, BOOL defaultQueue,
                                                    WDF_IO_QUEUE_DISPATCH_TYPE dispatch, BOOL powerManaged,
                                                    BOOL allowZeroLength, IWDFIoQueue** queue) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateSymbolicLink(PCWSTR name) = 0;
    virtual HRESULT STDMETHODCALLTYPE RetrieveDeviceInstanceId(PWSTR id, DWORD* length) = 0;
};

struct IWDFDevice2 : public IWDFDevice {
    virtual HRESULT STDMETHODCALLTYPE CreateRemoteInterface(IWDFRemoteInterfaceInitialize* init, IUnknown* callback,
                                                            IWDFRemoteInterface** remote) = 0;
    virtual HRESULT STDMETHODCALLTYPE RegisterRemoteInterfaceNotification(const GUID* interfaceGuid,
                                                                          BOOL includeExisting) = 0;
};

struct IWDFRemoteInterfaceInitialize : public IUnknown {
    virtual void STDMETHODCALLTYPE GetInterfaceGuid(GUID* interfaceGuid) = 0;
    virtual HRESULT STDMETHODCALLTYPE RetrieveSymbolicLink(PWSTR link, DWORD* length) = 0;
};

struct IWDFRemoteInterface : public IWDFObject {
    virtual void STDMETHODCALLTYPE GetInterfaceGuid(GUID* interfaceGuid) = 0;
    virtual HRESULT STDMETHODCALLTYPE RetrieveSymbolicLink(PWSTR link, DWORD* length) = 0;
};

// Driver callbacks.
struct IDriverEntry : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE OnInitialize(IWDFDriver* driver) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnDeviceAdd(IWDFDriver* driver, IWDFDeviceInitialize* init) = 0;
    virtual void STDMETHODCALLTYPE OnDeinitialize(IWDFDriver* driver) = 0;
};
struct IObjectCleanup : public IUnknown {
    virtual void STDMETHODCALLTYPE OnCleanup(IWDFObject* object) = 0;
};
struct IFileCallbackCleanup : public IUnknown {
    virtual void STDMETHODCALLTYPE OnCleanupFile(IWDFFile* file) = 0;
};
struct IFileCallbackClose : public IUnknown {
    virtual void STDMETHODCALLTYPE OnCloseFile(IWDFFile* file) = 0;
};
struct IPnpCallbackRemoteInterfaceNotification : public IUnknown {
    virtual void STDMETHODCALLTYPE OnRemoteInterfaceArrival(IWDFRemoteInterfaceInitialize* init) = 0;
};
struct IRemoteInterfaceCallbackRemoval : public IUnknown {
    virtual void STDMETHODCALLTYPE OnRemoteInterfaceRemoval(IWDFRemoteInterface* remote) = 0;
};
struct IRemoteInterfaceCallbackEvent : public IUnknown {
    virtual void STDMETHODCALLTYPE OnRemoteInterfaceEvent(IWDFRemoteInterface* remote, REFGUID event, BYTE* data,
                                                          DWORD size) = 0;
};
struct IRequestCallbackCancel : public IUnknown {
    virtual void STDMETHODCALLTYPE OnCancel(IWDFIoRequest* request) = 0;
};
struct IQueueCallbackDefaultIoHandler : public IUnknown {
    virtual void STDMETHODCALLTYPE OnDefaultIoHandler(IWDFIoQueue* queue, IWDFIoRequest* request) = 0;
};
struct IQueueCallbackCreate : public IUnknown {
    virtual void STDMETHODCALLTYPE OnCreateFile(IWDFIoQueue* queue, IWDFIoRequest* request, IWDFFile* file) = 0;
};
struct IQueueCallbackDeviceIoControl : public IUnknown {
    virtual void STDMETHODCALLTYPE OnDeviceIoControl(IWDFIoQueue* queue, IWDFIoRequest* request, ULONG controlCode,
                                                     SIZE_T inputSize, SIZE_T outputSize) = 0;
};
struct IQueueCallbackRead : public IUnknown {
    virtual void STDMETHODCALLTYPE OnRead(IWDFIoQueue* queue, IWDFIoRequest* request, SIZE_T size) = 0;
};
struct IQueueCallbackWrite : public IUnknown {
    virtual void STDMETHODCALLTYPE OnWrite(IWDFIoQueue* queue, IWDFIoRequest* request, SIZE_T size) = 0;
};
struct IQueueCallbackIoStop : public IUnknown {
    virtual void STDMETHODCALLTYPE OnIoStop(IWDFIoQueue* queue, IWDFIoRequest* request, ULONG actionFlags) = 0;
};

__CRT_UUID_DECL(IWDFObject, 0x6102C7F1, 0xE2DF, 0x4D62, 0xA9,0x63,0x4D,0x60,0x96,0x83,0x83,0x40)
__CRT_UUID_DECL(IWDFDriver, 0x48FBB175, 0x291A, 0x4903, 0x8D,0x91,0x2B,0xAF,0x32,0x4D,0x6A,0x06)
__CRT_UUID_DECL(IWDFDeviceInitialize, 0xC9893E2B, 0xB47C, 0x4D71, 0xB0,0xE5,0x13,0x21,0xBF,0x20,0x82,0xDF)
__CRT_UUID_DECL(IWDFDevice, 0x89F974D6, 0x36CC, 0x4C4C, 0xB2,0x79,0x77,0x54,0x35,0x45,0x32,0xC2)
__CRT_UUID_DECL(IWDFDevice2, 0x77FF3190, 0x2C6A, 0x4CA4, 0x93,0xB6,0x37,0x36,0xDC,0xD5,0xD9,0x3A)
__CRT_UUID_DECL(IWDFIoQueue, 0x4EA2A048, 0xAC90, 0x48A6, 0x8E,0xD0,0x83,0x91,0x6C,0x61,0xEC,0xDE)
__CRT_UUID_DECL(IWDFIoRequest, 0x046CE8AF, 0x1E9D, 0x4408, 0xB8,0x53,0x2C,0xD4,0x4D,0xE5,0x4A,0x1D)
__CRT_UUID_DECL(IWDFMemory, 0xC0C3BE46, 0x7AC9, 0x4B59, 0x80,0x7E,0x19,0x89,0xC7,0xFE,0xDF,0xF8)
__CRT_UUID_DECL(IWDFFile, 0xB3E44686, 0x929D, 0x420C, 0x88,0x1E,0x42,0xE8,0xBD,0x65,0xD1,0x2A)
__CRT_UUID_DECL(IWDFRemoteInterfaceInitialize, 0xDBD04A58, 0x04E1, 0x4694, 0x80,0x27,0xB9,0x8C,0xFF,0xBE,0xE3,0x2E)
__CRT_UUID_DECL(IWDFRemoteInterface, 0xFBAC2D7E, 0xB0C0, 0x4CF0, 0xA3,0x76,0x02,0x89,0x9C,0xE5,0xA2,0x41)
__CRT_UUID_DECL(IWDFNamedPropertyStore, 0x84558CBD, 0x41F9, 0x4A48, 0xA1,0x4E,0x19,0x59,0xB8,0xB3,0x2D,0xBD)
__CRT_UUID_DECL(IWDFPropertyStoreFactory, 0x2A5E5056, 0xEA01, 0x4191, 0xB2,0xE0,0x46,0xE4,0x3F,0x23,0x26,0x91)
__CRT_UUID_DECL(IDriverEntry, 0x6FE84ABF, 0x631F, 0x4370, 0x8A,0x77,0x37,0xE3,0x06,0xDE,0xB5,0x3B)
__CRT_UUID_DECL(IObjectCleanup, 0x8546082B, 0x78D5, 0x42D1, 0x90,0xD1,0x02,0x61,0x64,0x6D,0x5F,0xB5)
__CRT_UUID_DECL(IFileCallbackCleanup, 0xC5CAC275, 0x860A, 0x4F55, 0x88,0x24,0x78,0x06,0x7C,0xA6,0x1D,0xAB)
__CRT_UUID_DECL(IFileCallbackClose, 0xA1EAABB4, 0x859F, 0x49AE, 0x99,0x2B,0x71,0x6B,0xA5,0xD1,0x51,0xE2)
__CRT_UUID_DECL(IPnpCallbackRemoteInterfaceNotification, 0x69A42C55, 0xF738, 0x45FB, 0x96,0x24,0x18,0xC2,0x5E,0x27,0x32,0x3B)
__CRT_UUID_DECL(IRemoteInterfaceCallbackRemoval, 0x40636842, 0x6EE3, 0x4A96, 0xB0,0x39,0xE9,0x00,0x22,0x50,0x55,0x8B)
__CRT_UUID_DECL(IRemoteInterfaceCallbackEvent, 0xD2C898D0, 0xE154, 0x465B, 0x9C,0xAA,0xDF,0x91,0xCD,0xC4,0x10,0x20)
__CRT_UUID_DECL(IRequestCallbackCancel, 0x557746F6, 0x5B87, 0x4459, 0xAD,0x55,0xE8,0x8A,0x3D,0x96,0xCC,0xE4)
__CRT_UUID_DECL(IQueueCallbackDefaultIoHandler, 0xC320E4DF, 0x1D64, 0x472A, 0x92,0x3D,0xF8,0xCF,0x58,0x6A,0xB1,0x30)
__CRT_UUID_DECL(IQueueCallbackCreate, 0x54414A5F, 0xF98B, 0x402F, 0x9B,0x8C,0x33,0x37,0xF7,0x1B,0x05,0xD8)
__CRT_UUID_DECL(IQueueCallbackDeviceIoControl, 0x62FA5055, 0xFF75, 0x4EDC, 0x90,0x9E,0x40,0xE2,0x27,0xAE,0x72,0x1D)
__CRT_UUID_DECL(IQueueCallbackRead, 0x2E064CC4, 0xF773, 0x4983, 0x8A,0x5C,0x1F,0xDE,0x50,0xC5,0x59,0xD7)
__CRT_UUID_DECL(IQueueCallbackWrite, 0xDB71ACEF, 0xEBDC, 0x4B65, 0xA5,0x4F,0xCE,0x0A,0xD9,0x44,0x5E,0xED)
__CRT_UUID_DECL(IQueueCallbackIoStop, 0xE8057E3A, 0xF7B4, 0x48E5, 0x95,0x5F,0x5D,0x3E,0xE0,0x2F,0xFE,0xD4)
