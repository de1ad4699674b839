// The flat exported interface of modemlink.dll.
#include <windows.h>

#include <exception>

#include "../device/attached_devices.h"
#include "../device/configuration.h"
#include "../device/device_table.h"
#include "modemlink.h"

namespace {

// No C++ exception leaves the library.
template <class F>
HartDrvStatus Guarded(F&& f) noexcept {
    // The function is noexcept, so an exception escaping f would end the process; caught here, it
    // becomes status 3 instead.
    try {
        return f();
    } catch (...) {
        return HART_DRIVER_ERROR;
    }
}

DeviceTable& Table() { return DeviceTable::Instance(); }

// Exports that address an open modem by device index.
template <class F>
HartDrvStatus WithDevice(uint8_t index, F&& f) noexcept {
    // dev stays in scope until f has returned, so the table's Use covers the whole call. An index
    // without an open modem gives 12 before f looks at its arguments. The return type is spelled
    // out because the enum constant and the status byte would otherwise be deduced as different
    // types.
    return Guarded([&]() -> HartDrvStatus {
        const DeviceTable::Use dev = Table().Acquire(index);
        if (!dev) return HART_NOT_INITIALIZED;
        return f(*dev);
    });
}

// Exports that take a connection handle.
template <class F>
HartDrvStatus WithHandle(HartConnHandle handle, F&& f) noexcept {
    // The handle alone finds the modem, so these exports take no index; one that finds none gives
    // 43, not 12.
    return Guarded([&]() -> HartDrvStatus {
        const DeviceTable::Use dev = Table().AcquireByHandle(handle);
        if (!dev) return HART_BAD_CONNECTION_HANDLE;
        return f(*dev);
    });
}

}  // namespace

