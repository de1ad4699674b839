// The HART_Channel class through COM: the registered DTM goes online in the
// test frame and creates the real channel, which opens the stick modem
// through the real modemlink.dll; the stick's port is joined by a pty pair to
// the serial line simulator. Each interface is called once through a proxy
// from another apartment; the FDT communication runs end to end.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CommClient.h"
#include "FdtFrame.h"
#include "MessagePump.h"
#include "OnlineDtm.h"
#include "../../../sim/serial/drimvale_modem_sim.h"
#include "SerialLoop.h"
#include "TestChannel.h"
#include "XmlHelpers.h"
#include "com/Bstr.h"
#include "com/ComPtr.h"
#include "com/Variant.h"
#include "qxFdtInterfaces.h"
#include "qxFdtParameterHandler.h"
#include "qxFdtTranslation.h"
#include "viDUDU_DEZAZOR.h"
#include "win/handles.h"

using com::Bstr;
using com::ComPtr;
using com::Variant;
using fdtframe::Attribute;
using fdtframe::CommClient;

namespace {

// Runs the real channel the way a frame and a device DTM would use it, with a simulated modem and
// loop at the far end of the serial port. A fixture first starts the simulator, then GoOnline
// creates the frame and yields the channel with its IFdtCommunication. Ask turns an asynchronous
// request into a call that waits for its document; Connect, Transact and Disconnect build on it,
// and the reference from the connect answer is needed by the calls after it. Effects are checked
// on three sides: the client's answers, the frame's journal and the requests seen on the simulated
// line.
const char kSimPort[] = "\\\\.\\com50";
constexpr const auto& kTag = fdtframe::kOnlineDtmTag;
constexpr DWORD kAnswerMs = 30000;

Bstr B(const std::wstring& s) { return Bstr(std::wstring_view(s)); }

// Two uppercase digits a byte, high half first and without separators, so 0x0C 0x41 gives 0C41.
// The results are compared with byteArray attributes character by character, so case and spacing
// matter.
std::wstring Hex(const std::vector<uint8_t>& bytes) {
    static const wchar_t digits[] = L"0123456789ABCDEF";
    std::wstring out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The IEEE 754 bytes, most significant first, as HART sends them. The shifts make the result
// independent of the host's byte order: 12.0f is 0x41400000 and gives 41 40 00 00.
std::vector<uint8_t> Float(float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// Runs the body on a thread of its own in the multi-threaded apartment while
// this thread pumps (the channel lives in this thread's apartment).
void InOtherApartment(IUnknown* object, const std::function<void(IUnknown* proxy)>& body) {
    // An interface pointer may not be used directly in another apartment, so it travels as a
    // marshalled stream. CoGetInterfaceAndReleaseStream on the worker releases that stream, which
    // is why there is no release here.
    IStream* stream = nullptr;
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IUnknown, object, &stream), S_OK);
    win::Event done(true, false);
    std::thread worker([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        {
            // The inner block ends the proxy's life before CoUninitialize. A proxy released after
            // its apartment is gone would be a call into COM without COM.
            ComPtr<IUnknown> proxy;
            if (SUCCEEDED(CoGetInterfaceAndReleaseStream(stream, IID_IUnknown, proxy.OutVoid())) && proxy)
                body(proxy.get());
            else
                ADD_FAILURE() << "unmarshalling failed";
        }
        CoUninitialize();
        // Set as the worker's last step, after COM is closed, so the join that follows has no more
        // calls for this thread to serve.
        done.set();
    });
    // The wait has to pump: calls through the proxy arrive as messages for this single-threaded
    // apartment. A plain join at this point would block the thread that has to execute them, and
    // both threads would stand still.
    EXPECT_TRUE(WaitPumpingMessagesTimeout(done.get(), 120000));
    worker.join();
}

}  // namespace

// The registered DTM online in the test frame with the real channel, whose
// configured modem is given by its id (parameter 1016).
class OnlineDtm : public ::testing::Test {
protected:
    // A plain pointer whose reference TearDown gives back. It stays null when SetUp fails before
    // GoOnline, hence the test there.
    fdtframe::Frame* frame = nullptr;
    fdtframe::OnlineDtm online;
    ComPtr<IUnknown> dtm;
    ComPtr<IUnknown> channel;
    ComPtr<IFdtCommunication> comm;

    // The modem with this id has to be reachable already, so the derived fixtures call this as the
    // last step of their SetUp.
    void GoOnline(ULONG modemId) {
        frame = fdtframe::Frame::Create();
        std::wstring error;
        ASSERT_TRUE(online.GoOnline(frame, modemId, nullptr, error))
            << "online: " << std::string(error.begin(), error.end()) << ", state " << online.State();
        dtm = ComPtr<IUnknown>(online.dtm());
        channel = ComPtr<IUnknown>(online.channel());
        ASSERT_EQ(comm.QueryFrom(channel.get()), S_OK);
    }

    // Makes the test's thread a single-threaded apartment. The channel is created in it and lives
    // there, so this thread must pump while others call the channel.
    void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); }

    // The order runs from the inside out: the channel's interfaces, the DTM, the online helper,
    // the frame, and COM last. An interface released after CoUninitialize would be used without
    // its apartment.
    void TearDown() override {
        comm = nullptr;
        channel = nullptr;
        dtm = nullptr;
        online.Release();
        if (frame) frame->Release();
        CoUninitialize();
    }

    // A request and its answer (empty when refused or not answered in time).
    static std::wstring Ask(CommClient* client, const std::function<HRESULT(VARIANT_BOOL*)>& send) {
        // The answer is found by its position: with 2 documents present the wait is for 3 and
        // Document(2) is returned. This holds only while the client has one request open and
        // nothing else, such as a burst, arrives in between.
        const size_t before = client->Size();
        VARIANT_BOOL ok = VARIANT_FALSE;
        const HRESULT hr = send(&ok);
        EXPECT_EQ(hr, S_OK);
        EXPECT_EQ(ok, VARIANT_TRUE);
        // A refused request is not waited for, which saves the full 30 seconds. Callers see the
        // failure as an empty document, whose attributes they then check.
        if (hr != S_OK || ok != VARIANT_TRUE || !client->WaitForAnswers(before + 1, kAnswerMs)) return L"";
        return client->Document(before);
    }
    static std::wstring Connect(IFdtCommunication* c, CommClient* client, int address) {
        return Ask(client, [&](VARIANT_BOOL* ok) {
            return c->ConnectRequest(client, B(fdtframe::NewInvokeId()), Bstr(fdtframe::kHartProtocolId),
                                     B(fdtframe::ConnectDocument(address)), ok);
        });
    }
    static std::wstring Transact(IFdtCommunication* c, CommClient* client, const std::wstring& document) {
        return Ask(client, [&](VARIANT_BOOL* ok) {
            return c->TransactionRequest(B(fdtframe::NewInvokeId()), B(document), ok);
        });
    }
    static std::wstring Disconnect(IFdtCommunication* c, CommClient* client, const std::wstring& reference) {
        return Ask(client, [&](VARIANT_BOOL* ok) {
            return c->DisconnectRequest(B(fdtframe::NewInvokeId()),
                                        B(fdtframe::ReferenceDocument(L"DisconnectRequest", reference)), ok);
        });
    }
};

