#pragma once

#include "monitoring/BackgroundCollection.h"
#include "monitoring/StackCapture.h"

#include <functional>
#include <mutex>
#include <thread>
#include <memory>
#include <vector>

class PerformanceProfiler;

namespace tarnvelle::stacksampler
{
struct Config
{
    double thresholdMs = 2000.0;    // a stretch this long without a phase boundary is slow
    double intervalMs = 1000.0;     // least time between two samples of one stretch
    int maxSamplesPerPhase = 15;
    int maxSamplesPerProfile = 40;
};

struct Sample
{
    int index = 0;
    double atMs = 0, stretchMs = 0;
    juce::String phase, parent, topLevelPhase;
    juce::String status;
    double stoppedUs = -1;
    std::vector<stackcapture::Frame> frames;
};

struct Tally
{
    int failedCount = 0, discardedCount = 0, skippedByPhaseCap = 0, skippedByProfileCap = 0;
};

// Where the watched profile stands (the profiler's Stretch, kept apart from
// its header so that this one stays light).
struct StretchView
{
    bool active = false;
    juce::String profileType;
    std::uint64_t stretchId = 0;
    double nowMs = 0, stretchStartMs = 0;
    juce::String phase, parent, topLevelPhase;
};

using StretchProvider = std::function<StretchView()>;
using CaptureFunction = std::function<stackcapture::RawStack()>;
using LinePrinter = std::function<void(const juce::String&)>;

// Samples the watched thread's stack while a profile has gone longer than the
// threshold without a phase boundary; prints each sample as a
// "[profile][stack]" line and condenses them into the profile's summary.
class StackSampler : public tarnvelle::BackgroundCollection
{
public:
    // Call on the thread to be watched (the message thread).
    static std::shared_ptr<StackSampler> startForCurrentThread(const Config& config);

    // The same loop over another stretch source, capture and output (tests).
    static std::shared_ptr<StackSampler> startWith(const Config& config, StretchProvider, CaptureFunction, LinePrinter);

    ~StackSampler() override;

    // True when the sampler thread ended and was joined within waitMs.
    bool stop(int waitMs);

    void profileEnded() override;
    juce::var results() const override;
    const Config& getConfig() const { return config; }

    struct Shared;

private:
    StackSampler(const Config&, std::shared_ptr<Shared>);
    static void run(std::shared_ptr<Shared>, Config, StretchProvider, CaptureFunction, LinePrinter);

    Config config;
    std::shared_ptr<Shared> shared;
    std::unique_ptr<std::thread> thread;
    std::mutex stopMutex;
};

// The profiler's stretch, for the sampler.
StretchView profilerStretch();

juce::var summarise(const std::vector<Sample>& samples, const stackcapture::ModuleTable& modules, const Config& config,
                    const Tally& tally, const juce::String& status);
} // namespace tarnvelle::stacksampler
