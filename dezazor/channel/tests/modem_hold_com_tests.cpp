// Two registered DTMs in one process set on the same modem (the stick on the
// serial line simulator, through the real modemlink.dll): the second is
// refused with a message to its frame and stays offline, the first keeps its
// line; and the channel's path in the frame's topology.
#include <gtest/gtest.h>

#include <string>

#include "CommClient.h"
#include "FdtFrame.h"
#include "OnlineDtm.h"
#include "SerialLoop.h"
#include "TestChannel.h"
#include "com/Bstr.h"
#include "com/ComPtr.h"
#include "com/Variant.h"
#include "qxFdtInterfaces.h"
#include "qxFdtParameterHandler.h"

using com::Bstr;
using com::ComPtr;
using com::Variant;
using fdtframe::Attribute;
using fdtframe::CommClient;

namespace {

const char kSimPort[] = "\\\\.\\com50";
constexpr DWORD kAnswerMs = 30000;

Bstr B(const std::wstring& s) { return Bstr(std::wstring_view(s)); }

// Cuts each wide character down to a char, so text outside ASCII is garbled. It serves failure
// messages, not comparisons.
std::string Narrow(const std::wstring& s) { return std::string(s.begin(), s.end()); }

// A DTM without IqxFdtBaseDTM, or a GetDtmState call that writes nothing, reads as state 0. A wait
// for a particular state then runs into its time limit instead of crashing.
LONG StateOf(IUnknown* dtm) {
    ComPtr<IqxFdtBaseDTM> base;
    LONG state = 0;
    if (SUCCEEDED(base.QueryFrom(dtm))) base->GetDtmState(&state);
    return state;
}

// Counts the journal entries of exactly this method whose arguments contain part. An empty part is
// found in every string, so it counts all calls of the method.
int Calls(fdtframe::Frame* frame, const wchar_t* method, const std::wstring& part) {
    int n = 0;
    for (const fdtframe::Call& c : frame->Journal())
        n += c.method == method && c.args.find(part) != std::wstring::npos;
    return n;
}

class ModemHold : public ::testing::Test {
protected:
    void SetUp() override {
        // S_OK is demanded, not just success: a thread that already has COM initialized gives
        // S_FALSE. The apartment is single-threaded, so the waits in the tests have to pump
        // messages.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        first_ = fdtframe::Frame::Create();
        second_ = fdtframe::Frame::Create();
        ASSERT_TRUE(serial_.Start(kSimPort)) << "run with the channel's pty pair";
    }
    void TearDown() override {
        // Both DTMs go before the frames they report to, and every COM reference of the fixture
        // must be gone before CoUninitialize.
        online_.Release();
        ReleaseSecond();
        first_->Release();
        second_->Release();
        CoUninitialize();
    }
    // Does nothing once other_ is empty, so a test may release the second DTM itself and TearDown
    // can still call this.
    void ReleaseSecond() {
        if (!other_) return;
        ComPtr<IDtm> idtm;
        if (SUCCEEDED(idtm.QueryFrom(other_.get()))) {
            VARIANT_BOOL ok = VARIANT_FALSE;
            // Communication is given back before the DTM is told to prepare for its release. The
            // results are ignored because the reference is dropped either way.
            idtm->ReleaseCommunication(&ok);
            idtm->PrepareToRelease(&ok);
        }
        // The IDtm pointer ended with the block above, so it no longer holds the object when the
        // fixture's own reference goes.
        other_ = ComPtr<IUnknown>();
    }

