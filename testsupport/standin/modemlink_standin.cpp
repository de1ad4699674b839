// A stand-in modemlink.dll for the tests that place it beside a copy of the
// DTM: every entry point the bindings take, modem tables (fixed ones until a
// test scripts its own with standin_Script) and a journal of the opens and
// closes asked for.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

#pragma pack(push, 1)
struct Entry {
    uint8_t kind;
    uint32_t id;
    uint8_t present;
    uint8_t inUse;
};
#pragma pack(pop)

// Attached: a stick and a Bluetooth modem; configured: a USB modem, a
// network gateway and a Bluetooth modem on USB.
std::vector<Entry> attached{{4, 0x1234, 1, 0}, {5, 0x2345, 1, 0}};
std::vector<Entry> configured{{1, 0x42, 2, 0}, {6, 0x43, 2, 0}, {7, 0x44, 2, 0}};
size_t next = 0;
std::string journal;

}  // namespace

#define STANDIN extern "C" __declspec(dllexport)

STANDIN void __cdecl standin_Script(const Entry* a, unsigned na, const Entry* c, unsigned nc) {
    attached.assign(a, a + na);
    configured.assign(c, c + nc);
    journal.clear();
}

STANDIN unsigned __cdecl standin_Journal(char* out, unsigned size) {
    if (out != nullptr && size > 0) {
        std::strncpy(out, journal.c_str(), size - 1);
        out[size - 1] = 0;
    }
    return static_cast<unsigned>(journal.size());
}

STANDIN uint8_t __cdecl viDUDU_AttachedDevices(uint8_t code, Entry* entry) {
    if (code == 0x60) next = 0;
    if (entry == nullptr || next >= attached.size()) return 1;
    *entry = attached[next++];
    return 0;
}

STANDIN uint8_t __cdecl viDUDU_GetDriverConfiguration(uint8_t number, Entry* entry) {
    if (entry == nullptr || number >= configured.size()) return 1;
    *entry = configured[number];
    return 0;
}

STANDIN uint8_t __cdecl viDUDU_DynamicInit(const char* name, uint8_t* deviceIndex, uint8_t) {
    journal += std::string("open ") + (name ? name : "") + ";";
    if (deviceIndex) *deviceIndex = 7;
    return 0;
}

STANDIN uint8_t __cdecl viDUDU_CloseDevice(uint8_t deviceIndex) {
    journal += "close " + std::to_string(deviceIndex) + ";";
    return 0;
}

// The rest of the library's entry points: not used by the page.
STANDIN uint8_t __cdecl viDUDU_DeviceInit() { return 1; }
STANDIN uint8_t __cdecl viDUDU_SetParam() { return 1; }
STANDIN uint8_t __cdecl viDUDU_StartMessageHandler() { return 1; }
STANDIN uint8_t __cdecl viDUDU_StopMessageHandler() { return 1; }
STANDIN uint8_t __cdecl viDUDU_Receive() { return 1; }
STANDIN uint8_t __cdecl viDUDU_Send() { return 1; }
STANDIN uint8_t __cdecl viDUDU_GetParam() { return 1; }
STANDIN uint8_t __cdecl viDUDU_SetDriverConfiguration() { return 1; }
STANDIN uint8_t __cdecl viDUDU_NotifyPnP() { return 1; }
