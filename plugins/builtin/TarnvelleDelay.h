#pragma once

#include "audioengine/model/Edit.h"
#include "audioengine/model/TempoSequence.h"
#include "plugins/builtin/TarnvellePlugin.h"

#include <algorithm>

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
        tempoSync = addFloatParam("tempoSync", "Tempo Sync", 0.0f, 1.0f, 0.0f, 1.0f);
        delayTimeLeft = addFloatParam("delayTimeLeft", "Delay L", 1.0f, 2000.0f, 250.0f, 1.0f);
        delayTimeRight = addFloatParam("delayTimeRight", "Delay R", 1.0f, 2000.0f, 375.0f, 1.0f);
        noteValueLeft = addFloatParam("noteValueLeft", "Note L", 0.0f, 15.0f, 2.0f, 1.0f);
        noteValueRight = addFloatParam("noteValueRight", "Note R", 0.0f, 15.0f, 2.0f, 1.0f);
        link = addFloatParam("sync", "Link L/R", 0.0f, 1.0f, 0.0f, 1.0f);
    }

    juce::String getName() const override { return "Delay"; }
    juce::String getPluginType() override { return xmlTypeName; }
    void prepareToPlay(double, int) override {}
    void processBlock(juce::AudioBuffer<float>&, int) override {}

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

    static double beatsOf(float noteValue) { return notevalues::beats[notevalues::indexFor(noteValue)]; }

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
