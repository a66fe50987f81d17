// The processors of the in-tree test plug-ins. Every plug-in library built
// without sources of its own holds all of them and makes the one its identity
// names, so this unit is compiled once however many plug-ins there are.
//
// What a plug-in sees is appended to the file named by
// TARNVELLE_TEST_PLUGIN_LOG, one line per event and one write() per line
// (O_APPEND), so several processes can share one log:
//
//   <name> <VST3|VST> pid=<pid> instance=<n> <event> [key=value ...]
//
// Events: construct; prepare rate= block= in= out= (channels per bus, comma
// separated); release; destroy; playhead (every block) time= samples= ppq=
// bpm= playing= recording= looping= loopStart= loopEnd= ("-" when the host
// gives no value); midi pos= bytes= (hex, e.g. b07b00 for CC 123 on channel 1);
// setstate bytes= accepted=; audio main= key= (side-chain plug-ins: per
// channel the sample of largest magnitude in the block); changed param= value=
// gesture= from=thread|timer; editor-open width= height= resizable=;
// editor-close.
#include "PluginIdentity.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace
{
// Naming no file, or an empty one, turns logging off, since EventLog::open() then leaves its path
// empty.
constexpr const char* logVariable = "TARNVELLE_TEST_PLUGIN_LOG";
// Set to anything but an empty string or "0", this makes inScanWorker() answer true without
// looking at the command line.
constexpr const char* scanWorkerVariable = "TARNVELLE_TEST_PLUGIN_IN_SCAN_WORKER";

// Counts constructions within the process and is not lowered on destruction, so an instance number
// is not used twice under one pid. It is atomic because instances may be made on different
// threads.
std::atomic<int> instancesMade { 0 };

// Holds one instance's log path and line prefix. After open() nothing in it changes, and write()
// builds each line in a buffer of its own, so an audio thread, a timer and a plug-in's own thread
// can write through one log without a lock.
class EventLog
{
public:
    // Call once, before the first write(). The path is read from the environment here and copied,
    // so a later change to the variable affects only instances made after it.
    void open(const char* format)
    {
        // The increment comes first, so the first instance is number 1.
        instance = ++instancesMade;
        if (const char* path = std::getenv(logVariable); path != nullptr && *path != 0)
            file = path;
        // This part is the same on every line, so it is formatted once. An overlong one is cut to
        // 255 characters and still ends properly.
        std::snprintf(prefix, sizeof(prefix), "%s %s pid=%d instance=%d ", tarnvelleTestPluginName(), format,
                      static_cast<int>(::getpid()), instance);
    }

    // Lets callers skip costly preparation such as hex dumps and peak searches when nothing would
    // be written.
    bool enabled() const { return ! file.empty(); }

    // The attribute has the compiler check arguments against the format string. Its positions
    // count the hidden this as 1, so the format is 2 and the first value 3.
    [[gnu::format(printf, 2, 3)]] void write(const char* format, ...) const
    {
        if (! enabled())
            return;
        char line[2048];
        int used = std::snprintf(line, sizeof(line), "%s", prefix);
        va_list args;
        va_start(args, format);
        // vsnprintf returns the length the text would have had, not what fitted, so after a cut
        // "used" can point beyond the buffer until the next line limits it.
        used += std::vsnprintf(line + used, sizeof(line) - static_cast<size_t>(used) - 1, format, args);
        va_end(args);
        // Keeps room for the line end. A message of 3000 characters gives 2046 here, the newline
        // takes index 2046 and 2047 bytes are written. The newline may replace the terminating
        // zero, because ::write() is given a length.
        used = std::min(used, static_cast<int>(sizeof(line)) - 2);
        line[used++] = '\n';
        // Opened and closed for each line, so no descriptor is held between events and a log file
        // that was deleted is made again by the next event. O_CLOEXEC keeps the descriptor out of
        // programs the host starts meanwhile.
        const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        // A log that can't be opened loses the line without a word, and the plug-in carries on as
        // if logging were off.
        if (fd < 0)
            return;
        // The whole line goes out in one call. Splitting it would let lines of other threads or
        // processes land in the middle. Nothing stays in a user-space buffer, so a line written
        // just before abort() is still in the file.
        [[maybe_unused]] const auto written = ::write(fd, line, static_cast<size_t>(used));
        ::close(fd);
    }

private:
    std::string file;
    char prefix[256] {};
    int instance = 0;
};

const char* formatName(juce::AudioProcessor::WrapperType type)
{
    switch (type)
    {
        case juce::AudioProcessor::wrapperType_VST3: return "VST3";
        case juce::AudioProcessor::wrapperType_VST: return "VST";
        default: return "other";
    }
}

// Lists a bus that is switched off as 0 and so keeps its place: a stereo main input with its key
// off reads "2,0". With no bus at all, as on the instrument's input side, the result is "0" and
// not an empty value.
std::string channelsPerBus(const juce::AudioProcessor& processor, bool isInput)
{
    std::string text;
    for (int i = 0; i < processor.getBusCount(isInput); ++i)
    {
        const auto* bus = processor.getBus(isInput, i);
        text += (i > 0 ? "," : "") + std::to_string(bus->isEnabled() ? bus->getNumberOfChannels() : 0);
    }
    return text.empty() ? "0" : text;
}

// The format must take exactly one double. The default gives six decimals, so 1.5 becomes
// "1.500000".
std::string optionalNumber(const juce::Optional<double>& value, const char* format = "%.6f")
{
    if (! value.hasValue())
        return "-";
    char text[64];
    std::snprintf(text, sizeof(text), format, *value);
    return text;
}

// A processor that logs what the host shows it. Subclasses do their work in process().
class TestProcessor : public juce::AudioProcessor
{
public:
    // Subclasses add their parameters in their own constructors, which run after this one, so
    // "construct" is logged before any parameter exists and before a subclass can crash or hang.
    explicit TestProcessor(const BusesProperties& buses) : AudioProcessor(buses)
    {
        // wrapperType is set by the AudioProcessor constructor, which has already run at this
        // point. The log must be opened before the next line, or "construct" would be dropped.
        log.open(formatName(wrapperType));
        log.write("construct");
    }

    // Runs after the subclass's destructor, so whatever that stops, such as a thread or timer, has
    // ended before this line is written. The log is a member and still exists here.
    ~TestProcessor() override { log.write("destroy"); }

    const juce::String getName() const override { return tarnvelleTestPluginName(); }

    // Logs first and then hands over to prepared(), so the line is there even if a subclass fails
    // in its preparation. Subclasses override prepared(), not this method, to keep the logging.
    void prepareToPlay(double sampleRate, int maximumBlockSize) override
    {
        log.write("prepare rate=%g block=%d in=%s out=%s", sampleRate, maximumBlockSize,
                  channelsPerBus(*this, true).c_str(), channelsPerBus(*this, false).c_str());
        prepared(sampleRate, maximumBlockSize);
    }

    void releaseResources() override { log.write("release"); }

    // Logs the play head, then each MIDI event, then calls process(). This order shows the MIDI as
    // the host gave it, before a subclass can alter the buffer, and leaves the block's lines in
    // the log when process() crashes.
    void processBlock(juce::AudioBuffer<float>& audio, juce::MidiBuffer& midi) override
    {
        if (log.enabled())
        {
            logPlayHead(audio.getNumSamples());
            for (const auto event : midi)
            {
                std::string bytes;
                for (int i = 0; i < event.numBytes; ++i)
                {
                    // Two digits and the terminating zero. A note-on for note 60 at velocity 100
                    // on channel 1 comes out as "903c64".
                    char hex[3];
                    std::snprintf(hex, sizeof(hex), "%02x", event.data[i]);
                    bytes += hex;
                }
                log.write("midi pos=%d bytes=%s", event.samplePosition, bytes.c_str());
            }
        }
        process(audio, midi);
    }

    // The main output must be mono or stereo, and a main input must have the same channels, so a
    // process() that works in place finds its output where the input was. A layout without input
    // buses passes too, which the instrument needs.
    bool isBusesLayoutSupported(const BusesLayout& layout) const override
    {
        const auto in = layout.getMainInputChannelSet();
        const auto out = layout.getMainOutputChannelSet();
        const bool outputOk = out == juce::AudioChannelSet::mono() || out == juce::AudioChannelSet::stereo();
        return outputOk && (layout.inputBuses.isEmpty() || in == out);
    }

    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    bool hasEditor() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}

    // State: a magic word, then each parameter's id and value, so a restored
    // instance writes back exactly the bytes it was given.
    void getStateInformation(juce::MemoryBlock& destination) override
    {
        // The false means the stream replaces what the block held instead of appending to it.
        juce::MemoryOutputStream out(destination, false);
        out.writeInt(stateMagic);
        // The count lets readState() turn down a state from an instance with another number of
        // parameters. With one parameter "gain" the whole state is 17 bytes: 4 for the magic word,
        // 4 for the count, 5 for the id with its terminating zero and 4 for the value.
        out.writeInt(getParameters().size());
        for (auto* parameter : getParameters())
        {
            out.writeString(parameterId(*parameter));
            out.writeFloat(parameter->getValue());
        }
    }

    // A state that is turned down is only logged, with accepted=0. The host gets no error through
    // this call.
    void setStateInformation(const void* data, int size) override
    {
        const bool accepted = readState(data, size);
        log.write("setstate bytes=%d accepted=%d", size, accepted ? 1 : 0);
    }

protected:
    static BusesProperties stereoEffect()
    {
        return BusesProperties()
            .withInput("Input", juce::AudioChannelSet::stereo(), true)
            .withOutput("Output", juce::AudioChannelSet::stereo(), true);
    }

    // Hook for subclasses, called at the end of prepareToPlay(). Buffers and voices that depend on
    // the sample rate are reset here.
    virtual void prepared(double sampleRate, int maximumBlockSize) {}
    // Hook for subclasses, called for each block after logging. The buffer holds the input on
    // entry and the output on return, so doing nothing passes the audio through.
    virtual void process(juce::AudioBuffer<float>& audio, juce::MidiBuffer& midi) {}

    // Protected so that subclasses can add events of their own under the same prefix.
    EventLog log;

private:
    static constexpr int stateMagic = 0x4c564e54;

    // Parameters without an id of their own fall back to their index, which then ties a saved
    // state to the parameter order.
    static juce::String parameterId(juce::AudioProcessorParameter& parameter)
    {
        if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*>(&parameter))
            return withId->getParameterID();
        return juce::String(parameter.getParameterIndex());
    }

    // Reads everything before it changes anything: a wrong magic word, count or id, or a state
    // that ends early, returns false with all parameters as they were. Ids must come in the order
    // getStateInformation() writes them. Bytes after the last value are not looked at.
    bool readState(const void* data, int size)
    {
        // A negative size is taken as 0, because the cast to size_t would otherwise turn it into a
        // huge length.
        juce::MemoryInputStream in(data, static_cast<size_t>(std::max(size, 0)), false);
        // The magic word and the count take 8 bytes, so both reads have their data once the size
        // test has passed.
        if (size < 8 || in.readInt() != stateMagic)
            return false;
        const int count = in.readInt();
        if (count != getParameters().size())
            return false;
        std::vector<float> values;
        for (auto* parameter : getParameters())
        {
            // The tests run left to right: the id is read only if bytes are left, and the value
            // only if 4 bytes remain after the id. Reading past the end gives zeros in JUCE, which
            // would otherwise pass as a value of 0.
            if (in.isExhausted() || in.readString() != parameterId(*parameter) || in.getNumBytesRemaining() < 4)
                return false;
            values.push_back(in.readFloat());
        }
        // Goes through the notifying call, so the host learns the new values and parameter
        // listeners run. Latency depends on this to report its restored delay.
        for (int i = 0; i < count; ++i)
            getParameters()[i]->setValueNotifyingHost(values[static_cast<size_t>(i)]);
        return true;
    }

    // Called from processBlock() only, as JUCE makes the play head's position valid just during
    // that callback.
    void logPlayHead(int numSamples)
    {
        auto* playHead = getPlayHead();
        const auto position = playHead != nullptr ? playHead->getPosition() : juce::Optional<juce::AudioPlayHead::PositionInfo> {};
        if (! position.hasValue())
        {
            // Written both when there is no play head and when it gives no position. Here samples=
            // is the length of the block, whereas in the full line below it is the position on the
            // timeline.
            log.write("playhead none samples=%d", numSamples);
            return;
        }
        const auto loop = position->getLoopPoints();
        const auto samples = position->getTimeInSamples();
        // The strings whose c_str() is passed are temporaries that live until this whole call has
        // ended. Storing those pointers in variables beforehand would leave them dangling.
        log.write("playhead time=%s samples=%s ppq=%s bpm=%s playing=%d recording=%d looping=%d loopStart=%s loopEnd=%s",
                  optionalNumber(position->getTimeInSeconds()).c_str(),
                  samples.hasValue() ? std::to_string(*samples).c_str() : "-",
                  optionalNumber(position->getPpqPosition()).c_str(), optionalNumber(position->getBpm(), "%.4f").c_str(),
                  position->getIsPlaying() ? 1 : 0, position->getIsRecording() ? 1 : 0, position->getIsLooping() ? 1 : 0,
                  loop.hasValue() ? optionalNumber(loop->ppqStart).c_str() : "-",
                  loop.hasValue() ? optionalNumber(loop->ppqEnd).c_str() : "-");
    }
};

