// The program's reach into Windows: the device service, the configuration
// keys, COM port scans, the modems' kernel devices and the NT 4.0 checks.
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "../../platform/win/handles.h"
#include "machine_names.h"
#include "model/com_ports.h"
#include "model/config_store.h"
#include "model/upgrade_image.h"
#include "usb_kernel_io.h"

namespace setup {

constexpr const char* kServiceName = kDeviceServiceName;
constexpr char kServiceKey[] = "System\\CurrentControlSet\\Services\\qxVKT DeviceService";
constexpr const char* kServiceConfigRoot = kConfigRoot;
constexpr const char* kDirectConfigRoot = kLegacyRoot;
constexpr const char* kEnumKeyPath = kEnumKey;

bool IsDeviceServiceRunning();
// False when there is no answer; else `wow64` holds it.
bool IsWow64(bool& wow64);
// The device service's program path, expanded.
bool ReadDeviceServiceImagePath(std::string& path);
// The state of the device service (SERVICE_RUNNING ...), 0 when it cannot be queried.
DWORD QueryDeviceServiceState();
// "%d.%d.%d.%d" of a file's version; false without fixed version information.
bool FileVersionText(const std::string& path, std::string& text, bool& hasResource);

// A notice with a title and a text, both string resources (the restart dialog).
using Notice = std::function<void(int titleId, int textId)>;

bool IsUsbHostControllerPresent();
bool EnableNt4UsbDriver(const Notice& notice);

// The service control manager, opened with all access.
class CServiceManager {
public:
    CServiceManager() : manager_(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)) {}
    virtual ~CServiceManager() = default;
    CServiceManager(const CServiceManager&) = delete;
    CServiceManager& operator=(const CServiceManager&) = delete;

    SC_HANDLE CreatePciService();
    SC_HANDLE OpenPciService();
    void StartPciService(SC_HANDLE service);
    void ClosePciService(SC_HANDLE service);
    void RemovePciService(SC_HANDLE service);

private:
    win::ServiceHandle manager_;
};

void CheckPciServiceOnNt4();
// The "remove" command line.
void RunRemoveCommand(uint8_t osClass);

// Direct mode: the configuration keys in the registry.
class RegistryBackend : public ConfigBackend {
public:
    explicit RegistryBackend(std::string root = kDirectConfigRoot) : root_(std::move(root)) {}
    bool ReadKey(int number, KeyValues& values) override;
    bool WriteKey(int number, const KeyValues& values) override;
    bool DeleteKey(int number) override;

private:
    std::string root_;
};

// The device service's pipe, as a table so that tests can stand between.
struct PipeClients {
    std::function<int(const char*)> deleteKey;
    std::function<int(const char*)> createKey;
    std::function<int(const char*, const char*, uint32_t, uint32_t, const void*)> setValue;
    std::function<int()> renumerate;
};
PipeClients LibraryPipeClients();

// Service mode: read from the service's configuration key, write through its pipe.
class ServiceBackend : public ConfigBackend {
public:
    explicit ServiceBackend(PipeClients pipe = LibraryPipeClients()) : pipe_(std::move(pipe)) {}
    bool ReadKey(int number, KeyValues& values) override;
    bool WriteKey(int number, const KeyValues& values) override;
    bool DeleteKey(int number) override;
    bool Finish() override;

private:
    PipeClients pipe_;
};

// Reads all values of an open key.
KeyValues ReadAllValues(HKEY key);

// COM port scans.
void ScanSerialComm(PortMasks& masks);
void ScanWin9xPorts(HKEY key, const char* subkey, PortMasks& masks);
// The COM port database's claims of COM1 to COM32 (bit k: COM(k + 1)).
uint32_t GetComDbPortUsage();
bool CreateWin9xPort(int n);
bool DeleteWin9xPort(const std::string& portName);

// A kernel device opened through the driver seam; closed through it.
class KernelDevice {
public:
    KernelDevice() = default;
    KernelDevice(IUsbKernelIo& io, HANDLE h) : io_(&io), h_(h) {}
    ~KernelDevice() { reset(); }
    KernelDevice(KernelDevice&& o) noexcept : io_(o.io_), h_(o.h_) { o.h_ = INVALID_HANDLE_VALUE; }
    KernelDevice& operator=(KernelDevice&& o) noexcept;
    KernelDevice(const KernelDevice&) = delete;
    KernelDevice& operator=(const KernelDevice&) = delete;
    explicit operator bool() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    HANDLE get() const { return h_; }
    void reset();

private:
    IUsbKernelIo* io_ = nullptr;
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

// The exclusive-use events held per device number and the modems' kernel
// devices held open; all released (events set first) on destruction.
class ModemHolds {
public:
    explicit ModemHolds(IUsbKernelIo& io = SystemUsbKernelIo()) : io_(io) {}
    ~ModemHolds();
    ModemHolds(const ModemHolds&) = delete;
    ModemHolds& operator=(const ModemHolds&) = delete;

    IUsbKernelIo& io() const { return io_; }
    // Takes the modem's exclusive-use event for `number` when no other
    // program holds it (100 ms); true when taken.
    bool HoldModemEvent(int number, uint32_t id);
    bool HoldsEvent(int number) const;
    // Takes the events of the configured USB modems (device number, id) that
    // are attached, that is whose id an open kernel device answers. A modem
    // that is not attached is not held: another program asking for it then
    // learns that it is absent, not that it is in use.
    void HoldAttachedModems(const std::vector<std::pair<int, uint32_t>>& configured);
    // Opens the first- and second-chip devices 0 to 15; true when any is held
    // by another program.
    bool OpenKernelDevices();
    // Ids of the attached USB modems: first-chip device n at n, second-chip
    // device n at 16 + n; others stay as they are.
    void ReadKernelModemIds(std::array<uint32_t, 32>& ids);
    // The handle of first-chip device n (null when not open); closing it.
    HANDLE FirstChip(int n) const;
    void CloseFirstChip(int n);
    // Tells the open kernel devices that the configuration changed.
    void NotifyKernelDevices();

private:
    IUsbKernelIo& io_;
    std::array<win::UniqueHandle, kMaxDevices> events_;
    std::array<KernelDevice, 16> first_;
    std::array<KernelDevice, 16> second_;
};

// Service mode: ids of the attached USB modems in the enumeration key (at most 32).
std::vector<uint32_t> EnumeratedModemIds();
// The id texts of a driver's enumeration ("Count", "0", "1", ...) that begin
// with `prefix`; `opened` tells whether the key with its count was there.
std::vector<std::string> InstanceIdTexts(const char* keyPath, const char* prefix, bool* opened = nullptr);
// Broadcasts the gateway search and collects up to 16 idents until a second
// passes without answers, at most kGatewaySearchLimitMs; true when any answered.
constexpr DWORD kGatewaySearchLimitMs = 5000;
bool SearchNetworkGateways(std::array<uint32_t, 32>& ids);

// The upgrade's loader, firmware and descriptor files from the library's
// firmware folder (REG_SZ "UsbFirmwareFolder"), else the program's own;
// nothing when one is missing or not of its form.
std::optional<UpgradeImages> LoadUpgradeImages();

// Service mode's in-use test: true when a modem of the enumeration key is
// held by another program.
bool EnumeratedModemHeld();

}  // namespace setup
