// The in-tree VST3 and VST2 test plug-ins hosted in tracks: gain and its
// automation in the samples, latency compensated and realigned, side-chain
// channels as wired, the play head, all-notes-off, state byte for byte, and
// files without a plug-in in them.
#include "HostingFixture.h"
#include "PluginEventLog.h"
#include "tests/plugins/testplugins/PlainAutomateKnob.h"

using namespace audioengine;
using namespace audioengine::test;
namespace plugins = tarnvelle::test::plugins;

namespace
{
// Pairs the format name that a scan is given with the function that turns a test plug-in's name
// into the path of its file in that format.
struct Format
{
    juce::String name;
    std::string (*path) (const std::string&);
};

// The order matters: the tests that need a VST2 plug-in take formats[1].
const Format formats[] = { { "VST3", plugins::vst3 }, { "VST", plugins::vst } };

struct BuiltPluginTest : public HostingFixture
{
    // The base class is constructed first, so its temp folder is already there to name the file
    // in. Tests clear the log just before the stretch they look at, so that events from loading or
    // earlier runs are not counted.
    PluginEventLog log { temp / "plugin-events.log" };

    // Scans the plug-in's file for a description and puts the plug-in into the track at the given
    // index. A missing instance is reported with its load error as a non-fatal failure, because a
    // fatal assertion cannot be used in a function that returns a value.
    ExternalPlugin::Ptr load (AudioTrack& t, const Format& format, const std::string& name, int index = 0)
    {
        auto p = addExternal (t, scan (format.path (name), format.name), index);

        if (p != nullptr)
        {
            EXPECT_NE (p->getAudioPluginInstance(), nullptr) << name << " " << format.name << ": " << p->getLoadError();
        }

        return p;
    }

    // Pulls the live context for this many samples and keeps the left side.
    std::vector<float> pull (EditPlaybackContext& context, int numSamples, int block)
    {
        std::vector<float> all, l ((size_t) block), r ((size_t) block);

        for (int done = 0; done < numSamples; done += block)
        {
            // The last block may be shorter: 44100 samples in blocks of 256 are 172 full blocks
            // and one of 68.
            auto n = std::min (block, numSamples - done);
            float* outs[] = { l.data(), r.data() };
            // Passes no inputs and two outputs. Nothing here moves the transport, so one pull
            // after another carries on where the last one ended.
            context.process ({ nullptr, 0, outs, 2, n });
            all.insert (all.end(), l.begin(), l.begin() + n);
        }

        return all;
    }

    // Reads a comma-separated list from a log field, so "0.3,0.7" gives two values. A lone "-"
    // stands for no channels and gives an empty list instead of a zero.
    static std::vector<float> numbers (const juce::String& text)
    {
        std::vector<float> values;

        if (text != "-")
            for (auto& v : juce::StringArray::fromTokens (text, ",", {}))
                values.push_back (v.getFloatValue());

        return values;
    }
};

// "gain" runs -60..+12 dB linearly over its normalised range.
float gainFactor (float normalised) { return (float) std::pow (10.0, (-60.0 + 72.0 * normalised) / 20.0); }
} // namespace

