// The device-item handler of the registered DTM: its item list (this DTM has
// no device items), reads and writes through the device paths once online,
// and the answers the test frame's instance-data callback receives.
#include <windows.h>
#include <msxml2.h>

#include <gtest/gtest.h>

#include <string>

#include "FdtFrame.h"
#include "FdtRecords.h"
#include "MsxmlClasses.h"
#include "TestChannel.h"
#include "com/Bstr.h"
#include "com/ComPtr.h"
#include "com/Variant.h"
#include "dtm_support.h"
#include "qxFdtParameterHandler.h"

using namespace fdtframe;
using com::Bstr;
using com::ComPtr;
using com::Variant;

namespace {

// Passed to every PumpUntil call of the fixture, so a wait for a state that never comes ends as a
// failure.
constexpr DWORD kLimit = 10000;
// Compared as a whole with the answer to the list request, so the tabs, the line breaks and the
// final newline count as well as the elements.
constexpr wchar_t kEmptyList[] =
    L"<?xml version=\"1.0\"?>\n<FDT xmlns=\"x-schema:DTMItemListSchema.xml\" "
    L"xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">\n\t<DtmItemInfoList>\n\t</DtmItemInfoList>\n</FDT>\n";

// Gives 0 when the object lacks the interface or no state is stored. 0 lies below the states
// TearDown tests for, so such a DTM skips the offline steps there.
LONG StateOf(IUnknown* dtm) {
    ComPtr<IqxFdtBaseDTM> base;
    LONG state = 0;
    if (SUCCEEDED(base.QueryFrom(dtm))) base->GetDtmState(&state);
    return state;
}

// Wraps a document and its invoke id in the packed record that the read and write requests take.
// The same id comes back in the callback, where Answers looks for it.
Variant Packed(const wchar_t* invokeId, const std::wstring& document) {
    SqxFDT_InstanceDataRequest request(invokeId, document.c_str());
    Variant packed;
    request.ToVariant(packed.Out());
    return packed;
}

// The answers of one callback method, the invoke id cut off.
std::vector<std::wstring> Answers(Frame* frame, const wchar_t* method, const std::wstring& invokeId) {
    std::vector<std::wstring> out;
    // The journal holds the arguments as "id|document". With the bar in the prefix, "r-1" does not
    // also match "r-10|...". For "r-3|<FDT..." the cut is at 3 + 1 = 4, just behind the bar.
    for (const Call& c : frame->Journal())
        if (c.method == method && c.args.rfind(invokeId + L"|", 0) == 0) out.push_back(c.args.substr(invokeId.size() + 1));
    return out;
}

bool WellFormed(const std::wstring& text) {
    ComPtr<IXMLDOMDocument> doc;
    if (FAILED(CoCreateInstance(CLSID_qxDOMDocument, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument, doc.OutVoid())))
        return false;
    VARIANT_BOOL ok = VARIANT_FALSE;
    // loadXML reports a parse error as S_FALSE, which SUCCEEDED would let pass, so the result is
    // compared with S_OK.
    return doc->loadXML(Bstr(std::wstring_view(text)), &ok) == S_OK && ok == VARIANT_TRUE;
}

// Each test gets a fresh DTM, configured but without communication (state 8). Tests that need the
// device paths call Online first; TearDown then leads the DTM back from whatever state it is in.
class DeviceItems : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(channels_.hr(), S_OK);
        ASSERT_EQ(dtmtest::CreateDtm(dtm_), S_OK);
        ComPtr<IPersistStreamInit> persist;
        ASSERT_EQ(persist.QueryFrom(dtm_.get()), S_OK);
        // This InitNew belongs to the persistence interface and has to come before Environment.
        // The InitNew of IDtm further down is a different step, which needs the environment to be
        // set already.
        ASSERT_EQ(persist->InitNew(), S_OK);
        ASSERT_EQ(idtm_.QueryFrom(dtm_.get()), S_OK);
        ASSERT_EQ(sda_.QueryFrom(dtm_.get()), S_OK);
        frame_ = Frame::Create();
        // The smart pointer takes over the frame's reference, and frame_ stays a plain pointer to
        // the same object for reading the journal. The cast names the base class through which
        // IUnknown is reached.
        frameUnknown_.Attach(static_cast<IFdtContainer*>(frame_));
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(idtm_->Environment(Bstr(L"DTM_1"), frameUnknown_.get(), &ok), S_OK);
        ComPtr<IDtmInformation> information;
        ASSERT_EQ(information.QueryFrom(dtm_.get()), S_OK);
        Bstr info;
        ASSERT_EQ(information->GetInformation(info.Out()), S_OK);
        ASSERT_EQ(idtm_->InitNew(Bstr(L"<?xml version=\"1.0\"?><FDT xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">"
                                      L"<fdt:DtmDeviceType readAccess=\"1\" writeAccess=\"0\">"
                                      L"<fdt:VersionInformation name=\"qxVKT RUZ(oV)\" vendor=\"Morvane "
                                      L"Technologies\"/></fdt:DtmDeviceType></FDT>"),
                                 &ok),
                  S_OK);
        ASSERT_EQ(idtm_->Config(Bstr(L"<?xml version=\"1.0\"?><FDT><FDTUserInformation "
                                     L"userLevel=\"planningEngineer\"/></FDT>"),
                                &ok),
                  S_OK);
    }
    void TearDown() override {
        VARIANT_BOOL ok = VARIANT_FALSE;
        // States 10 to 12 lie between going online and being online. Going offline starts from 12
        // only, so a DTM still at 10 is first given time to arrive. The path from 12 is then 11, 9
        // and, after ReleaseCommunication, 8.
        if (StateOf(dtm_.get()) >= 10) {
            PumpUntil([&] { return StateOf(dtm_.get()) == 12; }, kLimit);
            EXPECT_EQ(idtm_->PrepareToReleaseCommunication(&ok), S_OK);
            PumpUntil([&] { return StateOf(dtm_.get()) == 9; }, kLimit);
        }
        // A separate test rather than an else: it also catches the DTM that the block above has
        // just brought down to 9. At state 8 both blocks are skipped.
        if (StateOf(dtm_.get()) == 9) {
            EXPECT_EQ(idtm_->ReleaseCommunication(&ok), S_OK);
        }
        // The extra interface pointers go before ReleaseDtm and the frame's reference goes after
        // it, so the DTM still has its frame while it is being released.
        sda_ = nullptr;
        idtm_ = nullptr;
        EXPECT_EQ(dtmtest::ReleaseDtm(dtm_), S_OK);
        dtm_ = nullptr;
        frameUnknown_ = nullptr;
    }
    // SetCommunication returns before the DTM is online. The thread has to pump messages until
    // state 12 is reached, and the device requests are made only after that.
    void Online() {
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(idtm_->SetCommunication(nullptr, &ok), S_OK);
        ASSERT_TRUE(PumpUntil([&] { return StateOf(dtm_.get()) == 12; }, kLimit));
    }

    // Members are destroyed in reverse order. The apartment stands first so that it outlives every
    // interface pointer below it.
    dtmtest::Apartment apartment_;
    ChannelClass channels_;
    ComPtr<IUnknown> dtm_;
    ComPtr<IDtm> idtm_;
    ComPtr<IqxSdaHandler> sda_;
    ComPtr<IUnknown> frameUnknown_;
    Frame* frame_ = nullptr;
};

