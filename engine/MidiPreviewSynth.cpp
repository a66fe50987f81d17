/*
 * Plays one preview note at a time as three sine partials, mixed in as an extra device callback.
 * The message thread hands notes over through atomics, and the audio thread compares the serial
 * once per block to see whether to restart. The gate then decides whether the block sounds, so a
 * note starts and stops on block boundaries.
 */
#include "engine/MidiPreviewSynth.h"

#include "audioengine/core/RealtimeScope.h"

#include <cmath>

void MidiPreviewSynth::startNote(int noteNumber, int velocity)
{
    note.store(noteNumber);
    level.store((float) velocity / 127.0f);
    gate.store(true);
    // Raised last with release order, so a callback that sees the new serial also sees this note,
    // level and gate. Repeating the same note still restarts the voice.
    noteSerial.fetch_add(1, std::memory_order_release);
}

void MidiPreviewSynth::audioDeviceAboutToStart(juce::AudioIODevice* device)
{
    const auto rate = device != nullptr ? device->getCurrentSampleRate() : 0.0;
    // The callback divides by the rate, so it must never be zero.
    sampleRate = rate > 0.0 ? rate : 44100.0;
    phase = 0.0;
    envelope = 0.0f;
    samplesSinceStart = 0.0;
    seenSerial = noteSerial.load(std::memory_order_acquire);
}

void MidiPreviewSynth::audioDeviceStopped()
{
    envelope = 0.0f;
    samplesSinceStart = 0.0;
}

void MidiPreviewSynth::audioDeviceIOCallbackWithContext(const float* const*, int, float* const* outputs, int numOutputs,
                                                        int numSamples, const juce::AudioIODeviceCallbackContext&)
{
    audioengine::RealtimeScope realtime;   // real-time checks count what this block does

    // Summed with the engine's output by the device manager: silence adds nothing.
    for (int ch = 0; ch < numOutputs; ++ch)
        if (outputs[ch] != nullptr)
            juce::FloatVectorOperations::clear(outputs[ch], numSamples);

    const auto serial = noteSerial.load(std::memory_order_acquire);
    if (serial != seenSerial)
    {
        // A new note always starts from silence.
        seenSerial = serial;
        phase = 0.0;
        envelope = 0.0f;
        samplesSinceStart = 0.0;
    }

    const auto sr = sampleRate;
    const auto target = level.load();
    // Equal temperament around note 69 at 440 Hz: note 57 gives 220 Hz.
    const auto increment = juce::MathConstants<double>::twoPi * 440.0 * std::pow(2.0, (note.load() - 69) / 12.0) / sr;
    const auto attackSamples = 0.006 * sr;
    // The attack lasts 6 ms, which is 288 steps at 48 kHz; at full velocity each adds 1/288.
    const auto attackStep = attackSamples > 1.0 ? (float) (target / attackSamples) : target;
    const auto heldDecay = (float) std::exp(-2.2 / sr);
    const auto releaseDecay = (float) std::exp(-1.0 / (0.055 * sr));
    const bool held = gate.load();

    for (int i = 0; i < numSamples; ++i)
    {
        if (held)
        {
            const auto t = samplesSinceStart / sr;
            samplesSinceStart += 1.0;
            envelope = heldDecay * juce::jmin(envelope + attackStep, target);
            // Gives a held note its audible decay: 1.0 at the start, about 0.55 after one second.
            // The smaller, faster part softens the onset.
            const auto shape = 0.82 * std::exp(-0.42 * t) + 0.18 * std::exp(-2.8 * t);
            // The partials add up to at most 1.43, so with the factor 0.16 the output stays below
            // 0.23.
            const auto value = (float) ((std::sin(phase) + 0.32 * std::sin(2.0 * phase) + 0.11 * std::sin(3.0 * phase))
                                        * envelope * shape * 0.16);
            for (int ch = 0; ch < numOutputs; ++ch)
                if (outputs[ch] != nullptr)
                    outputs[ch][i] += value;
        }
        else
        {
            // Silent after note-off; the envelope only fades for the record.
            envelope *= releaseDecay;
        }

        // Wrapping at a full turn is seamless for the second and third partials too, as they run
        // at whole multiples of the phase.
        phase += increment;
        if (phase >= juce::MathConstants<double>::twoPi)
            phase -= juce::MathConstants<double>::twoPi;
    }
}
