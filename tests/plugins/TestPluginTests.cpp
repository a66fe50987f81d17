// The in-tree test plug-ins load through JUCE's format manager in both
// formats and behave as the hosting tests rely on; the misbehaving ones
// misbehave, each in a process of its own; the Debian VST2 fixtures load
// through the project's VST2 shim.
#include "TestPluginPaths.h"
#include "platform/ProcessRunner.h"
#include "tests/support/MessageLoop.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <set>

// The shim ahead of /usr/include gives FST's speaker arrangement and pin
// properties the sizes JUCE and plug-ins write (platform/vst2shim).
namespace Vst2ShimCheck
{
// Including the header inside the namespace keeps its declarations apart from other VST2
// declarations. AEffect is declared first, so that the name is known there before the header uses
// it.
struct AEffect;
#include <pluginterfaces/vst2.x/aeffectx.h>
// Checked while compiling: two ints and eight speaker entries, with no padding. A header with a
// shorter array stops the build here, before a plug-in or host can write past its end.
static_assert(sizeof(VstSpeakerArrangement) == 2 * sizeof(int) + 8 * sizeof(VstSpeakerProperties),
              "the VST2 shim is not ahead of /usr/include");
static_assert(sizeof(VstPinProperties) == 128, "the VST2 shim is not ahead of /usr/include");
} // namespace Vst2ShimCheck

namespace
{
namespace paths = tarnvelle::test::plugins;

// Whatever is not exactly "VST3" is looked up as VST, so pass one of the names in bothFormats.
std::string fileFor(const juce::String& format, const std::string& name)
{
    return format == "VST3" ? paths::vst3(name) : paths::vst(name);
}

// Gives each test its own format manager and an empty log in a temporary folder. load() makes the
// instance and leaves its description behind; the logged functions then read back what the plug-in
// wrote. A test that loads several plug-ins deletes the log between them, or their events run
// together.
class TestPlugins : public ::testing::Test
{
protected:
    void SetUp() override
    {
        formats.addDefaultFormats();
        ::unsetenv(paths::logVariable);
    }

    void TearDown() override { ::unsetenv(paths::logVariable); }

    // The pointer belongs to the manager and must not be deleted. An unregistered name gives null.
    juce::AudioPluginFormat* formatNamed(const juce::String& name)
    {
        for (auto* format : formats.getFormats())
            if (format->getName() == name)
                return format;
        return nullptr;
    }

    // Scans the file (not logged), then makes an instance that logs to `log`.
    std::unique_ptr<juce::AudioPluginInstance> load(const juce::String& format, const std::string& file, double rate = 44100.0,
                                                    int block = 512)
    {
        ::unsetenv(paths::logVariable);
        juce::OwnedArray<juce::PluginDescription> types;
        auto* pluginFormat = formatNamed(format);
        if (pluginFormat == nullptr)
            return nullptr;
        // The log variable stays unset until the scan is over, so anything the scan constructs
        // leaves no lines and the log begins with the instance made below.
        pluginFormat->findAllTypesForFile(types, file);
        if (types.size() != 1)
        {
            // googletest's ASSERT macros need a function returning void, so the failure is
            // recorded by hand and null returned. Callers must check the pointer before going on.
            ADD_FAILURE() << file << " holds " << types.size() << " plug-in types";
            return nullptr;
        }
        // A copy, because the array deletes its descriptions when load() returns and tests read
        // this one afterwards.
        description = *types[0];
        ::setenv(paths::logVariable, log.getFullPathName().toRawUTF8(), 1);
        juce::String error;
        auto instance = formats.createPluginInstance(description, rate, block, error);
        EXPECT_TRUE(instance != nullptr) << file << ": " << error;
        return instance;
    }

    // Each logged line without its "<name> <format> pid= instance=" prefix.
    juce::StringArray loggedLines() const
    {
        // Cuts twice. "TestGain VST3 pid=7 instance=1 prepare rate=48000" first becomes "1 prepare
        // rate=48000", then "prepare rate=48000". A log not yet written reads as empty and gives
        // no lines.
        juce::StringArray lines;
        for (const auto& line : juce::StringArray::fromLines(log.loadFileAsString()))
            if (line.isNotEmpty())
                lines.add(line.fromFirstOccurrenceOf(" instance=", false, false).fromFirstOccurrenceOf(" ", false, false));
        return lines;
    }

