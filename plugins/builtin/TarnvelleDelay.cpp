/*
 * Runs a feedback delay per side: each block reads the parameters once, turns them into delay
 * lengths in samples and hands those to the two fades, and then every sample is read from a line,
 * mixed out and pushed back in with low-passed feedback. prepareToPlay has to come first, since it
 * sizes the lines and clears the flag that separates a first block from later ones. The tail
 * length is worked out apart from the audio state, from parameters and tempo map.
 */
#include "plugins/builtin/TarnvelleDelay.h"

#include "audioengine/model/Edit.h"
#include "audioengine/model/TempoSequence.h"

#include <algorithm>
#include <cmath>

namespace tarnvelle
{
namespace
{
// msToSamples and getLongestRepeatGapSeconds repeat this limit as 5000 ms, so they have to change
// together with it.
constexpr double maxDelaySeconds = 5.0;

double beatsOf(float noteValue) noexcept { return notevalues::beats[notevalues::indexFor(noteValue)]; }

// Milliseconds to samples, held at the lines' 5 s.
float msToSamples(float ms, double sampleRate) noexcept
{
    // 16 beats at 60 BPM are 16000 ms, which is held to 5 s, or 240000 samples at 48 kHz.
    const float seconds = ms > 5000.0f ? 5.0f : ms / 1000.0f;
    return seconds * (float) sampleRate;
}
} // namespace

TarnvelleDelay::TarnvelleDelay(audioengine::PluginCreationInfo info) : TarnvellePlugin(info)
{
    tempoSync = addFloatParam("tempoSync", "Tempo Sync", 0.0f, 1.0f, 0.0f, 1.0f);
    delayTimeLeft = addFloatParam("delayTimeLeft", "Delay L", 1.0f, 2000.0f, 250.0f, 1.0f);
    delayTimeRight = addFloatParam("delayTimeRight", "Delay R", 1.0f, 2000.0f, 375.0f, 1.0f);
    noteValueLeft = addFloatParam("noteValueLeft", "Note L", 0.0f, 15.0f, 2.0f, 1.0f);
    noteValueRight = addFloatParam("noteValueRight", "Note R", 0.0f, 15.0f, 2.0f, 1.0f);
    // The id "sync" means the left/right link here; tempo sync has its own id. processBlock looks
    // it up by this literal.
    link = addFloatParam("sync", "Link L/R", 0.0f, 1.0f, 0.0f, 1.0f);
    addFloatParam("feedback", "Feedback", 0.0f, 95.0f, 30.0f, 1.0f);
    addFloatParam("filterFreq", "Filter", 200.0f, 20000.0f, 8000.0f, 1.0f);
    addFloatParam("mix", "Mix", 0.0f, 100.0f, 30.0f, 1.0f);
    addFloatParam("channelMode", "Channel Mode", 0.0f, 1.0f, 0.0f, 1.0f);
}

TarnvelleDelay::~TarnvelleDelay() = default;

void TarnvelleDelay::prepareToPlay(double rate, int maximumBlockSize)
{
    // One slot beyond the longest delay, and every read clamped to it.
    const int maxDelay = (int) std::ceil(maxDelaySeconds * rate);
    // Each line and filter handles one channel, hence channel 0 in all their calls.
    const juce::dsp::ProcessSpec spec { rate, (juce::uint32) std::max(1, maximumBlockSize), 1 };

    for (auto* line : { &leftLine, &rightLine })
    {
        line->setMaximumDelayInSamples(maxDelay + 1);
        line->prepare(spec);
        line->reset();
    }

    for (auto* filter : { &leftFilter, &rightFilter })
    {
        filter->setType(juce::dsp::StateVariableTPTFilterType::lowpass);
        filter->prepare(spec);
        filter->reset();
    }

    // The lines are silent now, so the next block sets its delay times directly instead of
    // requesting a change.
    initialised = false;
}

void TarnvelleDelay::processBlock(juce::AudioBuffer<float>& buffer, int numSamples)
{
    const int channels = std::min(buffer.getNumChannels(), 2);
    if (channels < 1 || numSamples < 1)
        return;

    const bool linked = lookUpParamValue("sync") >= 0.5f;
    float leftMs = lookUpParamValue("delayTimeLeft");
    float rightMs = linked ? leftMs : lookUpParamValue("delayTimeRight");
    const float feedback = lookUpParamValue("feedback") / 100.0f;
    const float mix = lookUpParamValue("mix") / 100.0f;
    const bool mono = lookUpParamValue("channelMode") >= 0.5f;

    if (lookUpParamValue("tempoSync") >= 0.5f)
    {
        // blockTempoBpm falls back to 120 instead of returning zero, so this division is defined.
        // At 120 BPM a beat is 500 ms, and note value 7 (1.5 beats) gives 750 ms.
        const float msPerBeat = 60000.0f / (float) blockTempoBpm();
        const auto leftNote = lookUpParamValue("noteValueLeft");
        leftMs = (float) beatsOf(leftNote) * msPerBeat;
        rightMs = (float) beatsOf(linked ? leftNote : lookUpParamValue("noteValueRight")) * msPerBeat;
    }

    const float leftDelay = msToSamples(leftMs, sampleRate);
    const float rightDelay = msToSamples(rightMs, sampleRate);

    // Below Nyquist at every rate.
    const float cutoff = std::min(std::clamp(lookUpParamValue("filterFreq"), 20.0f, 20000.0f), (float) (0.49 * sampleRate));
    leftFilter.setCutoffFrequency(cutoff);
    rightFilter.setCutoffFrequency(cutoff);

    if (! initialised)
    {
        leftFade.reset(leftDelay, sampleRate);
        rightFade.reset(rightDelay, sampleRate);
        initialised = true;
    }
    else
    {
        leftFade.request(leftDelay);
        rightFade.request(rightDelay);
    }

    float* left = buffer.getWritePointer(0);
    float* right = channels > 1 ? buffer.getWritePointer(1) : nullptr;
    const float dry = 1.0f - mix;

    if (mono)
    {
        for (int i = 0; i < numSamples; ++i)
        {
            const float in = right != nullptr ? (left[i] + right[i]) * 0.5f : left[i];
            const float wet = leftFade.read(leftLine, 0);
            // Both fades step once per sample in either mode, though only the left one is read
            // here.
            leftFade.advance();
            rightFade.advance();
            // The read came before this push, so the echo cannot contain the current input.
            leftLine.pushSample(0, in + leftFilter.processSample(0, feedback * wet));

            left[i] = left[i] * dry + wet * mix;
            if (right != nullptr)
                right[i] = right[i] * dry + wet * mix;
        }
        return;
    }

    for (int i = 0; i < numSamples; ++i)
    {
        const float inL = left[i];
        // With a single channel the right line is still fed, from the left input, but its output
        // is dropped.
        const float inR = right != nullptr ? right[i] : inL;
        const float wetL = leftFade.read(leftLine, 0);
        const float wetR = rightFade.read(rightLine, 0);
        leftFade.advance();
        rightFade.advance();
        leftLine.pushSample(0, inL + leftFilter.processSample(0, feedback * wetL));
        rightLine.pushSample(0, inR + rightFilter.processSample(0, feedback * wetR));

        left[i] = inL * dry + wetL * mix;
        if (right != nullptr)
            right[i] = inR * dry + wetR * mix;
    }
}

double TarnvelleDelay::getLongestRepeatGapSeconds() const
{
    const bool linked = link->getCurrentValue() >= 0.5f;
    if (tempoSync->getCurrentValue() >= 0.5f)
    {
        const auto left = beatsOf(noteValueLeft->getCurrentValue());
        const auto right = beatsOf((linked ? noteValueLeft : noteValueRight)->getCurrentValue());
        // The slowest tempo gives the longest gap: 4 beats at 60 BPM last 4 s, while at 40 BPM
        // they would last 6 s and are held to 5.
        return std::min(maxDelaySeconds, std::max(left, right) * 60.0 / slowestTempo());
    }
    double t = delayTimeLeft->getCurrentValue();
    if (! linked)
        t = std::max(t, (double) delayTimeRight->getCurrentValue());
    return t < 5000.0 ? t / 1000.0 : maxDelaySeconds;
}

// Repeats until the echo has fallen by 60 dB, one longest gap apart.
double TarnvelleDelay::getTailLength() const
{
    const double f = lookUpParamValue("feedback") / 100.0;
    // At 30 % feedback this is ceil(5.74) = 6 repeats. Zero feedback has no usable logarithm and
    // counts as one repeat; the 0.95 limit keeps the divisor away from log(1) = 0.
    const double repeats = f <= 0.0 ? 1.0 : std::ceil(std::log(0.001) / std::log(std::min(f, 0.95)));
    return std::min(getLongestRepeatGapSeconds() * repeats, 120.0);
}

double TarnvelleDelay::slowestTempo() const
{
    double slowest = 0.0;
    for (auto* tempo : edit.getTempoSequence().getTempos())
        if (const auto bpm = tempo->getBpm(); bpm > 0.0 && (slowest <= 0.0 || bpm < slowest))
            slowest = bpm;
    // Without a positive tempo this uses the same 120 BPM fallback as blockTempoBpm.
    return slowest > 0.0 ? slowest : 120.0;
}
} // namespace tarnvelle
