// A stand-in modemlink.dll for the test program's tests: the five entry points
// the program requires and no configuration read; every modem is in use.
#include <cstdint>

#define STUB extern "C" __declspec(dllexport) uint8_t

STUB viDUDU_DeviceInit(uint8_t, uint8_t) { return 15; }
STUB viDUDU_SetParam(uint8_t, uint8_t) { return 0; }
STUB viDUDU_Send(uint8_t, uint8_t, uint8_t, const uint8_t*) { return 12; }
STUB viDUDU_Receive(uint8_t, uint8_t*, uint8_t*, uint8_t*) { return 12; }
STUB viDUDU_CloseDevice(uint8_t) { return 12; }
