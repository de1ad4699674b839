// The DTM object through COM: creation, its interface map, identity and
// aggregation, calls through proxies from another apartment, the parameter
// table and the product settings.
#include <windows.h>
#include <objbase.h>
#include <shlwapi.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "com/Bstr.h"
#include "com/Registrar.h"
#include "com/Variant.h"
#include "MessagePump.h"
#include "XmlHelpers.h"
#include "dtm_support.h"
#include "../../../testsupport/deadline.h"

using namespace dtmtest;

namespace {

// The interface map in its order; the first entry also serves IUnknown.
const IID* const kAnswered[] = {
    &IID_IHART_DezaZOR,
    &IID_IDispatch,
    &IID_IDtmDocumentation,
    &IID_IDtmImportExport,
    &IID_IqxFdtBaseDTM,
    &IID_IqxFdtDtmEvents,
    &IID_IDtm,
    &IID_IDtm2,
    &IID_IDtmInformation,
    &IID_IDtmInformation2,
    &IID_IDtmParameter,
    &IID_IFdtEvents,
    &IID_IqxFdtParameterHandler4,
    &IID_IqxFdtParameterInfo,
    &IID_IqxFdtParameterValidation,
    &IID_IqxFdtParametersImportExport,
    &IID_IPersistStreamInit,
    &IID_IPersistPropertyBag,
    &IID_IqxFdtStorageState,
    &IID_IqxFdtExtDocument,
    &IID_IDtmDiagnosis,
    &IID_IDtmOnlineDiagnosis,
    &IID_IDtmSingleInstanceDataAccess,
    &IID_IqxSdaHandler,
    &IID_IDtmActiveXInformation,
    &IID_IqxFdtActiveXContainer,
    &IID_IqxFdtActiveXManagement,
    &IID_IqxFdtTranslation,
    &IID_IqxFdtTranslationEvent,
    &IID_IqxFdtDtmTranslation,
    &IID_IqxFDT_AboutInformations,
    &IID_IDtmChannel,
    &IID_IqxFdtChannelContainer4,
    &IID_IqxFdtChannelManagement,
    &IID_IqxFdtChannelPersist,
    &IID_IqxFdtAuditTrail,
};

// IDtmApplication and IDtmSingleDeviceDataAccess.
const IID kIDtmApplication = {0x036D147E, 0x387B, 0x11D4, {0x86, 0xE1, 0x00, 0xE0, 0x98, 0x72, 0x70, 0xB9}};
const IID kIDtmSingleDeviceDataAccess = {0xD67240E4, 0x664B, 0x44B0, {0xB6, 0x92, 0xA1, 0xD1, 0xED, 0x3F, 0xB8, 0xF8}};
// Asking for one of these must fail with E_NOINTERFACE. An interface that the DTM starts to answer
// has to move from this list to kAnswered. IID_IPersistStream stands here although
// IID_IPersistStreamInit is answered: the two are separate identities, and support for one does
// not imply the other.
const IID* const kRefused[] = {&IID_IDtmOnlineParameter, &kIDtmApplication, &kIDtmSingleDeviceDataAccess,
                               &IID_IClassFactory, &IID_IPersistStream, &IID_IFdtChannel};

// Members are built in this order and destroyed in reverse, so COM is up before the product key is
// made and stays up until it is gone. The pointers in a test body are locals and are released
// before either member is destroyed.
class DtmObject : public ::testing::Test {
protected:
    Apartment apartment_;
    ProductKey product_;
};

TEST_F(DtmObject, IsCreatedByClsidAndByBothProgIds) {
    // The version-independent and the versioned ProgID must lead to the same class, so a
    // registration that updates just one of them fails here.
    for (const wchar_t* progId : {L"qxFDT.viDuduDiviDEDu2", L"qxFDT.viDuduDiviDEDu2.1"}) {
        CLSID clsid{};
        ASSERT_EQ(CLSIDFromProgID(progId, &clsid), S_OK) << progId;
        EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_HART_DezaZOR));
    }
    com::ComPtr<IUnknown> dtm;
    ASSERT_EQ(CreateDtm(dtm), S_OK);
    com::ComPtr<IqxFdtBaseDTM> base;
    ASSERT_EQ(base.QueryFrom(dtm.get()), S_OK);
    LONG state = 0;
    EXPECT_EQ(base->GetDtmState(&state), S_OK);
    EXPECT_EQ(state, 1);
    LONG language = 0;
    EXPECT_EQ(base->GetLanguageId(&language), S_OK);
    EXPECT_EQ(language, 1024);
}

TEST_F(DtmObject, AnswersItsInterfaceMapAndRefusesTheRest) {
    com::ComPtr<IUnknown> dtm;
    ASSERT_EQ(CreateDtm(dtm), S_OK);
    com::ComPtr<IUnknown> identity;
    // COM promises a stable pointer for IID_IUnknown alone, so this one serves as the object's
    // identity in the comparisons of the loop.
    ASSERT_EQ(dtm->QueryInterface(IID_IUnknown, identity.OutVoid()), S_OK);
    for (const IID* iid : kAnswered) {
        com::ComPtr<IUnknown> p;
        ASSERT_EQ(dtm->QueryInterface(*iid, p.OutVoid()), S_OK) << com::GuidText(*iid).c_str();
        // Identity, reflexivity and symmetry through every interface.
        com::ComPtr<IUnknown> back;
        ASSERT_EQ(p->QueryInterface(IID_IUnknown, back.OutVoid()), S_OK);
        EXPECT_EQ(back.get(), identity.get());
        com::ComPtr<IUnknown> again;
        EXPECT_EQ(p->QueryInterface(*iid, again.OutVoid()), S_OK);
        com::ComPtr<IUnknown> other;
        // IID_IDtm stands in for the other interfaces: reaching it from each entry shows that an
        // interface pointer does not lead to a dead end.
        EXPECT_EQ(p->QueryInterface(IID_IDtm, other.OutVoid()), S_OK);
    }
    for (const IID* iid : kRefused) {
        // Starts as a non-null dummy, so the null check below proves that the failing call cleared
        // the output. A caller may rely on that when it tests the pointer instead of the result.
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(dtm->QueryInterface(*iid, &p), E_NOINTERFACE) << com::GuidText(*iid).c_str();
        EXPECT_EQ(p, nullptr);
    }
}

