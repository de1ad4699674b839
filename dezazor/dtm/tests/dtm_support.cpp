/*
 * Brings a DTM under test into a defined state and takes it down again, together with the registry
 * key, translation file and frame it needs around it. There are two ways in: CreateDtm and
 * DtmInEnvironment go through COM activation and stop once the environment is set, while
 * DtmFactoryOf and WalkedDtm::Configure start from a module given by path and go on to a
 * configured DTM in state 8. Both ways end in ReleaseDtm, which WalkedDtm::Release calls after it
 * has ended any communication. Steps depend on the DTM's state number, so their order matters, and
 * COM must already be initialized on the calling thread.
 */
#include "dtm_support.h"

#include <fstream>
#include <iterator>

#include "TestChannel.h"
#include "com/Bstr.h"
#include "com/Variant.h"
#include "qxFdtParameterHandler.h"

namespace dtmtest {

namespace {

constexpr wchar_t kProductKey[] = L"Software\\Morvane Technologies\\viDUDU DezaZOR V2";

// Answers IFdtContainer and IFdtFrameEvents; nothing is recorded.
class MiniFrame final : public IFdtContainer, public IFdtFrameEvents {
public:
    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        // Both bases derive from IDispatch, so the object contains two IUnknown parts. IUnknown is
        // always answered through the IFdtContainer part, because COM compares objects by that
        // pointer and it must be the same on every query.
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch) || IsEqualIID(iid, IID_IFdtContainer)) {
            *ppv = static_cast<IFdtContainer*>(this);
        } else if (IsEqualIID(iid, IID_IFdtFrameEvents)) {
            *ppv = static_cast<IFdtFrameEvents*>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    STDMETHODIMP_(ULONG) Release() override {
        LONG n = InterlockedDecrement(&refs_);
        if (n == 0) delete this;
        // The count comes from the local copy, since refs_ is gone once the object has deleted
        // itself.
        return static_cast<ULONG>(n);
    }
    STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP Reserved7() override { return E_NOTIMPL; }
    STDMETHODIMP LockDataSet(BSTR, VARIANT_BOOL* granted) override {
        *granted = VARIANT_TRUE;
        return S_OK;
    }
    STDMETHODIMP UnlockDataSet(BSTR, VARIANT_BOOL* done) override {
        *done = VARIANT_TRUE;
        return S_OK;
    }
    STDMETHODIMP GetXmlSchemaPath(BSTR* path) override {
        *path = SysAllocString(L"");
        return S_OK;
    }
    STDMETHODIMP OnParameterChanged(BSTR, BSTR) override { return S_OK; }
    STDMETHODIMP OnErrorMessage(BSTR, BSTR) override { return S_OK; }
    STDMETHODIMP OnProgress(BSTR, BSTR, SHORT, SHORT) override { return S_OK; }
    STDMETHODIMP OnUploadFinished(BSTR, VARIANT_BOOL) override { return S_OK; }
    STDMETHODIMP OnDownloadFinished(BSTR, VARIANT_BOOL) override { return S_OK; }
    STDMETHODIMP OnActiveXNotification(BSTR) override { return S_OK; }
    STDMETHODIMP OnFunctionChanged(BSTR) override { return S_OK; }
    STDMETHODIMP OnDtmMessage(BSTR, BSTR) override { return S_OK; }
    STDMETHODIMP Reserved15() override { return E_NOTIMPL; }
    STDMETHODIMP Reserved16() override { return E_NOTIMPL; }
    STDMETHODIMP OnOnlineStateChanged(BSTR, VARIANT_BOOL) override { return S_OK; }
    STDMETHODIMP OnPreparedToRelease(BSTR) override { return S_OK; }
    STDMETHODIMP OnPreparedToReleaseCommunication(BSTR) override { return S_OK; }
    STDMETHODIMP OnInvokedFunctionFinished(BSTR, VARIANT_BOOL) override { return S_OK; }

private:
    // The first reference belongs to whoever creates the frame, so the pointer from NewMiniFrame
    // has to be attached and not counted again.
    LONG refs_ = 1;
};

}  // namespace

std::wstring ServerPath() {
    wchar_t exe[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring path(exe, n);
    // The +1 keeps the separator, so the file name can follow directly.
    return path.substr(0, path.find_last_of(L"\\/") + 1) + L"modemdtm.dll";
}

// Every byte becomes one wchar_t without decoding, so only ASCII text comes out as written. Binary
// mode keeps line ends as they are in the file, and a file that cannot be opened gives an empty
// text.
std::wstring ReadFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return std::wstring(bytes.begin(), bytes.end());
}

// Deleting the tree first lets a test start without values left by an earlier run.
// HKEY_LOCAL_MACHINE normally needs an elevated process, and the results are not checked here.
ProductKey::ProductKey() { RegDeleteTreeW(HKEY_LOCAL_MACHINE, kProductKey); }
ProductKey::~ProductKey() {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kProductKey);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kProductKey);
}

