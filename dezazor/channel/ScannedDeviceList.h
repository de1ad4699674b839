// The devices the channel found on its loop, by a connect or a scan, as the
// pages list them. Guarded: the worker fills it while the pages read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "hart_channel_protocol.h"

// A device found by a connect or a scan.
struct ScannedDevice {
    hartch::DeviceIdentity identity;
    uint8_t pollAddress = 0;
    bool inUse = false;
    std::wstring tag;  // read by a scan
};

class ScannedDeviceList {
public:
    // Whether a device is in use (asked without the list's lock).
    using InUse = std::function<bool(const hartch::DeviceIdentity&)>;

    std::vector<ScannedDevice> All() const;
    void Clear();
    // Appends; with dropSameDevice an entry of the same device is replaced instead.
    void Append(ScannedDevice device, bool dropSameDevice);
    std::size_t Count() const;
    // The entry with its in-use flag recomputed (and stored); false past the end.
    bool At(std::size_t index, ScannedDevice& device, const InUse& inUse);
    // Marks the entry of that device in use; false when none is listed.
    bool MarkInUse(const hartch::DeviceIdentity& identity);
    // The first entry at the address moves to the new one; false when none is there.
    bool ChangeAddress(uint8_t from, uint8_t to);

private:
    mutable std::mutex lock_;
    std::vector<ScannedDevice> devices_;
};
