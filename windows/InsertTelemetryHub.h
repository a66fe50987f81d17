#pragma once

#include "plugins/builtin/PluginTelemetry.h"
#include "windows/TelemetrySampleHistory.h"
#include "windows/TelemetrySpectrumAnalyser.h"

#include <juce_events/juce_events.h>

#include <functional>
#include <map>

namespace tarnvelle
{
class TarnvellePlugin;
}

// Live analysis of built-in inserts for the pages that show it (the main page
// and the plug-in editor windows). Every 33 ms it takes what the plug-ins'
// audio threads recorded, analyses each insert once (levels, 96-band spectra,
// the stereo picture) and sends each subscriber the keys of its own kinds.
// A plug-in collects exactly the kinds its subscriptions need. Message thread only.
class InsertTelemetryHub : private juce::Timer
{
public:
    using FindPlugin = std::function<tarnvelle::TarnvellePlugin*(const juce::String& insertId)>;
    using Deliver = std::function<void(const juce::String& subscriberKey, const juce::var& payload)>;
    using IsSubscriberAlive = std::function<bool(const juce::String& subscriberKey)>;

    // The plug-ins' own kind bits, which the hub hands them unchanged.
    enum Kind : unsigned
    {
        gainReduction = tarnvelle::telemetry::gainReduction,
        spectrum = tarnvelle::telemetry::spectrum,
        spectrumPre = tarnvelle::telemetry::spectrumBeforeProcessing,
        stereo = tarnvelle::telemetry::stereo,
        levels = tarnvelle::telemetry::levels
    };

    struct Subscription
    {
        juce::String insertId, subscriberKey;
        unsigned kinds = 0;
    };
    struct InsertAnalysis
    {
        double sampleRate = 0.0;
        tarnvelle::telemetry::SampleHistory left, right, input;
        int newOutputSamples = 0;
        tarnvelle::telemetry::SpectrumAnalyser analyser;
    };

    static constexpr int tickMs = 33;
    static constexpr int scratchSamples = 32768;

    InsertTelemetryHub(FindPlugin findPlugin, Deliver deliver, IsSubscriberAlive isSubscriberAlive);
    ~InsertTelemetryHub() override;

    juce::String subscribe(const juce::String& insertId, unsigned kinds, const juce::String& subscriberKey);
    void unsubscribe(const juce::String& subscriptionId);
    void applyKinds(const juce::String& insertId);
    // Drops every subscription (the edit is about to be replaced).
    void clearSubscriptions();
    void tick(double nowMs);

    static int levelDb100(float peak);
    static int historyCapacity(double sampleRate);

    const std::map<juce::String, Subscription>& getSubscriptions() const noexcept { return subscriptions; }
    bool isTicking() const { return isTimerRunning(); }

private:
    void timerCallback() override;
    void applyTimerRule();
    unsigned kindsOfInsert(const juce::String& insertId) const;
    bool hasSubscriptionFor(const juce::String& insertId) const;
    juce::var stereoPicture(InsertAnalysis&, double rate);

    FindPlugin findPlugin;
    Deliver deliver;
    IsSubscriberAlive isSubscriberAlive;
    std::map<juce::String, Subscription> subscriptions;
    std::map<juce::String, InsertAnalysis> analyses;
    std::vector<float> scratchLeft, scratchRight, scratchInput;
    std::vector<float> latestLeft, latestRight, mixed;
    int nextSubscriptionNumber = 1;
};