//==============================================================================
// "gain": -60..+12 dB, linear in dB, so -6 dB is the normalised value 0.75.
class Gain final : public TestProcessor
{
public:
    Gain() : TestProcessor(stereoEffect())
    {
        // addParameter() hands ownership to the processor. The member is a plain pointer for
        // reading the value and must not be deleted.
        addParameter(gain = new juce::AudioParameterFloat(juce::ParameterID { "gain", 1 }, "Gain",
                                                          juce::NormalisableRange<float>(-60.0f, 12.0f), 0.0f,
                                                          juce::AudioParameterFloatAttributes().withLabel("dB")));
    }

private:
    void process(juce::AudioBuffer<float>& audio, juce::MidiBuffer&) override
    {
        // Converts decibels to a factor once per block: 0 dB gives 1, -60 dB gives 0.001 and +12
        // dB about 3.98. A change therefore takes effect as a step at the start of a block,
        // without smoothing.
        const auto factor = static_cast<float>(std::pow(10.0, static_cast<double>(gain->get()) / 20.0));
        for (int channel = 0; channel < audio.getNumChannels(); ++channel)
            juce::FloatVectorOperations::multiply(audio.getWritePointer(channel), factor, audio.getNumSamples());
    }

    juce::AudioParameterFloat* gain = nullptr;
};

