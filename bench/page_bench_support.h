// What the page benchmarks share: the clock, figures in milliseconds, their
// summary line, and drawing a window at once.
#pragma once

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace pagebench {

using Clock = std::chrono::steady_clock;

inline double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// "what n= min median mean max" of the figures, the label width wide, the
// figures with that many decimals.
inline void Print(const char* what, std::vector<double> v, int width = 44, int decimals = 3) {
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    double sum = 0;
    for (double x : v) sum += x;
    std::printf("%-*s n=%3zu  min %7.*f ms  median %7.*f ms  mean %7.*f ms  max %7.*f ms\n", width, what, v.size(),
                decimals, v.front(), decimals, v[v.size() / 2], decimals, sum / static_cast<double>(v.size()),
                decimals, v.back());
}

inline void Draw(HWND window) {
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
}

}  // namespace pagebench
