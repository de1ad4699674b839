// Parameter lists and events on a small owner that answers the device-side
// interfaces itself: a list store, a list partner and a parameter access.
#include <gtest/gtest.h>

#include <map>

#include "../../platform/com/ComPtr.h"
#include "../../platform/com/ObjectRoot.h"
#include "CqxFDT_ParameterHandlerImpl.h"

namespace {

// Ties the COM apartment to a scope. Whatever holds interface pointers must be declared after it,
// because destruction runs in reverse order and the last Release has to come before
// CoUninitialize.
struct ComInit {
    ComInit() { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
    ~ComInit() { CoUninitialize(); }
};

// Each device-side interface brings its own IDispatch branch into the owner, so the four IDispatch
// methods have to be overridden once per branch. Wrapping each interface in this template does
// that without repeating the stubs in the owner.
template <class I>
class NoDispatch : public I {
public:
    STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
};

// Turns a VARIANT into the text used as map key and in the recorded calls. A BSTR is read by its
// stored length, a null becomes a marker, and other types are read as an unsigned number, so an id
// of 7 gives "#7" whether it is VT_I4 or VT_UI4. The text "<null>" and a real VT_NULL give the
// same key, which the null group test relies on.
std::wstring Key(const VARIANT& v) {
    if (v.vt == VT_BSTR) return std::wstring(v.bstrVal, SysStringLen(v.bstrVal));
    if (v.vt == VT_NULL) return L"<null>";
    return L"#" + std::to_wstring(v.ulVal);
}

class CListOwner : public com::ObjectRoot,
                   public CqxFDT_ParameterHandlerImpl<CListOwner>,
                   public NoDispatch<DeviceDataSetAccess>,
                   public NoDispatch<ParameterListTransfer>,
                   public NoDispatch<DeviceParameterAccess>,
                   public NoDispatch<TransferGroupProvider> {
public:
    // TransferGroupProvider goes through QueryGroups instead of a fixed entry, so a test can
    // switch that interface on and off at run time. IDispatch is inherited along several branches,
    // so its entry has to name the one it is answered from, the handler.
    static std::span<const com::InterfaceEntry> Interfaces() {
        static const com::InterfaceEntry map[] = {
            com::Entry<CListOwner, IqxFdtParameterHandler4>(),
            com::Entry<CListOwner, IqxFdtParameterInfo>(),
            com::Forward<CListOwner, TransferGroupProvider, &CListOwner::QueryGroups>(),
            com::Entry<CListOwner, DeviceDataSetAccess>(),
            com::Entry<CListOwner, ParameterListTransfer>(),
            com::Entry<CListOwner, DeviceParameterAccess>(),
            com::Entry<CListOwner, IDispatch, IqxFdtParameterHandler4>(),
        };
        return map;
    }

    // The store: lists and groups by name, each a list of ids.
    bool listExists = false;
    // Keyed by the result of Key(). Ids stay in the order in which they were added, which the
    // expected vectors in the tests depend on.
    std::map<std::wstring, std::vector<ULONG>> lists;
    std::vector<std::wstring> calls;
    com::Variant groups;  // answer of GetChildren
    // The answer both transfer methods put into their done flag. The HRESULT stays S_OK either
    // way, so "not done" is told apart from a failed call.
    VARIANT_BOOL transferDone = VARIANT_TRUE;
    // Static because Callback is a static function and gets no pointer to this class's state. It
    // therefore outlives a single owner and has to be cleared in SetUp.
    static inline std::vector<std::wstring> callbacks;

    STDMETHODIMP CreateDataSet(VARIANT key, VARIANT, VARIANT, VARIANT, VARIANT_BOOL* ok) override {
        calls.push_back(L"create " + Key(key));
        // Indexing creates an empty list when the name is new and leaves the ids of an existing
        // one alone.
        lists[Key(key)];
        *ok = VARIANT_TRUE;
        return S_OK;
    }
    STDMETHODIMP DeleteDataSet(VARIANT, VARIANT_BOOL*) override { return E_NOTIMPL; }
    // Answers from the listExists switch and not from the map, so a test can fill a list and still
    // report it as absent, or the other way round.
    STDMETHODIMP DataSetExists(VARIANT, VARIANT_BOOL* a, VARIANT_BOOL* b) override {
        *a = *b = listExists ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    STDMETHODIMP GetChildren(VARIANT, VARIANT* children, VARIANT_BOOL*) override {
        // VariantCopy duplicates the array, so the caller can clear its result while groups stays
        // valid for the next call.
        return VariantCopy(children, &groups);
    }
    // Takes one id per call: it reads element 0 of the array and appends it. This matches the
    // one-element arrays that MakeParameterIdArray builds. Repeated ids would be stored twice.
    STDMETHODIMP SetDataSetValue(VARIANT key, VARIANT ids, VARIANT_BOOL* ok) override {
        LONG i = 0;
        com::Variant id;
        SafeArrayGetElement(ids.parray, &i, &id);
        lists[Key(key)].push_back(id.ulVal);
        *ok = VARIANT_TRUE;
        return S_OK;
    }
    STDMETHODIMP Reserved12(VARIANT, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP GetDataSetValue(VARIANT key, VARIANT* value, VARIANT_BOOL* ok) override {
        auto it = lists.find(Key(key));
        // An unknown name is a success with both outputs untouched, so the caller's initial values
        // decide what it sees.
        if (it == lists.end()) return S_OK;  // empty answer
        SAFEARRAY* a = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(it->second.size()));
        for (LONG i = 0; i < static_cast<LONG>(it->second.size()); ++i) {
            com::Variant v(static_cast<unsigned long>(it->second[static_cast<size_t>(i)]));
            SafeArrayPutElement(a, &i, &v);
        }
        // Ownership of the new array passes to the caller's variant. The previous content is not
        // cleared first, so the caller has to hand in an empty one.
        value->vt = VT_ARRAY | VT_VARIANT;
        value->parray = a;
        *ok = VARIANT_TRUE;
        return S_OK;
    }
    STDMETHODIMP Reserved14(VARIANT, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP GetProperties(VARIANT, VARIANT, VARIANT*, VARIANT_BOOL*) override { return E_NOTIMPL; }

    STDMETHODIMP UploadList(VARIANT list, long mode, VARIANT_BOOL* done) override {
        calls.push_back(L"upload " + Key(list) + L" " + std::to_wstring(mode));
        *done = transferDone;
        return S_OK;
    }
    STDMETHODIMP DownloadList(VARIANT list, long mode, VARIANT_BOOL* done) override {
        calls.push_back(L"download " + Key(list) + L" " + std::to_wstring(mode));
        *done = transferDone;
        return S_OK;
    }
    // The group provider, when answered: kinds asked and the fixed answer.
    bool answerGroups = false;
    std::vector<ULONG> groupKinds;
    com::Variant groupAnswer;
    // Follows the QueryInterface contract: count a reference before handing out the pointer.
    // AddRef is called through the handler branch because the class has several IUnknown bases and
    // the call would otherwise be ambiguous. The explicit cast yields the pointer adjusted to the
    // TransferGroupProvider part.
    HRESULT QueryGroups(REFIID, void** ppv) {
        if (!answerGroups) return E_NOINTERFACE;
        static_cast<IqxFdtParameterHandler4*>(this)->AddRef();
        *ppv = static_cast<TransferGroupProvider*>(this);
        return S_OK;
    }
    STDMETHODIMP GetGroupIds(VARIANT kind, VARIANT, VARIANT* ids) override {
        groupKinds.push_back(kind.ulVal);
        return VariantCopy(ids, &groupAnswer);
    }
    // Online as a DTM (transfers run).
    HRESULT GetOwnerDtmState(LONG* state) {
        *state = 12;
        return S_OK;
    }

    STDMETHODIMP SetCommunication(IUnknown*) override { return E_NOTIMPL; }
    STDMETHODIMP ReadParameter(VARIANT, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP WriteParameter(VARIANT, VARIANT, VARIANT_BOOL*) override { return E_NOTIMPL; }

    // Puts an entry straight into the list that NotifyParameterEvent searches. Direction and stage
    // are stored as unsigned variants. The list owns the entry through the unique_ptr.
    void Subscribe(ULONG direction, const VARIANT& group, ULONG stage, SubscriptionCallback callback) {
        auto s = std::make_unique<ParameterSubscription>();
        s->direction = com::Variant(static_cast<unsigned long>(direction));
        s->groupKey = group;
        s->stage = com::Variant(static_cast<unsigned long>(stage));
        s->callback = callback;
        m_subscriptions.push_back(std::move(s));
    }
    // Keeps only the argument, because that is what differs between the events: a parameter event
    // passes the id ("#7"), a list event passes the group key ("G").
    static HRESULT Callback(IqxFdtParameterHandler4*, DeviceParameterAccess*, VARIANT argument) {
        callbacks.push_back(Key(argument));
        return S_OK;
    }

    // Only id, class and flags vary between the tests, since those decide which transfer list a
    // parameter joins. The numeric type and limits are fixed filler that the definition needs.
    void Define(ULONG id, ULONG parClass, ULONG flags) {
        paramhandler::ParameterDefinition d;
        d.target = &Parameters();
        d.id = id;
        d.name = "P";
        d.valueType = VT_UI1;
        d.parClass = parClass;
        d.flags = flags;
        DefineNumericParameter(d, paramhandler::NumericLimits{0, 10, 1, 1});
    }

    // Events seen through a subscription per code.
    using CqxFDT_ParameterHandlerImpl::m_subscriptions;

protected:
    CListOwner() = default;
};

class Lists : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_HRESULT_SUCCEEDED(com::Object<CListOwner>::Create(
            nullptr, __uuidof(IqxFdtParameterHandler4), reinterpret_cast<void**>(handler_.Out())));
        // Valid because the object was created as a CListOwner just above. The raw pointer holds
        // no reference and lives only as long as handler_ does.
        owner_ = static_cast<CListOwner*>(handler_.get());
        CListOwner::callbacks.clear();
    }
    // Declared before handler_ so that the object is released while COM is still initialized.
    ComInit com_;
    com::ComPtr<IqxFdtParameterHandler4> handler_;
    CListOwner* owner_ = nullptr;
};

// Traces the flag rule. Bit 0x40 is needed for either list, 0x20 adds the download side and 0x10
// the upload side: 0x60 lands in download, 0x50 in upload, 0x70 in both, and 0x30 in neither. Id 5
// has all three bits but class 0 and still stays out of both lists.
TEST_F(Lists, DownloadAndUploadListsByFlags) {
    owner_->Define(1, 1, 0x20 | 0x40);  // download
    owner_->Define(2, 1, 0x10 | 0x40);  // upload
    owner_->Define(3, 1, 0x30 | 0x40);  // both
    owner_->Define(4, 1, 0x30);         // neither
    owner_->Define(5, 0, 0x71);         // own parameter
    com::Variant list;
    ASSERT_EQ(owner_->BuildDownloadList(&list), S_OK);
    EXPECT_EQ(Key(list), L"DownloadList");
    ASSERT_EQ(owner_->BuildUploadList(&list), S_OK);
    EXPECT_EQ(owner_->lists[L"DownloadList"], (std::vector<ULONG>{1, 3}));
    EXPECT_EQ(owner_->lists[L"UploadList"], (std::vector<ULONG>{2, 3}));
    // An existing list is used as the store holds it.
    owner_->listExists = true;
    owner_->calls.clear();
    ASSERT_EQ(owner_->BuildDownloadList(&list), S_OK);
    // Only creations and transfers are recorded in calls, so an empty vector shows that the list
    // was not created again.
    EXPECT_TRUE(owner_->calls.empty());
    EXPECT_EQ(owner_->BuildDownloadList(nullptr), E_INVALIDARG);
}

TEST_F(Lists, IdArrayOfOne) {
    com::Variant v;
    ASSERT_EQ(CListOwner::MakeParameterIdArray(5, &v), S_OK);
    ASSERT_EQ(v.vt, VT_ARRAY | VT_VARIANT);
    // Starts at -1 so that a failed bound query cannot pass for the expected 0.
    LONG lower = -1;
    SafeArrayGetLBound(v.parray, 1, &lower);
    EXPECT_EQ(lower, 0);
    EXPECT_EQ(v.parray->rgsabound[0].cElements, 1u);
    LONG i = 0;
    com::Variant e;
    SafeArrayGetElement(v.parray, &i, &e);
    EXPECT_EQ(e.vt, VT_UI4);
    EXPECT_EQ(e.ulVal, 5u);
}

// One row: the event code raised, the direction and stage of the single subscription, and whether
// its callback should run.
struct EventCase {
    ULONG code;
    ULONG direction, stage;
    bool reached;
};

TEST_F(Lists, EventCodesReachMatchingSubscriptions) {
    // Parameter 7 is linked to the subscription in two steps: GetChildren names the group "G", and
    // the list stored under "G" contains 7. Leaving out either one would make all the cases miss.
    owner_->lists[L"G"] = {7};
    SAFEARRAY* a = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    LONG i = 0;
    com::Variant g(L"G");
    SafeArrayPutElement(a, &i, &g);
    // From here the variant owns the array and frees it, so the test must not destroy it.
    owner_->groups.vt = VT_ARRAY | VT_VARIANT;
    owner_->groups.parray = a;
    // A callback needs both direction and stage to match. Code 21 contains the bit 16 but not 32,
    // so it reaches stage 16 only, while 38 contains 32. Code 17 reaches directions 1 and 4 but
    // not 2, so the direction is not a plain comparison with one value.
    const EventCase cases[] = {
        {21, 4, 16, true}, {21, 1, 16, false}, {21, 4, 32, false}, {17, 1, 16, true},
        {17, 4, 16, true}, {17, 2, 16, false}, {22, 4, 16, true}, {22, 2, 16, false}, {38, 4, 32, true},
    };
    for (const EventCase& c : cases) {
        owner_->m_subscriptions.clear();
        CListOwner::callbacks.clear();
        owner_->Subscribe(c.direction, com::Variant(L"G"), c.stage, &CListOwner::Callback);
        // The id is passed as a signed long although the store returns unsigned ones, so the match
        // has to work on the number and not on the variant type.
        HRESULT hr = owner_->NotifyParameterEvent(com::Variant(static_cast<long>(7)), c.code);
        EXPECT_EQ(CListOwner::callbacks.size(), c.reached ? 1u : 0u) << c.code << " " << c.direction;
        if (c.reached) {
            EXPECT_EQ(CListOwner::callbacks[0], L"#7");  // the parameter id
        } else {
            EXPECT_EQ(hr, S_FALSE);
        }
    }
}

TEST_F(Lists, ListEventCallsEachSubscriberOnceWithItsGroup) {
    // Both ids of the group are also in the transferred list. Notifying once per parameter would
    // give two callbacks, and the test expects one with the group key as argument.
    owner_->lists[L"G"] = {7, 8};
    owner_->lists[L"DownloadList"] = {7, 8};
    SAFEARRAY* a = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    LONG i = 0;
    com::Variant g(L"G");
    SafeArrayPutElement(a, &i, &g);
    owner_->groups.vt = VT_ARRAY | VT_VARIANT;
    owner_->groups.parray = a;
    owner_->Subscribe(4, com::Variant(L"G"), 16, &CListOwner::Callback);
    owner_->transferDone = VARIANT_FALSE;
    // Preset to true so that the false below can only come from the partner's answer.
    VARIANT_BOOL done = VARIANT_TRUE;
    EXPECT_EQ(owner_->DownloadParameterList(com::Variant(L"DownloadList"), &done), S_OK);
    EXPECT_EQ(done, VARIANT_FALSE);
    EXPECT_EQ(owner_->calls, (std::vector<std::wstring>{L"download DownloadList -1"}));
    // Code 22 (before) reaches stage 16 once; 70 (not done) has stage 64.
    EXPECT_EQ(CListOwner::callbacks, (std::vector<std::wstring>{L"G"}));
}

TEST_F(Lists, NullGroupKeyMatchesOnlyNull) {
    // Key() maps null and the text "<null>" to the same store entry, so the store lookup succeeds
    // for both. Only the comparison of the group key itself can tell them apart, which is what
    // this test isolates.
    owner_->lists[L"<null>"] = {7};
    SAFEARRAY* a = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    LONG i = 0;
    com::Variant text(L"<null>");
    SafeArrayPutElement(a, &i, &text);
    owner_->groups.vt = VT_ARRAY | VT_VARIANT;
    owner_->groups.parray = a;
    com::Variant null;
    null.vt = VT_NULL;
    owner_->Subscribe(4, null, 16, &CListOwner::Callback);
    owner_->NotifyParameterEvent(com::Variant(static_cast<long>(7)), 21);
    EXPECT_TRUE(CListOwner::callbacks.empty());  // a text element is no null
    i = 1;
    // Changes the array that owner_->groups already owns. Element 1 was empty until now, and the
    // next GetChildren call copies the array with the null in it, so the second event finds its
    // group.
    SafeArrayPutElement(a, &i, &null);
    owner_->NotifyParameterEvent(com::Variant(static_cast<long>(7)), 21);
    EXPECT_EQ(CListOwner::callbacks.size(), 1u);
}

// Transfers hand their lists to the partner; the walk runs only when the
// partner did not take the list (and writes nothing here: no device side).
TEST_F(Lists, TransfersGoThroughTheListPartnerFirst) {
    // Flags 0x70 put the parameter on both lists, so one definition serves the download and the
    // upload half.
    owner_->Define(1, 1, 0x70);
    VARIANT_BOOL ok = VARIANT_FALSE;
    EXPECT_EQ(handler_->DownloadParameters(nullptr, &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    EXPECT_EQ(owner_->UploadAllParameters(&ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    EXPECT_EQ(owner_->calls, (std::vector<std::wstring>{L"create DownloadList", L"download DownloadList -1",
                                                        L"create UploadList", L"upload UploadList -1"}));
    EXPECT_EQ(owner_->lists[L"DownloadList"], std::vector<ULONG>{1});
    owner_->transferDone = VARIANT_FALSE;
    // With the list reported as existing, no "create" call is expected before the download, which
    // leaves exactly one recorded call.
    owner_->listExists = true;
    owner_->calls.clear();
    EXPECT_EQ(handler_->DownloadParameters(nullptr, &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_FALSE);
    EXPECT_EQ(owner_->calls, std::vector<std::wstring>{L"download DownloadList -1"});
}

TEST_F(Lists, EntriesExpandThroughTheGroupProvider) {
    com::Bstr ids;
    EXPECT_EQ(owner_->ExpandParameterGroup(1003, true, nullptr), E_POINTER);
    ASSERT_EQ(owner_->ExpandParameterGroup(1003, true, ids.Out()), S_OK);
    // With no provider answering, the entry stands for itself and is written as eight hexadecimal
    // digits: 1003 is 0x3EB, giving "000003EB". With the provider, ids 1 and 0x10 are written back
    // to back in the same width.
    EXPECT_EQ(std::wstring(ids.View()), L"000003EB");
    owner_->answerGroups = true;
    SAFEARRAY* a = SafeArrayCreateVector(VT_UI4, 0, 2);
    for (LONG i = 0; i < 2; ++i) {
        ULONG id = i == 0 ? 1 : 0x10;
        // The array holds plain VT_UI4 elements here, so the address of the number is passed. The
        // VT_VARIANT arrays of the other tests need the address of a VARIANT.
        SafeArrayPutElement(a, &i, &id);
    }
    owner_->groupAnswer.vt = VT_ARRAY | VT_UI4;
    owner_->groupAnswer.parray = a;
    ASSERT_EQ(owner_->ExpandParameterGroup(7, false, ids.Out()), S_OK);
    EXPECT_EQ(std::wstring(ids.View()), L"0000000100000010");
    owner_->groupAnswer = com::Variant(5L);
    EXPECT_EQ(owner_->ExpandParameterGroup(7, true, ids.Out()), E_UNEXPECTED);
    // The flag selects the kind asked for: false asked for 2, true asked for 1. The very first
    // expansion is missing here because the provider was not yet answered.
    EXPECT_EQ(owner_->groupKinds, (std::vector<ULONG>{2, 1}));
}

// The product's owners answer none of the device-side interfaces.
TEST(ListsWithoutStore, AnswersOfThisSystem) {
    // The variable does not hide the namespace of the same name: a name before :: is looked up
    // among namespaces and types only. Being declared first, it is destroyed after h.
    ComInit com;
    class Plain : public com::ObjectRoot, public CqxFDT_ParameterHandlerImpl<Plain> {
    public:
        static std::span<const com::InterfaceEntry> Interfaces() {
            // With only the handler in the map, queries for the store and the partner fail.
            // Building and transferring lists pass that on as E_NOINTERFACE, raising an event
            // gives E_POINTER, and the group search just reports no match with S_FALSE.
            static const com::InterfaceEntry map[] = {com::Entry<Plain, IqxFdtParameterHandler4>()};
            return map;
        }
    };
    com::ComPtr<IqxFdtParameterHandler4> h;
    ASSERT_HRESULT_SUCCEEDED(
        com::Object<Plain>::Create(nullptr, __uuidof(IqxFdtParameterHandler4), reinterpret_cast<void**>(h.Out())));
    auto* p = static_cast<Plain*>(h.get());
    com::Variant list;
    VARIANT_BOOL done = VARIANT_TRUE;
    EXPECT_EQ(p->BuildDownloadList(&list), E_NOINTERFACE);
    EXPECT_EQ(p->BuildUploadList(&list), E_NOINTERFACE);
    EXPECT_EQ(p->DownloadParameterList(list, &done), E_NOINTERFACE);
    EXPECT_EQ(p->UploadParameterList(list, &done), E_NOINTERFACE);
    EXPECT_EQ(p->NotifyParameterEvent(com::Variant(1L), 21), E_POINTER);
    ParameterSubscription entry;
    EXPECT_EQ(p->FindParameterGroup(com::Variant(1L), 21, &entry), S_FALSE);
}

}  // namespace
