// The framework declarations against the framework's published values: every
// interface id, the vtable slot of every declared method, the values and
// layouts the driver passes or exports; and vportdrv.inf against the
// framework's conventions for a user-mode function driver.
#include <gtest/gtest.h>
#include <windows.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../../platform/umdf/wudfddi.h"
#include "../../testsupport/usb_fixtures.h"
#include "vcp_fixture.h"

namespace {

// The vtable slot that a pointer to a virtual member function names: with
// the Itanium C++ ABI of the MinGW compilers it holds 1 + the slot's byte
// offset in the vtable (-1 for anything else).
template <class PM>
int Slot(PM member) {
    // Mirrors the two words of an Itanium member pointer: the function word and the adjustment of
    // this. Only the first is used.
    struct {
        uintptr_t ptr;
        ptrdiff_t adjust;
    } rep;
    // Stops the build under an ABI whose member pointers have another size, where the copy below
    // would read something else.
    static_assert(sizeof member == sizeof rep, "not an Itanium ABI member pointer");
    std::memcpy(&rep, &member, sizeof rep);
    // An odd first word marks a virtual method. With 8-byte pointers a value of 65 is byte offset
    // 64, thus slot 8; with 4-byte pointers slot 8 shows as 33. An even word is the address of a
    // non-virtual function and gives -1, which matches no published slot and so fails the
    // comparison.
    return (rep.ptr & 1) != 0 ? static_cast<int>((rep.ptr - 1) / sizeof(void*)) : -1;
}

std::string Text(const GUID& g) {
    // The text form is 38 characters with its braces, plus the terminator, so 40 is enough.
    // StringFromGUID2 writes upper-case hex digits, and the published ids must be typed the same
    // way because they are compared as plain strings.
    wchar_t w[40] = {};
    StringFromGUID2(g, w, 40);
    return std::string(w, w + wcslen(w));
}

std::string Upper(std::string s) {
    // The cast to unsigned char matters: toupper is undefined for negative values other than EOF,
    // which a plain char above 0x7F can be.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

struct IdCase {
    const char* name;
    GUID declared;
    const char* published;
};

// Stringizes the interface name for the failure message, so the name shown cannot drift from the
// type that was checked.
#define ID(I, text) IdCase{#I, __uuidof(I), text}

TEST(UmdfDeclarations, InterfaceIds) {
    const IdCase cases[] = {
        ID(IWDFObject, "{64275C66-2E71-4060-B5F4-3A76DF96ED3C}"),
        ID(IWDFDriver, "{AD368EBE-4139-43E3-A875-69B266A9139C}"),
        ID(IWDFDeviceInitialize, "{74CC381C-0871-43C1-878B-3F7C9D16933D}"),
        ID(IWDFDevice, "{D657FE45-460A-49C3-8219-766AE8032A80}"),
        ID(IWDFDevice2, "{1B0D07B1-F596-4A76-99B3-B9492AD8DF9F}"),
        ID(IWDFNamedPropertyStore, "{394B48C9-BCA0-498F-8E2C-01225464A932}"),
        ID(IWDFNamedPropertyStore2, "{1464EE0E-8E0F-4FDA-B1A0-B3614C405D56}"),
        ID(IWDFPropertyStoreFactory, "{45BE7E06-9B65-434D-A7D6-9572D7F73D53}"),
        ID(IWDFIoQueue, "{AE1162B9-8B11-4714-993D-93DC48CC9E8A}"),
        ID(IWDFIoRequest, "{896DF312-22B4-4A9D-95DD-A364AAF59769}"),
        ID(IWDFFile, "{CC8FE04B-FE8B-4245-AFD6-C31BC830C791}"),
        ID(IWDFMemory, "{AB098F88-8F16-472A-B0BC-ECA46486C102}"),
        ID(IWDFRemoteInterfaceInitialize, "{8073D34C-4A21-4321-B6C7-A963FBECB6AD}"),
        ID(IWDFRemoteInterface, "{49CBAB14-E7CF-490B-8CDD-E0E6B2AC0247}"),
        ID(IDriverEntry, "{1BEC7499-8881-4F2B-B01C-A1A907304AFC}"),
        ID(IObjectCleanup, "{244ABE3A-ABBC-43B1-A877-F00077550E6A}"),
        ID(IFileCallbackCleanup, "{35C5F79C-6D81-4819-AA64-D6A8939D94D6}"),
        ID(IFileCallbackClose, "{C28FD731-F3F1-4573-97DC-620F72D013A6}"),
        ID(IRequestCallbackCancel, "{4E9F1A77-4587-4235-81C4-E6D24545A656}"),
        ID(IQueueCallbackCreate, "{7D8899F0-8DA9-435F-983C-7E17D4356997}"),
        ID(IQueueCallbackRead, "{C3072620-1DA6-48FB-B4FE-ED652B16AEB2}"),
        ID(IQueueCallbackWrite, "{4888CBC5-3FA2-4EA3-89A3-C20ED6E04778}"),
        ID(IQueueCallbackDeviceIoControl, "{C5411408-0F1E-4ED6-A412-36DD15EEE707}"),
        ID(IQueueCallbackDefaultIoHandler, "{15FB6D38-FDD8-4005-8E55-EB0B98313499}"),
        ID(IQueueCallbackIoStop, "{3DE3B961-88FB-435A-9C14-0868FB4FC623}"),
        ID(IPnpCallbackRemoteInterfaceNotification, "{F9D48F27-BDBE-4A96-AF96-0E53E2A436EC}"),
        ID(IRemoteInterfaceCallbackRemoval, "{EE9BAEED-B8D7-4097-BE80-042DF78FFBFD}"),
        ID(IRemoteInterfaceCallbackEvent, "{C50A4804-7A31-4C81-9AB7-E66082F79956}"),
    };
    // Catches a table row pasted without changing its id. If the declaration carried the same
    // wrong id, the comparison alone would pass; the second insertion of the same text reports it.
    std::set<std::string> seen;
    for (const auto& c : cases) {
        EXPECT_EQ(Text(c.declared), c.published) << c.name;
        EXPECT_TRUE(seen.insert(c.published).second) << c.name << " repeats an id";
    }
}

struct SlotCase {
    const char* name;
    int declared;
    int published;
};

// Takes the address of the method by its bare name, so the name must not be overloaded within the
// interface, or the template argument cannot be deduced.
#define SLOT(I, M, n) SlotCase{#I "::" #M, Slot(&I::M), n}

// Slots count from 0 with IUnknown's three methods; an interface derived from
// IWDFObject starts at 8.
TEST(UmdfDeclarations, MethodSlots) {
    // The driver and the framework meet only through vtable positions, so a method left out or put
    // in the wrong order would make a call land in its neighbour. Derived interfaces carry on the
    // count of their base: IWDFDevice ends at slot 24 and IWDFDevice2 starts at 25.
    const SlotCase cases[] = {
        SLOT(IWDFObject, AddRef, 1),
        SLOT(IWDFObject, Release, 2),
        SLOT(IWDFObject, DeleteWdfObject, 3),
        SLOT(IWDFObject, AssignContext, 4),
        SLOT(IWDFObject, RetrieveContext, 5),
        SLOT(IWDFObject, AcquireLock, 6),
        SLOT(IWDFObject, ReleaseLock, 7),

        SLOT(IWDFDriver, CreateDevice, 8),
        SLOT(IWDFDriver, CreateWdfObject, 9),
        SLOT(IWDFDriver, CreatePreallocatedWdfMemory, 10),
        SLOT(IWDFDriver, CreateWdfMemory, 11),
        SLOT(IWDFDriver, IsVersionAvailable, 12),
        SLOT(IWDFDriver, RetrieveVersionString, 13),

        SLOT(IWDFDeviceInitialize, SetFilter, 3),
        SLOT(IWDFDeviceInitialize, SetLockingConstraint, 4),
        SLOT(IWDFDeviceInitialize, RetrieveDevicePropertyStore, 5),
        SLOT(IWDFDeviceInitialize, SetPowerPolicyOwnership, 6),
        SLOT(IWDFDeviceInitialize, AutoForwardCreateCleanupClose, 7),
        SLOT(IWDFDeviceInitialize, RetrieveDeviceInstanceId, 8),
        SLOT(IWDFDeviceInitialize, SetPnpCapability, 9),
        SLOT(IWDFDeviceInitialize, GetPnpCapability, 10),

        SLOT(IWDFDevice, RetrieveDevicePropertyStore, 8),
        SLOT(IWDFDevice, GetDriver, 9),
        SLOT(IWDFDevice, RetrieveDeviceInstanceId, 10),
        SLOT(IWDFDevice, GetDefaultIoTarget, 11),
        SLOT(IWDFDevice, CreateWdfFile, 12),
        SLOT(IWDFDevice, GetDefaultIoQueue, 13),
        SLOT(IWDFDevice, CreateIoQueue, 14),
        SLOT(IWDFDevice, CreateDeviceInterface, 15),
        SLOT(IWDFDevice, AssignDeviceInterfaceState, 16),
        SLOT(IWDFDevice, RetrieveDeviceName, 17),
        SLOT(IWDFDevice, PostEvent, 18),
        SLOT(IWDFDevice, ConfigureRequestDispatching, 19),
        SLOT(IWDFDevice, SetPnpState, 20),
        SLOT(IWDFDevice, GetPnpState, 21),
        SLOT(IWDFDevice, CommitPnpState, 22),
        SLOT(IWDFDevice, CreateRequest, 23),
        SLOT(IWDFDevice, CreateSymbolicLink, 24),

        SLOT(IWDFDevice2, AssignS0IdleSettings, 25),
        SLOT(IWDFDevice2, StopIdle, 26),
        SLOT(IWDFDevice2, ResumeIdle, 27),
        SLOT(IWDFDevice2, CreateSymbolicLinkWithReferenceString, 28),
        SLOT(IWDFDevice2, RegisterRemoteInterfaceNotification, 29),
        SLOT(IWDFDevice2, CreateRemoteInterface, 30),
        SLOT(IWDFDevice2, CreateRemoteTarget, 31),
        SLOT(IWDFDevice2, GetDeviceStackIoTypePreference, 32),
        SLOT(IWDFDevice2, AssignSxWakeSettings, 33),
        SLOT(IWDFDevice2, GetSystemPowerAction, 34),

        SLOT(IWDFNamedPropertyStore, GetNamedValue, 3),
        SLOT(IWDFNamedPropertyStore, SetNamedValue, 4),
        SLOT(IWDFNamedPropertyStore, GetNameCount, 5),
        SLOT(IWDFNamedPropertyStore, GetNameAt, 6),
        SLOT(IWDFNamedPropertyStore2, DeleteNamedValue, 7),
        SLOT(IWDFPropertyStoreFactory, RetrieveDevicePropertyStore, 3),

        SLOT(IWDFIoQueue, GetDevice, 8),
        SLOT(IWDFIoQueue, ConfigureRequestDispatching, 9),
        SLOT(IWDFIoQueue, GetState, 10),
        SLOT(IWDFIoQueue, RetrieveNextRequest, 11),
        SLOT(IWDFIoQueue, RetrieveNextRequestByFileObject, 12),
        SLOT(IWDFIoQueue, Start, 13),
        SLOT(IWDFIoQueue, Stop, 14),
        SLOT(IWDFIoQueue, StopSynchronously, 15),
        SLOT(IWDFIoQueue, Drain, 16),
        SLOT(IWDFIoQueue, DrainSynchronously, 17),
        SLOT(IWDFIoQueue, Purge, 18),
        SLOT(IWDFIoQueue, PurgeSynchronously, 19),

        SLOT(IWDFIoRequest, CompleteWithInformation, 8),
        SLOT(IWDFIoRequest, SetInformation, 9),
        SLOT(IWDFIoRequest, Complete, 10),
        SLOT(IWDFIoRequest, SetCompletionCallback, 11),
        SLOT(IWDFIoRequest, GetType, 12),
        SLOT(IWDFIoRequest, GetCreateParameters, 13),
        SLOT(IWDFIoRequest, GetReadParameters, 14),
        SLOT(IWDFIoRequest, GetWriteParameters, 15),
        SLOT(IWDFIoRequest, GetDeviceIoControlParameters, 16),
        SLOT(IWDFIoRequest, GetOutputMemory, 17),
        SLOT(IWDFIoRequest, GetInputMemory, 18),
        SLOT(IWDFIoRequest, MarkCancelable, 19),
        SLOT(IWDFIoRequest, UnmarkCancelable, 20),
        SLOT(IWDFIoRequest, CancelSentRequest, 21),
        SLOT(IWDFIoRequest, ForwardToIoQueue, 22),
        SLOT(IWDFIoRequest, Send, 23),
        SLOT(IWDFIoRequest, GetFileObject, 24),
        SLOT(IWDFIoRequest, FormatUsingCurrentType, 25),
        SLOT(IWDFIoRequest, GetRequestorProcessId, 26),
        SLOT(IWDFIoRequest, GetIoQueue, 27),
        SLOT(IWDFIoRequest, Impersonate, 28),
        SLOT(IWDFIoRequest, IsFrom32BitProcess, 29),
        SLOT(IWDFIoRequest, GetCompletionParams, 30),

        SLOT(IWDFFile, RetrieveFileName, 8),
        SLOT(IWDFFile, GetDevice, 9),

        SLOT(IWDFMemory, CopyFromMemory, 8),
        SLOT(IWDFMemory, CopyToBuffer, 9),
        SLOT(IWDFMemory, CopyFromBuffer, 10),
        SLOT(IWDFMemory, GetSize, 11),
        SLOT(IWDFMemory, GetDataBuffer, 12),
        SLOT(IWDFMemory, SetBuffer, 13),

        SLOT(IWDFRemoteInterfaceInitialize, GetInterfaceGuid, 3),
        SLOT(IWDFRemoteInterfaceInitialize, RetrieveSymbolicLink, 4),
        SLOT(IWDFRemoteInterface, AssignContext, 4),
        SLOT(IWDFRemoteInterface, RetrieveContext, 5),

        SLOT(IDriverEntry, OnInitialize, 3),
        SLOT(IDriverEntry, OnDeviceAdd, 4),
        SLOT(IDriverEntry, OnDeinitialize, 5),
        SLOT(IObjectCleanup, OnCleanup, 3),
        SLOT(IFileCallbackCleanup, OnCleanupFile, 3),
        SLOT(IFileCallbackClose, OnCloseFile, 3),
        SLOT(IRequestCallbackCancel, OnCancel, 3),
        SLOT(IQueueCallbackCreate, OnCreateFile, 3),
        SLOT(IQueueCallbackRead, OnRead, 3),
        SLOT(IQueueCallbackWrite, OnWrite, 3),
        SLOT(IQueueCallbackDeviceIoControl, OnDeviceIoControl, 3),
        SLOT(IQueueCallbackDefaultIoHandler, OnDefaultIoHandler, 3),
        SLOT(IQueueCallbackIoStop, OnIoStop, 3),
        SLOT(IPnpCallbackRemoteInterfaceNotification, OnRemoteInterfaceArrival, 3),
        SLOT(IRemoteInterfaceCallbackRemoval, OnRemoteInterfaceRemoval, 3),
        SLOT(IRemoteInterfaceCallbackEvent, OnRemoteInterfaceEvent, 3),
    };
    for (const auto& c : cases) EXPECT_EQ(c.declared, c.published) << c.name;
}

// The event callback is called with five arguments; the callee removes them
// on i686, so their total size is part of the contract.
TEST(UmdfDeclarations, EventCallbackArguments) {
    using Event = void (STDMETHODCALLTYPE IRemoteInterfaceCallbackEvent::*)(IWDFRemoteInterface*, REFGUID, BYTE*,
                                                                          DWORD, DWORD);
    // The main check is made by the compiler: this line builds only if the declared method has
    // exactly these parameter types and this calling convention. The slot is then compared at run
    // time.
    const Event declared = &IRemoteInterfaceCallbackEvent::OnRemoteInterfaceEvent;
    EXPECT_EQ(Slot(declared), 3);
}

struct ValueCase {
    const char* name;
    long long declared;
    long long published;
};

// Enumerators, sizes and offsets are all widened to long long so that one table can hold them.
// Commas inside offsetof are protected by its own parentheses and do not split the macro's
// arguments.
#define VALUE(v, n) ValueCase{#v, static_cast<long long>(v), n}

TEST(UmdfDeclarations, ValuesAndLayouts) {
    // The property store root ends in pointers, so its expected layout is computed from the
    // pointer size. The reference string is at offset 16 of 24 bytes in a 64-bit build, and at
    // offset 12 of 16 bytes in a 32-bit one.
    const ValueCase cases[] = {
        VALUE(WdfRequestCreate, 1),
        VALUE(WdfRequestRead, 3),
        VALUE(WdfRequestWrite, 4),
        VALUE(WdfRequestDeviceIoControl, 5),
        VALUE(WdfRequestFlushBuffers, 11),
        VALUE(WdfIoQueueDispatchParallel, 2),
        VALUE(WdfIoQueueDispatchManual, 3),
        VALUE(WdfIoQueueAcceptRequests, 1),
        VALUE(WdfIoQueueDispatchRequests, 2),
        VALUE(WdfPropertyStoreNormal, 0),
        VALUE(WdfPropertyStoreCreateVolatile, 2),
        VALUE(WdfPropertyStoreRootClassHardwareKey, 0),
        VALUE(WdfPropertyStoreRootClassLegacyHardwareKey, 3),
        VALUE(CreatedNewStore, 1),
        VALUE(OpenedExistingStore, 2),
        VALUE(sizeof(WDF_REQUEST_TYPE), 4),
        VALUE(sizeof(WDF_PROPERTY_STORE_ROOT_CLASS), 4),
        VALUE(offsetof(WDF_PROPERTY_STORE_ROOT, LengthCb), 0),
        VALUE(offsetof(WDF_PROPERTY_STORE_ROOT, RootClass), 4),
        VALUE(offsetof(WDF_PROPERTY_STORE_ROOT, Qualifier), 8),
        VALUE(offsetof(WDF_PROPERTY_STORE_ROOT, Qualifier.DeviceInterfaceKey.ReferenceString),
              8 + static_cast<long long>(sizeof(void*))),
        VALUE(sizeof(WDF_PROPERTY_STORE_ROOT), 8 + 2 * static_cast<long long>(sizeof(void*))),
        VALUE(offsetof(UMDF_VERSION_DATA, MajorNumber), 0),
        VALUE(offsetof(UMDF_VERSION_DATA, MinorNumber), 4),
        VALUE(offsetof(UMDF_VERSION_DATA, ServiceNumber), 8),
        VALUE(sizeof(UMDF_VERSION_DATA), 12),
    };
    for (const auto& c : cases) EXPECT_EQ(c.declared, c.published) << c.name;
}

// Loads the built driver DLL for the length of a test. Whatever Get returns points into the DLL
// and is valid only while this object lives, so interfaces obtained through it have to be released
// before it leaves scope. It is used as a local and must not be copied, as each copy would free
// the same handle.
struct Module {
    HMODULE h = LoadLibraryW(vcptest::DriverPath().c_str());
    ~Module() {
        if (h) FreeLibrary(h);
    }
    template <class T>
    T Get(const char* name) const {
        // Gives null both for a DLL that did not load and for a name it does not export. The step
        // through void* lets one template serve data exports and functions.
        return h ? reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(h, name))) : nullptr;
    }
};

