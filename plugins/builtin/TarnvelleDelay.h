#pragma once

#include "plugins/builtin/DelayTimeFade.h"
#include "plugins/builtin/TarnvellePlugin.h"

#include <juce_dsp/juce_dsp.h>

namespace tarnvelle
{
// The built-in stereo delay ("DELAY"): a line per side (or one line fed with
// the average in mono mode), a low-pass in each feedback path, free or
// tempo-synchronised times that change by cross-fading, and a dry/wet mix.
class TarnvelleDelay : public TarnvellePlugin
{
public:
    static constexpr const char* xmlTypeName = "DELAY";

    explicit TarnvelleDelay(audioengine::PluginCreationInfo info);
    ~TarnvelleDelay() override;

    juce::String getName() const override { return "Delay"; }
    juce::String getPluginType() override { return xmlTypeName; }
    double getTailLength() const override;

    void prepareToPlay(double sampleRate, int blockSize) override;
    void processBlock(juce::AudioBuffer<float>& buffer, int numSamples) override;

    // The longest time between two repeats the settings can produce: synced
    // times at the edit's slowest tempo, free times capped at 5 s. Message
    // thread; reads parameters and the tempo sequence only.
    double getLongestRepeatGapSeconds() const;

private:
    using Line = juce::dsp::DelayLine<float, juce::dsp::DelayLineInterpolationTypes::Linear>;

    Line leftLine { 0 }, rightLine { 0 };
    juce::dsp::StateVariableTPTFilter<float> leftFilter, rightFilter;
    bool initialised = false;
    DelayTimeFade leftFade, rightFade;

    audioengine::AutomatableParameter *tempoSync = nullptr, *delayTimeLeft = nullptr, *delayTimeRight = nullptr,
                                      *noteValueLeft = nullptr, *noteValueRight = nullptr, *link = nullptr;

    double slowestTempo() const;
};
} // namespace tarnvelle
