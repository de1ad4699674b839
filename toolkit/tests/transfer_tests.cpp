// Upload and download of all parameters on a test owner: progress indexes,
// the stop/continue answers, the abort switch and the update bracket.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "ParameterTransfer.h"

namespace {

using qxtransfer::Owner;
using qxtransfer::Parameter;
using qxtransfer::ParameterTransfer;
using qxtransfer::Result;

// One recorded Progress call. The defaulted comparison lets a test compare a whole sequence of
// reports with one EXPECT_EQ.
struct Report {
    std::wstring text;
    int percent;
    bool skippable;
    bool operator==(const Report&) const = default;
};

// Parameters with ids 1..n; device parameters read and write a simulated
// device with no delay. Failing ids and the user's answers are scripted.
class TestOwner : public Owner {
public:
    // Ids run from 1 without gaps, so the parameter with id n sits at index n-1. The flags value
    // 0x73 has bit 0x2 set, which means that parameters start out modified and ClearModified has
    // something to remove.
    explicit TestOwner(size_t count, uint32_t parClass = 0) {
        for (uint32_t i = 1; i <= count; ++i) params.push_back({i, parClass, 0x73, L"P" + std::to_wstring(i)});
    }
    bool Online() override { return online; }
    size_t Count() override { return params.size(); }
    // There is no range check: the caller must keep index below Count().
    bool At(size_t index, Parameter& p) override {
        p = params[index];
        return true;
    }
    // A parameter forms a group of its own here, so one device call handles one id and the call
    // logs can be compared id by id.
    bool Expand(uint32_t id, bool, std::vector<uint32_t>& members) override {
        members = {id};
        return true;
    }
    Call WriteToDevice(uint32_t id, const std::vector<uint32_t>&) override {
        // A scripted failure returns before anything is stored or logged, so written holds
        // successful ids only.
        if (failWrite.count(id)) return failWriteCall;
        device[id] = value[id];
        written.push_back(id);
        // The abort comes after the write has been logged, so the aborting id still counts:
        // abortAfter = 3 leaves three entries in written.
        if (abortAfter == id && transfer) transfer->Abort();
        return Call::Done;
    }
    bool ReadFromDevice(uint32_t id) override {
        if (failRead.count(id)) return false;
        // Reading only logs the id. The value moves from device to value in ApplyUploaded, which
        // lets a test tell a completed read from an applied one.
        readBack.push_back(id);
        if (abortAfter == id && transfer) transfer->Abort();
        return true;
    }
    bool ApplyUploaded(uint32_t id) override {
        value[id] = device[id];
        return true;
    }
    bool ClearModified(uint32_t id) override {
        // Ids start at 1 while the vector starts at 0, hence id - 1; an id of 0 would index out of
        // range.
        params[id - 1].flags &= ~0x2u;
        return true;
    }
    void Progress(std::wstring_view text, int percent, bool skippable) override {
        reports.push_back({std::wstring(text), percent, skippable});
    }
    long AskStop(bool, const Parameter& p) override {
        asked.push_back(p.id);
        return answer;
    }
    List DownloadList() override { return listAnswer; }
    List UploadList() override { return listAnswer; }
    void SetTransferSwitch(bool on) override { transferSwitch.push_back(on); }
    void BeginUpdate() override { ++brackets; ++opened; }
    void EndUpdate() override {
        // The open count stops at zero, but closed counts this call in any case, so one EndUpdate
        // too many shows up when opened and closed are compared.
        if (brackets > 0) --brackets;
        ++closed;
    }
    void SetAllDataLoaded() override { allDataLoaded = true; }

