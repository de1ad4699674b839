// The channel's scans and address change end to end through the real
// modemlink.dll: a stick modem whose port is joined by a pty pair to the
// serial line simulator, which plays a loop of five field devices at 1200 baud.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>

#include "services_test_host.h"
#include "stick_line_fixture.h"

using namespace channeltest;

namespace {

// Upper bound for one wait, not an expected duration: WaitScanFinished returns as soon as the end
// is reported, so only a scan that hangs uses it up.
constexpr int kScanMs = 90000;

// The string is a temporary that ends with the calling statement, while the scan started by that
// statement goes on.
com::Bstr B(const std::wstring& s) { return com::Bstr(std::wstring_view(s)); }

// Each pair becomes one BusAddressRange in the given order, so {3, 5} and {20, 21} give two
// elements. A negative end leaves busAddressEnd out, and the range then has only its begin.
std::wstring RangesRequest(const std::vector<std::pair<int, int>>& ranges) {
    std::wstring list;
    for (auto [begin, end] : ranges) {
        list += L"<BusAddressRange busAddressBegin=\"" + std::to_wstring(begin) + L"\"";
        if (end >= 0) list += L" busAddressEnd=\"" + std::to_wstring(end) + L"\"";
        list += L"/>";
    }
    return L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:FDTScanRequestSchema.xml\" "
           L"xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\"><BusAddressRanges fdt:busCategory=\"" +
           std::wstring(kHartProtocol) + L"\">" + list + L"</BusAddressRanges></FDT>";
}

// With withRanges the document carries a ScanMode and a BusAddressRanges element together, a
// combination the error cases expect to be refused. The mode goes into the attribute as given, so
// it must not hold characters that XML would need escaped.
std::wstring ModeRequest(const std::wstring& mode, bool withRanges = false) {
    return L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:FDTScanRequestSchema.xml\" "
           L"xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\"><ScanMode fdt:busCategory=\"" +
           std::wstring(kHartProtocol) + L"\" scanMode=\"" + mode + L"\"/>" +
           (withRanges ? L"<BusAddressRanges fdt:busCategory=\"x\"/>" : L"") + L"</FDT>";
}

}  // namespace

// Puts devices at 0, 1, 3, 20 and 21 on the loop, with gaps between them so that scans also meet
// silent addresses. SetUp builds the core and the services but does not open the channel: each
// test calls Start first, with the highest scan address it needs.
class SerialScanTest : public StickLineTest {
protected:
    // Declared before services, which is built on it, so it is destroyed later.
    TestFrame frame;
    std::unique_ptr<ChannelServices> services;

    void SetUp() override {
        struct Device {
            uint8_t address, universal, id;
            const char* tag;
        };
        // The mix of universal revisions matters: revision 5 devices are read with command 13,
        // which carries a short tag of eight characters, and revision 6 devices with command 20,
        // the long tag. The tag at address 1 is longer than eight characters and holds characters
        // that XML must escape, so a truncated or badly escaped tag shows up.
        for (const Device& d : {Device{0, 5, 1, "TT100"}, Device{1, 6, 2, "LONG <TAG> & 1"}, Device{3, 5, 3, "TT103"},
                                Device{20, 5, 4, "TT120"}, Device{21, 6, 5, "AT 21"}}) {
            sim::FieldDeviceConfig c;
            c.pollAddress = d.address;
            c.manufacturerId = 0x26;
            c.deviceType = 0x07;
            // Only the last byte differs, so the id read as a number is 1 to 5 and tells the
            // devices apart.
            c.deviceId = {0x00, 0x00, d.id};
            c.universalRevision = d.universal;
            // The hardware revision sits in the upper five bits and the signalling code in the
            // lower three: 3 << 3 | 2 is 26. The tests expect it back as 3, or as the text 3.2.
            c.hardwareSignalling = static_cast<uint8_t>(3 << 3 | 2);
            c.tag = d.tag;
            c.longTag = d.tag;
            loop.Add(c);
        }
        StartLine(0);
        // A failed ASSERT inside StartLine leaves only that function. Without this check the next
        // line would use a core that may not exist.
        if (HasFatalFailure()) return;
        core->openSettleMs = 100;
        services = std::make_unique<ChannelServices>(*core, host, frame);
    }
    // The setting is written before InitChannel, so the channel is opened with the bound already
    // in place.
    void Start(uint8_t maxScanAddress) {
        host.settings.maxScanAddress = maxScanAddress;
        ASSERT_EQ(core->InitChannel(), S_OK) << "the real modemlink.dll beside the program";
    }
    void TearDown() override {
        // The services are built on the core, so their release is handed to StopLine as a step of
        // its shutdown. Left to the member's destructor, it would come only after TearDown had
        // finished.
        StopLine([&] { services.reset(); });
    }

