// Device reads and writes of the parameter handler on a test owner with
// device parameters (device_owner.h).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device_owner.h"

using devicetest::CDeviceOwner;
using devicetest::Text;

namespace {

// Ties COM's initialization to the lifetime of a fixture, so that it outlasts the objects declared
// after it.
struct ComInit {
    ComInit() { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
    ~ComInit() { CoUninitialize(); }
};

// A VT_UI4 variant owns no memory, so the result can be passed as a temporary and never needs
// clearing.
VARIANT Id(ULONG id) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_UI4;
    v.ulVal = id;
    return v;
}

// Parameters: 1002 the DTM's own (class 0); 2001.. device parameters
// (class 1, VT_UI1, 0 to 200) readable and writable, with hooks.
constexpr ULONG kOwn = 1002, kDevice = 2001;

class DeviceAccess : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(com::Object<CDeviceOwner>::Create(nullptr, __uuidof(IqxFdtParameterHandler4),
                                                    reinterpret_cast<void**>(handler_.Out())),
                  S_OK);
        // The downcast holds because Create has just built a CDeviceOwner. The pointer is borrowed
        // and stays valid as long as handler_ keeps its reference.
        owner_ = static_cast<CDeviceOwner*>(handler_.get());
        CDeviceOwner::current = owner_;
    }
    void Define(ULONG first, ULONG count) { devicetest::DefineDeviceParameters(*owner_, first, count); }

    // Declared before handler_ and so destroyed after it, which releases the handler before
    // CoUninitialize runs.
    ComInit com_;
    com::ComPtr<IqxFdtParameterHandler4> handler_;
    CDeviceOwner* owner_ = nullptr;
};

