// Mix semantics: pan laws, fader, solo, sends, outputs, masks and gating.
#include "PlaybackFixture.h"
#include "tests/audioengine_playback/TestDuckerPlugin.h"

using namespace audioengine;
using namespace audioengine::test;

namespace
{
// Feeds tracks with constant-valued clips, so a single sample of the rendered output shows the
// gain and the set of tracks that reached it. Most tests build an edit through `trackWithDc`,
// change routing, solo, sends or plug-ins, and read the result through `levels`, which renders
// offline; a few also drive the playback context block by block to compare live playback. Mono
// clips pass the default pan law at unity, so expected values are plain sums of the clip levels
// unless a test changes a gain.
struct MixTest : public PlaybackFixture
{
    juce::File dc (float value, int channels = 1)
    {
        // The value and the channel count are both in the file name, so clips with different
        // content get different files. The file is one second long: 44100 samples at 44100 Hz.
        return writeWav ("dc" + juce::String (value) + "_" + juce::String (channels), 44100, channels, 44100,
                         [value] (int, int) { return value; });
    }

    AudioTrack::Ptr trackWithDc (Edit& edit, float value, int channels = 1)
    {
        auto t = addTrack (edit);
        // The clip covers 0 to 1 s, well past the 0.1 s that `quick` renders, so the middle sample
        // is inside it.
        t->insertWaveClip ("dc", dc (value, channels), { range (0.0, 1.0), {} });
        return t;
    }

    // The rendered level (left, right) in the middle of a short render.
    std::pair<float, float> levels (Edit& edit, Renderer::Parameters p)
    {
        // `p` is this call's own copy, so a caller can render several times with the same
        // parameters.
        auto r = renderEdit (p);
        // An EXPECT, since gtest's ASSERT macros return without a value and cannot be used in a
        // function that returns one.
        EXPECT_TRUE (r.error.isEmpty()) << r.error;
        auto mid = r.left.size() / 2;
        return { r.left[mid], r.right[mid] };
    }

    std::pair<float, float> levels (Edit& edit) { return levels (edit, quick (edit)); }

    // Builds new parameters on each call, so track masks set for one render do not carry over to
    // the next.
    Renderer::Parameters quick (Edit& edit)
    {
        auto p = paramsFor (edit, 0.0, 0.1);
        p.checkNodesForAudio = false;
        return p;
    }
};
} // namespace

TEST_F (MixTest, VolumeLawsBalanceAndFaderCap)
{
    struct Case { int law; float expected; };

    // With the pan at its default, a mono level of 1 comes out as the law's centre gain. The
    // expected gains are powers of one half: 0.5^(5/12) = 0.7492, 0.5^(1/2) = 0.7071, 0.5^(3/4) =
    // 0.5946 and 0.5^1 = 0.5, or about -2.5, -3, -4.5 and -6 dB.
    for (auto c : { Case { 1, 0.7492f }, Case { 2, 0.7071f }, Case { 3, 0.5946f }, Case { 4, 0.5f } })
    {
        auto& edit = newEdit();
        auto t = trackWithDc (edit, 1.0f);
        t->getVolumePlugin()->setPanLaw (c.law);
        auto [l, r] = levels (edit);
        EXPECT_NEAR (l, c.expected, 1e-4) << c.law;
        EXPECT_NEAR (r, c.expected, 1e-4) << c.law;
    }

    auto& edit = newEdit();
    auto t = trackWithDc (edit, 1.0f, 2);
    // On a stereo clip the pan acts as a balance: halfway right takes the left down to 1 - 0.5 =
    // 0.5 and leaves the right at 1, with no boost.
    t->getVolumePlugin()->setPan (0.5f);
    auto [l, r] = levels (edit);
    EXPECT_NEAR (l, 0.5f, 1e-6);
    EXPECT_NEAR (r, 1.0f, 1e-6);

    t->getVolumePlugin()->setPan (0.0f);
    // 12 dB is above the fader's top, so the slider stops at 1.0 and the gain at +6 dB, about
    // 1.995. The pan goes back to 0 first so that the left channel shows the fader alone.
    t->getVolumePlugin()->setVolumeDb (12.0f);
    EXPECT_FLOAT_EQ (t->getVolumePlugin()->getSliderPos(), 1.0f);
    EXPECT_NEAR (levels (edit).first, juce::Decibels::decibelsToGain (6.0f), 1e-4);
}

