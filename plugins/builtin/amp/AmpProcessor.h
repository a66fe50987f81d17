#pragma once

#include "plugins/builtin/amp/AmpVoicing.h"

#include <juce_dsp/juce_dsp.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace tarnvelle::amp
{
// A second-order section in transposed direct form II, double precision,
// with a state pair for each of two channels. First-order sections leave
// b2 and a2 at zero.
struct Section
{
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    double s1[2] {}, s2[2] {};

    double process(double x, int channel) noexcept
    {
        const double y = b0 * x + s1[channel];
        s1[channel] = b1 * x - a1 * y + s2[channel];
        s2[channel] = b2 * x - a2 * y;
        return y;
    }

    void clear() noexcept { s1[0] = s1[1] = s2[0] = s2[1] = 0.0; }

    // Audio EQ Cookbook designs; `alphaDivisor` is 2Q (alpha = sin w0 / it).
    void setPeak(double fs, double f0, double gainDb, double alphaDivisor) noexcept;
    void setLowShelf(double fs, double f0, double gainDb) noexcept;
    void setHighShelf(double fs, double f0, double gainDb) noexcept;
    void setHighPass(double fs, double f0, double alphaDivisor) noexcept;
    void setLowPass(double fs, double f0, double alphaDivisor) noexcept;
    void setFirstOrderHighPass(double fs, double f0) noexcept;
};

// The passive tone stack's analog transfer function, from its component
// values and the bass, mid and treble controls (0 to 100):
// H(s) = (b1 s + b2 s^2 + b3 s^3) / (1 + a1 s + a2 s^2 + a3 s^3).
struct ToneStackAnalog
{
    double b1, b2, b3, a1, a2, a3;
};
ToneStackAnalog toneStackAnalog(const ToneStackParts& parts, double bass, double mid, double treble) noexcept;

// The third-order passive tone stack after the bilinear transform.
struct ToneStack
{
    double b[4] { 1.0, 0.0, 0.0, 0.0 };
    double a[4] { 1.0, 0.0, 0.0, 0.0 };
    double s[2][3] {};

    double process(double x, int channel) noexcept
    {
        auto& st = s[channel];
        const double y = b[0] * x + st[0];
        st[0] = b[1] * x - a[1] * y + st[1];
        st[1] = b[2] * x - a[2] * y + st[2];
        st[2] = b[3] * x - a[3] * y;
        return y;
    }

    void clear() noexcept
    {
        for (auto& channel : s)
            channel[0] = channel[1] = channel[2] = 0.0;
    }
};

// A linear ramp towards a target over a fixed number of samples.
struct Ramp
{
    double current = 0.0, target = 0.0, step = 0.0;
    int remaining = 0;

    void setTarget(double newTarget, int rampSamples) noexcept
    {
        if (newTarget == target)
            return;
        target = newTarget;
        if (rampSamples < 1)
        {
            current = target;
            remaining = 0;
            step = 0.0;
        }
        else
        {
            remaining = rampSamples;
            step = (target - current) / rampSamples;
        }
    }

    void jump(double value) noexcept
    {
        current = target = value;
        step = 0.0;
        remaining = 0;
    }

    bool isMoving() const noexcept { return remaining > 0; }

    // One sample on; true when the value moved.
    bool advance() noexcept
    {
        if (remaining <= 0)
            return false;
        current += step;
        if (--remaining == 0)
            current = target;
        return true;
    }

    void advanceBy(int samples) noexcept
    {
        if (remaining <= 0)
            return;
        if (samples >= remaining)
        {
            current = target;
            remaining = 0;
        }
        else
        {
            current += samples * step;
            remaining -= samples;
        }
    }
};

struct CachedGain
{
    double value = 1.0;
    bool valid = false;
};

// The whole state of one amp: oversampler, dry alignment, ramps, gate,
// fades and every filter, with the designs that turn the current model,
// tone controls and cabinet into coefficients. Designs write coefficients
// only; the caller clears states where needed.
struct Processor
{
    explicit Processor(Kind k) : kind(k) {}

    void designModel() noexcept;
    void designTone() noexcept;
    void designCabinet() noexcept;

    enum RampIndex
    {
        inputRamp,
        driveRamp,
        masterRamp,
        mixRamp,
        bassRamp,
        midRamp,
        trebleRamp,
        presenceRamp,
        numRamps
    };

    static constexpr int subBlockLength = 32;

    const Kind kind;
    double sampleRate = 44100.0;
    double oversampledRate = 44100.0;
    int oversamplingFactor = 1;
    int latencySamples = 0;
    int rampSamples = 0;

    std::unique_ptr<juce::dsp::Oversampling<float>> oversampler;
    std::vector<float> dryDelay[2];
    int dryWriteIndex = 0;
    std::uint64_t samplesProcessed = 0;

    double gainControl = 50.0;
    bool gateEnabled = true;
    double gateThresholdDb = -50.0;

    int currentModel = 0, pendingModel = 0, currentCabinet = 0, pendingCabinet = 0;
    int fadeState = 0;
    double fade = 1.0, fadeStep = 1.0;

    Ramp ramps[numRamps];
    CachedGain inputGain, driveGain, masterGain;

    double gateGain = 1.0;
    bool gateOpen = false;
    int gateHoldLeft = 0, gateHoldLength = 0;
    double gateAttack = 1.0, gateRelease = 1.0;

    Section preEmphasis[2];
    int numPreEmphasis = 0;

    int stage = 0;
    double asymmetry = 0.0;
    float trimGain = 1.0f;

    ToneStackParts parts {};
    ToneStack toneStack;
    Section bassLow, bassMid, bassHigh;
    Section presence;
    Section cabinet[4];
    bool cabinetBypassed = false;

    double dcR = 0.0;
    double dcLastIn[2] {}, dcLastOut[2] {};

    float wet[2][subBlockLength] {};
    float dry[2][subBlockLength] {};
};
} // namespace tarnvelle::amp
