// The real vportdrv.dll in the test host: device configuration, the serial
// control codes, reads, writes, the wait mask, firmware download and modem
// binding through the WinUSB stand-in, a multi-threaded stress run and an
// ordinary program's sequence with a HART field device behind the modem.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "../../testsupport/usb_fixtures.h"
#include "vcp_fixture.h"

using namespace vcp;
using namespace vcptest;
using umdfhost::Host;
using umdfhost::Ref;

namespace {

// The device configuration test expects the first three as the device's interfaces, in this order,
// and kModem as the interface class whose arrivals the driver asks to hear about. A change of GUID
// or order in the driver shows up there.
const GUID kComPort = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
const GUID kPorts = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
const GUID kVcp = {0x8217B63C, 0x4BEF, 0x45B9, {0xA0, 0x2A, 0x5C, 0x1E, 0xCD, 0x4A, 0xC3, 0x53}};
const GUID kModem = {0x2EDD43E1, 0xD9A1, 0x4462, {0x9E, 0x4D, 0xEC, 0x3A, 0x63, 0x10, 0x3B, 0xC9}};

// Gives each test its own host, named COM7, and audits it afterwards. The file member says who
// closes: while it is non-null TearDown cleans it up and closes it, so a test that closes the file
// itself, or removes the device under it, must set it to nullptr.
class Vcp : public ::testing::Test {
protected:
    // The firmware images must be on disk before a modem can bind. They are written once for the
    // suite, and TearDown writes them again because a test may replace one.
    static void SetUpTestSuite() { ASSERT_TRUE(WriteImages()); }
    void SetUp() override {
        host = std::make_unique<Host>(DriverPath());
        ASSERT_HRESULT_SUCCEEDED(host->loadStatus());
        host->SetPortName(L"COM7");
    }
    // The order matters: clean-up and close come before the device goes, and the audit comes after
    // the removal, since removal may still complete waiting requests. RemoveDevice also runs here
    // for tests that added no device or already removed it, so it has to accept a call with
    // nothing left to remove.
    void TearDown() override {
        if (file) {
            host->Cleanup(file);
            host->Close(file);
        }
        host->RemoveDevice();
        EXPECT_EQ(host->Audit(), "");
        host.reset();
        WriteImages();
    }
    // Adds the device and, unless open is false, opens the file. Tests that pass false either need
    // no file or let a modem arrive first, so that the later open does the binding.
    void Start(bool open = true) {
        ASSERT_HRESULT_SUCCEEDED(host->AddDevice());
        if (!open) return;
        HRESULT hr = E_FAIL;
        file = host->Open(&hr);
        ASSERT_HRESULT_SUCCEEDED(hr);
    }
    // An absent optional means that the request carries no buffer, which is not the same as a
    // short one: in IoctlTable a missing input gives kInvalidData and a two-byte baud rate gives
    // kInsufficientBuffer.
    Ref Ioctl(uint32_t code, std::optional<std::vector<uint8_t>> in = std::nullopt,
              std::optional<std::size_t> out = std::nullopt) {
        return host->Ioctl(file, code, std::move(in), out);
    }
    // The wait has to succeed before the result is read, because until completion the record still
    // holds its initial E_PENDING and 0. The assertion stops the check there on a time-out.
    void ExpectDone(const Ref& r, HRESULT status, SIZE_T info, DWORD ms = 3000) {
        ASSERT_TRUE(r->Wait(ms));
        EXPECT_EQ(r->status, status);
        EXPECT_EQ(r->information, info);
    }
    // Polls for up to 5 seconds until the modem's downloaded bridge runs. On failure it prints how
    // far the driver got: connections, id reads, RAM writes and transfers, which tells a modem
    // that was not opened from a download that stopped halfway.
    bool Bound(SimModem& m) {
        const bool bound = usbtest::WaitFor([&] { return m.modem.bridgeRunning(); }, 5000);
        if (!bound)
            std::printf("not bound: %d connections, %d id reads, %zu RAM writes, %d transfers\n",
                        m.server.connections(), m.modem.requestCount(usb::VR_READ_ID), m.modem.ramWrites().size(),
                        m.server.transfers());
        return bound;
    }
    std::unique_ptr<Host> host;
    umdfhost::File* file = nullptr;
};

}  // namespace

TEST_F(Vcp, DeviceConfiguration) {
    ASSERT_NE(host->VersionExport(), nullptr);
    const auto* v = static_cast<const UMDF_VERSION_DATA*>(host->VersionExport());
    EXPECT_EQ(v->MajorNumber, 1u);
    EXPECT_EQ(v->MinorNumber, 9u);
    EXPECT_EQ(v->ServiceNumber, 0u);
    // The configuration is checked with no file open, so the values below come from adding the
    // device alone.
    Start(false);
    const std::vector<GUID> order{kComPort, kPorts, kVcp};
    EXPECT_EQ(host->interfaces(), order);
    EXPECT_EQ(host->enabledInterfaces(), order);
    EXPECT_EQ(host->symbolicLink(), L"\\DosDevices\\Global\\COM7");
    const auto map = host->serialComm();
    ASSERT_EQ(map.size(), 1u);
    // The host builds the device object name from the instance id with the backslashes turned into
    // underscores: VPORTDRV\VIRTUALSERIAL\0001 ends as VPORTDRV_VIRTUALSERIAL_0001. The driver has
    // to use that name as the value name and the port name as its data.
    EXPECT_EQ(map.begin()->first, L"\\Device\\VcpSim_VPORTDRV_VIRTUALSERIAL_0001");
    EXPECT_EQ(map.begin()->second, L"COM7");
    EXPECT_EQ(host->remoteNotification(), kModem);
    EXPECT_TRUE(host->remoteIncludeExisting());
    EXPECT_EQ(host->queueCount(), 4);
    // The device's unhandled requests.
    auto r = host->DeviceDefault(nullptr, WdfRequestDeviceIoControl);
    ExpectDone(r, HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED), 0);
    // Removed here rather than in TearDown, because lastSerialComm holds what was left at removal.
    // An empty map means the driver deleted its own SERIALCOMM value.
    host->RemoveDevice();
    EXPECT_TRUE(host->lastSerialComm().empty());
}

