// The DTM's HART services as plain rules: which modem kind fits which DTM
// device type, the function-call document, the configured modem's id and
// kind through the driver library's tables, and the two dialog flows
// (scan range, address of a new device DTM). Results are HRESULT values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace dtm {

// Modem kinds of the driver library.
namespace modemkind {
inline constexpr uint8_t None = 0, Usb = 1, Stick = 4, Bluetooth = 5, Gateway = 6, BluetoothUsb = 7;
}

bool DeviceTypeAllowed(uint8_t modemKind, uint32_t dtmDeviceType);

std::wstring FunctionCallDocument(int32_t functionId);

struct ModemEntry {
    uint8_t kind = 0;
    uint32_t id = 0;
};

// The driver library's modem tables (status 0: an entry was given).
class ModemTables {
public:
    virtual ~ModemTables() = default;
    virtual int AttachedDevices(uint8_t code, ModemEntry& entry) = 0;
    virtual int GetDriverConfiguration(uint8_t number, ModemEntry& entry) = 0;
};

inline constexpr uint32_t kNoModemId = 0xFFFFFFFFu;

// The configured modem's id for a device number (255: a fresh scan of the
// attached modems, else configuration 0); nullopt when none answers.
std::optional<uint32_t> ConfiguredModemId(ModemTables& tables, uint8_t deviceNumber);
// The kind of the modem with that id: the attached list first, then the configurations.
std::optional<uint8_t> FindModemKind(ModemTables& tables, uint32_t id);

// DTM parameters the dialogs exchange with the pages.
class DialogParameters {
public:
    virtual ~DialogParameters() = default;
    virtual void WriteI4(uint32_t id, int32_t value) = 0;
    virtual std::optional<int32_t> ReadI4(uint32_t id) = 0;  // nullopt: not VT_I4
};

// The frame's dialog service: shows a function and returns when it closes.
class DialogService {
public:
    virtual ~DialogService() = default;
    virtual long ShowFunction(const std::wstring& callDocument, bool& ok) = 0;
};

inline constexpr long kAbort = static_cast<long>(0x80004004L), kNoInterface = static_cast<long>(0x80004002L),
                      kInvalidArg = static_cast<long>(0x80070057L);

// Parameters 980/981 start at 0/63; the page writes them.
long ScanRangeViaDialog(DialogService* service, DialogParameters& parameters, int32_t& start, int32_t& end);
// Parameter 1012 carries the address both ways, 1011 non-zero means cancelled.
long DeviceDtmAddressViaDialog(DialogService* service, DialogParameters& parameters, int32_t* address);

}  // namespace dtm