TEST_F (BuiltPluginTest, GainAtMinusSixDecibelsAndACurveOnItShowInTheSamples)
{
    for (double rate : { 44100.0, 48000.0 })
    {
        // One second of a mono 440 Hz sine at half scale. The rate is in the name so that the two
        // files stay apart.
        auto sine = writeWav ("sine" + juce::String ((int) rate), rate, 1, (int) rate,
                              [rate] (int, int i) { return 0.5f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 440.0 * i / rate); });

        for (auto& format : formats)
        {
            auto& edit = newEdit();
            auto t = addTrack (edit);
            t->insertWaveClip ("sine", sine, { range (0.0, 1.0), {} });
            auto p = load (*t, format, "TestGain");
            auto* gain = parameterNamed (*p, "Gain");
            ASSERT_NE (gain, nullptr);
            // 0.75 is -60 + 72 * 0.75 = -6 dB, a factor of 10^(-6/20) = 0.501187, which the
            // comparison below uses.
            gain->setParameter (0.75f, juce::sendNotification);

            auto plain = renderEdit (paramsFor (edit, 0.0, 0.5, rate));
            // The same render with plug-ins left out is the reference. Whatever the clip's own
            // path does to the sine is in both renders, so only the gain is left to differ.
            auto source = renderEdit ([&] { auto q = paramsFor (edit, 0.0, 0.5, rate); q.usePlugins = false; return q; }());
            // Fatal, because the loop below indexes both by the length of the first.
            ASSERT_EQ (plain.left.size(), source.left.size());
            float worst = 0;

            for (size_t i = 0; i < plain.left.size(); ++i)
                worst = std::max (worst, std::abs (plain.left[i] - source.left[i] * 0.501187f));

            EXPECT_LE (worst, 1.0e-6f) << format.name << " at " << rate;

            // From -6 dB at 0 s to -24 dB at 1 s, taken at the start of each 512-sample block.
            auto& curve = gain->getCurve();
            // The curve is straight in the normalised value, which after t seconds is 0.75 - 0.25
            // * t, and so it is straight in decibels too.
            curve.addPoint (TimePosition::fromSeconds (0.0), 0.75f, 0.0f, nullptr);
            curve.addPoint (TimePosition::fromSeconds (1.0), 0.5f, 0.0f, nullptr);
            auto curved = renderEdit (paramsFor (edit, 0.0, 0.5, rate));

            for (int i : { 100, 5000, 12000, 20000 })
            {
                // The integer division takes the sample back to the start of its block. Sample
                // 5000 falls in the block at 4608, which at 44100 Hz is 0.1045 s, giving a value
                // of about 0.7239 or -7.88 dB.
                auto value = 0.75f - 0.25f * (float) ((i / 512) * 512 / rate);
                EXPECT_NEAR (curved.left[(size_t) i], source.left[(size_t) i] * gainFactor (value), 1.0e-6f)
                    << format.name << " at " << rate << ", sample " << i;
            }
        }
    }
}

TEST_F (BuiltPluginTest, LatencyIsCompensatedAndAChangeWhilePlayingRealigns)
{
    auto impulse = impulseFile (44100);

    for (auto& format : formats)
    {
        // A disabled plug-in has to line up as well, so switching it off must not move its track
        // against the others.
        for (bool enabled : { true, false })
        {
            auto& edit = newEdit();
            // Both tracks play the same impulse and only one goes through the plug-in. Lined up,
            // they add to a single peak of 2. Out of line, they would leave two peaks of 1 with
            // the latency between them.
            auto plain = addTrack (edit), delayed = addTrack (edit);
            plain->insertWaveClip ("i", impulse, { range (1.0, 1.5), {} });
            delayed->insertWaveClip ("i", impulse, { range (1.0, 1.5), {} });
            auto p = load (*delayed, format, "TestLatency");
            // The parameter's 0..1 covers 10000 samples, so this asks for a latency of 300
            // samples.
            parameterNamed (*p, "Latency")->setParameter (300.0f / 10000.0f, juce::sendNotification);
            p->setEnabled (enabled);

            auto r = renderEdit (paramsFor (edit, 0.0, 2.0));
            auto [at, peak] = peakOf (r.left);
            // The clip starts at 1 s, which is sample 44100. Compensation must not push the sum
            // later, so the position is checked as well as the height.
            EXPECT_EQ (at, 44100u) << format.name << " enabled " << enabled;
            EXPECT_NEAR (peak, 2.0f, 1e-6f) << format.name << " enabled " << enabled;
            EXPECT_EQ (loudestExcept (r.left, at), 0.0f) << format.name << " enabled " << enabled;

            if (! enabled)
                continue;

            // Live: 500 samples set while playing; after the rebuild one impulse again.
            auto& transport = edit.getTransport();
            // Starts half a second before the impulse, which leaves room to change the latency and
            // rebuild before it sounds.
            transport.setPosition (TimePosition::fromSeconds (0.5));
            ASSERT_TRUE (transport.ensureContextAllocated());
            auto& context = *transport.getCurrentPlaybackContext();
            // The block size matches the one pulled with below.
            context.setDeviceFormat (44100, 256);
            transport.play();
            transport.dispatchPendingRebuild();   // nothing older than the change below
            pull (context, 4096, 256);

            // Read before the change, so that the wait below can tell a new rebuild from those
            // already done.
            auto rebuilds = transport.getNumRebuilds();
            parameterNamed (*p, "Latency")->setParameter (500.0f / 10000.0f, juce::sendNotification);
            pull (context, 512, 256);   // a plug-in may take its new value with the next block
            // The rebuild comes through the message loop, which therefore has to run here. The
            // wait ends as soon as the count goes up.
            ASSERT_TRUE (tarnvelle::test::runMessageLoopUntil ([&] { return transport.getNumRebuilds() > rebuilds; }, 20000)) << format.name;
            EXPECT_NEAR (p->getLatencySeconds() * 44100.0, 500.0, 1e-6) << format.name;

            // 4608 samples have been pulled since 0.5 s, so this second of audio starts near 0.6 s
            // and takes in the impulse at 1 s.
            auto live = pull (context, 44100, 256);
            // The position within the pull is not checked. It only marks the one sample to leave
            // out when looking for anything else that is not silent.
            auto [liveAt, livePeak] = peakOf (live);
            EXPECT_NEAR (livePeak, 2.0f, 1e-6f) << format.name;
            EXPECT_EQ (loudestExcept (live, liveAt), 0.0f) << format.name;
            transport.stop();
        }
    }
}