TEST_F(Vcp, PortNamesAndFailingSteps) {
    // A missing name, no digits, four digits, another prefix, and a valid start followed by a
    // path: the whole string has to fit the port name form, not just its beginning.
    const std::optional<std::wstring> bad[] = {std::nullopt, L"COM", L"COM1234", L"LPT1", L"COM1\\..\\X"};
    for (const auto& name : bad) {
        // A separate host for each name keeps one refused device from affecting the next.
        // RemoveDevice then has to cope with a device whose configuration failed part of the way.
        Host h(DriverPath());
        h.SetPortName(name);
        EXPECT_HRESULT_FAILED(h.AddDevice()) << (name ? std::string(name->begin(), name->end()) : "missing");
        h.RemoveDevice();
    }
    Host h(DriverPath());
    // The port name is valid here, so the failure must come from the later step that needs the
    // device object name.
    h.SetPortName(L"COM3");
    EXPECT_HRESULT_FAILED(h.AddDevice(L"ROOT\\FAIL"));  // no device object name
    h.RemoveDevice();
}

// Sends the cases one after another to a single open file, so driver state carries over: a get
// sees what an earlier set stored, and the checks after the loop depend on the last accepted value
// of each setting. Take care when reordering rows.
TEST_F(Vcp, IoctlTable) {
    Start();
    struct Case {
        uint32_t code;
        std::optional<std::vector<uint8_t>> in;
        std::optional<std::size_t> out;
        HRESULT status;
        SIZE_T info;
    };
    const std::vector<uint8_t> none;
    // Output sizes follow two rules: a get accepts a larger buffer and reports only what it filled
    // (65536 offered, 4 returned), while a wait on the mask refuses 8 bytes where 4 are expected.
    // Queue sizes are accepted up to 4096, so 4097 fails. In the hand-flow rows, byte 11 is the
    // top byte of the third little-endian 32-bit field, so 0x80 there makes the signed XonLimit
    // negative.
    const Case cases[] = {
        {IOCTL_SERIAL_SET_BAUD_RATE, U32(9600), {}, S_OK, 0},
        {IOCTL_SERIAL_GET_BAUD_RATE, {}, 4, S_OK, 4},
        {IOCTL_SERIAL_SET_BAUD_RATE, std::vector<uint8_t>{1, 2}, {}, kInsufficientBuffer, 0},
        {IOCTL_SERIAL_SET_BAUD_RATE, {}, {}, kInvalidData, 0},
        {IOCTL_SERIAL_GET_BAUD_RATE, {}, 3, kInsufficientBuffer, 0},
        {IOCTL_SERIAL_GET_BAUD_RATE, {}, {}, kInvalidData, 0},
        {IOCTL_SERIAL_GET_BAUD_RATE, {}, 65536, S_OK, 4},
        {IOCTL_SERIAL_SET_QUEUE_SIZE, [] { auto a = U32(4096), b = U32(4096); a.insert(a.end(), b.begin(), b.end()); return a; }(), {}, S_OK, 0},
        {IOCTL_SERIAL_SET_QUEUE_SIZE, [] { auto a = U32(4097), b = U32(16); a.insert(a.end(), b.begin(), b.end()); return a; }(), {}, kInvalidArg, 0},
        {IOCTL_SERIAL_SET_QUEUE_SIZE, U32(16), {}, kInsufficientBuffer, 0},
        {IOCTL_SERIAL_SET_LINE_CONTROL, std::vector<uint8_t>{0, 1, 8}, {}, S_OK, 0},
        {IOCTL_SERIAL_GET_LINE_CONTROL, {}, 3, S_OK, 3},
        {IOCTL_SERIAL_SET_TIMEOUTS, TimeoutBytes(kMaxUlong, kMaxUlong, kMaxUlong), {}, kInvalidArg, 0},
        {IOCTL_SERIAL_SET_TIMEOUTS, TimeoutBytes(kMaxUlong, 0, 500), {}, S_OK, 0},
        {IOCTL_SERIAL_SET_TIMEOUTS, TimeoutBytes(kMaxUlong, 0, 0), {}, S_OK, 0},
        {IOCTL_SERIAL_SET_TIMEOUTS, std::vector<uint8_t>(19, 0), {}, kInsufficientBuffer, 0},
        {IOCTL_SERIAL_GET_TIMEOUTS, {}, 20, S_OK, 20},
        {IOCTL_SERIAL_SET_DTR, {}, {}, S_OK, 0},
        {IOCTL_SERIAL_CLR_DTR, {}, {}, S_OK, 0},
        {IOCTL_SERIAL_SET_RTS, {}, {}, S_OK, 0},
        {IOCTL_SERIAL_CLR_RTS, {}, {}, S_OK, 0},
        {IOCTL_SERIAL_SET_WAIT_MASK, U32(SERIAL_EV_RXCHAR), {}, S_OK, 4},
        {IOCTL_SERIAL_SET_WAIT_MASK, {}, {}, kInvalidData, 0},
        {IOCTL_SERIAL_WAIT_ON_MASK, {}, {}, kInvalidData, 0},
        {IOCTL_SERIAL_WAIT_ON_MASK, {}, 8, kInsufficientBuffer, 0},
        {IOCTL_SERIAL_PURGE, U32(SERIAL_PURGE_RXCLEAR | SERIAL_PURGE_TXCLEAR), {}, S_OK, 0},
        {IOCTL_SERIAL_PURGE, std::vector<uint8_t>{1}, {}, kInsufficientBuffer, 0},
        {IOCTL_SERIAL_SET_CHARS, std::vector<uint8_t>{1, 2, 3, 4, 5, 6}, {}, S_OK, 0},
        {IOCTL_SERIAL_GET_CHARS, {}, 6, S_OK, 6},
        {IOCTL_SERIAL_SET_HANDFLOW, std::vector<uint8_t>(16, 0), {}, S_OK, 0},
        {IOCTL_SERIAL_SET_HANDFLOW, [] { auto v = std::vector<uint8_t>(16, 0); v[0] = 3; return v; }(), {}, kInvalidArg, 0},
        {IOCTL_SERIAL_SET_HANDFLOW, [] { auto v = std::vector<uint8_t>(16, 0); v[0] = 0x04; return v; }(), {}, kInvalidArg, 0},
        {IOCTL_SERIAL_SET_HANDFLOW, [] { auto v = std::vector<uint8_t>(16, 0); v[4] = 0x20; return v; }(), {}, kInvalidArg, 0},
        {IOCTL_SERIAL_SET_HANDFLOW, [] { auto v = std::vector<uint8_t>(16, 0); v[11] = 0x80; return v; }(), {}, kInvalidArg, 0},
        {IOCTL_SERIAL_GET_HANDFLOW, {}, 16, S_OK, 16},
        {IOCTL_SERIAL_GET_COMMSTATUS, {}, 20, S_OK, 20},
        {IOCTL_SERIAL_GET_COMMSTATUS, {}, 19, kInsufficientBuffer, 0},
        {IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4, kInvalidFunction, 0},
        {IOCTL_SERIAL_GET_PROPERTIES, {}, 64, kInvalidFunction, 0},
        {IOCTL_SERIAL_GET_DTRRTS, {}, 4, kInvalidFunction, 0},
        {IOCTL_SERIAL_GET_WAIT_MASK, {}, 4, kInvalidFunction, 0},
        {IOCTL_SERIAL_SET_BREAK_ON, {}, {}, kInvalidFunction, 0},
        {IOCTL_SERIAL_SET_BREAK_OFF, {}, {}, kInvalidFunction, 0},
        {IOCTL_SERIAL_IMMEDIATE_CHAR, std::vector<uint8_t>{1}, {}, kInvalidFunction, 0},
        {IOCTL_SERIAL_SET_XON, {}, {}, kInvalidFunction, 0},
        {IOCTL_SERIAL_SET_XOFF, {}, {}, kInvalidFunction, 0},
        {IOCTL_SERIAL_RESET_DEVICE, {}, {}, kInvalidFunction, 0},
        {0x00220000, {}, {}, kInvalidFunction, 0},
    };
    for (const auto& c : cases) {
        auto r = Ioctl(c.code, c.in, c.out);
        // Each request must finish before the next is sent, or a later row could run against state
        // not yet stored. A time-out ends the whole table.
        ASSERT_TRUE(r->Wait(2000)) << std::hex << c.code;
        EXPECT_EQ(r->status, c.status) << std::hex << c.code;
        EXPECT_EQ(r->information, c.info) << std::hex << c.code;
    }
    // What was stored comes back.
    EXPECT_EQ(AsU32(Ioctl(IOCTL_SERIAL_GET_BAUD_RATE, {}, 4)->output), 9600u);
    // The output is read with no wait, so these codes have to complete before Ioctl returns. The
    // refused rows must have changed nothing: the 19-byte time-out block came after the accepted
    // (kMaxUlong, 0, 0), which is still what comes back.
    EXPECT_EQ(Ioctl(IOCTL_SERIAL_GET_LINE_CONTROL, {}, 3)->output, (std::vector<uint8_t>{0, 1, 8}));
    EXPECT_EQ(Ioctl(IOCTL_SERIAL_GET_TIMEOUTS, {}, 20)->output, TimeoutBytes(kMaxUlong, 0, 0));
    EXPECT_EQ(Ioctl(IOCTL_SERIAL_GET_CHARS, {}, 6)->output, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    // A wait with mask 0.
    Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, U32(0));
    // With the mask cleared no event could end the wait, so the driver refuses it at once instead
    // of keeping it pending.
    ExpectDone(Ioctl(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4), kInvalidParameter, 0);
}

