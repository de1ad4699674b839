// fdtwalk: loads the registered communication DTM by its ProgID into a test
// frame and walks its whole life: creation, environment, information and
// device types, initialisation for the first device type, functions,
// configuration, communication set and online through the (stand-in)
// channel's event 9986, offline, communication released, release. Prints one
// line per state transition and each call the frame and the channel receive,
// and at the end the DTM objects, threads and handles still alive; exits with
// 0 when every step answered as a frame expects.
//
// With --serial the walk goes online through the real channel class and the
// real modemlink.dll: it plays a HART loop of two devices (address 0, and a
// bursting one at address 1) on the given COM port, which a pty pair joins to
// the stick modem's port; configures that stick; connects to address 0, runs
// commands 0, 1 and 3 as DataExchange requests and prints their fields,
// subscribes to the burst device's messages, disconnects; then, with two more
// devices on the loop (addresses 2 and 3), scans addresses 0 to 3 for the
// frame and prints each ScanIdentification, adds a child device DTM and has
// the channel give it the next free address, changes the polling address of
// the device at 3 to 4 and prints the channel's device list; goes offline.
//
//   fdtwalk [--fdt121] [--serial \\.\com50] [ProgID]
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "CommClient.h"
#include "FdtFrame.h"
#include "SerialLoop.h"
#include "TestChannel.h"
#include "TestPage.h"
#include "XmlHelpers.h"
#include "com/Bstr.h"
#include "com/ComPtr.h"
#include "com/Variant.h"
#include "viDUDU_DEZAZOR.h"
#include "../process_threads.h"