TEST_F(DeviceAccess, ReadOfTheOwnParameterReadsNothing) {
    Define(kDevice, 1);
    // Preset to TRUE, since the point is that the call succeeds with S_OK and yet answers FALSE:
    // nothing was read from the device.
    VARIANT_BOOL ok = VARIANT_TRUE;
    EXPECT_EQ(handler_->ReadDeviceParameter(Id(kOwn), &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_FALSE);
    ok = VARIANT_TRUE;
    EXPECT_EQ(handler_->ReadParameterFromDevice(Id(kOwn), &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_FALSE);
    EXPECT_TRUE(owner_->device.calls.empty());
    EXPECT_TRUE(owner_->events.empty());
}

TEST_F(DeviceAccess, ReadOfADeviceParameterStoresTheDeviceValue) {
    Define(kDevice, 1);
    owner_->Parameters().m_map.at(kDevice).flags |= 0x402;  // modified, device mark
    VARIANT_BOOL ok = VARIANT_FALSE;
    EXPECT_EQ(handler_->ReadDeviceParameter(Id(kDevice), &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    // The log names the interface used: ReadDeviceParameter goes through the access interface,
    // ReadParameterFromDevice further down through the reader.
    EXPECT_EQ(owner_->device.calls, std::vector<std::wstring>{L"access read 2001"});
    // Hook before the read, then the result: event 9, the converted device value shown to the pages.
    EXPECT_EQ(owner_->events, (std::vector<std::wstring>{L"hook 2001", L"event9 2001", L"9997 2001=1 vt17"}));
    const com::Variant device = owner_->Value(kDevice, 0x200000);
    // The value arrives in the parameter's declared type; this is the vt17 in the event text
    // above, as VT_UI1 is 17.
    EXPECT_EQ(device.vt, VT_UI1);
    EXPECT_EQ(device.bVal, 1);
    // Both bits were set before the read, so this shows that a successful read clears them.
    EXPECT_EQ(owner_->Flags(kDevice) & 0x402, 0u);
    EXPECT_TRUE(owner_->LastTransferSucceeded());
    EXPECT_EQ(owner_->LastTransferId(), kDevice);
    EXPECT_EQ(owner_->LastTransferError(), nullptr);

    // The transfer pair runs the hooks on both sides.
    owner_->events.clear();
    EXPECT_EQ(handler_->ReadParameterFromDevice(Id(kDevice), &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    EXPECT_EQ(owner_->device.calls.back(), L"reader read 2001");
    EXPECT_EQ(owner_->events.front(), L"hook 2001");
    EXPECT_EQ(owner_->events.back(), L"hook 2001");
    // Two hook entries enclose two others, whereas the direct read above logged just one hook,
    // before the transfer.
    EXPECT_EQ(owner_->events.size(), 4u);
}

TEST_F(DeviceAccess, WritesByOwnerStateAndParameterClass) {
    const struct Row {
        bool dtm;
        LONG state;
        ULONG id;
        LONG value;
        bool toDevice;   // the device gets the value
        bool stored;     // the handler keeps it
        bool modified;   // flag 0x2 after the write
    } rows[] = {
        {true, 12, kDevice, 7, true, false, false},   // online DTM: the device
        {true, 9, kDevice, 8, false, true, true},     // offline: kept for a download
        {false, 12, kDevice, 9, false, true, true},   // a channel never writes to the device
        {true, 12, kOwn, 10, false, true, false},     // own parameter: a validated store
    };
    Define(kDevice, 1);
    // The rows share one owner and run in order. The first must come before the second, because it
    // expects flag 0x2 clear on parameter 2001 and the second sets it. The values 7 to 10 all
    // differ, so a value left from an earlier row cannot pass for a new one.
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.dtm << " " << row.state << " " << row.id);
        owner_->dtm = row.dtm;
        owner_->state = row.state;
        owner_->device.calls.clear();
        // Taken before the write, because in the online row the device receives 7 while the
        // handler must still show its old value.
        const LONG before = owner_->Value(row.id, 0x80).bVal;
        VARIANT_BOOL ok = VARIANT_FALSE;
        EXPECT_EQ(handler_->WriteDeviceParameter(Id(row.id), com::Variant(row.value), &ok), S_OK);
        EXPECT_EQ(ok, VARIANT_TRUE);
        EXPECT_EQ(owner_->device.calls.size(), row.toDevice ? 1u : 0u);
        const com::Variant value = owner_->Value(row.id, 0x80);
        EXPECT_EQ(value.vt, VT_UI1);
        EXPECT_EQ(value.bVal, row.stored ? row.value : before);
        EXPECT_EQ((owner_->Flags(row.id) & 0x2) != 0, row.modified);
    }
}

TEST_F(DeviceAccess, TransferWriteOfflineWaitsOnlineGoesToTheDevice) {
    Define(kDevice, 1);
    owner_->state = 9;
    VARIANT_BOOL done = VARIANT_FALSE;
    EXPECT_EQ(handler_->WriteParameterToDevice(Id(kDevice), com::Variant(33L), &done), S_OK);
    // TRUE here means that the value was accepted, not that it was sent; the device log stays
    // empty while offline.
    EXPECT_EQ(done, VARIANT_TRUE);
    EXPECT_TRUE(owner_->device.calls.empty());

    owner_->state = 12;
    done = VARIANT_FALSE;
    EXPECT_EQ(handler_->WriteParameterToDevice(Id(kDevice), com::Variant(33L), &done), S_OK);
    EXPECT_EQ(done, VARIANT_TRUE);
    EXPECT_EQ(owner_->device.calls, std::vector<std::wstring>{L"reader write 2001=33"});
    EXPECT_EQ(owner_->events.front(), L"hook 2001");
    EXPECT_EQ(owner_->events.back(), L"hook 2001");
    // After an online transfer the written value also counts as the device value.
    EXPECT_EQ(owner_->Value(kDevice, 0x200000).bVal, 33);

    // An own parameter: a validated store without the modified mark.
    owner_->Parameters().m_map.at(kOwn).flags |= 0x2;
    EXPECT_EQ(handler_->WriteParameterToDevice(Id(kOwn), com::Variant(12L), &done), S_OK);
    EXPECT_EQ(owner_->Value(kOwn, 0x80).bVal, 12);
    // The flag was set just before the write, so the store must have cleared it and not merely
    // left it alone.
    EXPECT_EQ(owner_->Flags(kOwn) & 0x2, 0u);
}

TEST_F(DeviceAccess, FailedTransferKeepsTheTextTellsThePagesAndTracesItUnformatted) {
    Define(kDevice, 1);
    // The text holds format specifiers and a trailing percent sign. It would come out changed, or
    // read arguments that do not exist, if it were ever used as a format string.
    owner_->device.failing[kDevice] = L"device busy %s %d 100%";
    VARIANT_BOOL ok = VARIANT_TRUE;
    // The call itself still returns S_OK; the failure is reported through the last-transfer state,
    // the pages and the trace.
    EXPECT_EQ(handler_->ReadDeviceParameter(Id(kDevice), &ok), S_OK);
    EXPECT_FALSE(owner_->LastTransferSucceeded());
    EXPECT_EQ(Text(owner_->LastTransferError()), L"device busy %s %d 100%");
    EXPECT_EQ(owner_->events, (std::vector<std::wstring>{L"hook 2001", L"event9 2001",
                                                         L"pages 2001 device busy %s %d 100%"}));
    EXPECT_EQ(owner_->traces, std::vector<std::wstring>{L"device busy %s %d 100%"});
}

TEST_F(DeviceAccess, RefusalsAndMissingDeviceInterfaces) {
    Define(kDevice, 1);
    VARIANT_BOOL ok = VARIANT_FALSE;
    // The id 0xFFFFFFFF is refused as an argument, and so is 4711 below, which has no parameter
    // defined for it.
    EXPECT_EQ(handler_->ReadDeviceParameter(Id(0xFFFFFFFF), &ok), E_INVALIDARG);
    EXPECT_EQ(handler_->ReadDeviceParameter(Id(kDevice), nullptr), E_INVALIDARG);
    EXPECT_EQ(handler_->WriteDeviceParameter(Id(0xFFFFFFFF), com::Variant(1L), &ok), E_INVALIDARG);
    EXPECT_EQ(handler_->ReadParameterFromDevice(Id(kDevice), nullptr), E_INVALIDARG);
    EXPECT_EQ(handler_->WriteParameterToDevice(Id(kDevice), com::Variant(1L), nullptr), E_INVALIDARG);
    EXPECT_EQ(handler_->ReadDeviceParameter(Id(4711), &ok), E_INVALIDARG);
    EXPECT_EQ(handler_->OnDeviceTransferResult(VARIANT_TRUE, Id(4711), com::Variant(1L), nullptr), E_INVALIDARG);
    // With the access interface gone the direct read and write fail, and with the reader gone the
    // transfer pair does. E_FAIL tells this apart from the E_INVALIDARG of a bad argument.
    owner_->answerAccess = false;
    EXPECT_EQ(handler_->ReadDeviceParameter(Id(kDevice), &ok), E_FAIL);
    EXPECT_EQ(handler_->WriteDeviceParameter(Id(kDevice), com::Variant(1L), &ok), E_FAIL);
    owner_->answerReader = false;
    EXPECT_EQ(handler_->ReadParameterFromDevice(Id(kDevice), &ok), E_FAIL);
    EXPECT_EQ(handler_->WriteParameterToDevice(Id(kDevice), com::Variant(1L), &ok), E_FAIL);
    EXPECT_TRUE(owner_->device.calls.empty());
}

TEST_F(DeviceAccess, UploadAndDownloadOfHundredDeviceParameters) {
    Define(kDevice, 100);
    VARIANT_BOOL ok = VARIANT_FALSE;
    EXPECT_EQ(owner_->UploadAllParameters(&ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    size_t reads = 0;
    // Searching backwards from position 0 can match only at the start, so this adds 1 for each
    // entry that begins with the prefix.
    for (const auto& c : owner_->device.calls) reads += c.rfind(L"reader read ", 0) == 0;
    EXPECT_EQ(reads, 100u);
    for (ULONG id = kDevice; id < kDevice + 100; ++id) {
        ASSERT_EQ(owner_->Value(id, 0x80).bVal, id % 100) << id;
        ASSERT_EQ(owner_->Flags(id) & 0x2, 0u) << id;
    }

    // Offline writes wait for the download, which sends every writable device parameter.
    owner_->state = 9;
    // Steps of 10 mark ten parameters as modified, 2001 to 2091; the other ninety keep their
    // uploaded values.
    for (ULONG id = kDevice; id < kDevice + 100; id += 10) {
        ASSERT_EQ(handler_->WriteDeviceParameter(Id(id), com::Variant(150L), &ok), S_OK);
        ASSERT_NE(owner_->Flags(id) & 0x2, 0u);
    }
    owner_->state = 12;
    // Cleared after the upload, so the counts below belong to the download alone.
    owner_->device.calls.clear();
    owner_->progress.clear();
    EXPECT_EQ(handler_->DownloadParameters(nullptr, &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    EXPECT_EQ(owner_->device.calls.size(), 100u);
    for (ULONG id = kDevice; id < kDevice + 100; ++id) {
        const bool written = (id - kDevice) % 10 == 0;
        // For example, 2011 must have received 150, while 2012 was not changed and gets its
        // uploaded 12 again.
        ASSERT_EQ(owner_->device.values[id], written ? 150 : static_cast<LONG>(id % 100)) << id;
        ASSERT_EQ(owner_->Flags(id) & 0x2, 0u) << id;
        // The device value is the value that was written.
        ASSERT_EQ(owner_->Value(id, 0x200000).bVal, written ? 150 : id % 100) << id;
    }
    EXPECT_FALSE(owner_->progress.empty());
}

TEST_F(DeviceAccess, TransferErrorsAskWhetherToStop) {
    Define(kDevice, 100);
    owner_->device.failing[kDevice + 10] = L"no answer %d";
    owner_->device.failing[kDevice + 20] = L"no answer %d";
    // Ids 2011 and 2021 fail. Going on asks twice and makes all 100 calls. Stopping asks once and
    // ends at 2011, the eleventh call. An upload with errors returns E_FAIL, while a download
    // returns S_OK and reports them through ok alone.
    const struct Row {
        bool download;
        long answer;
        HRESULT result;
        size_t questions;
        size_t deviceCalls;
    } rows[] = {
        {false, 7, E_FAIL, 2, 100},  // No: every parameter is read, ok FALSE (the upload failed)
        {false, 6, E_FAIL, 1, 11},  // Yes: the upload stops at the first error
        {true, 7, S_OK, 2, 100},    // No: every parameter is written, ok FALSE
        {true, 6, S_OK, 1, 11},     // Yes: the download stops at the first error
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.download << " " << row.answer);
        owner_->stopAnswer = row.answer;
        owner_->questions.clear();
        owner_->traces.clear();
        owner_->device.calls.clear();
        com::Variant written(static_cast<BYTE>(99));
        if (row.download) {
            // Gives the handler a new value for 2011 before the download, so the last checks can
            // tell it from an uploaded one.
            ASSERT_EQ(handler_->StoreParameterValue(Id(kDevice + 10), &written, nullptr), S_OK);
        }
        VARIANT_BOOL ok = VARIANT_TRUE;
        const HRESULT hr = row.download ? handler_->DownloadParameters(nullptr, &ok)
                                        : owner_->UploadAllParameters(&ok);
        EXPECT_EQ(hr, row.result);
        EXPECT_EQ(ok, VARIANT_FALSE);
        // The built-in captions without a translation.
        EXPECT_EQ(owner_->questions, std::vector<std::wstring>(row.questions, row.download ? L"Download Parameters"
                                                                                            : L"Upload Parameters"));
        EXPECT_EQ(owner_->device.calls.size(), row.deviceCalls);
        // A failed write still set the device value before the write.
        if (row.download) {
            // The device value is set before the write and not taken back when the write fails, so
            // it shows 99 although the device never took it.
            EXPECT_EQ(owner_->Value(kDevice + 10, 0x200000).bVal, 99);
        }
        // The device's text reaches the trace as it is, with the parameter's name.
        ASSERT_FALSE(owner_->traces.empty());
        // The percent sign must arrive unexpanded, with the parameter's name appended behind the
        // device's own text.
        EXPECT_EQ(owner_->traces.back(), L"no answer %d: Device value");
    }
}

}  // namespace
