// The DTM's data set and its exchange with the test frame: save and load
// through the stream and the property bag, the lock in the frame, the change
// document after a save, GetParameters and SetParameters, export and import.
#include <windows.h>

#include <gtest/gtest.h>

#include "../../../testsupport/property_bag_fake.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "FdtFrame.h"
#include "XmlHelpers.h"
#include "com/Bstr.h"
#include "com/ComPtr.h"
#include "com/Variant.h"
#include "dtm_support.h"

using namespace dtmtest;

namespace {

// The length is taken from the BSTR and not from a terminator, so a text with an embedded NUL
// comes back whole. A null BSTR, which means an empty text, gives an empty string.
std::wstring Text(BSTR b) { return b ? std::wstring(b, SysStringLen(b)) : std::wstring(); }

// The name must be one that the product settings offer, otherwise IDtm::InitNew answers S_FALSE.
// RefusedInitNewKeepsTheDeviceTypeText later looks for this same name in the stored text.
std::wstring DeviceType() {
    return L"<?xml version=\"1.0\"?><FDT xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">"
           L"<fdt:DtmDeviceType readAccess=\"1\" writeAccess=\"0\"><fdt:VersionInformation name=\"qxVKT RUZ(oV)\" "
           L"vendor=\"Morvane Technologies\"/></fdt:DtmDeviceType></FDT>";
}

// The level is pasted in without escaping, so pass plain text that may stand in an XML attribute.
std::wstring UserInformation(const wchar_t* level) {
    return std::wstring(L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:FDTUserInformationSchema.xml\">"
                        L"<FDTUserInformation userLevel=\"") +
           level + L"\"/></FDT>";
}

// The size comes from Stat, and the stream is rewound before and after reading, so the content
// does not depend on where the last write left the position and the stream can be read again. An
// empty stream gives an empty vector without a Read.
std::vector<uint8_t> StreamBytes(IStream* stream) {
    STATSTG stat{};
    stream->Stat(&stat, STATFLAG_NONAME);
    std::vector<uint8_t> bytes(static_cast<size_t>(stat.cbSize.QuadPart));
    LARGE_INTEGER zero{};
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    ULONG read = 0;
    if (!bytes.empty()) stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &read);
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    return bytes;
}

// The position is back at the start on return, because a Load reads from the current position.
// StreamOf({}) gives the empty target used for saving. TRUE makes the stream free its memory block
// on its last release.
com::ComPtr<IStream> StreamOf(const std::vector<uint8_t>& bytes) {
    com::ComPtr<IStream> s;
    CreateStreamOnHGlobal(nullptr, TRUE, s.Out());
    ULONG written = 0;
    if (!bytes.empty()) s->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
    LARGE_INTEGER zero{};
    s->Seek(zero, STREAM_SEEK_SET, nullptr);
    return s;
}

using Bag = testsupport::PropertyBag;

class DtmDataSet : public ::testing::Test {
protected:
    // The setting has to be there before a DTM is created. With 7 both device types that the tests
    // load are offered; LoadChecksTheDeviceTypeAsInitNewDoes changes it to 1 for some of its
    // cases.
    void SetUp() override {
        product_.SetDword(L"DevTypes", 7);
        frame_ = fdtframe::Frame::Create();
    }
    // The handler is one more reference to the DTM and is dropped first, so that it does not keep
    // the DTM alive when ReleaseDtm is called. The frame goes last, because the DTM was given it
    // in Environment.
    void TearDown() override {
        handler_ = nullptr;
        // A DTM past Environment runs its thread until it is released.
        if (dtm_) {
            EXPECT_EQ(ReleaseDtm(dtm_), S_OK);
        }
        dtm_ = nullptr;
        frame_->Release();
    }
    LONG State(IUnknown* dtm) {
        com::ComPtr<IqxFdtBaseDTM> base;
        base.QueryFrom(dtm);
        LONG state = 0;
        base->GetDtmState(&state);
        return state;
    }
    // New instance through InitNew, environment with the test frame,
    // device type and user information: state 8.
    void Configured(const wchar_t* level = L"operator") {
        ASSERT_EQ(CreateDtm(dtm_), S_OK);
        com::ComPtr<IPersistStreamInit> persist;
        ASSERT_EQ(persist.QueryFrom(dtm_.get()), S_OK);
        ASSERT_EQ(persist->InitNew(), S_OK);
        // IsDirty answers S_OK for dirty and S_FALSE for clean, so a new data set counts as
        // unsaved from the start. Tests that need a clean one must save or call SetStorageState(0)
        // first.
        EXPECT_EQ(persist->IsDirty(), S_OK);
        com::ComPtr<IDtm> idtm;
        ASSERT_EQ(idtm.QueryFrom(dtm_.get()), S_OK);
        VARIANT_BOOL ok = VARIANT_FALSE;
        // The order is fixed: the persistent InitNew first, then Environment, which leads to state
        // 6, then the device type and the user information, which end in state 8.
        ASSERT_EQ(idtm->Environment(com::Bstr(L"DTM_1"), static_cast<IFdtContainer*>(frame_), &ok), S_OK);
        ASSERT_EQ(idtm->InitNew(com::Bstr(DeviceType()), &ok), S_OK);
        ASSERT_EQ(idtm->Config(com::Bstr(UserInformation(level)), &ok), S_OK);
        ASSERT_EQ(State(dtm_.get()), 8);
        ASSERT_EQ(handler_.QueryFrom(dtm_.get()), S_OK);
        // The setup makes calls to the frame as well; clearing them lets a test count from zero.
        frame_->ClearJournal();
    }
    // The value is converted to text, so a byte 9 and a long 9 both compare equal to L"9". The two
    // markers tell a refused read from a value that has no text form. The handler is queried anew,
    // so the helper also works on instances other than dtm_.
    std::wstring Value(IUnknown* dtm, long id) {
        com::ComPtr<IqxFdtParameterHandler4> h;
        h.QueryFrom(dtm);
        com::Variant v, text;
        if (h->GetParameterValue(com::Variant(id), &v) != S_OK) return L"<fail>";
        if (FAILED(VariantChangeType(&text, &v, 0, VT_BSTR))) return L"<?>";
        return Text(text.bstrVal);
    }
    int Count(const wchar_t* method) {
        int n = 0;
        for (const std::wstring& m : frame_->Methods()) n += m == method;
        return n;
    }

    // Members are destroyed in reverse order, so the COM pointers below are gone before the
    // product settings and the apartment are torn down. Keep the apartment first.
    Apartment apartment_;
    ProductKey product_;
    fdtframe::Frame* frame_ = nullptr;
    com::ComPtr<IUnknown> dtm_;
    com::ComPtr<IqxFdtParameterHandler4> handler_;
};

