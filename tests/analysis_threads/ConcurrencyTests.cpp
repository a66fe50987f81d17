// The analysis library's shared state (the constant-Q kernel cache) and its
// worker threads (median filters), exercised from several threads at once;
// also run under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "analysis/ConstantQ.h"
#include "analysis/Hpss.h"
#include "analysis/Quick.h"
#include "tests/analysis/Signals.h"

using namespace kivora;

// Ten configurations, differing only in their second value (60 to 105), compete for a cache of at
// most eight kernels, so kernels have to be dropped while other threads ask for them.
TEST(AnalysisThreads, ConstantQCacheUnderConcurrentUse) {
    const Audio a = Audio::from_vector(testsignals::sine(330.0, 0.3, 8000), 8000);
    // Reference results, one per key, computed alone.
    std::vector<CqtResult> want;
    for (int k = 0; k < 10; ++k)
        want.push_back(cqt(a, CqtConfig{256, 60.0f + 5.0f * static_cast<float>(k), 24, 12, 1.0f, WindowType::Hann}));
    std::vector<std::thread> threads;
    // Threads only count their mismatches, atomically; the check is made after the joins.
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                // Each thread starts at its own key and steps by three: thread 0 asks for 0, 3, 6,
                // 9, 2 and thread 3 for 3, 6, 9, 2, 5. The threads thus share keys but reach them
                // at different times.
                const int k = (t + round * 3) % 10;
                const CqtResult r = cqt(a, CqtConfig{256, 60.0f + 5.0f * static_cast<float>(k), 24, 12, 1.0f, WindowType::Hann});
                if (r.data != want[static_cast<size_t>(k)].data)
                    ++mismatches;
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_LE(cqt_kernel_cache_size(), 8u);
}

TEST(AnalysisThreads, ConcurrentBeatDetectionAgrees) {
    const auto clicks = testsignals::click_track(100.0, 8.0, 44100, 0.1);
    const auto want = quick::detect_beats(clicks.data(), clicks.size(), 44100);
    // Sized before the threads start, so each one writes its own element and no lock is needed.
    std::vector<std::vector<float>> got(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < got.size(); ++t)
        threads.emplace_back([&, t] { got[t] = quick::detect_beats(clicks.data(), clicks.size(), 44100); });
    for (auto& th : threads)
        th.join();
    for (const auto& g : got)
        EXPECT_EQ(g, want);
}

// Several separations run at once, each with the same input and settings, and must equal sample
// for sample the one computed alone beforehand.
TEST(AnalysisThreads, ParallelSeparationsOnSeveralThreads) {
    auto tone = testsignals::sine(440.0, 1.0, 22050, 0.3);
    const auto clicks = testsignals::click_track(120.0, 1.0, 22050);
    // Clicks over a steady tone give the separation something to remove as well as something to
    // keep.
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] += clicks[i];
    const Audio mix = Audio::from_vector(tone, 22050);
    const HpssConfig config{31, 31, 2.0f, 3.0f, 3.0f, true};
    const Audio want = harmonic(mix, config, StftConfig{});
    std::vector<Audio> got(3);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < got.size(); ++t)
        threads.emplace_back([&, t] { got[t] = harmonic(mix, config, StftConfig{}); });
    for (auto& th : threads)
        th.join();
    for (const auto& g : got) {
        ASSERT_EQ(g.size(), want.size());
        for (size_t i = 0; i < g.size(); ++i)
            ASSERT_EQ(g[i], want[i]);
    }
}
