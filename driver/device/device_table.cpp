#include "device_table.h"

DeviceTable& DeviceTable::Instance() {
    static DeviceTable table;
    return table;
}

DeviceTable::DeviceTable() {
    for (auto& d : devices_) d.store(nullptr);
}

// Unloading the library closes nothing: clients close their modems first.
DeviceTable::~DeviceTable() = default;

int DeviceTable::LockFreeSlot() {
    for (int i = kSize - 1; i >= 0; --i) {
        slotLocks_[i].lock();
        if (devices_[i].load() == nullptr) return i;
        slotLocks_[i].unlock();
    }
    return -1;
}

HartDrvStatus DeviceTable::OpenDeviceInSlot(uint8_t index, uint8_t primaryMaster) {
    CDevice* dev = devices_[index].load();
    HartDrvStatus r = dev->Open();
    if (r == HART_OK) {
        dev->setPrimaryMaster(primaryMaster);
        r = dev->SetMasterMode(primaryMaster);
        if (r == HART_OK) return HART_OK;
    }
    // A modem whose Close cannot stop its threads stays in the table rather
    // than being deleted under them.
    if (dev->Close() != HART_OK) return r;
    devices_[index].store(nullptr);
    delete dev;
    return r;
}

HartDrvStatus DeviceTable::CloseDevice(uint8_t index) {
    CDevice* dev = devices_[index].load();
    if (dev == nullptr) return HART_NOT_INITIALIZED;
    const HartDrvStatus r = dev->Close();
    if (r != HART_OK) return r;
    devices_[index].store(nullptr);
    delete dev;
    return HART_OK;
}

HartDrvStatus DeviceTable::ReopenAt(uint8_t index, uint8_t primaryMaster, const Factory& factory) {
    const HartDrvStatus closed = CloseDevice(index);
    if (closed != HART_OK && closed != HART_NOT_INITIALIZED) return closed;
    slotLocks_[index].lock();
    if (devices_[index].load() != nullptr) {
        slotLocks_[index].unlock();
        return HART_OPEN_FAILED;
    }
    std::unique_ptr<CDevice> dev = factory(index);
    if (!dev) {
        slotLocks_[index].unlock();
        return HART_OPEN_FAILED;
    }
    devices_[index].store(dev.release());
    slotLocks_[index].unlock();
    return OpenDeviceInSlot(index, primaryMaster);
}

HartDrvStatus DeviceTable::OpenAtFreeIndex(uint8_t* index, uint8_t primaryMaster, const Factory& factory) {
    const int slot = LockFreeSlot();
    if (slot < 0) return HART_NO_FREE_SLOT;
    const uint8_t i = static_cast<uint8_t>(slot);
    std::unique_ptr<CDevice> dev = factory(i);
    if (!dev) {
        slotLocks_[slot].unlock();
        return HART_OPEN_FAILED;
    }
    devices_[slot].store(dev.release());
    slotLocks_[slot].unlock();
    const HartDrvStatus r = OpenDeviceInSlot(i, primaryMaster);
    if (r == HART_OK) *index = i;
    return r;
}
