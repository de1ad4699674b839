/*
 * Takes the DTM from its first contact with a frame to its release, refusing calls that come in
 * the wrong state. A new data set passes InitNewDataSet, Environment and InitNew to reach
 * kStateInitialized, while a loaded one gets there from Environment alone. Most methods check the
 * state, do the steps that can fail, and change the state only after these. A refusal is usually
 * S_FALSE with the caller's result left untouched, so the caller must have set it to false
 * beforehand.
 */
#include "DtmLifeCycle.h"

#include <cwchar>

#include "../contract/DtmChannelContract.h"
#include "DtmStates.h"
#include "StreamCodec.h"
#include "com/ComGuard.h"
#include "com/Variant.h"

namespace dtm {

namespace msg = contract::thread_message;
namespace channel_event = contract::channel_event;
using com::Variant;

// ------------------------------------------------------------ environment

HRESULT DtmLifeCycle::InitEnvironment(BSTR systemTag, IUnknown* container) {
    if (!MethodAllowed(Method::Environment, life_.State(), false)) return E_FAIL;
    HRESULT hr = host_.TakeFrame(systemTag, container);
    if (FAILED(hr)) return hr;
    return host_.LoadSchemas();
}

HRESULT DtmLifeCycle::StartEnvironment(IUnknown* container) {
    // A loaded data set already has its device type, so its channels are set up here; a new one
    // waits for InitNew to do it.
    if (life_.State() == kStatePersistLoaded) {
        HRESULT hr = host_.InitChannels(1);
        if (FAILED(hr)) {
            wchar_t text[80];
            // The size is in wide characters, not bytes. The text takes 58 of them plus the
            // terminator, for instance ending in 0x80004005! for E_FAIL, so 80 are enough.
            std::swprintf(text, sizeof text / sizeof text[0],
                          L"Could not initialize according to device type: 0x%08X!", static_cast<unsigned>(hr));
            host_.Trace(text);
            host_.DropFrame();
            return hr;
        }
    }
    // The thread must run before it can be handed the frame, and both come before the state
    // change, whose actions may send it messages.
    if (!host_.StartThread()) return E_FAIL;
    host_.HandFrameToThread(container);
    // Anything but a loaded data set stops at kStateEnvironmentSet, the one state InitNew accepts.
    return host_.ChangeState(life_.State() == kStatePersistLoaded ? kStateInitialized : kStateEnvironmentSet);
}

HRESULT DtmLifeCycle::Environment(BSTR systemTag, IUnknown* container, VARIANT_BOOL* result) {
    HRESULT hr = com::ComGuard([&] { return InitEnvironment(systemTag, container); });
    if (SUCCEEDED(hr)) hr = com::ComGuard([&] { return StartEnvironment(container); });
    if (FAILED(hr)) return S_FALSE;
    *result = VARIANT_TRUE;
    return S_OK;
}

HRESULT DtmLifeCycle::Environment2(BSTR systemTag, IUnknown* container, BSTR frameVersion, VARIANT_BOOL* result) {
    // The frame is kept before the texts are looked at.
    if (FAILED(com::ComGuard([&] { return InitEnvironment(systemTag, container); })) ||
        SysStringLen(systemTag) == 0 || SysStringLen(frameVersion) == 0)
        return S_FALSE;
    // A number missing from the document stays -1 and so fails the check below: 1.2.0 and 1.2.1
    // pass, 1.2 without a release does not.
    long major = -1, minor = -1, release = -1;
    if (!host_.ReadFrameVersion(frameVersion, major, minor, release)) return S_FALSE;
    if (major != 1 || minor != 2 || (release != 0 && release != 1)) return S_FALSE;
    const bool fdt121 = release == 1;
    host_.SetFdt121(fdt121);
    if (fdt121)
        host_.BroadcastChannelEvent(Variant(static_cast<LONG>(channel_event::kFdt121Frame)), Variant(1L));
    if (FAILED(com::ComGuard([&] { return StartEnvironment(container); }))) return S_FALSE;
    // Kept only once the start has succeeded, and only for a 1.2.1 frame.
    if (fdt121) host_.KeepStateSink(container);
    *result = VARIANT_TRUE;
    return S_OK;
}

// ------------------------------------------------------------ data set

HRESULT DtmLifeCycle::InitNew(BSTR deviceType, VARIANT_BOOL* result) {
    if (life_.State() != kStateEnvironmentSet || deviceType == nullptr) return S_FALSE;
    // Refused means unchanged: the stored device type text comes back.
    com::Bstr kept = com::Bstr::CopyOf(host_.DeviceType());
    // The order matters: the check may store the new text, the length is then measured on what was
    // stored, and the channels are built last. A failure at any of the three restores the copy.
    if (!host_.CheckDeviceType(deviceType) || SysStringLen(host_.DeviceType()) > fdtstream::kMaxTextChars ||
        FAILED(host_.InitChannels(0))) {
        host_.SetDeviceType(std::move(kept));
        return S_FALSE;
    }
    host_.ChangeState(kStateInitialized);
    *result = VARIANT_TRUE;
    return S_OK;
}

HRESULT DtmLifeCycle::InitNewDataSet() {
    if (life_.State() != kStateCreated && life_.State() != kStateReleased) return S_FALSE;
    if (!host_.CanInitNew() || !host_.CreateDefaultChannels()) return S_FALSE;
    host_.NewDataSet();
    host_.ChangeState(kStatePersistNew);
    // A new data set starts without a device type; InitNew supplies it later.
    host_.SetDeviceType(com::Bstr());
    return S_OK;
}

// ------------------------------------------------------------ communication

HRESULT DtmLifeCycle::SetCommunication(IUnknown* communication, VARIANT_BOOL* result) {
    if (life_.State() != kStateConfigured) return S_FALSE;
    // The communication is handed over only if the modem type passes, so a refusal there leaves
    // the parameter handler untouched.
    if (!host_.CheckModemType() || !host_.SetCommunication(communication)) return S_FALSE;
    host_.ChangeState(kStateCommunicationSet);
    // Going online at once; its outcome does not change the result.
    host_.GoOnlineAndWait();
    *result = VARIANT_TRUE;
    return S_OK;
}

bool DtmLifeCycle::MayReleaseCommunication() {
    std::vector<std::unique_ptr<BusyChannel>> busy = host_.BusyChannels();
    if (busy.empty()) return true;
    if (!host_.AskAbortBusyConnections()) return false;
    // Each channel gets the full limit, so three busy ones can take up to three times
    // kTransitionWaitMs.
    for (auto& channel : busy) host_.AbortConnections(*channel, kTransitionWaitMs);
    return true;
}

HRESULT DtmLifeCycle::PrepareToReleaseCommunication(VARIANT_BOOL* result) {
    // A running scan holds the communication.
    if (host_.ScanActive()) return S_FALSE;
    if (!MethodAllowed(Method::PrepareToReleaseCommunication, life_.State(), false)) return S_FALSE;
    // Lets a transition under way end first, so that the online check below sees a settled state.
    host_.WaitTransitionIdle(kTransitionWaitMs);
    if (!MayReleaseCommunication()) return S_FALSE;
    if (life_.State() == kStateOnline) {
        if (FAILED(host_.RunThreadMessage(msg::kGoOffline, Variant()))) return S_FALSE;
        // Answer once going offline has ended, so that the frame's
        // ReleaseCommunication finds the DTM in state 9.
        host_.WaitTransitionIdle(kTransitionWaitMs);
    }
    // The waits report no timeout; this check catches a DTM that has not come to rest in the right
    // state.
    if (life_.State() != kStateCommunicationSet) return S_FALSE;
    host_.RunThreadMessage(msg::kPreparedToReleaseCommunication, Variant());
    *result = VARIANT_TRUE;
    return S_OK;
}

HRESULT DtmLifeCycle::ReleaseCommunication(VARIANT_BOOL* result) {
    // A wrong state answers S_FALSE, whereas a channel's refusal answers S_OK with the result
    // still false.
    if (life_.State() != kStateCommunicationSet) return S_FALSE;
    VARIANT_BOOL ok = VARIANT_FALSE;
    HRESULT hr = host_.PrepareChannelsToRelease(&ok);
    if (hr == E_UNEXPECTED) return S_OK;  // a channel refused
    if (FAILED(hr)) return hr;
    if (ok != VARIANT_TRUE) return S_OK;
    host_.ChangeState(kStateConfigured);
    *result = VARIANT_TRUE;
    return S_OK;
}

// ------------------------------------------------------------ release

HRESULT DtmLifeCycle::PrepareToDelete(VARIANT_BOOL* result) {
    // Open pages refuse the call here; unlike PrepareToRelease, it does not ask them to close.
    if (life_.State() != kStateConfigured || host_.OpenPageCount() != 0) return S_FALSE;
    host_.ChangeState(kStatePreparedToDelete);
    *result = VARIANT_TRUE;
    return S_OK;
}

HRESULT DtmLifeCycle::PrepareToRelease(VARIANT_BOOL* result) {
    if (!MethodAllowed(Method::PrepareToRelease, life_.State(), false)) return S_FALSE;
    // Open pages are asked to close; the release waits for them.
    if (!host_.CloseAllPages(kPageCloseWaitMs)) return S_FALSE;
    // A failure ends the call with the state unchanged, though the pages are already closed.
    if (life_.State() != kStateEnvironmentSet && FAILED(host_.ReleaseChannels())) return S_FALSE;
    host_.ClearCommunication();
    host_.ChangeState(kStateReleased);
    // No wait for the address page outlives the release.
    host_.EndAddressWait();
    host_.RunThreadMessage(msg::kPreparedToRelease, Variant());
    // The thread lets the frame go and ends before the answer: it holds the
    // DTM without a reference.
    host_.HandFrameToThread(nullptr);
    host_.StopThread();
    host_.JoinThread(kTransitionWaitMs);
    *result = VARIANT_TRUE;
    return S_OK;
}

// ------------------------------------------------------------ session

HRESULT DtmLifeCycle::SetLanguage(LONG languageId, VARIANT_BOOL* result) {
    if (!MethodAllowed(Method::SetLanguage, life_.State(), host_.Fdt121())) return S_FALSE;
    // The current language is accepted without selecting it again or telling anyone.
    if (languageId == life_.LanguageId()) {
        *result = VARIANT_TRUE;
        return S_OK;
    }
    VARIANT_BOOL ok = VARIANT_FALSE;
    HRESULT hr = host_.SelectLanguage(languageId, &ok);
    if (FAILED(hr)) return hr;
    // S_OK without consent becomes S_FALSE; other success codes pass through unchanged.
    if (ok != VARIANT_TRUE) return hr == S_OK ? S_FALSE : hr;
    // Stored before the notifications, so that a listener asking for the language gets the new
    // one.
    life_.SetLanguageId(languageId);
    host_.NotifyLanguageChanged(languageId);
    host_.BroadcastChannelEvent(Variant(static_cast<LONG>(channel_event::kLanguage)), Variant(languageId));
    if (life_.State() != kStateEnvironmentSet) host_.RunThreadMessage(msg::kFunctionsChanged, Variant());
    *result = VARIANT_TRUE;
    return S_OK;
}

HRESULT DtmLifeCycle::PrivateDialogEnabled(VARIANT_BOOL enabled, VARIANT_BOOL* result) {
    if (!MethodAllowed(Method::PrivateDialogEnabled, life_.State(), false)) return S_FALSE;
    // Any nonzero value counts as on, but the broadcast carries the caller's value: 1 is stored as
    // true and sent as 1.
    life_.SetPrivateDialogs(enabled != VARIANT_FALSE);
    host_.BroadcastChannelEvent(Variant(static_cast<LONG>(channel_event::kPrivateDialogs)),
                                Variant(static_cast<short>(enabled)));
    *result = VARIANT_TRUE;
    return S_OK;
}

HRESULT DtmLifeCycle::SetSystemGuiLabel(BSTR label, VARIANT_BOOL* result) {
    Variant text;
    HRESULT hr = host_.ReadSystemGuiLabel(label, text.Out());
    if (FAILED(hr)) return S_FALSE;
    // A document without a label (S_FALSE) still succeeds and leaves the system label as it is.
    if (hr == S_OK && FAILED(host_.SetSystemLabel(text))) return S_FALSE;
    *result = VARIANT_TRUE;
    return S_OK;
}

}  // namespace dtm