// The stick modem on the serial line simulator's two-device loop.
class ChannelComTest : public OnlineDtm {
protected:
    // A member, so it lives on through the base's TearDown and the line is still there while the
    // DTM is taken offline. GoogleTest destroys the fixture only after TearDown.
    fdtframe::SerialLoop serial;

    void SetUp() override {
        OnlineDtm::SetUp();
        // Comes before GoOnline because going online opens the modem through this port.
        ASSERT_TRUE(serial.Start(kSimPort)) << "run with the channel's pty pair";
        GoOnline(fdtframe::kLoopModemId);
    }
};

// A serial modem on a pty pair of its own, which the test ends.
class LostModemComTest : public OnlineDtm {
protected:
    // The modem simulator is built on the wire and the loop, so both are declared before it and
    // outlive it. It is held by a pointer because it can be made only once the port is open.
    sim::SimLoop loop;
    serialtest::ComWire wire;
    std::unique_ptr<sim::DrimvaleModemSim> modem;
    std::unique_ptr<regtest::ScopedRegValue> value;

    void SetUp() override {
        OnlineDtm::SetUp();
        loop.Add({});
        // An address and an id of its own, so that the test's two connections go to two different
        // devices.
        sim::FieldDeviceConfig second;
        second.pollAddress = 1;
        second.deviceId = {0x00, 0x00, 0x02};
        loop.Add(second);
        // The simulator takes com54, the near end of the pair; the channel gets the other end,
        // COM53, through the registry value below. Killing the pair therefore cuts the channel off
        // from a simulator that is still running.
        ASSERT_TRUE(wire.Open("\\\\.\\com54", 115200, NOPARITY)) << "run with the channel's pty pairs";
        modem = std::make_unique<sim::DrimvaleModemSim>(wire, loop);
        modem->hartDelayMs = 50;
        modem->Start();
        // Names COM53 as a modem for as long as the object lives. It must exist before
        // GoOnline(53), which asks for that modem, and TearDown withdraws it only after the DTM is
        // gone.
        value = std::make_unique<regtest::ScopedRegValue>("SYSTEM\\CurrentControlSet\\Services\\viDUDUdevices\\9",
                                                           "HART-Drimvale", "COM53", false);
        ASSERT_TRUE(value->ok());
        GoOnline(53);
    }
    // The base goes first, so the channel is released before the simulator stops. TearDown also
    // runs after a failed SetUp, so the modem may not exist yet.
    void TearDown() override {
        OnlineDtm::TearDown();
        if (modem) modem->Stop();
        value.reset();
    }
};

