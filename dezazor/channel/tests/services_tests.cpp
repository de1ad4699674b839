// The channel's child DTM lists, child addresses, page services and names
// with a scripted frame and child DTMs, and the scan requests' refusals; no
// modem (the scans on a simulated loop are in the serial tests).
#include <gtest/gtest.h>

#include <memory>

#include "../../../codetables/tests/table_fixture.h"
#include "channel_test_host.h"
#include "codetables.h"
#include "services_test_host.h"

using namespace channeltest;

namespace {

// Made for use inside a call: the temporary string lives until the end of the full expression, so
// its pointer must not be kept.
com::Bstr B(const std::wstring& s) { return com::Bstr(std::wstring_view(s)); }

const wchar_t kHart[] = L"036D1498-387B-11D4-86E1-00E0987270B9";

std::wstring ChildParameters(const std::wstring& tag, int slaveAddress) {
    // A negative number leaves the bus information out, which is how a child without an address is
    // made. The tag goes in unescaped, so pass texts without XML special characters.
    std::wstring bus = slaveAddress < 0 ? L""
                                        : L"<BusInformation><SlaveAddress slaveAddress=\"" +
                                              std::to_wstring(slaveAddress) + L"\"/></BusInformation>";
    return L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:DTMParameterSchema.xml\" "
           L"xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\"><DtmDevice fdt:tag=\"" + tag + L"\">" + bus +
           L"</DtmDevice></FDT>";
}

std::wstring Information(const std::wstring& category, const wchar_t* communicationType) {
    // nullptr leaves out the communication entry, while the bus category itself stays.
    std::wstring entry = communicationType == nullptr
                             ? L""
                             : std::wstring(L"<fdt:CommunicationTypeEntry communicationType=\"") + communicationType +
                                   L"\"/>";
    return L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:DTMInformationSchema.xml\" "
           L"xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\"><fdt:DtmDeviceType><fdt:BusCategories>"
           L"<fdt:BusCategory busCategory=\"" + category + L"\">" + entry +
           L"</fdt:BusCategory></fdt:BusCategories></fdt:DtmDeviceType></FDT>";
}

std::wstring ChildNodes(const std::vector<std::wstring>& tags) {
    std::wstring list;
    for (const auto& t : tags) list += L"<DtmSystemTag systemTag=\"" + t + L"\"/>";
    return L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:DTMChildListSchema.xml\"><DtmChildList>"
           L"<DtmSystemTagList>" + list + L"</DtmSystemTagList></DtmChildList></FDT>";
}

std::wstring DeviceList(const std::wstring& show, const std::wstring& devices) {
    // An empty word omits the attribute, which differs from sending an empty value. The devices
    // are finished XML, usually joined from calls of Device.
    std::wstring attribute = show.empty() ? L"" : L" showUserInterface=\"" + show + L"\"";
    return L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:DTMDeviceListSchema.xml\" "
           L"xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\"><DeviceList" + attribute + L">" + devices +
           L"</DeviceList></FDT>";
}

std::wstring Device(const std::wstring& systemTag, const std::vector<std::wstring>& addresses) {
    // With no addresses the BusAddressList element is still there, only empty.
    std::wstring list;
    for (const auto& a : addresses) list += L"<BusAddress fdt:busAddress=\"" + a + L"\"/>";
    return L"<Device fdt:systemTag=\"" + systemTag + L"\"><BusAddressList>" + list + L"</BusAddressList></Device>";
}

}  // namespace