    // A connect to address 0 and command 0 on a DTM's channel: the connect's
    // and the command's answers ("" when refused or not answered in time).
    static std::pair<std::wstring, std::wstring> ConnectAndCommand0(IUnknown* channel, DWORD limitMs = kAnswerMs) {
        // The two answers are filled in as the steps succeed, so a failure part way still returns
        // what came before it.
        ComPtr<IFdtCommunication> comm;
        if (channel == nullptr || FAILED(comm.QueryFrom(channel))) return {};
        CommClient* client = CommClient::Create(true);
        std::pair<std::wstring, std::wstring> out;
        VARIANT_BOOL ok = VARIANT_FALSE;
        // S_OK only says that the call went through; ok tells whether the channel accepted the
        // request. Both must hold before waiting, since a refused request would use up the whole
        // limit.
        if (comm->ConnectRequest(client, B(fdtframe::NewInvokeId()), Bstr(fdtframe::kHartProtocolId),
                                 B(fdtframe::ConnectDocument(0)), &ok) == S_OK &&
            ok == VARIANT_TRUE && client->WaitForAnswers(1, limitMs)) {
            out.first = client->Document(0);
            // The command can only be sent with the reference from the connect's answer. An answer
            // without one is still returned in first, which is why callers search for
            // ConnectResponse and don't test for an empty string.
            const std::wstring reference = Attribute(out.first, L"communicationReference");
            if (!reference.empty() &&
                comm->TransactionRequest(B(fdtframe::NewInvokeId()), B(fdtframe::ExchangeDocument(reference, 0)),
                                         &ok) == S_OK &&
                ok == VARIANT_TRUE && client->WaitForAnswers(2, limitMs)) {
                out.second = client->Document(1);
                comm->DisconnectRequest(B(fdtframe::NewInvokeId()),
                                        B(fdtframe::ReferenceDocument(L"DisconnectRequest", reference)), &ok);
                // Waits for the disconnect's answer so that the connection is closed before the
                // next caller connects. A timeout here does not change the result.
                client->WaitForAnswers(3, limitMs);
            }
        }
        comm = ComPtr<IFdtCommunication>();
        client->Release();
        return out;
    }

    // Declared first and so destroyed last, after the members that use the line.
    fdtframe::SerialLoop serial_;
    // Both frames come from Create and are held until the matching Release in TearDown.
    fdtframe::Frame* first_ = nullptr;
    fdtframe::Frame* second_ = nullptr;
    fdtframe::OnlineDtm online_;
    // The second DTM, held as plain IUnknown; the tests query it for each interface they need.
    ComPtr<IUnknown> other_;
};

}  // namespace

TEST_F(ModemHold, ASecondDtmOnTheSameModemIsRefusedAndTheFirstKeepsItsLine) {
    std::wstring error;
    ASSERT_TRUE(online_.GoOnline(first_, fdtframe::kLoopModemId, nullptr, error)) << Narrow(error);
    // The reference exchange: its data bytes are compared with those of a second exchange after
    // the refusal.
    auto before = ConnectAndCommand0(online_.channel());
    ASSERT_NE(before.first.find(L"ConnectResponse"), std::wstring::npos) << Narrow(before.first);
    ASSERT_NE(before.second.find(L"DataExchangeResponse"), std::wstring::npos) << Narrow(before.second);

    // The second DTM, set on the same modem.
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(L"qxFDT.viDuduDiviDEDu2", &clsid), S_OK);
    // An in-process server puts this DTM into the same process as the first, which is the
    // situation under test.
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, other_.OutVoid()), S_OK);
    ASSERT_TRUE(fdtframe::ConfigureDtm(other_.get(), second_, error)) << Narrow(error);
    ComPtr<IqxFdtParameterHandler4> parameters;
    ASSERT_EQ(parameters.QueryFrom(other_.get()), S_OK);
    // The modem must be chosen before SetCommunication, because that call starts the attempt to
    // open it.
    ASSERT_EQ(parameters->SetParameterValue(Variant(1016ul), Variant(static_cast<unsigned long>(fdtframe::kLoopModemId))),
              S_OK);
    ComPtr<IDtm> idtm;
    ASSERT_EQ(idtm.QueryFrom(other_.get()), S_OK);
    VARIANT_BOOL ok = VARIANT_FALSE;
    // The call itself succeeds even though the modem is taken. The refusal arrives later, through
    // the frame and the state.
    ASSERT_EQ(idtm->SetCommunication(nullptr, &ok), S_OK);
    const std::wstring inUse = L"qx VKT device already in use.";
    // Message and state are awaited together, as the test does not rely on which comes first.
    EXPECT_TRUE(fdtframe::PumpUntil(
        [&] { return Calls(second_, L"IFdtFrameEvents.OnErrorMessage", inUse) > 0 && StateOf(other_.get()) == 9; },
        30000))
        << "state " << StateOf(other_.get());
    EXPECT_EQ(StateOf(other_.get()), 9);  // communication set, not online
    EXPECT_EQ(Calls(first_, L"IFdtFrameEvents.OnErrorMessage", inUse), 0);

    // A caller of the second DTM's channel gets no line, and the first keeps its own.
    ComPtr<IDtmChannel> dtmChannel;
    ComPtr<IUnknown> channels, secondChannel;
    ComPtr<IFdtChannelCollection> collection;
    ASSERT_EQ(dtmChannel.QueryFrom(other_.get()), S_OK);
    ASSERT_EQ(dtmChannel->GetChannels(channels.Out()), S_OK);
    ASSERT_EQ(collection.QueryFrom(channels.get()), S_OK);
    ASSERT_EQ(collection->GetItem(Variant(1L), secondChannel.Out()), S_OK);
    // Nothing is expected to answer, so the limit is short. An empty result passes as well as an
    // answer that is not a ConnectResponse.
    EXPECT_EQ(ConnectAndCommand0(secondChannel.get(), 5000).first.find(L"ConnectResponse"), std::wstring::npos);
    secondChannel = ComPtr<IUnknown>();
    EXPECT_EQ(online_.State(), 12);
    auto after = ConnectAndCommand0(online_.channel());
    EXPECT_NE(after.first.find(L"ConnectResponse"), std::wstring::npos) << Narrow(after.first);
    EXPECT_NE(after.second.find(L"DataExchangeResponse"), std::wstring::npos) << Narrow(after.second);
    // Equal data for command 0 shows that the same device still answers on the first DTM's line.
    EXPECT_EQ(Attribute(after.second, L"byteArray"), Attribute(before.second, L"byteArray"));

    // Going online told neither frame of parameters without an address.
    EXPECT_EQ(Calls(first_, L"IFdtFrameEvents.OnErrorMessage", L"Init parameter"), 0);
    EXPECT_EQ(Calls(second_, L"IFdtFrameEvents.OnErrorMessage", L"Init parameter"), 0);

    // Once the first has let go, the modem is free again.
    online_.Release();
    // The second DTM has to go too, because its frame now serves the third.
    ReleaseSecond();
    fdtframe::OnlineDtm third;
    ASSERT_TRUE(third.GoOnline(second_, fdtframe::kLoopModemId, nullptr, error)) << Narrow(error);
    third.Release();
}

