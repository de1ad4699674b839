// The channel's modem: the driver library binding, the modem link over it
// and the DTM's link settings; opened and closed on the worker, the library
// freed once the worker that called it has ended.
#pragma once

#include <windows.h>

#include <string>

#include "ChannelHost.h"
#include "DriverLibraryBinding.h"
#include "ModemLink.h"
#include "hart_channel_protocol.h"

class ChannelModem {
public:
    ChannelModem(ChannelHost& host, LinkEventSink& events) : host_(host), link_(binding_, events) {}
    // Tests bind another library file.
    ChannelModem(ChannelHost& host, LinkEventSink& events, const char* libraryName)
        : host_(host), binding_(libraryName, nullptr), link_(binding_, events) {}
    ~ChannelModem() { LetGoOfModem(); }
    ChannelModem(const ChannelModem&) = delete;
    ChannelModem& operator=(const ChannelModem&) = delete;

    // Worker: loads the library and opens the modem with the DTM's settings,
    // pausing settleMs after the attempt. S_OK when open; a failure leaves the
    // library released.
    HRESULT Open(DWORD settleMs);
    // Worker: closes the modem and releases the library; E_POINTER when
    // nothing was bound.
    HRESULT Close();
    // Worker, at its end: closes when the modem is open or the library loaded.
    void CloseIfOpen();
    // Caller's thread, once the worker has ended: frees a released library.
    void FreeReleasedModule();

    // Worker: the device's tag: command 20 (long tag) from universal revision
    // 6, else command 13 (packed); E_FAIL without a fitting answer.
    HRESULT ReadDeviceTag(const hartch::DeviceIdentity& identity, uint8_t preambles, std::wstring& tag);

    ModemLink& link() { return link_; }
    DriverLibraryBinding& binding() { return binding_; }
    const LinkSettings& settings() const { return settings_; }

private:
    HRESULT OpenModem(DWORD settleMs);
    void ReleaseLibraryOnWorker();
    // One channel of the process at a time holds a modem (by its id): false
    // when another channel holds it.
    bool HoldModem(uint32_t modemId);
    void LetGoOfModem();

    ChannelHost& host_;
    DriverLibraryBinding binding_;
    ModemLink link_;
    LinkSettings settings_;
    // The library released on the worker, freed once the worker has ended.
    HMODULE moduleToFree_ = nullptr;
    bool holdsModem_ = false;
    uint32_t heldModemId_ = 0;
};
