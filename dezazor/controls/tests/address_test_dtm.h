// A DTM and a channel for the address pages' tests: the recording DTM with
// its state, its channel collection (item 1: the channel) and its HART
// interface, and a HART channel whose child DTMs, devices and answers the
// test sets; every call is recorded as a line of text.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <functional>
#include <string>
#include <vector>

#include "com/Bstr.h"
#include "no_dispatch.h"
#include "recording_dtm.h"
#include "viDUDU_DEZAZOR.h"

namespace addresstest {

using scantest::VariantText;

// One entry of the channel's device list; its position in the list is the index GetDeviceInfo
// takes.
struct Device {
    BYTE address;
    long inUse;
};

// Reference counting here only counts: Release never deletes, so the test owns the object and must
// keep it alive for as long as anything holds a pointer to it.
class TestChannel : public IHART_Channel {
public:
    // A reference to the caller's list, not a copy. When the DTM's own list is passed in, the
    // calls to both objects stand in one sequence and their order can be checked; the list must
    // outlive the channel.
    std::vector<std::wstring>& calls;
    explicit TestChannel(std::vector<std::wstring>& journal) : calls(journal) {}

    // Answers.
    std::wstring childTag = L"TT-101";
    // A fixed answer: neither ChangeAddress nor SetDeviceDtmInfo updates it, so a test that wants
    // the new address read back sets it itself.
    BYTE childAddress = 3;
    // Set a failing code in one of these results to make just that call fail; the call is still
    // recorded.
    HRESULT childInfoResult = S_OK;
    HRESULT setInfoResult = S_OK;
    HRESULT changeResult = S_OK;
    std::vector<Device> devices;
    // Runs inside ChangeAddress (a long change, a click meanwhile).
    std::function<void()> duringChange;

    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        // One pointer serves all three ids, because IHART_Channel derives from IDispatch and so
        // from IUnknown.
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch) || IsEqualIID(iid, __uuidof(IHART_Channel)))
            *ppv = static_cast<IHART_Channel*>(this);
        if (*ppv == nullptr) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    PAGETEST_NO_DISPATCH

    STDMETHODIMP GetNumberOfDevices(long* count) override {
        *count = static_cast<long>(devices.size());
        return S_OK;
    }
    // Only the address and the in-use value come from the test's list; the rest is filler. The
    // three strings are newly allocated on each call and belong to the caller, who frees them.
    STDMETHODIMP GetDeviceInfo(long index, BYTE* poll, long* inUse, BSTR* tag, BSTR* manufacturer, BSTR* type,
                               BYTE* deviceType, long* id, BYTE* hw, BYTE* sw) override {
        // Indexes count from 0: with two devices 0 and 1 are answered, while 2 and -1 fail before
        // any output is written.
        if (index < 0 || index >= static_cast<long>(devices.size())) return E_FAIL;
        *poll = devices[static_cast<size_t>(index)].address;
        *inUse = devices[static_cast<size_t>(index)].inUse;
        *tag = SysAllocString(L"TAG");
        *manufacturer = SysAllocString(L"M");
        *type = SysAllocString(L"T");
        *deviceType = 7;
        *id = index;
        *hw = *sw = 1;
        return S_OK;
    }
    // The methods that answer E_NOTIMPL are neither recorded nor write to their outputs.
    STDMETHODIMP StartScan() override { return E_NOTIMPL; }
    STDMETHODIMP StopScan() override { return E_NOTIMPL; }
    STDMETHODIMP IsScanFinished(long*, long*) override { return E_NOTIMPL; }
    // Two lines are recorded, one before and one after the hook, so whatever the hook causes to be
    // recorded in the same list stands between them. A change from 3 to 5 gives "ChangeAddress 3
    // 5" and then "ChangeAddress done", even when the result is a failure.
    STDMETHODIMP ChangeAddress(BYTE from, BYTE to) override {
        calls.push_back(L"ChangeAddress " + std::to_wstring(from) + L" " + std::to_wstring(to));
        // The hook is optional, and calling an empty std::function would throw.
        if (duringChange) duringChange();
        calls.push_back(L"ChangeAddress done");
        return changeResult;
    }
    STDMETHODIMP GetChildDtmCount(ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP GetChildDtmInfoByIndex(ULONG, BSTR*, BSTR*, BYTE*) override { return E_NOTIMPL; }
    STDMETHODIMP GetChildDtmInfoBySysTag(BSTR systemTag, BSTR* tag, BYTE* address) override {
        // Recorded before the result is looked at, so a refused call still shows. A null system
        // tag is written as "(null)", since appending a null pointer to a wstring is undefined.
        calls.push_back(std::wstring(L"GetChildDtmInfoBySysTag ") + (systemTag ? systemTag : L"(null)"));
        if (FAILED(childInfoResult)) return childInfoResult;
        *tag = SysAllocString(childTag.c_str());
        *address = childAddress;
        return S_OK;
    }
    // The line reads name, system tag, address, tag: "S1", 5 and "TT-101" give "SetDeviceDtmInfo
    // S1 5 TT-101". A null tag leaves the line ending in a space. Nothing is stored, only
    // recorded.
    STDMETHODIMP SetDeviceDtmInfo(BSTR systemTag, BYTE address, BSTR tag) override {
        calls.push_back(std::wstring(L"SetDeviceDtmInfo ") + (systemTag ? systemTag : L"(null)") + L" " +
                        std::to_wstring(address) + L" " + (tag ? tag : L""));
        return setInfoResult;
    }
    STDMETHODIMP ChildDtmChanged(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP UpdateChildList() override { return E_NOTIMPL; }
    STDMETHODIMP GetChannelName(BSTR*) override { return E_NOTIMPL; }

    ULONG refs = 1;
};

class TestChannels : public IFdtChannelCollection {
public:
    // Borrowed, not counted: the test keeps the channel alive. Null stands for an empty
    // collection.
    IUnknown* item = nullptr;
    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, __uuidof(IFdtChannelCollection)))
            *ppv = static_cast<IFdtChannelCollection*>(this);
        if (*ppv == nullptr) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    PAGETEST_NO_DISPATCH
    STDMETHODIMP GetItem(VARIANT index, IUnknown** channel) override {
        *channel = nullptr;
        // The index counts from 1 and must be a VT_I4; the same number in another variant type is
        // refused, as is any index while there is no item.
        if (index.vt != VT_I4 || index.lVal != 1 || item == nullptr) return E_INVALIDARG;
        // The caller gets a reference of its own and releases it.
        item->AddRef();
        *channel = item;
        return S_OK;
    }
    STDMETHODIMP GetCount(long* count) override {
        *count = item ? 1 : 0;
        return S_OK;
    }
    STDMETHODIMP GetEnumerator(IUnknown**) override { return E_NOTIMPL; }
    ULONG refs = 1;
};