// A render runs a hosted plug-in offline, and the live graph built after it
// takes it back in real time.
TEST_F (BuiltPluginTest, ARenderRunsAHostedPluginOfflineAndLivePlayInRealTime)
{
    auto impulse = impulseFile (44100);

    for (auto& format : formats)
    {
        auto& edit = newEdit();
        auto t = addTrack (edit);
        t->insertWaveClip ("i", impulse, { range (0.0, 0.5), {} });
        auto p = load (*t, format, "TestGain");
        auto& transport = edit.getTransport();
        ASSERT_TRUE (transport.ensureContextAllocated());
        // Building the live graph is enough to set real-time mode. Nothing has been played yet.
        EXPECT_FALSE (p->getAudioPluginInstance()->isNonRealtime()) << format.name;

        renderEdit (paramsFor (edit, 0.0, 0.5));
        // The mode stays offline once the render is over. The engine's own flag and the one the
        // plug-in instance sees are both checked, since they could drift apart.
        EXPECT_TRUE (p->isProcessingOffline()) << format.name;
        EXPECT_TRUE (p->getAudioPluginInstance()->isNonRealtime()) << format.name;

        // Asking for the context again, still without playing, must bring both flags back.
        ASSERT_TRUE (transport.ensureContextAllocated());
        EXPECT_FALSE (p->isProcessingOffline()) << format.name;
        EXPECT_FALSE (p->getAudioPluginInstance()->isNonRealtime()) << format.name;
    }
}