// The channel asks the frame for its children with the path it reports
// itself: the DTM's system tag, "/" and the channel id.
TEST_F(ModemHold, ChildListIsAskedWithTheChannelsOwnPath) {
    std::wstring error;
    ASSERT_TRUE(online_.GoOnline(first_, fdtframe::kLoopModemId, nullptr, error)) << Narrow(error);
    ComPtr<IFdtChannel> channel;
    ASSERT_EQ(channel.QueryFrom(online_.channel()), S_OK);
    Bstr path;
    ASSERT_EQ(channel->GetChannelPath(path.Out()), S_OK);
    const std::wstring prefix = std::wstring(fdtframe::kOnlineDtmTag) + L"/";
    // rfind with position 0 can only match at the very start, so this is a starts-with test. The
    // length check after it makes sure that a channel id follows the slash.
    EXPECT_EQ(std::wstring(path.View()).rfind(prefix, 0), 0u) << Narrow(std::wstring(path.View()));
    EXPECT_GT(path.Length(), prefix.size());
    ComPtr<IqxFdtBaseChannel> base;
    ASSERT_EQ(base.QueryFrom(online_.channel()), S_OK);

    // Drops what was recorded while going online, so that only calls following the event are
    // looked at.
    first_->ClearJournal();
    ASSERT_EQ(base->OnChannelEvent(Variant(9991L), Variant(0L)), S_OK);
    // The journal joins the arguments with a bar. With tag T and channel id 5 the entry would read
    // T|T/5.
    const std::wstring expected = std::wstring(fdtframe::kOnlineDtmTag) + L"|" + std::wstring(path.View());
    // Without this check the loop below would pass on a journal that holds no GetChildNodes call
    // at all.
    EXPECT_TRUE(fdtframe::PumpUntil([&] { return Calls(first_, L"IFdtTopology.GetChildNodes", L"") > 0; }, 10000));
    for (const fdtframe::Call& c : first_->Journal())
        if (c.method == L"IFdtTopology.GetChildNodes") {
            EXPECT_EQ(c.args, expected);
        }
}