//==============================================================================
// 300 automatable parameters (TARNVELLE_TEST_PLUGIN_PARAMETERS for more) for the parameter pages: "p<i>" floats, every
// tenth from 3 a switch "switch<i>" and from 7 a three-step "mode<i>"; the
// first hundred in "Filters" (the first fifty in its "Cutoff"), the next
// hundred in "Envelope", the rest at the top. Passes audio through.
class ManyParameters final : public TestProcessor
{
public:
    // Builds all parameters into one list first and then hands them out to the groups. Ids contain
    // the index, so 3 becomes "switch3", 7 "mode7" and 12 "p12".
    ManyParameters() : TestProcessor(stereoEffect())
    {
        auto filters = std::make_unique<juce::AudioProcessorParameterGroup>("filters", "Filters", "|");
        auto cutoff = std::make_unique<juce::AudioProcessorParameterGroup>("cutoff", "Cutoff", "|");
        auto envelope = std::make_unique<juce::AudioProcessorParameterGroup>("envelope", "Envelope", "|");
        std::vector<std::unique_ptr<juce::RangedAudioParameter>> made;
        for (int i = 0; i < parameterCount(); ++i)
        {
            const auto number = juce::String(i);
            if (i % 10 == 3)
                made.push_back(std::make_unique<juce::AudioParameterBool>(juce::ParameterID { "switch" + number, 1 }, "Switch " + number, false));
            else if (i % 10 == 7)
                made.push_back(std::make_unique<juce::AudioParameterChoice>(juce::ParameterID { "mode" + number, 1 }, "Mode " + number,
                                                                            juce::StringArray { "Low", "Mid", "High" }, 0));
            else
                made.push_back(std::make_unique<juce::AudioParameterFloat>(juce::ParameterID { "p" + number, 1 }, "Param " + number,
                                                                           juce::NormalisableRange<float>(0.0f, 1.0f), 0.5f));
        }
        // Added in index order, so the processor's order is the numbering.
        std::vector<std::unique_ptr<juce::RangedAudioParameter>> top;
        // Ownership of each parameter moves from the list to a group or to the top level, which
        // leaves null pointers behind in the list.
        for (size_t i = 0; i < made.size(); ++i)
        {
            if (i < 50)
                cutoff->addChild(std::move(made[i]));
            else if (i < 100)
            {
                // The finished "Cutoff" group has to go in before parameter 50. Added later, its
                // parameters 0 to 49 would follow 50 to 99 in the processor's flat list.
                if (i == 50)
                    filters->addChild(std::move(cutoff));
                filters->addChild(std::move(made[i]));
            }
            else if (i < 200)
                envelope->addChild(std::move(made[i]));
            else
                top.push_back(std::move(made[i]));
        }
        // With 50 parameters or fewer the loop never reaches index 50, so the group is still held
        // here and would be lost along with its parameters.
        if (cutoff != nullptr)
            filters->addChild(std::move(cutoff));
        // Groups and then the top-level parameters are added in this order to keep the flat order
        // 0 to 99, 100 to 199, then 200 on. For small counts "Envelope" is added empty.
        addParameterGroup(std::move(filters));
        addParameterGroup(std::move(envelope));
        for (auto& parameter : top)
            addParameter(parameter.release());
    }

private:
    // TARNVELLE_TEST_PLUGIN_PARAMETERS asks for another count (benchmarks).
    static int parameterCount()
    {
        const char* text = std::getenv("TARNVELLE_TEST_PLUGIN_PARAMETERS");
        const int count = text != nullptr ? std::atoi(text) : 0;
        // Text that is no number gives 0 from atoi, and 0, negative counts and counts above 5000
        // all fall back to 300.
        return count > 0 && count <= 5000 ? count : 300;
    }