    // Compares the whole first word, so "prepare" matches "prepare rate=48000". A line without a
    // space is its own first word, so a bare event name matches as well.
    juce::StringArray logged(const juce::String& event) const
    {
        juce::StringArray lines;
        for (const auto& line : loggedLines())
            if (line.upToFirstOccurrenceOf(" ", false, false) == event)
                lines.add(line);
        return lines;
    }

    // Keeps order and repeats, which lets a test compare a plug-in's whole life as one string.
    juce::StringArray loggedEvents() const
    {
        juce::StringArray events;
        for (const auto& line : loggedLines())
            events.add(line.upToFirstOccurrenceOf(" ", false, false));
        return events;
    }

    juce::AudioPluginFormatManager formats;
    juce::PluginDescription description;
    // Must stay above log, which is built from it: members are initialised in the order of their
    // declaration.
    tarnvelle::test::TempFolder folder;
    juce::File log = folder / "plugins.log";
};

// Returns the first parameter of that exact name, or null. The 100 is the greatest length asked
// for, so that names come back uncut.
juce::AudioProcessorParameter* parameterNamed(juce::AudioPluginInstance& instance, const juce::String& name)
{
    for (auto* parameter : instance.getParameters())
        if (parameter->getName(100) == name)
            return parameter;
    return nullptr;
}

juce::StringArray automatableParameterNames(juce::AudioPluginInstance& instance)
{
    juce::StringArray names;
    for (auto* parameter : instance.getParameters())
        if (parameter->isAutomatable())
            names.add(parameter->getName(100));
    return names;
}

// Works in place: the audio is input before the call and output after it. MIDI the plug-in sends
// is dropped, so tests that look at MIDI call processBlock themselves.
void process(juce::AudioPluginInstance& instance, juce::AudioBuffer<float>& audio)
{
    juce::MidiBuffer midi;
    instance.processBlock(audio, midi);
}

// The same buffer carries input and output, so it needs the larger of the two counts: 3 channels
// for TestSidechain3 (3 in, 2 out), 2 for TestInstrument (0 in, 2 out).
juce::AudioBuffer<float> silentBlock(juce::AudioPluginInstance& instance, int samples = 512)
{
    juce::AudioBuffer<float> audio(std::max(instance.getTotalNumInputChannels(), instance.getTotalNumOutputChannels()), samples);
    audio.clear();
    return audio;
}

// Spelled as the formats' own getName() gives them, because formatNamed() compares exactly.
const char* const bothFormats[] = { "VST3", "VST" };

// Only ends a wait that has failed; correct plug-ins answer within milliseconds.
constexpr int untilFailed = 30000;

// --- formats -------------------------------------------------------------------

TEST(PluginFormats, TheDefaultFormatsAreVstThenVst3)
{
    juce::AudioPluginFormatManager formats;
    formats.addDefaultFormats();
    ASSERT_EQ(formats.getNumFormats(), 2);
    EXPECT_EQ(formats.getFormat(0)->getName(), "VST");
    EXPECT_EQ(formats.getFormat(1)->getName(), "VST3");
}

// --- well-behaved plug-ins -----------------------------------------------------

struct Shape
{
    const char* name;
    bool instrument;
    int inputs;
    int outputs;
    std::vector<const char*> parameters; // automatable, in order; VST3 adds "Bypass"
};

TEST_F(TestPlugins, EachLoadsInBothFormatsWithItsShapeAndLogsItsLife)
{
    const Shape shapes[] = {
        { "TestGain", false, 2, 2, { "Gain" } },
        { "TestLatency", false, 2, 2, { "Latency" } },
        { "TestSidechain1", false, 1, 1, {} }, // no key bus: JUCE's VST2 wrapper turns every bus on
        { "TestSidechain2", false, 2, 1, {} },
        { "TestSidechain3", false, 3, 2, {} },
        { "TestSidechain4", false, 4, 2, {} },
        { "TestParameterChanger", false, 2, 2, { "Run", "From thread", "Timer with gesture", "Timer without gesture" } },
        { "TestInstrument", true, 0, 2, {} },
        { "TestEditor", false, 2, 2, { "Level" } },
        { "TestCrashInProcess", false, 2, 2, { "Crash" } },
    };
    for (const auto* format : bothFormats)
        for (const auto& shape : shapes)
        {
            SCOPED_TRACE(juce::String(shape.name) + " " + format);
            // Each round starts a new log, so the events compared below belong to one instance
            // only.
            log.deleteFile();
            auto instance = load(format, fileFor(format, shape.name));
            ASSERT_TRUE(instance != nullptr);
            EXPECT_EQ(description.name, shape.name);
            EXPECT_EQ(description.pluginFormatName, format);
            EXPECT_EQ(description.isInstrument, shape.instrument);
            EXPECT_EQ(instance->getTotalNumInputChannels(), shape.inputs);
            EXPECT_EQ(instance->getTotalNumOutputChannels(), shape.outputs);

            juce::StringArray expected;
            for (const auto* parameter : shape.parameters)
                expected.add(parameter);
            auto names = automatableParameterNames(*instance);
            // Removed for VST3 alone: a "Bypass" turning up in the VST build still fails the
            // comparison.
            if (juce::String(format) == "VST3")
                names.removeString("Bypass");
            EXPECT_EQ(names.joinIntoString("|"), expected.joinIntoString("|"));

            // Differs on purpose from the 44100 Hz and 512 samples given to load(), so the logged
            // "prepare" line shows that these later values reached the plug-in.
            instance->prepareToPlay(48000.0, 256);
            auto audio = silentBlock(*instance, 256);
            process(*instance, audio);
            instance->releaseResources();
            // The instance must be gone before the log is read, or the "destroy" event would be
            // lacking.
            instance.reset();

            // JUCE's VST3 wrapper releases once more while the host tears the instance down.
            auto events = loggedEvents();
            events.removeString("audio"); // side-chain plug-ins log their input
            // A doubled release is folded into one: "release release destroy" becomes "release
            // destroy". A single release passes unchanged, so the same expected text serves both
            // formats.
            EXPECT_EQ(events.joinIntoString(" ").replace("release release", "release"), "construct prepare playhead release destroy");
            EXPECT_TRUE(logged("prepare")[0].startsWith("prepare rate=48000 block=256 in=")) << logged("prepare")[0];
        }
}

TEST_F(TestPlugins, GainAtMinusSixDecibelsMultipliesBy0_501187)
{
    for (const auto* format : bothFormats)
        for (const double rate : { 44100.0, 48000.0 })
        {
            SCOPED_TRACE(juce::String(format) + " " + juce::String(rate));
            auto instance = load(format, fileFor(format, "TestGain"), rate);
            ASSERT_TRUE(instance != nullptr);
            auto* gain = parameterNamed(*instance, "Gain");
            ASSERT_NE(gain, nullptr);
            // The range spans 72 dB, so 0.75 gives -60 + 0.75 * 72 = -6 dB, and 10^(-6/20) is
            // 0.501187. It is set before the first block because the comparison starts at sample 0
            // and leaves no room for a ramp.
            gain->setValueNotifyingHost(0.75f); // -60..+12 dB, linear
            instance->prepareToPlay(rate, 512);

            juce::AudioBuffer<float> audio(2, 512);
            // The fixed seed gives the same noise in every run. nextFloat() lies in 0..1 with 1
            // left out, so the samples run from -1 up to just below 1.
            juce::Random random(7);
            for (int channel = 0; channel < 2; ++channel)
                for (int i = 0; i < 512; ++i)
                    audio.setSample(channel, i, random.nextFloat() * 2.0f - 1.0f);
            // Copied first, since process() overwrites the block with its output.
            const juce::AudioBuffer<float> input(audio);
            process(*instance, audio);

            for (int channel = 0; channel < 2; ++channel)
                for (int i = 0; i < 512; ++i)
                    ASSERT_NEAR(audio.getSample(channel, i), input.getSample(channel, i) * 0.501187f, 1e-6)
                        << "channel " << channel << " sample " << i;
        }
}

TEST_F(TestPlugins, LatencyIsReportedAndApplied)
{
    for (const auto* format : bothFormats)
    {
        SCOPED_TRACE(format);
        auto instance = load(format, fileFor(format, "TestLatency"));
        ASSERT_TRUE(instance != nullptr);
        instance->prepareToPlay(44100.0, 512);
        // Parameters take values from 0 to 1: 300 / 10000 = 0.03, which the plug-in must turn into
        // 300 samples.
        parameterNamed(*instance, "Latency")->setValueNotifyingHost(300.0f / 10000.0f);
        auto audio = silentBlock(*instance);
        process(*instance, audio); // a VST3 parameter change arrives with a block
        // The host may learn of the new latency only through the message loop, so it is run until
        // the number arrives. The long limit matters only when the test is failing.
        EXPECT_TRUE(tarnvelle::test::runMessageLoopUntil([&] { return instance->getLatencySamples() == 300; }, untilFailed));

        audio.clear();
        // A single 1.0 at sample 0 must come out at sample 300, with samples 0 to 299 silent. The
        // block before held only zeros, so nothing older can come out of the delay.
        audio.setSample(0, 0, 1.0f);
        process(*instance, audio);
        EXPECT_EQ(audio.findMinMax(0, 0, 300), juce::Range<float>());
        EXPECT_EQ(audio.getSample(0, 300), 1.0f);
    }
}

TEST_F(TestPlugins, SidechainVariantsSeeTheirOwnAndKeyChannels)
{
    // Input channel c carries 0.1 * (c + 1): the main bus comes first, then the key.
    const std::pair<const char*, const char*> seen[] = {
        { "TestSidechain1", "audio main=0.100000 key=-" },
        { "TestSidechain2", "audio main=0.100000 key=0.200000" },
        { "TestSidechain3", "audio main=0.100000,0.200000 key=0.300000" },
        { "TestSidechain4", "audio main=0.100000,0.200000 key=0.300000,0.400000" },
    };
    for (const auto* format : bothFormats)
        for (const auto& [name, line] : seen)
        {
            SCOPED_TRACE(juce::String(name) + " " + format);
            log.deleteFile();
            auto instance = load(format, fileFor(format, name));
            ASSERT_TRUE(instance != nullptr);
            instance->prepareToPlay(44100.0, 64);
            // The input count is enough here, as none of the four variants has more outputs than
            // inputs.
            juce::AudioBuffer<float> audio(instance->getTotalNumInputChannels(), 64);
            for (int channel = 0; channel < audio.getNumChannels(); ++channel)
                juce::FloatVectorOperations::fill(audio.getWritePointer(channel), 0.1f * static_cast<float>(channel + 1), 64);
            process(*instance, audio);
            // One block must give exactly one "audio" line; a second would be joined on with "|"
            // and break the match.
            EXPECT_EQ(logged("audio").joinIntoString("|"), line);
            EXPECT_FLOAT_EQ(audio.getSample(0, 63), 0.1f); // the main input passes through
        }
}

// A play head at 120 BPM, 2.0 s in, playing and looping over beats 4..8.
struct FixedPlayHead final : juce::AudioPlayHead
{
    // The values agree with each other only at 44100 Hz: 2.0 s * 44100 = 88200 samples, and 2.0 s
    // at 120 BPM = 4 beats. The loop from 4 to 8 is one bar of 4/4. Time never advances, so every
    // block is given the same position.
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setTimeInSeconds(2.0);
        info.setTimeInSamples(88200);
        info.setPpqPosition(4.0);
        info.setBpm(120.0);
        info.setTimeSignature(TimeSignature { 4, 4 });
        info.setIsPlaying(true);
        info.setIsLooping(true);
        info.setLoopPoints(LoopPoints { 4.0, 8.0 });
        return info;
    }
};