namespace {

// Shared tally for the whole walk. Step adds to it, and checks that have no HRESULT add to it
// directly; Walk turns anything above 0 into exit code 1, so the walk can go on after a failed
// check and still report it at the end.
int failures = 0;

// The comparison is exact, so a success code such as S_FALSE is marked as unexpected too when S_OK
// is wanted. A VARIANT_BOOL result is not seen here; Request folds it into the HRESULT first.
void Step(const char* what, HRESULT hr, HRESULT expected = S_OK) {
    std::printf("%-34s 0x%08lX%s\n", what, static_cast<unsigned long>(hr), hr == expected ? "" : "  <-- unexpected");
    if (hr != expected) ++failures;
}

// Indexed by the number GetDtmState gives, so the order must not change: 9 is communicationSet and
// 12 is online, the two states Walk waits for.
const char* const kStateNames[] = {"(none)",         "created",        "preparedToDelete", "released",
                                   "persistNew",     "persistLoaded",  "environmentSet",   "initialized",
                                   "configured",     "communicationSet", "goingOnline",    "goingOffline",
                                   "online"};
LONG lastState = -1;

// One line per transition since the last look.
void State(IqxFdtBaseDTM* base) {
    LONG state = 0;
    base->GetDtmState(&state);
    const char* name = state >= 0 && state <= 12 ? kStateNames[state] : "?";
    // The first look has no earlier state to show. Past this branch lastState is at least 0, so
    // the lookup below checks its upper end alone.
    if (lastState < 0) std::printf("state: %ld %s\n", static_cast<long>(state), name);
    else if (state != lastState)
        std::printf("state: %ld %s -> %ld %s\n", static_cast<long>(lastState),
                    lastState <= 12 ? kStateNames[lastState] : "?", static_cast<long>(state), name);
    lastState = state;
}

// Pumps until the DTM reaches the state (or 10 s have passed).
void AwaitState(IqxFdtBaseDTM* base, LONG wanted) {
    // Looks again while messages are pumped and prints states passed on the way, such as
    // goingOnline before online; a state that comes and goes between two looks is not printed. The
    // limit is 30000 ms.
    fdtframe::PumpUntil([&] {
        LONG state = 0;
        base->GetDtmState(&state);
        if (state != lastState) State(base);
        return state == wanted;
    }, 30000);
    // Sets lastState to what holds after the wait, so the check below judges the DTM's real state
    // even when the time ran out. It prints nothing if the predicate has already shown that state.
    State(base);
    if (lastState != wanted) {
        std::printf("state %ld expected  <-- unexpected\n", static_cast<long>(wanted));
        ++failures;
    }
}

// DTM objects alive: the server cannot unload while one lives.
int LiveDtmObjects() {
    // GetModuleHandleW neither loads the DLL nor adds a reference to it, so asking does not keep
    // the module in the process. A module that is not loaded has no objects.
    HMODULE module = GetModuleHandleW(L"modemdtm.dll");
    if (module == nullptr) return 0;
    auto canUnload = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(GetProcAddress(module, "DllCanUnloadNow"));
    // A yes or no answer, not a count: 1 stands for one or more objects, and also for a module
    // that lacks the export.
    return canUnload != nullptr && canUnload() == S_OK ? 0 : 1;
}

com::ComPtr<IXMLDOMDocument2> Parse(BSTR text) {
    com::ComPtr<IXMLDOMDocument2> doc;
    VARIANT_BOOL ok = VARIANT_FALSE;
    if (text == nullptr || FAILED(LoadPlainXMLDocument(text, doc.Out(), &ok)) || ok != VARIANT_TRUE) return {};
    return doc;
}

// Each node of the list with two attributes printed.
void PrintNodes(IXMLDOMDocument2* doc, const wchar_t* xpath, const wchar_t* first, const wchar_t* second,
                std::wstring* firstXml, int* count) {
    com::ComPtr<IXMLDOMNodeList> list;
    *count = 0;
    if (doc == nullptr || doc->selectNodes(com::Bstr(xpath), list.Out()) != S_OK || !list) return;
    LONG n = 0;
    list->get_length(&n);
    for (LONG i = 0; i < n; ++i) {
        com::ComPtr<IXMLDOMNode> node;
        if (list->get_item(i, node.Out()) != S_OK || !node) continue;
        com::Bstr a, b;
        GetXMLNodeString(a.Out(), node.get(), first);
        GetXMLNodeString(b.Out(), node.get(), second);
        std::printf("  %ls  [%ls]\n", a ? a.get() : L"", b ? b.get() : L"");
        // The first node's own XML is kept for Walk, which builds the document for IDtm::InitNew
        // from it. The string stays as it was when the node has no XML or could not be fetched.
        if (i == 0 && firstXml != nullptr) {
            com::Bstr xml;
            node->get_xml(xml.Out());
            if (xml) *firstXml = xml.get();
        }
        ++*count;
    }
}


// ------------------------------------------------------------ serial loop

std::vector<uint8_t> Bytes(const std::wstring& hex) {
    std::vector<uint8_t> out;
    // Takes two digits at a time: "0A1F" gives 0x0A and 0x1F. The test on i + 1 drops a single
    // digit left at the end, so "0A1" gives one byte.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::wcstoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

float FloatAt(const std::vector<uint8_t>& b, size_t at) {
    // Most significant byte first: 42 48 00 00 becomes 0x42480000, which is 50.0. The casts keep
    // the shift by 24 out of signed int. The caller must make sure that at + 3 lies inside b;
    // there is no check here.
    const uint32_t v = uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
    float f;
    std::memcpy(&f, &v, 4);
    return f;
}

// The fields of a command's answer.
void PrintAnswer(int command, const std::wstring& document) {
    const std::wstring hex = fdtframe::Attribute(document, L"byteArray");
    const std::vector<uint8_t> b = Bytes(hex);
    std::printf("  command %d: response code %ls, device status %ls, data %ls\n", command,
                fdtframe::Attribute(document, L"value").c_str(), fdtframe::Attribute(document, L"deviceStatus").c_str(),
                hex.c_str());
    // Each length is the highest index read plus one: b[11] for command 0, bytes 1 to 4 for the
    // float of command 1, bytes 5 to 8 for the second float of command 3. A shorter answer gets
    // the general line above and nothing more.
    if (command == 0 && b.size() >= 12)
        std::printf("    manufacturer %u, device type %u, preambles %u, universal revision %u, device id %02X%02X%02X\n",
                    b[1], b[2], b[3], b[4], b[9], b[10], b[11]);
    else if (command == 1 && b.size() >= 5)
        std::printf("    primary value %.3f (unit %u)\n", FloatAt(b, 1), b[0]);
    else if (command == 3 && b.size() >= 9)
        std::printf("    loop current %.3f mA, primary value %.3f (unit %u)\n", FloatAt(b, 0), FloatAt(b, 5), b[4]);
}

// One request through the channel and its answer (empty on failure).
std::wstring Request(fdtframe::CommClient* client, const char* what, const std::function<HRESULT(VARIANT_BOOL*)>& send) {
    // Taken before sending, because an answer may arrive while the call is still running. It is
    // also the index of the next document: with 4 stored, the wait is for 5 and Document(4) is
    // returned.
    const size_t before = client->Size();
    VARIANT_BOOL ok = VARIANT_FALSE;
    const HRESULT hr = send(&ok);
    // Success needs both S_OK and VARIANT_TRUE. A call that returns S_OK with VARIANT_FALSE is
    // shown as E_FAIL, while a failed HRESULT is shown as it is.
    Step(what, hr == S_OK && ok == VARIANT_TRUE ? S_OK : (FAILED(hr) ? hr : E_FAIL));
    if (hr != S_OK || ok != VARIANT_TRUE) return L"";
    if (!client->WaitForAnswers(before + 1, 30000)) {
        Step("  answer", HRESULT_FROM_WIN32(ERROR_TIMEOUT));
        return L"";
    }
    return client->Document(before);
}

// Online through the real channel: connect, commands 0, 1 and 3, a burst
// subscription, disconnects.
void ChannelSession(IUnknown* dtm, fdtframe::SerialLoop& serial) {
    com::ComPtr<IDtmChannel> dtmChannel;
    com::ComPtr<IUnknown> channels;
    com::ComPtr<IFdtChannelCollection> collection;
    com::ComPtr<IUnknown> item;
    com::ComPtr<IFdtCommunication> comm;
    // A step runs if the one before it succeeded, so the single Step line shows the first HRESULT
    // that failed. ScanSession reaches its channel in the same way.
    HRESULT hr = dtmChannel.QueryFrom(dtm);
    if (SUCCEEDED(hr)) hr = dtmChannel->GetChannels(channels.Out());
    if (SUCCEEDED(hr)) hr = collection.QueryFrom(channels.get());
    if (SUCCEEDED(hr)) hr = collection->GetItem(com::Variant(1L), item.Out());
    if (SUCCEEDED(hr)) hr = comm.QueryFrom(item.get());
    Step("HART_Channel IFdtCommunication", hr);
    if (FAILED(hr)) return;
    fdtframe::CommClient* client = fdtframe::CommClient::Create(true);
    const com::Bstr hart(fdtframe::kHartProtocolId);
    auto connect = [&](int address) {
        std::printf("connect to address %d\n", address);
        // Request waits for the connect answer, and the communicationReference in it is what the
        // later transactions and the disconnect use to name this connection.
        const std::wstring answer = Request(client, "IFdtCommunication::ConnectRequest", [&](VARIANT_BOOL* ok) {
            return comm->ConnectRequest(client, com::Bstr(std::wstring_view(fdtframe::NewInvokeId())), hart,
                                        com::Bstr(std::wstring_view(fdtframe::ConnectDocument(address))), ok);
        });
        std::printf("  manufacturer %ls, device type %ls, device id %ls.%ls.%ls, reference %ls\n",
                    fdtframe::Attribute(answer, L"manufacturerId").c_str(),
                    fdtframe::Attribute(answer, L"deviceTypeId").c_str(), fdtframe::Attribute(answer, L"address1").c_str(),
                    fdtframe::Attribute(answer, L"address2").c_str(), fdtframe::Attribute(answer, L"address3").c_str(),
                    fdtframe::Attribute(answer, L"communicationReference").c_str());
        return fdtframe::Attribute(answer, L"communicationReference");
    };
    auto transact = [&](const char* what, const std::wstring& document) {
        return Request(client, what, [&](VARIANT_BOOL* ok) {
            return comm->TransactionRequest(com::Bstr(std::wstring_view(fdtframe::NewInvokeId())),
                                            com::Bstr(std::wstring_view(document)), ok);
        });
    };
    const std::wstring first = connect(0);
    if (first.empty()) ++failures;
    for (int command : {0, 1, 3}) {
        const std::wstring answer = transact("IFdtCommunication::TransactionRequest", fdtframe::ExchangeDocument(first, command));
        // A document can arrive and yet carry no byteArray, so both are checked; what came is
        // printed either way.
        if (answer.empty() || fdtframe::Attribute(answer, L"byteArray").empty()) ++failures;
        PrintAnswer(command, answer);
    }
    const std::wstring burst = connect(1);
    if (burst.empty()) ++failures;
    // The device bursts; the subscription finds it in burst mode.
    serial.Burst();
    // A complete exchange with the same device after the burst and ahead of the subscription. Its
    // success counts through Step; its data is left unread.
    transact("  round trip behind the burst", fdtframe::ExchangeDocument(burst, 1));
    const std::wstring subscribed = transact("SubscribeRequest", fdtframe::ReferenceDocument(L"SubscribeRequest", burst));
    std::printf("  burst mode detected: %ls\n", fdtframe::Attribute(subscribed, L"burstModeDetected").c_str());
    // Taken after the wait for the subscription's answer, so the wait below is for three further
    // documents.
    const size_t before = client->Size();
    for (int i = 0; i < 3; ++i) serial.Burst();
    if (!client->WaitForAnswers(before + 3, 30000)) ++failures;
    int bursts = 0;
    // Goes through all answers of the session and picks those marked burstFrame="1". The burst
    // sent before the subscription must not be among them: with it the count would be 4 instead of
    // 3.
    for (const fdtframe::CommAnswer& a : client->Answers())
        if (fdtframe::Attribute(a.document, L"burstFrame") == L"1") {
            ++bursts;
            std::printf("  burst message:");
            PrintAnswer(1, a.document);
        }
    std::printf("burst messages: %d\n", bursts);
    if (bursts != 3) ++failures;
    transact("UnsubscribeRequest", fdtframe::ReferenceDocument(L"UnsubscribeRequest", burst));
    // Both connections are closed by their own reference, since the connection count read below
    // has to come down to 0.
    for (const std::wstring& reference : {first, burst}) {
        Request(client, "IFdtCommunication::DisconnectRequest", [&](VARIANT_BOOL* ok) {
            return comm->DisconnectRequest(com::Bstr(std::wstring_view(fdtframe::NewInvokeId())),
                                           com::Bstr(std::wstring_view(fdtframe::ReferenceDocument(L"DisconnectRequest", reference))), ok);
        });
    }
    VARIANT count;
    VariantInit(&count);
    com::ComPtr<IqxFdtBaseChannel> base;
    if (SUCCEEDED(base.QueryFrom(item.get()))) base->GetConnectionCount(&count);
    std::printf("connections left: %lu\n", static_cast<unsigned long>(count.ulVal));
    if (count.ulVal != 0) ++failures;
    client->Release();
}

// ------------------------------------------------------------ scan, child DTM, address change

// A device DTM below the channel: its parameter and information documents.
class ChildDtm final : public IDtmParameter, public IDtmInformation {
public:
    // Starts as a parameter document with the tag TT103. SetParameters replaces the whole text and
    // GetParameters hands it back, so what is written into the child can be read again later.
    std::wstring parameters =
        L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:DTMParameterSchema.xml\" "
        L"xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\"><DtmDevice fdt:tag=\"TT103\"/></FDT>";

    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        // IUnknown is served through the IDtmParameter base so that it is the same pointer each
        // time. IID_IDispatch is refused, in line with use through the vtable alone.
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, __uuidof(IDtmParameter)))
            *ppv = static_cast<IDtmParameter*>(this);
        else if (IsEqualIID(iid, __uuidof(IDtmInformation)))
            *ppv = static_cast<IDtmInformation*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    // A plain increment, unlike TestPage's interlocked one: the object has to be used from one
    // thread at a time.
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    // Only the vtable is used; there is no type information.
    STDMETHODIMP GetTypeInfoCount(UINT* count) override {
        if (count) *count = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP GetParameters(BSTR, BSTR* result) override {
        if (result == nullptr) return E_POINTER;
        *result = SysAllocString(parameters.c_str());
        return S_OK;
    }
    STDMETHODIMP SetParameters(BSTR, BSTR document, VARIANT_BOOL* result) override {
        if (result == nullptr) return E_POINTER;
        // COM treats a null BSTR as an empty string, so it is stored as empty text; assigning the
        // null pointer itself would be undefined.
        parameters = document ? document : L"";
        *result = VARIANT_TRUE;
        return S_OK;
    }
    STDMETHODIMP GetInformation(BSTR* information) override {
        if (information == nullptr) return E_POINTER;
        *information = SysAllocString(
            L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:DTMInformationSchema.xml\" "
            L"xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\"><fdt:DtmDeviceType><fdt:BusCategories>"
            L"<fdt:BusCategory busCategory=\"036D1498-387B-11D4-86E1-00E0987270B9\">"
            L"<fdt:CommunicationTypeEntry communicationType=\"required\"/></fdt:BusCategory>"
            L"</fdt:BusCategories></fdt:DtmDeviceType></FDT>");
        return S_OK;
    }

private:
    // Private, so the object ends through Release; this also rules out a ChildDtm on the stack.
    virtual ~ChildDtm() = default;
    ULONG refs_ = 1;
};

std::wstring Text(IXMLDOMNode* node, const wchar_t* xpath) {
    com::Bstr text;
    GetXMLNodeString(text.Out(), node, xpath);
    return std::wstring(text.View());
}

// The frame's scan of addresses 0 to 3, a child DTM given its address, and
// the device at 3 moved to 4.
void ScanSession(IUnknown* dtm, fdtframe::Frame* frame) {
    com::ComPtr<IDtmChannel> dtmChannel;
    com::ComPtr<IUnknown> channels;
    com::ComPtr<IFdtChannelCollection> collection;
    com::ComPtr<IUnknown> item;
    com::ComPtr<IFdtChannelScan> scan;
    com::ComPtr<IFdtChannelSubTopology> sub;
    com::ComPtr<IFdtChannelSubTopology2> sub2;
    com::ComPtr<IHART_Channel> hart;
    HRESULT hr = dtmChannel.QueryFrom(dtm);
    if (SUCCEEDED(hr)) hr = dtmChannel->GetChannels(channels.Out());
    if (SUCCEEDED(hr)) hr = collection.QueryFrom(channels.get());
    if (SUCCEEDED(hr)) hr = collection->GetItem(com::Variant(1L), item.Out());
    // The four interfaces come from the one channel item and are asked for up front; without the
    // full set the session does not start.
    if (SUCCEEDED(hr)) hr = scan.QueryFrom(item.get());
    if (SUCCEEDED(hr)) hr = sub.QueryFrom(item.get());
    if (SUCCEEDED(hr)) hr = sub2.QueryFrom(item.get());
    if (SUCCEEDED(hr)) hr = hart.QueryFrom(item.get());
    Step("HART_Channel scan interfaces", hr);
    if (FAILED(hr)) return;

    std::printf("scan of addresses 0 to 3\n");
    const std::wstring invokeId = fdtframe::NewInvokeId();
    const std::wstring request =
        L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:FDTScanRequestSchema.xml\" "
        L"xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\"><BusAddressRanges fdt:busCategory=\"" +
        std::wstring(fdtframe::kHartProtocolId) +
        L"\"><BusAddressRange busAddressBegin=\"0\" busAddressEnd=\"3\"/></BusAddressRanges></FDT>";
    VARIANT_BOOL ok = VARIANT_FALSE;
    hr = scan->ScanRequest(com::Bstr(std::wstring_view(invokeId)), com::Bstr(std::wstring_view(request)), &ok);
    Step("IFdtChannelScan::ScanRequest", hr == S_OK && ok == VARIANT_TRUE ? S_OK : E_FAIL);
    std::wstring final;
    fdtframe::PumpUntil([&] {
        // Expects the journalled arguments to be the invoke id, one separating character and the
        // document: with an id of 36 characters the document starts at index 37. Answers for this
        // id are passed over until one says resultState="final". The limit is 60000 ms.
        for (const fdtframe::Call& call : frame->Journal())
            if (call.method == L"IFdtScanEvents.OnScanResponse" && call.args.rfind(invokeId, 0) == 0 &&
                call.args.find(L"resultState=\"final\"") != std::wstring::npos)
                final = call.args.substr(invokeId.size() + 1);
        return !final.empty();
    }, 60000);
    com::ComPtr<IXMLDOMDocument2> doc = Parse(com::Bstr(std::wstring_view(final)));
    // Has to come before the queries, whose paths use the hartident prefix.
    if (doc) SetSelectionNamespacesFromDocument(doc.get());
    com::ComPtr<IXMLDOMNodeList> list;
    // Stays 0 if no final answer came or it could not be parsed, so the check for 4 devices below
    // fails in those cases as well.
    LONG found = 0;
    if (doc && doc->selectNodes(com::Bstr(L"FDT/ScanIdentifications/ScanIdentification"), list.Out()) == S_OK && list)
        list->get_length(&found);
    for (LONG i = 0; i < found; ++i) {
        com::ComPtr<IXMLDOMNode> node;
        if (list->get_item(i, node.Out()) != S_OK || !node) continue;
        std::printf("  ScanIdentification: address %ls, manufacturer %ls, device type %ls, device id %ls, "
                    "universal revision %ls, hardware revision %ls, tag '%ls'\n",
                    Text(node.get(), L"IdAddress/@hartident:shortAddress").c_str(),
                    Text(node.get(), L"IdManufacturer/@hartident:manufacturerIdentificationCode").c_str(),
                    Text(node.get(), L"IdTypeID/@hartident:deviceTypeID").c_str(),
                    Text(node.get(), L"IdSerialNumber/@hartident:deviceID").c_str(),
                    Text(node.get(), L"IdBusProtocolVersion/@hartident:universalCommandRevisionLevel").c_str(),
                    Text(node.get(), L"IdHardwareRevision/@hartident:hardwareRevision").c_str(),
                    Text(node.get(), L"IdTag/@hartident:tag").c_str());
    }
    std::printf("devices found: %ld\n", static_cast<long>(found));
    // Four addresses were asked for and a device is expected at each: 0 and 1 are the loop's own,
    // 2 and 3 were added by Walk.
    if (found != 4) ++failures;

    // A child device DTM appears in the frame's topology below the channel.
    const com::Bstr childTag(L"walk_child");
    // The walk holds the first reference. The frame's script gets the object under its tag so that
    // the frame can produce it when asked, and this has to happen before the channel is told of
    // the child.
    ChildDtm* child = new ChildDtm;
    frame->script().dtms[L"walk_child"] = static_cast<IDtmParameter*>(child);
    ok = VARIANT_FALSE;
    Step("IFdtChannelSubTopology::ValidateAddChild", sub->ValidateAddChild(childTag, &ok));
    std::printf("  child accepted: %s\n", ok == VARIANT_TRUE ? "yes" : "no");
    if (ok != VARIANT_TRUE) ++failures;
    Step("IFdtChannelSubTopology::OnAddChild", sub->OnAddChild(childTag));
    com::Bstr response;
    // setNextValidAddress with an empty BusAddressList leaves the choice to the channel. The
    // answer document is printed for its errorInfo; the address itself is read back from the
    // channel below.
    Step("IFdtChannelSubTopology2::SetChildrenAddresses",
         sub2->SetChildrenAddresses(
             com::Bstr(L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:DTMDeviceListSchema.xml\" "
                       L"xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\"><DeviceList showUserInterface=\""
                       L"setNextValidAddress\"><Device fdt:systemTag=\"walk_child\"><BusAddressList/></Device>"
                       L"</DeviceList></FDT>"),
             response.Out()));
    com::Bstr childDtmTag;
    // 255 is a start value that the check cannot take for a result: the child is expected to get
    // address 0, so an address left unwritten counts as a failure.
    BYTE childAddress = 255;
    Step("IHART_Channel::GetChildDtmInfoBySysTag", hart->GetChildDtmInfoBySysTag(childTag, childDtmTag.Out(), &childAddress));
    std::printf("  child DTM %ls: tag %ls, address %u, answer %ls\n", childTag.get(),
                childDtmTag ? childDtmTag.get() : L"", childAddress,
                fdtframe::Attribute(std::wstring(response.View()), L"errorInfo").c_str());
    if (childAddress != 0) ++failures;
    // Taken down in reverse: the channel is told to let go of the child first, then the frame's
    // script forgets the pointer, and last the walk gives up its reference, so the script does not
    // keep a pointer to a deleted object.
    Step("IFdtChannelSubTopology::OnRemoveChild", sub->OnRemoveChild(childTag));
    frame->script().dtms.erase(L"walk_child");
    child->Release();

    // The device at 3 moves to 4.
    Step("IHART_Channel::ChangeAddress 3 -> 4", hart->ChangeAddress(3, 4));
    LONG count = 0;
    hart->GetNumberOfDevices(&count);
    std::printf("device list:\n");
    bool moved = false;
    for (LONG i = 0; i < count; ++i) {
        BYTE poll = 0, type = 0, hw = 0, sw = 0;
        LONG inUse = 0, id = 0;
        com::Bstr tag, manufacturer, typeName;
        // An entry that cannot be read is left out; if it was the moved device, the check after
        // the loop reports it as missing.
        if (hart->GetDeviceInfo(i, &poll, &inUse, tag.Out(), manufacturer.Out(), typeName.Out(), &type, &id, &hw,
                                &sw) != S_OK)
            continue;
        std::printf("  address %u, tag '%ls', manufacturer %ls, device type %ls, device id %ld, in use %ld\n", poll,
                    tag ? tag.get() : L"", manufacturer ? manufacturer.get() : L"", typeName ? typeName.get() : L"",
                    static_cast<long>(id), static_cast<long>(inUse));
        // Address 4 alone would not show that it is the same device. Walk gave the device at
        // address 3 the id bytes 00 00 04, so id 4 at address 4 is the one that moved.
        moved = moved || (poll == 4 && id == 4);
    }
    if (!moved) {
        std::printf("the device moved to 4 is not listed  <-- unexpected\n");
        ++failures;
    }
}

// Each listed function's page opened and closed through the DTM's page
// container, a user message the frame answers, an item read and written,
// and an audit record.
void WalkPagesAndItems(IUnknown* dtm, fdtframe::Frame* frame, IXMLDOMDocument2* functions) {
    com::ComPtr<IqxFdtActiveXManagement> management;
    com::ComPtr<IqxFdtActiveXContainer> container;
    com::ComPtr<IDtmSingleInstanceDataAccess> items;
    com::ComPtr<IqxFdtAuditTrail> audit;
    // The whole part counts as one failed step and is left out when one of the four interfaces is
    // missing.
    if (FAILED(management.QueryFrom(dtm)) || FAILED(container.QueryFrom(dtm)) || FAILED(items.QueryFrom(dtm)) ||
        FAILED(audit.QueryFrom(dtm))) {
        Step("page and item interfaces", E_NOINTERFACE);
        return;
    }
    std::vector<std::wstring> ids;
    com::ComPtr<IXMLDOMNodeList> list;
    LONG n = 0;
    if (functions != nullptr && functions->selectNodes(com::Bstr(L"//Function/@functionId"), list.Out()) == S_OK)
        list->get_length(&n);
    for (LONG i = 0; i < n; ++i) {
        com::ComPtr<IXMLDOMNode> node;
        com::Bstr text;
        if (list->get_item(i, node.Out()) == S_OK && node && node->get_text(text.Out()) == S_OK && text)
            ids.emplace_back(text.get());
    }
    std::printf("pages:\n");
    for (const std::wstring& id : ids) {
        fdtframe::TestPage* page = fdtframe::TestPage::Create(L"page_" + id);
        // Has to be in place before AddActiveX, since the container may ask for it as information
        // 1 while it takes the page in. The id in it is that of the function the page is opened
        // for.
        page->script().functionCall =
            L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:DTMFunctionCallSchema.xml\" "
            L"xmlns:func=\"x-schema:DTMFunctionsSchema.xml\"><FDTFunctionCall func:functionId=\"" + id + L"\"/></FDT>";
        com::Bstr key(page->name().c_str());
        // The same key opens and closes the page, for example page_5 for function 5.
        const HRESULT opened = management->AddActiveX(key, static_cast<IqxFdtActiveX4*>(page), 0);
        // Read between opening and closing, so it counts what the page was told while it was
        // opened.
        const size_t told = page->Journal().size();
        const HRESULT closed = management->RemoveActiveX(key);
        std::printf("  function %ls: opened 0x%08lX (told %zu things), closed 0x%08lX, page references %ld\n",
                    id.c_str(), static_cast<unsigned long>(opened), told, static_cast<unsigned long>(closed),
                    static_cast<long>(page->refs()));
        // One reference is the walk's own. More than that after RemoveActiveX means that the
        // container still holds the page.
        if (opened != S_OK || closed != S_OK || page->refs() != 1) ++failures;
        page->Release();
    }
    // The answer must be scripted before the call, because it decides what ShowUserMessage
    // returns: buttonYes is expected to come back as IDYES. The message text holds <, > and &,
    // characters that need care wherever it is put into XML.
    frame->script().userDialogAnswer = L"<FDT><FDTUserMessage resultMessage=\"buttonYes\"/></FDT>";
    LONG answer = 0;
    Step("ShowUserMessage", container->ShowUserMessage(com::Bstr(L"Keep <walk> & go on?"), com::Bstr(L"walk"),
                                                        com::Variant(0x24ul), &answer));
    std::printf("user message answered: %ld\n", static_cast<long>(answer));
    if (answer != IDYES) ++failures;
    com::Bstr written, read;
    Step("IDtmSingleInstanceDataAccess::Write",
         items->Write(com::Bstr(L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:DTMItemListSchema.xml\" "
                                L"xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\"><DtmItemList><DtmItem fdt:id=\"1\">"
                                L"<fdt:Variant dataType=\"ascii\"><fdt:StringData string=\"walk tag\"/>"
                                L"</fdt:Variant></DtmItem></DtmItemList></FDT>"),
                      written.Out()));
    Step("IDtmSingleInstanceDataAccess::Read",
         items->Read(com::Bstr(L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:DTMItemListSchema.xml\" "
                               L"xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\"><DtmItemSelectionList>"
                               L"<DtmItemSelection fdt:id=\"1\"/></DtmItemSelectionList></FDT>"),
                     read.Out()));
    // Searches the answer for the string written just before, so the item has to survive the way
    // in and out. A null answer counts as not read.
    const bool tagRead = read && std::wstring(read.get()).find(L"string=\"walk tag\"") != std::wstring::npos;
    std::printf("item 1 read back: %s\n", tagRead ? "walk tag" : "?");
    if (!tagRead) ++failures;
    VARIANT_BOOL on = VARIANT_FALSE;
    Step("IqxFdtAuditTrail::EnableAuditTrail", audit->EnableAuditTrail(VARIANT_TRUE, &on));
    Step("IqxFdtAuditTrail::WriteVariableEvent",
         audit->WriteVariableEvent(com::Bstr(L""), com::Bstr(L"DTM Tag"), com::Bstr(L"qx VKT DezaZOR"),
                                   com::Bstr(L"walk tag")));
    Step("IqxFdtAuditTrail::EnableAuditTrail", audit->EnableAuditTrail(VARIANT_FALSE, &on));
}

int Walk(bool fdt121, const wchar_t* progId, const char* serialPort) {
    // The stand-in channel serves unless the walk goes through the real one.
    std::unique_ptr<fdtframe::ChannelClass> channelClass;
    // Both owners live until Walk returns, after the DTM pointers are gone and before wmain calls
    // CoUninitialize. Whether serial is set is also what the later steps test to know which kind
    // of walk this is.
    std::unique_ptr<fdtframe::SerialLoop> serial;
    if (serialPort == nullptr) {
        channelClass = std::make_unique<fdtframe::ChannelClass>();
        if (FAILED(channelClass->hr())) Step("channel class registration", channelClass->hr());
    } else {
        serial = std::make_unique<fdtframe::SerialLoop>();
        // Two more devices for the scan: tags read with command 13.
        for (uint8_t address : {uint8_t(2), uint8_t(3)}) {
            // Added before Start. The ids differ, 3 at address 2 and 4 at address 3, so that
            // ScanSession can follow the second device when its address changes.
            sim::FieldDeviceConfig more;
            more.pollAddress = address;
            more.tag = address == 2 ? "WALK2" : "WALK3";
            more.deviceId = {0x00, 0x00, address == 2 ? uint8_t(3) : uint8_t(4)};
            serial->loop().Add(more);
        }
        if (!serial->Start(serialPort)) {
            Step("serial loop and stick configuration", E_FAIL);
            return 1;
        }
    }
    fdtframe::EchoChannelCallsTo(stdout);
    const size_t threadsBefore = ThreadsOfProcess();
    HANDLE before = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const unsigned long long handlesBefore = reinterpret_cast<ULONG_PTR>(before);
    // Closed at once because just the handle's value is wanted; the same probe is made again after
    // the release for comparison.
    CloseHandle(before);
    CLSID clsid{};
    HRESULT hr = CLSIDFromProgID(progId, &clsid);
    Step("CLSIDFromProgID", hr);
    if (FAILED(hr)) return 1;
    com::ComPtr<IUnknown> dtm;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, dtm.OutVoid());
    Step("CoCreateInstance", hr);
    if (FAILED(hr)) return 1;
    com::ComPtr<IqxFdtBaseDTM> base;
    com::ComPtr<IDtm> idtm;
    com::ComPtr<IPersistStreamInit> persist;
    if (FAILED(base.QueryFrom(dtm.get())) || FAILED(idtm.QueryFrom(dtm.get())) ||
        FAILED(persist.QueryFrom(dtm.get()))) {
        Step("QueryInterface", E_NOINTERFACE);
        return 1;
    }
    State(base.get());

