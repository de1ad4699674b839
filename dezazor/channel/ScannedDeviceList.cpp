/*
 * Keeps the found devices in one vector behind a mutex and hands out copies, so no caller holds a
 * reference into the list after the lock is released.
 */
#include "ScannedDeviceList.h"

#include <cstring>

namespace {

// Identity is manufacturer, type and the three id bytes; the poll address is left out because it
// can change.
bool SameDevice(const hartch::DeviceIdentity& a, const hartch::DeviceIdentity& b) {
    return a.manufacturerId == b.manufacturerId && a.deviceType == b.deviceType &&
           std::memcmp(a.deviceId, b.deviceId, 3) == 0;
}

}  // namespace

std::vector<ScannedDevice> ScannedDeviceList::All() const {
    std::lock_guard<std::mutex> hold(lock_);
    return devices_;
}

void ScannedDeviceList::Clear() {
    std::lock_guard<std::mutex> hold(lock_);
    devices_.clear();
}

void ScannedDeviceList::Append(ScannedDevice device, bool dropSameDevice) {
    std::lock_guard<std::mutex> hold(lock_);
    if (dropSameDevice) {
        for (ScannedDevice& d : devices_) {
            if (SameDevice(d.identity, device.identity)) {
                // Replaced in place, so the other entries keep their indexes; the old tag and
                // in-use flag go too.
                d = std::move(device);
                return;
            }
        }
    }
    devices_.push_back(std::move(device));
}

std::size_t ScannedDeviceList::Count() const {
    std::lock_guard<std::mutex> hold(lock_);
    return devices_.size();
}

bool ScannedDeviceList::At(std::size_t index, ScannedDevice& device, const InUse& inUse) {
    ScannedDevice copy;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (index >= devices_.size()) return false;
        copy = devices_[index];
    }
    // Asked between the two locked sections because the callback runs foreign code that may take
    // locks of its own. The list can shrink meanwhile, hence the second bounds check.
    const bool used = inUse(copy.identity);
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (index < devices_.size()) devices_[index].inUse = used;
    }
    copy.inUse = used;
    device = std::move(copy);
    return true;
}

bool ScannedDeviceList::MarkInUse(const hartch::DeviceIdentity& identity) {
    std::lock_guard<std::mutex> hold(lock_);
    for (ScannedDevice& d : devices_) {
        if (SameDevice(d.identity, identity)) {
            d.inUse = true;
            return true;
        }
    }
    return false;
}

bool ScannedDeviceList::ChangeAddress(uint8_t from, uint8_t to) {
    std::lock_guard<std::mutex> hold(lock_);
    for (ScannedDevice& d : devices_) {
        if (d.pollAddress == from) {
            d.pollAddress = to;
            return true;
        }
    }
    return false;
}
