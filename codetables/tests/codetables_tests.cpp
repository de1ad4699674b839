// viDuduTables lookups over fixture table files, with the object made by the
// server's own class factory (no registration needed).
#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include "codetables.h"
#include "com/Bstr.h"
#include "com/ComPtr.h"
#include "table_fixture.h"

using namespace codetables_test;

namespace {

// Loads the server DLL for each test and gets the class factory from its export. The tests then
// make their own objects, after they have set up the folder value.
class CodeTables : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        module_ = LoadLibraryW(ServerPath().c_str());
        ASSERT_NE(module_, nullptr);
        // The cast takes its type from the declared function, so signature and calling convention
        // match the export.
        auto get = reinterpret_cast<decltype(&DllGetClassObject)>(GetProcAddress(module_, "DllGetClassObject"));
        ASSERT_NE(get, nullptr);
        ASSERT_EQ(get(CLSID_viDuduTables, IID_IClassFactory, factory_.OutVoid()), S_OK);
    }
    void TearDown() override {
        // The factory's code lives in the DLL, so it is released before FreeLibrary; objects local
        // to a test are already gone by now. TearDown also runs when SetUp stopped early, hence
        // the null check.
        factory_ = nullptr;
        if (module_ != nullptr) FreeLibrary(module_);
        CoUninitialize();
    }

    // A new object; it reads the folder value now.
    void Make(com::ComPtr<IviDuduTables>& tables) {
        ASSERT_EQ(factory_->CreateInstance(nullptr, IID_IviDuduTables, tables.OutVoid()), S_OK);
    }

    // Looks up a table by name through the second interface of the same object. It returns a
    // value, so it uses EXPECT, since the ASSERT macros need a void function. The found flag is
    // handed out only when the caller asks for it.
    static std::wstring Generic(IviDuduTables* tables, const wchar_t* table, LONG code, LONG hex,
                                VARIANT_BOOL* found = nullptr) {
        com::ComPtr<IqxGenericHartTables> generic;
        EXPECT_EQ(tables->QueryInterface(IID_IqxGenericHartTables, generic.OutVoid()), S_OK);
        com::Bstr name(table);
        com::Bstr text;
        VARIANT_BOOL result = VARIANT_FALSE;
        EXPECT_EQ(generic->GetTableEntryByCode(name.get(), code, hex, text.Out(), &result), S_OK);
        if (found != nullptr) *found = result;
        return std::wstring(text.View());
    }

    HMODULE module_ = nullptr;
    // Empty until SetUp has fetched it; Make depends on it.
    com::ComPtr<IClassFactory> factory_;
    // Made anew with the fixture for each test, so a test does not see folder changes from
    // another.
    TableFolder folder_;
};

// This helper and the three after it expect S_OK for a missing code too, since a miss is answered
// with the default text and not with an error.
std::wstring Unit(IviDuduTables* t, BYTE code) {
    com::Bstr s;
    EXPECT_EQ(t->GetUnitByCode(code, s.Out()), S_OK);
    return std::wstring(s.View());
}
std::wstring Manufacturer(IviDuduTables* t, BYTE code) {
    com::Bstr s;
    EXPECT_EQ(t->GetManufacturerByCode(code, s.Out()), S_OK);
    return std::wstring(s.View());
}
// The manufacturer selects the section and the code is the key inside it, so swapping the two
// reads another table.
std::wstring DeviceType(IviDuduTables* t, BYTE manufacturer, BYTE code) {
    com::Bstr s;
    EXPECT_EQ(t->GetDevicetypeByCode(manufacturer, code, s.Out()), S_OK);
    return std::wstring(s.View());
}
std::wstring TransferFunction(IviDuduTables* t, BYTE code) {
    com::Bstr s;
    EXPECT_EQ(t->GetTransferfunctionByCode(code, s.Out()), S_OK);
    return std::wstring(s.View());
}

TEST_F(CodeTables, FixedLookupsReadTheirSectionsOrAnswerTheDefaultText) {
    // The folder value must be in place before Make, because the object reads it when it is
    // created.
    FolderValue value(folder_.Path().c_str());
    com::ComPtr<IviDuduTables> t;
    Make(t);
    EXPECT_EQ(Unit(t.get(), 32), L"\u00B0C");
    EXPECT_EQ(Unit(t.get(), 200), L"Code = 200");
    EXPECT_EQ(Manufacturer(t.get(), 38), L"Rosemount");
    EXPECT_EQ(Manufacturer(t.get(), 0), L"Code = 0");
    EXPECT_EQ(Manufacturer(t.get(), 83), L"ABB");  // the shared list's first and last rows too
    EXPECT_EQ(Manufacturer(t.get(), 1), L"Acromag");
    EXPECT_EQ(Manufacturer(t.get(), 253), L"Special");
    EXPECT_EQ(Manufacturer(t.get(), 141), L"Code = 141");
    EXPECT_EQ(TransferFunction(t.get(), 1), L"Square root");
    EXPECT_EQ(TransferFunction(t.get(), 255), L"Code = 255");
}

