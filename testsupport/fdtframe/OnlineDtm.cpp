#include "OnlineDtm.h"

#include <ole2.h>
#include <msxml2.h>

#include "TestChannel.h"
#include "XmlHelpers.h"
#include "com/Bstr.h"
#include "com/Variant.h"

namespace fdtframe {

namespace {
const wchar_t kTag[] = L"channel_DTM";
}

OnlineDtm::~OnlineDtm() { Release(); }

LONG OnlineDtm::State() const {
    com::ComPtr<IqxFdtBaseDTM> base;
    LONG state = 0;
    if (dtm_ && SUCCEEDED(base.QueryFrom(dtm_.get()))) base->GetDtmState(&state);
    return state;
}

bool OnlineDtm::GoOnline(Frame* frame, ULONG modemId, const std::function<void(IqxFdtParameterHandler4*)>& before,
                         std::wstring& error) {
    auto fail = [&](const wchar_t* what) {
        error = what;
        return false;
    };
    frame->script().otherChildNodes = L"<FDT><DtmChildList><DtmSystemTagList/></DtmChildList></FDT>";
    CLSID clsid{};
    if (FAILED(CLSIDFromProgID(L"qxFDT.viDuduDiviDEDu2", &clsid)) ||
        FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, dtm_.OutVoid())))
        return fail(L"the DTM class");
    com::ComPtr<IPersistStreamInit> persist;
    com::ComPtr<IDtm2> dtm2;
    com::ComPtr<IDtm> idtm;
    if (FAILED(persist.QueryFrom(dtm_.get())) || FAILED(dtm2.QueryFrom(dtm_.get())) ||
        FAILED(idtm.QueryFrom(dtm_.get())) || persist->InitNew() != S_OK)
        return fail(L"the DTM's interfaces");
    VARIANT_BOOL ok = VARIANT_FALSE;
    com::Bstr version(
        L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:FDTFrameVersionSchema.xml\" "
        L"xmlns:fdtvers=\"x-schema:DTMInformationSchema.xml\"><FrameVersion>"
        L"<fdtvers:FDTVersion major=\"1\" minor=\"2\" release=\"1\" build=\"0\"/></FrameVersion></FDT>");
    if (dtm2->Environment2(com::Bstr(kTag), static_cast<IFdtContainer*>(frame), version, &ok) != S_OK)
        return fail(L"Environment2");
    // The first device type the DTM offers.
    com::ComPtr<IDtmInformation> information;
    com::Bstr info;
    com::ComPtr<IXMLDOMDocument2> doc;
    com::ComPtr<IXMLDOMNode> type;
    if (FAILED(information.QueryFrom(dtm_.get())) || information->GetInformation(info.Out()) != S_OK ||
        LoadPlainXMLDocument(info, doc.Out(), &ok) != S_OK ||
        doc->selectSingleNode(com::Bstr(L"//fdt:DtmDeviceType"), type.Out()) != S_OK)
        return fail(L"the DTM's device type");
    com::Bstr typeXml;
    type->get_xml(typeXml.Out());
    const std::wstring deviceType = L"<?xml version=\"1.0\"?><FDT xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">" +
                                    std::wstring(typeXml.View()) + L"</FDT>";
    if (idtm->InitNew(com::Bstr(std::wstring_view(deviceType)), &ok) != S_OK) return fail(L"InitNew");
    if (idtm->Config(com::Bstr(L"<?xml version=\"1.0\"?><FDT><FDTUserInformation userLevel=\"planningEngineer\"/>"
                               L"</FDT>"),
                     &ok) != S_OK)
        return fail(L"Config");
    com::ComPtr<IqxFdtParameterHandler4> parameters;
    if (FAILED(parameters.QueryFrom(dtm_.get())) ||
        parameters->SetParameterValue(com::Variant(1016ul), com::Variant(static_cast<unsigned long>(modemId))) != S_OK)
        return fail(L"parameter 1016");
    if (before) before(parameters.get());
    if (idtm->SetCommunication(nullptr, &ok) != S_OK) return fail(L"SetCommunication");
    if (!PumpUntil([&] { return State() == 12; }, 60000)) return fail(L"online in time");
    com::ComPtr<IDtmChannel> dtmChannel;
    com::ComPtr<IUnknown> channels;
    com::ComPtr<IFdtChannelCollection> collection;
    if (FAILED(dtmChannel.QueryFrom(dtm_.get())) || dtmChannel->GetChannels(channels.Out()) != S_OK ||
        FAILED(collection.QueryFrom(channels.get())) ||
        collection->GetItem(com::Variant(1L), channel_.Out()) != S_OK)
        return fail(L"the channel");
    return true;
}

void OnlineDtm::Release() {
    channel_ = com::ComPtr<IUnknown>();
    if (!dtm_) return;
    com::ComPtr<IDtm> idtm;
    if (SUCCEEDED(idtm.QueryFrom(dtm_.get()))) {
        VARIANT_BOOL ok = VARIANT_FALSE;
        idtm->PrepareToReleaseCommunication(&ok);
        PumpUntil([&] { return State() == 9; }, 30000);
        idtm->ReleaseCommunication(&ok);
        idtm->PrepareToRelease(&ok);
    }
    dtm_ = com::ComPtr<IUnknown>();
}

}  // namespace fdtframe
