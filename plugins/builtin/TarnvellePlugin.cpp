/*
 * Sits between the engine and an effect's processBlock. Parameters declared at construction keep
 * their values on the state tree through cached values; initialise prepares the effect, after
 * which applyToBuffer cuts each render call into pieces no longer than the prepared size and sets
 * the key pointers and block times that processBlock may use. Telemetry is tapped before and after
 * each piece into fifos and atomics that the message thread reads. Preview MIDI crosses to the
 * audio thread through another fifo, and tempo queries choose their source by the calling thread.
 */
#include "plugins/builtin/TarnvellePlugin.h"

#include "audioengine/model/Edit.h"
#include "audioengine/model/TempoSequence.h"
#include "audioengine/model/TempoSnapshot.h"

#include <cmath>

namespace tarnvelle
{
namespace
{
// A stored value as the parameter should see it: text and out-of-range
// numbers become the nearest value of the range, non-finite ones the default.
float sanitisedValue(const juce::var& v, const juce::NormalisableRange<float>& range, float defaultValue)
{
    // Text without a number converts to 0 and is then limited, so "abc" in a range of 1 to 2000
    // becomes 1.
    auto d = (double) v;
    if (! std::isfinite(d))
        return defaultValue;
    return juce::jlimit(range.start, range.end, (float) d);
}

// JUCE's own message-thread check takes a mutex, which the render path must
// not; plug-ins are built on the message thread, so the constructor records
// its id and the render path compares against that without locking.
std::atomic<juce::Thread::ThreadID> knownMessageThread { nullptr };

bool isMessageThreadLocking()
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    return mm != nullptr && mm->isThisTheMessageThread();
}

void noteMessageThread()
{
    if (isMessageThreadLocking())
        knownMessageThread.store(juce::Thread::getCurrentThreadId(), std::memory_order_release);
}

bool isMessageThread()
{
    if (auto id = knownMessageThread.load(std::memory_order_acquire); id != nullptr)
        return juce::Thread::getCurrentThreadId() == id;
    // Reached only while no constructor has yet recorded the message thread.
    return isMessageThreadLocking();
}

// Finds the last section that starts at or before the time; a time ahead of them all gives the
// first. With starts at 0, 4 and 8 s, a time of 5 s gives index 1. When there are no sections the
// result is null and index is left as it was, so callers set it beforehand.
const audioengine::tempo::Sequence::Section* sectionAt(const audioengine::tempo::Sequence* seq, double time, int* index = nullptr)
{
    if (seq == nullptr || seq->getSections().empty())
        return nullptr;

    auto& sections = seq->getSections();
    int found = 0;

    for (int i = 0; i < (int) sections.size(); ++i)
        if (sections[(size_t) i].startTime <= time)
            found = i;

    if (index != nullptr)
        *index = found;
    return &sections[(size_t) found];
}
} // namespace

TarnvellePlugin::TarnvellePlugin(audioengine::PluginCreationInfo info) : audioengine::Plugin(info)
{
    // Sized once, so queueing only assigns to existing slots. AbstractFifo keeps one slot free,
    // which is why 257 slots hold 256 messages.
    previewMidiSlots.resize((size_t) previewQueueCapacity);
    // collectBlockMidi stops at this same count, so its push_back calls never grow the vector on
    // the audio thread.
    blockMidi.reserve((size_t) maxBlockMidiEvents);
    noteMessageThread();
}

TarnvellePlugin::~TarnvellePlugin()
{
    // Listeners are told first, while the parameters are still attached.
    notifyListenersOfDeletion();

    // The cached values die with this map, so each parameter has to let go of its own before that.
    for (auto& [id, info] : params)
        if (info.parameter != nullptr)
            info.parameter->detachFromCurrentValue();
}

