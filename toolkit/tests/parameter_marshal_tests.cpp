// The parameter handler on an STA object, called from an MTA thread through
// proxies made from the registered type library (embedded in this program).
#include <gtest/gtest.h>

#include <thread>

#include "../../platform/com/ComPtr.h"
#include "../../platform/com/Registrar.h"
#include "MessagePump.h"
#include "ParameterHandlerTypeLib.h"
#include "parameter_handler_owner.h"

namespace {

// The length returned by GetModuleFileNameW leaves out the terminator, so it serves directly as
// the string length. SetUp and TearDown both pass this path, because the type library is embedded
// in the running program.
std::wstring ProgramPath() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::wstring(path, n);
}

std::wstring InterfaceKey(const IID& iid) { return L"Interface\\" + com::GuidText(iid); }

std::wstring DefaultValue(const std::wstring& key) {
    wchar_t buffer[128] = {};
    LONG size = sizeof buffer;
    if (RegQueryValueW(HKEY_CLASSES_ROOT, key.c_str(), buffer, &size) != ERROR_SUCCESS) return L"<none>";
    return buffer;
}

com::Variant Ui4(ULONG v) { return com::Variant(static_cast<unsigned long>(v)); }

// An STA thread that owns one handler object and serves calls until stopped.
class StaServer {
public:
    // Waits up to 10 seconds for Run to publish created, stream and direct. Run writes all three
    // before it sets ready_, so the creating thread may read them once the wait succeeds.
    StaServer() {
        ready_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        thread_ = std::thread([this] { Run(); });
        WaitForSingleObject(ready_, 10000);
    }
    // The handles are closed only after the join, since Run uses both of them until it leaves its
    // wait.
    ~StaServer() {
        SetEvent(stop_);
        thread_.join();
        CloseHandle(ready_);
        CloseHandle(stop_);
    }
    // Good for one unmarshal only: CoGetInterfaceAndReleaseStream consumes the reference and
    // releases the stream.
    IStream* stream = nullptr;
    // Covers creation and marshaling together, as Run overwrites it with the marshaling result. It
    // stays E_FAIL if the thread never gets that far.
    HRESULT created = E_FAIL;
    IqxFdtParameterHandler4* direct = nullptr;  // for identity checks only

private:
    void Run() {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        {
            // The inner scope releases the handler on its own thread before CoUninitialize closes
            // the apartment.
            com::ComPtr<IqxFdtParameterHandler4> handler;
            created = com::Object<CRecordingOwner>::Create(nullptr, __uuidof(IqxFdtParameterHandler4),
                                                           reinterpret_cast<void**>(handler.Out()));
            if (SUCCEEDED(created)) {
                DefineTestParameters(*static_cast<CRecordingOwner*>(handler.get()));
                direct = handler.get();
                created = CoMarshalInterThreadInterfaceInStream(__uuidof(IqxFdtParameterHandler4), handler.get(),
                                                                &stream);
            }
            // Set after a failure too, so the constructor returns at once and the test sees the
            // error in created.
            SetEvent(ready_);
            // Calls into an STA arrive as window messages. A wait that did not pump them would
            // leave the test thread's proxy calls hanging.
            WaitPumpingMessages(stop_);
        }
        CoUninitialize();
    }

    HANDLE ready_ = nullptr;
    HANDLE stop_ = nullptr;
    std::thread thread_;
};

class ParameterMarshal : public ::testing::Test {
protected:
    void SetUp() override {
        // The test thread joins the MTA, so it can reach the STA object only through a proxy.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // A key that another registration owns stays as it is.
        foreign_ = InterfaceKey(__uuidof(DeviceValueReader));
        // Written before RegisterTypeLibrary runs, so that registration finds the key already
        // taken. 7 is the length of "foreign".
        ASSERT_EQ(RegSetValueW(HKEY_CLASSES_ROOT, foreign_.c_str(), REG_SZ, L"foreign", 7), ERROR_SUCCESS);
        ASSERT_HRESULT_SUCCEEDED(paramhandler::RegisterTypeLibrary(ProgramPath()));
    }
    void TearDown() override {
        // Unregistering must remove the handler's key yet spare the foreign one, which the fixture
        // then deletes itself. EXPECT rather than ASSERT lets the cleanup go on after a failure.
        EXPECT_HRESULT_SUCCEEDED(paramhandler::UnregisterTypeLibrary(ProgramPath()));
        EXPECT_EQ(DefaultValue(foreign_), L"foreign");
        RegDeleteTreeW(HKEY_CLASSES_ROOT, foreign_.c_str());
        EXPECT_EQ(DefaultValue(InterfaceKey(__uuidof(IqxFdtParameterHandler4))), L"<none>");
        CoUninitialize();
    }
    std::wstring foreign_;
};

TEST_F(ParameterMarshal, RegistrationWritesOnlyMissingInterfaceKeys) {
    EXPECT_EQ(DefaultValue(foreign_), L"foreign");
    // This is the class of the system's Automation marshaler, which builds proxies from type
    // library data instead of a compiled proxy DLL.
    EXPECT_EQ(DefaultValue(InterfaceKey(__uuidof(IqxFdtParameterHandler4)) + L"\\ProxyStubClsid32"),
              L"{00020424-0000-0000-C000-000000000046}");
    EXPECT_EQ(DefaultValue(InterfaceKey(__uuidof(IqxFdtParameterValidation))), L"IqxFdtParameterValidation");
}

