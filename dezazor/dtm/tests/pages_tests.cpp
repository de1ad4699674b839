// The page container with test pages that journal what they are told, and
// a test DTM side that journals lock counts, events and audit calls.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "PageContainer.h"

namespace {

using dtm::PageContainer;
using dtm::PropertyValue;
namespace prop = dtm::pageprop;

// The prefix keeps the signed and unsigned alternatives apart, so a journal line also pins the
// type of a property: uint32_t 3 becomes u3, int32_t 1033 becomes i1033. Booleans and strings go
// in without a prefix. A value holding none of the four types makes the final std::get throw.
std::wstring Text(const PropertyValue& v) {
    if (auto p = std::get_if<int32_t>(&v)) return L"i" + std::to_wstring(*p);
    if (auto p = std::get_if<uint32_t>(&v)) return L"u" + std::to_wstring(*p);
    if (auto p = std::get_if<bool>(&v)) return *p ? L"true" : L"false";
    return std::get<std::wstring>(v);
}

// Pages write into a journal they hold by reference, the same vector the host writes to, so page
// calls and host calls form one sequence whose order can be compared. The vector has to outlive
// the page.
class TestPage : public dtm::Page {
public:
    TestPage(std::vector<std::wstring>& journal, std::wstring name, bool control, bool info,
             std::optional<std::wstring> call)
        : journal_(journal), name_(std::move(name)), control_(control), info_(info), call_(std::move(call)) {}
    bool HasControl() override { return control_; }
    bool HasInfo() override { return info_; }
    void TakeFrame() override { journal_.push_back(name_ + L" frame"); }
    std::optional<std::wstring> FunctionCall() override {
        journal_.push_back(name_ + L" info1");
        return call_;
    }
    long OnDtmStateChanged(uint32_t state) override {
        journal_.push_back(name_ + L" state " + std::to_wstring(state));
        return failState ? dtm::kFail : dtm::kOk;
    }
    // The call is journalled before the failure is decided, so a property that fails still shows
    // up as told.
    long SetProperty(uint32_t id, const PropertyValue& value) override {
        journal_.push_back(name_ + L" prop " + std::to_wstring(id) + L"=" + Text(value));
        return failProperty == id ? dtm::kFail : dtm::kOk;
    }
    bool failState = false;
    // 0 means that no property fails, since the property ids expected in these tests lie between
    // 9984 and 9998.
    uint32_t failProperty = 0;

private:
    std::vector<std::wstring>& journal_;
    std::wstring name_;
    bool control_, info_;
    std::optional<std::wstring> call_;
};

class TestHost : public dtm::PageHost {
public:
    bool HasFrame() override { return frame; }
    std::wstring FrameSchemaFolder() override { return L"C:\\schemas\\"; }
    std::wstring DeviceTypeDocument() override { return L"<types/>"; }
    uint32_t UserLevel() override { return 3; }
    std::optional<std::wstring> TranslationFolder() override { return L"C:\\tr\\"; }
    int32_t LanguageId() override { return 1033; }
    bool PrivateDialogs() override { return true; }
    void SendDtmEvent(uint32_t event, const std::wstring& id) override {
        journal.push_back(L"event " + std::to_wstring(event) + L" " + id);
    }
    // "bad" plays the call that cannot be read. Other texts must start with a number, because
    // std::stoi throws otherwise; "3" gives function 3.
    std::optional<int32_t> FunctionIdFromCall(const std::wstring& call) override {
        if (call == L"bad") return std::nullopt;
        return std::stoi(call);
    }
    // Id 1 is the one id with a status of its own, 0x11. Ids 2 to 12 give 0x01, and an id outside
    // 1 to 12 has no status.
    std::optional<uint8_t> FunctionStatus(int32_t id) override {
        if (id == 1) return uint8_t{0x11};  // About: not counted
        if (id >= 2 && id <= 12) return uint8_t{0x01};
        return std::nullopt;
    }
    void FunctionStarted(int32_t id) override { journal.push_back(L"started " + std::to_wstring(id)); }
    void FunctionFinished(int32_t id) override { journal.push_back(L"finished " + std::to_wstring(id)); }
    void PageClosed(const std::wstring& id) override { journal.push_back(L"closed " + id); }
    // A refusal leaves the count alone, so locks stays equal to the locks granted and not yet
    // given back.
    bool LockDataSet() override {
        if (refuseLock) return false;
        ++locks;
        return true;
    }
    // lockedElsewhere overrides the count: LockDataSet still succeeds and raises locks, yet the
    // host denies holding the lock. NoLockIsBroadcast depends on this combination.
    bool HoldsLock() override { return locks > 0 && !lockedElsewhere; }
    bool ReleaseDataSetLock() override {
        if (locks == 0) return false;
        --locks;
        return true;
    }
    std::optional<CloseAnswer> CloseInFrame(const std::wstring& id) override {
        journal.push_back(L"close in frame " + id);
        return closeAnswer;
    }

