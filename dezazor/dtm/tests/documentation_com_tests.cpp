// Documentation, the external-document lists and the compare of a data set
// through the registered DTM: the function's page created without a window
// (the module's own page, a scripted stand-in, or none), and a frame that
// aggregates the DTM with a data-set store and device values.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "FdtFrame.h"
#include "TestChannel.h"
#include "XmlHelpers.h"
#include "com/Bstr.h"
#include "com/ComPtr.h"
#include "com/Variant.h"
#include "dtm_support.h"
#include "qxFdtParameterHandler.h"

using com::Bstr;
using com::ComPtr;
using com::Variant;

namespace {

constexpr wchar_t kChannelPage[] = L"qxFDT.viDuduDiviDEDu2_ChannelConfig";

std::wstring FunctionCall(int id) {
    return L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:DTMFunctionCallSchema.xml\" "
           L"xmlns:func=\"x-schema:DTMFunctionsSchema.xml\"><FDTFunctionCall func:functionId=\"" +
           std::to_wstring(id) + L"\"/></FDT>";
}

const wchar_t kDeviceType[] =
    L"<?xml version=\"1.0\"?><FDT xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">"
    L"<fdt:DtmDeviceType readAccess=\"1\" writeAccess=\"0\"><fdt:VersionInformation name=\"qxVKT RUZ(oV)\" "
    L"vendor=\"Morvane Technologies\"/></fdt:DtmDeviceType></FDT>";

// The attribute texts of every DocumentVariable; nullopt when the document
// is not well-formed.
std::optional<std::vector<std::wstring>> Variables(BSTR document, const wchar_t* attribute) {
    ComPtr<IXMLDOMDocument2> doc;
    VARIANT_BOOL ok = VARIANT_FALSE;
    // S_FALSE also gets past FAILED, so ok is checked as well; a null document counts as not
    // well-formed.
    if (document == nullptr || FAILED(LoadPlainXMLDocument(document, doc.Out(), &ok)) || ok != VARIANT_TRUE)
        return std::nullopt;
    // Without the document's prefixes registered, an attribute name such as fdt:name could not be
    // resolved in the XPath. The element is matched by local name and needs no prefix.
    SetSelectionNamespacesFromDocument(doc.get());
    ComPtr<IXMLDOMNodeList> nodes;
    const std::wstring xpath = std::wstring(L"//*[local-name()='DocumentVariable']/@") + attribute;
    std::vector<std::wstring> texts;
    // A well-formed document without a hit gives an empty list, not nullopt.
    if (doc->selectNodes(Bstr(xpath.c_str()), nodes.Out()) != S_OK || !nodes) return texts;
    for (;;) {
        ComPtr<IXMLDOMNode> node;
        if (nodes->nextNode(node.Out()) != S_OK || !node) break;
        Bstr text;
        node->get_text(text.Out());
        texts.emplace_back(text.View());
    }
    return texts;
}

// The element type can be changed to VT_I4 because both types take four bytes, so the same ULONG
// can be put. UI4Array({1, 2}, VT_I4) gives the same numbers under the type VT_ARRAY | VT_I4.
Variant UI4Array(const std::vector<ULONG>& ids, VARTYPE type = VT_UI4) {
    SAFEARRAY* a = SafeArrayCreateVector(type, 0, static_cast<ULONG>(ids.size()));
    for (LONG i = 0; i < static_cast<LONG>(ids.size()); ++i) {
        ULONG v = ids[static_cast<size_t>(i)];
        SafeArrayPutElement(a, &i, &v);
    }
    Variant out;
    out.vt = static_cast<VARTYPE>(VT_ARRAY | type);
    out.parray = a;
    return out;
}

// A stand-in for the function's page: only the information interface, with
// a scripted parameter list (information 16).
class InfoPage final : public IqxFdtActiveXInfo {
public:
    explicit InfoPage(const VARIANT& list) : list_(list) {}
    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IDispatch) && !IsEqualIID(iid, IID_IqxFdtActiveXInfo))
            return E_NOINTERFACE;
        *ppv = static_cast<IqxFdtActiveXInfo*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&refs_); }
    STDMETHODIMP_(ULONG) Release() override {
        const LONG n = InterlockedDecrement(&refs_);
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }
    STDMETHODIMP GetTypeInfoCount(UINT* n) override { return n ? (*n = 0, S_OK) : E_POINTER; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP GetActiveXInfo(VARIANT id, VARIANT* value) override {
        if (value == nullptr) return E_POINTER;
        // Initialised first so that a refusal leaves VT_EMPTY, and because VariantCopy frees what
        // its destination holds.
        VariantInit(value);
        if (id.vt != VT_I4 || id.lVal != 16) return S_FALSE;
        // The caller gets its own copy of the array. An empty list_ also answers S_OK, which is
        // how the test of bad answers plays a page with no list.
        return VariantCopy(value, &list_);
    }
    STDMETHODIMP CheckActiveXValue(VARIANT, VARIANT) override { return E_NOTIMPL; }
    STDMETHODIMP SetFrame(IUnknown*) override { return E_NOTIMPL; }

private:
    // Starts at one for the creator; PageClass::CreateInstance drops that reference once
    // QueryInterface has taken the caller's.
    LONG refs_ = 1;
    Variant list_;
};

