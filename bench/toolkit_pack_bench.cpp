// Packs and unpacks 200,000 records and prints time and memory at points
// along the way: memory must stay flat.
#include <windows.h>
#include <psapi.h>

#include <cstdio>

#include "../platform/com/Variant.h"
#include "FdtRecords.h"
#include "SParamUpdateInfo.h"

namespace {

// Committed private memory (PagefileUsage: Wine leaves PrivateUsage at 0).
unsigned long long PrivateBytes() {
    // cb must hold the structure's size before the call. The result is in bytes; main divides by
    // 1024 for KiB.
    PROCESS_MEMORY_COUNTERS pmc{};
    pmc.cb = sizeof pmc;
    GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc);
    return pmc.PagefileUsage;
}

double Seconds(LARGE_INTEGER from, LARGE_INTEGER to) {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(to.QuadPart - from.QuadPart) / static_cast<double>(f.QuadPart);
}

// Packs three filled records into variants and unpacks them into fresh objects. True needs all six
// conversions to succeed, plus two spot checks: the number of ranges and the percentage.
bool RoundTrip(int i) {
    SqxFdtScanRequest request;
    request.busAddressRangesPresent = true;
    request.busAddressRanges.busCategory = com::Bstr(L"{036D1498-387B-11D4-86E1-00E0987270B9}");
    // Two passes give the range count that the final check expects.
    for (int k = 0; k < 2; ++k) {
        SqxFdtBusAddrRange range;
        range.busAddressBegin = com::Bstr(L"0");
        range.busAddressEndPresent = true;
        range.busAddressEnd = com::Bstr(L"15");
        request.busAddressRanges.ranges.push_back(range);
    }
    // The remainder keeps the percentage within 0 to 99 while changing it from one round to the
    // next: i = 250 gives 50.
    SProgressEvent progress(L"Scanning address", i % 100, true);
    SqxFDT_FDT_CommunicationError error;
    error.communicationError = com::Bstr(L"abort");
    error.errorCodePresent = true;
    error.errorCode = com::Bstr(L"16");

    com::Variant a, b, c;
    if (!request.ToVariant(&a) || !progress.ToVariant(&b) || !error.ToVariant(&c)) return false;
    SqxFdtScanRequest request2;
    SProgressEvent progress2;
    SqxFDT_FDT_CommunicationError error2;
    return request2.FromVariant(a) && progress2.FromVariant(b) && error2.FromVariant(c) &&
           request2.busAddressRanges.ranges.size() == 2 && progress2.percent == i % 100;
}

}  // namespace

int main() {
    const int total = 200000;
    // Results are ignored here because the timed loop repeats the same values of i and stops at a
    // failure.
    for (int i = 0; i < 2000; ++i) RoundTrip(i);  // warm up the heaps
    unsigned long long start = PrivateBytes();
    LARGE_INTEGER t0, t1;
    QueryPerformanceCounter(&t0);
    // Starting from the first reading keeps the peak from falling below it. Memory is sampled only
    // every 50,000 round trips, four times in all, so a short rise in between does not show.
    unsigned long long peak = start;
    for (int i = 0; i < total; ++i) {
        if (!RoundTrip(i)) {
            std::printf("round trip %d failed\n", i);
            return 1;
        }
        if ((i + 1) % 50000 == 0) {
            unsigned long long now = PrivateBytes();
            if (now > peak) peak = now;
            std::printf("after %6d round trips: private bytes %llu KiB\n", i + 1, now / 1024);
        }
    }
    // The measured time includes the four samples and their printing.
    QueryPerformanceCounter(&t1);
    unsigned long long end = PrivateBytes();
    double s = Seconds(t0, t1);
    std::printf("records: %d x (scan request with 2 ranges, progress event, communication error)\n", total);
    std::printf("time: %.3f s, %.2f us per round trip of the three records\n", s, s * 1e6 / total);
    // The growth is computed signed because memory may shrink: from 5000 to 4990 KiB it prints
    // -10, where an unsigned difference would wrap.
    std::printf("private bytes: start %llu KiB, peak %llu KiB, end %llu KiB, growth %lld KiB\n", start / 1024,
                peak / 1024, end / 1024, (static_cast<long long>(end) - static_cast<long long>(start)) / 1024);
    return 0;
}
