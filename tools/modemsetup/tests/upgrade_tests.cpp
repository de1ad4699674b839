// The USB modem's EEPROM upgrade against a simulated modem behind its
// kernel-mode driver, with synthetic loader, firmware and descriptor images.
#include <gtest/gtest.h>

#include <deque>

#include "../../../sim/usb/eeprom_modem_sim.h"
#include "model/upgrade_image.h"
#include "upgrade.h"

using namespace setup;

namespace {

// Builds one 20-byte record: count, address low byte first, type, then 16 data bytes. The first
// count of them run fill, fill + 1 and so on, and the rest stay zero. count must not exceed 16, or
// the loop writes past the end of the vector.
std::vector<uint8_t> Record(uint8_t count, uint16_t address, uint8_t type, uint8_t fill) {
    std::vector<uint8_t> r(20, 0);
    r[0] = count;
    r[1] = static_cast<uint8_t>(address);
    r[2] = static_cast<uint8_t>(address >> 8);
    r[3] = type;
    for (int i = 0; i < count; ++i) r[4 + i] = static_cast<uint8_t>(fill + i);
    return r;
}

// Gives 68 full data records and a closing record of type 1, 69 * 20 = 1380 bytes in all. The
// refusal cases at the end cut and patch the image by these numbers.
std::vector<uint8_t> Loader() {
    std::vector<uint8_t> image;
    for (int i = 0; i < 68; ++i) {
        const auto r = Record(16, static_cast<uint16_t>(i * 16), 0, static_cast<uint8_t>(i));
        image.insert(image.end(), r.begin(), r.end());
    }
    const auto end = Record(0, 0, 1, 0);
    image.insert(image.end(), end.begin(), end.end());
    return image;
}

// 781 code bytes from address 0: 48 full records and one of 13.
std::vector<uint8_t> Firmware() {
    std::vector<uint8_t> image;
    for (int i = 0; i < 49; ++i) {
        // The last record starts at 48 * 16 = 768, and its 13 bytes end the code at 781.
        const auto r = Record(i < 48 ? 16 : 13, static_cast<uint16_t>(i * 16), 0, static_cast<uint8_t>(3 * i));
        image.insert(image.end(), r.begin(), r.end());
    }
    const auto end = Record(0, 0, 1, 0);
    image.insert(image.end(), end.begin(), end.end());
    return image;
}

// The values count up from 0x40 and are all different, so a byte that lands at the wrong offset
// shows as a mismatch.
std::vector<uint8_t> Descriptor() {
    std::vector<uint8_t> d(40);
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(0x40 + i);
    return d;
}

// Answers the questions from a script (cancel when it runs out).
class ScriptedUi : public UpgradeUi {
public:
    std::deque<bool> answers;
    std::vector<Question> asked;
    std::vector<Notice> told;
    std::size_t lastWrite = 0, lastVerify = 0;
    bool AskRetry(Question q) override {
        // The question is noted before an answer is looked up, so a cancelled question appears in
        // asked too.
        asked.push_back(q);
        if (answers.empty()) return false;
        const bool a = answers.front();
        answers.pop_front();
        return a;
    }
    void Tell(Notice n) override { told.push_back(n); }
    // Keeps just the latest position of each pass. Run reports a + 1, so after a complete pass
    // this equals the image size.
    void Progress(bool verifying, std::size_t position, std::size_t) override {
        (verifying ? lastVerify : lastWrite) = position;
    }
};

class Upgrade : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no test runs with images_ unfilled.
    void SetUp() override {
        auto images = ReadUpgradeImages(Loader(), Firmware(), Descriptor());
        ASSERT_TRUE(images);
        images_ = *images;
    }
    // Prepare and Run; true when upgraded.
    bool Upgrade_(sim::EepromModemSim& modem, ScriptedUi& ui) {
        HANDLE h = modem.Open("\\\\.\\_viDUDU_USB0");
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        ModemUpgrade upgrade(modem, h, images_, 0x08CC, ui);
        // Run relies on the loader and the modem id that Prepare puts in place, so the short
        // circuit keeps it from starting after a refusal.
        const bool ok = upgrade.Prepare() && upgrade.Run();
        modem.Close(h);
        return ok;
    }
    UpgradeImages images_;
};

}  // namespace

