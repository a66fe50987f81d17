/*
 * Renders a two-oscillator polyphonic synth and adds its mono output to every channel of the
 * host's buffer. A static table defines the parameters, the constructor registers them, and
 * applyToBuffer reads them once per block by id, so changes take effect at block boundaries.
 * Within a block, each sample runs in a fixed order: due MIDI events, arpeggiator, LFO, pitch,
 * voices, filter cutoffs, then saturation, filters and output gain. Voices, filters, arpeggiator
 * position and smoothing values live in synthState, which carries them from one block to the next.
 * prepareToPlay has to give that state its rate and slopes before rendering.
 */
#include "instruments/TarnvelleSynth.h"

#include "audioengine/model/Edit.h"
#include "audioengine/model/TempoSequence.h"
#include "audioengine/model/TempoSnapshot.h"
#include "instruments/SynthMath.h"
#include "instruments/SynthState.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace tarnvelle
{
using instruments::SynthState;
using instruments::SynthVoice;

namespace
{
// One parameter definition, with fields in the order addFloatParam takes them. The id is also the
// key that lookUpParamValue is called with, so an id changed here must change at its lookups too.
struct SynthParamRow
{
    const char* id;
    const char* name;
    float min, max, defaultValue, step;
};

// Units follow from how applyToBuffer scales the values: levels and amounts are percentages,
// envelope times are milliseconds, Fine is in cents and Range is in octaves. Switches are floats
// from 0 to 1 that are tested against 0.5.
constexpr SynthParamRow synthParams[] = {
    { "osc1Range", "Osc 1 Range", -2, 2, 0, 1 },
    { "osc1Shape", "Osc 1 Shape", 0, 3, 0, 1 },
    { "osc1PulseWidth", "Osc 1 PW", 5, 95, 50, 1 },
    { "osc1Fine", "Osc 1 Fine", -100, 100, 0, 1 },
    { "osc1EnvToShape", "Osc 1 Env->Shape", 0, 100, 0, 1 },
    { "osc2Range", "Osc 2 Range", -2, 2, 0, 1 },
    { "osc2Shape", "Osc 2 Shape", 0, 3, 0, 1 },
    { "osc2PulseWidth", "Osc 2 PW", 5, 95, 50, 1 },
    { "osc2Fine", "Osc 2 Fine", -100, 100, 0, 1 },
    { "osc2EnvToShape", "Osc 2 Env->Shape", 0, 100, 0, 1 },
    { "osc1Level", "Osc 1 Level", 0, 100, 80, 1 },
    { "osc2Level", "Osc 2 Level", 0, 100, 0, 1 },
    { "drive", "Drive", 0, 100, 0, 1 },
    { "ringMod", "Ring Mod", 0, 100, 0, 1 },
    { "hpfSlope", "HPF Slope", 0, 24, 12, 1 },
    { "hpfCutoff", "HPF Cutoff", 20, 20000, 20, 1 },
    { "hpfResonance", "HPF Resonance", 0, 100, 0, 1 },
    { "hpfEnvAmount", "HPF Env Amount", -100, 100, 0, 1 },
    { "hpfKeyTracking", "HPF Key Tracking", 0, 100, 0, 1 },
    { "lpfSlope", "LPF Slope", 0, 24, 12, 1 },
    { "lpfCutoff", "LPF Cutoff", 20, 20000, 20000, 1 },
    { "lpfResonance", "LPF Resonance", 0, 100, 0, 1 },
    { "lpfEnvAmount", "LPF Env Amount", -100, 100, 0, 1 },
    { "lpfKeyTracking", "LPF Key Tracking", 0, 100, 0, 1 },
    { "drift", "Drift", 0, 100, 0, 1 },
    { "dust", "Dust", 0, 100, 0, 1 },
    { "volume", "Volume", 0, 100, 30, 1 },
    { "vcaShape", "VCA Shape", 0, 100, 50, 1 },
    { "env1Attack", "Filter Attack", 1, 100000, 10, 1 },
    { "env1Decay", "Filter Decay", 1, 100000, 200, 1 },
    { "env1Sustain", "Filter Sustain", 0, 100, 50, 1 },
    { "env1Release", "Filter Release", 1, 100000, 300, 1 },
    { "env1Velocity", "Filter Velocity", 0, 100, 0, 1 },
    { "env2Attack", "Amp Attack", 1, 100000, 5, 1 },
    { "env2Decay", "Amp Decay", 1, 100000, 100, 1 },
    { "env2Sustain", "Amp Sustain", 0, 100, 70, 1 },
    { "env2Release", "Amp Release", 1, 100000, 200, 1 },
    { "env2Velocity", "Amp Velocity", 0, 100, 50, 1 },
    { "lfoRate", "LFO Rate", 0.1f, 20, 5, 0.1f },
    { "lfoShape", "LFO Shape", 0, 3, 0, 1 },
    { "modSource", "Mod Source", 0, 3, 0, 1 },
    { "modDepth", "Mod Depth", 0, 100, 0, 1 },
    { "modDestOsc1Pitch", "Mod Osc1 Pitch", 0, 1, 0, 1 },
    { "modDestOsc2Pitch", "Mod Osc2 Pitch", 0, 1, 0, 1 },
    { "modDestOsc1Shape", "Mod Osc1 Shape", 0, 1, 0, 1 },
    { "modDestOsc2Shape", "Mod Osc2 Shape", 0, 1, 0, 1 },
    { "modDestHpfCutoff", "Mod HPF", 0, 1, 0, 1 },
    { "modDestLpfCutoff", "Mod LPF", 0, 1, 0, 1 },
    { "modDestVca", "Mod VCA", 0, 1, 0, 1 },
    { "arpEnabled", "Arp Enabled", 0, 1, 0, 1 },
    { "arpRate", "Arp Rate", 0, 4, 2, 1 },
    { "arpMode", "Arp Mode", 0, 3, 0, 1 },
};

constexpr double twoPi = juce::MathConstants<double>::twoPi;

float softKnee(float z) noexcept
{
    const float a = std::abs(z);
    if (a <= 0.5f)
        return z;
    return std::copysign(0.5f + 0.35f * instruments::tanhApprox((a - 0.5f) / 0.35f), z);
}

// One envelope step. Returns false when an amplitude release has ended.
struct EnvelopeRates
{
    // Sustain is a level from 0 to 1, and attack and decay are level changes per sample. Release
    // is different: it is the fraction of the release time that passes per sample, and the voice
    // loop scales its start level by what remains.
    float sustain, attack, decay;
    double release;
};

// Turns milliseconds into per-sample steps, with a floor of 1 ms so that no divisor reaches zero
// while the rate is positive. At 48000 Hz a 10 ms attack gives 1/480 per sample. Decay covers only
// the distance from 1 down to sustain, so 200 ms at 50 percent gives 0.5/9600 and the decay time
// stays the same for other sustain levels below full.
EnvelopeRates envelopeRates(float attackMs, float decayMs, float sustainPercent, float releaseMs, double sr)
{
    EnvelopeRates r;
    r.sustain = sustainPercent * 0.01f;
    r.attack = 1.0f / (std::max(0.001f * attackMs, 0.001f) * (float) sr);
    r.decay = (1.0f - r.sustain) / (std::max(0.001f * decayMs, 0.001f) * (float) sr);
    r.release = 1.0 / (std::max(0.001 * releaseMs, 0.001) * sr);
    return r;
}

// 1 / sqrt(n) for every count of voices, as computed per sample before.
const std::array<float, instruments::SynthState::numSlots + 1> inverseRoots = [] {
    std::array<float, instruments::SynthState::numSlots + 1> roots {};
    // Entry 0 stays zero because the loop starts at 1. The renderer therefore raises its voice
    // count to at least 1 before indexing; the array has numSlots + 1 entries so that a full set
    // of voices also fits.
    for (size_t n = 1; n < roots.size(); ++n)
        roots[n] = 1.0f / std::sqrt((float) n);
    return roots;
}();

template <class Filter>
void setCutoff(Filter& f, float hz, double sr)
{
    // The cap keeps the cutoff below half the sample rate. At 32000 Hz, for example, a request for
    // 20000 Hz becomes 15680 Hz.
    f.setCutoffFrequency(std::min(hz, (float) (sr * 0.49)));
}
} // namespace

TarnvelleSynth::TarnvelleSynth(audioengine::PluginCreationInfo info)
    : TarnvellePlugin(info), synthState(std::make_unique<SynthState>())
{
    for (auto& row : synthParams)
        addFloatParam(row.id, row.name, row.min, row.max, row.defaultValue, row.step);
}

TarnvelleSynth::~TarnvelleSynth() = default;

double TarnvelleSynth::getTailLength() const
{
    // The longer release decides the tail, converted from milliseconds to seconds: the defaults of
    // 300 and 200 give 0.3.
    return std::max(lookUpParamValue("env1Release"), lookUpParamValue("env2Release")) / 1000.0;
}

void TarnvelleSynth::prepareToPlay(double rate, int block)
{
    // The slopes are handed over along with the rate; later slope changes are picked up by
    // applyToBuffer at the start of a block.
    synthState->prepare(rate, block, lookUpParamValue("hpfSlope"), lookUpParamValue("lpfSlope"));
}

void TarnvelleSynth::releaseResources()
{
    synthState->reset();
}

void TarnvelleSynth::applyToBuffer(const audioengine::PluginRenderContext& rc)
{
    const int n = rc.bufferNumSamples;
    const double sr = sampleRate;
    // The negated comparison rejects NaN as well as zero and negative rates. The rate is tested as
    // a float because later divisions use the float value. A block that fails any of these tests
    // leaves the buffer untouched.
    if (rc.destBuffer == nullptr || n <= 0 || ! ((float) sr > 0.0f)
        || rc.bufferStartSample + n > rc.destBuffer->getNumSamples())
        return;

    // The sample loop walks this list with a single forward index, so the events have to be in
    // ascending sampleOffset order.
    auto& midi = collectBlockMidi(rc, n);
    auto& st = *synthState;

    // Block values, read once.
    const float lvl1 = lookUpParamValue("osc1Level") * 0.01f;
    const float lvl2 = lookUpParamValue("osc2Level") * 0.01f;
    const float ring = lookUpParamValue("ringMod") * 0.01f;
    // Drive runs from a gain of 1 at 0 to 9 at 100.
    const float driveGain = lookUpParamValue("drive") * 0.08f + 1.0f;

    const float v = lookUpParamValue("volume") * 0.01f;
    if (st.volumeInitialised)
    {
        // Volume ramps linearly across the block to avoid a step in the output. Starting from the
        // previous target, not from the value last reached, stops rounding errors in the ramp from
        // building up over many blocks. Going from 0.3 to 0.5 over 500 samples adds 0.0004 per
        // sample.
        st.volumeCurrent = st.volumeTarget;
        st.volumeStep = (v - st.volumeTarget) / (float) n;
        st.volumeTarget = v;
    }
    else
    {
        // The first block has no earlier volume to ramp from, so it starts directly at the set
        // value.
        st.volumeInitialised = true;
        st.volumeCurrent = st.volumeTarget = v;
        st.volumeStep = 0.0f;
    }

    // The exponent bends the amplitude envelope: shape 0 gives 1.7, 50 gives 1.1 and 100 gives
    // 0.5. A level of 0.5 then becomes a gain of about 0.31 at shape 0 and about 0.71 at shape
    // 100.
    const float vcaExponent = 1.7f - 1.2f * (lookUpParamValue("vcaShape") * 0.01f);
    const auto amp = envelopeRates(lookUpParamValue("env2Attack"), lookUpParamValue("env2Decay"),
                                   lookUpParamValue("env2Sustain"), lookUpParamValue("env2Release"), sr);
    const auto fenv = envelopeRates(lookUpParamValue("env1Attack"), lookUpParamValue("env1Decay"),
                                    lookUpParamValue("env1Sustain"), lookUpParamValue("env1Release"), sr);

    // Maps 0 to 100 percent onto 0.5 to 10. The sum would reach 10.5 at the top, so every setting
    // from 95 percent up gives 10.
    st.hpfResonant.setResonance(std::clamp(lookUpParamValue("hpfResonance") * 0.01f * 10.0f + 0.5f, 0.5f, 10.0f));
    st.lpfResonant.setResonance(std::clamp(lookUpParamValue("lpfResonance") * 0.01f * 10.0f + 0.5f, 0.5f, 10.0f));

    {
        const auto hs = instruments::synthFilterSections(lookUpParamValue("hpfSlope"));
        if (hs != st.hpfSections)
        {
            // A stage that was out of use still holds old signal memory, so it is cleared as it
            // comes back in. The resonant stage needs no new cutoff here because the refresh in
            // the sample loop keeps it current even while it is unused.
            if (hs.resonantStage && ! st.hpfSections.resonantStage)
                st.hpfResonant.reset();
            if (hs.extraStage != st.hpfSections.extraStage)
            {
                st.hpfFirstOrder.reset();
                st.hpfExtra.reset();
                // The extra stages receive cutoff updates only while selected, and only when the
                // cutoff changes. With a steady cutoff, a newly selected stage would otherwise
                // keep an outdated one, so the last value is applied here. A last cutoff that is
                // not above zero needs nothing, since the next refresh is at least 20 Hz and will
                // differ from it.
                if (st.lastHpfCutoff > 0.0f)
                {
                    setCutoff(st.hpfFirstOrder, st.lastHpfCutoff, sr);
                    setCutoff(st.hpfExtra, st.lastHpfCutoff, sr);
                }
            }
            st.hpfSections = hs;
        }

        // The low-pass follows the same rules as the high-pass above; keep the two blocks in step
        // when changing either.
        const auto ls = instruments::synthFilterSections(lookUpParamValue("lpfSlope"));
        if (ls != st.lpfSections)
        {
            if (ls.resonantStage && ! st.lpfSections.resonantStage)
                st.lpfResonant.reset();
            if (ls.extraStage != st.lpfSections.extraStage)
            {
                st.lpfFirstOrder.reset();
                st.lpfExtra.reset();
                if (st.lastLpfCutoff > 0.0f)
                {
                    setCutoff(st.lpfFirstOrder, st.lastLpfCutoff, sr);
                    setCutoff(st.lpfExtra, st.lastLpfCutoff, sr);
                }
            }
            st.lpfSections = ls;
        }
    }

    const int shape1 = juce::roundToInt(lookUpParamValue("osc1Shape"));
    const int shape2 = juce::roundToInt(lookUpParamValue("osc2Shape"));
    const float pw1 = std::clamp(lookUpParamValue("osc1PulseWidth") * 0.01f, 0.05f, 0.95f);
    const float pw2 = std::clamp(lookUpParamValue("osc2PulseWidth") * 0.01f, 0.05f, 0.95f);
    // Octaves become whole semitones, so -2 gives -24. Fine tuning becomes a frequency ratio
    // below: 100 cents gives 2^(1/12), about 1.0595.
    const int semis1 = juce::roundToInt(lookUpParamValue("osc1Range") * 12.0f);
    const int semis2 = juce::roundToInt(lookUpParamValue("osc2Range") * 12.0f);
    const float fine1 = std::pow(2.0f, lookUpParamValue("osc1Fine") / 1200.0f);
    const float fine2 = std::pow(2.0f, lookUpParamValue("osc2Fine") / 1200.0f);
    const float envToShape1 = lookUpParamValue("osc1EnvToShape") * 0.01f;
    const float envToShape2 = lookUpParamValue("osc2EnvToShape") * 0.01f;
    // A silent second oscillator adds nothing to the mix; only its noise
    // must still be drawn, so that the first one's noise stays the same.
    const bool osc2Heard = lvl2 != 0.0f || ring != 0.0f || shape2 == 3;

    const double driftParam = lookUpParamValue("drift");
    // Drift scales to a peak detune of 10 cents, so a setting of 50 gives 5 cents. Dust below
    // scales in the same way to a peak level of 0.1.
    const double driftCents = driftParam >= 100.0 ? 10.0 : driftParam > 0.0 ? driftParam * 0.01 * 10.0 : 0.0;
    const float dustParam = lookUpParamValue("dust");
    const float dustLevel = dustParam >= 100.0f ? 0.1f : dustParam > 0.0f ? dustParam * 0.01f * 0.1f : 0.0f;

    const float hpfCutoff = lookUpParamValue("hpfCutoff");
    const float lpfCutoff = lookUpParamValue("lpfCutoff");
    const float hpfEnv = lookUpParamValue("hpfEnvAmount") * 0.01f;
    const float lpfEnv = lookUpParamValue("lpfEnvAmount") * 0.01f;
    const float hpfKey = lookUpParamValue("hpfKeyTracking") * 0.01f;
    const float lpfKey = lookUpParamValue("lpfKeyTracking") * 0.01f;

    const int modSource = juce::roundToInt(lookUpParamValue("modSource"));
    const float depth = lookUpParamValue("modDepth") * 0.01f;
    const bool toOsc1Pitch = lookUpParamValue("modDestOsc1Pitch") >= 0.5f;
    const bool toOsc2Pitch = lookUpParamValue("modDestOsc2Pitch") >= 0.5f;
    const bool toOsc1Shape = lookUpParamValue("modDestOsc1Shape") >= 0.5f;
    const bool toOsc2Shape = lookUpParamValue("modDestOsc2Shape") >= 0.5f;
    const bool toHpf = lookUpParamValue("modDestHpfCutoff") >= 0.5f;
    const bool toLpf = lookUpParamValue("modDestLpfCutoff") >= 0.5f;
    const bool toVca = lookUpParamValue("modDestVca") >= 0.5f;

    const float lfoIncrement = lookUpParamValue("lfoRate") / (float) sr;
    const int lfoShape = juce::roundToInt(lookUpParamValue("lfoShape"));

    const bool arpOn = lookUpParamValue("arpEnabled") >= 0.5f;
    // Step lengths in beats, indexed by arpRate. The default index 2 selects a quarter of a beat,
    // which lasts 0.125 s at 120 bpm.
    static constexpr double stepBeats[] = { 1.0, 0.5, 0.25, 0.125, 0.0625 };
    const double beatsPerStep = stepBeats[std::clamp(juce::roundToInt(lookUpParamValue("arpRate")), 0, 4)];
    const int arpMode = juce::roundToInt(lookUpParamValue("arpMode"));

    // Fade-out time for a stolen voice, 5 ms or 240 samples at 48000 Hz. The minimum of 1 keeps
    // the fade from having zero length at very low rates.
    const int stealFade = std::max(1, (int) (sr * 0.005));
    const float env1Velocity = lookUpParamValue("env1Velocity");
    const float env2Velocity = lookUpParamValue("env2Velocity");

    // Arpeggiator timing on the tempo map.
    const double blockStart = rc.editTime.getStart().inSeconds();
    const double blockEnd = rc.editTime.getEnd().inSeconds();
    bool playing = false;
    double secondsPerSample = 1.0 / sr, stepIncrement = 1.0;
    auto* tempo = publishedTempo();

    if (arpOn)
    {
        playing = rc.isPlaying && blockStart < blockEnd;
        // While playing, the time per sample comes from the block's own span on the timeline, so
        // beat positions run on evenly into the next block.
        if (playing)
            secondsPerSample = (blockEnd - blockStart) / n;
        const double bpm = tempo != nullptr ? tempo->getBpmAt(audioengine::TimePosition::fromSeconds(blockStart)) : 120.0;
        // Feeds the free-running clock that is used while the transport is stopped. At 120 bpm, a
        // quarter-beat step and 48000 Hz this gives 6000 samples per step, so the phase grows by
        // 1/6000 per sample. The increment is capped at 1, which allows at most one step per
        // sample.
        const double samplesPerStep = beatsPerStep * 60.0 / std::max(bpm, 1.0) * sr;
        stepIncrement = samplesPerStep <= 1.0 ? 1.0 : 1.0 / samplesPerStep;
        // Starting or stopping the transport switches between the beat clock and the free-running
        // clock. Both are reset so that a beat position left from an earlier run is not compared
        // with the new one.
        if (playing != st.wasPlaying)
        {
            st.beatSynced = false;
            st.arpStepPhase = 0.0;
            st.wasPlaying = playing;
        }
    }

    // Releases every held voice on the note, since the same note can occupy several slots. Voices
    // that are no longer held are left alone.
    auto releaseNoteVoices = [&st](int note)
    {
        for (auto& voice : st.voices)
            if (voice.note == note && voice.held())
                voice.release();
    };

    auto* dest = rc.destBuffer;
    const int numChannels = dest->getNumChannels();
    size_t nextEvent = 0;
    float pitchModulation = 0.0f, pitchModulationFactor = 1.0f; // 2^0

    // The slots whose voices sound, lowest first: read again only where a
    // note may have started or stopped, instead of every slot every sample.
    static_assert(instruments::SynthState::numSlots <= 32);
    // Builds a mask with bit k set when voice k sounds; slots 0 and 3 give binary 1001. One 32-bit
    // word is enough only while numSlots is at most 32.
    const auto soundingSlots = [&st] {
        uint32_t slots = 0;
        for (size_t k = 0; k < st.voices.size(); ++k)
            if (st.voices[k].sounding())
                slots |= uint32_t { 1 } << k;
        return slots;
    };
    uint32_t sounding = soundingSlots();
    bool recount = false;

    for (int i = 0; i < n; ++i)
    {
        // 1. MIDI at this sample.
        recount = recount || (nextEvent < midi.size() && midi[nextEvent].sampleOffset <= i);
        // Comparing with <= also takes events whose offset is already past, so none blocks those
        // behind it. Any due event sets recount, because it may start or stop a voice and make the
        // mask stale.
        for (; nextEvent < midi.size() && midi[nextEvent].sampleOffset <= i; ++nextEvent)
        {
            const auto& m = midi[nextEvent].message;

            // The MIDI standard defines 120 as All Sound Off and 123 as All Notes Off. Both are
            // handled alike here: voices stop at once, without a release, and the arpeggio is
            // cleared.
            if (m.isController() && (m.getControllerNumber() == 120 || m.getControllerNumber() == 123))
            {
                st.clearArpeggio();
                for (auto& voice : st.voices)
                {
                    voice.ampStage = voice.filterStage = 0;
                    voice.fadeRemaining = 0;
                }
            }
            else if (m.isPitchWheel() || m.isController())
            {
                // A true result is treated as the sustain pedal coming up. Notes whose note-off
                // arrived while it was down are let go now: arpeggiator keys leave the held list,
                // and directly played voices enter their release.
                if (st.controllers.handle(m, (float) sr, true))
                {
                    for (int k = 0; k < 128; ++k)
                        if (st.sustainedArpNotes[(size_t) k])
                        {
                            st.sustainedArpNotes[(size_t) k] = false;
                            st.removeHeldNote(k);
                        }
                    for (auto& voice : st.voices)
                        if (voice.sustainHeld)
                        {
                            voice.sustainHeld = false;
                            if (voice.held())
                                voice.release();
                        }
                }
            }
            else if (m.isNoteOn())
            {
                const int note = m.getNoteNumber();
                // The per-note tables have one entry for each of the 128 MIDI notes, so the number
                // is checked before it is used as an index. The continue moves on to the next
                // event.
                if (note < 0 || note > 127)
                    continue;
                const float velocity = (float) m.getVelocity() / 127.0f;
                if (arpOn)
                {
                    // Pressing a key again cancels its pending pedal release; otherwise lifting
                    // the pedal would drop a key that is still down. No voice starts here: the
                    // arpeggiator step below plays the note later, with the velocity stored now.
                    st.sustainedArpNotes[(size_t) note] = false;
                    st.arpVelocity[(size_t) note] = velocity;
                    st.addHeldNote(note);
                }
                else
                {
                    st.startNote(note, velocity, stealFade, env1Velocity, env2Velocity);
                }
            }
            else if (m.isNoteOff())
            {
                const int note = m.getNoteNumber();
                if (note < 0 || note > 127)
                    continue;
                // With the pedal down a note-off is only recorded, and the actual release waits
                // until the pedal comes up.
                if (st.controllers.sustainDown)
                {
                    if (arpOn)
                        st.sustainedArpNotes[(size_t) note] = true;
                    else
                        for (auto& voice : st.voices)
                            if (voice.note == note && voice.held())
                                voice.sustainHeld = true;
                }
                else if (arpOn)
                {
                    st.removeHeldNote(note);
                }
                else
                {
                    releaseNoteVoices(note);
                }
            }
        }

        // 2. Arpeggiator step.
        if (arpOn)
        {
            bool due = false;
            if (playing)
            {
                const double t = blockStart + i * secondsPerSample;
                const auto at = audioengine::TimePosition::fromSeconds(t);
                const double beat = tempo != nullptr ? tempo->toBeats(at).inBeats() : t * 2.0;
                const double bpm = tempo != nullptr ? tempo->getBpmAt(at) : 120.0;
                const double beatsPerSample = bpm / 60.0 * secondsPerSample;
                // The last beat is used only if playback moved forward by less than 0.01 beat. At
                // 120 bpm and 48000 Hz one sample is about 0.00004 beat, so a larger or backward
                // move means a jump such as a loop or a seek. The previous position is then
                // rebuilt as one sample earlier, so the jump itself does not count as a crossed
                // step.
                const double previous = (st.beatSynced && beat - st.lastBeat > 0.0 && beat - st.lastBeat < 0.01)
                                            ? st.lastBeat
                                            : beat - beatsPerSample;
                // A step is due when the beat enters a new grid cell. With quarter-beat steps,
                // moving from just under 1.0 to 1.0 takes the floor from 3 to 4. The small offset
                // makes a beat that rounding leaves just short of a line count as on it, and using
                // it on both sides keeps that line from firing twice. Starting at beat 0 fires at
                // once, because the rebuilt previous position is negative.
                due = std::floor(beat / beatsPerStep + 1e-7) > std::floor(previous / beatsPerStep + 1e-7);
                st.beatSynced = true;
                st.lastBeat = beat;
            }
            else if (st.heldNotes.empty() && st.arpNote < 0)
            {
                // While idle the phase waits at 1, so the first key pressed is due on the very
                // sample on which its event is handled.
                st.arpStepPhase = 1.0;
            }
            else if (st.arpStepPhase >= 1.0)
            {
                due = true;
                // Subtracting 1 instead of clearing the phase keeps the leftover fraction, so step
                // lengths stay right on average when a step is not a whole number of samples.
                st.arpStepPhase = st.arpStepPhase - 1.0 + stepIncrement;
            }
            else
            {
                st.arpStepPhase += stepIncrement;
            }

            if (due)
            {
                recount = true;
                // The previous step's note is released before the next one starts, and also when
                // no keys remain, so that the last note does not hang.
                if (st.arpNote >= 0)
                    releaseNoteVoices(st.arpNote);

                const int c = (int) st.heldNotes.size();
                if (c == 0)
                {
                    // An index of -1 marks a fresh start for the modes below. Resetting the
                    // counter makes the random mode repeat the same sequence for the next run.
                    st.arpNote = st.arpIndex = -1;
                    st.arpDirection = 1;
                    st.arpRandomCounter = 0;
                }
                else
                {
                    const int last = c - 1;
                    int index = 0;
                    switch (arpMode)
                    {
                        // Cases 0 and 1 walk forwards and backwards through heldNotes. From a
                        // fresh start with three notes, they give 0, 1, 2, 0 and 2, 1, 0, 2. The
                        // modulo also brings the index back into range when keys were released
                        // since the last step.
                        case 0: index = (st.arpIndex + 1) % c; break;
                        case 1: index = ((st.arpIndex < 0 ? c : st.arpIndex) + c - 1) % c; break;
                        // Runs back and forth without repeating the end notes: three notes give 0,
                        // 1, 2, 1, 0, 1. The direction flips as soon as an end is reached.
                        case 2:
                            if (st.arpIndex < 0)
                            {
                                index = 0;
                                st.arpDirection = 1;
                            }
                            else
                            {
                                const int m = st.arpIndex + st.arpDirection;
                                if (m >= last)
                                {
                                    index = last;
                                    st.arpDirection = -1;
                                }
                                else if (m <= 0)
                                {
                                    index = 0;
                                    st.arpDirection = 1;
                                }
                                else
                                {
                                    index = m;
                                }
                            }
                            break;
                        default:
                            if (c > 1)
                            {
                                // Mixes a running counter into a spread-out 32-bit value, relying
                                // on unsigned wrap-around. Dividing by 2^32 gives a fraction below
                                // 1, which is scaled to the note count: with four notes, a
                                // fraction of 0.5 selects index 2.
                                uint32_t x = st.arpRandomCounter++ + 4280912u;
                                x ^= x >> 16;
                                x *= 0x45D9F3Bu;
                                x ^= x >> 16;
                                x *= 0x45D9F3Bu;
                                x ^= x >> 16;
                                index = std::clamp((int) std::floor(x / 4294967296.0 * c), 0, last);
                            }
                            break;
                    }
                    index = std::clamp(index, 0, last);
                    st.arpIndex = index;
                    st.arpNote = st.heldNotes[(size_t) index];
                    st.startNote(st.arpNote, st.arpVelocity[(size_t) st.arpNote], stealFade, env1Velocity, env2Velocity);
                }
            }
        }

        // 3. LFO.
        float lfo = 0.0f;
        {
            // One LFO serves all the voices, and its phase counts cycles from 0 to 1. Shapes 0 to
            // 3 are a rising ramp, a triangle, a square and a held random value.
            const float p = st.lfoPhase;
            switch (lfoShape)
            {
                case 0: lfo = 2.0f * p - 1.0f; break;
                case 1: lfo = p < 0.5f ? 4.0f * p - 1.0f : 3.0f - 4.0f * p; break;
                case 2: lfo = p < 0.5f ? 1.0f : -1.0f; break;
                case 3: lfo = st.lfoHeld; break;
                default: break;
            }
            st.lfoPhase += lfoIncrement;
            if (st.lfoPhase >= 1.0f)
            {
                st.lfoPhase -= std::floor(st.lfoPhase);
                const float u = (float) st.lfoRandom() * (1.0f / 4294967296.0f);
                // A draw close to 2^32 rounds up to exactly 1 as a float, so it is replaced by a
                // value just below, which keeps the held value under 1. A new value is drawn at
                // each wrap, whichever shape is selected.
                st.lfoHeld = 2.0f * (u >= 1.0f ? 0.99999988f : u) - 1.0f;
            }
        }

        // 4. Pitch factor: bend and wheel vibrato.
        float pitch = st.controllers.bendRatio;
        if (st.controllers.modWheel > 0)
        {
            // The wheel sets the depth of a 5 Hz vibrato, up to 50 cents either way at 127. The
            // phase moves only while the wheel is up, so the vibrato resumes where it stopped.
            pitch *= std::pow(2.0f, ((float) st.controllers.modWheel * 50.0f / 127.0f)
                                        * std::sin((float) twoPi * st.controllers.vibratoPhase) / 1200.0f);
            st.controllers.vibratoPhase += 5.0f / (float) sr;
            if (st.controllers.vibratoPhase >= 1.0f)
                st.controllers.vibratoPhase -= 1.0f;
        }

        // 5. Voices. Their cutoff wishes are summed only where the cutoffs
        // are refreshed (see 7).
        float voiceSum = 0.0f, hpfSum = 0.0f, lpfSum = 0.0f;
        int activeCount = 0, contributors = 0;
        // This has to match the countdown test in step 7. If the two disagreed, a refresh would
        // use sums of zero and pull both cutoffs down to 20 Hz.
        const bool cutoffsRefreshed = st.filterCountdown - 1 <= 0;

        if (recount)
        {
            sounding = soundingSlots();
            recount = false;
        }
        // Works on a copy, clearing its lowest set bit each round, so voices that end can remove
        // themselves from the mask during the loop. The order matters too: voices draw from one
        // shared noise generator, so visiting them differently would change the noise each one
        // gets.
        for (uint32_t slots = sounding; slots != 0; slots &= slots - 1)
        {
            const auto slot = (size_t) __builtin_ctz(slots);
            auto& voice = st.voices[slot];

            // A voice that is fading out still sounds, but it counts neither towards the level
            // scaling nor towards the average cutoff.
            const bool active = voice.fadeRemaining <= 0;
            if (active)
                ++activeCount;

            bool ended = false;
            // Stages are 1 attack, 2 decay, 3 sustain and 4 release, with 0 for off. Stage 3 falls
            // through to default and holds the level it reached.
            switch (voice.ampStage)
            {
                case 1:
                    voice.ampLevel += amp.attack;
                    if (voice.ampLevel >= 1.0f)
                    {
                        voice.ampLevel = 1.0f;
                        voice.ampStage = 2;
                    }
                    break;
                case 2:
                    voice.ampLevel -= amp.decay;
                    if (voice.ampLevel <= amp.sustain)
                    {
                        voice.ampLevel = amp.sustain;
                        voice.ampStage = 3;
                    }
                    break;
                case 4:
                    voice.ampReleaseProgress += amp.release;
                    if (voice.ampReleaseProgress >= 1.0)
                    {
                        voice.ampLevel = 0.0f;
                        voice.ampStage = voice.filterStage = 0;
                        sounding &= ~(uint32_t { 1 } << slot);
                        ended = true;
                    }
                    else
                    {
                        // Release falls in a straight line from the level at which it began, so it
                        // takes the full release time from any height. From a start of 0.6, half
                        // the progress gives 0.3.
                        voice.ampLevel = (float) (1.0 - voice.ampReleaseProgress) * voice.ampReleaseStart;
                    }
                    break;
                default: break;
            }
            // An ended voice skips the oscillators and adds nothing, although it has already been
            // counted in activeCount for this sample.
            if (ended)
                continue;

            switch (voice.filterStage)
            {
                case 1:
                    voice.filterLevel += fenv.attack;
                    if (voice.filterLevel >= 1.0f)
                    {
                        voice.filterLevel = 1.0f;
                        voice.filterStage = 2;
                    }
                    break;
                case 2:
                    voice.filterLevel -= fenv.decay;
                    if (voice.filterLevel <= fenv.sustain)
                    {
                        voice.filterLevel = fenv.sustain;
                        voice.filterStage = 3;
                    }
                    break;
                case 4:
                    voice.filterReleaseProgress += fenv.release;
                    if (voice.filterReleaseProgress >= 1.0)
                    {
                        // The filter envelope stays in stage 4 at level zero, because only the
                        // amplitude envelope or a finished fade ends a voice.
                        voice.filterReleaseProgress = 1.0;
                        voice.filterLevel = 0.0f;
                    }
                    else
                    {
                        voice.filterLevel = (float) (1.0 - voice.filterReleaseProgress) * voice.filterReleaseStart;
                    }
                    break;
                default: break;
            }

            const float fe = voice.filterLevel * voice.filterVelocityGain;
            float m = 0.0f;
            switch (modSource)
            {
                // Sources that run from 0 to 1 are stretched to -1 to 1 to match the LFO. An
                // envelope at rest therefore modulates fully downwards, and its midpoint has no
                // effect.
                case 0: m = fe * 2.0f - 1.0f; break;
                case 1: m = voice.ampLevel * 2.0f - 1.0f; break;
                case 2: m = lfo; break;
                case 3: m = voice.velocity * 2.0f - 1.0f; break;
                default: break;
            }
            const float modulation = m * depth;

            // The pow calls run only when the note or a range setting changes. Note 69 is 440 Hz,
            // and keyRatio is relative to note 60, so note 72 gives 2.
            if (voice.note != voice.cachedNote || semis1 != voice.cachedSemis1 || semis2 != voice.cachedSemis2)
            {
                voice.freq1 = 440.0f * std::pow(2.0f, (float) (voice.note + semis1 - 69) / 12.0f);
                voice.freq2 = 440.0f * std::pow(2.0f, (float) (voice.note + semis2 - 69) / 12.0f);
                voice.keyRatio = std::pow(2.0f, (float) (voice.note - 60) / 12.0f);
                voice.cachedNote = voice.note;
                voice.cachedSemis1 = semis1;
                voice.cachedSemis2 = semis2;
            }

            const auto k = voice.sampleCount++;
            float f1 = voice.freq1 * fine1 * pitch;
            float f2 = voice.freq2 * fine2 * pitch;

            if (driftCents > 0.0)
            {
                const double t = (double) k / sr;
                // The weights add up to 1, so the wobble stays within -1 to 1 and the detune
                // within driftCents. Both oscillators get the same factor, which leaves the
                // interval between them unchanged.
                const double wobble = 0.6 * std::sin(twoPi * voice.driftRateA * t + voice.driftPhaseA)
                                      + 0.4 * std::sin(twoPi * voice.driftRateB * t + voice.driftPhaseB);
                const auto factor = (float) std::pow(2.0, wobble * driftCents / 1200.0);
                f1 *= factor;
                f2 *= factor;
            }

            if (toOsc1Pitch || toOsc2Pitch)
            {
                // Voices often share one modulation value (the LFO, a held envelope).
                if (! (modulation == pitchModulation))
                {
                    pitchModulation = modulation;
                    // The modulation value is an exponent in octaves, so a value of 1 doubles the
                    // frequency and -1 halves it.
                    pitchModulationFactor = std::pow(2.0f, modulation);
                }
                const float factor = pitchModulationFactor;
                if (toOsc1Pitch)
                    f1 *= factor;
                if (toOsc2Pitch)
                    f2 *= factor;
            }

            voice.phase1 += f1 / (float) sr;
            if (voice.phase1 >= 1.0f)
                voice.phase1 -= 1.0f;
            voice.phase2 += f2 / (float) sr;
            if (voice.phase2 >= 1.0f)
                voice.phase2 -= 1.0f;

            // An envelope of 0.5 leaves the width unchanged. With a width of 0.5 and full envelope
            // amount, envelope values of 0 and 1 give 0.3 and 0.7. The clamp keeps the width away
            // from 0 and 1 once modulation is added.
            const float w1 = std::clamp(pw1 + envToShape1 * 0.4f * (fe - 0.5f) + (toOsc1Shape ? 0.4f * modulation : 0.0f), 0.05f, 0.95f);
            const float s1 = instruments::oscSample(voice.phase1, shape1, w1, st.noiseRandom);
            float mix = lvl1 * s1;
            if (osc2Heard)
            {
                const float w2 = std::clamp(pw2 + envToShape2 * 0.4f * (fe - 0.5f) + (toOsc2Shape ? 0.4f * modulation : 0.0f), 0.05f, 0.95f);
                const float s2 = instruments::oscSample(voice.phase2, shape2, w2, st.noiseRandom);
                mix = lvl1 * s1 + lvl2 * s2 + ring * s1 * s2;
            }

            // Each voice reads the shared buffer in a loop from its own offset. The empty test
            // prevents a modulo by zero. Dust joins the mix before the amplitude gain, so it fades
            // with the note.
            if (dustLevel > 0.0f && ! st.dustBuffer.empty())
                mix += dustLevel * st.dustBuffer[(size_t) ((voice.dustOffset + (uint64_t) k) % st.dustBuffer.size())];

            if (active)
            {
                if (cutoffsRefreshed)
                {
                    const float kt = voice.keyRatio - 1.0f;
                    // Key tracking scales the base cutoff: at 1000 Hz, note 72 asks for 2000 Hz
                    // with full tracking and 1500 Hz with half. The envelope and modulation add
                    // fixed offsets in Hz, up to 10000 each at full scale. No limit applies yet;
                    // the average is clamped in step 7.
                    hpfSum += (kt * hpfKey + 1.0f) * hpfCutoff + fe * hpfEnv * 10000.0f + (toHpf ? 10000.0f * modulation : 0.0f);
                    lpfSum += (kt * lpfKey + 1.0f) * lpfCutoff + fe * lpfEnv * 10000.0f + (toLpf ? 10000.0f * modulation : 0.0f);
                }
                ++contributors;
            }

            const float vca = toVca ? std::clamp(1.0f + modulation, 0.0f, 2.0f) : 1.0f;
            const float level = std::clamp(voice.ampLevel, 0.0f, 1.0f);
            // The curve is recomputed only when the level or exponent changes, which spares a pow
            // per sample for sustained voices.
            if (! (level == voice.vcaLevel && vcaExponent == voice.vcaExponent))
            {
                voice.vcaLevel = level;
                voice.vcaExponent = vcaExponent;
                voice.vcaGain = std::pow(level, vcaExponent);
            }
            float out = voice.vcaGain * mix * voice.ampVelocityGain * vca;

            if (voice.fadeRemaining > 0)
            {
                // Counting down before scaling makes the last faded sample exactly zero. With a
                // length of 240 the final gains are 2/240, 1/240 and 0, so the voice can be
                // switched off without a click.
                --voice.fadeRemaining;
                out *= (float) voice.fadeRemaining / (float) voice.fadeLength;
                if (voice.fadeRemaining == 0)
                {
                    voice.ampStage = voice.filterStage = 0;
                    sounding &= ~(uint32_t { 1 } << slot);
                }
            }

            voiceSum += out;
        }

        // When only fading voices sound the count is 0, and entry 0 of inverseRoots would mute
        // them. For other counts the scaling follows 1/sqrt(n), so four voices are each halved
        // before saturation.
        activeCount = std::max(activeCount, 1);

        // 7. Cutoffs follow the voices' average wish, refreshed every 16 samples.
        bool update = true;
        float hz = 0.0f, lz = 0.0f;
        if (contributors > 0)
        {
            if (st.filterCountdown - 1 > 0)
            {
                --st.filterCountdown;
                update = false;
            }
            else
            {
                hz = std::clamp(hpfSum / (float) contributors, 20.0f, 20000.0f);
                lz = lpfSum / (float) contributors;
            }
        }
        else
        {
            // With no contributing voice the cutoffs go to the knob values on every sample, which
            // also restarts the countdown at 16. After such a pause, a new note's own cutoff first
            // takes effect on its 16th sample.
            hz = std::clamp(hpfCutoff, 20.0f, 20000.0f);
            lz = lpfCutoff;
        }

        if (update)
        {
            st.filterCountdown = 16;
            lz = std::clamp(lz, 20.0f, 20000.0f);
            // Coefficients are recomputed only for a changed cutoff. The resonant stage is always
            // updated, the extra stage only while it is selected.
            if (hz != st.lastHpfCutoff)
            {
                setCutoff(st.hpfResonant, hz, sr);
                if (st.hpfSections.extraStage == 1)
                    setCutoff(st.hpfFirstOrder, hz, sr);
                else if (st.hpfSections.extraStage == 2)
                    setCutoff(st.hpfExtra, hz, sr);
                st.lastHpfCutoff = hz;
            }
            if (lz != st.lastLpfCutoff)
            {
                setCutoff(st.lpfResonant, lz, sr);
                if (st.lpfSections.extraStage == 1)
                    setCutoff(st.lpfFirstOrder, lz, sr);
                else if (st.lpfSections.extraStage == 2)
                    setCutoff(st.lpfExtra, lz, sr);
                st.lastLpfCutoff = lz;
            }
        }

        // 8. Output.
        const float x = instruments::tanhApprox(voiceSum * driveGain * inverseRoots[(size_t) activeCount] * 1.35f);
        // The step is added before use, so the last sample of the block lands on the new volume.
        // Volume comes ahead of the filters and the soft knee, so it also affects how hard the
        // knee is driven.
        st.volumeCurrent += st.volumeStep;
        float y = st.volumeCurrent * x;

        // The signal passes through the high-pass and then the low-pass, each with an optional
        // resonant stage followed by at most one extra stage. The signal is mono, so only channel
        // 0 of each filter is used.
        if (st.hpfSections.resonantStage)
            y = st.hpfResonant.processSample(0, y);
        if (st.hpfSections.extraStage == 1)
            y = st.hpfFirstOrder.processSample(0, y);
        else if (st.hpfSections.extraStage == 2)
            y = st.hpfExtra.processSample(0, y);
        if (st.lpfSections.resonantStage)
            y = st.lpfResonant.processSample(0, y);
        if (st.lpfSections.extraStage == 1)
            y = st.lpfFirstOrder.processSample(0, y);
        else if (st.lpfSections.extraStage == 2)
            y = st.lpfExtra.processSample(0, y);

        float z = softKnee(0.63f * y);
        st.controllers.advance();
        z *= st.controllers.gain;
        // Measured after the controller gain, so a gain of zero also counts as silence.
        st.controllers.outputSilent = std::abs(z) < 1e-7f;

        // The same sample is added to each channel, leaving what the buffer already holds in the
        // mix.
        for (int ch = 0; ch < numChannels; ++ch)
            dest->getWritePointer(ch)[rc.bufferStartSample + i] += z;
    }
}
} // namespace tarnvelle