TEST_F(Vcp, ReadsWithoutModem) {
    Start();
    // Immediate mode, empty ring: at once with nothing.
    ExpectDone(host->Read(file, 10), S_OK, 0);
    // Total time-out 500 ms.
    Ioctl(IOCTL_SERIAL_SET_TIMEOUTS, TimeoutBytes(0, 0, 500));
    // Taken before the read is sent, so the measured time covers the whole request. The lower
    // bound of 450 ms leaves 50 ms for the coarse steps of the tick count.
    const ULONGLONG t0 = GetTickCount64();
    auto r = host->Read(file, 10);
    ExpectDone(r, kTimeout, 0, 3000);
    EXPECT_GE(GetTickCount64() - t0, 450u);
    // Cancel of a parked read, of a queued read, purge and clean-up.
    Ioctl(IOCTL_SERIAL_SET_TIMEOUTS, TimeoutBytes(0, 0, 0));
    // With zero time-outs a read has no time limit, so these two stay pending until something ends
    // them.
    auto parked = host->Read(file, 4);
    auto queued = host->Read(file, 4);
    ASSERT_TRUE(usbtest::WaitFor([&] { return !parked->completed(); }, 100));
    Sleep(50);  // a tick parks the first
    // The second read is cancelled first, to show that it can leave the queue while the one ahead
    // of it is still pending. Cancelled requests report ERROR_OPERATION_ABORTED; purge and
    // clean-up below report kCancelled.
    host->Cancel(queued);
    ExpectDone(queued, HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED), 0);
    host->Cancel(parked);
    ExpectDone(parked, HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED), 0);
    // There is no pause before the purge, so the first read may be parked or still queued when it
    // arrives. RXABORT has to end both reads either way.
    auto a = host->Read(file, 4);
    auto b = host->Read(file, 4);
    ExpectDone(Ioctl(IOCTL_SERIAL_PURGE, U32(SERIAL_PURGE_RXABORT)), S_OK, 0);
    ExpectDone(a, kCancelled, 0);
    ExpectDone(b, kCancelled, 0);
    auto c = host->Read(file, 4);
    host->Cleanup(file);
    ExpectDone(c, kCancelled, 0);
    host->Close(file);
    file = nullptr;
}

