// IDtm::InitNew on a DTM aggregated by a frame that offers a data-set store:
// the working copy and the copies of the frame's data sets.
#include <windows.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "FdtFrame.h"
#include "com/Bstr.h"
#include "com/ComPtr.h"
#include "com/Variant.h"
#include "dtm_support.h"
#include "qxFdtParameterHandler.h"

using namespace dtmtest;

namespace {

// A VARIANT that holds no string becomes "", which is also the key of the top set, so a VT_EMPTY
// key or parent means the top.
std::wstring Key(const VARIANT& v) { return v.vt == VT_BSTR && v.bstrVal ? v.bstrVal : L""; }

com::Variant Array(const std::vector<std::wstring>& items) {
    SAFEARRAY* a = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(items.size()));
    for (LONG i = 0; i < static_cast<LONG>(items.size()); ++i) {
        // SafeArrayPutElement stores its own copy of the VARIANT and its string, so v may end with
        // each pass.
        com::Variant v(items[static_cast<size_t>(i)].c_str());
        SafeArrayPutElement(a, &i, &v);
    }
    com::Variant out;
    out.vt = VT_ARRAY | VT_VARIANT;
    out.parray = a;
    return out;
}

// Expects a one-dimensional array of VARIANTs that starts at index 0. Anything that is not an
// array gives an empty list, and an element that is not a string gives "", so that positions still
// match.
std::vector<std::wstring> Texts(const VARIANT& v) {
    std::vector<std::wstring> out;
    if ((v.vt & VT_ARRAY) == 0 || v.parray == nullptr) return out;
    for (LONG i = 0; i < static_cast<LONG>(v.parray->rgsabound[0].cElements); ++i) {
        com::Variant e;
        SafeArrayGetElement(v.parray, &i, &e);
        out.push_back(Key(e));
    }
    return out;
}

// The aggregating frame object: a data-set store of its own, the DTM for
// everything else.
class StoreOwner final : public DeviceDataSetAccess {
public:
    struct DataSet {
        std::wstring parent;
        std::map<std::wstring, std::wstring> properties;
        std::vector<std::wstring> children;
    };
    std::map<std::wstring, DataSet> sets;  // "" is the top
    // The logged calls in the order they arrive; the tests compare the whole list, so an extra or
    // reordered call fails them.
    std::vector<std::wstring> calls;
    // The DTM's own IUnknown from the aggregated creation. QueryInterface needs it for the
    // interfaces the store lacks, and the fixture releases it.
    IUnknown* inner = nullptr;
    ULONG refs = 1;

    // Puts a fresh set without children in the map, then appends the id to its parent, which
    // operator[] creates when absent. Add(L"A", L"") leaves sets[L"A"] with parent "" and "A" last
    // among the children of "".
    void Add(const std::wstring& id, const std::wstring& parent, std::map<std::wstring, std::wstring> props = {}) {
        sets[id] = {parent, std::move(props), {}};
        sets[parent].children.push_back(id);
    }

