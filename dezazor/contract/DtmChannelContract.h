// What the DTM and its HART channel say to each other: the channel event
// ids, the DTM thread's message ids and the DTM event ids, and the helpers
// for the events that hand over a handle, each saying who owns it.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <string>
#include <string_view>

#include "../../platform/win/handles.h"

namespace contract {

// A channel's path in the frame's topology: the DTM's system tag, "/" and
// the channel's id.
inline std::wstring ChannelPath(std::wstring_view systemTag, std::wstring_view channelId) {
    std::wstring path(systemTag);
    path += L'/';
    path += channelId;
    return path;
}

// Channel events (IqxFdtBaseChannel::OnChannelEvent / PostChannelEvent).
namespace channel_event {
inline constexpr ULONG kStartScan = 1036;        // VT_I4 0
inline constexpr ULONG kModemLost = 1037;        // from the modem link
inline constexpr ULONG kChannelScan = 1038;      // invoke id and request document
inline constexpr ULONG kBurstFrame = 1039;       // from the modem link
inline constexpr ULONG kLanguage = 9984;         // the language id
inline constexpr ULONG kStarted = 9986;          // the channel has started: the DTM goes to state 12
inline constexpr ULONG kOwnerDtm = 9987;         // VT_BYREF|VT_UNKNOWN
inline constexpr ULONG kUserLevel = 9988;        // VT_UI4
inline constexpr ULONG kAbortAll = 9989;         // an event handle, see AbortAllEvent
inline constexpr ULONG kRemoveConnection = 9990; // a connection reference
inline constexpr ULONG kChildren = 9991;         // the topology may have changed
inline constexpr ULONG kPrivateDialogs = 9998;   // VT_I2
inline constexpr ULONG kFdt121Frame = 10006;     // VT_I4
}  // namespace channel_event

// Messages of the DTM thread (OnThreadMessage).
namespace thread_message {
inline constexpr ULONG kTakeDtm = 1;
inline constexpr ULONG kTakeFrame = 2;
inline constexpr ULONG kUpload = 3;
inline constexpr ULONG kDownload = 4;
inline constexpr ULONG kCancelTransfer = 5;
inline constexpr ULONG kAddCyclic = 6;
inline constexpr ULONG kRemoveCyclic = 7;
inline constexpr ULONG kChangeCyclic = 8;
inline constexpr ULONG kCyclicReadDone = 9;
inline constexpr ULONG kGoOnline = 10;
inline constexpr ULONG kGoOffline = 11;
inline constexpr ULONG kFunctionsChanged = 12;
inline constexpr ULONG kPreparedToRelease = 14;
inline constexpr ULONG kPreparedToReleaseCommunication = 15;
inline constexpr ULONG kParameterChanged = 16;
inline constexpr ULONG kErrorMessage = 17;
inline constexpr ULONG kDtmMessage = 18;
inline constexpr ULONG kOnlineStateChanged = 21;
inline constexpr ULONG kActiveXNotification = 22;
inline constexpr ULONG kIgnored = 23;
inline constexpr ULONG kSdaItemList = 24;
inline constexpr ULONG kSdaRead = 25;
inline constexpr ULONG kSdaWrite = 26;
inline constexpr ULONG kSdaImmediate = 27;
// Entering state 7, 8, 9, 12 and 2: the pages get DTM event id + 36.
inline constexpr ULONG kEnteredInitialized = 28;
inline constexpr ULONG kEnteredConfigured = 29;
inline constexpr ULONG kEnteredCommunicationSet = 30;
inline constexpr ULONG kEnteredOnline = 31;
inline constexpr ULONG kEnteredPreparedToDelete = 32;
inline constexpr ULONG kStateTransition = 33;
inline constexpr ULONG kFirst = 1;
inline constexpr ULONG kLast = 33;
}  // namespace thread_message

// DTM events (IqxFdtDtmEvents::OnDtmEvent).
namespace dtm_event {
inline constexpr ULONG kPageRegistered = 1;
inline constexpr ULONG kPageUnregistered = 2;
inline constexpr ULONG kRefreshListChanged = 3;
inline constexpr ULONG kPageAttached = 4;
inline constexpr ULONG kDeviceTransferEnded = 9;
inline constexpr ULONG kTrace = 16;
inline constexpr ULONG kActiveXNotification = 17;
inline constexpr ULONG kProgress = 18;
inline constexpr ULONG kDtmMessage = 19;
inline constexpr ULONG kTransferAbort = 48;
inline constexpr ULONG kOwnUpload = 49;
inline constexpr ULONG kOwnDownload = 50;
inline constexpr ULONG kUploadDeviceParameters = 51;
inline constexpr ULONG kApplyNotification = 52;
inline constexpr ULONG kFirstPageState = 64;  // 64 to 68
inline constexpr ULONG kLastPageState = 68;
inline constexpr ULONG kPageTrace = 10004;
inline constexpr ULONG kPageProgress = 10005;
}  // namespace dtm_event

// The DTM event that a state-entry thread message (28 to 32) becomes.
constexpr ULONG PageStateEvent(ULONG message) {
    return message - thread_message::kEnteredInitialized + dtm_event::kFirstPageState;
}

// IqxFdtBaseChannel::SetParentDtm: the channel keeps its DTM without a
// reference (the DTM holds the channel, and nothing may keep a DTM alive that
// its frame has dropped); the DTM calls SetParentDtm(nullptr) on every
// channel it lets go. The channel's worker holds the DTM only while it runs.

// Channel event 9989 carries an event handle of its own (VT_UI4). A
// PostChannelEvent or OnChannelEvent that succeeds makes the channel its
// owner: the channel sets the event once its connections are gone and
// closes the handle, also when it drops the event unhandled. A call that
// fails leaves the handle with the caller.
class AbortAllEvent {
public:
    // The caller's side: a duplicate of the event to hand over.
    static HRESULT Duplicate(HANDLE event, win::UniqueHandle& copy) {
        HANDLE h = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &h, 0, FALSE, DUPLICATE_SAME_ACCESS))
            return HRESULT_FROM_WIN32(GetLastError());
        copy.reset(h);
        return S_OK;
    }
    static VARIANT Value(const win::UniqueHandle& copy) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_UI4;
        v.ulVal = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(copy.get()));
        return v;
    }
    // After a call that succeeded: the channel owns the handle now.
    static void HandedOver(win::UniqueHandle& copy) { (void)copy.release(); }

    // The channel's side: the handle the value carries, now the channel's.
    static bool IsValue(const VARIANT& value) { return value.vt == VT_UI4; }
    static win::UniqueHandle Take(const VARIANT& value) {
        return win::UniqueHandle(IsValue(value) ? reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(value.ulVal)) : nullptr);
    }
    // Done at once: set and closed.
    static void Signal(win::UniqueHandle handle) {
        if (handle) SetEvent(handle.get());
    }
};

}  // namespace contract