// The fixture joins a real core and real services to a scripted host and frame. Host and frame are
// declared first and so outlive both objects that refer to them. No worker is set up, so requests
// that need the loop are refused.
class ChannelServicesTest : public ::testing::Test {
protected:
    TestHost host;
    TestFrame frame;
    std::unique_ptr<HartChannelCore> core;
    std::unique_ptr<ChannelServices> services;

    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        core = std::make_unique<HartChannelCore>(host);
        // The schema cache is set up before the services exist, and the test stops here if that
        // fails.
        ASSERT_EQ(core->InitializeSchemaCache(nullptr), S_OK);
        services = std::make_unique<ChannelServices>(*core, host, frame);
    }
    void TearDown() override {
        // The services hold a reference to the core and so go first. Both must be gone before COM
        // is closed, as they may hold COM objects.
        services.reset();
        core.reset();
        CoUninitialize();
    }

    // A child the frame knows, with a HART information document.
    void AddChildDtm(const std::wstring& systemTag, const std::wstring& tag, int address) {
        // This only scripts the frame. The services learn of the child when a test calls
        // OnAddChild or UpdateChildList.
        TestFrame::Child c;
        c.parameters = ChildParameters(tag, address);
        c.information = Information(kHart, L"required");
        frame.children[systemTag] = c;
    }
    std::wstring SetAddresses(const std::wstring& request, HRESULT expected = S_OK) {
        com::Bstr response;
        EXPECT_EQ(services->addresses().SetChildrenAddresses(B(request), response.Out()), expected);
        // Empty when the call gave no answer, so a test can compare the text and the result in one
        // go.
        return std::wstring(response.View());
    }
    uint8_t AddressOf(const std::wstring& systemTag) {
        for (const auto& c : services->children().ChildDtms())
            if (c.systemTag == systemTag) return c.address;
        // 254 means that the list has no such child. It differs from 255, which the list itself
        // stores for a child without an address. With a tag listed twice, the first entry counts.
        return 254;
    }
};

