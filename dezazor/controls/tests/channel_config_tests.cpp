// The channel configuration page hosted by atl.dll against a recording DTM:
// the lock and notice by DTM state, the marks, the status notifications, the
// apply bracket and the question on release.
#include <windows.h>
#include <ole2.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "com/Bstr.h"
#include "com/ComPtr.h"
#include "com/Variant.h"
#include "hosted_page.h"
#include "page_layout.h"
#include "page_look.h"
#include "page_shots.h"
#include "no_dispatch.h"
#include "qxFdtInterfaces.h"
#include "qxFdtParameterHandler.h"
#include "recording_dtm.h"
#include "scanpanel_support.h"
#include "translating_dtm.h"

using pagehost::I4;
using scantest::PumpUntil;
using scantest::RecordingDtm;

namespace {

constexpr wchar_t kProgId[] = L"qxFDT.viDuduDiviDEDu2_ChannelConfig";

// The recording DTM that also answers parameter reads (every parameter
// editable) and takes validated values, recorded as "stored <id> <value>".
class StoringDtm : public RecordingDtm, public IqxFdtParameterValidation {
public:
    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
        if (ppv != nullptr && IsEqualIID(iid, __uuidof(IqxFdtParameterValidation))) {
            *ppv = static_cast<IqxFdtParameterValidation*>(this);
            AddRef();
            return S_OK;
        }
        return RecordingDtm::QueryInterface(iid, ppv);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return RecordingDtm::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return RecordingDtm::Release(); }
    PAGETEST_NO_DISPATCH

    STDMETHODIMP GetParameter(VARIANT, VARIANT* value, BSTR*, unsigned short* type, VARIANT*, VARIANT*, VARIANT*,
                              VARIANT* flags) override {
        VariantClear(value);
        value->vt = VT_UI4;
        value->ulVal = 0;
        if (type != nullptr) *type = VT_UI4;
        VariantClear(flags);
        flags->vt = VT_UI4;
        flags->ulVal = 1;  // editable
        return S_OK;
    }
    STDMETHODIMP ValidateParameter(VARIANT, VARIANT, long* status) override {
        *status = 2;  // valid, changed
        return S_OK;
    }
    STDMETHODIMP SetValidatedParameterValue(VARIANT id, VARIANT value, VARIANT_BOOL* ok) override {
        calls.push_back(L"stored " + scantest::VariantText(id) + L" " + scantest::VariantText(value));
        *ok = VARIANT_TRUE;
        return S_OK;
    }
};

template <class Dtm>
class ChannelConfigWith : public pagehost::OlePageTest {
protected:
    void SetUp() override {
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(OpenPage(kProgId, 600, 330, L"chan-1", 3, dtm_.AsDtm(), &ok), S_OK);
        ASSERT_EQ(ok, VARIANT_TRUE);
    }
    void Unlock(long state = 8) {
        activex_->SetProperty(I4(9988), I4(0));
        ASSERT_EQ(activex_->OnDtmStateChanged(state), S_OK);
    }

    Dtm dtm_;
};

using ChannelConfig = ChannelConfigWith<RecordingDtm>;
using ChannelConfigStoring = ChannelConfigWith<StoringDtm>;

TEST_F(ChannelConfig, InitRegistersAndTellsTheDtmThePageOpened) {
    ASSERT_GE(dtm_.calls.size(), 2u);
    EXPECT_EQ(dtm_.calls.front(), L"register chan-1 control");
    EXPECT_EQ(dtm_.Count(L"status 3 0"), 1);
    // Locked from the start until the DTM's property 9988 says otherwise.
    EXPECT_FALSE(Enabled(6008));
    EXPECT_TRUE(Shown(6030));
}

TEST_F(ChannelConfig, OnlineLocksTheInputsAndShowsTheNotice) {
    Unlock();
    const int inputs[] = {6007, 6008, 6009, 6011, 6010};
    for (int id : inputs) EXPECT_TRUE(Enabled(id)) << id;
    EXPECT_FALSE(Shown(6029));
    EXPECT_FALSE(Shown(6030));

    ASSERT_EQ(activex_->OnDtmStateChanged(12), S_OK);
    for (int id : inputs) EXPECT_FALSE(Enabled(id)) << id;
    for (int id : {1, 6028}) EXPECT_TRUE(Enabled(id)) << id;
    EXPECT_TRUE(Shown(6029));
    EXPECT_TRUE(Shown(6030));
    wchar_t text[200] = {};
    GetDlgItemTextW(host_->page(), 6030, text, 200);
    EXPECT_STREQ(text, L"Communication settings can only be changed when the DTM is offline.");

    // Going offline again unlocks.
    ASSERT_EQ(activex_->OnDtmStateChanged(8), S_OK);
    EXPECT_TRUE(Enabled(6008));
    EXPECT_FALSE(Shown(6030));
}

