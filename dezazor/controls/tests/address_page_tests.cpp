// The four address pages hosted by atl.dll against a recording DTM and a
// recording HART channel: what each shows, writes and hands the channel.
#include <windows.h>
#include <ole2.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "address_test_dtm.h"
#include "com/Bstr.h"
#include "com/ComPtr.h"
#include "com/Variant.h"
#include "hosted_page.h"
#include "page_layout.h"
#include "page_look.h"
#include "page_shots.h"
#include "scanpanel_support.h"
#include "translating_dtm.h"

using addresstest::AddressDtm;
using addresstest::TestChannel;
using pagehost::Bool;
using pagehost::I4;
using scantest::PumpUntil;

namespace {

com::Variant Text(const wchar_t* text) {
    com::Variant v;
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(text);
    return v;
}

com::Variant Byte(BYTE value) {
    com::Variant v;
    v.vt = VT_UI1;
    v.bVal = value;
    return v;
}

class AddressPage : public pagehost::OlePageTest {
protected:
    // Some tests run SetUp again inside a loop. It overwrites the header texts and nothing else,
    // so other parameters, recorded calls and the journal carry over from the previous pass unless
    // the test clears them.
    void SetUp() override {
        dtm_.values[990] = Text(L"qx VKT DezaZOR V2");
        dtm_.values[991] = Text(L"HART");
    }
    // Creates the page and runs its Init; the Init result.
    HRESULT Open(const wchar_t* progId, int function, VARIANT_BOOL* ok = nullptr) {
        return OpenPage(progId, 600, 330, L"addr-1", function, dtm_.AsDtm(), ok);
    }
    void Type(int id, const wchar_t* text) { SetDlgItemTextW(host_->page(), id, text); }
    // The page asked its container to close it (the request is posted).
    bool Closed() {
        // An expected "not closed" costs the full 300 ms, because the posted request needs time to
        // arrive before its absence means anything. The count covers everything recorded since
        // dtm_.calls was last cleared.
        PumpUntil([&] { return dtm_.Count(L"close ") > 0; }, std::chrono::milliseconds(300));
        return dtm_.Count(L"close ") > 0;
    }
    std::vector<std::wstring> Calls(const std::wstring& prefix) const {
        std::vector<std::wstring> out;
        for (const auto& c : dtm_.calls)
            if (c.rfind(prefix, 0) == 0) out.push_back(c);
        // Searching backwards from position 0 can match at the start alone, so this is a prefix
        // test. The order of the calls is kept, which lets tests compare whole sequences of
        // writes.
        return out;
    }
    // The DTM's own state is changed before the page is notified, so a page that asks the DTM
    // during the notification sees the same state. The assertion at the end leaves this helper
    // only; the calling test carries on after a failure.
    void Unlock(long state) {
        dtm_.state = state;
        activex_->SetProperty(I4(9988), I4(0));
        ASSERT_EQ(activex_->OnDtmStateChanged(state), S_OK);
    }