TEST_F(DtmDataSet, SaveAndLoadThroughStreamAndPropertyBag) {
    Configured();
    ASSERT_EQ(handler_->SetParameterValue(com::Variant(1L), com::Variant(L"TT-7")), S_OK);
    ASSERT_EQ(handler_->SetParameterValue(com::Variant(1002L), com::Variant(9L)), S_OK);
    com::ComPtr<IPersistStreamInit> persist;
    ASSERT_EQ(persist.QueryFrom(dtm_.get()), S_OK);
    com::ComPtr<IStream> stream = StreamOf({});
    ASSERT_EQ(persist->Save(stream.get(), TRUE), S_OK);
    // S_FALSE means clean here: saving with TRUE also clears the dirty state that the two
    // SetParameterValue calls left.
    EXPECT_EQ(persist->IsDirty(), S_FALSE);
    std::vector<uint8_t> bytes = StreamBytes(stream.get());
    ASSERT_GT(bytes.size(), 4u);
    // The stream form closes with these four bytes. The property bag form lacks them, which is why
    // the hex loops in these tests stop four bytes early.
    EXPECT_EQ(std::vector<uint8_t>(bytes.end() - 4, bytes.end()), (std::vector<uint8_t>{0x00, 0x0C, 0x00, 0x00}));

    // The save cleared the change marks of the flag words: the bag and a
    // second stream carry the same bytes.
    Bag bag;
    com::ComPtr<IPersistPropertyBag> persistBag;
    ASSERT_EQ(persistBag.QueryFrom(dtm_.get()), S_OK);
    ASSERT_EQ(persistBag->Save(&bag, TRUE, TRUE), S_OK);
    com::ComPtr<IStream> again = StreamOf({});
    ASSERT_EQ(persist->Save(again.get(), TRUE), S_OK);
    bytes = StreamBytes(again.get());
    std::wstring hex;
    // Two hex digits a byte, with the last four bytes left out: of a 10-byte stream, bytes 0 to 5
    // are used, and 0x0C becomes "0C". The buffer of three holds the two digits and the
    // terminator.
    for (size_t i = 0; i + 4 < bytes.size(); ++i) {
        wchar_t two[3];
        swprintf(two, 3, L"%02X", bytes[i]);
        hex += two;
    }
    EXPECT_EQ(Text(bag.values[L"DTM_DATA"].bstrVal), hex);

    // Both forms are loaded into a new instance and must give the same result, so the checks after
    // the branch are shared.
    for (int way = 0; way < 2; ++way) {
        com::ComPtr<IUnknown> loaded;
        ASSERT_EQ(CreateDtm(loaded), S_OK);
        if (way == 0) {
            com::ComPtr<IPersistStreamInit> p;
            ASSERT_EQ(p.QueryFrom(loaded.get()), S_OK);
            ASSERT_EQ(p->Load(StreamOf(bytes).get()), S_OK);
            EXPECT_EQ(p->IsDirty(), S_FALSE);
        } else {
            com::ComPtr<IPersistPropertyBag> p;
            ASSERT_EQ(p.QueryFrom(loaded.get()), S_OK);
            ASSERT_EQ(p->Load(&bag, nullptr), S_OK);
        }
        // A loaded instance stands in state 5, while one whose load was refused stays in state 1.
        EXPECT_EQ(State(loaded.get()), 5);
        EXPECT_EQ(Value(loaded.get(), 1), L"TT-7");
        EXPECT_EQ(Value(loaded.get(), 1002), L"9");
        com::ComPtr<IqxFdtBaseDTM> base;
        base.QueryFrom(loaded.get());
        com::Bstr deviceType;
        base->GetDeviceTypeText(deviceType.Out());
        // Position 0 matters: the stored text is the bare element, without the XML declaration and
        // the FDT element that surrounded it in the InitNew document.
        EXPECT_EQ(Text(deviceType).find(L"<fdt:DtmDeviceType"), 0u);
    }
}

TEST_F(DtmDataSet, StateGuardsAndAFailedLoadLeavesTheDefaults) {
    Configured();
    com::ComPtr<IPersistStreamInit> persist;
    persist.QueryFrom(dtm_.get());
    com::ComPtr<IStream> stream = StreamOf({});
    ASSERT_EQ(persist->Save(stream.get(), FALSE), S_OK);
    std::vector<uint8_t> bytes = StreamBytes(stream.get());
    EXPECT_EQ(persist->Load(StreamOf(bytes).get()), S_FALSE);  // state 8

    // Every cut of the data set: S_FALSE, state 1, defaults kept, InitNew works.
    ASSERT_EQ(handler_->SetParameterValue(com::Variant(1L), com::Variant(L"stored")), S_OK);
    stream = StreamOf({});
    ASSERT_EQ(persist->Save(stream.get(), FALSE), S_OK);
    bytes = StreamBytes(stream.get());
    // Cuts are taken at 0, 7, 14 and so on. The bound keeps the complete data set out, since n
    // stays at least two below the full length.
    for (size_t n = 0; n + 1 < bytes.size(); n += 7) {
        com::ComPtr<IUnknown> fresh;
        ASSERT_EQ(CreateDtm(fresh), S_OK);
        com::ComPtr<IPersistStreamInit> p;
        p.QueryFrom(fresh.get());
        // S_FALSE is a success code, so SUCCEEDED could not tell this refusal from a real load;
        // the result has to be compared exactly.
        EXPECT_EQ(p->Load(StreamOf(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(n))).get()),
                  S_FALSE)
            << n;
        EXPECT_EQ(State(fresh.get()), 1) << n;
        // This is the tag an instance has before anything is loaded. Seeing it instead of "stored"
        // shows that a cut load left no part of its values behind.
        ASSERT_EQ(Value(fresh.get(), 1), L"qx VKT DezaZOR") << n;
        EXPECT_EQ(p->InitNew(), S_OK);
    }

    com::ComPtr<IUnknown> fresh;
    ASSERT_EQ(CreateDtm(fresh), S_OK);
    com::ComPtr<IPersistStreamInit> p;
    p.QueryFrom(fresh.get());
    com::ComPtr<IStream> none = StreamOf({});
    // In state 1 there is no data set to write: the save answers S_FALSE and the stream stays
    // empty.
    EXPECT_EQ(p->Save(none.get(), TRUE), S_FALSE);  // state 1
    EXPECT_TRUE(StreamBytes(none.get()).empty());
    ULARGE_INTEGER size{};
    EXPECT_EQ(p->GetSizeMax(&size), S_OK);
    EXPECT_EQ(size.QuadPart, 4u);
}