TEST_F(ChannelConfig, WithoutEditingAllowedThePrimaryMasterStaysDisabled) {
    VARIANT no;
    VariantInit(&no);
    no.vt = VT_BOOL;
    no.boolVal = VARIANT_FALSE;
    activex_->SetProperty(I4(9993), no);
    Unlock();
    EXPECT_FALSE(Enabled(6007));
    for (int id : {6008, 6009, 6011, 6010}) EXPECT_TRUE(Enabled(id)) << id;
}

// The check box follows the base's editable flag, which the edit mode clears
// while editing is not allowed to this page.
TEST_F(ChannelConfig, ThePrimaryMasterFollowsTheEditableFlag) {
    Unlock();
    ASSERT_TRUE(Enabled(6007));
    ASSERT_EQ(activex_->UpdateEditMode(FALSE), S_OK);
    ASSERT_EQ(activex_->OnDtmStateChanged(8), S_OK);
    EXPECT_FALSE(Enabled(6007));
    for (int id : {6008, 6009, 6011, 6010}) EXPECT_TRUE(Enabled(id)) << id;
}

TEST_F(ChannelConfig, MarksFollowTheEntryStates) {
    struct Case {
        long id, state;
        int shown, hidden;
    };
    const Case cases[] = {
        {1002, 6, 191, 192}, {1002, 2, 192, 191}, {1003, 4, 193, 194}, {1015, 2, 197, 196}, {1001, 2, 195, 0},
    };
    for (const Case& c : cases) {
        activex_->SetParameterStateByID(c.id, c.state);
        EXPECT_TRUE(Shown(c.shown)) << c.id << " " << c.state;
        if (c.hidden) {
            EXPECT_FALSE(Shown(c.hidden)) << c.id << " " << c.state;
        }
    }
    activex_->SetParameterStateByID(1001, 0);
    EXPECT_FALSE(Shown(195));
    activex_->SetParameterStateByID(1002, 0);
    EXPECT_FALSE(Shown(191));
    EXPECT_FALSE(Shown(192));
}

// The marks start hidden and are the module's own small icons, like the
// notice icon.
TEST_F(ChannelConfig, MarksStartHiddenAndAreTheModulesSmallIcons) {
    for (int id : {191, 192, 193, 194, 195, 196, 197}) EXPECT_FALSE(Shown(id)) << id;
    HMODULE module = GetModuleHandleW(L"modemdtm.dll");
    ASSERT_NE(module, nullptr);
    const std::pair<int, int> icons[] = {{6029, 211}, {191, 189}, {192, 190}, {195, 190}, {197, 190}};
    for (const auto& [item, resource] : icons)
        EXPECT_TRUE(pagehost::ShowsSmallIcon(host_->page(), item, module, resource)) << item;
}

TEST_F(ChannelConfig, ApplyIsBracketedByEvent52EvenWhenItFails) {
    Unlock();
    activex_->SetParameterStateByID(1002, 2);
    dtm_.calls.clear();
    host_->Click(1);  // OK: the recording DTM refuses the store, so the apply fails
    host_->Click(6028);
    ASSERT_TRUE(PumpUntil([&] { return dtm_.Count(L"close ") > 0; }));
    ASSERT_GE(dtm_.calls.size(), 4u);
    EXPECT_EQ(dtm_.calls[0], L"event 52 vt2 -1");
    EXPECT_EQ(dtm_.calls[1], L"attribute 1002");
    EXPECT_EQ(dtm_.calls[2], L"event 52 vt2 0");
    EXPECT_EQ(dtm_.Count(L"close "), 1) << "a failed apply keeps the page open";

    dtm_.calls.clear();
    host_->Click(6010);
    EXPECT_EQ(dtm_.calls, (std::vector<std::wstring>{L"event 52 vt2 -1", L"attribute 1002", L"event 52 vt2 0"}));
}

TEST_F(ChannelConfig, ReleaseWithoutChangesAsksNothing) {
    VARIANT_BOOL released = VARIANT_FALSE;
    EXPECT_EQ(page_->PrepareToRelease(&released), S_OK);
    EXPECT_EQ(released, VARIANT_TRUE);
    EXPECT_EQ(dtm_.Count(L"ask "), 0);
    EXPECT_EQ(dtm_.calls.back(), L"status 3 1");
    EXPECT_EQ(page_->PrepareToRelease(nullptr), E_INVALIDARG);
}