TEST_F(Upgrade, TheBootImageIsWrittenAndVerifiedByteForByte) {
    sim::EepromModemSim modem;
    ScriptedUi ui;
    ASSERT_TRUE(Upgrade_(modem, ui));
    EXPECT_TRUE(ui.asked.empty());
    EXPECT_TRUE(ui.told.empty());
    EXPECT_EQ(modem.downloaded, Loader()) << "the loader goes to the driver unchanged";

    // 0x1234 has to match the id the simulated modem answers with, because Prepare reads that id
    // and Run builds it into the image.
    auto expected = BuildEepromImage(images_.code, images_.descriptor, 0x08CC, 0x1234);
    ASSERT_EQ(expected.size(), 841u) << "781 code bytes and 60 of frame";
    EXPECT_EQ(ui.lastWrite, 841u);
    EXPECT_EQ(ui.lastVerify, 841u);
    // The built image starts with 0xB1. The finished EEPROM differs from it in this one byte,
    // which Run rewrites at the very end.
    expected[0] = 0xB2;
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), modem.eeprom.begin()));
    // The marker: 0xB1 first, 0xB2 only after every byte was verified.
    ASSERT_FALSE(modem.writes.empty());
    EXPECT_EQ(modem.writes.front().address, 0);
    EXPECT_EQ(modem.writes.front().value, 0xB1);
    EXPECT_EQ(modem.writes.back().address, 0);
    EXPECT_EQ(modem.writes.back().value, 0xB2);
    // 841 image bytes plus the final marker; a verify pass without mismatches rewrites nothing.
    EXPECT_EQ(modem.writes.size(), 842u);
    // Header and frame of the boot format.
    EXPECT_EQ(modem.eeprom[1], 0xCC);
    EXPECT_EQ(modem.eeprom[2], 0x08);
    EXPECT_EQ(modem.eeprom[3], 0x30);
    // The code length is stored high byte first: 781 is 0x030D, so 0x03 and then 0x0D. The vendor
    // id 0x08CC above is stored low byte first.
    EXPECT_EQ(modem.eeprom[7], 781 >> 8);
    EXPECT_EQ(modem.eeprom[8], 781 & 0xFF);
    EXPECT_EQ(modem.eeprom[11 + 781 + 1], 0x28);
    // The id 0x1234 replaces descriptor bytes 36 and 37, low byte first; the synthetic descriptor
    // held 0x64 and 0x65 there.
    EXPECT_EQ(modem.eeprom[15 + 781 + 36], 0x34) << "the modem id in the descriptor block";
    EXPECT_EQ(modem.eeprom[15 + 781 + 37], 0x12);
    EXPECT_EQ(modem.eeprom[55 + 781], 0x80);
}

TEST_F(Upgrade, FaultsAnsweredByRetryGoOn) {
    // Each case injects one fault at a different level, a bad write status, a bad read status or a
    // failed request, and names the question it must lead to.
    struct Case {
        int failRequests, failWrites, failReads;
        UpgradeUi::Question question;
    } cases[] = {{0, 1, 0, UpgradeUi::Question::Write},
                 {0, 0, 1, UpgradeUi::Question::Read},
                 {1, 0, 0, UpgradeUi::Question::Communication}};
    for (const auto& c : cases) {
        sim::EepromModemSim modem;
        // The id request comes first and has no retry: fail only after it.
        ScriptedUi ui;
        // There is one answer for one fault. A second question would find the script empty, count
        // as a cancel and make Run fail.
        ui.answers = {true};
        HANDLE h = modem.Open("\\\\.\\_viDUDU_USB0");
        ModemUpgrade upgrade(modem, h, images_, 0x08CC, ui);
        ASSERT_TRUE(upgrade.Prepare());
        // Prepare reads the EEPROM as well, so a read fault set before it would be used up there
        // and not in the verify pass of Run.
        modem.failRequests = c.failRequests;
        modem.failWrites = c.failWrites;
        modem.failReads = c.failReads;
        EXPECT_TRUE(upgrade.Run());
        modem.Close(h);
        ASSERT_EQ(ui.asked.size(), 1u);
        EXPECT_EQ(ui.asked[0], c.question);
        EXPECT_EQ(modem.eeprom[0], 0xB2);
    }
}

TEST_F(Upgrade, CancelLeavesNoBootableImageAndSaysSo) {
    sim::EepromModemSim second;
    ScriptedUi cancel;
    HANDLE h2 = second.Open("\\\\.\\_viDUDU_USB0");
    ModemUpgrade again(second, h2, images_, 0x08CC, cancel);
    ASSERT_TRUE(again.Prepare());
    // The write pass still completes, so the fault first shows when the byte is read back. With no
    // scripted answers the Verify question is cancelled, and Run stops before the final marker
    // write.
    second.stuckAddress = 500;  // this byte never takes its value
    EXPECT_FALSE(again.Run()) << "a verify failure is never success";
    second.Close(h2);
    ASSERT_EQ(cancel.asked.size(), 1u);
    EXPECT_EQ(cancel.asked[0], UpgradeUi::Question::Verify);
    ASSERT_EQ(cancel.told.size(), 1u);
    EXPECT_EQ(cancel.told[0], UpgradeUi::Notice::NotBootable);
    EXPECT_EQ(second.eeprom[0], 0xB1) << "the chip does not load the half-written image";
}

