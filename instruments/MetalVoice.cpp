/*
 * Synthesises hi-hats and cymbals sample by sample from square oscillators, hashed noise and, for
 * the bell, decaying sine partials. A build function resets the voice, tunes the oscillator banks,
 * registers sources, adds filtered layers that refer to those sources by index, and ends with
 * finishBuilding, which needs the finished envelopes. renderSample then computes the sources first
 * and feeds the shared values to each live layer before summing. All running state sits in the
 * Voice, so a voice is advanced by rendering it and must be rendered in order.
 */
#include "instruments/MetalVoice.h"

#include <algorithm>
#include <cmath>

namespace tarnvelle::instruments::metal
{
namespace
{
constexpr double pi = 3.14159265358979323846;
constexpr double invSqrt2 = 0.70710678;
constexpr double startPhases[6] = { 0.0, 0.37, 0.71, 0.13, 0.52, 0.88 };
constexpr double bankFrequencies[6] = { 205.3, 304.4, 369.6, 522.7, 540.0, 800.0 };
constexpr uint32_t hiHatSeed = 0x544F4D;
constexpr uint32_t cymbalSeed = 0x43594D;

// Rounds off the jump of a square wave within one sample of the wrap, which reduces aliasing. It
// is -1 right at the wrap, nears +1 just before it and is 0 elsewhere: with dt 0.01 and t 0.005, x
// is 0.5 and the result -0.25. With dt 0 neither branch is taken, so nothing divides by zero.
double polyBlep(double t, double dt) noexcept
{
    if (t < dt)
    {
        const double x = t / dt;
        return 2.0 * x - x * x - 1.0;
    }
    if (t > 1.0 - dt)
    {
        const double x = (t - 1.0) / dt;
        return x * x + 2.0 * x + 1.0;
    }
    return 0.0;
}

double squareSample(Voice::Oscillator& o) noexcept
{
    // Capped at half a cycle so that the two correction zones of polyBlep cannot overlap.
    const double dt = std::min(std::abs(o.increment), 0.5);
    const double t = o.phase;
    double value = t < 0.5 ? 1.0 : -1.0;
    // The rising edge at phase 0 is corrected here; the falling edge at 0.5 is the same shape,
    // shifted half a cycle and subtracted.
    value += polyBlep(t, dt);
    double shifted = t + 0.5;
    if (shifted >= 1.0)
        shifted -= 1.0;
    value -= polyBlep(shifted, dt);

    // One wrap is enough as long as the increment stays below a whole cycle.
    o.phase += o.increment;
    if (o.phase >= 1.0)
        o.phase -= 1.0;
    else if (o.phase < 0.0)
        o.phase += 1.0;
    return value;
}

void setBank(Voice& v, int first, const double* frequencies, double factor, double sampleRate) noexcept
{
    for (int i = 0; i < 6; ++i)
    {
        v.oscillators[first + i].increment = frequencies[i] * factor / sampleRate;
        // Fixed start phases make the attack the same on each hit, and spreading them keeps the
        // six edges from lining up.
        v.oscillators[first + i].phase = startPhases[i];
    }
}

void startVoice(Voice& v, double velocity, int recipe, double sampleRate) noexcept
{
    // Wipes the sources, layers and filter memory of an earlier hit. It must come before addLayer,
    // which reads the velocity set here.
    v = Voice {};
    v.velocity = velocity;
    v.pieceLevel = kPieceLevel[recipe];
    v.sampleRate = sampleRate;
}

int addSource(Voice& v, int kind, int bank = 0, uint32_t seed = 0) noexcept
{
    v.sources[v.sourceCount] = { kind, bank, seed };
    return v.sourceCount++;
}

void hp(Biquad& f, double frequency, double q, double r) noexcept { f.set(Biquad::Type::highPass, frequency, q, r); }
void bp(Biquad& f, double frequency, double q, double r) noexcept { f.set(Biquad::Type::bandPass, frequency, q, r); }
} // namespace

// Output level by recipe number, in the order recipeForNote hands them out.
const double kPieceLevel[10] = { 3.455, 3.564, 3.493, 2.455, 2.172, 1.258, 1.234, 0.493, 2.189, 1.952 };

void Biquad::set(Type type, double frequency, double q, double r) noexcept
{
    // The frequency is held to 0.45 of the sample rate, below Nyquist: 22000 Hz at 44.1 kHz
    // becomes 19845 Hz.
    const double w = 2.0 * pi * std::min(frequency, 0.45 * r) / r;
    const double alpha = std::sin(w) / (2.0 * q);
    const double a0 = 1.0 + alpha;
    const double cosw = std::cos(w);

    if (type == Type::bandPass)
    {
        // This form peaks at unity gain at the centre, so q changes the width of the band and not
        // its top level.
        b0 = alpha / a0;
        b1 = 0.0;
        b2 = -alpha / a0;
    }
    else
    {
        b0 = (1.0 + cosw) / 2.0 / a0;
        b1 = -(1.0 + cosw) / a0;
        b2 = (1.0 + cosw) / 2.0 / a0;
    }
    a1 = -2.0 * cosw / a0;
    a2 = (1.0 - alpha) / a0;
    // Clears the filter memory too, so setting a filter on a sounding voice would cause a jump.
    z1 = z2 = 0.0;
}

void Envelope::addTerm(double length, double r) noexcept
{
    if (termCount >= 2)
        return;
    // The multiplier brings the level to 0.001, or -60 dB, after length seconds. The length must
    // be above zero, and a third term is ignored.
    terms[termCount++] = { 1.0, length, 1.0, std::pow(10.0, -3.0 / (length * r)) };
}

double noise(uint32_t seed, int64_t sampleIndex) noexcept
{
    // A hash of the seed and the sample index instead of a running generator: there is no state to
    // keep, and the same seed and index give the same value, from -1 up to just below 1.
    uint32_t x = seed + (uint32_t) sampleIndex;
    x ^= x >> 16;
    x *= 0x45D9F3Bu;
    x ^= x >> 16;
    x *= 0x45D9F3Bu;
    x ^= x >> 16;
    return x / 4294967296.0 * 2.0 - 1.0;
}

Voice::Layer& Voice::addLayer(int a, double gainValue, double d, double wA) noexcept
{
    auto& layer = layers[layerCount++];
    layer = Layer {};
    layer.sourceA = a;
    layer.weightA = wA;
    layer.inputCount = 1;
    // d is the share of the gain that follows velocity: d 0.5 at velocity 0.4 gives 0.7 of
    // gainValue. renderSample multiplies by velocity once more, so d adds to the dynamics.
    layer.gain = gainValue * (velocity * d + (1.0 - d));
    return layer;
}

Voice::Layer& Voice::addLayer(int a, double gainValue, double d, double wA, int b, double wB) noexcept
{
    auto& layer = addLayer(a, gainValue, d, wA);
    layer.sourceB = b;
    layer.weightB = wB;
    layer.inputCount = 2;
    return layer;
}

void Voice::finishBuilding() noexcept
{
    double longest = 0.0;
    for (int i = 0; i < layerCount; ++i)
    {
        auto& layer = layers[i];
        double end = 0.0;
        // A gate of zero or more replaces the decay terms; a negative one means they set the end.
        // The extra 5 ms is the closing fade in renderSample.
        if (layer.envelope.gate >= 0.0)
            end = layer.envelope.gate;
        else
            for (int t = 0; t < layer.envelope.termCount; ++t)
                end = std::max(end, layer.envelope.terms[t].length);
        layer.endTime = std::max(end, 0.0) + 0.005;
        longest = std::max(longest, layer.endTime);
    }
    // Leaves 20 ms after the last layer: a longest decay of 1 s gives 1.025 s, or 49200 samples at
    // 48 kHz.
    totalSamples = (int64_t) std::ceil((longest + 0.02) * sampleRate);
}

double Voice::renderSample() noexcept
{
    const double t = (double) sampleIndex / sampleRate;
    double values[4] = {};

    // Computing a source advances its oscillators, so a bank must belong to one source. Two
    // sources on it would step it twice per sample and raise its pitch an octave.
    for (int s = 0; s < sourceCount; ++s)
    {
        const auto& src = sources[s];
        switch (src.kind)
        {
            case 0:
            {
                double sum = 0.0;
                for (int i = 0; i < 6; ++i)
                    sum += squareSample(oscillators[src.bank + i]);
                values[s] = sum / 6.0;
                break;
            }
            case 1:
            {
                double a = 0.0, b = 0.0;
                for (int i = 0; i < 6; ++i)
                    a += squareSample(oscillators[src.bank + i]);
                for (int i = 6; i < 12 && src.bank + i < 12; ++i)
                    b += squareSample(oscillators[src.bank + i]);
                // Ring modulation: multiplying the two bank averages yields sums and differences
                // of their frequencies. The factor 6 lifts the small product.
                values[s] = 6.0 * (a / 6.0) * (b / 6.0);
                break;
            }
            case 2: values[s] = noise(src.seed, sampleIndex); break;
            case 3:
            {
                double sum = 0.0;
                for (int p = 0; p < partialCount; ++p)
                {
                    auto& partial = partials[p];
                    if (t <= partial.length)
                        sum += partial.amp * partial.sine * partial.level;
                    // Turns the sine and cosine pair by one sample's angle, which saves a sin
                    // call. Both new values need the old pair, so neither may be stored before
                    // both are worked out.
                    const double sine = partial.sine * partial.stepCosine + partial.cosine * partial.stepSine;
                    const double cosine = partial.cosine * partial.stepCosine - partial.sine * partial.stepSine;
                    partial.sine = sine;
                    partial.cosine = cosine;
                    partial.level *= partial.multiplier;
                }
                values[s] = sum / partialAmpSum;
                break;
            }
            default: break;
        }
    }

    double out = 0.0;
    for (int l = 0; l < layerCount; ++l)
    {
        auto& layer = layers[l];
        // Keeps a finished layer for 50 ms so its second filter can ring out, then skips it.
        if (t > layer.endTime + 0.05)
            continue;

        double x = values[layer.sourceA] * layer.weightA;
        if (layer.inputCount == 2)
            x += values[layer.sourceB] * layer.weightB;
        if (layer.filter1On)
            x = layer.filter1.process(x);

        auto& env = layer.envelope;
        double factor = 0.0;
        if (env.gate >= 0.0)
        {
            if (t <= env.gate)
                factor = 1.0;
            else if (t < env.gate + 0.005)
                factor = 1.0 - (t - env.gate) / 0.005;
        }
        else
        {
            for (int k = 0; k < env.termCount; ++k)
            {
                auto& term = env.terms[k];
                if (t <= term.length)
                    factor += term.amp * term.level;
                else if (t <= term.length + 0.005)
                    factor += 0.001 * term.amp * (1.0 - (t - term.length) / 0.005);
                term.level *= term.multiplier;
            }
            if (env.attack > 0.0 && t < env.attack)
                factor *= t / env.attack;
        }
        x *= factor;

        if (layer.drive > 0.0)
            x = std::tanh(x * layer.drive) / layer.drive;
        if (layer.filter2On)
            x = layer.filter2.process(x);
        out += x * layer.gain;
    }

    ++sampleIndex;
    return velocity * out * pieceLevel;
}

// Recipes 0 to 2 belong to buildHiHat and 3 to 9 to buildCymbal. A caller must catch -1, since
// startVoice indexes kPieceLevel with the recipe.
int recipeForNote(int note) noexcept
{
    switch (note)
    {
        case 42: return 0;
        case 44: return 1;
        case 46: return 2;
        case 49: return 3;
        case 57: return 4;
        case 51: return 5;
        case 59: return 6;
        case 53: return 7;
        case 52: return 8;
        case 55: return 9;
        default: return -1;
    }
}

void buildHiHat(Voice& v, int recipe, double velocity, const HiHatParams& p, double r) noexcept
{
    startVoice(v, velocity, recipe, r);
    // The power softens the control: halving the cutoff to 4000 gives 0.66, so the filters move by
    // 0.6 of an octave.
    double c = std::pow(p.cutoff / 8000.0, 0.6);
    double decay = p.decayClosed / 1000.0;
    double attack = 0.0;
    if (recipe == 1)
    {
        // Compared with recipe 0 this one is darker, shorter and has a soft 2.5 ms attack.
        c *= 0.8;
        decay = 0.7 * p.decayClosed / 1000.0;
        attack = 0.0025;
    }
    else if (recipe == 2)
    {
        c *= 0.9;
        decay = p.decayOpen / 1000.0;
    }
    // Two straight lines that meet at 30: 0 gives 0, 30 gives 0.55 and 100 gives 1. Half the tonal
    // range lies in the first third of the control.
    const double m = p.metallic <= 30.0 ? p.metallic * 0.55 / 30.0 : 0.55 + (p.metallic - 30.0) * 0.45 / 70.0;

    static constexpr double hatFrequencies[6] = { 301.791, 447.468, 543.312, 768.369, 793.8, 1176.0 };
    setBank(v, 0, hatFrequencies, 1.0, r);
    setBank(v, 6, hatFrequencies, 1.0, r);
    const int bank = addSource(v, 0, 0);
    const int noiseSource = addSource(v, 2, 0, hiHatSeed);

    // A fast and a slow decay whose amplitudes add up to 1: a decay of 0.1 s puts 0.6 on a 30 ms
    // fall and 0.4 on a 100 ms one. The terms are written directly because addTerm fixes the
    // amplitude at 1.
    auto twoTerms = [&](Envelope& env)
    {
        env.attack = attack;
        env.terms[0] = { 0.6, 0.3 * decay, 1.0, std::pow(10.0, -3.0 / (0.3 * decay * r)) };
        env.terms[1] = { 0.4, decay, 1.0, std::pow(10.0, -3.0 / (decay * r)) };
        env.termCount = 2;
    };

    auto& l1 = v.addLayer(bank, 1.6, 0.0, m);
    l1.filter1On = l1.filter2On = true;
    hp(l1.filter1, c * 7500.0, invSqrt2, r);
    twoTerms(l1.envelope);
    hp(l1.filter2, c * 7500.0, invSqrt2, r);

    // Takes the share of noise that m leaves over, so the metallic control crossfades between this
    // layer and the bank.
    auto& l2 = v.addLayer(noiseSource, 1.6, 0.0, (1.0 - m) * 0.7);
    l2.filter1On = l2.filter2On = true;
    bp(l2.filter1, c * 10500.0, 0.9, r);
    twoTerms(l2.envelope);
    hp(l2.filter2, c * 6500.0, invSqrt2, r);

    // A 12 ms noise tick that marks the stroke; half its gain follows velocity.
    auto& l3 = v.addLayer(noiseSource, 0.35, 0.5, 1.0);
    l3.filter1On = true;
    bp(l3.filter1, c * 5000.0, 0.8, r);
    l3.envelope.attack = attack;
    l3.envelope.addTerm(0.012, r);

    if (recipe == 1)
    {
        // A 40 ms low noise band whose filter ignores the cutoff control.
        auto& l4 = v.addLayer(noiseSource, 0.3, 0.0, 1.0);
        l4.filter1On = true;
        bp(l4.filter1, 2800.0, 1.0, r);
        l4.envelope.addTerm(0.04, r);
    }

    v.finishBuilding();
}

void buildCymbal(Voice& v, int recipe, double velocity, const CymbalParams& p, double r) noexcept
{
    // buildBell starts and finishes the voice itself, so this must return before the startVoice
    // below.
    if (recipe == 7)
    {
        buildBell(v, velocity, p, r);
        return;
    }

    startVoice(v, velocity, recipe, r);
    const double bright = p.bright / 100.0;

    if (recipe == 8)
    {
        const double c = std::pow(p.cutoff / 5000.0, 0.6);
        const double decay = p.decay / 1000.0 * 0.85;
        const double m = p.metallic <= 40.0 ? p.metallic * 0.75 / 40.0 : 0.75 + (p.metallic - 40.0) * 0.25 / 60.0;
        static constexpr double chinaB[6] = { 281.261, 417.028, 506.352, 716.099, 739.8, 1096.0 };
        setBank(v, 0, bankFrequencies, 1.0, r);
        // The second bank is tuned 1.37 times the first. Ring modulation of 205.3 and 281.261 Hz
        // gives about 76 and 487 Hz, which are not harmonics of either.
        setBank(v, 6, chinaB, 1.0, r);
        const int ring = addSource(v, 1, 0);
        const int noiseSource = addSource(v, 2, 0, cymbalSeed);

        // The bright control tilts between this layer and the next: at 0.5 both factors are 1, at
        // 1 they are 0.5 here and 1.5 there.
        auto& l1 = v.addLayer(ring, (1.5 - bright) * 0.9, 0.0, 0.45 * m, noiseSource, (1.0 - m) * 0.7);
        l1.filter1On = l1.filter2On = true;
        bp(l1.filter1, c * 2300.0, 0.9, r);
        l1.envelope.addTerm(decay, r);
        l1.drive = 2.5;
        // Runs after the drive, so it also removes low products made by the clipping.
        hp(l1.filter2, 900.0, invSqrt2, r);

        auto& l2 = v.addLayer(ring, (bright + 0.5) * 0.4, 0.4, 0.45 * m, noiseSource, (1.0 - m) * 0.7);
        l2.filter1On = true;
        hp(l2.filter1, c * 6500.0, invSqrt2, r);
        l2.envelope.addTerm(0.4 * decay, r);

        auto& l3 = v.addLayer(noiseSource, 0.5, 0.6, 1.0);
        l3.filter1On = true;
        bp(l3.filter1, c * 1800.0, 0.8, r);
        l3.envelope.addTerm(0.08, r);
        v.finishBuilding();
        return;
    }

    if (recipe == 5 || recipe == 6)
    {
        // F scales the decay, T the oscillator pitch and C the filter frequencies, so recipe 6
        // rings longer, higher and brighter than 5.
        const double F = recipe == 5 ? 1.1 : 1.2, T = recipe == 5 ? 1.0 : 1.12, C = recipe == 5 ? 1.0 : 1.05;
        const double c = std::pow(p.cutoff / 5000.0, 0.6) * C;
        const double decay = p.decay / 1000.0 * F;
        const double m = p.metallic <= 40.0 ? p.metallic * 0.85 / 40.0 : 0.85 + (p.metallic - 40.0) * 0.15 / 60.0;
        setBank(v, 0, bankFrequencies, T, r);
        setBank(v, 6, bankFrequencies, T * 1.33, r);
        // The banks stay separate sources here, so each can feed its own layers without ring
        // modulation.
        const int bankA = addSource(v, 0, 0);
        const int bankB = addSource(v, 0, 6);
        const int noiseSource = addSource(v, 2, 0, cymbalSeed);

        // The stroke's ping: a narrow band with a short decay. At a decay of 2000 ms, recipe 5
        // gives 0.18 * 2.2, about 0.4 s.
        auto& l1 = v.addLayer(bankA, 2.2, 0.0, 1.0);
        l1.filter1On = l1.filter2On = true;
        bp(l1.filter1, c * 4300.0, 5.0, r);
        l1.envelope.addTerm(0.18 * decay, r);
        hp(l1.filter2, c * 1500.0, invSqrt2, r);

        auto& l2 = v.addLayer(noiseSource, 0.35, 0.5, 1.0);
        l2.filter1On = true;
        bp(l2.filter1, c * 6000.0, 0.9, r);
        l2.envelope.addTerm(0.02, r);

        auto& l3 = v.addLayer(bankB, (0.5 + bright) * 0.4, 0.0, m, noiseSource, (1.0 - m) * 0.7);
        l3.filter1On = l3.filter2On = true;
        bp(l3.filter1, c * 7100.0, 1.0, r);
        l3.envelope.addTerm(decay, r);
        hp(l3.filter2, c * 5500.0, invSqrt2, r);

        // Loses level as bright rises while the layer above gains it.
        auto& l4 = v.addLayer(bankA, 0.3 * (1.5 - bright), 0.0, 1.0);
        l4.filter1On = l4.filter2On = true;
        bp(l4.filter1, c * 3440.0, 1.5, r);
        l4.envelope.addTerm(0.8 * decay, r);
        hp(l4.filter2, c * 1500.0, invSqrt2, r);
        v.finishBuilding();
        return;
    }

    // Crashes and splash.
    double F = 1.0, T = 1.0, C = 1.0;
    // Recipe 3 keeps all factors at 1. At a decay of 1000 ms it lasts 1 s, recipe 4 lasts 1.15 s
    // at a lower pitch and recipe 9 lasts 0.45 s at a higher one.
    if (recipe == 4)
    {
        F = 1.15;
        T = 0.9;
        C = 0.92;
    }
    else if (recipe == 9)
    {
        F = 0.45;
        T = 1.25;
        C = 1.2;
    }
    const double c = std::pow(p.cutoff / 5000.0, 0.6) * C;
    const double decay = p.decay / 1000.0 * F;
    const double m = p.metallic <= 40.0 ? p.metallic * 0.6 / 40.0 : 0.6 + (p.metallic - 40.0) * 0.4 / 60.0;
    setBank(v, 0, bankFrequencies, T, r);
    setBank(v, 6, bankFrequencies, T * 1.41, r);
    const int ring = addSource(v, 1, 0);
    const int noiseSource = addSource(v, 2, 0, cymbalSeed);

    auto& l1 = v.addLayer(ring, (1.5 - bright) * 0.6, 0.0, 0.45 * m, noiseSource, (1.0 - m) * 0.7);
    l1.filter1On = true;
    bp(l1.filter1, c * 4200.0, 0.6, r);
    l1.envelope.addTerm(decay, r);

    // The high band dies in 0.45 of the main decay, so the sound darkens as it rings. The same
    // high-pass before and after the envelope makes the slope steeper.
    auto& l2 = v.addLayer(ring, 0.55 * (bright + 0.5), 0.4, 0.45 * m, noiseSource, (1.0 - m) * 0.7);
    l2.filter1On = l2.filter2On = true;
    hp(l2.filter1, c * 7500.0, invSqrt2, r);
    l2.envelope.addTerm(0.45 * decay, r);
    hp(l2.filter2, c * 7500.0, invSqrt2, r);

    auto& l3 = v.addLayer(noiseSource, 0.5, 0.6, 1.0);
    l3.filter1On = true;
    bp(l3.filter1, c * 2600.0, 0.7, r);
    l3.envelope.addTerm(0.09, r);
    v.finishBuilding();
}

void buildBell(Voice& v, double velocity, const CymbalParams& p, double r) noexcept
{
    startVoice(v, velocity, 7, r);
    const double c = std::pow(p.cutoff / 5000.0, 0.6);
    const double decay = p.decay / 1000.0 * 0.8;
    const double bright = p.bright / 100.0;
    // Scaled so that metallic 40 gives 1; 0 silences the two oscillator layers and 100 gives about
    // 1.18. The partials do not depend on it.
    const double s = (p.metallic <= 40.0 ? p.metallic * 0.85 / 40.0 : 0.85 + (p.metallic - 40.0) * 0.15 / 60.0) / 0.85;

    static constexpr double ratios[8] = { 1, 1.504, 2.087, 2.74, 3.32, 4.18, 5.43, 6.95 };
    static constexpr double amps[8] = { 1, 0.75, 0.8, 0.5, 0.45, 0.35, 0.3, 0.25 };
    static constexpr double lengths[8] = { 1, 0.85, 0.8, 0.6, 0.5, 0.4, 0.3, 0.25 };
    for (int k = 0; k < 8; ++k)
    {
        auto& partial = v.partials[k];
        // Angle per sample for this partial; the second one sounds at 760 * 1.504, about 1143 Hz.
        const double w = 2.0 * pi * 760.0 * ratios[k] / r;
        partial.stepSine = std::sin(w);
        partial.stepCosine = std::cos(w);
        // Staggered start phases keep the partials from all rising together at the first sample.
        partial.sine = std::sin(k * 0.9);
        partial.cosine = std::cos(k * 0.9);
        partial.amp = amps[k];
        partial.length = decay * lengths[k];
        partial.level = 1.0;
        partial.multiplier = std::pow(10.0, -3.0 / (partial.length * r));
    }
    v.partialCount = 8;
    // The sum of amps, by which renderSample divides; it must change together with that table.
    v.partialAmpSum = 4.4;

    static constexpr double bankB[6] = { 273.049, 404.852, 491.568, 695.191, 718.2, 1064.0 };
    setBank(v, 0, bankFrequencies, 1.0, r);
    setBank(v, 6, bankB, 1.0, r);
    const int partialSource = addSource(v, 3);
    const int sourceA = addSource(v, 0, 0);
    const int sourceB = addSource(v, 0, 6);
    const int noiseSource = addSource(v, 2, 0, cymbalSeed);

    auto& l1 = v.addLayer(partialSource, 1.6, 0.0, 1.0);
    // The partials carry their own decays, so the gate just holds the layer open for the longest
    // of them and gives finishBuilding its end time.
    l1.envelope.gate = decay;
    l1.filter2On = true;
    hp(l1.filter2, 500.0, invSqrt2, r);

    auto& l2 = v.addLayer(sourceA, 0.5 * s, 0.5, 1.0);
    l2.filter1On = true;
    bp(l2.filter1, c * 3440.0, 2.0, r);
    l2.envelope.addTerm(0.2, r);

    auto& l3 = v.addLayer(noiseSource, 0.3, 0.5, 1.0);
    l3.filter1On = true;
    bp(l3.filter1, c * 5000.0, 0.9, r);
    l3.envelope.addTerm(0.015, r);

    auto& l4 = v.addLayer(sourceB, 0.2 * (bright + 0.5) * s, 0.0, 1.0);
    l4.filter1On = l4.filter2On = true;
    bp(l4.filter1, c * 7100.0, 1.0, r);
    l4.envelope.addTerm(0.6 * decay, r);
    hp(l4.filter2, c * 5500.0, invSqrt2, r);
    v.finishBuilding();
}
} // namespace tarnvelle::instruments::metal
