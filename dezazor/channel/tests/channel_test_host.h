// A ChannelHost and a ResponseTarget for the channel's tests: scripted DTM
// settings and state, user messages from the module's strings, and journals
// of what the channel asked of them, with waits on their entries.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../../testsupport/fdt_requests.h"
#include "HartChannelCore.h"

namespace channeltest {

// The channel's calls land here as journal entries: Note appends under the lock and wakes waiters,
// while a test reads the journal through copies or blocks in WaitFor. The scripted fields are
// plain members outside that lock, so a test must not change them while another thread may be
// reading them.
class TestHost : public ChannelHost {
public:
    LinkSettings settings;
    HRESULT settingsResult = S_OK;
    LONG dtmState = 12;
    bool attachFails = false;

    HRESULT MarshalForWorker() override { return S_OK; }
    HRESULT AttachWorker() override {
        Note(L"AttachWorker");
        // The attempt is journalled before the result is chosen, so a failed attach still leaves
        // its entry to wait on.
        return attachFails ? E_FAIL : S_OK;
    }
    void DetachWorker() override { Note(L"DetachWorker"); }
    HRESULT GetDtmState(LONG* state) override {
        *state = dtmState;
        return S_OK;
    }
    HRESULT ReadChannelSettings(LinkSettings& s) override {
        // On a failing settingsResult the caller's structure is left untouched.
        if (SUCCEEDED(settingsResult)) s = settings;
        return settingsResult;
    }
    HRESULT GetUserMessage(LONG id, const wchar_t*, BSTR* text) override {
        *text = LoadChannelString(static_cast<UINT>(id));
        // An id for which no string is loaded gives a null text and E_FAIL. Otherwise the BSTR
        // passes to the caller, as usual for a COM out parameter.
        return *text ? S_OK : E_FAIL;
    }
    void ShowUserMessage(BSTR text) override { Note(L"Show " + std::wstring(text ? text : L"")); }
    void TraceMessage(BSTR text) override { Note(L"Trace " + std::wstring(text ? text : L"")); }
    HRESULT RaiseChangeCounter() override {
        Note(L"RaiseChangeCounter");
        return S_OK;
    }
    void WriteDtmParameter(ULONG id, const VARIANT&) override { Note(L"WriteDtmParameter " + std::to_wstring(id)); }
    HRESULT SetDtmOnline() override {
        Note(L"SetDtmOnline");
        return S_OK;
    }
    void OnLanguageChanged(LONG id) override { Note(L"Language " + std::to_wstring(id)); }
    HRESULT GetCategoryDescription(const GUID&, BSTR* description) override {
        *description = categoryDescription.empty() ? nullptr : SysAllocString(categoryDescription.c_str());
        return *description ? S_OK : E_FAIL;
    }
    std::wstring categoryDescription;

    // Off: nothing is journalled (a heap count over many lives).
    bool journalling = true;

    std::vector<std::wstring> Journal() {
        // Gives a copy, so a test can walk the entries while the worker goes on adding to the
        // journal.
        std::lock_guard<std::mutex> hold(lock_);
        return journal_;
    }
    int Count(const std::wstring& prefix) {
        int n = 0;
        // rfind from position 0 can only match at the start of the entry. A number at the end of
        // the prefix is not delimited: "Language 5" also counts "Language 50".
        for (auto& e : Journal()) n += e.rfind(prefix, 0) == 0;
        return n;
    }
    // Waits until an entry begins with the prefix.
    bool WaitFor(const std::wstring& prefix, int ms) {
        std::unique_lock<std::mutex> hold(lock_);
        // The whole journal is searched before the first sleep, so an entry noted before the call
        // satisfies the wait at once. To wait for a repeat of an event, its text must differ from
        // the earlier one. A timeout gives false.
        return changed_.wait_for(hold, std::chrono::milliseconds(ms), [&] {
            for (auto& e : journal_)
                if (e.rfind(prefix, 0) == 0) return true;
            return false;
        });
    }

private:
    void Note(std::wstring entry) {
        // With journalling off, WaitFor can only find older entries, so WorkerBarrier runs into
        // its timeout and returns false.
        if (!journalling) return;
        std::lock_guard<std::mutex> hold(lock_);
        journal_.push_back(std::move(entry));
        changed_.notify_all();
    }
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::wstring> journal_;
};

struct Answer {
    std::wstring method;
    std::wstring invokeId;
    std::wstring document;
    // The thread the callback ran on, taken inside Note, so a test can check where an answer was
    // delivered.
    DWORD thread = 0;
};

// Keeps the channel's callbacks as a list of answers that only grows, so an index into it stays
// valid. The counters are atomic so that tests can read them without the lock.
class TestTarget : public ResponseTarget {
public:
    bool fdt121 = false;
    bool attachFails = false;
    std::atomic<int> marshalled{0}, attached{0}, released{0}, dropped{0};
    // Scripted: the caller has not taken a delivery in time.
    std::atomic<bool> overdue{false};

