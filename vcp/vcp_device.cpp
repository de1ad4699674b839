/*
 * Presents a modem interface found on the system as a Windows serial port from a user-mode (UMDF)
 * driver. The default queue hands requests to the device object, which answers control codes at
 * once, keeps reads, writes and event waits in manual queues, and binds a modem while a file is
 * open. A timer polls the modem about every 10 ms; received bytes go to a waiting read or into a
 * ring, and writes share the same single transfer slot, transfer_ (0 idle, 1 poll, 2 write).
 * listLock_ guards the modem list and port ownership, lock_ guards port state, and where both are
 * held listLock_ is taken first.
 */
#include "vcp_device.h"

#include <setupapi.h>

#include <algorithm>
#include <new>
#include <vector>

#include "../platform/com/ComGuard.h"
#include "../platform/com/Module.h"

namespace vcp {

// CreateVcpDevice registers for arrivals of this interface class, so a device exposing it reaches
// OnRemoteInterfaceArrival.
const GUID GUID_DEVINTERFACE_VKT_USB_MODEM = {
    0x2EDD43E1, 0xD9A1, 0x4462, {0x9E, 0x4D, 0xEC, 0x3A, 0x63, 0x10, 0x3B, 0xC9}};
const GUID GUID_DEVINTERFACE_VKT_VCP = {0x8217B63C, 0x4BEF, 0x45B9, {0xA0, 0x2A, 0x5C, 0x1E, 0xCD, 0x4A, 0xC3, 0x53}};
const GUID GUID_DEVINTERFACE_COMPORT_ = {
    0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
const GUID GUID_PORTS_CLASS = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
const CLSID CLSID_VcpDriver = {0x4EAE7813, 0xC0DC, 0x4C06, {0xB2, 0xFB, 0x1B, 0x67, 0x0F, 0x37, 0x6C, 0x43}};

namespace {

constexpr LONGLONG kPollPeriod100ns = 10 * 10000;

// Runs a callback body under ComGuard and drops the result, because the framework and timer
// callbacks that use it return void. Being noexcept, it ends the process if an exception still
// gets past ComGuard.
template <class F>
void Guarded(F&& body) noexcept {
    com::ComGuard([&] {
        body();
        return S_OK;
    });
}

// Arms a one-shot timer (period 0); a caller that wants repeated ticks has to arm it again. A null
// timer is ignored.
void ArmTimer(PTP_TIMER timer, uint64_t ms) {
    if (timer == nullptr) return;
    ULARGE_INTEGER due;
    // A negative due time means relative to now, in 100 ns units. For ms = 10 the value is -(10 *
    // 10000) = -100000, which is 10 ms from now; a positive value would be read as an absolute
    // date.
    due.QuadPart = static_cast<ULONGLONG>(-static_cast<LONGLONG>(ms * 10000));
    FILETIME ft{due.LowPart, due.HighPart};
    SetThreadpoolTimer(timer, &ft, 0, 0);
}

// Nulls the pointer after releasing it, so a second call on the same member does nothing.
// OnCleanup and the destructor both rely on this.
template <class T>
void SafeRelease(T*& p) {
    if (p != nullptr) {
        p->Release();
        p = nullptr;
    }
}

// Takes the next request from a manual queue and turns "queue is empty" into a failure code, so
// callers can loop on SUCCEEDED alone. On success the pointer is non-null and the caller owns one
// reference to it.
HRESULT RetrieveNext(IWDFIoQueue* queue, IWDFIoRequest** request) {
    *request = nullptr;
    // OnCleanup sets the queue members to null; treating a missing queue as an empty one keeps the
    // cancel and complete helpers callable after that.
    if (queue == nullptr) return HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS);
    const HRESULT hr = queue->RetrieveNextRequest(request);
    if (FAILED(hr) || *request == nullptr) {
        *request = nullptr;
        return FAILED(hr) ? hr : HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS);
    }
    return S_OK;
}

void Complete(IWDFIoRequest* r, HRESULT status, SIZE_T information) { r->CompleteWithInformation(status, information); }

// COM identity of two interface pointers.
bool SameObject(IUnknown* a, IUnknown* b) {
    // Two nulls count as the same object, one null does not.
    if (a == nullptr || b == nullptr) return a == b;
    IUnknown* ua = nullptr;
    IUnknown* ub = nullptr;
    // Pointers to different interfaces of one object may differ, but COM requires a query for
    // IUnknown to give the same pointer each time, so those are what is compared.
    a->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ua));
    b->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ub));
    const bool same = ua != nullptr && ua == ub;
    if (ua) ua->Release();
    if (ub) ub->Release();
    return same;
}

}  // namespace

// ---- driver object

STDMETHODIMP CVcpDriver::QueryInterface(REFIID iid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, __uuidof(IDriverEntry))) {
        *ppv = static_cast<IDriverEntry*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CVcpDriver::Release() {
    // The count is kept in a local because refs_ no longer exists once the object is deleted.
    const LONG n = InterlockedDecrement(&refs_);
    if (n == 0) {
        delete this;
        // Unlock follows the delete, so this object's hold on the module lasts until its
        // destructor has finished.
        com::Module::Get().Unlock();
    }
    return static_cast<ULONG>(n);
}

// Creates the device and then configures it. CreateVcpDevice can fail and still hand back an
// object, so the local reference is released on both outcomes; after success the framework keeps
// the device object alive through its callback reference.
HRESULT STDMETHODCALLTYPE CVcpDriver::OnDeviceAdd(IWDFDriver* driver, IWDFDeviceInitialize* init) {
    return com::ComGuard([&] {
        CVcpDevice* device = nullptr;
        HRESULT hr = CVcpDevice::CreateVcpDevice(driver, init, &device);
        if (SUCCEEDED(hr)) hr = device->ConfigureVcpDevice();
        if (device != nullptr) device->Release();
        return hr;
    });
}

// ---- queue callback object

STDMETHODIMP CVcpQueue::QueryInterface(REFIID iid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    // The framework queries the callback object to learn which request types it handles, so an
    // interface missing from this chain means its requests are not delivered through it. IUnknown
    // is answered through one fixed base, because each interface base carries its own IUnknown and
    // COM identity needs a single answer.
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, __uuidof(IQueueCallbackCreate)))
        *ppv = static_cast<IQueueCallbackCreate*>(this);
    else if (IsEqualIID(iid, __uuidof(IQueueCallbackDeviceIoControl)))
        *ppv = static_cast<IQueueCallbackDeviceIoControl*>(this);
    else if (IsEqualIID(iid, __uuidof(IQueueCallbackRead)))
        *ppv = static_cast<IQueueCallbackRead*>(this);
    else if (IsEqualIID(iid, __uuidof(IQueueCallbackWrite)))
        *ppv = static_cast<IQueueCallbackWrite*>(this);
    else if (IsEqualIID(iid, __uuidof(IQueueCallbackDefaultIoHandler)))
        *ppv = static_cast<IQueueCallbackDefaultIoHandler*>(this);
    else if (IsEqualIID(iid, __uuidof(IQueueCallbackIoStop)))
        *ppv = static_cast<IQueueCallbackIoStop*>(this);
    if (*ppv == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) CVcpQueue::Release() {
    const LONG n = InterlockedDecrement(&refs_);
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
}