// A VST2 plug-in that sets its latency in its own structure once it
// processes, and tells the host nothing: live play realigns once it has
// reported, and a render lines it up from the start.
TEST_F (BuiltPluginTest, ALatencyReportedOnlyOnceThePluginProcessesIsMadeUp)
{
    auto impulse = impulseFile (44100);
    auto& edit = newEdit();
    auto plain = addTrack (edit), delayed = addTrack (edit);
    plain->insertWaveClip ("i", impulse, { range (1.0, 1.5), {} });
    delayed->insertWaveClip ("i", impulse, { range (1.0, 1.5), {} });
    // The plug-in is on one of two equal tracks, so a latency that is not made up splits the
    // summed impulse in two.
    auto p = load (*delayed, formats[1], "TestLateLatency");

    auto& transport = edit.getTransport();
    transport.setPosition (TimePosition::fromSeconds (0.5));
    ASSERT_TRUE (transport.ensureContextAllocated());
    auto& context = *transport.getCurrentPlaybackContext();
    context.setDeviceFormat (44100, 256);
    // Clears any rebuild left over from loading, so that the next one counted comes from the
    // plug-in's report.
    transport.dispatchPendingRebuild();
    // The first live graph is therefore built with nothing to compensate.
    EXPECT_EQ (p->getLatencySeconds(), 0.0) << "nothing reported before it processes";
    auto rebuilds = transport.getNumRebuilds();
    transport.play();
    // Eight blocks give the plug-in the chance to process and set its latency. The message loop
    // then has to notice it, as the plug-in sends no message.
    pull (context, 2048, 256);
    ASSERT_TRUE (tarnvelle::test::runMessageLoopUntil ([&] { return transport.getNumRebuilds() > rebuilds; }, 20000))
        << "the latency it reported asks for a rebuild";
    EXPECT_NEAR (p->getLatencySeconds() * 44100.0, 220.0, 1e-6);

    // Carries on from 2048 samples after 0.5 s, so the impulse is still ahead and passes through
    // the rebuilt graph.
    auto live = pull (context, 44100, 256);
    auto [liveAt, livePeak] = peakOf (live);
    EXPECT_NEAR (livePeak, 2.0f, 1e-6f);
    EXPECT_EQ (loudestExcept (live, liveAt), 0.0f);
    transport.stop();

    // The render also fixes where the impulse lands, which the live part leaves open.
    auto r = renderEdit (paramsFor (edit, 0.0, 2.0));
    auto [at, peak] = peakOf (r.left);
    EXPECT_EQ (at, 44100u);
    EXPECT_NEAR (peak, 2.0f, 1e-6f);
    EXPECT_EQ (loudestExcept (r.left, at), 0.0f);
}

// A VST2 plug-in that tells the host of a change made in its editor in its
// own units (decibels, as plug-ins of some frameworks do): the engine reads
// the value back on the plug-in's 0..1 scale, for the value and for listeners.
TEST_F (BuiltPluginTest, AValueReportedInThePluginsOwnUnitsIsReadBackOnItsScale)
{
    // Keeps each value the engine passes to listeners, in order, so that the last one can be
    // compared with the value the engine holds.
    struct Heard : AutomatableParameter::Listener
    {
        void parameterChanged (AutomatableParameter&, float v) override { values.push_back (v); }
        std::vector<float> values;
    };

    auto& edit = newEdit();
    auto p = load (*addTrack (edit), formats[1], "TestPlainAutomate");
    auto* gain = parameterNamed (*p, "Gain");
    ASSERT_NE (gain, nullptr);
    Heard heard;
    // The listener is a local object, so it is removed again at the end of the test before it goes
    // out of scope.
    gain->addListener (&heard);

    // -21.4, 10 and -60 cannot be mistaken for normalised values, but 0.5 could: taken as it is,
    // it would pass for the middle of the range.
    for (float decibels : { -21.4f, 10.0f, -60.0f, 0.5f })
    {
        // Emptied for each turn, so a value heard earlier cannot stand in for a notification that
        // did not come.
        heard.values.clear();
        // Turns the knob on the plug-in's side, so the change has to travel from the plug-in to
        // the engine and not the other way.
        ASSERT_TRUE (plugins::turnPlainAutomateKnob (*p->getAudioPluginInstance(), decibels));
        const auto expected = plugins::plainAutomateNormalised (decibels);
        EXPECT_NEAR (gain->getCurrentValue(), expected, 1e-6f) << decibels << " dB";
        EXPECT_NEAR (p->getAudioPluginInstance()->getParameters()[0]->getValue(), expected, 1e-6f) << decibels << " dB";
        ASSERT_FALSE (heard.values.empty()) << decibels << " dB";
        // Only the last value has to be right; others may be heard before it.
        EXPECT_NEAR (heard.values.back(), expected, 1e-6f) << decibels << " dB";
    }

    gain->removeListener (&heard);
}

