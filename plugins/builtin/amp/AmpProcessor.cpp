/*
 * Computes the filter coefficients of the amp. The Section methods each turn a corner frequency,
 * gain and width into a normalised second-order or first-order filter, and the three Processor
 * designs choose which of them to call from the current model, the tone ramps and the current
 * cabinet. designModel loads the component values that designTone needs for a guitar, so a model
 * change has to run the two in that order. The guitar tone stack is designed for the oversampled
 * rate, while the other sections are designed for the plain sample rate.
 */
#include "plugins/builtin/amp/AmpProcessor.h"

#include <algorithm>
#include <cmath>

namespace tarnvelle::amp
{
namespace
{
constexpr double pi = 3.14159265358979323846;

// Designs at or above the Nyquist frequency are unstable; at low rates the
// fixed corners are pulled below it.
double limited(double f0, double fs) noexcept
{
    // At 8000 Hz a 6000 Hz corner is pulled down to 3920 Hz; at 44100 Hz the limit is 21609 Hz.
    return std::min(f0, 0.49 * fs);
}

struct Trig
{
    double cs, sn;
};

Trig trigOf(double fs, double f0) noexcept
{
    // The corner becomes an angle per sample: 12000 Hz at a rate of 48000 Hz gives pi / 2, so cs
    // is 0 and sn is 1.
    const double w0 = 2.0 * pi * limited(f0, fs) / fs;
    return { std::cos(w0), std::sin(w0) };
}
} // namespace

void Section::setPeak(double fs, double f0, double gainDb, double alphaDivisor) noexcept
{
    const auto [cs, sn] = trigOf(fs, f0);
    // A is the square root of the linear gain, since the section reaches A * A at its centre: +6
    // dB gives A of about 1.41 and a peak gain of about 2. At 0 dB A is 1, numerator and
    // denominator match, and the signal passes unchanged.
    const double A = std::pow(10.0, gainDb / 40.0);
    const double alpha = sn / alphaDivisor;
    const double a0 = 1.0 + alpha / A;
    b0 = (1.0 + alpha * A) / a0;
    b1 = -2.0 * cs / a0;
    b2 = (1.0 - alpha * A) / a0;
    a1 = -2.0 * cs / a0;
    a2 = (1.0 - alpha / A) / a0;
}

void Section::setLowShelf(double fs, double f0, double gainDb) noexcept
{
    const auto [cs, sn] = trigOf(fs, f0);
    const double A = std::pow(10.0, gainDb / 40.0);
    // The part after sqrt(A) is alpha for a Q of 1 / sqrt(2), which is a shelf slope of 1, the
    // steepest without a bump beside the shelf. The gain is A * A at zero frequency and falls to 1
    // at Nyquist.
    const double beta = 2.0 * std::sqrt(A) * (sn / 2.0) * std::sqrt(2.0);
    const double a0 = (A + 1.0) + (A - 1.0) * cs + beta;
    b0 = A * ((A + 1.0) - (A - 1.0) * cs + beta) / a0;
    b1 = 2.0 * A * ((A - 1.0) - (A + 1.0) * cs) / a0;
    b2 = A * ((A + 1.0) - (A - 1.0) * cs - beta) / a0;
    a1 = -2.0 * ((A - 1.0) + (A + 1.0) * cs) / a0;
    a2 = ((A + 1.0) + (A - 1.0) * cs - beta) / a0;
}

void Section::setHighShelf(double fs, double f0, double gainDb) noexcept
{
    const auto [cs, sn] = trigOf(fs, f0);
    const double A = std::pow(10.0, gainDb / 40.0);
    // Same slope as the low shelf with the signs of the cosine terms mirrored, so the gain is 1 at
    // zero frequency and A * A at Nyquist.
    const double beta = 2.0 * std::sqrt(A) * (sn / 2.0) * std::sqrt(2.0);
    const double a0 = (A + 1.0) - (A - 1.0) * cs + beta;
    b0 = A * ((A + 1.0) + (A - 1.0) * cs + beta) / a0;
    b1 = -2.0 * A * ((A - 1.0) + (A + 1.0) * cs) / a0;
    b2 = A * ((A + 1.0) + (A - 1.0) * cs - beta) / a0;
    a1 = 2.0 * ((A - 1.0) - (A + 1.0) * cs) / a0;
    a2 = ((A + 1.0) - (A - 1.0) * cs - beta) / a0;
}

void Section::setHighPass(double fs, double f0, double alphaDivisor) noexcept
{
    const auto [cs, sn] = trigOf(fs, f0);
    const double alpha = sn / alphaDivisor;
    const double a0 = 1.0 + alpha;
    // b0 + b1 + b2 is zero, which blocks a constant input completely.
    b0 = (1.0 + cs) / 2.0 / a0;
    b1 = -(1.0 + cs) / a0;
    b2 = b0;
    a1 = -2.0 * cs / a0;
    a2 = (1.0 - alpha) / a0;
}

void Section::setLowPass(double fs, double f0, double alphaDivisor) noexcept
{
    const auto [cs, sn] = trigOf(fs, f0);
    const double alpha = sn / alphaDivisor;
    const double a0 = 1.0 + alpha;
    // The numerator and denominator sums are both 2 - 2 * cs before normalising, so the gain at
    // zero frequency is exactly 1.
    b0 = (1.0 - cs) / 2.0 / a0;
    b1 = (1.0 - cs) / a0;
    b2 = b0;
    a1 = -2.0 * cs / a0;
    a2 = (1.0 - alpha) / a0;
}

void Section::setFirstOrderHighPass(double fs, double f0) noexcept
{
    // The tangent prewarps the corner so that it lands on f0 after the bilinear transform: 60 Hz
    // at 48000 Hz gives K of about 0.0039 and a1 of about -0.992. The limit on f0 keeps the
    // argument below pi / 2, where the tangent would blow up.
    const double K = std::tan(pi * limited(f0, fs) / fs);
    b0 = 1.0 / (1.0 + K);
    b1 = -1.0 / (1.0 + K);
    b2 = 0.0;
    a1 = (K - 1.0) / (K + 1.0);
    a2 = 0.0;
}

void Processor::designModel() noexcept
{
    const auto& spec = modelSpec(kind, currentModel);
    // Starting from zero lets models without pre-emphasis fall through the default case. Sections
    // beyond the count keep old coefficients, which is harmless because processing stops at the
    // count.
    numPreEmphasis = 0;

    switch (spec.preEmphasis)
    {
        case 1:
            preEmphasis[0].setFirstOrderHighPass(sampleRate, 60.0);
            numPreEmphasis = 1;
            break;
        case 2:
            preEmphasis[0].setFirstOrderHighPass(sampleRate, 120.0);
            preEmphasis[1].setPeak(sampleRate, 900.0, 4.0, 1.4);
            numPreEmphasis = 2;
            break;
        case 3:
            preEmphasis[0].setHighPass(sampleRate, 150.0, 1.414);
            preEmphasis[1].setPeak(sampleRate, 800.0, 6.0, 1.4);
            numPreEmphasis = 2;
            break;
        case 4:
            preEmphasis[0].setPeak(sampleRate, 800.0, 6.0, 1.4);
            numPreEmphasis = 1;
            break;
        default:
            break;
    }

    stage = spec.stage;
    asymmetry = spec.asymmetry;
    // Decibels to linear gain: a trim of -10.3 dB gives about 0.305.
    trimGain = (float) std::pow(10.0, spec.trimDb / 20.0);
    // The new parts reach the running filter only when designTone runs next.
    parts = toneStackParts(spec.toneStackSet);
}

ToneStackAnalog toneStackAnalog(const ToneStackParts& parts, double bass, double mid, double treble) noexcept
{
    // The bass control is a logarithmic potentiometer.
    const double l = (std::pow(81.0, bass / 100.0) - 1.0) / 80.0;
    // Mid and treble are linear, so 50 gives 0.5, whereas a bass of 50 gives only (9 - 1) / 80 =
    // 0.1.
    const double m = mid / 100.0, t = treble / 100.0;
    const double C1 = parts.c1, C2 = parts.c2, C3 = parts.c3;
    const double R1 = parts.r1, R2 = parts.r2, R3 = parts.r3, R4 = parts.r4;

    // Each term of b1 is a product of one capacitance and one resistance, b2 has two of each and
    // b3 three, which is a useful check when editing. There is no constant term, so the stack
    // passes no direct current.
    const double b1 = t * C1 * R1 + m * C3 * R3 + l * (C1 + C2) * R2 + (C1 + C2) * R3;
    const double b2 = t * (C1 * C2 * R1 * R4 + C1 * C3 * R1 * R4) - m * m * (C1 * C3 + C2 * C3) * R3 * R3
                      + m * (C1 * C3 * R1 * R3 + C1 * C3 * R3 * R3 + C2 * C3 * R3 * R3)
                      + l * (C1 * C2 * R1 * R2 + C1 * C2 * R2 * R4 + C1 * C3 * R2 * R4)
                      + l * m * (C1 * C3 + C2 * C3) * R2 * R3
                      + (C1 * C2 * R1 * R3 + C1 * C2 * R3 * R4 + C1 * C3 * R3 * R4);
    const double b3 = l * m * C1 * C2 * C3 * R2 * R3 * (R1 + R4) - m * m * C1 * C2 * C3 * R3 * R3 * (R1 + R4)
                      + m * C1 * C2 * C3 * R3 * R3 * (R1 + R4) + t * C1 * C2 * C3 * R1 * R3 * R4
                      - t * m * C1 * C2 * C3 * R1 * R3 * R4 + t * l * C1 * C2 * C3 * R1 * R2 * R4;
    // Treble does not occur in a1, a2 or a3: it shapes the numerator only, while bass and mid also
    // move the poles.
    const double a1 = (C1 * R1 + C1 * R3 + C2 * R3 + C2 * R4 + C3 * R4) + m * C3 * R3 + l * (C1 + C2) * R2;
    const double a2 = m * (C1 * C3 * R1 * R3 - C2 * C3 * R3 * R4 + C1 * C3 * R3 * R3 + C2 * C3 * R3 * R3)
                      + l * m * (C1 * C3 + C2 * C3) * R2 * R3 - m * m * (C1 * C3 + C2 * C3) * R3 * R3
                      + l * (C1 * C2 * R2 * R4 + C1 * C2 * R1 * R2 + C1 * C3 * R2 * R4 + C2 * C3 * R2 * R4)
                      + (C1 * C2 * R1 * R4 + C1 * C3 * R1 * R4 + C1 * C2 * R3 * R4 + C1 * C2 * R1 * R3
                         + C1 * C3 * R3 * R4 + C2 * C3 * R3 * R4);
    const double a3 = l * m * C1 * C2 * C3 * R2 * R3 * (R1 + R4) - m * m * C1 * C2 * C3 * R3 * R3 * (R1 + R4)
                      + m * C1 * C2 * C3 * R3 * (R3 * R4 + R1 * R3 - R1 * R4) + l * C1 * C2 * C3 * R1 * R2 * R4
                      + C1 * C2 * C3 * R1 * R3 * R4;
    return { b1, b2, b3, a1, a2, a3 };
}

void Processor::designTone() noexcept
{
    // The designs follow the ramps' current values, not their targets, so the caller advances the
    // ramps first.
    auto control = [this](RampIndex i) { return std::clamp(ramps[i].current, 0.0, 100.0); };
    const double bassValue = control(bassRamp), midValue = control(midRamp), trebleValue = control(trebleRamp);
    const double presenceValue = control(presenceRamp);

    if (kind == guitar)
    {
        const auto [b1, b2, b3, a1, a2, a3] = toneStackAnalog(parts, bassValue, midValue, trebleValue);

        // Bilinear transform without prewarping.
        const double c = 2.0 * oversampledRate, c2 = c * c, c3 = c2 * c;
        // Substituting s = c * (1 - z^-1) / (1 + z^-1) and multiplying out (1 + z^-1)^3 gives
        // these sums. Both numerator and denominator carry a flipped sign, which cancels in the
        // division by A0. The four B values add up to zero, so the digital filter still blocks a
        // constant input.
        const double B0 = -b1 * c - b2 * c2 - b3 * c3;
        const double B1 = -b1 * c + b2 * c2 + 3.0 * b3 * c3;
        const double B2 = b1 * c + b2 * c2 - 3.0 * b3 * c3;
        const double B3 = b1 * c - b2 * c2 + b3 * c3;
        const double A0 = -1.0 - a1 * c - a2 * c2 - a3 * c3;
        const double A1 = -3.0 - a1 * c + a2 * c2 + 3.0 * a3 * c3;
        const double A2 = -3.0 + a1 * c + a2 * c2 - 3.0 * a3 * c3;
        const double A3 = -1.0 + a1 * c - a2 * c2 + a3 * c3;

        // ToneStack::process assumes a[0] is 1, so everything is divided by A0.
        toneStack.b[0] = B0 / A0;
        toneStack.b[1] = B1 / A0;
        toneStack.b[2] = B2 / A0;
        toneStack.b[3] = B3 / A0;
        toneStack.a[0] = 1.0;
        toneStack.a[1] = A1 / A0;
        toneStack.a[2] = A2 / A0;
        toneStack.a[3] = A3 / A0;

        // 50 is neutral; the ends of the control give -10 and +10 dB.
        presence.setHighShelf(sampleRate, 4000.0, (presenceValue - 50.0) * 0.2);
    }
    else
    {
        // The bass amp's three bands span -15 to +15 dB, so a control at 80 gives +9 dB.
        bassLow.setLowShelf(sampleRate, 80.0, (bassValue - 50.0) * 0.3);
        bassMid.setPeak(sampleRate, 500.0, (midValue - 50.0) * 0.3, 2.0);
        bassHigh.setHighShelf(sampleRate, 3000.0, (trebleValue - 50.0) * 0.3);
        presence.setHighShelf(sampleRate, 5000.0, (presenceValue - 50.0) * 0.2);
    }
}

void Processor::designCabinet() noexcept
{
    const auto& spec = cabSpec(kind, currentCabinet);
    // A bypass row holds zeros for frequency and Q, and designing from them would divide zero by
    // zero. The flag makes the processing skip all four sections, so their old coefficients do not
    // matter.
    cabinetBypassed = spec.bypass;
    if (cabinetBypassed)
        return;

    cabinet[0].setHighPass(sampleRate, spec.lowHz, 2.0 * spec.lowQ);
    cabinet[1].setPeak(sampleRate, spec.midHz, spec.midDb, 2.0 * spec.midQ);
    // Two sections of a fourth-order Butterworth low-pass.
    cabinet[2].setLowPass(sampleRate, spec.highCutHz, 1.0824);
    // The divisors are 2Q for Q values of about 0.541 and 1.307. Their product is about 0.707, so
    // the two sections together are 3 dB down at the cut frequency.
    cabinet[3].setLowPass(sampleRate, spec.highCutHz, 2.6132);
}
} // namespace tarnvelle::amp