//==============================================================================
audioengine::AutomatableParameter* TarnvellePlugin::addFloatParam(const juce::String& id, const juce::String& name, float min,
                                                                  float max, float defaultValue, float step)
{
    juce::NormalisableRange<float> range(min, max, step);
    juce::Identifier property(id);

    // A saved value that is text, non-finite or out of range is replaced by
    // what the parameter can hold, so no audio ever sees it.
    if (state.hasProperty(property))
    {
        auto stored = state.getProperty(property);
        auto clean = sanitisedValue(stored, range, defaultValue);
        auto numeric = stored.isDouble() || stored.isInt() || stored.isInt64();
        // The null undo manager keeps this correction out of the undo history. A stored double
        // that a float cannot hold exactly, such as 0.1, is rewritten as well.
        if (! numeric || (double) stored != (double) clean)
            state.setProperty(property, clean, nullptr);
    }

    auto* parameter = addParam(id, name, range);

    // Declaring an id again replaces its entry below and destroys the old cached value, so the
    // earlier parameter is detached first.
    auto existing = params.find(id);
    if (existing != params.end() && existing->second.parameter != nullptr)
        existing->second.parameter->detachFromCurrentValue();

    ParamInfo info;
    info.paramId = id;
    info.defaultValue = defaultValue;
    info.range = range;
    info.parameter = parameter;
    // The cached value lives on the heap so that its address, which the parameter is attached to,
    // survives moving info into the map.
    info.value = std::make_unique<juce::CachedValue<float>>();
    info.value->referTo(state, property, &edit.getUndoManager(), defaultValue);
    parameter->attachToCurrentValue(*info.value);
    params[id] = std::move(info);
    return parameter;
}

audioengine::AutomatableParameter* TarnvellePlugin::addBoolParam(const juce::String& id, const juce::String& name, bool defaultOn)
{
    return addFloatParam(id, name, 0.0f, 1.0f, defaultOn ? 1.0f : 0.0f, 1.0f);
}

audioengine::AutomatableParameter* TarnvellePlugin::addExternalKeyParam()
{
    // A non-null pointer is also the switch that makes getChannelNames and applyToBuffer offer the
    // key channels.
    externalKeyParam = addFloatParam("externalKey", "External Key", 0.0f, 1.0f, 0.0f, 1.0f);
    return externalKeyParam;
}

void TarnvellePlugin::addStringParam(const juce::String& id, const juce::String& defaultValue)
{
    // A restored plug-in keeps its saved text; only a missing one gets the default.
    if (! state.hasProperty(juce::Identifier(id)))
        state.setProperty(juce::Identifier(id), defaultValue, nullptr);

    stringParams[id.toStdString()] = defaultValue;
    stringParamIds.addIfNotAlreadyThere(id);
}

juce::String TarnvellePlugin::getStringParamValue(const juce::String& id) const
{
    if (id.isNotEmpty() && state.hasProperty(juce::Identifier(id)))
        return state.getProperty(juce::Identifier(id)).toString();

    // The state takes precedence; the declared default answers when the property is gone, and an
    // undeclared id gives an empty string.
    auto it = stringParams.find(id.toStdString());
    return it != stringParams.end() ? it->second : juce::String();
}

void TarnvellePlugin::restorePluginStateFromValueTree(const juce::ValueTree& v)
{
    for (auto& [id, info] : params)
    {
        juce::Identifier property(id);

        // Properties absent from the tree leave the current value alone. The rest pass the same
        // clean-up as in addFloatParam and are set without an undo step.
        if (info.value != nullptr && v.hasProperty(property))
            info.value->setValue(sanitisedValue(v.getProperty(property), info.range, info.defaultValue), nullptr);
    }
}

//==============================================================================
void TarnvellePlugin::initialise(const audioengine::PluginInitialisationInfo& info)
{
    // Cleared first, so that with an unusable format applyToBuffer returns early and leaves the
    // audio untouched.
    prepared = false;
    sampleRate = info.sampleRate;
    blockSize = info.blockSizeSamples;
    firstBlock = true;
    freeRunSamples = 0;

    // Unusable formats are never handed to the effects' own preparation.
    if (sampleRate > 0.0 && blockSize > 0)
    {
        prepareToPlay(sampleRate, blockSize);
        prepared = true;
    }
}

void TarnvellePlugin::deinitialise()
{
    prepared = false;
    releaseResources();
}