TEST_F(Vcp, WritesWithoutModemFail) {
    Start();
    // With no modem bound a write fails at once instead of waiting for one, whereas a flush
    // succeeds because nothing is left to send.
    ExpectDone(host->Write(file, {1, 2, 3}), kDeviceNotConnected, 0);
    ExpectDone(host->Flush(file), S_OK, 0);
    ExpectDone(host->Other(file, WdfRequestClose), E_NOTIMPL, 0);
}

TEST_F(Vcp, SecondOpenRefused) {
    Start();
    // Starts as S_OK so that the check passes only if Open stored the refusal. The port takes one
    // file at a time.
    HRESULT hr = S_OK;
    auto* second = host->Open(&hr);
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    (void)second;
}

// At most one wait is pending. A second wait, or a new mask, completes the pending one
// successfully with an event mask of 0, so a caller must take 0 as "replaced" and not as an event.
TEST_F(Vcp, WaitMaskReplacement) {
    Start();
    ExpectDone(Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, U32(SERIAL_EV_RXCHAR)), S_OK, 4);
    auto first = Ioctl(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
    EXPECT_FALSE(first->Wait(50));
    auto second = Ioctl(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
    ExpectDone(first, S_OK, 4);
    EXPECT_EQ(AsU32(first->output), 0u);
    ExpectDone(Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, U32(SERIAL_EV_TXEMPTY)), S_OK, 4);
    ExpectDone(second, S_OK, 4);
    EXPECT_EQ(AsU32(second->output), 0u);
}

TEST_F(Vcp, ReadsFromModem) {
    SimModem m(0x1234);
    ASSERT_TRUE(m.started);
    Start();
    host->ModemArrival(m.link);
    ASSERT_TRUE(Bound(m));
    ExpectDone(Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, U32(SERIAL_EV_RXCHAR)), S_OK, 4);
    // The wait is made pending before the bytes arrive, so that their arrival has to complete it.
    auto wait = Ioctl(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
    m.Receive({1, 2, 3});
    ExpectDone(wait, S_OK, 4);
    EXPECT_EQ(AsU32(wait->output), SERIAL_EV_RXCHAR);
    // The receive event may come before all three bytes are in the ring, so the test polls the
    // count in the input queue, at offset 8 of the status, until it reaches 3. Without this the
    // immediate read below could return fewer.
    ASSERT_TRUE(usbtest::WaitFor([&] { return AsU32(Ioctl(IOCTL_SERIAL_GET_COMMSTATUS, {}, 20)->output, 8) == 3; }));
    // Immediate: 3 of 10.
    auto r = host->Read(file, 10);
    ExpectDone(r, S_OK, 3);
    // The output buffer keeps its capacity of 10, so only the first 3 bytes, as given by the
    // information count, are compared.
    EXPECT_EQ(std::vector<uint8_t>(r->output.begin(), r->output.begin() + 3), (std::vector<uint8_t>{1, 2, 3}));
    // Total time-out with 3 bytes.
    m.Receive({4, 5, 6});
    ASSERT_TRUE(usbtest::WaitFor([&] { return AsU32(Ioctl(IOCTL_SERIAL_GET_COMMSTATUS, {}, 20)->output, 8) == 3; }));
    Ioctl(IOCTL_SERIAL_SET_TIMEOUTS, TimeoutBytes(0, 0, 500));
    r = host->Read(file, 10);
    // A total time-out still delivers what has arrived: the status is kTimeout but the count is 3,
    // so a caller must look at both.
    ExpectDone(r, kTimeout, 3, 3000);
    // Filled while parked.
    r = host->Read(file, 5);
    Sleep(40);
    // One byte more than the read asks for: it completes with 7 to 11, and 12 stays in the ring.
    // The 8-byte read further down therefore lacks 7 bytes and stays pending.
    m.Receive({7, 8, 9, 10, 11, 12});
    ExpectDone(r, S_OK, 5);
    EXPECT_EQ(r->output, (std::vector<uint8_t>{7, 8, 9, 10, 11}));
    // Removal while a read is parked: the modem goes, the read stays until cancelled.
    Ioctl(IOCTL_SERIAL_SET_TIMEOUTS, TimeoutBytes(0, 0, 0));
    r = host->Read(file, 8);
    Sleep(40);
    // Removal must send the modem its stop request, yet leave the read alone. With no time-out
    // set, only the cancel below ends it.
    host->ModemRemoval(m.link);
    EXPECT_FALSE(r->Wait(100));
    EXPECT_GE(m.modem.requestCount(usb::VR_STOP), 1);
    host->Cancel(r);
    ExpectDone(r, HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED), 0);
}

