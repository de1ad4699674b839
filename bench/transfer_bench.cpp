// Upload and download of all parameters through the transfer walk: own
// parameters only, and 100 device parameters on an owner whose simulated
// device answers at once. Prints microseconds per run.
#include <chrono>
#include <cstdio>
#include <map>
#include <vector>

#include "ParameterTransfer.h"

namespace {

// Runs the transfer walk against an owner whose device is a map in memory, so no real input or
// output enters the time. main builds a new owner for each setup and times all downloads before
// all uploads: a download copies entries from value to device, an upload copies them back.
// Parameter ids are always the index plus one, which ClearModified relies on.
class BenchOwner : public qxtransfer::Owner {
public:
    BenchOwner(size_t count, uint32_t parClass) {
        // The flags start with bit 0x2 set. Once ClearModified has turned 0x73 into 0x71, nothing
        // here sets the bit again, so later runs find it cleared.
        for (uint32_t i = 1; i <= count; ++i) params.push_back({i, parClass, 0x73, L"P"});
    }
    bool Online() override { return true; }
    size_t Count() override { return params.size(); }
    bool At(size_t index, qxtransfer::Parameter& p) override {
        p = params[index];
        return true;
    }
    bool Expand(uint32_t id, bool, std::vector<uint32_t>& members) override {
        // Each parameter stands alone: its group is just its own id.
        members.assign(1, id);
        return true;
    }
    Call WriteToDevice(uint32_t id, const std::vector<uint32_t>&) override {
        // Indexing a map adds a missing entry as 0, so neither map needs filling beforehand.
        device[id] = value[id];
        return Call::Done;
    }
    bool ReadFromDevice(uint32_t) override { return true; }
    bool ApplyUploaded(uint32_t id) override {
        value[id] = device[id];
        return true;
    }
    bool ClearModified(uint32_t id) override {
        // Ids start at 1: id 14 is params[13].
        params[id - 1].flags &= ~0x2u;
        return true;
    }
    void Progress(std::wstring_view, int, bool) override { ++reports; }
    long AskStop(bool, const qxtransfer::Parameter&) override { return qxtransfer::kAnswerNo; }

    std::vector<qxtransfer::Parameter> params;
    std::map<uint32_t, int> value, device;
    int reports = 0;
};

template <typename F>
double MicrosPerRun(int runs, F&& f) {
    // runs must be above zero, since the total is divided by it.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) f();
    const auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::micro>(end - start).count() / runs;
}

}  // namespace

int main() {
    constexpr int kRuns = 2000;
    struct Setup {
        const char* name;
        size_t count;
        uint32_t parClass;
    };
    // The DTM's own table has 14 parameters, all of class 0.
    for (const Setup& s : {Setup{"own parameters (14, class 0)", 14, 0}, Setup{"100 device parameters", 100, 1}}) {
        BenchOwner owner(s.count, s.parClass);
        qxtransfer::ParameterTransfer t;
        bool ok = false;
        const double down = MicrosPerRun(kRuns, [&] { t.Download(owner, ok); });
        const double up = MicrosPerRun(kRuns, [&] { t.UploadAll(owner, ok); });
        // The reports add up over both loops, 4,000 runs per setup.
        std::printf("%-32s download %8.2f us  upload %8.2f us  (ok %d, %d reports)\n", s.name, down, up, ok ? 1 : 0,
                    owner.reports);
    }
    return 0;
}