TEST_F(TestPlugins, InstrumentSoundsForANoteAndLogsPlayHeadAndMidi)
{
    for (const auto* format : bothFormats)
    {
        SCOPED_TRACE(format);
        log.deleteFile();
        auto instance = load(format, fileFor(format, "TestInstrument"));
        ASSERT_TRUE(instance != nullptr);
        FixedPlayHead playHead;
        instance->setPlayHead(&playHead);
        instance->prepareToPlay(44100.0, 512);

        juce::AudioBuffer<float> audio(2, 512);
        audio.clear();
        juce::MidiBuffer midi;
        midi.addEvent(juce::MidiMessage::noteOn(1, 60, 1.0f), 0);
        instance->processBlock(audio, midi);
        // A loose lower limit that only tells sound from silence.
        EXPECT_GT(audio.getMagnitude(0, 0, 512), 0.2f);
        bool noteEchoed = false;
        // processBlock leaves the plug-in's MIDI output in the buffer that brought the input, so a
        // note-on found here was passed through.
        for (const auto event : midi)
            noteEchoed = noteEchoed || event.getMessage().isNoteOn();
        EXPECT_TRUE(noteEchoed);

        // JUCE's VST3 path delivers controllers at the block start, so the
        // note is stopped in a block of its own.
        midi.clear();
        // Controller 123 is MIDI's "all notes off". The check after it wants exact silence from
        // the first sample, so the instrument may have no release tail.
        midi.addEvent(juce::MidiMessage::controllerEvent(1, 123, 0), 0);
        instance->processBlock(audio, midi);
        EXPECT_EQ(audio.getMagnitude(0, 0, 512), 0.0f);

        const auto playHeads = logged("playhead");
        // One line for each of the two blocks. Recording was not set by the play head and so reads
        // 0.
        ASSERT_EQ(playHeads.size(), 2);
        EXPECT_EQ(playHeads[0], "playhead time=2.000000 samples=88200 ppq=4.000000 bpm=120.0000 playing=1 recording=0 "
                                "looping=1 loopStart=4.000000 loopEnd=8.000000");
        // The bytes are hexadecimal: 90 3c 7f is note-on, channel 1, note 60, full velocity; b0 7b
        // 00 is controller 123 with value 0 on channel 1.
        EXPECT_EQ(logged("midi").joinIntoString("|"), "midi pos=0 bytes=903c7f|midi pos=0 bytes=b07b00");
        // The play head was declared after the instance and is destroyed before it, so the
        // instance must let go of the pointer first.
        instance->setPlayHead(nullptr);
    }
}