TEST_F(CodeTables, DeviceTypeSectionFollowsTheManufacturer) {
    FolderValue value(folder_.Path().c_str());
    com::ComPtr<IviDuduTables> t;
    Make(t);
    struct Case {
        BYTE manufacturer, code;
        const wchar_t* text;
    };
    // The rows cover the four manufacturers with their own section and two that use the shared
    // one. Type 6 of manufacturer 38 shows that a miss in an own section does not go on to the
    // shared section.
    const Case cases[] = {
        {25, 1, L"KayRay type 1"},
        {31, 1, L"Micro Motion type 1"},
        {38, 7, L"Rosemount type 7"},
        {38, 6, L"Code = 6"},  // missing in the Rosemount section, present in "unique"
        {46, 1, L"Rosemount Analytical type 1"},
        {99, 6, L"Unique type 6"},
        {0, 1, L"Unique type 1"},
        {99, 7, L"Code = 7"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DeviceType(t.get(), c.manufacturer, c.code), c.text)
            << "manufacturer " << int{c.manufacturer} << ", type " << int{c.code};
    }
}

TEST_F(CodeTables, GenericLookupKeysAndDefaults) {
    FolderValue value(folder_.Path().c_str());
    com::ComPtr<IviDuduTables> t;
    Make(t);
    struct Case {
        const wchar_t* table;
        LONG code, hex;
        const wchar_t* text;
    };
    // The flag changes both key and default text: 0x2606 is 9734, so the same missing code answers
    // "Code = 0x2606" or "Code = 9734". 0x2607 and 9735 are one number too, but they find two
    // different entries. The last row shows that section names match without regard to case.
    const Case cases[] = {
        {L"Devices", 0x2606, 1, L"Code = 0x2606"},
        {L"Devices", 0x2606, 0, L"Code = 9734"},
        {L"Devices", 0x2607, 1, L"Device 0x2607"},  // key "2607"
        {L"Devices", 9735, 0, L"Device 9735"},       // key "9735"
        {L"Devices", 0xABCD, 1, L"Device 0xABCD"},  // key "abcd"
        {L"Devices", 0xABCE, 1, L"Code = 0xABCE"},
        {L"Devices", -1, 0, L"Device minus one"},  // key "4294967295"
        {L"Devices", -1, 7, L"Device 0xFFFFFFFF"},  // any non-zero flag means hexadecimal
        {L"Devices", -2, 0, L"Code = 4294967294"},
        {L"No such table", 0x2607, 1, L"Code = 0x2607"},
        {L"units code", 32, 0, L"\u00B0C"},
    };
    for (const Case& c : cases) {
        VARIANT_BOOL found = VARIANT_FALSE;
        EXPECT_EQ(Generic(t.get(), c.table, c.code, c.hex, &found), c.text) << c.code;
        // The flag is true for default texts as well, so it does not tell a hit from a miss.
        EXPECT_EQ(found, VARIANT_TRUE);
    }
}

TEST_F(CodeTables, NullOrEmptyTableNameNamesNoSection) {
    FolderValue value(folder_.Path().c_str());
    com::ComPtr<IviDuduTables> t;
    Make(t);
    VARIANT_BOOL found = VARIANT_FALSE;
    // A null section would list the file's section names ("Units Code", ...).
    EXPECT_EQ(Generic(t.get(), nullptr, 0x2607, 1, &found), L"Code = 0x2607");
    EXPECT_EQ(found, VARIANT_TRUE);
    // Key 32 exists in "Units Code", so the default text shows that the lookup did not stray into
    // that section.
    EXPECT_EQ(Generic(t.get(), L"", 32, 0, &found), L"Code = 32");
    EXPECT_EQ(found, VARIANT_TRUE);
}