// Serves the page's class in this apartment while it lives: a scripted
// stand-in, or no page at all (creation fails).
class PageClass final : public IClassFactory {
public:
    PageClass(const wchar_t* progId, std::optional<Variant> list) : list_(std::move(list)) {
        CLSID clsid{};
        hr_ = CLSIDFromProgID(progId, &clsid);
        if (SUCCEEDED(hr_))
            hr_ = CoRegisterClassObject(clsid, this, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie_);
    }
    ~PageClass() {
        if (SUCCEEDED(hr_)) CoRevokeClassObject(cookie_);
    }
    PageClass(const PageClass&) = delete;
    PageClass& operator=(const PageClass&) = delete;
    HRESULT hr() const { return hr_; }
    int created() const { return created_; }

    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IClassFactory)) return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    // Fixed counts, because the factory lives in the test's scope and ends with it, not with the
    // last reference; QueryInterface can therefore skip AddRef.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        // nullopt plays a class that cannot be created; an empty Variant is a different case, a
        // page that exists and answers with nothing.
        if (!list_) return CLASS_E_CLASSNOTAVAILABLE;
        ++created_;
        auto* page = new InfoPage(*list_);
        const HRESULT hr = page->QueryInterface(iid, ppv);
        // Drops the creator's reference. After a failed QueryInterface it is the last one, and the
        // page deletes itself.
        page->Release();
        return hr;
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }

private:
    std::optional<Variant> list_;
    HRESULT hr_ = E_FAIL;
    DWORD cookie_ = 0;
    int created_ = 0;
};

