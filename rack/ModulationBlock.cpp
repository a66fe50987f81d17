// Chorus, flanger and phaser: one LFO, free-running or locked to the song,
// sweeping a modulated delay or six all-pass stages.
#include "rack/BlockSchema.h"
#include "rack/DspBlockHelpers.h"

#include <cmath>
#include <vector>

namespace tarnvelle
{
namespace
{
using namespace dspblocks;

constexpr float twoPi = 6.2831855f;

// A sine LFO that starts at 0 and falls first.
struct FreeLfo
{
    float rateBase = 44100.0f, phase = 0.0f;
    Ramp frequency;

    float next() noexcept
    {
        // Shifting by half a turn gives -sin(phase), which matches the sign of the song-locked
        // values made in ModulationBlock::process().
        const float value = std::sin(phase - 3.1415927f);
        phase += twoPi * frequency.getNextValue() / rateBase;
        while (phase >= twoPi)
            phase -= twoPi;
        return value;
    }
};

// Ends a glide at once, so that the first block after a reset starts on the current settings
// instead of sliding towards them.
void snap(Ramp& ramp)
{
    ramp.setCurrentAndTargetValue(ramp.getTargetValue());
}

// One block's values as the engines take them. Both engines halve depth before use, and mix is the
// wet proportion.
struct Settings
{
    float rate, depth, feedback, mix;
};

//==============================================================================
// The modulated delay of the chorus and the flanger.
class ModulatedDelay
{
public:
    // The chorus swings to both sides of centreMs; the flanger sweeps upwards from 1 ms.
    enum class Law
    {
        chorus,
        flanger
    };

    void prepare(const juce::dsp::ProcessSpec& spec, Law lawIn, float centre)
    {
        law = lawIn;
        centreMs = juce::jlimit(1.0f, 100.0f, centre);
        sampleRate = spec.sampleRate;
        // Room for 110 ms, which is the highest centre of 100 ms plus the 10 ms swing the chorus
        // reaches at depth 1. At 44100 Hz that is 4851 samples.
        maxDelay = (int) std::ceil(sampleRate * 110.0 / 1000.0);
        line.setMaximumDelayInSamples(maxDelay + 1);
        line.prepare(spec);
        mixer.setMixingRule(juce::dsp::DryWetMixingRule::linear);
        mixer.prepare(spec);
        feedbackRamps.assign(spec.numChannels, {});
        memories.assign(spec.numChannels, 0.0f);
        delayTimes.assign(spec.maximumBlockSize, 0.0f);
        lfo.rateBase = (float) sampleRate;
        lfo.phase = 0.0f;
        resetRamp(lfo.frequency, sampleRate, 0.05, 1.0f);
        resetRamp(depth, sampleRate, 0.05, 0.125f);
        for (auto& ramp : feedbackRamps)
            resetRamp(ramp, sampleRate, 0.05, 0.0f);
        // The mix is set before the mixer is reset, because the reset jumps to the target and
        // would otherwise leave a glide running.
        mixer.setWetMixProportion(0.5f);
        mixer.reset();
        line.reset();
    }

    void setTargets(const Settings& s)
    {
        lfo.frequency.setTargetValue(s.rate);
        depth.setTargetValue(0.5f * s.depth);
        for (auto& ramp : feedbackRamps)
            ramp.setTargetValue(s.feedback);
        mixer.setWetMixProportion(s.mix);
    }

    // Clears the sound held in the delay and the feedback, restarts the LFO and ends all glides.
    // The targets stay as setTargets() left them.
    void reset()
    {
        std::fill(memories.begin(), memories.end(), 0.0f);
        line.reset();
        lfo.phase = 0.0f;
        snap(lfo.frequency);
        snap(depth);
        for (auto& ramp : feedbackRamps)
            snap(ramp);
        mixer.reset();
    }