TEST_F(CodeTables, LongValueIsCutTo1999Characters) {
    FolderValue value(folder_.Path().c_str());
    com::ComPtr<IviDuduTables> t;
    Make(t);
    const std::string full = LongValue();
    const std::wstring text = Generic(t.get(), L"Long", 1, 0);
    // Stops the test on a wrong length, before the contents are compared. The cut must keep the
    // first 1999 characters unchanged.
    ASSERT_EQ(text.size(), 1999u);
    EXPECT_EQ(text, std::wstring(full.begin(), full.begin() + 1999));
}

// Checks the fixture file first and the lookups after it, so that a correct text can only come
// from converting single-byte input.
TEST_F(CodeTables, TextsAreConvertedFromTheAnsiCodePage) {
    // The file holds single-byte ANSI texts, not UTF-8.
    const std::string bytes = folder_.Bytes(1031);
    std::string city = "M";  // appended: GCC 12 at -O3 warns wrongly about a literal + a string
    city += Ansi(L"\u00FC");
    city += "nchen";
    EXPECT_NE(bytes.find(city), std::string::npos);
    // In UTF-8 this letter takes the two bytes C3 BC, so the test needs an ANSI code page that
    // holds it in one.
    EXPECT_EQ(Ansi(L"\u00FC").size(), 1u);
    EXPECT_EQ(bytes.find("\xC3\xBC"), std::string::npos);

    FolderValue value(folder_.Path().c_str());
    com::ComPtr<IviDuduTables> t;
    Make(t);
    ASSERT_EQ(t->SetLanguage(1031), S_OK);
    EXPECT_EQ(Manufacturer(t.get(), 38), L"Rosemount M\u00FCnchen");
    EXPECT_EQ(Unit(t.get(), 32), L"Grad Celsius \u00B0C");
    EXPECT_EQ(DeviceType(t.get(), 38, 7), L"Druckmessumformer Gr\u00F6\u00DFe 7");
    EXPECT_EQ(Generic(t.get(), L"Devices", 0x2607, 1), L"Ger\u00E4t 0x2607");
    // Table names go to the file in the same code page.
    EXPECT_EQ(Generic(t.get(), L"Units Code", 32, 0), L"Grad Celsius \u00B0C");
}

// The languages are not mixed: a section or key missing in the chosen file gives the default text,
// even where the 1033 file has an entry.
TEST_F(CodeTables, SectionMissingInOneLanguageGivesTheDefaultText) {
    FolderValue value(folder_.Path().c_str());
    com::ComPtr<IviDuduTables> t;
    Make(t);
    EXPECT_EQ(TransferFunction(t.get(), 0), L"Linear");
    ASSERT_EQ(t->SetLanguage(1031), S_OK);
    EXPECT_EQ(TransferFunction(t.get(), 0), L"Code = 0");
    EXPECT_EQ(Unit(t.get(), 33), L"Code = 33");  // section present, key missing
}

TEST_F(CodeTables, LanguageWithoutFileFallsBackTo1033) {
    FolderValue value(folder_.Path().c_str());
    com::ComPtr<IviDuduTables> t;
    Make(t);
    ASSERT_EQ(t->SetLanguage(1031), S_OK);
    EXPECT_EQ(Manufacturer(t.get(), 38), L"Rosemount M\u00FCnchen");
    // The call fails and still changes the object: it leaves 1031 and goes back to 1033, as the
    // next lookup shows. A caller cannot count on keeping the former language after an error.
    EXPECT_EQ(t->SetLanguage(1036), E_INVALIDARG);
    EXPECT_EQ(Manufacturer(t.get(), 38), L"Rosemount");
    EXPECT_EQ(t->SetLanguage(1033), S_OK);
}

