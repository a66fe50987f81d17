/*
 * Synthesises a drum kit sample by sample, with decaying sines for kick, snare and toms and metal
 * voices for hi-hats and cymbals. applyToBuffer reads the parameters once per block, then walks
 * the frames, starting hits at their MIDI offsets and mixing the sounding ones through master
 * gain, saturation and an output filter. Hits, filter memory, controllers and the volume ramp live
 * in drumState and carry over between blocks. prepareToPlay has to run before rendering because it
 * designs the output filters for the sample rate.
 */
#include "instruments/TarnvelleDrumMachine.h"

#include "instruments/DrumMachineState.h"

#include <algorithm>
#include <cmath>

namespace tarnvelle
{
using instruments::DrumHit;
using instruments::DrumMachineState;

namespace
{
struct DrumParamRow
{
    const char* id;
    const char* name;
    float min, max, defaultValue, step;
};

// The row order is a contract. applyToBuffer copies the values into an array by row index and
// reads them back through an enum in the same order, so kickDecay is row 2 and p[2]. A row added
// or moved here needs the same change in that enum, or pieces read each other's settings. Decays
// are in milliseconds, levels in percent and tomPitch in semitones.
constexpr DrumParamRow drumParams[] = {
    { "kickPitch", "Kick Pitch", 30, 100, 55, 1 },
    { "kickPitchDecay", "Kick Pitch Decay", 5, 200, 50, 1 },
    { "kickDecay", "Kick Decay", 20, 800, 200, 1 },
    { "kickClick", "Kick Click", 0, 100, 30, 1 },
    { "kickDrive", "Kick Drive", 0, 100, 0, 1 },
    { "kickVolume", "Kick Vol", 0, 100, 100, 1 },
    { "kickPan", "Kick Pan", -100, 100, 0, 1 },
    { "snarePitch", "Snare Pitch", 100, 300, 180, 1 },
    { "snarePitchDecay", "Snare Pitch Decay", 5, 100, 30, 1 },
    { "snareDecay", "Snare Decay", 30, 500, 150, 1 },
    { "snareNoise", "Snare Noise", 0, 100, 60, 1 },
    { "snareTone", "Snare Tone", 0, 100, 50, 1 },
    { "snareVolume", "Snare Vol", 0, 100, 100, 1 },
    { "snarePan", "Snare Pan", -100, 100, 0, 1 },
    { "hihatCutoff", "HH Cutoff", 4000, 16000, 8000, 100 },
    { "hihatDecayClosed", "HH Closed", 10, 600, 150, 1 },
    { "hihatDecayOpen", "HH Open", 100, 3000, 750, 10 },
    { "hihatMetallic", "HH Metallic", 0, 100, 30, 1 },
    { "hihatVolume", "HH Vol", 0, 100, 100, 1 },
    { "hihatPan", "HH Pan", -100, 100, 0, 1 },
    { "tomPitch", "Tom Pitch", -24, 24, 0, 1 },
    { "tomPitchDecay", "Tom Pitch Decay", 5, 150, 40, 1 },
    { "tomDecay", "Tom Decay", 50, 1000, 300, 1 },
    { "tomClick", "Tom Click", 0, 100, 20, 1 },
    { "tomDrive", "Tom Drive", 0, 100, 0, 1 },
    { "tomVolume", "Tom Vol", 0, 100, 100, 1 },
    { "tomPan", "Tom Pan", -100, 100, 0, 1 },
    { "cymbalCutoff", "Cym Cutoff", 2000, 12000, 5000, 100 },
    { "cymbalDecay", "Cym Decay", 300, 6000, 1800, 10 },
    { "cymbalMetallic", "Cym Metallic", 0, 100, 40, 1 },
    { "cymbalBright", "Cym Bright", 0, 100, 50, 1 },
    { "cymbalVolume", "Cym Vol", 0, 100, 100, 1 },
    { "cymbalPan", "Cym Pan", -100, 100, 0, 1 },
    { "volume", "Master Volume", 0, 100, 30, 1 },
};

// Piece of each key 35..59 (-1 silent) and the tom frequencies.
constexpr int keyPiece[25] = { 0, 0, 1, 1, -1, 1, 4, 2, 4, 2, 4, 3, 4, 4, 5, 4, 5, 5, 5, -1, 5, -1, 5, -1, 5 };

// Covers the keys that keyPiece maps to piece 4. The default of 0 Hz leaves the phase standing
// still, so a key newly mapped to piece 4 needs a case here too.
float tomFrequency(int note) noexcept
{
    switch (note)
    {
        case 41: return 80.0f;
        case 43: return 95.13657f;
        case 45: return 120.0f;
        case 47: return 146.96939f;
        case 48: return 180.0f;
        case 50: return 214.05728f;
        default: return 0.0f;
    }
}

constexpr uint32_t kickSeed = 0x4B4943, tomSeed = 0x534E41, snareSeed = 0x484154;

// Values up to 0.5 pass unchanged and larger ones bend towards a ceiling of 0.85. The slope is 1
// on both sides of the knee, so there is no kink. An input of 1.0 gives 0.5 + 0.35 * tanh(1.43),
// about 0.81.
float softKnee(float z) noexcept
{
    const float a = std::abs(z);
    return a <= 0.5f ? z : std::copysign(0.5f + 0.35f * std::tanh((a - 0.5f) / 0.35f), z);
}

// Second-order Butterworth low-pass made with the bilinear transform. The cutoff is 18 kHz, or
// 0.45 of the sample rate if that is lower (14.4 kHz at 32 kHz), which keeps the tangent finite.
// It also clears the filter memory, so a call in the middle of a sound would cause a jump.
void designOutputFilter(instruments::DrumOutputFilter& f, double sr)
{
    const double q = 1.0 / std::sqrt(2.0);
    const double fc = std::min(0.45 * sr, 18000.0);
    const double k = std::tan(juce::MathConstants<double>::pi * fc / sr);
    const double m = 1.0 / (1.0 + k / q + k * k);
    f.b0 = (float) (k * k * m);
    f.b1 = 2.0f * f.b0;
    f.b2 = f.b0;
    f.a1 = (float) (2.0 * (k * k - 1.0) * m);
    f.a2 = (float) ((1.0 - k / q + k * k) * m);
    f.z1 = f.z2 = 0.0f;
}

// The length is at least 1 because the sample loop divides by fadeLength. The loop marks the hit
// finished when fadeRemaining reaches 0.
void startFade(DrumHit& hit, int length) noexcept
{
    hit.fading = true;
    hit.fadeRemaining = hit.fadeLength = std::max(1, length);
}
} // namespace

TarnvelleDrumMachine::TarnvelleDrumMachine(audioengine::PluginCreationInfo info)
    : TarnvellePlugin(info), drumState(std::make_unique<DrumMachineState>())
{
    for (auto& row : drumParams)
        addFloatParam(row.id, row.name, row.min, row.max, row.defaultValue, row.step);
}

// Defined here because the header only forward-declares DrumMachineState, and unique_ptr needs the
// complete type to delete it.
TarnvelleDrumMachine::~TarnvelleDrumMachine() = default;

// Kick, snare and toms decay exponentially, so reaching 0.001 takes ln(1000), about 6.9, time
// constants, plus the 5 ms fade that follows. The other terms are hi-hat and cymbal decays,
// scaled, held to a floor and extended by 25 ms. At the defaults the toms give 0.3 * 6.9 + 0.005,
// about 2.08 s, and the longest cymbal term wins with 1.2 * 1.8 + 0.025 = 2.185 s.
double TarnvelleDrumMachine::getTailLength() const
{
    const double D = lookUpParamValue("cymbalDecay") / 1000.0;
    const double dc = lookUpParamValue("hihatDecayClosed") / 1000.0;
    const double dO = lookUpParamValue("hihatDecayOpen") / 1000.0;
    const double longestDecay = std::max({ lookUpParamValue("kickDecay"), lookUpParamValue("snareDecay"), lookUpParamValue("tomDecay") });

    return std::max({ longestDecay / 1000.0 * std::log(1000.0) + 0.005,
                      std::max(dc, 0.012) + 0.025, std::max(0.7 * dc, 0.04) + 0.025, std::max(dO, 0.012) + 0.025,
                      std::max(D, 0.09) + 0.025, std::max(1.15 * D, 0.09) + 0.025, std::max(0.45 * D, 0.09) + 0.025,
                      std::max(1.1 * D, 0.02) + 0.025, std::max(1.2 * D, 0.02) + 0.025, std::max(0.8 * D, 0.2) + 0.025,
                      std::max(0.85 * D, 0.08) + 0.025 });
}

void TarnvelleDrumMachine::prepareToPlay(double rate, int)
{
    auto& st = *drumState;
    st.hits.clear();
    // With the flag down, the next block jumps straight to the master volume instead of ramping up
    // from zero.
    st.volumeInitialised = false;
    st.volumeTarget = st.volumeCurrent = st.volumeStep = 0.0f;
    designOutputFilter(st.outputFilterLeft, rate);
    designOutputFilter(st.outputFilterRight, rate);
}

// Unlike prepareToPlay this also resets the controllers, and it clears only the filter memory,
// leaving the coefficients in place.
void TarnvelleDrumMachine::releaseResources()
{
    auto& st = *drumState;
    st.controllers.reset();
    st.hits.clear();
    st.volumeInitialised = false;
    st.volumeTarget = st.volumeCurrent = st.volumeStep = 0.0f;
    st.outputFilterLeft.z1 = st.outputFilterLeft.z2 = 0.0f;
    st.outputFilterRight.z1 = st.outputFilterRight.z2 = 0.0f;
}

void TarnvelleDrumMachine::applyToBuffer(const audioengine::PluginRenderContext& rc)
{
    const int n = rc.bufferNumSamples;
    const double sr = sampleRate;
    // The negated comparison also rejects a NaN sample rate, and nothing is rendered if the block
    // would run past the end of the buffer.
    if (rc.destBuffer == nullptr || n <= 0 || ! ((float) sr > 0.0f)
        || rc.bufferStartSample + n > rc.destBuffer->getNumSamples())
        return;

    auto& midi = collectBlockMidi(rc, n);
    auto& st = *drumState;

    // Looking the values up once keeps string lookups out of the sample loop and holds the
    // settings constant for the block.
    float p[std::size(drumParams)];
    for (size_t i = 0; i < std::size(drumParams); ++i)
        p[i] = lookUpParamValue(drumParams[i].id);
    auto param = [&p](int index) { return p[index]; };
    enum
    {
        kickPitch, kickPitchDecay, kickDecay, kickClick, kickDrive, kickVolume, kickPan,
        snarePitch, snarePitchDecay, snareDecay, snareNoise, snareTone, snareVolume, snarePan,
        hihatCutoff, hihatDecayClosed, hihatDecayOpen, hihatMetallic, hihatVolume, hihatPan,
        tomPitch, tomPitchDecay, tomDecay, tomClick, tomDrive, tomVolume, tomPan,
        cymbalCutoff, cymbalDecay, cymbalMetallic, cymbalBright, cymbalVolume, cymbalPan, masterVolume
    };

    const float target = param(masterVolume) * 0.01f * 1.35f;
    if (st.volumeInitialised)
    {
        // Starting from the old target rather than the last computed value stops rounding errors
        // from building up. The step is added before each frame is mixed, so the ramp lands on the
        // target at the block's last frame. Going from 30 to 100 over 480 frames moves the gain
        // from 0.405 to 1.35.
        st.volumeCurrent = st.volumeTarget;
        st.volumeStep = (target - st.volumeTarget) / (float) n;
        st.volumeTarget = target;
    }
    else
    {
        st.volumeInitialised = true;
        st.volumeCurrent = st.volumeTarget = target;
        st.volumeStep = 0.0f;
    }

    const int fade5 = std::max(1, (int) (0.005 * sr));
    // Indexed by piece number. Closed and open hi-hat, pieces 2 and 3, share one volume.
    const float pieceVolume[6] = { param(kickVolume) / 100.0f, param(snareVolume) / 100.0f, param(hihatVolume) / 100.0f,
                                   param(hihatVolume) / 100.0f, param(tomVolume) / 100.0f, param(cymbalVolume) / 100.0f };
    const float kickDriveGain = 1.0f + 0.08f * param(kickDrive);
    const float tomDriveAmount = param(tomDrive);
    // tomK is the gain into the tanh, from 1 to 9, and tomW the share of the driven signal, from 0
    // to 1. A drive of 50 gives a gain of 5 and an even blend.
    const float tomK = tomDriveAmount >= 100.0f ? 9.0f : 0.08f * tomDriveAmount + 1.0f;
    const float tomW = tomDriveAmount >= 100.0f ? 1.0f : 0.01f * tomDriveAmount;
    const instruments::metal::HiHatParams hatParams { param(hihatCutoff), param(hihatDecayClosed), param(hihatDecayOpen), param(hihatMetallic) };
    const instruments::metal::CymbalParams cymbalParams { param(cymbalCutoff), param(cymbalDecay), param(cymbalMetallic), param(cymbalBright) };
    constexpr float twoPi = juce::MathConstants<float>::twoPi;

    // Makes room for the hit first, then appends it and freezes its pitch, decay and pan. Volume,
    // drive and the snare mix are read from the block's values while the hit sounds, so those
    // still affect hits already playing.
    auto startHit = [&](int note, int velocityByte)
    {
        if (note < 35 || note > 59)
            return;
        const int piece = keyPiece[note - 35];
        if (piece < 0)
            return;

        // A closed hi-hat cuts off ringing open ones over 30 ms. Hits already fading are skipped,
        // since restarting their fade would make the level jump back up.
        if (piece == 2)
            for (auto& hit : st.hits)
                if (hit.chokable && ! hit.fading && ! hit.finished)
                    startFade(hit, (int) (0.03 * sr));

        // 288 is the 256 full hits plus the 32 fading ones allowed below. Finished hits are
        // dropped first, so they do not cost a sounding one its place.
        if (st.hits.size() >= 288)
            st.hits.erase(std::remove_if(st.hits.begin(), st.hits.end(), instruments::drumHitFinished), st.hits.end());

        int notFading = 0, fadingCount = 0;
        for (auto& hit : st.hits)
            if (! hit.finished)
                ++(hit.fading ? fadingCount : notFading);
        // New hits go to the back, so the first match is the oldest. It fades over 5 ms rather
        // than stopping dead, which would click.
        if (notFading >= 256)
            for (auto& hit : st.hits)
                if (! hit.finished && ! hit.fading)
                {
                    startFade(hit, fade5);
                    ++fadingCount;
                    break;
                }
        if (fadingCount > 32)
            for (auto it = st.hits.begin(); it != st.hits.end(); ++it)
                if (! it->finished && it->fading)
                {
                    // The erase invalidates the iterator, so the loop has to stop here.
                    st.hits.erase(it);
                    break;
                }
        if (st.hits.size() >= 288)
            st.hits.erase(st.hits.begin());

        st.hits.emplace_back();
        auto& hit = st.hits.back();
        hit.piece = piece;
        const float velocity = (float) velocityByte / 127.0f;
        float pan = 0.0f, tau = 0.0f, sweep = 0.0f;

        switch (piece)
        {
            case 0:
                hit.gain = velocity;
                hit.pitch = param(kickPitch);
                tau = param(kickDecay) / 1000.0f;
                pan = param(kickPan) / 100.0f;
                sweep = param(kickPitchDecay) / 1000.0f;
                hit.click = param(kickClick) / 100.0f;
                break;
            case 1:
                hit.gain = velocity;
                hit.pitch = param(snarePitch);
                tau = param(snareDecay) / 1000.0f;
                pan = param(snarePan) / 100.0f;
                sweep = param(snarePitchDecay) / 1000.0f;
                hit.click = 0.0f;
                break;
            case 4:
                hit.gain = velocity;
                // The offset is in semitones: key 45 with tomPitch at 12 gives 120 * 2 = 240 Hz.
                hit.pitch = tomFrequency(note) * std::pow(2.0f, param(tomPitch) / 12.0f);
                tau = param(tomDecay) / 1000.0f;
                pan = param(tomPan) / 100.0f;
                sweep = param(tomPitchDecay) / 1000.0f;
                hit.click = param(tomClick) / 100.0f;
                break;
            case 2:
            case 3:
                // Velocity goes to the metal voice builder instead, so the gain stays at 1 to
                // avoid applying it twice.
                hit.gain = 1.0f;
                pan = param(hihatPan) / 100.0f;
                instruments::metal::buildHiHat(hit.metalVoice, instruments::metal::recipeForNote(note), velocity, hatParams, sr);
                hit.chokable = piece == 3;
                break;
            default:
                hit.gain = 1.0f;
                pan = param(cymbalPan) / 100.0f;
                instruments::metal::buildCymbal(hit.metalVoice, instruments::metal::recipeForNote(note), velocity, cymbalParams, sr);
                break;
        }

        // Equal-power pan: -1 to 1 becomes an angle from 0 to a quarter turn. The centre gives
        // about 0.707 on both sides, so the summed power stays constant.
        const float theta = (0.5f * pan + 0.5f) * juce::MathConstants<float>::pi / 2.0f;
        hit.gainLeft = std::cos(theta);
        hit.gainRight = std::sin(theta);
        const bool metal = piece == 2 || piece == 3 || piece == 5;
        // Per-sample factor for an exponential decay: a tau of 0.2 s at 48 kHz falls to about 37
        // percent after 9600 samples. Metal voices end by themselves, so their factor of 1 keeps
        // amp from decaying into the 0.001 cut-off.
        hit.ampMultiplier = metal ? 1.0 : std::exp(-1.0 / (std::max((double) tau, 0.01) * sr));
        // The 2 ms floor also keeps the division valid for metal pieces, whose sweep stays 0.
        hit.pitchMultiplier = std::exp(-1.0 / (std::max((double) sweep, 0.002) * sr));
        hit.clickMultiplier = std::exp(-1.0 / (sr * (1.0 / 180.0)));
    };

    auto* dest = rc.destBuffer;
    size_t nextEvent = 0;

    for (int i = 0; i < n; ++i)
    {
        // Events due at or before this frame take effect before it is mixed, so hits start on
        // their exact sample. The walk relies on the events being ordered by offset.
        for (; nextEvent < midi.size() && midi[nextEvent].sampleOffset <= i; ++nextEvent)
        {
            const auto& m = midi[nextEvent].message;
            // All sound off (120) and all notes off (123) are skipped, so sounding hits ring on.
            if (m.isController() && (m.getControllerNumber() == 120 || m.getControllerNumber() == 123))
                continue;
            if (m.isPitchWheel() || m.isController())
                st.controllers.handle(m, (float) sr, false);
            else if (m.isNoteOn() && m.getRawData()[1] <= 127)
                startHit(m.getNoteNumber(), m.getVelocity());
        }

        float left = 0.0f, right = 0.0f;
        for (auto& hit : st.hits)
        {
            if (hit.finished)
                continue;

            // An exponential never reaches zero, so below 0.001 a short fade brings the hit to a
            // definite end.
            if (! hit.fading && hit.amp < 0.001)
                startFade(hit, fade5);

            const double a = hit.amp;
            hit.amp *= hit.ampMultiplier;
            const double pe = hit.pitchEnv;
            hit.pitchEnv *= hit.pitchMultiplier;
            float s = 0.0f;

            switch (hit.piece)
            {
                case 0:
                case 4:
                {
                    // The phase counts cycles, and the envelope bends the frequency. While
                    // pitchEnv is 1, a kick at 55 Hz runs at 3.2 * 55 = 176 Hz, then glides down
                    // to 55.
                    hit.phase += (float) ((pe * 2.2 + 1.0) * hit.pitch / sr);
                    if (hit.phase >= 1.0f)
                        hit.phase -= std::floor(hit.phase);
                    s = (float) a * std::sin(twoPi * hit.phase);
                    if (hit.click > 0.0f)
                    {
                        const double c = hit.clickEnv;
                        hit.clickEnv *= hit.clickMultiplier;
                        s += (float) (instruments::metal::noise(hit.piece == 0 ? kickSeed : tomSeed, hit.sampleIndex) * c
                                      * hit.click * 0.5);
                    }
                    // The drive comes after the click is added, so both saturate together, and
                    // before the velocity gain, so soft hits are distorted as much as loud ones.
                    // The kick passes through tanh even with its drive at 0.
                    if (hit.piece == 0)
                        s = std::tanh(kickDriveGain * s);
                    else if (tomDriveAmount > 0.0f)
                        s += (std::tanh(tomK * s) - s) * tomW;
                    break;
                }
                case 1:
                    hit.phase += (float) ((pe * 1.6 + 1.0) * hit.pitch / sr);
                    if (hit.phase >= 1.0f)
                        hit.phase -= std::floor(hit.phase);
                    s = (float) ((instruments::metal::noise(snareSeed, hit.sampleIndex) * param(snareNoise) / 100.0
                                  + std::sin(twoPi * hit.phase) * param(snareTone) / 100.0)
                                 * a);
                    break;
                default:
                    s = (float) hit.metalVoice.renderSample();
                    if (hit.metalVoice.finished())
                        hit.finished = true;
                    break;
            }

            ++hit.sampleIndex;

            float g = hit.gain;
            if (hit.fadeRemaining > 0)
            {
                // Counting down before scaling makes the last faded sample exactly zero: a
                // 240-sample fade runs from 239/240 to 0/240.
                --hit.fadeRemaining;
                g *= (float) hit.fadeRemaining / (float) hit.fadeLength;
                if (hit.fading && hit.fadeRemaining == 0)
                    hit.finished = true;
            }
            g *= pieceVolume[hit.piece];
            left += s * g * hit.gainLeft;
            right += s * g * hit.gainRight;
        }

        st.volumeCurrent += st.volumeStep;
        // tanh bounds the filter input to 1, so after the 0.464 scaling softKnee starts to bend
        // only where the filter overshoots beyond about 1.08.
        float l = softKnee(0.464f * st.outputFilterLeft.process(std::tanh(left * st.volumeCurrent * 1.1f)));
        float r = softKnee(0.464f * st.outputFilterRight.process(std::tanh(right * st.volumeCurrent * 1.1f)));
        st.controllers.addFrame(*dest, rc.bufferStartSample + i, l, r);
    }

    // The frame loop only flags hits as finished, because erasing there would disturb its own
    // iteration.
    st.hits.erase(std::remove_if(st.hits.begin(), st.hits.end(), instruments::drumHitFinished), st.hits.end());
}
} // namespace tarnvelle