TEST_F (MixTest, SoloMuteOutputsAndMasks)
{
    auto& edit = newEdit();
    // The levels are powers of two, so every set of heard tracks has its own sum: 27, for example,
    // can only be 1 + 2 + 8 + 16, with C missing.
    auto a = trackWithDc (edit, 1.0f), b = trackWithDc (edit, 2.0f), c = trackWithDc (edit, 4.0f);
    auto d = trackWithDc (edit, 8.0f), e = trackWithDc (edit, 16.0f);
    b->setSoloIsolate (true);
    d->getOutput().setOutputToTrack (e.get());

    // 1 + 2 + 4 + 8 + 16: isolating B silences nobody while no track is soloed, and D arrives
    // once, through E.
    EXPECT_NEAR (levels (edit).first, 31.0f, 1e-4);

    a->setSolo (true);
    e->setSolo (true);
    // A, isolated B, and E with D feeding it; C is silenced.
    EXPECT_NEAR (levels (edit).first, 1.0f + 2.0f + 16.0f + 8.0f, 1e-4);

    a->setSolo (false);
    e->setSolo (false);
    e->setMute (true);
    // Muting E silences what reaches the master through it.
    EXPECT_NEAR (levels (edit).first, 1.0f + 2.0f + 4.0f, 1e-4);
    e->setMute (false);

    // "(no output)" is processed but reaches nothing.
    c->getOutput().setOutputByName ("(no output)");
    EXPECT_NEAR (levels (edit).first, 1.0f + 2.0f + 8.0f + 16.0f, 1e-4);

    // Only D (index 3) rendered: its destination is outside the mask, so it is heard alone.
    auto p = quick (edit);
    // Bits count tracks in edit order from 0, so A to E are 0 to 4.
    p.tracksToDo.setBit (3);
    EXPECT_NEAR (levels (edit, p).first, 8.0f, 1e-4);

    // A silent track is processed but not in the output sum.
    auto q = quick (edit);
    // Bit 0 is A. C still has no output from the step above, so the sum is 27 - 1 = 26.
    q.silentTracks.setBit (0);
    EXPECT_NEAR (levels (edit, q).first, 2.0f + 8.0f + 16.0f, 1e-4);
}

TEST_F (MixTest, ASoloedReturnHearsTheSendsOfTracksItsSoloSilences)
{
    // Soloing a return used to silence the sends that feed it along with
    // their tracks: the device played nothing while the bus was soloed.
    auto& edit = newEdit();
    auto source = trackWithDc (edit, 1.0f, 2);
    auto other = trackWithDc (edit, 4.0f, 2);
    auto bus = addTrack (edit), chained = addTrack (edit);
    // The send and the return are linked by the same bus number, 3. The bus track has no clips, so
    // whatever it plays came through the send.
    auto send = dynamic_cast<AuxSendPlugin*> (source->getPluginList().insertPlugin (AuxSendPlugin::create (3), 0).get());
    bus->getPluginList().insertPlugin (AuxReturnPlugin::create (3), 0);
    ASSERT_NE (send, nullptr);
    send->setGainDb (-6.0f);
    send->refreshAudioThreadCopies();
    const auto sent = juce::Decibels::decibelsToGain (-6.0f);

    struct Case { const char* name; std::function<void()> set; float level; };
    // The cases share one edit and must run in this order: each `set` changes only what differs
    // from the state the previous case left. The third, for example, mutes the source while the
    // return is still soloed, and the fourth undoes both before it routes the return into
    // `chained`.
    const Case cases[] {
        { "no solo: both tracks and the return", [] {}, 1.0f + 4.0f + sent },
        { "the return soloed: the send only", [&] { bus->setSolo (true); }, sent },
        { "its source muted too: nothing", [&] { source->setMute (true); }, 0.0f },
        { "the return's destination soloed", [&] { source->setMute (false); bus->setSolo (false); bus->getOutput().setOutputToTrack (chained.get()); chained->setSolo (true); }, sent },
        { "another track soloed: the return hears nothing", [&] { chained->setSolo (false); other->setSolo (true); }, 4.0f },
    };
    for (auto& c : cases)
    {
        c.set();
        EXPECT_NEAR (levels (edit).first, c.level, 1e-4) << c.name;
    }
}

