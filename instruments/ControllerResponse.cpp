/*
 * Turns raw MIDI messages into the bend ratio, pedal state and output gain of an instrument.
 * handle stores a controller's value and, for volume or expression, starts a gain ramp that
 * addFrame then steps once per output frame. addFrame also notes whether what it wrote was silent,
 * and that flag decides whether the next gain change ramps or jumps.
 */
#include "instruments/ControllerResponse.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>

namespace tarnvelle::instruments
{
float ControllerResponse::computeTarget() const noexcept
{
    // Both values are squared: volume 64 at full expression gives (64/127)^2, about 0.25 or -12
    // dB.
    const float v = (float) std::clamp(volume, 0, 127) / 127.0f;
    const float e = (float) std::clamp(expression, 0, 127) / 127.0f;
    return (v * v) * (e * e);
}

void ControllerResponse::startRamp(float sampleRate) noexcept
{
    gainTarget = computeTarget();
    const int n = sampleRate > 0.0f ? juce::roundToInt(sampleRate * 0.01f) : 0;

    if (sampleRate > 0.0f && n > 0 && ! outputSilent)
    {
        // Starts from the present gain, so a change that arrives mid-ramp does not jump. The 10 ms
        // ramp is 480 samples at 48 kHz.
        gainStep = (gainTarget - gain) / (float) n;
        rampSamplesLeft = n;
    }
    else
    {
        // Nothing audible: a fade would only delay the change.
        gain = gainTarget;
        rampSamplesLeft = 0;
    }
}

bool ControllerResponse::handle(const juce::MidiMessage& message, float sampleRate, bool honourPitchAndSustain) noexcept
{
    auto* data = message.getRawData();
    // Shorter messages, such as a program change, have no data[2] to read.
    if (message.getRawDataSize() < 3)
        return false;

    const int status = data[0] & 0xF0;

    if (status == 0xE0)
    {
        if (! honourPitchAndSustain)
            return false;
        // Low seven bits come first. The range is two semitones each way: 0 gives -2 and a ratio
        // of about 0.891, 8192 gives 1.
        pitchBend = data[2] * 128 + data[1];
        const float semitones = ((float) (std::min(pitchBend, 16383) - 8192) * (1.0f / 8192.0f)) * 2.0f;
        bendRatio = std::pow(2.0f, semitones / 12.0f);
        return false;
    }

    if (status != 0xB0)
        return false;

    const int controller = data[1];
    const int value = data[2];

    switch (controller)
    {
        case 1:
            if (honourPitchAndSustain)
                modWheel = value;
            return false;
        case 7:
            volume = value;
            startRamp(sampleRate);
            return false;
        case 11:
            expression = value;
            startRamp(sampleRate);
            return false;
        case 64:
            if (! honourPitchAndSustain)
                return false;
            // Only the change from down to up asks for a release; a repeated low value does not.
            if (sustainDown && value < 64)
            {
                sustainDown = false;
                return true;
            }
            sustainDown = value > 63;
            return false;
        case 121:
        {
            // Read before the pedal is cleared below. Channel volume is left as it was.
            const bool release = honourPitchAndSustain && sustainDown;
            bendRatio = 1.0f;
            pitchBend = 8192;
            modWheel = 0;
            expression = 127;
            sustainDown = false;
            startRamp(sampleRate);
            return release;
        }
        default:
            return false;
    }
}

void ControllerResponse::reset() noexcept
{
    sustainDown = false;
    vibratoPhase = 0.0f;
    gainTarget = computeTarget();
    gain = gainTarget;
    gainStep = 0.0f;
    rampSamplesLeft = 0;
    outputSilent = true;
}

void ControllerResponse::addFrame(juce::AudioBuffer<float>& dest, int at, float left, float right) noexcept
{
    advance();
    left *= gain;
    right *= gain;
    outputSilent = std::abs(left) < 1e-7f && std::abs(right) < 1e-7f;
    const int numChannels = dest.getNumChannels();
    if (numChannels >= 2)
    {
        dest.getWritePointer(0)[at] += left;
        dest.getWritePointer(1)[at] += right;
        for (int ch = 2; ch < numChannels; ++ch)
            dest.getWritePointer(ch)[at] += (left + right) * 0.5f;
    }
    else if (numChannels == 1)
    {
        dest.getWritePointer(0)[at] += (left + right) * 0.5f;
    }
}

} // namespace tarnvelle::instruments