// A load that fails anywhere, also in the channel part or in the channel's
// own data, leaves the DTM as it was: the same channel object, the same values.
TEST_F(DtmDataSet, FailedLoadChangesNothingChannelsIncluded) {
    Configured();
    ASSERT_EQ(handler_->SetParameterValue(com::Variant(1L), com::Variant(L"kept")), S_OK);
    com::ComPtr<IqxFdtStorageState> storage;
    com::ComPtr<IqxFdtChannelContainer4> container;
    com::ComPtr<IqxFdtChannelManagement> manage;
    ASSERT_EQ(storage.QueryFrom(dtm_.get()), S_OK);
    ASSERT_EQ(container.QueryFrom(dtm_.get()), S_OK);
    ASSERT_EQ(manage.QueryFrom(dtm_.get()), S_OK);
    com::ComPtr<IStream> stream = StreamOf({});
    ASSERT_EQ(storage->SaveToStream(stream.get()), S_OK);
    const std::vector<uint8_t> bytes = StreamBytes(stream.get());
    // The live value now differs from the saved "kept", so a failed load that had already taken
    // the tag would show.
    ASSERT_EQ(handler_->SetParameterValue(com::Variant(1L), com::Variant(L"now")), S_OK);
    com::Variant key(L"qx VKT - HART Channel");
    com::ComPtr<IUnknown> channel;
    ASSERT_EQ(container->GetChannel(&key, channel.Out()), S_OK);
    int refused = 0;
    // Cuts are 11 bytes apart at first and one byte apart when fewer than 600 bytes remain, so the
    // end of the data set is covered densely without trying every length. With 2000 bytes, n runs
    // 1, 12, up to 1409 and then by single bytes.
    for (size_t n = 1; n < bytes.size(); n += (bytes.size() - n < 600 ? 1 : 11)) {
        const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(n));
        if (SUCCEEDED(storage->LoadFromStream(StreamOf(cut).get()))) continue;
        ++refused;
        com::ComPtr<IUnknown> now;
        ASSERT_EQ(container->GetChannel(&key, now.Out()), S_OK) << n;
        // The pointer is compared and not the content: a channel rebuilt with equal data would be
        // another object, and a frame may still hold the old one.
        EXPECT_EQ(now.get(), channel.get()) << n;
        com::Variant count;
        ASSERT_EQ(manage->GetChannelCount(count.Out()), S_OK);
        EXPECT_EQ(count.ulVal, 1u) << n;
        EXPECT_EQ(Value(dtm_.get(), 1), L"now") << n;
    }
    // Cuts that load are skipped above, so this makes sure that the checks in the loop did run for
    // a good number of refused ones.
    EXPECT_GT(refused, 100);
    // The whole data set loads.
    ASSERT_EQ(storage->LoadFromStream(StreamOf(bytes).get()), S_OK);
    EXPECT_EQ(Value(dtm_.get(), 1), L"kept");
}

namespace {
// The stream offset of a parameter's field (0 value, 1 lower, 2 upper, 3
// default, 4 flag word) and its size, found by the id's VT_UI4 VARIANT; 0 when absent.
size_t FieldAt(const std::vector<uint8_t>& bytes, ULONG id, int field, size_t* size) {
    // The VARTYPE VT_UI4 is 0x13, stored low byte first and followed by the id in the same order.
    // Id 1002 is 0x3EA, so the bytes searched for are 13 00 EA 03 00 00. The first match is taken.
    const uint8_t key[6] = {0x13, 0x00, uint8_t(id), uint8_t(id >> 8), uint8_t(id >> 16), uint8_t(id >> 24)};
    auto at = std::search(bytes.begin(), bytes.end(), std::begin(key), std::end(key));
    if (at == bytes.end()) return 0;
    size_t p = static_cast<size_t>(at - bytes.begin()) + 6;
    // Each step covers a two-byte VARTYPE and its value, so a VT_UI1 field moves p on by 3 and a
    // VT_R8 field by 10. The offset returned points behind the VARTYPE, at the value itself.
    for (int f = 0; p + 2 <= bytes.size(); ++f) {
        const VARTYPE vt = static_cast<VARTYPE>(bytes[p] | bytes[p + 1] << 8);
        const size_t n = vt == VT_UI1 || vt == VT_I1 ? 1 : vt == VT_I2 || vt == VT_UI2 || vt == VT_BOOL ? 2
                         : vt == VT_I4 || vt == VT_UI4 || vt == VT_R4                     ? 4
                         : vt == VT_R8 || vt == VT_DATE                                    ? 8
                                                                                           : 0;
        // A type without a fixed size, such as a text, ends the walk, since the next field cannot
        // be located. The result 0 therefore covers both an absent id and a field out of reach,
        // and size is then left unwritten.
        if (n == 0) return 0;
        if (f == field) {
            *size = n;
            return p + 2;
        }
        p += 2 + n;
    }
    return 0;
}
}  // namespace

