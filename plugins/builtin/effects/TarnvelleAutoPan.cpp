/*
 * Multiplies the two channels by gains taken from one LFO at two phases. processBlock passes a
 * per-sample function to walkLevelLfo, which steps the phase and leaves it in lfoPhase for the
 * next block; prepareToPlay restarts it at 0.
 */
#include "plugins/builtin/effects/TarnvelleAutoPan.h"

#include "plugins/builtin/effects/SquareSlewedLfo.h"

namespace tarnvelle
{
TarnvelleAutoPan::TarnvelleAutoPan(audioengine::PluginCreationInfo info) : TarnvellePlugin(info)
{
    addFloatParam("rate", "Rate", 0.1f, 10.0f, 2.0f, 0.1f);
    addFloatParam("depth", "Depth", 0.0f, 100.0f, 50.0f, 1.0f);
    addFloatParam("waveform", "Waveform", 0.0f, 3.0f, 0.0f, 1.0f);
    addFloatParam("phase", "Phase", 0.0f, 360.0f, 180.0f, 1.0f);
    addFloatParam("tempoSync", "Sync", 0.0f, 1.0f, 0.0f, 1.0f);
    addFloatParam("noteValue", "Note", 0.0f, 15.0f, 2.0f, 1.0f);
}

TarnvelleAutoPan::~TarnvelleAutoPan() = default;

void TarnvelleAutoPan::prepareToPlay(double, int)
{
    lfoPhase = 0.0;
}

void TarnvelleAutoPan::processBlock(juce::AudioBuffer<float>& buffer, int numSamples)
{
    // Panning needs two sides; a mono buffer passes and the phase waits.
    if (buffer.getNumChannels() < 2)
        return;

    const float depth = lookUpParamValue("depth") / 100.0f;
    const double offset = lookUpParamValue("phase") / 360.0;
    const int shape = (int) std::nearbyint(lookUpParamValue("waveform"));
    float* left = buffer.getWritePointer(0);
    float* right = buffer.getWritePointer(1);

    // The LFO only turns the level down: at a depth of 0.5, +1 gives a gain of 0.5 and -1 gives 1.
    // The max stops rounding below -1 from lifting the gain above 1.
    auto gainOf = [depth](float lfo) { return 1.0f - depth * std::max(0.5f * lfo + 0.5f, 0.0f); };

    walkLevelLfo(*this, sampleRate, lfoPhase, lookUpParamValue("rate"), lookUpParamValue("tempoSync") >= 0.5f,
                 lookUpParamValue("noteValue"), numSamples,
                 [&](int j, double phase, float slew)
                 {
                     left[j] *= gainOf(squareSlewedLfo((float) phase, shape, slew));
                     // The sum can pass 1, which squareSlewedLfo wraps. An offset of 0.5 sets the
                     // sides half a cycle apart, while 0 moves both together.
                     right[j] *= gainOf(squareSlewedLfo((float) (phase + offset), shape, slew));
                 });
}
} // namespace tarnvelle