    // Polling addresses of the short command-0 frames on the line.
    std::vector<int> Polled(std::size_t from = 0) {
        std::vector<int> out;
        const auto requests = line->Requests();
        // 0x02 starts a short frame from a master. The second byte holds the polling address in
        // its low six bits and the master and burst flags above them, so 0x83 is address 3 from
        // the primary master. Repeated polls appear once for each frame sent.
        for (std::size_t i = from; i < requests.size(); ++i)
            if (requests[i].frame.size() >= 2 && requests[i].frame[0] == 0x02) out.push_back(requests[i].frame[1] & 0x3F);
        return out;
    }
    // Long frames of a command on the line.
    int LongFrames(uint8_t command) {
        int n = 0;
        // 0x82 starts a long frame from a master: five address bytes follow, so the command is at
        // index 6. The size is tested first to keep that index inside the frame. Repeats of a
        // command are counted too.
        for (const auto& r : line->Requests()) n += r.frame.size() > 6 && r.frame[0] == 0x82 && r.frame[6] == command;
        return n;
    }
    // Polls IsScanFinished as the page does until it reports the end.
    LONG WaitScanFinished() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kScanMs);
        LONG finished = 0, count = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            EXPECT_EQ(services->IsScanFinished(&finished, &count), S_OK);
            // The end of a scan is reported by a single call, so the count must be taken here. A
            // second wait for the same scan would run into the deadline.
            if (finished) return count;
        }
        ADD_FAILURE() << "the scan did not end";
        // No scan gives a negative count, so a caller's comparison fails as well.
        return -1;
    }
    struct Info {
        BYTE poll = 0, type = 0, hw = 0, sw = 0;
        // inUse starts at -1 because 0 and 1 are both real answers; a value that was not filled in
        // stays recognisable.
        LONG inUse = -1, id = 0;
        std::wstring tag, manufacturer, typeName;
    };
    // The index is the position in the device list, not the polling address: after a scan of 0 to
    // 5, index 2 is the device at 3. The result code is checked here, and a test expecting a
    // failure passes that code and ignores the returned values.
    Info DeviceInfo(LONG index, HRESULT expected = S_OK) {
        Info i;
        com::Bstr tag, manufacturer, typeName;
        EXPECT_EQ(services->GetDeviceInfo(index, &i.poll, &i.inUse, tag.Out(), manufacturer.Out(), typeName.Out(),
                                          &i.type, &i.id, &i.hw, &i.sw),
                  expected);
        i.tag = tag.View();
        i.manufacturer = manufacturer.View();
        i.typeName = typeName.View();
        return i;
    }
    // Work queued on the worker before is done when this returns: an address
    // change to the address the device at 0 has (one exchange on the line).
    void Barrier() { EXPECT_EQ(services->ChangeAddress(0, 0), static_cast<HRESULT>(0xD0120001)); }
    // The number of answers is the total in the frame's journal, not the number for this request,
    // and the last of them is returned. A scan giving three answers is awaited with 3, and the
    // same scan after it with 6. On a timeout the text is empty, which the callers' checks then
    // reject.
    std::wstring ChannelScan(const std::wstring& invokeId, const std::wstring& request, std::size_t answers) {
        VARIANT_BOOL ok = VARIANT_FALSE;
        EXPECT_EQ(services->ChannelScanRequest(B(invokeId), B(request), &ok), S_OK);
        EXPECT_EQ(ok, VARIANT_TRUE);
        if (!frame.WaitForAnswers(answers, kScanMs)) return L"";
        return frame.Answers()[answers - 1].document;
    }
};