TEST_F(Vcp, RingOverflowReportsOverrun) {
    SimModem m(0x1234);
    ASSERT_TRUE(m.started);
    Start();
    host->ModemArrival(m.link);
    ASSERT_TRUE(Bound(m));
    // One byte more than the 4096-byte ring holds. The values step by 7 modulo 256, so
    // neighbouring bytes differ and a shifted or missing byte shows in the comparison.
    std::vector<uint8_t> bytes(4097);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    m.Receive(bytes);
    ASSERT_TRUE(usbtest::WaitFor([&] { return m.modem.WithBridge([](auto& b) { return b.polls(); }) > 300; }, 10000));
    // Reading the status clears the error, so the query that ends this loop uses it up. That is
    // why the next query expects 0 in the error field while the count stays at 4096.
    ASSERT_TRUE(usbtest::WaitFor(
        [&] { return AsU32(Ioctl(IOCTL_SERIAL_GET_COMMSTATUS, {}, 20)->output, 0) == SERIAL_ERROR_QUEUEOVERRUN; },
        8000));
    auto status = Ioctl(IOCTL_SERIAL_GET_COMMSTATUS, {}, 20);
    EXPECT_EQ(AsU32(status->output, 8), 4096u);
    EXPECT_EQ(AsU32(status->output, 0), 0u);  // reported once
    auto r = host->Read(file, 4096);
    ExpectDone(r, S_OK, 4096);
    // The byte that did not fit is the newest one: the ring keeps the first 4096 and drops what
    // comes after, rather than overwriting old data.
    bytes.resize(4096);
    EXPECT_EQ(r->output, bytes);
}

TEST_F(Vcp, WriteOrderAndTxEmpty) {
    SimModem m(0x1234);
    ASSERT_TRUE(m.started);
    Start();
    host->ModemArrival(m.link);
    ASSERT_TRUE(Bound(m));
    ExpectDone(Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, U32(SERIAL_EV_TXEMPTY)), S_OK, 4);
    auto wait = Ioctl(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
    std::vector<Ref> writes;
    std::vector<uint8_t> all;
    for (int i = 0; i < 4; ++i) {
        // Four writes of 3, 4, 5 and 6 bytes, filled with 0x10, 0x20, 0x30 and 0x40, are sent
        // without waiting in between. The 18 bytes on the line then show both the order and that
        // no write was split by another.
        std::vector<uint8_t> w(3 + i, static_cast<uint8_t>(0x10 * (i + 1)));
        all.insert(all.end(), w.begin(), w.end());
        writes.push_back(host->Write(file, w));
    }
    for (int i = 0; i < 4; ++i) ExpectDone(writes[i], S_OK, 3 + i, 5000);
    for (int i = 1; i < 4; ++i) EXPECT_FALSE(!writes[i - 1]->completed());
    // Each write completes only after the line sent it: the last one's end.
    EXPECT_EQ(m.Written(), all);
    ExpectDone(wait, S_OK, 4);
    EXPECT_EQ(AsU32(wait->output), SERIAL_EV_TXEMPTY);
    // TXABORT on queued writes.
    auto a = host->Write(file, std::vector<uint8_t>(20, 1));
    auto b = host->Write(file, std::vector<uint8_t>(20, 2));
    // The abort has to end both writes with a count of 0, whether or not the first had already
    // been started.
    ExpectDone(Ioctl(IOCTL_SERIAL_PURGE, U32(SERIAL_PURGE_TXABORT)), S_OK, 0);
    ExpectDone(a, kCancelled, 0);
    ExpectDone(b, kCancelled, 0);
}

