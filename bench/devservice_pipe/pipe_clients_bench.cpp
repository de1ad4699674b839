// The configuration pipe server in process, on a thread as the service runs
// it: the time a valid request takes while 0, 1 and 4 other clients connect,
// stay silent and reconnect; and the messages of SetDriverConfiguration(239)
// (delete key 239, create keys 0 to 239, set value) as one call each, and
// SetDriverConfiguration(239) itself with the lower keys missing and present. Writes keys of the prefix's configuration and
// removes the ones it made.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../../devservice/device_records.h"
#include "../../devservice/pipe_server.h"
#include "../../devservice/vcp_installer.h"
#include "../../devservice/tests/fake_install_api.h"
#include "../../devservice/tests/messages.h"
#include "../../driver/device/configuration.h"
#include "../../driver/device/service_clients.h"
#include "../../platform/win/thread.h"

namespace {

double NowMs() {
    LARGE_INTEGER f, t;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&t);
    return 1000.0 * static_cast<double>(t.QuadPart) / static_cast<double>(f.QuadPart);
}

// Looks in the 32-bit registry view, as DeleteKey does, so both work on the same configuration
// key. An open that fails for whatever reason reads as absent.
bool KeyExists(int number) {
    HKEY k = nullptr;
    const std::string path = std::string(devsvc::kConfigKeyPath) + "\\" + std::to_string(number);
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_32KEY, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
}

void DeleteKey(int number) {
    HKEY config = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, devsvc::kConfigKeyPath, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, &config) !=
        ERROR_SUCCESS)
        return;
    // The result is dropped: a key that is already gone needs no handling, and RegDeleteKeyA
    // refuses one that still has subkeys.
    RegDeleteKeyA(config, std::to_string(number).c_str());
    RegCloseKey(config);
}

// Times 40 valid requests while count threads occupy the pipe without ever writing to it. Each
// thread connects, blocks in a read until the server answers or ends the connection, then closes
// its handle and connects again. A count of 0 gives the baseline for the other runs.
void SilentClients(int count) {
    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<win::Thread>> silent;
    for (int s = 0; s < count; ++s) {
        // The vector holds pointers, so growing it never moves a Thread object whose thread is
        // already running.
        silent.push_back(std::make_unique<win::Thread>());
        silent.back()->start([&] {
            while (!stop.load()) {
                HANDLE h = CreateFileA(devsvc::kPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                       nullptr);
                if (h == INVALID_HANDLE_VALUE) {
                    // With the pipe busy the thread waits at most 100 ms for an instance, then
                    // goes round again and checks stop.
                    WaitNamedPipeA(devsvc::kPipeName, 100);
                    continue;
                }
                uint8_t b[8];
                DWORD got = 0;
                ReadFile(h, b, sizeof b, &got, nullptr);
                CloseHandle(h);
            }
        });
    }
    if (count > 0) Sleep(300);  // the silent clients are connected
    const uint32_t v = 1;
    // Built once, outside the timed part, so the figures cover the call and not the building of
    // the message.
    const auto message = devtest::SetValueMessage("239", "PCI-Board", devsvc::kValueTypeDword, &v, 4);
    double total = 0, worst = 0;
    int failed = 0;
    const int n = 40;
    for (int i = 0; i < n; ++i) {
        const double t0 = NowMs();
        // An empty reply counts as a failure, but its time still enters the mean and the maximum.
        // For example, 39 requests of 1 ms and one of 41 ms print 2.00 ms on average and 41.00 ms
        // at most.
        if (devtest::CallConfigPipe(message).empty()) ++failed;
        const double ms = NowMs() - t0;
        total += ms;
        worst = std::max(worst, ms);
    }
    // Must come before the joins, since the threads loop until they see it. A thread blocked in
    // ReadFile sees it only once that read returns.
    stop = true;
    for (auto& t : silent) t->join(5000);
    std::printf("pipe_clients_bench: %d silent reconnecting clients: a request takes %.2f ms on average, %.2f ms at most; %d of %d failed\n",
                count, total / n, worst, failed, n);
}

void WholeEntry() {
    std::vector<bool> existed(240);
    // Recorded before the first message, because the messages create keys 0 to 239 and the two
    // clean-up loops may delete only those that were absent here.
    for (int i = 0; i < 240; ++i) existed[i] = KeyExists(i);
    std::vector<svcmsg::ServiceMessage> entry{{svcmsg::Command::DeleteKey, "239", {}, 0, {}}};
    for (int i = 0; i <= 239; ++i) entry.push_back({svcmsg::Command::CreateKey, std::to_string(i), {}, 0, {}});
    // The bytes 1, 0, 0, 0 are the little-endian form of 1, the value SilentClients sends. The
    // list now holds 1 + 240 + 1 = 242 messages.
    entry.push_back({svcmsg::Command::SetValue, "239", "PCI-Board", 4, {1, 0, 0, 0}});

    double t0 = NowMs();
    int callsOk = 0;
    for (const auto& m : entry) {
        const auto bytes = svcmsg::BuildServiceMessage(m);
        // Building the message is part of the timed loop. One that cannot be built is not sent and
        // is missing from the answered count, which is 242 when all succeed.
        if (bytes && CallPipe(kServicePipeName, *bytes)) ++callsOk;
    }
    const double separate = NowMs() - t0;
    std::printf("pipe_clients_bench: the %zu messages of SetDriverConfiguration(239) as one call each: %.1f ms (%d answered)\n",
                entry.size(), separate, callsOk);
    // Takes the created keys away again, so that the first SetDriverConfiguration call below finds
    // them missing.
    for (int i = 0; i < 240; ++i)
        if (!existed[i]) DeleteKey(i);
    const HartDeviceEntry none{};
    // The order matters: both passes make the same call, and the second finds the keys present
    // because the first has created them. Keys that existed before the benchmark are there in both
    // passes.
    for (const char* keys : {"missing", "present"}) {
        t0 = NowMs();
        const HartDrvStatus r = SetDriverConfiguration(239, &none, nullptr, true);
        std::printf("pipe_clients_bench: SetDriverConfiguration(239) with the lower keys %s: %.1f ms (result %d)\n",
                    keys, NowMs() - t0, r);
    }
    for (int i = 0; i < 240; ++i)
        if (!existed[i]) DeleteKey(i);
}

}  // namespace

int main() {
    devtest::FakeInstallApi api;
    devsvc::CVcpInstaller installer(api);
    devsvc::PipeSecurity security;
    // Created before the server thread starts, so the clients find the pipe name from their first
    // attempt. Failure ends the run before a thread exists.
    HANDLE pipe = devsvc::CreateServicePipe(security);
    if (pipe == INVALID_HANDLE_VALUE) {
        std::printf("pipe_clients_bench: the pipe name is taken (a service runs?)\n");
        return 1;
    }
    win::Event stop(true, false);
    win::Thread server;
    // The loop works on main's own pipe, security and installer by reference, so these have to
    // outlive the thread. The installer is built on the fake install API.
    server.start([&] { devsvc::ServiceLoop(pipe, stop.get(), security, installer); });
    for (int count : {0, 1, 4}) SilentClients(count);
    WholeEntry();
    // The server is told to stop and joined before the pipe handle is closed, because its loop
    // uses that handle.
    stop.set();
    server.join(5000);
    CloseHandle(pipe);
    return 0;
}