// SetLanguage has to see the file while another program holds it open, as long as that program
// shares reading.
TEST_F(CodeTables, ExistenceTestSharesTheFileWithOtherReaders) {
    FolderValue value(folder_.Path().c_str());
    com::ComPtr<IviDuduTables> t;
    Make(t);
    struct Case {
        DWORD access, share;
        HRESULT expected;
        const wchar_t* text;
    };
    // In the second row the other handle has write access, so an open that did not itself allow
    // shared writing would fail. In the third row the file exists but cannot be opened, which
    // counts as a missing language.
    const Case cases[] = {
        {GENERIC_READ, FILE_SHARE_READ, S_OK, L"Rosemount M\u00FCnchen"},
        {GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, S_OK, L"Rosemount M\u00FCnchen"},
        {GENERIC_READ, 0, E_INVALIDARG, L"Rosemount"},  // held without read sharing
    };
    for (const Case& c : cases) {
        HANDLE other = CreateFileW(folder_.File(1031).c_str(), c.access, c.share, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(other, INVALID_HANDLE_VALUE);
        EXPECT_EQ(t->SetLanguage(1031), c.expected) << "share " << c.share;
        // Closed before the lookup, so the text shows which language SetLanguage chose and not
        // whether the file is readable at that moment.
        CloseHandle(other);
        EXPECT_EQ(Manufacturer(t.get(), 38), c.text) << "share " << c.share;
        // Back to 1033, so that a language left from one row cannot make the next one pass.
        t->SetLanguage(1033);
    }
}

TEST_F(CodeTables, MissingFolderValueOrFilesGiveDefaultTexts) {
    struct Case {
        const char* what;
        bool removeKey;
        const wchar_t* folder;
    };
    const std::wstring empty = folder_.Path() + L"\\empty";
    // A folder that exists but holds no table files, which differs from having no folder value at
    // all.
    CreateDirectoryW(empty.c_str(), nullptr);
    const Case cases[] = {
        {"no key", true, nullptr},
        {"no value", false, nullptr},
        {"no files", false, empty.c_str()},
    };
    for (const Case& c : cases) {
        // Adds the row's name to failure messages, since the expectations are the same for each
        // row.
        SCOPED_TRACE(c.what);
        FolderValue value(c.folder);
        // Removes the key as well, so the first row differs from the second, where only the value
        // is absent.
        if (c.removeKey) FolderValue::RemoveKey();
        com::ComPtr<IviDuduTables> t;
        Make(t);
        EXPECT_EQ(Manufacturer(t.get(), 38), L"Code = 38");
        EXPECT_EQ(DeviceType(t.get(), 38, 7), L"Code = 7");
        EXPECT_EQ(Generic(t.get(), L"Devices", 0x2607, 1), L"Code = 0x2607");
        // Without a file the language is refused, and the object goes on answering default texts
        // afterwards.
        EXPECT_EQ(t->SetLanguage(1031), E_INVALIDARG);
        EXPECT_EQ(Unit(t.get(), 32), L"Code = 32");
    }
    RemoveDirectoryW(empty.c_str());
}

TEST_F(CodeTables, EachObjectReadsTheFolderAtConstruction) {
    com::ComPtr<IviDuduTables> before;
    {
        // Lives only in this block, so the first object is created with no folder value and the
        // real one is set after that.
        FolderValue none(nullptr);
        Make(before);
    }
    FolderValue value(folder_.Path().c_str());
    com::ComPtr<IviDuduTables> after;
    Make(after);
    // The first object does not pick up the value set later; a changed folder takes effect only in
    // objects created after the change.
    EXPECT_EQ(Manufacturer(before.get(), 38), L"Code = 38");
    EXPECT_EQ(Manufacturer(after.get(), 38), L"Rosemount");
    ASSERT_EQ(after->SetLanguage(1031), S_OK);
    EXPECT_EQ(Manufacturer(before.get(), 38), L"Code = 38");  // no state shared
}

TEST_F(CodeTables, NullOutPointersAreRefusedAndNothingIsWritten) {
    FolderValue value(folder_.Path().c_str());
    com::ComPtr<IviDuduTables> t;
    Make(t);
    EXPECT_EQ(t->GetUnitByCode(32, nullptr), E_INVALIDARG);
    EXPECT_EQ(t->GetManufacturerByCode(38, nullptr), E_INVALIDARG);
    EXPECT_EQ(t->GetDevicetypeByCode(38, 7, nullptr), E_INVALIDARG);
    EXPECT_EQ(t->GetTransferfunctionByCode(0, nullptr), E_INVALIDARG);
    com::ComPtr<IqxGenericHartTables> generic;
    ASSERT_EQ(t->QueryInterface(IID_IqxGenericHartTables, generic.OutVoid()), S_OK);
    com::Bstr name(L"Devices");
    // Neither VARIANT_TRUE nor VARIANT_FALSE, so a write of either one would show.
    VARIANT_BOOL result = 7;
    EXPECT_EQ(generic->GetTableEntryByCode(name.get(), 1, 0, nullptr, &result), E_INVALIDARG);
    EXPECT_EQ(result, 7);
    // A marker that is only compared, not read or freed. Together with the call before, it shows
    // that both out pointers are checked before either is written.
    BSTR text = reinterpret_cast<BSTR>(1);
    EXPECT_EQ(generic->GetTableEntryByCode(name.get(), 1, 0, &text, nullptr), E_INVALIDARG);
    EXPECT_EQ(text, reinterpret_cast<BSTR>(1));
}

}  // namespace
