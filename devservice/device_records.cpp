/*
 * Keeps one registry value per attached modem, named by its device path and holding its id, and
 * signals waiting programs when the set changes. EnumerateDevices fills the records from the
 * interfaces present, while OnDeviceEvent turns system broadcasts into DeviceArrival or
 * DeviceRemoval. Listing and arrival both ask the modem for its id over WinUSB. Arrival and
 * removal update the registry first and pulse the event afterwards; a lock guards the event and
 * the counter pointer.
 */
#include "device_records.h"

#include <dbt.h>
#include <setupapi.h>

#include <vector>

#include "../platform/win/device_info_set.h"
#include "../platform/win/handles.h"
#include "service_log.h"

namespace devsvc {

const GUID GUID_DEVINTERFACE_VKT_USB_MODEM = {
    0x2EDD43E1, 0xD9A1, 0x4462, {0x9E, 0x4D, 0xEC, 0x3A, 0x63, 0x10, 0x3B, 0xC9}};
const GUID GUID_DEVINTERFACE_VKT_VCP = {0x8217B63C, 0x4BEF, 0x45B9, {0xA0, 0x2A, 0x5C, 0x1E, 0xCD, 0x4A, 0xC3, 0x53}};

namespace {

// Longest device name taken from a broadcast, in characters; the rest is cut off. The converted
// name gets two bytes for each character and one for the NUL, 2001 in all.
constexpr int kMaxDeviceName = 1000;
constexpr uint8_t kDeviceDescriptorType = 1;

// Opens the key or creates it if missing. Being volatile, it lives in memory only and is gone
// after a restart of Windows; the 32-bit view is the same for 32-bit and 64-bit programs. Callers
// must test the result, which is empty on failure.
win::RegKey CreateEnumKey() {
    win::RegKey key;
    key.create(HKEY_LOCAL_MACHINE, kEnumKeyPath, KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, REG_OPTION_VOLATILE);
    return key;
}

// Setting an existing path again overwrites its id, so a repeated arrival leaves one record. An
// unreadable id is recorded as 0.
void SetEnumValue(const char* devicePath, uint32_t id) {
    const win::RegKey key = CreateEnumKey();
    if (!key) return;
    DWORD data = id;
    RegSetValueExA(key.get(), devicePath, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data);
}

}  // namespace

void TraceCurrentPortUsage(IInstallApi& install) {
    ComDatabase db(install);
    if (db.Open() != ERROR_SUCCESS) {
        SVC_LOG(kLogFailure, "ComDBOpen() failed (code: %lu)", GetLastError());
        return;
    }
    DWORD ports = 0;
    // The first call passes no buffer and only asks for the number of ports. The second gets one
    // bit per port, rounded up to whole bytes: 256 ports need 32 bytes, 257 need 33.
    if (install.ComDBGetCurrentPortUsage(db.get(), nullptr, 0, kComDbReportBits, &ports) != ERROR_SUCCESS) {
        SVC_LOG(kLogFailure, "ComDBGetCurrentPortUsage() for max ports failed (code: %lu)", GetLastError());
    } else {
        SVC_LOG(kLogInfo, "Max Ports: %lu", ports);
        std::vector<BYTE> bits((static_cast<size_t>(ports) + 7) / 8);
        DWORD reported = 0;
        if (!bits.empty() && install.ComDBGetCurrentPortUsage(db.get(), bits.data(), static_cast<DWORD>(bits.size()),
                                                              kComDbReportBits, &reported) != ERROR_SUCCESS) {
            SVC_LOG(kLogFailure, "ComDBGetCurrentPortUsage() for port bits failed (code: %lu)", GetLastError());
        } else {
            // The lowest bit of byte 0 is COM1; bit 2 of byte 1 gives 8 * 1 + 2 + 1, COM11.
            for (size_t k = 0; k < bits.size(); ++k)
                for (int b = 0; b < 8; ++b)
                    if (bits[k] & (1u << b)) SVC_LOG(kLogInfo, "COM%u in use", static_cast<unsigned>(8 * k + b + 1));
        }
    }
}

void CDeviceRecords::DeleteEnumKey() {
    win::RegKey parent;
    if (parent.create(HKEY_LOCAL_MACHINE, kDevicesKeyPath, KEY_ALL_ACCESS | KEY_WOW64_32KEY) != ERROR_SUCCESS) return;
    RegDeleteKeyA(parent.get(), "Enum");
}

void CDeviceRecords::EnumerateDevices(IInstallApi& install) {
    TraceCurrentPortUsage(install);
    const win::DeviceInfoSet devices(
        SetupDiGetClassDevsA(&GUID_DEVINTERFACE_VKT_USB_MODEM, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT));
    if (!devices) return;
    HDEVINFO set = devices.get();
    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA iface{};
        iface.cbSize = sizeof iface;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_VKT_USB_MODEM, index, &iface)) break;
        DWORD needed = 0;
        // This call is expected to fail for lack of a buffer; it is made for the size it stores in
        // needed.
        SetupDiGetDeviceInterfaceDetailA(set, &iface, nullptr, 0, &needed, nullptr);
        if (needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) break;
        std::vector<uint8_t> buffer(needed);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
        // SetupAPI wants the size of the fixed structure here, not of the whole buffer with the
        // path.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (!SetupDiGetDeviceInterfaceDetailA(set, &iface, detail, needed, nullptr, nullptr)) break;
        uint32_t id = GetDeviceSerialNumber(detail->DevicePath);
        SVC_LOG(kLogInfo, "EnumerateDevices: %s (serial: %d)", detail->DevicePath, static_cast<int>(id));
        SetEnumValue(detail->DevicePath, id);
    }
}