TEST_F(ParameterMarshal, MtaCallsReachTheStaObjectThroughProxies) {
    // Declared before the proxies, so it is destroyed after them: their final releases still find
    // a running STA thread.
    StaServer server;
    ASSERT_HRESULT_SUCCEEDED(server.created);
    com::ComPtr<IqxFdtParameterHandler4> handler;
    ASSERT_HRESULT_SUCCEEDED(CoGetInterfaceAndReleaseStream(server.stream, __uuidof(IqxFdtParameterHandler4),
                                                            reinterpret_cast<void**>(handler.Out())));
    EXPECT_NE(handler.get(), server.direct);  // a proxy

    // Identifier and value both go in as text; the reads below find the same parameter under the
    // number 1002, with the value as a VT_UI1 of 7.
    ASSERT_EQ(handler->SetParameterValue(com::Variant(L"1002"), com::Variant(L"7")), S_OK);
    com::Variant value;
    ASSERT_EQ(handler->GetParameterValue(Ui4(1002), &value), S_OK);
    EXPECT_EQ(value.vt, VT_UI1);
    EXPECT_EQ(value.bVal, 7);
    // -1 does not fit an unsigned identifier, and the handler's error code comes back through the
    // proxy unchanged.
    EXPECT_EQ(handler->GetParameterValue(com::Variant(-1L), &value), DISP_E_OVERFLOW);

    com::Variant lower, upper, def, flags;
    com::Bstr name;
    VARTYPE vt = 0;
    ASSERT_EQ(handler->GetParameter(Ui4(990), &value, name.Out(), &vt, &lower, &upper, &def, &flags), S_OK);
    EXPECT_EQ(std::wstring(name), L"Tag");
    EXPECT_EQ(vt, VT_BSTR);
    EXPECT_EQ(flags.ulVal, 0x71u);

    com::Variant nine(9L), newFlags = Ui4(0x31);
    ASSERT_EQ(handler->StoreParameterValue(Ui4(1002), &nine, &newFlags), S_OK);
    ASSERT_EQ(handler->GetParameterValue(Ui4(1002), &value), S_OK);
    EXPECT_EQ(value.bVal, 9);
    // The marshaler refuses null pointers; a missing argument leaves a field out.
    com::Variant missing;
    // VT_ERROR with DISP_E_PARAMNOTFOUND is the Automation convention for an omitted optional
    // argument. Here only the flags are given, so the value stays 9; the later call omits the
    // flags and changes the value to 10.
    missing.vt = VT_ERROR;
    missing.scode = DISP_E_PARAMNOTFOUND;
    newFlags = Ui4(0x71);
    EXPECT_EQ(handler->StoreParameterValue(Ui4(1002), &missing, &newFlags), S_OK);
    ASSERT_EQ(handler->GetParameterValue(Ui4(1002), &value), S_OK);
    EXPECT_EQ(value.bVal, 9);
    com::Variant ten(10L);
    EXPECT_EQ(handler->StoreParameterValue(Ui4(1002), &ten, &missing), S_OK);
    ASSERT_EQ(handler->GetParameterValue(Ui4(1002), &value), S_OK);
    EXPECT_EQ(value.bVal, 10);

    com::ComPtr<IqxFdtParameterValidation> validation;
    ASSERT_HRESULT_SUCCEEDED(handler->QueryInterface(validation.Out()));
    long status = 0;
    // The call itself succeeds for 21; the objection is reported in status. The mask checks bit
    // 0x4 and ignores the others.
    ASSERT_EQ(validation->ValidateParameter(Ui4(1002), com::Variant(21L), &status), S_OK);
    EXPECT_EQ(status & 0x4, 0x4);
    VARIANT_BOOL ok = VARIANT_FALSE;
    // The accepted 6 is also stored, and the late-bound read at the end of the test relies on it.
    ASSERT_EQ(validation->SetValidatedParameterValue(Ui4(1002), com::Variant(6L), &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);

    com::ComPtr<IqxFdtParameterInfo> info;
    ASSERT_HRESULT_SUCCEEDED(handler->QueryInterface(info.Out()));
    ASSERT_EQ(info->SetParameterAttribute(Ui4(1002), com::Variant(L"Colour"), com::Variant(3L)), S_OK);
    com::Variant colour;
    ASSERT_EQ(info->GetParameterAttribute(Ui4(1002), com::Variant(L"Colour"), &colour), S_OK);
    EXPECT_EQ(colour.vt, VT_I4);
    EXPECT_EQ(colour.lVal, 3);
    com::Variant count;
    ASSERT_EQ(info->GetParameterCount(&count), S_OK);
    EXPECT_EQ(count.ulVal, 5u);

    // Late binding through the type information.
    com::ComPtr<IDispatch> dispatch;
    ASSERT_HRESULT_SUCCEEDED(handler->QueryInterface(dispatch.Out()));
    LPOLESTR method = const_cast<LPOLESTR>(L"GetParameterValue");
    DISPID id = 0;
    ASSERT_EQ(dispatch->GetIDsOfNames(IID_NULL, &method, 1, LOCALE_USER_DEFAULT, &id), S_OK);
    com::Variant out;
    // Invoke takes its arguments last to first: args[0] is the output, passed by reference to out,
    // and args[1] is the identifier. A VT_UI4 owns no memory, so args[1] outlives the temporary it
    // is copied from and needs no clearing.
    VARIANT args[2];
    VariantInit(&args[0]);
    args[0].vt = VT_VARIANT | VT_BYREF;
    args[0].pvarVal = &out;
    args[1] = Ui4(1002);
    DISPPARAMS params{args, nullptr, 2, 0};
    ASSERT_EQ(dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(out.vt, VT_UI1);
    EXPECT_EQ(out.bVal, 6);
}

}  // namespace
