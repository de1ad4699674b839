// Opening and closing a page through the DTM's page container: a page that
// answers at once and a DTM side with a counted lock. Prints microseconds
// per open+close pair.
#include <chrono>
#include <cstdio>
#include <memory>

#include "PageContainer.h"

namespace {

// Measures what the page container itself costs for one open and close, using a page and a host
// that answer at once with fixed values. Every container entry shares one page object, and the
// host's only state is its lock count. main times 20000 pairs with no other page open, then again
// with ten others, which shows whether the cost grows with the number of open pages.
class QuietPage : public dtm::Page {
public:
    bool HasControl() override { return true; }
    bool HasInfo() override { return true; }
    void TakeFrame() override {}
    std::optional<std::wstring> FunctionCall() override { return L"3"; }
    long OnDtmStateChanged(uint32_t) override { return dtm::kOk; }
    long SetProperty(uint32_t, const dtm::PropertyValue&) override { return dtm::kOk; }
};

class QuietHost : public dtm::PageHost {
public:
    bool HasFrame() override { return true; }
    std::wstring FrameSchemaFolder() override { return L"C:\\schemas\\"; }
    std::wstring DeviceTypeDocument() override { return L"<types/>"; }
    uint32_t UserLevel() override { return 3; }
    std::optional<std::wstring> TranslationFolder() override { return L"C:\\tr\\"; }
    int32_t LanguageId() override { return 1033; }
    bool PrivateDialogs() override { return false; }
    void SendDtmEvent(uint32_t, const std::wstring&) override {}
    std::optional<int32_t> FunctionIdFromCall(const std::wstring&) override { return 3; }
    std::optional<uint8_t> FunctionStatus(int32_t) override { return uint8_t{1}; }
    void FunctionStarted(int32_t) override {}
    void FunctionFinished(int32_t) override {}
    void PageClosed(const std::wstring&) override {}
    // Counts up and so succeeds while the count is not negative. ReleaseDataSetLock tests the
    // count before lowering it: with one lock held it returns true and leaves 0.
    bool LockDataSet() override { return ++locks > 0; }
    bool HoldsLock() override { return locks > 0; }
    bool ReleaseDataSetLock() override { return locks-- > 0; }
    std::optional<CloseAnswer> CloseInFrame(const std::wstring&) override { return std::nullopt; }
    int locks = 0;
};

}  // namespace

int main() {
    QuietHost host;
    dtm::PageContainer container(host);
    auto page = std::make_shared<QuietPage>();
    for (int open : {0, 10}) {
        // These pages are added before the clock starts and are not removed, so they stay open
        // through the second measurement.
        for (int i = 0; i < open; ++i) container.AddActiveX(L"other" + std::to_wstring(i), page, 0);
        constexpr int kRuns = 20000;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kRuns; ++i) {
            // The name is free again after each pair, so every run opens a new entry and not one
            // already present.
            container.AddActiveX(L"page", page, 0);
            container.RemoveActiveX(L"page");
        }
        const double us =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / kRuns;
        // The lock count is read after the last close, so it shows what the pages still open leave
        // held.
        std::printf("page open+close with %2d other pages open: %.3f us (locks held %d)\n", open, us, host.locks);
    }
    return 0;
}