void STDMETHODCALLTYPE CVcpQueue::OnCreateFile(IWDFIoQueue*, IWDFIoRequest* request, IWDFFile* file) {
    Guarded([&] { device_->OpenVcpPort(request, file); });
}
void STDMETHODCALLTYPE CVcpQueue::OnDeviceIoControl(IWDFIoQueue*, IWDFIoRequest* request, ULONG code, SIZE_T in,
                                                    SIZE_T out) {
    Guarded([&] { device_->OnDeviceIoControl(request, code, in, out); });
}
void STDMETHODCALLTYPE CVcpQueue::OnRead(IWDFIoQueue*, IWDFIoRequest* request, SIZE_T size) {
    Guarded([&] { device_->OnRead(request, size); });
}
void STDMETHODCALLTYPE CVcpQueue::OnWrite(IWDFIoQueue*, IWDFIoRequest* request, SIZE_T) {
    Guarded([&] { device_->QueueWriteRequest(request); });
}
void STDMETHODCALLTYPE CVcpQueue::OnDefaultIoHandler(IWDFIoQueue*, IWDFIoRequest* request) {
    Guarded([&] {
        // A flush joins the writes in their queue, so it is handled only after the writes ahead of
        // it have ended.
        if (request->GetType() == WdfRequestFlushBuffers) {
            device_->QueueWriteRequest(request);
        } else {
            // Other request types must still be completed, or the caller would wait forever.
            request->Complete(E_NOTIMPL);
        }
    });
}

// ---- device: creation and configuration

HRESULT CVcpDevice::CreateVcpDevice(IWDFDriver* driver, IWDFDeviceInitialize* init, CVcpDevice** out) {
    *out = nullptr;
    auto* d = new (std::nothrow) CVcpDevice();
    if (d == nullptr) return E_OUTOFMEMORY;
    IWDFDevice* fx = nullptr;
    // The cast picks one IUnknown among the class's several interface bases; a plain conversion
    // would be ambiguous.
    HRESULT hr = driver->CreateDevice(init, static_cast<IObjectCleanup*>(d), &fx);
    if (FAILED(hr)) {
        d->Release();
        return hr;
    }
    d->fxDevice_ = fx;
    fx->Release();  // the framework keeps the device; held without a reference
    IWDFDevice2* fx2 = nullptr;
    hr = fx->QueryInterface(__uuidof(IWDFDevice2), reinterpret_cast<void**>(&fx2));
    if (SUCCEEDED(hr)) {
        d->fxDevice2_ = fx2;
        fx2->Release();
        // TRUE asks for interfaces that already exist too, so a modem plugged in before the driver
        // started is reported like a new one.
        hr = fx2->RegisterRemoteInterfaceNotification(&GUID_DEVINTERFACE_VKT_USB_MODEM, TRUE);
    }
    *out = d;
    return hr;
}