// An outer object that holds the DTM's non-delegating unknown and answers
// one interface of its own. Until it holds the inner object (while the DTM is
// being made) it has nothing to delegate to: such calls are counted.
class Outer final : public IUnknown {
public:
    // IUnknown is answered with this object and the rest goes to the inner one. Forwarding
    // IUnknown too would hand out the DTM's own unknown, and the aggregate would then have two
    // identities.
    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
        ++queries;
        if (inner == nullptr) ++callsBeforeMade;
        if (IsEqualIID(iid, IID_IUnknown)) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        if (inner == nullptr) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        // The inner pointer is the non-delegating unknown, so this call does not come back here.
        // The interface it yields does delegate, and its reference is counted in refs.
        return inner->QueryInterface(iid, ppv);
    }
    STDMETHODIMP_(ULONG) AddRef() override {
        if (inner == nullptr) ++callsBeforeMade;
        return ++refs;
    }
    // Counts without deleting, because the object lives on the test's stack. The count exists to
    // be read by the test.
    STDMETHODIMP_(ULONG) Release() override {
        if (inner == nullptr) ++callsBeforeMade;
        return --refs;
    }
    // Filled by CoCreateInstance through its output argument, so it stays null for the whole time
    // the DTM is being made. That is what lets the methods above recognise early calls.
    IUnknown* inner = nullptr;
    // The starting 1 is the test's own hold. A value of 1 therefore means that no DTM interface
    // holds a reference on the outer object.
    ULONG refs = 1;
    int queries = 0;
    int callsBeforeMade = 0;
};

TEST_F(DtmObject, AggregatesAndDelegatesItsUnknown) {
    // With the shipped translation the DTM loads it while it is made, from
    // its own object, not through the outer one that is not ready yet.
    const std::wstring module = ServerPath();
    // Must be set before the DTM is made, since the load under test happens during creation. The +
    // 1 keeps the backslash: C:\bin\x.dll becomes C:\bin\translation\. Without a backslash, npos +
    // 1 is 0 and the path is the relative translation\.
    product_.SetText(L"TranslationPath", module.substr(0, module.find_last_of(L'\\') + 1) + L"translation\\");
    Outer outer;
    ASSERT_EQ(CoCreateInstance(CLSID_HART_DezaZOR, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&outer.inner)),
              S_OK);
    EXPECT_EQ(outer.callsBeforeMade, 0);
    // References taken on the outer object during creation must have been given back, or the
    // aggregate would keep itself alive.
    EXPECT_EQ(outer.refs, 1u);
    {
        // The inner scope returns this reference before the counts below are sampled.
        com::ComPtr<IqxFdtTranslation> translation;
        ASSERT_EQ(outer.inner->QueryInterface(IID_IqxFdtTranslation, translation.OutVoid()), S_OK);
        LONG languages = 0;
        EXPECT_EQ(translation->GetLanguageCount(&languages), S_OK);
        EXPECT_GE(languages, 2) << "the translation was loaded while the DTM was made";
    }
    // A raw pointer, so that the Release calls and the counts they lead to stay visible in the
    // test.
    IDtm* dtm = nullptr;
    ASSERT_EQ(outer.inner->QueryInterface(IID_IDtm, reinterpret_cast<void**>(&dtm)), S_OK);
    const ULONG refs = outer.refs;
    EXPECT_GE(refs, 2u);  // the interface's reference counts on the outer object
    IUnknown* viaDtm = nullptr;
    // Called on a delegating interface, so the question must travel to the outer object, which
    // answers with itself. The query counter below confirms that it was really asked.
    ASSERT_EQ(dtm->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&viaDtm)), S_OK);
    EXPECT_EQ(viaDtm, &outer);
    EXPECT_GE(outer.queries, 1);
    viaDtm->Release();
    com::ComPtr<IqxFdtBaseDTM> base;
    ASSERT_EQ(base.QueryFrom(dtm), S_OK);
    com::ComPtr<IUnknown> own;
    EXPECT_EQ(base->GetOwnUnknown(own.Out()), S_OK);
    EXPECT_EQ(own.get(), &outer);
    // Both pointers hold references that are counted on the outer object. They are dropped before
    // the check for 1, which would otherwise see a higher count.
    own = nullptr;
    base = nullptr;
    dtm->Release();
    EXPECT_EQ(outer.refs, 1u);
    // The last step, on the non-delegating unknown: it gives up the reference from
    // CoCreateInstance after the DTM's interfaces have been returned.
    outer.inner->Release();
    // Aggregation asks for IUnknown only.
    void* p = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_HART_DezaZOR, &outer, CLSCTX_INPROC_SERVER, IID_IDtm, &p),
              CLASS_E_NOAGGREGATION);
}

// The parameter table: one row per parameter as the handler reports it.
struct Row {
    ULONG id;
    const wchar_t* name;
    // Compared with the type that the handler reports in its own output argument, not with the
    // type of the value's variant.
    VARTYPE type;
    const wchar_t* lower;
    const wchar_t* upper;
    const wchar_t* defaultValue;
    const wchar_t* value;
    // Compared as decimal text: 0x71 is expected as 113 and 0x31 as 49.
    ULONG flags;
};