TEST_F(Upgrade, CancelOfAWriteFault) {
    sim::EepromModemSim modem;
    ScriptedUi ui;
    HANDLE h = modem.Open("\\\\.\\_viDUDU_USB0");
    ModemUpgrade upgrade(modem, h, images_, 0x08CC, ui);
    ASSERT_TRUE(upgrade.Prepare());
    // The fault hits the first write, at address 0, before Run has noted any byte as written. That
    // is why the cancel brings no NotBootable notice.
    modem.failWrites = 1;
    EXPECT_FALSE(upgrade.Run());
    modem.Close(h);
    EXPECT_EQ(ui.asked, std::vector<UpgradeUi::Question>{UpgradeUi::Question::Write});
    EXPECT_TRUE(ui.told.empty()) << "nothing was written yet";
    EXPECT_EQ(modem.eeprom[0], 0xB2) << "the old image is untouched";
}

TEST_F(Upgrade, WhoIsOfferedTheUpgrade) {
    // Both conditions must hold. In the last row the product id alone rules the modem out,
    // whatever its firmware state.
    struct Case {
        uint16_t product;
        bool old;
        bool needs;
    } cases[] = {{0x0030, true, true}, {0x0030, false, false}, {0x0031, true, false}};
    for (const auto& c : cases) {
        sim::EepromModemConfig cfg;
        cfg.productId = c.product;
        cfg.oldFirmware = c.old;
        sim::EepromModemSim modem(cfg);
        HANDLE h = modem.Open("\\\\.\\_viDUDU_USB0");
        EXPECT_EQ(NeedsUpgrade(modem, h), c.needs) << c.product;
        modem.Close(h);
    }
}

TEST_F(Upgrade, RefusalsBeforeAnythingIsWritten) {
    {
        sim::EepromModemConfig cfg;
        // The id request is then answered with 0x08B2, and Prepare stops on it ahead of the
        // download.
        cfg.upgradedSincePlugged = true;
        sim::EepromModemSim modem(cfg);
        ScriptedUi ui;
        EXPECT_FALSE(Upgrade_(modem, ui));
        EXPECT_EQ(ui.told, std::vector<UpgradeUi::Notice>{UpgradeUi::Notice::UpgradedAlready});
        EXPECT_FALSE(modem.loaderLoaded) << "no download";
    }
    {
        sim::EepromModemSim modem;
        // The loader has been downloaded by the time this is read, since EEPROM reads go through
        // it. The refusal therefore promises no EEPROM writes, not an untouched modem.
        modem.eeprom[5] = 0xB2;  // both reads of address 5 give 0xB2
        ScriptedUi ui;
        EXPECT_FALSE(Upgrade_(modem, ui));
        EXPECT_EQ(ui.told, std::vector<UpgradeUi::Notice>{UpgradeUi::Notice::UnexpectedEeprom});
        EXPECT_TRUE(modem.writes.empty());
    }
}

// The unchanged set has to pass first, and each case then alters a fresh copy in one place, so a
// refusal can come from that change alone.
TEST(UpgradeImagesForm, WrongFormsAreRefused) {
    std::string why;
    auto loader = Loader();
    auto firmware = Firmware();
    auto descriptor = Descriptor();
    EXPECT_TRUE(ReadUpgradeImages(loader, firmware, descriptor, &why)) << why;

    auto shortLoader = loader;
    // 1360 is 1380 - 20, which drops the closing record.
    shortLoader.resize(1360);
    EXPECT_FALSE(ReadUpgradeImages(shortLoader, firmware, descriptor, &why));
    auto unended = loader;
    // This is the type byte of the closing record; 0 turns it into a data record.
    unended[1380 - 20 + 3] = 0;
    EXPECT_FALSE(ReadUpgradeImages(unended, firmware, descriptor, &why));
    auto bigCount = loader;
    // A record has room for 16 data bytes, so a count of 17 would reach into the next one.
    bigCount[0] = 17;
    EXPECT_FALSE(ReadUpgradeImages(bigCount, firmware, descriptor, &why));

    auto noEnd = firmware;
    noEnd.resize(noEnd.size() - 20);
    EXPECT_FALSE(ReadUpgradeImages(loader, noEnd, descriptor, &why));
    auto outside = firmware;
    outside[1] = 0x40;  // address 0x1F40 = 8000: past the buffer
    outside[2] = 0x1F;
    EXPECT_FALSE(ReadUpgradeImages(loader, outside, descriptor, &why));
    auto ragged = firmware;
    // 50 records make 1000 bytes; 1001 is no longer a multiple of 20.
    ragged.push_back(0);
    EXPECT_FALSE(ReadUpgradeImages(loader, ragged, descriptor, &why));
    auto shortDescriptor = descriptor;
    shortDescriptor.pop_back();
    EXPECT_FALSE(ReadUpgradeImages(loader, firmware, shortDescriptor, &why));

    const auto code = BuildFirmwareImage(firmware);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->address, 0);
    // 48 * 16 + 13 = 781: the closing record adds no bytes, and the zero padding of the short
    // record is left out.
    EXPECT_EQ(code->bytes.size(), 781u);
}