// The recording DTM with the interfaces the address pages ask for; each can
// be withheld.
class AddressDtm : public scantest::RecordingDtm,
                   public IDtmChannel,
                   public IqxFdtBaseDTM,
                   public IHART_DezaZOR {
public:
    // Part of the DTM, so it lives exactly as long as the DTM does; its own count never frees it.
    TestChannels channels;
    // With a flag cleared, the query for that interface goes on to RecordingDtm, as for an
    // interface this class does not add.
    bool offerChannel = true;
    bool offerHart = true;
    bool offerBase = true;
    // Read afresh on every GetDtmState call, so a test may change it between two steps.
    long state = 8;

    // Takes no reference on the channel. With null the collection reports a count of 0 and GetItem
    // fails.
    explicit AddressDtm(IUnknown* channel) { channels.item = channel; }

    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        // IUnknown is not answered here but left to RecordingDtm, so the object has one identity
        // whichever interface is asked.
        if (offerChannel && IsEqualIID(iid, __uuidof(IDtmChannel)))
            *ppv = static_cast<IDtmChannel*>(this);
        else if (offerBase && IsEqualIID(iid, __uuidof(IqxFdtBaseDTM)))
            *ppv = static_cast<IqxFdtBaseDTM*>(this);
        else if (offerHart && IsEqualIID(iid, __uuidof(IHART_DezaZOR)))
            *ppv = static_cast<IHART_DezaZOR*>(this);
        else
            return RecordingDtm::QueryInterface(iid, ppv);
        // Every interface shares the one count kept by RecordingDtm; the overrides below lead
        // there too.
        RecordingDtm::AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return RecordingDtm::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return RecordingDtm::Release(); }
    PAGETEST_NO_DISPATCH

    // The parameter's value and state (editable) for the page's display.
    STDMETHODIMP GetParameter(VARIANT id, VARIANT* value, BSTR*, unsigned short*, VARIANT*, VARIANT*, VARIANT*,
                              VARIANT* flags) override {
        // The value comes from the recording DTM's own answer; a failure is passed on before the
        // flags are touched.
        HRESULT hr = GetParameterValue(id, value);
        if (FAILED(hr)) return hr;
        // Frees what the caller's variant held before it is overwritten, so the caller must pass
        // an initialised one.
        VariantClear(flags);
        flags->vt = VT_UI4;
        flags->ulVal = 1;
        return S_OK;
    }

    // IDtmChannel
    STDMETHODIMP GetChannels(IUnknown** out) override {
        // The reference handed to the caller, who releases it.
        channels.AddRef();
        *out = static_cast<IFdtChannelCollection*>(&channels);
        return S_OK;
    }

    // IHART_DezaZOR
    STDMETHODIMP DeviceDtmAdded(BSTR) override { return E_NOTIMPL; }
    // Goes into the DTM's list of calls, so its place among the other calls can be checked.
    STDMETHODIMP ClosingSetDtmAddrActXNotification() override {
        calls.push_back(L"closing notification");
        return S_OK;
    }
    STDMETHODIMP GetScanRangeViaGUI(long*, long*) override { return E_NOTIMPL; }
    STDMETHODIMP GetDeviceDtmAddressViaGUI(long*) override { return E_NOTIMPL; }
    STDMETHODIMP GetViDuduDeviceID(unsigned long*) override { return E_NOTIMPL; }

    // IqxFdtBaseDTM: the state only.
    STDMETHODIMP SetDtmState(long) override { return E_NOTIMPL; }
    STDMETHODIMP GetDtmState(long* out) override {
        *out = state;
        return S_OK;
    }
    // The rest of the interface has to be defined for the class to be instantiated; a page that
    // relies on one of these gets E_NOTIMPL and no output.
    STDMETHODIMP BroadcastChannelEvent(VARIANT, VARIANT) override { return E_NOTIMPL; }
    STDMETHODIMP GetLanguageId(long*) override { return E_NOTIMPL; }
    STDMETHODIMP GetSystemTag(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP ForwardParameterRequest(long, long, VARIANT, BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP InitEnvironment(BSTR, IUnknown*) override { return E_NOTIMPL; }
    STDMETHODIMP StartEnvironment(IUnknown*) override { return E_NOTIMPL; }
    STDMETHODIMP LoadUserString(VARIANT, BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP NotifyOnlineStateChanged(long, long) override { return E_NOTIMPL; }
    STDMETHODIMP OnApplyNotification(VARIANT) override { return E_NOTIMPL; }
    STDMETHODIMP UploadDeviceParameters(VARIANT) override { return E_NOTIMPL; }
    STDMETHODIMP LockDataSet(VARIANT_BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP ReleaseDataSetLock() override { return E_NOTIMPL; }
    STDMETHODIMP UnlockDataSet() override { return E_NOTIMPL; }
    STDMETHODIMP NotifyActiveXState() override { return E_NOTIMPL; }
    STDMETHODIMP CompareDeviceParameters(BSTR*, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP CompareDataSetParameters(VARIANT, BSTR*, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP CreateDataSetCopy(VARIANT, VARIANT, VARIANT) override { return E_NOTIMPL; }
    STDMETHODIMP InitChannels(long) override { return E_NOTIMPL; }
    STDMETHODIMP ReleaseChannels() override { return E_NOTIMPL; }
    STDMETHODIMP CheckDeviceType(IUnknown*, VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP DeviceTypeHook(IUnknown*, long*) override { return E_NOTIMPL; }
    STDMETHODIMP GetDeviceTypeText(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP CheckChannelsAttached() override { return E_NOTIMPL; }
    STDMETHODIMP ReleaseChannelObjects() override { return E_NOTIMPL; }
    STDMETHODIMP AfterAttachHook() override { return E_NOTIMPL; }
    STDMETHODIMP AfterReleaseHook() override { return E_NOTIMPL; }
    STDMETHODIMP ImportDtmVariables(IUnknown*) override { return E_NOTIMPL; }
    STDMETHODIMP CheckDataSetFormat(IUnknown*) override { return E_NOTIMPL; }
    STDMETHODIMP InitDtm() override { return E_NOTIMPL; }
    STDMETHODIMP GetOwnUnknown(IUnknown**) override { return E_NOTIMPL; }
};

}  // namespace addresstest