// Turns a variant into text that can be compared across types. The fixed locale 0x409 keeps
// numbers independent of the user's settings, and VARIANT_ALPHABOOL gives True and False instead
// of -1 and 0. An empty variant and a failed conversion get marks of their own, so neither passes
// for an empty string; a null string does become an empty one.
std::wstring Text(const VARIANT& v) {
    com::Variant copy;
    if (v.vt == VT_EMPTY) return L"<empty>";
    if (FAILED(VariantChangeTypeEx(&copy, const_cast<VARIANT*>(&v), 0x409, VARIANT_ALPHABOOL, VT_BSTR))) return L"<?>";
    return copy.bstrVal ? copy.bstrVal : L"";
}

TEST_F(DtmObject, DefinesTheParameterTable) {
    // Rows are looked up by id, so their order is not tested. Names cannot serve as keys: 1005 and
    // 1010 are both called Scan Active, and 1012 and 1013 share a name as well. Default and
    // current value are separate columns because they can differ, as for 2, 1007 and 1.
    const Row rows[] = {
        {990, L"Device", VT_BSTR, L"0", L"100", L"qx VKT DezaZOR V2", L"qx VKT DezaZOR V2", 0x71},
        {991, L"DeviceType", VT_BSTR, L"0", L"9", L"HART", L"HART", 0x71},
        {2, L"SystemLabel", VT_BSTR, L"0", L"1000000", L"", L"qx VKT DezaZOR V2", 0x71},
        {1000, L"Device ID", VT_UI1, L"0", L"255", L"255", L"255", 0x71},
        {1001, L"Primary Master", VT_BOOL, L"False", L"False", L"True", L"True", 0x71},
        {1002, L"Preamble Count", VT_UI1, L"5", L"20", L"5", L"5", 0x71},
        {1003, L"Retry Count", VT_UI1, L"0", L"100", L"3", L"3", 0x71},
        {1004, L"Last Scan Time", VT_R8, L"0", L"0", L"0", L"0", 0x71},
        {1005, L"Scan Active", VT_BOOL, L"False", L"False", L"False", L"False", 0x71},
        {1006, L"Selected Device Poll Address", VT_UI1, L"0", L"63", L"0", L"0", 0x71},
        {1007, L"SystemTag of new deviceDTM", VT_BSTR, L"0", L"1000000", L"",
         L"Show hidden ActiveX only when asked to do so!", 0x71},
        {1014, L"Show SetAddressCtrl for new deviceDTM", VT_UI1, L"0", L"2", L"2", L"2", 0x71},
        {1, L"DTM Tag", VT_BSTR, L"0", L"1000000", L"", L"qx VKT DezaZOR", 0x31},
        {1010, L"Scan Active", VT_UI4, L"0", L"0", L"0", L"0", 0x71},
        {980, L"Scan Range Start", VT_I4, L"0", L"0", L"0", L"0", 0x71},
        {981, L"Scan Range End", VT_I4, L"0", L"0", L"0", L"0", 0x71},
        {1012, L"New DevDTM Address", VT_I4, L"0", L"126", L"0", L"0", 0x71},
        {1013, L"New DevDTM Address", VT_BSTR, L"0", L"1000000", L"", L"", 0x71},
        {1011, L"Set New Address Cancelled", VT_I4, L"0", L"0", L"0", L"0", 0x71},
        {1015, L"Maximum address for scanning", VT_UI1, L"0", L"63", L"15", L"15", 0x71},
        {1016, L"ID of qxKelo adapter", VT_UI4, L"0", L"4294967295", L"4294967295", L"4294967295", 0x71},
    };
    com::ComPtr<IUnknown> dtm;
    ASSERT_EQ(CreateDtm(dtm), S_OK);
    com::ComPtr<IqxFdtParameterHandler4> handler;
    ASSERT_EQ(handler.QueryFrom(dtm.get()), S_OK);
    com::ComPtr<IqxFdtParameterInfo> info;
    ASSERT_EQ(info.QueryFrom(dtm.get()), S_OK);
    com::Variant count;
    ASSERT_EQ(info->GetParameterCount(&count), S_OK);
    // Equals the number of rows above. The loop alone would not notice an added parameter that has
    // no row, so the table and this number change together.
    EXPECT_EQ(Text(count), L"21");
    for (const Row& row : rows) {
        // Declared inside the loop, so a value left from the row before cannot satisfy a check.
        com::Variant value, lower, upper, def, flags;
        com::Bstr name;
        unsigned short type = 0;
        ASSERT_EQ(handler->GetParameter(com::Variant(static_cast<long>(row.id)), &value, name.Out(), &type, &lower,
                                        &upper, &def, &flags),
                  S_OK)
            << row.id;
        EXPECT_EQ(std::wstring(name.View()), row.name) << row.id;
        EXPECT_EQ(type, row.type) << row.id;
        EXPECT_EQ(Text(lower), row.lower) << row.id;
        EXPECT_EQ(Text(upper), row.upper) << row.id;
        EXPECT_EQ(Text(def), row.defaultValue) << row.id;
        EXPECT_EQ(Text(value), row.value) << row.id;
        EXPECT_EQ(Text(flags), std::to_wstring(row.flags)) << row.id;
    }
}

