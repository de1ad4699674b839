// Bad input through the real DLL, loaded by name as applications load it:
// every export and its twin answer the same result code and never crash.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <string>

#include "../api/modemlink.h"

namespace {

// Checks the DLL from outside, through looked-up function pointers. A macro builds a table of
// calls whose rows each find an export and its twin in a loaded Library and call one of them with
// the same arguments; the table test runs both and compares the codes. Library loads the DLL on
// construction and frees it on destruction, so pointers taken from it must not be used after it is
// gone. The tests assert that the load worked before they look anything up. Separate tests cover
// the message handler exports and the version resource.
class Library {
public:
    // The two flags limit the search to the program's directory and System32, so a copy in the
    // current directory or on PATH is not picked up.
    Library() : h_(LoadLibraryExA("modemlink.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32)) {}
    ~Library() {
        if (h_) FreeLibrary(h_);
    }
    HMODULE get() const { return h_; }
    template <class Fn>
    Fn Get(const std::string& name) const {
        // Gives null for a name that is not exported, so callers test the pointer before calling.
        // The step through void* avoids compiler warnings about casting between function types.
        return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(h_, name.c_str())));
    }

private:
    HMODULE h_;
};

constexpr uint8_t kFree = 7;  // nothing is ever opened at this index here
// Comes to 0x10703: bit 16 set, device index 7 in bits 8 to 15 and slot 3 in the low byte.
constexpr HartConnHandle kFreeHandle = 0x10000 | kFree << 8 | 3;

struct Call {
    const char* name;  // without prefix
    std::function<int(const Library&, bool twin)> run;
    int expect;
};

// The arguments are expanded inside the lambda, where they can name the locals b, k, l, buf, u and
// e. These are fresh in each run, so the twin never sees what the first call wrote. The void casts
// quiet warnings in rows that leave some unused, and -1 reports a missing export.
#define CALL(NAME, EXPECT, ...)                                                                          \
    Call {                                                                                               \
        #NAME,                                                                                           \
            [](const Library& lib, bool twin) -> int {                                                   \
                auto cdecl_fn = lib.Get<viDUDU_##NAME##_fn>("viDUDU_" #NAME);                            \
                auto std_fn = lib.Get<viDUDUvb_##NAME##_fn>("viDUDUvb_" #NAME);                          \
                if (twin ? !std_fn : !cdecl_fn) return -1;                                               \
                uint8_t b = 0, k = 0, l = 0, buf[256] = {};                                              \
                uint32_t u = 0;                                                                          \
                HartDeviceEntry e{};                                                                     \
                (void)b, (void)k, (void)l, (void)buf, (void)u, (void)e;                                  \
                return twin ? std_fn(__VA_ARGS__) : cdecl_fn(__VA_ARGS__);                               \
            },                                                                                           \
            EXPECT                                                                                       \
    }

// A well-formed frame: the last byte is the XOR of the others, 0x02 ^ 0x80 = 0x82. That leaves the
// unopened index as the reason for refusal.
const uint8_t kFrame[] = {0x02, 0x80, 0x00, 0x00, 0x82};

// Rows with null pointers or address 200 still expect the index or handle error, which fixes the
// order of checks: an unopened modem is reported before a bad argument.
std::vector<Call> Calls() {
    return {
        CALL(Send, HART_NOT_INITIALIZED, kFree, 5, 5, kFrame),
        CALL(Send, HART_NOT_INITIALIZED, kFree, 5, 5, nullptr),
        CALL(Receive, HART_NOT_INITIALIZED, kFree, &k, &l, buf),
        CALL(Receive, HART_NOT_INITIALIZED, kFree, nullptr, nullptr, nullptr),
        CALL(SetParam, HART_NOT_INITIALIZED, kFree, 3),
        CALL(GetParam, HART_NOT_INITIALIZED, kFree, &b),
        CALL(GetParam, HART_NOT_INITIALIZED, kFree, nullptr),
        CALL(CloseDevice, HART_NOT_INITIALIZED, kFree),
        CALL(GetLoopCurrent, HART_NOT_INITIALIZED, kFree, &u),
        CALL(ConnectRequest, HART_NOT_INITIALIZED, kFree, 0, nullptr),
        CALL(ConnectRequest, HART_NOT_INITIALIZED, kFree, 200, nullptr),
        CALL(ConnectRequestTag, HART_NOT_INITIALIZED, kFree, "TAG", nullptr),
        CALL(ConnectRequestTag, HART_NOT_INITIALIZED, kFree, nullptr, nullptr),
        CALL(ConnectResult, HART_NOT_INITIALIZED, kFree, &u, buf),
        CALL(ConnectResult, HART_NOT_INITIALIZED, kFree, nullptr, nullptr),
        CALL(DeviceOption, HART_NOT_INITIALIZED, kFree, 1, &b),
        CALL(DeviceOption, HART_NOT_INITIALIZED, kFree, 99, nullptr),
        CALL(Disconnect, HART_BAD_CONNECTION_HANDLE, kFreeHandle),
        CALL(Disconnect, HART_BAD_CONNECTION_HANDLE, 0xFFFFFFFFu),
        CALL(CommandRequest, HART_BAD_CONNECTION_HANDLE, kFreeHandle, 0, nullptr, nullptr),
        CALL(CommandRequest, HART_BAD_CONNECTION_HANDLE, kFreeHandle, 0, buf, nullptr),
        CALL(CommandResponse, HART_BAD_CONNECTION_HANDLE, kFreeHandle, buf),
        CALL(CommandResponse, HART_BAD_CONNECTION_HANDLE, kFreeHandle, nullptr),
        CALL(RegisterBurstNotification, HART_BAD_CONNECTION_HANDLE, kFreeHandle, nullptr),
        CALL(GetBurstMessage, HART_BAD_CONNECTION_HANDLE, kFreeHandle, &b, buf),
        CALL(GetBurstMessage, HART_BAD_CONNECTION_HANDLE, kFreeHandle, nullptr, nullptr),
        CALL(DeviceInit, HART_OPEN_FAILED, kFree, 1),
        CALL(DynamicInit, HART_INVALID_PARAMETER, nullptr, &b, 1),
        CALL(DynamicInit, HART_INVALID_PARAMETER, "USB 1", nullptr, 1),
        CALL(DynamicInit, HART_INVALID_PARAMETER, "", &b, 1),
        CALL(GetDriverConfiguration, HART_INVALID_PARAMETER, 0, nullptr),
        CALL(SetDriverConfiguration, HART_INVALID_PARAMETER, 0, nullptr, nullptr),
        CALL(AttachedDevices, HART_INVALID_PARAMETER, 0x60, nullptr),
    };
}

}  // namespace