// Remembers which parameters changed and the order of gesture starts and ends. Callbacks may come
// from the plug-in's own thread while the test polls, so both containers are touched only under
// the mutex.
struct ParameterWatch final : juce::AudioProcessorParameter::Listener
{
    void parameterValueChanged(int index, float) override
    {
        const std::lock_guard lock(mutex);
        changes.insert(index);
    }

    void parameterGestureChanged(int index, bool starting) override
    {
        const std::lock_guard lock(mutex);
        gestures.push_back({ index, starting });
    }

    bool changed(int index)
    {
        const std::lock_guard lock(mutex);
        return changes.count(index) > 0;
    }

    std::mutex mutex;
    std::set<int> changes;
    std::vector<std::pair<int, bool>> gestures;
};

TEST_F(TestPlugins, ParameterChangerChangesFromItsThreadAndTimerWithAndWithoutGestures)
{
    for (const auto* format : bothFormats)
    {
        SCOPED_TRACE(format);
        log.deleteFile();
        auto instance = load(format, fileFor(format, "TestParameterChanger"));
        ASSERT_TRUE(instance != nullptr);
        auto* fromThread = parameterNamed(*instance, "From thread");
        auto* withGesture = parameterNamed(*instance, "Timer with gesture");
        auto* withoutGesture = parameterNamed(*instance, "Timer without gesture");
        ASSERT_TRUE(fromThread != nullptr && withGesture != nullptr && withoutGesture != nullptr);
        ParameterWatch watch;
        // Listening starts before "Run" is switched on, so the first gesture is not missed; a
        // start lost here would upset the alternation checked at the end.
        for (auto* parameter : { fromThread, withGesture, withoutGesture })
            parameter->addListener(&watch);

        instance->prepareToPlay(44100.0, 512);
        parameterNamed(*instance, "Run")->setValueNotifyingHost(1.0f);
        // JUCE's VST3 wrapper hands changes made off its message thread out
        // with the next block, and JUCE 7.0.5's VST3 host passes those on to
        // the edit controller only, never to the hosted parameter: through
        // VST3 only the timer's changes can be seen here.
        const bool threadChangesVisible = juce::String(format) == "VST";
        auto audio = silentBlock(*instance);
        EXPECT_TRUE(tarnvelle::test::runMessageLoopUntil([&] {
            // Each poll processes a block as well, because through VST3 both the "Run" switch and
            // the changes coming back travel with blocks.
            process(*instance, audio);
            // The plug-in's own thread may log its change after the timer's are seen.
            return (watch.changed(fromThread->getParameterIndex()) || ! threadChangesVisible)
                && watch.changed(withGesture->getParameterIndex()) && watch.changed(withoutGesture->getParameterIndex())
                && logged("changed").joinIntoString("|").indexOf("param=fromThread") >= 0;
        }, untilFailed));
        EXPECT_GE(logged("changed").joinIntoString("|").indexOf("param=fromThread"), 0);
        parameterNamed(*instance, "Run")->setValueNotifyingHost(0.0f);
        // Carries "Run" = 0 to the plug-in. The 100 ms of message loop then let changes already
        // under way arrive before the listeners go, which must happen while watch still exists.
        process(*instance, audio);
        tarnvelle::test::runMessageLoopFor(100);
        for (auto* parameter : { fromThread, withGesture, withoutGesture })
            parameter->removeListener(&watch);

        const std::lock_guard lock(watch.mutex);
        ASSERT_FALSE(watch.gestures.empty());
        // Gestures must alternate, start at even places and end at odd ones, and all belong to
        // "Timer with gesture". One from another parameter fails the index check.
        for (size_t i = 0; i < watch.gestures.size(); ++i)
        {
            EXPECT_EQ(watch.gestures[i].first, withGesture->getParameterIndex());
            EXPECT_EQ(watch.gestures[i].second, i % 2 == 0) << "gesture " << i << " out of order";
        }
    }
}

