// The gateway search against a gateway on loopback that never falls silent:
// it repeats its ident answer until the test stops it.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>

#include "../../../platform/win/socket.h"
#include "../../../platform/win/thread.h"
#include "../../../testsupport/deadline.h"
#include "system.h"

using namespace setup;

namespace {

constexpr char kGatewayKey[] = "Software\\Quellin system\\qxVKT devices\\Gateway";

// Points the search at the loopback address for the test's life.
class IdentBroadcast {
public:
    explicit IdentBroadcast(const char* address) {
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kGatewayKey, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr,
                            &key_, nullptr) != ERROR_SUCCESS)
            return;
        ok_ = RegSetValueExA(key_, "IdentBroadcast", 0, REG_SZ, reinterpret_cast<const BYTE*>(address),
                             static_cast<DWORD>(strlen(address) + 1)) == ERROR_SUCCESS;
    }
    ~IdentBroadcast() {
        if (key_ == nullptr) return;
        RegDeleteValueA(key_, "IdentBroadcast");
        RegCloseKey(key_);
    }
    bool ok() const { return ok_; }

private:
    HKEY key_ = nullptr;
    bool ok_ = false;
};

// Answers the search request ("qxPlivark search.req" with its NUL, on UDP
// port 5000) with its ident in upper-case hexadecimal and a NUL, and then
// again every 100 ms to the same sender until stopped.
class ChattyGateway {
public:
    explicit ChattyGateway(const char* ident) : ident_(ident) {
        if (!winsock_.ok()) return;
        socket_.reset(socket(AF_INET, SOCK_DGRAM, 0));
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(5000);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (!socket_ || bind(socket_.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return;
        started_ = thread_.start([this] { Run(); });
    }
    ~ChattyGateway() {
        stop_.store(1);
        thread_.join(INFINITE);  // every wait of Run is a slice that sees the stop
    }
    bool started() const { return started_; }
    int answers() const { return answers_.load(); }

private:
    void Run() {
        sockaddr_in peer{};
        bool asked = false;
        while (stop_.load() == 0) {
            // Readable within the slice: a request to take.
            if (win::WaitSocket(socket_.get(), false, win::NowMs() + 100, &stop_) == 1) {
                char request[64];
                sockaddr_in from{};
                int fromLength = sizeof from;
                const int n = recvfrom(socket_.get(), request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from),
                                       &fromLength);
                if (n == 21 && std::memcmp(request, "qxPlivark search.req", 21) == 0) {
                    peer = from;
                    asked = true;
                }
            }
            if (asked && sendto(socket_.get(), ident_, static_cast<int>(strlen(ident_) + 1), 0,
                                reinterpret_cast<const sockaddr*>(&peer), sizeof peer) > 0)
                answers_.fetch_add(1);
        }
    }

    const char* ident_;
    win::WinsockUse winsock_;
    win::Socket socket_;
    std::atomic<uint32_t> stop_{0};
    std::atomic<int> answers_{0};
    bool started_ = false;
    win::Thread thread_;
};

TEST(GatewaySearch, AGatewayThatNeverFallsSilentDoesNotHoldTheSearch) {
    IdentBroadcast broadcast("127.0.0.1");
    ASSERT_TRUE(broadcast.ok());
    ChattyGateway gateway("1A2B");
    ASSERT_TRUE(gateway.started());
    std::array<uint32_t, 32> ids{};
    bool found = false;
    testdeadline::FinishWithin(12 * kGatewaySearchLimitMs, "the gateway search",
                               [&] { found = SearchNetworkGateways(ids); });
    EXPECT_TRUE(found);
    EXPECT_EQ(ids[0], 0x1A2Bu);
    EXPECT_EQ(ids[1], 0u) << "the repeated answer counts once";
    EXPECT_GT(gateway.answers(), 1) << "the gateway went on answering during the search";
}

}  // namespace