    fdtframe::Frame* frame = fdtframe::Frame::Create();
    frame->EchoTo(stdout);
    // Scripted before the frame is handed over in Environment, since from then on the DTM can call
    // it.
    frame->script().otherChildNodes = L"<FDT><DtmChildList><DtmSystemTagList/></DtmChildList></FDT>";
    Step("IPersistStreamInit::InitNew", persist->InitNew());
    State(base.get());
    VARIANT_BOOL ok = VARIANT_FALSE;
    com::Bstr tag(L"walk_DTM");
    if (fdt121) {
        com::ComPtr<IDtm2> dtm2;
        dtm2.QueryFrom(dtm.get());
        com::Bstr version(
            L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:FDTFrameVersionSchema.xml\" "
            L"xmlns:fdtvers=\"x-schema:DTMInformationSchema.xml\"><FrameVersion>"
            L"<fdtvers:FDTVersion major=\"1\" minor=\"2\" release=\"1\" build=\"0\"/></FrameVersion></FDT>");
        Step("IDtm2::Environment2", dtm2 ? dtm2->Environment2(tag, static_cast<IFdtContainer*>(frame), version, &ok)
                                         : E_NOINTERFACE);
    } else {
        Step("IDtm::Environment", idtm->Environment(tag, static_cast<IFdtContainer*>(frame), &ok));
    }
    State(base.get());

