// The process-wide table of up to 256 open modems.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "../../platform/win/handles.h"
#include "CDevice.h"

class DeviceTable {
public:
    static constexpr int kSize = 256;
    // How long a close waits for calls still running on the modem (each
    // transport ends its requests well within this).
    static constexpr DWORD kDrainLimitMs = 60000;
    using Factory = std::function<std::unique_ptr<CDevice>(uint8_t deviceIndex)>;

    // A counted use of the modem open at an index: while one lives, the modem
    // is neither closed nor deleted. Empty when no open modem is there.
    class Use {
    public:
        Use() = default;
        Use(Use&& o) noexcept;
        Use& operator=(Use&&) = delete;
        Use(const Use&) = delete;
        ~Use();
        explicit operator bool() const { return dev_ != nullptr; }
        CDevice& operator*() const { return *dev_; }
        CDevice* operator->() const { return dev_; }

    private:
        friend class DeviceTable;
        Use(DeviceTable* table, uint8_t index, CDevice* dev) : table_(table), index_(index), dev_(dev) {}
        DeviceTable* table_ = nullptr;
        uint8_t index_ = 0;
        CDevice* dev_ = nullptr;
    };

    static DeviceTable& Instance();

    // The modem open at index (not one being opened or closed).
    Use Acquire(uint8_t index);
    Use AcquireByHandle(uint32_t handle) { return Acquire(static_cast<uint8_t>(handle >> 8)); }

    // The object held at index in any state, for inspection by tests; never
    // to be called through while others may close it.
    CDevice* Get(uint8_t index) const;

    // Closes the modem open at index: 12 when none is open there (or it is
    // being opened or closed); the modem's Close result otherwise, the modem
    // staying open when that is not 0.
    HartDrvStatus CloseDevice(uint8_t index);
    // Closes what is open at index, then opens the modem that factory builds
    // there; a null modem gives 1.
    HartDrvStatus ReopenAt(uint8_t index, uint8_t primaryMaster, const Factory& factory);
    // Opens the modem that factory builds at the highest free index.
    HartDrvStatus OpenAtFreeIndex(uint8_t* index, uint8_t primaryMaster, const Factory& factory);

    win::CriticalSection& globalLock() { return global_; }

private:
    enum class State : uint8_t { Free, Opening, Open, Closing };
    struct Slot {
        CDevice* dev = nullptr;
        State state = State::Free;
        int uses = 0;
    };

    DeviceTable() = default;
    ~DeviceTable();

    // Highest free index with its slot lock held, or -1 with none held.
    int LockFreeSlot();
    bool IsFree(int index);
    // Stores dev at a free index whose slot lock the caller holds; the lock
    // is released. Then opens it.
    HartDrvStatus FillAndOpen(uint8_t index, std::unique_ptr<CDevice> dev, uint8_t primaryMaster);
    void Release(uint8_t index);
    std::unique_ptr<CDevice> Build(const Factory& factory, uint8_t index);

    static DeviceTable instance_;
    Slot slots_[kSize];
    win::CriticalSection slotLocks_[kSize];  // the filling of each entry
    mutable win::CriticalSection stateLock_;  // states and use counts of all entries
    win::ConditionVariable released_;         // a use ended on a closing entry
    win::CriticalSection global_;
};