    void process(juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
};

//==============================================================================
// "latency": 0..10000 samples; the audio is delayed by exactly what is reported.
class Latency final : public TestProcessor, private juce::AudioProcessorParameter::Listener
{
public:
    static constexpr int maximumLatency = 10000;

    // The parameter is added before the listener, and no latency is reported until its value
    // changes or the plug-in is prepared.
    Latency() : TestProcessor(stereoEffect())
    {
        addParameter(latency = new juce::AudioParameterInt(juce::ParameterID { "latency", 1 }, "Latency", 0,
                                                           maximumLatency, 0,
                                                           juce::AudioParameterIntAttributes().withLabel("samples")));
        latency->addListener(this);
    }

    // The parameter belongs to the base class and outlives this part of the object, so it must not
    // keep a pointer to a listener that is gone.
    ~Latency() override { latency->removeListener(this); }

private:
    // Reports a new delay to the host as soon as the parameter changes. process() reads back the
    // reported value, so report and actual delay come from one number.
    void parameterValueChanged(int, float) override { setLatencySamples(latency->get()); }
    void parameterGestureChanged(int, bool) override {}

    void prepared(double, int) override
    {
        // One sample more than the longest delay: the current sample is written before the delayed
        // one is read, so with exactly 10000 places a delay of 10000 would read the sample just
        // written. Two channels are enough because layouts are at most stereo.
        ring.setSize(2, maximumLatency + 1);
        ring.clear();
        writeIndex = 0;
        // Covers a value that was set before preparation, including the default of 0.
        setLatencySamples(latency->get());
    }