TEST_F(ChannelServicesTest, AddChildTwiceThenRemoveOne) {
    AddChildDtm(L"S1", L"PT-100", 5);
    ASSERT_EQ(services->children().OnAddChild(B(L"S1")), S_OK);
    // The second add of the same tag is neither refused nor merged: both lists grow to two, and
    // the frame is told twice.
    ASSERT_EQ(services->children().OnAddChild(B(L"S1")), S_OK);
    ASSERT_EQ(services->children().ChildDtms().size(), 2u);
    EXPECT_EQ(services->children().ChildSystemTags().size(), 2u);
    EXPECT_EQ(services->children().ChildDtms()[0].dtmTag, L"PT-100");
    EXPECT_EQ(services->children().ChildDtms()[0].address, 5);
    EXPECT_EQ(frame.added.size(), 2u);
    VARIANT_BOOL removable = VARIANT_FALSE;
    EXPECT_EQ(services->children().ValidateRemoveChild(B(L"S1"), &removable), S_OK);
    EXPECT_EQ(removable, VARIANT_TRUE);
    // Takes away one of the two equal entries and not both.
    EXPECT_EQ(services->children().OnRemoveChild(B(L"S1")), S_OK);
    EXPECT_EQ(services->children().ChildDtms().size(), 1u);
    EXPECT_EQ(services->children().ChildSystemTags().size(), 1u);
    // Two adds and one removal, each raising the counter once. The call to ValidateRemoveChild in
    // between leaves it alone.
    EXPECT_EQ(host.Count(L"RaiseChangeCounter"), 3);
    // The page's view of the list.
    ULONG count = 0;
    EXPECT_EQ(services->children().GetChildDtmCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    com::Bstr systemTag, dtmTag;
    BYTE address = 0;
    EXPECT_EQ(services->children().GetChildDtmInfoByIndex(0, systemTag.Out(), dtmTag.Out(), &address), S_OK);
    EXPECT_EQ(systemTag.View(), L"S1");
    EXPECT_EQ(dtmTag.View(), L"PT-100");
    EXPECT_EQ(address, 5);
    // One entry is left, so index 1 is just past the end.
    EXPECT_EQ(services->children().GetChildDtmInfoByIndex(1, systemTag.Out(), dtmTag.Out(), &address), E_INVALIDARG);
    EXPECT_EQ(services->children().GetChildDtmInfoBySysTag(B(L"s1"), dtmTag.Out(), &address), E_FAIL);  // case-sensitive
    // A child the frame refuses as HART is added, but not as a known tag.
    frame.children[L"S2"] = TestFrame::Child::Of(ChildParameters(L"X", -1),
                                                  Information(L"11111111-2222-3333-4444-555555555555", L"required"));
    // Its bus category is not HART, so it joins the child list but not the list of system tags,
    // and the two lists differ in length from here on. Its parameters have no bus information,
    // hence address 255.
    EXPECT_EQ(services->children().OnAddChild(B(L"S2")), S_OK);
    EXPECT_EQ(services->children().ChildDtms().size(), 2u);
    EXPECT_EQ(services->children().ChildSystemTags().size(), 1u);
    EXPECT_EQ(services->children().ChildDtms()[1].address, 255);
    // In this state the add is turned away with S_FALSE, which is still a success code, so callers
    // must compare with S_OK.
    host.dtmState = 7;
    EXPECT_EQ(services->children().OnAddChild(B(L"S1")), S_FALSE);
}

TEST_F(ChannelServicesTest, ValidateAddChildReadsTheInformationDocument) {
    struct Case {
        const char* what;
        std::wstring information;
        LONG state;
        HRESULT result;
        VARIANT_BOOL valid;
    };
    // Two kinds of "no" are kept apart. A readable document that does not fit gives S_OK with
    // false, such as another bus or an optional entry. A document that cannot be judged, or a
    // state of 6 or 7, gives S_FALSE. A HART category without a communication entry counts as
    // valid.
    const Case cases[] = {
        {"HART required", Information(kHart, L"required"), 12, S_OK, VARIANT_TRUE},
        {"HART without entry", Information(kHart, nullptr), 9, S_OK, VARIANT_TRUE},
        {"HART optional", Information(kHart, L"optional"), 12, S_OK, VARIANT_FALSE},
        {"other bus", Information(L"11111111-2222-3333-4444-555555555555", L"required"), 12, S_OK, VARIANT_FALSE},
        {"not a GUID", Information(L"HART", L"required"), 12, S_FALSE, VARIANT_FALSE},
        {"no document", L"", 12, S_FALSE, VARIANT_FALSE},
        {"state 7", Information(kHart, L"required"), 7, S_FALSE, VARIANT_FALSE},
        {"state 6", Information(kHart, L"required"), 6, S_FALSE, VARIANT_FALSE},
    };
    for (const Case& c : cases) {
        // The same tag is scripted anew for each row, so no row depends on the one before.
        frame.children[L"S"] = TestFrame::Child::Of(ChildParameters(L"T", 1), c.information);
        host.dtmState = c.state;
        VARIANT_BOOL valid = VARIANT_FALSE;
        EXPECT_EQ(services->children().ValidateAddChild(B(L"S"), &valid), c.result) << c.what;
        EXPECT_EQ(valid, c.valid) << c.what;
    }
    host.dtmState = 12;
    // Preset to true, so the check below proves that the method itself writes false for an unknown
    // child.
    VARIANT_BOOL valid = VARIANT_TRUE;
    EXPECT_EQ(services->children().ValidateAddChild(B(L"unknown"), &valid), S_FALSE);
    EXPECT_EQ(valid, VARIANT_FALSE);
    // Without a topology the frame fails instead of answering S_FALSE as for an unknown child, and
    // the caller sees E_FAIL.
    frame.topology = false;
    EXPECT_EQ(services->children().ValidateAddChild(B(L"S"), &valid), E_FAIL);
    EXPECT_EQ(services->children().ValidateAddChild(B(L"S"), nullptr), E_POINTER);
    // The topology is still off here, yet the result is S_FALSE: the empty tag is turned away
    // before the frame's failure can count.
    EXPECT_EQ(services->children().ValidateAddChild(nullptr, &valid), S_FALSE);
}

TEST_F(ChannelServicesTest, SetDeviceDtmInfoKeepsOneBusInformation) {
    // Starts without bus information, so the first write below has to create the element and the
    // second has to find and change it.
    AddChildDtm(L"S1", L"OLD", -1);
    ASSERT_EQ(services->children().OnAddChild(B(L"S1")), S_OK);
    EXPECT_EQ(AddressOf(L"S1"), 255);
    ASSERT_EQ(services->children().SetDeviceDtmInfo(B(L"S1"), 7, B(L"NEW & <1>")), S_OK);
    // Had the second write added another element, the count below would be 2 and a reader could
    // pick up the old address 7.
    ASSERT_EQ(services->children().SetDeviceDtmInfo(B(L"S1"), 9, B(L"NEW & <1>")), S_OK);
    auto doc = Parse(frame.children[L"S1"].parameters);
    ASSERT_TRUE(doc);
    EXPECT_EQ(Values(doc.get(), L"FDT/DtmDevice/BusInformation").size(), 1u);
    EXPECT_EQ(Values(doc.get(), L"FDT/DtmDevice/BusInformation/MasterSlaveBus/@busAddress"),
              std::vector<std::wstring>{L"9"});
    // The tag comes back with its special characters intact, so it was escaped once on the way
    // into the document.
    EXPECT_EQ(Values(doc.get(), L"FDT/DtmDevice/@fdt:tag"), std::vector<std::wstring>{L"NEW & <1>"});
    // The child's own notice reads the address back in the form it was written.
    EXPECT_EQ(services->children().ChildDtmChanged(B(L"S1")), S_OK);
    // Now read from the child's document and not just remembered from the call. Both the written
    // form and the slave address form must be understood by the reader.
    EXPECT_EQ(AddressOf(L"S1"), 9);
    EXPECT_EQ(services->children().ChildDtms()[0].dtmTag, L"NEW & <1>");
    // A document with a slave address keeps that form.
    AddChildDtm(L"S2", L"T2", 4);
    ASSERT_EQ(services->children().OnAddChild(B(L"S2")), S_OK);
    ASSERT_EQ(services->children().SetDeviceDtmInfo(B(L"S2"), 11, B(L"T2")), S_OK);
    auto second = Parse(frame.children[L"S2"].parameters);
    EXPECT_EQ(Values(second.get(), L"FDT/DtmDevice/BusInformation/SlaveAddress/@slaveAddress"),
              std::vector<std::wstring>{L"11"});
    // Adding the other form beside the existing one would leave two addresses in one document.
    EXPECT_TRUE(Values(second.get(), L"FDT/DtmDevice/BusInformation/MasterSlaveBus").empty());
    // Refused: the list keeps its entry and the message is traced.
    frame.children[L"S2"].refusedAddresses = {L"12"};
    EXPECT_EQ(services->children().SetDeviceDtmInfo(B(L"S2"), 12, B(L"T2")), E_FAIL);
    EXPECT_EQ(AddressOf(L"S2"), 11);
    EXPECT_EQ(host.Count(L"Trace SetParameters for the new DeviceDTM failed!"), 1);
    // An unknown child gives E_POINTER, while a known child without the parameter interface passes
    // on the frame's E_NOINTERFACE.
    EXPECT_EQ(services->children().SetDeviceDtmInfo(B(L"nobody"), 1, B(L"x")), E_POINTER);
    frame.children[L"S2"].hasParameterInterface = false;
    EXPECT_EQ(services->children().SetDeviceDtmInfo(B(L"S2"), 1, B(L"x")), E_NOINTERFACE);
    EXPECT_EQ(services->children().ChildDtmChanged(B(L"nobody")), E_POINTER);
}

TEST_F(ChannelServicesTest, SetChildrenAddressesTable) {
    // The addresses leave 2 as the lowest free one, with 3 above it, so a search that takes the
    // highest plus one would give 4 and fail.
    for (int a : {0, 1, 3}) {
        const std::wstring tag = L"C" + std::to_wstring(a);
        AddChildDtm(tag, tag, a);
        ASSERT_EQ(services->children().OnAddChild(B(tag)), S_OK);
    }
    // Has no address and is listed with 255, which must not disturb the search for a free one.
    AddChildDtm(L"NEW", L"NEW", -1);
    ASSERT_EQ(services->children().OnAddChild(B(L"NEW")), S_OK);

    // Next valid address.
    auto answer = Parse(SetAddresses(DeviceList(L"setNextValidAddress", Device(L"NEW", {}))));
    ASSERT_TRUE(answer);
    EXPECT_EQ(AddressOf(L"NEW"), 2);
    EXPECT_EQ(Values(answer.get(), L"FDT/DeviceList/Device/@errorInfo"), std::vector<std::wstring>{L"ok"});
    EXPECT_EQ(Values(answer.get(), L"FDT/DeviceList/@errorInfo"), std::vector<std::wstring>{L"ok"});
    EXPECT_EQ(Values(answer.get(), L"FDT/DeviceList/@showUserInterface"),
              std::vector<std::wstring>{L"setNextValidAddress"});

    // Requested addresses: out of range, and the first the child accepts.
    frame.children[L"NEW"].refusedAddresses = {L"12"};
    // The first entry asks for 64, which is no address, and fails without any attempt. C0 gets 12.
    // NEW is refused 12 and goes on to 13. A failed entry does not stop the ones after it, but its
    // code becomes the code of the whole list.
    answer = Parse(SetAddresses(DeviceList(L"noUserInterface", Device(L"NEW", {L"64"}) + Device(L"C0", {L"12", L"13"}) +
                                                               Device(L"NEW", {L"12", L"13"}))));
    ASSERT_TRUE(answer);
    EXPECT_EQ(Values(answer.get(), L"FDT/DeviceList/Device/@errorInfo"),
              (std::vector<std::wstring>{L"failedToSet", L"ok", L"ok"}));
    EXPECT_EQ(Values(answer.get(), L"FDT/DeviceList/@errorInfo"), std::vector<std::wstring>{L"failedToSet"});
    EXPECT_EQ(AddressOf(L"C0"), 12);
    EXPECT_EQ(AddressOf(L"NEW"), 13);
    // The request's addresses come back, not the one assigned.
    EXPECT_EQ(Values(answer.get(), L"FDT/DeviceList/Device/BusAddressList/BusAddress/@fdt:busAddress"),
              (std::vector<std::wstring>{L"64", L"12", L"13", L"12", L"13"}));

    // The user's page: cancelled, then an address.
    frame.addressPageResult = E_ABORT;
    answer = Parse(SetAddresses(DeviceList(L"openUserInterface", Device(L"C1", {}))));
    EXPECT_EQ(Values(answer.get(), L"FDT/DeviceList/@errorInfo"), std::vector<std::wstring>{L"cancelled"});
    // The page opens with the child's present address, here 1.
    EXPECT_EQ(frame.pageShownWith, 1);
    // The host's journal runs from the start of the test, so there has been one such write over
    // the three requests so far.
    EXPECT_EQ(host.Count(L"WriteDtmParameter 1013"), 1);
    frame.addressPageResult = S_OK;
    frame.addressPageAnswer = 40;
    answer = Parse(SetAddresses(DeviceList(L"openUserInterface", Device(L"C1", {}))));
    EXPECT_EQ(Values(answer.get(), L"FDT/DeviceList/@errorInfo"), std::vector<std::wstring>{L"ok"});
    EXPECT_EQ(AddressOf(L"C1"), 40);
    // The page is now not available at all. That counts as failedToSet, not as cancelled.
    frame.dezazor = false;
    answer = Parse(SetAddresses(DeviceList(L"openUserInterface", Device(L"C1", {}))));
    EXPECT_EQ(Values(answer.get(), L"FDT/DeviceList/@errorInfo"), std::vector<std::wstring>{L"failedToSet"});

    // A child the list does not hold fails; malformed requests give no answer.
    answer = Parse(SetAddresses(DeviceList(L"", Device(L"ghost", {L"5"}))));
    EXPECT_EQ(Values(answer.get(), L"FDT/DeviceList/@errorInfo"), std::vector<std::wstring>{L"failedToSet"});
    // An unknown mode word rejects the request as a whole, as does a device without a system tag
    // in the next line.
    EXPECT_EQ(SetAddresses(DeviceList(L"maybe", Device(L"NEW", {L"5"})), E_FAIL), L"");
    EXPECT_EQ(SetAddresses(DeviceList(L"", L"<Device><BusAddressList/></Device>"), E_FAIL), L"");
    EXPECT_EQ(SetAddresses(DeviceList(L"", L"")), L"");  // no devices: S_OK, no answer
    com::Bstr response;
    EXPECT_TRUE(FAILED(services->addresses().SetChildrenAddresses(B(L"<FDT"), response.Out())));
    EXPECT_FALSE(response);
    // A null request is S_FALSE, but a null place for the answer is an argument error.
    EXPECT_EQ(services->addresses().SetChildrenAddresses(nullptr, response.Out()), S_FALSE);
    EXPECT_EQ(services->addresses().SetChildrenAddresses(B(L"<x/>"), nullptr), E_INVALIDARG);
    // In this state the request is turned away without an answer, although the document itself is
    // good.
    host.dtmState = 6;
    EXPECT_EQ(SetAddresses(DeviceList(L"", Device(L"NEW", {L"5"})), S_FALSE), L"");
}

TEST_F(ChannelServicesTest, NextValidAddressWithAllAddressesUsed) {
    // Fills 0 to 63, so no address is left for the next child.
    for (int a = 0; a < 64; ++a) {
        const std::wstring tag = L"C" + std::to_wstring(a);
        AddChildDtm(tag, tag, a);
        ASSERT_EQ(services->children().OnAddChild(B(tag)), S_OK);
    }
    AddChildDtm(L"NEW", L"NEW", -1);
    ASSERT_EQ(services->children().OnAddChild(B(L"NEW")), S_OK);
    auto answer = Parse(SetAddresses(DeviceList(L"setNextValidAddress", Device(L"NEW", {}))));
    EXPECT_EQ(Values(answer.get(), L"FDT/DeviceList/Device/@errorInfo"), std::vector<std::wstring>{L"failedToSet"});
    EXPECT_EQ(Values(answer.get(), L"FDT/DeviceList/@errorInfo"), std::vector<std::wstring>{L"failedToSet"});
    // The child keeps the mark for "no address"; nothing was written to it.
    EXPECT_EQ(AddressOf(L"NEW"), 255);
}

TEST_F(ChannelServicesTest, UpdateChildListAfterAChildDisappears) {
    // The three children share address 1, which the list accepts: entries are told apart by system
    // tag, not by address.
    for (const wchar_t* t : {L"A", L"B", L"C"}) AddChildDtm(t, std::wstring(L"tag") + t, 1);
    frame.childNodes = ChildNodes({L"A", L"B", L"C"});
    ASSERT_EQ(services->children().UpdateChildList(), S_OK);
    // The path is the system tag and the channel id joined by a slash, as scripted in the frame.
    EXPECT_EQ(frame.lastChannelPath, L"DTM_7/Channel1");
    EXPECT_EQ(services->children().ChildDtms().size(), 3u);
    EXPECT_EQ(services->children().ChildSystemTags(), (std::vector<std::wstring>{L"A", L"B", L"C"}));
    // Taken after the first update, so the checks below count further notices and do not depend on
    // how many the first one gave.
    const int changedBefore = frame.dataChanged;
    // Nothing changed: nothing rebuilt.
    ASSERT_EQ(services->children().UpdateChildList(), S_OK);
    EXPECT_EQ(frame.dataChanged, changedBefore);
    frame.childNodes = ChildNodes({L"A", L"C"});
    ASSERT_EQ(services->children().UpdateChildList(), S_OK);
    ASSERT_EQ(services->children().ChildDtms().size(), 2u);
    // C moves up to index 1 and must bring its own tag along; the two lists have to stay in the
    // same order.
    EXPECT_EQ(services->children().ChildDtms()[1].systemTag, L"C");
    EXPECT_EQ(services->children().ChildDtms()[1].dtmTag, L"tagC");
    EXPECT_EQ(services->children().ChildSystemTags(), (std::vector<std::wstring>{L"A", L"C"}));
    EXPECT_EQ(frame.dataChanged, changedBefore + 1);
    EXPECT_FALSE(services->children().childDtmsChanged());
    // A document that cannot be parsed gives S_FALSE, whereas a frame without a topology gives a
    // real failure.
    frame.childNodes = L"<FDT";
    EXPECT_EQ(services->children().UpdateChildList(), S_FALSE);
    frame.topology = false;
    EXPECT_TRUE(FAILED(services->children().UpdateChildList()));
}

TEST_F(ChannelServicesTest, ScanRequestsRefusedWithoutWorkerOrState) {
    // Preset to true, so the false below must have been written by the refused request.
    VARIANT_BOOL ok = VARIANT_TRUE;
    EXPECT_EQ(services->SubTopologyScanRequest(B(L"{11111111-2222-3333-4444-555555555555}"), &ok), S_FALSE);
    EXPECT_EQ(ok, VARIANT_FALSE);
    EXPECT_EQ(services->SubTopologyScanRequest(B(kInvoke1), nullptr), E_INVALIDARG);
    EXPECT_EQ(services->SubTopologyScanRequest(nullptr, &ok), S_FALSE);
    // One state below the 12 used otherwise is enough for a refusal. It is set back afterwards so
    // that the next refusals come from the missing worker.
    host.dtmState = 11;
    EXPECT_EQ(services->SubTopologyScanRequest(B(kInvoke1), &ok), S_FALSE);
    host.dtmState = 12;
    const std::wstring request = L"<?xml version=\"1.0\"?><FDT xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">"
                                 L"<ScanMode fdt:busCategory=\"x\" scanMode=\"allAddresses\"/></FDT>";
    // No worker takes it: refused, and no entry is left behind.
    EXPECT_EQ(services->ChannelScanRequest(B(kInvoke1), B(request), &ok), S_FALSE);
    // If the refused scan had left its entry behind, the cancel would find it under the same
    // invoke id and succeed.
    EXPECT_EQ(services->CancelScanRequest(B(kInvoke1), &ok), S_FALSE);
    EXPECT_EQ(services->ChannelScanRequest(B(kInvoke1), B(L"<FDT"), &ok), S_FALSE);
    EXPECT_EQ(services->CancelScanRequest(B(kInvoke1), nullptr), E_INVALIDARG);
}

TEST_F(ChannelServicesTest, StartScanWithoutWorkerEnds) {
    // The count starts at 7 so that the 0 below is seen to be written.
    LONG finished = 0, count = 7;
    // The start itself reports success even though nothing can run; the end shows up in the next
    // query.
    EXPECT_EQ(services->StartScan(), S_OK);
    EXPECT_EQ(services->IsScanFinished(&finished, &count), S_OK);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(count, 0);
    // Reported once.
    EXPECT_EQ(services->IsScanFinished(&finished, &count), S_OK);
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(services->IsScanFinished(nullptr, &count), E_INVALIDARG);
}

TEST_F(ChannelServicesTest, DeviceServicesCheckTheirArguments) {
    LONG count = -1;
    EXPECT_EQ(services->GetNumberOfDevices(&count), S_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(services->GetNumberOfDevices(nullptr), E_INVALIDARG);
    BYTE poll, type, hw, sw;
    LONG inUse, id;
    com::Bstr tag, manufacturer, typeName;
    // 64 and -1 lie outside the valid range and are argument errors. Index 0 is a valid number,
    // but the list is empty, so it gives E_FAIL instead.
    EXPECT_EQ(services->GetDeviceInfo(64, &poll, &inUse, tag.Out(), manufacturer.Out(), typeName.Out(), &type, &id,
                                      &hw, &sw),
              E_INVALIDARG);
    EXPECT_EQ(services->GetDeviceInfo(-1, &poll, &inUse, tag.Out(), manufacturer.Out(), typeName.Out(), &type, &id,
                                      &hw, &sw),
              E_INVALIDARG);
    EXPECT_EQ(services->GetDeviceInfo(0, &poll, &inUse, tag.Out(), manufacturer.Out(), typeName.Out(), &type, &id,
                                      &hw, &sw),
              E_FAIL);
    // The new address is checked as well as the old one; both must lie in 0 to 63.
    EXPECT_EQ(services->ChangeAddress(3, 70), E_INVALIDARG);
    EXPECT_EQ(services->ChangeAddress(64, 3), E_INVALIDARG);
    // Without a worker nothing reaches the loop.
    EXPECT_EQ(services->ChangeAddress(3, 4), static_cast<HRESULT>(0xD0120003));
    com::Bstr name;
    EXPECT_EQ(services->GetChannelName(name.Out()), S_OK);
    EXPECT_EQ(name.View(), L"Channel1");
    // Without an id the call still succeeds, but the name comes back as a null string and the
    // earlier "Channel1" is gone.
    frame.channelId.clear();
    EXPECT_EQ(services->GetChannelName(name.Out()), S_OK);
    EXPECT_FALSE(name);
}

TEST_F(ChannelServicesTest, OwnerDtmEventAndUnknownEvents) {
    com::ComPtr<IUnknown> owner;
    // The stream is just a handy COM object that can play the owner; none of its stream functions
    // are used. TRUE lets it free its memory when it is released.
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, reinterpret_cast<IStream**>(owner.Out())), S_OK);
    frame.owner = owner.get();
    IUnknown* got = nullptr;
    VARIANT ref;
    VariantInit(&ref);
    // The event returns the object through the pointer inside the variant, so it must be passed by
    // reference.
    ref.vt = VT_BYREF | VT_UNKNOWN;
    ref.ppunkVal = &got;
    EXPECT_EQ(core->OnChannelEvent(com::Variant(9987L), ref), S_OK);
    EXPECT_EQ(got, owner.get());
    // The pointer came with a reference of its own, taken by the frame, so the test has to release
    // it.
    if (got) got->Release();
    // The same event with a plain number has no place to put the object; it is accepted and does
    // nothing.
    EXPECT_EQ(core->OnChannelEvent(com::Variant(9987L), com::Variant(1L)), S_OK);
    frame.owner = nullptr;
    got = nullptr;
    // The frame has no owner now, and its E_FAIL reaches the sender of the event.
    EXPECT_EQ(core->OnChannelEvent(com::Variant(9987L), ref), E_FAIL);
    // An event number that nobody handles gives S_FALSE, not an error.
    EXPECT_EQ(core->OnChannelEvent(com::Variant(4711L), com::Variant(0L)), S_FALSE);
}

