/*
 * Runs a fake plug-in whose behaviour is picked by a kind string. configFor turns the kind into a
 * Config, busesFor turns that into buses for the base class, and the constructor adds parameters
 * and latency from it. prepareToPlay sizes the buffers processBlock works with, so it has to come
 * first. A block is recorded, optionally transposed or synthesised, scaled by the gain parameter
 * and delayed by the reported latency. State travels as a tag, the parameter values in order and a
 * blob.
 */
#include "TestProcessor.h"

namespace audioengine::test
{
namespace
{
// Caps changeLatency and sizes delayLine, so the latency can change while playing without a new
// prepareToPlay.
constexpr int maxLatency = 48000;

juce::AudioChannelSet setOf (int channels)
{
    return channels == 0 ? juce::AudioChannelSet::disabled() : juce::AudioChannelSet::canonicalChannelSet (channels);
}
} // namespace

// Static because it runs in the base class initialiser, before the config member exists. A count
// of 0 leaves the bus out altogether, so "synth" has no input bus. The key bus starts disabled,
// and its channels count towards the total inputs only once the host enables it.
juce::AudioProcessor::BusesProperties TestProcessor::busesFor (const Config& c)
{
    BusesProperties buses;

    if (c.mainInputs > 0)
        buses = buses.withInput ("Input", setOf (c.mainInputs), true);

    if (c.keyInputs > 0)
        buses = buses.withInput ("Key", setOf (c.keyInputs), false);

    if (c.mainOutputs > 0)
        buses = buses.withOutput ("Output", setOf (c.mainOutputs), true);

    return buses;
}

std::atomic<int> TestProcessor::alive { 0 };

// The kind is stored first, so a recognised kind has to return c; falling through returns a fresh
// Config whose empty kind tells callers it is unknown.
TestProcessor::Config TestProcessor::configFor (const juce::String& kind)
{
    Config c;
    c.kind = kind;

    if (kind == "gain" || kind == "playhead" || kind == "crash")
        return c;

    if (kind == "delay")
    {
        c.latency = 300;
        return c;
    }

    if (kind == "synth")
    {
        c.mainInputs = 0;
        c.mainOutputs = 1;
        c.instrument = true;
        return c;
    }

    if (kind == "transpose")
    {
        c.midiOut = true;
        return c;
    }

    if (kind == "params")
    {
        c.idTable = true;
        return c;
    }

    // "key-<main inputs>-<key inputs>"
    if (kind.startsWith ("key-"))
    {
        // "key-1-2" splits into "key", "1" and "2": mono main input and output with a two-channel
        // key. A missing part reads as an empty string and so as 0, which means no key bus.
        auto parts = juce::StringArray::fromTokens (kind, "-", {});
        c.mainInputs = parts[1].getIntValue();
        c.keyInputs = parts[2].getIntValue();
        c.mainOutputs = c.mainInputs;
        return c;
    }

    return {};
}

// The base class is built before the members, so busesFor reads c before it is moved into config.
TestProcessor::TestProcessor (Config c) : juce::AudioPluginInstance (busesFor (c)), config (std::move (c))
{
    // A plug-in that brings its host down while loading.
    if (config.kind == "crash")
        std::abort();

    ++alive;
    // The raw pointer is taken before ownership passes to the processor, which keeps the parameter
    // alive as long as itself.
    auto g = std::make_unique<TestHostedParameter> ("gain", "Gain", 1.0f);
    gain = g.get();
    addHostedParameter (std::move (g));

    if (config.idTable)
    {
        // Engine ids: "gain", "1" (no id of its own), "drive"; a second "gain",
        // an id "1" and a parameter the host may not automate are left out.
        addHostedParameter (std::make_unique<TestHostedParameter> ("", "Unnamed", 0.25f));
        addHostedParameter (std::make_unique<TestHostedParameter> ("gain", "Gain Again", 0.5f));
        addHostedParameter (std::make_unique<TestHostedParameter> ("hidden", "Hidden", 0.5f, false));
        addHostedParameter (std::make_unique<TestHostedParameter> ("1", "Clashes With An Index", 0.5f));
    }

    // Added last, so its index depends on the kind: 5 with the id table, 1 without.
    auto d = std::make_unique<TestHostedParameter> ("drive", "Drive", 0.0f);
    drive = d.get();
    addHostedParameter (std::move (d));

    setLatencySamples (config.latency);
    // processBlock stops recording positions when this capacity is used up, so its push_back never
    // reallocates.
    positions.reserve (64);

    // Copies one byte of i each time. On a little-endian machine that is the low byte, giving 1000
    // bytes that run 0 to 255 and start over.
    for (int i = 0; i < 1000; ++i)
        blob.append (&i, 1);
}

TestProcessor::~TestProcessor()
{
    --alive;
}

void TestProcessor::fillInPluginDescription (juce::PluginDescription& d) const
{
    d.name = config.kind;
    d.descriptiveName = config.kind;
    d.pluginFormatName = "TestFormat";
    d.category = config.instrument ? "Synth" : "Effect";
    d.manufacturerName = "Tarnvelle Tests";
    d.version = "1.0";
    d.fileOrIdentifier = "test:" + config.kind;
    d.uniqueId = (int) config.kind.hashCode();
    d.isInstrument = config.instrument;
    d.numInputChannels = getTotalNumInputChannels();
    d.numOutputChannels = getTotalNumOutputChannels();
}

// The main widths have to match the config exactly; a layout without a second input bus passes on
// those alone.
bool TestProcessor::isBusesLayoutSupported (const BusesLayout& layout) const
{
    if (layout.getMainInputChannels() != config.mainInputs || layout.getMainOutputChannels() != config.mainOutputs)
        return false;

    // The key may be off, or on with exactly its own width.
    if (layout.inputBuses.size() > 1)
        return layout.inputBuses[1].isDisabled() || layout.inputBuses[1].size() == config.keyInputs;

    return true;
}

void TestProcessor::prepareToPlay (double rate, int block)
{
    ++prepareCount;
    preparedRate = rate;
    preparedBlock = block;
    lastInput.setSize (std::max (1, getTotalNumInputChannels()), block);
    delayLine.setSize (std::max (1, getTotalNumOutputChannels()), maxLatency + block);
    delayLine.clear();
    delayWrite = 0;
    // Reserves room up front so that adding transposed events need not allocate during processing.
    transposed.ensureSize (4096);
}

void TestProcessor::changeLatency (int samples)
{
    setLatencySamples (juce::jlimit (0, maxLatency, samples));
}

void TestProcessor::moveDriveFromOwnThread (juce::Array<float> values, bool withGesture)
{
    // Capturing this and the drive pointer is sound because the caller waits in join() until the
    // thread ends. Parameter listeners are therefore called off the caller's thread while it is
    // blocked.
    std::thread mover ([this, values, withGesture]
    {
        if (withGesture)
            drive->beginChangeGesture();

        for (auto v : values)
            drive->changeFromPlugin (v);

        if (withGesture)
            drive->endChangeGesture();
    });

    mover.join();
}

void TestProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    auto n = buffer.getNumSamples();
    auto ins = getTotalNumInputChannels();

