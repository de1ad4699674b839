// Test stand-in for the COM port database of msports.dll, which Wine lacks:
// an in-memory usage map of 256 ports, loaded from the test prefix's system
// folder.
#include <windows.h>

#include <cstring>

namespace {
constexpr DWORD kPorts = 256;
// One bit a port, 32 bytes in all, with port 1 in bit 0 of byte 0. Static storage starts zeroed,
// so every port is free at load.
BYTE usage[kPorts / 8];
// A marker that is only compared, never a system handle; closing it frees nothing and leaves the
// claims in place.
const HANDLE kDatabase = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0xC0DB));
}  // namespace

extern "C" {

LONG WINAPI ComDBOpen(HANDLE* database) {
    if (database == nullptr) return ERROR_INVALID_PARAMETER;
    *database = kDatabase;
    return ERROR_SUCCESS;
}

LONG WINAPI ComDBClose(HANDLE database) { return database == kDatabase ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER; }

LONG WINAPI ComDBGetCurrentPortUsage(HANDLE database, BYTE* buffer, DWORD size, ULONG reportType, DWORD* maxPorts) {
    if (database != kDatabase) return ERROR_INVALID_PARAMETER;
    // Without a buffer this is a size query, answered with 256.
    if (buffer == nullptr) {
        if (maxPorts == nullptr) return ERROR_INVALID_PARAMETER;
        *maxPorts = kPorts;
        return ERROR_SUCCESS;
    }
    if (reportType == 0) {  // bits
        // A short buffer gets the lowest ports: 4 bytes cover ports 1 to 32, and maxPorts becomes
        // 32.
        DWORD n = size < sizeof usage ? size : sizeof usage;
        std::memcpy(buffer, usage, n);
        if (maxPorts != nullptr) *maxPorts = n * 8;
    } else {  // one byte a port
        DWORD n = size < kPorts ? size : kPorts;
        for (DWORD i = 0; i < n; ++i) buffer[i] = (usage[i / 8] >> (i % 8)) & 1;
        if (maxPorts != nullptr) *maxPorts = n;
    }
    return ERROR_SUCCESS;
}

LONG WINAPI ComDBClaimPort(HANDLE database, DWORD port, BOOL force, BOOL* forced) {
    if (database != kDatabase || port == 0 || port > kPorts) return ERROR_INVALID_PARAMETER;
    // Ports count from 1, bits from 0: port 10 has index 9, so byte 1, mask 0x02.
    BYTE bit = static_cast<BYTE>(1u << ((port - 1) % 8));
    bool taken = (usage[(port - 1) / 8] & bit) != 0;
    // Written before the refusal below, so a refused claim reports FALSE.
    if (forced != nullptr) *forced = taken && force;
    if (taken && !force) return ERROR_SHARING_VIOLATION;
    usage[(port - 1) / 8] |= bit;
    return ERROR_SUCCESS;
}

LONG WINAPI ComDBReleasePort(HANDLE database, DWORD port) {
    if (database != kDatabase || port == 0 || port > kPorts) return ERROR_INVALID_PARAMETER;
    // Clearing an already clear bit changes nothing, so releasing a free port succeeds.
    usage[(port - 1) / 8] &= static_cast<BYTE>(~(1u << ((port - 1) % 8)));
    return ERROR_SUCCESS;
}

}  // extern "C"
