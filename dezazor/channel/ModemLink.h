// The channel's path to the loop through the driver library: the configured
// modem opened by its descriptor, frames sent, and the library's entries
// taken on its message-handler thread and handed to the worker through three
// auto-reset events (answer, error, other) or as posted channel events.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <atomic>
#include <cstdint>

#include "../../platform/win/handles.h"
#include "../contract/DtmChannelContract.h"
#include "DriverLibraryBinding.h"
#include "hart_channel_protocol.h"

// Channel event ids the link raises.
inline constexpr ULONG kEventModemLost = contract::channel_event::kModemLost;
inline constexpr ULONG kEventBurstFrame = contract::channel_event::kBurstFrame;

// User-message ids of the link's failures.
inline constexpr LONG IDS_ErrorStartCallback = 132;
inline constexpr LONG IDS_ErrorSetRetryCount = 133;

// The library refused a frame (result 4: its length or preamble count).
inline constexpr HRESULT kFrameRefused = static_cast<HRESULT>(0x8000000BL);

struct LinkSettings {
    uint8_t primaryMaster = 0;
    uint8_t preambleCount = 5;
    uint8_t retryCount = 50;
    uint8_t maxScanAddress = 15;
    uint32_t modemId = 0xFFFFFFFFu;
};

// Where the link posts its channel events (from the library's handler thread).
class LinkEventSink {
public:
    virtual ~LinkEventSink() = default;
    // Takes the value (cleared by the callee).
    virtual void PostLinkEvent(ULONG id, VARIANT* value) = 0;
};

class ModemLink {
public:
    ModemLink(DriverLibraryBinding& binding, LinkEventSink& sink);
    ~ModemLink();
    ModemLink(const ModemLink&) = delete;
    ModemLink& operator=(const ModemLink&) = delete;

    // The modem's kind among the attached modems, else in the configuration; 0 when none.
    uint8_t FindModemKind(uint32_t modemId);
    struct OpenFailure {
        LONG messageId = 0;          // user message to show
        const wchar_t* key = L"";    // its translation key
    };
    // DynamicInit with the descriptor of the modem's kind, SetParam, StartMessageHandler.
    // On failure everything opened is closed again and *failure says what to show.
    HRESULT Open(const LinkSettings& settings, OpenFailure* failure);
    // Stops the message handler and closes the modem. false when the handler
    // may still run (the library must then stay loaded).
    bool Close();
    // The library's first free number is 255 itself: openness is kept apart.
    bool isOpen() const { return open_; }

    HRESULT SendLongFrame(uint8_t command, uint8_t manufacturerId, uint8_t deviceType, const uint8_t deviceId[3],
                          uint8_t preambles, std::size_t count, const uint8_t* data);
    HRESULT SendShortCommand0(uint8_t address, uint8_t preambles);
    // *length: the buffer's size in, the answer's length out. S_FALSE when the
    // buffer was too small, E_FAIL for an error or other entry, a time-out or
    // a cancel.
    HRESULT WaitForReply(std::size_t* length, uint8_t* buffer);
    DWORD ReplyTimeoutMs() const;
    // Ends a wait in progress and every later one (until Reset).
    void Cancel() { cancel_.set(); }
    void ResetCancel() { cancel_.reset(); }
    HANDLE cancelEvent() const { return cancel_.get(); }

    // The driver result's user message (id, key ""); 0 for result 0.
    static LONG DriverErrorMessage(uint8_t result);

    uint8_t primaryMaster() const { return primaryMaster_; }
    uint8_t deviceHandle() const { return deviceHandle_; }
    DWORD perTryTime = 2000;

private:
    struct HandlerContext;
    static void MODEMLINK_CDECL DriverMessageCallback(uint8_t deviceIndex, void* user);
    void ReadDriverMessage();
    HRESULT SendFrame(const hartch::Bytes& frame, uint8_t preambles);
    void ReportLost();

    DriverLibraryBinding& binding_;
    LinkEventSink& sink_;
    uint8_t primaryMaster_ = 0;
    uint8_t retryCount_ = 50;
    uint8_t deviceHandle_ = 255;
    bool open_ = false;
    win::CriticalSection replyLock_;
    uint8_t replyBuffer_[256] = {};
    std::size_t replyLength_ = 0;
    win::Event replyEvent_{false, false};
    win::Event errorReplyEvent_{false, false};
    win::Event otherReplyEvent_{false, false};
    win::Event cancel_{true, false};
    std::atomic<bool> lostReported_{false};
    HandlerContext* handler_ = nullptr;
};