    com::ComPtr<IDtmInformation> information;
    information.QueryFrom(dtm.get());
    com::Bstr info;
    Step("IDtmInformation::GetInformation", information ? information->GetInformation(info.Out()) : E_NOINTERFACE);
    com::ComPtr<IXMLDOMDocument2> infoDoc = Parse(info);
    std::printf("device types:\n");
    std::wstring firstType;
    int types = 0;
    // The second column follows the frame version: dtmDevTypeID with --fdt121, otherwise the
    // vendor. firstType receives the XML of the first device type.
    PrintNodes(infoDoc.get(), L"//fdt:DtmDeviceType", L"fdt:VersionInformation/@name",
               fdt121 ? L"@dtmDevTypeID" : L"fdt:VersionInformation/@vendor", &firstType, &types);
    if (types == 0) Step("device types", E_FAIL);

    // The new root declares the fdt prefix that the copied node uses. The first type listed is
    // thus the one the DTM is initialised for.
    const std::wstring deviceType =
        L"<?xml version=\"1.0\"?><FDT xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">" + firstType + L"</FDT>";
    Step("IDtm::InitNew", idtm->InitNew(com::Bstr(deviceType), &ok));
    State(base.get());

    com::Bstr functions;
    Step("IDtm::GetFunctions",
         idtm->GetFunctions(com::Bstr(L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:FDTOperationPhaseSchema.xml\" "
                                      L"operationPhase=\"engineering\"/>"),
                            functions.Out()));
    std::printf("functions:\n");
    int count = 0;
    PrintNodes(Parse(functions).get(), L"//Function", L"@label", L"@functionId", nullptr, &count);
    std::printf("functions: %d\n", count);
    if (count == 0) Step("functions", E_FAIL);