TEST_F (BuiltPluginTest, SideChainChannelsArriveAsWiredAndTheKeyIsSilentWithoutASource)
{
    // The four channels hold different constants, so a level tells which of them were added: 0.3 +
    // 0.4 = 0.7 is both key channels, and 0.1 + 0.2 = 0.3 both of the track's own.
    auto own = writeWav ("own", 44100, 2, 44100, [] (int ch, int) { return ch == 0 ? 0.1f : 0.2f; });
    auto key = writeWav ("key", 44100, 2, 44100, [] (int ch, int) { return ch == 0 ? 0.3f : 0.4f; });

    // By input channel count, the wires a key input gets; what the main and
    // key inputs then carry with a key source, and without one.
    struct Case { int inputs; std::vector<std::pair<int, int>> wires; std::vector<float> keyed, unkeyed; };
    // In a wire, sources 0 and 1 are the track's left and right, and 2 and 3 are the key's. With
    // two inputs, 0 and 1 both go to input 0 and make 0.3, while 2 and 3 go to input 1 and make
    // 0.7, or 0 without a key track.
    const Case cases[] = {
        { 1, { { 0, 0 }, { 1, 0 } }, { 0.3f }, { 0.3f } },
        { 2, { { 0, 0 }, { 1, 0 }, { 2, 1 }, { 3, 1 } }, { 0.3f, 0.7f }, { 0.3f, 0.0f } },
        { 3, { { 0, 0 }, { 1, 1 }, { 2, 2 }, { 3, 2 } }, { 0.1f, 0.2f, 0.7f }, { 0.1f, 0.2f, 0.0f } },
        { 4, { { 0, 0 }, { 1, 1 }, { 2, 2 }, { 3, 3 } }, { 0.1f, 0.2f, 0.3f, 0.4f }, { 0.1f, 0.2f, 0.0f, 0.0f } },
    };

    for (auto& format : formats)
    {
        for (auto& c : cases)
        {
            for (bool withSource : { true, false })
            {
                auto name = "TestSidechain" + std::to_string (c.inputs);
                auto& edit = newEdit();
                auto keyTrack = addTrack (edit), t = addTrack (edit);
                keyTrack->insertWaveClip ("key", key, { range (0.0, 1.0), {} });
                t->insertWaveClip ("own", own, { range (0.0, 1.0), {} });
                auto p = load (*t, format, name);

                juce::StringArray ins;
                p->getChannelNames (&ins, nullptr);
                EXPECT_EQ (ins.size(), c.inputs) << name << " " << format.name;
                // A plug-in with a single input has no channel left for a key, so it must not
                // offer a side chain.
                EXPECT_EQ (p->canSidechain(), c.inputs > 1) << name << " " << format.name;

                // The wires are made whether or not there is a source. Without one, the key's
                // wires stay and must carry silence.
                for (auto [src, dst] : c.wires)
                    p->makeConnection (src, dst, nullptr);

                if (withSource)
                    p->setSidechainSourceID (keyTrack->itemID);

                log.clear();
                renderEdit (paramsFor (edit, 0.0, 0.1));
                // The last event is the one compared, so the levels come from the end of the
                // render.
                auto audio = log.events ("audio", name);
                ASSERT_FALSE (audio.empty()) << name << " " << format.name;

                // The main channels come first and the key channels after them, the order in which
                // the cases list their levels.
                auto seen = numbers (audio.back()["main"]);
                for (auto v : numbers (audio.back()["key"]))
                    seen.push_back (v);

                auto& expected = withSource ? c.keyed : c.unkeyed;
                // Fatal, because the loop below uses one length to index both lists.
                ASSERT_EQ (seen.size(), expected.size()) << name << " " << format.name;

                for (size_t ch = 0; ch < seen.size(); ++ch)
                    EXPECT_NEAR (seen[ch], expected[ch], 1e-5f) << name << " " << format.name << " channel " << ch << " source " << withSource;
            }
        }
    }
}