TEST(UmdfDeclarations, ExportedVersion) {
    Module dll;
    ASSERT_NE(dll.h, nullptr);
    const auto* v = dll.Get<const UMDF_VERSION_DATA*>("Microsoft_WDF_UMDF_Version");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->MajorNumber, 1u);
    EXPECT_EQ(v->MinorNumber, 9u);
    EXPECT_EQ(v->ServiceNumber, 0u);
}

// ---- the INF

// One line of a section: the key before "=" (empty without one) and the
// comma-separated values, trimmed and unquoted.
struct InfLine {
    std::string key;
    std::vector<std::string> values;
};

// A small INF reader for these tests. Load sorts the lines into sections under upper-case names,
// and the other methods look them up without regard to case. Values come back as written, less
// quotes and outer blanks: %name% tokens are not expanded, so the tests compare texts such as %12%
// literally.
class Inf {
public:
    bool Load(const std::string& path) {
        // Read in binary, so lines ending in CR LF keep their CR until Trim removes it.
        std::ifstream in(path, std::ios::binary);
        if (!in) return false;
        std::string line;
        std::vector<InfLine>* section = nullptr;
        while (std::getline(in, line)) {
            line = StripComment(line);
            const std::string t = Trim(line);
            if (t.empty()) continue;
            if (t.front() == '[') {
                const auto end = t.find(']');
                if (end == std::string::npos) return false;
                // A section that appears twice is merged, since the same map entry is used again.
                // A header with no lines under it still creates an entry, so Has finds it. The
                // pointer stays good while more sections are added because std::map does not move
                // its elements.
                section = &sections_[Upper(Trim(t.substr(1, end - 1)))];
                continue;
            }
            // Text before the first section header makes the whole load fail, as does a header
            // without its closing bracket.
            if (section == nullptr) return false;
            InfLine entry;
            std::string rest = t;
            const auto eq = t.find('=');
            // An equals sign counts only if it comes before the first quote. A line key = "a=b"
            // has the key key, while "a=b",c has no key. Without a quote find returns npos, which
            // is greater than any position, so the test still holds.
            if (eq != std::string::npos && t.find('"') > eq) {
                entry.key = Trim(t.substr(0, eq));
                rest = t.substr(eq + 1);
            }
            entry.values = Split(rest);
            section->push_back(entry);
        }
        return true;
    }
    bool Has(const std::string& name) const { return sections_.count(Upper(name)) != 0; }
    const std::vector<InfLine>& Section(const std::string& name) const {
        // The shared empty list lets a reference be returned for an unknown section too, so
        // callers can loop over it without asking Has first. A misspelt name therefore yields no
        // lines rather than an error.
        static const std::vector<InfLine> none;
        auto it = sections_.find(Upper(name));
        return it == sections_.end() ? none : it->second;
    }
    // The values of every line with this key (compared without case).
    std::vector<std::vector<std::string>> All(const std::string& section, const std::string& key) const {
        std::vector<std::vector<std::string>> out;
        for (const auto& l : Section(section))
            if (Upper(l.key) == Upper(key)) out.push_back(l.values);
        return out;
    }
    std::string One(const std::string& section, const std::string& key) const {
        const auto all = All(section, key);
        // Demands exactly one line with exactly one value. Otherwise it returns a text that no
        // test expects, so a missing key, a repeated key and a value list such as a,b all fail the
        // comparison with a readable message.
        return all.size() == 1 && all[0].size() == 1 ? all[0][0] : std::string("<missing or repeated>");
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> out;
        for (const auto& [name, lines] : sections_) out.push_back(name);
        return out;
    }

private:
    static std::string Trim(const std::string& s) {
        const auto b = s.find_first_not_of(" \t\r\n");
        if (b == std::string::npos) return "";
        return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
    }
    static std::string StripComment(const std::string& s) {
        // A semicolon inside quotes belongs to the value: "a;b" ;note loses only the note. The
        // quote state starts afresh on every line.
        bool quoted = false;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '"') quoted = !quoted;
            if (s[i] == ';' && !quoted) return s.substr(0, i);
        }
        return s;
    }
    // Cuts at commas outside quotes and drops the quote marks. Empty fields are kept, because
    // their position carries meaning: HKR,,Name gives HKR, an empty text and Name. The last field
    // is added after the loop, so the result has at least one element even for an empty text, and
    // callers may read element 0 unchecked.
    static std::vector<std::string> Split(const std::string& s) {
        std::vector<std::string> out;
        std::string cur;
        bool quoted = false;
        for (char c : s) {
            if (c == '"') {
                quoted = !quoted;
                continue;
            }
            if (c == ',' && !quoted) {
                out.push_back(Trim(cur));
                cur.clear();
                continue;
            }
            cur += c;
        }
        out.push_back(Trim(cur));
        return out;
    }
    std::map<std::string, std::vector<InfLine>> sections_;
};