TEST_F(TestPlugins, EditorOpensResizableAt400By150)
{
    for (const auto* format : bothFormats)
    {
        SCOPED_TRACE(format);
        log.deleteFile();
        auto instance = load(format, fileFor(format, "TestEditor"));
        ASSERT_TRUE(instance != nullptr);
        ASSERT_TRUE(instance->hasEditor());
        // The caller owns the editor that createEditorIfNeeded() returns. It is deleted before the
        // instance, since an editor refers to its processor.
        std::unique_ptr<juce::AudioProcessorEditor> editor(instance->createEditorIfNeeded());
        ASSERT_TRUE(editor != nullptr);
        EXPECT_EQ(editor->getWidth(), 400);
        EXPECT_EQ(editor->getHeight(), 150);
        editor.reset();
        // JUCE's VST3 host opens a view once more to answer hasEditor().
        ASSERT_FALSE(logged("editor-open").isEmpty());
        for (const auto& line : logged("editor-open"))
            EXPECT_EQ(line, "editor-open width=400 height=150 resizable=1");
    }
}

TEST_F(TestPlugins, AFileWithoutEntryPointGivesNoTypeAndNoInstance)
{
    for (const auto* format : bothFormats)
    {
        SCOPED_TRACE(format);
        const auto file = fileFor(format, "TestNoFactory");
        // exists() rather than existsAsFile(), because a VST3 plug-in can be a bundle, which is a
        // folder. The check keeps a wrong path from passing as a file without types.
        ASSERT_TRUE(juce::File(file).exists()) << file;
        juce::OwnedArray<juce::PluginDescription> types;
        formatNamed(format)->findAllTypesForFile(types, file);
        EXPECT_TRUE(types.isEmpty());

        // A description filled in by hand skips the scan and asks for an instance directly. That
        // must fail with a message, not just with null.
        juce::PluginDescription guess;
        guess.pluginFormatName = format;
        guess.fileOrIdentifier = file;
        juce::String error;
        EXPECT_TRUE(formats.createPluginInstance(guess, 44100.0, 512, error) == nullptr);
        EXPECT_FALSE(error.trim().isEmpty());
    }
}