uint32_t CDeviceRecords::GetDeviceSerialNumber(const char* devicePath) {
    // Share mode 0 asks for sole use, so the open fails while another program holds the device.
    // WinUSB requires a handle opened with FILE_FLAG_OVERLAPPED.
    const win::UniqueHandle file(CreateFileA(devicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                             FILE_FLAG_OVERLAPPED, nullptr));
    if (!file) {
        SVC_LOG(kLogFailure, "Could not open USB <%s>, error %lu", devicePath, GetLastError());
        return 0;
    }
    uint32_t id = 0;
    void* usb = nullptr;
    if (!usb_.Initialize(file.get(), &usb)) {
        SVC_LOG(kLogFailure, "WinUsb_Initialize() failed, error %lu", GetLastError());
    } else {
        uint8_t descriptor[18] = {};
        ULONG got = 0;
        if (!usb_.GetDescriptor(usb, kDeviceDescriptorType, 0, 0, descriptor, sizeof descriptor, &got)) {
            SVC_LOG(kLogFailure, "WinUsb_GetDescriptor() failed, error %lu", GetLastError());
        } else {
            // Bytes 12 and 13 of a USB device descriptor hold the release number, low byte first.
            // It decides the length of the id: 4 bytes if it is not zero, otherwise 2. The unused
            // answer bytes stay 0, so a short answer 34 12 (hex) gives 0x1234.
            uint16_t bcdDevice = static_cast<uint16_t>(descriptor[12] | descriptor[13] << 8);
            UsbSetupPacket setup{0xC0, VR_READ_ID, 0, 0, static_cast<uint16_t>(bcdDevice != 0 ? 4 : 2)};
            uint8_t answer[4] = {};
            ULONG n = 0;
            if (!usb_.ControlTransfer(usb, setup, answer, setup.length, &n))
                SVC_LOG(kLogFailure, "WinUsb_ControlTransfer() failed, error %lu", GetLastError());
            else
                id = static_cast<uint32_t>(answer[0]) | static_cast<uint32_t>(answer[1]) << 8 |
                     static_cast<uint32_t>(answer[2]) << 16 | static_cast<uint32_t>(answer[3]) << 24;
        }
        // The WinUSB handle is freed before the file handle it was made from, which closes on
        // return.
        usb_.Free(usb);
    }
    return id;
}

void CDeviceRecords::SetPnpEvent(HANDLE pnpEvent) {
    // PulsePnpEvent holds the same lock, so once this returns no pulse is still using the former
    // handle.
    win::Hold<win::CriticalSection> hold(pnpLock_);
    pnpEvent_ = pnpEvent;
}

void CDeviceRecords::SetPnpCount(volatile LONG* count) {
    win::Hold<win::CriticalSection> hold(pnpLock_);
    pnpCount_ = count;
}

// The count goes up first; then the event releases every thread waiting on
// it at that moment (set and reset, never pulsed).
void CDeviceRecords::PulsePnpEvent() {
    win::Hold<win::CriticalSection> hold(pnpLock_);
    if (pnpCount_ != nullptr) InterlockedIncrement(pnpCount_);
    if (pnpEvent_ != nullptr) {
        SetEvent(pnpEvent_);
        ResetEvent(pnpEvent_);
    }
}

void CDeviceRecords::DeviceArrival(const char* devicePath) {
    uint32_t id = GetDeviceSerialNumber(devicePath);
    SVC_LOG(kLogInfo, "DeviceArrival: %s (serial: %d)", devicePath, static_cast<int>(id));
    SetEnumValue(devicePath, id);
    // Comes after the record is written, so that a woken program finds the new modem in the key.
    PulsePnpEvent();
}

void CDeviceRecords::DeviceRemoval(const char* devicePath) {
    if (const win::RegKey key = CreateEnumKey()) RegDeleteValueA(key.get(), devicePath);
    PulsePnpEvent();
}

bool CDeviceRecords::OnDeviceEvent(DWORD eventType, const void* eventData) {
    if (eventType != DBT_DEVICEARRIVAL && eventType != DBT_DEVICEREMOVECOMPLETE) return false;
    const auto* header = static_cast<const DEV_BROADCAST_HDR*>(eventData);
    if (header == nullptr || header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) return false;
    const auto* iface = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(eventData);
    // The name runs to the end of the broadcast's size; never past it.
    size_t nameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
    if (header->dbch_size <= nameOffset) return false;
    // The test above keeps this subtraction from wrapping round. With the name at offset 28, a
    // broadcast of 48 bytes has room for (48 - 28) / 2 = 10 characters.
    size_t maxChars = (header->dbch_size - nameOffset) / sizeof(wchar_t);
    size_t len = 0;
    while (len < maxChars && iface->dbcc_name[len] != L'\0') ++len;
    if (len > kMaxDeviceName) len = kMaxDeviceName;
    char name[kMaxDeviceName * 2 + 1] = {};
    int n = WideCharToMultiByte(CP_ACP, 0, iface->dbcc_name, static_cast<int>(len), name, sizeof name - 1, nullptr,
                                nullptr);
    // With an explicit length the conversion writes no NUL, so it is added here; one byte was held
    // back for it.
    name[n > 0 ? n : 0] = '\0';
    if (eventType == DBT_DEVICEARRIVAL)
        DeviceArrival(name);
    else
        DeviceRemoval(name);
    return true;
}

}  // namespace devsvc