TEST_F(Vcp, FirmwareDownloadTable) {
    // Builds one 20-byte image record: count, address with the low byte first, type, then 16 data
    // bytes. Address 0x1B40 is stored as 0x40, 0x1B; a record of type 1 with count 0 ends the
    // image.
    auto rec = [](uint8_t count, uint16_t address, uint8_t type = 0) {
        std::vector<uint8_t> r(20, 0x5A);
        r[0] = count;
        r[1] = static_cast<uint8_t>(address);
        r[2] = static_cast<uint8_t>(address >> 8);
        r[3] = type;
        return r;
    };
    auto cat = [](std::initializer_list<std::vector<uint8_t>> l) {
        std::vector<uint8_t> o;
        for (auto& x : l) o.insert(o.end(), x.begin(), x.end());
        return o;
    };
    struct Case {
        const char* name;
        uint16_t pid;
        std::vector<uint8_t> image;  // empty: the bridge image
        bool bound;
    };
    auto truncated = BridgeImage(0x0030);
    // 25 is not a multiple of the 20-byte record, so the cut falls inside a record and also takes
    // away the end record.
    truncated.resize(truncated.size() - 25);
    const Case cases[] = {
        {"first chip", 0x0030, {}, true},
        {"second chip", 0x0031, {}, true},
        {"unknown product", 0x0032, {}, false},
        {"address over the limit", 0x0030, cat({rec(16, 0), rec(16, 0x1B40), rec(0, 0, 1)}), false},
        {"truncated", 0x0030, truncated, false},
    };
    for (const auto& c : cases) {
        if (!c.image.empty()) {
            // The replacement image must be in place before the modem binds, and is put back at
            // the end of the round so that the next case starts from the normal images.
            ASSERT_TRUE(WriteImage(c.pid, c.image));
        }
        Host h(DriverPath());
        h.SetPortName(L"COM9");
        ASSERT_HRESULT_SUCCEEDED(h.AddDevice());
        SimModem m(0x42, c.pid, "vcpfw");
        ASSERT_TRUE(m.started);
        h.ModemArrival(m.link);
        HRESULT hr;
        auto* f = h.Open(&hr);
        // Checked with no wait after Open: the modem arrived while the port was closed, so the
        // download has to run within the open and be finished, or given up, when it returns.
        EXPECT_EQ(m.modem.bridgeRunning(), c.bound) << c.name;
        const auto writes = m.modem.ramWrites();
        // The control register's address depends on the chip. The checks below want a 1 written
        // there first, then the data blocks, and a 0 as the last write only when the image was
        // accepted; a refused image must not be started.
        const uint16_t cpu = c.pid == 0x0031 ? 0xE600 : 0x7F92;
        if (c.pid != 0x0032) {
            ASSERT_GE(writes.size(), 2u) << c.name;
            EXPECT_EQ(writes.front().address, cpu) << c.name;
            EXPECT_EQ(writes.front().bytes, std::vector<uint8_t>{1}) << c.name;
            uint32_t end = 0;
            for (std::size_t i = 1; i < writes.size(); ++i) {
                if (writes[i].address == cpu) continue;
                EXPECT_LE(writes[i].bytes.size(), 64u) << c.name;
                // Adjacent blocks must be merged up to 64 bytes. After 64 bytes at 0 the end is
                // 0x40, and a 10-byte block at 0x40 passes because 74 exceeds 64; 16 bytes at 0
                // followed by 16 at 0x10 would fail, as 32 fits in one write. The first data block
                // is exempt, having no block before it to join.
                EXPECT_TRUE(i == 1 || writes[i].address != end || writes[i - 1].bytes.size() + writes[i].bytes.size() > 64)
                    << c.name << ": contiguous blocks not merged";
                end = writes[i].address + static_cast<uint32_t>(writes[i].bytes.size());
            }
            EXPECT_EQ(writes.back().address == cpu && writes.back().bytes == std::vector<uint8_t>{0}, c.bound) << c.name;
        } else {
            EXPECT_TRUE(writes.empty());
        }
        h.Cleanup(f);
        h.Close(f);
        h.RemoveDevice();
        // TearDown audits only the fixture's host, so this local one needs its own audit after its
        // device is removed.
        EXPECT_EQ(h.Audit(), "");
        if (!c.image.empty()) {
            ASSERT_TRUE(WriteImages());
        }
    }
}