    Step("IDtm::Config",
         idtm->Config(com::Bstr(L"<?xml version=\"1.0\"?><FDT><FDTUserInformation userLevel=\"planningEngineer\"/>"
                                L"</FDT>"),
                      &ok));
    State(base.get());
    if (serial) {
        // The configured modem: the stick of the loop.
        com::ComPtr<IqxFdtParameterHandler4> parameters;
        // Set before SetCommunication, so that the modem is chosen by the time the DTM goes
        // online.
        HRESULT hr = parameters.QueryFrom(dtm.get());
        if (SUCCEEDED(hr)) hr = parameters->SetParameterValue(com::Variant(1016ul), com::Variant(static_cast<unsigned long>(fdtframe::kLoopModemId)));
        Step("modem id (parameter 1016)", hr);
    }
    WalkPagesAndItems(dtm.get(), frame, Parse(functions).get());
    // No channel is passed in, because this DTM provides one itself. The call may return before
    // the DTM is online, so the next line pumps until state 12 is reached.
    Step("IDtm::SetCommunication", idtm->SetCommunication(nullptr, &ok));
    AwaitState(base.get(), 12);
    // Both sessions need the DTM online; when that state was not reached they are left out, and
    // AwaitState has already counted the failure.
    if (serial && lastState == 12) ChannelSession(dtm.get(), *serial);
    if (serial && lastState == 12) ScanSession(dtm.get(), frame);
    Step("IDtm::PrepareToReleaseCommunication", idtm->PrepareToReleaseCommunication(&ok));
    // ReleaseCommunication comes after the DTM is back at communicationSet; the pumping here gives
    // it the chance to get there.
    AwaitState(base.get(), 9);
    Step("IDtm::ReleaseCommunication", idtm->ReleaseCommunication(&ok));
    State(base.get());
    Step("IDtm::PrepareToRelease", idtm->PrepareToRelease(&ok));
    State(base.get());

