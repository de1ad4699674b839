// Device reads and writes of the parameter handler on a test owner with
// device parameters: the owner answers both device interfaces with a
// simulated device that reports each transfer at once, and records what the
// handler tells it (hooks, events, page properties, traces).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "../../platform/com/ComPtr.h"
#include "../../platform/com/ObjectRoot.h"
#include "CqxFDT_ParameterHandlerImpl.h"

namespace {

struct ComInit {
    ComInit() { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
    ~ComInit() { CoUninitialize(); }
};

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

std::wstring Text(BSTR b) { return b ? std::wstring(b, SysStringLen(b)) : std::wstring(); }

class CDeviceOwner;

// The simulated device: values by id; reads and writes report at once.
struct Device {
    std::map<ULONG, LONG> values;
    std::map<ULONG, std::wstring> failing;  // id -> error text
    std::vector<std::wstring> calls;
};

// DeviceParameterAccess of the owner (a part of it, with the owner's identity).
class AccessPart : public NoDispatch<DeviceParameterAccess> {
public:
    explicit AccessPart(CDeviceOwner& owner) : owner_(owner) {}
    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP SetCommunication(IUnknown*) override { return S_OK; }
    STDMETHODIMP ReadParameter(VARIANT id, VARIANT_BOOL* ok) override;
    STDMETHODIMP WriteParameter(VARIANT id, VARIANT value, VARIANT_BOOL* ok) override;

private:
    CDeviceOwner& owner_;
};

class CDeviceOwner : public com::ObjectRoot,
                     public CqxFDT_ParameterHandlerImpl<CDeviceOwner>,
                     public NoDispatch<DeviceParameterReader> {
public:
    static std::span<const com::InterfaceEntry> Interfaces() {
        static const com::InterfaceEntry map[] = {
            com::Entry<CDeviceOwner, IqxFdtParameterHandler4>(),
            com::Entry<CDeviceOwner, IqxFdtParameterInfo>(),
            com::Entry<CDeviceOwner, IqxFdtParameterValidation>(),
            com::Forward<CDeviceOwner, DeviceParameterAccess, &CDeviceOwner::QueryAccess>(),
            com::Forward<CDeviceOwner, DeviceParameterReader, &CDeviceOwner::QueryReader>(),
            com::Entry<CDeviceOwner, IDispatch, IqxFdtParameterHandler4>(),
        };
        return map;
    }

    HRESULT QueryAccess(REFIID, void** ppv) {
        if (!answerAccess) return E_NOINTERFACE;
        access_.AddRef();
        *ppv = static_cast<DeviceParameterAccess*>(&access_);
        return S_OK;
    }
    HRESULT QueryReader(REFIID, void** ppv) {
        if (!answerReader) return E_NOINTERFACE;
        AddRefOwner();
        *ppv = static_cast<DeviceParameterReader*>(this);
        return S_OK;
    }
    ULONG AddRefOwner() { return static_cast<IqxFdtParameterHandler4*>(this)->AddRef(); }
    ULONG ReleaseOwner() { return static_cast<IqxFdtParameterHandler4*>(this)->Release(); }

    // DeviceParameterReader: the transfers' device calls.
    STDMETHODIMP ReadParameter(VARIANT id, VARIANT_BOOL* done) override { return DeviceRead(L"reader", id, done); }
    STDMETHODIMP WriteParameter(VARIANT id, VARIANT value, VARIANT_BOOL* done) override {
        return DeviceWrite(L"reader", id, value, done);
    }

    HRESULT DeviceRead(const wchar_t* part, const VARIANT& id, VARIANT_BOOL* done) {
        device.calls.push_back(std::wstring(part) + L" read " + std::to_wstring(id.ulVal));
        return Report(id.ulVal, com::Variant(device.values[id.ulVal]), done);
    }
    HRESULT DeviceWrite(const wchar_t* part, const VARIANT& id, const VARIANT& value, VARIANT_BOOL* done) {
        com::Variant v;
        VariantChangeType(&v, const_cast<VARIANT*>(&value), 0, VT_I4);
        device.calls.push_back(std::wstring(part) + L" write " + std::to_wstring(id.ulVal) + L"=" +
                               std::to_wstring(v.lVal));
        if (!device.failing.count(id.ulVal)) device.values[id.ulVal] = v.lVal;
        return Report(id.ulVal, value, done);
    }
    HRESULT Report(ULONG id, const VARIANT& value, VARIANT_BOOL* done) {
        auto failing = device.failing.find(id);
        const bool ok = failing == device.failing.end();
        com::Bstr text(ok ? L"" : failing->second.c_str());
        HRESULT hr = static_cast<IqxFdtParameterHandler4*>(this)->OnDeviceTransferResult(
            ok ? VARIANT_TRUE : VARIANT_FALSE, com::Variant(static_cast<unsigned long>(id)), value,
            ok ? nullptr : static_cast<BSTR>(text));
        *done = ok ? VARIANT_TRUE : VARIANT_FALSE;
        return hr;
    }

    // Owner hooks.
    bool dtm = true;
    LONG state = 12;
    bool answerAccess = true, answerReader = true;
    bool IsDtmParameterOwner() const { return dtm; }
    HRESULT GetOwnerDtmState(LONG* s) {
        *s = state;
        return S_OK;
    }
    HRESULT DeviceTransferEvent(ULONG id) {
        if (!dtm) return E_NOINTERFACE;
        events.push_back(L"event9 " + std::to_wstring(id));
        return S_OK;
    }
    HRESULT NotifyAllPages(const VARIANT& id, BSTR text, const VARIANT&) {
        events.push_back(L"pages " + std::to_wstring(id.ulVal) + L" " + Text(text));
        return S_OK;
    }
    HRESULT BroadcastActiveXProperty(LONG property, const VARIANT& value) {
        if (property == 9997) {
            LONG i = 0;
            com::Variant id, v;
            SafeArrayGetElement(value.parray, &i, &id);
            i = 1;
            SafeArrayGetElement(value.parray, &i, &v);
            com::Variant text;
            VariantChangeType(&text, &v, 0, VT_BSTR);
            events.push_back(L"9997 " + std::to_wstring(id.ulVal) + L"=" + Text(text.bstrVal) + L" vt" +
                             std::to_wstring(v.vt));
        }
        return S_OK;
    }
    HRESULT BeginEndParameterUpdate(bool) { return S_OK; }
    void OnTraceMessage(BSTR text) { traces.push_back(Text(text)); }
    void ShowTransferProgress(std::wstring_view, int percent, bool) { progress.push_back(percent); }

    static HRESULT Hook(IUnknown*, ULONG id) {
        current->events.push_back(L"hook " + std::to_wstring(id));
        return S_OK;
    }
    static inline CDeviceOwner* current = nullptr;

    Device device;
    std::vector<std::wstring> events, traces;
    std::vector<int> progress;

    ULONG Flags(ULONG id) {
        ParInfo info;
        GetParameterFields(id, 0x4000, &info);
        return info.flags;
    }
    com::Variant Value(ULONG id, ULONG bit) {
        ParInfo info;
        GetParameterFields(id, bit, &info);
        return com::Variant(bit == 0x80 ? info.value : info.deviceValue);
    }

protected:
    CDeviceOwner() : access_(*this) {}

private:
    AccessPart access_;
};

STDMETHODIMP AccessPart::QueryInterface(REFIID iid, void** ppv) {
    return static_cast<IqxFdtParameterHandler4*>(&owner_)->QueryInterface(iid, ppv);
}
STDMETHODIMP_(ULONG) AccessPart::AddRef() { return owner_.AddRefOwner(); }
STDMETHODIMP_(ULONG) AccessPart::Release() { return owner_.ReleaseOwner(); }
STDMETHODIMP AccessPart::ReadParameter(VARIANT id, VARIANT_BOOL* ok) { return owner_.DeviceRead(L"access", id, ok); }
STDMETHODIMP AccessPart::WriteParameter(VARIANT id, VARIANT value, VARIANT_BOOL* ok) {
    return owner_.DeviceWrite(L"access", id, value, ok);
}

VARIANT Id(ULONG id) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_UI4;
    v.ulVal = id;
    return v;
}

// Parameters: 1002 the DTM's own (class 0); 2001.. device parameters
// (class 1, VT_UI1, 0 to 200) readable and writable, with hooks.
constexpr ULONG kOwn = 1002, kDevice = 2001;

class DeviceAccess : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(com::Object<CDeviceOwner>::Create(nullptr, __uuidof(IqxFdtParameterHandler4),
                                                    reinterpret_cast<void**>(handler_.Out())),
                  S_OK);
        owner_ = static_cast<CDeviceOwner*>(handler_.get());
        CDeviceOwner::current = owner_;
    }
    void Define(ULONG first, ULONG count, ULONG flags = 0x73) {
        using paramhandler::NumericLimits;
        paramhandler::ParameterDefinition d;
        d.target = &owner_->Parameters();
        d.persistent = 1;
        d.flags = 0x71;
        d.accessLevel = 2;
        d.id = kOwn;
        d.name = "Polling address";
        d.valueType = VT_UI1;
        owner_->DefineNumericParameter(d, NumericLimits{0, 20, 5, 5});
        for (ULONG id = first; id < first + count; ++id) {
            d.id = id;
            d.parClass = 1;
            d.flags = flags;
            d.name = "Device value";
            d.hook1 = d.hook2 = d.hook3 = d.hook4 = &CDeviceOwner::Hook;
            owner_->DefineNumericParameter(d, NumericLimits{0, 200, 1, 1});
            owner_->device.values[id] = static_cast<LONG>(id % 100);
        }
        owner_->events.clear();
        owner_->traces.clear();
    }

    ComInit com_;
    com::ComPtr<IqxFdtParameterHandler4> handler_;
    CDeviceOwner* owner_ = nullptr;
};