TEST_F(Vcp, BindingByDeviceId) {
    SimModem older(0x1111, 0x0030, "vcpa"), newer(0x2222, 0x0031, "vcpb");
    ASSERT_TRUE(older.started && newer.started);
    Start(false);
    // The order of arrival decides which modem counts as the newest when no DeviceId is set.
    host->ModemArrival(older.link);
    host->ModemArrival(newer.link);
    EXPECT_EQ(host->remoteInterfaceCount(), 2);
    EXPECT_FALSE(older.modem.bridgeRunning());  // listed only while closed
    // DeviceId missing: the newest.
    HRESULT hr;
    file = host->Open(&hr);
    ASSERT_HRESULT_SUCCEEDED(hr);
    EXPECT_TRUE(Bound(newer));
    EXPECT_FALSE(older.modem.bridgeRunning());
    host->Cleanup(file);
    host->Close(file);
    EXPECT_GE(newer.modem.requestCount(usb::VR_STOP), 1);
    // A given id.
    host->SetDeviceId(0x1111);
    file = host->Open(&hr);
    EXPECT_TRUE(Bound(older));
    // The bound modem unplugged and plugged in again while open, with the
    // stored rate sent after the bind.
    ExpectDone(Ioctl(IOCTL_SERIAL_SET_BAUD_RATE, U32(600)), S_OK, 0);
    host->ModemRemoval(older.link);
    older.server.Stop();
    older.modem.ClearLoader();
    ASSERT_TRUE(older.server.Start());
    host->ModemArrival(older.link);
    // The expected rate values in order: 204 at the first bind, 152 for the 600 baud set above,
    // and 152 again when the driver sends the stored rate after the second bind.
    const std::vector<uint16_t> rates{204, 152, 152};
    usbtest::WaitFor([&] { return older.modem.WithBridge([](auto& b) { return b.baudValues(); }) == rates; });
    // Repeats the comparison because the wait's result is not used; on a mismatch this prints the
    // values that did arrive.
    ASSERT_EQ(older.modem.WithBridge([](auto& b) { return b.baudValues(); }), rates);
    host->Cleanup(file);
    host->Close(file);
    file = nullptr;
    // Closed: a new arrival is only listed.
    SimModem third(0x3333, 0x0030, "vcpc");
    host->ModemArrival(third.link);
    EXPECT_FALSE(third.modem.bridgeRunning());
    EXPECT_EQ(host->remoteInterfaceCount(), 3);
}

TEST_F(Vcp, ArrivalWhileOpenBindsAtOnce) {
    Start();
    SimModem m(0x77);
    ASSERT_TRUE(m.started);
    host->ModemArrival(m.link);
    EXPECT_TRUE(Bound(m));
    EXPECT_EQ(m.modem.WithBridge([](auto& b) { return b.baudValues(); }), std::vector<uint16_t>{204});
}

TEST_F(Vcp, StressNoLostOrDoubledCompletion) {
    SimModem m(0x1234);
    ASSERT_TRUE(m.started);
    Start();
    host->ModemArrival(m.link);
    ASSERT_TRUE(Bound(m));
    // A 30 ms total time-out lets reads end by themselves, which adds timer completions to the
    // race with purge, cancellation and removal.
    Ioctl(IOCTL_SERIAL_SET_TIMEOUTS, TimeoutBytes(0, 0, 30));
    std::vector<std::thread> threads;
    std::atomic<bool> stop{false};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; !stop && i < 200; ++i) {
                // Adding the thread's number shifts the sequence, so at the same step the four
                // threads do different things. If they run to the end, each sends 160 requests and
                // 40 batches of received bytes, 640 requests together.
                switch ((t + i) % 5) {
                    case 0: host->Read(file, 1 + i % 7); break;
                    case 1: host->Write(file, std::vector<uint8_t>(1 + i % 5, static_cast<uint8_t>(i))); break;
                    case 2: host->Ioctl(file, IOCTL_SERIAL_PURGE, U32(0xF), std::nullopt); break;
                    case 3: m.Receive({1, 2, 3, 4, 5}); break;
                    case 4: host->Flush(file); break;
                }
                if (i % 16 == 0) Sleep(1);
            }
        });
    }
    Sleep(200);
    // Removal and clean-up run against each other while the workers may still be sending, which is
    // where a request could be lost or completed twice.
    std::thread remover([&] { host->ModemRemoval(m.link); });
    std::thread cleaner([&] { host->Cleanup(file); });
    remover.join();
    cleaner.join();
    stop = true;
    // The workers use the file pointer, so they must be joined before the file is closed.
    for (auto& t : threads) t.join();
    host->Close(file);
    file = nullptr;
    // Requests sent after clean-up may still wait; the device's removal ends them.
    host->RemoveDevice();
    EXPECT_EQ(host->Audit(), "");
    // Guards against an empty success: the audit means little if the threads hardly sent anything.
    EXPECT_GT(host->requestCount(), 100u);
}

TEST_F(Vcp, EndToEndCommandZero) {
    SimModem m(0x1234);
    ASSERT_TRUE(m.started);
    Start(false);
    host->ModemArrival(m.link);
    HRESULT hr;
    file = host->Open(&hr);
    ASSERT_HRESULT_SUCCEEDED(hr);
    ASSERT_TRUE(Bound(m));
    ExpectDone(Ioctl(IOCTL_SERIAL_SET_BAUD_RATE, U32(1200)), S_OK, 0);
    ExpectDone(Ioctl(IOCTL_SERIAL_SET_LINE_CONTROL, std::vector<uint8_t>{0, 1, 8}), S_OK, 0);  // 8O1
    ExpectDone(Ioctl(IOCTL_SERIAL_SET_TIMEOUTS, TimeoutBytes(0, 0, 2000)), S_OK, 0);
    ExpectDone(Ioctl(IOCTL_SERIAL_PURGE, U32(0xF)), S_OK, 0);
    // Five 0xFF preambles, then a HART short frame: delimiter 0x02, address 0x80, command 0, byte
    // count 0, and the checksum as the XOR from the delimiter on: 0x02 ^ 0x80 ^ 0 ^ 0 = 0x82.
    const std::vector<uint8_t> request{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x80, 0x00, 0x00, 0x82};
    auto w = host->Write(file, request);
    ExpectDone(w, S_OK, request.size(), 3000);
    // 5 preambles and the 19-byte answer (delimiter to checksum) at line time.
    auto r = host->Read(file, 24);
    ExpectDone(r, S_OK, 24, 3000);
    const auto& a = r->output;
    ASSERT_EQ(a.size(), 24u);
    EXPECT_EQ(a[5], 0x06);          // short answer
    EXPECT_EQ(a[6] & 0x3F, 0x00);   // polling address 0
    EXPECT_EQ(a[7], 0x00);          // command 0
    EXPECT_EQ(a[8], 14);            // byte count
    EXPECT_EQ(a[11], 254);          // expansion code of command 0's answer
    EXPECT_EQ(a[12], 0x26);         // manufacturer id
    uint8_t x = 0;
    // Index 5 is the delimiter and 22 the last data byte; the preambles are not part of the
    // checksum, which sits at 23.
    for (std::size_t i = 5; i < 23; ++i) x ^= a[i];
    EXPECT_EQ(x, a[23]);
    EXPECT_EQ(m.modem.WithBridge([](auto& b) { return b.frames().size(); }), 1u);
    ExpectDone(Ioctl(IOCTL_SERIAL_PURGE, U32(0xF)), S_OK, 0);
    host->Cleanup(file);
    host->Close(file);
    file = nullptr;
}

