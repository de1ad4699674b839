// Runs a simulated gateway on loopback with a small loop on module 1,
// channel 0, and prints the devices a poll of that loop should find.
//   gateway_sim [--address 127.0.0.1] [--ident 1A2B]
//               [--ident-address 127.255.255.255] [--seconds 120]
//               [--poll-count-file PATH]   (the polls answered so far and the
//                                      simulator's CPU seconds, written each second)
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../gateway_sim.h"

int main(int argc, char** argv) {
    sim::GatewaySimConfig cfg;
    unsigned seconds = 120;
    std::string pollFile;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--address") cfg.address = argv[i + 1];
        else if (opt == "--ident") cfg.ident = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 16));
        else if (opt == "--ident-address") cfg.identAddress = argv[i + 1];
        else if (opt == "--poll-count-file") pollFile = argv[i + 1];
        else if (opt == "--seconds") seconds = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    struct Dev {
        uint8_t address;
        const char* tag;
        uint8_t type;
        uint32_t id;
        bool burst, silent;
    };
    const Dev loop[] = {
        {0, "PT100", 0x10, 0x000101, false, false}, {1, "FT201", 0x21, 0x000202, false, false},
        {2, "LT301", 0x32, 0x000303, false, false}, {3, "TT404", 0x43, 0x000404, true, false},
        {5, "XX999", 0x54, 0x000505, false, true},
    };
    sim::GatewaySim gateway(cfg);
    gateway.WithLoop(1, 0, [&](sim::SimLoop& l) {
        for (const Dev& d : loop) {
            sim::FieldDeviceConfig c;
            c.pollAddress = d.address;
            c.deviceType = d.type;
            c.deviceId = {uint8_t(d.id >> 16), uint8_t(d.id >> 8), uint8_t(d.id)};
            c.tag = d.tag;
            sim::SimFieldDevice& dev = l.Add(c);
            dev.burstMode = d.burst;
            dev.silent = d.silent;
        }
    });
    if (!gateway.Start()) {
        std::fprintf(stderr, "gateway_sim: cannot bind the gateway's ports at %s\n", cfg.address.c_str());
        return 1;
    }
    for (const Dev& d : loop) {
        if (d.silent) continue;
        std::printf("expect address %u: manufacturer 0x%02X, device type 0x%02X, device id 0x%06X, tag %s\n",
                    d.address, sim::FieldDeviceConfig{}.manufacturerId, d.type, static_cast<unsigned>(d.id), d.tag);
    }
    std::printf("gateway %X at %s ready\n", static_cast<unsigned>(cfg.ident), cfg.address.c_str());
    std::fflush(stdout);
    for (unsigned s = 0; s < seconds; ++s) {
        Sleep(1000);
        if (pollFile.empty()) continue;
        // Ended by a mark, so that a reader can tell a line it caught half written.
        if (FILE* f = std::fopen(pollFile.c_str(), "w")) {
            FILETIME c, e, k, u;
            GetProcessTimes(GetCurrentProcess(), &c, &e, &k, &u);
            auto sec = [](FILETIME t) { return (double(t.dwHighDateTime) * 4294967296.0 + t.dwLowDateTime) / 1e7; };
            std::fprintf(f, "%d %.3f end\n", gateway.polls.load(), sec(k) + sec(u));
            std::fclose(f);
        }
    }
    gateway.Stop();
    return 0;
}