// Stored values are checked against the DTM's own definitions; stored limits,
// defaults and defining flag bits are not taken; a refused load changes nothing.
TEST_F(DtmDataSet, LoadChecksValuesAgainstTheDtmsOwnDefinitions) {
    Configured();
    ASSERT_EQ(handler_->SetParameterValue(com::Variant(1002L), com::Variant(9L)), S_OK);
    com::ComPtr<IqxFdtStorageState> storage;
    ASSERT_EQ(storage.QueryFrom(dtm_.get()), S_OK);
    com::ComPtr<IStream> stream = StreamOf({});
    ASSERT_EQ(storage->SaveToStream(stream.get()), S_OK);
    const std::vector<uint8_t> bytes = StreamBytes(stream.get());
    // Field 0 patches the stored value, which must satisfy the DTM's own range; 2, 3 and 4 patch
    // the upper limit, the default and the flag word, and those loads succeed whatever was patched
    // in.
    struct Case {
        const char* name;
        ULONG id;
        int field;
        ULONG stored;
        bool loads;
    } cases[] = {
        {"preamble_count_137", 1002, 0, 137, false}, {"retry_count_255", 1003, 0, 255, false},
        {"scan_address_255", 1015, 0, 255, false},   {"preamble_count_4", 1002, 0, 4, false},
        {"preamble_count_20", 1002, 0, 20, true},     {"wider_range", 1002, 2, 148, true},
        {"lower_default", 1002, 3, 1, true},          {"not_checked_flag", 1002, 4, 0x79, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> patched = bytes;
        size_t size = 0;
        const size_t at = FieldAt(patched, c.id, c.field, &size);
        ASSERT_NE(at, 0u);
        // The number is written low byte first over the full field, with zeros beyond the fourth
        // byte. 148 in a one-byte field becomes 94 hex. The test i < 4 also keeps the shift below
        // the 32 bits of a ULONG.
        for (size_t i = 0; i < size; ++i) patched[at + i] = static_cast<uint8_t>(i < 4 ? c.stored >> (8 * i) : 0);
        // 7 differs from the 9 in the saved data, so the value afterwards tells the outcome: 7
        // after a refusal, 9 after a load with another field patched, 20 after the case that
        // stores 20.
        ASSERT_EQ(handler_->SetParameterValue(com::Variant(1002L), com::Variant(7L)), S_OK);
        const std::wstring before = Value(dtm_.get(), static_cast<long>(c.id));
        const HRESULT hr = storage->LoadFromStream(StreamOf(patched).get());
        EXPECT_EQ(SUCCEEDED(hr), c.loads) << std::hex << hr;
        if (!c.loads) {
            EXPECT_EQ(Value(dtm_.get(), 1002), L"7");
            EXPECT_EQ(Value(dtm_.get(), static_cast<long>(c.id)), before);
            continue;
        }
        EXPECT_EQ(Value(dtm_.get(), 1002), c.field == 0 ? std::to_wstring(c.stored) : L"9");
        // The range and the check stay the DTM's: 100 and 4 are still refused.
        com::ComPtr<IqxFdtParameterValidation> validation;
        ASSERT_EQ(validation.QueryFrom(dtm_.get()), S_OK);
        // These candidates matter most after the patched upper limit 148 and the patched flag
        // word: had either been taken over, 100 or 4 could pass. Bit 0x4 in the status is what
        // marks them as refused. The cast to BYTE passes them as VT_UI1, the type of this
        // parameter.
        for (long candidate : {100L, 4L}) {
            long status = 0;
            ASSERT_EQ(validation->ValidateParameter(com::Variant(1002L), com::Variant(static_cast<BYTE>(candidate)),
                                                    &status),
                      S_OK);
            EXPECT_NE(status & 0x4, 0) << candidate;
        }
    }
}

// One limit for what is taken and what is saved: a text the data set cannot
// store is refused where it comes in, and the data set still saves.
TEST_F(DtmDataSet, TextsTheDataSetCannotSaveAreRefusedAtTheDoor) {
    Configured(L"planningEngineer");
    // The first two lengths lie on both sides of the limit. 524287 two-byte characters and a
    // terminator make 1048576 bytes; one character more is already refused.
    const std::wstring longest(524287, L'x'), tooLong(524288, L'y'), huge(600000, L'z');
    com::ComPtr<IqxFdtStorageState> storage;
    ASSERT_EQ(storage.QueryFrom(dtm_.get()), S_OK);
    struct Case {
        const std::wstring* text;
        bool taken;
    } cases[] = {{&longest, true}, {&tooLong, false}, {&huge, false}};
    for (const Case& c : cases) {
        // Each round starts from a known text. Its six characters are the 6u expected below when
        // the long text is refused.
        ASSERT_EQ(handler_->SetParameterValue(com::Variant(1L), com::Variant(L"before")), S_OK);
        const HRESULT set = handler_->SetParameterValue(com::Variant(1L), com::Variant(c.text->c_str()));
        com::Variant stored(c.text->c_str()), none;
        // VT_ERROR with DISP_E_PARAMNOTFOUND is the Automation convention for an optional argument
        // left out.
        none.vt = VT_ERROR;
        none.scode = DISP_E_PARAMNOTFOUND;
        // Storing is a second way in for the same text and must draw the limit at the same length
        // as SetParameterValue.
        const HRESULT store = handler_->StoreParameterValue(com::Variant(1L), &stored, &none);
        EXPECT_EQ(SUCCEEDED(set), c.taken) << c.text->size();
        EXPECT_EQ(SUCCEEDED(store), c.taken) << c.text->size();
        EXPECT_EQ(Value(dtm_.get(), 1).size(), c.taken ? c.text->size() : 6u);
        com::ComPtr<IStream> stream = StreamOf({});
        // The save has to work in the refused cases too, since the short text is still in place
        // then.
        EXPECT_EQ(storage->SaveToStream(stream.get()), S_OK) << c.text->size();
    }
}

// A refused IDtm::InitNew leaves the stored device type text as it was (none
// yet), also for a device type element the data set could not save.
TEST_F(DtmDataSet, RefusedInitNewKeepsTheDeviceTypeText) {
    // Well formed and built like the accepted document; the name alone makes it a device type that
    // is not offered.
    const std::wstring other =
        L"<?xml version=\"1.0\"?><FDT xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">"
        L"<fdt:DtmDeviceType readAccess=\"1\" writeAccess=\"0\"><fdt:VersionInformation name=\"no such modem\" "
        L"vendor=\"Morvane Technologies\"/></fdt:DtmDeviceType></FDT>";
    std::wstring big = DeviceType();
    // The device type itself is an accepted one. An extra attribute of a million characters keeps
    // the document well formed, so its size is what sets it apart from the accepted document.
    big.insert(big.find(L"readAccess"), L"x=\"" + std::wstring(1000000, L'a') + L"\" ");
    for (const std::wstring* document : std::vector<const std::wstring*>{&other, &big}) {
        com::ComPtr<IUnknown> fresh;
        ASSERT_EQ(CreateDtm(fresh), S_OK);
        com::ComPtr<IPersistStreamInit> p;
        ASSERT_EQ(p.QueryFrom(fresh.get()), S_OK);
        ASSERT_EQ(p->InitNew(), S_OK);
        com::ComPtr<IDtm> idtm;
        ASSERT_EQ(idtm.QueryFrom(fresh.get()), S_OK);
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(idtm->Environment(com::Bstr(L"DTM_2"), static_cast<IFdtContainer*>(frame_), &ok), S_OK);
        ASSERT_EQ(State(fresh.get()), 6);
        com::ComPtr<IqxFdtBaseDTM> base;
        ASSERT_EQ(base.QueryFrom(fresh.get()), S_OK);
        com::Bstr before, after;
        base->GetDeviceTypeText(before.Out());
        // Again S_FALSE and not an error code, with ok set to FALSE. The DTM stays in state 6,
        // which is what lets the correct document be accepted afterwards on the same instance.
        EXPECT_EQ(idtm->InitNew(com::Bstr(std::wstring_view(*document)), &ok), S_FALSE) << document->size();
        EXPECT_EQ(ok, VARIANT_FALSE);
        EXPECT_EQ(State(fresh.get()), 6);
        base->GetDeviceTypeText(after.Out());
        EXPECT_EQ(Text(after), Text(before)) << document->size();
        // The accepted document is taken after all.
        ASSERT_EQ(idtm->InitNew(com::Bstr(DeviceType()), &ok), S_OK);
        base->GetDeviceTypeText(after.Out());
        EXPECT_NE(Text(after).find(L"qxVKT RUZ(oV)"), std::wstring::npos);
        // This instance went past Environment and so has its thread running. TearDown looks after
        // dtm_ alone, so each round has to end its own DTM.
        EXPECT_EQ(ReleaseDtm(fresh), S_OK);
    }
}

TEST_F(DtmDataSet, LockCountingThroughTheFrame) {
    Configured();
    com::ComPtr<IqxFdtBaseDTM> base;
    ASSERT_EQ(base.QueryFrom(dtm_.get()), S_OK);
    com::ComPtr<IqxFdtStorageState> storage;
    ASSERT_EQ(storage.QueryFrom(dtm_.get()), S_OK);
    // Configured leaves a new and therefore unsaved data set, and unsaved changes hold the lock.
    // Without this step the last release below would not reach the frame.
    ASSERT_EQ(storage->SetStorageState(0), S_OK);  // nothing unsaved
    frame_->ClearJournal();
    EXPECT_EQ(base->LockDataSet(VARIANT_TRUE), S_OK);
    EXPECT_EQ(base->LockDataSet(VARIANT_TRUE), S_OK);
    EXPECT_EQ(base->ReleaseDataSetLock(), S_OK);
    EXPECT_EQ(base->ReleaseDataSetLock(), S_OK);
    // The DTM counts its locks itself: two locks and two releases reach the frame as a single
    // pair. One release too many is then refused with E_UNEXPECTED.
    EXPECT_EQ(frame_->Methods(),
              (std::vector<std::wstring>{L"IFdtContainer.LockDataSet", L"IFdtContainer.UnlockDataSet"}));
    EXPECT_EQ(base->ReleaseDataSetLock(), E_UNEXPECTED);

    // Unsaved changes keep the lock until the save.
    frame_->ClearJournal();
    ASSERT_EQ(handler_->SetParameterValue(com::Variant(1002L), com::Variant(7L)), S_OK);
    LONG modified = 0;
    storage->GetStorageState(&modified);
    EXPECT_EQ(modified, 1);
    // The count goes back to zero here, but the frame sees no unlock while the storage state is 1.
    // SetStorageState(0) makes up for it and sends the one that is due.
    base->LockDataSet(VARIANT_TRUE);
    base->ReleaseDataSetLock();
    EXPECT_EQ(Count(L"IFdtContainer.UnlockDataSet"), 0);
    ASSERT_EQ(storage->SetStorageState(0), S_OK);
    EXPECT_EQ(Count(L"IFdtContainer.UnlockDataSet"), 1);

    // A frame that refuses to unlock.
    frame_->script().unlockDone = false;
    // A frame that answers no to the unlock turns the release into E_FAIL, and one error message
    // goes to the frame.
    base->LockDataSet(VARIANT_TRUE);
    EXPECT_EQ(base->ReleaseDataSetLock(), E_FAIL);
    EXPECT_EQ(Count(L"IFdtFrameEvents.OnErrorMessage"), 1);
}

TEST_F(DtmDataSet, SavedStateSendsOneChangeDocument) {
    Configured();
    com::ComPtr<IqxFdtStorageState> storage;
    ASSERT_EQ(storage.QueryFrom(dtm_.get()), S_OK);
    ASSERT_EQ(handler_->SetParameterValue(com::Variant(1002L), com::Variant(7L)), S_OK);
    frame_->ClearJournal();
    ASSERT_EQ(storage->SetStorageState(0), S_OK);
    std::vector<fdtframe::Call> calls = frame_->Journal();
    int documents = 0;
    for (const fdtframe::Call& c : calls) {
        if (c.method != L"IFdtFrameEvents.OnParameterChanged") continue;
        ++documents;
        EXPECT_NE(c.args.find(L"<OnParameterChangedDocument>"), std::wstring::npos) << c.args;
        // The search text includes the spaces in front of the equals sign, so it depends on the
        // exact layout of the change document. Parameter 1003 was not touched and must not be
        // listed.
        EXPECT_NE(c.args.find(L"id    =\"1002\""), std::wstring::npos) << c.args;
        EXPECT_EQ(c.args.find(L"id    =\"1003\""), std::wstring::npos) << c.args;
    }
    EXPECT_EQ(documents, 1);
    LONG modified = 1;
    storage->GetStorageState(&modified);
    EXPECT_EQ(modified, 0);
    frame_->ClearJournal();
    // The first call used up the change marks, so repeating it has no change left to report.
    ASSERT_EQ(storage->SetStorageState(0), S_OK);  // nothing changed: nothing sent
    EXPECT_EQ(Count(L"IFdtFrameEvents.OnParameterChanged"), 0);
}

// The tag goes in as given, so the caller escapes it: A&amp;B in the document becomes the value
// A&B.
std::wstring ParameterDocument(const wchar_t* tag) {
    return std::wstring(L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:DTMParameterSchema.xml\" "
                        L"xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\"><DtmDevice fdt:tag=\"") +
           tag + L"\"/></FDT>";
}

TEST_F(DtmDataSet, GetAndSetParametersThroughTheFrame) {
    Configured();
    com::ComPtr<IDtmParameter> parameters;
    ASSERT_EQ(parameters.QueryFrom(dtm_.get()), S_OK);
    com::Bstr doc;
    ASSERT_EQ(parameters->GetParameters(nullptr, doc.Out()), S_OK);
    std::wstring text = Text(doc);
    // The tab before the equals sign is part of the document's layout and has to match. Before the
    // first change the data set reports itself as default.
    EXPECT_NE(text.find(L"fdt:dataSetState\t=\"default\""), std::wstring::npos) << text;
    EXPECT_NE(text.find(L"<DtmDevice fdt:tag=\""), std::wstring::npos) << text;
    EXPECT_EQ(text.find(L"ExportedVariables"), std::wstring::npos) << text;

    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(parameters->SetParameters(nullptr, com::Bstr(ParameterDocument(L"A&amp;B")), &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    EXPECT_EQ(Value(dtm_.get(), 1), L"A&B");
    // The lock was taken once; the changed tag keeps it until the save.
    EXPECT_EQ(Count(L"IFdtContainer.LockDataSet"), 1);
    EXPECT_EQ(Count(L"IFdtContainer.UnlockDataSet"), 0);
    ASSERT_EQ(parameters->GetParameters(nullptr, doc.Out()), S_OK);
    text = Text(doc);
    // The changed tag moves the data set from default to validModified and the storage state to
    // transient. On the way out the ampersand is escaped again.
    EXPECT_NE(text.find(L"fdt:dataSetState\t=\"validModified\""), std::wstring::npos) << text;
    EXPECT_NE(text.find(L"fdt:storageState\t=\"transient\""), std::wstring::npos) << text;
    EXPECT_NE(text.find(L"fdt:tag=\"A&amp;B\""), std::wstring::npos) << text;
    com::ComPtr<IPersistStreamInit> persist;
    persist.QueryFrom(dtm_.get());
    com::ComPtr<IStream> stream = StreamOf({});
    ASSERT_EQ(persist->Save(stream.get(), TRUE), S_OK);
    // The count runs from the end of Configured, so 1 means that the save itself gave the lock
    // back and nothing before it did.
    EXPECT_EQ(Count(L"IFdtContainer.UnlockDataSet"), 1);

    // A document without a tag fails, and the lock is given back.
    frame_->ClearJournal();
    // The save above left nothing unsaved and this document changes nothing, so the lock taken for
    // the attempt goes back at once instead of waiting for a save.
    ASSERT_EQ(parameters->SetParameters(nullptr, com::Bstr(L"<FDT/>"), &ok), S_FALSE);
    EXPECT_EQ(ok, VARIANT_FALSE);
    EXPECT_EQ(Count(L"IFdtContainer.LockDataSet"), 1);
    EXPECT_EQ(Count(L"IFdtContainer.UnlockDataSet"), 1);
}

TEST_F(DtmDataSet, ObserverMaySetNothing) {
    Configured(L"observer");
    com::ComPtr<IDtmParameter> parameters;
    ASSERT_EQ(parameters.QueryFrom(dtm_.get()), S_OK);
    // Starting from TRUE shows that the refusal itself writes FALSE.
    VARIANT_BOOL ok = VARIANT_TRUE;
    EXPECT_EQ(parameters->SetParameters(nullptr, com::Bstr(ParameterDocument(L"X")), &ok), S_FALSE);
    EXPECT_EQ(ok, VARIANT_FALSE);
    com::ComPtr<IDtmImportExport> io;
    ASSERT_EQ(io.QueryFrom(dtm_.get()), S_OK);
    com::ComPtr<IStream> stream = StreamOf({});
    EXPECT_EQ(io->Export(stream.get(), &ok), S_FALSE);
    EXPECT_TRUE(StreamBytes(stream.get()).empty());
    // An observer is turned away before the frame is involved: there is no lock call and no
    // message, and the export left the stream empty.
    EXPECT_TRUE(frame_->Methods().empty());
}

TEST_F(DtmDataSet, ExportThenImport) {
    Configured();
    ASSERT_EQ(handler_->SetParameterValue(com::Variant(1002L), com::Variant(5L)), S_OK);
    ASSERT_EQ(handler_->SetParameterValue(com::Variant(1L), com::Variant(L"T\u00e4g")), S_OK);
    com::ComPtr<IDtmImportExport> io;
    ASSERT_EQ(io.QueryFrom(dtm_.get()), S_OK);
    com::ComPtr<IStream> stream = StreamOf({});
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(io->Export(stream.get(), &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    std::vector<uint8_t> bytes = StreamBytes(stream.get());
    std::string text(bytes.begin(), bytes.end());
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. The blanks before the line ends belong to the expected text.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\"?> \r\n<PARAMETERS> \r\n", 0), 0u) << text;
    // The letter outside ASCII is written as a character reference, so the export can be read as
    // bytes here and the import still gives the same tag.
    EXPECT_NE(text.find("T&#xE4;g"), std::string::npos) << text;
    // Both values are changed after the export, so finding 5 and the old tag again can only come
    // from the import.
    ASSERT_EQ(handler_->SetParameterValue(com::Variant(1002L), com::Variant(6L)), S_OK);
    ASSERT_EQ(handler_->SetParameterValue(com::Variant(1L), com::Variant(L"other")), S_OK);
    ASSERT_EQ(io->Import(StreamOf(bytes).get(), &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    EXPECT_EQ(Value(dtm_.get(), 1002), L"5");
    EXPECT_EQ(Value(dtm_.get(), 1), L"T\u00e4g");
    EXPECT_EQ(io->Import(StreamOf({}).get(), &ok), S_FALSE);  // does not parse
}

TEST_F(DtmDataSet, ChangeDocumentOfAnotherInstance) {
    Configured();
    com::ComPtr<IFdtEvents> events;
    ASSERT_EQ(events.QueryFrom(dtm_.get()), S_OK);
    com::Bstr doc(L"<?xml version=\"1.0\"?><OnParameterChangedDocument><PARAMETERS>"
                  L"<Parameter id=\"1002\" type=\"VT_UI1\" value=\"11\"/></PARAMETERS></OnParameterChangedDocument>");
    // The sender "other" is not this DTM's own DTM_1. Its change is taken over into the data set,
    // and a document that does not parse is refused with S_FALSE.
    EXPECT_EQ(events->OnParameterChanged(com::Bstr(L"other"), doc), S_OK);
    EXPECT_EQ(Value(dtm_.get(), 1002), L"11");
    EXPECT_EQ(events->OnParameterChanged(com::Bstr(L"other"), com::Bstr(L"<broken")), S_FALSE);
}

namespace {
// The bytes with the field's VARIANT (its VARTYPE and value) replaced.
std::vector<uint8_t> WithField(const std::vector<uint8_t>& bytes, ULONG id, VARTYPE vt,
                               const std::vector<uint8_t>& value) {
    size_t size = 0;
    const size_t at = FieldAt(bytes, id, 0, &size);
    // An empty result means that the field was not found; the caller asserts on that before
    // loading.
    if (at == 0) return {};
    // FieldAt points at the value, so the VARTYPE begins two bytes earlier. The copy stops there
    // and goes on after the old value, which lets the new one differ in length: a VT_R8 in place
    // of a VT_UI1 makes the data seven bytes longer.
    std::vector<uint8_t> out(bytes.begin(), bytes.begin() + static_cast<long>(at - 2));
    out.push_back(static_cast<uint8_t>(vt));
    out.push_back(static_cast<uint8_t>(vt >> 8));
    out.insert(out.end(), value.begin(), value.end());
    out.insert(out.end(), bytes.begin() + static_cast<long>(at + size), bytes.end());
    return out;
}

// The bytes with the first item (the device-type text) replaced; null: the
// count 0 alone.
std::vector<uint8_t> WithDeviceType(const std::vector<uint8_t>& bytes, const std::wstring* text) {
    // The data set opens with the byte count of the device-type text, four bytes with the low one
    // first, and the text itself follows.
    const uint32_t count = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint32_t(bytes[3]) << 24;
    std::vector<uint8_t> out;
    // The count is in bytes and includes the terminator, so an empty text gives 2 and no text
    // gives 0. That keeps the "empty" and "none" cases below apart.
    const uint32_t n = text ? static_cast<uint32_t>((text->size() + 1) * 2) : 0;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
    if (text) {
        for (wchar_t c : *text) {
            out.push_back(static_cast<uint8_t>(c));
            out.push_back(static_cast<uint8_t>(c >> 8));
        }
        out.push_back(0);
        out.push_back(0);
    }
    out.insert(out.end(), bytes.begin() + 4 + count, bytes.end());
    return out;
}

// The bare element, the form in which a data set holds the device type. The name is not escaped.
std::wstring DeviceTypeElement(const wchar_t* name) {
    return std::wstring(L"<fdt:DtmDeviceType readAccess=\"1\" writeAccess=\"0\"><fdt:VersionInformation name=\"") +
           name + L"\" vendor=\"Morvane Technologies\"/></fdt:DtmDeviceType>";
}

// The length is given explicitly, so the NUL in the middle is copied and the BSTR is three
// characters long. The caller owns it.
BSTR TextWithNul() {
    static const wchar_t chars[] = {L'a', 0, L'b'};
    return SysAllocStringLen(chars, 3);
}
}  // namespace

// Stored values are taken only as the DTM's own type without loss: a VT_BOOL
// other than TRUE or FALSE, or a number that does not read back as stored,
// fails the load and changes nothing.
TEST_F(DtmDataSet, LoadTakesOnlyValuesOfTheParametersOwnType) {
    Configured();
    com::ComPtr<IqxFdtStorageState> storage;
    ASSERT_EQ(storage.QueryFrom(dtm_.get()), S_OK);
    com::ComPtr<IStream> stream = StreamOf({});
    ASSERT_EQ(storage->SaveToStream(stream.get()), S_OK);
    const std::vector<uint8_t> bytes = StreamBytes(stream.get());
    // Writes the n lowest bytes, low byte first: 0xFF7F in two bytes gives 7F FF, which is -129 as
    // a VT_BOOL.
    auto le = [](uint64_t v, size_t n) {
        std::vector<uint8_t> out;
        for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return out;
    };
    // Copies the bit pattern of the double, so the stored eight bytes are the number itself and
    // not a conversion of it.
    auto r8 = [](double d) {
        uint64_t v;
        std::memcpy(&v, &d, 8);
        std::vector<uint8_t> out;
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return out;
    };
    // A value may be stored under another type if it survives the conversion: -1 as VT_I2 is
    // VARIANT_TRUE, and 7.0 as VT_R8 is the byte 7. A stored 7.5 has no byte that reads back as
    // 7.5, and -1 does not fit an unsigned byte, so these are refused. The expected column is
    // ignored for refused cases.
    struct Case {
        const char* name;
        ULONG id;
        VARTYPE vt;
        std::vector<uint8_t> value;
        bool loads;
        long expected;  // the raw value taken (boolVal or bVal)
    } cases[] = {
        {"bool_32767", 1001, VT_BOOL, le(0x7FFF, 2), false, 0},
        {"bool_255", 1001, VT_BOOL, le(0x00FF, 2), false, 0},
        {"bool_minus_2", 1001, VT_BOOL, le(0xFFFE, 2), false, 0},
        {"bool_minus_129", 1001, VT_BOOL, le(0xFF7F, 2), false, 0},
        {"bool_minus_256", 1001, VT_BOOL, le(0xFF00, 2), false, 0},
        {"bool_false", 1001, VT_BOOL, le(0, 2), true, VARIANT_FALSE},
        {"bool_true_as_i2", 1001, VT_I2, le(0xFFFF, 2), true, VARIANT_TRUE},
        {"ui1_minus_1_as_i1", 1000, VT_I1, le(0xFF, 1), false, 0},
        {"ui1_minus_1_as_i2", 1000, VT_I2, le(0xFFFF, 2), false, 0},
        {"ui1_7_5_as_r8", 1000, VT_R8, r8(7.5), false, 0},
        {"ui1_7_as_r8", 1000, VT_R8, r8(7.0), true, 7},
        {"ui1_200", 1000, VT_UI1, le(200, 1), true, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> patched = WithField(bytes, c.id, c.vt, c.value);
        ASSERT_FALSE(patched.empty());
        ASSERT_EQ(storage->LoadFromStream(StreamOf(bytes).get()), S_OK);  // the defaults back
        const HRESULT hr = storage->LoadFromStream(StreamOf(patched).get());
        EXPECT_EQ(SUCCEEDED(hr), c.loads) << std::hex << hr;
        com::Variant v;
        ASSERT_EQ(handler_->GetParameterValue(com::Variant(static_cast<long>(c.id)), &v), S_OK);
        // After a refusal the values of the unpatched data must still stand, TRUE for 1001 and 255
        // for 1000. The type stays the parameter's own even when the value was stored as VT_I2 or
        // VT_R8.
        if (c.id == 1001) {
            ASSERT_EQ(v.vt, VT_BOOL);
            EXPECT_EQ(v.boolVal, c.loads ? c.expected : VARIANT_TRUE);
        } else {
            ASSERT_EQ(v.vt, VT_UI1);
            EXPECT_EQ(v.bVal, c.loads ? c.expected : 255);
        }
    }
}

// Texts an XML document cannot carry are refused where they come in, as the
// over-long ones are; a data set holding one does not load; what is taken
// keeps GetParameters a document MSXML parses.
TEST_F(DtmDataSet, TextsAnXmlDocumentCannotCarryAreRefusedAtTheDoor) {
    Configured(L"planningEngineer");
    com::ComPtr<IDtmParameter> parameters;
    ASSERT_EQ(parameters.QueryFrom(dtm_.get()), S_OK);
    // Both answers count, because MSXML reports a text it cannot parse through the VARIANT_BOOL
    // and not necessarily through a failing HRESULT.
    auto parses = [&] {
        com::Bstr doc;
        if (parameters->GetParameters(nullptr, doc.Out()) != S_OK) return false;
        com::ComPtr<IXMLDOMDocument2> xml;
        VARIANT_BOOL ok = VARIANT_FALSE;
        return SUCCEEDED(LoadPlainXMLDocument(doc, xml.Out(), &ok)) && ok == VARIANT_TRUE;
    };
    // The literals are split after the escape because a hex escape takes in as many hex digits as
    // follow, and the b would become part of the character. The surrogates are refused alone or at
    // the end of the text, and taken as a pair.
    struct Case {
        const char* name;
        com::Bstr text;
        bool taken;
    } cases[] = {
        {"u0001", com::Bstr(L"a\x0001" L"b"), false},  {"u001F", com::Bstr(L"a\x001F" L"b"), false},
        {"uFFFE", com::Bstr(L"a\xFFFE" L"b"), false},  {"uFFFF", com::Bstr(L"a\xFFFF" L"b"), false},
        {"lone_high", com::Bstr(L"a\xD800" L"b"), false}, {"lone_low", com::Bstr(L"a\xDC00" L"b"), false},
        {"high_at_end", com::Bstr(L"ab\xD83D"), false}, {"nul", com::Bstr(), false},
        {"tab_cr_lf", com::Bstr(L"a\tb\r\nc"), true},   {"pair", com::Bstr(L"a\xD83D\xDE00" L"b"), true},
        {"uFFFD", com::Bstr(L"a\xFFFD"), true},
    };
    // Entry 7 is the "nul" case. Its text cannot come from a plain literal, which would end at the
    // NUL, so it is put in here. A row added above it in the table moves this index.
    cases[7].text = com::Bstr();
    *cases[7].text.Out() = TextWithNul();
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(handler_->SetParameterValue(com::Variant(1L), com::Variant(L"before")), S_OK);
        com::Variant value;
        value.vt = VT_BSTR;
        // The VARIANT gets a copy of its own, so the text in the table is still there for the
        // comparison below.
        value.bstrVal = com::Bstr::Copy(c.text);
        com::Variant none;
        none.vt = VT_ERROR;
        none.scode = DISP_E_PARAMNOTFOUND;
        EXPECT_EQ(SUCCEEDED(handler_->SetParameterValue(com::Variant(1L), value)), c.taken);
        EXPECT_EQ(SUCCEEDED(handler_->StoreParameterValue(com::Variant(1L), &value, &none)), c.taken);
        // The comparison uses the full length of the text, so a tag cut short on the way in would
        // not pass.
        EXPECT_EQ(Value(dtm_.get(), 1), c.taken ? std::wstring(c.text.View()) : L"before");
        EXPECT_TRUE(parses());
    }

    // A data set whose tag holds such a character does not load.
    ASSERT_EQ(handler_->SetParameterValue(com::Variant(1L), com::Variant(L"QQQQ")), S_OK);
    com::ComPtr<IqxFdtStorageState> storage;
    ASSERT_EQ(storage.QueryFrom(dtm_.get()), S_OK);
    com::ComPtr<IStream> stream = StreamOf({});
    ASSERT_EQ(storage->SaveToStream(stream.get()), S_OK);
    const std::vector<uint8_t> bytes = StreamBytes(stream.get());
    const uint8_t tag[8] = {'Q', 0, 'Q', 0, 'Q', 0, 'Q', 0};
    const auto at = std::search(bytes.begin(), bytes.end(), std::begin(tag), std::end(tag));
    ASSERT_NE(at, bytes.end());
    ASSERT_EQ(handler_->SetParameterValue(com::Variant(1L), com::Variant(L"now")), S_OK);
    for (uint16_t bad : {0x0001, 0x001F, 0xFFFE, 0xFFFF, 0xD800, 0xDC00, 0x0000}) {
        std::vector<uint8_t> patched = bytes;
        // Two bytes past the mark is its second letter, so 0x0001 gives a Q, the control character
        // and two more Qs. A surrogate put there stands between ordinary letters and is therefore
        // alone.
        const size_t p = static_cast<size_t>(at - bytes.begin()) + 2;
        patched[p] = static_cast<uint8_t>(bad);
        patched[p + 1] = static_cast<uint8_t>(bad >> 8);
        EXPECT_FALSE(SUCCEEDED(storage->LoadFromStream(StreamOf(patched).get()))) << bad;
        EXPECT_EQ(Value(dtm_.get(), 1), L"now") << bad;
        EXPECT_TRUE(parses()) << bad;
    }
    // The unpatched bytes load, so it was the one replaced character that made the others fail.
    ASSERT_EQ(storage->LoadFromStream(StreamOf(bytes).get()), S_OK);
    EXPECT_EQ(Value(dtm_.get(), 1), L"QQQQ");
}

// Load takes only a device type the DTM offers, as InitNew does: a type the
// product settings do not offer, a foreign one, a text that is not the one
// element, or none, is refused with the DTM left as it was.
TEST_F(DtmDataSet, LoadChecksTheDeviceTypeAsInitNewDoes) {
    Configured();
    com::ComPtr<IPersistStreamInit> persist;
    ASSERT_EQ(persist.QueryFrom(dtm_.get()), S_OK);
    com::ComPtr<IStream> stream = StreamOf({});
    ASSERT_EQ(persist->Save(stream.get(), FALSE), S_OK);
    const std::vector<uint8_t> bytes = StreamBytes(stream.get());
    // These texts go into the data set in place of the stored one. Two elements in a row, an
    // element with something after it, and the bare name all contain an offered name, yet none of
    // them is exactly the one element.
    const std::wstring stick = DeviceTypeElement(L"the Kelo Stick"), usb = DeviceTypeElement(L"qxVKT RUZ(oV)"),
                       foreign = DeviceTypeElement(L"Other Maker Modem"), notXml = L"<fdt:DtmDeviceType",
                       empty, two = usb + usb, trailing = usb + L"<x/>", text = L"qxVKT RUZ(oV)";
    // The stick appears twice with the same text: offered under 7 and refused under 1, which shows
    // that the setting decides. The usual device type still loads under 1.
    struct Case {
        const char* name;
        const std::wstring* deviceType;
        DWORD devTypes;
        bool loads;
    } cases[] = {
        {"stick_offered", &stick, 7, true}, {"stick_not_offered", &stick, 1, false},
        {"usb", &usb, 1, true},             {"foreign", &foreign, 7, false},
        {"not_xml", &notXml, 7, false},     {"empty", &empty, 7, false},
        {"none", nullptr, 7, false},        {"two_elements", &two, 7, false},
        {"trailing_element", &trailing, 7, false}, {"plain_text", &text, 7, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written before the instances of this case are created, since the check depends on the
        // setting in force for them.
        product_.SetDword(L"DevTypes", c.devTypes);
        const std::vector<uint8_t> patched = WithDeviceType(bytes, c.deviceType);
        std::wstring hex;
        // The bag holds the same data as hex text without the four closing bytes of the stream
        // form.
        for (size_t i = 0; i + 4 < patched.size(); ++i) {
            wchar_t two[3];
            swprintf(two, 3, L"%02X", patched[i]);
            hex += two;
        }
        Bag bag;
        bag.values[L"DTM_DATA"] = com::Variant(hex.c_str());
        // Stream and bag must reach the same verdict, so each gets a new instance and the checks
        // after the branch are common to both.
        for (int way = 0; way < 2; ++way) {
            com::ComPtr<IUnknown> fresh;
            ASSERT_EQ(CreateDtm(fresh), S_OK);
            HRESULT hr = E_FAIL;
            if (way == 0) {
                com::ComPtr<IPersistStreamInit> p;
                ASSERT_EQ(p.QueryFrom(fresh.get()), S_OK);
                hr = p->Load(StreamOf(patched).get());
            } else {
                com::ComPtr<IPersistPropertyBag> p;
                ASSERT_EQ(p.QueryFrom(fresh.get()), S_OK);
                hr = p->Load(&bag, nullptr);
            }
            EXPECT_EQ(hr, c.loads ? S_OK : S_FALSE) << way;
            EXPECT_EQ(State(fresh.get()), c.loads ? 5 : 1) << way;
            com::ComPtr<IqxFdtBaseDTM> base;
            ASSERT_EQ(base.QueryFrom(fresh.get()), S_OK);
            com::Bstr kept;
            base->GetDeviceTypeText(kept.Out());
            // A refused device type must not be kept either: the new instance still has an empty
            // text.
            EXPECT_EQ(Text(kept), c.loads ? *c.deviceType : L"") << way;
            if (!c.loads) {
                // Refused means untouched: a new instance still starts.
                com::ComPtr<IPersistStreamInit> p;
                ASSERT_EQ(p.QueryFrom(fresh.get()), S_OK);
                EXPECT_EQ(p->InitNew(), S_OK);
            }
        }
    }
}

// Parameters defined without an address leave it empty without a word: the
// frame gets no error messages for them on the way to configured.
TEST_F(DtmDataSet, NoErrorMessagesForParametersWithoutAnAddress) {
    Configured();
    // Two more instances are set up on the same frame after Configured has cleared the journal, so
    // the messages of their whole way to state 8 are still there to be searched.
    for (int round = 0; round < 2; ++round) {
        com::ComPtr<IUnknown> other;
        ASSERT_EQ(CreateDtm(other), S_OK);
        com::ComPtr<IPersistStreamInit> p;
        ASSERT_EQ(p.QueryFrom(other.get()), S_OK);
        ASSERT_EQ(p->InitNew(), S_OK);
        com::ComPtr<IDtm> idtm;
        ASSERT_EQ(idtm.QueryFrom(other.get()), S_OK);
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(idtm->Environment(com::Bstr(L"DTM_3"), static_cast<IFdtContainer*>(frame_), &ok), S_OK);
        ASSERT_EQ(idtm->InitNew(com::Bstr(DeviceType()), &ok), S_OK);
        ASSERT_EQ(idtm->Config(com::Bstr(UserInformation(L"operator")), &ok), S_OK);
        ASSERT_EQ(State(other.get()), 8);
        EXPECT_EQ(ReleaseDtm(other), S_OK);
    }
    std::wstring errors;
    // Messages count only if they mention "Init parameter"; other errors reported to the frame do
    // not fail this test. The texts are collected so that a failure prints them.
    for (const fdtframe::Call& c : frame_->Journal())
        if (c.method == L"IFdtFrameEvents.OnErrorMessage" && c.args.find(L"Init parameter") != std::wstring::npos)
            errors += c.args + L"\n";
    EXPECT_TRUE(errors.empty()) << std::string(errors.begin(), errors.end());
}

}  // namespace
