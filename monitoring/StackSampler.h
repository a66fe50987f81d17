#pragma once

#include "monitoring/BackgroundCollection.h"

#include <memory>

namespace tarnvelle::stacksampler
{
struct Config
{
    double thresholdMs = 2000.0;    // the watched thread counts as busy after this long
    double intervalMs = 1000.0;     // time between samples while it stays busy
    int maxSamplesPerPhase = 15;
    int maxSamplesPerProfile = 40;
};

// Watches the message thread from a thread of its own: it posts a ping and
// records a sample whenever the ping stays unanswered longer than the
// threshold (then again every interval while the thread stays busy). Stack
// capture itself is added by the signal-based sampler.
class StackSampler : public tarnvelle::BackgroundCollection
{
public:
    // Call on the thread to be watched (the message thread).
    static std::shared_ptr<StackSampler> startForCurrentThread(const Config& config);

    ~StackSampler() override;

    // Stops the sampler thread waiting at most waitMs; false when a capture
    // is still running (the thread is then left to finish on its own).
    bool stop(int waitMs);

    const Config& getConfig() const;

    juce::var summary() const override;

    struct State;

private:
    explicit StackSampler(std::shared_ptr<State>);
    std::shared_ptr<State> state;
};
} // namespace tarnvelle::stacksampler