TEST_F (MixTest, SendsPanDepthMuteAndFollowFader)
{
    struct Case { const char* name; int channels; std::function<void (AuxSendPlugin&, AudioTrack& source)> setUp; float left, right; };

    // Sends at a centred pan give a mono source the gain of the pan depth: 0.7071 at -3 dB, which
    // applies when no depth is set, and 0.5 at -6 dB. The mute parameter switches at 0.5, so 0.49
    // still passes the full level. Muting the source track silences its send too.
    std::vector<Case> cases {
        { "mono, pan 0, depth -3", 1, [] (AuxSendPlugin& s, AudioTrack&) { s.panLParam->setParameter (0.0f, juce::sendNotification); s.state.setProperty (IDs::sendPanLaw, 1, nullptr); }, 0.7071f, 0.7071f },
        { "mono, pan 0, depth -6", 1, [] (AuxSendPlugin& s, AudioTrack&) { s.panLParam->setParameter (0.0f, juce::sendNotification); s.state.setProperty (IDs::sendPanLaw, 1, nullptr); s.state.setProperty (IDs::sendPanDepth, -6.0, nullptr); }, 0.5f, 0.5f },
        { "stereo default: identity", 2, [] (AuxSendPlugin&, AudioTrack&) {}, 1.0f, 1.0f },
        { "send mute 0.5", 1, [] (AuxSendPlugin& s, AudioTrack&) { s.muteParam->setParameter (0.5f, juce::sendNotification); }, 0.0f, 0.0f },
        { "send mute 0.49", 2, [] (AuxSendPlugin& s, AudioTrack&) { s.muteParam->setParameter (0.49f, juce::sendNotification); }, 1.0f, 1.0f },
        { "muted source", 2, [] (AuxSendPlugin&, AudioTrack& t) { t.setMute (true); }, 0.0f, 0.0f },
        { "-6 dB level", 2, [] (AuxSendPlugin& s, AudioTrack&) { s.setGainDb (-6.0f); }, 0.5012f, 0.5012f },
        { "follows a -6 dB fader", 2, [] (AuxSendPlugin& s, AudioTrack& t) { s.state.setProperty (IDs::sendFollowsTrackFader, true, nullptr); t.getVolumePlugin()->setVolumeDb (-6.0f); }, 0.5012f, 0.5012f },
    };

    for (auto& c : cases)
    {
        auto& edit = newEdit();
        auto source = trackWithDc (edit, 1.0f, c.channels);
        auto bus = addTrack (edit);
        // The source itself goes nowhere, so the master hears only the return.
        source->getOutput().setOutputByName ("(no output)");
        // Index 0 puts the send first in the plug-in list, ahead of the fader; the fader's -6 dB
        // reaches it only through the `sendFollowsTrackFader` property.
        auto send = dynamic_cast<AuxSendPlugin*> (source->getPluginList().insertPlugin (AuxSendPlugin::create (4), 0).get());
        bus->getPluginList().insertPlugin (AuxReturnPlugin::create (4), 0);
        ASSERT_NE (send, nullptr);
        c.setUp (*send, *source);
        // Comes after `setUp`, so that the refresh takes in the settings each case has just made.
        send->refreshAudioThreadCopies();

        auto [l, r] = levels (edit);
        EXPECT_NEAR (l, c.left, 1e-4) << c.name;
        EXPECT_NEAR (r, c.right, 1e-4) << c.name;
    }
}