TEST_F (BuiltPluginTest, ThePlayHeadAt120BpmFromTwoSecondsGivesBeatFourAndTheLoop)
{
    for (auto& format : formats)
    {
        for (bool looping : { false, true })
        {
            auto& edit = newEdit();
            auto t = addTrack (edit);
            load (*t, format, "TestGain");
            auto& transport = edit.getTransport();
            transport.setLoopRange (range (1.0, 3.0));
            transport.setLooping (looping);
            // Two seconds lies inside the loop from 1 to 3 s, so the same position holds with
            // looping on and off.
            transport.setPosition (TimePosition::fromSeconds (2.0));
            ASSERT_TRUE (transport.ensureContextAllocated());
            auto& context = *transport.getCurrentPlaybackContext();
            context.setDeviceFormat (44100, 512);
            // Cleared before playing, so the first event logged belongs to the first live block.
            log.clear();
            transport.play();
            pull (context, 512, 512);
            transport.stop();

            auto heads = log.events ("playhead", "TestGain");
            ASSERT_FALSE (heads.empty()) << format.name;
            auto& first = heads.front();
            EXPECT_EQ (first["playing"], "1") << format.name;
            // At 120 BPM a second is two quarter notes, so 2 s is 4.0. The loop from 1 to 3 s
            // becomes 2.0 to 6.0 in the same way, and the sample position is 2 * 44100 = 88200.
            EXPECT_EQ (first["ppq"].getDoubleValue(), 4.0) << format.name;
            EXPECT_EQ (first["bpm"].getDoubleValue(), 120.0) << format.name;
            EXPECT_EQ (first["samples"], "88200") << format.name;
            EXPECT_EQ (first["looping"], looping ? "1" : "0") << format.name;

            if (looping)
            {
                EXPECT_EQ (first["loopStart"].getDoubleValue(), 2.0) << format.name;
                EXPECT_EQ (first["loopEnd"].getDoubleValue(), 6.0) << format.name;
            }
        }
    }
}

TEST_F (BuiltPluginTest, TheInstrumentSoundsForANoteAndHearsPanicAndSeeksAsAllNotesOff)
{
    for (auto& format : formats)
    {
        auto& edit = newEdit();
        auto t = addTrack (edit);
        auto synth = load (*t, format, "TestInstrument");
        EXPECT_TRUE (synth->isSynth()) << format.name;
        EXPECT_TRUE (synth->takesMidiInput()) << format.name;

        auto clip = t->insertMIDIClip ("m", range (0.0, 1.0));
        // Half a beat is a quarter of a second at 120 BPM, so the note ends at sample 11025.
        clip->getSequence().addNote (69, BeatPosition::fromBeats (0.0), BeatDuration::fromBeats (0.5), 127, 0, nullptr);
        auto r = renderEdit (paramsFor (edit, 0.0, 0.5));
        auto [at, peak] = peakOf (r.left);
        EXPECT_GT (std::abs (peak), 0.2f) << format.name;
        EXPECT_LT (at, 11025u) << format.name;   // while the note lasts, 0 - 0.25 s
        // Starts 975 samples after the note's end, which gives the instrument that long to fall
        // silent.
        EXPECT_EQ (*std::max_element (r.left.begin() + 12000, r.left.end()), 0.0f) << format.name;

        auto& transport = edit.getTransport();
        ASSERT_TRUE (transport.ensureContextAllocated());
        auto& context = *transport.getCurrentPlaybackContext();
        context.setDeviceFormat (44100, 512);
        transport.play();
        // One block is played before the log is cleared, so messages sent when playback starts are
        // not counted.
        pull (context, 512, 512);

        // Counts the all-notes-off messages in the log for each channel from 1 to 16. The bytes
        // are logged as hex: b37b00 is a controller message on the fourth channel, number 7b (123,
        // all notes off), value 0, and it counts for channel 4.
        auto allNotesOffPerChannel = [&]
        {
            std::map<int, int> count;

            for (auto& e : log.events ("midi", "TestInstrument"))
            {
                auto bytes = e["bytes"];
                if (bytes.length() == 6 && bytes.substring (0, 1) == "b" && bytes.substring (2) == "7b00")
                    ++count[bytes.substring (1, 2).getHexValue32() + 1];
            }

            return count;
        };

        log.clear();
        // The messages reach the plug-in when audio is processed, so a block is pulled before the
        // log is read.
        synth->midiPanic();
        pull (context, 512, 512);
        auto afterPanic = allNotesOffPerChannel();

        // The log is not cleared between the panic and the seek, so the counts add up: 1 per
        // channel after the first and 2 after the second.
        transport.setPosition (TimePosition::fromSeconds (0.25));
        pull (context, 512, 512);
        auto afterSeek = allNotesOffPerChannel();
        transport.stop();

        for (int ch = 1; ch <= 16; ++ch)
        {
            // A channel that got no message is missing from the map and reads as 0, so it fails
            // here too.
            EXPECT_EQ (afterPanic[ch], 1) << format.name << " channel " << ch;
            EXPECT_EQ (afterSeek[ch], 2) << format.name << " channel " << ch;
        }
    }
}