class VportInf : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a loaded
    // file.
    void SetUp() override { ASSERT_TRUE(inf.Load(usbtest::ProgramFolder() + "vportdrv.inf")); }
    // The install section the models name for the hardware id.
    std::string InstallSection() const {
        const auto makers = inf.All("Manufacturer", "%Maker%");
        // The line has the base name of the models sections first and then the platform
        // decorations. At least one decoration is needed, since only decorated sections are
        // searched below.
        if (makers.size() != 1 || makers[0].size() < 2) return "";
        std::set<std::string> installs;
        for (std::size_t i = 1; i < makers[0].size(); ++i) {
            // Base name and decoration make the section name: a base of Models with NTx86 leads to
            // Models.NTx86.
            const std::string models = makers[0][0] + "." + makers[0][i];
            for (const auto& line : inf.Section(models))
                if (line.values.size() == 2 && Upper(line.values[1]) == Upper("vportdrv\\VirtualSerial"))
                    installs.insert(line.values[0]);
        }
        // The set folds equal names from several platforms into one. No match, or platforms that
        // name different install sections, gives an empty text, and the tests that append .NT then
        // look for a section called just .NT.
        return installs.size() == 1 ? *installs.begin() : "";
    }
    // The sections an install section's directive names.
    std::vector<std::string> Named(const std::string& section, const char* directive) const {
        std::vector<std::string> out;
        // Flattens repeated directives and comma lists into one list, so two AddReg lines and one
        // AddReg line with two names give the same result.
        for (const auto& values : inf.All(section, directive))
            for (const auto& v : values) out.push_back(v);
        return out;
    }
    Inf inf;
};

