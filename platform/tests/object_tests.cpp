// Object lifetime, interface maps and the module's class table, with a class
// of the test program itself.
#include <windows.h>
#include <ocidl.h>

#include <gtest/gtest.h>

#include "com/ClassFactory.h"
#include "com/Module.h"
#include "com/ObjectRoot.h"

namespace {

// Drives object creation, QueryInterface, the class factory and the module's class table through
// one small class with two interfaces. CWidget counts its live instances in g_alive, and
// g_construct decides what its FinalConstruct returns. The fixture gives the module a table
// holding that class before each test, and afterwards expects no instance and no module lock to be
// left, so a test must release every pointer it obtained.
const CLSID kClsid = {0x5E1F0A01, 0x3C2D, 0x4B7E, {0x9A, 0x11, 0x52, 0x6D, 0x0B, 0x33, 0x7C, 0x01}};

int g_alive = 0;
HRESULT g_construct = S_OK;

class CWidget : public com::ObjectRoot, public IPersist, public IOleWindow {
public:
    static std::span<const com::InterfaceEntry> Interfaces() {
        // Static because the returned span only points at the array; a plain local would be gone
        // once the function returned.
        static const com::InterfaceEntry map[] = {
            com::Entry<CWidget, IPersist>(),
            com::Entry<CWidget, IOleWindow>(),
        };
        return map;
    }
    static HRESULT Create(IUnknown* outer, REFIID iid, void** ppv) {
        return com::Object<CWidget>::Create(outer, iid, ppv);
    }
    HRESULT FinalConstruct() { return g_construct; }

    STDMETHODIMP GetClassID(CLSID* clsid) override {
        *clsid = kClsid;
        return S_OK;
    }
    STDMETHODIMP GetWindow(HWND* wnd) override {
        *wnd = nullptr;
        return E_FAIL;
    }
    STDMETHODIMP ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }

protected:
    // Counting starts in the constructor, before FinalConstruct has a say, so an object whose
    // FinalConstruct fails is counted too and must be destroyed to bring g_alive back to 0.
    CWidget() { ++g_alive; }
    ~CWidget() { --g_alive; }
};

const com::ClassEntry kClasses[] = {{&kClsid, &CWidget::Create, nullptr}};

class Objects : public ::testing::Test {
protected:
    void SetUp() override {
        com::Module::Get().Init(GetModuleHandleW(nullptr), kClasses);
        // The failing test leaves E_ACCESSDENIED here, which would break creation in whichever
        // test ran next.
        g_construct = S_OK;
    }
    void TearDown() override {
        EXPECT_EQ(g_alive, 0);
        EXPECT_EQ(com::Module::Get().LockCount(), 0);
    }
};

TEST_F(Objects, LiveObjectsHoldTheModuleAndDieOnTheLastRelease) {
    IPersist* persist = nullptr;
    ASSERT_EQ(CWidget::Create(nullptr, IID_IPersist, reinterpret_cast<void**>(&persist)), S_OK);
    EXPECT_EQ(g_alive, 1);
    EXPECT_EQ(com::Module::Get().CanUnloadNow(), S_FALSE);
    IOleWindow* window = nullptr;
    ASSERT_EQ(persist->QueryInterface(IID_IOleWindow, reinterpret_cast<void**>(&window)), S_OK);
    IUnknown* a = nullptr;
    IUnknown* b = nullptr;
    ASSERT_EQ(persist->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a)), S_OK);
    ASSERT_EQ(window->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b)), S_OK);
    // COM identity: asking for IUnknown through either interface must give the same pointer,
    // although the two interface pointers themselves differ under multiple inheritance.
    EXPECT_EQ(a, b);
    // Starts as non-null so that the null seen afterwards must have been written by the failing
    // call.
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(persist->QueryInterface(IID_IDispatch, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    a->Release();
    b->Release();
    window->Release();
    // Four references were taken (persist, window, a, b) and three are released, so the one behind
    // persist still keeps the object alive.
    EXPECT_EQ(g_alive, 1);
    EXPECT_EQ(persist->Release(), 0u);
    EXPECT_EQ(g_alive, 0);
    EXPECT_EQ(com::Module::Get().CanUnloadNow(), S_OK);
}

TEST_F(Objects, FailedFinalConstructDestroysTheObject) {
    g_construct = E_ACCESSDENIED;
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(CWidget::Create(nullptr, IID_IPersist, &p), E_ACCESSDENIED);
    EXPECT_EQ(p, nullptr);
}

TEST_F(Objects, ClassTableServesFactoriesForItsClassesOnly) {
    IClassFactory* factory = nullptr;
    ASSERT_EQ(com::Module::Get().GetClassObject(kClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    IPersist* persist = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IPersist, reinterpret_cast<void**>(&persist)), S_OK);
    CLSID clsid{};
    ASSERT_EQ(persist->GetClassID(&clsid), S_OK);
    EXPECT_TRUE(IsEqualCLSID(clsid, kClsid));
    persist->Release();
    factory->Release();

    void* p = reinterpret_cast<void*>(1);
    // An interface ID is a GUID as well, so it can stand in for a class ID that the table doesn't
    // hold.
    EXPECT_EQ(com::Module::Get().GetClassObject(IID_IPersist, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(com::Module::Get().GetClassObject(kClsid, IID_IClassFactory, nullptr), E_POINTER);
}

}  // namespace