void TarnvellePlugin::getChannelNames(juce::StringArray* inputs, juce::StringArray* outputs)
{
    if (inputs != nullptr)
    {
        inputs->add(TRANS("Left"));
        inputs->add(TRANS("Right"));

        // The order matters: applyToBuffer takes channels 0 and 1 as the mains and 2 and 3 as the
        // key.
        if (externalKeyParam != nullptr)
        {
            inputs->add("Key Left");
            inputs->add("Key Right");
        }
    }

    if (outputs != nullptr)
    {
        outputs->add(TRANS("Left"));
        outputs->add(TRANS("Right"));
    }
}

//==============================================================================
void TarnvellePlugin::applyToBuffer(const audioengine::PluginRenderContext& rc)
{
    auto* buffer = rc.destBuffer;
    const int n = rc.bufferNumSamples;

    if (buffer == nullptr || n < 1 || sampleRate <= 0.0 || ! prepared)
        return;
    if (rc.bufferStartSample < 0 || rc.bufferStartSample + n > buffer->getNumSamples())
        return;

    const double start = rc.editTime.getStart().inSeconds();
    const double end = rc.editTime.getEnd().inSeconds();
    const bool running = rc.isPlaying || rc.isRendering;
    blockStartTime = start;
    blockEndTime = end;
    // Playing also requires the time range to advance, because syncedLfoPhase takes its position
    // from the block time.
    blockIsPlaying = running && end > start;

    // Read once per call, so that every piece and both taps around it work with the same set of
    // kinds.
    const auto kinds = telemetryKinds.load(std::memory_order_acquire);
    if ((kinds & telemetry::levels) != 0 && running)
        levelsWhilePlaying.store(true, std::memory_order_relaxed);

    const int channels = buffer->getNumChannels();
    const int mainChannels = std::min(channels, 2);

    keyChannels[0] = keyChannels[1] = nullptr;
    numKeyChannels = 0;

    if (externalKeyParam != nullptr)
    {
        // Three channels give one key channel; one or two channels give none.
        numKeyChannels = juce::jlimit(0, 2, channels - 2);
        for (int k = 0; k < numKeyChannels; ++k)
            keyChannels[k] = buffer->getReadPointer(2 + k, rc.bufferStartSample);
    }

    float* mains[2] = { nullptr, nullptr };

    if (n <= blockSize)
    {
        // A buffer that is exactly the block goes through as it is. Otherwise a wrapper points at
        // the same samples, limited to the requested range and to the mains, so the effect works
        // in place and does not see the key channels as audio to process.
        if (rc.bufferStartSample == 0 && n == buffer->getNumSamples() && channels <= 2)
        {
            processTapped(*buffer, n, kinds);
            return;
        }

        for (int ch = 0; ch < mainChannels; ++ch)
            mains[ch] = buffer->getWritePointer(ch, rc.bufferStartSample);

        juce::AudioBuffer<float> piece(mains, mainChannels, n);
        processTapped(piece, n, kinds);
        return;
    }

    // With 1200 samples and a prepared size of 512, the pieces are 512, 512 and 176 long.
    for (int offset = 0; offset < n; offset += blockSize)
    {
        const int m = std::min(blockSize, n - offset);
        // Each piece gets its share of the time range by sample position. If 1200 samples span 25
        // ms, the second piece starts 512 / 1200 of the way in, about 10.7 ms after the start.
        blockStartTime = start + ((double) offset / n) * (end - start);
        blockEndTime = start + ((double) (offset + m) / n) * (end - start);
        blockIsPlaying = running && blockEndTime > blockStartTime;

        for (int ch = 0; ch < mainChannels; ++ch)
            mains[ch] = buffer->getWritePointer(ch, rc.bufferStartSample + offset);

        juce::AudioBuffer<float> piece(mains, mainChannels, m);
        processTapped(piece, m, kinds);

        // Advanced with the pieces, so index 0 of a key channel lines up with index 0 of the
        // audio.
        for (int k = 0; k < numKeyChannels; ++k)
            keyChannels[k] += m;
    }

    blockStartTime = start;
    blockEndTime = end;
}