    void process(juce::AudioBuffer<float>& audio, juce::MidiBuffer&) override
    {
        // Read once per block, so a change made while the block runs can't move the read position
        // halfway through it.
        const int delay = getLatencySamples();
        const int size = ring.getNumSamples();
        const int channels = std::min(audio.getNumChannels(), ring.getNumChannels());
        int index = writeIndex;
        for (int channel = 0; channel < channels; ++channel)
        {
            auto* samples = audio.getWritePointer(channel);
            auto* store = ring.getWritePointer(channel);
            // Every channel starts from the same place in the ring. The shared position moves on
            // only after the last channel, and stays put if there are no channels.
            index = writeIndex;
            for (int i = 0; i < audio.getNumSamples(); ++i)
            {
                // Writing comes before reading because the buffer is processed in place, and
                // because a delay of 0 must return this very sample.
                store[index] = samples[i];
                // Adding the size keeps the left side of % from going negative. At index 5 with a
                // delay of 10 this is (5 - 10 + 10001) % 10001 = 9996. At the full delay of 10000
                // it is the place after index, which holds the oldest sample.
                samples[i] = store[(index - delay + size) % size];
                index = (index + 1) % size;
            }
        }
        writeIndex = index;
    }

    juce::AudioParameterInt* latency = nullptr;
    juce::AudioBuffer<float> ring;
    int writeIndex = 0;
};

//==============================================================================
// A main input and a key ("Sidechain") input; the name's digit is the total
// number of input channels: 1 mono main and no key (JUCE's VST2 wrapper turns
// every bus on, so a key bus that is off would still count), 2 mono + mono,
// 3 stereo + mono, 4 stereo + stereo. The output is the main input.
class Sidechain final : public TestProcessor
{
public:
    explicit Sidechain(int inputChannels) : TestProcessor(busesFor(inputChannels)) {}

    // Replaces the base rule to look at the key as well. The key may be off, mono or stereo
    // whatever the main input is, while the main output must match the main input.
    bool isBusesLayoutSupported(const BusesLayout& layout) const override
    {
        const auto main = layout.getMainInputChannelSet();
        const auto key = layout.getChannelSet(true, 1);
        const bool mainOk = main == juce::AudioChannelSet::mono() || main == juce::AudioChannelSet::stereo();
        const bool keyOk = key.isDisabled() || key == juce::AudioChannelSet::mono() || key == juce::AudioChannelSet::stereo();
        return mainOk && keyOk && layout.getMainOutputChannelSet() == main;
    }

private:
    // Static because it runs to build the base class's argument, before this object exists.
    static BusesProperties busesFor(int inputChannels)
    {
        const auto mono = juce::AudioChannelSet::mono();
        const auto stereo = juce::AudioChannelSet::stereo();
        const auto main = inputChannels >= 3 ? stereo : mono;
        auto buses = BusesProperties().withInput("Input", main, true).withOutput("Output", main, true);
        return inputChannels == 1 ? buses : buses.withInput("Sidechain", inputChannels == 4 ? stereo : mono, true);
    }

    // Keeps the sign of the peak, so a test can tell an inverted signal: 0.2, -0.5, 0.5 gives
    // "-0.500000". The comparison is strict, so the first of equal peaks wins, and silence gives
    // "0.000000". A buffer without channels gives "-".
    static std::string peaks(const juce::AudioBuffer<float>& audio)
    {
        if (audio.getNumChannels() == 0)
            return "-";
        std::string text;
        for (int channel = 0; channel < audio.getNumChannels(); ++channel)
        {
            float peak = 0.0f;
            for (int i = 0; i < audio.getNumSamples(); ++i)
                if (std::abs(audio.getSample(channel, i)) > std::abs(peak))
                    peak = audio.getSample(channel, i);
            char value[32];
            std::snprintf(value, sizeof(value), "%s%.6f", channel > 0 ? "," : "", static_cast<double>(peak));
            text += value;
        }
        return text;
    }