TEST_F(ChannelComTest, EveryInterfaceThroughAProxyFromAnotherApartment) {
    // The channel's own thread, taken before the body moves to the worker. The answers at the end
    // are compared with it: a callback created on the worker must not be run on this thread.
    const DWORD channelThread = GetCurrentThreadId();
    InOtherApartment(channel.get(), [&](IUnknown* proxy) {
        ComPtr<IqxFdtBaseChannel> base;
        // A failed ASSERT in here returns from the lambda only; the helper then still closes COM
        // on the worker and signals the waiting thread.
        ASSERT_EQ(base.QueryFrom(proxy), S_OK);
        Variant count;
        EXPECT_EQ(base->GetConnectionCount(&count), S_OK);
        // The type is checked before ulVal is read, since that member of the union has a meaning
        // only for VT_UI4.
        EXPECT_EQ(count.vt, VT_UI4);
        EXPECT_EQ(count.ulVal, 0u);
        Bstr tag;
        EXPECT_EQ(base->GetSystemTag(tag.Out()), S_OK);
        EXPECT_EQ(tag.View(), std::wstring_view(kTag));
        LONG language = 0;
        EXPECT_EQ(base->GetLanguageId(&language), S_OK);
        EXPECT_NE(language, 0);
        Bstr text;
        EXPECT_EQ(base->LoadUserString(Variant(130L), text.Out()), S_OK);
        EXPECT_EQ(text.View(), L"modemlink.dll could not be loaded.");

        ComPtr<IFdtChannel> fdtChannel;
        ASSERT_EQ(fdtChannel.QueryFrom(proxy), S_OK);
        Bstr path;
        EXPECT_EQ(fdtChannel->GetChannelPath(path.Out()), S_OK);
        // kTag is a character array, so std::size counts its terminator as well. That one extra
        // place is the slash: for a tag of 5 characters, the first 6 characters of the path are
        // compared with the tag and its slash.
        EXPECT_EQ(path.View().substr(0, std::size(kTag)), std::wstring(kTag) + L"/");
        Bstr parameters;
        EXPECT_EQ(fdtChannel->GetChannelParameters(nullptr, nullptr, parameters.Out()), S_OK);
        EXPECT_EQ(Attribute(std::wstring(parameters.View()), L"fdt:tag"), L"qx VKT - HART Channel");
        // A new tag with characters that need escaping comes back parsed as given.
        const std::wstring newTag = L"Loop <A&B> \"1\"";
        const std::wstring document =
            L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:FDTBasicChannelParameterSchema.xml\" "
            L"xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\"><FDTBasicChannel fdt:tag=\"Loop &lt;A&amp;B&gt; "
            L"&quot;1&quot;\" fdt:id=\"x\"/></FDT>";
        VARIANT_BOOL ok = VARIANT_FALSE;
        EXPECT_EQ(fdtChannel->SetChannelParameters(nullptr, nullptr, B(document), &ok), S_OK);
        EXPECT_EQ(ok, VARIANT_TRUE);
        // Emptied so that the check below cannot pass on the text left from the first call.
        parameters.Reset();
        EXPECT_EQ(fdtChannel->GetChannelParameters(nullptr, nullptr, parameters.Out()), S_OK);
        ComPtr<IXMLDOMDocument2> parsed;
        VARIANT_BOOL loaded = VARIANT_FALSE;
        // The document is parsed instead of searched as text, so the comparison does not depend on
        // which characters the channel escapes or in what form it does so.
        ASSERT_EQ(LoadPlainXMLDocument(parameters, parsed.Out(), &loaded), S_OK);
        ASSERT_EQ(loaded, VARIANT_TRUE);
        SetSelectionNamespacesFromDocument(parsed.get());
        Bstr read;
        EXPECT_EQ(GetXMLNodeString(read.Out(), parsed.get(), L"FDT/FDTBasicChannel/@fdt:tag"), S_OK);
        EXPECT_EQ(read.View(), newTag);
        // Preset to true, so the false expected below must have been written by the channel. Text
        // that is not XML is reported through this flag while the call itself returns S_OK; the
        // presets further down serve the same purpose.
        ok = VARIANT_TRUE;
        EXPECT_EQ(fdtChannel->SetChannelParameters(nullptr, nullptr, Bstr(L"<not xml"), &ok), S_OK);
        EXPECT_EQ(ok, VARIANT_FALSE);

        ComPtr<IqxFdtParameterHandler4> handler;
        ASSERT_EQ(handler.QueryFrom(proxy), S_OK);
        Variant value;
        // Parameter 1009 is the tag just set through the XML document, so both interfaces work on
        // one value.
        EXPECT_EQ(handler->GetParameterValue(Variant(1009ul), &value), S_OK);
        ASSERT_EQ(value.vt, VT_BSTR);
        EXPECT_EQ(std::wstring(value.bstrVal), newTag);

        ComPtr<IqxFdtParameterInfo> info;
        ASSERT_EQ(info.QueryFrom(proxy), S_OK);
        Variant parameterCount;
        EXPECT_EQ(info->GetParameterCount(&parameterCount), S_OK);
        EXPECT_EQ(parameterCount.ulVal, 1u) << "the channel's one parameter";
        ComPtr<IqxFdtParameterValidation> validation;
        ASSERT_EQ(validation.QueryFrom(proxy), S_OK);
        // Only the call's own result is checked; the status it writes is left open.
        LONG status = -1;
        EXPECT_EQ(validation->ValidateParameter(Variant(1009ul), Variant(L"x"), &status), S_OK);
        ComPtr<IqxFdtParametersImportExport> exporter;
        ASSERT_EQ(exporter.QueryFrom(proxy), S_OK);
        Bstr exported;
        EXPECT_EQ(exporter->ExportParameters(exported.Out()), S_OK);
        EXPECT_NE(exported.View().find(L"1009"), std::wstring_view::npos);

        ComPtr<IFdtFunctionBlockData> block;
        ASSERT_EQ(block.QueryFrom(proxy), S_OK);
        ok = VARIANT_TRUE;
        EXPECT_EQ(block->SetFailSafeData(Bstr(L"<FDT/>"), &ok), S_OK);
        EXPECT_EQ(ok, VARIANT_FALSE);
        Bstr failSafe;
        EXPECT_EQ(block->GetFailSafeData(Bstr(L""), failSafe.Out()), S_OK);
        EXPECT_NE(failSafe.View().find(L"FDTFailSafeDataSchema.xml"), std::wstring_view::npos);

        ComPtr<IFdtCommunication> c;
        ASSERT_EQ(c.QueryFrom(proxy), S_OK);
        Bstr protocols;
        EXPECT_EQ(c->GetSupportedProtocols(protocols.Out()), S_OK);
        EXPECT_EQ(Attribute(std::wstring(protocols.View()), L"busCategory"), fdtframe::kHartProtocolId);
        ok = VARIANT_TRUE;
        EXPECT_EQ(c->SequenceBegin(Bstr(L"<FDT/>"), &ok), S_OK);
        EXPECT_EQ(ok, VARIANT_FALSE);

        // The stream holds parameter 1009 and the child list; loading it back
        // restores the tag.
        ComPtr<IPersistStreamInit> persist;
        ASSERT_EQ(persist.QueryFrom(proxy), S_OK);
        CLSID clsid{};
        EXPECT_EQ(persist->GetClassID(&clsid), S_OK);
        EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_HART_Channel));
        ComPtr<IStream> stream;
        ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, stream.Out()), S_OK);
        EXPECT_EQ(persist->Save(stream.get(), TRUE), S_OK);
        // The tag is overwritten after the save, so the check after Load can succeed only if the
        // stream really brought the old one back.
        EXPECT_EQ(handler->SetParameterValue(Variant(1009ul), Variant(L"other")), S_OK);
        LARGE_INTEGER zero{};
        // Save leaves the position behind the last byte written. Without the rewind, Load would
        // start reading at the end.
        stream->Seek(zero, STREAM_SEEK_SET, nullptr);
        EXPECT_EQ(persist->Load(stream.get()), S_OK);
        value.Clear();
        EXPECT_EQ(handler->GetParameterValue(Variant(1009ul), &value), S_OK);
        EXPECT_EQ(std::wstring(value.bstrVal ? value.bstrVal : L""), newTag);

        // The translation is the owning DTM's.
        ComPtr<IqxFdtTranslation> translation;
        EXPECT_EQ(translation.QueryFrom(proxy), S_OK);
        ComPtr<IqxFdtTranslationEvent> event;
        ASSERT_EQ(event.QueryFrom(proxy), S_OK);
        EXPECT_EQ(event->OnLanguageChanged(1033), S_OK);
        // Late-bound callers reach the channel's methods by name.
        ComPtr<IDispatch> dispatch;
        ASSERT_EQ(dispatch.QueryFrom(proxy), S_OK);
        // The names must resolve through the proxy; the ids they get are not fixed by the test.
        for (const wchar_t* method : {L"StartScan", L"GetChannelName"}) {
            LPOLESTR name = const_cast<LPOLESTR>(method);
            DISPID id = DISPID_UNKNOWN;
            EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id), S_OK);
        }

        // The connection and its transactions from this apartment.
        CommClient* client = CommClient::Create(false);
        const std::wstring connect = Connect(c.get(), client, 0);
        const sim::FieldDeviceConfig& cfg = serial.loop().devices()[0].config();
        EXPECT_EQ(Attribute(connect, L"manufacturerId"), std::to_wstring(cfg.manufacturerId)) << connect;
        const std::wstring reference = Attribute(connect, L"communicationReference");
        EXPECT_EQ(base->GetConnectionCount(&count), S_OK);
        EXPECT_EQ(count.ulVal, 1u);
        const std::wstring pv = Transact(c.get(), client, fdtframe::ExchangeDocument(reference, 1));
        // The data of command 1 is the unit code and the four bytes of the primary value: 5 bytes,
        // so 10 hex digits. The comparison is exact, which means that status bytes are not part of
        // byteArray.
        std::vector<uint8_t> expected{cfg.unitCode};
        for (uint8_t b : Float(cfg.primaryValue)) expected.push_back(b);
        EXPECT_EQ(Attribute(pv, L"byteArray"), Hex(expected)) << pv;
        EXPECT_NE(Disconnect(c.get(), client, reference).find(L"DisconnectResponse"), std::wstring::npos);
        for (const fdtframe::CommAnswer& a : client->Answers()) EXPECT_NE(a.thread, channelThread);
        client->Release();
    });
    // The DTM's own translation object answers for the channel.
    ComPtr<IqxFdtTranslation> own, forwarded;
    ASSERT_EQ(own.QueryFrom(dtm.get()), S_OK);
    ASSERT_EQ(forwarded.QueryFrom(channel.get()), S_OK);
    // COM promises a stable address only for IUnknown. Two pointers to IqxFdtTranslation may
    // differ for one object, so identity is tested after asking both for IUnknown.
    ComPtr<IUnknown> a, b;
    a.QueryFrom(own.get());
    b.QueryFrom(forwarded.get());
    EXPECT_EQ(a.get(), b.get());
}