TEST_F (MixTest, GatedFeedIsSilentLiveAndFollowsTheRenderFlags)
{
    auto& edit = newEdit();
    auto bus = trackWithDc (edit, 1.0f);
    auto d = trackWithDc (edit, 4.0f);
    auto other = trackWithDc (edit, 16.0f);
    bus->getOutput().setOutputToTrack (d.get());
    other->getOutput().setOutputToTrack (d.get());
    // The gate names one feeding track by its item ID, stored as text. Both `bus` and `other`
    // output to D, but only `bus` matches.
    d->state.setProperty (IDs::gatedInputTrack, bus->itemID.toString(), nullptr);

    // Render, monitoring off: D's clips play, the bus is silent; the other feed is never gated.
    EXPECT_NEAR (levels (edit).first, 4.0f + 16.0f, 1e-4);

    // Render, monitoring on: the bus is heard and D's clips are left out.
    d->state.setProperty (IDs::gatedInputAudibleWhenRendering, true, nullptr);
    // Two separate flags: the one above lets the gated bus through in a render, this one drops D's
    // own clip. The sum goes from 4 + 16 = 20 to 1 + 16 = 17.
    d->state.setProperty (IDs::clipsMutedWhenRendering, true, nullptr);
    EXPECT_NEAR (levels (edit).first, 1.0f + 16.0f, 1e-4);

    // Live: the gated feed is silent whatever the render flags say.
    auto& transport = edit.getTransport();
    // Ends the test here if there is no context, since the pointer fetched next is used unchecked.
    ASSERT_TRUE (transport.ensureContextAllocated());
    auto* context = transport.getCurrentPlaybackContext();
    context->setDeviceFormat (44100, 512);
    transport.play();

    std::vector<float> left (512), right (512);
    float* outs[] = { left.data(), right.data() };
    context->process ({ nullptr, 0, outs, 2, 512 });
    // Both render flags are still set, yet the live sum is 20, as with monitoring off: D's clip
    // plays and the bus's 1 is missing.
    EXPECT_NEAR (left[256], 4.0f + 16.0f, 1e-4);
    transport.stop();
}

TEST_F (MixTest, MetersReadPeaksAndReset)
{
    auto& edit = newEdit();
    // -6.02 dB is a gain of about 0.5.
    auto t = trackWithDc (edit, juce::Decibels::decibelsToGain (-6.02f));
    auto meter = dynamic_cast<LevelMeterPlugin*> (t->getPluginList().insertPlugin (LevelMeterPlugin::create(), 0).get());
    ASSERT_NE (meter, nullptr);

    auto& transport = edit.getTransport();
    ASSERT_TRUE (transport.ensureContextAllocated());
    auto* context = transport.getCurrentPlaybackContext();
    context->setDeviceFormat (44100, 512);
    transport.play();

    std::vector<float> l (512), r (512);
    float* outs[] = { l.data(), r.data() };
    context->process ({ nullptr, 0, outs, 2, 512 });

    EXPECT_NEAR (meter->measurer.getAndClearAudioLevel (0), -6.02f, 0.01f);
    EXPECT_NEAR (meter->measurer.getAndClearAudioLevel (1), -6.02f, 0.01f);   // mono shows on both
    // Reading a channel clears it. No block has run since the first read of channel 0, so it is
    // back at the floor of -100 dB.
    EXPECT_FLOAT_EQ (meter->measurer.getAndClearAudioLevel (0), -100.0f);
    transport.stop();
}