// A forwarded device transfer result reaches the parameter handler with its
// id; the device-type hook answers type 0.
TEST_F(DtmObject, ForwardsTransferResultsAndAnswersTheDeviceTypeHook) {
    com::ComPtr<IUnknown> dtm;
    ASSERT_EQ(CreateDtm(dtm), S_OK);
    com::ComPtr<IqxFdtBaseDTM> base;
    ASSERT_EQ(base.QueryFrom(dtm.get()), S_OK);
    com::ComPtr<IqxFdtParameterInfo> info;
    ASSERT_EQ(info.QueryFrom(dtm.get()), S_OK);
    // The parameter table gives 1002 the value 5, so the 9 read back below can have come from this
    // request alone.
    EXPECT_EQ(base->ForwardParameterRequest(1, 1002, com::Variant(9L), nullptr), S_OK);
    com::Variant deviceValue;
    ASSERT_EQ(info->GetParameterAttribute(com::Variant(1002ul), com::Variant(0x200000L), &deviceValue), S_OK);
    EXPECT_EQ(Text(deviceValue), L"9");
    // The value went in as a long, so VT_UI1 shows that it was converted on the way and not just
    // kept as it came.
    EXPECT_EQ(deviceValue.vt, VT_UI1) << "stored in the parameter's type";
    EXPECT_TRUE(FAILED(base->ForwardParameterRequest(1, 4711, com::Variant(9L), nullptr))) << "no such parameter";
    // Starts at a value other than the expected 0, so the check proves that the hook wrote its
    // output.
    LONG type = -1;
    EXPECT_EQ(base->DeviceTypeHook(nullptr, &type), S_OK);
    EXPECT_EQ(type, 0);
}

// SetNewDevDtmAddress chooses parameter 1014: values below 3 as they are,
// others and a missing key give 2; DevTypes and IconPath are kept.
TEST_F(DtmObject, ReadsTheProductSettings) {
    struct Case {
        int setting;  // -1: no key at all
        const wchar_t* expected;
    };
    // The pairs 2 and 3 mark the border: 2 is taken as it is, while 3 falls back to 2. The value 7
    // shows that the fallback holds further up.
    for (const Case& c : {Case{-1, L"2"}, Case{0, L"0"}, Case{1, L"1"}, Case{2, L"2"}, Case{3, L"2"}, Case{7, L"2"}}) {
        ProductKey key;
        // Written before CreateDtm, and with a new DTM for each case, so that an object made under
        // the previous setting cannot answer. For -1 nothing is written, which tests the missing
        // value.
        if (c.setting >= 0) key.SetDword(L"SetNewDevDtmAddress", static_cast<DWORD>(c.setting));
        com::ComPtr<IUnknown> dtm;
        ASSERT_EQ(CreateDtm(dtm), S_OK);
        com::ComPtr<IqxFdtParameterHandler4> handler;
        ASSERT_EQ(handler.QueryFrom(dtm.get()), S_OK);
        com::Variant value;
        ASSERT_EQ(handler->GetParameterValue(com::Variant(1014L), &value), S_OK);
        EXPECT_EQ(value.vt, VT_UI1);
        EXPECT_EQ(Text(value), c.expected) << c.setting;
    }
}

