// What the HART channel needs of its DTM and frame (the COM class is its
// ChannelHost), and the states, events and user messages its parts share.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include "../contract/DtmChannelContract.h"
#include "ModemLink.h"

// Channel states.
enum ChannelStateValue : LONG { kChannelIdle = 0, kChannelInitialising = 1, kChannelReady = 2, kChannelAborted = 4 };

// Channel events (named in the contract shared with the DTM).
inline constexpr ULONG kEventLanguage = contract::channel_event::kLanguage;
inline constexpr ULONG kEventStarted = contract::channel_event::kStarted;
inline constexpr ULONG kEventUserLevel = contract::channel_event::kUserLevel;
inline constexpr ULONG kEventAbortAll = contract::channel_event::kAbortAll;
inline constexpr ULONG kEventRemoveConnection = contract::channel_event::kRemoveConnection;
inline constexpr ULONG kEventFdt121Frame = contract::channel_event::kFdt121Frame;

// User messages of the transactions.
inline constexpr LONG IDS_HartResponseTooShort = 155;
inline constexpr LONG IDS_ErrorReceivingHartResponse = 156;
inline constexpr LONG IDS_ErrorSendingHartCommand = 157;
inline constexpr LONG IDS_DataArrayTooLong = 158;
inline constexpr LONG IDS_DataArrayInvalid = 159;
inline constexpr LONG IDS_AllConnectionsAborted = 160;

// The HART protocol id.
inline constexpr wchar_t kHartProtocolId[] = L"{036D1498-387B-11D4-86E1-00E0987270B9}";

// What the channel needs of its DTM and frame.
class ChannelHost {
public:
    virtual ~ChannelHost() = default;
    // Caller's thread, before the worker initialises: hand the DTM and frame over.
    virtual HRESULT MarshalForWorker() = 0;
    // Worker: take them (failure when either is missing), and drop them.
    virtual HRESULT AttachWorker() = 0;
    virtual void DetachWorker() = 0;
    // The DTM's state (on any thread); failure without DTM.
    virtual HRESULT GetDtmState(LONG* state) = 0;
    // The DTM's link settings: parameters 1001, 1002, 1003, 1015 and the modem id.
    virtual HRESULT ReadChannelSettings(LinkSettings& settings) = 0;
    // The user message (the DTM's translation, else the module string).
    virtual HRESULT GetUserMessage(LONG id, const wchar_t* key, BSTR* text) = 0;
    // Shows a text through the frame's user-message service.
    virtual void ShowUserMessage(BSTR text) = 0;
    // DTM event 16.
    virtual void TraceMessage(BSTR text) = 0;
    // DTM parameter 1010 up by one.
    virtual HRESULT RaiseChangeCounter() = 0;
    virtual void WriteDtmParameter(ULONG id, const VARIANT& value) = 0;
    // DTM state 12 (channel event 9986).
    virtual HRESULT SetDtmOnline() = 0;
    virtual void OnLanguageChanged(LONG) {}
    // A bus category's description from the component categories manager.
    virtual HRESULT GetCategoryDescription(const GUID& category, BSTR* description);
};
