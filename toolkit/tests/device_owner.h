// A COM object that owns a parameter handler with device parameters and
// answers both device interfaces with a simulated device that reports each
// transfer at once; it records what the handler tells it (hooks, events,
// page properties, traces). Used by the device-access tests and the transfer
// benchmark.
#pragma once

#include <map>
#include <span>
#include <string>
#include <vector>

#include "../../platform/com/ComPtr.h"
#include "../../platform/com/ObjectRoot.h"
#include "CqxFDT_ParameterHandlerImpl.h"

namespace devicetest {

// Answers the four IDispatch methods with E_NOTIMPL, so a class built on a dual interface writes
// only that interface's own methods. Callers must therefore use the vtable; late-bound calls by
// name or DISPID fail.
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

// The length comes from the BSTR's own prefix, so embedded zero characters survive; a null BSTR,
// which COM treats as an empty string, gives an empty string.
inline std::wstring Text(BSTR b) { return b ? std::wstring(b, SysStringLen(b)) : std::wstring(); }

class CDeviceOwner;

// The simulated device: values by id; reads and writes report at once.
struct Device {
    std::map<ULONG, LONG> values;
    // Being in this map is what makes an id fail; an entry with an empty text fails too.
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
    // Not counted: the owner contains this part, so a counted pointer back would keep the owner
    // alive for good.
    CDeviceOwner& owner_;
};

class CDeviceOwner : public com::ObjectRoot,
                     public CqxFDT_ParameterHandlerImpl<CDeviceOwner>,
                     public NoDispatch<DeviceParameterReader> {
public:
    // Built once, on the first call, and shared by all instances. The two Forward entries go
    // through a member function because their answer depends on flags that a test may switch at
    // run time. IDispatch is reachable through more than one base, so its entry names the base to
    // go through.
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

    // The pointer given out is the member part, not the owner. The reference is taken through the
    // part, which counts it on the owner, so the later Release on that pointer balances it.
    HRESULT QueryAccess(REFIID, void** ppv) {
        if (!answerAccess) return E_NOINTERFACE;
        access_.AddRef();
        *ppv = static_cast<DeviceParameterAccess*>(&access_);
        return S_OK;
    }
    HRESULT QueryReader(REFIID, void** ppv) {
        if (!answerReader) return E_NOINTERFACE;
        // The reader is a base of the owner itself, so the reference goes directly on the owner's
        // count.
        AddRefOwner();
        *ppv = static_cast<DeviceParameterReader*>(this);
        return S_OK;
    }
    // The cast selects one interface base, because several bases declare AddRef and Release.
    ULONG AddRefOwner() { return static_cast<IqxFdtParameterHandler4*>(this)->AddRef(); }
    ULONG ReleaseOwner() { return static_cast<IqxFdtParameterHandler4*>(this)->Release(); }

    // DeviceParameterReader: the transfers' device calls.
    STDMETHODIMP ReadParameter(VARIANT id, VARIANT_BOOL* done) override { return DeviceRead(L"reader", id, done); }
    STDMETHODIMP WriteParameter(VARIANT id, VARIANT value, VARIANT_BOOL* done) override {
        return DeviceWrite(L"reader", id, value, done);
    }

    // Both device interfaces end here; part is only the journal prefix that shows which one was
    // used, as in "reader read 2001". The id is taken from ulVal without a look at its type, so
    // callers pass a 32-bit id. An id with no stored value reads as 0 and gets an entry.
    HRESULT DeviceRead(const wchar_t* part, const VARIANT& id, VARIANT_BOOL* done) {
        if (record) device.calls.push_back(std::wstring(part) + L" read " + std::to_wstring(id.ulVal));
        return Report(id.ulVal, com::Variant(device.values[id.ulVal]), done);
    }
    // The value is converted to a LONG for the store and the journal, so a VT_UI1 of 7 becomes
    // "access write 2001=7", while the report hands back the caller's variant with its own type.
    HRESULT DeviceWrite(const wchar_t* part, const VARIANT& id, const VARIANT& value, VARIANT_BOOL* done) {
        com::Variant v;
        VariantChangeType(&v, const_cast<VARIANT*>(&value), 0, VT_I4);
        if (record)
            device.calls.push_back(std::wstring(part) + L" write " + std::to_wstring(id.ulVal) + L"=" +
                                   std::to_wstring(v.lVal));
        // A failing write leaves the old device value in place, so a later read shows that nothing
        // arrived.
        if (!device.failing.count(id.ulVal)) device.values[id.ulVal] = v.lVal;
        return Report(id.ulVal, value, done);
    }
    // Calls back into the handler before the device call returns and before done is set, so the
    // handler must cope with a result that arrives inside its own request. The simulated failure
    // shows in done and in the reported error text; the HRESULT is the handler's own answer.
    HRESULT Report(ULONG id, const VARIANT& value, VARIANT_BOOL* done) {
        auto failing = device.failing.find(id);
        const bool ok = failing == device.failing.end();
        // Held in a local so that the text outlives the callback; on success the handler gets a
        // null pointer instead of an empty text.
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
    // Governs device calls, events, hooks, property 9997 and progress; page notices, questions and
    // traces are kept either way.
    bool record = true;  // off: nothing is journalled (benchmarks)
    bool IsDtmParameterOwner() const { return dtm; }
    HRESULT GetOwnerDtmState(LONG* s) {
        *s = state;
        return S_OK;
    }
    // Without dtm the event is refused before anything is recorded, so an empty journal also means
    // that no event was accepted.
    HRESULT SendDtmEvent(const VARIANT& id, const VARIANT& value) {
        if (!dtm) return E_NOINTERFACE;
        if (record) events.push_back(L"event" + std::to_wstring(id.lVal) + L" " + std::to_wstring(value.ulVal));
        return S_OK;
    }
    HRESULT NotifyAllPages(const VARIANT& id, BSTR text, const VARIANT&) {
        events.push_back(L"pages " + std::to_wstring(id.ulVal) + L" " + Text(text));
        return S_OK;
    }
    // Property 9997 carries a safe array with the id at index 0 and the value at index 1. A VT_UI1
    // value of 7 for id 2001 is recorded as "9997 2001=7 vt17". Other properties are accepted and
    // dropped.
    HRESULT BroadcastActiveXProperty(LONG property, const VARIANT& value) {
        if (property == 9997 && record) {
            LONG i = 0;
            com::Variant id, v;
            SafeArrayGetElement(value.parray, &i, &id);
            i = 1;
            SafeArrayGetElement(value.parray, &i, &v);
            com::Variant text;
            // Converted into a second variant, so v keeps its type for the vt suffix.
            VariantChangeType(&text, &v, 0, VT_BSTR);
            events.push_back(L"9997 " + std::to_wstring(id.ulVal) + L"=" + Text(text.bstrVal) + L" vt" +
                             std::to_wstring(v.vt));
        }
        return S_OK;
    }
    HRESULT BeginEndParameterUpdate(bool) { return S_OK; }
    long stopAnswer = 7;  // the user's answer to a transfer error: 6 stops
    std::vector<std::wstring> questions;  // the caption, per question
    // Answers at once from stopAnswer, so a transfer error never waits for a user.
    HRESULT AskTransferStop(BSTR, BSTR caption, long* answer) {
        questions.push_back(Text(caption));
        *answer = stopAnswer;
        return S_OK;
    }
    void OnTraceMessage(BSTR text) { traces.push_back(Text(text)); }
    void ShowTransferProgress(std::wstring_view, int percent, bool) {
        if (record) progress.push_back(percent);
    }

    // Static because a parameter definition takes a plain function; it finds its owner through
    // current, which must be set before a hook can run.
    static HRESULT Hook(IUnknown*, ULONG id) {
        if (current->record) current->events.push_back(L"hook " + std::to_wstring(id));
        return S_OK;
    }
    // One pointer for the whole process, so hooks are recorded for one owner at a time.
    static inline CDeviceOwner* current = nullptr;

    Device device;
    std::vector<std::wstring> events, traces;
    std::vector<int> progress;

    ULONG Flags(ULONG id) {
        ParInfo info;
        GetParameterFields(id, 0x4000, &info);
        return info.flags;
    }
    // Bit 0x80 returns the value; with another bit the device value is returned, so the bit must
    // be the one that fills that field.
    com::Variant Value(ULONG id, ULONG bit) {
        ParInfo info;
        GetParameterFields(id, bit, &info);
        return com::Variant(bit == 0x80 ? info.value : info.deviceValue);
    }

protected:
    // Protected, so outside code cannot construct an owner directly. The part only stores the
    // reference here, which is allowed while the owner is still being built.
    CDeviceOwner() : access_(*this) {}

private:
    AccessPart access_;
};

// Asks the owner, so a client gets the same IUnknown from either pointer, as COM identity demands.
inline STDMETHODIMP AccessPart::QueryInterface(REFIID iid, void** ppv) {
    return static_cast<IqxFdtParameterHandler4*>(&owner_)->QueryInterface(iid, ppv);
}
inline STDMETHODIMP_(ULONG) AccessPart::AddRef() { return owner_.AddRefOwner(); }
// The last Release through the part destroys the owner and the part with it.
inline STDMETHODIMP_(ULONG) AccessPart::Release() { return owner_.ReleaseOwner(); }
inline STDMETHODIMP AccessPart::ReadParameter(VARIANT id, VARIANT_BOOL* ok) { return owner_.DeviceRead(L"access", id, ok); }
inline STDMETHODIMP AccessPart::WriteParameter(VARIANT id, VARIANT value, VARIANT_BOOL* ok) {
    return owner_.DeviceWrite(L"access", id, value, ok);
}


// Defines own parameter 1002 and count device parameters from first
// (class 1, VT_UI1, 0 to 200, with hooks); each device value is id % 100.
inline void DefineDeviceParameters(CDeviceOwner& owner, ULONG first, ULONG count, ULONG flags = 0x73) {
    using paramhandler::NumericLimits;
    // One definition serves all parameters: target, persistence, access level and type set for
    // 1002 carry over to the device parameters.
    paramhandler::ParameterDefinition d;
    d.target = &owner.Parameters();
    d.persistent = 1;
    d.flags = 0x71;
    d.accessLevel = 2;
    d.id = 1002;
    d.name = "Polling address";
    d.valueType = VT_UI1;
    // Defined before the loop sets parClass and the hooks, so 1002 stays an own parameter without
    // hooks.
    owner.DefineNumericParameter(d, NumericLimits{0, 20, 5, 5});
    for (ULONG id = first; id < first + count; ++id) {
        d.id = id;
        d.parClass = 1;
        d.flags = flags;
        d.name = "Device value";
        d.hook1 = d.hook2 = d.hook3 = d.hook4 = &CDeviceOwner::Hook;
        owner.DefineNumericParameter(d, NumericLimits{0, 200, 1, 1});
        // Id 2150 gets 50; the remainder is at most 99 and so stays within the limits of 0 to 200.
        owner.device.values[id] = static_cast<LONG>(id % 100);
    }
    // Drops what the definitions themselves recorded, so a test sees only its own events and
    // traces.
    owner.events.clear();
    owner.traces.clear();
}

}  // namespace devicetest