// One call through a proxy from a multithreaded apartment for each
// interface that the DTM implements beyond E_NOTIMPL, and the proxy's
// presence for every other interface of its map.
TEST_F(DtmObject, AnswersThroughProxiesFromAnotherApartment) {
    com::ComPtr<IUnknown> dtm;
    ASSERT_EQ(CreateDtm(dtm), S_OK);
    IStream* stream = nullptr;
    // The interface pointer belongs to this apartment and must not be used directly in another.
    // The stream carries it in marshalled form, to be unpacked once by the worker.
    ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IUnknown, dtm.get(), &stream), S_OK);
    // The worker collects labels here instead of asserting. No lock is needed: this thread reads
    // the list after the join, when the worker can no longer write to it.
    std::vector<std::wstring> failures;
    // Manual reset and initially unset, so the signal stays on even if the worker finishes before
    // the wait begins.
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Proxies are released before the event, while this thread still pumps.
    auto calls = [&] {
        // Declared first in the lambda and so destroyed last: the proxies below are released while
        // COM is still initialised on this thread.
        Apartment mta(COINIT_MULTITHREADED);
        com::ComPtr<IUnknown> proxy;
        // This call releases the stream whether or not the unpacking succeeds, so neither path
        // below does it again. After an early return the thread still sets the event, and the
        // waiting side is not held up.
        if (FAILED(CoGetInterfaceAndReleaseStream(stream, IID_IUnknown, proxy.OutVoid()))) {
            failures.push_back(L"unmarshal");
            return;
        }
        // Notes the failed call by name and goes on, so one run reports the whole set of broken
        // interfaces. The conditions passed in use short-circuit evaluation, so a method is not
        // called on a pointer that was not obtained.
        auto check = [&](bool ok, const wchar_t* what) {
            if (!ok) failures.push_back(what);
        };
        for (const IID* iid : kAnswered) {
            com::ComPtr<IUnknown> p;
            // Across apartments this needs more than an entry in the interface map: COM must also
            // find a way to marshal the interface. An entry that passes the direct test can
            // therefore still fail here.
            HRESULT hr = proxy->QueryInterface(*iid, p.OutVoid());
            if (FAILED(hr)) failures.push_back(L"QI " + com::GuidText(*iid));
        }
        com::ComPtr<IqxFdtBaseDTM> base;
        LONG state = 0;
        check(base.QueryFrom(proxy.get()) == S_OK && base->GetDtmState(&state) == S_OK && state == 1,
              L"IqxFdtBaseDTM::GetDtmState");
        com::Bstr text;
        // A text that names no string resource must come back unchanged.
        check(base && base->LoadUserString(com::Variant(L"abc"), text.Out()) == S_OK && text.View() == L"abc",
              L"IqxFdtBaseDTM::LoadUserString");
        // Far slots of the toolkit interface: a shifted slot answers otherwise.
        com::ComPtr<IUnknown> own;
        // The DTM returns its own unknown, which is unpacked here to the proxy that this apartment
        // already has. Equal pointers show that identity survives the round trip.
        check(base && base->GetOwnUnknown(own.Out()) == S_OK && own.get() == proxy.get(),
              L"IqxFdtBaseDTM::GetOwnUnknown");
        check(base && base->GetDeviceTypeText(text.Out()) == S_OK && !text, L"IqxFdtBaseDTM::GetDeviceTypeText");
        // Hides the captured stream of the same name, which was released when the proxy was
        // unpacked.
        com::ComPtr<IStream> stream;
        // Attach takes over the reference that SHCreateMemStream returns, without adding one. The
        // stream is empty, so the format check has no data to accept and must answer E_FAIL.
        stream.Attach(SHCreateMemStream(nullptr, 0));
        check(base && base->CheckDataSetFormat(stream.get()) == E_FAIL, L"IqxFdtBaseDTM::CheckDataSetFormat");
        // Starts as true, so the expected false must have been written by the call.
        VARIANT_BOOL accepted = VARIANT_TRUE;
        check(base && base->CheckDeviceType(nullptr, &accepted) == S_OK && accepted == VARIANT_FALSE,
              L"IqxFdtBaseDTM::CheckDeviceType");
        com::ComPtr<IHART_DezaZOR> hart;
        check(hart.QueryFrom(proxy.get()) == S_OK && hart->ClosingSetDtmAddrActXNotification() == S_OK,
              L"IHART_DezaZOR::ClosingSetDtmAddrActXNotification");
        com::ComPtr<IDtm> idtm;
        com::Bstr functions;
        // S_FALSE is a success code, and the document is delivered with it. The comparison is
        // exact because SUCCEEDED would not tell it from S_OK.
        check(idtm.QueryFrom(proxy.get()) == S_OK && idtm->GetFunctions(nullptr, functions.Out()) == S_FALSE &&
                  functions.View().find(L"DTMFunctionsSchema") != std::wstring_view::npos,
              L"IDtm::GetFunctions");
        com::ComPtr<IDtmInformation> information;
        com::Bstr doc;
        check(information.QueryFrom(proxy.get()) == S_OK && information->GetInformation(doc.Out()) == S_FALSE,
              L"IDtmInformation::GetInformation");
        com::ComPtr<IDtmInformation2> information2;
        // Unlike GetInformation just before, this call must answer S_OK, even with both input
        // strings empty.
        check(information2.QueryFrom(proxy.get()) == S_OK &&
                  information2->GetDeviceIdentificationInformation(com::Bstr(L""), com::Bstr(L""), doc.Out()) ==
                      S_OK &&
                  doc.View().find(L"DTMDeviceTypeIdentSchema") != std::wstring_view::npos,
              L"IDtmInformation2::GetDeviceIdentificationInformation");
        com::ComPtr<IqxFdtActiveXContainer> container;
        com::Bstr list;
        // The text is matched literally, including the blank before the equals sign, so a change
        // in how the list is formatted fails here even if the XML means the same.
        check(container.QueryFrom(proxy.get()) == S_OK && container->GetActiveXList(list.Out()) == S_OK &&
                  list.View().find(L"functionId =\"12\"") != std::wstring_view::npos,
              L"IqxFdtActiveXContainer::GetActiveXList");
        com::ComPtr<IDtmActiveXInformation> activeX;
        check(activeX.QueryFrom(proxy.get()) == S_OK &&
                  activeX->GetActiveXProgId(com::Bstr(L"<FDT/>"), doc.Out()) == S_FALSE,
              L"IDtmActiveXInformation::GetActiveXProgId");
        com::ComPtr<IDtmDocumentation> documentation;
        // Filled beforehand, because the call is expected to end with S_FALSE and a null string,
        // not with some earlier content.
        doc = com::Bstr(L"x");
        check(documentation.QueryFrom(proxy.get()) == S_OK &&
                  documentation->GetDocumentation(com::Bstr(L"<FDT/>"), doc.Out()) == S_FALSE && !doc,
              L"IDtmDocumentation::GetDocumentation");
        com::ComPtr<IqxFdtExtDocument> extDocuments;
        doc = com::Bstr(L"x");
        check(extDocuments.QueryFrom(proxy.get()) == S_OK &&
                  extDocuments->GetDeviceIcons(doc.Out(), com::Bstr(L"")) == S_OK && !doc,
              L"IqxFdtExtDocument::GetDeviceIcons");
        com::ComPtr<IqxFdtParameterHandler4> handler;
        com::Variant value;
        // The value uses all 32 bits. It must cross the proxy as VT_UI4; taken as a signed number
        // it would read -1.
        check(handler.QueryFrom(proxy.get()) == S_OK &&
                  handler->GetParameterValue(com::Variant(1016L), &value) == S_OK && value.vt == VT_UI4 &&
                  value.ulVal == 0xFFFFFFFFu,
              L"IqxFdtParameterHandler4::GetParameterValue");
        com::ComPtr<IqxFdtParameterInfo> info;
        com::Variant count;
        check(info.QueryFrom(proxy.get()) == S_OK && info->GetParameterCount(&count) == S_OK, L"GetParameterCount");
        com::ComPtr<IPersistStreamInit> persist;
        CLSID clsid{};
        check(persist.QueryFrom(proxy.get()) == S_OK && persist->GetClassID(&clsid) == S_OK &&
                  IsEqualCLSID(clsid, CLSID_HART_DezaZOR),
              L"IPersistStreamInit::GetClassID");
        com::ComPtr<IDispatch> dispatch;
        DISPID id = 0;
        LPOLESTR name = const_cast<LPOLESTR>(L"GetViDuduDeviceID");
        // The DTM has several dual interfaces but can answer IID_IDispatch with just one of them.
        // Finding this method under id 5 shows that it is IHART_DezaZOR, and it pins the id for
        // clients that have stored it.
        check(dispatch.QueryFrom(proxy.get()) == S_OK &&
                  dispatch->GetIDsOfNames(IID_NULL, &name, 1, 0, &id) == S_OK && id == 5,
              L"IDispatch of IHART_DezaZOR");
    };
    std::thread worker([&] {
        // The event is set after calls() has returned, when its locals, the proxies among them,
        // are already destroyed.
        calls();
        SetEvent(done);
    });
    // The DTM lives in this apartment: serve the worker's calls meanwhile.
    // A worker still calling cannot be joined once this apartment stops serving it.
    if (!WaitPumpingMessagesTimeout(done, 60000)) testdeadline::GiveUp("the worker's calls through the proxy", 60000);
    worker.join();
    CloseHandle(done);
    // Compared with an empty list instead of by size, so a failure prints the collected labels.
    EXPECT_EQ(failures, std::vector<std::wstring>{});
}