class Documentation : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sta_.hr(), S_OK);
        ASSERT_EQ(channels_.hr(), S_OK);
        frame_ = fdtframe::Frame::Create();
        frame_->script().otherChildNodes = L"<FDT><DtmChildList><DtmSystemTagList/></DtmChildList></FDT>";
        ASSERT_EQ(dtmtest::CreateDtm(dtm_), S_OK);
        ComPtr<IPersistStreamInit> persist;
        ASSERT_EQ(persist.QueryFrom(dtm_.get()), S_OK);
        ASSERT_EQ(persist->InitNew(), S_OK);
        ASSERT_EQ(idtm_.QueryFrom(dtm_.get()), S_OK);
        ASSERT_EQ(documentation_.QueryFrom(dtm_.get()), S_OK);
        ASSERT_EQ(handler_.QueryFrom(dtm_.get()), S_OK);
        VARIANT_BOOL ok = VARIANT_FALSE;
        // Environment comes before InitNew, and both before Config. SetUp stops short of Config so
        // that a test can look at the unconfigured DTM and then choose the user level.
        ASSERT_EQ(idtm_->Environment(Bstr(L"DTM_1"), static_cast<IFdtContainer*>(frame_), &ok), S_OK);
        ASSERT_EQ(idtm_->InitNew(Bstr(kDeviceType), &ok), S_OK);
        ASSERT_EQ(ok, VARIANT_TRUE);
    }
    void Config(const wchar_t* level) {
        VARIANT_BOOL ok = VARIANT_FALSE;
        const std::wstring info = std::wstring(L"<?xml version=\"1.0\"?><FDT><FDTUserInformation userLevel=\"") +
                                  level + L"\"/></FDT>";
        ASSERT_EQ(idtm_->Config(Bstr(info.c_str()), &ok), S_OK);
        ASSERT_EQ(ok, VARIANT_TRUE);
    }
    void TearDown() override {
        // The other interfaces go first, so that dtm_ is the fixture's last reference when
        // ReleaseDtm runs. The frame goes last because the DTM was given it in Environment.
        documentation_ = nullptr;
        handler_ = nullptr;
        idtm_ = nullptr;
        if (dtm_) {
            EXPECT_EQ(dtmtest::ReleaseDtm(dtm_), S_OK);
        }
        dtm_ = nullptr;
        if (frame_) frame_->Release();
    }
    HRESULT Document(int function, Bstr& document) {
        return documentation_->GetDocumentation(Bstr(FunctionCall(function).c_str()), document.Out());
    }
    // "name (type)" of a DTM parameter as the document names it.
    std::wstring NameText(ULONG id) {
        Variant value, lower, upper, defaultValue, flags;
        Bstr name;
        unsigned short type = 0;
        EXPECT_EQ(handler_->GetParameter(Variant(id), value.Out(), name.Out(), &type, lower.Out(), upper.Out(),
                                         defaultValue.Out(), flags.Out()),
                  S_OK);
        const std::map<unsigned short, std::wstring> names = {
            {VT_BSTR, L"VT_BSTR"}, {VT_UI1, L"VT_UI1"}, {VT_BOOL, L"VT_BOOL"}, {VT_UI4, L"VT_UI4"},
            {VT_I4, L"VT_I4"},     {VT_R8, L"VT_R8"}};
        const auto found = names.find(type);
        return std::wstring(name.View()) + L" (" + (found == names.end() ? L"?" : found->second) + L")";
    }

    dtmtest::Apartment sta_;
    fdtframe::ChannelClass channels_;
    fdtframe::Frame* frame_ = nullptr;
    ComPtr<IUnknown> dtm_;
    ComPtr<IDtm> idtm_;
    ComPtr<IDtmDocumentation> documentation_;
    ComPtr<IqxFdtParameterHandler4> handler_;
};

TEST_F(Documentation, RefusedBeforeConfigurationAndForObservers) {
    Bstr document;
    // The null pointer is reported even though the state alone would give S_FALSE, so it is
    // checked first.
    EXPECT_EQ(documentation_->GetDocumentation(Bstr(FunctionCall(3).c_str()), nullptr), E_POINTER);
    EXPECT_EQ(Document(3, document), S_FALSE);  // state 7
    EXPECT_FALSE(document);
    Config(L"observer");
    EXPECT_EQ(Document(3, document), S_FALSE);
    // An observer gets an allocated string of length 0, while the unconfigured DTM gave a null
    // one. Pointer and length are checked apart because a null BSTR also counts as a string of
    // length 0.
    ASSERT_TRUE(document);
    EXPECT_EQ(document.Length(), 0u);
}

TEST_F(Documentation, FunctionsWithoutADocument) {
    Config(L"planningEngineer");
    Bstr document;
    // Not printable: an empty text.
    EXPECT_EQ(Document(2, document), S_OK);
    ASSERT_TRUE(document);
    EXPECT_EQ(document.Length(), 0u);
    // Not in the table: no text.
    EXPECT_EQ(Document(99, document), S_FALSE);
    EXPECT_FALSE(document);
    // A call that does not name a function: an empty text.
    EXPECT_EQ(documentation_->GetDocumentation(Bstr(L"<broken"), document.Out()), S_FALSE);
    ASSERT_TRUE(document);
    EXPECT_EQ(document.Length(), 0u);
}