void ProductKey::SetDword(const wchar_t* name, DWORD value) {
    // The call creates the key when it is missing, which it is after the constructor.
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, kProductKey, name, REG_DWORD, &value, sizeof value);
}

void ProductKey::SetText(const wchar_t* name, const std::wstring& value) {
    // The size is in bytes and includes the terminating null: "ab" takes (2 + 1) * 2 = 6 bytes.
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, kProductKey, name, REG_SZ, value.c_str(),
                    static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

TranslationFolder::TranslationFolder(const std::string& xml) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // GetTempPathW ends its path with a backslash, so the name is appended directly. The process
    // id keeps test processes running at the same time out of each other's folder.
    folder_ = std::wstring(temp) + L"dtm_translation_" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(folder_.c_str(), nullptr);
    file_ = folder_ + L"\\viDuduDiviDedU2Translation.xml";
    HANDLE h = CreateFileW(file_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(h, xml.data(), static_cast<DWORD>(xml.size()), &written, nullptr);
    CloseHandle(h);
}

TranslationFolder::~TranslationFolder() {
    // The file has to go first, because RemoveDirectoryW removes only an empty folder.
    DeleteFileW(file_.c_str());
    RemoveDirectoryW(folder_.c_str());
}

HRESULT CreateDtm(com::ComPtr<IUnknown>& dtm) {
    return CoCreateInstance(CLSID_HART_DezaZOR, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, dtm.OutVoid());
}

// The cast names one base because a direct conversion to IUnknown would be ambiguous.
IUnknown* NewMiniFrame() { return static_cast<IFdtContainer*>(new MiniFrame()); }

HRESULT DtmInEnvironment(com::ComPtr<IUnknown>& dtm, bool fdt121) {
    HRESULT hr = CreateDtm(dtm);
    if (FAILED(hr)) return hr;
    com::ComPtr<IPersistStreamInit> persist;
    hr = persist.QueryFrom(dtm.get());
    if (SUCCEEDED(hr)) hr = persist->InitNew();
    // A success code other than S_OK, such as S_FALSE, is turned into E_FAIL, so callers can rely
    // on FAILED alone.
    if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
    com::ComPtr<IUnknown> frame;
    // Attach takes over the creator's reference. The frame lives on after this function only if
    // the DTM has taken a reference of its own.
    frame.Attach(NewMiniFrame());
    VARIANT_BOOL ok = VARIANT_FALSE;
    com::Bstr tag(L"DTM_1");
    // Environment2 differs from Environment in that the frame states its FDT version, here 1.2.1.
    if (fdt121) {
        com::ComPtr<IDtm2> dtm2;
        hr = dtm2.QueryFrom(dtm.get());
        com::Bstr version(
            L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:FDTFrameVersionSchema.xml\" "
            L"xmlns:fdtvers=\"x-schema:DTMInformationSchema.xml\"><FrameVersion>"
            L"<fdtvers:FDTVersion major=\"1\" minor=\"2\" release=\"1\" build=\"0\"/></FrameVersion></FDT>");
        if (SUCCEEDED(hr)) hr = dtm2->Environment2(tag, frame.get(), version, &ok);
    } else {
        com::ComPtr<IDtm> idtm;
        hr = idtm.QueryFrom(dtm.get());
        if (SUCCEEDED(hr)) hr = idtm->Environment(tag, frame.get(), &ok);
    }
    if (FAILED(hr)) return hr;
    // The call can succeed and still answer no through its flag, so both are checked.
    return ok == VARIANT_TRUE ? S_OK : E_FAIL;
}

HRESULT ReleaseDtm(com::ComPtr<IUnknown>& dtm) {
    com::ComPtr<IqxFdtBaseDTM> base;
    com::ComPtr<IDtm> idtm;
    HRESULT hr = base.QueryFrom(dtm.get());
    if (SUCCEEDED(hr)) hr = idtm.QueryFrom(dtm.get());
    if (FAILED(hr)) return hr;
    LONG state = 0;
    base->GetDtmState(&state);
    VARIANT_BOOL ok = VARIANT_FALSE;
    // In state 7 the DTM is given a user through Config before it is asked to prepare for release;
    // in other states that step is left out. The caller's pointer is not cleared, so dropping the
    // object stays with the caller.
    if (state == 7) {
        com::Bstr user(L"<?xml version=\"1.0\"?><FDT><FDTUserInformation userLevel=\"observer\"/></FDT>");
        hr = idtm->Config(user, &ok);
        if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
    }
    hr = idtm->PrepareToRelease(&ok);
    if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
    return S_OK;
}

HRESULT DtmFactoryOf(const std::wstring& modulePath, com::ComPtr<IClassFactory>& factory) {
    // Loading by path needs no registration and allows a particular copy of the module to be
    // tested. The module handle is not kept or freed here, so the code behind the factory stays
    // loaded.
    HMODULE module = LoadLibraryW(modulePath.c_str());
    if (module == nullptr) return HRESULT_FROM_WIN32(GetLastError());
    using GetClassObject = HRESULT(WINAPI*)(REFCLSID, REFIID, void**);
    auto get = reinterpret_cast<GetClassObject>(reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
    if (get == nullptr) return E_NOINTERFACE;
    return get(CLSID_HART_DezaZOR, IID_IClassFactory, factory.OutVoid());
}

HRESULT WalkedDtm::Configure(IClassFactory* factory, const std::wstring& deviceType, BYTE deviceNumber,
                             ULONG modemId) {
    HRESULT hr = factory->CreateInstance(nullptr, IID_IUnknown, dtm_.OutVoid());
    if (FAILED(hr)) return hr;
    com::ComPtr<IPersistStreamInit> persist;
    if (FAILED(persist.QueryFrom(dtm_.get())) || persist->InitNew() != S_OK) return E_FAIL;
    if (FAILED(idtm_.QueryFrom(dtm_.get()))) return E_FAIL;
    frame_ = fdtframe::Frame::Create();
    // frame_ is a plain pointer to the object that frameUnknown_ owns. It is kept for reading the
    // journal and is valid only as long as that reference, so the two are cleared together.
    frameUnknown_.Attach(static_cast<IFdtContainer*>(frame_));
    VARIANT_BOOL ok = VARIANT_FALSE;
    if (idtm_->Environment(com::Bstr(L"DTM_1"), frameUnknown_.get(), &ok) != S_OK || ok != VARIANT_TRUE) return E_FAIL;
    // The device type is chosen by its name, which goes into the XML unescaped and so must not
    // contain markup characters.
    const std::wstring type = L"<?xml version=\"1.0\"?><FDT xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">"
                              L"<fdt:DtmDeviceType readAccess=\"1\" writeAccess=\"0\"><fdt:VersionInformation name=\"" +
                              deviceType + L"\" vendor=\"Morvane Technologies\"/></fdt:DtmDeviceType></FDT>";
    if (idtm_->InitNew(com::Bstr(type), &ok) != S_OK || ok != VARIANT_TRUE) return E_FAIL;
    const std::wstring user = L"<?xml version=\"1.0\"?><FDT><FDTUserInformation userLevel=\"planningEngineer\"/></FDT>";
    if (idtm_->Config(com::Bstr(user), &ok) != S_OK) return E_FAIL;
    com::ComPtr<IqxFdtParameterHandler4> handler;
    if (FAILED(handler.QueryFrom(dtm_.get()))) return E_FAIL;
    com::Variant number;
    number.vt = VT_UI1;
    number.bVal = deviceNumber;
    // The device number is passed as VT_UI1. Both parameters are set after Config, and the walk
    // counts as successful only if the DTM is in state 8 afterwards.
    if (FAILED(handler->SetParameterValue(com::Variant(1000ul), number))) return E_FAIL;
    if (FAILED(handler->SetParameterValue(com::Variant(1016ul), com::Variant(static_cast<unsigned long>(modemId)))))
        return E_FAIL;
    return State() == 8 ? S_OK : E_FAIL;
}

HRESULT WalkedDtm::Release() {
    constexpr DWORD kLimit = 10000;
    HRESULT hr = S_OK;
    if (dtm_) {
        VARIANT_BOOL ok = VARIANT_FALSE;
        if (State() >= 10) {
            // Gives a connection still being made time to settle in 12 or fall back to 9 before it
            // is told to end. The state changes while messages are pumped, so a plain wait would
            // not do.
            fdtframe::PumpUntil([&] { return State() == 12 || State() == 9; }, kLimit);
            if (idtm_->PrepareToReleaseCommunication(&ok) != S_OK) hr = E_FAIL;
            fdtframe::PumpUntil([&] { return State() == 9; }, kLimit);
        }
        // Reached directly when the DTM was already in 9. If the wait above ran out, the state is
        // not 9 and this step is skipped, but the release below is still tried.
        if (State() == 9 && idtm_->ReleaseCommunication(&ok) != S_OK) hr = E_FAIL;
        const HRESULT released = ReleaseDtm(dtm_);
        // An earlier failure is kept and not overwritten by a later success.
        if (SUCCEEDED(hr)) hr = released;
    }
    // The DTM's references go before the frame's, so the frame is still there while the DTM is let
    // go. With everything null a second call does nothing and returns S_OK.
    idtm_ = nullptr;
    dtm_ = nullptr;
    frameUnknown_ = nullptr;
    frame_ = nullptr;
    return hr;
}

LONG WalkedDtm::State() const {
    com::ComPtr<IqxFdtBaseDTM> base;
    LONG state = 0;
    // Without a DTM, or when the interface is refused, the state is 0, which meets none of the
    // conditions in Release.
    if (dtm_ && SUCCEEDED(base.QueryFrom(dtm_.get()))) base->GetDtmState(&state);
    return state;
}

size_t WalkedDtm::Traces(const std::wstring& text) const {
    if (frame_ == nullptr) return 0;
    size_t n = 0;
    for (const fdtframe::Call& c : frame_->Journal())
        if (c.method == L"IFdtFrameEvents.OnErrorMessage" && c.args == L"DTM_1|" + text) ++n;
    return n;
}

}  // namespace dtmtest