TEST_F(DtmObject, KeepsItsAddressPageEventToItself) {
    // Two DTMs exist at the same time, so a system-wide name shared between them would show up.
    com::ComPtr<IUnknown> a, b;
    ASSERT_EQ(CreateDtm(a), S_OK);
    ASSERT_EQ(CreateDtm(b), S_OK);
    // No event of that name that another DTM or process could set.
    HANDLE event = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, L"eWaitForSetDtmAddr");
    EXPECT_EQ(event, nullptr);
    if (event != nullptr) CloseHandle(event);
    com::ComPtr<IHART_DezaZOR> hart;
    ASSERT_EQ(hart.QueryFrom(b.get()), S_OK);
    // No address page has been opened in this test, so the notification must succeed with nobody
    // waiting for it.
    EXPECT_EQ(hart->ClosingSetDtmAddrActXNotification(), S_OK);
}

}  // namespace

#include <comcat.h>

namespace {

// The fixture's bus category description and the DTM's registered
// categories, as a frame reads them through the category manager.
TEST(Categories, TheDtmImplementsTheThreeFdtCategories) {
    Apartment apartment;
    com::ComPtr<ICatInformation> info;
    ASSERT_EQ(info.CoCreate(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER), S_OK);
    CATID hart = {0x036D1498, 0x387B, 0x11D4, {0x86, 0xE1, 0x00, 0xE0, 0x98, 0x72, 0x70, 0xB9}};
    LPWSTR text = nullptr;
    ASSERT_EQ(info->GetCategoryDesc(hart, 0x409, &text), S_OK);
    EXPECT_STREQ(text, L"HART");
    // GetCategoryDesc allocates the text with the COM task allocator and leaves it to the caller
    // to free.
    CoTaskMemFree(text);
    CATID ids[3] = {{0x036D1490, 0x387B, 0x11D4, {0x86, 0xE1, 0x00, 0xE0, 0x98, 0x72, 0x70, 0xB9}},
                    {0x036D1494, 0x387B, 0x11D4, {0x86, 0xE1, 0x00, 0xE0, 0x98, 0x72, 0x70, 0xB9}}, hart};
    CATID none = GUID_NULL;  // no required categories (Wine wants a pointer here)
    for (CATID& id : ids) {
        // IsClassOfCategories answers S_FALSE when the class lacks the category, which SUCCEEDED
        // would let through. Asking for one id at a time lets the failure name the category
        // concerned.
        EXPECT_EQ(info->IsClassOfCategories(CLSID_HART_DezaZOR, 1, &id, 0, &none), S_OK)
            << com::GuidText(id).c_str();
    }
}

}  // namespace

