#include "address_e2e_support.h"

#include <chrono>

#include "MessagePump.h"
#include "XmlHelpers.h"
#include "com/Bstr.h"
#include "com/Variant.h"
#include "qxFdtInterfaces.h"
#include "qxFdtParameterHandler.h"

namespace addresstest {

namespace {

const wchar_t kTag[] = L"address_DTM";

bool Pump(const std::function<bool()>& done, DWORD limitMs) {
    const ULONGLONG until = GetTickCount64() + limitMs;
    while (!done()) {
        if (GetTickCount64() >= until) return false;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    return true;
}

}  // namespace

OnlineLoop::~OnlineLoop() { Stop(); }

bool ConfigureDtm(IUnknown* dtm, fdtframe::Frame* frame, std::wstring& error) {
    auto fail = [&](const wchar_t* step, HRESULT hr = E_FAIL) {
        wchar_t code[16];
        _snwprintf(code, 15, L"%08lX", static_cast<unsigned long>(hr));
        error = std::wstring(step) + L": " + code;
        return false;
    };
    HRESULT hr = S_OK;
    com::ComPtr<IPersistStreamInit> persist;
    com::ComPtr<IDtm> idtm;
    if (FAILED(persist.QueryFrom(dtm)) || FAILED(idtm.QueryFrom(dtm))) return fail(L"interfaces");
    if (FAILED(hr = persist->InitNew())) return fail(L"InitNew", hr);
    VARIANT_BOOL ok = VARIANT_FALSE;
    if (FAILED(hr = idtm->Environment(com::Bstr(kTag), static_cast<IFdtContainer*>(frame), &ok)) || !ok)
        return fail(L"Environment", hr);
    com::ComPtr<IDtmInformation> information;
    com::Bstr info;
    if (FAILED(information.QueryFrom(dtm)) || FAILED(hr = information->GetInformation(info.Out())))
        return fail(L"GetInformation", hr);
    com::ComPtr<IXMLDOMDocument2> doc;
    com::ComPtr<IXMLDOMNode> type;
    com::Bstr typeXml;
    if (LoadPlainXMLDocument(info, doc.Out(), &ok) != S_OK ||
        FAILED(doc->selectSingleNode(com::Bstr(L"//fdt:DtmDeviceType"), type.Out())) || !type ||
        FAILED(type->get_xml(typeXml.Out())))
        return fail(L"device type");
    const std::wstring deviceType = L"<?xml version=\"1.0\"?><FDT xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">" +
                                    std::wstring(typeXml.View()) + L"</FDT>";
    if (FAILED(hr = idtm->InitNew(com::Bstr(std::wstring_view(deviceType)), &ok))) return fail(L"IDtm::InitNew", hr);
    if (FAILED(hr = idtm->Config(com::Bstr(L"<?xml version=\"1.0\"?><FDT><FDTUserInformation "
                                            L"userLevel=\"planningEngineer\"/></FDT>"),
                                  &ok)))
        return fail(L"Config", hr);
    return true;
}

bool OnlineLoop::Start(const char* port, std::wstring& error) {
    auto fail = [&](const wchar_t* step, HRESULT hr = E_FAIL) {
        wchar_t code[16];
        _snwprintf(code, 15, L"%08lX", static_cast<unsigned long>(hr));
        error = std::wstring(step) + L": " + code;
        return false;
    };
    sim::FieldDeviceConfig third;
    third.pollAddress = 3;
    third.tag = "ADDR3";
    third.deviceId = {0x00, 0x00, 0x09};
    serial_.loop().Add(third);
    if (!serial_.Start(port)) return fail(L"serial loop");
    frame_ = fdtframe::Frame::Create();
    frame_->script().otherChildNodes = L"<FDT><DtmChildList><DtmSystemTagList/></DtmChildList></FDT>";
    HRESULT hr = CoCreateInstance(CLSID_HART_DezaZOR, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, dtm_.OutVoid());
    if (FAILED(hr)) return fail(L"CoCreateInstance", hr);
    if (!ConfigureDtm(dtm_.get(), frame_, error)) return false;
    VARIANT_BOOL ok = VARIANT_FALSE;
    com::ComPtr<IDtm> idtm;
    idtm.QueryFrom(dtm_.get());
    com::ComPtr<IqxFdtParameterHandler4> parameters;
    if (FAILED(parameters.QueryFrom(dtm_.get())) ||
        FAILED(hr = parameters->SetParameterValue(com::Variant(1016ul),
                                                  com::Variant(static_cast<unsigned long>(fdtframe::kLoopModemId)))))
        return fail(L"modem id", hr);
    // Scans reach address 5: the loop's devices and a few empty addresses.
    com::Variant highest;
    highest.vt = VT_UI1;
    highest.bVal = 5;
    if (FAILED(hr = parameters->SetParameterValue(com::Variant(1015ul), highest))) return fail(L"scan limit", hr);
    if (FAILED(hr = idtm->SetCommunication(nullptr, &ok))) return fail(L"SetCommunication", hr);
    if (!Pump([&] { return DtmState() == 12; }, 60000)) return fail(L"online");
    com::ComPtr<IDtmChannel> dtmChannel;
    com::ComPtr<IUnknown> channels, item;
    com::ComPtr<IFdtChannelCollection> collection;
    if (FAILED(dtmChannel.QueryFrom(dtm_.get())) || FAILED(dtmChannel->GetChannels(channels.Out())) ||
        FAILED(collection.QueryFrom(channels.get())) || FAILED(collection->GetItem(com::Variant(1L), item.Out())) ||
        FAILED(channel_.QueryFrom(item.get())))
        return fail(L"channel");
    return true;
}

void OnlineLoop::Stop() {
    channel_ = com::ComPtr<IHART_Channel>();
    if (dtm_) {
        com::ComPtr<IDtm> idtm;
        if (SUCCEEDED(idtm.QueryFrom(dtm_.get()))) {
            VARIANT_BOOL ok = VARIANT_FALSE;
            idtm->PrepareToReleaseCommunication(&ok);
            Pump([&] { return DtmState() == 9; }, 30000);
            idtm->ReleaseCommunication(&ok);
            idtm->PrepareToRelease(&ok);
        }
        dtm_ = com::ComPtr<IUnknown>();
    }
    if (frame_) {
        frame_->Release();
        frame_ = nullptr;
    }
}

long OnlineLoop::DtmState() const {
    com::ComPtr<IqxFdtBaseDTM> base;
    long state = 0;
    if (dtm_ && SUCCEEDED(base.QueryFrom(dtm_.get()))) base->GetDtmState(&state);
    return state;
}

std::vector<int> OnlineLoop::Scan(DWORD limitMs) {
    std::vector<int> found;
    if (!channel_ || FAILED(channel_->StartScan())) return found;
    long finished = 0, count = 0;
    const ULONGLONG until = GetTickCount64() + limitMs;
    while (!finished && GetTickCount64() < until) {
        if (FAILED(channel_->IsScanFinished(&finished, &count))) return found;
        if (!finished) Pump([] { return false; }, 50);
    }
    if (!finished) return found;
    if (FAILED(channel_->GetNumberOfDevices(&count))) return found;
    for (long i = 0; i < count; ++i) {
        BYTE poll = 0, type = 0, hw = 0, sw = 0;
        long inUse = 0, id = 0;
        com::Bstr tag, manufacturer, typeName;
        if (SUCCEEDED(channel_->GetDeviceInfo(i, &poll, &inUse, tag.Out(), manufacturer.Out(), typeName.Out(), &type,
                                              &id, &hw, &sw)))
            found.push_back(poll);
    }
    return found;
}

ResponsivenessProbe::ResponsivenessProbe(HWND window) : window_(window) {
    thread_ = std::thread([this] {
        try {
            Run();
        } catch (...) {
            longestMs_ = -1;
        }
        done_.set();
    });
}

ResponsivenessProbe::~ResponsivenessProbe() { Stop(); }

double ResponsivenessProbe::Stop() {
    stop_.set();
    // The probe may be sending to this thread's window: its messages flow
    // until the probe has ended.
    if (thread_.joinable()) {
        WaitPumpingMessagesTimeout(done_.get(), 120000);
        thread_.join();
    }
    return longestMs_;
}

void ResponsivenessProbe::Run() {
    using clock = std::chrono::steady_clock;
    const auto begin = clock::now();
    while (WaitForSingleObject(stop_.get(), 2) == WAIT_TIMEOUT) {
        const auto sent = clock::now();
        DWORD_PTR answer = 0;
        // A send that runs out of time counts with its whole wait.
        SendMessageTimeoutW(window_, WM_NULL, 0, 0, SMTO_NORMAL, 60000, &answer);
        const double ms = std::chrono::duration<double, std::milli>(clock::now() - sent).count();
        if (ms > longestMs_) longestMs_ = ms;
        waits_.push_back(ms);
        starts_.push_back(std::chrono::duration<double, std::milli>(sent - begin).count());
        ++samples_;
    }
}

}  // namespace addresstest