    // Works out the delay times first and then runs the channels one after another over the same
    // table, so the LFO and depth step once per sample however many channels there are. Samples
    // and channels beyond the prepared sizes are left as they came.
    void process(juce::AudioBuffer<float>& buffer, const float* syncedValues)
    {
        const int n = std::min(buffer.getNumSamples(), (int) delayTimes.size());
        for (int i = 0; i < n; ++i)
        {
            const float l = syncedValues != nullptr ? syncedValues[i] : lfo.next();
            const float v = depth.getNextValue();
            // With depth 0.35, v settles at 0.175. The chorus then moves 3.5 ms each way, from 4.5
            // to 11.5 ms around a centre of 8, and the flanger runs from 1 ms at l = -1 to 6 ms at
            // l = 1.
            float ms = law == Law::chorus ? 20.0f * v * l + centreMs : 14.285714f * (v * l + v) + 1.0f;
            // A deep chorus can go below this floor: at depth 1 and centre 8 the lowest point
            // would be -2 ms.
            if (ms <= 1.0f)
                ms = 1.0f;
            delayTimes[(size_t) i] = (float) juce::jmin((double) maxDelay, (double) ms * sampleRate / 1000.0);
        }

        const int c = std::min((int) memories.size(), buffer.getNumChannels());
        auto block = juce::dsp::AudioBlock<float>(buffer).getSubsetChannelBlock(0, (size_t) c).getSubBlock(0, (size_t) n);
        // The dry signal has to be taken here, since the loop below overwrites the buffer with the
        // delayed one.
        mixer.pushDrySamples(block);
        for (int ch = 0; ch < c; ++ch)
        {
            auto* data = buffer.getWritePointer(ch);
            float m = memories[(size_t) ch];
            for (int i = 0; i < n; ++i)
            {
                // The feedback is subtracted, so a positive amount returns with its sign turned. m
                // carries the last output times the feedback gain from sample to sample, and
                // memories carries it from block to block.
                line.pushSample(ch, data[i] - m);
                // The line has one delay time for all channels, so every channel has to set it
                // again for each sample.
                line.setDelay(delayTimes[(size_t) i]);
                const float y = line.popSample(ch);
                data[i] = y;
                m = y * feedbackRamps[(size_t) ch].getNextValue();
            }
            memories[(size_t) ch] = m;
        }
        mixer.mixWetSamples(block);
    }

private:
    Law law = Law::chorus;
    float centreMs = 8.0f;
    double sampleRate = 44100.0;
    FreeLfo lfo;
    Ramp depth;
    // One ramp per channel, because each channel runs through the whole block by itself; a shared
    // ramp would give the second channel later values than the first.
    std::vector<Ramp> feedbackRamps;
    int maxDelay = 1;
    juce::dsp::DelayLine<float, juce::dsp::DelayLineInterpolationTypes::Linear> line;
    juce::dsp::DryWetMixer<float> mixer;
    std::vector<float> memories;
    std::vector<float> delayTimes;
};

//==============================================================================
// Six first-order all-pass stages whose cutoff moves every fourth sample.
class PhaserEngine
{
public:
    void prepare(const juce::dsp::ProcessSpec& spec)
    {
        sampleRate = spec.sampleRate;
        for (auto& stage : stages)
        {
            stage.setType(juce::dsp::FirstOrderTPTFilterType::allpass);
            stage.prepare(spec);
        }
        mixer.setMixingRule(juce::dsp::DryWetMixingRule::linear);
        mixer.prepare(spec);
        feedbackRamps.assign(spec.numChannels, {});
        memories.assign(spec.numChannels, 0.0f);
        // A block of n samples holds at most n / 4 + 1 updates: 5 samples starting on an update
        // have two, at 0 and 4.
        cutoffs.assign(spec.maximumBlockSize / 4 + 1, 0.0f);
        // The LFO and the depth ramp advance only on cutoff updates, so both are given a quarter
        // of the sample rate. The feedback ramps advance every sample and keep the full rate.
        lfo.rateBase = (float) (sampleRate / 4.0);
        lfo.phase = 0.0f;
        resetRamp(lfo.frequency, sampleRate / 4.0, 0.05, 1.0f);
        resetRamp(depth, sampleRate / 4.0, 0.05, 0.25f);
        for (auto& ramp : feedbackRamps)
            resetRamp(ramp, sampleRate, 0.05, 0.0f);
        mixer.setWetMixProportion(0.5f);
        mixer.reset();
        for (auto& stage : stages)
            stage.reset();
        counter = 0;
    }

    void setTargets(const Settings& s)
    {
        lfo.frequency.setTargetValue(s.rate);
        depth.setTargetValue(0.5f * s.depth);
        for (auto& ramp : feedbackRamps)
            ramp.setTargetValue(s.feedback);
        mixer.setWetMixProportion(s.mix);
    }