TEST_F(ChannelConfig, ReleaseWithChangesAsksCancelKeepsNoGoesYesNeedsAWorkingApply) {
    Unlock();
    activex_->SetParameterStateByID(1003, 2);
    VARIANT_BOOL released = VARIANT_TRUE;

    dtm_.answer = 2;  // Cancel
    EXPECT_EQ(page_->PrepareToRelease(&released), S_FALSE);
    EXPECT_EQ(released, VARIANT_FALSE);
    EXPECT_EQ(dtm_.Count(L"ask Apply changes?|Warning|35"), 1);
    EXPECT_EQ(dtm_.Count(L"status 3 1"), 0);

    dtm_.answer = 6;  // Yes, but the apply fails: the page stays
    EXPECT_EQ(page_->PrepareToRelease(&released), S_FALSE);
    EXPECT_EQ(released, VARIANT_FALSE);
    EXPECT_EQ(dtm_.Count(L"status 3 1"), 0);

    dtm_.answer = 7;  // No: closes without writing
    dtm_.calls.clear();
    EXPECT_EQ(page_->PrepareToRelease(&released), S_OK);
    EXPECT_EQ(released, VARIANT_TRUE);
    EXPECT_EQ(dtm_.Count(L"attribute "), 0);
    EXPECT_EQ(dtm_.calls.back(), L"status 3 1");
}

// Apply stores each changed entry by its parameter id, between the bracket.
TEST_F(ChannelConfigStoring, ApplyStoresTheChangedEntryInTheDtm) {
    Unlock();
    SetDlgItemTextW(host_->page(), 6008, L"7");
    activex_->SetParameterStateByID(1002, 3);  // editable, changed
    dtm_.calls.clear();
    host_->Click(6010);
    ASSERT_GE(dtm_.calls.size(), 3u);
    EXPECT_EQ(dtm_.calls.front(), L"event 52 vt2 -1");
    EXPECT_EQ(dtm_.calls.back(), L"event 52 vt2 0");
    EXPECT_EQ(dtm_.Count(L"stored "), 1);
    EXPECT_EQ(dtm_.Count(L"stored 1002 7"), 1);
}

// A value applied to the data set leaves the device behind it: once the DTM
// is online, closing offers the download (event 50 on Yes, nothing on No).
TEST_F(ChannelConfigStoring, ApplyToTheDataSetMakesReleaseOfferTheDownloadWhileOnline) {
    struct Case {
        long answer;
        int downloads;
    };
    for (const Case c : {Case{7, 0}, Case{6, 1}}) {
        SCOPED_TRACE(c.answer);
        if (c.answer == 6) {  // a fresh page for the second case
            ClosePage();
            dtm_.calls.clear();
            VARIANT_BOOL ok = VARIANT_FALSE;
            ASSERT_EQ(OpenPage(kProgId, 600, 330, L"chan-2", 3, dtm_.AsDtm(), &ok), S_OK);
            ASSERT_EQ(ok, VARIANT_TRUE);
        }
        Unlock();
        SetDlgItemTextW(host_->page(), 6008, L"7");
        activex_->SetParameterStateByID(1002, 3);  // editable, changed
        host_->Click(6010);
        ASSERT_EQ(dtm_.Count(L"stored 1002 7"), 1);
        ASSERT_EQ(activex_->OnDtmStateChanged(12), S_OK);
        dtm_.answer = c.answer;
        VARIANT_BOOL released = VARIANT_FALSE;
        EXPECT_EQ(page_->PrepareToRelease(&released), S_OK);
        EXPECT_EQ(released, VARIANT_TRUE);
        EXPECT_EQ(dtm_.Count(L"ask Parameter changed in the DTM, do you want to store the changes to the "
                             L"device?|Download Parameters|35"),
                  1);
        EXPECT_EQ(dtm_.Count(L"event 50 vt8"), c.downloads);
        EXPECT_EQ(dtm_.Count(L"event 49"), 0);
    }
}

// Nothing applied, nothing offered: the release online asks no question.
TEST_F(ChannelConfigStoring, ReleaseOnlineWithoutAnApplyAsksNothing) {
    Unlock();
    ASSERT_EQ(activex_->OnDtmStateChanged(12), S_OK);
    VARIANT_BOOL released = VARIANT_FALSE;
    EXPECT_EQ(page_->PrepareToRelease(&released), S_OK);
    EXPECT_EQ(dtm_.Count(L"ask "), 0);
}