namespace {

// Late-bound calls through the IDispatch part of two dual interfaces, one
// from each type library of the module.
TEST(DtmDispatch, EachDualInterfaceAnswersByNameFromItsTypeLibrary) {
    Apartment apartment;
    ProductKey product;
    com::ComPtr<IUnknown> dtm;
    ASSERT_EQ(CreateDtm(dtm), S_OK);
    com::ComPtr<IqxFdtBaseDTM> base;
    ASSERT_EQ(base.QueryFrom(dtm.get()), S_OK);
    LPOLESTR name = const_cast<LPOLESTR>(L"GetDtmState");
    DISPID id = 0;
    // The id is looked up and then used for Invoke, as a late-bound client does it. Its number is
    // not pinned here, unlike the one of the HART interface below.
    ASSERT_EQ(base->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
    LONG state = 0;
    VARIANT arg;
    VariantInit(&arg);
    // The method returns its state through a LONG pointer. Late-bound, that becomes a by-reference
    // variant pointing at the local variable, which Invoke then fills.
    arg.vt = VT_BYREF | VT_I4;
    arg.plVal = &state;
    DISPPARAMS params{&arg, nullptr, 1, 0};
    ASSERT_EQ(base->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(state, 1);

    com::ComPtr<IHART_DezaZOR> hart;
    ASSERT_EQ(hart.QueryFrom(dtm.get()), S_OK);
    name = const_cast<LPOLESTR>(L"ClosingSetDtmAddrActXNotification");
    ASSERT_EQ(hart->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
    EXPECT_EQ(id, 2);
    // The method takes no arguments, but Invoke still expects a DISPPARAMS structure, so an empty
    // one is passed instead of null.
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    EXPECT_EQ(hart->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr), S_OK);
    UINT count = 0;
    EXPECT_EQ(hart->GetTypeInfoCount(&count), S_OK);
    // A count of 1 tells a late-bound client that type information is available; 0 would mean that
    // there is none.
    EXPECT_EQ(count, 1u);
}

}  // namespace

namespace {

// One expected method, found by its interface and its place in the vtable. With IDispatch filling
// slots 0 to 6, slot 7 is the interface's first own method. The argument types are the outermost
// ones, so a pointer counts as VT_PTR whatever it points to.
struct Slot {
    const wchar_t* iid;
    int slot;               // vtable slot (IDispatch ends at 6)
    const wchar_t* name;    // empty: any
    std::vector<VARTYPE> arguments;
};

// Slots whose arguments others fix, read back from the module's compatibility
// type library.
TEST(Declarations, SlotsCarryTheArgumentsTheirCallersPass) {
    Apartment apartment;
    com::ComPtr<ITypeLib> lib;
    // The suffix \1 picks the type library stored as resource 1 of the module. REGKIND_NONE loads
    // it without touching the registry.
    ASSERT_EQ(LoadTypeLibEx((ServerPath() + L"\\1").c_str(), REGKIND_NONE, lib.Out()), S_OK);
    const Slot slots[] = {
        {L"{5BB187FC-E852-452E-B82D-2A98B6549F78}", 8, L"BeforeGoOffline", {VT_PTR}},
        {L"{F5854484-E139-40E8-9DF1-803AC6D38793}", 10, L"", {VT_BSTR}},
        {L"{5BB187A8-E852-452E-B82D-2A98B6549F78}", 7, L"SetModuleData", {VT_BSTR, VT_VARIANT}},
        {L"{5BB187A8-E852-452E-B82D-2A98B6549F78}", 8, L"GetModuleIndex", {VT_PTR}},
    };
    for (const Slot& s : slots) {
        IID iid{};
        ASSERT_EQ(IIDFromString(s.iid, &iid), S_OK);
        com::ComPtr<ITypeInfo> info;
        // A GUID in braces has 38 characters: 32 digits, 4 hyphens and 2 braces. They are plain
        // ASCII, so copying them one by one into a narrow string loses nothing.
        ASSERT_EQ(lib->GetTypeInfoOfGuid(iid, info.Out()), S_OK) << std::string(s.iid, s.iid + 38);
        // The dual interface's own methods, from its vtable part.
        HREFTYPE ref = 0;
        com::ComPtr<ITypeInfo> vtable;
        // For a dual interface the type library hands out the dispatch view first. Index -1 asks
        // for its vtable partner, which lists the interface's own methods. If there is no partner,
        // the description already found is used.
        if (SUCCEEDED(info->GetRefTypeOfImplType(-1, &ref))) info->GetRefTypeInfo(ref, vtable.Out());
        ITypeInfo* t = vtable ? vtable.get() : info.get();
        bool found = false;
        // No count is fetched: GetFuncDesc fails for the first index past the end, and that ends
        // the loop.
        for (UINT i = 0;; ++i) {
            FUNCDESC* f = nullptr;
            if (FAILED(t->GetFuncDesc(i, &f))) break;
            // oVft is an offset in bytes. With 8-byte pointers 64 / 8 gives slot 8, and with
            // 4-byte pointers 32 / 4 gives the same. The cast keeps the division signed, as oVft
            // is.
            if (f->oVft / static_cast<SHORT>(sizeof(void*)) == s.slot) {
                found = true;
                com::Bstr name;
                t->GetDocumentation(f->memid, name.Out(), nullptr, nullptr, nullptr);
                if (*s.name) {
                    EXPECT_EQ(std::wstring(name.View()), s.name);
                }
                std::vector<VARTYPE> got;
                for (SHORT a = 0; a < f->cParams; ++a) got.push_back(f->lprgelemdescParam[a].tdesc.vt);
                EXPECT_EQ(got, s.arguments) << std::string(s.iid, s.iid + 38) << " slot " << s.slot;
                // Two rows use slot 8 with a single pointer, and VT_PTR alone does not tell them
                // apart. BeforeGoOffline must point to a VT_BOOL and GetModuleIndex to a VT_I4.
                // The test for VT_PTR comes first because lptdesc is meaningful for a pointer type
                // but not for a simple one.
                if (s.slot == 8 && got.size() == 1 && got[0] == VT_PTR) {
                    EXPECT_EQ(f->lprgelemdescParam[0].tdesc.lptdesc->vt,
                              std::wstring(s.iid).find(L"5BB187FC") != std::wstring::npos ? VT_BOOL : VT_I4);
                }
            }
            t->ReleaseFuncDesc(f);
        }
        // The checks in the loop run just when the slot turns up, so without this one a missing
        // method would pass unnoticed.
        EXPECT_TRUE(found) << std::string(s.iid, s.iid + 38) << " slot " << s.slot;
    }
}

}  // namespace

namespace {

// Late-bound clients of the channel reach its own dual interface.
TEST(ChannelDispatch, IsTheChannelsOwnInterface) {
    Apartment apartment;
    com::ComPtr<IUnknown> channel;
    ASSERT_EQ(CoCreateInstance(CLSID_HART_Channel, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, channel.OutVoid()),
              S_OK);
    com::ComPtr<IDispatch> dispatch;
    ASSERT_EQ(dispatch.QueryFrom(channel.get()), S_OK);
    com::ComPtr<IHART_Channel> own;
    ASSERT_EQ(own.QueryFrom(channel.get()), S_OK);
    // The cast takes the IDispatch part of the own interface. Equal pointers mean that a
    // late-bound client gets this very interface and not another dual one of the channel.
    EXPECT_EQ(static_cast<IDispatch*>(own.get()), dispatch.get());
    com::ComPtr<ITypeInfo> info;
    ASSERT_EQ(dispatch->GetTypeInfo(0, 0, info.Out()), S_OK);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
    EXPECT_TRUE(IsEqualIID(attr->guid, IID_IHART_Channel));
    // Hands the attributes back to the type info that supplied them, after their last use.
    info->ReleaseTypeAttr(attr);
    for (const wchar_t* method : {L"StartScan", L"GetNumberOfDevices", L"GetChannelName"}) {
        LPOLESTR name = const_cast<LPOLESTR>(method);
        DISPID id = DISPID_UNKNOWN;
        EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id), S_OK)
            << std::string(method, method + wcslen(method));
    }
}

// The channel is no DTM: it has no state to be online in, so its handler
// transfers nothing.
TEST(ChannelTransfers, AnswerNoInterface) {
    Apartment apartment;
    com::ComPtr<IqxFdtParameterHandler4> handler;
    ASSERT_EQ(CoCreateInstance(CLSID_HART_Channel, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IqxFdtParameterHandler4),
                               handler.OutVoid()),
              S_OK);
    VARIANT_BOOL ok = VARIANT_TRUE;
    EXPECT_EQ(handler->DownloadParameters(com::Bstr(L""), &ok), E_NOINTERFACE);
    EXPECT_EQ(ok, VARIANT_FALSE);
    // Set back to true because the download has just left it false. Otherwise the upload could
    // leave the output alone and still pass.
    ok = VARIANT_TRUE;
    EXPECT_EQ(handler->UploadParameters(com::Bstr(L""), &ok), E_NOINTERFACE);
    EXPECT_EQ(ok, VARIANT_FALSE);
}

}  // namespace