    void reset()
    {
        std::fill(memories.begin(), memories.end(), 0.0f);
        lfo.phase = 0.0f;
        snap(lfo.frequency);
        snap(depth);
        for (auto& ramp : feedbackRamps)
            snap(ramp);
        mixer.reset();
        for (auto& stage : stages)
            stage.reset();
        counter = 0;
    }

    void process(juce::AudioBuffer<float>& buffer, const float* syncedValues)
    {
        const int n = buffer.getNumSamples();
        // The top of the sweep stays below half the sample rate: 20000 Hz at 44100, but 15680 Hz
        // at 32000.
        const double upper = 0.49 * sampleRate < 20000.0 ? 0.49 * sampleRate : 20000.0;
        const double span = std::log10(upper) - 1.30103;

        int k = 0;
        // count follows the four-sample grid from where the last block left it, and the cutoffs
        // found here serve every channel.
        for (int i = 0, count = counter; i < n && k < (int) cutoffs.size(); ++i, count = (count + 1) % 4)
        {
            if (count != 0)
                continue;
            const float l = (syncedValues != nullptr ? syncedValues[i] : lfo.next()) * depth.getNextValue();
            const double u = juce::jlimit(0.0, 1.0, 0.5 + (double) l);
            // The sweep is even in pitch, not in Hz. At 44100 Hz, u = 0 gives about 20 Hz, 0.5
            // about 632 Hz and 1 gives 20 kHz; depth 0.35 moves u between 0.325 and 0.675, about
            // 189 to 2120 Hz.
            cutoffs[(size_t) k++] = (float) std::pow(10.0, span * u + 1.30103);
        }

        const int c = std::min((int) memories.size(), buffer.getNumChannels());
        auto block = juce::dsp::AudioBlock<float>(buffer).getSubsetChannelBlock(0, (size_t) c);
        mixer.pushDrySamples(block);
        // Read before any channel runs, because the stages share one cutoff across channels and
        // the first channel leaves it at the block's last value.
        const float blockStartCutoff = stages[0].getCutoffFrequency();
        for (int ch = 0; ch < c; ++ch)
        {
            auto* data = buffer.getWritePointer(ch);
            float m = memories[(size_t) ch];
            int next = 0;
            for (int i = 0, count = counter; i < n; ++i, count = (count + 1) % 4)
            {
                // When the block starts between two updates, each channel goes back to the cutoff
                // the previous block ended on until its first update is due.
                if (i == 0 && count != 0)
                    setCutoff(blockStartCutoff);
                if (count == 0 && next < k)
                    setCutoff(cutoffs[(size_t) next++]);
                float y = data[i] - m;
                for (auto& stage : stages)
                    y = stage.processSample(ch, y);
                data[i] = y;
                m = y * feedbackRamps[(size_t) ch].getNextValue();
            }
            memories[(size_t) ch] = m;
        }
        mixer.mixWetSamples(block);
        // Moved on only after all channels, which must start from the same place. From 0, a block
        // of 6 leaves 2, so the next update falls on sample 2 of the following block.
        counter = (counter + n) % 4;
    }

private:
    void setCutoff(float hz)
    {
        for (auto& stage : stages)
            stage.setCutoffFrequency(hz);
    }

    double sampleRate = 44100.0;
    FreeLfo lfo;
    Ramp depth;
    std::vector<Ramp> feedbackRamps;
    std::array<juce::dsp::FirstOrderTPTFilter<float>, 6> stages;
    juce::dsp::DryWetMixer<float> mixer;
    std::vector<float> memories;
    std::vector<float> cutoffs;
    int counter = 0;
};

//==============================================================================
class ModulationBlock final : public DspBlock
{
public:
    enum class Kind
    {
        chorus,
        flanger,
        phaser
    };

    ModulationBlock(const ModuleDefinition& m, Kind kindIn)
        : kind(kindIn),
          params({ { { "rateHz", modulationDefaultRateHz(m.type) },
                     { "depth", 0.35 },
                     { "feedback", modulationDefaultFeedback(m.type) },
                     { "mix", 0.35 },
                     { "tempoSync", 0.0 },
                     { "noteValue", 2.0 } } },
                 m)
    {
    }