TEST(ModemlinkDll, BadInputAnswersItsCodeInExportAndTwin) {
    Library lib;
    ASSERT_NE(lib.get(), nullptr) << "modemlink.dll beside the test program";
    for (const Call& c : Calls()) {
        const int plain = c.run(lib, false);
        const int twin = c.run(lib, true);
        EXPECT_EQ(plain, c.expect) << "viDUDU_" << c.name;
        // Compared with the export's own result, not the expected code, so a wrong code shared by
        // both is reported once.
        EXPECT_EQ(twin, plain) << "viDUDUvb_" << c.name;
    }
}

// Kept out of the table because CALL needs a twin for its row, and StartMessageHandler has none.
TEST(ModemlinkDll, MessageHandlerExportsOnFreeIndex) {
    Library lib;
    ASSERT_NE(lib.get(), nullptr);
    auto start = lib.Get<viDUDU_StartMessageHandler_fn>("viDUDU_StartMessageHandler");
    auto stop = lib.Get<viDUDU_StopMessageHandler_fn>("viDUDU_StopMessageHandler");
    ASSERT_TRUE(start && stop);
    EXPECT_EQ(start(kFree, [](uint8_t, void*) {}, nullptr), HART_NOT_INITIALIZED);
    // A null handler gives the same code as a real one, so the index is checked first.
    EXPECT_EQ(start(kFree, nullptr, nullptr), HART_NOT_INITIALIZED);
    EXPECT_EQ(stop(kFree), HART_NOT_INITIALIZED);
    EXPECT_EQ(GetProcAddress(lib.get(), "viDUDUvb_StartMessageHandler"), nullptr) << "no twin";
}

TEST(ModemlinkDll, CarriesVersionInformation) {
    char path[MAX_PATH];
    Library lib;
    // Needed before the next call: GetModuleFileNameA takes a null module to mean the running
    // program, and the test would then read the wrong file's version.
    ASSERT_NE(lib.get(), nullptr);
    ASSERT_GT(GetModuleFileNameA(lib.get(), path, MAX_PATH), 0u);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(path, &ignored);
    ASSERT_GT(size, 0u);
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoA(path, 0, size, info.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    // The path "\\" selects the fixed version block. The pointer returned points into info, so
    // info must stay alive and unchanged while it is used.
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &len));
    // The high word of the upper half is the major version number.
    EXPECT_EQ(HIWORD(fixed->dwFileVersionMS), 2);
}
