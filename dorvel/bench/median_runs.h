#pragma once
// The timing of the benchmarks that reset their tables before each run:
// five runs after a warm-up, their median.

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace dorvel_bench {

constexpr int kRuns = 5;
using Clock = std::chrono::steady_clock;

inline double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The body's runs, each after the setup.
template <class Setup, class Body>
double MedianRun(Setup const& setup, Body const& body)
{
    std::vector<double> times;
    for (int i = 0; i <= kRuns; ++i) {
        setup();
        auto const start = Clock::now();
        body();
        if (i > 0) // the first is the warm-up
            times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    return Median(times);
}

// Ours and the anchor by turns, each after the setup and followed by the
// check (not timed), so that the machine's slow and fast spells fall on
// both alike; the medians of each. Ours goes last in the last turn: what it
// read is then at hand.
template <class Setup, class Ours, class Anchor, class Check>
std::pair<double, double> MedianRuns(Setup const& setup, Ours const& ours, Anchor const& anchor, Check const& check)
{
    std::vector<double> oursTimes, anchorTimes;
    for (int i = 0; i <= kRuns; ++i) {
        auto const timed = [&](auto const& body, std::vector<double>& times) {
            setup();
            auto const start = Clock::now();
            body();
            if (i > 0) // the first turn is the warm-up
                times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            check();
        };
        if ((kRuns - i) % 2 == 0) {
            timed(anchor, anchorTimes);
            timed(ours, oursTimes);
        } else {
            timed(ours, oursTimes);
            timed(anchor, anchorTimes);
        }
    }
    return {Median(oursTimes), Median(anchorTimes)};
}

} // namespace dorvel_bench