// The expected names come from the page itself, not from a fixed list, so the test holds when the
// page shows other parameters; it fails when the document leaves out, adds or reorders one.
TEST_F(Documentation, ListsTheRegisteredPagesParametersInItsOrder) {
    Config(L"planningEngineer");
    // The module's own page, created here the same way, says what it shows.
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(kChannelPage, &clsid), S_OK);
    ComPtr<IqxFdtActiveXInfo> page;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IqxFdtActiveXInfo,
                               reinterpret_cast<void**>(page.Out())),
              S_OK);
    Variant list;
    ASSERT_EQ(page->GetActiveXInfo(Variant(16L), list.Out()), S_OK);
    page = nullptr;
    ASSERT_EQ(list.vt, VT_ARRAY | VT_UI4);
    std::vector<std::wstring> expected;
    for (LONG i = 0; i < static_cast<LONG>(list.parray->rgsabound[0].cElements); ++i) {
        ULONG id = 0;
        ASSERT_EQ(SafeArrayGetElement(list.parray, &i, &id), S_OK);
        expected.push_back(NameText(id));
    }

    Bstr document;
    ASSERT_EQ(Document(3, document), S_OK);
    // Variables returns an optional, and nullopt is never equal to a vector, so a document that
    // does not parse fails here too.
    EXPECT_EQ(Variables(document, L"fdt:name"), expected) << std::wstring(document.View());
}

TEST_F(Documentation, WithoutThePageEveryPersistentParameter) {
    Config(L"planningEngineer");
    // Has to live until Document returns: with it the page's creation fails, and the document
    // falls back on the persistent parameters instead of failing.
    PageClass none(kChannelPage, std::nullopt);
    ASSERT_EQ(none.hr(), S_OK);
    Bstr document;
    ASSERT_EQ(Document(3, document), S_OK);
    EXPECT_EQ(Variables(document, L"fdt:name"),
              (std::vector<std::wstring>{L"DTM Tag (VT_BSTR)", L"Device ID (VT_UI1)", L"Primary Master (VT_BOOL)",
                                         L"Preamble Count (VT_UI1)", L"Retry Count (VT_UI1)",
                                         L"Maximum address for scanning (VT_UI1)",
                                         L"ID of qxKelo adapter (VT_UI4)"}))
        << std::wstring(document.View());
    // Index 3 is the fourth name above, Preamble Count: names and display texts come in the same
    // order.
    EXPECT_EQ(Variables(document, L"fdt:display")->at(3), L"5");  // the preamble count's default
}

TEST_F(Documentation, AScriptedPageAndEscapedValues) {
    Config(L"planningEngineer");
    const std::wstring tag = L"a \"b\" & <c>";
    // The tag holds quotes, an ampersand and angle brackets, so written as it is it would break
    // the attribute.
    ASSERT_EQ(handler_->SetParameterValue(Variant(1ul), Variant(tag.c_str())), S_OK);
    // An unknown id is left out; the others in the page's order.
    PageClass scripted(kChannelPage, UI4Array({1002, 424242, 1}));
    ASSERT_EQ(scripted.hr(), S_OK);
    Bstr document;
    ASSERT_EQ(Document(3, document), S_OK);
    EXPECT_EQ(scripted.created(), 1);
    // The page lists 1002 before 1, so Preamble Count precedes DTM Tag; sorted by id the order
    // would be reversed.
    EXPECT_EQ(Variables(document, L"fdt:name"),
              (std::vector<std::wstring>{L"Preamble Count (VT_UI1)", L"DTM Tag (VT_BSTR)"}))
        << std::wstring(document.View());
    // Read through the parser, the tag has to come back unchanged. The raw text is searched as
    // well, because a parser would accept a bare ">" in an attribute and so not show whether it
    // was escaped.
    EXPECT_EQ(Variables(document, L"fdt:display"), (std::vector<std::wstring>{L"5", tag}));
    EXPECT_NE(std::wstring(document.View()).find(L"fdt:display=\"a &quot;b&quot; &amp; &lt;c&gt;\""),
              std::wstring::npos)
        << std::wstring(document.View());
}

TEST_F(Documentation, APageAnsweringAnotherFormFailsTheDocument) {
    Config(L"planningEngineer");
    struct Case {
        const wchar_t* what;
        Variant answer;
    };
    // The first is a list with the wrong element type, the second an empty VARIANT returned with
    // S_OK, the third a single number instead of an array.
    const Case cases[] = {{L"signed ids", UI4Array({1, 2}, VT_I4)}, {L"no list", Variant()}, {L"a number", Variant(1ul)}};
    for (const Case& c : cases) {
        PageClass scripted(kChannelPage, c.answer);
        ASSERT_EQ(scripted.hr(), S_OK);
        Bstr document;
        // A page that can be created but answers wrongly gives no document at all, unlike a
        // missing page, where the persistent parameters stand in.
        EXPECT_EQ(Document(3, document), S_FALSE) << c.what;
        EXPECT_FALSE(document) << c.what;
    }
}

