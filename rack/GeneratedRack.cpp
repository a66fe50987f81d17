/*
 * Runs a chain of effect blocks side by side: each block gets its own copy of the input, passes it
 * through its modules in order, then pans, scales and adds it to the output. build allocates and
 * prepares everything up front, so process works in buffers that already exist. Later edits go
 * through updateParameters, which stores values that process picks up on its next call. Bypass
 * changes are faded over 20 ms. Metered modules collect peaks in atomic slots until the take
 * methods empty them.
 */
#include "rack/GeneratedRack.h"

#include <cmath>

namespace tarnvelle
{
namespace
{
// Multiplying by 0.05 divides by 20, so -6 dB gives about 0.501. At -100 dB and below the result
// is exactly 0, which makes the lowest setting true silence.
float volumeGain(float db) noexcept
{
    return db > -100.0f ? std::pow(10.0f, db * 0.05f) : 0.0f;
}

bool hasMeter(const juce::String& type)
{
    return type == "compressor" || type == "limiter" || type == "gate";
}

// Keeps the largest value since the slot was last emptied. A failed exchange reloads current, so
// the loop ends once the value is stored or something at least as large is already there.
void raise(std::atomic<float>& slot, float value) noexcept
{
    auto current = slot.load();
    while (value > current && ! slot.compare_exchange_weak(current, value))
    {
    }
}

// The minimum and maximum are both needed, since the largest excursion may be negative: a range of
// -0.8 to 0.3 has a peak of 0.8.
float peakOf(const juce::AudioBuffer<float>& buffer, int channels, int samples) noexcept
{
    float peak = 0.0f;
    for (int ch = 0; ch < channels; ++ch)
    {
        const auto range = juce::FloatVectorOperations::findMinAndMax(buffer.getReadPointer(ch), samples);
        peak = std::max({ peak, std::abs(range.getStart()), std::abs(range.getEnd()) });
    }
    return peak;
}

// A view of the first channels and samples of a buffer; allocates nothing.
juce::AudioBuffer<float> viewOf(juce::AudioBuffer<float>& buffer, int channels, int samples)
{
    // Writes through the view land in the original buffer, which must outlive it.
    return juce::AudioBuffer<float>(buffer.getArrayOfWritePointers(), channels, samples);
}
} // namespace

GeneratedRack::~GeneratedRack() = default;

// Returns null as soon as one module cannot be created, with error passed to createDspBlock for
// the reason, and the half-built rack is released. An unusable sample rate becomes 44100, and
// sizes below 1 become 1. The sizes chosen here are the largest that process will accept.
std::shared_ptr<GeneratedRack> GeneratedRack::build(const std::vector<GeneratedBlockDefinition>& chain, double sampleRate,
                                                    int maximumBlockSize, int numChannels, juce::String& error)
{
    std::shared_ptr<GeneratedRack> rack(new GeneratedRack());
    rack->definitions = chain;

    const double rate = sampleRate > 0.0 ? sampleRate : 44100.0;
    const int maxBlock = std::max(1, maximumBlockSize), channels = std::max(1, numChannels);
    const juce::dsp::ProcessSpec spec { rate, (juce::uint32) maxBlock, (juce::uint32) channels };

    rack->dryBuffer.setSize(channels, maxBlock);
    rack->moduleDryBuffer.setSize(channels, maxBlock);
    // An empty chain does not count as all bypassed. The dry share starts on its target, so a new
    // rack does not open with a fade.
    bool allBypassed = ! chain.empty();
    for (const auto& block : chain)
        allBypassed = allBypassed && block.bypassed;
    rack->dryShare.reset(rate, 0.02);
    rack->dryShare.setCurrentAndTargetValue(allBypassed ? 1.0f : 0.0f);

    for (const auto& definition : chain)
    {
        auto runtime = std::make_unique<RuntimeBlock>();
        runtime->definition = definition;
        runtime->scratch.setSize(channels, maxBlock);
        // The balanced rule leaves both sides at full level in the centre, unlike the pan module,
        // which gives about 0.707 there.
        runtime->panner.setRule(juce::dsp::PannerRule::balanced);
        runtime->panner.setPan((float) definition.pan);
        runtime->panner.prepare(spec);
        runtime->volume.setRampDurationSeconds(0.02);
        runtime->volume.setGainLinear(volumeGain((float) definition.volumeDb));
        runtime->volume.prepare(spec);
        runtime->live = std::make_unique<BlockLiveParams>();
        runtime->live->volumeDb = (float) definition.volumeDb;
        runtime->live->pan = (float) definition.pan;
        runtime->live->bypassed = definition.bypassed;
        // The applied values mirror what the panner and volume were just given, so process touches
        // them only after a real change.
        runtime->appliedVolumeDb = (float) definition.volumeDb;
        runtime->appliedPan = (float) definition.pan;
        runtime->blockShare.reset(rate, 0.02);
        runtime->blockShare.setCurrentAndTargetValue(definition.bypassed ? 0.0f : 1.0f);

        for (size_t j = 0; j < definition.modules.size(); ++j)
        {
            const auto& module = definition.modules[j];
            auto dsp = createDspBlock(module, error);
            if (dsp == nullptr)
                return nullptr;
            dsp->prepare(spec);
            runtime->dspBlocks.push_back(std::move(dsp));

            if (hasMeter(module.type))
            {
                auto meter = std::make_unique<ModuleMeter>();
                meter->blockId = definition.id;
                meter->moduleIndex = (int) j;
                meter->makeupGainDb = module.type == "compressor" ? (float) module.getParam("makeupGainDb", 0.0) : 0.0f;
                runtime->meterSlots.push_back((int) rack->meters.size());
                rack->meters.push_back(std::move(meter));
            }
            else
            {
                // The -1 keeps meterSlots aligned with dspBlocks, so one index j serves both.
                runtime->meterSlots.push_back(-1);
            }
            // An atomic cannot be moved, so it lives behind a pointer that the growing vector can
            // move instead.
            runtime->moduleBypassed.push_back(std::make_unique<std::atomic<bool>>(module.bypassed));
            Share share;
            share.reset(rate, 0.02);
            // This share is the part of the unprocessed signal, so 1 means bypassed. blockShare
            // runs the other way round, with 1 meaning audible.
            share.setCurrentAndTargetValue(module.bypassed ? 1.0f : 0.0f);
            runtime->moduleBypassShare.push_back(share);
        }
        rack->blocks.push_back(std::move(runtime));
    }
    return rack;
}

// Works in two passes: the first checks the entire chain, the second writes. A return of false
// therefore means that nothing was changed. The blocks' ids, module counts and module types must
// match, and changed parameters need a module that takes them live. Names and bypass flags do not
// prevent an update.
bool GeneratedRack::updateParameters(const std::vector<GeneratedBlockDefinition>& chain)
{
    if (chain.size() != blocks.size())
        return false;
    for (size_t b = 0; b < chain.size(); ++b)
    {
        const auto& now = blocks[b]->definition;
        if (chain[b].id != now.id || chain[b].modules.size() != now.modules.size())
            return false;
        for (size_t j = 0; j < now.modules.size(); ++j)
        {
            if (chain[b].modules[j].type != now.modules[j].type)
                return false;
            if (chain[b].modules[j].params != now.modules[j].params && ! blocks[b]->dspBlocks[j]->takesParametersLive())
                return false;
        }
    }

    for (size_t b = 0; b < chain.size(); ++b)
    {
        auto& runtime = *blocks[b];
        for (size_t j = 0; j < runtime.dspBlocks.size(); ++j)
        {
            const auto& module = chain[b].modules[j];
            runtime.moduleBypassed[j]->store(module.bypassed);
            // The comparison needs the old definition, which is why it is replaced only after this
            // loop. Unchanged modules are not touched.
            if (module.params != runtime.definition.modules[j].params)
            {
                runtime.dspBlocks[j]->updateParameters(module);
                if (module.type == "compressor" && runtime.meterSlots[j] >= 0)
                    meters[(size_t) runtime.meterSlots[j]]->makeupGainDb = (float) module.getParam("makeupGainDb", 0.0);
            }
        }
        runtime.live->volumeDb.exchange((float) chain[b].volumeDb);
        runtime.live->pan.exchange((float) chain[b].pan);
        runtime.live->bypassed.store(chain[b].bypassed);
        // process does not read the definition, only the live values stored above, so these
        // strings and maps can be replaced without affecting it.
        runtime.definition = chain[b];
    }
    definitions = chain;
    return true;
}

// A settled share is added in one pass per channel, or skipped when it is 0. A moving share
// advances once per sample, so the channels fade together. The source needs at least the channels
// and samples of the destination.
void GeneratedRack::addShare(juce::AudioBuffer<float>& destination, const juce::AudioBuffer<float>& source, Share& share)
{
    const int channels = destination.getNumChannels(), samples = destination.getNumSamples();
    if (! share.isSmoothing())
    {
        const float v = share.getTargetValue();
        if (v == 0.0f)
            return;
        for (int ch = 0; ch < channels; ++ch)
            destination.addFrom(ch, 0, source, ch, 0, samples, v);
        return;
    }
    for (int i = 0; i < samples; ++i)
    {
        const float v = share.getNextValue();
        for (int ch = 0; ch < channels; ++ch)
            destination.addSample(ch, i, source.getSample(ch, i) * v);
    }
}

void GeneratedRack::process(juce::AudioBuffer<float>& buffer, bool wantGainReduction, bool wantLevels)
{
    const int channels = buffer.getNumChannels(), samples = buffer.getNumSamples();
    // With no blocks, no samples, or a buffer larger than build prepared for, the audio is left as
    // it came in.
    if (blocks.empty() || channels > dryBuffer.getNumChannels() || samples > dryBuffer.getNumSamples() || samples < 1)
        return;

    // The input is saved before the buffer is cleared, because the buffer then becomes the sum
    // that the blocks add to.
    auto dry = viewOf(dryBuffer, channels, samples);
    for (int ch = 0; ch < channels; ++ch)
        dry.copyFrom(ch, 0, buffer, ch, 0, samples);
    buffer.clear();
    bool allBypassed = true;
    auto moduleDry = viewOf(moduleDryBuffer, channels, samples);

    for (auto& blockPointer : blocks)
    {
        auto& block = *blockPointer;
        auto scratch = viewOf(block.scratch, channels, samples);
        // Each block starts from the saved input rather than from the previous block's result,
        // which is what makes the blocks parallel.
        for (int ch = 0; ch < channels; ++ch)
            scratch.copyFrom(ch, 0, dry, ch, 0, samples);
        const bool blockBypassed = block.live->bypassed.load();
        allBypassed = allBypassed && blockBypassed;

        for (size_t j = 0; j < block.dspBlocks.size(); ++j)
        {
            const bool moduleBypassed = block.moduleBypassed[j]->load();
            auto& share = block.moduleBypassShare[j];
            share.setTargetValue(moduleBypassed ? 1.0f : 0.0f);
            // The unprocessed copy is needed during a fade and while fully bypassed. A module that
            // is simply active skips it.
            const bool needsDry = share.isSmoothing() || share.getCurrentValue() != 0.0f;
            if (needsDry)
                for (int ch = 0; ch < channels; ++ch)
                    moduleDry.copyFrom(ch, 0, scratch, ch, 0, samples);

            const int slot = block.meterSlots[j];
            const bool metered = (wantGainReduction || wantLevels) && ! moduleBypassed && ! blockBypassed && slot >= 0;
            // The module works in place, so the input peak has to be measured before it runs.
            const float inputPeak = metered ? peakOf(scratch, channels, samples) : 0.0f;

            // The module runs even when bypassed, so its delay lines and envelopes are up to date
            // when it fades back in.
            block.dspBlocks[j]->process(scratch);

            // During a fade the two signals are weighted to add up to 1. Once settled at full
            // bypass, the saved copy replaces the module's output.
            if (share.isSmoothing())
            {
                for (int i = 0; i < samples; ++i)
                {
                    const float w = share.getNextValue();
                    for (int ch = 0; ch < channels; ++ch)
                        scratch.setSample(ch, i, moduleDry.getSample(ch, i) * w + scratch.getSample(ch, i) * (1.0f - w));
                }
            }
            else if (share.getCurrentValue() != 0.0f)
            {
                for (int ch = 0; ch < channels; ++ch)
                    scratch.copyFrom(ch, 0, moduleDry, ch, 0, samples);
            }

            if (metered)
            {
                auto& meter = *meters[(size_t) slot];
                const float outputPeak = peakOf(scratch, channels, samples);
                if (wantLevels)
                {
                    raise(meter.inputPeak, inputPeak);
                    raise(meter.outputPeak, outputPeak);
                }
                if (wantGainReduction)
                {
                    // Makeup is added back because the output peak already contains it. An input
                    // peak of 1.0 and an output of 0.5 are 6 dB apart, so with 6 dB of makeup the
                    // reading is about 12 dB. Inputs at or below 0.000001 read as 0, and a silent
                    // output uses a ratio worth 120 dB.
                    float gr = 0.0f;
                    if (inputPeak > 0.000001f)
                    {
                        const float ratio = outputPeak > 0.0f ? inputPeak / outputPeak : 1000000.0f;
                        gr = juce::jlimit(0.0f, 120.0f, 20.0f * std::log10(ratio) + meter.makeupGainDb.load());
                        // A NaN slips through jlimit, as its comparisons are false, and would not
                        // register in raise, so it is turned into the top reading.
                        if (! std::isfinite(gr))
                            gr = 120.0f;
                    }
                    raise(meter.gainReductionDb, gr);
                }
            }
        }

        if (const float volumeDb = block.live->volumeDb.load(); volumeDb != block.appliedVolumeDb)
        {
            block.volume.setGainLinear(volumeGain(volumeDb));
            block.appliedVolumeDb = volumeDb;
        }
        if (const float pan = block.live->pan.load(); pan != block.appliedPan)
        {
            block.panner.setPan(pan);
            block.appliedPan = pan;
        }
        juce::dsp::AudioBlock<float> audioBlock(scratch);
        juce::dsp::ProcessContextReplacing<float> context(audioBlock);
        // The panner places a stereo pair, so other layouts go straight to the volume.
        if (channels == 2)
            block.panner.process(context);
        block.volume.process(context);

        // A bypassed block fades to silence instead of passing its input on, while its modules
        // keep running.
        block.blockShare.setTargetValue(blockBypassed ? 0.0f : 1.0f);
        addShare(buffer, scratch, block.blockShare);
    }

    // The input returns only when every block is bypassed. With two blocks and one bypassed, just
    // the other is heard; with both bypassed, the dry signal fades in as they fade out.
    dryShare.setTargetValue(allBypassed ? 1.0f : 0.0f);
    addShare(buffer, dry, dryShare);
}

void GeneratedRack::setTempo(double bpm)
{
    for (auto& block : blocks)
        for (auto& dsp : block->dspBlocks)
            dsp->setTempo(bpm);
}

void GeneratedRack::setTransport(const TransportClock& clock)
{
    for (auto& block : blocks)
        for (auto& dsp : block->dspBlocks)
            dsp->setTransport(clock);
}

// Clears the modules' history and jumps every fade to its target, so playback restarts in the
// settled state. Meter readings that have not been collected yet are kept.
void GeneratedRack::reset()
{
    for (auto& block : blocks)
    {
        for (auto& dsp : block->dspBlocks)
            dsp->reset();
        block->panner.reset();
        block->volume.reset();
        block->blockShare.setCurrentAndTargetValue(block->blockShare.getTargetValue());
        for (auto& share : block->moduleBypassShare)
            share.setCurrentAndTargetValue(share.getTargetValue());
    }
    dryShare.setCurrentAndTargetValue(dryShare.getTargetValue());
}

void GeneratedRack::takeModuleGainReduction(std::vector<ModuleGainReductionReading>& readings)
{
    // The exchange reads and empties the slot in one step, so a peak raised at the same moment is
    // neither lost nor reported twice. The value -1 means empty, which lets a true reading of 0 dB
    // through. Results are appended to what the list already holds.
    for (auto& meter : meters)
        if (const float old = meter->gainReductionDb.exchange(-1.0f); old >= 0.0f)
            readings.push_back({ meter->blockId, meter->moduleIndex, old });
}

void GeneratedRack::takeModuleLevels(std::vector<ModuleLevelsReading>& readings)
{
    for (auto& meter : meters)
    {
        // The two slots are emptied separately, so one may hold a value while the other is still
        // empty. The pair is then reported with 0 in place of the empty one.
        const float input = meter->inputPeak.exchange(-1.0f), output = meter->outputPeak.exchange(-1.0f);
        if (input >= 0.0f || output >= 0.0f)
            readings.push_back({ meter->blockId, meter->moduleIndex, input >= 0.0f ? input : 0.0f, output > 0.0f ? output : 0.0f });
    }
}
} // namespace tarnvelle