TEST_F(DeviceItems, ItemListHasNoDeviceItems) {
    EXPECT_EQ(sda_->SdaItemListRequest(Bstr(L"list-1")), S_OK);
    // Nothing is pumped between request and check, so the answer must be in the journal when the
    // request returns. The comparison with a vector of one element also shows that it came exactly
    // once.
    EXPECT_EQ(Answers(frame_, L"IFdtSdaCallback.OnItemListResponse", L"list-1"),
              std::vector<std::wstring>{kEmptyList});
    EXPECT_EQ(sda_->SdaTextRequest(Bstr(L"text")), S_OK);
}

TEST_F(DeviceItems, RefusedBeforeTheCommunicationAndForBadRequests) {
    const std::wstring selection = L"<FDT><DtmItemSelectionList><DtmItemSelection xmlns:fdt=\"x\" fdt:id=\"1\"/>"
                                   L"</DtmItemSelectionList></FDT>";
    EXPECT_EQ(sda_->SdaReadRequest(Packed(L"r-1", selection)), S_FALSE);  // state 8
    Online();
    // Three kinds of bad request: a plain string instead of a packed record, a record with an
    // empty document, and a document whose inner element is never closed.
    EXPECT_EQ(sda_->SdaReadRequest(Variant(L"not packed")), S_FALSE);
    EXPECT_EQ(sda_->SdaReadRequest(Packed(L"r-2", L"")), S_FALSE);
    EXPECT_EQ(sda_->SdaWriteRequest(Packed(L"w-1", L"<FDT><unclosed></FDT>")), S_FALSE);
    // A refused request must not reach the callback either. Each one has its own invoke id, so a
    // stray answer could be told apart; the plain string carries no id to look for.
    EXPECT_TRUE(Answers(frame_, L"IFdtSdaCallback.OnReadResponse", L"r-1").empty());
    EXPECT_TRUE(Answers(frame_, L"IFdtSdaCallback.OnReadResponse", L"r-2").empty());
    EXPECT_TRUE(Answers(frame_, L"IFdtSdaCallback.OnWriteResponse", L"w-1").empty());
}