// Opens the device's hardware key for reading through the framework's property store. On success
// the caller owns the store and must release it; on failure there is nothing to release.
HRESULT CVcpDevice::OpenHardwareStore(IWDFNamedPropertyStore2** store) {
    *store = nullptr;
    IWDFPropertyStoreFactory* factory = nullptr;
    HRESULT hr = fxDevice_->QueryInterface(__uuidof(IWDFPropertyStoreFactory), reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    WDF_PROPERTY_STORE_ROOT root{};
    root.LengthCb = sizeof root;
    root.RootClass = WdfPropertyStoreRootClassHardwareKey;
    root.Qualifier.HardwareKey.ServiceName = WDF_PROPERTY_STORE_HARDWARE_KEY_ROOT;
    hr = factory->RetrieveDevicePropertyStore(&root, WdfPropertyStoreNormal, KEY_READ, nullptr, store, nullptr);
    factory->Release();
    return hr;
}

// Finds the name of the device's physical device object, which ConfigureVcpDevice uses as the
// value name in the serial port map. The framework gives the instance id, and SetupAPI looks up
// the property for that id.
HRESULT CVcpDevice::ReadDeviceObjectName(std::wstring& name) {
    DWORD len = 0;
    // The first call passes no buffer and serves to get the length; its result is ignored because
    // the length check below covers failure.
    fxDevice_->RetrieveDeviceInstanceId(nullptr, &len);
    if (len == 0 || len > 4096) return E_FAIL;
    std::vector<wchar_t> id(len + 1);
    HRESULT hr = fxDevice_->RetrieveDeviceInstanceId(id.data(), &len);
    if (FAILED(hr)) return hr;
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    if (set == INVALID_HANDLE_VALUE) return HRESULT_FROM_WIN32(GetLastError());
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    wchar_t buffer[512] = {};
    DWORD type = 0;
    // The size passed is one character less than the buffer. The buffer starts zeroed, so its last
    // character stays zero and the text is terminated even if the stored value is not.
    if (!SetupDiOpenDeviceInfoW(set, id.data(), nullptr, 0, &data) ||
        !SetupDiGetDeviceRegistryPropertyW(set, &data, SPDRP_PHYSICAL_DEVICE_OBJECT_NAME, &type,
                                           reinterpret_cast<BYTE*>(buffer), sizeof buffer - sizeof(wchar_t),
                                           nullptr)) {
        // The error is read before the list is destroyed, since that call may change the thread's
        // last error.
        const DWORD e = GetLastError();
        SetupDiDestroyDeviceInfoList(set);
        // HRESULT_FROM_WIN32(0) is S_OK, so an error code of 0 is replaced by E_FAIL to keep the
        // failure visible.
        return e == 0 ? E_FAIL : HRESULT_FROM_WIN32(e);
    }
    SetupDiDestroyDeviceInfoList(set);
    name = buffer;
    return name.empty() ? E_FAIL : S_OK;
}

// Sets up what the port needs in a fixed order: interfaces, port name, DOS link, serial port map
// entry, queues, timers. It returns at the first failure without undoing earlier steps; the
// device's OnCleanup and the destructor release whatever was set by then.
HRESULT CVcpDevice::ConfigureVcpDevice() {
    for (const GUID* g : {&GUID_DEVINTERFACE_COMPORT_, &GUID_PORTS_CLASS, &GUID_DEVINTERFACE_VKT_VCP}) {
        // An interface has to be created before its state can be set, and programs cannot find it
        // until it is enabled.
        HRESULT hr = fxDevice_->CreateDeviceInterface(g, nullptr);
        if (SUCCEEDED(hr)) hr = fxDevice_->AssignDeviceInterfaceState(g, nullptr, TRUE);
        if (FAILED(hr)) return hr;
    }
    IWDFNamedPropertyStore2* hw = nullptr;
    HRESULT hr = OpenHardwareStore(&hw);
    if (FAILED(hr)) return hr;
    PROPVARIANT v;
    PropVariantInit(&v);
    hr = hw->GetNamedValue(L"PortName", &v);
    hw->Release();
    if (FAILED(hr)) return hr;
    // The stored value must be a string; another type would make pwszVal a misread union member.
    if (v.vt != VT_LPWSTR || v.pwszVal == nullptr) {
        PropVariantClear(&v);
        return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    }
    // The text is copied before PropVariantClear frees the store's memory.
    portName_ = v.pwszVal;
    PropVariantClear(&v);
    // The name becomes a link in the global DOS device namespace.
    if (!IsValidPortName(std::u16string_view(reinterpret_cast<const char16_t*>(portName_.c_str()), portName_.size())))
        return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
    // wsprintfW is not told the buffer's size. The prefix takes 19 of the 64 characters, leaving
    // 44 for the name and one for the terminator, so names accepted by IsValidPortName must stay
    // within that. COM3 gives \DosDevices\Global\COM3.
    wchar_t link[64];
    wsprintfW(link, L"%ws%ws", L"\\DosDevices\\Global\\", portName_.c_str());
    hr = fxDevice_->CreateSymbolicLink(link);
    if (FAILED(hr)) return hr;

    std::wstring objectName;
    hr = ReadDeviceObjectName(objectName);
    if (FAILED(hr)) return hr;
    IWDFPropertyStoreFactory* factory = nullptr;
    hr = fxDevice_->QueryInterface(__uuidof(IWDFPropertyStoreFactory), reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    WDF_PROPERTY_STORE_ROOT root{};
    root.LengthCb = sizeof root;
    root.RootClass = WdfPropertyStoreRootClassLegacyHardwareKey;
    // SERIALCOMM is the system's map of serial ports, where programs look up port names: the value
    // name is the device object and the data is the port name.
    root.Qualifier.LegacyHardwareKey.LegacyMapName = L"SERIALCOMM";
    // The key is volatile, so it is not kept across a restart. The store stays open in serialComm_
    // because OnCleanup needs it to delete the value.
    hr = factory->RetrieveDevicePropertyStore(&root, WdfPropertyStoreCreateVolatile, KEY_SET_VALUE, nullptr,
                                              &serialComm_, nullptr);
    factory->Release();
    if (FAILED(hr)) return hr;
    PROPVARIANT name;
    PropVariantInit(&name);
    name.vt = VT_LPWSTR;
    // The variant borrows the string's own memory. It must not be passed to PropVariantClear,
    // which would free memory owned by portName_.
    name.pwszVal = portName_.data();
    hr = serialComm_->SetNamedValue(objectName.c_str(), &name);
    if (FAILED(hr)) return hr;
    // Recorded after the write has succeeded, so OnCleanup deletes only a value this device has
    // written.
    serialCommName_ = objectName;

    auto* queue = new (std::nothrow) CVcpQueue(this);
    if (queue == nullptr) return E_OUTOFMEMORY;
    IWDFIoQueue* defaultQueue = nullptr;
    // The default queue takes the requests that have no queue of their own, and parallel dispatch
    // lets several callbacks run at once, which is why the device methods take lock_. The last
    // FALSE leaves zero-length reads and writes to the framework.
    hr = fxDevice_->CreateIoQueue(static_cast<IQueueCallbackCreate*>(queue), TRUE, WdfIoQueueDispatchParallel, TRUE,
                                  FALSE, &defaultQueue);
    queue->Release();
    if (FAILED(hr)) return hr;
    defaultQueue->Release();

    // The three manual queues only store requests until this code retrieves them. They are not
    // power managed, so requests can be retrieved whatever the device's power state.
    hr = fxDevice_->CreateIoQueue(nullptr, FALSE, WdfIoQueueDispatchManual, FALSE, TRUE, &waitQueue_);
    if (FAILED(hr)) return hr;
    hr = fxDevice_->CreateIoQueue(static_cast<IObjectCleanup*>(this), FALSE, WdfIoQueueDispatchManual, FALSE, FALSE,
                                  &readQueue_);
    if (FAILED(hr)) return hr;
    hr = fxDevice_->CreateIoQueue(static_cast<IObjectCleanup*>(this), FALSE, WdfIoQueueDispatchManual, FALSE, TRUE,
                                  &writeQueue_);
    if (FAILED(hr)) return hr;
    // Kind 1 marks a plain context. The queues report to the same OnCleanup as the modem
    // interfaces, whose nodes have kind 0, and the kind tells it which type to free.
    readContext_ = new ObjectContext{1};
    hr = readQueue_->AssignContext(static_cast<IObjectCleanup*>(this), readContext_);
    if (FAILED(hr)) return hr;
    writeContext_ = new ObjectContext{1};
    hr = writeQueue_->AssignContext(static_cast<IObjectCleanup*>(this), writeContext_);
    if (FAILED(hr)) return hr;

    // Both timers are created idle: opening the port starts the poll timer, and parking a read
    // with a total timeout starts the read timer.
    pollTimer_ = CreateThreadpoolTimer(&CVcpDevice::OnPollTick, this, nullptr);
    if (pollTimer_ == nullptr) return HRESULT_FROM_WIN32(GetLastError());
    readTimer_ = CreateThreadpoolTimer(&CVcpDevice::OnReadTimeout, this, nullptr);
    if (readTimer_ == nullptr) return HRESULT_FROM_WIN32(GetLastError());
    return S_OK;
}

CVcpDevice::~CVcpDevice() {
    // Matters when OnCleanup did not run for the device; after it has run, these members are
    // already null.
    if (pollTimer_ != nullptr) CloseThreadpoolTimer(pollTimer_);
    if (readTimer_ != nullptr) CloseThreadpoolTimer(readTimer_);
    SafeRelease(waitQueue_);
    SafeRelease(readQueue_);
    SafeRelease(writeQueue_);
    SafeRelease(serialComm_);
}

STDMETHODIMP CVcpDevice::QueryInterface(REFIID iid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    // One object serves the device, its files, remote interfaces and queues, so the framework asks
    // it for many interfaces. IUnknown goes through IObjectCleanup for a single COM identity.
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, __uuidof(IObjectCleanup)))
        *ppv = static_cast<IObjectCleanup*>(this);
    else if (IsEqualIID(iid, __uuidof(IFileCallbackCleanup)))
        *ppv = static_cast<IFileCallbackCleanup*>(this);
    else if (IsEqualIID(iid, __uuidof(IFileCallbackClose)))
        *ppv = static_cast<IFileCallbackClose*>(this);
    else if (IsEqualIID(iid, __uuidof(IPnpCallbackRemoteInterfaceNotification)))
        *ppv = static_cast<IPnpCallbackRemoteInterfaceNotification*>(this);
    else if (IsEqualIID(iid, __uuidof(IRemoteInterfaceCallbackRemoval)))
        *ppv = static_cast<IRemoteInterfaceCallbackRemoval*>(this);
    else if (IsEqualIID(iid, __uuidof(IRemoteInterfaceCallbackEvent)))
        *ppv = static_cast<IRemoteInterfaceCallbackEvent*>(this);
    else if (IsEqualIID(iid, __uuidof(IRequestCallbackCancel)))
        *ppv = static_cast<IRequestCallbackCancel*>(this);
    else if (IsEqualIID(iid, __uuidof(IQueueCallbackDefaultIoHandler)))
        *ppv = static_cast<IQueueCallbackDefaultIoHandler*>(this);
    if (*ppv == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) CVcpDevice::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }

STDMETHODIMP_(ULONG) CVcpDevice::Release() {
    const LONG n = InterlockedDecrement(&refs_);
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
}

// ---- modems

void CVcpDevice::OnRemoteInterfaceArrival(IWDFRemoteInterfaceInitialize* init) {
    Guarded([&] {
        DWORD len = 0;
        init->RetrieveSymbolicLink(nullptr, &len);
        if (len == 0 || len > 4096) return;
        // The vector starts zeroed and has one spare character, so the link is terminated.
        std::vector<wchar_t> buf(len + 1);
        if (FAILED(init->RetrieveSymbolicLink(buf.data(), &len))) return;
        std::wstring link(buf.data());
        uint32_t id = 0;
        const HRESULT hr = ReadModemIdFromPath(link, id);
        // A modem held by another party at this moment is kept with its id
        // unknown; it is read again when the modem is selected.
        if (FAILED(hr) && !IsHeldElsewhere(hr)) return;
        IWDFRemoteInterface* remote = nullptr;
        if (FAILED(fxDevice2_->CreateRemoteInterface(init, static_cast<IObjectCleanup*>(this), &remote))) return;
        // The node takes over the reference to the remote interface; RemoveNode releases it.
        auto* node = new ModemNode();
        node->kind = 0;
        node->link = std::move(link);
        node->remote = remote;
        node->id = id;
        node->idKnown = SUCCEEDED(hr);
        // The node is stored as the interface's context, which is how the removal and cleanup
        // callbacks find it again.
        remote->AssignContext(static_cast<IObjectCleanup*>(this), node);
        {
            win::Hold<win::CriticalSection> hold(listLock_);
            // New nodes go to the front, so the head is the latest arrival. The sequence number
            // identifies a node even if its memory is later reused for another one.
            node->seq = ++nodeSeq_;
            node->next = head_;
            head_ = node;
        }
        // A port may have been opened before its modem arrived, so each arrival gives it a chance
        // to bind.
        SelectModem();
    });
}

// Binds a modem to the open port in three steps: choose a node under listLock_, open it with no
// lock held, then take the lock again and check that the choice still stands. It does nothing if
// no file is open, a modem is bound or another call is binding.
void CVcpDevice::SelectModem() {
    std::wstring path;
    uint64_t seq = 0;
    {
        win::Hold<win::CriticalSection> hold(listLock_);
        if (deviceId_ == kNoModem || inUse_ != nullptr || binding_ || openFile_ == nullptr) return;
        ModemNode* chosen = nullptr;
        // Id 0 accepts whichever modem arrived last. Another id must match exactly: nodes with a
        // known id are tried first, and unknown ids are read again only if none of those matched.
        if (deviceId_ == 0) {
            chosen = head_;
        } else {
            for (ModemNode* n = head_; n != nullptr && chosen == nullptr; n = n->next)
                if (n->idKnown && n->id == deviceId_) chosen = n;
            for (ModemNode* n = head_; n != nullptr && chosen == nullptr; n = n->next) {
                if (n->idKnown) continue;
                uint32_t id = 0;
                if (SUCCEEDED(ReadModemIdFromPath(n->link, id))) {
                    n->id = id;
                    n->idKnown = true;
                    if (id == deviceId_) chosen = n;
                }
            }
        }
        if (chosen == nullptr) return;
        // Keeps a second caller from opening a modem while this one works without the lock.
        binding_ = true;
        path = chosen->link;
        seq = chosen->seq;
    }
    std::unique_ptr<CVcpModem> modem;
    const HRESULT hr = CVcpModem::Create(path, modem);
    win::Hold<win::CriticalSection> hold(listLock_);
    binding_ = false;
    // The node may have been removed while the lock was free, so it is looked up by sequence
    // number; the old pointer could be dangling or belong to a new node.
    ModemNode* node = head_;
    while (node != nullptr && node->seq != seq) node = node->next;
    // The port may have been closed or the modem unplugged meanwhile; then the fresh modem is
    // given back and the port stays unbound.
    if (FAILED(hr) || node == nullptr || deviceId_ == kNoModem || openFile_ == nullptr || inUse_ != nullptr) {
        ReleaseModem(std::move(modem));
        return;
    }
    // modem_ and inUse_ change together with both locks held, so either lock is enough to read the
    // matching member.
    win::Hold<win::CriticalSection> port(lock_);
    modem_ = std::move(modem);
    inUse_ = node;
    // The stored rate reaches every modem bound while the port is open.
    modem_->SetBaudRate(settings_.baud);
}

// Shuts a modem down and frees it. If Shutdown reports false, the object is deliberately left
// allocated, because the system may still write to it. An empty pointer is accepted.
void CVcpDevice::ReleaseModem(std::unique_ptr<CVcpModem> modem) {
    if (modem && !modem->Shutdown()) {
        modem.release();  // its transfer never ended: the OVERLAPPED must stay valid
    }
}