TEST_F(ChannelComTest, ConnectAndCommands013MatchTheDevice) {
    CommClient* client = CommClient::Create(false);
    // The number serves twice, as the poll address and as the index of the device's configuration,
    // so the simulated devices must stand in the order of their addresses.
    for (int address : {0, 1}) {
        const sim::FieldDeviceConfig& cfg = serial.loop().devices()[static_cast<size_t>(address)].config();
        const std::wstring connect = Connect(comm.get(), client, address);
        ASSERT_EQ(Attribute(connect, L"manufacturerId"), std::to_wstring(cfg.manufacturerId)) << connect;
        EXPECT_EQ(Attribute(connect, L"deviceTypeId"), std::to_wstring(cfg.deviceType));
        EXPECT_EQ(Attribute(connect, L"address3"), std::to_wstring(cfg.deviceId[2]));
        const std::wstring reference = Attribute(connect, L"communicationReference");
        const std::wstring zero = Transact(comm.get(), client, fdtframe::ExchangeDocument(reference, 0));
        const std::wstring data0 = Attribute(zero, L"byteArray");
        // Command 0 gives at least 12 data bytes, or 24 hex digits. The size is asserted first
        // because substr throws when its start lies beyond the end. Byte n begins at character 2n:
        // manufacturer and type are bytes 1 and 2, from character 2, and the id is bytes 9 to 11,
        // from character 18.
        ASSERT_GE(data0.size(), 24u) << zero;
        EXPECT_EQ(data0.substr(2, 4), Hex({cfg.manufacturerId, cfg.deviceType}));
        EXPECT_EQ(data0.substr(18, 6), Hex({cfg.deviceId[0], cfg.deviceId[1], cfg.deviceId[2]}));
        std::vector<uint8_t> one{cfg.unitCode};
        for (uint8_t b : Float(cfg.primaryValue)) one.push_back(b);
        EXPECT_EQ(Attribute(Transact(comm.get(), client, fdtframe::ExchangeDocument(reference, 1)), L"byteArray"),
                  Hex(one));
        // Command 3 begins with the loop current, here 12.0 mA as 41 40 00 00, then the unit code
        // and the primary value. That makes 9 bytes or 18 digits, and the exact comparison leaves
        // no room for further variables.
        std::vector<uint8_t> three = Float(12.0f);
        three.push_back(cfg.unitCode);
        for (uint8_t b : Float(cfg.primaryValue)) three.push_back(b);
        EXPECT_EQ(Attribute(Transact(comm.get(), client, fdtframe::ExchangeDocument(reference, 3)), L"byteArray"),
                  Hex(three));
        EXPECT_FALSE(Disconnect(comm.get(), client, reference).empty());
    }
    client->Release();
}

// The FDT id of the communication callback, as device DTMs implement it.
constexpr IID kFdtCommunicationEvents = {0x036D1485, 0x387B, 0x11D4, {0x86, 0xE1, 0x00, 0xE0, 0x98, 0x72, 0x70, 0xB9}};

TEST(CallbackInterface, CarriesTheFdtIdAndItsKeyNamesTheCompatibilityLibrary) {
    // The id is spelled out above by hand, so the header's declaration is compared with an
    // independent copy. Device DTMs answer QueryInterface for exactly this id; with another one
    // the channel would not find their callback.
    EXPECT_TRUE(IsEqualIID(__uuidof(IFdtCommunicationEvents), kFdtCommunicationEvents));
    HKEY key = nullptr;
    // The key only has to exist and be readable; its value is not looked at.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"Interface\\{036D1485-387B-11D4-86E1-00E0987270B9}\\TypeLib", 0,
                            KEY_READ, &key),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// The channel answers from its worker's apartment: a callback that answers the
// FDT interface is called through it (its proxy), one that answers only
// IDispatch by method name.
TEST_F(ChannelComTest, CallbackIsCalledThroughItsInterfaceOrByNameAcrossApartments) {
    // The clients below are created on this thread, so their calls have to be delivered to it
    // while Ask pumps.
    const DWORD callerThread = GetCurrentThreadId();
    for (const bool lateBoundOnly : {false, true}) {
        CommClient* client = CommClient::Create(false, lateBoundOnly);
        const std::wstring connect = Connect(comm.get(), client, 0);
        const std::wstring reference = Attribute(connect, L"communicationReference");
        ASSERT_FALSE(reference.empty()) << connect;
        EXPECT_FALSE(
            Attribute(Transact(comm.get(), client, fdtframe::ExchangeDocument(reference, 1)), L"byteArray").empty());
        EXPECT_FALSE(Disconnect(comm.get(), client, reference).empty());
        // Counting each method once shows that a callback is not served both through its interface
        // and by name.
        EXPECT_EQ(client->Count(L"OnConnectResponse"), 1u);
        EXPECT_EQ(client->Count(L"OnTransactionResponse"), 1u);
        EXPECT_EQ(client->Count(L"OnDisconnectResponse"), 1u);
        for (const fdtframe::CommAnswer& a : client->Answers()) {
            // The client records how it was reached, so the flag must agree with the kind of
            // client in this round: false for the one with the interface, true for the one with
            // IDispatch only.
            EXPECT_EQ(a.byName, lateBoundOnly) << (lateBoundOnly ? "late-bound " : "interface ") << "caller";
            EXPECT_EQ(a.thread, callerThread) << "answers arrive in the caller's apartment";
        }
        client->Release();
    }
}

// A change of the channel's tag is a variable event of the DTM's audit trail.
TEST_F(ChannelComTest, ChannelParameterChangesReachTheAuditTrail) {
    ComPtr<IqxFdtAuditTrail> audit;
    ASSERT_EQ(audit.QueryFrom(dtm.get()), S_OK);
    VARIANT_BOOL ok = VARIANT_FALSE;
    // Switched on before the tag changes, since the test looks for the record that this change
    // writes.
    ASSERT_EQ(audit->EnableAuditTrail(VARIANT_TRUE, &ok), S_OK);
    ASSERT_EQ(ok, VARIANT_TRUE);
    ComPtr<IqxFdtParameterHandler4> handler;
    ASSERT_EQ(handler.QueryFrom(channel.get()), S_OK);
    ASSERT_EQ(handler->SetParameterValue(Variant(1009ul), Variant(L"Audited loop")), S_OK);
    size_t records = 0;
    // The comparison is added as 0 or 1. Only audit calls that show the new tag count, so
    // unrelated journal entries do no harm, while a change recorded twice would give 2 and fail.
    for (const auto& call : frame->Journal())
        records += call.method == L"IFdtAuditTrail.WriteEvent" &&
                   call.args.find(L"fdt:display=\"Audited loop\"") != std::wstring::npos;
    EXPECT_EQ(records, 1u);
    EXPECT_EQ(audit->EnableAuditTrail(VARIANT_FALSE, &ok), S_OK);
}