    std::vector<Parameter> params;
    std::map<uint32_t, int> value, device;
    std::set<uint32_t> failWrite, failRead;
    Call failWriteCall = Call::NotDone;
    std::vector<uint32_t> written, readBack, asked;
    std::vector<Report> reports;
    long answer = qxtransfer::kAnswerNo;
    List listAnswer = List::None;
    std::vector<bool> transferSwitch;
    bool online = true;
    bool allDataLoaded = false;
    int brackets = 0, opened = 0, closed = 0;
    // Zero switches the scripted abort off, because ids start at 1. An abort also needs transfer
    // to point at the running object.
    uint32_t abortAfter = 0;
    ParameterTransfer* transfer = nullptr;
};

TEST(ParameterTransfer, ProgressIndexesForHundredParameters) {
    for (uint32_t parClass : {0u, 1u}) {
        TestOwner owner(100, parClass);
        ParameterTransfer t;
        bool ok = false;
        ASSERT_EQ(t.Download(owner, ok), Result::Ok);
        EXPECT_TRUE(ok);
        std::vector<Report> expected = {{L"Download", 0, false}};
        // With 100 parameters a report comes at every fifth one: 1, 6, 11 and so on up to 96,
        // which makes 20. With the opening report at 0 and the closing empty one, 22 are expected.
        for (int i = 1; i <= 96; i += 5) expected.push_back({L"Download", i, true});
        expected.push_back({L"", 0, false});
        EXPECT_EQ(owner.reports, expected) << parClass;
        EXPECT_TRUE(owner.allDataLoaded);
        // Parameters of class 0 are walked and reported like the others but cause no device write.
        EXPECT_EQ(owner.written.size(), parClass == 1 ? 100u : 0u);
        // A successful write must clear bit 0x2, which the constructor had set.
        if (parClass == 1) {
            EXPECT_EQ(owner.params[0].flags & 0x2u, 0u);
        }
    }
}

TEST(ParameterTransfer, UploadReadsDeviceParametersAndApplies) {
    TestOwner owner(100, 1);
    for (uint32_t i = 1; i <= 100; ++i) owner.device[i] = static_cast<int>(i * 3);
    ParameterTransfer t;
    bool ok = false;
    ASSERT_EQ(t.UploadAll(owner, ok), Result::Ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(owner.readBack.size(), 100u);
    // The device held 42*3 = 126 for id 42 and value was empty before, so 126 shows that the value
    // was both read and applied.
    EXPECT_EQ(owner.value[42], 126);
    EXPECT_EQ(owner.reports.back(), (Report{L"", 0, false}));
    EXPECT_EQ(owner.opened, 1);
    EXPECT_EQ(owner.closed, 1);
}

TEST(ParameterTransfer, StopAndContinueAnswers) {
    struct Case {
        long answer;
        Owner::Call call;
        uint32_t failing;
        Result result;
        bool ok;
        size_t written;
    };
    // With ten parameters and a failure at id 5, the answer No goes on and writes the other nine,
    // while Yes stops after ids 1 to 4. NotDone leaves the result Ok and Failed can make it
    // Failed, but ok turns false in every row, so a caller has to look at both.
    const Case cases[] = {
        {qxtransfer::kAnswerNo, Owner::Call::NotDone, 5, Result::Ok, false, 9},
        {qxtransfer::kAnswerYes, Owner::Call::NotDone, 5, Result::Ok, false, 4},
        {qxtransfer::kAnswerYes, Owner::Call::Failed, 5, Result::Failed, false, 4},
        // the last write failed and the user went on: that failure is the result
        {qxtransfer::kAnswerNo, Owner::Call::Failed, 10, Result::Failed, false, 9},
        {qxtransfer::kAnswerNo, Owner::Call::NotDone, 10, Result::Ok, false, 9},
    };
    for (const Case& c : cases) {
        TestOwner owner(10, 1);
        owner.answer = c.answer;
        owner.failWriteCall = c.call;
        owner.failWrite = {c.failing};
        ParameterTransfer t;
        bool ok = true;
        EXPECT_EQ(t.RunDownloadProcedure(owner, ok), c.result) << c.answer << " " << c.failing;
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(owner.written.size(), c.written) << c.answer << " " << c.failing;
        // The user is asked exactly once, about the parameter that failed.
        EXPECT_EQ(owner.asked, std::vector<uint32_t>{c.failing});
        EXPECT_EQ(owner.params[c.failing - 1].flags & 0x2u, 0x2u);  // the failed one stays modified
    }
    TestOwner upload(10, 1);
    upload.failRead = {3};
    upload.answer = qxtransfer::kAnswerYes;
    ParameterTransfer t;
    bool ok = true;
    // A stopped upload returns Failed, unlike a download stopped after NotDone, which returns Ok
    // in the table above.
    EXPECT_EQ(t.RunUploadProcedure(upload, ok), Result::Failed);
    EXPECT_EQ(upload.readBack, (std::vector<uint32_t>{1, 2}));
    EXPECT_TRUE(upload.value.empty());  // nothing applied after a stop
}

TEST(ParameterTransfer, AbortSwitchClearedOnlyByAnAcceptedRequest) {
    TestOwner owner(20, 1);
    ParameterTransfer t;
    owner.transfer = &t;
    owner.abortAfter = 4;
    bool ok = true;
    // An abort during an upload returns Failed; Aborted is what a later upload returns when the
    // switch is already set at its start.
    EXPECT_EQ(t.UploadAll(owner, ok), Result::Failed);
    EXPECT_FALSE(ok);
    EXPECT_EQ(owner.readBack.size(), 4u);
    EXPECT_TRUE(t.Aborting());
    // The aborted upload still has to close its bracket and turn the transfer switch off again,
    // otherwise the owner would stay in transfer state.
    EXPECT_EQ(owner.brackets, 0);
    EXPECT_EQ(owner.transferSwitch, (std::vector<bool>{true, false}));

    // the upload of all parameters does not clear the switch itself
    owner.abortAfter = 0;
    owner.readBack.clear();
    // The readBack list was emptied just before, so its staying empty shows that the refused
    // upload did not touch the device.
    EXPECT_EQ(t.UploadAll(owner, ok), Result::Aborted);
    EXPECT_TRUE(owner.readBack.empty());
    t.Accept();
    EXPECT_EQ(t.UploadAll(owner, ok), Result::Ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(owner.readBack.size(), 20u);

    // a download request is refused while the switch is set, runs once accepted
    t.Abort();
    EXPECT_EQ(t.Download(owner, ok), Result::Aborted);
    t.Accept();
    EXPECT_EQ(t.Download(owner, ok), Result::Ok);
    EXPECT_TRUE(ok);

    // an abort in the middle of a download reports 0 percent and stops
    TestOwner down(20, 1);
    down.transfer = &t;
    down.abortAfter = 3;
    t.Accept();
    // Unlike the upload, a download aborted half way returns Aborted. Id 3 was written before the
    // switch was seen, so three writes remain.
    EXPECT_EQ(t.Download(down, ok), Result::Aborted);
    EXPECT_EQ(down.written.size(), 3u);
    EXPECT_EQ(down.reports.back(), (Report{L"", 0, false}));
}

TEST(ParameterTransfer, DownloadClosesOnlyTheBracketItOpened) {
    // Done means that the owner's list has handled the transfer, so no parameter is written one by
    // one. None and NotDone both lead to the normal walk with five writes.
    for (Owner::List list : {Owner::List::None, Owner::List::Done, Owner::List::NotDone}) {
        TestOwner owner(5, 1);
        owner.listAnswer = list;
        owner.BeginUpdate();  // another caller's bracket, still open
        ParameterTransfer t;
        bool ok = false;
        EXPECT_EQ(t.Download(owner, ok), Result::Ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(owner.brackets, 1);
        // The caller's own BeginUpdate is included in opened, so it is subtracted before
        // comparing: what the download opened it must also have closed.
        EXPECT_EQ(owner.opened - 1, owner.closed);
        EXPECT_EQ(owner.written.size(), list == Owner::List::Done ? 0u : 5u);
    }
}

// A list that cannot be built ends a download; an upload then walks.
TEST(ParameterTransfer, UnbuiltListEndsADownloadAndLetsAnUploadWalk) {
    TestOwner owner(5, 1);
    owner.listAnswer = Owner::List::Failed;
    ParameterTransfer t;
    bool ok = true;
    EXPECT_EQ(t.Download(owner, ok), Result::Failed);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(owner.written.empty());
    EXPECT_EQ(t.UploadAll(owner, ok), Result::Ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(owner.readBack.size(), 5u);
    owner.listAnswer = Owner::List::Done;
    owner.readBack.clear();
    EXPECT_EQ(t.UploadAll(owner, ok), Result::Ok);
    // Done replaces the walk for an upload too: the result is Ok without a single read.
    EXPECT_TRUE(owner.readBack.empty());
}

TEST(ParameterTransfer, OfflineRefusals) {
    TestOwner owner(5, 1);
    owner.online = false;
    ParameterTransfer t;
    bool ok = true;
    EXPECT_EQ(t.Download(owner, ok), Result::NotOnline);
    EXPECT_FALSE(ok);
    // The online check comes before the first progress report, so a refused download leaves the
    // display untouched.
    EXPECT_TRUE(owner.reports.empty());
    EXPECT_EQ(t.UploadAll(owner, ok), Result::NotOnline);
    // own parameters only: an offline walk passes without asking the state
    TestOwner own(5, 0);
    own.online = false;
    EXPECT_EQ(t.RunDownloadProcedure(own, ok), Result::Ok);
    EXPECT_TRUE(ok);
}

TEST(ParameterTransfer, GroupTexts) {
    // An id becomes eight uppercase hex digits with leading zeros: 1003 is 0x3EB, hence 000003EB.
    // Several ids are joined without a separator.
    EXPECT_EQ(qxtransfer::GroupText({1003}), L"000003EB");
    EXPECT_EQ(qxtransfer::GroupText({1, 0xFFFFFFFFu}), L"00000001FFFFFFFF");
    uint8_t bytes[4] = {};
    // The return value is the number of bytes written, most significant first, so 03 and EB land
    // in the last two of the four.
    EXPECT_EQ(qxtransfer::HexTextToBytes(L"000003EB", bytes, 4), 4);
    EXPECT_EQ(bytes[2], 0x03);
    EXPECT_EQ(bytes[3], 0xEB);
    EXPECT_EQ(qxtransfer::HexTextToBytes(L"000003eb", bytes, 4), 4);
    // The -1 cases are an odd number of digits, a character that is not hexadecimal, a buffer
    // smaller than the text needs, and a null buffer. An empty text is no error and gives 0 bytes.
    EXPECT_EQ(qxtransfer::HexTextToBytes(L"00003", bytes, 4), -1);
    EXPECT_EQ(qxtransfer::HexTextToBytes(L"000003EG", bytes, 4), -1);
    EXPECT_EQ(qxtransfer::HexTextToBytes(L"000003EB", bytes, 3), -1);
    EXPECT_EQ(qxtransfer::HexTextToBytes(L"", bytes, 0), 0);
    EXPECT_EQ(qxtransfer::HexTextToBytes(L"00", nullptr, 1), -1);
    std::vector<uint32_t> ids;
    // Ids are read in blocks of eight digits; the remaining "xyz" is too short for a block and is
    // ignored.
    ASSERT_TRUE(qxtransfer::GroupIds(L"000003EB00000007xyz", ids));
    EXPECT_EQ(ids, (std::vector<uint32_t>{1003, 7}));
}

}  // namespace