extern "C" {

HartDrvStatus MODEMLINK_CDECL viDUDU_DeviceInit(uint8_t deviceIndex, uint8_t primaryMaster) {
    return Guarded([&] {
        // The mode is asked before the slot lock is taken.
        const bool winUsb = IsWinUsbMode();
        // The table gets a factory, not a finished device; the captured mode spares the factory
        // from asking for it again.
        return Table().ReopenAt(deviceIndex, primaryMaster,
                                [winUsb](uint8_t i) { return CreateConfiguredDevice(i, winUsb); });
    });
}

// Goes through SendFrame, not the transport's Send: SendFrame counts the frame as in flight
// beforehand and takes the count back when sending fails.
HartDrvStatus MODEMLINK_CDECL viDUDU_Send(uint8_t deviceIndex, uint8_t preambleCount, uint8_t length,
                                          const uint8_t* frame) {
    return WithDevice(deviceIndex, [&](CDevice& d) { return d.SendFrame(preambleCount, length, frame); });
}

// In CDevice::Receive the three outputs are written only with HART_OK. An empty ring gives the
// modem's sticky status if one is set, else 8. A removed-modem entry is not taken off the ring, so
// later calls keep returning 13.
HartDrvStatus MODEMLINK_CDECL viDUDU_Receive(uint8_t deviceIndex, uint8_t* kind, uint8_t* length, uint8_t* data) {
    return WithDevice(deviceIndex, [&](CDevice& d) { return d.Receive(kind, length, data); });
}

HartDrvStatus MODEMLINK_CDECL viDUDU_SetParam(uint8_t deviceIndex, uint8_t retryCount) {
    return WithDevice(deviceIndex, [&](CDevice& d) { return d.SetParam(retryCount); });
}

HartDrvStatus MODEMLINK_CDECL viDUDU_GetParam(uint8_t deviceIndex, uint8_t* retryCount) {
    return WithDevice(deviceIndex, [&](CDevice& d) -> HartDrvStatus {
        // Checked only once the modem is found: a null pointer with an unopened index gives 12,
        // with an open one 4.
        if (retryCount == nullptr) return HART_INVALID_PARAMETER;
        return d.GetParam(retryCount);
    });
}

// Passes the index straight to the table and takes no Use of the modem here, unlike the exports
// that work on an open device.
HartDrvStatus MODEMLINK_CDECL viDUDU_CloseDevice(uint8_t deviceIndex) {
    return Guarded([&] { return Table().CloseDevice(deviceIndex); });
}

// The callback runs on the modem's handler thread, not on the caller's, and user is handed back
// unchanged. A second start gives 10 until the first handler is stopped, even when the new
// callback is null.
HartDrvStatus MODEMLINK_CDECL viDUDU_StartMessageHandler(uint8_t deviceIndex, HartMessageCallback callback,
                                                         void* user) {
    return WithDevice(deviceIndex, [&](CDevice& d) { return d.StartMessageHandler(callback, user); });
}

// Called from the callback this gives 35, since the handler would be waiting for itself. A stop
// that times out also gives 35 and can be tried again; with no handler running the answer is 9.
HartDrvStatus MODEMLINK_CDECL viDUDU_StopMessageHandler(uint8_t deviceIndex) {
    return WithDevice(deviceIndex, [&](CDevice& d) { return d.StopMessageHandler(); });
}

HartDrvStatus MODEMLINK_CDECL viDUDU_DynamicInit(const char* name, uint8_t* deviceIndex, uint8_t primaryMaster) {
    return Guarded([&] { return DynamicInitDevice(name, deviceIndex, primaryMaster); });
}

HartDrvStatus MODEMLINK_CDECL viDUDU_GetDriverConfiguration(uint8_t deviceNumber, HartDeviceEntry* entry) {
    // The walk has a mode query of its own that depends on the device number, where DeviceInit and
    // SetDriverConfiguration use IsWinUsbMode. It is called inside the guard, so an exception from
    // it also becomes status 3.
    return Guarded([&] { return GetDriverConfiguration(deviceNumber, entry, IsWinUsbModeForWalk(deviceNumber)); });
}

HartDrvStatus MODEMLINK_CDECL viDUDU_SetDriverConfiguration(uint8_t deviceNumber, const HartDeviceEntry* entry,
                                                            const char* text) {
    return Guarded([&] { return SetDriverConfiguration(deviceNumber, entry, text, IsWinUsbMode()); });
}

HartDrvStatus MODEMLINK_CDECL viDUDU_AttachedDevices(uint8_t code, HartDeviceEntry* entry) {
    return Guarded([&] { return AttachedDevices(code, entry); });
}

HartDrvStatus MODEMLINK_CDECL viDUDU_NotifyPnP(HartEventHandle event, uint8_t mode) {
    return Guarded([&] { return NotifyPnP(event, mode); });
}

HartDrvStatus MODEMLINK_CDECL viDUDU_GetLoopCurrent(uint8_t deviceIndex, uint32_t* value) {
    return WithDevice(deviceIndex, [&](CDevice& d) -> HartDrvStatus {
        // Comes before the device call, so a null pointer gives 4 even on a modem whose
        // GetLoopCurrent is the base version, which answers 21.
        if (value == nullptr) return HART_INVALID_PARAMETER;
        return d.GetLoopCurrent(value);
    });
}

// Returns once the frame is sent, not once it is answered; the outcome is fetched with
// ConnectResult. If sending fails, the request is undone and the send's status is returned.
HartDrvStatus MODEMLINK_CDECL viDUDU_ConnectRequest(uint8_t deviceIndex, uint8_t pollAddress, HartEventHandle event) {
    return WithDevice(deviceIndex, [&](CDevice& d) { return d.ConnectRequest(pollAddress, event); });
}

// Takes the same path as ConnectRequest; only the preparation of the frame differs.
HartDrvStatus MODEMLINK_CDECL viDUDU_ConnectRequestTag(uint8_t deviceIndex, const char* tag, HartEventHandle event) {
    return WithDevice(deviceIndex, [&](CDevice& d) { return d.ConnectRequestTag(tag, event); });
}

// Addressed by index, because the caller has no connection handle until this call delivers one.
HartDrvStatus MODEMLINK_CDECL viDUDU_ConnectResult(uint8_t deviceIndex, HartConnHandle* handle, uint8_t* reply) {
    return WithDevice(deviceIndex, [&](CDevice& d) { return d.ConnectResult(handle, reply); });
}

HartDrvStatus MODEMLINK_CDECL viDUDU_Disconnect(HartConnHandle handle) {
    // The handle is used twice: the table finds the modem by it, then the protocol layer gets it
    // to pick the connection.
    return WithHandle(handle, [&](CDevice& d) { return d.Disconnect(handle); });
}

HartDrvStatus MODEMLINK_CDECL viDUDU_CommandRequest(HartConnHandle handle, uint8_t command, const uint8_t* data,
                                                    HartEventHandle event) {
    return WithHandle(handle, [&](CDevice& d) { return d.CommandRequest(handle, command, data, event); });
}

HartDrvStatus MODEMLINK_CDECL viDUDU_CommandResponse(HartConnHandle handle, uint8_t* reply) {
    // Here the handle serves only to find the modem; the response is read without it.
    return WithHandle(handle, [&](CDevice& d) { return d.CommandResponse(reply); });
}

HartDrvStatus MODEMLINK_CDECL viDUDU_RegisterBurstNotification(HartConnHandle handle, HartEventHandle event) {
    return WithHandle(handle, [&](CDevice& d) { return d.RegisterBurstNotification(handle, event); });
}

HartDrvStatus MODEMLINK_CDECL viDUDU_GetBurstMessage(HartConnHandle handle, uint8_t* command, uint8_t* data) {
    return WithHandle(handle, [&](CDevice& d) { return d.GetBurstMessage(handle, command, data); });
}

HartDrvStatus MODEMLINK_CDECL viDUDU_DeviceOption(uint8_t deviceIndex, uint16_t option, const uint8_t* value) {
    // The option is checked before the pointer: option 5 gives 44 even with a null value, while
    // options 1 to 4 with a null value give 4. Option 1 ends in the same SetParam as
    // viDUDU_SetParam, the others in the protocol layer.
    return WithDevice(deviceIndex, [&](CDevice& d) { return d.DeviceOption(option, value); });
}

// The __stdcall twins do exactly what their exports do.
HartDrvStatus MODEMLINK_STDCALL viDUDUvb_DeviceInit(uint8_t a, uint8_t b) { return viDUDU_DeviceInit(a, b); }
// Arguments are passed on by position, so the order must match the export's. Going through the
// export keeps its guard and checks in one place. On 32-bit x86 the twin removes its own arguments
// from the stack, where a __cdecl caller would do so.
HartDrvStatus MODEMLINK_STDCALL viDUDUvb_Send(uint8_t a, uint8_t b, uint8_t c, const uint8_t* d) {
    return viDUDU_Send(a, b, c, d);
}
HartDrvStatus MODEMLINK_STDCALL viDUDUvb_Receive(uint8_t a, uint8_t* b, uint8_t* c, uint8_t* d) {
    return viDUDU_Receive(a, b, c, d);
}
HartDrvStatus MODEMLINK_STDCALL viDUDUvb_SetParam(uint8_t a, uint8_t b) { return viDUDU_SetParam(a, b); }
HartDrvStatus MODEMLINK_STDCALL viDUDUvb_GetParam(uint8_t a, uint8_t* b) { return viDUDU_GetParam(a, b); }
// Starting and stopping the message handler have no twins; the header declares those two for the C
// convention only.
HartDrvStatus MODEMLINK_STDCALL viDUDUvb_CloseDevice(uint8_t a) { return viDUDU_CloseDevice(a); }
HartDrvStatus MODEMLINK_STDCALL viDUDUvb_DynamicInit(const char* a, uint8_t* b, uint8_t c) {
    return viDUDU_DynamicInit(a, b, c);
}
HartDrvStatus MODEMLINK_STDCALL viDUDUvb_GetDriverConfiguration(uint8_t a, HartDeviceEntry* b) {
    return viDUDU_GetDriverConfiguration(a, b);
}
HartDrvStatus MODEMLINK_STDCALL viDUDUvb_SetDriverConfiguration(uint8_t a, const HartDeviceEntry* b, const char* c) {
    return viDUDU_SetDriverConfiguration(a, b, c);
}
HartDrvStatus MODEMLINK_STDCALL viDUDUvb_AttachedDevices(uint8_t a, HartDeviceEntry* b) {
    return viDUDU_AttachedDevices(a, b);
}
HartDrvStatus MODEMLINK_STDCALL viDUDUvb_NotifyPnP(HartEventHandle a, uint8_t b) { return viDUDU_NotifyPnP(a, b); }
HartDrvStatus MODEMLINK_STDCALL viDUDUvb_GetLoopCurrent(uint8_t a, uint32_t* b) { return viDUDU_GetLoopCurrent(a, b); }
HartDrvStatus MODEMLINK_STDCALL viDUDUvb_ConnectRequest(uint8_t a, uint8_t b, HartEventHandle c) {
    return viDUDU_ConnectRequest(a, b, c);
}
HartDrvStatus MODEMLINK_STDCALL viDUDUvb_ConnectRequestTag(uint8_t a, const char* b, HartEventHandle c) {
    return viDUDU_ConnectRequestTag(a, b, c);
}
HartDrvStatus MODEMLINK_STDCALL viDUDUvb_ConnectResult(uint8_t a, HartConnHandle* b, uint8_t* c) {
    return viDUDU_ConnectResult(a, b, c);
}
HartDrvStatus MODEMLINK_STDCALL viDUDUvb_Disconnect(HartConnHandle a) { return viDUDU_Disconnect(a); }
HartDrvStatus MODEMLINK_STDCALL viDUDUvb_CommandRequest(HartConnHandle a, uint8_t b, const uint8_t* c,
                                                        HartEventHandle d) {
    return viDUDU_CommandRequest(a, b, c, d);
}
HartDrvStatus MODEMLINK_STDCALL viDUDUvb_CommandResponse(HartConnHandle a, uint8_t* b) {
    return viDUDU_CommandResponse(a, b);
}
HartDrvStatus MODEMLINK_STDCALL viDUDUvb_RegisterBurstNotification(HartConnHandle a, HartEventHandle b) {
    return viDUDU_RegisterBurstNotification(a, b);
}
HartDrvStatus MODEMLINK_STDCALL viDUDUvb_GetBurstMessage(HartConnHandle a, uint8_t* b, uint8_t* c) {
    return viDUDU_GetBurstMessage(a, b, c);
}
// Both conventions are declared extern "C" in the header, so a parameter type changed here alone
// is a compile error, not a new overload. A new function needs an entry in the header's list, an
// export and a twin.
HartDrvStatus MODEMLINK_STDCALL viDUDUvb_DeviceOption(uint8_t a, uint16_t b, const uint8_t* c) {
    return viDUDU_DeviceOption(a, b, c);
}

}  // extern "C"
