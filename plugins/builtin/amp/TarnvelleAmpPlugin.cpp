/*
 * Runs the guitar and bass amps: it reads the parameters, prepares the Processor and processes
 * audio in place. prepareToPlay builds the oversampler, sizes the delay lines and sets every ramp
 * and filter, and processBlock does nothing until that has happened. Each block then reads the
 * parameters once, aims the ramps at them and cuts the buffer into sub-blocks of at most 32
 * samples. A change of model or cabinet waits until the processed signal has faded out, is applied
 * at the start of a sub-block, and then fades in again.
 */
#include "plugins/builtin/amp/TarnvelleAmpPlugin.h"

#include "plugins/builtin/amp/AmpProcessor.h"

#include <cmath>

namespace tarnvelle
{
using amp::CachedGain;
using amp::Processor;
using amp::Ramp;

namespace
{
int indexOf(float value) noexcept
{
    const float rounded = std::nearbyint(value);
    return rounded <= 0.0f ? 0 : (rounded >= 3.0f ? 3 : (int) rounded);
}

double dbToGain(double db) noexcept
{
    return std::pow(10.0, db / 20.0);
}

// tanhA and slopeNorm depend on the asymmetry alone, so the caller works them out once per
// sub-block instead of once per oversampled sample.
float shape(float x, int stage, float asymmetry, float tanhA, float slopeNorm) noexcept
{
    switch (stage)
    {
        case 0:
            return std::tanh(x);
        case 1:
            // Subtracting tanhA keeps silence at zero, and dividing by the slope at that point
            // gives quiet signals unit gain. With asymmetry 0.25 the output tops out near 0.80 but
            // reaches about -1.32 on the negative side.
            return (std::tanh(x + asymmetry) - tanhA) / slopeNorm;
        case 2:
        {
            // This is x divided by the fourth root of 1 + x^4, taken as two square roots: an input
            // of 1 gives about 0.84, and large inputs approach 1.
            const float x2 = x * x;
            return x / std::sqrt(std::sqrt(1.0f + x2 * x2));
        }
        case 3:
        {
            const float a = std::abs(x);
            if (a <= 0.7f)
                return x;
            // The curve continues from 0.7 with the same slope of 1, so there is no kink at the
            // join. An input of 1 gives about 0.93 and the limit is 1; copysign restores the sign
            // dropped by abs.
            return std::copysign(0.7f + 0.3f * std::tanh((a - 0.7f) / 0.3f), x);
        }
        default:
            return x;
    }
}
} // namespace

// One reading of all parameters, with the gains in decibels. The gain control is kept raw because
// its range in decibels depends on the model.
struct TarnvelleAmpPlugin::Targets
{
    double inputDb, driveDb, masterDb, mix, bass, mid, treble, presence;
    double gainControl;
    bool gateOn;
    double gateThreshold;
    int model, cabinet;
};

TarnvelleAmpPlugin::TarnvelleAmpPlugin(audioengine::PluginCreationInfo info, bool isGuitar)
    : TarnvellePlugin(info), processor(std::make_unique<Processor>(isGuitar ? amp::guitar : amp::bass))
{
}

TarnvelleAmpPlugin::~TarnvelleAmpPlugin() = default;

// The ids are the ones readTargets looks up, so an id changed here has to change there as well.
TarnvelleGuitarAmp::TarnvelleGuitarAmp(audioengine::PluginCreationInfo info) : TarnvelleAmpPlugin(info, true)
{
    addFloatParam("ampModel", "Amp Model", 0.0f, 3.0f, 1.0f, 1.0f);
    addFloatParam("inputGain", "Input Gain", -12.0f, 12.0f, 0.0f, 0.5f);
    addFloatParam("gain", "Gain", 0.0f, 100.0f, 50.0f, 1.0f);
    addFloatParam("bass", "Bass", 0.0f, 100.0f, 50.0f, 1.0f);
    addFloatParam("mid", "Mid", 0.0f, 100.0f, 50.0f, 1.0f);
    addFloatParam("treble", "Treble", 0.0f, 100.0f, 50.0f, 1.0f);
    addFloatParam("presence", "Presence", 0.0f, 100.0f, 50.0f, 1.0f);
    addFloatParam("master", "Master", 0.0f, 100.0f, 50.0f, 1.0f);
    addFloatParam("mix", "Mix", 0.0f, 100.0f, 100.0f, 1.0f);
    addFloatParam("cabType", "Cabinet", 0.0f, 3.0f, 2.0f, 1.0f);
    addFloatParam("gateEnabled", "Gate", 0.0f, 1.0f, 1.0f, 1.0f);
    addFloatParam("gateThreshold", "Gate Threshold", -80.0f, 0.0f, -50.0f, 0.5f);
}

// Registers the same ids as the guitar amp, because both share readTargets; the order, some
// starting values and the label of "gain" differ.
TarnvelleBassAmp::TarnvelleBassAmp(audioengine::PluginCreationInfo info) : TarnvelleAmpPlugin(info, false)
{
    addFloatParam("ampModel", "Amp Model", 0.0f, 3.0f, 1.0f, 1.0f);
    addFloatParam("gain", "Drive", 0.0f, 100.0f, 40.0f, 1.0f);
    addFloatParam("bass", "Bass", 0.0f, 100.0f, 50.0f, 1.0f);
    addFloatParam("mid", "Mid", 0.0f, 100.0f, 50.0f, 1.0f);
    addFloatParam("treble", "Treble", 0.0f, 100.0f, 50.0f, 1.0f);
    addFloatParam("master", "Master", 0.0f, 100.0f, 50.0f, 1.0f);
    addFloatParam("mix", "Mix", 0.0f, 100.0f, 100.0f, 1.0f);
    addFloatParam("cabType", "Cabinet", 0.0f, 3.0f, 1.0f, 1.0f);
    addFloatParam("inputGain", "Input Gain", -12.0f, 12.0f, 0.0f, 0.5f);
    addFloatParam("presence", "Presence", 0.0f, 100.0f, 50.0f, 1.0f);
    addFloatParam("gateEnabled", "Gate", 0.0f, 1.0f, 1.0f, 1.0f);
    addFloatParam("gateThreshold", "Gate Threshold", -80.0f, 0.0f, -50.0f, 0.5f);
}

int TarnvelleAmpPlugin::getOversamplingFactor() const noexcept
{
    return processor->oversamplingFactor;
}

int TarnvelleAmpPlugin::getLatencySamples() const noexcept
{
    return processor->latencySamples;
}

double TarnvelleAmpPlugin::getLatencySeconds()
{
    // The rate may still be zero before playback is set up, so that case reports no latency
    // instead of dividing.
    return sampleRate > 0.0 ? processor->latencySamples / sampleRate : 0.0;
}

TarnvelleAmpPlugin::Targets TarnvelleAmpPlugin::readTargets()
{
    Targets t;
    t.model = indexOf(lookUpParamValue("ampModel"));
    t.cabinet = indexOf(lookUpParamValue("cabType"));
    t.gainControl = lookUpParamValue("gain");
    t.gateOn = lookUpParamValue("gateEnabled") >= 0.5f;
    t.gateThreshold = lookUpParamValue("gateThreshold");
    t.inputDb = lookUpParamValue("inputGain");

    const double master = lookUpParamValue("master");
    // A control of 50 is 0 dB, 100 is about +12 dB and 25 about -12 dB. Zero has no logarithm, so
    // it becomes -160 dB, which the output stage turns into true silence.
    t.masterDb = master <= 0.0 ? -160.0 : 40.0 * std::log10(std::min(master, 100.0) / 50.0);
    t.mix = std::clamp((double) lookUpParamValue("mix"), 0.0, 100.0);
    t.bass = lookUpParamValue("bass");
    t.mid = lookUpParamValue("mid");
    t.treble = lookUpParamValue("treble");
    t.presence = lookUpParamValue("presence");
    return t;
}

void TarnvelleAmpPlugin::setTargets(const Targets& t, bool jump)
{
    auto& p = *processor;
    p.gainControl = t.gainControl;
    p.gateEnabled = t.gateOn;
    p.gateThresholdDb = t.gateThreshold;

    const auto& spec = amp::modelSpec(p.kind, p.currentModel);
    // Maps the gain control onto the range of the model now sounding, not the one waiting for the
    // fade: a range of 6 to 36 dB at 50 gives 21 dB.
    const double driveDb = spec.minGainDb + (spec.maxGainDb - spec.minGainDb) * std::clamp(t.gainControl, 0.0, 100.0) / 100.0;
    // The order has to match RampIndex, since the loop below pairs values and ramps by position.
    const double values[Processor::numRamps] { t.inputDb, driveDb, t.masterDb, t.mix, t.bass, t.mid, t.treble, t.presence };

    for (int i = 0; i < Processor::numRamps; ++i)
    {
        // Preparation jumps so that playback starts on the settings. Calling setTarget in each
        // block is harmless, as an unchanged target does not restart its ramp.
        if (jump)
            p.ramps[i].jump(values[i]);
        else
            p.ramps[i].setTarget(values[i], p.rampSamples);
    }
}

void TarnvelleAmpPlugin::prepareToPlay(double rate, int)
{
    auto& p = *processor;
    const auto t = readTargets();
    p.sampleRate = rate;

    int factor = 1;
    // The tiny margin keeps a rate that lands on 176400 from missing the bound through rounding.
    constexpr double bound = 176400.0 * (1.0 - 1.0e-9);
    // Takes the smallest factor that reaches the bound: 44100 and 48000 Hz give 4, 96000 gives 2,
    // 192000 stays at 1, and 16000 misses even with 8 and so gets 16.
    if (rate < bound)
    {
        factor = 16;
        for (int f : { 2, 4, 8 })
            if (rate * f >= bound)
            {
                factor = f;
                break;
            }
    }

    // The oversampler takes the power of two, so a factor of 4 becomes 2 stages.
    int stages = 0;
    while ((1 << stages) < factor)
        ++stages;

    // The last argument asks for a whole-sample latency, which lets a plain delay line align the
    // dry signal.
    auto oversampler = std::make_unique<juce::dsp::Oversampling<float>>(
        2, (size_t) stages, juce::dsp::Oversampling<float>::filterHalfBandPolyphaseIIR, true, true);
    // Sub-blocks are never longer than this, so the oversampler's buffers are large enough.
    oversampler->initProcessing((size_t) Processor::subBlockLength);
    p.oversampler = std::move(oversampler);
    p.oversampler->reset();
    // Sub-blocks count from here, as in a new amp: a render sounds the same whatever played before.
    p.samplesProcessed = 0;

    p.oversamplingFactor = factor;
    p.oversampledRate = rate * factor;
    p.latencySamples = (int) std::lround(p.oversampler->getLatencyInSamples());
    // One slot more than the latency makes the slot after the write position the oldest one, and
    // leaves a valid line of one sample when the latency is zero.
    for (auto& line : p.dryDelay)
        line.assign((size_t) p.latencySamples + 1, 0.0f);
    p.dryWriteIndex = 0;

    // Controls glide over 20 ms, 960 samples at 48000 Hz. The model fade takes 5 ms, 240 samples
    // at that rate.
    p.rampSamples = (int) std::lround(0.02 * rate);
    const int fadeLength = (int) std::lround(0.005 * rate);
    // At very low rates the fade shrinks to a single step, which also avoids dividing by zero.
    p.fadeStep = fadeLength <= 1 ? 1.0 : 1.0 / fadeLength;
    // Pole radius of the DC blocker for a corner near 5 Hz, about 0.9993 at 48000 Hz.
    p.dcR = std::exp(-2.0 * juce::MathConstants<double>::pi * 5.0 / rate);
    p.gateHoldLength = (int) std::lround(0.05 * rate);
    // One-pole coefficients with time constants of 0.5 ms for opening and 100 ms for closing,
    // about 0.041 and 0.0002 at 48000 Hz.
    p.gateAttack = 1.0 - std::exp(-1.0 / (0.0005 * rate));
    p.gateRelease = 1.0 - std::exp(-1.0 / (0.1 * rate));

    // Has to come before setTargets, which takes the drive range from the current model.
    p.currentModel = p.pendingModel = t.model;
    p.currentCabinet = p.pendingCabinet = t.cabinet;
    p.fadeState = 0;
    p.fade = 1.0;

    setTargets(t, true);

    p.inputGain.valid = p.driveGain.valid = p.masterGain.valid = false;
    p.gateOpen = false;
    p.gateHoldLeft = 0;
    // An enabled gate starts closed, at the same -80 dB floor it falls to later.
    p.gateGain = t.gateOn ? 0.0001 : 1.0;

    for (int ch = 0; ch < 2; ++ch)
        p.dcLastIn[ch] = p.dcLastOut[ch] = 0.0;

    // designTone comes last: it needs the parts loaded by designModel and the ramp values set by
    // setTargets.
    p.designModel();
    p.designCabinet();
    p.designTone();

    for (auto& s : p.preEmphasis)
        s.clear();
    p.toneStack.clear();
    p.bassLow.clear();
    p.bassMid.clear();
    p.bassHigh.clear();
    p.presence.clear();
    for (auto& s : p.cabinet)
        s.clear();
}

void TarnvelleAmpPlugin::processBlock(juce::AudioBuffer<float>& buffer, int numSamples)
{
    juce::ScopedNoDenormals noDenormals;
    auto& p = *processor;

    if (p.oversampler == nullptr || numSamples <= 0 || buffer.getNumChannels() < 1)
        return;

    const auto t = readTargets();
    setTargets(t, false);

    // Comparing with the pending choice starts the fade once per change. A new choice during a
    // fade restarts the fade-out from the present level, and a return to the current one lets a
    // running fade finish without a swap.
    if (t.model != p.pendingModel || t.cabinet != p.pendingCabinet)
    {
        p.pendingModel = t.model;
        p.pendingCabinet = t.cabinet;
        if (p.pendingModel != p.currentModel || p.pendingCabinet != p.currentCabinet)
            p.fadeState = 1;
    }

    const int channels = std::clamp(buffer.getNumChannels(), 1, 2);

    for (int offset = 0; offset < numSamples;)
    {
        // Sub-blocks follow the running sample count, not the start of the buffer: a first buffer
        // of 100 samples splits into 32, 32, 32 and 4, and the next one begins with 28.
        const int intoSubBlock = (int) (p.samplesProcessed % (std::uint64_t) Processor::subBlockLength);
        const int n = std::min(numSamples - offset, Processor::subBlockLength - intoSubBlock);
        runSubBlock(buffer, channels, offset, n);
        offset += n;
    }
}

// Processes n samples in place, with n from 1 to 32, the length of the wet and dry scratch
// buffers. fadeState is 0 at rest, 1 while fading out, 2 when silent and ready for the swap, and 3
// while fading in.
void TarnvelleAmpPlugin::runSubBlock(juce::AudioBuffer<float>& buffer, int channels, int offset, int n)
{
    auto& p = *processor;

    // 1. A faded-out change is applied on the sub-block boundary.
    if (p.fadeState == 2)
    {
        // The wet signal is at zero here, so new coefficients and cleared filter states cause no
        // audible click.
        const bool modelChanged = p.pendingModel != p.currentModel;
        const bool cabinetChanged = p.pendingCabinet != p.currentCabinet;
        p.currentModel = p.pendingModel;
        p.currentCabinet = p.pendingCabinet;

        if (modelChanged)
        {
            p.designModel();
            for (auto& s : p.preEmphasis)
                s.clear();
            p.toneStack.clear();
            const auto& spec = amp::modelSpec(p.kind, p.currentModel);
            // The same gain control can mean another drive in the new model, for example 30 dB
            // instead of 21, so the ramp jumps while nothing is heard.
            p.ramps[Processor::driveRamp].jump(spec.minGainDb
                                               + (spec.maxGainDb - spec.minGainDb) * std::clamp(p.gainControl, 0.0, 100.0) / 100.0);
            // A jump does not count as a move in advance(), so the cached gain would otherwise
            // stay at the old model's value.
            p.driveGain.valid = false;
            p.designTone();
        }

        if (cabinetChanged)
        {
            p.designCabinet();
            for (auto& s : p.cabinet)
                s.clear();
        }

        p.fadeState = 3;
    }

    // 2. Tone controls move once per sub-block.
    bool toneMoving = false;
    for (int i = Processor::bassRamp; i <= Processor::presenceRamp; ++i)
    {
        // Checked before advancing, so the step that lands on the target still triggers a
        // redesign.
        toneMoving = toneMoving || p.ramps[i].isMoving();
        p.ramps[i].advanceBy(n);
    }
    if (toneMoving)
        p.designTone();

    // 3. Gate thresholds.
    const double openLevel = std::pow(10.0, p.gateThresholdDb / 20.0);
    // Closing 6 dB below the opening level keeps the gate from chattering: at -50 dB it opens at
    // about 0.0032 and closes below about 0.0016.
    const double closeLevel = std::pow(10.0, (p.gateThresholdDb - 6.0) / 20.0);

    // Spares a power function per sample by recomputing only when the ramp moved or the cache was
    // dropped. The caller's advance() runs before the body, so ramp.current is already the new
    // value.
    auto gainOf = [](Ramp& ramp, CachedGain& cache, bool moved, bool floorAtMinus160)
    {
        if (moved || ! cache.valid)
        {
            cache.value = floorAtMinus160 && ramp.current <= -160.0 ? 0.0 : dbToGain(ramp.current);
            cache.valid = true;
        }
        return cache.value;
    };

    float* data[2] { buffer.getWritePointer(0) + offset, channels > 1 ? buffer.getWritePointer(1) + offset : nullptr };
    const int lineLength = (int) p.dryDelay[0].size();

    // 4. Input stage: dry alignment, input gain, gate, pre-emphasis, drive.
    for (int j = 0; j < n; ++j)
    {
        // With a latency of 3 the line has 4 slots: writing slot 0 reads slot 1, filled 3 samples
        // earlier. With one slot both indices match, so the write has to come before the read.
        const int readIndex = (p.dryWriteIndex + 1) % lineLength;
        for (int ch = 0; ch < channels; ++ch)
        {
            p.dryDelay[ch][(size_t) p.dryWriteIndex] = data[ch][j];
            p.dry[ch][j] = p.dryDelay[ch][(size_t) readIndex];
        }
        p.dryWriteIndex = readIndex;

        const double input = gainOf(p.ramps[Processor::inputRamp], p.inputGain, p.ramps[Processor::inputRamp].advance(), false);
        double v[2] { data[0][j] * input, channels > 1 ? data[1][j] * input : 0.0 };
        // The louder channel drives one gate gain for both, which keeps the stereo balance steady.
        const double level = std::max(std::abs(v[0]), std::abs(v[1]));

        if (p.gateEnabled)
        {
            double target;
            if (! p.gateOpen)
            {
                if (level >= openLevel)
                {
                    p.gateOpen = true;
                    p.gateHoldLeft = p.gateHoldLength;
                    target = 1.0;
                }
                else
                    target = 0.0001;
            }
            else if (level >= closeLevel)
            {
                // Each sample at or above the closing level restarts the 50 ms hold.
                p.gateHoldLeft = p.gateHoldLength;
                target = 1.0;
            }
            else if (--p.gateHoldLeft <= 0)
            {
                // The hold ran out without such a sample, so the gate closes.
                p.gateHoldLeft = 0;
                p.gateOpen = false;
                target = 0.0001;
            }
            else
                target = 1.0;

            p.gateGain += (target - p.gateGain) * (target > p.gateGain ? p.gateAttack : p.gateRelease);
        }
        else
        {
            // With the gate switched off, the gain glides up to 1 instead of jumping, then snaps
            // to exactly 1 so that the multiplication below can be skipped.
            p.gateOpen = false;
            p.gateHoldLeft = 0;
            p.gateGain += (1.0 - p.gateGain) * p.gateAttack;
            if (1.0 - p.gateGain <= 1.0e-7)
                p.gateGain = 1.0;
        }

        const double drive = gainOf(p.ramps[Processor::driveRamp], p.driveGain, p.ramps[Processor::driveRamp].advance(), false);

        for (int ch = 0; ch < channels; ++ch)
        {
            double x = v[ch];
            if (p.gateGain != 1.0)
                x *= p.gateGain;
            for (int s = 0; s < p.numPreEmphasis; ++s)
                x = p.preEmphasis[s].process(x, ch);
            p.wet[ch][j] = (float) (x * drive);
        }
    }

    // 5. Oversampled stage. The oversampler always runs both channels, so a
    // mono buffer feeds silence into the second.
    if (channels < 2)
        std::fill(p.wet[1], p.wet[1] + n, 0.0f);

    // The block points at the wet buffers, so processSamplesDown later writes its result straight
    // back into them. The samples returned by processSamplesUp belong to the oversampler and are
    // edited in place in between.
    float* wetChannels[2] { p.wet[0], p.wet[1] };
    juce::dsp::AudioBlock<float> block(wetChannels, 2, (size_t) n);
    auto up = p.oversampler->processSamplesUp(block);

    const float asym = (float) p.asymmetry;
    const float tanhA = std::tanh(asym);
    // Slope of tanh at the asymmetry offset; without asymmetry it is 1 and tanhA is 0.
    const float slopeNorm = 1.0f - tanhA * tanhA;
    const bool guitar = p.kind == amp::guitar;

    for (int ch = 0; ch < channels; ++ch)
    {
        float* x = up.getChannelPointer((size_t) ch);
        const int count = (int) up.getNumSamples();
        for (int i = 0; i < count; ++i)
        {
            float y = shape(x[i], p.stage, asym, tanhA, slopeNorm) * p.trimGain;
            // Runs at the raised rate, which is why designTone uses oversampledRate for this
            // filter.
            if (guitar)
                y = (float) p.toneStack.process(y, ch);
            x[i] = y;
        }
    }

    p.oversampler->processSamplesDown(block);

    // 6. Output stage: DC blocker, tone, presence, cabinet, master, mix.
    for (int j = 0; j < n; ++j)
    {
        double master = gainOf(p.ramps[Processor::masterRamp], p.masterGain, p.ramps[Processor::masterRamp].advance(), true);
        p.ramps[Processor::mixRamp].advance();
        const double mix = p.ramps[Processor::mixRamp].current / 100.0;

        // The fade scales the wet signal only. In states 0 and 2 the last branch applies a
        // constant 1 or 0.
        if (p.fadeState == 1)
        {
            p.fade -= p.fadeStep;
            if (p.fade <= 0.0)
            {
                p.fade = 0.0;
                // The swap waits for the next sub-block, because the wet samples of this one were
                // already made with the old model.
                p.fadeState = 2;
                master = 0.0;
            }
            else
                master *= p.fade;
        }
        else if (p.fadeState == 3)
        {
            p.fade += p.fadeStep;
            if (p.fade >= 1.0)
            {
                p.fade = 1.0;
                p.fadeState = 0;
            }
            else
                master *= p.fade;
        }
        else
            master *= p.fade;

        for (int ch = 0; ch < channels; ++ch)
        {
            const double w = p.wet[ch][j];
            // Removes the offset that an asymmetric shaper adds. Its memory holds this value of y,
            // before the tone filters change it.
            double y = w - p.dcLastIn[ch] + p.dcR * p.dcLastOut[ch];
            p.dcLastIn[ch] = w;
            p.dcLastOut[ch] = y;

            if (! guitar)
            {
                y = p.bassLow.process(y, ch);
                y = p.bassMid.process(y, ch);
                y = p.bassHigh.process(y, ch);
            }

            y = p.presence.process(y, ch);

            if (! p.cabinetBypassed)
                for (auto& s : p.cabinet)
                    y = s.process(y, ch);

            // Master acts on the wet part alone. The dry part is the input delayed by the latency,
            // without input gain or gate, so the two line up in time when mixed.
            data[ch][j] = (float) (y * master * mix + p.dry[ch][j] * (1.0 - mix));
        }
    }

    p.samplesProcessed += (std::uint64_t) n;
}
} // namespace tarnvelle
