// The bursts part on its own: subscriptions, the newest burst the link saw,
// and burst frames handed to the subscribers of their device.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ChannelBursts.h"
#include "channel_test_host.h"

using namespace channeltest;

namespace {

// Exercises ChannelBursts with no modem and no channel. BurstsOwner plays both the owner and the
// link's event sink, and its error document is just the word error and the kind, so a test reads
// the reason of a refusal straight from the response. Frames go in through NoteLinkBurst and
// Dispatch, connections through Subscribe and Unsubscribe, and what a subscriber receives is read
// back from the TestTarget of its connection.
class BurstsOwner : public BurstOwner, public LinkEventSink {
public:
    bool fdt121 = true;
    ModemLink& BurstLink() override { return link_; }
    std::wstring BurstErrorDocument(int kind, uint32_t, const wchar_t*) override {
        return L"error " + std::to_wstring(kind);
    }
    bool BurstFdt121Frame() override { return fdt121; }
    void PostLinkEvent(ULONG, VARIANT* value) override { VariantClear(value); }

private:
    DriverLibraryBinding binding_{"absent.dll", nullptr};
    ModemLink link_{binding_, *this};
};

// A burst of command 1 from manufacturer 0x26, device type 0x10, id 0 0 1.
const uint8_t kBurst[] = {0x81, 0xA6, 0x10, 0, 0, 1, 1, 5, 0, 0x40, 32, 0x41, 0x48, 0, 0, 0x77};

// n may be smaller than the source, which is how the truncated burst of 10 bytes is made.
com::Variant Frame(const uint8_t* bytes, ULONG n) {
    com::Variant v;
    v.parray = SafeArrayCreateVector(VT_UI1, 0, n);
    v.vt = VT_ARRAY | VT_UI1;
    std::memcpy(v.parray->pvData, bytes, n);
    return v;
}

class BurstsTest : public ::testing::Test {
protected:
    // The tests pass the manufacturer as 0xA6, the second byte of kBurst as it stands: 0x26 with
    // bit 7 set. An idByte of 1 matches the last id byte of kBurst, 2 makes it another device.
    ConnectionPtr Connection(uint8_t manufacturer, uint8_t idByte, const std::shared_ptr<TestTarget>& target) {
        auto c = std::make_shared<HartConnection>();
        EXPECT_EQ(c->NewCommunicationReference(), S_OK);
        c->target = target;
        c->fdt121Caller = true;
        c->manufacturerId = manufacturer;
        c->deviceType = 0x10;
        c->deviceId[2] = idByte;
        c->universalRevision = 5;
        return c;
    }
    std::wstring Subscribe(const ConnectionPtr& c, const wchar_t* invokeId) {
        HARTTransactRequestInfo request;
        request.invokeId = invokeId;
        std::wstring response;
        EXPECT_EQ(bursts.Subscribe(request, c, response), S_OK);
        return response;
    }
    // Declared before bursts, which is built on it and is destroyed first.
    BurstsOwner owner;
    ChannelBursts bursts{owner};
};

TEST_F(BurstsTest, ASubscriberGetsTheBurstsOfItsDeviceOnly) {
    auto target = std::make_shared<TestTarget>(), other = std::make_shared<TestTarget>();
    const ConnectionPtr c = Connection(0xA6, 1, target), d = Connection(0xA6, 2, other);
    // The link saw a burst of the first device just before: detected without the modem.
    bursts.NoteLinkBurst(Frame(kBurst, sizeof kBurst));
    const std::wstring answer = Subscribe(c, L"sub-c");
    EXPECT_EQ(Attribute(answer, L"burstModeDetected"), L"1") << answer;
    EXPECT_EQ(Subscribe(c, L"again"), L"error 4") << "already subscribed";
    // The newest burst is another device's: not detected, and no wait.
    EXPECT_EQ(Attribute(Subscribe(d, L"sub-d"), L"burstModeDetected"), L"0");
    EXPECT_EQ(bursts.Count(), 2u);

    ASSERT_EQ(bursts.Dispatch(Frame(kBurst, sizeof kBurst)), S_OK);
    ASSERT_EQ(target->Answers().size(), 1u);
    EXPECT_EQ(target->Answers()[0].method, L"OnTransactionResponse");
    // The id is that of the accepted request and not "again", so the refused second subscription
    // left the first one unchanged.
    EXPECT_EQ(target->Answers()[0].invokeId, L"sub-c");
    EXPECT_TRUE(other->Answers().empty());

    EXPECT_TRUE(bursts.IsSubscribed(c.get()));
    std::wstring response;
    ASSERT_EQ(bursts.Unsubscribe(c, response), S_OK);
    EXPECT_EQ(Attribute(response, L"communicationReference"), c->reference) << response;
    EXPECT_FALSE(bursts.IsSubscribed(c.get()));
    // A second unsubscribe still returns S_OK; only the document tells the failure.
    ASSERT_EQ(bursts.Unsubscribe(c, response), S_OK);
    EXPECT_EQ(response, L"error 5") << "not subscribed";
    EXPECT_TRUE(bursts.Remove(d.get()));
    EXPECT_FALSE(bursts.Remove(d.get()));
    EXPECT_EQ(bursts.Count(), 0u);
}

TEST_F(BurstsTest, SubscriptionsNeedAnFdt121FrameAndCaller) {
    auto target = std::make_shared<TestTarget>();
    const ConnectionPtr c = Connection(0xA6, 1, target);
    owner.fdt121 = false;
    EXPECT_EQ(Subscribe(c, L"x"), L"error 9");
    owner.fdt121 = true;
    c->fdt121Caller = false;
    EXPECT_EQ(Subscribe(c, L"x"), L"error 9");
    EXPECT_EQ(bursts.Count(), 0u);
}

TEST_F(BurstsTest, OtherValuesAreNoBursts) {
    EXPECT_EQ(bursts.Dispatch(com::Variant(1L)), E_INVALIDARG);
    EXPECT_EQ(bursts.Dispatch(Frame(kBurst, 10)), E_INVALIDARG) << "too short";
    uint8_t shortFrame[sizeof kBurst];
    std::memcpy(shortFrame, kBurst, sizeof kBurst);
    // In HART, 0x81 is a burst with a long address and 0x02 a master's short request. The length
    // stays full, so the delimiter decides, which gives E_UNEXPECTED instead of the E_INVALIDARG
    // of a short array.
    shortFrame[0] = 0x02;
    EXPECT_EQ(bursts.Dispatch(Frame(shortFrame, sizeof shortFrame)), E_UNEXPECTED) << "no long-frame burst";
    bursts.NoteLinkBurst(com::Variant(1L));
}

}  // namespace