TEST_F(VportInf, PortsClassAndModels) {
    EXPECT_EQ(Upper(inf.One("Version", "Signature")), "$WINDOWS NT$");
    EXPECT_EQ(inf.One("Version", "Class"), "Ports");
    EXPECT_EQ(Upper(inf.One("Version", "ClassGuid")), "{4D36E978-E325-11CE-BFC1-08002BE10318}");
    EXPECT_EQ(inf.One("Version", "CatalogFile"), "vportdrv.cat");
    // Only the number of lines is checked. The value is a date and a version separated by a comma,
    // for which One would return its failure text.
    EXPECT_EQ(inf.All("Version", "DriverVer").size(), 1u);
    const auto makers = inf.All("Manufacturer", "%Maker%");
    ASSERT_EQ(makers.size(), 1u);
    // Skipping the first element is valid even for a bare value, as Split returns at least one.
    // The order of the platforms counts in the comparison below.
    const std::vector<std::string> decorated(makers[0].begin() + 1, makers[0].end());
    EXPECT_EQ(decorated, (std::vector<std::string>{"NTx86", "NTamd64"}));
    EXPECT_EQ(InstallSection(), "VportInstall");
}

// The reflector is the device's function driver: an associated service, not
// a filter.
TEST_F(VportInf, ReflectorIsTheFunctionService) {
    const std::string install = InstallSection() + ".NT";
    ASSERT_TRUE(inf.Has(install));
    const auto services = inf.All(install + ".Services", "AddService");
    ASSERT_EQ(services.size(), 1u);
    ASSERT_EQ(services[0].size(), 3u);
    EXPECT_EQ(Upper(services[0][0]), "WUDFRD");
    // Base 0 lets the prefix decide, so 0x1FA is read as hexadecimal. A value that is no number
    // makes stoul throw, which fails the test.
    const unsigned long flags = std::stoul(services[0][1], nullptr, 0);
    EXPECT_EQ(flags & 0x2u, 0x2u) << "the reflector must be the associated service";
    // All six bits from 0x8 to 0x100 must be set. 0x1FA passes both this check and the one above;
    // 0x2 alone passes only the one above.
    EXPECT_EQ(flags & 0x1F8u, 0x1F8u) << "an existing service configuration must be kept";
    const std::string svc = services[0][2];
    // These are compared as text, so 0x1 would fail although it is the same number. Type 1 is a
    // kernel driver, start 3 is on demand, and error control 1 is the normal level.
    EXPECT_EQ(inf.One(svc, "ServiceType"), "1");
    EXPECT_EQ(inf.One(svc, "StartType"), "3");
    EXPECT_EQ(inf.One(svc, "ErrorControl"), "1");
    EXPECT_EQ(Upper(inf.One(svc, "ServiceBinary")), Upper("%12%\\WUDFRd.sys"));
    // No AddReg of the install sections makes the reflector a filter as well.
    for (const char* suffix : {"", ".HW", ".CoInstallers"})
        for (const auto& section : Named(install + suffix, "AddReg"))
            for (const auto& line : inf.Section(section)) {
                // The fields of an AddReg line are root, subkey, value name, flags and data, so
                // the name sits at index 2. The length is asserted first because the next line
                // reads that element.
                ASSERT_GE(line.values.size(), 3u) << section;
                const std::string name = Upper(line.values[2]);
                EXPECT_TRUE(name != "UPPERFILTERS" && name != "LOWERFILTERS") << section << ": " << line.values[2];
            }
}

