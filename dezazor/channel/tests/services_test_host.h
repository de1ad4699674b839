// A ChannelFrameAccess for the tests of the scan, child list and page
// services: scripted child DTM documents, a scripted topology and address
// page, and journals of the scan answers and progress with waits on them.
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ChannelServices.h"
#include "XmlHelpers.h"

namespace channeltest {

// Both kinds go into one journal, so a test can also check the order in which they arrived.
struct ScanAnswer {
    std::wstring kind;  // "scan" or "topology"
    std::wstring invokeId;
    std::wstring document;
};

// The overrides may be called from a worker thread while the test waits. The journals are guarded
// by lock_, but several scripted values are read without it, so set those before starting any
// work.
class TestFrame : public ChannelFrameAccess {
public:
    // Scripted answers.
    bool scanResponse = true;
    bool parameterHandler = true;
    // Both ends are handed out even when rangeResult is a failure, so a test can check that the
    // caller heeds the result.
    LONG rangeFirst = 0, rangeLast = 63;
    HRESULT rangeResult = S_OK;
    bool topology = true;
    std::wstring channelId = L"Channel1";
    std::wstring systemTag = L"DTM_7";
    HRESULT addressPageResult = S_OK;
    // Handed out only if addressPageResult is a success; otherwise the caller's address stays as
    // it was.
    LONG addressPageAnswer = 0;
    // When false, DeviceDtmAdded and the address page answer E_NOINTERFACE.
    bool dezazor = true;
    // A child DTM: its parameter and information documents, and whether it
    // takes a parameter document.
    struct Child {
        std::wstring parameters;
        // An empty text makes GetChildInformation fail with E_FAIL.
        std::wstring information;
        bool hasParameterInterface = true;
        // Addresses it refuses (the address of the document it is given).
        std::vector<std::wstring> refusedAddresses;
        std::vector<std::wstring> written;  // documents it was given
        static Child Of(std::wstring parameters, std::wstring information) {
            Child c;
            c.parameters = std::move(parameters);
            c.information = std::move(information);
            return c;
        }
    };
    // Keyed by system tag, with upper and lower case kept apart.
    std::map<std::wstring, Child> children;
    std::wstring childNodes;  // the topology's children document

    HRESULT CheckScanResponse() override { return scanResponse ? S_OK : E_NOINTERFACE; }
    HRESULT OnScanResponse(BSTR invokeId, BSTR document) override {
        Note(ScanAnswer{L"scan", Text(invokeId), Text(document)});
        return S_OK;
    }
    HRESULT DeliverTopologyScan(BSTR invokeId, BSTR document) override {
        Note(ScanAnswer{L"topology", Text(invokeId), Text(document)});
        return S_OK;
    }
    void ShowProgress(BSTR, LONG percent, bool skippable) override {
        std::lock_guard<std::mutex> hold(lock_);
        // A report that is not skippable is stored as a negative number below the normal range, so
        // one list holds both: a final 100 becomes -1100 and a final 0 becomes -1000, which cannot
        // be confused with 0.
        progress_.push_back(skippable ? percent : -percent - 1000);
        changed_.notify_all();
    }
    bool HasParameterHandler() override { return parameterHandler; }
    HRESULT GetScanRangeFromDtm(LONG* first, LONG* last) override {
        *first = rangeFirst;
        *last = rangeLast;
        return rangeResult;
    }
    HRESULT GetChildParameters(BSTR systemTag, BSTR* document) override {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = children.find(Text(systemTag));
        // A missing topology, an unknown child and a child without the interface look the same to
        // the caller.
        if (!topology || it == children.end() || !it->second.hasParameterInterface) return E_NOINTERFACE;
        *document = SysAllocString(it->second.parameters.c_str());
        return S_OK;
    }
    HRESULT SetChildParameters(BSTR systemTag, BSTR document, VARIANT_BOOL* accepted) override {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = children.find(Text(systemTag));
        if (!topology || it == children.end() || !it->second.hasParameterInterface) return E_NOINTERFACE;
        const std::wstring text = Text(document);
        // Noted before the decision, so refused attempts appear in the journal too.
        it->second.written.push_back(text);
        *accepted = VARIANT_TRUE;
        // The refused address is looked for as a whole quoted value: "12" does not match an
        // address of 112, but it does match any other attribute whose value is 12, such as a tag.
        for (const std::wstring& refused : it->second.refusedAddresses)
            if (text.find(L"=\"" + refused + L"\"") != std::wstring::npos) *accepted = VARIANT_FALSE;
        if (*accepted == VARIANT_TRUE) it->second.parameters = text;
        // A refusal is still S_OK; the caller has to look at accepted. The stored document changes
        // only when it was accepted, so a later read shows the old address after a refusal.
        return S_OK;
    }
    HRESULT GetChildInformation(BSTR systemTag, BSTR* document) override {
        std::lock_guard<std::mutex> hold(lock_);
        if (!topology) return E_NOINTERFACE;
        auto it = children.find(Text(systemTag));
        // Three outcomes are kept apart here: no topology, a child the topology does not know
        // (S_FALSE), and a known child that has no document.
        if (it == children.end()) return S_FALSE;
        if (it->second.information.empty()) return E_FAIL;
        *document = SysAllocString(it->second.information.c_str());
        return S_OK;
    }
    HRESULT GetChildNodes(BSTR channelPath, BSTR* document) override {
        std::lock_guard<std::mutex> hold(lock_);
        // Noted first, so the path can be checked even when the call fails.
        lastChannelPath = Text(channelPath);
        if (!topology) return E_NOINTERFACE;
        *document = SysAllocString(childNodes.c_str());
        return S_OK;
    }
    std::wstring ChannelId() override { return channelId; }
    std::wstring SystemTag() override { return systemTag; }
    HRESULT DeviceDtmAdded(BSTR systemTag) override {
        std::lock_guard<std::mutex> hold(lock_);
        added.push_back(Text(systemTag));
        return dezazor ? S_OK : E_NOINTERFACE;
    }
    HRESULT GetDeviceDtmAddressViaGUI(LONG* address) override {
        if (!dezazor) return E_NOINTERFACE;
        // The value comes in as the child's present address, which the page would show, and goes
        // out as the user's choice.
        pageShownWith = *address;
        if (SUCCEEDED(addressPageResult)) *address = addressPageAnswer;
        return addressPageResult;
    }
    void NotifyChannelDataChanged() override {
        std::lock_guard<std::mutex> hold(lock_);
        ++dataChanged;
    }
    HRESULT GetOwnerDtmUnknown(IUnknown** dtm) override {
        if (!owner) return E_FAIL;
        // The caller receives a reference of its own and must release it.
        owner->AddRef();
        *dtm = owner;
        return S_OK;
    }