// A device first met by a connect is listed with its tag, read once with
// command 13.
TEST_F(ChannelComTest, ConnectReadsTheTagOfANewlyIdentifiedDevice) {
    // Counts the master's long frames with command 13 on the line. 0x82 is the delimiter at byte
    // 0, the long address fills bytes 1 to 5 and the command is byte 6, so a frame needs more than
    // 6 bytes before that place may be read.
    auto tagRequests = [&] {
        size_t n = 0;
        for (const auto& r : serial.line().Requests()) n += r.frame.size() > 6 && r.frame[0] == 0x82 && r.frame[6] == 13;
        return n;
    };
    CommClient* client = CommClient::Create(false);
    // The first round meets the device and reads its tag. The second connects to a device already
    // listed, so the total has to stay at 1.
    for (int round = 0; round < 2; ++round) {
        const std::wstring reference = Attribute(Connect(comm.get(), client, 1), L"communicationReference");
        ASSERT_FALSE(reference.empty());
        EXPECT_EQ(tagRequests(), 1u) << "round " << round;
        EXPECT_FALSE(Disconnect(comm.get(), client, reference).empty());
    }
    client->Release();
    ComPtr<IHART_Channel> hart;
    ASSERT_EQ(hart.QueryFrom(channel.get()), S_OK);
    LONG count = 0;
    ASSERT_EQ(hart->GetNumberOfDevices(&count), S_OK);
    ASSERT_EQ(count, 1);
    BYTE poll = 9, type = 0, hw = 0, sw = 0;
    LONG inUse = -1, id = 0;
    Bstr tag, manufacturer, typeName;
    // The first argument is a position in the list, not a poll address: the device at address 1 is
    // entry 0 because it is the only one listed.
    ASSERT_EQ(hart->GetDeviceInfo(0, &poll, &inUse, tag.Out(), manufacturer.Out(), typeName.Out(), &type, &id, &hw,
                                  &sw),
              S_OK);
    const std::string& expected = serial.loop().devices()[1].config().tag;
    // Only the beginning is compared, because a packed tag is padded with spaces to 8 characters
    // and the configured one may be shorter. The conversion widens character by character, which
    // is enough for ASCII.
    EXPECT_EQ(std::wstring(tag.View()).substr(0, expected.size()), std::wstring(expected.begin(), expected.end()));
}

TEST_F(ChannelComTest, TwoSubscribersEachGetEveryBurstOnce) {
    CommClient* a = CommClient::Create(true);
    CommClient* b = CommClient::Create(true);
    const std::wstring ra = Attribute(Connect(comm.get(), a, 1), L"communicationReference");
    const std::wstring rb = Attribute(Connect(comm.get(), b, 1), L"communicationReference");
    ASSERT_FALSE(ra.empty());
    ASSERT_FALSE(rb.empty());
    EXPECT_EQ(a->Count(L"OnConnectResponse2"), 1u) << "FDT 1.2.1 caller on an FDT 1.2.1 frame";
    // Sent before anyone subscribes, so that the subscriptions find a burst already seen. The
    // exchange after it is a round trip on the same line and gives the channel the occasion to
    // read the burst first.
    serial.Burst();
    ASSERT_FALSE(Transact(comm.get(), a, fdtframe::ExchangeDocument(ra, 1)).empty());
    EXPECT_EQ(Attribute(Transact(comm.get(), a, fdtframe::ReferenceDocument(L"SubscribeRequest", ra)),
                        L"burstModeDetected"),
              L"1");
    EXPECT_EQ(Attribute(Transact(comm.get(), b, fdtframe::ReferenceDocument(L"SubscribeRequest", rb)),
                        L"burstModeDetected"),
              L"1");
    // Taken after both subscriptions are answered, so the next three arrivals at each client
    // should be the three bursts.
    const size_t na = a->Size(), nb = b->Size();
    for (int i = 0; i < 3; ++i) serial.Burst();
    ASSERT_TRUE(a->WaitForAnswers(na + 3, kAnswerMs));
    ASSERT_TRUE(b->WaitForAnswers(nb + 3, kAnswerMs));
    // A round trip after the bursts: nothing more arrived meanwhile.
    EXPECT_FALSE(Transact(comm.get(), a, fdtframe::ExchangeDocument(ra, 1)).empty());
    // Looks through the whole history of each client. Four bursts were sent, but the first came
    // before the subscriptions, so 3 is right: 4 would mean an early delivery or a duplicate, 2 a
    // loss.
    for (CommClient* client : {a, b}) {
        int bursts = 0;
        for (const fdtframe::CommAnswer& answer : client->Answers())
            bursts += Attribute(answer.document, L"burstFrame") == L"1";
        EXPECT_EQ(bursts, 3);
    }
    EXPECT_FALSE(Transact(comm.get(), a, fdtframe::ReferenceDocument(L"UnsubscribeRequest", ra)).empty());
    EXPECT_FALSE(Transact(comm.get(), b, fdtframe::ReferenceDocument(L"UnsubscribeRequest", rb)).empty());
    EXPECT_FALSE(Disconnect(comm.get(), a, ra).empty());
    EXPECT_FALSE(Disconnect(comm.get(), b, rb).empty());
    a->Release();
    b->Release();
}

TEST_F(ChannelComTest, DevicePulledOffTheLoopGivesACommunicationError) {
    CommClient* client = CommClient::Create(false);
    const std::wstring reference = Attribute(Connect(comm.get(), client, 0), L"communicationReference");
    ASSERT_FALSE(reference.empty());
    // The device stops answering while its connection stays open, so the failure appears at an
    // exchange and not at a connect.
    serial.loop().devices()[0].silent = true;
    const std::wstring error = Transact(comm.get(), client, fdtframe::ExchangeDocument(reference, 1));
    EXPECT_NE(error.find(L"CommunicationError"), std::wstring::npos) << error;
    // The error document names the channel by its tag, which is still the default one here.
    EXPECT_EQ(Attribute(error, L"tag"), L"qx VKT - HART Channel");
    // The same reference is used again below: a communication error must not end the connection,
    // and once the device answers, the exchange works without a new connect.
    serial.loop().devices()[0].silent = false;
    EXPECT_FALSE(Attribute(Transact(comm.get(), client, fdtframe::ExchangeDocument(reference, 1)), L"byteArray").empty());
    EXPECT_FALSE(Disconnect(comm.get(), client, reference).empty());
    client->Release();
}