// The recording DTM whose parameter values, states and attributes are a
// real DTM's (with the shipped translation), as a frame's page sees them.
class RealValuesDtm : public RecordingDtm {
public:
    RealValuesDtm() : real_(pagehost::TranslatingDtm()) {
        handler_.QueryFrom(real_.get());
        info_.QueryFrom(real_.get());
        translation = real_.get();
    }
    STDMETHODIMP GetParameterValue(VARIANT id, VARIANT* value) override {
        return handler_ ? handler_->GetParameterValue(id, value) : E_FAIL;
    }
    STDMETHODIMP GetParameter(VARIANT id, VARIANT* value, BSTR* name, unsigned short* type, VARIANT* lower,
                              VARIANT* upper, VARIANT* def, VARIANT* flags) override {
        return handler_ ? handler_->GetParameter(id, value, name, type, lower, upper, def, flags) : E_FAIL;
    }
    STDMETHODIMP GetParameterAttribute(VARIANT id, VARIANT attribute, VARIANT* value) override {
        return info_ ? info_->GetParameterAttribute(id, attribute, value) : E_FAIL;
    }
    IUnknown* real() const { return real_.get(); }

private:
    com::ComPtr<IUnknown> real_;
    com::ComPtr<IqxFdtParameterHandler4> handler_;
    com::ComPtr<IqxFdtParameterInfo> info_;
};

using ChannelConfigReal = ChannelConfigWith<RealValuesDtm>;

// The page against the real DTM's values under Xvfb (skipped headless), in
// English and in German: offline with all four settings, and online, locked.
TEST_F(ChannelConfigReal, Screenshots) {
    PAGE_SHOTS_NEED_DISPLAY();
    Unlock();
    EXPECT_TRUE(Shown(6007));
    EXPECT_TRUE(Shown(6011));
    EXPECT_TRUE(pagehost::PageShot(host_->page(), L"modemdtm_page_shots", L"channel_config_real.png",
                                   L"Channel configuration (real DTM)"));
    ASSERT_NO_FATAL_FAILURE(pagehost::SwitchToGerman(dtm_.real(), activex_.get()));
    EXPECT_TRUE(pagehost::PageShot(host_->page(), L"modemdtm_page_shots", L"channel_config_real_german.png",
                                   L"Kanalkonfiguration"));
    ASSERT_EQ(activex_->OnDtmStateChanged(12), S_OK);
    EXPECT_TRUE(pagehost::PageShot(host_->page(), L"modemdtm_page_shots", L"channel_config_real_german_online.png",
                                   L"Kanalkonfiguration (online)"));
}

// Below its dialog's size the page scrolls to every item; above it the
// notice, the group, the header and the footer grow with the frame and the
// buttons follow its corner; in English and in German.
TEST_F(ChannelConfigReal, LaysItselfOutForTheFrameSizeWithScreenshots) {
    Unlock();
    const pagehost::PageLayout layout{
        L"channel_config", {1, 6010, 6028, 6063}, {}, {6030, 6043, 5027, 5028}, {6007, 6008, 6044}};
    pagehost::ExpectLayoutForFrameSizes(host_->page(), layout, L"");
    ASSERT_NO_FATAL_FAILURE(pagehost::SwitchToGerman(dtm_.real(), activex_.get()));
    pagehost::ExpectLayoutForFrameSizes(host_->page(), layout, L"_german");
}

// The page's main states under Xvfb (skipped headless): offline with a
// changed and a wrong entry marked, and online, locked with its notice.
TEST_F(ChannelConfigStoring, Screenshots) {
    PAGE_SHOTS_NEED_DISPLAY();
    Unlock();
    SetDlgItemTextW(host_->page(), 6008, L"7");
    activex_->SetParameterStateByID(1002, 2);  // changed
    activex_->SetParameterStateByID(1003, 4);  // wrong
    EXPECT_TRUE(pagehost::PageShot(host_->page(), L"modemdtm_page_shots", L"channel_config_offline.png",
                                   L"Channel configuration (offline)"));
    ASSERT_EQ(activex_->OnDtmStateChanged(12), S_OK);
    EXPECT_TRUE(pagehost::PageShot(host_->page(), L"modemdtm_page_shots", L"channel_config_online.png",
                                   L"Channel configuration (online)"));
}

}  // namespace