void TarnvellePlugin::processTapped(juce::AudioBuffer<float>& piece, int numSamples, unsigned kinds)
{
    // The input taps have to run before processBlock, which overwrites the samples in place.
    if ((kinds & telemetry::spectrumBeforeProcessing) != 0)
        writeTelemetry(piece, numSamples, true);
    if ((kinds & telemetry::levels) != 0)
        raiseToAtLeast(inputPeakReading, blockPeak(piece, numSamples));

    processBlock(piece, numSamples);
    // Cleared only after processing, so the effect sees it set throughout its first piece
    // following initialise.
    firstBlock = false;

    if ((kinds & (telemetry::spectrum | telemetry::stereo)) != 0)
        writeTelemetry(piece, numSamples, false);
    if ((kinds & telemetry::levels) != 0)
        raiseToAtLeast(outputPeakReading, blockPeak(piece, numSamples));
}

float TarnvellePlugin::blockPeak(const juce::AudioBuffer<float>& buffer, int numSamples) noexcept
{
    float peak = 0.0f;
    numSamples = std::min(numSamples, buffer.getNumSamples());

    if (numSamples <= 0)
        return 0.0f;

    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
    {
        auto* data = buffer.getReadPointer(ch);
        // std::max keeps its first argument when the comparison fails, so NaN samples are skipped;
        // infinities do count.
        for (int i = 0; i < numSamples; ++i)
            peak = std::max(peak, std::abs(data[i]));
    }

    return peak;
}

//==============================================================================
void TarnvellePlugin::queueMidiMessage(const juce::MidiMessage& message)
{
    // AbstractFifo supports a single writer, so the lock puts the posting threads in turn. The
    // reader in collectBlockMidi does not take it.
    const juce::ScopedLock sl(previewMidiLock);
    int start1, size1, start2, size2;
    previewMidiFifo.prepareToWrite(1, start1, size1, start2, size2);

    if (size1 + size2 == 0)
        return;

    // One requested slot lies in one of the two ranges, and the other is empty.
    previewMidiSlots[(size_t) (size1 > 0 ? start1 : start2)] = message;
    previewMidiFifo.finishedWrite(1);
}

// Returns the member vector, so the result holds only until the next call clears it.
std::vector<TarnvelleQueuedMidiEvent>& TarnvellePlugin::collectBlockMidi(const audioengine::PluginRenderContext& rc, int numSamples)
{
    blockMidi.clear();
    const double last = (double) std::max(numSamples - 1, 0);

    for (auto& m : rc.bufferForMidiMessages)
    {
        if ((int) blockMidi.size() >= maxBlockMidiEvents)
            break;

        // Time stamps are taken as seconds from the block start: 0.005 s at 48 kHz is offset 240,
        // held to 127 in a block of 128. Non-finite stamps go to 0 before the cast to int.
        auto at = std::nearbyint(m.getTimeStamp() * sampleRate);
        at = std::isfinite(at) ? juce::jlimit(0.0, last, at) : 0.0;
        blockMidi.push_back({ (int) at, m });
    }

    int start1, size1, start2, size2;
    // The count is taken once, so messages posted after this wait for the next call.
    const int ready = previewMidiFifo.getNumReady();
    previewMidiFifo.prepareToRead(ready, start1, size1, start2, size2);

    auto take = [this](int start, int size)
    {
        for (int i = start; i < start + size; ++i)
            if ((int) blockMidi.size() < maxBlockMidiEvents)
                blockMidi.push_back({ 0, std::move(previewMidiSlots[(size_t) i]) });
    };

    take(start1, size1);
    take(start2, size2);
    // Called after the moves, so a writer cannot reuse a slot that is still being read. Previews
    // beyond the event limit are counted as read too and are thereby dropped.
    previewMidiFifo.finishedRead(size1 + size2);

    // Insertion sort: the engine's events are already in time order and the
    // previews all sit at 0, and it neither allocates nor reorders equals.
    for (size_t i = 1; i < blockMidi.size(); ++i)
    {
        if (blockMidi[i - 1].sampleOffset <= blockMidi[i].sampleOffset)
            continue;

        // Engine offsets 0, 64, 300 followed by two previews at 0 end up as 0, 0, 0, 64, 300, with
        // the engine's event first among the zeros.
        auto moving = std::move(blockMidi[i]);
        size_t j = i;

        while (j > 0 && blockMidi[j - 1].sampleOffset > moving.sampleOffset)
        {
            blockMidi[j] = std::move(blockMidi[j - 1]);
            --j;
        }

        blockMidi[j] = std::move(moving);
    }

    return blockMidi;
}

