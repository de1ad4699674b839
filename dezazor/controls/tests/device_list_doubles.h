// Doubles for the device list page: a recording DTM that also hands out its
// channel collection and answers its state, and a channel whose scanned
// devices and child DTMs the test sets (each call recorded in order).
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <set>
#include <string>
#include <vector>

#include "com/Bstr.h"
#include "no_dispatch.h"
#include "qxFdtInterfaces.h"
#include "recording_dtm.h"
#include "viDUDU_DEZAZOR.h"

namespace listtest {

// Takes the whole declarator as variadic arguments because the parameter lists contain commas. The
// appended override turns a signature that no longer matches the interface into a compile error.
// These stubs write no out parameter and record nothing in calls.
#define LISTTEST_NOTIMPL(...) \
    STDMETHODIMP __VA_ARGS__ override { return E_NOTIMPL; }

// One scanned device as GetDeviceInfo reports it. The strings are copied into new BSTRs on each
// call, so a test may edit an entry between two calls.
struct Device {
    BYTE address;
    bool inUse;
    std::wstring tag, manufacturer, type;
    long id;
    BYTE hardware, software;
};

struct Child {
    std::wstring systemTag, dtmTag;
    BYTE address;
};

// Both bases carry their own IUnknown, so every conversion to an interface pointer names the base
// it goes through, while one AddRef and Release pair serves both. The object never deletes itself:
// the test owns it and must keep it alive longer than any pointer handed out.
class FakeChannel : public IHART_Channel, public IFdtChannelCollection {
public:
    std::vector<Device> devices;
    std::vector<Child> children;
    std::wstring name = L"HART_Channel";
    // A listed index still counts in GetNumberOfDevices, so a reader meets the failure in the
    // middle of its loop.
    std::set<long> failingDevices;     // GetDeviceInfo fails for these indexes
    std::set<ULONG> failingChildren;   // GetChildDtmInfoByIndex fails for these indexes
    bool nameFails = false;
    std::vector<std::wstring> calls;
    // Starts at 1 for the test's own reference; a value above 1 after the code under test has let
    // go means a reference is still held.
    ULONG refs = 1;

