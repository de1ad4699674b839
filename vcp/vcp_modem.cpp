/*
 * Drives one USB modem through WinUSB: opens it exclusively, loads its firmware, and then carries
 * serial traffic as vendor control requests. Create opens the path and runs Download, which uses
 * blocking transfers. Poll and Write go through StartAsync, which claims the single in-flight
 * slot; OnIo frees that slot on a pool thread and then calls the caller's completion. Shutdown
 * must come before destruction, with no new transfers being started, because it alone waits for
 * the pending one. ReadModemIdFromPath works apart from this, on a short-lived handle.
 */
#include "vcp_modem.h"

#include <vector>

#include "../platform/win/winusb_api.h"
#include "serial_logic.h"

// The linker places this symbol at the module's load address, which is also its HMODULE.
// ModuleFolder thus finds this DLL and not the host executable.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace vcp {

bool IsHeldElsewhere(HRESULT hr) {
    return hr == HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION) || hr == HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) ||
           hr == HRESULT_FROM_WIN32(ERROR_PIPE_BUSY);
}

namespace {

constexpr DWORD kShutdownWaitMs = 5000;

struct WinUsb {
    win::WinUsbFunctions fn;
    bool loaded = false;
};

// Loaded once for the process and kept: transfers may run until unload.
const WinUsb& Usb() {
    // A failed load is remembered as well and not tried again, so callers check loaded before
    // using fn.
    static WinUsb usb = [] {
        WinUsb u;
        u.loaded = win::LoadWinUsb(LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32, u.fn) != nullptr;
        return u;
    }();
    return usb;
}

HRESULT LastError() {
    // HRESULT_FROM_WIN32(0) is S_OK, so a failure that left no error code must be turned into
    // E_FAIL.
    const DWORD e = GetLastError();
    return e == 0 ? E_FAIL : HRESULT_FROM_WIN32(e);
}

constexpr int kOpenTries = 40;
constexpr DWORD kOpenRetryMs = 50;

// Opens without sharing; a modem another party holds for a moment (the
// device service reading its id) is tried again a few times.
HANDLE OpenPath(const std::wstring& path) {
    for (int i = 0;; ++i) {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
        // Errors other than a held device end the loop at once. With 40 tries there are 39 sleeps
        // of 50 ms, so a held modem blocks the caller for about 2 seconds. The last error is still
        // intact on return, and callers read it.
        if (h != INVALID_HANDLE_VALUE || i + 1 == kOpenTries || !IsHeldElsewhere(HRESULT_FROM_WIN32(GetLastError())))
            return h;
        Sleep(kOpenRetryMs);
    }
}

// Without an OVERLAPPED the call blocks until the transfer ends. A short transfer still counts as
// success, and done is written only on success.
HRESULT SyncTransfer(WINUSB_INTERFACE_HANDLE usb, uint8_t type, uint8_t request, uint16_t value, void* data,
                     uint16_t length, ULONG* done) {
    if (usb == nullptr || !Usb().loaded) return E_FAIL;
    WINUSB_SETUP_PACKET s{type, request, value, 0, length};
    ULONG n = 0;
    if (!Usb().fn.ControlTransfer(usb, s, static_cast<PUCHAR>(data), length, &n, nullptr)) return LastError();
    if (done) *done = n;
    return S_OK;
}

HRESULT ReadDescriptor(WINUSB_INTERFACE_HANDLE usb, uint8_t (&d)[18]) {
    ULONG n = 0;
    if (!Usb().fn.GetDescriptor(usb, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, d, sizeof d, &n)) return LastError();
    return n >= sizeof d ? S_OK : E_FAIL;
}

std::vector<uint8_t> ReadImage(uint16_t productId) {
    wchar_t name[32];
    wsprintfW(name, L"vportdrv-%04x.fw", productId);
    win::UniqueHandle f(CreateFileW((ModuleFolder() + name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    std::vector<uint8_t> image;
    if (!f) return image;
    LARGE_INTEGER size{};
    // Up to 1 MiB is accepted. Each failure here gives an empty vector, which Download rejects by
    // size.
    if (!GetFileSizeEx(f.get(), &size) || size.QuadPart > 0x100000) return image;
    image.resize(static_cast<std::size_t>(size.QuadPart));
    DWORD got = 0;
    if (!ReadFile(f.get(), image.data(), static_cast<DWORD>(image.size()), &got, nullptr) || got != image.size())
        image.clear();
    return image;
}

}  // namespace

std::wstring ModuleFolder() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(reinterpret_cast<HMODULE>(&__ImageBase), path, MAX_PATH);
    // A result of MAX_PATH means the path was cut off, so it is refused rather than used in part.
    if (n == 0 || n >= MAX_PATH) return {};
    std::wstring p(path, n);
    return p.substr(0, p.find_last_of(L"\\/") + 1);
}

HRESULT ReadModemIdFromPath(const std::wstring& path, uint32_t& id) {
    id = 0;
    if (path.empty()) return E_INVALIDARG;
    if (!Usb().loaded) return E_FAIL;
    win::UniqueHandle file(OpenPath(path));
    if (!file) return LastError();
    WINUSB_INTERFACE_HANDLE usb = nullptr;
    if (!Usb().fn.Initialize(file.get(), &usb)) return LastError();
    uint8_t d[18] = {};
    HRESULT hr = ReadDescriptor(usb, d);
    uint8_t answer[4] = {};
    if (SUCCEEDED(hr)) {
        // The request length depends on the device's release number and must not exceed the 4
        // bytes of answer. Bytes that are not received stay zero.
        const uint16_t len = IdReadLength(*BcdDeviceOf(d));
        hr = SyncTransfer(usb, kVendorIn, VR_READ_ID, 0, answer, len, nullptr);
    }
    Usb().fn.Free(usb);
    if (SUCCEEDED(hr)) id = IdFromAnswer(std::span<const uint8_t, 4>(answer, 4));
    return hr;
}

HRESULT CVcpModem::Create(const std::wstring& path, std::unique_ptr<CVcpModem>& out) {
    out.reset();
    if (path.empty()) return E_INVALIDARG;
    if (!Usb().loaded) return E_FAIL;
    std::unique_ptr<CVcpModem> m(new (std::nothrow) CVcpModem());
    if (!m) return E_OUTOFMEMORY;
    m->file_.reset(OpenPath(path));
    if (!m->file_) return LastError();
    if (!Usb().fn.Initialize(m->file_.get(), &m->usb_)) {
        // Keeps the destructor from freeing an interface that was never opened.
        m->usb_ = nullptr;
        return LastError();
    }
    const HRESULT hr = m->Download();
    if (FAILED(hr)) {
        // No asynchronous transfer has run yet, so this cannot time out; it sends VR_STOP and
        // closes.
        m->Shutdown();
        return hr;
    }
    out = std::move(m);
    return S_OK;
}

CVcpModem::~CVcpModem() {
    if (io_ != nullptr) CloseThreadpoolIo(io_);
    if (usb_ != nullptr) Usb().fn.Free(usb_);
}

HRESULT CVcpModem::Transfer(uint8_t type, uint8_t request, uint16_t value, void* data, uint16_t length, ULONG* done) {
    return SyncTransfer(usb_, type, request, value, data, length, done);
}

HRESULT CVcpModem::Download() {
    uint8_t d[18] = {};
    HRESULT hr = ReadDescriptor(usb_, d);
    if (FAILED(hr)) return hr;
    const uint16_t pid = *ProductIdOf(d);
    const auto chip = SelectChip(pid);
    if (!chip) return E_UNEXPECTED;
    const std::vector<uint8_t> image = ReadImage(pid);
    if (image.size() < kRecordSize) return E_FAIL;
    const LoadPlan plan = PlanFirmwareLoad(image, chip->highestAddress);
    // The processor is held while its memory is written and released by the final write of 0.
    // Unknown chips and images shorter than one record are refused before the device is touched.
    uint8_t hold = 1;
    hr = Transfer(kVendorOut, VR_FIRMWARE_LOAD, chip->cpuRegister, &hold, 1, nullptr);
    if (FAILED(hr)) return hr;
    for (const LoadBlock& b : plan.blocks) {
        // Transfer takes a non-const pointer, hence the copy. The length field has 16 bits, so a
        // block must stay below 65536 bytes.
        std::vector<uint8_t> bytes = b.bytes;
        hr = Transfer(kVendorOut, VR_FIRMWARE_LOAD, b.address, bytes.data(), static_cast<uint16_t>(bytes.size()),
                      nullptr);
        if (FAILED(hr)) return hr;
    }
    // Checked after the blocks: those planned before an image error are still sent, but the
    // processor is not released.
    if (plan.status != kOk) return plan.status;
    uint8_t run = 0;
    return Transfer(kVendorOut, VR_FIRMWARE_LOAD, chip->cpuRegister, &run, 1, nullptr);
}

HRESULT CVcpModem::SetBaudRate(uint32_t baud) {
    return Transfer(kVendorOut, VR_SERIAL_SET_BAUD, BaudValue(baud), nullptr, 0, nullptr);
}

HRESULT CVcpModem::Poll(uint8_t* buffer, TransferCompletion done, void* context) {
    return StartAsync(kVendorIn, VR_SERIAL_POLL, buffer, kPollAnswerSize, done, context);
}

HRESULT CVcpModem::Write(uint8_t* bytes, uint16_t length, TransferCompletion done, void* context) {
    return StartAsync(kVendorOut, VR_SERIAL_WRITE, bytes, length, done, context);
}

HRESULT CVcpModem::StartAsync(uint8_t type, uint8_t request, void* data, uint16_t length, TransferCompletion done,
                              void* context) {
    if (usb_ == nullptr || !Usb().loaded) return E_FAIL;
    // Claims the slot before ov_, done_ or context_ is touched, since a running transfer still
    // uses them. Each failure path below must give it back.
    if (InterlockedCompareExchange(&inFlight_, 1, 0) != 0) return HRESULT_FROM_WIN32(ERROR_BUSY);
    // Created on first use and kept, because a file handle can be bound to a thread-pool I/O
    // object only once.
    if (io_ == nullptr) {
        io_ = CreateThreadpoolIo(file_.get(), &CVcpModem::OnIo, this, nullptr);
        if (io_ == nullptr) {
            const HRESULT hr = LastError();
            InterlockedExchange(&inFlight_, 0);
            return hr;
        }
    }
    ov_ = OVERLAPPED{};
    ov_.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (ov_.hEvent == nullptr) {
        const HRESULT hr = LastError();
        InterlockedExchange(&inFlight_, 0);
        return hr;
    }
    // All of this must be set before the transfer starts, as OnIo may run before ControlTransfer
    // returns. A later idle_.reset could wipe out the completion's signal and make Shutdown time
    // out.
    done_ = done;
    context_ = context;
    idle_.reset();
    StartThreadpoolIo(io_);
    WINUSB_SETUP_PACKET s{type, request, 0, 0, length};
    ULONG n = 0;
    if (!Usb().fn.ControlTransfer(usb_, s, static_cast<PUCHAR>(data), length, &n, &ov_)) {
        const DWORD e = GetLastError();
        // Immediate success also queues a completion, so it is treated like ERROR_IO_PENDING.
        // Other errors queue none, and CancelThreadpoolIo must balance StartThreadpoolIo.
        if (e != ERROR_IO_PENDING) {
            CancelThreadpoolIo(io_);
            CloseHandle(ov_.hEvent);
            ov_.hEvent = nullptr;
            InterlockedExchange(&inFlight_, 0);
            idle_.set();
            return e == 0 ? E_FAIL : HRESULT_FROM_WIN32(e);
        }
    }
    return S_OK;
}

VOID CALLBACK CVcpModem::OnIo(PTP_CALLBACK_INSTANCE, PVOID context, PVOID, ULONG result, ULONG_PTR transferred,
                              PTP_IO) {
    auto* m = static_cast<CVcpModem*>(context);
    if (m->ov_.hEvent != nullptr) {
        CloseHandle(m->ov_.hEvent);
        m->ov_.hEvent = nullptr;
    }
    // Copied out first: once inFlight_ is 0, another StartAsync may overwrite both fields.
    const TransferCompletion done = m->done_;
    void* ctx = m->context_;
    InterlockedExchange(&m->inFlight_, 0);
    m->idle_.set();
    if (done != nullptr) done(ctx, result, static_cast<ULONG>(transferred));
}

bool CVcpModem::Shutdown() {
    bool ended = true;
    if (io_ != nullptr) {
        // Only requests cancellation; the transfer still ends through OnIo, and the caller's
        // completion still runs.
        if (inFlight_ != 0) CancelIoEx(file_.get(), &ov_);
        ended = idle_.wait(kShutdownWaitMs);
        // idle_ is signalled before the caller's completion runs, so this waits for that call to
        // return. Shutdown must therefore not be called from the completion, where it would wait
        // for itself.
        if (ended) WaitForThreadpoolIoCallbacks(io_, FALSE);
    }
    if (!ended) return false;
    // The result is ignored, as closing goes on regardless. On a repeated Shutdown usb_ is null
    // and this just returns E_FAIL.
    Transfer(kVendorOut, VR_STOP, 0, nullptr, 0, nullptr);
    if (io_ != nullptr) {
        CloseThreadpoolIo(io_);
        io_ = nullptr;
    }
    if (usb_ != nullptr) {
        Usb().fn.Free(usb_);
        usb_ = nullptr;
    }
    file_.reset();
    return true;
}

}  // namespace vcp