TEST_F(DeviceItems, ReadAndWriteAnswerEveryItemWithAnId) {
    Online();
    const std::wstring selection =
        L"<FDT xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\"><DtmItemSelectionList>"
        L"<DtmItemSelection fdt:id=\"1\"/><DtmItemSelection/><DtmItemSelection fdt:id=\"4711\"/>"
        L"</DtmItemSelectionList></FDT>";
    // The second of the three selected items has no id and gets no answer. 4711 is no known
    // parameter, yet it is answered, because an id alone is enough.
    ASSERT_EQ(sda_->SdaReadRequest(Packed(L"r-3", selection)), S_OK);
    auto answers = Answers(frame_, L"IFdtSdaCallback.OnReadResponse", L"r-3");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(WellFormed(answers[0])) << std::string(answers[0].begin(), answers[0].end());
    // The DTM's own parameters have no device value: each item is answered "invalidValue".
    EXPECT_NE(answers[0].find(L"<DtmItem fdt:id=\"1\">"), std::wstring::npos);
    EXPECT_NE(answers[0].find(L"<DtmItem fdt:id=\"4711\">"), std::wstring::npos);
    size_t errors = 0;
    for (size_t at = answers[0].find(L"invalidValue"); at != std::wstring::npos;
         at = answers[0].find(L"invalidValue", at + 1))
        ++errors;
    // One "invalidValue" each for ids 1 and 4711. A third would mean that the item without an id
    // was answered too.
    EXPECT_EQ(errors, 2u);

    // The tag is written through the device path (a validated store for an own parameter).
    const std::wstring items =
        L"<FDT xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\"><DtmItemList>"
        L"<DtmItem fdt:id=\"1\"><fdt:Variant dataType=\"ascii\"><fdt:StringData string=\"TAG &lt;2&gt;\"/>"
        L"</fdt:Variant></DtmItem>"
        L"<DtmItem fdt:id=\"1\"><fdt:Variant dataType=\"noSuchType\"/></DtmItem>"
        L"</DtmItemList></FDT>";
    // Both items name id 1. The first has a usable text, the second an unknown data type, and the
    // request as a whole still succeeds: the failure shows only in the answer for that item.
    ASSERT_EQ(sda_->SdaWriteRequest(Packed(L"w-2", items)), S_OK);
    answers = Answers(frame_, L"IFdtSdaCallback.OnWriteResponse", L"w-2");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(WellFormed(answers[0]));
    size_t written = 0;
    // The blank at the end of the search text keeps the enclosing DtmItemList element from being
    // counted.
    for (size_t at = answers[0].find(L"<DtmItem "); at != std::wstring::npos; at = answers[0].find(L"<DtmItem ", at + 1))
        ++written;
    EXPECT_EQ(written, 2u);
    // The value of no known type is answered "bad".
    EXPECT_NE(answers[0].find(L"<DtmItem fdt:id=\"1\">"), std::wstring::npos);
    EXPECT_NE(answers[0].find(L"qualityBits=\"bad\""), std::wstring::npos);
    ComPtr<IqxFdtParameterHandler4> handler;
    ASSERT_EQ(handler.QueryFrom(dtm_.get()), S_OK);
    Variant tag;
    // Reads the tag back through another interface. It must hold the text of the first item with
    // its entities decoded, which also shows that the bad second item for the same id did not
    // overwrite it.
    ASSERT_EQ(handler->GetParameterValue(Variant(1ul), tag.Out()), S_OK);
    ASSERT_EQ(tag.vt, VT_BSTR);
    EXPECT_EQ(std::wstring(tag.bstrVal), L"TAG <2>");
}

}  // namespace