TEST_F(Vcp, DeviceRemovedWhileOpen) {
    Start();
    Ioctl(IOCTL_SERIAL_SET_TIMEOUTS, TimeoutBytes(0, 0, 0));
    Ioctl(IOCTL_SERIAL_SET_WAIT_MASK, U32(SERIAL_EV_RXCHAR));
    auto wait = Ioctl(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
    auto parked = host->Read(file, 4);
    ASSERT_TRUE(usbtest::WaitFor([&] { return AsU32(Ioctl(IOCTL_SERIAL_GET_COMMSTATUS, {}, 20)->output, 8) == 0; }));
    Sleep(50);
    // The device goes while the file is still open, with no clean-up or close before it, so the
    // pending requests have to be ended by the removal itself.
    host->RemoveDevice();
    // The parked read by the driver, the queued wait by the framework's purge
    // of its queues; the audit checks each completed once.
    ExpectDone(parked, kCancelled, 0);
    EXPECT_TRUE(wait->Wait(1000));
    file = nullptr;
}

TEST_F(Vcp, ModemHeldAtArrivalIsListedWithItsIdReadLater) {
    SimModem m(0x5150);
    ASSERT_TRUE(m.started);
    Start(false);
    {
        // Another party (the device service) holds the modem while it arrives.
        const std::string path = m.server.path();
        // Opened with share mode 0 and kept to the end of this block, so the driver cannot get at
        // the modem to read its id on arrival. It must list the modem all the same.
        win::UniqueHandle holder(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                             FILE_FLAG_OVERLAPPED, nullptr));
        ASSERT_TRUE(holder);
        host->ModemArrival(m.link);
        EXPECT_EQ(host->remoteInterfaceCount(), 1);
    }
    // The holder is gone by now, and the open has to match an id that could not be read on
    // arrival, so the driver must read it again at this point.
    host->SetDeviceId(0x5150);
    HRESULT hr;
    file = host->Open(&hr);
    ASSERT_HRESULT_SUCCEEDED(hr);
    EXPECT_TRUE(Bound(m));
}

TEST_F(Vcp, UnpluggedModemFailsRequestsAndCleanupStopsThePoll) {
    SimModem m(0x1234);
    ASSERT_TRUE(m.started);
    Start();
    host->ModemArrival(m.link);
    ASSERT_TRUE(Bound(m));
    ExpectDone(Ioctl(IOCTL_SERIAL_SET_BAUD_RATE, U32(600)), S_OK, 0);
    // Unplugged before the framework reports the removal.
    m.server.Stop();
    auto baud = Ioctl(IOCTL_SERIAL_SET_BAUD_RATE, U32(1200));
    ASSERT_TRUE(baud->Wait(10000));
    EXPECT_HRESULT_FAILED(baud->status);
    auto w = host->Write(file, {1, 2, 3});
    ASSERT_TRUE(w->Wait(10000));
    EXPECT_HRESULT_FAILED(w->status);
    EXPECT_EQ(w->information, 0u);
    // The stored rate is kept even so.
    EXPECT_EQ(AsU32(Ioctl(IOCTL_SERIAL_GET_BAUD_RATE, {}, 4)->output), 1200u);
    // After clean-up no tick polls any more.
    ASSERT_TRUE(m.server.Start());
    host->ModemRemoval(m.link);
    // Taken while no modem is bound. Seeing more than 3 further polls after the new arrival proves
    // that polling had resumed, without which the standstill checked below would mean nothing.
    const int before = m.modem.WithBridge([](auto& b) { return b.polls(); });
    host->ModemArrival(m.link);
    ASSERT_TRUE(usbtest::WaitFor([&] { return m.modem.WithBridge([](auto& b) { return b.polls(); }) > before + 3; }));
    host->Cleanup(file);
    // Read right after Cleanup returns and compared 100 ms later, so Cleanup must not return while
    // a tick can still poll the modem.
    const int polls = m.modem.WithBridge([](auto& b) { return b.polls(); });
    Sleep(100);
    EXPECT_EQ(m.modem.WithBridge([](auto& b) { return b.polls(); }), polls);
    host->Close(file);
    file = nullptr;
}