TEST_F(VportInf, FrameworkSectionsMatchTheDriver) {
    const std::string install = InstallSection() + ".NT";
    // The configuration co-installer of the system processes the .Wdf section.
    const auto coAddReg = Named(install + ".CoInstallers", "AddReg");
    ASSERT_EQ(coAddReg.size(), 1u);
    const auto& co = inf.Section(coAddReg[0]);
    ASSERT_EQ(co.size(), 1u);
    // The whole line is pinned, including the empty subkey in second place. The flag 0x00010000
    // makes the value a multi-string, and since the section may have just this line, no other
    // co-installer can slip in.
    EXPECT_EQ(co[0].values, (std::vector<std::string>{"HKR", "", "CoInstallers32", "0x00010000",
                                                      "WUDFCoinstaller.dll"}));

    const std::string wdf = install + ".Wdf";
    const auto services = inf.All(wdf, "UmdfService");
    ASSERT_EQ(services.size(), 1u);
    ASSERT_EQ(services[0].size(), 2u);
    EXPECT_EQ(services[0][0], "vportdrv");
    // The length limit is checked on its own, apart from the fixed name above, so that it still
    // guards a later change of that name.
    EXPECT_LE(services[0][0].size(), 31u);
    // The order list must repeat the service name exactly; a second service would turn the value
    // into a list and make One return its failure text.
    EXPECT_EQ(inf.One(wdf, "UmdfServiceOrder"), services[0][0]);
    // The second value names the section that describes the service; the binary path and the class
    // id below are read from there.
    const std::string section = services[0][1];

    Module dll;
    ASSERT_NE(dll.h, nullptr);
    const auto* v = dll.Get<const UMDF_VERSION_DATA*>("Microsoft_WDF_UMDF_Version");
    ASSERT_NE(v, nullptr);
    std::ostringstream version;
    version << v->MajorNumber << '.' << v->MinorNumber << '.' << v->ServiceNumber;
    EXPECT_EQ(inf.One(section, "UmdfLibraryVersion"), version.str());
    // Has to agree with the destination that FilesSectionsAndStrings expects for the copied files,
    // directory 12 with the subfolder UMDF, or the framework would look for the DLL where it was
    // not put.
    EXPECT_EQ(Upper(inf.One(section, "ServiceBinary")), Upper("%12%\\UMDF\\vportdrv.dll"));

    // The class the framework creates the driver from is the one the DLL serves.
    const std::string clsidText = inf.One(section, "DriverCLSID");
    // Widening char by char is enough for the plain ASCII text of a class id. If the key is
    // missing, the failure text of One does not convert and the assertion prints it.
    const std::wstring wide(clsidText.begin(), clsidText.end());
    CLSID clsid{};
    ASSERT_HRESULT_SUCCEEDED(CLSIDFromString(wide.c_str(), &clsid)) << clsidText;
    using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
    const auto get = dll.Get<GetClassObjectFn>("DllGetClassObject");
    ASSERT_NE(get, nullptr);
    IClassFactory* factory = nullptr;
    // Calls the export directly instead of going through CoCreateInstance, so the class does not
    // have to be registered on the machine that runs the tests.
    ASSERT_HRESULT_SUCCEEDED(get(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)));
    IDriverEntry* entry = nullptr;
    // An expectation rather than an assertion, so that a failure still reaches the factory's
    // Release below. The null outer object is needed because the driver refuses aggregation.
    EXPECT_HRESULT_SUCCEEDED(factory->CreateInstance(nullptr, __uuidof(IDriverEntry), reinterpret_cast<void**>(&entry)));
    if (entry) entry->Release();
    // Both interfaces are given back before dll goes out of scope; once the library is freed, the
    // code behind their vtables may be gone.
    factory->Release();
}

