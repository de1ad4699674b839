// The process-wide table of up to 256 open modems.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "../../platform/win/handles.h"
#include "CDevice.h"

class DeviceTable {
public:
    static constexpr int kSize = 256;
    using Factory = std::function<std::unique_ptr<CDevice>(uint8_t deviceIndex)>;

    static DeviceTable& Instance();

    CDevice* Get(uint8_t index) const { return devices_[index].load(); }
    CDevice* GetByHandle(uint32_t handle) const { return Get(static_cast<uint8_t>(handle >> 8)); }

    // Highest free index with its slot lock held, or -1 with none held.
    int LockFreeSlot();
    void UnlockSlot(int index) { slotLocks_[index].unlock(); }

    HartDrvStatus OpenDeviceInSlot(uint8_t index, uint8_t primaryMaster);
    HartDrvStatus CloseDevice(uint8_t index);
    // Closes what is open at index, then opens the modem that factory builds
    // there; a null modem gives 1.
    HartDrvStatus ReopenAt(uint8_t index, uint8_t primaryMaster, const Factory& factory);
    // Opens the modem that factory builds at the highest free index.
    HartDrvStatus OpenAtFreeIndex(uint8_t* index, uint8_t primaryMaster, const Factory& factory);

    win::CriticalSection& globalLock() { return global_; }

private:
    DeviceTable();
    ~DeviceTable();

    std::atomic<CDevice*> devices_[kSize];
    win::CriticalSection slotLocks_[kSize];
    win::CriticalSection global_;
};