namespace {

// Collects the numbers of the string blocks into the vector passed through the LONG_PTR. A name
// that is not an integer is skipped, since its value would be a text pointer. Returning TRUE keeps
// the enumeration going.
BOOL CALLBACK NoteStringBlock(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR blocks) {
    if (IS_INTRESOURCE(name)) reinterpret_cast<std::vector<UINT>*>(blocks)->push_back(LOWORD(name));
    return TRUE;
}

// The shipped translation file has every string of the module, its English
// text as the module has it and a German one.
TEST(ShippedTranslation, HasEveryStringOfTheModuleInEnglishAndGerman) {
    Apartment apartment;
    const std::wstring module = ServerPath();
    const std::wstring file =
        module.substr(0, module.find_last_of(L'\\') + 1) + L"translation\\viDuduDiviDedU2Translation.xml";
    com::ComPtr<IXMLDOMDocument2> doc;
    ASSERT_EQ(CreateXMLDocument(doc.Out()), S_OK);
    VARIANT path;
    VariantInit(&path);
    path.vt = VT_BSTR;
    path.bstrVal = SysAllocString(file.c_str());
    VARIANT_BOOL loaded = VARIANT_FALSE;
    // The variant and its string stay the caller's, so they are cleared after the call and before
    // the assertion that may leave the test.
    EXPECT_EQ(doc->load(path, &loaded), S_OK);
    VariantClear(&path);
    ASSERT_EQ(loaded, VARIANT_TRUE) << "the shipped file";
    // Loaded as a data file: the resources can be read without running the module's code.
    HMODULE strings = LoadLibraryExW(module.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(strings, nullptr);
    std::vector<UINT> blocks;
    // Resource type 6 is RT_STRING, whose entries are blocks of strings and not single ones.
    EnumResourceNamesW(strings, MAKEINTRESOURCEW(6), NoteStringBlock, reinterpret_cast<LONG_PTR>(&blocks));
    ASSERT_FALSE(blocks.empty());
    size_t checked = 0;
    for (UINT block : blocks) {
        // A block holds 16 strings and blocks are numbered from 1. Block 7, for example, covers
        // the ids 96 to 111.
        for (UINT id = (block - 1) * 16; id < block * 16; ++id) {
            const wchar_t* text = nullptr;
            // With a buffer size of 0, LoadStringW copies nothing: it stores a pointer into the
            // resource and returns the length. That text has no terminating null, so it must be
            // used together with the length.
            const int length = LoadStringW(strings, id, reinterpret_cast<LPWSTR>(&text), 0);
            // Blocks have a fixed size, so an id without a string reports length 0 and is passed
            // over.
            if (length <= 0) continue;
            ++checked;
            for (const wchar_t* code : {L"en", L"de"}) {
                const std::wstring xpath = L"localization/UserMessages/Message[@resId=\"" + std::to_wstring(id) +
                                           L"\"]/locale[@code=\"" + code + L"\"]";
                com::ComPtr<IXMLDOMNode> node;
                // A path that matches nothing gives S_FALSE and no node. The exact comparison
                // stops the test before the null node is used.
                ASSERT_EQ(doc->selectSingleNode(com::Bstr(xpath.c_str()), node.Out()), S_OK)
                    << id << " " << (code[0] == L'e' ? "en" : "de");
                com::Bstr found;
                ASSERT_EQ(node->get_text(found.Out()), S_OK);
                if (code[0] == L'e') {
                    // English must match to the character, so a changed string resource needs the
                    // same change in the translation file. German just has to be present, since
                    // there is no text here to compare it with.
                    EXPECT_EQ(std::wstring(found.View()), std::wstring(text, static_cast<size_t>(length))) << id;
                } else {
                    EXPECT_FALSE(found.View().empty()) << id;
                }
            }
        }
    }
    // Must come after the loop, because the texts point into this mapping.
    FreeLibrary(strings);
    // Guards against a run that passes because it found almost nothing to compare: at least 51
    // strings must have been looked at.
    EXPECT_GT(checked, 50u);
}

}  // namespace