    std::vector<std::wstring> journal;
    bool frame = true;
    bool refuseLock = false;
    bool lockedElsewhere = false;
    int locks = 0;
    // Empty stands for a host without an answer; CloseRules fills it to play the frame's reply.
    std::optional<CloseAnswer> closeAnswer;
};

class Pages : public ::testing::Test {
protected:
    std::shared_ptr<TestPage> NewPage(const std::wstring& name, bool control, bool info,
                                      std::optional<std::wstring> call) {
        return std::make_shared<TestPage>(host.journal, name, control, info, std::move(call));
    }
    // The host must be declared before the container, which is built on it. Destruction runs in
    // reverse, so the container goes while the host and its journal still exist.
    TestHost host;
    PageContainer container{host};
};

// The state is set while the container is still empty, so "p state 12" shows that a page added
// later is told the stored state.
TEST_F(Pages, WhatANewPageIsToldInOrder) {
    container.SetDtmState(12);
    auto page = NewPage(L"p", true, true, L"3");
    ASSERT_EQ(container.AddActiveX(L"A", page, 0), dtm::kOk);
    // The whole journal is compared, so an added, missing or swapped call fails the test. The
    // frame and function id come before the state, the state before the properties, and event 1
    // closes the sequence.
    const std::vector<std::wstring> expected = {
        L"p frame",           L"p info1",           L"started 3",          L"p state 12",
        L"p prop 9996=<types/>", L"p prop 9988=u3", L"p prop 9995=C:\\tr\\", L"p prop 9984=i1033",
        L"p prop 9998=true",  L"event 1 A"};
    EXPECT_EQ(host.journal, expected);
    EXPECT_EQ(container.OpenCounter(), 1u);
    EXPECT_EQ(host.locks, 1);
}

// Without information the page is not asked for its function call, so the state, here the initial
// 0, is the first entry and the schema folder follows at once.
TEST_F(Pages, PageWithoutInformationGetsTheSchemaFolder) {
    auto page = NewPage(L"p", true, false, std::nullopt);
    ASSERT_EQ(container.AddActiveX(L"A", page, 0), dtm::kOk);
    ASSERT_GE(host.journal.size(), 2u);
    EXPECT_EQ(host.journal[0], L"p state 0");
    EXPECT_EQ(host.journal[1], L"p prop 9992=C:\\schemas\\");
    EXPECT_EQ(container.OpenCounter(), 0u);  // no function id: not counted
}

TEST_F(Pages, UnreadableCallIsNotListed) {
    EXPECT_EQ(container.AddActiveX(L"A", NewPage(L"p", true, true, L"bad"), 0), dtm::kFalse);
    EXPECT_EQ(container.Count(), 0u);
    EXPECT_EQ(host.locks, 0);
}

// The journal is cleared between the two calls, so the event found at its end can come from the
// second one alone.
TEST_F(Pages, SameIdTwiceKeepsOneEntryAndTellsAgain) {
    auto page = NewPage(L"p", true, true, L"3");
    container.AddActiveX(L"A", page, 0);
    host.journal.clear();
    EXPECT_EQ(container.AddActiveX(L"A", page, 0), dtm::kOk);
    EXPECT_EQ(container.Count(), 1u);
    EXPECT_EQ(host.journal.back(), L"event 1 A");
}

// Two properties fail with different results: a failing DeviceType undoes the whole add, including
// list entry and counter, while a failing UserLevel still ends in kOk.
TEST_F(Pages, FailuresWhileTellingLeaveNoTraceInTheList) {
    auto page = NewPage(L"p", true, true, L"3");
    page->failProperty = prop::DeviceType;
    EXPECT_EQ(container.AddActiveX(L"A", page, 0), dtm::kFail);
    EXPECT_EQ(container.Count(), 0u);
    EXPECT_EQ(container.PageById(L"A"), nullptr);
    EXPECT_EQ(container.OpenCounter(), 0u);
    auto quiet = NewPage(L"q", true, true, L"4");
    quiet->failProperty = prop::UserLevel;  // ignored
    EXPECT_EQ(container.AddActiveX(L"B", quiet, 0), dtm::kOk);
}

// The flag keeps the page out of the counter and the lock although its call names function 3.
// Closing it answers kFalse and leaves closed as it was, and removing it sends event 2 without a
// finished or closed entry.
TEST_F(Pages, NotAFunctionPage) {
    auto page = NewPage(L"p", true, true, L"3");
    ASSERT_EQ(container.AddActiveX(L"A", page, PageContainer::kNotFunctionPage), dtm::kOk);
    EXPECT_EQ(host.journal.front(), L"p frame");
    EXPECT_EQ(host.journal.back(), L"event 1 A");
    EXPECT_EQ(container.OpenCounter(), 0u);
    EXPECT_EQ(host.locks, 0);
    bool closed = false;
    EXPECT_EQ(container.CloseActiveX(L"A", &closed), dtm::kFalse);
    EXPECT_FALSE(closed);
    host.journal.clear();
    EXPECT_EQ(container.RemoveActiveX(L"A"), dtm::kOk);
    EXPECT_EQ(host.journal, std::vector<std::wstring>{L"event 2 A"});
}

TEST_F(Pages, AboutViewIsListedNotCounted) {
    ASSERT_EQ(container.AddActiveX(L"About", NewPage(L"a", true, true, L"1"), 0), dtm::kOk);
    EXPECT_EQ(container.Count(), 1u);
    EXPECT_EQ(container.OpenCounter(), 0u);
    EXPECT_EQ(host.locks, 0);
}

// An unknown id is no error and journals nothing. For a known one the event goes out before the
// function is finished and the page is reported closed.
TEST_F(Pages, RemoveOrderAndUnknownId) {
    container.AddActiveX(L"A", NewPage(L"p", true, true, L"3"), 0);
    host.journal.clear();
    EXPECT_EQ(container.RemoveActiveX(L"nope"), dtm::kOk);
    EXPECT_TRUE(host.journal.empty());
    EXPECT_EQ(container.RemoveActiveX(L"A"), dtm::kOk);
    EXPECT_EQ(host.journal, (std::vector<std::wstring>{L"event 2 A", L"finished 3", L"closed A"}));
    EXPECT_EQ(container.Count(), 0u);
}

TEST_F(Pages, LockCountsPairWithCountedPages) {
    container.AddActiveX(L"A", NewPage(L"p", true, true, L"3"), 0);
    container.AddActiveX(L"B", NewPage(L"q", true, true, L"6"), 0);
    EXPECT_EQ(container.OpenCounter(), 2u);
    EXPECT_EQ(host.locks, 2);
    container.RemoveActiveX(L"A");
    EXPECT_EQ(host.locks, 1);
    container.RemoveActiveX(L"B");
    EXPECT_EQ(host.locks, 0);
    EXPECT_EQ(container.OpenCounter(), 0u);

    // A refused lock also keeps the page out of the counter, so a later removal has no lock to
    // give back.
    host.refuseLock = true;
    container.AddActiveX(L"C", NewPage(L"r", true, true, L"3"), 0);
    EXPECT_EQ(container.OpenCounter(), 0u);
}

// The lock is granted but HoldsLock denies it, so the add ends with property 9993=false instead of
// the usual event 1. Registering an empty id with no page repeats that message to the listed page.
TEST_F(Pages, NoLockIsBroadcast) {
    host.lockedElsewhere = true;
    container.AddActiveX(L"A", NewPage(L"p", true, true, L"3"), 0);
    EXPECT_EQ(host.journal.back(), L"p prop 9993=false");
    host.journal.clear();
    EXPECT_EQ(container.RegisterActiveX(L"", nullptr), dtm::kOk);
    EXPECT_EQ(host.journal, std::vector<std::wstring>{L"p prop 9993=false"});
}

// Page p is told, the page without control ends the walk with kUnexpected, and q hears nothing.
// The new state is kept all the same, so State gives 9.
TEST_F(Pages, StateWalkStopsAtAPageWithoutControl) {
    container.AddActiveX(L"A", NewPage(L"p", true, true, L"3"), 0);
    container.AddActiveX(L"B", NewPage(L"x", false, true, L"4"), 0);
    container.AddActiveX(L"C", NewPage(L"q", true, true, L"5"), 0);
    host.journal.clear();
    EXPECT_EQ(container.SetDtmState(9), dtm::kUnexpected);
    EXPECT_EQ(host.journal, std::vector<std::wstring>{L"p state 9"});
    EXPECT_EQ(container.State(), 9u);
}

TEST_F(Pages, CloseRules) {
    container.AddActiveX(L"A", NewPage(L"p", true, true, L"3"), 0);
    bool closed = false;
    EXPECT_EQ(container.CloseActiveX(L"A", nullptr), dtm::kPointer);
    EXPECT_EQ(container.CloseActiveX(L"Z", &closed), dtm::kFail);
    EXPECT_EQ(container.CloseActiveX(L"A", &closed), dtm::kOk);  // no UI service: the page closes itself
    EXPECT_TRUE(closed);
    closed = false;
    // An answer from the frame decides the result: kOk with false leaves the page open, kOk with
    // true closes it.
    host.closeAnswer = dtm::PageHost::CloseAnswer{dtm::kOk, false};
    EXPECT_EQ(container.CloseActiveX(L"A", &closed), dtm::kOk);
    EXPECT_FALSE(closed);
    host.closeAnswer = dtm::PageHost::CloseAnswer{dtm::kOk, true};
    EXPECT_EQ(container.CloseActiveX(L"A", &closed), dtm::kOk);
    EXPECT_TRUE(closed);
    // Without a frame the page counts as closed and the host is not asked, hence the empty
    // journal.
    host.frame = false;
    closed = false;
    host.journal.clear();
    EXPECT_EQ(container.CloseActiveX(L"A", &closed), dtm::kOk);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(host.journal.empty());
}

}  // namespace