// --- misbehaving plug-ins, each in a process of its own ------------------------

enum class Ends { normally, bySigabrt, bySigsegv, hanging };

struct ChildCase
{
    const char* name;
    const char* format;
    std::vector<const char*> arguments;
    bool asScanWorker; // the environment marks the process as a scan worker
    Ends ends;
};

// Each row starts the plug-in host program as a child, with the format, the file and any extra
// arguments, and compares how that child ended. A crash or hang therefore cannot take the test
// process with it.
TEST(MisbehavingTestPlugins, EndOnlyTheirOwnProcessAsDesigned)
{
    const ChildCase cases[] = {
        { "TestCrashOnLoad", "VST3", {}, false, Ends::bySigabrt },
        { "TestCrashOnLoad", "VST", {}, false, Ends::bySigabrt },
        { "TestCrashOutsideScan", "VST3", {}, false, Ends::bySigabrt },
        { "TestCrashOutsideScan", "VST", {}, false, Ends::bySigabrt },
        { "TestCrashOutsideScan", "VST3", { "--PluginScan:p1f" }, false, Ends::normally },
        { "TestCrashOutsideScan", "VST", { "--PluginScan:p1f" }, false, Ends::normally },
        { "TestCrashOutsideScan", "VST3", {}, true, Ends::normally },
        // The scan instantiates once; a further instance is the second.
        { "TestCrashOnSecondLoad", "VST3", { "--instances", "0" }, false, Ends::normally },
        { "TestCrashOnSecondLoad", "VST3", { "--instances", "1" }, false, Ends::bySigabrt },
        { "TestCrashOnSecondLoad", "VST", { "--instances", "1" }, false, Ends::bySigabrt },
        { "TestCrashInProcess", "VST3", { "--set", "Crash=1" }, false, Ends::bySigsegv },
        { "TestCrashInProcess", "VST", { "--set", "Crash=1" }, false, Ends::bySigsegv },
        { "TestHangOnLoad", "VST3", {}, false, Ends::hanging },
        { "TestHangOnLoad", "VST", {}, false, Ends::hanging },
    };
    tarnvelle::test::TempFolder folder;
    // Children inherit the variable set next, so they write to this file and the parent can watch
    // it while they run.
    const auto log = folder / "children.log";
    ::setenv(paths::logVariable, log.getFullPathName().toRawUTF8(), 1);
    for (const auto& c : cases)
    {
        juce::StringArray arguments { paths::pluginHost, c.format, fileFor(c.format, c.name) };
        for (const auto* argument : c.arguments)
            arguments.add(argument);
        SCOPED_TRACE(arguments.joinIntoString(" ") + (c.asScanWorker ? " (scan worker)" : ""));
        log.deleteFile();
        // Looks for the start of a log line, such as "TestHangOnLoad VST pid=", which shows that
        // the plug-in's constructor was reached.
        const auto constructed = [&] { return log.loadFileAsString().contains(juce::String(c.name) + " " + c.format + " pid="); };
        // Set for this one run and removed straight after it, so that later rows do not start as
        // scan workers.
        if (c.asScanWorker)
            ::setenv(paths::scanWorkerVariable, "1", 1);
        tarnvelle::ProcessRunner::Options options;
        options.timeoutMs = 60000;
        juce::uint32 constructedAt = 0;
        if (c.ends == Ends::hanging) // stopped once it has sat in its constructor for a second
            options.shouldStop = [&] {
                // The first poll that finds the log line notes the time, and a later one more than
                // 1000 ms on asks for the stop. Zero means not seen yet, so a child slow to load
                // is not stopped early; the 60 s limit still ends it.
                if (constructedAt == 0 && constructed())
                    constructedAt = juce::Time::getMillisecondCounter();
                return constructedAt != 0 && juce::Time::getMillisecondCounter() - constructedAt > 1000;
            };
        const auto result = tarnvelle::ProcessRunner::run(arguments, options);
        ::unsetenv(paths::scanWorkerVariable);

        ASSERT_TRUE(result.started) << result.startError;
        // Needed above all for rows that end normally: a host that never made the plug-in could
        // exit with 0 too.
        EXPECT_TRUE(constructed()) << "the plug-in was never made\n" << result.output;
        switch (c.ends)
        {
            case Ends::normally: EXPECT_TRUE(result.succeeded()) << result.describe() << "\n" << result.output; break;
            case Ends::bySigabrt: EXPECT_EQ(result.signal, SIGABRT) << result.describe() << "\n" << result.output; break;
            // A run ended through shouldStop is expected to count as timed out. constructedAt
            // tells a hang in the constructor from a child that never got that far.
            case Ends::hanging: EXPECT_TRUE(result.timedOut && constructedAt != 0) << result.describe() << "\n" << result.output; break;
            case Ends::bySigsegv:
#if defined(__SANITIZE_ADDRESS__)
                // AddressSanitizer reports the fault and exits instead.
                EXPECT_TRUE(result.output.contains("SEGV on unknown address")) << result.output;
#else
                EXPECT_EQ(result.signal, SIGSEGV) << result.describe() << "\n" << result.output;
#endif
                break;
        }
    }
    ::unsetenv(paths::logVariable);
}

