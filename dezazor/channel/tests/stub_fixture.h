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
    void (*AddAttached)(uint8_t, uint32_t) = nullptr;
    void (*AddConfigured)(uint8_t, uint32_t) = nullptr;
    int (*JournalText)(char*, int) = nullptr;
    long (*CallCount)() = nullptr;
    long (*CallbackCount)() = nullptr;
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
        Take("Stub_AddAttached", AddAttached);
        Take("Stub_AddConfigured", AddConfigured);
        Take("Stub_Journal", JournalText);
        Take("Stub_CallCount", CallCount);
        Take("Stub_CallbackCount", CallbackCount);
        Take("Stub_HandlerRunning", HandlerRunning);
        return Reset != nullptr && HandlerRunning != nullptr;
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
    void Unload() {
        if (module) FreeLibrary(module);
        module = nullptr;
    }
};

class StubChannelTest : public ::testing::Test {
protected:
    Stub stub;
    TestHost host;
    std::unique_ptr<HartChannelCore> core;

    void SetUp() override {
        CoInitialize(nullptr);
        ASSERT_TRUE(stub.Load()) << "the stand-in modemlink.dll beside the test program";
        stub.Reset();
        host.settings.primaryMaster = 1;
        host.settings.preambleCount = 5;
        host.settings.retryCount = 3;
        host.settings.modemId = 0x1A2B;
        stub.AddAttached(1, 0x1A2B);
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
    std::wstring Connect(TestTarget& target, const std::shared_ptr<TestTarget>& shared, int address = 0) {
        const std::size_t before = target.Answers().size();
        VARIANT_BOOL ok = VARIANT_FALSE;
        com::Bstr invoke{std::wstring_view(NewInvokeId())};
        EXPECT_EQ(core->ConnectRequest(shared, invoke, com::Bstr(kHartProtocol),
                                       com::Bstr(std::wstring_view(ConnectDocument(address))), &ok),
                  S_OK);
        EXPECT_EQ(ok, VARIANT_TRUE);
        if (!target.WaitForAnswers(before + 1, 20000)) return L"";
        return Attribute(target.Answers()[before].document, L"communicationReference");
    }
    // Sends a transaction document and returns the answer's document.
    std::wstring Transact(TestTarget& target, const std::wstring& document, int waitMs = 20000) {
        const std::size_t before = target.Answers().size();
        VARIANT_BOOL ok = VARIANT_FALSE;
        com::Bstr invoke{std::wstring_view(NewInvokeId())};
        EXPECT_EQ(core->TransactionRequest(invoke, com::Bstr(std::wstring_view(document)), &ok), S_OK);
        EXPECT_EQ(ok, VARIANT_TRUE);
        if (!target.WaitForAnswers(before + 1, waitMs)) return L"";
        return target.Answers()[before].document;
    }
};

}  // namespace channeltest