// ---------------------------------------------------------------- names

class ChannelNames : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr))); }
    void TearDown() override { CoUninitialize(); }
    static std::pair<std::wstring, std::wstring> Names(BYTE manufacturer, BYTE type, LONG language = 1033) {
        com::Bstr m, t;
        // Checked in the helper, so each use also proves that the call succeeds when it has to
        // fall back on substitute texts.
        EXPECT_EQ(GetManufacturerOrDeviceTypeName(manufacturer, type, m.Out(), t.Out(), language), S_OK);
        return {std::wstring(m.View()), std::wstring(t.View())};
    }
};

TEST_F(ChannelNames, OwnTextsWithoutTheComponent) {
    HKEY key = nullptr;
    // The expected texts below hold only while the class cannot be created, so a registered
    // component ends the test here with a clear message.
    ASSERT_NE(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\{227EA741-29E7-11D7-8CAB-005004F60084}", 0, KEY_READ, &key),
              ERROR_SUCCESS)
        << "the code-table component must not be registered in the test prefix";
    EXPECT_EQ(Names(38, 6), std::make_pair(std::wstring(L"code = 38"), std::wstring(L"code = 0x2606")));
    EXPECT_EQ(Names(0, 0), std::make_pair(std::wstring(L"code = 0"), std::wstring(L"code = 0x0000")));
    com::Bstr m;
    // Both names are required; leaving out one of them is an argument error.
    EXPECT_EQ(GetManufacturerOrDeviceTypeName(1, 1, m.Out(), nullptr), E_INVALIDARG);
}

