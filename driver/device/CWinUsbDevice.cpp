/*
 * Drives one USB modem through WinUSB, from opening it to closing it. The constructor takes a
 * counted share of the process-wide library and copies its function table. Open then finds the
 * device path, locks the modem id, opens the file and the WinUSB handle, loads the firmware and
 * starts the I/O thread, in that order. Requests reach DoTransfer and leave through Control.
 * CleanupOpen, ReleaseDevice and the destructor undo the steps in reverse, and the last object to
 * give up its share unloads the library.
 */
#include "CWinUsbDevice.h"

#include <string>

#include "device_table.h"
#include "transports.h"
#include "configuration.h"
#include "usb_firmware.h"

using win::CriticalSection;
using win::Hold;

namespace {

// The process's WinUSB library, under the device table's global lock.
struct WinUsbLibrary {
    HMODULE module = nullptr;
    WinUsbFunctions functions;
    int uses = 0;
};
WinUsbLibrary g_library;
WinUsbLibrary& Library() { return g_library; }

// Under the global lock.
bool LoadWinUsb() {
    WinUsbLibrary& lib = Library();
    if (lib.module != nullptr) return true;
    // Loading into locals keeps the shared table unchanged when the load fails.
    WinUsbFunctions f;
    HMODULE m = win::LoadWinUsb(f);
    if (m == nullptr) return false;
    lib.module = m;
    lib.functions = f;
    return true;
}

}  // namespace

bool IsWinUsbLibraryLoaded() {
    Hold<CriticalSection> hold(DeviceTable::Instance().globalLock());
    return Library().module != nullptr;
}

std::unique_ptr<CDevice> MakeUsbModem(uint8_t deviceIndex, uint32_t id, bool winUsbMode) {
    if (winUsbMode) return std::make_unique<CWinUsbDevice>(deviceIndex, id);
    return std::make_unique<CUsbDevice>(deviceIndex, id);
}

int CWinUsbDevice::WinUsbUseCount() {
    Hold<CriticalSection> hold(DeviceTable::Instance().globalLock());
    return Library().uses;
}

CWinUsbDevice::CWinUsbDevice(uint8_t deviceIndex, uint32_t id) : CUsbDevice(deviceIndex, id) {
    Hold<CriticalSection> hold(DeviceTable::Instance().globalLock());
    counted_ = LoadWinUsb();
    if (counted_) {
        ++Library().uses;
        // Each object calls through its own copy of the table, so transfers need no global lock.
        // The copied pointers stay valid as long as this object's use is counted.
        winusb_ = Library().functions;
    }
}

CWinUsbDevice::~CWinUsbDevice() {
    StopIoThread();  // the modem's work uses this class's members
    // The use count is not lowered on this path either, so no later destructor can unload the code
    // that the stuck transfer is running.
    if (ioThreadStuck()) {
        // A transfer still runs on the handle and in the library: both stay.
        (void)deviceHandle_.release();
        return;
    }
    // Free is library code and works on the open file, so it comes before the file is closed and
    // before the use count can reach 0.
    if (winUsbHandle_ != nullptr) winusb_.Free(winUsbHandle_);
    winUsbHandle_ = nullptr;
    deviceHandle_.reset();
    UnlockUsbModemId();
    if (counted_) {
        Hold<CriticalSection> hold(DeviceTable::Instance().globalLock());
        WinUsbLibrary& lib = Library();
        if (--lib.uses == 0 && lib.module != nullptr) {
            FreeLibrary(lib.module);
            lib.module = nullptr;
            lib.functions = {};
        }
    }
}

bool CWinUsbDevice::Control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* buffer,
                            uint16_t length, uint32_t* transferred) {
    WINUSB_SETUP_PACKET setup{};
    setup.RequestType = requestType;
    setup.Request = request;
    setup.Value = value;
    setup.Index = index;
    setup.Length = length;
    ULONG n = 0;
    const BOOL ok = winusb_.ControlTransfer(winUsbHandle_, setup, buffer, length, &n, nullptr);
    if (transferred) *transferred = n;
    return ok != FALSE;
}

// Only an IN request reports a byte count; for an OUT request answered stays 0 and the count goes
// into a local.
bool CWinUsbDevice::DoTransfer(const Transfer& t, uint8_t* answer, uint32_t* answered) {
    *answered = 0;
    if (t.in) return Control(usb::kRequestTypeVendorIn, t.request, t.value, t.index, answer, t.length, answered);
    uint32_t n = 0;
    return Control(usb::kRequestTypeVendorOut, t.request, t.value, t.index, const_cast<uint8_t*>(t.data.data()),
                   t.length, &n);
}