    // Borrowed, not owned: the test keeps the object alive while it is set here.
    IUnknown* owner = nullptr;
    std::wstring lastChannelPath;
    std::vector<std::wstring> added;
    // -1 means that the page has not been shown.
    LONG pageShownWith = -1;
    int dataChanged = 0;

    std::vector<ScanAnswer> Answers() {
        std::lock_guard<std::mutex> hold(lock_);
        return answers_;
    }
    std::vector<LONG> Progress() {
        std::lock_guard<std::mutex> hold(lock_);
        return progress_;
    }
    bool WaitForAnswers(std::size_t n, int ms) {
        std::unique_lock<std::mutex> hold(lock_);
        // Counts the answers since the last ClearJournal and returns at once if there are already
        // enough. False means that the time ran out.
        return changed_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return answers_.size() >= n; });
    }
    // Waits for a progress report of the value (a final one as -value - 1000).
    bool WaitForProgress(LONG value, int ms) {
        // The whole journal is searched, so a report made before the call counts too. Clear the
        // journal first when waiting for a new one.
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, std::chrono::milliseconds(ms), [&] {
            for (LONG p : progress_)
                if (p == value) return true;
            return false;
        });
    }
    void ClearJournal() {
        // Answers and progress go; the children's written documents, added and dataChanged stay.
        std::lock_guard<std::mutex> hold(lock_);
        answers_.clear();
        progress_.clear();
    }

private:
    // The length comes from the BSTR, so embedded zeros survive, and null reads as empty text. The
    // copy is needed because the string belongs to the caller.
    static std::wstring Text(BSTR b) { return b ? std::wstring(b, SysStringLen(b)) : std::wstring(); }
    void Note(ScanAnswer a) {
        std::lock_guard<std::mutex> hold(lock_);
        answers_.push_back(std::move(a));
        changed_.notify_all();
    }
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<ScanAnswer> answers_;
    std::vector<LONG> progress_;
};

// A parsed document (MSXML 3) with its prefixes selectable.
inline com::ComPtr<IXMLDOMDocument2> Parse(const std::wstring& text) {
    com::ComPtr<IXMLDOMDocument2> doc;
    VARIANT_BOOL ok = VARIANT_FALSE;
    // A document that is not well formed can come back with a success code, so the flag has to be
    // checked too. The empty pointer returned then is what the tests assert on.
    if (FAILED(LoadPlainXMLDocument(text.c_str(), doc.Out(), &ok)) || ok != VARIANT_TRUE) return {};
    // Without this, an XPath with a prefix such as fdt: cannot be resolved by selectNodes.
    SetSelectionNamespacesFromDocument(doc.get());
    return doc;
}

// The values of an attribute over the nodes an XPath selects.
inline std::vector<std::wstring> Values(IXMLDOMNode* doc, const wchar_t* xpath) {
    std::vector<std::wstring> out;
    com::ComPtr<IXMLDOMNodeList> nodes;
    // A null document or a bad XPath gives an empty list, the same as no match. Assert the
    // document first wherever an empty result is the expected one.
    if (!doc || FAILED(doc->selectNodes(com::Bstr(xpath), nodes.Out())) || !nodes) return out;
    long n = 0;
    nodes->get_length(&n);
    for (long i = 0; i < n; ++i) {
        com::ComPtr<IXMLDOMNode> node;
        nodes->get_item(i, node.Out());
        com::Bstr text;
        if (node) node->get_text(text.Out());
        out.emplace_back(text.View());
    }
    return out;
}

}  // namespace channeltest
