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

std::wstring DeviceTypeDocument(const std::wstring& name) {
    return L"<?xml version=\"1.0\"?><FDT xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">"
           L"<fdt:DtmDeviceType readAccess=\"1\" writeAccess=\"0\"><fdt:VersionInformation name=\"" +
           name + L"\" vendor=\"Morvane Technologies\"/></fdt:DtmDeviceType></FDT>";
}

LONG StateOf(IUnknown* dtm) {
    ComPtr<IqxFdtBaseDTM> base;
    LONG state = 0;
    if (SUCCEEDED(base.QueryFrom(dtm))) base->GetDtmState(&state);
    return state;
}

size_t Traces(Frame* frame, const std::wstring& text) {
    size_t n = 0;
    for (const Call& c : frame->Journal())
        if (c.method == L"IFdtFrameEvents.OnErrorMessage" && c.args == L"DTM_1|" + text) ++n;
    return n;
}

class ModemTypeRule : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        module_ = LoadLibraryW((Folder() + L"modemdtm.dll").c_str());
        // Held for the suite: the DTM's own binding then shares the scripted tables.
        standin_ = LoadLibraryW((Folder() + L"modemlink.dll").c_str());
    }
    static void TearDownTestSuite() {
        if (standin_) FreeLibrary(standin_);
        standin_ = nullptr;
    }

    void SetUp() override {
        ASSERT_NE(module_, nullptr);
        ASSERT_NE(standin_, nullptr);
        ASSERT_EQ(channels_.hr(), S_OK);
        auto script = reinterpret_cast<ScriptFn>(reinterpret_cast<void*>(GetProcAddress(standin_, "standin_Script")));
        ASSERT_NE(script, nullptr);
        script(kAttached, 2, kConfigured, 4);
        key_.SetDword(L"DevTypes", 7);
        key_.SetText(L"TranslationPath", translation_.path());
        using GetClassObject = HRESULT(WINAPI*)(REFCLSID, REFIID, void**);
        auto get = reinterpret_cast<GetClassObject>(reinterpret_cast<void*>(GetProcAddress(module_, "DllGetClassObject")));
        ASSERT_NE(get, nullptr);
        ASSERT_EQ(get(CLSID_HART_DezaZOR, IID_IClassFactory, factory_.OutVoid()), S_OK);
    }

    // A DTM of the device type in state 8 with the modem chosen by 1000 and 1016.
    HRESULT Configured(const wchar_t* type, BYTE deviceNumber, ULONG modemId) {
        HRESULT hr = factory_->CreateInstance(nullptr, IID_IUnknown, dtm_.OutVoid());
        if (FAILED(hr)) return hr;
        ComPtr<IPersistStreamInit> persist;
        if (FAILED(persist.QueryFrom(dtm_.get())) || persist->InitNew() != S_OK) return E_FAIL;
        if (FAILED(idtm_.QueryFrom(dtm_.get()))) return E_FAIL;
        frame_ = Frame::Create();
        frameUnknown_.Attach(static_cast<IFdtContainer*>(frame_));
        VARIANT_BOOL ok = VARIANT_FALSE;
        if (idtm_->Environment(Bstr(L"DTM_1"), frameUnknown_.get(), &ok) != S_OK || ok != VARIANT_TRUE) return E_FAIL;
        if (idtm_->InitNew(Bstr(DeviceTypeDocument(type)), &ok) != S_OK || ok != VARIANT_TRUE) return E_FAIL;
        const std::wstring user =
            L"<?xml version=\"1.0\"?><FDT><FDTUserInformation userLevel=\"planningEngineer\"/></FDT>";
        if (idtm_->Config(Bstr(user), &ok) != S_OK) return E_FAIL;
        ComPtr<IqxFdtParameterHandler4> handler;
        if (FAILED(handler.QueryFrom(dtm_.get()))) return E_FAIL;
        Variant number;
        number.vt = VT_UI1;
        number.bVal = deviceNumber;
        if (FAILED(handler->SetParameterValue(Variant(1000ul), number))) return E_FAIL;
        if (FAILED(handler->SetParameterValue(Variant(1016ul), Variant(static_cast<unsigned long>(modemId)))))
            return E_FAIL;
        return StateOf(dtm_.get()) == 8 ? S_OK : E_FAIL;
    }

    HRESULT Release() {
        if (!dtm_) return S_OK;
        VARIANT_BOOL ok = VARIANT_FALSE;
        LONG state = StateOf(dtm_.get());
        if (state >= 10) {
            PumpUntil([&] { return StateOf(dtm_.get()) == 12 || StateOf(dtm_.get()) == 9; }, kLimit);
            if (idtm_->PrepareToReleaseCommunication(&ok) != S_OK) return E_FAIL;
            PumpUntil([&] { return StateOf(dtm_.get()) == 9; }, kLimit);
        }
        if (StateOf(dtm_.get()) == 9 && idtm_->ReleaseCommunication(&ok) != S_OK) return E_FAIL;
        HRESULT hr = dtmtest::ReleaseDtm(dtm_);
        idtm_ = nullptr;
        dtm_ = nullptr;
        frameUnknown_ = nullptr;
        return hr;
    }
    void TearDown() override { EXPECT_EQ(Release(), S_OK); }

    static inline HMODULE module_ = nullptr;
    static inline HMODULE standin_ = nullptr;
    dtmtest::Apartment apartment_;
    ChannelClass channels_;
    dtmtest::ProductKey key_;
    // The DTM learns its device type only with a translation document.
    dtmtest::TranslationFolder translation_{
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><localization><general><languages>"
        "<language lcid=\"1033\" code=\"en\"/></languages></general></localization>"};
    ComPtr<IClassFactory> factory_;
    ComPtr<IUnknown> dtm_;
    ComPtr<IDtm> idtm_;
    ComPtr<IUnknown> frameUnknown_;
    Frame* frame_ = nullptr;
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
            EXPECT_TRUE(PumpUntil([&] { return StateOf(dtm_.get()) == 12; }, kLimit));
            EXPECT_EQ(Traces(frame_, kWrongType), 0u);
        } else {
            EXPECT_EQ(hr, S_FALSE);
            EXPECT_EQ(ok, VARIANT_FALSE);
            EXPECT_EQ(StateOf(dtm_.get()), 8);
            EXPECT_TRUE(PumpUntil([&] { return Traces(frame_, kWrongType) == 1; }, kLimit));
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
            EXPECT_TRUE(PumpUntil([&] { return StateOf(dtm_.get()) == 12; }, kLimit));
        } else {
            EXPECT_TRUE(PumpUntil([&] { return Traces(frame_, kWrongType) == 1; }, kLimit));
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
    ASSERT_EQ(translation.QueryFrom(dtm_.get()), S_OK);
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
