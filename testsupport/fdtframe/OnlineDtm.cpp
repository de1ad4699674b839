/*
 * Takes a COM DTM object from creation to online in a test frame, and back. ConfigureDtm runs the
 * fixed start sequence: persistent initialisation, environment, device type, user configuration.
 * GoOnline creates the object, has it configured, sets its parameters, starts communication and
 * then polls State while pumping messages, since the state change is awaited rather than returned.
 * Release drops the channel first, then walks the DTM back down before letting it go.
 */
#include "OnlineDtm.h"

#include <ole2.h>
#include <msxml2.h>

#include <cwchar>

#include "TestChannel.h"
#include "XmlHelpers.h"
#include "com/Bstr.h"
#include "com/Variant.h"

namespace fdtframe {

namespace {

// Returns false in every case, so a caller can store the error and leave in one statement. A step
// without its own HRESULT is reported with E_FAIL, for example "the channel: 80004005".
bool Failed(std::wstring& error, const wchar_t* step, HRESULT hr = E_FAIL) {
    wchar_t code[16] = {};
    std::swprintf(code, 16, L"%08lX", static_cast<unsigned long>(hr));
    error = std::wstring(step) + L": " + code;
    return false;
}

}  // namespace

// The steps build on one another and the first that fails ends the run. Results are compared with
// S_OK, so a success code such as S_FALSE counts as a failure too.
bool ConfigureDtm(IUnknown* dtm, Frame* frame, std::wstring& error) {
    com::ComPtr<IPersistStreamInit> persist;
    com::ComPtr<IDtm2> dtm2;
    com::ComPtr<IDtm> idtm;
    if (dtm == nullptr || FAILED(persist.QueryFrom(dtm)) || FAILED(dtm2.QueryFrom(dtm)) || FAILED(idtm.QueryFrom(dtm)))
        return Failed(error, L"the DTM's interfaces");
    HRESULT hr = persist->InitNew();
    if (hr != S_OK) return Failed(error, L"InitNew", hr);
    VARIANT_BOOL ok = VARIANT_FALSE;
    com::Bstr version(
        L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:FDTFrameVersionSchema.xml\" "
        L"xmlns:fdtvers=\"x-schema:DTMInformationSchema.xml\"><FrameVersion>"
        L"<fdtvers:FDTVersion major=\"1\" minor=\"2\" release=\"1\" build=\"0\"/></FrameVersion></FDT>");
    if ((hr = dtm2->Environment2(com::Bstr(kOnlineDtmTag), static_cast<IFdtContainer*>(frame), version, &ok)) != S_OK)
        return Failed(error, L"Environment2", hr);
    // The first device type the DTM offers.
    com::ComPtr<IDtmInformation> information;
    com::Bstr info;
    if (FAILED(information.QueryFrom(dtm)) || (hr = information->GetInformation(info.Out())) != S_OK)
        return Failed(error, L"GetInformation", hr);
    com::ComPtr<IXMLDOMDocument2> doc;
    com::ComPtr<IXMLDOMNode> type;
    com::Bstr typeXml;
    // selectSingleNode answers S_FALSE when nothing matches, hence the comparison with S_OK; with
    // several device types it yields the first in document order.
    if (LoadPlainXMLDocument(info, doc.Out(), &ok) != S_OK ||
        doc->selectSingleNode(com::Bstr(L"//fdt:DtmDeviceType"), type.Out()) != S_OK || !type ||
        FAILED(type->get_xml(typeXml.Out())))
        return Failed(error, L"the DTM's device type");
    // The element is pasted in as text, so the new root has to declare the fdt prefix.
    const std::wstring deviceType = L"<?xml version=\"1.0\"?><FDT xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">" +
                                    std::wstring(typeXml.View()) + L"</FDT>";
    if ((hr = idtm->InitNew(com::Bstr(std::wstring_view(deviceType)), &ok)) != S_OK)
        return Failed(error, L"IDtm::InitNew", hr);
    if ((hr = idtm->Config(com::Bstr(L"<?xml version=\"1.0\"?><FDT><FDTUserInformation userLevel=\"planningEngineer\"/>"
                                     L"</FDT>"),
                           &ok)) != S_OK)
        return Failed(error, L"Config", hr);
    return true;
}

OnlineDtm::~OnlineDtm() { Release(); }

// Gives 0 when there is no DTM or it lacks the base interface, so a polling caller runs into its
// time limit instead of a null pointer.
LONG OnlineDtm::State() const {
    com::ComPtr<IqxFdtBaseDTM> base;
    LONG state = 0;
    if (dtm_ && SUCCEEDED(base.QueryFrom(dtm_.get()))) base->GetDtmState(&state);
    return state;
}

// On failure the DTM created so far stays in dtm_, and Release or the destructor takes it down.
bool OnlineDtm::GoOnline(Frame* frame, ULONG modemId, const std::function<void(IqxFdtParameterHandler4*)>& before,
                         std::wstring& error) {
    frame->script().otherChildNodes = L"<FDT><DtmChildList><DtmSystemTagList/></DtmChildList></FDT>";
    CLSID clsid{};
    HRESULT hr = CLSIDFromProgID(L"qxFDT.viDuduDiviDEDu2", &clsid);
    if (FAILED(hr) || FAILED(hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, dtm_.OutVoid())))
        return Failed(error, L"the DTM class", hr);
    if (!ConfigureDtm(dtm_.get(), frame, error)) return false;
    com::ComPtr<IqxFdtParameterHandler4> parameters;
    com::ComPtr<IDtm> idtm;
    if (FAILED(parameters.QueryFrom(dtm_.get())) || FAILED(idtm.QueryFrom(dtm_.get())))
        return Failed(error, L"the DTM's interfaces");
    if ((hr = parameters->SetParameterValue(com::Variant(1016ul), com::Variant(static_cast<unsigned long>(modemId)))) !=
        S_OK)
        return Failed(error, L"parameter 1016", hr);
    // Runs after 1016 is set and before communication starts, so the caller can still change that
    // value and the DTM starts with the result.
    if (before) before(parameters.get());
    VARIANT_BOOL ok = VARIANT_FALSE;
    if ((hr = idtm->SetCommunication(nullptr, &ok)) != S_OK) return Failed(error, L"SetCommunication", hr);
    // S_OK from SetCommunication is not taken as online; state 12 has to show within 60 seconds.
    if (!PumpUntil([&] { return State() == 12; }, 60000)) return Failed(error, L"online in time");
    com::ComPtr<IDtmChannel> dtmChannel;
    com::ComPtr<IUnknown> channels;
    com::ComPtr<IFdtChannelCollection> collection;
    if (FAILED(dtmChannel.QueryFrom(dtm_.get())) || dtmChannel->GetChannels(channels.Out()) != S_OK ||
        FAILED(collection.QueryFrom(channels.get())) ||
        collection->GetItem(com::Variant(1L), channel_.Out()) != S_OK || !channel_)
        return Failed(error, L"the channel");
    return true;
}

// May be called twice: the second call finds dtm_ empty and returns, which lets the destructor
// follow an explicit release.
void OnlineDtm::Release() {
    channel_ = com::ComPtr<IUnknown>();
    if (!dtm_) return;
    com::ComPtr<IDtm> idtm;
    if (SUCCEEDED(idtm.QueryFrom(dtm_.get()))) {
        VARIANT_BOOL ok = VARIANT_FALSE;
        idtm->PrepareToReleaseCommunication(&ok);
        // The result is not checked: after 30 seconds without state 9 the remaining release steps
        // run all the same.
        PumpUntil([&] { return State() == 9; }, 30000);
        idtm->ReleaseCommunication(&ok);
        idtm->PrepareToRelease(&ok);
    }
    dtm_ = com::ComPtr<IUnknown>();
}

}  // namespace fdtframe