TEST_F(Documentation, NoExternalDocuments) {
    ComPtr<IqxFdtExtDocument> ext;
    ASSERT_EQ(ext.QueryFrom(dtm_.get()), S_OK);
    for (const wchar_t* type : {L"", L"HART", L"<&\">"}) {
        Bstr text;
        EXPECT_EQ(ext->GetDtmDocuments(text.Out(), Bstr(type)), S_OK);
        EXPECT_FALSE(text) << type;
        EXPECT_EQ(ext->GetDeviceBitmaps(text.Out(), Bstr(type)), S_OK);
        EXPECT_FALSE(text) << type;
        EXPECT_EQ(ext->GetDeviceIcons(text.Out(), Bstr(type)), S_OK);
        EXPECT_FALSE(text) << type;
    }
    EXPECT_EQ(ext->GetDtmDocuments(nullptr, Bstr(L"")), E_POINTER);
}

// ------------------------------------------------------------ compare

std::wstring Key(const VARIANT& v) { return v.vt == VT_BSTR && v.bstrVal ? v.bstrVal : L""; }

// The aggregating frame object: data sets whose values list parameter ids,
// and the device's values; the DTM for everything else.
class CompareOwner final : public DeviceDataSetAccess, public DeviceValueReader {
public:
    struct DataSet {
        std::vector<LONG> ids;  // none: the value is left as handed in
        std::vector<std::wstring> children;
    };
    std::map<std::wstring, DataSet> sets;
    std::map<LONG, Variant> device;  // absent: the read fails
    bool offerReader = true;
    // Ids in the order they were asked for, failed reads included.
    std::vector<LONG> reads;
    IUnknown* inner = nullptr;

    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
        // Both bases have an IUnknown of their own; answering with the DeviceDataSetAccess one
        // each time keeps the object's COM identity single.
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, __uuidof(DeviceDataSetAccess))) {
            *ppv = static_cast<DeviceDataSetAccess*>(this);
            return S_OK;
        }
        if (IsEqualIID(iid, __uuidof(DeviceValueReader))) {
            if (!offerReader) {
                *ppv = nullptr;
                return E_NOINTERFACE;
            }
            *ppv = static_cast<DeviceValueReader*>(this);
            return S_OK;
        }
        return inner->QueryInterface(iid, ppv);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }

    STDMETHODIMP CreateDataSet(VARIANT, VARIANT, VARIANT, VARIANT, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP DeleteDataSet(VARIANT, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP DataSetExists(VARIANT, VARIANT_BOOL*, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP GetChildren(VARIANT key, VARIANT* children, VARIANT_BOOL*) override {
        const auto& list = sets[Key(key)].children;
        SAFEARRAY* a = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(list.size()));
        for (LONG i = 0; i < static_cast<LONG>(list.size()); ++i) {
            Variant v(list[static_cast<size_t>(i)].c_str());
            SafeArrayPutElement(a, &i, &v);
        }
        VariantInit(children);
        children->vt = VT_ARRAY | VT_VARIANT;
        children->parray = a;
        return S_OK;
    }
    STDMETHODIMP SetDataSetValue(VARIANT, VARIANT, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP Reserved12(VARIANT, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP GetDataSetValue(VARIANT key, VARIANT* value, VARIANT_BOOL*) override {
        const auto& ids = sets[Key(key)].ids;
        // A set without ids answers S_OK and leaves the value alone, so the DTM goes on with
        // whatever it passed in.
        if (ids.empty()) return S_OK;
        SAFEARRAY* a = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(ids.size()));
        for (LONG i = 0; i < static_cast<LONG>(ids.size()); ++i) {
            Variant v(ids[static_cast<size_t>(i)]);
            SafeArrayPutElement(a, &i, &v);
        }
        // Unlike in GetChildren the value may come in filled, so its content is freed before the
        // array replaces it.
        VariantClear(value);
        value->vt = VT_ARRAY | VT_VARIANT;
        value->parray = a;
        return S_OK;
    }
    STDMETHODIMP Reserved14(VARIANT, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP GetProperties(VARIANT, VARIANT, VARIANT*, VARIANT_BOOL*) override { return E_NOTIMPL; }

    STDMETHODIMP GetDeviceValue(VARIANT id, VARIANT* value) override {
        if (id.vt != VT_I4) return E_INVALIDARG;
        // Logged before the lookup, so that a failing read counts: with 1 erased from device,
        // reads is still {1}.
        reads.push_back(id.lVal);
        const auto found = device.find(id.lVal);
        if (found == device.end()) return E_FAIL;
        VariantInit(value);
        return VariantCopy(value, &found->second);
    }
};

class DataSetCompare : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sta_.hr(), S_OK);
        // The cast picks one of the two IUnknown bases; without it the conversion would be
        // ambiguous. It is the same one QueryInterface returns for IUnknown.
        ASSERT_EQ(CoCreateInstance(CLSID_HART_DezaZOR, static_cast<DeviceDataSetAccess*>(&owner_),
                                   CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&owner_.inner)),
                  S_OK);
        ASSERT_EQ(base_.QueryFrom(static_cast<DeviceDataSetAccess*>(&owner_)), S_OK);
        ComPtr<IqxFdtParameterInfo> info;
        ASSERT_EQ(info.QueryFrom(static_cast<DeviceDataSetAccess*>(&owner_)), S_OK);
        // Parameters 1 and 1002 become compared device parameters; 1000 stays the DTM's own.
        for (ULONG id : {1ul, 1002ul}) {
            Variant flags;
            // The flags are read first and written back with bit 0x10 added, so the parameter's
            // other flags stay as they were.
            ASSERT_EQ(info->GetParameterAttribute(Variant(id), Variant(0x4000L), flags.Out()), S_OK);
            ASSERT_EQ(info->SetParameterAttribute(Variant(id), Variant(0x1L), Variant(1ul)), S_OK);
            ASSERT_EQ(info->SetParameterAttribute(Variant(id), Variant(0x4000L), Variant(flags.ulVal | 0x10ul)), S_OK);
            ASSERT_EQ(info->SetParameterAttribute(Variant(id), Variant(0x200L), Variant(static_cast<short>(1))), S_OK);
            Variant value;
            // The value read from the DTM becomes the device's, so an untouched fixture compares
            // as equal, and a test makes a difference by changing device.
            ASSERT_EQ(info->GetParameterAttribute(Variant(id), Variant(0x80L), value.Out()), S_OK);
            owner_.device[static_cast<LONG>(id)] = value;
        }
        // A value is there for 1000, so a read of it would succeed; that it is missing from the
        // expected reads shows that the DTM does not ask.
        owner_.device[1000] = Variant(static_cast<unsigned char>(7));
        // TOP mixes a parameter that is not compared, a compared one and an unknown id; only 1
        // leads to a read.
        owner_.sets[L"TOP"] = {{1000, 1, 424242}, {L"CHILD_A", L"CHILD_B"}};
        owner_.sets[L"CHILD_A"] = {{1002}, {L"GRAND"}};
        owner_.sets[L"CHILD_B"] = {{}, {}};
        // GRAND repeats id 1 from TOP, which shows that each data set is compared by itself and
        // that a value is read anew.
        owner_.sets[L"GRAND"] = {{1}, {}};
    }
    void TearDown() override {
        // base_ goes before the inner reference. ReleaseDtm is not used, as this fixture never
        // calls Environment.
        base_ = nullptr;
        if (owner_.inner) owner_.inner->Release();
    }
    struct Result {
        HRESULT hr;
        bool equal;
        std::wstring error;
    };
    Result Run(const wchar_t* top = L"TOP") {
        Bstr error;
        // Has to start as true with an empty error: a false or a text on entry ends the call
        // before anything is compared.
        VARIANT_BOOL equal = VARIANT_TRUE;
        const HRESULT hr = base_->CompareDataSetParameters(Variant(top), error.Out(), &equal);
        return {hr, equal != VARIANT_FALSE, std::wstring(error.View())};
    }

    dtmtest::Apartment sta_;
    CompareOwner owner_;
    ComPtr<IqxFdtBaseDTM> base_;
};