    // The order of these three members matters: the channel is built on the journal and the DTM on
    // the channel, so each must be constructed after the one it uses and destroyed before it.
    std::vector<std::wstring> journal_;
    TestChannel channel_{journal_};
    AddressDtm dtm_{static_cast<IHART_Channel*>(&channel_)};
};

// ------------------------------------------------------------ new address (9)

class NewAddressPage : public AddressPage {
protected:
    // The preset address and the tag must be in place before Open, which runs the page's Init.
    // Clearing the calls at the end leaves each test with just the writes it causes itself.
    void SetUp() override {
        AddressPage::SetUp();
        dtm_.values[1012] = com::Variant(5L);
        dtm_.values[1013] = Text(L"PT-7 \u00e4");
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(Open(L"qxFDT.viDuduDiviDEDu2_GetAddrForDtm", 9, &ok), S_OK);
        ASSERT_EQ(ok, VARIANT_TRUE);
        dtm_.calls.clear();
    }
};

TEST_F(NewAddressPage, ShowsTheDtmTagAndThePresetAddress) {
    EXPECT_EQ(ItemText(6021), L"PT-7 \u00e4");
    EXPECT_EQ(ItemText(6017), L"5");
}

// A frame calls Init before the window exists: the tag and the address
// appear with the window.
TEST_F(AddressPage, NewAddressPageInitBeforeTheWindowShowsTagAndAddress) {
    // This test sits on the base fixture because the derived SetUp would already have opened a
    // page with its window first.
    dtm_.values[1012] = com::Variant(5L);
    dtm_.values[1013] = Text(L"PT-7 \u00e4");
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(OpenPageInitFirst(L"qxFDT.viDuduDiviDEDu2_GetAddrForDtm", 600, 330, L"addr-1", 9, dtm_.AsDtm(), &ok),
              S_OK);
    ASSERT_EQ(ok, VARIANT_TRUE);
    EXPECT_EQ(ItemText(6021), L"PT-7 \u00e4");
    EXPECT_EQ(ItemText(6017), L"5");
}

TEST_F(NewAddressPage, Flows) {
    struct Case {
        const wchar_t* typed;
        int button;
        std::vector<std::wstring> writes;
        bool closes;
    };
    // A refused input, 64 or nothing, writes no parameter and leaves the page open. An accepted
    // one writes 1012 first and then 1011 as 0, so the address is there when the answer arrives.
    // Cancel writes 1011 as 1 and leaves 1012 alone, even with a valid 17 typed. The type 3 in the
    // expected texts is VT_I4.
    const std::vector<Case> cases = {
        {L"64", 6010, {}, false},
        {L"", 6010, {}, false},
        {L"17", 6010, {L"set 1012 vt3 17", L"set 1011 vt3 0"}, true},
        {L"0", 6010, {L"set 1012 vt3 0", L"set 1011 vt3 0"}, true},
        {L"17", 6028, {L"set 1011 vt3 1"}, true},
    };
    for (const Case& c : cases) {
        // Google Test runs these once per test, so each row closes the last page and opens a new
        // one by hand. SetUp also clears the recorded calls, including any that closing the
        // previous page caused.
        TearDown();
        SetUp();
        Type(6017, c.typed);
        host_->Click(c.button);
        EXPECT_EQ(Calls(L"set "), c.writes) << c.typed << " " << c.button;
        EXPECT_EQ(Closed(), c.closes) << c.typed << " " << c.button;
    }
}

TEST_F(NewAddressPage, RefusedOkThenCloseFromOutsideAnswersCancelled) {
    Type(6017, L"64");
    host_->Click(6010);
    VARIANT_BOOL released = VARIANT_FALSE;
    EXPECT_EQ(page_->PrepareToRelease(&released), S_OK);
    EXPECT_EQ(released, VARIANT_TRUE);
    // The refused 64 has given no answer yet, so the release supplies the cancelling one. Without
    // it the DTM would be left with no result from this page.
    EXPECT_EQ(Calls(L"set "), (std::vector<std::wstring>{L"set 1011 vt3 1"}));
}

TEST_F(NewAddressPage, AcceptedOkIsNotUndoneByTheRelease) {
    Type(6017, L"17");
    host_->Click(6010);
    ASSERT_TRUE(Closed());
    VARIANT_BOOL released = VARIANT_FALSE;
    EXPECT_EQ(page_->PrepareToRelease(&released), S_OK);
    // The same two writes as right after the click: a release that also wrote 1011 as 1 would turn
    // the accepted 17 into a cancel.
    EXPECT_EQ(Calls(L"set "), (std::vector<std::wstring>{L"set 1012 vt3 17", L"set 1011 vt3 0"}));
}

TEST_F(NewAddressPage, CancelAndCloseWithoutAButtonAnswerCancelled) {
    host_->Click(6028);
    ASSERT_TRUE(Closed());
    VARIANT_BOOL released = VARIANT_FALSE;
    EXPECT_EQ(page_->PrepareToRelease(&released), S_OK);
    // The cancelling answer appears twice, once from the click and once from the release. An
    // accepted OK holds back the release's write, a cancel does not, and repeating the same value
    // changes nothing.
    EXPECT_EQ(Calls(L"set "), (std::vector<std::wstring>{L"set 1011 vt3 1", L"set 1011 vt3 1"}));
}

// ------------------------------------------------------------ DTM address (11)

class DtmAddressPage : public AddressPage {
protected:
    // The page is not opened here, so a test can first take away the channel or the HART
    // interface, or set another counter, and then call OpenPage.
    void SetUp() override {
        AddressPage::SetUp();
        dtm_.values[1007] = Text(L"SYS-1");
        com::Variant counter;
        counter.vt = VT_UI4;
        counter.ulVal = 4;
        dtm_.values[1010] = counter;
    }
    void OpenPage() {
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(Open(L"qxFDT.viDuduDiviDEDu2_SetDevDtmAddrCtrl", 11, &ok), S_OK);
        ASSERT_EQ(ok, VARIANT_TRUE);
        dtm_.calls.clear();
    }
};

TEST_F(DtmAddressPage, ShowsTheChildDtmOfParameter1007) {
    OpenPage();
    EXPECT_EQ(ItemText(6025), L"SYS-1");
    // Neither this tag nor the address 3 is stored as a parameter in this fixture. Both come from
    // the channel's answer for SYS-1, which is why they are missing when there is no channel.
    EXPECT_EQ(ItemText(6021), L"TT-101");
    EXPECT_EQ(ItemText(6017), L"3");
    ASSERT_FALSE(journal_.empty());
    EXPECT_EQ(journal_.back(), L"GetChildDtmInfoBySysTag SYS-1");
    for (int id : {6021, 6017, 6010}) EXPECT_TRUE(Enabled(id)) << id;
}

TEST_F(DtmAddressPage, OkTable) {
    struct Case {
        const wchar_t* address;
        HRESULT channelAnswer;
        const wchar_t* change;  // the channel's call, or null
        bool counts;            // 1010 moves on and the page closes
    };
    // 0 and 63 are the two ends of the accepted range. 64 and an empty field are stopped before
    // the channel is called, while 12 reaches the channel and is refused there. In all three
    // failing rows the counter stays and the page remains open.
    const Case cases[] = {
        {L"63", S_OK, L"SetDeviceDtmInfo SYS-1 63 NEW TAG", true},
        {L"0", S_OK, L"SetDeviceDtmInfo SYS-1 0 NEW TAG", true},
        {L"64", S_OK, nullptr, false},
        {L"", S_OK, nullptr, false},
        {L"12", E_FAIL, L"SetDeviceDtmInfo SYS-1 12 NEW TAG", false},
    };
    for (const Case& c : cases) {
        // The page alone is replaced; the parameters from SetUp stay in dtm_. Both successful rows
        // expect 4 to become 5, so they rely on a recorded write not changing dtm_.values[1010].
        TearDown();
        journal_.clear();
        dtm_.calls.clear();
        channel_.setInfoResult = c.channelAnswer;
        OpenPage();
        journal_.clear();
        Type(6017, c.address);
        Type(6021, L"NEW TAG");
        host_->Click(6010);
        std::vector<std::wstring> changes;
        for (const auto& j : journal_)
            if (j.rfind(L"SetDeviceDtmInfo", 0) == 0) changes.push_back(j);
        EXPECT_EQ(changes, c.change ? std::vector<std::wstring>{c.change} : std::vector<std::wstring>{}) << c.address;
        // 1010 is a counter: the value read plus one, as VT_UI4 (19).
        EXPECT_EQ(Calls(L"set "), c.counts ? std::vector<std::wstring>{L"set 1010 vt19 5"} : std::vector<std::wstring>{})
            << c.address;
        EXPECT_EQ(Closed(), c.counts) << c.address;
        if (!c.counts) {
            EXPECT_EQ(ItemText(6021), L"NEW TAG") << "the input stays";
        }
    }
}

TEST_F(DtmAddressPage, EveryChangeMovesTheCounterOn) {
    // Two changes in a row both reach 1010 as a change (an inverted truth
    // value would turn 1 back into 0 and a count of 2 back into 1).
    for (unsigned long start : {0ul, 1ul, 2ul}) {
        TearDown();
        com::Variant counter;
        counter.vt = VT_UI4;
        counter.ulVal = start;
        dtm_.values[1010] = counter;
        OpenPage();
        // Nothing is edited before the click: OK with the loaded values still counts as a change.
        // A start of 2 must therefore be written as 3.
        host_->Click(6010);
        EXPECT_EQ(Calls(L"set "), std::vector<std::wstring>{L"set 1010 vt19 " + std::to_wstring(start + 1)});
    }
}

TEST_F(DtmAddressPage, WithoutEditingTagAddressAndOkAreDisabled) {
    OpenPage();
    activex_->SetProperty(I4(9988), I4(0));
    activex_->SetProperty(I4(9993), Bool(false));
    for (int id : {6021, 6017, 6010}) EXPECT_FALSE(Enabled(id)) << id;
    activex_->SetProperty(I4(9993), Bool(true));
    for (int id : {6021, 6017, 6010}) EXPECT_TRUE(Enabled(id)) << id;
}

TEST_F(DtmAddressPage, WithoutChannelNothingIsShownAndOkStaysOpen) {
    // Init still succeeds here, unlike on the slave address page. The system tag is shown because
    // it comes from parameter 1007, but a valid address of 5 has nowhere to go, so the page
    // neither closes nor moves the counter.
    dtm_.offerChannel = false;
    OpenPage();
    EXPECT_EQ(ItemText(6025), L"SYS-1");
    EXPECT_EQ(ItemText(6021), L"");
    Type(6017, L"5");
    host_->Click(6010);
    EXPECT_FALSE(Closed());
    EXPECT_TRUE(Calls(L"set ").empty());
}

TEST_F(DtmAddressPage, ReleaseTellsTheDtmEvenWithoutButtons) {
    OpenPage();
    VARIANT_BOOL released = VARIANT_FALSE;
    EXPECT_EQ(page_->PrepareToRelease(&released), S_OK);
    EXPECT_EQ(released, VARIANT_TRUE);
    EXPECT_EQ(dtm_.Count(L"closing notification"), 1);
}

TEST_F(DtmAddressPage, ReleaseWithoutTheHartInterfaceStillReleases) {
    // Init has to succeed without the interface too, as OpenPage asserts. The release then leaves
    // out the notification but still answers with S_OK.
    dtm_.offerHart = false;
    OpenPage();
    VARIANT_BOOL released = VARIANT_FALSE;
    EXPECT_EQ(page_->PrepareToRelease(&released), S_OK);
    EXPECT_EQ(released, VARIANT_TRUE) << "the page does not stay detached";
    EXPECT_EQ(dtm_.Count(L"closing notification"), 0);
}

// ------------------------------------------------------------ slave address (12)

class SlaveAddressPage : public AddressPage {
protected:
    void SetUp() override {
        AddressPage::SetUp();
        dtm_.values[1006] = Byte(3);
    }
    // A test may expect Init to fail, so the ok flag is not checked here; tests that pass nothing
    // still require S_OK.
    void OpenPage(HRESULT expected = S_OK) {
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(Open(L"qxFDT.viDuduDiviDEDu2_SetSlaveAddrCtrl", 12, &ok), expected);
        dtm_.calls.clear();
    }
};

TEST_F(SlaveAddressPage, ShowsTheCurrentAddressAndFollowsTheDtmState) {
    OpenPage();
    EXPECT_EQ(ItemText(6016), L"3");
    // Two characters are enough for the highest address, 63, but they also admit 64 to 99. The
    // limit therefore does not replace a range check.
    EXPECT_EQ(SendMessageW(Item(6017), EM_GETLIMITTEXT, 0, 0), 2);
    struct Case {
        long state;
        bool enabled;
        const wchar_t* status;  // not online: why the change is disabled
    };
    const wchar_t* offline = L"The address can only be changed while the DTM is online.";
    // The change is offered in states 9 and 12 and refused in 8 and 11. Taking 11 after 12 makes
    // the page disable its items again, and it would catch a rule that simply accepts every state
    // from 9 up. The status while online is a single space, not an empty text.
    for (const Case& c : {Case{8, false, offline}, Case{9, true, L" "}, Case{12, true, L" "}, Case{11, false, offline}}) {
        Unlock(c.state);
        EXPECT_EQ(Enabled(6010), c.enabled) << c.state;
        EXPECT_EQ(Enabled(6017), c.enabled) << c.state;
        EXPECT_EQ(ItemText(6030), c.status) << c.state;
    }
}

// With the shipped translation the status's reason follows the frame's
// language; online it goes, while the result of a change stays.
TEST_F(SlaveAddressPage, OfflineTheStatusSaysWhyInEnglishAndGermanWithScreenshots) {
    com::ComPtr<IUnknown> dtm = pagehost::TranslatingDtm();
    ASSERT_TRUE(dtm);
    // Set before the page opens, so that its first texts already go through the shipped
    // translation.
    dtm_.translation = dtm.get();
    OpenPage();
    wchar_t display[64] = {};
    // The function returns a nonzero length whenever the variable has a value, even one too long
    // for the buffer. Without a display the pictures are skipped, but the text checks still run.
    const bool shots = GetEnvironmentVariableW(L"DISPLAY", display, 64) != 0;
    std::wstring text;
    Unlock(8);
    EXPECT_EQ(ItemText(6030), L"The address can only be changed while the DTM is online.");
    EXPECT_TRUE(pagehost::TextFits(Item(6030), &text)) << text;
    if (shots) {
        EXPECT_TRUE(pagehost::PageShot(host_->page(), pagehost::kPageShots, L"slave_address_offline_reason.png",
                                       L"Slave address (offline)"));
    }
    ASSERT_NO_FATAL_FAILURE(pagehost::SwitchToGerman(dtm.get(), activex_.get()));
    const wchar_t* german = L"Die Adresse kann nur ge\u00e4ndert werden, w\u00e4hrend der DTM online ist.";
    EXPECT_EQ(ItemText(6030), german);
    EXPECT_TRUE(pagehost::TextFits(Item(6030), &text)) << text;
    if (shots) {
        EXPECT_TRUE(pagehost::PageShot(host_->page(), pagehost::kPageShots, L"slave_address_offline_reason_german.png",
                                       L"Slave-Adresse (offline)"));
    }
    Unlock(12);
    EXPECT_EQ(ItemText(6030), L" ");
    Type(6017, L"4");
    host_->Click(6010);
    EXPECT_EQ(ItemText(6030), L"Adress\u00e4nderung erfolgreich");
    // The same state is reported a second time. A page that cleared the status on each
    // notification would wipe the result before the user had read it.
    ASSERT_EQ(activex_->OnDtmStateChanged(12), S_OK);
    EXPECT_EQ(ItemText(6030), L"Adress\u00e4nderung erfolgreich") << "the result stays online";
    // Going offline does replace the result, because the reason for the disabled button now
    // matters more than the last change.
    Unlock(8);
    EXPECT_EQ(ItemText(6030), german);
}

TEST_F(SlaveAddressPage, ResultTexts) {
    struct Case {
        unsigned long result;
        const wchar_t* text;
        const wchar_t* current;
    };
    // Only the result 0 moves the shown current address to 4. The last row is a general system
    // error with no text of its own, so it checks that unknown codes end in the same FAILED as
    // 0xD0120003. The codes are kept unsigned because they do not fit a positive HRESULT, and are
    // cast where they are used.
    const Case cases[] = {
        {0, L"address change successful", L"4"},  {0xD0120001, L"target address exists", L"3"},
        {0xD0120002, L"source not found", L"3"},   {0xD0120003, L"FAILED", L"3"},
        {0xD0120004, L"not found at new address", L"3"}, {0xD0120005, L"device is in use", L"3"},
        {0x80070057, L"FAILED", L"3"},
    };
    OpenPage();
    Unlock(12);
    for (const Case& c : cases) {
        // The successful first row leaves 4 in this field. Putting 3 back lets every row expect
        // "ChangeAddress 3 4" and shows that a failed change leaves the 3 standing.
        SetDlgItemTextW(host_->page(), 6016, L"3");
        channel_.changeResult = static_cast<HRESULT>(c.result);
        journal_.clear();
        Type(6017, L"4");
        host_->Click(6010);
        EXPECT_EQ(journal_.front(), L"ChangeAddress 3 4");
        EXPECT_EQ(ItemText(6030), c.text) << std::hex << c.result;
        EXPECT_EQ(ItemText(6016), c.current) << std::hex << c.result;
        EXPECT_TRUE(Enabled(6010));
    }
}

TEST_F(SlaveAddressPage, BusyDuringTheChangeKeepsASecondChangeAndTheReleaseOut) {
    OpenPage();
    Unlock(12);
    Type(6017, L"4");
    bool sawDisabled = false;
    HRESULT releaseMeanwhile = S_OK;
    // Runs inside the channel's ChangeAddress, that is, while the click below is still being
    // handled. It stands in for whatever reaches the page through the messages that flow during
    // the wait.
    channel_.duringChange = [&] {
        sawDisabled = !Enabled(6010) && !Enabled(6017) && ItemText(6030) == L" ";
        // A click that reaches the page while the change waits.
        SendMessageW(host_->page(), WM_COMMAND, MAKEWPARAM(6010, BN_CLICKED), reinterpret_cast<LPARAM>(Item(6010)));
        // Starts as true, so the false checked below must have been written by the page.
        VARIANT_BOOL released = VARIANT_TRUE;
        releaseMeanwhile = page_->PrepareToRelease(&released);
        EXPECT_EQ(released, VARIANT_FALSE);
    };
    host_->Click(6010);
    EXPECT_TRUE(sawDisabled);
    EXPECT_EQ(releaseMeanwhile, S_FALSE);
    // One start and one end: the command sent in between did not begin a second change.
    EXPECT_EQ(journal_, (std::vector<std::wstring>{L"ChangeAddress 3 4", L"ChangeAddress done"}));
    EXPECT_TRUE(Enabled(6010));
    EXPECT_EQ(ItemText(6016), L"4");
}

TEST_F(SlaveAddressPage, WithoutChannelInitFailsAndChangeSaysNoChannel) {
    dtm_.offerChannel = false;
    // Init reports the missing channel as an error, yet the window stays usable enough to answer
    // the click with a text. The empty journal shows that no change was attempted.
    OpenPage(E_POINTER);
    host_->Click(6010);
    EXPECT_TRUE(journal_.empty());
    EXPECT_EQ(ItemText(6030), L"no channel found");
}

// ------------------------------------------------------------ device and DTM address (10)

class DeviceAndDtmPage : public AddressPage {
protected:
    void SetUp() override {
        AddressPage::SetUp();
        dtm_.values[1007] = Text(L"SYS-1");
        dtm_.values[1006] = Byte(3);
    }
    void OpenPage() {
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(Open(L"qxFDT.viDuduDiviDEDu2_SetDevAndDtmAddr", 10, &ok), S_OK);
        ASSERT_EQ(ok, VARIANT_TRUE);
        dtm_.calls.clear();
    }
    // Unlocked in the state, editing allowed.
    void Editable(long state) {
        Unlock(state);
        activex_->SetProperty(I4(9993), Bool(true));
    }
    bool Checked(int id) const { return IsDlgButtonChecked(host_->page(), id) == BST_CHECKED; }
};

TEST_F(DeviceAndDtmPage, LoadsTheChildDtm) {
    OpenPage();
    EXPECT_EQ(ItemText(174), L"3");
    EXPECT_EQ(ItemText(176), L"3");
    EXPECT_EQ(ItemText(175), L"TT-101");
    EXPECT_EQ(ItemText(6030), L"Change address of HART slave device and child DTM address and tag.");
}

TEST_F(DeviceAndDtmPage, DefaultSystemTagShowsZeroAndTheText) {
    // With exactly this text in 1007 the page does not ask the channel for a child DTM. Both
    // addresses show 0 although 1006 holds 3, and the tag field shows the text itself.
    dtm_.values[1007] = Text(L"Show hidden ActiveX only when asked to do so!");
    OpenPage();
    EXPECT_EQ(ItemText(174), L"0");
    EXPECT_EQ(ItemText(176), L"0");
    EXPECT_EQ(ItemText(175), L"Show hidden ActiveX only when asked to do so!");
    for (const auto& j : journal_) EXPECT_NE(j.rfind(L"GetChildDtmInfoBySysTag", 0), 0u) << j;
}

TEST_F(DeviceAndDtmPage, OfflineOnlyTheDtmPartIsEditable) {
    // In state 8 the device cannot be reached, so its address and the check box that couples both
    // addresses are locked. The DTM's tag and address remain open, and 6010 waits for a first
    // change while OK does not.
    OpenPage();
    Editable(8);
    EXPECT_FALSE(Enabled(174));
    EXPECT_FALSE(Checked(173));
    EXPECT_FALSE(Enabled(173));
    EXPECT_TRUE(Enabled(175));
    EXPECT_TRUE(Enabled(176));
    EXPECT_TRUE(Enabled(IDOK));
    EXPECT_FALSE(Enabled(6010)) << "nothing changed yet";
}

TEST_F(DeviceAndDtmPage, DeviceInUseLocksBothParts) {
    // Each pair is a polling address and its in-use mark. The device at 3, the one in parameter
    // 1006, is marked, so everything locks although state 12 would otherwise allow editing.
    channel_.devices = {{1, 1}, {3, 1}};
    OpenPage();
    Editable(12);
    for (int id : {174, 175, 176, 173, IDOK, 6010}) EXPECT_FALSE(Enabled(id)) << id;
}

TEST_F(DeviceAndDtmPage, SyncCopiesTheSlaveAddressAndKeepsTheDtmFieldDisabled) {
    channel_.devices = {{3, 0}};
    OpenPage();
    Editable(12);
    SendMessageW(Item(173), BM_SETCHECK, BST_CHECKED, 0);
    // BM_SETCHECK changes the box without telling its parent, so the click notification is sent by
    // hand to make the page react to the new state.
    SendMessageW(host_->page(), WM_COMMAND, MAKEWPARAM(173, BN_CLICKED), reinterpret_cast<LPARAM>(Item(173)));
    ASSERT_TRUE(Checked(173));
    Type(174, L"5");
    EXPECT_EQ(ItemText(176), L"5");
    EXPECT_FALSE(Enabled(176));
    EXPECT_TRUE(Enabled(174));
    EXPECT_TRUE(Shown(185));
    EXPECT_TRUE(Shown(186));
    EXPECT_TRUE(Enabled(6010));

    journal_.clear();
    host_->Click(6010);
    // The device is changed before the DTM. The 5 typed for the device also reaches the DTM
    // through the coupled field, and the unchanged tag TT-101 is sent along because the call takes
    // address and tag together.
    EXPECT_EQ(journal_, (std::vector<std::wstring>{L"ChangeAddress 3 5", L"ChangeAddress done",
                                                   L"SetDeviceDtmInfo SYS-1 5 TT-101"}));
    EXPECT_FALSE(Shown(185)) << "the applied values are the new baseline";
    EXPECT_FALSE(Enabled(6010));
}

TEST_F(DeviceAndDtmPage, SlaveAddressOutOfRangeShowsTheErrorAndOkStays) {
    OpenPage();
    Editable(12);
    SendMessageW(Item(173), BM_SETCHECK, BST_UNCHECKED, 0);
    // 64 is one above the highest address. The mark 183 appears on typing, while the error text
    // waits for OK, which then makes no channel call at all and keeps the page open.
    Type(174, L"64");
    EXPECT_TRUE(Shown(183));
    journal_.clear();
    host_->Click(IDOK);
    EXPECT_EQ(ItemText(6030), L"The address for the HART slave device is out of range.");
    EXPECT_TRUE(Shown(180));
    EXPECT_FALSE(Shown(6029));
    EXPECT_FALSE(Closed());
    EXPECT_TRUE(journal_.empty());
    EXPECT_EQ(ItemText(174), L"64") << "the input stays";
}

TEST_F(DeviceAndDtmPage, OnlyTheTagChangedAppliesWithoutAnAddressChange) {
    OpenPage();
    Editable(12);
    Type(175, L"TT-202");
    EXPECT_TRUE(Shown(187));
    EXPECT_TRUE(Enabled(6010));
    journal_.clear();
    host_->Click(6010);
    // The device's address is unchanged, so no ChangeAddress comes first; the DTM receives its old
    // address 3 with the new tag.
    EXPECT_EQ(journal_, (std::vector<std::wstring>{L"SetDeviceDtmInfo SYS-1 3 TT-202"}));
}

TEST_F(DeviceAndDtmPage, RefusedAddressChangeWritesNothingOfTheDtm) {
    OpenPage();
    Editable(12);
    // The refusal ends the sequence before SetDeviceDtmInfo. Otherwise the child DTM would point
    // to address 9 while the device still answered at 3.
    channel_.changeResult = static_cast<HRESULT>(0xD0120001);
    Type(174, L"9");
    journal_.clear();
    host_->Click(IDOK);
    EXPECT_EQ(journal_, (std::vector<std::wstring>{L"ChangeAddress 3 9", L"ChangeAddress done"}));
    EXPECT_EQ(ItemText(6030), L"target address exists");
    EXPECT_TRUE(Shown(180));
    EXPECT_FALSE(Closed());
}

TEST_F(DeviceAndDtmPage, RefusedDtmChangeShows5029) {
    OpenPage();
    // Offline the device's address is locked, so the DTM's change is the only step and its failure
    // is what the status shows.
    Editable(8);
    channel_.setInfoResult = E_FAIL;
    Type(175, L"X");
    host_->Click(6010);
    EXPECT_EQ(ItemText(6030), L"SetParameters for the new DeviceDTM failed!");
}

TEST_F(DeviceAndDtmPage, ReleaseWithChangesAsks) {
    OpenPage();
    Editable(8);
    Type(175, L"TT-303");
    VARIANT_BOOL released = VARIANT_TRUE;
    // This answer refuses the release and leaves the page working, so the same page can be asked
    // again below. The answer 6 applies the pending tag through the channel first and then lets
    // the page go.
    dtm_.answer = 2;
    EXPECT_EQ(page_->PrepareToRelease(&released), S_FALSE);
    EXPECT_EQ(released, VARIANT_FALSE);
    EXPECT_EQ(dtm_.Count(L"ask Apply changes?|Warning|35"), 1);
    journal_.clear();
    dtm_.answer = 6;
    EXPECT_EQ(page_->PrepareToRelease(&released), S_OK);
    EXPECT_EQ(released, VARIANT_TRUE);
    EXPECT_EQ(journal_, (std::vector<std::wstring>{L"SetDeviceDtmInfo SYS-1 3 TT-303"}));
}

// ------------------------------------------------------------ screenshots

// Each page in its main states under Xvfb (skipped headless).

TEST_F(NewAddressPage, Screenshots) {
    PAGE_SHOTS_NEED_DISPLAY();
    Unlock(8);
    EXPECT_TRUE(pagehost::PageShot(host_->page(), pagehost::kPageShots, L"new_address.png", L"New address of the device DTM"));
}

TEST_F(DtmAddressPage, Screenshots) {
    PAGE_SHOTS_NEED_DISPLAY();
    OpenPage();
    Unlock(8);
    activex_->SetProperty(I4(9993), Bool(true));
    EXPECT_TRUE(pagehost::PageShot(host_->page(), pagehost::kPageShots, L"dtm_address_offline.png", L"DTM address (offline)"));
}

TEST_F(SlaveAddressPage, Screenshots) {
    PAGE_SHOTS_NEED_DISPLAY();
    OpenPage();
    Unlock(8);
    EXPECT_TRUE(pagehost::PageShot(host_->page(), pagehost::kPageShots, L"slave_address_offline.png", L"Slave address (offline)"));
    Unlock(12);
    Type(6017, L"4");
    EXPECT_TRUE(pagehost::PageShot(host_->page(), pagehost::kPageShots, L"slave_address_online.png", L"Slave address (online)"));
}

TEST_F(DeviceAndDtmPage, Screenshots) {
    PAGE_SHOTS_NEED_DISPLAY();
    // The device at 3 is listed as not in use; a mark of 1 would lock all fields and the online
    // picture would show none of them editable.
    channel_.devices = {{3, 0}};
    OpenPage();
    Editable(8);
    EXPECT_TRUE(pagehost::PageShot(host_->page(), pagehost::kPageShots, L"device_and_dtm_address_offline.png",
                                   L"Device and DTM address (offline)"));
    Editable(12);
    EXPECT_TRUE(pagehost::PageShot(host_->page(), pagehost::kPageShots, L"device_and_dtm_address_online.png",
                                   L"Device and DTM address (online)"));
}

// ------------------------------------------------------------ shipped translation

using pagehost::TranslatingDtm;

// One row checks one item twice: its English text after opening and its German text after the
// language change.
struct TranslatedText {
    const wchar_t* progId;
    int function;
    int item;
    const wchar_t* english;
    const wchar_t* german;
};

// Each page kind with the shipped file: after the frame's change to German an
// item of the page reads German.
TEST_F(AddressPage, ShippedTranslationGivesEachPageGermanTextsAfterALanguageChange) {
    // The rows open different kinds of page, so the parameters of all of them are set beforehand.
    dtm_.values[1006] = Byte(3);
    dtm_.values[1007] = Text(L"SYS-1");
    dtm_.values[1012] = com::Variant(5L);
    dtm_.values[1013] = Text(L"PT-7");
    // Two pages appear twice, once for a fixed label and once for the notice in 6030, as the two
    // kinds of text reach the page by different ways. The umlauts stand directly in the literals,
    // so the comparison depends on the compiler reading this file in the encoding it is saved in.
    const TranslatedText cases[] = {
        {L"qxFDT.viDuduDiviDEDu2_ChannelConfig", 3, 6043, L"Channel Properties", L"Kanaleigenschaften"},
        // The notices the pages take from the DTM's messages.
        {L"qxFDT.viDuduDiviDEDu2_ChannelConfig", 3, 6030,
         L"Communication settings can only be changed when the DTM is offline.",
         L"Kommunikationseinstellungen können nur geändert werden, wenn der DTM offline ist."},
        {L"qxFDT.viDuduDiviDEDu2_SetDevAndDtmAddr", 10, 6030,
         L"Change address of HART slave device and child DTM address and tag.",
         L"Adresse des HART-Slave-Geräts sowie Adresse und Tag des untergeordneten DTM ändern."},
        {L"qxFDT.viDuduDiviDEDu2_DeviceListCtrl", 2, 6012, L"Update List", L"Liste aktualisieren"},
        {L"qxFDT.viDuduDiviDEDu2_SetSlaveAddrCtrl", 12, 6010, L"Change Address", L"Adresse ändern"},
        {L"qxFDT.viDuduDiviDEDu2_SetDevAndDtmAddr", 10, 178, L"Child DTM Address:", L"Kind-DTM-Adresse:"},
        {L"qxFDT.viDuduDiviDEDu2_SetDevDtmAddrCtrl", 11, 6060, L"DTM ID:", L"DTM-ID:"},
        {L"qxFDT.viDuduDiviDEDu2_GetAddrForDtm", 9, 6078, L"New Address:", L"Neue Adresse:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.progId);
        // Each row needs a new DTM: the previous one has been switched to German, and the English
        // check would fail with it.
        com::ComPtr<IUnknown> dtm = TranslatingDtm();
        ASSERT_TRUE(dtm);
        dtm_.translation = dtm.get();
        ASSERT_EQ(Open(c.progId, c.function), S_OK);
        EXPECT_EQ(ItemText(c.item), c.english);
        // A fatal assertion inside the helper only leaves the helper. The wrapper ends this test
        // as well, so that no German text is checked after a failed switch.
        ASSERT_NO_FATAL_FAILURE(pagehost::SwitchToGerman(dtm.get(), activex_.get()));
        EXPECT_EQ(ItemText(c.item), c.german);
        // The page is closed before the translation is taken away, and both happen before dtm
        // gives up its reference at the end of the pass.
        ClosePage();
        dtm_.translation = nullptr;
    }
}

// Each address page in frames below and above its dialog's size, in English
// and in German: it scrolls to every item below, and above the wide items grow
// with the frame and the buttons follow its edge.
struct LayoutCase {
    const wchar_t* progId;
    int function;
    pagehost::PageLayout layout;
};

// Joins the page fixture with the parameter interface that TEST_P needs, so each layout case runs
// as a test of its own with a new page.
class AddressPageLayout : public AddressPage, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(AddressPageLayout, LaysItselfOutForTheFrameSizeWithScreenshots) {
    dtm_.values[1006] = Byte(3);
    dtm_.values[1007] = Text(L"SYS-1");
    dtm_.values[1012] = com::Variant(5L);
    dtm_.values[1013] = Text(L"PT-7");
    com::ComPtr<IUnknown> dtm = pagehost::TranslatingDtm();
    ASSERT_TRUE(dtm);
    dtm_.translation = dtm.get();
    ASSERT_EQ(Open(GetParam().progId, GetParam().function), S_OK);
    // In state 8 the slave address page shows its full sentence in 6030 instead of a single space,
    // so the layout is checked with the long status text.
    Unlock(8);
    pagehost::ExpectLayoutForFrameSizes(host_->page(), GetParam().layout, L"");
    ASSERT_NO_FATAL_FAILURE(pagehost::SwitchToGerman(dtm.get(), activex_.get()));
    // Checked again after the switch because the texts change their lengths. The suffix tells this
    // run from the English one.
    pagehost::ExpectLayoutForFrameSizes(host_->page(), GetParam().layout, L"_german");
    ClosePage();
}

// The ids are those of each page's own dialog, so a control that is added or renumbered there
// needs its entry here. The 1 in the last row is IDOK, which that page has beside 6010.
INSTANTIATE_TEST_SUITE_P(
    EachPage, AddressPageLayout,
    ::testing::Values(
        LayoutCase{L"qxFDT.viDuduDiviDEDu2_GetAddrForDtm", 9,
                   {L"new_address", {6010, 6028, 6063}, {6078, 6017}, {5027, 6080, 6021, 5028}, {}}},
        LayoutCase{L"qxFDT.viDuduDiviDEDu2_SetDevDtmAddrCtrl", 11,
                   {L"dtm_address", {6010, 6028, 6063}, {}, {5027, 6030, 6080, 6025, 6021, 5028}, {6060, 6078, 6017}}},
        LayoutCase{L"qxFDT.viDuduDiviDEDu2_SetSlaveAddrCtrl", 12,
                   {L"slave_address", {6010, 6028, 6063}, {167, 6017}, {5027, 165, 6030, 5028}, {166, 6016, 168}}},
        LayoutCase{L"qxFDT.viDuduDiviDEDu2_SetDevAndDtmAddr", 10,
                   {L"device_and_dtm_address", {1, 6010, 6028, 6063}, {}, {5027, 6030, 6080, 175, 5028},
                    {173, 174, 176}}}));

// In German every label and button of the channel configuration and device
// list pages holds its whole text.
TEST_F(AddressPage, GermanTextsFitTheirItemsWithScreenshots) {
    struct Case {
        const wchar_t* progId;
        int function;
        std::vector<int> items;
        const wchar_t* shot;
    };
    const Case cases[] = {
        {L"qxFDT.viDuduDiviDEDu2_ChannelConfig", 3, {6007, 6044, 6045, 6046, 1, 6010, 6028, 6063},
         L"channel_config_german.png"},
        {L"qxFDT.viDuduDiviDEDu2_DeviceListCtrl", 2, {6012, 6015, 5026, 6028, 6063}, L"device_list_german.png"},
    };
    wchar_t display[64] = {};
    const bool shots = GetEnvironmentVariableW(L"DISPLAY", display, 64) != 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.progId);
        com::ComPtr<IUnknown> dtm = TranslatingDtm();
        ASSERT_TRUE(dtm);
        dtm_.translation = dtm.get();
        ASSERT_EQ(Open(c.progId, c.function), S_OK);
        ASSERT_NO_FATAL_FAILURE(pagehost::SwitchToGerman(dtm.get(), activex_.get()));
        for (int id : c.items) {
            std::wstring text;
            // A text that does not fit is reported with its id and content, and the loop goes on,
            // so one run names all the items that are too narrow.
            EXPECT_TRUE(pagehost::TextFits(Item(id), &text)) << id << " " << text;
        }
        if (shots) {
            EXPECT_TRUE(pagehost::PageShot(host_->page(), pagehost::kPageShots, c.shot, L"German"));
        }
        ClosePage();
        dtm_.translation = nullptr;
    }
}

}  // namespace