    // Has to run before anything below, since the buffer is processed in place and its inputs are
    // overwritten.
    for (int ch = 0; ch < ins && ch < lastInput.getNumChannels(); ++ch)
        lastInput.copyFrom (ch, 0, buffer, ch, 0, std::min (n, lastInput.getNumSamples()));

    if (auto* head = getPlayHead(); head != nullptr && positions.size() < positions.capacity())
        if (auto position = head->getPosition())
            positions.push_back (*position);

    transposed.clear();

    for (const auto meta : midi)
    {
        auto m = meta.getMessage();

        if (m.isNoteOn())
        {
            ++noteOns;
            lastNote = m.getNoteNumber();
            ++heldNotes;
        }
        else if (m.isNoteOff())
        {
            // A note-off without a matching note-on must not push the count below zero, or the
            // next note would stay silent.
            heldNotes = std::max (0, heldNotes - 1);
        }
        else if (m.isAllNotesOff())
        {
            // MIDI channels run from 1 to 16, hence the 17 slots with slot 0 unused.
            ++allNotesOff[m.getChannel()];
            heldNotes = 0;
        }

        // Collected apart because midi is still being iterated. The status byte is kept, so
        // channel and on/off survive: note 60 leaves as 72.
        if (config.midiOut && m.isNoteOnOrOff())
            transposed.addEvent (juce::MidiMessage (m.getRawData()[0], m.getNoteNumber() + 12, m.getRawData()[2]), meta.samplePosition);
    }

    if (config.midiOut)
    {
        // Replaces the whole buffer, so controllers and other non-note events do not pass through.
        midi.clear();
        midi.addEvents (transposed, 0, -1, 0);
    }

    // An instrument sounds while a note is held.
    if (config.instrument)
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), heldNotes > 0 ? 0.25f : 0.0f, n);

    buffer.applyGain (gain->getValue());

    auto latency = getLatencySamples();

    if (latency > 0)
    {
        // A pure delay of the reported latency.
        auto size = delayLine.getNumSamples();

        for (int i = 0; i < n; ++i)
        {
            // Adding size keeps the index from going negative: with blocks of 512 the size is
            // 48512, so at write position 0 a latency of 300 reads 48212. The latency stays below
            // size, so the read never lands on the sample just written.
            auto read = (delayWrite - latency + size) % size;

            for (int ch = 0; ch < buffer.getNumChannels() && ch < delayLine.getNumChannels(); ++ch)
            {
                delayLine.setSample (ch, delayWrite, buffer.getSample (ch, i));
                buffer.setSample (ch, i, delayLine.getSample (ch, read));
            }

            delayWrite = (delayWrite + 1) % size;
        }
    }
}

// Values are written by position without ids, so a state fits only a processor with the same
// parameters in the same order.
void TestProcessor::getStateInformation (juce::MemoryBlock& data)
{
    juce::MemoryOutputStream out (data, false);
    out.writeString ("TPST");

    for (auto* p : getParameters())
        out.writeFloat (p->getValue());

    out.writeInt ((int) blob.getSize());
    out.write (blob.getData(), blob.getSize());
}

void TestProcessor::setStateInformation (const void* data, int size)
{
    ++setStateCount;
    juce::MemoryInputStream in (data, (size_t) size, false);

    // A foreign state leaves parameters and blob as they were, though setStateCount has already
    // counted the call.
    if (in.readString() != "TPST")
        return;

    for (auto* p : getParameters())
        p->setValueNotifyingHost (in.readFloat());

    // Emptied first, so a size that is zero, negative or larger than the remaining data leaves an
    // empty blob instead of the old one.
    blob.setSize (0);
    auto blobSize = in.readInt();

    if (blobSize > 0 && blobSize <= in.getNumBytesRemaining())
        in.readIntoMemoryBlock (blob, blobSize);
}
} // namespace audioengine::test