constexpr wchar_t kCommunicationError[] = L"<fdt:CommunicationError communicationError=\"dtmSpecific\" tag=\"tag\"/>";

TEST_F(DataSetCompare, WalksTheTreeUntilTheFirstDifference) {
    struct Case {
        const wchar_t* what;
        std::function<void(CompareOwner&)> change;
        bool equal;
        std::wstring error;
        std::vector<LONG> reads;
    };
    // The tree is walked depth first: 1 in TOP, 1002 in CHILD_A, 1 in GRAND, and nothing for
    // CHILD_B. With 1002 changed the walk stops there, so GRAND is not read. With 1 erased the
    // first read fails, and the result is unequal with an error text. Without a reader the data
    // sets count as equal and nothing is read.
    const Case cases[] = {
        {L"all equal", [](CompareOwner&) {}, true, L"", {1, 1002, 1}},
        {L"a child differs", [](CompareOwner& o) { o.device[1002] = Variant(static_cast<unsigned char>(6)); }, false,
         L"", {1, 1002}},
        {L"a read fails", [](CompareOwner& o) { o.device.erase(1); }, false, kCommunicationError, {1}},
        {L"no device values", [](CompareOwner& o) { o.offerReader = false; }, true, L"", {}},
    };
    const auto saved = owner_.device;
    for (const Case& c : cases) {
        // The changes alter the shared owner, one even erases a value, so each case starts again
        // from the saved state.
        owner_.device = saved;
        owner_.offerReader = true;
        owner_.reads.clear();
        c.change(owner_);
        const Result r = Run();
        // The call itself succeeds in each case; a difference and a failed read are reported only
        // through the two out values.
        EXPECT_EQ(r.hr, S_OK) << c.what;
        EXPECT_EQ(r.equal, c.equal) << c.what;
        EXPECT_EQ(r.error, c.error) << c.what;
        EXPECT_EQ(owner_.reads, c.reads) << c.what;
    }
}