    // Matches the whole text: Count(L"device 1") counts neither "device 10" nor "devices".
    int Count(const std::wstring& call) const {
        int n = 0;
        for (const std::wstring& c : calls) n += c == call ? 1 : 0;
        return n;
    }

    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        // IUnknown and IDispatch resolve to the IHART_Channel base whichever interface the caller
        // asks through, which keeps the single identity pointer COM requires.
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, __uuidof(IHART_Channel)) ||
            IsEqualIID(iid, IID_IDispatch))
            *ppv = static_cast<IHART_Channel*>(this);
        else if (IsEqualIID(iid, __uuidof(IFdtChannelCollection)))
            *ppv = static_cast<IFdtChannelCollection*>(this);
        // An unknown interface leaves the caller with null and the reference count unchanged.
        if (*ppv == nullptr) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    PAGETEST_NO_DISPATCH

    // IHART_Channel
    STDMETHODIMP GetNumberOfDevices(long* count) override {
        calls.push_back(L"devices");
        *count = static_cast<long>(devices.size());
        return S_OK;
    }
    STDMETHODIMP GetDeviceInfo(long i, BYTE* address, long* inUse, BSTR* tag, BSTR* manufacturer, BSTR* type,
                               BYTE* typeCode, long* id, BYTE* hardware, BYTE* software) override {
        // Recorded before the index is checked, so failed requests appear in the order too.
        calls.push_back(L"device " + std::to_wstring(i));
        // The negative test comes first, so the cast to size_t below sees only valid indexes. With
        // four devices, 0 to 3 pass and 4 fails. On failure no out parameter is written.
        if (i < 0 || i >= static_cast<long>(devices.size()) || failingDevices.count(i)) return E_FAIL;
        const Device& d = devices[static_cast<size_t>(i)];
        *address = d.address;
        *inUse = d.inUse ? 1 : 0;
        *tag = SysAllocString(d.tag.c_str());
        *manufacturer = SysAllocString(d.manufacturer.c_str());
        *type = SysAllocString(d.type.c_str());
        *typeCode = 0x22;
        *id = d.id;
        *hardware = d.hardware;
        *software = d.software;
        return S_OK;
    }
    // Only recorded: devices stays as the test set it, and nothing is signalled from here.
    STDMETHODIMP StartScan() override {
        calls.push_back(L"start");
        return S_OK;
    }
    STDMETHODIMP StopScan() override {
        calls.push_back(L"stop");
        return S_OK;
    }
    LISTTEST_NOTIMPL(IsScanFinished(long*, long*))
    LISTTEST_NOTIMPL(ChangeAddress(BYTE, BYTE))
    STDMETHODIMP GetChildDtmCount(ULONG* count) override {
        calls.push_back(L"children");
        *count = static_cast<ULONG>(children.size());
        return S_OK;
    }
    STDMETHODIMP GetChildDtmInfoByIndex(ULONG i, BSTR* systemTag, BSTR* dtmTag, BYTE* address) override {
        calls.push_back(L"child " + std::to_wstring(i));
        // The index is unsigned, so the upper bound alone is enough: a -1 converted by the caller
        // becomes a huge value and fails.
        if (i >= children.size() || failingChildren.count(i)) return E_INVALIDARG;
        *systemTag = SysAllocString(children[i].systemTag.c_str());
        *dtmTag = SysAllocString(children[i].dtmTag.c_str());
        *address = children[i].address;
        return S_OK;
    }
    LISTTEST_NOTIMPL(GetChildDtmInfoBySysTag(BSTR, BSTR*, BYTE*))
    LISTTEST_NOTIMPL(SetDeviceDtmInfo(BSTR, BYTE, BSTR))
    LISTTEST_NOTIMPL(ChildDtmChanged(BSTR))
    STDMETHODIMP UpdateChildList() override {
        calls.push_back(L"update children");
        return S_OK;
    }
    STDMETHODIMP GetChannelName(BSTR* out) override {
        calls.push_back(L"name");
        if (nameFails) return E_FAIL;
        *out = SysAllocString(name.c_str());
        return S_OK;
    }

    // IFdtChannelCollection: item 1 is this channel.
    STDMETHODIMP GetItem(VARIANT index, IUnknown** channel) override {
        *channel = nullptr;
        // The index is 1-based and its type is not coerced: VT_I4 with 1 is accepted, while 0, 2
        // or a VT_I2 holding 1 is refused with the out pointer already null.
        if (index.vt != VT_I4 || index.lVal != 1) return E_INVALIDARG;
        *channel = static_cast<IHART_Channel*>(this);
        // This reference belongs to the caller, who has to release it.
        AddRef();
        return S_OK;
    }
    STDMETHODIMP GetCount(long* count) override {
        *count = 1;
        return S_OK;
    }
    LISTTEST_NOTIMPL(GetEnumerator(IUnknown**))
};

// Adds two interfaces to the recording DTM. Reference count, parameter values and the call list
// stay in the base, so all interfaces share them.
class ListDtm : public scantest::RecordingDtm, public IDtmChannel, public IqxFdtBaseDTM {
public:
    // Borrowed, not owned: the destructor does not release it, and the channel must outlive its
    // use through this DTM.
    FakeChannel* channel = nullptr;  // null: no channel collection
    long state = 12;

