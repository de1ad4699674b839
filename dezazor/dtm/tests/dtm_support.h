// Shared pieces of the DTM tests: the module path, an apartment per test,
// the product key, creation of the registered DTM, and a DTM of a copy of
// the module walked by the test frame.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <string>

#include "FdtFrame.h"
#include "com/ComPtr.h"
#include "qxFdtInterfaces.h"
#include "viDUDU_DEZAZOR.h"

namespace dtmtest {

std::wstring ServerPath();
std::wstring ReadFileText(const std::string& path);  // bytes as Latin-1 characters

// The product key values of a test; removed with the key on destruction.
class ProductKey {
public:
    ProductKey();
    ~ProductKey();
    ProductKey(const ProductKey&) = delete;
    ProductKey& operator=(const ProductKey&) = delete;
    void SetDword(const wchar_t* name, DWORD value);
    void SetText(const wchar_t* name, const std::wstring& value);
};

class Apartment {
public:
    explicit Apartment(DWORD model = COINIT_APARTMENTTHREADED) { hr_ = CoInitializeEx(nullptr, model); }
    ~Apartment() {
        if (SUCCEEDED(hr_)) CoUninitialize();
    }
    Apartment(const Apartment&) = delete;
    Apartment& operator=(const Apartment&) = delete;
    HRESULT hr() const { return hr_; }

private:
    HRESULT hr_;
};

// A translation file of the DTM in a temporary folder of its own, removed
// on destruction.
class TranslationFolder {
public:
    explicit TranslationFolder(const std::string& xml);
    ~TranslationFolder();
    TranslationFolder(const TranslationFolder&) = delete;
    TranslationFolder& operator=(const TranslationFolder&) = delete;
    const std::wstring& path() const { return folder_; }

private:
    std::wstring folder_, file_;
};

HRESULT CreateDtm(com::ComPtr<IUnknown>& dtm);

// A minimal frame container for Environment: the event sink and the schema
// path (empty); every call is counted.
IUnknown* NewMiniFrame();

// Brings a new DTM to state 6 (or 7 after IDtm::InitNew of the first
// offered device type); FDT 1.2.1 through Environment2 when fdt121.
HRESULT DtmInEnvironment(com::ComPtr<IUnknown>& dtm, bool fdt121);

// The release step for a DTM in state 6, 7 (configured first) or 8: its DTM
// thread holds it until then.
HRESULT ReleaseDtm(com::ComPtr<IUnknown>& dtm);

// The class factory of the DTM in the module at that path (a copy of
// modemdtm.dll in a folder of its own); the module stays loaded.
HRESULT DtmFactoryOf(const std::wstring& modulePath, com::ComPtr<IClassFactory>& factory);

// A DTM walked by the test frame (named "DTM_1"): configured by a planning
// engineer for a device type, then set to the communication by the test and
// walked back and released by Release or the destructor.
class WalkedDtm {
public:
    WalkedDtm() = default;
    ~WalkedDtm() { Release(); }
    WalkedDtm(const WalkedDtm&) = delete;
    WalkedDtm& operator=(const WalkedDtm&) = delete;

    // A new DTM of the device type (a version name) in state 8, with
    // parameter 1000 (device number) and 1016 (modem id) set.
    HRESULT Configure(IClassFactory* factory, const std::wstring& deviceType, BYTE deviceNumber, ULONG modemId);
    // Offline again when online, communication released, release step.
    HRESULT Release();

    LONG State() const;
    IUnknown* unknown() const { return dtm_.get(); }
    IDtm* idtm() const { return idtm_.get(); }
    fdtframe::Frame* frame() const { return frame_; }
    // How often the frame got that text as an error message.
    size_t Traces(const std::wstring& text) const;

private:
    com::ComPtr<IUnknown> dtm_;
    com::ComPtr<IDtm> idtm_;
    com::ComPtr<IUnknown> frameUnknown_;
    fdtframe::Frame* frame_ = nullptr;
};

}  // namespace dtmtest