TEST_F(SerialScanTest, PageScanReadsTagsAndReportsProgress) {
    Start(5);
    ASSERT_EQ(services->StartScan(), S_OK);
    EXPECT_EQ(WaitScanFinished(), 3);
    // Preset to 1 so that the 0 expected below must have been written by the call.
    LONG finished = 1, count = 0;
    EXPECT_EQ(services->IsScanFinished(&finished, &count), S_OK);
    EXPECT_EQ(finished, 0) << "one scan is reported finished once";
    EXPECT_EQ(Polled(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    // Each value is the share of the 64 possible addresses done, rounded down: address 0 gives 100
    // / 64 = 1, address 5 gives 600 / 64 = 9. The bound of 5 does not stretch the scale to 100,
    // and -1100 closes the list.
    EXPECT_EQ(frame.Progress(), (std::vector<LONG>{1, 3, 4, 6, 7, 9, -1100}));
    // Command 13 goes to the revision 5 devices at 0 and 3, command 20 to the revision 6 device at
    // 1.
    EXPECT_EQ(LongFrames(13), 2);
    EXPECT_EQ(LongFrames(20), 1);
    // The stopped and the cancelled scan expect the same two writes, so their number does not
    // depend on how far a scan gets.
    EXPECT_EQ(host.Count(L"WriteDtmParameter 1005"), 2);
    EXPECT_EQ(host.Count(L"WriteDtmParameter 1004"), 3);

    const Info first = DeviceInfo(0);
    EXPECT_EQ(first.poll, 0);
    // The short tag has a fixed length of eight characters, and the padding blanks are kept.
    EXPECT_EQ(first.tag, L"TT100   ");
    EXPECT_EQ(first.inUse, 0);
    EXPECT_EQ(first.type, 0x07);
    EXPECT_EQ(first.id, 1);
    EXPECT_EQ(first.hw, 3);
    EXPECT_EQ(first.sw, 1);
    // The manufacturer code 0x26 is shown in decimal, while the type text joins manufacturer and
    // device type in hexadecimal.
    EXPECT_EQ(first.manufacturer, L"code = 38");
    EXPECT_EQ(first.typeName, L"code = 0x2607");
    const Info second = DeviceInfo(1);
    EXPECT_EQ(second.poll, 1);
    EXPECT_EQ(second.tag, L"LONG <TAG> & 1");
    EXPECT_EQ(DeviceInfo(2).poll, 3);
    // Three devices were found, so index 3 is the first one past the end.
    DeviceInfo(3, E_FAIL);
}

TEST_F(SerialScanTest, StoppedPageScanEndsBeforeTheNextAddress) {
    Start(15);
    ASSERT_EQ(services->StartScan(), S_OK);
    ASSERT_TRUE(frame.WaitForProgress(4, kScanMs));  // address 2 is being polled
    ASSERT_EQ(services->StopScan(), S_OK);
    // A stopped scan must still report its end, otherwise this wait would fail.
    const LONG count = WaitScanFinished();
    EXPECT_GE(count, 2);
    const auto polled = Polled();
    // back() on an empty vector is undefined, so this has to stop the test.
    ASSERT_FALSE(polled.empty());
    // StopScan races with the worker, so the last address polled is not fixed. The bound only
    // shows that the scan ended far short of 15.
    EXPECT_LE(polled.back(), 3);
    EXPECT_EQ(frame.Progress().back(), -1100) << "the final report still comes";
    EXPECT_EQ(host.Count(L"WriteDtmParameter 1005"), 2);
}

TEST_F(SerialScanTest, FrameScanByRangesAndRepeated) {
    Start(63);
    // The ranges have a gap between 5 and 20, which must not be polled, and Start(63) keeps the
    // highest scan address from cutting them off.
    const std::wstring request = RangesRequest({{3, 5}, {20, 21}});
    const std::wstring final = ChannelScan(kInvoke1, request, 3);
    auto answers = frame.Answers();
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(Polled(), (std::vector<int>{3, 4, 5, 20, 21}));
    // The first provisional document comes while the scan is still running and lists only the
    // device at 3, the first address polled.
    auto provisional = Parse(answers[0].document);
    ASSERT_TRUE(provisional);
    EXPECT_EQ(Values(provisional.get(), L"FDT/ScanIdentifications/@resultState"),
              std::vector<std::wstring>{L"provisional"});
    EXPECT_EQ(Values(provisional.get(), L"FDT/ScanIdentifications/ScanIdentification/IdAddress/@hartident:shortAddress"),
              std::vector<std::wstring>{L"3"});
    auto doc = Parse(final);
    ASSERT_TRUE(doc) << final;
    EXPECT_EQ(Values(doc.get(), L"FDT/ScanIdentifications/@resultState"), std::vector<std::wstring>{L"final"});
    EXPECT_EQ(Values(doc.get(), L"FDT/ScanIdentifications/@fdt:busCategory"),
              std::vector<std::wstring>{kHartProtocol});
    const wchar_t* base = L"FDT/ScanIdentifications/ScanIdentification/";
    EXPECT_EQ(Values(doc.get(), (std::wstring(base) + L"IdAddress/@hartident:shortAddress").c_str()),
              (std::vector<std::wstring>{L"3", L"21"}));
    EXPECT_EQ(Values(doc.get(), (std::wstring(base) + L"IdTag/@hartident:tag").c_str()),
              (std::vector<std::wstring>{L"TT103   ", L"AT 21"}));
    // The hardware byte 26 is split into 26 >> 3 = 3 and 26 & 7 = 2.
    EXPECT_EQ(Values(doc.get(), (std::wstring(base) + L"IdHardwareRevision/@hartident:hardwareRevision").c_str()),
              (std::vector<std::wstring>{L"3.2", L"3.2"}));
    EXPECT_EQ(Values(doc.get(), (std::wstring(base) + L"IdSerialNumber/@hartident:deviceID").c_str()),
              (std::vector<std::wstring>{L"3", L"5"}));
    EXPECT_EQ(Values(doc.get(), (std::wstring(base) + L"IdBusProtocolVersion/@hartident:universalCommandRevisionLevel")
                                    .c_str()),
              (std::vector<std::wstring>{L"5", L"6"}));
    LONG count = 0;
    EXPECT_EQ(services->GetNumberOfDevices(&count), S_OK);
    EXPECT_EQ(count, 2);
    // The same scan again: the devices are not listed twice.
    const std::wstring again = ChannelScan(L"22222222-2222-3333-4444-555555555555", request, 6);
    EXPECT_NE(again.find(L"resultState=\"final\""), std::wstring::npos);
    EXPECT_EQ(services->GetNumberOfDevices(&count), S_OK);
    EXPECT_EQ(count, 2);
}

TEST_F(SerialScanTest, FrameScanOfAllAddressesStopsAtTheHighestScanAddress) {
    Start(2);
    // Three answers are awaited: a provisional one each for the devices at 0 and 1, then the final
    // one. Address 2 is silent and adds none.
    const std::wstring final = ChannelScan(kInvoke1, ModeRequest(L"allAddresses"), 3);
    EXPECT_EQ(Polled(), (std::vector<int>{0, 1, 2}));
    auto doc = Parse(final);
    ASSERT_TRUE(doc);
    EXPECT_EQ(Values(doc.get(), L"FDT/ScanIdentifications/ScanIdentification/IdAddress/@hartident:shortAddress"),
              (std::vector<std::wstring>{L"0", L"1"}));
    // Counted against the 64 addresses of the list.
    EXPECT_EQ(frame.Progress(), (std::vector<LONG>{0, 1, 3, 4, -1100}));
    // The user's range through the DTM.
    frame.ClearJournal();
    frame.rangeFirst = 1;
    frame.rangeLast = 1;
    // The journal was cleared, so the count starts again: one provisional answer for address 1 and
    // the final one.
    const std::wstring asked = ChannelScan(L"22222222-2222-3333-4444-555555555555", ModeRequest(L"openGUI"), 2);
    auto user = Parse(asked);
    ASSERT_TRUE(user);
    EXPECT_EQ(Values(user.get(), L"FDT/ScanIdentifications/ScanIdentification/IdAddress/@hartident:shortAddress"),
              std::vector<std::wstring>{L"1"});
}

TEST_F(SerialScanTest, FrameScanRequestsAnsweredWithErrors) {
    Start(15);
    struct Case {
        const char* what;
        std::wstring request;
        // What the frame returns when it is asked for the user's range, which concerns the openGUI
        // requests.
        HRESULT range;
    };
    const Case cases[] = {
        {"ranges and mode", ModeRequest(L"allAddresses", true), S_OK},
        {"unknown mode", ModeRequest(L"sideways"), S_OK},
        {"range refused by the user", ModeRequest(L"openGUI"), E_ABORT},
        {"range the wrong way round", ModeRequest(L"openGUI"), S_FALSE},
    };
    // Each case adds exactly one answer, so n is both the number to wait for and the position of
    // the case's own document.
    std::size_t n = 0;
    for (const Case& c : cases) {
        frame.rangeResult = c.range;
        // The range is 5 to 2 in all cases, so even a request that wrongly used it would not name
        // a valid range.
        frame.rangeFirst = 5;
        frame.rangeLast = 2;
        const std::wstring answer = ChannelScan(NewInvokeId(), c.request, ++n);
        auto doc = Parse(answer);
        ASSERT_TRUE(doc) << c.what;
        EXPECT_EQ(Values(doc.get(), L"FDT/ScanIdentifications/@resultState"), std::vector<std::wstring>{L"error"})
            << c.what;
        EXPECT_TRUE(Values(doc.get(), L"FDT/ScanIdentifications/ScanIdentification").empty()) << c.what;
    }
    // This must come before Barrier, which itself puts a short frame for address 0 on the line.
    EXPECT_TRUE(Polled().empty());
    // Without the frame's scan-response interface nothing is sent.
    frame.scanResponse = false;
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(services->ChannelScanRequest(B(NewInvokeId()), B(ModeRequest(L"allAddresses")), &ok), S_OK);
    // The request is accepted although no answer can follow. Only after the worker has passed it
    // does an unchanged number of answers prove anything.
    Barrier();
    EXPECT_EQ(frame.Answers().size(), n);
}

TEST_F(SerialScanTest, CancelledFrameScanSendsNoFinalDocument) {
    Start(15);
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(services->ChannelScanRequest(B(kInvoke1), B(ModeRequest(L"allAddresses")), &ok), S_OK);
    ASSERT_TRUE(frame.WaitForAnswers(1, kScanMs));  // the device at 0
    ASSERT_EQ(services->CancelScanRequest(B(kInvoke1), &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    // The scan winds down on the worker after the cancel has returned. Waiting here keeps the
    // checks below from reading the journals too early.
    Barrier();
    EXPECT_EQ(host.Count(L"WriteDtmParameter 1005"), 2) << "the scan ended";
    for (const ScanAnswer& a : frame.Answers())
        if (a.invokeId == kInvoke1) {
            EXPECT_NE(a.document.find(L"provisional"), std::wstring::npos) << a.document;
        }
    // The scan stopped after the address it was polling.
    const auto polled = Polled();
    // Barrier's own poll of address 0 is in this list too, so the last entry does not show where
    // the scan stopped.
    EXPECT_LT(std::count(polled.begin(), polled.end(), 15), 2);
    EXPECT_EQ(services->CancelScanRequest(B(kInvoke1), &ok), S_FALSE) << "the request is gone";
}

TEST_F(SerialScanTest, SubTopologyScanAnswersWithTheTopology) {
    Start(5);
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(services->SubTopologyScanRequest(B(kInvoke1), &ok), S_OK);
    ASSERT_EQ(ok, VARIANT_TRUE);
    // A topology scan gives a single answer without provisional ones before it, so the first
    // document is already complete.
    ASSERT_TRUE(frame.WaitForAnswers(1, kScanMs));
    const ScanAnswer answer = frame.Answers()[0];
    EXPECT_EQ(answer.kind, L"topology");
    EXPECT_EQ(answer.invokeId, kInvoke1);
    auto doc = Parse(answer.document);
    ASSERT_TRUE(doc) << answer.document;
    EXPECT_EQ(Values(doc.get(), L"TopologyScan/fdthartdevice:HARTDevice/@fdthart:shortAddress"),
              (std::vector<std::wstring>{L"0", L"1", L"3"}));
    EXPECT_EQ(Values(doc.get(), L"TopologyScan/fdthartdevice:HARTDevice/@fdt:tag"),
              (std::vector<std::wstring>{L"TT100   ", L"LONG <TAG> & 1", L"TT103   "}));
    // address3 is the last byte of the device id, the only one that differs between the devices.
    EXPECT_EQ(Values(doc.get(), L"TopologyScan/fdthartdevice:HARTDevice/fdthart:LongAddress/@address3"),
              (std::vector<std::wstring>{L"1", L"2", L"3"}));
}

TEST_F(SerialScanTest, ChangeAddressResults) {
    Start(5);
    ASSERT_EQ(services->StartScan(), S_OK);
    // The scan fills the device list, whose entry 2 is checked for the new address at the end.
    ASSERT_EQ(WaitScanFinished(), 3);
    // Drops the answers a case names, as a device that changed but is not heard.
    enum Drop { kNone, kShortTo10, kCommand6 };
    Drop drop = kNone;
    sim::SerialLineSim* sim = line.get();
    // The responder refers to drop itself, so the cases below switch what is withheld without
    // installing it again. An empty list of segments means no answer.
    line->SetResponder([sim, &drop](const sim::SerialLineSim::Request& r) {
        const auto& f = r.frame;
        // Only the poll of address 10 is lost. Command 6 still reaches the device at 0, which
        // moves but cannot be confirmed at its new address.
        if (drop == kShortTo10 && f[0] == 0x02 && (f[1] & 0x3F) == 10) return std::vector<sim::SerialLineSim::Segment>{};
        // The request is dropped before the loop sees it, so the device at 1 keeps its address.
        if (drop == kCommand6 && f[0] == 0x82 && f.size() > 6 && f[6] == 6)
            return std::vector<sim::SerialLineSim::Segment>{};
        return sim->LoopAnswer(r);
    });
    struct Case {
        const char* what;
        BYTE from, to;
        Drop drop;
        HRESULT result;
    };
    // The order matters, as all cases share one loop. The early ones need a device at 3 and nobody
    // at 4, so the successful change from 3 to 4 comes last.
    const Case cases[] = {
        {"target in use", 3, 3, kNone, static_cast<HRESULT>(0xD0120001)},
        {"nothing at the source", 4, 5, kNone, static_cast<HRESULT>(0xD0120002)},
        {"target above 63", 3, 70, kNone, E_INVALIDARG},
        {"no answer to command 6", 1, 11, kCommand6, static_cast<HRESULT>(0xD0120003)},
        {"not heard at the target", 0, 10, kShortTo10, static_cast<HRESULT>(0xD0120004)},
        {"changed", 3, 4, kNone, S_OK},
    };
    for (const Case& c : cases) {
        drop = c.drop;
        EXPECT_EQ(services->ChangeAddress(c.from, c.to), c.result) << c.what;
    }
    drop = kNone;
    // The list shows the new address without a new scan.
    EXPECT_EQ(DeviceInfo(2).poll, 4);
    EXPECT_EQ(DeviceInfo(2).id, 3);
    // One each for the last three cases. The first three are refused before anything is written to
    // a device.
    EXPECT_EQ(LongFrames(6), 3);
    // The device answers at 4 now.
    EXPECT_EQ(services->ChangeAddress(4, 4), static_cast<HRESULT>(0xD0120001));
}

TEST_F(SerialScanTest, ChangeAddressRefusedForAConnectedDevice) {
    Start(5);
    ASSERT_EQ(services->StartScan(), S_OK);
    ASSERT_EQ(WaitScanFinished(), 3);
    auto target = std::make_shared<TestTarget>();
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(core->ConnectRequest(target, B(NewInvokeId()), com::Bstr(kHartProtocol), B(ConnectDocument(3)), &ok),
              S_OK);
    ASSERT_TRUE(target->WaitForAnswers(1, 30000));
    ASSERT_NE(target->Answers()[0].document.find(L"ConnectResponse"), std::wstring::npos);
    EXPECT_EQ(DeviceInfo(2).inUse, 1);
    EXPECT_EQ(DeviceInfo(0).inUse, 0);
    // Nobody is at 9, so the open connection is the only reason left for the refusal.
    EXPECT_EQ(services->ChangeAddress(3, 9), static_cast<HRESULT>(0xD0120005));
    EXPECT_EQ(LongFrames(6), 0) << "no command 6 was sent";
}

TEST_F(SerialScanTest, TopologyEventFillsTheChildTagsOnTheWorker) {
    Start(0);
    frame.childNodes = L"<?xml version=\"1.0\"?><FDT><DtmChildList><DtmSystemTagList>"
                       L"<DtmSystemTag systemTag=\"A\"/><DtmSystemTag systemTag=\"B\"/>"
                       L"</DtmSystemTagList></DtmChildList></FDT>";
    ASSERT_EQ(core->OnChannelEvent(com::Variant(9991L), com::Variant(0L)), S_OK);
    // The event is handled on the worker, so its results can be read only after the barrier. This
    // works with a scan bound of 0 because the barrier needs just the device at 0.
    Barrier();
    EXPECT_EQ(services->children().ChildSystemTags(), (std::vector<std::wstring>{L"A", L"B"}));
    EXPECT_TRUE(services->children().childDtmsChanged());
    EXPECT_EQ(frame.lastChannelPath, L"DTM_7/Channel1");
}