    // IUnknown is answered here because in aggregation the outer object is the identity; the other
    // interfaces come from the inner, so frame and DTM look like one object.
    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, __uuidof(DeviceDataSetAccess))) {
            *ppv = static_cast<DeviceDataSetAccess*>(this);
            AddRef();
            return S_OK;
        }
        return inner->QueryInterface(iid, ppv);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    // Only counts: the store is a member of the fixture and must not delete itself at zero.
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }

    STDMETHODIMP CreateDataSet(VARIANT key, VARIANT parent, VARIANT names, VARIANT values, VARIANT_BOOL* ok) override {
        std::map<std::wstring, std::wstring> props;
        std::vector<std::wstring> n = Texts(names), v = Texts(values);
        for (size_t i = 0; i < n.size() && i < v.size(); ++i) props[n[i]] = v[i];
        calls.push_back(L"create " + Key(key) + L" under " + Key(parent));
        Add(Key(key), Key(parent), props);
        *ok = VARIANT_TRUE;
        return S_OK;
    }
    STDMETHODIMP DeleteDataSet(VARIANT key, VARIANT_BOOL* ok) override {
        calls.push_back(L"delete " + Key(key));
        // The parent is looked up before the set is erased, since the set itself holds its
        // parent's id.
        auto& siblings = sets[sets[Key(key)].parent].children;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), Key(key)), siblings.end());
        sets.erase(Key(key));
        *ok = VARIANT_TRUE;
        return S_OK;
    }
    STDMETHODIMP DataSetExists(VARIANT key, VARIANT_BOOL* exists, VARIANT_BOOL*) override {
        *exists = sets.count(Key(key)) ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    STDMETHODIMP GetChildren(VARIANT key, VARIANT* children, VARIANT_BOOL*) override {
        std::wstring k = key.vt == VT_EMPTY ? L"" : Key(key);
        std::vector<std::wstring> list = sets[k].children;
        // The working copy sits under the top like the sets to be copied, and is left out of the
        // listing so that it is not offered as one of them.
        if (k.empty()) list.erase(std::remove(list.begin(), list.end(), L"WORKING_COPY"), list.end());
        com::Variant a = Array(list);
        return a.Detach(children);
    }
    STDMETHODIMP SetDataSetValue(VARIANT key, VARIANT, VARIANT_BOOL*) override {
        calls.push_back(L"data " + Key(key));
        return S_OK;
    }
    STDMETHODIMP Reserved12(VARIANT, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP GetDataSetValue(VARIANT, VARIANT*, VARIANT_BOOL*) override { return S_OK; }
    STDMETHODIMP Reserved14(VARIANT, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP GetProperties(VARIANT key, VARIANT names, VARIANT* values, VARIANT_BOOL*) override {
        std::vector<std::wstring> out;
        // One answer per asked name, in the same order, and "" for a property the set lacks: asked
        // for "type", set "B" answers "".
        for (const std::wstring& n : Texts(names)) out.push_back(sets[Key(key)].properties[n]);
        com::Variant a = Array(out);
        return a.Detach(values);
    }
};

std::wstring DeviceType() {
    return L"<?xml version=\"1.0\"?><FDT xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">"
           L"<fdt:DtmDeviceType readAccess=\"1\" writeAccess=\"0\"><fdt:VersionInformation name=\"qxVKT RUZ(oV)\" "
           L"vendor=\"Morvane Technologies\"/></fdt:DtmDeviceType></FDT>";
}

class DataSetCopies : public ::testing::Test {
protected:
    void SetUp() override {
        product_.SetDword(L"DevTypes", 7);
        frame_ = fdtframe::Frame::Create();
    }
    void TearDown() override {
        if (store_.inner) {
            // A DTM past Environment runs its thread until it is released.
            com::ComPtr<IUnknown> dtm(static_cast<IUnknown*>(&store_));
            EXPECT_EQ(ReleaseDtm(dtm), S_OK);
            // The inner reference goes after ReleaseDtm, and the frame after both, since
            // Environment handed the frame to the DTM.
            store_.inner->Release();
        }
        frame_->Release();
    }
    LONG InitNew() {
        // COM demands IID_IUnknown when an outer object is passed; what comes back is the inner's
        // own IUnknown.
        EXPECT_EQ(CoCreateInstance(CLSID_HART_DezaZOR, &store_, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   reinterpret_cast<void**>(&store_.inner)),
                  S_OK);
        com::ComPtr<IPersistStreamInit> persist;
        persist.QueryFrom(&store_);
        EXPECT_EQ(persist->InitNew(), S_OK);
        com::ComPtr<IDtm> idtm;
        idtm.QueryFrom(&store_);
        VARIANT_BOOL ok = VARIANT_FALSE;
        EXPECT_EQ(idtm->Environment(com::Bstr(L"DTM_1"), static_cast<IFdtContainer*>(frame_), &ok), S_OK);
        EXPECT_EQ(idtm->InitNew(com::Bstr(DeviceType()), &ok), S_OK);
        com::ComPtr<IqxFdtBaseDTM> base;
        base.QueryFrom(&store_);
        LONG state = 0;
        base->GetDtmState(&state);
        return state;
    }

    Apartment apartment_;
    ProductKey product_;
    fdtframe::Frame* frame_ = nullptr;
    StoreOwner store_;
};

TEST_F(DataSetCopies, WorkingCopyOfTheFramesDataSets) {
    store_.Add(L"WORKING_COPY", L"");
    store_.Add(L"A", L"", {{L"name", L"Plant A"}, {L"path", L"/a"}, {L"treegroup_id", L"7"}});
    store_.Add(L"B", L"");
    // Of A's three children, the one with the device type's name in its id and the one of type
    // "base" are copied; "A other", of type "device", is not.
    store_.Add(L"A qxVKT RUZ(oV) 1", L"A");
    store_.Add(L"A base", L"A", {{L"type", L"base"}});
    store_.Add(L"A other", L"A", {{L"type", L"device"}});
    EXPECT_EQ(InitNew(), 7);
    // The copy goes depth first, A with its children before B, and a copy's id is the source id
    // plus "_COPY": "A base" becomes "A base_COPY" under "A_COPY". The old working copy is deleted
    // first and not reused.
    EXPECT_EQ(store_.calls, (std::vector<std::wstring>{
                                L"delete WORKING_COPY",
                                L"create WORKING_COPY under ",
                                L"create A_COPY under WORKING_COPY",
                                L"create A qxVKT RUZ(oV) 1_COPY under A_COPY",
                                L"create A base_COPY under A_COPY",
                                L"create B_COPY under WORKING_COPY",
                            }));
    EXPECT_EQ(store_.sets[L"A_COPY"].properties[L"name"], L"Plant A");
    EXPECT_EQ(store_.sets[L"A_COPY"].properties[L"treegroup_id"], L"7");
}

TEST_F(DataSetCopies, NoTopLevelDataSetNoWorkingCopy) {
    store_.Add(L"WORKING_COPY", L"");
    // The old working copy goes even with nothing to copy, and no new one is made.
    EXPECT_EQ(InitNew(), 7);
    EXPECT_EQ(store_.calls, (std::vector<std::wstring>{L"delete WORKING_COPY"}));
}

}  // namespace