    const bool onFrameThread = frame->AllOnFrameThread();
    std::printf("frame calls: %zu, all on the frame's thread: %s\n", frame->Journal().size(),
                onFrameThread ? "yes" : "no");
    if (!onFrameThread) ++failures;
    // The pointers to the DTM go before the live-object check, as one left over would keep the
    // module from reporting that it can unload. The frame goes last, so that the DTM can still
    // call it while it is being released.
    base = nullptr;
    idtm = nullptr;
    persist = nullptr;
    information = nullptr;
    dtm = nullptr;
    frame->Release();
    fdtframe::PumpUntil([] { return LiveDtmObjects() == 0 && fdtframe::LiveChannels() == 0; }, 20000);
    // Threads that are on their way out get another 2000 ms. The thread count and the handle mark
    // are printed for comparison and do not change the exit code.
    fdtframe::PumpUntil([&] { return ThreadsOfProcess() <= threadsBefore; }, 2000);
    // Handles: GetProcessHandleCount answers 0 under Wine, so the count comes
    // from the handle table's high mark (a fresh handle takes the lowest free slot).
    HANDLE probe = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const unsigned long long mark = reinterpret_cast<ULONG_PTR>(probe);
    CloseHandle(probe);
    std::printf("released: DTM objects %d, channels %ld, threads %zu (%zu before the DTM), handle mark 0x%llx "
                "(0x%llx before)\n",
                LiveDtmObjects(), static_cast<long>(fdtframe::LiveChannels()), ThreadsOfProcess(), threadsBefore, mark,
                handlesBefore);
    if (LiveDtmObjects() != 0 || fdtframe::LiveChannels() != 0) ++failures;
    fdtframe::EchoChannelCallsTo(nullptr);
    return failures == 0 ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    bool fdt121 = false;
    const wchar_t* progId = L"qxFDT.viDuduDiviDEDu2";
    std::string serialPort;
    for (int i = 1; i < argc; ++i) {
        if (std::wcscmp(argv[i], L"--fdt121") == 0) {
            fdt121 = true;
        } else if (std::wcscmp(argv[i], L"--serial") == 0 && i + 1 < argc) {
            // Burst subscriptions need an FDT 1.2.1 frame.
            fdt121 = true;
            // The increment takes the port name along with the option. The cast narrows one
            // character at a time, which suits plain ASCII names such as \\.\com50.
            for (const wchar_t* c = argv[++i]; *c; ++c) serialPort += static_cast<char>(*c);
        } else {
            progId = argv[i];
        }
    }
    // In a single-threaded apartment, COM calls from other threads arrive as window messages,
    // which is why waits such as AwaitState pump. Code 2 sets this failure apart from a failed
    // walk.
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 2;
    // Walk is a function of its own so that its COM pointers and the class registration are gone
    // before CoUninitialize.
    const int rc = Walk(fdt121, progId, serialPort.empty() ? nullptr : serialPort.c_str());
    CoUninitialize();
    std::printf("walk: %s\n", rc == 0 ? "ok" : "FAILED");
    return rc;
}