// The name is what a failed check prints. A document without the placeholder is sent as it stands.
struct BadRequest {
    const char* name;
    std::wstring invokeId;  // empty: a fresh one
    std::wstring document;  // "{ref}" is replaced by the connection's reference
};

TEST_F(ChannelComTest, MalformedRequestDocumentsAreRefusedAndSendNothing) {
    CommClient* client = CommClient::Create(false);
    const std::wstring reference = Attribute(Connect(comm.get(), client, 0), L"communicationReference");
    ASSERT_FALSE(reference.empty());
    const std::wstring head = L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:FDTHARTCommunicationSchema.xml\" "
                              L"xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">";
    // 300 does not fit the one byte of a command number. The last case cuts the 21 characters of
    // the XML declaration from a valid request and puts a new declaration with a document type
    // before the rest, so the document type is what sets it apart from an accepted one.
    const std::vector<BadRequest> cases = {
        {"missing command number", L"", head + L"<DataExchangeRequest communicationReference=\"{ref}\"/></FDT>"},
        {"missing reference", L"", head + L"<DataExchangeRequest commandNumber=\"1\"/></FDT>"},
        {"command number not a number", L"", head + L"<DataExchangeRequest communicationReference=\"{ref}\" "
                                                    L"commandNumber=\"one\"/></FDT>"},
        {"command number too big", L"", head + L"<DataExchangeRequest communicationReference=\"{ref}\" "
                                               L"commandNumber=\"300\"/></FDT>"},
        {"invoke id in braces", L"{" + fdtframe::NewInvokeId() + L"}", fdtframe::ExchangeDocument(L"{ref}", 1)},
        {"unknown reference", L"", fdtframe::ExchangeDocument(fdtframe::NewInvokeId(), 1)},
        {"not a document", L"", L"<FDT"},
        {"document type", L"", L"<?xml version=\"1.0\"?><!DOCTYPE FDT [<!ENTITY e \"x\">]>" +
                                   fdtframe::ExchangeDocument(L"{ref}", 1).substr(21)},
    };
    // The line's count before the refused calls; it is compared once after the last of them, so a
    // request sent by one of them shows up there.
    const size_t requestsBefore = serial.line().Requests().size();
    for (const BadRequest& c : cases) {
        std::wstring document = c.document;
        // Replaces the 5 characters of the placeholder until none is left. The search restarts at
        // the front, which ends because a reference does not contain the placeholder.
        for (size_t at = document.find(L"{ref}"); at != std::wstring::npos; at = document.find(L"{ref}"))
            document.replace(at, 5, reference);
        VARIANT_BOOL ok = VARIANT_TRUE;
        // A malformed transaction is refused with S_FALSE and a false flag together, unlike a
        // malformed parameter document, which returns S_OK with a false flag.
        EXPECT_EQ(comm->TransactionRequest(B(c.invokeId.empty() ? fdtframe::NewInvokeId() : c.invokeId), B(document),
                                           &ok),
                  S_FALSE)
            << c.name;
        EXPECT_EQ(ok, VARIANT_FALSE) << c.name;
    }
    // A huge byte count in the data is answered with an error document, not sent.
    const std::wstring huge = Transact(comm.get(), client,
                                       fdtframe::ExchangeDocument(reference, 130, std::wstring(600, L'A')));
    EXPECT_NE(huge.find(L"CommunicationError"), std::wstring::npos) << huge;
    VARIANT_BOOL ok = VARIANT_TRUE;
    EXPECT_EQ(comm->ConnectRequest(client, B(fdtframe::NewInvokeId()), Bstr(fdtframe::kHartProtocolId),
                                   Bstr(L"<FDT/>"), &ok),
              S_FALSE);
    EXPECT_EQ(comm->ConnectRequest(client, B(fdtframe::NewInvokeId()), B(fdtframe::NewInvokeId()),
                                   B(fdtframe::ConnectDocument(0)), &ok),
              S_FALSE)
        << "another protocol";
    // Without a callback the channel would have nowhere to send the answer.
    EXPECT_EQ(comm->ConnectRequest(nullptr, B(fdtframe::NewInvokeId()), Bstr(fdtframe::kHartProtocolId),
                                   B(fdtframe::ConnectDocument(0)), &ok),
              S_FALSE);
    // The reference is freshly made up, so no connection has it and there is nothing to abort.
    EXPECT_EQ(comm->Abort(B(fdtframe::ReferenceDocument(L"Abort", fdtframe::NewInvokeId()))), S_FALSE);
    EXPECT_EQ(serial.line().Requests().size(), requestsBefore) << "nothing went out to the loop";
    // The connection made at the start has come through the refused calls and can still be closed
    // in the normal way.
    EXPECT_FALSE(Disconnect(comm.get(), client, reference).empty());
    client->Release();
}

