#pragma once

#include "audioengine/model/Edit.h"
#include "audioengine/model/TempoSequence.h"
#include "plugins/builtin/TarnvellePlugin.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace tarnvelle
{
// The built-in stereo delay ("DELAY"). For now it declares the timing
// parameters that offline renders read to keep a tail alive between repeats;
// it passes audio through unchanged until its echo lines are added.
class TarnvelleDelay : public TarnvellePlugin
{
public:
    static constexpr const char* xmlTypeName = "DELAY";

    explicit TarnvelleDelay(audioengine::PluginCreationInfo info) : TarnvellePlugin(info)
    {
        tempoSync = addFloatParam("tempoSync", "Tempo Sync", { 0.0f, 1.0f, 1.0f }, 0.0f);
        delayTimeLeft = addFloatParam("delayTimeLeft", "Delay L", { 1.0f, 2000.0f, 1.0f }, 250.0f);
        delayTimeRight = addFloatParam("delayTimeRight", "Delay R", { 1.0f, 2000.0f, 1.0f }, 375.0f);
        noteValueLeft = addFloatParam("noteValueLeft", "Note L", { 0.0f, 15.0f, 1.0f }, 2.0f);
        noteValueRight = addFloatParam("noteValueRight", "Note R", { 0.0f, 15.0f, 1.0f }, 2.0f);
        link = addFloatParam("sync", "Link L/R", { 0.0f, 1.0f, 1.0f }, 0.0f);
    }

    juce::String getName() const override { return "Delay"; }
    juce::String getPluginType() override { return xmlTypeName; }
    void initialise(const audioengine::PluginInitialisationInfo&) override {}
    void deinitialise() override {}
    void applyToBuffer(const audioengine::PluginRenderContext&) override {}

    // The longest time between two repeats the settings can produce: synced
    // times at the edit's slowest tempo, free times capped at 5 s.
    double getLongestRepeatGapSeconds() const
    {
        const bool linked = link->getCurrentValue() >= 0.5f;
        if (tempoSync->getCurrentValue() >= 0.5f)
        {
            const auto left = beatsOf(noteValueLeft->getCurrentValue());
            const auto right = beatsOf((linked ? noteValueLeft : noteValueRight)->getCurrentValue());
            return std::min(5.0, std::max(left, right) * 60.0 / slowestTempo());
        }
        double t = delayTimeLeft->getCurrentValue();
        if (! linked)
            t = std::max(t, (double) delayTimeRight->getCurrentValue());
        return t < 5000.0 ? t / 1000.0 : 5.0;
    }

private:
    audioengine::AutomatableParameter *tempoSync = nullptr, *delayTimeLeft = nullptr, *delayTimeRight = nullptr,
                                      *noteValueLeft = nullptr, *noteValueRight = nullptr, *link = nullptr;

    // Note lengths in quarter-note beats, by note parameter index.
    static double beatsOf(float noteValue)
    {
        static constexpr std::array<double, 16> beats { 0.25, 0.5, 1.0, 2.0, 4.0, 0.375, 0.75, 1.5,
                                                        3.0, 1.0 / 6.0, 1.0 / 3.0, 2.0 / 3.0, 4.0 / 3.0, 0.125, 8.0, 16.0 };
        const auto index = (int) std::nearbyint(juce::jlimit(0.0f, 15.0f, noteValue));
        return beats[(size_t) juce::jlimit(0, 15, index)];
    }

    double slowestTempo() const
    {
        double slowest = 0.0;
        for (auto* tempo : edit.getTempoSequence().getTempos())
            if (const auto bpm = tempo->getBpm(); bpm > 0.0 && (slowest <= 0.0 || bpm < slowest))
                slowest = bpm;
        return slowest > 0.0 ? slowest : 120.0;
    }
};
} // namespace tarnvelle