// Takes a node out of the list, unbinds its modem if it was in use, and frees it. Both the removal
// and the cleanup callback may ask for the same node; the search compares addresses without
// reading the node, so a repeated call finds nothing and returns.
void CVcpDevice::RemoveNode(ModemNode* node) {
    std::unique_ptr<CVcpModem> modem;
    {
        win::Hold<win::CriticalSection> hold(listLock_);
        ModemNode** p = &head_;
        while (*p != nullptr && *p != node) p = &(*p)->next;
        if (*p == nullptr) return;  // already removed
        *p = node->next;
        if (inUse_ == node) {
            win::Hold<win::CriticalSection> port(lock_);
            modem = std::move(modem_);
            inUse_ = nullptr;
        }
    }
    // Done after both locks are released, because a transfer that ends during shutdown calls
    // TransferComplete, which takes lock_.
    ReleaseModem(std::move(modem));
    if (node->remote != nullptr) {
        // With the context cleared, a later callback for this interface finds null and does
        // nothing.
        node->remote->AssignContext(nullptr, nullptr);
        node->remote->Release();
    }
    delete node;
}

void CVcpDevice::OnRemoteInterfaceRemoval(IWDFRemoteInterface* remote) {
    Guarded([&] {
        void* context = nullptr;
        if (SUCCEEDED(remote->RetrieveContext(&context)) && context != nullptr)
            RemoveNode(static_cast<ModemNode*>(context));
    });
}

// Serves three kinds of object: modem interfaces, the read and write queues, and the device. The
// first two are told apart by the kind in their context; for the device it removes the port from
// the serial map, stops the timers, ends held requests, then frees modems and queues.
void CVcpDevice::OnCleanup(IWDFObject* object) {
    Guarded([&] {
        if (!SameObject(object, fxDevice_)) {
            void* context = nullptr;
            if (FAILED(object->RetrieveContext(&context)) || context == nullptr) return;
            auto* c = static_cast<ObjectContext*>(context);
            if (c->kind == 0) {
                RemoveNode(static_cast<ModemNode*>(c));
            } else {
                object->AssignContext(nullptr, nullptr);
                if (c == readContext_) readContext_ = nullptr;
                if (c == writeContext_) writeContext_ = nullptr;
                delete c;
            }
            return;
        }
        // The device itself.
        if (serialComm_ != nullptr) {
            if (!serialCommName_.empty()) serialComm_->DeleteNamedValue(serialCommName_.c_str());
            SafeRelease(serialComm_);
            serialCommName_.clear();
        }
        {
            win::Hold<win::CriticalSection> port(lock_);
            // Set before the timers are stopped, so that a tick that is already running does not
            // arm its timer again.
            stopping_ = true;
        }
        if (pollTimer_ != nullptr) {
            StopTimer(pollTimer_);
            CloseThreadpoolTimer(pollTimer_);
            pollTimer_ = nullptr;
        }
        if (readTimer_ != nullptr) {
            // StopTimer waits for running callbacks, which take lock_, so it is called with the
            // lock free.
            StopTimer(readTimer_);
            CloseThreadpoolTimer(readTimer_);
            readTimer_ = nullptr;
        }
        {
            // Requests still held for a port that was never cleaned up.
            win::Hold<win::CriticalSection> port(lock_);
            CompleteWait(0);
            CancelReads(kCancelled);
            CancelWrites();
        }
        for (;;) {
            ModemNode* n;
            {
                win::Hold<win::CriticalSection> hold(listLock_);
                // The head is read again on each pass because RemoveNode unlinks and frees it; the
                // loop ends when the list is empty.
                n = head_;
            }
            if (n == nullptr) break;
            RemoveNode(n);
        }
        SafeRelease(waitQueue_);
        SafeRelease(readQueue_);
        SafeRelease(writeQueue_);
    });
}

// ---- open and close

void CVcpDevice::OpenVcpPort(IWDFIoRequest* request, IWDFFile* file) {
    {
        win::Hold<win::CriticalSection> hold(listLock_);
        // A serial port is used by one file at a time.
        if (openFile_ != nullptr) {
            request->Complete(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
            return;
        }
        openFile_ = file;
        // The id is read from the registry on each open, so a changed setting takes effect at the
        // next open. If it is missing or not a 32-bit integer, 0 remains and the latest modem is
        // used.
        deviceId_ = 0;
        IWDFNamedPropertyStore2* hw = nullptr;
        if (SUCCEEDED(OpenHardwareStore(&hw))) {
            PROPVARIANT v;
            PropVariantInit(&v);
            if (SUCCEEDED(hw->GetNamedValue(L"DeviceId", &v)) && (v.vt == VT_UI4 || v.vt == VT_I4))
                deviceId_ = v.ulVal;
            PropVariantClear(&v);
            hw->Release();
        }
        win::Hold<win::CriticalSection> port(lock_);
        ResetPortState();
        stopping_ = false;
    }
    // Called with no lock held, since it opens a device and takes listLock_ itself.
    SelectModem();
    ArmTimer(pollTimer_, 10);
    request->Complete(S_OK);
}

// Gives a new open default settings and no leftover data from the previous one. The caller must
// hold lock_.
void CVcpDevice::ResetPortState() {
    settings_ = PortSettings{};
    pendingEvents_ = 0;
    ring_.Clear();
    // The result is unused; the call is there to discard an overrun left from the previous open.
    ring_.TakeOverrun();
    writeWaiting_ = false;
    awaitingEmpty_ = false;
    transfer_ = 0;
}

// Disarms a timer and waits for its callbacks. A callback running during the wait may arm the
// timer again, hence the second disarm. Calling this with lock_ held would deadlock, because the
// callbacks need that lock.
void CVcpDevice::StopTimer(PTP_TIMER timer) {
    if (timer == nullptr) return;
    SetThreadpoolTimer(timer, nullptr, 0, 0);
    WaitForThreadpoolTimerCallbacks(timer, TRUE);
    SetThreadpoolTimer(timer, nullptr, 0, 0);
}

void CVcpDevice::OnCleanupFile(IWDFFile* file) {
    Guarded([&] {
        {
            win::Hold<win::CriticalSection> hold(listLock_);
            // A file that does not own the port must not stop it for the one that does.
            if (file != openFile_) return;
        }
        CleanupVcpPort();
    });
}

// Ends the port's activity when its file is cleaned up: stop the ticks, complete the held
// requests, then detach and shut down the modem. openFile_ stays set until OnCloseFile, so another
// open is refused until then.
void CVcpDevice::CleanupVcpPort() {
    {
        win::Hold<win::CriticalSection> port(lock_);
        stopping_ = true;
    }
    StopTimer(pollTimer_);
    StopTimer(readTimer_);
    std::unique_ptr<CVcpModem> modem;
    {
        win::Hold<win::CriticalSection> hold(listLock_);
        win::Hold<win::CriticalSection> port(lock_);
        CompleteWait(0);
        CancelReads(kCancelled);
        CancelWrites();
        modem = std::move(modem_);
        inUse_ = nullptr;
    }
    ReleaseModem(std::move(modem));
}

void CVcpDevice::OnCloseFile(IWDFFile* file) {
    Guarded([&] {
        win::Hold<win::CriticalSection> hold(listLock_);
        if (file != openFile_) return;
        // Marks the port as having no modem wanted, so SelectModem returns early and rejects a
        // modem it was still opening.
        deviceId_ = kNoModem;
        openFile_ = nullptr;
    });
}

// ---- requests

void CVcpDevice::OnDefaultIoHandler(IWDFIoQueue*, IWDFIoRequest* request) {
    Guarded([&] { request->Complete(HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED)); });
}