TEST_F (BuiltPluginTest, StateComesBackByteForByteInACopy)
{
    for (auto& format : formats)
    {
        auto& edit = newEdit();
        auto p = load (*addTrack (edit), format, "TestParameterChanger");
        // Two parameters are moved to different values so that the state is not just the plug-in's
        // defaults.
        parameterNamed (*p, "From thread")->setParameter (0.3f, juce::sendNotification);
        parameterNamed (*p, "Timer with gesture")->setParameter (0.6f, juce::sendNotification);
        juce::MemoryBlock original;
        p->getAudioPluginInstance()->getStateInformation (original);

        auto* copy = copyOf (edit);
        ExternalPlugin* copied = nullptr;

        // The copy's list can hold plug-ins of other kinds, so the cast picks out the hosted one.
        // The edit was given only one.
        for (auto* q : getAllPlugins (*copy, false))
            if (auto* e = dynamic_cast<ExternalPlugin*> (q))
                copied = e;

        ASSERT_NE (copied, nullptr) << format.name;
        ASSERT_NE (copied->getAudioPluginInstance(), nullptr) << format.name;
        juce::MemoryBlock restored;
        copied->getAudioPluginInstance()->getStateInformation (restored);
        // MemoryBlock compares size and contents, so a state that is longer or shorter fails as
        // well.
        EXPECT_EQ (restored, original) << format.name;
        // The engine's own view of the parameter must follow the restored state too, not just the
        // plug-in's data.
        EXPECT_FLOAT_EQ (parameterNamed (*copied, "From thread")->getCurrentValue(), 0.3f) << format.name;
    }
}

TEST_F (BuiltPluginTest, AFileWithoutAPluginEntryGivesNoInstanceAndATrimmedLoadError)
{
    auto& edit = newEdit();
    auto t = addTrack (edit);

    for (auto& format : formats)
    {
        // The description is filled in by hand instead of by a scan, so the plug-in is asked for
        // even though its file offers none.
        juce::PluginDescription d;
        d.name = "TestNoFactory";
        d.fileOrIdentifier = format.path ("TestNoFactory");
        // Makes sure the file is there, so that the error below comes from what is in it and not
        // from a missing file.
        ASSERT_TRUE (juce::File (d.fileOrIdentifier).exists()) << d.fileOrIdentifier;
        auto p = addExternal (*t, d);
        EXPECT_EQ (p->getAudioPluginInstance(), nullptr) << format.name;
        // Without this, the missing instance could simply be one still being created.
        EXPECT_FALSE (p->isInitialisingAsync()) << format.name;
        EXPECT_TRUE (p->getLoadError().isNotEmpty()) << format.name;
        // Trimming must change nothing, so the message has no spaces or line breaks at either end.
        EXPECT_EQ (p->getLoadError(), p->getLoadError().trim()) << format.name;
    }
}
