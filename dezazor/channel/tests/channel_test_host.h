// A ChannelHost and a ResponseTarget for the channel's tests: scripted DTM
// settings and state, user messages from the module's strings, and journals
// of what the channel asked of them, with waits on their entries.
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HartChannelCore.h"

namespace channeltest {

class TestHost : public ChannelHost {
public:
    LinkSettings settings;
    HRESULT settingsResult = S_OK;
    LONG dtmState = 12;
    bool attachFails = false;

    HRESULT MarshalForWorker() override { return S_OK; }
    HRESULT AttachWorker() override {
        Note(L"AttachWorker");
        return attachFails ? E_FAIL : S_OK;
    }
    void DetachWorker() override { Note(L"DetachWorker"); }
    HRESULT GetDtmState(LONG* state) override {
        *state = dtmState;
        return S_OK;
    }
    HRESULT ReadChannelSettings(LinkSettings& s) override {
        if (SUCCEEDED(settingsResult)) s = settings;
        return settingsResult;
    }
    HRESULT GetUserMessage(LONG id, const wchar_t*, BSTR* text) override {
        *text = LoadChannelString(static_cast<UINT>(id));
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
    HRESULT GetCategoryDescription(const GUID&, BSTR* description) override {
        *description = categoryDescription.empty() ? nullptr : SysAllocString(categoryDescription.c_str());
        return *description ? S_OK : E_FAIL;
    }
    std::wstring categoryDescription;

    std::vector<std::wstring> Journal() {
        std::lock_guard<std::mutex> hold(lock_);
        return journal_;
    }
    int Count(const std::wstring& prefix) {
        int n = 0;
        for (auto& e : Journal()) n += e.rfind(prefix, 0) == 0;
        return n;
    }
    // Waits until an entry begins with the prefix.
    bool WaitFor(const std::wstring& prefix, int ms) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, std::chrono::milliseconds(ms), [&] {
            for (auto& e : journal_)
                if (e.rfind(prefix, 0) == 0) return true;
            return false;
        });
    }

private:
    void Note(std::wstring entry) {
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
    DWORD thread = 0;
};

class TestTarget : public ResponseTarget {
public:
    bool fdt121 = false;
    bool attachFails = false;
    int marshalled = 0, attached = 0, released = 0;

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
    HRESULT OnAbort(BSTR reference) override { return Note(L"OnAbort", reference, nullptr); }
    void ReleaseOnWorker() override { ++released; }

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
        answers_.push_back(Answer{method, id ? id : L"", doc ? doc : L"", GetCurrentThreadId()});
        changed_.notify_all();
        return S_OK;
    }
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Answer> answers_;
};

// An attribute's value in a document ("" when absent), by a plain text search.
inline std::wstring Attribute(const std::wstring& doc, const std::wstring& name) {
    for (std::size_t at = doc.find(name); at != std::wstring::npos; at = doc.find(name, at + 1)) {
        if (at > 0 && doc[at - 1] != L' ' && doc[at - 1] != L'\t' && doc[at - 1] != L':') continue;
        std::size_t i = at + name.size();
        while (i < doc.size() && doc[i] == L' ') ++i;
        if (i + 1 >= doc.size() || doc[i] != L'=' || doc[i + 1] != L'"') continue;
        const std::size_t end = doc.find(L'"', i + 2);
        return doc.substr(i + 2, end - i - 2);
    }
    return L"";
}

inline const wchar_t kInvoke1[] = L"11111111-2222-3333-4444-555555555555";
inline const wchar_t kHartProtocol[] = L"036D1498-387B-11D4-86E1-00E0987270B9";

inline std::wstring ConnectDocument(int shortAddress, const std::wstring& tag = L"T1") {
    return L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:FDTHARTCommunicationSchema.xml\" "
           L"xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\"><ConnectRequest fdt:tag=\"" + tag +
           L"\"><ShortAddress shortAddress=\"" + std::to_wstring(shortAddress) + L"\"/></ConnectRequest></FDT>";
}
inline std::wstring ExchangeDocument(const std::wstring& reference, int command, const std::wstring& bytes = L"") {
    std::wstring data = bytes.empty() ? L"" : L"<fdt:CommunicationData byteArray=\"" + bytes + L"\"/>";
    return L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:FDTHARTCommunicationSchema.xml\" "
           L"xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\"><DataExchangeRequest communicationReference=\"" +
           reference + L"\" commandNumber=\"" + std::to_wstring(command) + L"\">" + data +
           L"</DataExchangeRequest></FDT>";
}
inline std::wstring SimpleDocument(const std::wstring& element, const std::wstring& reference) {
    return L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:FDTHARTCommunicationSchema.xml\" "
           L"xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\"><" + element + L" communicationReference=\"" + reference +
           L"\"/></FDT>";
}
// A new invoke id.
inline std::wstring NewInvokeId() {
    UUID u;
    UuidCreate(&u);
    RPC_WSTR t = nullptr;
    UuidToStringW(&u, &t);
    std::wstring s(reinterpret_cast<wchar_t*>(t));
    RpcStringFreeW(&t);
    return s;
}

}  // namespace channeltest