namespace {

// The DtmItemInfo element of an id in an item-info list.
std::wstring ItemInfoOf(const std::wstring& list, int id) {
    // The closing quote belongs to the search text, so id 1 does not match the element of id 1002.
    const std::wstring start = L"<DtmItemInfo fdt:id=\"" + std::to_wstring(id) + L"\"";
    const size_t from = list.find(start);
    if (from == std::wstring::npos) return {};
    const size_t to = list.find(L"</DtmItemInfo>", from);
    // The result runs from the start tag up to, but not including, the end tag. It is empty when
    // the item is not in the list.
    return to == std::wstring::npos ? std::wstring() : list.substr(from, to - from);
}

Variant EnumerationList(std::initializer_list<const wchar_t*> entries) {
    Variant list;
    SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(entries.size()));
    LONG i = 0;
    for (const wchar_t* entry : entries) {
        Bstr text(entry);
        // SafeArrayPutElement stores a copy of the string, so the Bstr may free its own at the end
        // of each pass.
        SafeArrayPutElement(array, &i, text.get());
        ++i;
    }
    // From here on the variant holds the array; the type must name both the array and its element
    // type.
    list.vt = VT_ARRAY | VT_BSTR;
    list.parray = array;
    return list;
}

}  // namespace

// The item kinds of an item's definition (the second level word) and its
// unit (the number word): a text, or the id of the parameter that holds the
// unit: an instance item is referred to, a text parameter gives its value, an
// enumeration the entry of its current value.
TEST_F(DeviceItems, InstanceItemKindsAndUnitFromTheDefinition) {
    ComPtr<IqxFdtParameterInfo> info;
    ASSERT_EQ(info.QueryFrom(dtm_.get()), S_OK);
    ComPtr<IDtmSingleInstanceDataAccess> items;
    ASSERT_EQ(items.QueryFrom(dtm_.get()), S_OK);
    // Fetches the list anew on each call, so a changed attribute shows at once. It uses EXPECT
    // because ASSERT cannot be used in a function that returns a value.
    auto tagItem = [&] {
        Bstr list;
        EXPECT_EQ(items->GetItemList(list.Out()), S_OK);
        return ItemInfoOf(std::wstring(list.View()), 1);
    };
    // The starting point before any attribute is changed: the kind "others" and no unit.
    EXPECT_NE(tagItem().find(L"<ItemKind itemKind=\"others\" />\n"), std::wstring::npos) << tagItem();
    EXPECT_EQ(tagItem().find(L"UnitDescription"), std::wstring::npos) << tagItem();

    // 0x20001 has two bits set, and two kinds are expected in place of "others".
    ASSERT_EQ(info->SetParameterAttribute(Variant(1ul), Variant(0x800ul), Variant(0x20001ul)), S_OK);
    EXPECT_NE(tagItem().find(L"<ItemKind itemKind=\"alarm\" />\n<ItemKind itemKind=\"hart\" />\n"), std::wstring::npos)
        << tagItem();
    EXPECT_EQ(tagItem().find(L"others"), std::wstring::npos) << tagItem();

    // 1013: a text parameter; 1002 made an instance item; 1006 made an enumeration.
    ASSERT_EQ(info->SetParameterAttribute(Variant(1013ul), Variant(0x80ul), Variant(L"mA & more")), S_OK);
    ASSERT_EQ(info->SetParameterAttribute(Variant(1002ul), Variant(0x2000ul), Variant(0x2000ul)), S_OK);
    // Parameter 1006 becomes an enumeration in three steps: its type, its entries as "value;name"
    // texts, and then its current value.
    ASSERT_EQ(info->SetParameterAttribute(Variant(1006ul), Variant(0x20000ul), Variant(static_cast<unsigned short>(1))),
              S_OK);
    ASSERT_EQ(info->SetParameterAttribute(Variant(1006ul), Variant(0x10000ul), EnumerationList({L"0;mA", L"5;V"})),
              S_OK);
    // The value 5 selects the entry "5;V" by the number before the semicolon. The index expected
    // in the list is 1, the entry's position, not 5.
    ASSERT_EQ(info->SetParameterAttribute(Variant(1006ul), Variant(0x80ul), Variant(5L)), S_OK);
    // Builds the expected element. The name is inserted as given, so a caller passes it already
    // escaped.
    auto entry = [](const wchar_t* index, const wchar_t* name) {
        return L"\t<UnitDescription>\n\t\t<fdt:EnumeratorEntry index=\"" + std::wstring(index) + L"\" name=\"" + name +
               L"\"/>\n\t</UnitDescription>\n";
    };
    const struct {
        Variant unit;
        std::wstring expected;  // empty: no unit description
    } rows[] = {
        {Variant(L"bar"), entry(L"0", L"bar")},
        {Variant(1013ul), entry(L"0", L"mA &amp; more")},
        {Variant(1002ul), L"\t<UnitDescription>\n\t\t<ItemReference fdt:idref=\"1002\"/>\n\t</UnitDescription>\n"},
        {Variant(1006ul), entry(L"1", L"V")},
        {Variant(1005ul), L""},  // a flag: no unit
        {Variant(4711ul), L""},  // no such parameter
    };
    // The rows run in order on the same DTM. The last two follow rows that did set a unit, so they
    // also show that an earlier description does not linger.
    for (const auto& row : rows) {
        ASSERT_EQ(info->SetParameterAttribute(Variant(1ul), Variant(0x40000ul), row.unit), S_OK);
        const std::wstring item = tagItem();
        SCOPED_TRACE(testing::Message() << std::string(item.begin(), item.end()));
        if (row.expected.empty()) {
            EXPECT_EQ(item.find(L"UnitDescription"), std::wstring::npos);
        } else {
            EXPECT_NE(item.find(row.expected), std::wstring::npos);
        }
    }
    // The current value of the enumeration decides its entry.
    ASSERT_EQ(info->SetParameterAttribute(Variant(1ul), Variant(0x40000ul), Variant(1006ul)), S_OK);
    ASSERT_EQ(info->SetParameterAttribute(Variant(1006ul), Variant(0x80ul), Variant(0L)), S_OK);
    EXPECT_NE(tagItem().find(entry(L"0", L"mA")), std::wstring::npos) << tagItem();
}
