// libFuzzer target: the test program's scan fed with library answers made
// of the input (result, kind, reported length, bytes per entry), and its
// answer parsers on the raw input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "../core/scan.h"

namespace {

// Plays both the modem and the window for a Scanner, so that one input drives a whole scan without
// hardware. Each Receive call takes a three-byte header and then the entry's bytes from the input,
// until fewer than three bytes are left. AddRow and SetTag abort on an address above 63 or a tag
// that is not 8 characters long. The entry point first runs the two answer parsers on the raw
// input, then ticks the scanner over the same bytes.
class Feed : public probe::ScanPort, public probe::ScanView {
public:
    Feed(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    int Send(const probe::Frame& f) override {
        if (f.length > f.bytes.size()) std::abort();
        return 0;
    }
    int Receive(uint8_t& kind, std::span<uint8_t> buffer, std::size_t& length) override {
        // pos_ never passes size_, so this unsigned difference cannot wrap.
        if (size_ - pos_ < 3) return probe::kResultEmpty;
        // Results run from 0 to 15. The bytes 00 40 05 give result 0, kind 0x40 and a reported
        // length of 10, followed by up to ten bytes of data.
        const uint8_t result = data_[pos_] % 16;
        kind = data_[pos_ + 1];
        length = std::size_t{data_[pos_ + 2]} * 2;  // may pass the buffer
        pos_ += 3;
        // The copy is bounded by the buffer and the remaining input, while length keeps the
        // reported value, up to 510.
        const std::size_t n = std::min({length, buffer.size(), size_ - pos_});
        std::copy_n(data_ + pos_, n, buffer.begin());
        pos_ += n;
        return result;
    }
    void AddRow(uint8_t address, const std::string&) override {
        if (address > probe::kLastAddress) std::abort();
    }
    void SetTag(const std::string& tag) override {
        if (tag.size() != 8) std::abort();
    }
    void SetProgress(int ticks) override {
        if (ticks < 0 || ticks >= probe::kTicksPerAddress) std::abort();
    }
    void Stopped() override {}
    bool done() const { return size_ - pos_ < 3; }

private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    // The mask keeps the address within 0 to 63; the same byte is also the first byte of the
    // frame.
    if (size > 0) probe::ParsePollAnswer(bytes, data[0] & 0x3F);
    if (const auto tag = probe::ParseTagAnswer(bytes); tag && tag->size() != 8) std::abort();

    Feed feed(data, size);
    probe::Scanner scanner(feed, feed);
    scanner.Start();
    // A scan without answers takes 64 * 60 = 3840 ticks, so 4096 leaves room for a full one and
    // still bounds the loop.
    for (int i = 0; i < 4096 && scanner.running() && !feed.done(); ++i) scanner.Tick();
    if (scanner.found() > probe::kLastAddress + 1) std::abort();
    return 0;
}
