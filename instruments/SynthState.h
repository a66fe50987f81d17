#pragma once

#include "instruments/ControllerResponse.h"

#include <juce_dsp/juce_dsp.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace tarnvelle::instruments
{
// Which stages of one filter chain run: the resonant 12 dB stage and an extra
// stage (0 none, 1 the 6 dB first-order stage, 2 a fixed-resonance 12 dB stage).
struct FilterSections
{
    bool resonantStage = true;
    int extraStage = 0;

    bool operator==(const FilterSections& o) const noexcept { return resonantStage == o.resonantStage && extraStage == o.extraStage; }
    bool operator!=(const FilterSections& o) const noexcept { return ! (*this == o); }
};

FilterSections synthFilterSections(float slopeDbPerOctave) noexcept;

// One naive oscillator sample in [-1, 1]: 0 saw, 1 triangle, 2 pulse, 3 noise.
// Inline: it runs twice per voice and sample.
inline float oscSample(float phase, int waveform, float pulseWidth, std::mt19937& random) noexcept
{
    // A voice's phase is kept in [0, 1): floor is asked only outside it.
    const float p = phase >= 0.0f && phase < 1.0f ? phase : phase - std::floor(phase);

    switch (waveform)
    {
        case 0: return 2.0f * p - 1.0f;
        case 1: return p < 0.5f ? 4.0f * p - 1.0f : 3.0f - 4.0f * p;
        case 2: return p < pulseWidth ? 1.0f : -1.0f;
        case 3:
        {
            const float u = (float) random() * (1.0f / 4294967296.0f);
            return u >= 1.0f ? 0.99999988f : 2.0f * u - 1.0f;
        }
        default: return 0.0f;
    }
}

// The mixing hash the synthesizer draws its per-note random values from.
inline uint32_t synthHash(uint32_t x) noexcept
{
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

struct SynthVoice
{
    int ampStage = 0, filterStage = 0;
    int note = 60;
    float velocity = 1.0f;
    double driftRateA = 0, driftRateB = 0, driftPhaseA = 0, driftPhaseB = 0;
    int64_t sampleCount = 0;
    uint64_t dustOffset = 0;
    float ampVelocityGain = 1.0f, filterVelocityGain = 1.0f;
    float ampLevel = 0.0f, filterLevel = 0.0f;
    float phase1 = 0.0f, phase2 = 0.0f;
    uint64_t sequence = 0;
    int cachedNote = -1, cachedSemis1 = 0, cachedSemis2 = 0;
    float freq1 = 0.0f, freq2 = 0.0f, keyRatio = 1.0f;
    // The amplifier curve's last input and result: a held or sustained level
    // needs no new power each sample.
    float vcaLevel = -1.0f, vcaExponent = 0.0f, vcaGain = 0.0f;
    int fadeRemaining = 0, fadeLength = 1;
    float ampReleaseStart = 0.0f;
    double ampReleaseProgress = 0;
    float filterReleaseStart = 0.0f;
    double filterReleaseProgress = 0;
    bool sustainHeld = false;

    bool sounding() const noexcept { return ampStage != 0; }
    bool stolen() const noexcept { return fadeRemaining > 0; }
    bool held() const noexcept { return ampStage >= 1 && ampStage <= 3; }

    void release() noexcept
    {
        ampStage = filterStage = 4;
        ampReleaseStart = ampLevel;
        filterReleaseStart = filterLevel;
        ampReleaseProgress = filterReleaseProgress = 0;
    }
};

// The synthesizer's whole audio state; touched by the audio thread and by
// prepare and release, which the engine never runs during rendering.
struct SynthState
{
    static constexpr int numSlots = 32;
    static constexpr int maxActiveVoices = 24;

    SynthState();

    std::vector<SynthVoice> voices;
    juce::dsp::StateVariableTPTFilter<float> hpfResonant, lpfResonant;
    juce::dsp::FirstOrderTPTFilter<float> hpfFirstOrder, lpfFirstOrder;
    juce::dsp::StateVariableTPTFilter<float> hpfExtra, lpfExtra;
    FilterSections hpfSections, lpfSections;
    std::mt19937 noiseRandom { 0xBADC0DEu };
    uint64_t noteOnCounter = 0;
    std::vector<int> heldNotes;
    std::array<float, 128> arpVelocity {};
    std::vector<float> dustBuffer;
    int arpNote = -1, arpIndex = -1, arpDirection = 1;
    uint32_t arpRandomCounter = 0;
    double arpStepPhase = 1.0;
    double lastBeat = 0;
    bool beatSynced = false, wasPlaying = false;
    float lfoPhase = 0.0f;
    int filterCountdown = 0;
    float lastHpfCutoff = -1.0f, lastLpfCutoff = -1.0f;
    float lfoHeld = 0.0f;
    std::mt19937 lfoRandom { 0x5EED1F0u };
    float volumeTarget = 0, volumeCurrent = 0, volumeStep = 0;
    bool volumeInitialised = false;
    ControllerResponse controllers;
    std::array<bool, 128> sustainedArpNotes {};

    double sampleRate = 0.0;

    void prepare(double sampleRate, int blockSize, float hpfSlope, float lpfSlope);
    // Back to the values at construction, except the controllers' kept values.
    void reset();

    // Starts a voice; the steal-fade length and the two velocity curves are the block's.
    void startNote(int note, float velocity, int stealFadeLength, float env1Velocity, float env2Velocity) noexcept;

    void buildDustBuffer(double sampleRate);
    void addHeldNote(int note) noexcept;
    void removeHeldNote(int note) noexcept;
    void clearArpeggio() noexcept;

private:
    void resetFilters();
};

float synthVelocityCurve(float velocity, float curve) noexcept;
} // namespace tarnvelle::instruments