//==============================================================================
const audioengine::tempo::Sequence* TarnvellePlugin::publishedTempo() const noexcept
{
    auto& sequence = edit.getTempoSequence();

    // On the message thread the current snapshot is asked for, so pending
    // changes are applied; the audio thread reads the last published one.
    if (isMessageThread())
        return &sequence.getTempoSections();

    return sequence.getPublishedSections();
}

double TarnvellePlugin::blockTempoBpm() const
{
    auto* section = sectionAt(publishedTempo(), blockStartTime);
    // The negated comparison also catches a NaN tempo.
    if (section == nullptr || ! (section->bpm > 0.0))
        return 120.0;
    return section->bpm;
}

// Gives an LFO its position as a sample count, a rate and an offset, where startSample *
// cyclesPerSample + phaseOffset is the phase in cycles at the block start. At 120 BPM, 48 kHz and
// 4 beats per cycle, one cycle takes 96000 samples. This advances the free-running counter, so it
// should be called once per piece.
TarnvellePlugin::SyncedLfoPhase TarnvellePlugin::syncedLfoPhase(int numSamples, double beatsPerCycle)
{
    SyncedLfoPhase result;
    auto* seq = publishedTempo();
    int index = 0;
    auto* section = sectionAt(seq, blockStartTime, &index);
    const double bpm = section != nullptr ? std::max(section->bpm, 1e-6) : 120.0;
    const double cycleBeats = std::max(beatsPerCycle, 1e-6);
    result.cyclesPerSample = bpm / (60.0 * sampleRate * cycleBeats);

    // While stopped, the LFO runs on from its own counter instead of the song position.
    if (! blockIsPlaying)
    {
        result.startSample = freeRunSamples;
        freeRunSamples += numSamples;
        return result;
    }

    result.startSample = (juce::int64) std::llround(sampleRate * blockStartTime);

    if (section != nullptr)
    {
        int indexAtZero = 0;
        sectionAt(seq, 0.0, &indexAtZero);
        bool changesLater = false;

        for (int i = indexAtZero + 1; i < (int) seq->getSections().size(); ++i)
            if (seq->getSections()[(size_t) i].startTime > 0.0)
                changesLater = true;

        // Under one constant tempo the sample count alone gives the phase. Once the tempo changes
        // it would not, so the offset makes up the difference to the true beat.
        if (changesLater)
        {
            // Take 120 BPM for 4 s, then 60 BPM, with 4 beats per cycle. At 6 s the beat is 8 + 2
            // = 10, or 2.5 cycles; the plain product gives 1.5, so the offset is 1.
            auto beats = section->startBeat + (blockStartTime - section->startTime) * section->beatsPerSecond;
            result.phaseOffset = beats / cycleBeats - (double) result.startSample * result.cyclesPerSample;
        }
    }

    // Keeps the counter abreast of playback, so the LFO carries on from here when the transport
    // stops.
    freeRunSamples = result.startSample + numSamples;
    return result;
}