// --- Debian VST2 fixtures ------------------------------------------------------

struct Fixture
{
    std::string file;
    bool instrument;
    int inputs;
    int outputs;
    // -1 leaves the number of parameters unchecked.
    int parameters;
};

TEST_F(TestPlugins, DebianVst2FixturesLoadAndProcessThroughTheShim)
{
    const Fixture fixtures[] = {
        { paths::dragonflyRoomReverb(), false, 2, 2, 17 },
        { paths::kars(), true, 0, 1, -1 },
        { paths::threeBandEq(), false, 2, 2, 6 },
        { paths::mverb(), false, 2, 2, 9 },
    };
    for (const auto& fixture : fixtures)
    {
        SCOPED_TRACE(fixture.file);
        ASSERT_TRUE(juce::File(fixture.file).existsAsFile()) << paths::missingFixtureHint;
        auto instance = load("VST", fixture.file);
        ASSERT_TRUE(instance != nullptr);
        EXPECT_EQ(description.isInstrument, fixture.instrument);
        EXPECT_EQ(instance->getTotalNumInputChannels(), fixture.inputs);
        EXPECT_EQ(instance->getTotalNumOutputChannels(), fixture.outputs);
        if (fixture.parameters >= 0)
        {
            EXPECT_EQ(instance->getParameters().size(), fixture.parameters);
        }
        // One silent block shows only that prepare, process and release get through; the sound
        // itself is not compared.
        instance->prepareToPlay(44100.0, 512);
        auto audio = silentBlock(*instance);
        process(*instance, audio);
        instance->releaseResources();
    }
}

TEST_F(TestPlugins, ProMHasNoLoadablePlugin)
{
    const auto file = paths::proM();
    // The file has to be there, so that an empty scan result speaks of its contents and not of a
    // missing package.
    ASSERT_TRUE(juce::File(file).existsAsFile()) << paths::missingFixtureHint;
    juce::OwnedArray<juce::PluginDescription> types;
    formatNamed("VST")->findAllTypesForFile(types, file);
    EXPECT_TRUE(types.isEmpty());

    // Asking for an instance without a scan must fail as well, and leave an error text that is
    // more than blanks.
    juce::PluginDescription guess;
    guess.pluginFormatName = "VST";
    guess.fileOrIdentifier = file;
    juce::String error;
    EXPECT_TRUE(formats.createPluginInstance(guess, 44100.0, 512, error) == nullptr);
    EXPECT_FALSE(error.trim().isEmpty());
}
} // namespace