// ApplyIoctl checks the request and updates the settings; the switch then performs what needs the
// queues, ring or modem. Everything runs under lock_, and the request is completed after the lock
// is released, except for a wait that is left pending.
void CVcpDevice::OnDeviceIoControl(IWDFIoRequest* request, ULONG code, SIZE_T inputSize, SIZE_T) {
    IWDFMemory* in = nullptr;
    IWDFMemory* out = nullptr;
    request->GetInputMemory(&in);
    request->GetOutputMemory(&out);
    std::optional<std::span<const uint8_t>> input;
    if (in != nullptr) {
        SIZE_T size = 0;
        void* p = in->GetDataBuffer(&size);
        // The length used is the smaller of the memory's size and the size the request gave.
        size = std::min(size, inputSize);
        // No input and empty input stay distinct: the first leaves the optional unset, the second
        // gives an empty span.
        if (p != nullptr || size == 0) input = std::span<const uint8_t>(static_cast<const uint8_t*>(p), size);
    }
    std::optional<std::size_t> capacity;
    if (out != nullptr) capacity = out->GetSize();

    HRESULT status;
    SIZE_T information;
    {
        win::Hold<win::CriticalSection> port(lock_);
        IoctlResult r = ApplyIoctl(settings_, code, input, capacity);
        status = r.status;
        information = r.information;
        if (SUCCEEDED(status)) {
            switch (r.action) {
                case IoctlAction::SendBaud:
                    // The modem's answer is the request's answer.
                    if (modem_) status = modem_->SetBaudRate(settings_.baud);
                    break;
                case IoctlAction::SetWaitMask:
                    pendingEvents_ = 0;
                    // A wait pending under the old mask ends with 0 events before the new mask
                    // applies.
                    CompleteWait(0);
                    settings_.waitMask = r.value;
                    break;
                case IoctlAction::WaitOnMask:
                    if (out == nullptr) {
                        status = kInvalidData;
                    } else if (out->GetSize() != 4) {
                        status = kInsufficientBuffer;
                    } else {
                        // A new wait replaces the old one, which ends with mask 0, so at most one
                        // wait is pending.
                        CompleteWait(0);
                        if (settings_.waitMask == 0) {
                            status = kInvalidParameter;
                        } else {
                            pendingEvents_ = 0;
                            status = request->ForwardToIoQueue(waitQueue_);
                            if (SUCCEEDED(status)) {
                                // The request now belongs to the wait queue and must not be
                                // completed here. This return skips the common exit, so the memory
                                // references are released here.
                                SafeRelease(in);
                                SafeRelease(out);
                                return;
                            }
                        }
                    }
                    break;
                case IoctlAction::Purge:
                    if (r.value & SERIAL_PURGE_RXABORT) CancelReads(kCancelled);
                    if (r.value & SERIAL_PURGE_RXCLEAR) ring_.Clear();
                    if (r.value & SERIAL_PURGE_TXABORT) CancelWrites();
                    break;
                case IoctlAction::CommStatus: {
                    const auto s = EncodeCommStatus(ring_.TakeOverrun() ? SERIAL_ERROR_QUEUEOVERRUN : 0,
                                                    static_cast<uint32_t>(ring_.size()));
                    r.output.assign(s.begin(), s.end());
                    information = s.size();
                    break;
                }
                case IoctlAction::None:
                    break;
            }
            if (SUCCEEDED(status) && !r.output.empty()) {
                status = out->CopyFromBuffer(0, r.output.data(), r.output.size());
                if (FAILED(status)) information = 0;
            }
        }
        if (FAILED(status)) information = 0;
    }
    SafeRelease(in);
    SafeRelease(out);
    Complete(request, status, information);
}

// Ends the pending wait, if there is one, with the given event mask as its 4-byte answer. With no
// wait pending it does nothing. Callers hold lock_.
void CVcpDevice::CompleteWait(uint32_t mask) {
    IWDFIoRequest* r = nullptr;
    if (FAILED(RetrieveNext(waitQueue_, &r))) return;
    IWDFMemory* out = nullptr;
    r->GetOutputMemory(&out);
    HRESULT hr = out != nullptr ? out->CopyFromBuffer(0, &mask, 4) : kInvalidData;
    SafeRelease(out);
    Complete(r, hr, SUCCEEDED(hr) ? 4 : 0);
    r->Release();
}

bool CVcpDevice::ReadQueueEmpty() {
    ULONG inQueue = 0, inDriver = 0;
    if (readQueue_ != nullptr) readQueue_->GetState(&inQueue, &inDriver);
    return inQueue == 0;
}

// Answers from the ring at once if it can, otherwise queues the read for the next poll tick. With
// 3 bytes in the ring, a read of 8 is queued, while a read of 2 gets its bytes here.
void CVcpDevice::OnRead(IWDFIoRequest* request, SIZE_T size) {
    win::Hold<win::CriticalSection> port(lock_);
    const uint32_t n = static_cast<uint32_t>(size);
    const bool immediate = IsImmediate(settings_.timeouts);
    // A read must also queue behind earlier ones, or it would take bytes that belong to them.
    if (parked_ != nullptr || !ReadQueueEmpty() || (!immediate && ring_.size() < n)) {
        const HRESULT hr = request->ForwardToIoQueue(readQueue_);
        if (FAILED(hr)) Complete(request, hr, 0);
        return;
    }
    IWDFMemory* out = nullptr;
    request->GetOutputMemory(&out);
    SIZE_T capacity = 0;
    void* buffer = out != nullptr ? out->GetDataBuffer(&capacity) : nullptr;
    if (buffer == nullptr || capacity < n) {
        SafeRelease(out);
        Complete(request, kInvalidData, 0);
        return;
    }
    const std::size_t got = ring_.Take(static_cast<uint8_t*>(buffer), n);
    SafeRelease(out);
    Complete(request, S_OK, got);
}

