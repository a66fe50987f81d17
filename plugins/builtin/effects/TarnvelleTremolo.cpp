/*
 * Multiplies the first two channels in place by a gain that an LFO moves between 1 - depth and 1.
 * walkLevelLfo hands the lambda a sample index, a phase and a slew, and both channels derive their
 * gain from that one phase, the right one with an offset. prepareToPlay restarts the cycle at
 * phase 0.
 */
#include "plugins/builtin/effects/TarnvelleTremolo.h"

#include "plugins/builtin/effects/SquareSlewedLfo.h"

namespace tarnvelle
{
TarnvelleTremolo::TarnvelleTremolo(audioengine::PluginCreationInfo info) : TarnvellePlugin(info)
{
    addFloatParam("rate", "Rate", 0.1f, 20.0f, 4.0f, 0.1f);
    addFloatParam("depth", "Depth", 0.0f, 100.0f, 50.0f, 1.0f);
    addFloatParam("waveform", "Waveform", 0.0f, 3.0f, 0.0f, 1.0f);
    addFloatParam("stereoPhase", "Stereo Phase", 0.0f, 180.0f, 0.0f, 1.0f);
    addFloatParam("tempoSync", "Sync", 0.0f, 1.0f, 0.0f, 1.0f);
    addFloatParam("noteValue", "Note", 0.0f, 15.0f, 2.0f, 1.0f);
}

TarnvelleTremolo::~TarnvelleTremolo() = default;

void TarnvelleTremolo::prepareToPlay(double, int)
{
    lfoPhase = 0.0;
}

void TarnvelleTremolo::processBlock(juce::AudioBuffer<float>& buffer, int numSamples)
{
    const float depth = lookUpParamValue("depth") / 100.0f;
    // Degrees become a fraction of a cycle, so 90 gives 0.25.
    const double offset = lookUpParamValue("stereoPhase") / 360.0;
    const int shape = (int) std::nearbyint(lookUpParamValue("waveform"));
    const int channels = buffer.getNumChannels();
    float* left = channels > 0 ? buffer.getWritePointer(0) : nullptr;
    float* right = channels > 1 ? buffer.getWritePointer(1) : nullptr;

    // The gain never boosts for an lfo within -1 to 1: at depth 0.5, 1 gives 1, 0 gives 0.75 and
    // -1 gives 0.5.
    auto gainOf = [depth](float lfo) { return 1.0f - depth * (1.0f - (0.5f * lfo + 0.5f)); };

    walkLevelLfo(*this, sampleRate, lfoPhase, lookUpParamValue("rate"), lookUpParamValue("tempoSync") >= 0.5f,
                 lookUpParamValue("noteValue"), numSamples,
                 [&](int j, double phase, float slew)
                 {
                     if (left != nullptr)
                         left[j] *= gainOf(squareSlewedLfo((float) phase, shape, slew));
                     if (right != nullptr)
                         right[j] *= gainOf(squareSlewedLfo((float) (phase + offset), shape, slew));
                 });
}
} // namespace tarnvelle
