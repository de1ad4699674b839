// modemlink.dll: the HART modem driver interface library.
//
// One header for the library and every caller. Exports named viDUDU_* use the
// C calling convention; their viDUDUvb_* twins use __stdcall. The message
// callback uses the C convention. Every function returns a HartDrvStatus byte.
#ifndef MODEMLINK_H
#define MODEMLINK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(MODEMLINK_BUILD) || !defined(_WIN32)
#define MODEMLINK_API
#else
// Callers import the functions; the library defines them itself and so sees an empty macro.
#define MODEMLINK_API __declspec(dllimport)
#endif

#if defined(_WIN32)
// On 32-bit x86 a caller using the wrong one of these two leaves the stack pointer off; on x64
// both mean the same convention.
#define MODEMLINK_CDECL __cdecl
#define MODEMLINK_STDCALL __stdcall
#else /* host builds of the protocol code */
#define MODEMLINK_CDECL
#define MODEMLINK_STDCALL
#endif

// One byte wide, so each result code must stay below 256.
typedef uint8_t HartDrvStatus;
typedef uint32_t HartConnHandle;
typedef void* HartEventHandle; /* a Win32 event HANDLE */

/* Result codes. */
enum {
    // Callers compare these numbers, so a code keeps its value; the gaps, such as 14, are not to
    // be closed by renumbering.
    HART_OK = 0,
    HART_OPEN_FAILED = 1,
    HART_NOT_FOUND = 2,
    HART_DRIVER_ERROR = 3,
    HART_INVALID_PARAMETER = 4,
    HART_WRONG_STATE = 5,
    HART_USB_TIMEOUT = 6,
    HART_TRANSMIT_BUSY = 7,
    HART_RECEIVE_EMPTY = 8,
    HART_THREAD_NOT_STARTED = 9,
    HART_THREAD_RUNNING = 10,
    // The receive ring was full: the newest stored entry is marked with this status and its data
    // is not delivered. Receive reports it once and goes on to the next entry.
    HART_BUFFER_OVERRUN = 11,
    // Also the sticky status of a modem whose close has begun.
    HART_NOT_INITIALIZED = 12,
    HART_DEVICE_REMOVED = 13,
    // Given when the modem's named event is not obtained within 100 ms.
    HART_IN_USE = 15,
    HART_NO_FREE_SLOT = 16,
    HART_USB_SEND_ERROR = 17,
    HART_NETWORK_ERROR = 20,
    HART_NOT_SUPPORTED = 21,
    // The handler thread could not be stopped, either because it made the call itself or because
    // it did not end in time.
    HART_THREAD_BLOCKED = 35,
    HART_RESPONSE_PENDING = 41,
    HART_NO_RESPONSE = 42,
    HART_BAD_CONNECTION_HANDLE = 43,
    HART_UNKNOWN_OPTION = 44
};

/* Kinds of modem (HartDevType). */
enum {
    HART_DEV_NONE = 0,
    HART_DEV_USB = 1,
    HART_DEV_PCI = 2,
    HART_DEV_PCMCIA = 3,
    HART_DEV_STICK = 4,
    HART_DEV_BLUETOOTH = 5,
    HART_DEV_PLIVARK = 6,
    HART_DEV_DRIMV_USB = 7
};

/* Kinds of receive entry. */
enum { HART_RX_REPLY = 0x40, HART_RX_UNSOLICITED = 0x80, HART_RX_NO_REPLY = 0xC0 };

/* A receive buffer must hold this many bytes. */
#define HART_RX_DATA_MAX 248

/* Device options of viDUDU_DeviceOption. */
enum {
    // CDevice::DeviceOption accepts the range from the first to the last of these, so a new option
    // must follow on without a gap and move that upper bound.
    HART_OPTION_RETRY_COUNT = 1,
    HART_OPTION_COMMAND_PREAMBLES = 2,
    HART_OPTION_CONNECT_PREAMBLES = 3,
    HART_OPTION_FORCE_LONG_TAG = 4
};

#pragma pack(push, 1)
// Packed to 1 + 4 + 1 + 1 = 7 bytes, with id at offset 1; default alignment would pad it to 12.
// Callers share this layout, so fields can't be added or moved.
typedef struct HartDeviceEntry {
    uint8_t kind;     /* HartDevType */
    uint32_t id;      /* unaligned, little-endian */
    // Three-valued: compare with 1, as 2 is non-zero too.
    uint8_t present;  /* 1 attached, 0 not attached, 2 not determinable */
    uint8_t inUse;    /* 1 when another process holds the modem */
} HartDeviceEntry;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(HartDeviceEntry) == 7, "HartDeviceEntry is 7 packed bytes");
#endif