    void prepare(const juce::dsp::ProcessSpec& spec) override
    {
        sampleRate = spec.sampleRate;
        synced.assign(spec.maximumBlockSize, 0.0f);
        syncedPhase = 0.0;
        if (kind == Kind::phaser)
            phaser.prepare(spec);
        else
            delay.prepare(spec, kind == Kind::flanger ? ModulatedDelay::Law::flanger : ModulatedDelay::Law::chorus, 8.0f);
        // The engine's ramps start from fixed values and would glide to these targets; a reset()
        // after this makes them jump there.
        setTargets(derive());
    }

    void reset() override
    {
        delay.reset();
        phaser.reset();
        syncedPhase = 0.0;
    }

    void setTempo(double bpm) override
    {
        // A tempo of zero or less is ignored and the last good one kept.
        if (bpm > 0.0 && bpm != tempo)
            tempo = bpm;
    }

    void setTransport(const TransportClock& clock) override { transport = clock; }

    void process(juce::AudioBuffer<float>& buffer) override
    {
        const auto s = derive();
        setTargets(s);
        const int n = std::min(buffer.getNumSamples(), (int) synced.size());
        const float* lfoValues = nullptr;

        if (params[4] >= 0.5)
        {
            // The lower limit keeps the divisions below from dividing by zero.
            const double b = std::max(noteBeats(params[5]), 0.000001);
            double increment, start;
            if (transport.playing)
            {
                // While the song plays, the phase comes from its position, so the same beat gives
                // the same LFO value after any jump. With b = 1, beat 4.25 is phase 0.25 and the
                // value is -1.
                increment = transport.beatsPerSample / b;
                start = transport.beatAtBlockStart / b;
            }
            else
            {
                // While stopped, the LFO runs on from the saved phase at the current tempo. At 120
                // bpm, b = 1 and 48000 Hz it takes 24000 samples per cycle.
                increment = tempo / (b * sampleRate * 60.0);
                start = syncedPhase;
            }
            for (int j = 0; j < n; ++j)
            {
                // Taking off the floor also brings a negative song position into 0 to 1.
                const double phase = start + j * increment;
                synced[(size_t) j] = (float) -std::sin(2.0 * juce::MathConstants<double>::pi * (phase - std::floor(phase)));
            }
            const double end = start + n * increment;
            // Saved while playing too, so that the sweep carries on without a jump when the song
            // stops.
            syncedPhase = end - std::floor(end);
            lfoValues = synced.data();
        }

        if (kind == Kind::phaser)
            phaser.process(buffer, lfoValues);
        else
            delay.process(buffer, lfoValues);
    }

    bool takesParametersLive() const override { return true; }
    // process() derives its settings afresh for each block, so new values are heard from the next
    // block on.
    void updateParameters(const ModuleDefinition& m) override { params.store(m); }

private:
    Settings derive() const
    {
        const bool sync = params[4] >= 0.5;
        const double length = noteBeats(params[5]);
        // With sync on, process() hands the engine ready LFO values, so this rate only sets the
        // target of the idle free LFO. At 120 bpm and a length of one beat it is 2 Hz.
        const double rate = sync ? juce::jlimit(0.001, 99.0, tempo / 60.0 / length) : params[0];
        return { (float) rate, (float) params[1], (float) params[2], (float) params[3] };
    }

    void setTargets(const Settings& s)
    {
        if (kind == Kind::phaser)
            phaser.setTargets(s);
        else
            delay.setTargets(s);
    }

    Kind kind;
    LiveParams<6> params;
    double tempo = 120.0, sampleRate = 44100.0, syncedPhase = 0.0;
    TransportClock transport;
    std::vector<float> synced;
    ModulatedDelay delay;
    PhaserEngine phaser;
};
} // namespace

std::unique_ptr<DspBlock> createChorusBlock(const ModuleDefinition& m) { return std::make_unique<ModulationBlock>(m, ModulationBlock::Kind::chorus); }
std::unique_ptr<DspBlock> createFlangerBlock(const ModuleDefinition& m) { return std::make_unique<ModulationBlock>(m, ModulationBlock::Kind::flanger); }
std::unique_ptr<DspBlock> createPhaserBlock(const ModuleDefinition& m) { return std::make_unique<ModulationBlock>(m, ModulationBlock::Kind::phaser); }
} // namespace tarnvelle
