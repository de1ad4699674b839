// The device-type rule of SetCommunication: a copy of modemdtm.dll beside the
// stand-in driver library (bin/standin) with modem tables scripted here, one
// DTM life per row of the table.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "FdtFrame.h"
#include "TranslationCore.h"
#include "TestChannel.h"
#include "com/Bstr.h"
#include "com/ComPtr.h"
#include "com/Variant.h"
#include "dtm_support.h"
#include "qxFdtParameterHandler.h"
#include "qxFdtTranslation.h"

using namespace fdtframe;
using com::Bstr;
using com::ComPtr;
using com::Variant;

namespace {

#pragma pack(push, 1)
struct Entry {
    uint8_t kind;
    uint32_t id;
    uint8_t present;
    uint8_t inUse;
};
#pragma pack(pop)

using ScriptFn = void(__cdecl*)(const Entry*, unsigned, const Entry*, unsigned);

constexpr DWORD kLimit = 10000;
constexpr wchar_t kWrongType[] = L"The configured qx HART device is of the wrong type for this DTM device type.";
constexpr wchar_t kUsbModem[] = L"qxVKT RUZ(oV)";
constexpr wchar_t kBluetooth[] = L"the Kelo Drimvale";
constexpr wchar_t kStick[] = L"the Kelo Stick";

// Attached: a stick and a Bluetooth modem on a COM port. Configured: a USB
// modem, a network gateway, a Bluetooth modem on USB and a PCI card.
const Entry kAttached[] = {{4, 0x1234, 1, 0}, {5, 0x2345, 1, 0}};
const Entry kConfigured[] = {{1, 0x42, 2, 0}, {6, 0x43, 2, 0}, {7, 0x44, 2, 0}, {2, 0x55, 2, 0}};

std::wstring Folder() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path);
    folder.resize(folder.find_last_of(L'\\'));
    return folder + L"\\standin\\";
}

class ModemTypeRule : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Held for the suite: the DTM's own binding then shares the scripted tables.
        standin_ = LoadLibraryW((Folder() + L"modemlink.dll").c_str());
    }
    static void TearDownTestSuite() {
        if (standin_) FreeLibrary(standin_);
        standin_ = nullptr;
    }

    void SetUp() override {
        ASSERT_NE(standin_, nullptr);
        ASSERT_EQ(channels_.hr(), S_OK);
        auto script = reinterpret_cast<ScriptFn>(reinterpret_cast<void*>(GetProcAddress(standin_, "standin_Script")));
        ASSERT_NE(script, nullptr);
        script(kAttached, 2, kConfigured, 4);
        key_.SetDword(L"DevTypes", 7);
        key_.SetText(L"TranslationPath", translation_.path());
        ASSERT_EQ(dtmtest::DtmFactoryOf(Folder() + L"modemdtm.dll", factory_), S_OK);
    }

    // A DTM of the device type in state 8 with the modem chosen by 1000 and 1016.
    HRESULT Configured(const wchar_t* type, BYTE deviceNumber, ULONG modemId) {
        HRESULT hr = walk_.Configure(factory_.get(), type, deviceNumber, modemId);
        idtm_ = walk_.idtm();
        return hr;
    }
    HRESULT Release() { return walk_.Release(); }
    LONG State() const { return walk_.State(); }
    size_t Traces(const std::wstring& text) const { return walk_.Traces(text); }
    void TearDown() override { EXPECT_EQ(Release(), S_OK); }

    static inline HMODULE standin_ = nullptr;
    dtmtest::Apartment apartment_;
    ChannelClass channels_;
    dtmtest::ProductKey key_;
    // The DTM learns its device type only with a translation document.
    dtmtest::TranslationFolder translation_{
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><localization><general><languages>"
        "<language lcid=\"1033\" code=\"en\"/></languages></general></localization>"};
    ComPtr<IClassFactory> factory_;
    dtmtest::WalkedDtm walk_;
    IDtm* idtm_ = nullptr;
};