// Called again and again while entries wait, so a callback that never calls Receive is run in a
// loop without pause. Exceptions it throws are swallowed by the handler thread.
typedef void(MODEMLINK_CDECL* HartMessageCallback)(uint8_t deviceIndex, void* user);

/* Each function is declared once per calling convention: NAME(cc, prefix). */
#define MODEMLINK_FUNCTIONS(X, CC, P)                                                                   \
    X(CC, P##DeviceInit, (uint8_t deviceIndex, uint8_t primaryMaster))                                 \
    X(CC, P##Send, (uint8_t deviceIndex, uint8_t preambleCount, uint8_t length, const uint8_t* frame)) \
    X(CC, P##Receive, (uint8_t deviceIndex, uint8_t* kind, uint8_t* length, uint8_t* data))           \
    X(CC, P##SetParam, (uint8_t deviceIndex, uint8_t retryCount))                                      \
    X(CC, P##GetParam, (uint8_t deviceIndex, uint8_t* retryCount))                                     \
    X(CC, P##CloseDevice, (uint8_t deviceIndex))                                                       \
    X(CC, P##DynamicInit, (const char* name, uint8_t* deviceIndex, uint8_t primaryMaster))             \
    X(CC, P##GetDriverConfiguration, (uint8_t deviceNumber, HartDeviceEntry* entry))                   \
    X(CC, P##SetDriverConfiguration,                                                                   \
      (uint8_t deviceNumber, const HartDeviceEntry* entry, const char* text))                          \
    X(CC, P##AttachedDevices, (uint8_t code, HartDeviceEntry* entry))                                  \
    X(CC, P##NotifyPnP, (HartEventHandle event, uint8_t mode))                                         \
    X(CC, P##GetLoopCurrent, (uint8_t deviceIndex, uint32_t* value))                                   \
    X(CC, P##ConnectRequest, (uint8_t deviceIndex, uint8_t pollAddress, HartEventHandle event))        \
    X(CC, P##ConnectRequestTag, (uint8_t deviceIndex, const char* tag, HartEventHandle event))         \
    X(CC, P##ConnectResult, (uint8_t deviceIndex, HartConnHandle* handle, uint8_t* reply))             \
    X(CC, P##Disconnect, (HartConnHandle handle))                                                      \
    X(CC, P##CommandRequest,                                                                           \
      (HartConnHandle handle, uint8_t command, const uint8_t* data, HartEventHandle event))             \
    X(CC, P##CommandResponse, (HartConnHandle handle, uint8_t* reply))                                 \
    X(CC, P##RegisterBurstNotification, (HartConnHandle handle, HartEventHandle event))                \
    X(CC, P##GetBurstMessage, (HartConnHandle handle, uint8_t* command, uint8_t* data))                \
    X(CC, P##DeviceOption, (uint8_t deviceIndex, uint16_t option, const uint8_t* value))

// Kept apart from the list above because it is expanded for the C convention only; moving these
// two there would declare __stdcall twins that have no definition.
#define MODEMLINK_HANDLER_FUNCTIONS(X, CC, P)                                                   \
    X(CC, P##StartMessageHandler, (uint8_t deviceIndex, HartMessageCallback callback, void* user)) \
    X(CC, P##StopMessageHandler, (uint8_t deviceIndex))

// ARGS arrives with its own parentheses, so the commas inside count as one macro argument. For
// Send this yields HartDrvStatus __cdecl viDUDU_Send(uint8_t deviceIndex, ...).
#define MODEMLINK_DECLARE(CC, NAME, ARGS) MODEMLINK_API HartDrvStatus CC NAME ARGS;
// The lists are expanded again below for the pointer types, so a changed signature reaches both
// the declaration and the matching _fn type, such as viDUDU_Send_fn.
MODEMLINK_FUNCTIONS(MODEMLINK_DECLARE, MODEMLINK_CDECL, viDUDU_)
MODEMLINK_HANDLER_FUNCTIONS(MODEMLINK_DECLARE, MODEMLINK_CDECL, viDUDU_)
MODEMLINK_FUNCTIONS(MODEMLINK_DECLARE, MODEMLINK_STDCALL, viDUDUvb_)
#undef MODEMLINK_DECLARE

/* Pointer types for callers that load the library by name (GetProcAddress). */
#define MODEMLINK_POINTER(CC, NAME, ARGS) typedef HartDrvStatus(CC* NAME##_fn) ARGS;
MODEMLINK_FUNCTIONS(MODEMLINK_POINTER, MODEMLINK_CDECL, viDUDU_)
MODEMLINK_HANDLER_FUNCTIONS(MODEMLINK_POINTER, MODEMLINK_CDECL, viDUDU_)
MODEMLINK_FUNCTIONS(MODEMLINK_POINTER, MODEMLINK_STDCALL, viDUDUvb_)
#undef MODEMLINK_POINTER

#ifdef __cplusplus
}
#endif

#endif