//==============================================================================
void TarnvellePlugin::setTelemetryKinds(unsigned kinds)
{
    // The rings are stored before the kinds change, so a render call that sees the new kinds also
    // finds the rings.
    if (kinds != 0 && telemetryRingsOwner == nullptr)
    {
        telemetryRingsOwner = std::make_unique<TelemetryRings>();
        telemetryRings.store(telemetryRingsOwner.get(), std::memory_order_release);
    }

    const auto before = telemetryKinds.exchange(kinds, std::memory_order_acq_rel);

    if (auto* rings = telemetryRingsOwner.get())
    {
        constexpr unsigned post = telemetry::spectrum | telemetry::stereo;

        // Drops samples left from an earlier subscription. Spectrum and stereo share this fifo, so
        // changing from one to the other discards nothing. Finishing a read is the reader's right,
        // and this runs on the reader's thread.
        if ((kinds & post) != 0 && (before & post) == 0)
            rings->postFifo.finishedRead(rings->postFifo.getNumReady());
        if ((kinds & telemetry::spectrumBeforeProcessing) != 0 && (before & telemetry::spectrumBeforeProcessing) == 0)
            rings->preFifo.finishedRead(rings->preFifo.getNumReady());
    }

    if ((kinds & telemetry::gainReduction) == 0)
        gainReductionReading.store(-1.0f);

    if ((kinds & telemetry::levels) == 0)
    {
        inputPeakReading.store(-1.0f);
        outputPeakReading.store(-1.0f);
        keyPeakReading.store(-1.0f);
        levelsWhilePlaying.store(false);
    }
}

void TarnvellePlugin::writeTelemetry(const juce::AudioBuffer<float>& piece, int numSamples, bool beforeProcessing) noexcept
{
    auto* rings = telemetryRings.load(std::memory_order_acquire);

    if (rings == nullptr || piece.getNumChannels() == 0)
        return;

    auto& fifo = beforeProcessing ? rings->preFifo : rings->postFifo;
    // When the reader falls behind, samples that do not fit are dropped and unread ones stay
    // intact.
    const int count = std::min(numSamples, fifo.getFreeSpace());

    if (count <= 0)
        return;

    auto* left = piece.getReadPointer(0);
    // A mono piece serves as both sides, so its average is the sample itself.
    auto* right = piece.getReadPointer(piece.getNumChannels() > 1 ? 1 : 0);
    int start1, size1, start2, size2;
    fifo.prepareToWrite(count, start1, size1, start2, size2);

    auto write = [&](int start, int size, int from)
    {
        for (int i = 0; i < size; ++i)
        {
            auto at = (size_t) (start + i);

            if (beforeProcessing)
            {
                rings->preMono[at] = (left[from + i] + right[from + i]) * 0.5f;
            }
            else
            {
                rings->postLeft[at] = left[from + i];
                rings->postRight[at] = right[from + i];
            }
        }
    };

    // The free space may wrap round the end of the ring: 128 samples from slot 32700 are written
    // as 68 up to the end and 60 from slot 0, the second part continuing at source index 68.
    write(start1, size1, 0);
    write(start2, size2, size1);
    fifo.finishedWrite(size1 + size2);
}

void TarnvellePlugin::reportGainReductionDb(float db) noexcept
{
    if ((telemetryKinds.load(std::memory_order_relaxed) & telemetry::gainReduction) == 0)
        return;
    // Zero means that the effect ran without reducing, unlike the -1 of no report at all.
    if (! std::isfinite(db) || db <= 0.0f)
        db = 0.0f;
    raiseToAtLeast(gainReductionReading, db);
}

void TarnvellePlugin::reportStageGainReduction(float inputPeak, float outputPeak, float offsetDb) noexcept
{
    if ((telemetryKinds.load(std::memory_order_relaxed) & telemetry::gainReduction) == 0)
        return;

    // Near-silent input says nothing about the stage, so it counts as no reduction.
    if (inputPeak <= 1e-6f)
        return reportGainReductionDb(0.0f);
    // Silent output would divide by zero, so it reports the ceiling directly.
    if (outputPeak <= 0.0f)
        return reportGainReductionDb(120.0f);

    // A peak of 0.5 falling to 0.25 is about 6 dB of reduction; an offset of 3 makes it 9.
    auto g = 20.0f * std::log10(inputPeak / outputPeak) + offsetDb;
    reportGainReductionDb(g < 120.0f ? g : 120.0f);
}

void TarnvellePlugin::reportSidechainPeak(float peak) noexcept
{
    if ((telemetryKinds.load(std::memory_order_relaxed) & telemetry::levels) == 0)
        return;
    // A silent key raises the reading to 0, which sets it apart from the -1 of no report.
    if (! std::isfinite(peak) || peak <= 0.0f)
        peak = 0.0f;
    raiseToAtLeast(keyPeakReading, peak);
}
} // namespace tarnvelle