    // Only reads the buffer, so the main input stays in place as the output.
    void process(juce::AudioBuffer<float>& audio, juce::MidiBuffer&) override
    {
        if (! log.enabled())
            return;
        // getBusBuffer() refers to the channels inside the block's buffer and does not copy them.
        const auto main = getBusBuffer(audio, true, 0);
        const auto* keyBus = getBus(true, 1);
        // Without a key bus, or with it switched off, an empty buffer stands in and the log reads
        // key=-.
        const auto key = keyBus != nullptr && keyBus->isEnabled() ? getBusBuffer(audio, true, 1) : juce::AudioBuffer<float>();
        log.write("audio main=%s key=%s", peaks(main).c_str(), peaks(key).c_str());
    }
};

//==============================================================================
// Changes its parameters itself once "run" is on: "fromThread" from its own
// thread every 20 ms, and from a message-thread timer every 25 ms
// "gestureTimer" inside a gesture and "plainTimer" without one. Values cycle
// through 0.1 .. 0.9.
class ParameterChanger final : public TestProcessor, private juce::Thread, private juce::Timer
{
public:
    // The thread and the timer start last, because run() and timerCallback() use the parameter
    // pointers without checking for null.
    ParameterChanger() : TestProcessor(stereoEffect()), juce::Thread("TestParameterChanger")
    {
        addParameter(running = new juce::AudioParameterBool(juce::ParameterID { "run", 1 }, "Run", false));
        addParameter(fromThread.parameter = makeValue("fromThread", "From thread"));
        addParameter(gestureTimer.parameter = makeValue("gestureTimer", "Timer with gesture"));
        addParameter(plainTimer.parameter = makeValue("plainTimer", "Timer without gesture"));
        startThread();
        startTimer(25);
    }

    ~ParameterChanger() override
    {
        // Both must stop here, while the parameters and members they use still exist. stopThread()
        // wakes the thread from its wait and gives it up to 5 seconds to leave run().
        stopTimer();
        stopThread(5000);
    }

private:
    // A parameter with its own place in the cycle. Each one is changed from a single thread, which
    // is why step needs no lock.
    struct Changing
    {
        juce::AudioParameterFloat* parameter = nullptr;
        int step = 0;
    };

    static juce::AudioParameterFloat* makeValue(const char* id, const char* name)
    {
        return new juce::AudioParameterFloat(juce::ParameterID { id, 1 }, name, 0.0f, 1.0f, 0.0f);
    }

    // Sets the next value, wrapped in a gesture if asked, and logs it once the host has been told.
    void change(Changing& changing, bool withGesture, const char* from)
    {
        // The step is taken modulo 9 before 1 is added: steps 0 to 8 give 0.1 to 0.9 and step 9
        // starts again at 0.1.
        const float value = 0.1f * static_cast<float>(1 + changing.step++ % 9);
        if (withGesture)
            changing.parameter->beginChangeGesture();
        changing.parameter->setValueNotifyingHost(value);
        if (withGesture)
            changing.parameter->endChangeGesture();
        log.write("changed param=%s value=%.3f gesture=%d from=%s", changing.parameter->getParameterID().toRawUTF8(),
                  static_cast<double>(value), withGesture ? 1 : 0, from);
    }

    void run() override
    {
        while (! threadShouldExit())
        {
            // Waits first, so the thread also idles while "run" is off. Unlike a plain sleep, this
            // wait ends early when the thread is told to stop.
            wait(20);
            if (running->get())
                change(fromThread, false, "thread");
        }
    }

    void timerCallback() override
    {
        if (! running->get())
            return;
        change(gestureTimer, true, "timer");
        change(plainTimer, false, "timer");
    }

    juce::AudioParameterBool* running = nullptr;
    Changing fromThread, gestureTimer, plainTimer;
};

//==============================================================================
// A sine per held note (velocity / 127 * 0.25), stereo out, no inputs. All
// notes stop on CC 120 and 123. Incoming MIDI is passed on to the MIDI output.
class Instrument final : public TestProcessor
{
public:
    Instrument() : TestProcessor(BusesProperties().withOutput("Output", juce::AudioChannelSet::stereo(), true)) {}

    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return true; }

private:
    // A negative note marks the voice as free. The phase is in radians and step is what it grows
    // by per sample.
    struct Voice
    {
        int note = -1;
        double phase = 0.0;
        double step = 0.0;
        float level = 0.0f;
    };

    // Forgets all held notes, since their steps were worked out for the previous sample rate.
    void prepared(double sampleRate, int) override
    {
        rate = sampleRate;
        for (auto& voice : voices)
            voice = {};
    }

