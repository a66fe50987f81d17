/*
 * Prepares and resets the synthesizer's audio state, keeps the arpeggiator's list of held notes
 * and picks a slot for each new note. prepare must come before startNote, because it creates the
 * voices and the dust buffer that startNote draws on; reset removes both, so notes are ignored
 * until the next prepare. Random-looking values come from hashes and fixed seeds, so the same
 * input gives the same sound.
 */
#include "instruments/SynthState.h"

#include <algorithm>
#include <cmath>

namespace tarnvelle::instruments
{
// Rounds the slope to the nearest multiple of 6 dB and builds it from a 12 dB resonant stage plus
// an extra one. 18 gives 3, the resonant and the first-order stage; 14 gives 2, the resonant stage
// alone. Below 3 no stage runs.
FilterSections synthFilterSections(float slope) noexcept
{
    if (slope >= 24.0f)
        return { true, 2 };
    if (slope <= 0.0f)
        return { false, 0 };

    switch ((int) (slope / 6.0f + 0.5f))
    {
        case 1: return { false, 1 };
        case 2: return { true, 0 };
        case 3: return { true, 1 };
        case 4: return { true, 2 };
        default: return { false, 0 };
    }
}

float synthVelocityCurve(float v, float p) noexcept
{
    v = std::clamp(v, 0.0f, 1.0f);
    if (p >= 100.0f)
        return v * v;
    if (p <= 0.0f)
        return 1.0f;
    if (p == 50.0f)
        return v;
    return std::pow(v, p / 50.0f);
}

SynthState::SynthState()
{
    voices.reserve(numSlots);
    // One place for each MIDI note. clear keeps the capacity, so adding notes later needs no
    // memory on the audio thread.
    heldNotes.reserve(128);
}

// Fresh filters lose their type, cutoff and sample rate too, so prepare has to run before they are
// used again.
void SynthState::resetFilters()
{
    hpfResonant = {};
    lpfResonant = {};
    hpfFirstOrder = {};
    lpfFirstOrder = {};
    hpfExtra = {};
    lpfExtra = {};
}

void SynthState::prepare(double rate, int blockSize, float hpfSlope, float lpfSlope)
{
    sampleRate = rate;
    voices.resize(numSlots);
    volumeTarget = volumeCurrent = volumeStep = 0.0f;
    volumeInitialised = false;

    juce::dsp::ProcessSpec spec { rate, (juce::uint32) std::max(blockSize, 1), 1 };
    using SvfType = juce::dsp::StateVariableTPTFilterType;
    using FirstType = juce::dsp::FirstOrderTPTFilterType;
    hpfResonant.setType(SvfType::highpass);
    hpfExtra.setType(SvfType::highpass);
    lpfResonant.setType(SvfType::lowpass);
    lpfExtra.setType(SvfType::lowpass);
    hpfFirstOrder.setType(FirstType::highpass);
    lpfFirstOrder.setType(FirstType::lowpass);
    // A resonance of 0.5 is critical damping, so the extra stage steepens the slope without adding
    // a peak of its own.
    hpfExtra.setResonance(0.5f);
    lpfExtra.setResonance(0.5f);

    // Design frequencies stay below the Nyquist frequency at any rate.
    const float safeCutoff = (float) std::min(1000.0, rate * 0.49);
    for (auto* f : { &hpfResonant, &lpfResonant, &hpfExtra, &lpfExtra })
    {
        f->setCutoffFrequency(safeCutoff);
        f->prepare(spec);
        f->reset();
    }
    for (auto* f : { &hpfFirstOrder, &lpfFirstOrder })
    {
        f->setCutoffFrequency(safeCutoff);
        f->prepare(spec);
        f->reset();
    }

    buildDustBuffer(rate);
    hpfSections = synthFilterSections(hpfSlope);
    lpfSections = synthFilterSections(lpfSlope);
    // No real cutoff is negative, so this can't be mistaken for one that is already set.
    lastHpfCutoff = lastLpfCutoff = -1.0f;
    filterCountdown = 0;
}

void SynthState::reset()
{
    voices.clear();
    resetFilters();
    hpfSections = lpfSections = FilterSections {};
    // The same seed as at construction, so the noise repeats exactly after a reset.
    noiseRandom.seed(0xBADC0DEu);
    noteOnCounter = 0;
    heldNotes.clear();
    arpVelocity.fill(0.0f);
    dustBuffer.clear();
    dustBuffer.shrink_to_fit();
    arpNote = arpIndex = -1;
    arpDirection = 1;
    arpRandomCounter = 0;
    arpStepPhase = 1.0;
    lastBeat = 0;
    beatSynced = wasPlaying = false;
    lfoPhase = 0.0f;
    filterCountdown = 0;
    lastHpfCutoff = lastLpfCutoff = -1.0f;
    lfoHeld = 0.0f;
    lfoRandom.seed(0x5EED1F0u);
    volumeTarget = volumeCurrent = volumeStep = 0.0f;
    volumeInitialised = false;
    controllers.reset();
    sustainedArpNotes.fill(false);
    sampleRate = 0.0;
}

// Fills two seconds, 96000 samples at 48 kHz, with noise of at most 0.02 and adds 16 clicks.
// Dividing a hash by 2^32 gives a value from 0 to just under 1.
void SynthState::buildDustBuffer(double r)
{
    const int n = std::max(1, (int) std::lround(2.0 * r));
    dustBuffer.assign((size_t) n, 0.0f);

    for (int i = 0; i < n; ++i)
    {
        const double u = synthHash((uint32_t) i * 0x85EBCA77u + 0x526D5114u) / 4294967296.0;
        dustBuffer[(size_t) i] = (float) ((u * 2.0 - 1.0) * 0.02);
    }

    const int clickLength = std::max(1, (int) std::ceil(0.002 * r));
    uint32_t s = 0x526D5114u;

    for (int click = 0; click < 16; ++click)
    {
        const auto position = (int64_t) std::floor(synthHash(s) / 4294967296.0 * n);
        double amplitude = 0.25 + synthHash(s + 0x85EBCA77u) / 4294967296.0 * 0.75;
        if (synthHash(s + 0x0BD794EEu) / 4294967296.0 < 0.5)
            amplitude = -amplitude;

        // Each click lasts 2 ms and decays with a time constant of 0.2 ms, so it has fallen to
        // about e^-10 when it is cut off. The modulo wraps a click near the end round to the
        // start, so the buffer can loop without a break.
        for (int j = 0; j < clickLength; ++j)
            dustBuffer[(size_t) ((position + j) % n)] += (float) (amplitude * std::exp(-j / (0.0002 * r)));

        s -= 0x61C88647u;
    }
}

// Keeps the list ascending and free of duplicates, which the binary searches rely on. A full list
// drops the note, since growing it would allocate.
void SynthState::addHeldNote(int note) noexcept
{
    auto it = std::lower_bound(heldNotes.begin(), heldNotes.end(), note);
    if (it != heldNotes.end() && *it == note)
        return;
    if (heldNotes.size() < heldNotes.capacity())
        heldNotes.insert(it, note);
}

void SynthState::removeHeldNote(int note) noexcept
{
    auto it = std::lower_bound(heldNotes.begin(), heldNotes.end(), note);
    if (it != heldNotes.end() && *it == note)
        heldNotes.erase(it);
}

void SynthState::clearArpeggio() noexcept
{
    sustainedArpNotes.fill(false);
    heldNotes.clear();
    arpNote = arpIndex = -1;
    arpDirection = 1;
    arpRandomCounter = 0;
}

void SynthState::startNote(int n, float v, int stealFadeLength, float env1Velocity, float env2Velocity) noexcept
{
    if (voices.empty())
        return;

    // Voices already fading out after a steal don't count towards the limit. Of equally quiet
    // voices the first is chosen.
    int activeCount = 0, quietest = -1;
    for (int i = 0; i < (int) voices.size(); ++i)
    {
        auto& voice = voices[(size_t) i];
        if (! voice.sounding() || voice.stolen())
            continue;
        ++activeCount;
        if (quietest < 0 || voice.ampLevel < voices[(size_t) quietest].ampLevel)
            quietest = i;
    }

    // The stolen voice fades in its own slot while the new note starts in another; 32 slots for 24
    // active voices leave room for 8 fades. The length is at least 1 because stolen() tests for a
    // remaining fade above zero.
    if (activeCount >= maxActiveVoices && quietest >= 0)
        voices[(size_t) quietest].fadeRemaining = voices[(size_t) quietest].fadeLength = std::max(1, stealFadeLength);

    int slot = -1;
    for (int i = 0; i < (int) voices.size() && slot < 0; ++i)
        if (! voices[(size_t) i].sounding())
            slot = i;

    // With no silent slot left, the voice closest to the end of its fade is cut off, as the least
    // is lost there.
    if (slot < 0)
        for (int i = 0; i < (int) voices.size(); ++i)
            if (voices[(size_t) i].stolen()
                && (slot < 0 || voices[(size_t) i].fadeRemaining < voices[(size_t) slot].fadeRemaining))
                slot = i;

    if (slot < 0)
        return;

    auto& voice = voices[(size_t) slot];
    // The oscillator phases are not reset, so they run on from the slot's previous note.
    voice.ampStage = voice.filterStage = 1;
    voice.note = n;
    voice.fadeRemaining = 0;
    voice.velocity = v;
    voice.ampVelocityGain = synthVelocityCurve(v, env2Velocity);
    voice.filterVelocityGain = synthVelocityCurve(v, env1Velocity);
    voice.sampleCount = 0;
    voice.ampLevel = voice.filterLevel = 0.0f;
    voice.sequence = ++noteOnCounter;
    voice.cachedNote = -1;
    voice.sustainHeld = false;

    // Each pair of velocity step and note has its own number, such as 127 + 60 * 128 = 7807 for
    // note 60 at full velocity. A repeated note at the same velocity therefore gets the same drift
    // and dust offset.
    const uint32_t g = (uint32_t) (std::clamp(juce::roundToInt(v * 127.0f), 0, 127) + std::clamp(n, 0, 127) * 128) * 2654435761u;
    constexpr double twoPi = juce::MathConstants<double>::twoPi;
    voice.driftRateA = synthHash(g + 0x85EBCA77u) / 4294967296.0 * 0.25 + 0.15;
    voice.driftRateB = synthHash(g + 0x0BD794EEu) / 4294967296.0 * 0.5 + 0.4;
    voice.driftPhaseA = synthHash(g + 0x91C35F65u) / 4294967296.0 * twoPi;
    voice.driftPhaseB = synthHash(g + 0x17AF29DCu) / 4294967296.0 * twoPi;
    // The hash fraction stays below 1, so the offset falls inside the buffer; an empty buffer
    // gives 0.
    voice.dustOffset = dustBuffer.empty() ? 0 : (uint64_t) std::floor(synthHash(g + 0x9D9AF453u) / 4294967296.0 * (double) dustBuffer.size());
}
} // namespace tarnvelle::instruments
