// The channel core over the stand-in modemlink.dll beside the test program.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>

#include "HartChannelCore.h"
#include "channel_test_host.h"

namespace channeltest {

// The stand-in's control entry points.
struct Stub {
    HMODULE module = nullptr;
    void (*Reset)() = nullptr;
    void (*SetResult)(const char*, int) = nullptr;
    void (*SetStickyResult)(const char*, int) = nullptr;
    void (*SetAnswerMode)(int, int) = nullptr;
    void (*QueueEntry)(uint8_t, const uint8_t*, int) = nullptr;
    void (*SetReceiveResult)(int) = nullptr;
    void (*SetSendDelay)(unsigned long) = nullptr;
    void (*AddAttached)(uint8_t, uint32_t) = nullptr;
    void (*AddConfigured)(uint8_t, uint32_t) = nullptr;
    int (*JournalText)(char*, int) = nullptr;
    long (*CallCount)() = nullptr;
    long (*CallbackCount)() = nullptr;
    int (*WaitJournalText)(const char*, unsigned long) = nullptr;
    int (*WaitCallbackCount)(long, unsigned long) = nullptr;
    int (*HandlerRunning)() = nullptr;

    bool Load() {
        char path[MAX_PATH];
        GetModuleFileNameA(nullptr, path, MAX_PATH);
        std::string p(path);
        p = p.substr(0, p.find_last_of("\\/") + 1) + "modemlink.dll";
        module = LoadLibraryExA(p.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!module) return false;
        Take("Stub_Reset", Reset);
        Take("Stub_SetResult", SetResult);
        Take("Stub_SetStickyResult", SetStickyResult);
        Take("Stub_SetAnswerMode", SetAnswerMode);
        Take("Stub_QueueEntry", QueueEntry);
        Take("Stub_SetReceiveResult", SetReceiveResult);
        Take("Stub_SetSendDelay", SetSendDelay);
        Take("Stub_AddAttached", AddAttached);
        Take("Stub_AddConfigured", AddConfigured);
        Take("Stub_Journal", JournalText);
        Take("Stub_CallCount", CallCount);
        Take("Stub_CallbackCount", CallbackCount);
        Take("Stub_WaitJournal", WaitJournalText);
        Take("Stub_WaitCallbacks", WaitCallbackCount);
        Take("Stub_HandlerRunning", HandlerRunning);
        return Reset != nullptr && HandlerRunning != nullptr && WaitJournalText != nullptr &&
               WaitCallbackCount != nullptr;
    }
    template <class F>
    void Take(const char* name, F& f) {
        f = reinterpret_cast<F>(GetProcAddress(module, name));
    }
    std::string Journal() {
        const int n = JournalText(nullptr, 0);
        std::string s(static_cast<std::size_t>(n) + 1, '\0');
        JournalText(s.data(), n + 1);
        s.resize(static_cast<std::size_t>(n));
        return s;
    }
    bool Logged(const std::string& line) { return Journal().find(line + "\n") != std::string::npos; }
    // Waits (up to ms) until a call with that text was logged.
    bool WaitLogged(const std::string& text, unsigned long ms) { return WaitJournalText(text.c_str(), ms) != 0; }
    // Waits (up to ms) until the handler has called back count times in all.
    bool WaitCallbacks(long count, unsigned long ms) { return WaitCallbackCount(count, ms) != 0; }
    void Unload() {
        if (module) FreeLibrary(module);
        module = nullptr;
    }
};

// The stand-in loaded and reset with one attached modem, which the host's
// settings name (primary master, 5 preambles, 3 retries).
inline void LoadStubWithModem(Stub& stub, TestHost& host) {
    ASSERT_TRUE(stub.Load()) << "the stand-in modemlink.dll beside the test program";
    stub.Reset();
    host.settings.primaryMaster = 1;
    host.settings.preambleCount = 5;
    host.settings.retryCount = 3;
    host.settings.modemId = 0x1A2B;
    stub.AddAttached(1, 0x1A2B);
}

class StubChannelTest : public ::testing::Test {
protected:
    Stub stub;
    TestHost host;
    std::unique_ptr<HartChannelCore> core;

    void SetUp() override {
        CoInitialize(nullptr);
        ASSERT_NO_FATAL_FAILURE(LoadStubWithModem(stub, host));
        core = std::make_unique<HartChannelCore>(host);
        core->openSettleMs = 0;
        ASSERT_EQ(core->InitializeSchemaCache(nullptr), S_OK);
    }
    void TearDown() override {
        core.reset();
        stub.Unload();
        CoUninitialize();
    }

    // Connects to a polling address; the reference of the answer, or "".
    std::wstring Connect(TestTarget&, const std::shared_ptr<TestTarget>& shared, int address = 0) {
        return Attribute(ConnectAndWait(*core, shared, address, 20000), L"communicationReference");
    }
    // Starts the channel and connects the target to polling address 0: the
    // reference of the answer, or "" (with the failure noted).
    std::wstring StartAndConnect(const std::shared_ptr<TestTarget>& target) {
        if (core->InitChannel() != S_OK) {
            ADD_FAILURE() << "InitChannel";
            return L"";
        }
        return Connect(*target, target);
    }
    // Sends a transaction document and returns the answer's document.
    std::wstring Transact(TestTarget& target, const std::wstring& document, int waitMs = 20000) {
        return TransactAndWait(*core, target, document, waitMs);
    }
};

}  // namespace channeltest