TEST_F(ChannelNames, NamesFromTheComponentByClassId) {
    codetables_test::TableFolder folder;
    codetables_test::FolderValue value(folder.Path().c_str());
    // The server is loaded by hand and its factory registered for this process, so that creating
    // the object by class id works without any registry entry.
    HMODULE module = LoadLibraryW(codetables_test::ServerPath().c_str());
    ASSERT_NE(module, nullptr);
    auto get = reinterpret_cast<decltype(&DllGetClassObject)>(GetProcAddress(module, "DllGetClassObject"));
    ASSERT_NE(get, nullptr);
    com::ComPtr<IClassFactory> factory;
    ASSERT_EQ(get(CLSID_viDuduTables, IID_IClassFactory, factory.OutVoid()), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(CLSID_viDuduTables, factory.get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                    &cookie),
              S_OK);
    // 38 and 7 are in the test tables, so both names come from there.
    EXPECT_EQ(Names(38, 7), std::make_pair(std::wstring(L"Rosemount"), std::wstring(L"Device 0x2607")));
    // Codes the tables lack: the component's own texts.
    EXPECT_EQ(Names(38, 6), std::make_pair(std::wstring(L"Rosemount"), std::wstring(L"Code = 0x2606")));
    EXPECT_EQ(Names(142, 1).first, L"Code = 142");
    // The channel's language chooses the tables; one without tables reads English.
    EXPECT_EQ(Names(38, 7, 1031),
              std::make_pair(std::wstring(L"Rosemount M\u00FCnchen"), std::wstring(L"Ger\u00E4t 0x2607")));
    EXPECT_EQ(Names(38, 7, 1036), std::make_pair(std::wstring(L"Rosemount"), std::wstring(L"Device 0x2607")));
    // From here the class cannot be created any more. The registration and the factory pointer
    // must both go before the library is unloaded, because their code lies in it.
    CoRevokeClassObject(cookie);
    factory = nullptr;
    // Gone again: the channel's own texts.
    EXPECT_EQ(Names(38, 7), std::make_pair(std::wstring(L"code = 38"), std::wstring(L"code = 0x2607")));
    FreeLibrary(module);
}