    // The MIDI channel is ignored. JUCE counts a note-on with velocity 0 as a note-off, so it
    // lands in the second branch.
    void handle(const juce::MidiMessage& message)
    {
        if (message.isNoteOn())
        {
            // Takes the first free voice. With all 16 in use a further note is dropped and no
            // sounding one is cut off.
            for (auto& voice : voices)
                if (voice.note < 0)
                {
                    // For note 69, 440 Hz at a rate of 44100, the step is about 0.0627. Velocity
                    // 127 gives a level of 0.25.
                    voice = { message.getNoteNumber(), 0.0,
                              juce::MathConstants<double>::twoPi * juce::MidiMessage::getMidiNoteInHertz(message.getNoteNumber()) / rate,
                              message.getFloatVelocity() * 0.25f };
                    break;
                }
        }
        else if (message.isNoteOff())
        {
            // Frees every voice with this note, without stopping at the first: a key struck twice
            // holds two voices, and one note-off ends both.
            for (auto& voice : voices)
                if (voice.note == message.getNoteNumber())
                    voice.note = -1;
        }
        else if (message.isAllNotesOff() || message.isAllSoundOff())
        {
            for (auto& voice : voices)
                voice.note = -1;
        }
    }

    // Adds the held voices to samples start up to but not including end. It mixes onto what is
    // there, so process() has to clear the buffer first. An empty range does nothing.
    void render(juce::AudioBuffer<float>& audio, int start, int end)
    {
        for (auto& voice : voices)
        {
            if (voice.note < 0)
                continue;
            for (int i = start; i < end; ++i)
            {
                const auto sample = voice.level * static_cast<float>(std::sin(voice.phase));
                voice.phase += voice.step;
                for (int channel = 0; channel < audio.getNumChannels(); ++channel)
                    audio.addSample(channel, i, sample);
            }
        }
    }

    // Renders up to each event before applying it, so notes start and stop at their exact sample.
    // With one event at 100 in a block of 512, samples 0 to 99 use the old voices and 100 to 511
    // the new. The MIDI buffer is left unchanged, which is what passes it on to the output.
    void process(juce::AudioBuffer<float>& audio, juce::MidiBuffer& midi) override
    {
        audio.clear();
        int position = 0;
        for (const auto event : midi)
        {
            // Limits the event's position to the range from the last event to the end of the
            // block, so render() never gets a reversed range or one outside the buffer.
            const int at = juce::jlimit(position, audio.getNumSamples(), event.samplePosition);
            render(audio, position, at);
            position = at;
            handle(event.getMessage());
        }
        render(audio, position, audio.getNumSamples());
    }

    Voice voices[16];
    double rate = 44100.0;
};

//==============================================================================
// A resizable editor that opens at 400 x 150.
class EditorPlugin final : public TestProcessor
{
public:
    // exitInEditor: the editor ends the process with exit() while it opens, as
    // a toolkit's X error handler does (GTK 2's in a GTK 3 process).
    explicit EditorPlugin(bool exitInEditor = false) : TestProcessor(stereoEffect()), exitsInEditor(exitInEditor) {}

    bool hasEditor() const override { return true; }
    juce::AudioProcessorEditor* createEditor() override
    {
        // The log line has to come first, as exit() does not return. The process ends with status
        // 3.
        if (exitsInEditor)
        {
            log.write("editor-exit");
            std::exit(3);
        }
        return new Editor(*this);
    }

private:
    class Editor final : public juce::AudioProcessorEditor
    {
    public:
        explicit Editor(EditorPlugin& owner) : AudioProcessorEditor(owner), plugin(owner)
        {
            // Limits and resizability are set before the size, and the log line comes last so that
            // it reports the size the editor really got.
            setResizeLimits(200, 100, 1600, 800);
            setResizable(true, true);
            setSize(400, 150);
            plugin.log.write("editor-open width=%d height=%d resizable=%d", getWidth(), getHeight(), isResizable() ? 1 : 0);
        }

        ~Editor() override { plugin.log.write("editor-close"); }

        // The X window the host gave the editor, so that a test can read where it stands.
        void parentHierarchyChanged() override
        {
            auto* peer = getPeer();
            const auto window = peer != nullptr ? (unsigned long) reinterpret_cast<juce::pointer_sized_uint>(peer->getNativeHandle()) : 0ul;
            if (window != 0 && window != loggedWindow)
                plugin.log.write("editor-window %lu", window);
            // Also stores 0 when the editor has no window, so being attached to the same window
            // again is logged again, while repeated calls with an unchanged window are not.
            loggedWindow = window;
        }

        void paint(juce::Graphics& g) override
        {
            plugin.log.write("editor-paint");
            g.fillAll(juce::Colours::darkslategrey);
            g.setColour(juce::Colours::white);
            g.drawText(tarnvelleTestPluginName(), getLocalBounds(), juce::Justification::centred);
        }