bool CWinUsbDevice::DownloadFirmwareWinUsb(const std::vector<uint8_t>& image) {
    const uint16_t reg = secondChip_ ? usb::kSecondChipCpuRegister : usb::kFirstChipCpuRegister;
    const bool ok = usb::DownloadFirmware(image, reg, [&](uint16_t address, std::span<const uint8_t> bytes) {
        return WriteChipRam(address, bytes);
    });
    if (ok) Sleep(80);
    return ok;
}

// The bytes are copied because Control takes a non-const pointer. A block larger than kMaxRamWrite
// is refused, not split, so the image must arrive in pieces that fit.
bool CWinUsbDevice::WriteChipRam(uint16_t address, std::span<const uint8_t> bytes) {
    uint8_t buf[usb::kMaxRamWrite];
    if (bytes.size() > sizeof buf) return false;
    std::copy(bytes.begin(), bytes.end(), buf);
    return Control(usb::kRequestTypeVendorOut, usb::VR_FIRMWARE_LOAD, address, 0, buf,
                   static_cast<uint16_t>(bytes.size()), nullptr);
}

// Usable after any step of Open that follows the id lock: a null WinUSB handle is skipped, and
// clearing it keeps the destructor from freeing it a second time.
void CWinUsbDevice::CleanupOpen() {
    if (winUsbHandle_ != nullptr) winusb_.Free(winUsbHandle_);
    winUsbHandle_ = nullptr;
    threadEnded_.set();
    deviceHandle_.reset();
    UnlockUsbModemId();
}

HartDrvStatus CWinUsbDevice::Open() {
    if (!counted_) return HART_OPEN_FAILED;
    std::string path;
    if (!FindEnumDevicePath(portOrId_, path)) return HART_NOT_FOUND;
    const HartDrvStatus locked = LockUsbModemId(usb::ModemIdEventName(portOrId_).c_str());
    if (locked != HART_OK) return locked;

    // Share mode 0 makes the open fail while another handle to the device exists. WinUSB needs a
    // file opened for overlapped I/O.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // Read before UnlockUsbModemId, whose work could replace the error code.
        const DWORD err = GetLastError();
        UnlockUsbModemId();
        if (err == ERROR_SHARING_VIOLATION || err == ERROR_BUSY || err == ERROR_PIPE_BUSY) return HART_IN_USE;
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return HART_NOT_FOUND;
        return HART_OPEN_FAILED;
    }
    deviceHandle_.reset(file);
    if (!winusb_.Initialize(file, &winUsbHandle_)) {
        winUsbHandle_ = nullptr;
        CleanupOpen();
        return HART_OPEN_FAILED;
    }
    UCHAR descriptor[usb::kDeviceDescriptorSize] = {};
    ULONG n = 0;
    if (!winusb_.GetDescriptor(winUsbHandle_, usb::kDescriptorDevice, 0, 0, descriptor, sizeof descriptor, &n)) {
        CleanupOpen();
        return HART_OPEN_FAILED;
    }
    const auto productId = usb::DescriptorProductId(std::span<const uint8_t>(descriptor, n));
    if (!productId) {
        CleanupOpen();
        return HART_OPEN_FAILED;
    }
    // Set before the download, since it picks both the firmware image and the CPU register.
    secondChip_ = *productId == usb::kSecondChipProductId ? 1 : 0;
    std::vector<uint8_t> image;
    if (!LoadUsbFirmwareImage(secondChip_ != 0, image) || !DownloadFirmwareWinUsb(image)) {
        CleanupOpen();
        return HART_OPEN_FAILED;
    }
    if (!StartIoThread()) {
        CleanupOpen();
        return HART_OPEN_FAILED;
    }
    return HART_OK;
}

// Polling waits for the first success here, because PollAllowed returns masterModeSet_; a later
// failure does not clear it.
HartDrvStatus CWinUsbDevice::SetMasterMode(uint8_t primary) {
    const HartDrvStatus r = CUsbDevice::SetMasterMode(primary);
    if (r == HART_OK) masterModeSet_.store(true);
    return r;
}

// The WinUSB handle is freed before its file is closed.
void CWinUsbDevice::ReleaseDevice() {
    if (winUsbHandle_ != nullptr) winusb_.Free(winUsbHandle_);
    winUsbHandle_ = nullptr;
    deviceHandle_.reset();
    UnlockUsbModemId();
}
