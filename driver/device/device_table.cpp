#include "device_table.h"

#include <utility>

using win::CriticalSection;
using win::Hold;

// Made when the library is loaded, by the runtime's start-up rather than on
// a caller's first use.
DeviceTable DeviceTable::instance_;

DeviceTable& DeviceTable::Instance() { return instance_; }

// Unloading the library closes nothing: clients close their modems first (a
// modem left open keeps the library loaded through its threads).
DeviceTable::~DeviceTable() = default;

// The factory runs under the slot lock; a throw releases it.
std::unique_ptr<CDevice> DeviceTable::Build(const Factory& factory, uint8_t index) {
    try {
        return factory(index);
    } catch (...) {
        slotLocks_[index].unlock();
        throw;
    }
}

DeviceTable::Use::Use(Use&& o) noexcept
    : table_(std::exchange(o.table_, nullptr)), index_(o.index_), dev_(std::exchange(o.dev_, nullptr)) {}

DeviceTable::Use::~Use() {
    if (table_ != nullptr) table_->Release(index_);
}

DeviceTable::Use DeviceTable::Acquire(uint8_t index) {
    Hold<CriticalSection> hold(stateLock_);
    Slot& s = slots_[index];
    if (s.state != State::Open) return Use();
    ++s.uses;
    return Use(this, index, s.dev);
}

void DeviceTable::Release(uint8_t index) {
    Hold<CriticalSection> hold(stateLock_);
    Slot& s = slots_[index];
    if (--s.uses == 0 && s.state == State::Closing) released_.notifyAll();
}

CDevice* DeviceTable::Get(uint8_t index) const {
    Hold<CriticalSection> hold(stateLock_);
    return slots_[index].dev;
}

bool DeviceTable::IsFree(int index) {
    Hold<CriticalSection> hold(stateLock_);
    return slots_[index].state == State::Free;
}

int DeviceTable::LockFreeSlot() {
    for (int i = kSize - 1; i >= 0; --i) {
        slotLocks_[i].lock();
        if (IsFree(i)) return i;
        slotLocks_[i].unlock();
    }
    return -1;
}

// The opening runs without the slot lock; meanwhile the entry is taken but
// no export reaches the modem.
HartDrvStatus DeviceTable::FillAndOpen(uint8_t index, std::unique_ptr<CDevice> owned, uint8_t primaryMaster) {
    CDevice* dev = owned.get();
    {
        Hold<CriticalSection> hold(stateLock_);
        slots_[index].dev = owned.release();
        slots_[index].state = State::Opening;
    }
    slotLocks_[index].unlock();

    dev->setPrimaryMaster(primaryMaster);  // known while opening
    HartDrvStatus r = dev->Open();
    if (r == HART_OK) {
        r = dev->SetMasterMode(primaryMaster);
    }
    if (r == HART_OK) {
        Hold<CriticalSection> hold(stateLock_);
        slots_[index].state = State::Open;
        return HART_OK;
    }
    // A modem whose Close cannot stop its threads stays in the table (open,
    // so that a later close can try again) rather than being deleted under
    // them.
    const bool closed = dev->Close() == HART_OK;
    {
        Hold<CriticalSection> hold(stateLock_);
        if (!closed) {
            slots_[index].state = State::Open;
            return r;
        }
        slots_[index].dev = nullptr;
        slots_[index].state = State::Free;
    }
    delete dev;
    return r;
}

HartDrvStatus DeviceTable::CloseDevice(uint8_t index) {
    Slot& s = slots_[index];
    CDevice* dev;
    {
        Hold<CriticalSection> hold(stateLock_);
        if (s.state != State::Open) return HART_NOT_INITIALIZED;
        // Later callers get 12; the calls still running end first.
        s.state = State::Closing;
        dev = s.dev;
        const uint64_t deadline = GetTickCount64() + kDrainLimitMs;
        while (s.uses > 0) {
            const uint64_t now = GetTickCount64();
            if (now >= deadline) {
                s.state = State::Open;
                return HART_THREAD_BLOCKED;
            }
            released_.wait(stateLock_, static_cast<DWORD>(deadline - now));
        }
    }
    const HartDrvStatus r = dev->Close();
    {
        Hold<CriticalSection> hold(stateLock_);
        if (r != HART_OK) {
            s.state = State::Open;
            return r;
        }
        s.dev = nullptr;
        s.state = State::Free;
    }
    delete dev;
    return HART_OK;
}

HartDrvStatus DeviceTable::ReopenAt(uint8_t index, uint8_t primaryMaster, const Factory& factory) {
    const HartDrvStatus closed = CloseDevice(index);
    if (closed != HART_OK && closed != HART_NOT_INITIALIZED) return closed;
    slotLocks_[index].lock();
    if (!IsFree(index)) {
        slotLocks_[index].unlock();
        return HART_OPEN_FAILED;
    }
    std::unique_ptr<CDevice> dev = Build(factory, index);
    if (!dev) {
        slotLocks_[index].unlock();
        return HART_OPEN_FAILED;
    }
    return FillAndOpen(index, std::move(dev), primaryMaster);
}

HartDrvStatus DeviceTable::OpenAtFreeIndex(uint8_t* index, uint8_t primaryMaster, const Factory& factory) {
    const int slot = LockFreeSlot();
    if (slot < 0) return HART_NO_FREE_SLOT;
    const uint8_t i = static_cast<uint8_t>(slot);
    std::unique_ptr<CDevice> dev = Build(factory, i);
    if (!dev) {
        slotLocks_[slot].unlock();
        return HART_OPEN_FAILED;
    }
    const HartDrvStatus r = FillAndOpen(i, std::move(dev), primaryMaster);
    if (r == HART_OK) *index = i;
    return r;
}
