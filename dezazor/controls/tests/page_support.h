// Shared pieces of the page tests: a DTM double that records what a page
// asks of its container and answers function lists, and forwards parameter
// access and translation to the real DTM; a test page with a parameter map
// on a dialog of its own, served from the test process.
#pragma once

#include <windows.h>
#include <ole2.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DtmPage.h"
#include "FdtFrame.h"
#include "PageContainer.h"
#include "com/ComPtr.h"
#include "com/ObjectRoot.h"
#include "qxFdtInterfaces.h"

namespace pagetest {

inline constexpr CLSID kTestPageClsid = {0x7C3A52E1, 0x0D4B, 0x4F2A, {0x9E, 0x61, 0x2B, 0x8D, 0x4C, 0x17, 0x70, 0x01}};
inline constexpr const wchar_t* kTestPageName = L"{7C3A52E1-0D4B-4F2A-9E61-2B8D4C177001}";
inline constexpr const wchar_t* kTestPageType = L"Test DTM Page";
inline constexpr UINT kTestDialog = 200;
inline constexpr UINT kOutsideDialog = 201;  // with the header and footer stand-ins
// Dialog items of the test page.
inline constexpr int kPrimary = 3001, kPreambles = 3002, kRetries = 3003, kScanTime = 3004, kDevice = 3005,
                     kPreamblesLabel = 3012, kApply = 6010;

// A function call document for a function id.
std::wstring CallFor(long functionId, const wchar_t* phase = nullptr);

// The DTM double. Container, management, events and IDtm are its own;
// parameter access and translation are the real DTM's when one is given.
class DtmDouble {
public:
    explicit DtmDouble(IUnknown* real = nullptr);
    ~DtmDouble();
    DtmDouble(const DtmDouble&) = delete;
    DtmDouble& operator=(const DtmDouble&) = delete;

    IUnknown* unknown();
    ULONG refs() const { return refs_; }

    std::vector<std::wstring> calls;  // "register id page|null", "add id", "remove id", "close id", ...
    IUnknown* registered = nullptr;   // not held: compared only
    bool offerManagement = false;
    bool offerHandler = true;
    bool offerIdtm = true;
    HRESULT registerAnswer = S_OK;
    VARIANT_BOOL closeAnswer = VARIANT_TRUE;
    long messageAnswer = 7;  // no
    std::wstring functions;  // what GetFunctions answers (empty: the real DTM's, else none)
    // The DTM's page container logic that registration and close requests go to.
    dtm::PageContainer* container = nullptr;
    IUnknown* frame = nullptr;  // handed to pages the container takes
    std::vector<long> events;

    // Facets (one per interface).
    struct Facet;
    HRESULT Query(REFIID iid, void** ppv);
    ULONG AddRef() { return ++refs_; }
    ULONG Release() { return --refs_; }
    IUnknown* real() const { return real_.get(); }

private:
    ULONG refs_ = 1;
    com::ComPtr<IUnknown> real_;
    struct Parts;
    Parts* parts_;
};

// The page host of the DTM's container over the test frame: close requests
// go to the frame's user-interface service; the rest is recorded.
class FrameHost : public dtm::PageHost {
public:
    explicit FrameHost(fdtframe::Frame* frame) : frame_(frame) {}
    std::vector<std::wstring> calls;

    bool HasFrame() override { return frame_ != nullptr; }
    std::wstring FrameSchemaFolder() override { return L""; }
    std::wstring DeviceTypeDocument() override { return L"<DtmDeviceType/>"; }
    uint32_t UserLevel() override { return 2; }
    std::optional<std::wstring> TranslationFolder() override { return std::wstring(L"C:\\"); }
    int32_t LanguageId() override { return 1033; }
    bool PrivateDialogs() override { return false; }
    void SendDtmEvent(uint32_t event, const std::wstring& pageId) override;
    std::optional<int32_t> FunctionIdFromCall(const std::wstring& call) override;
    std::optional<uint8_t> FunctionStatus(int32_t) override { return uint8_t{0}; }
    void FunctionStarted(int32_t id) override { calls.push_back(L"started " + std::to_wstring(id)); }
    void FunctionFinished(int32_t id) override { calls.push_back(L"finished " + std::to_wstring(id)); }
    void PageClosed(const std::wstring& id) override { calls.push_back(L"closed " + id); }
    bool LockDataSet() override { return true; }
    bool HoldsLock() override { return true; }
    bool ReleaseDataSetLock() override { return true; }
    std::optional<CloseAnswer> CloseInFrame(const std::wstring& pageId) override;

private:
    fdtframe::Frame* frame_;
};

// The container's view of a page, over its COM interfaces.
std::shared_ptr<dtm::Page> ContainerPage(IUnknown* page, IUnknown* frame);

// The test page: preambles, retries (edits with "%d"), primary master (a
// check box), last scan time (an edit with "%.2f") and the device text.
class TestPage : public com::ObjectRoot, public page::CDtmPage {
public:
    static std::span<const com::InterfaceEntry> Interfaces();
    static HRESULT Create(IUnknown* outer, REFIID iid, void** ppv);
    static inline int alive = 0;
    static inline std::vector<std::wstring> helpOpened;
    static inline std::vector<std::wstring> traces;
    // Options for the next page made; the dialog with the outside controls.
    static inline page::PageOptions nextOptions;
    static inline std::unique_ptr<page::PageXml> (*nextMakeXml)(page::CDtmPage&) = nullptr;
    static inline bool withOutsideControls = false;
    void SetFooter(WORD options) { SetFooterOptions(options); }

    STDMETHODIMP OnTraceMessage(BSTR text) override;
    void SetPending(bool download, bool upload) { SetTransferPending(download, upload); }

protected:
    TestPage();
    ~TestPage() override;
};

// The test page object behind an interface pointer of it.
TestPage* PageOf(IUnknown* page);

// The test page's registered type name (for its translation node), removed on destruction.
class PageTypeKey {
public:
    PageTypeKey();
    ~PageTypeKey();
    PageTypeKey(const PageTypeKey&) = delete;
    PageTypeKey& operator=(const PageTypeKey&) = delete;
};

// A localization document with the test page in English and German.
std::wstring PageTranslationXml();

}  // namespace pagetest