TEST_F(ChannelComTest, ScanAndPageServicesThroughAProxyFromAnotherApartment) {
    // The frame's answers arrive here while this thread pumps.
    InOtherApartment(channel.get(), [&](IUnknown* proxy) {
        ComPtr<IHART_Channel> hart;
        ASSERT_EQ(hart.QueryFrom(proxy), S_OK);
        // The page's scan, stopped once both devices are listed.
        ASSERT_EQ(hart->StartScan(), S_OK);
        LONG finished = 0, count = 0;
        const ULONGLONG until = GetTickCount64() + 60000;
        while (count < 2 && GetTickCount64() < until) {
            EXPECT_EQ(hart->IsScanFinished(&finished, &count), S_OK);
            hart->GetNumberOfDevices(&count);
        }
        ASSERT_EQ(count, 2);
        EXPECT_EQ(hart->StopScan(), S_OK);
        while (!finished && GetTickCount64() < until) EXPECT_EQ(hart->IsScanFinished(&finished, &count), S_OK);
        // The stopped scan does not have to be over when StopScan returns, which is why its state
        // is polled again before this check.
        EXPECT_EQ(finished, 1);
        EXPECT_EQ(count, 2);
        BYTE poll = 9, type = 0, hw = 0, sw = 0;
        LONG inUse = -1, id = 0;
        Bstr tag, manufacturer, typeName;
        ASSERT_EQ(hart->GetDeviceInfo(0, &poll, &inUse, tag.Out(), manufacturer.Out(), typeName.Out(), &type, &id,
                                      &hw, &sw),
                  S_OK);
        EXPECT_EQ(poll, 0);
        EXPECT_EQ(inUse, 0);
        // Five characters and three spaces: the tag keeps its padding to 8 characters.
        EXPECT_EQ(tag.View(), L"WALK0   ");
        EXPECT_FALSE(manufacturer.View().empty());
        // There are 64 poll addresses, 0 to 63, so position 64 lies outside even a full list.
        EXPECT_EQ(hart->GetDeviceInfo(64, &poll, &inUse, tag.Out(), manufacturer.Out(), typeName.Out(), &type, &id,
                                      &hw, &sw),
                  E_INVALIDARG);
        // The device at 1 moves to 5 and the list follows.
        EXPECT_EQ(hart->ChangeAddress(1, 70), E_INVALIDARG);
        EXPECT_EQ(hart->ChangeAddress(1, 5), S_OK);
        // The entry keeps position 1 after the move and only its poll address changes to 5, as
        // positions do not follow addresses.
        ASSERT_EQ(hart->GetDeviceInfo(1, &poll, &inUse, tag.Out(), manufacturer.Out(), typeName.Out(), &type, &id,
                                      &hw, &sw),
                  S_OK);
        EXPECT_EQ(poll, 5);
        // The value is kAddressInUse: the other device still sits at 0. It has the failure bit
        // set, so it can pass through the proxy as the call's result.
        EXPECT_EQ(hart->ChangeAddress(5, 0), static_cast<HRESULT>(0xD0120001));
        Bstr name;
        EXPECT_EQ(hart->GetChannelName(name.Out()), S_OK);
        ULONG children = 9;
        EXPECT_EQ(hart->GetChildDtmCount(&children), S_OK);
        EXPECT_EQ(children, 0u);
        EXPECT_EQ(hart->UpdateChildList(), S_OK);

        // The frame's scan of 0 and 5: a provisional answer per device and the final one.
        ComPtr<IFdtChannelScan> scan;
        ASSERT_EQ(scan.QueryFrom(proxy), S_OK);
        const std::wstring invokeId = fdtframe::NewInvokeId();
        // Two ranges of one address each, 0 to 0 and 5 to 5. Both have a device after the move
        // above, so two provisional answers and one final one are expected, three together.
        const std::wstring request =
            L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:FDTScanRequestSchema.xml\" "
            L"xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\"><BusAddressRanges fdt:busCategory=\"" +
            std::wstring(fdtframe::kHartProtocolId) +
            L"\"><BusAddressRange busAddressBegin=\"0\" busAddressEnd=\"0\"/>"
            L"<BusAddressRange busAddressBegin=\"5\" busAddressEnd=\"5\"/></BusAddressRanges></FDT>";
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(scan->ScanRequest(B(invokeId), B(request), &ok), S_OK);
        EXPECT_EQ(ok, VARIANT_TRUE);
        // The journal also holds other calls, so an answer counts only when its arguments begin
        // with this scan's invoke id; rfind with position 0 is the test for a prefix.
        auto answers = [&] {
            std::vector<std::wstring> out;
            for (const auto& call : frame->Journal())
                if (call.method == L"IFdtScanEvents.OnScanResponse" && call.args.rfind(invokeId, 0) == 0)
                    out.push_back(call.args);
            return out;
        };
        while (answers().size() < 3 && GetTickCount64() < until + 60000) SwitchToThread();
        const auto got = answers();
        ASSERT_EQ(got.size(), 3u);
        EXPECT_NE(got[0].find(L"resultState=\"provisional\""), std::wstring::npos);
        EXPECT_NE(got[2].find(L"resultState=\"final\""), std::wstring::npos);
        // The device is reported at 5, which shows that the scan finds it at its new address.
        EXPECT_NE(got[2].find(L"hartident:shortAddress=\"5\""), std::wstring::npos);
        // An id that belongs to no running scan is refused with S_FALSE.
        EXPECT_EQ(scan->CancelScanRequest(Bstr(L"not a running scan"), &ok), S_FALSE);

        // Sub-topology: the FDT 1.2 scan is refused (its answer has no declared
        // method); children are judged by the frame's topology.
        ComPtr<IFdtChannelSubTopology> sub;
        ASSERT_EQ(sub.QueryFrom(proxy), S_OK);
        ok = VARIANT_TRUE;
        EXPECT_EQ(sub->ScanRequest(B(fdtframe::NewInvokeId()), &ok), S_FALSE);
        EXPECT_EQ(ok, VARIANT_FALSE);
        EXPECT_EQ(sub->ValidateRemoveChild(Bstr(L"nobody"), &ok), S_FALSE);
        EXPECT_EQ(ok, VARIANT_FALSE);
        ComPtr<IFdtChannelSubTopology2> sub2;
        ASSERT_EQ(sub2.QueryFrom(proxy), S_OK);
        Bstr response;
        // An empty device list leaves nothing to assign: the call succeeds and gives no document
        // back.
        EXPECT_EQ(sub2->SetChildrenAddresses(Bstr(L"<?xml version=\"1.0\"?><FDT><DeviceList/></FDT>"),
                                             response.Out()),
                  S_OK);
        EXPECT_FALSE(response);
    });
    // The scan's progress reached the frame through the DTM.
    bool progress = false;
    for (const auto& call : frame->Journal()) progress = progress || call.method == L"IFdtFrameEvents.OnProgress";
    EXPECT_TRUE(progress);
}

TEST_F(LostModemComTest, ModemLostAbortsEveryConnectionThroughTheCallbacks) {
    CommClient* a = CommClient::Create(false);
    CommClient* b = CommClient::Create(false);
    const std::wstring ra = Attribute(Connect(comm.get(), a, 0), L"communicationReference");
    const std::wstring rb = Attribute(Connect(comm.get(), b, 1), L"communicationReference");
    // 36 characters are the length of a GUID in text without braces.
    ASSERT_EQ(ra.size(), 36u);
    ASSERT_EQ(rb.size(), 36u);
    ASSERT_TRUE(serialtest::KillPair("com53"));
    // The library notices the lost port at a request after the pair is gone.
    for (int attempt = 0; attempt < 10 && b->Size() < 2; ++attempt) {
        // Up to ten requests go out on the first connection while the second client is watched.
        // That one has only its connect answer and sends nothing itself, so its second arrival is
        // the sign that the loss reached the other connections as well.
        VARIANT_BOOL sent = VARIANT_FALSE;
        // A refusal means that the channel no longer takes requests, so further attempts would
        // bring nothing.
        if (comm->TransactionRequest(B(fdtframe::NewInvokeId()), B(fdtframe::ExchangeDocument(ra, 1)), &sent) != S_OK)
            break;
        b->WaitForAnswers(2, 5000);
    }
    ASSERT_TRUE(b->WaitForAnswers(2, 5000)) << "channel event 1037";
    // An abort carries the connection's reference in the place where other answers have the invoke
    // id of their request.
    EXPECT_EQ(b->Answers()[1].method, L"OnAbort");
    EXPECT_EQ(b->Answers()[1].invokeId, rb);
    ASSERT_TRUE(a->WaitForAnswers(2, 5000));
    // The last answer is taken here, not the second, because this client's own requests may have
    // been answered before the abort.
    EXPECT_EQ(a->Answers().back().method, L"OnAbort");
    EXPECT_EQ(a->Answers().back().invokeId, ra);
    // The owning DTM got the channel's trace (DTM event 16), which it shows in the frame.
    ASSERT_TRUE(fdtframe::PumpUntil(
        [&] {
            for (const fdtframe::Call& call : frame->Journal())
                if (call.args.find(L"All connections aborted!") != std::wstring::npos) return true;
            return false;
        },
        10000));
    // Until the link is opened again nothing is taken.
    VARIANT_BOOL ok = VARIANT_TRUE;
    EXPECT_EQ(comm->ConnectRequest(a, B(fdtframe::NewInvokeId()), Bstr(fdtframe::kHartProtocolId),
                                   B(fdtframe::ConnectDocument(0)), &ok),
              S_FALSE);
    EXPECT_EQ(ok, VARIANT_FALSE);
    a->Release();
    b->Release();
}

