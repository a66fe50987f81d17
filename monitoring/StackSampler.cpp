#include "monitoring/StackSampler.h"

#include <juce_events/juce_events.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tarnvelle::stacksampler
{
struct StackSampler::State
{
    Config config;
    std::mutex lock;
    std::condition_variable wake;
    bool stopRequested = false;
    bool finished = false;
    std::atomic<double> lastAnsweredPing { 0.0 };
    juce::Array<juce::var> samples;
};

StackSampler::StackSampler(std::shared_ptr<State> s) : state(std::move(s)) {}

StackSampler::~StackSampler()
{
    std::lock_guard<std::mutex> guard(state->lock);
    state->stopRequested = true;
    state->wake.notify_all();
}

std::shared_ptr<StackSampler> StackSampler::startForCurrentThread(const Config& config)
{
    auto state = std::make_shared<State>();
    state->config = config;
    state->lastAnsweredPing = juce::Time::getMillisecondCounterHiRes();

    std::thread([state] {
        const auto pollMs = juce::jlimit(5.0, 250.0, state->config.thresholdMs / 4.0);
        double lastSampleAt = 0;
        bool pingInFlight = false;
        double pingSentAt = 0;
        auto answered = std::make_shared<std::atomic<bool>>(false);

        std::unique_lock<std::mutex> guard(state->lock);
        while (! state->stopRequested)
        {
            guard.unlock();
            const auto now = juce::Time::getMillisecondCounterHiRes();
            if (pingInFlight && answered->load())
            {
                pingInFlight = false;
                state->lastAnsweredPing = now;
            }
            if (! pingInFlight)
            {
                answered = std::make_shared<std::atomic<bool>>(false);
                pingInFlight = juce::MessageManager::callAsync([answered] { answered->store(true); });
                pingSentAt = now;
            }
            else
            {
                const auto busyFor = now - pingSentAt;
                if (busyFor >= state->config.thresholdMs && now - lastSampleAt >= state->config.intervalMs)
                {
                    lastSampleAt = now;
                    auto* sample = new juce::DynamicObject();
                    sample->setProperty("busyMs", busyFor);
                    sample->setProperty("at", juce::Time::getCurrentTime().toISO8601(true));
                    std::lock_guard<std::mutex> sampleGuard(state->lock);
                    if (state->samples.size() < state->config.maxSamplesPerProfile)
                        state->samples.add(juce::var(sample));
                }
            }
            guard.lock();
            state->wake.wait_for(guard, std::chrono::duration<double, std::milli>(pollMs), [&] { return state->stopRequested; });
        }
        state->finished = true;
        state->wake.notify_all();
    }).detach();

    return std::shared_ptr<StackSampler>(new StackSampler(state));
}

bool StackSampler::stop(int waitMs)
{
    std::unique_lock<std::mutex> guard(state->lock);
    state->stopRequested = true;
    state->wake.notify_all();
    return state->wake.wait_for(guard, std::chrono::milliseconds(juce::jmax(0, waitMs)), [&] { return state->finished; });
}

const Config& StackSampler::getConfig() const
{
    return state->config;
}

juce::var StackSampler::summary() const
{
    std::lock_guard<std::mutex> guard(state->lock);
    auto* object = new juce::DynamicObject();
    object->setProperty("thresholdMs", state->config.thresholdMs);
    object->setProperty("intervalMs", state->config.intervalMs);
    object->setProperty("samples", state->samples);
    return juce::var(object);
}
} // namespace tarnvelle::stacksampler
