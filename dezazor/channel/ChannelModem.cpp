#include "ChannelModem.h"

#include <set>

#include "../../platform/com/Bstr.h"
#include "../../platform/win/handles.h"
#include "scan_protocol.h"

namespace {

// The modems the channels of this process hold open, by id. A second open of
// a modem through the library can succeed (a serial port opened twice under
// Wine), and then neither channel gets its answers: a second channel is
// refused before it reaches the library.
struct HeldModems {
    win::CriticalSection lock;
    std::set<uint32_t> ids;
};
HeldModems g_heldModems;

constexpr uint32_t kNoModem = 0xFFFFFFFFu;

}  // namespace

bool ChannelModem::HoldModem(uint32_t modemId) {
    LetGoOfModem();
    if (modemId == kNoModem) return true;
    win::Hold<win::CriticalSection> hold(g_heldModems.lock);
    if (!g_heldModems.ids.insert(modemId).second) return false;
    holdsModem_ = true;
    heldModemId_ = modemId;
    return true;
}

void ChannelModem::LetGoOfModem() {
    if (!holdsModem_) return;
    win::Hold<win::CriticalSection> hold(g_heldModems.lock);
    g_heldModems.ids.erase(heldModemId_);
    holdsModem_ = false;
}

HRESULT ChannelModem::Open(DWORD settleMs) {
    com::Bstr error;
    if (!binding_.LoadDriverLibrary(error.Out())) {
        host_.TraceMessage(error);
        return E_UNEXPECTED;
    }
    const HRESULT hr = OpenModem(settleMs);
    if (FAILED(hr)) {
        ReleaseLibraryOnWorker();
        return E_FAIL;
    }
    return hr;
}

void ChannelModem::ReleaseLibraryOnWorker() {
    if (HMODULE module = binding_.ReleaseKeepingModule()) {
        if (moduleToFree_ != nullptr) FreeLibrary(module);  // one load stays for the worker's end
        else moduleToFree_ = module;
    }
}

HRESULT ChannelModem::Close() {
    if (binding_.StopMessageHandler == nullptr || binding_.CloseDevice == nullptr) return E_POINTER;
    // A handler thread that did not end keeps running library code: the library stays.
    if (link_.Close()) ReleaseLibraryOnWorker();
    else binding_.AbandonDriverLibrary();
    LetGoOfModem();
    return S_OK;
}

HRESULT ChannelModem::OpenModem(DWORD settleMs) {
    if (binding_.DeviceInit == nullptr) return E_POINTER;
    LinkSettings s = settings_;
    const HRESULT settingsResult = host_.ReadChannelSettings(s);
    settings_ = s;
    ModemLink::OpenFailure failure;
    HRESULT hr = E_FAIL;
    if (HoldModem(settings_.modemId)) {
        hr = link_.Open(settings_, &failure);
        if (FAILED(hr)) LetGoOfModem();
    } else {
        failure.messageId = ModemLink::DriverErrorMessage(HART_IN_USE);
    }
    if (SUCCEEDED(hr) && SUCCEEDED(settingsResult)) {
        if (settleMs) Sleep(settleMs);
        return settingsResult;
    }
    if (SUCCEEDED(hr)) {
        link_.Close();
        LetGoOfModem();
        hr = FAILED(settingsResult) ? settingsResult : E_FAIL;
    }
    if (failure.messageId != 0) {
        com::Bstr text;
        if (SUCCEEDED(host_.GetUserMessage(failure.messageId, failure.key, text.Out())) && text)
            host_.ShowUserMessage(text);
    }
    if (settleMs) Sleep(settleMs);
    return FAILED(hr) ? hr : E_FAIL;
}

void ChannelModem::FreeReleasedModule() {
    // The library keeps per-thread data of the threads that called it; it is
    // freed only after the worker has ended.
    if (moduleToFree_ != nullptr) FreeLibrary(moduleToFree_);
    moduleToFree_ = nullptr;
}

HRESULT ChannelModem::ReadDeviceTag(const hartch::DeviceIdentity& identity, uint8_t preambles, std::wstring& tag) {
    const bool longTag = identity.universalRevision >= 6;
    if (link_.SendLongFrame(longTag ? 20 : 13, identity.manufacturerId, identity.deviceType, identity.deviceId,
                            preambles, 0, nullptr) != S_OK)
        return E_FAIL;
    uint8_t answer[hartch::kAnswerBuffer];
    std::size_t length = sizeof answer;
    if (link_.WaitForReply(&length, answer) != S_OK) return E_FAIL;
    if (longTag) {
        const auto text = hartch::LongTagOfAnswer(answer, length);
        if (!text) return E_FAIL;
        tag.assign(com::Bstr::FromCodePage(CP_ACP, *text).View());
    } else {
        const auto text = hartch::PackedTagOfAnswer(answer, length);
        if (!text) return E_FAIL;
        tag = *text;
    }
    return S_OK;
}

void ChannelModem::CloseIfOpen() {
    if (link_.isOpen() || binding_.loaded()) Close();
}