// Callers on threads of both apartment kinds, each with its own callback,
// connect, exchange and disconnect at once: every accepted request gets
// exactly one answer, every disconnect included, and no connection is left.
TEST_F(ChannelComTest, CallersInBothApartmentKindsEachGetOneAnswerPerRequest) {
    // Each caller makes 3 connects, 3 times 2 exchanges and 3 disconnects: 12 requests, or 48 for
    // the four callers.
    constexpr int kCallers = 4, kRounds = 3, kExchanges = 2;
    struct Result {
        size_t connects = 0, transactions = 0, disconnects = 0, aborts = 0;
        int refused = 0;
        std::wstring missed;  // the requests left without an answer
        bool callbackLetGo = false;
    };
    // Sized before the threads start and not changed afterwards. Each thread writes only its own
    // element and the test reads them after the joins, so no lock is needed.
    std::vector<Result> results(kCallers);
    std::vector<IStream*> streams(kCallers, nullptr);
    // One stream per caller, because a stream marshalled this way can be unmarshalled only once.
    for (IStream*& s : streams) ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(__uuidof(IFdtCommunication), comm.get(), &s), S_OK);
    std::vector<std::unique_ptr<win::Event>> done;
    std::vector<std::thread> threads;
    for (int i = 0; i < kCallers; ++i) {
        done.push_back(std::make_unique<win::Event>(true, false));
        // The index is copied, since the loop goes on changing it while the thread runs; the rest
        // is shared by reference and outlives the joins.
        threads.emplace_back([&, i] {
            const bool mta = i % 2 == 1;
            CoInitializeEx(nullptr, mta ? COINIT_MULTITHREADED : COINIT_APARTMENTTHREADED);
            {
                ComPtr<IFdtCommunication> c;
                CommClient* client = nullptr;
                if (SUCCEEDED(CoGetInterfaceAndReleaseStream(streams[static_cast<size_t>(i)], __uuidof(IFdtCommunication),
                                                            c.OutVoid()))) {
                    client = CommClient::Create(false);
                    // Unlike the fixture's Ask, this one writes refusals and missing answers to
                    // the caller's result and goes on, so the totals can be judged on the main
                    // thread.
                    auto ask = [&](const wchar_t* what, const std::function<HRESULT(VARIANT_BOOL*)>& send) {
                        const size_t before = client->Size();
                        VARIANT_BOOL ok = VARIANT_FALSE;
                        if (send(&ok) != S_OK || ok != VARIANT_TRUE) {
                            ++results[static_cast<size_t>(i)].refused;
                            return std::wstring();
                        }
                        if (client->WaitForAnswers(before + 1, kAnswerMs)) return client->Document(before);
                        results[static_cast<size_t>(i)].missed += std::wstring(what) + L" ";
                        return std::wstring();
                    };
                    for (int round = 0; round < kRounds; ++round) {
                        const std::wstring connect = ask(L"connect", [&](VARIANT_BOOL* ok) {
                            return c->ConnectRequest(client, B(fdtframe::NewInvokeId()),
                                                     Bstr(fdtframe::kHartProtocolId),
                                                     B(fdtframe::ConnectDocument(round % 2)), ok);
                        });
                        const std::wstring reference = Attribute(connect, L"communicationReference");
                        // Without a reference there is nothing to exchange with or to close. The
                        // round is dropped and shows up later in the counts that fall short.
                        if (reference.empty()) continue;
                        for (int n = 0; n < kExchanges; ++n)
                            ask(L"transaction", [&](VARIANT_BOOL* ok) {
                                return c->TransactionRequest(B(fdtframe::NewInvokeId()),
                                                             B(fdtframe::ExchangeDocument(reference, 1)), ok);
                            });
                        ask(L"disconnect", [&](VARIANT_BOOL* ok) {
                            return c->DisconnectRequest(
                                B(fdtframe::NewInvokeId()),
                                B(fdtframe::ReferenceDocument(L"DisconnectRequest", reference)), ok);
                        });
                    }
                    Result& r = results[static_cast<size_t>(i)];
                    // The channel lets the callback go once every request is
                    // answered; this apartment serves it meanwhile.
                    const ULONGLONG until = GetTickCount64() + kAnswerMs;
                    // A count of 1 is this thread's own reference. The inner wait asks for one
                    // answer more than is there, so it normally just serves the apartment for 50
                    // milliseconds; that lets the channel's releases come in.
                    while (!(r.callbackLetGo = client->References() == 1) && GetTickCount64() < until)
                        client->WaitForAnswers(client->Size() + 1, 50);
                    // Counted only after the callback was let go, so an answer that came late or
                    // twice is included.
                    r.connects = client->Count(L"OnConnectResponse");
                    r.transactions = client->Count(L"OnTransactionResponse");
                    r.disconnects = client->Count(L"OnDisconnectResponse");
                    r.aborts = client->Count(L"OnAbort");
                }
                // The proxy and the client go before CoUninitialize, while their apartment still
                // exists.
                c = nullptr;
                if (client) client->Release();
            }
            CoUninitialize();
            done[static_cast<size_t>(i)]->set();
        });
    }
    // Pumps, because the calls of the other apartments are served on this thread. The limit is 4
    // minutes for each caller, and the threads are joined only after their signals.
    for (auto& d : done) EXPECT_TRUE(WaitPumpingMessagesTimeout(d->get(), 4 * 60000));
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kCallers; ++i) {
        SCOPED_TRACE(testing::Message() << "caller " << i << (i % 2 ? " (multithreaded)" : " (single-threaded)"));
        const Result& r = results[static_cast<size_t>(i)];
        EXPECT_EQ(r.refused, 0);
        EXPECT_EQ(r.missed, L"");
        EXPECT_EQ(r.connects, size_t(kRounds));
        // 3 rounds of 2 exchanges are 6 answers; the exact number catches duplicates as well as
        // losses.
        EXPECT_EQ(r.transactions, size_t(kRounds * kExchanges));
        EXPECT_EQ(r.disconnects, size_t(kRounds));
        EXPECT_EQ(r.aborts, 0u);
        EXPECT_TRUE(r.callbackLetGo);
    }
    // No client object is left alive, so neither a caller nor the channel still holds a callback.
    EXPECT_EQ(CommClient::Live(), 0);
}