// Hands ring bytes to queued reads in order until the queue is empty or a read has to wait. A read
// of 8 with 3 bytes in the ring takes those 3 and is parked with count 3. An immediate read
// completes with what was there, even nothing.
void CVcpDevice::ServeReadQueue() {
    const bool immediate = IsImmediate(settings_.timeouts);
    while (parked_ == nullptr) {
        IWDFIoRequest* r = nullptr;
        if (FAILED(RetrieveNext(readQueue_, &r))) return;
        SIZE_T n = 0;
        LONGLONG offset = 0;
        ULONG key = 0;
        r->GetReadParameters(&n, &offset, &key);
        IWDFMemory* out = nullptr;
        r->GetOutputMemory(&out);
        SIZE_T capacity = 0;
        void* buffer = out != nullptr ? out->GetDataBuffer(&capacity) : nullptr;
        if (buffer == nullptr || capacity < n) {
            SafeRelease(out);
            Complete(r, kInvalidData, 0);
            r->Release();
            continue;
        }
        const std::size_t got = ring_.Take(static_cast<uint8_t*>(buffer), n);
        if (got == n || immediate) {
            SafeRelease(out);
            Complete(r, S_OK, got);
            r->Release();
            continue;
        }
        ParkRead(r, out, static_cast<uint8_t*>(buffer), static_cast<uint32_t>(n), static_cast<uint32_t>(got));
    }
}

// Keeps one unfinished read, which TransferComplete fills directly. It takes over the references
// to the request and its memory. length must be greater than count, since the read is finished
// when the two become equal.
void CVcpDevice::ParkRead(IWDFIoRequest* r, IWDFMemory* memory, uint8_t* buffer, uint32_t length, uint32_t count) {
    parked_ = r;  // takes the reference
    parkedMemory_ = memory;
    parkedBuffer_ = buffer;
    parkedLength_ = length;
    parkedCount_ = count;
    ++parkedSeq_;
    r->MarkCancelable(static_cast<IRequestCallbackCancel*>(this));
    // The timeout counts from this moment, not from when the read was issued. Without a total
    // timeout the read stays until it is filled, cancelled or purged.
    if (const auto ms = ReadTotalTimeoutMs(settings_.timeouts, length)) {
        timerSeq_ = parkedSeq_;
        ArmTimer(readTimer_, *ms);
    }
}

// Drops the parked read without completing it; its callers settle who completes the request.
void CVcpDevice::ClearParkedRead() {
    SafeRelease(parkedMemory_);
    SafeRelease(parked_);
    parkedBuffer_ = nullptr;
    parkedLength_ = parkedCount_ = 0;
}

// Completes the parked read with the bytes received so far, which may be fewer than asked for.
// Needs lock_ and a parked read.
void CVcpDevice::FinishParkedRead(HRESULT status) {
    IWDFIoRequest* r = parked_;
    const uint32_t count = parkedCount_;
    if (readTimer_ != nullptr) SetThreadpoolTimer(readTimer_, nullptr, 0, 0);
    // A request already being cancelled is left to the cancellation.
    if (SUCCEEDED(r->UnmarkCancelable())) Complete(r, status, count);
    ClearParkedRead();
}

// Completes a parked read that its caller has cancelled. If FinishParkedRead got there first, its
// unmark failed and it left the request alone, so the completion here is still the only one.
void CVcpDevice::OnCancel(IWDFIoRequest* request) {
    Guarded([&] {
        {
            win::Hold<win::CriticalSection> port(lock_);
            if (parked_ == request) {
                if (readTimer_ != nullptr) SetThreadpoolTimer(readTimer_, nullptr, 0, 0);
                ClearParkedRead();
            }
        }
        Complete(request, HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED), 0);
    });
}

// Ends the parked read first, with its partial count, then the queued ones with 0 bytes.
void CVcpDevice::CancelReads(HRESULT status) {
    if (parked_ != nullptr) FinishParkedRead(status);
    IWDFIoRequest* r = nullptr;
    while (SUCCEEDED(RetrieveNext(readQueue_, &r))) {
        Complete(r, status, 0);
        r->Release();
    }
}

void CVcpDevice::CancelWrites() {
    IWDFIoRequest* r = nullptr;
    // The queue is emptied before the current write is ended, so no queued write can take its
    // place.
    while (SUCCEEDED(RetrieveNext(writeQueue_, &r))) {
        Complete(r, kCancelled, 0);
        r->Release();
    }
    if (currentWrite_ != nullptr) {
        Complete(currentWrite_, kCancelled, 0);
        SafeRelease(currentWrite_);
        // The modem transfer may still be running. If it started under number 5, the number is now
        // 6, and TransferComplete ignores the late result because the two differ.
        ++writeSeq_;
    }
    writeWaiting_ = false;
    awaitingEmpty_ = false;
}

// Starts a write or flush if none is current, otherwise queues it. At most one request is current,
// and the others follow in order.
void CVcpDevice::QueueWriteRequest(IWDFIoRequest* request) {
    win::Hold<win::CriticalSection> port(lock_);
    if (currentWrite_ == nullptr) {
        // currentWrite_ needs a reference of its own; requests taken from the queue already come
        // with one.
        request->AddRef();
        currentWrite_ = request;
        ++writeSeq_;
        WritePump();
        return;
    }
    const HRESULT hr = request->ForwardToIoQueue(writeQueue_);
    if (FAILED(hr)) Complete(request, hr, 0);
}

// Ends the current write and makes the next queued one current without starting it. Callers must
// see that WritePump runs afterwards, or that write would sit idle.
void CVcpDevice::CompleteCurrentWrite(HRESULT status, SIZE_T information) {
    IWDFIoRequest* r = currentWrite_;
    currentWrite_ = nullptr;
    writeWaiting_ = false;
    awaitingEmpty_ = false;
    ++writeSeq_;
    if (r != nullptr) {
        Complete(r, status, information);
        r->Release();
    }
    IWDFIoRequest* next = nullptr;
    if (SUCCEEDED(RetrieveNext(writeQueue_, &next))) currentWrite_ = next;
}