TEST_F(DataSetCompare, AnEarlierResultEndsTheCallAtOnce) {
    // A text that is already there stops the call: it returns S_OK and leaves both values alone.
    // The string stays the test's to free.
    BSTR earlier = SysAllocString(L"<earlier/>");
    VARIANT_BOOL equal = VARIANT_TRUE;
    EXPECT_EQ(base_->CompareDataSetParameters(Variant(L"TOP"), &earlier, &equal), S_OK);
    EXPECT_EQ(std::wstring(earlier), L"<earlier/>");
    EXPECT_EQ(equal, VARIANT_TRUE);
    SysFreeString(earlier);
    equal = VARIANT_FALSE;
    // A null error pointer is refused with E_INVALIDARG, although equal is false, which alone
    // would end the call with S_OK as the next call shows.
    EXPECT_EQ(base_->CompareDataSetParameters(Variant(L"TOP"), nullptr, &equal), E_INVALIDARG);
    Bstr none;
    EXPECT_EQ(base_->CompareDataSetParameters(Variant(L"TOP"), none.Out(), &equal), S_OK);
    EXPECT_EQ(equal, VARIANT_FALSE);
    EXPECT_TRUE(owner_.reads.empty());
}

TEST(DataSetCompareWithoutStore, NeedsTheFramesDataSets) {
    dtmtest::Apartment sta;
    ComPtr<IUnknown> dtm;
    ASSERT_EQ(dtmtest::CreateDtm(dtm), S_OK);
    ComPtr<IqxFdtBaseDTM> base;
    ASSERT_EQ(base.QueryFrom(dtm.get()), S_OK);
    Bstr error;
    VARIANT_BOOL equal = VARIANT_TRUE;
    // Created without an outer object, the DTM has no data-set store to ask, and the compare ends
    // with E_POINTER.
    EXPECT_EQ(base->CompareDataSetParameters(Variant(L"TOP"), error.Out(), &equal), E_POINTER);
}

}  // namespace