TEST_F (MixTest, AnOfflineRenderLeavesTheLevelMetersAlone)
{
    // Nobody reads a track's or the master's meter during a render; the
    // render measures nothing there and sounds the same.
    auto& edit = newEdit();
    auto t = trackWithDc (edit, 0.5f);
    auto meter = dynamic_cast<LevelMeterPlugin*> (t->getPluginList().insertPlugin (LevelMeterPlugin::create(), -1).get());
    auto masterMeter = dynamic_cast<LevelMeterPlugin*> (
        edit.getMasterTrack()->getPluginList().insertPlugin (LevelMeterPlugin::create(), -1).get());
    ASSERT_NE (meter, nullptr);
    ASSERT_NE (masterMeter, nullptr);

    auto [l, r] = levels (edit);
    EXPECT_NEAR (l, 0.5f, 1e-6);
    EXPECT_NEAR (r, 0.5f, 1e-6);
    // A meter that had measured the 0.5 signal would read about -6 dB; -100 is the value of one
    // that has taken in nothing.
    for (auto* m : { meter, masterMeter })
        for (int ch = 0; ch < 2; ++ch)
            EXPECT_FLOAT_EQ (m->measurer.getAndClearAudioLevel (ch), -100.0f) << ch;
}

TEST_F (MixTest, SilentKeyTrackStillDucks)
{
    // Registration comes before `Plugin::create`, which looks the type up by its name.
    registerBuiltInPluginType<TestDuckerPlugin> (engine);
    auto& edit = newEdit();
    auto key = trackWithDc (edit, 0.75f);
    auto a = trackWithDc (edit, 1.0f);
    auto ducker = a->getPluginList().insertPlugin (Plugin::create (TestDuckerPlugin::xmlTypeName), 0);

    // Without a source the key channels are silent.
    EXPECT_NEAR (levels (edit).first, 0.75f + 1.0f, 1e-5);

    ducker->setSidechainSourceID (key->itemID);
    auto p = quick (edit);
    p.silentTracks.setBit (0);   // the key is not heard, but it still keys
    // For an input of 1 the ducker puts out 1 minus the key level, here 1 - 0.75 = 0.25. Had the
    // key track been audible, its 0.75 would have brought the sum back to 1.
    EXPECT_NEAR (levels (edit, p).first, 0.25f, 1e-5);

    // Wires: only the key's left into the plug-in's right input.
    ducker->makeConnection (0, 0, nullptr);
    ducker->makeConnection (1, 1, nullptr);
    // Sources 0 and 1 are the track's own left and right, 2 is the key's left; destination 3 is
    // the right key input. The left key input has no wire, so the left stays at 1 while the right
    // is ducked to 0.25.
    ducker->makeConnection (2, 3, nullptr);
    ASSERT_EQ (ducker->getSidechainWires().size(), 3) << ducker->state.toXmlString();
    auto [l, r] = levels (edit, p);
    EXPECT_NEAR (l, 1.0f, 1e-5);
    EXPECT_NEAR (r, 0.25f, 1e-5);
}

namespace
{
// Really delays its audio by 300 samples and reports the same amount as latency, so the graph has
// something to compensate. The two agree at 44100 Hz only, since the reported seconds are worked
// out for that rate. `initialise` has to run before `applyToBuffer`, as it prepares the delay
// line.
class KeyLatencyPlugin : public Plugin
{
public:
    static constexpr const char* xmlTypeName = "testKeyLatency";
    explicit KeyLatencyPlugin (PluginCreationInfo i) : Plugin (i) {}
    juce::String getName() const override { return "Latency"; }
    juce::String getPluginType() override { return xmlTypeName; }
    double getLatencySeconds() override { return 300.0 / 44100.0; }
    void initialise (const PluginInitialisationInfo& info) override { delay.prepare (300, info.blockSizeSamples); }
    void deinitialise() override {}
    void applyToBuffer (const PluginRenderContext& rc) override { delay.process (*rc.destBuffer, rc.bufferStartSample, rc.bufferNumSamples); }
    LatencyDelay delay;
};
} // namespace

