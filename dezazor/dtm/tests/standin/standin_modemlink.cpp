// A stand-in driver library for the DTM's tests: fixed modem tables, placed
// in a folder of its own under the test's folder.
#include <cstdint>

namespace {

#pragma pack(push, 1)
struct Entry {
    uint8_t kind;
    uint32_t id;
    uint8_t present;
    uint8_t inUse;
};
#pragma pack(pop)

constexpr Entry kAttached[] = {{4, 0x1234, 1, 0}, {5, 0x2345, 1, 0}};
constexpr Entry kConfigured[] = {{1, 0x42, 2, 0}, {6, 0x43, 2, 0}, {7, 0x44, 2, 0}};
unsigned next = 0;

}  // namespace

extern "C" __declspec(dllexport) uint8_t __cdecl viDUDU_AttachedDevices(uint8_t code, Entry* entry) {
    if (code == 0x60) next = 0;
    if (entry == nullptr || next >= sizeof(kAttached) / sizeof(kAttached[0])) return 1;
    *entry = kAttached[next++];
    return 0;
}

extern "C" __declspec(dllexport) uint8_t __cdecl viDUDU_GetDriverConfiguration(uint8_t number, Entry* entry) {
    if (entry == nullptr || number >= sizeof(kConfigured) / sizeof(kConfigured[0])) return 1;
    *entry = kConfigured[number];
    return 0;
}
