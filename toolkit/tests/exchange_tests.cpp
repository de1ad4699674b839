// Export and import streams of the DTM's exchange and the change notification
// of the handler's DTM instance, on the test owner.
#include <gtest/gtest.h>

#include "../../platform/com/ComPtr.h"
#include "ParameterExchange.h"
#include "parameter_handler_owner.h"
#include "stream_test_support.h"

namespace {

// Follows parameter values out to a stream and back, and checks which notices and documents a
// change produces. The fixture creates an owner, fills it with the shared test parameters and puts
// it into a state in which notifications take effect. The tests then read the counters and flags
// the owner has recorded. The conversion, stream size and change document tests call the exchange
// functions directly and need no owner.
struct ComInit {
    ComInit() { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
    ~ComInit() { CoUninitialize(); }
};

com::Variant Ui4(ULONG v) { return com::Variant(static_cast<unsigned long>(v)); }
std::wstring Text(BSTR b) { return b ? std::wstring(b, SysStringLen(b)) : std::wstring(); }

class Exchange : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_HRESULT_SUCCEEDED(com::Object<CRecordingOwner>::Create(
            nullptr, __uuidof(IqxFdtParameterHandler4), reinterpret_cast<void**>(handler_.Out())));
        owner_ = static_cast<CRecordingOwner*>(handler_.get());
        CRecordingOwner::current_ = owner_;
        DefineTestParameters(*owner_);
        owner_->dtm = true;
        owner_->dtmStateResult = S_OK;
        // In state 8 a notification is acted on. The test that sets state 5 shows the same call
        // doing nothing.
        owner_->dtmState = 8;
    }
    ComInit com_;
    com::ComPtr<IqxFdtParameterHandler4> handler_;
    CRecordingOwner* owner_ = nullptr;
};

TEST_F(Exchange, ExportStreamThenImportRestores) {
    ASSERT_HRESULT_SUCCEEDED(handler_->SetParameterValue(Ui4(1002), com::Variant(static_cast<long>(5))));
    com::Bstr text;
    ASSERT_EQ(owner_->BuildExportDocument(text.Out()), S_OK);
    // rfind with start position 0 can match at the very beginning only, so this is a prefix test;
    // parameter 990 has to be the first one written.
    EXPECT_EQ(Text(text).rfind(L"<?xml version=\"1.0\"?> \r\n<PARAMETERS> \r\n<Parameter \r\n\tid    =\"990\"", 0), 0u);
    TestStream s;
    ASSERT_EQ(paramexchange::WriteExportStream(&s, text), S_OK);
    ASSERT_EQ(s.data_.size(), SysStringLen(text));  // single-byte text, no terminator
    EXPECT_EQ(s.data_.back(), '\n');

    // The stored value and flags are overwritten behind the handler's back. The import must
    // therefore bring back the 5 itself, and a 0x100 mark found afterwards could come from the
    // import alone.
    owner_->Parameters().m_map[1002].value = com::Variant(static_cast<unsigned char>(9));
    owner_->Parameters().m_map[1002].flags = 0x71;
    // The same stream object is read next, so reading has to start at the first byte again.
    s.pos_ = 0;
    com::Bstr back;
    ASSERT_EQ(paramexchange::ReadImportStream(&s, back.Out()), S_OK);
    EXPECT_EQ(Text(back), Text(text));
    ASSERT_EQ(owner_->ImportDocumentText(back), S_OK);
    EXPECT_EQ(owner_->Parameters().m_map[1002].value.bVal, 5);
    EXPECT_EQ(owner_->Parameters().m_map[1002].flags & 0x100u, 0u);
}

TEST_F(Exchange, ExportWithoutPersistentParametersIsTheDeclarationAlone) {
    // With no persistent parameter left, not even an empty PARAMETERS element is written.
    for (auto& [id, p] : owner_->Parameters().m_map) p.persistent = 0;
    com::Bstr text;
    ASSERT_EQ(owner_->BuildExportDocument(text.Out()), S_OK);
    EXPECT_EQ(Text(text), L"<?xml version=\"1.0\"?> \r\n");
}

TEST(ExchangeText, CharactersTheCodePageLacksBecomeReferences) {
    std::string bytes;
    // The second character is a surrogate pair in wide text. It must become one reference, 1F600,
    // and not two for its halves. A question mark would mean that a character was replaced and
    // lost.
    ASSERT_EQ(paramexchange::ToAnsiText(L"a\u4E2D\U0001F600b", &bytes), S_OK);
    EXPECT_EQ(bytes.find('?'), std::string::npos) << bytes;
    // Either the code page has the characters or they are references.
    com::Bstr back = com::Bstr::FromCodePage(CP_THREAD_ACP, bytes);
    std::wstring t = Text(back);
    EXPECT_TRUE(t == L"a\u4E2D\U0001F600b" || t == L"a&#x4E2D;&#x1F600;b") << bytes;
    ASSERT_EQ(paramexchange::ToAnsiText(L"plain", &bytes), S_OK);
    EXPECT_EQ(bytes, "plain");
}

// statSize is the length the stream claims to have, which may differ from its five bytes of data;
// ULLONG_MAX makes it report the real one.
struct SizeCase {
    const char* what;
    ULONGLONG statSize;
    HRESULT expected;
    size_t chars;
};