    private:
        // Held as EditorPlugin rather than as the base class: the protected log can be reached
        // from here only through that type.
        EditorPlugin& plugin;
        unsigned long loggedWindow = 0;
    };

    const bool exitsInEditor;
};

//==============================================================================
// Misbehaving plug-ins. Constructor crashes abort (SIGABRT), after the
// "construct" line.

bool inScanWorker()
{
    // An empty value or "0" does not mean "no": it leaves the decision to the command line below.
    if (const char* flag = std::getenv(scanWorkerVariable); flag != nullptr && *flag != 0 && std::strcmp(flag, "0") != 0)
        return true;
    // The scan worker is started with an argument "--PluginScan:<pipe>".
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    // Arguments in this file are separated by zero bytes, hence the delimiter. If the file can't
    // be opened the loop ends at once and the answer is false.
    for (std::string argument; std::getline(file, argument, '\0');)
        if (argument.rfind("--PluginScan:", 0) == 0)
            return true;
    return false;
}

class CrashOnLoad final : public TestProcessor
{
public:
    CrashOnLoad() : TestProcessor(stereoEffect()) { std::abort(); }
};

// Loads in a scan and aborts anywhere else. A process given an argument that starts with
// "--PluginScan:" counts as a scan worker here.
class CrashOutsideScan final : public TestProcessor
{
public:
    CrashOutsideScan() : TestProcessor(stereoEffect())
    {
        if (! inScanWorker())
            std::abort();
    }
};

class CrashOnSecondLoad final : public TestProcessor
{
public:
    CrashOnSecondLoad() : TestProcessor(stereoEffect())
    {
        // Shared by all instances in the process and not lowered when one is destroyed, so the
        // second construction aborts even if the first instance is already gone. An instance made
        // by a scan in the same process counts too.
        static std::atomic<int> made { 0 };
        if (++made >= 2)
            std::abort();
    }
};

class HangOnLoad final : public TestProcessor
{
public:
    HangOnLoad() : TestProcessor(stereoEffect())
    {
        // The constructor never returns, so the thread that loads the plug-in stays blocked.
        // Sleeping keeps it from using up a processor core meanwhile.
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    }
};

// Writes through a null pointer (SIGSEGV) in processBlock once "crash" is on.
// Kept out of line so the faulting frame is this plug-in's own, and out of
// UBSan's reach so sanitizer builds fault the same way.
__attribute__((noinline, no_sanitize("undefined"))) void writeThroughNull()
{
    // Both the pointer and what it points to are volatile, so the compiler must load the pointer
    // and make the store at run time. Without that it could treat the null write as impossible and
    // remove it.
    volatile int* volatile target = nullptr;
    *target = 1;
}

class CrashInProcess final : public TestProcessor
{
public:
    CrashInProcess() : TestProcessor(stereoEffect())
    {
        addParameter(crash = new juce::AudioParameterBool(juce::ParameterID { "crash", 1 }, "Crash", false));
    }

private:
    // The block's play head and MIDI lines are already logged when this faults. With "crash" off
    // the audio passes through.
    void process(juce::AudioBuffer<float>&, juce::MidiBuffer&) override
    {
        if (crash->get())
            writeThroughNull();
    }

    juce::AudioParameterBool* crash = nullptr;
};
} // namespace

// Called by the JUCE wrapper for each new instance, which it then owns. A new processor needs its
// line here, with exactly the name its library is built with, as the comparison is by whole name.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    const std::string_view name = tarnvelleTestPluginName();
    if (name == "TestGain") return new Gain();
    if (name == "TestManyParameters") return new ManyParameters();
    if (name == "TestLatency") return new Latency();
    if (name == "TestSidechain1") return new Sidechain(1);
    if (name == "TestSidechain2") return new Sidechain(2);
    if (name == "TestSidechain3") return new Sidechain(3);
    if (name == "TestSidechain4") return new Sidechain(4);
    if (name == "TestParameterChanger") return new ParameterChanger();
    if (name == "TestInstrument") return new Instrument();
    if (name == "TestEditor" || name == "TestGtk2Editor") return new EditorPlugin();
    if (name == "TestExitInEditor") return new EditorPlugin(true);
    if (name == "TestCrashOnLoad") return new CrashOnLoad();
    if (name == "TestCrashOutsideScan") return new CrashOutsideScan();
    if (name == "TestCrashOnSecondLoad") return new CrashOnSecondLoad();
    if (name == "TestHangOnLoad") return new HangOnLoad();
    if (name == "TestCrashInProcess") return new CrashInProcess();
    // Reached when the identity's name matches no line above. The message goes to stderr, which is
    // not buffered, so it is out before abort() ends the process.
    std::fprintf(stderr, "test plug-in: no processor named %s\n", tarnvelleTestPluginName());
    std::abort();
}