// Every file the package names is copied, the driver into drivers\UMDF, and
// every section and string the INF refers to exists.
TEST_F(VportInf, FilesSectionsAndStrings) {
    const std::string install = InstallSection() + ".NT";
    // Names are put in upper case on both sides, since Windows compares file names without case.
    std::set<std::string> copied;
    for (const auto& section : Named(install, "CopyFiles")) {
        ASSERT_TRUE(inf.Has(section)) << section;
        // DestinationDirs must have a line of its own for each copy section; the test does not
        // accept a fallback to a default directory.
        const auto dirs = inf.All("DestinationDirs", section);
        ASSERT_EQ(dirs.size(), 1u) << section;
        EXPECT_EQ(dirs[0], (std::vector<std::string>{"12", "UMDF"})) << section;
        for (const auto& line : inf.Section(section)) copied.insert(Upper(line.values[0]));
    }
    std::set<std::string> shipped;
    for (const auto& line : inf.Section("SourceDisksFiles")) {
        shipped.insert(Upper(line.key));
        ASSERT_EQ(line.values.size(), 1u);
        // The value is a disk id, which has to lead to exactly one line in SourceDisksNames.
        EXPECT_EQ(inf.All("SourceDisksNames", line.values[0]).size(), 1u) << line.key;
    }
    // Equality works in both directions: a file listed but not copied fails, and so does one
    // copied but not listed.
    EXPECT_EQ(copied, shipped);
    // Two empty sets would also be equal, so the driver itself is asked for by name.
    EXPECT_EQ(copied.count("VPORTDRV.DLL"), 1u);

    for (const char* directive : {"AddReg", "CopyFiles"})
        for (const char* suffix : {"", ".HW", ".CoInstallers"})
            for (const auto& section : Named(install + suffix, directive))
                EXPECT_TRUE(inf.Has(section)) << directive << " " << section;

    // %name% tokens: a number is a directory id, anything else a string.
    std::set<std::string> strings;
    for (const auto& line : inf.Section("Strings")) strings.insert(Upper(line.key));
    for (const auto& name : inf.Names())
        for (const auto& line : inf.Section(name)) {
            std::vector<std::string> texts = line.values;
            // Keys are searched as well as values, because names such as %Maker% stand to the left
            // of the equals sign. Lines without a key add an empty text, which has no tokens.
            texts.push_back(line.key);
            for (const auto& t : texts)
                for (std::size_t p = t.find('%'); p != std::string::npos; p = t.find('%', p)) {
                    const auto end = t.find('%', p + 1);
                    // A percent sign without a partner fails here, before end is used to cut out
                    // the token.
                    ASSERT_NE(end, std::string::npos) << t;
                    const std::string token = t.substr(p + 1, end - p - 1);
                    // In %12%\UMDF\vportdrv.dll the token is 12, all digits, and passes as a
                    // directory id. Maker has to be a key of the Strings section. An empty token
                    // from %% is not taken for a number.
                    const bool dirid = !token.empty() && token.find_first_not_of("0123456789") == std::string::npos;
                    EXPECT_TRUE(dirid || strings.count(Upper(token)) == 1) << name << ": %" << token << "%";
                    // Continues behind the closing sign; starting on it would pair it with the
                    // opening sign of the next token.
                    p = end + 1;
                }
        }
}

}  // namespace