// Works through the writes until one is in transfer or none is left. Flushes, empty writes and
// failures complete at once and the loop goes on with the next. Callers hold lock_.
void CVcpDevice::WritePump() {
    while (currentWrite_ != nullptr) {
        if (currentWrite_->GetType() == WdfRequestFlushBuffers) {
            ring_.Clear();
            CompleteCurrentWrite(S_OK, 0);
            continue;
        }
        IWDFMemory* in = nullptr;
        currentWrite_->GetInputMemory(&in);
        if (in == nullptr) {
            CompleteCurrentWrite(E_INVALIDARG, 0);
            continue;
        }
        SIZE_T size = 0;
        const void* p = in->GetDataBuffer(&size);
        if (size == 0 || p == nullptr) {
            in->Release();
            CompleteCurrentWrite(S_OK, 0);
            continue;
        }
        in->Release();  // the request keeps its memory until completed
        // The modem carries one transfer at a time. TransferComplete calls this function again
        // when the slot is free.
        if (transfer_ != 0) {
            writeWaiting_ = true;
            return;
        }
        if (StartWrite(static_cast<const uint8_t*>(p), size)) return;
    }
}

// Starts the current write's transfer; false when it completed at once.
bool CVcpDevice::StartWrite(const uint8_t* bytes, SIZE_T size) {
    writeWaiting_ = false;
    // The copy lets the transfer outlive the request, which CancelWrites may complete while the
    // modem is still reading the bytes. It is refilled only when no transfer is running.
    writeData_.assign(bytes, bytes + size);
    transfer_ = 2;
    inFlightWriteSeq_ = writeSeq_;
    HRESULT hr = kDeviceNotConnected;
    // Write takes a 16-bit length: 65535 bytes still fit, but 65536 would be cut to 0, so larger
    // writes fail with E_INVALIDARG.
    if (modem_ && writeData_.size() <= 0xFFFF) {
        hr = modem_->Write(writeData_.data(), static_cast<uint16_t>(writeData_.size()),
                           &CVcpDevice::OnModemTransferComplete, this);
        if (SUCCEEDED(hr)) return true;
    } else if (modem_) {
        hr = E_INVALIDARG;
    }
    transfer_ = 0;
    CompleteCurrentWrite(hr, 0);
    return false;
}

// ---- data path

VOID CALLBACK CVcpDevice::OnPollTick(PTP_CALLBACK_INSTANCE, PVOID context, PTP_TIMER) {
    auto* d = static_cast<CVcpDevice*>(context);
    Guarded([&] { d->PollTick(); });
}

// One poll step: serve queued reads, start a poll if no transfer is running, and arm the timer
// again. A tick that finds another one still running returns at once.
void CVcpDevice::PollTick() {
    if (InterlockedCompareExchange(&tickBusy_, 1, 0) != 0) return;
    {
        win::Hold<win::CriticalSection> port(lock_);
        if (!stopping_) {
            if (parked_ == nullptr && transfer_ == 0) ServeReadQueue();
            if (transfer_ == 0 && modem_) {
                transfer_ = 1;
                // Clears the previous answer, so a short one cannot be mixed with old bytes.
                std::fill(std::begin(pollBuffer_), std::end(pollBuffer_), 0);
                // If the poll cannot start, no completion will come, so the slot is freed here;
                // otherwise later polls and writes would be blocked.
                if (FAILED(modem_->Poll(pollBuffer_, &CVcpDevice::OnModemTransferComplete, this))) transfer_ = 0;
            }
            // Armed under lock_ after checking stopping_, so ticks cease once a stop has been
            // requested.
            ArmTimer(pollTimer_, 10);
        }
    }
    InterlockedExchange(&tickBusy_, 0);
}

VOID CALLBACK CVcpDevice::OnReadTimeout(PTP_CALLBACK_INSTANCE, PVOID context, PTP_TIMER) {
    auto* d = static_cast<CVcpDevice*>(context);
    Guarded([&] {
        win::Hold<win::CriticalSection> port(d->lock_);
        // When the read now parked armed no timer, timerSeq_ still holds an older number, so a
        // late callback from an earlier read leaves it alone.
        if (d->parked_ != nullptr && d->timerSeq_ == d->parkedSeq_) d->FinishParkedRead(kTimeout);
    });
}

void CVcpDevice::OnModemTransferComplete(void* context, DWORD error, ULONG transferred) {
    auto* d = static_cast<CVcpDevice*>(context);
    Guarded([&] { d->TransferComplete(error, transferred); });
}

// Handles the end of a poll or a write, then frees the slot and starts the next write. A write is
// not complete when its bytes have been sent: it waits for a later poll to report that the
// transmitter is no longer busy.
void CVcpDevice::TransferComplete(DWORD error, ULONG transferred) {
    win::Hold<win::CriticalSection> port(lock_);
    if (transfer_ == 1 && error == 0) {
        const std::size_t got = std::min<std::size_t>(transferred, kPollAnswerSize);
        const PollAnswer a = ParsePollAnswer(std::span<const uint8_t>(pollBuffer_, got));
        for (std::size_t i = 0; i < a.count; ++i) {
            // Data bytes start at index 1 of the answer, so a count of 3 reads indexes 1 to 3.
            const uint8_t b = pollBuffer_[1 + i];
            if (settings_.waitMask & SERIAL_EV_RXCHAR) pendingEvents_ |= SERIAL_EV_RXCHAR;
            if (parked_ != nullptr) {
                // Once the read is full it is no longer parked, and the remaining bytes go to the
                // ring. A read of 8 that holds 6 takes 2 bytes of a 5-byte answer, and 3 go to the
                // ring.
                parkedBuffer_[parkedCount_++] = b;
                if (parkedCount_ == parkedLength_) FinishParkedRead(S_OK);
            } else {
                ring_.Push(b);
            }
        }
        // Completes the write with the count saved when its transfer ended. The queued write that
        // takes its place is started at the end of this function.
        if (!a.transmitterBusy && awaitingEmpty_ && currentWrite_ != nullptr) {
            if (settings_.waitMask & SERIAL_EV_TXEMPTY) pendingEvents_ |= SERIAL_EV_TXEMPTY;
            CompleteCurrentWrite(S_OK, lastWriteCount_);
        }
        if (pendingEvents_ != 0 && waitQueue_ != nullptr) {
            ULONG inQueue = 0, inDriver = 0;
            waitQueue_->GetState(&inQueue, &inDriver);
            if (inQueue != 0) {
                CompleteWait(pendingEvents_);
                pendingEvents_ = 0;
            }
        }
    } else if (transfer_ == 2 && currentWrite_ != nullptr && inFlightWriteSeq_ == writeSeq_) {
        if (error == 0) {
            awaitingEmpty_ = true;
            lastWriteCount_ = transferred;
        } else {
            CompleteCurrentWrite(HRESULT_FROM_WIN32(error), 0);
        }
    }
    // Cleared before WritePump, which would otherwise see a busy slot and return. A write still
    // waiting for the transmitter is skipped, or its bytes would be sent twice.
    transfer_ = 0;
    if (currentWrite_ != nullptr && !awaitingEmpty_) WritePump();
}

}  // namespace vcp