    ListDtm() {
        // Default parameter values by id, each with its own variant type; a test can replace them
        // after construction.
        values[1004] = com::Variant(0.0);
        com::Variant off;
        // Type and value are set by hand so that the entry is a real VT_BOOL and not a number.
        off.vt = VT_BOOL;
        off.boolVal = VARIANT_FALSE;
        values[1005] = off;
        values[1010] = com::Variant(0ul);
        values[990] = com::Variant(L"Device");
        values[991] = com::Variant(L"Type");
    }

    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (IsEqualIID(iid, __uuidof(IDtmChannel))) {
            *ppv = static_cast<IDtmChannel*>(this);
        } else if (IsEqualIID(iid, __uuidof(IqxFdtBaseDTM))) {
            *ppv = static_cast<IqxFdtBaseDTM*>(this);
        } else {
            // Returns at once, so the AddRef below applies only to the two interfaces matched
            // here. IUnknown also takes this path, which leaves identity to the base.
            return RecordingDtm::QueryInterface(iid, ppv);
        }
        RecordingDtm::AddRef();
        return S_OK;
    }
    // The two added interfaces bring their own pure AddRef and Release; forwarding both to the
    // base keeps a single count.
    STDMETHODIMP_(ULONG) AddRef() override { return RecordingDtm::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return RecordingDtm::Release(); }
    PAGETEST_NO_DISPATCH

    STDMETHODIMP OpenDtmFunction(long function, VARIANT_BOOL* ok) override {
        // Function 12 is recorded as "open 12". This list is separate from the channel's, so the
        // order between DTM calls and channel calls cannot be read from them.
        calls.push_back(L"open " + std::to_wstring(function));
        *ok = VARIANT_TRUE;
        return S_OK;
    }

    // IDtmChannel
    STDMETHODIMP GetChannels(IUnknown** channels) override {
        *channels = nullptr;
        // Without a channel the caller gets E_FAIL and a null pointer.
        if (channel == nullptr) return E_FAIL;
        *channels = static_cast<IFdtChannelCollection*>(channel);
        // Counts on the channel, not on this DTM, since the caller will release the collection.
        channel->AddRef();
        return S_OK;
    }

    // IqxFdtBaseDTM: the state only.
    LISTTEST_NOTIMPL(SetDtmState(long))
    STDMETHODIMP GetDtmState(long* out) override {
        *out = state;
        return S_OK;
    }
    // Code under test that comes to depend on one of these gets E_NOTIMPL with its out parameters
    // untouched, and needs a real override here.
    LISTTEST_NOTIMPL(BroadcastChannelEvent(VARIANT, VARIANT))
    LISTTEST_NOTIMPL(GetLanguageId(long*))
    LISTTEST_NOTIMPL(GetSystemTag(BSTR*))
    LISTTEST_NOTIMPL(ForwardParameterRequest(long, long, VARIANT, BSTR))
    LISTTEST_NOTIMPL(InitEnvironment(BSTR, IUnknown*))
    LISTTEST_NOTIMPL(StartEnvironment(IUnknown*))
    LISTTEST_NOTIMPL(LoadUserString(VARIANT, BSTR*))
    LISTTEST_NOTIMPL(NotifyOnlineStateChanged(long, long))
    LISTTEST_NOTIMPL(OnApplyNotification(VARIANT))
    LISTTEST_NOTIMPL(UploadDeviceParameters(VARIANT))
    LISTTEST_NOTIMPL(LockDataSet(VARIANT_BOOL))
    LISTTEST_NOTIMPL(ReleaseDataSetLock())
    LISTTEST_NOTIMPL(UnlockDataSet())
    LISTTEST_NOTIMPL(NotifyActiveXState())
    LISTTEST_NOTIMPL(CompareDeviceParameters(BSTR*, VARIANT_BOOL*))
    LISTTEST_NOTIMPL(CompareDataSetParameters(VARIANT, BSTR*, VARIANT_BOOL*))
    LISTTEST_NOTIMPL(CreateDataSetCopy(VARIANT, VARIANT, VARIANT))
    LISTTEST_NOTIMPL(InitChannels(long))
    LISTTEST_NOTIMPL(ReleaseChannels())
    LISTTEST_NOTIMPL(CheckDeviceType(IUnknown*, VARIANT_BOOL*))
    LISTTEST_NOTIMPL(DeviceTypeHook(IUnknown*, long*))
    LISTTEST_NOTIMPL(GetDeviceTypeText(BSTR*))
    LISTTEST_NOTIMPL(CheckChannelsAttached())
    LISTTEST_NOTIMPL(ReleaseChannelObjects())
    LISTTEST_NOTIMPL(AfterAttachHook())
    LISTTEST_NOTIMPL(AfterReleaseHook())
    LISTTEST_NOTIMPL(ImportDtmVariables(IUnknown*))
    LISTTEST_NOTIMPL(CheckDataSetFormat(IUnknown*))
    LISTTEST_NOTIMPL(InitDtm())
    LISTTEST_NOTIMPL(GetOwnUnknown(IUnknown**))
};

#undef LISTTEST_NOTIMPL

}  // namespace listtest