TEST_F(ModemTypeRule, ModemKindAgainstTheDtmDeviceType) {
    const struct Row {
        const wchar_t* type;
        BYTE deviceNumber;
        ULONG modemId;  // parameter 1016, 0xFFFFFFFF: by device number
        bool accepted;
        bool typeKnown = true;
    } rows[] = {
        {kUsbModem, 0, 0x42, true},         // USB modem
        {kUsbModem, 0, 0x43, true},         // network gateway
        {kUsbModem, 0, 0x1234, false},      // stick
        {kUsbModem, 0, 0x2345, false},      // Bluetooth on a COM port
        {kBluetooth, 0, 0x2345, true},      // Bluetooth on a COM port
        {kBluetooth, 0, 0x44, true},        // Bluetooth on USB
        {kBluetooth, 0, 0x42, false},       // USB modem
        {kStick, 0, 0x1234, true},          // stick
        {kStick, 0, 0x43, false},           // network gateway
        {kStick, 0, 0x55, true},            // any other kind
        {kStick, 0, 0x99, true},            // a modem no table knows
        {kStick, 0, 0xFFFFFFFF, false},     // device 0: the USB modem
        {kUsbModem, 0, 0xFFFFFFFF, true},   // device 0: the USB modem
        {kUsbModem, 1, 0xFFFFFFFF, true},   // device 1: the gateway
        {kBluetooth, 2, 0xFFFFFFFF, true},  // device 2: Bluetooth on USB
        {kUsbModem, 255, 0xFFFFFFFF, false},  // 255: the first attached modem, the stick
        {kUsbModem, 0, 0x1234, true, false},   // no translation: the type is not known, not checked
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << std::string(row.type, row.type + wcslen(row.type)) << " device "
                                        << int(row.deviceNumber) << " id " << std::hex << row.modemId);
        key_.SetText(L"TranslationPath", row.typeKnown ? translation_.path() : translation_.path() + L"\\none");
        ASSERT_EQ(Configured(row.type, row.deviceNumber, row.modemId), S_OK);
        VARIANT_BOOL ok = VARIANT_FALSE;
        const HRESULT hr = idtm_->SetCommunication(nullptr, &ok);
        if (row.accepted) {
            EXPECT_EQ(hr, S_OK);
            EXPECT_EQ(ok, VARIANT_TRUE);
            EXPECT_TRUE(PumpUntil([&] { return State() == 12; }, kLimit));
            EXPECT_EQ(Traces(kWrongType), 0u);
        } else {
            EXPECT_EQ(hr, S_FALSE);
            EXPECT_EQ(ok, VARIANT_FALSE);
            EXPECT_EQ(State(), 8);
            EXPECT_TRUE(PumpUntil([&] { return Traces(kWrongType) == 1; }, kLimit));
        }
        ASSERT_EQ(Release(), S_OK);
    }
}

// The translation file that ships with the module tells the DTM its device
// model: a stick is refused for the USB modem's DTM and taken for the stick's.
TEST_F(ModemTypeRule, TheShippedTranslationDecidesTheModemKind) {
    std::wstring folder = Folder();
    folder.resize(folder.size() - std::wstring(L"standin\\").size());
    folder += L"translation\\";
    ASSERT_NE(GetFileAttributesW((folder + L"viDuduDiviDedU2Translation.xml").c_str()), INVALID_FILE_ATTRIBUTES);
    key_.SetText(L"TranslationPath", folder);
    for (const wchar_t* type : {kUsbModem, kStick}) {
        const bool stick = type == kStick;
        ASSERT_EQ(Configured(type, 0, 0x1234), S_OK);
        VARIANT_BOOL ok = VARIANT_FALSE;
        EXPECT_EQ(idtm_->SetCommunication(nullptr, &ok), stick ? S_OK : S_FALSE);
        EXPECT_EQ(ok, stick ? VARIANT_TRUE : VARIANT_FALSE);
        if (stick) {
            EXPECT_TRUE(PumpUntil([&] { return State() == 12; }, kLimit));
        } else {
            EXPECT_TRUE(PumpUntil([&] { return Traces(kWrongType) == 1; }, kLimit));
        }
        ASSERT_EQ(Release(), S_OK);
    }
}

// A failed transfer is told in the DTM's language: messages 1008 (upload) and
// 1007 (download) of the shipped file; without a translation the English text.
TEST_F(ModemTypeRule, TransferFailuresUseTheShippedMessages) {
    std::wstring folder = Folder();
    folder.resize(folder.size() - std::wstring(L"standin\\").size());
    key_.SetText(L"TranslationPath", folder + L"translation\\");
    ASSERT_EQ(Configured(kStick, 0, 0x1234), S_OK);
    ComPtr<IqxFdtTranslation> translation;
    ASSERT_EQ(translation.QueryFrom(walk_.unknown()), S_OK);
    struct Row {
        LONG language;
        bool upload;
        const wchar_t* text;
    };
    const Row rows[] = {
        {1033, true, L"Upload parameters failed"},
        {1033, false, L"Download parameters failed"},
        {1031, true, L"Hochladen der Parameter fehlgeschlagen"},
        {1031, false, L"Herunterladen der Parameter fehlgeschlagen"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.language << (row.upload ? " upload" : " download"));
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(idtm_->SetLanguage(row.language, &ok), S_OK);
        Bstr text;
        ASSERT_EQ(qxtr::TransferFailedText(translation.get(), row.upload, text.Out()), S_OK);
        EXPECT_EQ(std::wstring(text.View()), row.text);
    }
    Bstr fallback;
    ASSERT_EQ(qxtr::TransferFailedText(nullptr, false, fallback.Out()), S_OK);
    EXPECT_EQ(std::wstring(fallback.View()), L"Download parameters failed");
    ASSERT_EQ(Release(), S_OK);
}

}  // namespace