    bool IsFdt121Caller() override { return fdt121; }
    HRESULT MarshalForWorker() override {
        ++marshalled;
        return S_OK;
    }
    HRESULT AttachOnWorker() override {
        ++attached;
        return attachFails ? E_FAIL : S_OK;
    }
    HRESULT OnConnectResponse(BSTR id, BSTR doc) override { return Note(L"OnConnectResponse", id, doc); }
    HRESULT OnConnectResponse121(BSTR id, BSTR, BSTR doc) override { return Note(L"OnConnectResponse121", id, doc); }
    HRESULT OnDisconnectResponse(BSTR id, BSTR doc) override { return Note(L"OnDisconnectResponse", id, doc); }
    HRESULT OnTransactionResponse(BSTR id, BSTR doc) override { return Note(L"OnTransactionResponse", id, doc); }
    // An abort is stored as an answer too, with the reference in invokeId and an empty document.
    // It therefore also wakes WaitForAnswers.
    HRESULT OnAbort(BSTR reference) override { return Note(L"OnAbort", reference, nullptr); }
    void ReleaseOnWorker() override {
        {
            // The counter is atomic, yet it changes under the lock: otherwise the change and its
            // notify could fall between a waiter's check and its sleep, and the waiter would miss
            // them.
            std::lock_guard<std::mutex> hold(lock_);
            ++released;
        }
        changed_.notify_all();
    }
    bool CallerOverdue() override { return overdue; }
    void DropOnWorker() override {
        ++dropped;
        // A drop counts as a release as well: one plain release and one drop leave released at 2
        // and dropped at 1.
        ReleaseOnWorker();
    }
    // Waits until the callback was let go at least n times.
    bool WaitForReleases(int n, int ms) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return released >= n; });
    }

    std::vector<Answer> Answers() {
        std::lock_guard<std::mutex> hold(lock_);
        return answers_;
    }
    // Waits until there are at least n answers.
    bool WaitForAnswers(std::size_t n, int ms) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return answers_.size() >= n; });
    }

private:
    HRESULT Note(const wchar_t* method, BSTR id, BSTR doc) {
        std::lock_guard<std::mutex> hold(lock_);
        // Null strings are stored as empty ones, since a std::wstring cannot be built from a null
        // pointer.
        answers_.push_back(Answer{method, id ? id : L"", doc ? doc : L"", GetCurrentThreadId()});
        changed_.notify_all();
        return S_OK;
    }
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Answer> answers_;
};

using fdtrequests::Attribute;
using fdtrequests::ConnectDocument;
using fdtrequests::ExchangeDocument;
using fdtrequests::NewInvokeId;
inline constexpr const wchar_t* kHartProtocol = fdtrequests::kHartProtocolId;
inline const wchar_t kInvoke1[] = L"11111111-2222-3333-4444-555555555555";
inline std::wstring SimpleDocument(const std::wstring& element, const std::wstring& reference) {
    return fdtrequests::ReferenceDocument(element, reference);
}

// Returns once the worker has handled everything queued before the call: a
// language event goes through the worker's queue behind it.
inline bool WorkerBarrier(HartChannelCore& core, TestHost& host, int ms = 10000) {
    static LONG mark = 50000;
    // Each call gets a new id, 50001 first, because the journal keeps old entries and a reused id
    // would match one of them. The host must be the one this core reports to.
    const LONG id = InterlockedIncrement(&mark);
    if (core.PostChannelEvent(com::Variant(9984L), com::Variant(id)) != S_OK) return false;
    return host.WaitFor(L"Language " + std::to_wstring(id), ms);
}

// The channel's connection count; ~0 when it gives none.
inline ULONG ConnectionCount(HartChannelCore& core) {
    com::Variant count;
    if (core.GetConnectionCount(&count) != S_OK || count.vt != VT_UI4) return ~0ul;
    return count.ulVal;
}

// The channel's requests as a caller sends them, each waiting (up to ms) for
// the target's next answer. Each answers that answer's document, "" when the
// request was refused or not answered in time.
inline std::wstring AwaitAnswer(TestTarget& target, std::size_t before, HRESULT hr, VARIANT_BOOL ok, int ms) {
    // A refused request returns at once without waiting. With before at 2, the wait is for a third
    // answer, which is then read at index 2. The invoke id is not compared, so no other request
    // may be outstanding on the target.
    if (hr != S_OK || ok != VARIANT_TRUE || !target.WaitForAnswers(before + 1, ms)) return L"";
    return target.Answers()[before].document;
}
inline std::wstring ConnectAndWait(HartChannelCore& core, const std::shared_ptr<TestTarget>& target, int address,
                                   int ms = 30000) {
    // Counted before the request goes out, since the answer may arrive before the call returns.
    const std::size_t before = target->Answers().size();
    VARIANT_BOOL ok = VARIANT_FALSE;
    const HRESULT hr = core.ConnectRequest(target, com::Bstr(std::wstring_view(NewInvokeId())),
                                           com::Bstr(kHartProtocol),
                                           com::Bstr(std::wstring_view(ConnectDocument(address))), &ok);
    return AwaitAnswer(*target, before, hr, ok, ms);
}
inline std::wstring TransactAndWait(HartChannelCore& core, TestTarget& target, const std::wstring& document,
                                    int ms = 30000) {
    const std::size_t before = target.Answers().size();
    VARIANT_BOOL ok = VARIANT_FALSE;
    // The request names no target, so the one passed here must be the target the core was
    // connected with, or the wait times out.
    const HRESULT hr = core.TransactionRequest(com::Bstr(std::wstring_view(NewInvokeId())),
                                               com::Bstr(std::wstring_view(document)), &ok);
    return AwaitAnswer(target, before, hr, ok, ms);
}
inline std::wstring DisconnectAndWait(HartChannelCore& core, TestTarget& target, const std::wstring& reference,
                                      int ms = 30000) {
    // Answers from earlier requests stay in the list, so the count taken here is what tells the
    // disconnect's answer from theirs.
    const std::size_t before = target.Answers().size();
    VARIANT_BOOL ok = VARIANT_FALSE;
    const HRESULT hr = core.DisconnectRequest(com::Bstr(std::wstring_view(NewInvokeId())),
                                              com::Bstr(std::wstring_view(SimpleDocument(L"DisconnectRequest", reference))),
                                              &ok);
    return AwaitAnswer(target, before, hr, ok, ms);
}

}  // namespace channeltest
