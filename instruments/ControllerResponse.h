#pragma once

namespace juce
{
class MidiMessage;
template <typename> class AudioBuffer;
}

namespace tarnvelle::instruments
{
// The MIDI controller state each built-in instrument keeps beside its voices:
// pitch bend, modulation wheel, sustain pedal and an output gain that follows
// channel volume and expression without clicks. Audio thread only.
struct ControllerResponse
{
    int pitchBend = 8192;
    int modWheel = 0;
    int volume = 127;
    int expression = 127;
    bool sustainDown = false;
    float bendRatio = 1.0f;
    float vibratoPhase = 0.0f;
    float gain = 1.0f;
    float gainTarget = 1.0f;
    float gainStep = 0.0f;
    int rampSamplesLeft = 0;
    bool outputSilent = true;

    // Applies one message; true when notes held by the pedal must be released now.
    bool handle(const juce::MidiMessage& message, float sampleRate, bool honourPitchAndSustain) noexcept;

    // One output sample's step of the gain ramp.
    void advance() noexcept
    {
        if (rampSamplesLeft > 0)
        {
            gain += gainStep;
            if (--rampSamplesLeft == 0)
                gain = gainTarget;
        }
    }

    // The last step of an instrument's output sample: the gain ramp applied
    // to a stereo frame, which is then added to every channel of `dest` at
    // `at` (the mean of the two beyond the second, and on a mono bus).
    void addFrame(juce::AudioBuffer<float>& dest, int at, float left, float right) noexcept;

    // What an instrument's reset keeps (bend, wheel, volume, expression) and clears.
    void reset() noexcept;

    float computeTarget() const noexcept;

private:
    void startRamp(float sampleRate) noexcept;
};
} // namespace tarnvelle::instruments