TEST_F (MixTest, KeyPathLatencyIsAligned)
{
    registerBuiltInPluginType<TestDuckerPlugin> (engine);
    registerBuiltInPluginType<KeyLatencyPlugin> (engine);
    // The callback gets the channel and then the sample index, so only the first of the 100
    // samples is 1.
    auto impulse = writeWav ("impulse", 44100, 1, 100, [] (int, int i) { return i == 0 ? 1.0f : 0.0f; });

    auto& edit = newEdit();
    auto key = addTrack (edit);
    key->insertWaveClip ("i", impulse, { range (1.0, 1.5), {} });
    key->getPluginList().insertPlugin (Plugin::create (KeyLatencyPlugin::xmlTypeName), 0);
    auto a = addTrack (edit);
    a->insertWaveClip ("dc", dc (1.0f), { range (0.0, 1.0), {} });
    // The file lasts one second, so a second clip carries the level on to 2 s. The two meet at
    // sample 44100, where the impulse falls.
    a->insertWaveClip ("dc", dc (1.0f), { range (1.0, 2.0), {} });
    auto ducker = a->getPluginList().insertPlugin (Plugin::create (TestDuckerPlugin::xmlTypeName), 0);
    ducker->setSidechainSourceID (key->itemID);

    auto p = paramsFor (edit, 0.0, 2.0);
    // The key must stay out of the output: its impulse of 1 would fill the ducked sample, 0 + 1,
    // and hide the result.
    p.silentTracks.setBit (0);
    auto r = renderEdit (p);
    ASSERT_EQ (r.left.size(), 88200u);
    // The impulse clip starts at 1 s, sample 44100. The key reaches the ducker 300 samples late,
    // so the ducked track has to be held back by as much; otherwise the gap would sit beside the
    // impulse's place. The neighbours on both sides show that it is one sample wide.
    EXPECT_NEAR (r.left[44100], 0.0f, 1e-6);   // ducked exactly where the key's impulse is
    EXPECT_NEAR (r.left[44099], 1.0f, 1e-6);
    EXPECT_NEAR (r.left[44101], 1.0f, 1e-6);
}

TEST_F (MixTest, RoutingCyclesAreBrokenTheSameWayEveryTime)
{
    // A feeds B and B feeds A, by output and by a send into a return on A.
    // The edges into the earliest track in edit order (A) are dropped, so A
    // reaches B, and B, having lost its destination, reaches nothing.
    auto& edit = newEdit();
    auto a = trackWithDc (edit, 0.1f);
    auto b = trackWithDc (edit, 0.2f);
    auto c = trackWithDc (edit, 0.4f);
    a->getOutput().setOutputToTrack (b.get());
    b->getOutput().setOutputToTrack (a.get());
    b->getPluginList().insertPlugin (AuxSendPlugin::create (1), 0);
    a->getPluginList().insertPlugin (AuxReturnPlugin::create (1), 0);

    auto cycle = levels (edit);
    // Compared for exact equality: the same edit has to be cut at the same edges in both renders.
    EXPECT_EQ (levels (edit), cycle);

    auto p = quick (edit);
    // Takes the bit from the track's place in the edit's full list. C is outside the cycle, so its
    // level alone is what should be left.
    p.tracksToDo.setBit (getAllTracks (edit).indexOf (c.get()));
    auto cAlone = levels (edit, p);
    EXPECT_EQ (cycle, cAlone);
    // Guards against a match of two silent renders; C's clip is at 0.4.
    EXPECT_GT (cAlone.first, 0.1f);

    // Live playback takes the same graph.
    auto& transport = edit.getTransport();
    ASSERT_TRUE (transport.ensureContextAllocated());
    auto* context = transport.getCurrentPlaybackContext();
    transport.play();
    std::vector<float> l (512), r (512);
    float* outs[] = { l.data(), r.data() };
    context->process ({ nullptr, 0, outs, 2, 512 });
    context->process ({ nullptr, 0, outs, 2, 512 });
    // The buffers are reused, so this reads the second block.
    EXPECT_FLOAT_EQ (l[100], cAlone.first);
    transport.stop();
}
