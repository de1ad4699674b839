// Configuration program benchmark: loading and applying a configuration of
// 240 modems, directly in the registry and through the real device
// service's pipe. The apply is what a user waits for after OK.
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "../devservice/tests/service_host.h"
#include "../sim/gateway/gateway_sim.h"
#include "../tools/modemsetup/model/config_store.h"
#include "../tools/modemsetup/system.h"
#include "../tools/modemsetup/tests/setup_host.h"

using namespace setup;

namespace {

// Times writing a tree of 240 modems to a configuration backend and reading it back, first
// straight to the registry and then through the device service. main clears the matching registry
// root before each run, so neither starts from the other's leftovers. Run fills one tree, applies
// it three times and loads it into a new tree after each apply, with all times taken in
// milliseconds from the performance counter. A gateway search against the simulator is timed last,
// once the service host has been cleaned up.
double Now() {
    LARGE_INTEGER f, t;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&t);
    return 1000.0 * static_cast<double>(t.QuadPart) / static_cast<double>(f.QuadPart);
}

// 240 modems of every kind (USB modems without virtual COM ports: the
// service would install port devices).
void Fill(NodeTree& tree) {
    tree.Clear();
    for (int i = 0; i < kMaxDevices; ++i) {
        // The remainder deals the five kinds out in turn, so 240 devices give 48 of each.
        switch (i % 5) {
            case 0: tree.Add(NodeKind::UsbModem, std::make_unique<Board>(i, 0x1000 + i, 0, kLabelUsb)); break;
            case 1: tree.Add(NodeKind::Stick, std::make_unique<Board>(i, 0, 0, kLabelStick))->board->text = "12-3456" + std::to_string(i); break;
            case 2: tree.Add(NodeKind::Gateway, std::make_unique<Board>(i, 0, 0, kLabelGateway))->board->text = "gateway" + std::to_string(i) + " 2 3"; break;
            // Keeps this argument within 1 to 32: i = 3 gives 4, i = 33 wraps round to 2.
            case 3: tree.Add(NodeKind::Drimvale, std::make_unique<Board>(i, 0, static_cast<uint8_t>(i % 32 + 1), kLabelDrimvale)); break;
            default: tree.Add(NodeKind::PciCard, std::make_unique<Board>(i, 0x55, 0, kLabelPci)); break;
        }
    }
}

void Run(const char* mode, ConfigBackend& backend) {
    NodeTree tree;
    Fill(tree);
    std::vector<double> applies, loads;
    int failures = 0;
    for (int round = 0; round < 3; ++round) {
        double t0 = Now();
        // A failed apply is counted but its time is still kept, so the figures mean something only
        // when failures is 0. One round can add two failures, here and at the count check.
        if (!ApplyConfiguration(backend, tree).ok) ++failures;
        applies.push_back(Now() - t0);
        // A new tree each round, so the count checked below comes from this load alone.
        NodeTree loaded;
        uint32_t assigned = 0;
        t0 = Now();
        LoadConfiguration(backend, 3, loaded, assigned);
        loads.push_back(Now() - t0);
        if (loaded.count() != kMaxDevices) ++failures;
    }
    std::sort(applies.begin(), applies.end());
    std::sort(loads.begin(), loads.end());
    // Index 1 is the median only because there are exactly three rounds; another number of rounds
    // needs other indexes here.
    std::printf("%-8s 240 modems: apply %.1f ms (min %.1f, max %.1f), load %.1f ms (min %.1f, max %.1f), failures %d\n",
                mode, applies[1], applies[0], applies[2], loads[1], loads[0], loads[2], failures);
}

}  // namespace

int main() {
    setuptest::ClearRoot(setuptest::kDirectRoot);
    RegistryBackend direct;
    Run("direct", direct);
    setuptest::ClearRoot(setuptest::kDirectRoot);

    devtest::ServiceHost host;
    // The order matters: the steps run left to right and stop at the first failure. The install
    // counts as done when its output contains "installed".
    if (!host.Prepare() || host.Run("-install").find("installed") == std::string::npos || !host.Start()) {
        std::printf("modemsetup_bench: the service did not start\n");
        return 1;
    }
    setuptest::ClearRoot(setuptest::kServiceRoot);
    ServiceBackend service;
    Run("service", service);
    host.Cleanup();
    setuptest::ClearRoot(setuptest::kServiceRoot);

    // The gateway search against the simulator on loopback: it ends 1 s
    // after the last answer.
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Quellin system\\qxVKT devices\\Gateway", 0, nullptr, 0,
                        KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &key, nullptr) == ERROR_SUCCESS) {
        // 16 bytes are the 15 characters of the address and the terminating zero, which a REG_SZ
        // value has to include.
        RegSetValueExA(key, "IdentBroadcast", 0, REG_SZ, reinterpret_cast<const BYTE*>("127.255.255.255"), 16);
        RegCloseKey(key);
    }
    sim::GatewaySim gateway;
    if (gateway.Start()) {
        std::array<uint32_t, 32> ids{};
        const double t0 = Now();
        const bool found = SearchNetworkGateways(ids);
        std::printf("gateway search: %.1f ms, found %s\n", Now() - t0, found ? "1A2B" : "nothing");
    }
    return 0;
}