// The claimed size limits the read, and the end of the data ends it early without an error: 3
// gives three characters, 100 gives five. 0x100000005 cut to 32 bits would be 5 and look valid, so
// the check has to be made on the full 64-bit size.
TEST(ExchangeText, ImportStreamSizes) {
    ComInit com;
    const SizeCase cases[] = {
        {"real size", ULLONG_MAX, S_OK, 5},
        {"larger than the data", 100, S_OK, 5},
        {"smaller than the data", 3, S_OK, 3},
        {"4 GiB + 5 (no 32-bit cut)", 0x100000005ULL, HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE), 0},
        {"above the cap", paramexchange::kMaxImportBytes + 1, HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE), 0},
        {"empty", 0, S_OK, 0},
    };
    for (const SizeCase& c : cases) {
        TestStream s(std::vector<uint8_t>{'<', 'a', '/', '>', ' '});
        s.statSize_ = c.statSize;
        com::Bstr text;
        EXPECT_EQ(paramexchange::ReadImportStream(&s, text.Out()), c.expected) << c.what;
        EXPECT_EQ(text.Length(), c.chars) << c.what;
    }
}

TEST(ExchangeText, ChangeDocument) {
    ComInit com;
    com::Bstr doc;
    // With neither parameters nor channels there is no document: the result is S_FALSE and the
    // output stays null.
    EXPECT_EQ(paramexchange::BuildChangeDocument(nullptr, com::Bstr(L""), doc.Out()), S_FALSE);
    EXPECT_EQ(doc.get(), nullptr);
    ASSERT_EQ(paramexchange::BuildChangeDocument(com::Bstr(L"<P/>"), com::Bstr(L"<C/>"), doc.Out()), S_OK);
    EXPECT_EQ(Text(doc),
              L"<?xml version=\"1.0\"?> \r\n<OnParameterChangedDocument> \r\n\t<P/><C/> \r\n"
              L"</OnParameterChangedDocument> \r\n");
}

// Change notification ---------------------------------------------------------------

TEST_F(Exchange, ModifiedOutsideTheWorkingStatesChangesNothing) {
    owner_->dtmState = 5;
    EXPECT_EQ(owner_->NotifyParametersChanged(1), S_OK);
    EXPECT_EQ(owner_->modifiedCalls, 0);
    EXPECT_EQ(owner_->notices, 0);
}

// Argument 1 reports a modification. It sets the modified flag, but while an update is open the
// notice is held back, so the count stays at 1 after the second call. No change document is sent
// on this path.
TEST_F(Exchange, ModifiedNoticeOnlyOutsideAnUpdate) {
    EXPECT_EQ(owner_->NotifyParametersChanged(1), S_OK);
    EXPECT_TRUE(owner_->modified);
    EXPECT_EQ(owner_->notices, 1);
    owner_->updateOpen = true;
    EXPECT_EQ(owner_->NotifyParametersChanged(1), S_OK);
    EXPECT_EQ(owner_->notices, 1);
    EXPECT_TRUE(owner_->changeDocuments.empty());
}

// Argument 0 reports a save. Just the parameters carrying the 0x100 mark go into the document, so
// 1002 appears and 990 does not, with the channel text following inside the same root. Afterwards
// the marks and both modified flags are cleared and the data set is unlocked once.
TEST_F(Exchange, SavedSendsOneChangeDocumentAndClearsMarks) {
    ASSERT_HRESULT_SUCCEEDED(handler_->SetParameterValue(Ui4(1002), com::Variant(static_cast<long>(7))));
    ASSERT_NE(owner_->Parameters().m_map[1002].flags & 0x100u, 0u);
    owner_->channelText = L"<ChannelCollection/>";
    EXPECT_EQ(owner_->NotifyParametersChanged(0), S_OK);
    ASSERT_EQ(owner_->changeDocuments.size(), 1u);
    const std::wstring& doc = owner_->changeDocuments[0];
    EXPECT_NE(doc.find(L"id    =\"1002\""), std::wstring::npos) << doc;
    EXPECT_EQ(doc.find(L"id    =\"990\""), std::wstring::npos) << doc;
    EXPECT_NE(doc.find(L"</PARAMETERS> \r\n<ChannelCollection/> \r\n</OnParameterChangedDocument>"),
              std::wstring::npos)
        << doc;
    EXPECT_EQ(owner_->Parameters().m_map[1002].flags & 0x100u, 0u);
    EXPECT_FALSE(owner_->modified);
    EXPECT_FALSE(owner_->channelsModified);
    EXPECT_EQ(owner_->unlocks, 1);
}

// Clearing and unlocking do not depend on a document being sent; otherwise a save without changes
// would leave the data set locked.
TEST_F(Exchange, SavedWithNothingToSendStillClearsAndUnlocks) {
    EXPECT_EQ(owner_->NotifyParametersChanged(0), S_OK);
    EXPECT_TRUE(owner_->changeDocuments.empty());
    EXPECT_FALSE(owner_->channelsModified);
    EXPECT_EQ(owner_->unlocks, 1);
}

}  // namespace