TEST_F(DeviceAccess, ReadOfTheOwnParameterReadsNothing) {
    Define(kDevice, 1);
    VARIANT_BOOL ok = VARIANT_TRUE;
    EXPECT_EQ(handler_->ReadDeviceParameter(Id(kOwn), &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_FALSE);
    ok = VARIANT_TRUE;
    EXPECT_EQ(handler_->ReadParameterFromDevice(Id(kOwn), &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_FALSE);
    EXPECT_TRUE(owner_->device.calls.empty());
    EXPECT_TRUE(owner_->events.empty());
}

TEST_F(DeviceAccess, ReadOfADeviceParameterStoresTheDeviceValue) {
    Define(kDevice, 1);
    owner_->Parameters().m_map.at(kDevice).flags |= 0x402;  // modified, device mark
    VARIANT_BOOL ok = VARIANT_FALSE;
    EXPECT_EQ(handler_->ReadDeviceParameter(Id(kDevice), &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    EXPECT_EQ(owner_->device.calls, std::vector<std::wstring>{L"access read 2001"});
    // Hook before the read, then the result: event 9, the converted device value shown to the pages.
    EXPECT_EQ(owner_->events, (std::vector<std::wstring>{L"hook 2001", L"event9 2001", L"9997 2001=1 vt17"}));
    const com::Variant device = owner_->Value(kDevice, 0x200000);
    EXPECT_EQ(device.vt, VT_UI1);
    EXPECT_EQ(device.bVal, 1);
    EXPECT_EQ(owner_->Flags(kDevice) & 0x402, 0u);
    EXPECT_TRUE(owner_->LastTransferSucceeded());
    EXPECT_EQ(owner_->LastTransferId(), kDevice);
    EXPECT_EQ(owner_->LastTransferError(), nullptr);

    // The transfer pair runs the hooks on both sides.
    owner_->events.clear();
    EXPECT_EQ(handler_->ReadParameterFromDevice(Id(kDevice), &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    EXPECT_EQ(owner_->device.calls.back(), L"reader read 2001");
    EXPECT_EQ(owner_->events.front(), L"hook 2001");
    EXPECT_EQ(owner_->events.back(), L"hook 2001");
    EXPECT_EQ(owner_->events.size(), 4u);
}

TEST_F(DeviceAccess, WritesByOwnerStateAndParameterClass) {
    const struct Row {
        bool dtm;
        LONG state;
        ULONG id;
        LONG value;
        bool toDevice;   // the device gets the value
        bool stored;     // the handler keeps it
        bool modified;   // flag 0x2 after the write
    } rows[] = {
        {true, 12, kDevice, 7, true, false, false},   // online DTM: the device
        {true, 9, kDevice, 8, false, true, true},     // offline: kept for a download
        {false, 12, kDevice, 9, false, true, true},   // a channel never writes to the device
        {true, 12, kOwn, 10, false, true, false},     // own parameter: a validated store
    };
    Define(kDevice, 1);
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.dtm << " " << row.state << " " << row.id);
        owner_->dtm = row.dtm;
        owner_->state = row.state;
        owner_->device.calls.clear();
        const LONG before = owner_->Value(row.id, 0x80).bVal;
        VARIANT_BOOL ok = VARIANT_FALSE;
        EXPECT_EQ(handler_->WriteDeviceParameter(Id(row.id), com::Variant(row.value), &ok), S_OK);
        EXPECT_EQ(ok, VARIANT_TRUE);
        EXPECT_EQ(owner_->device.calls.size(), row.toDevice ? 1u : 0u);
        const com::Variant value = owner_->Value(row.id, 0x80);
        EXPECT_EQ(value.vt, VT_UI1);
        EXPECT_EQ(value.bVal, row.stored ? row.value : before);
        EXPECT_EQ((owner_->Flags(row.id) & 0x2) != 0, row.modified);
    }
}

TEST_F(DeviceAccess, TransferWriteOfflineWaitsOnlineGoesToTheDevice) {
    Define(kDevice, 1);
    owner_->state = 9;
    VARIANT_BOOL done = VARIANT_FALSE;
    EXPECT_EQ(handler_->WriteParameterToDevice(Id(kDevice), com::Variant(33L), &done), S_OK);
    EXPECT_EQ(done, VARIANT_TRUE);
    EXPECT_TRUE(owner_->device.calls.empty());

    owner_->state = 12;
    done = VARIANT_FALSE;
    EXPECT_EQ(handler_->WriteParameterToDevice(Id(kDevice), com::Variant(33L), &done), S_OK);
    EXPECT_EQ(done, VARIANT_TRUE);
    EXPECT_EQ(owner_->device.calls, std::vector<std::wstring>{L"reader write 2001=33"});
    EXPECT_EQ(owner_->events.front(), L"hook 2001");
    EXPECT_EQ(owner_->events.back(), L"hook 2001");
    EXPECT_EQ(owner_->Value(kDevice, 0x200000).bVal, 33);

    // An own parameter: a validated store without the modified mark.
    owner_->Parameters().m_map.at(kOwn).flags |= 0x2;
    EXPECT_EQ(handler_->WriteParameterToDevice(Id(kOwn), com::Variant(12L), &done), S_OK);
    EXPECT_EQ(owner_->Value(kOwn, 0x80).bVal, 12);
    EXPECT_EQ(owner_->Flags(kOwn) & 0x2, 0u);
}

TEST_F(DeviceAccess, FailedTransferKeepsTheTextTellsThePagesAndTracesItUnformatted) {
    Define(kDevice, 1);
    owner_->device.failing[kDevice] = L"device busy %s %d 100%";
    VARIANT_BOOL ok = VARIANT_TRUE;
    EXPECT_EQ(handler_->ReadDeviceParameter(Id(kDevice), &ok), S_OK);
    EXPECT_FALSE(owner_->LastTransferSucceeded());
    EXPECT_EQ(Text(owner_->LastTransferError()), L"device busy %s %d 100%");
    EXPECT_EQ(owner_->events, (std::vector<std::wstring>{L"hook 2001", L"event9 2001",
                                                         L"pages 2001 device busy %s %d 100%"}));
    EXPECT_EQ(owner_->traces, std::vector<std::wstring>{L"device busy %s %d 100%"});
}

TEST_F(DeviceAccess, RefusalsAndMissingDeviceInterfaces) {
    Define(kDevice, 1);
    VARIANT_BOOL ok = VARIANT_FALSE;
    EXPECT_EQ(handler_->ReadDeviceParameter(Id(0xFFFFFFFF), &ok), E_INVALIDARG);
    EXPECT_EQ(handler_->ReadDeviceParameter(Id(kDevice), nullptr), E_INVALIDARG);
    EXPECT_EQ(handler_->WriteDeviceParameter(Id(0xFFFFFFFF), com::Variant(1L), &ok), E_INVALIDARG);
    EXPECT_EQ(handler_->ReadParameterFromDevice(Id(kDevice), nullptr), E_INVALIDARG);
    EXPECT_EQ(handler_->WriteParameterToDevice(Id(kDevice), com::Variant(1L), nullptr), E_INVALIDARG);
    EXPECT_EQ(handler_->ReadDeviceParameter(Id(4711), &ok), E_INVALIDARG);
    EXPECT_EQ(handler_->OnDeviceTransferResult(VARIANT_TRUE, Id(4711), com::Variant(1L), nullptr), E_INVALIDARG);
    owner_->answerAccess = false;
    EXPECT_EQ(handler_->ReadDeviceParameter(Id(kDevice), &ok), E_FAIL);
    EXPECT_EQ(handler_->WriteDeviceParameter(Id(kDevice), com::Variant(1L), &ok), E_FAIL);
    owner_->answerReader = false;
    EXPECT_EQ(handler_->ReadParameterFromDevice(Id(kDevice), &ok), E_FAIL);
    EXPECT_EQ(handler_->WriteParameterToDevice(Id(kDevice), com::Variant(1L), &ok), E_FAIL);
    EXPECT_TRUE(owner_->device.calls.empty());
}

TEST_F(DeviceAccess, UploadAndDownloadOfHundredDeviceParameters) {
    Define(kDevice, 100);
    VARIANT_BOOL ok = VARIANT_FALSE;
    EXPECT_EQ(handler_->UploadParameters(nullptr, &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    size_t reads = 0;
    for (const auto& c : owner_->device.calls) reads += c.rfind(L"reader read ", 0) == 0;
    EXPECT_EQ(reads, 100u);
    for (ULONG id = kDevice; id < kDevice + 100; ++id) {
        ASSERT_EQ(owner_->Value(id, 0x80).bVal, id % 100) << id;
        ASSERT_EQ(owner_->Flags(id) & 0x2, 0u) << id;
    }

    // Offline writes wait for the download, which sends every writable device parameter.
    owner_->state = 9;
    for (ULONG id = kDevice; id < kDevice + 100; id += 10) {
        ASSERT_EQ(handler_->WriteDeviceParameter(Id(id), com::Variant(150L), &ok), S_OK);
        ASSERT_NE(owner_->Flags(id) & 0x2, 0u);
    }
    owner_->state = 12;
    owner_->device.calls.clear();
    owner_->progress.clear();
    EXPECT_EQ(handler_->DownloadParameters(nullptr, &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    EXPECT_EQ(owner_->device.calls.size(), 100u);
    for (ULONG id = kDevice; id < kDevice + 100; ++id) {
        const bool written = (id - kDevice) % 10 == 0;
        ASSERT_EQ(owner_->device.values[id], written ? 150 : static_cast<LONG>(id % 100)) << id;
        ASSERT_EQ(owner_->Flags(id) & 0x2, 0u) << id;
    }
    EXPECT_FALSE(owner_->progress.empty());
}

}  // namespace
