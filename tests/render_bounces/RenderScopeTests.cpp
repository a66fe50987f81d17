// What a bounce renders: tail allowance, the hold through delay repeats,
// stem masks over routing and sends, the sources of a bus and silent keys.
#include "tests/render_bounces/BounceFixture.h"

#include "audioengine/model/EditUtilities.h"
#include "audioengine/model/TrackOutput.h"
#include "audioengine/plugins/BuiltInPluginType.h"
#include "audioengine/plugins/PluginList.h"
#include "audioengine/plugins/PluginRenderContext.h"
#include "audioengine/plugins/builtin/AuxReturnPlugin.h"
#include "audioengine/plugins/builtin/AuxSendPlugin.h"
#include "plugins/builtin/TarnvelleDelay.h"
#include "rack/TarnvelleFxDesigner.h"
#include "render/RenderScope.h"

using namespace tarnvelle::test;
namespace scope = tarnvelle::renderscope;

namespace
{
// A plug-in that reports the tail kept in its state ("tail", seconds).
struct TailPlugin : audioengine::Plugin
{
    static constexpr const char* xmlTypeName = "testTail";
    explicit TailPlugin(audioengine::PluginCreationInfo info) : audioengine::Plugin(info) {}
    juce::String getName() const override { return "Tail"; }
    juce::String getPluginType() override { return xmlTypeName; }
    void initialise(const audioengine::PluginInitialisationInfo&) override {}
    void deinitialise() override {}
    void applyToBuffer(const audioengine::PluginRenderContext&) override {}
    // Read from the state at every call, so a test can change the reported tail after insertion
    // just by setting the property. A state without it reports no tail.
    double getTailLength() const override { return (double) state.getProperty("tail", 0.0); }
};

// The delay's timing with an echo of its own: y[n] = x[n] + 0.1 y[n - gap],
// gap = the longest repeat gap, so every repeat is a tenth of the one before.
struct EchoDelay : tarnvelle::TarnvelleDelay
{
    static constexpr const char* xmlTypeName = "testEchoDelay";
    explicit EchoDelay(audioengine::PluginCreationInfo info) : tarnvelle::TarnvelleDelay(info) {}
    juce::String getPluginType() override { return xmlTypeName; }
    // Fixed and longer than the 5 s tail the bounce test asks for, so the allowance gives room for
    // every repeat and the end has to come from the silence hold.
    double getTailLength() const override { return 8.0; }
    void initialise(const audioengine::PluginInitialisationInfo& info) override
    {
        // The gap is taken here only, so a new delay time counts from the next initialise. At 1200
        // ms and 44100 Hz it is 52920 samples; rounding keeps a product just under a whole number
        // from losing a sample.
        gap = (int) std::lround(getLongestRepeatGapSeconds() * info.sampleRate);
        // Refilling with zeros also drops the echoes of an earlier render. A gap of 0 leaves the
        // line empty.
        line.assign((size_t) gap, 0.0f);
        pos = 0;
    }
    void applyToBuffer(const audioengine::PluginRenderContext& c) override
    {
        // An empty line would make the modulo below divide by zero.
        if (c.destBuffer == nullptr || line.empty())
            return;
        for (int i = c.bufferStartSample; i < c.bufferStartSample + c.bufferNumSamples; ++i)
        {
            // The line is exactly one gap long, so the slot at pos holds the output of one gap ago
            // and must be read before it is overwritten. Only channel 0 is taken as input; its
            // result replaces every channel.
            const float y = c.destBuffer->getSample(0, i) + 0.1f * line[pos];
            line[pos] = y;
            pos = (pos + 1) % line.size();
            for (int ch = 0; ch < c.destBuffer->getNumChannels(); ++ch)
                c.destBuffer->setSample(ch, i, y);
        }
    }
    int gap = 0;
    // Ring of the last gap outputs; pos marks the oldest, which is the one due to be echoed next.
    std::vector<float> line;
    size_t pos = 0;
};
} // namespace

struct RenderScope : BounceFixture
{
    void registerTestPlugins() override
    {
        audioengine::registerBuiltInPluginType<TailPlugin>(engine.getEngine());
        audioengine::registerBuiltInPluginType<EchoDelay>(engine.getEngine());
        audioengine::registerBuiltInPluginType<tarnvelle::TarnvelleDelay>(engine.getEngine());
        audioengine::registerBuiltInPluginType<tarnvelle::TarnvelleFxDesigner>(engine.getEngine());
    }

    // The caller gets a plain pointer and owns nothing: it relies on the track's plug-in list to
    // keep the plug-in alive.
    audioengine::Plugin* add(const juce::String& trackId, juce::ValueTree state)
    {
        return trackObject(trackId).getPluginList().insertPlugin(state, -1).get();
    }
    audioengine::Plugin* add(const juce::String& trackId, const char* type)
    {
        return add(trackId, audioengine::Plugin::create(type));
    }
    audioengine::Plugin* tail(const juce::String& trackId, double seconds, bool enabled = true)
    {
        auto* p = add(trackId, TailPlugin::xmlTypeName);
        p->state.setProperty("tail", seconds, nullptr);
        p->setEnabled(enabled);
        return p;
    }
    // Bit positions in the masks are places in the list of all tracks, so take them only once
    // every track of the test exists.
    int indexOf(const juce::String& trackId) { return audioengine::getAllTracks(edit()).indexOf(&trackObject(trackId)); }
    juce::BigInteger bits(std::initializer_list<juce::String> ids)
    {
        juce::BigInteger b;
        for (const auto& id : ids)
            b.setBit(indexOf(id));
        return b;
    }
};

// A request of zero or less gives no tail at all. Otherwise the longer of the request and the
// reported tail wins, so 5 s against 8 s gives 8 and against 2 s stays 5; disabled plug-ins and
// infinite or NaN tails don't count.
TEST_F(RenderScope, TheTailAllowanceFollowsEnabledFiniteTails)
{
    const auto t = track();
    auto* reverb = tail(t, 8.0);
    struct Case { double requested; double reported; bool enabled; double expected; };
    const Case cases[] = {
        { 0.0, 8.0, true, 0.0 },
        { -1.0, 8.0, true, 0.0 },
        { 5.0, 8.0, true, 8.0 },
        { 5.0, 8.0, false, 5.0 },
        { 5.0, std::numeric_limits<double>::infinity(), true, 5.0 },
        { 5.0, std::numeric_limits<double>::quiet_NaN(), true, 5.0 },
        { 5.0, 2.0, true, 5.0 },
    };
    for (const auto& c : cases)
    {
        // One plug-in serves all the cases, so both its tail and its enabled state are set afresh
        // each time.
        reverb->state.setProperty("tail", c.reported, nullptr);
        reverb->setEnabled(c.enabled);
        EXPECT_EQ(scope::resolveTailSeconds(edit(), c.requested), c.expected) << c.requested << " " << c.reported;
    }
}

// Of 0.5 s, 1.2 s and a disabled 1.9 s, the hold becomes 1.2 s.
TEST_F(RenderScope, TheHoldIsTheLongestRepeatGapOfEnabledDelays)
{
    const auto t = track();
    auto delay = [&](float leftMs, bool enabled) {
        auto* d = add(t, tarnvelle::TarnvelleDelay::xmlTypeName);
        d->getAutomatableParameterByID("delayTimeLeft")->setParameter(leftMs, juce::dontSendNotification);
        d->getAutomatableParameterByID("sync")->setParameter(1.0f, juce::dontSendNotification); // linked: the left time
        d->setEnabled(enabled);
        return d;
    };
    delay(500.0f, true);
    delay(1200.0f, true);
    delay(1900.0f, false);

    audioengine::Renderer::Parameters p;
    p.endAllowance = 5.0;
    scope::holdThroughRepeatGaps(edit(), p);
    EXPECT_DOUBLE_EQ(p.tailSilenceHold, 1.2);

    // Without a tail nothing is held.
    audioengine::Renderer::Parameters none;
    none.endAllowance = 0.0;
    // A value the call would not produce by itself, to show that the field is left as it was and
    // not cleared.
    none.tailSilenceHold = 0.25;
    scope::holdThroughRepeatGaps(edit(), none);
    EXPECT_EQ(none.tailSilenceHold, 0.25);

    // An effect-designer chain with a longer synced delay, at the slowest tempo (120 BPM here).
    auto* designer = dynamic_cast<tarnvelle::TarnvelleFxDesigner*>(add(t, tarnvelle::TarnvelleFxDesigner::xmlTypeName));
    ASSERT_NE(designer, nullptr);
    tarnvelle::ModuleDefinition module;
    module.type = "delay";
    module.params = { { "mix", 0.5 }, { "tempoSync", 1.0 }, { "noteValue", 4.0 } }; // a whole note: 2 s
    tarnvelle::GeneratedBlockDefinition block;
    block.modules.push_back(module);
    designer->definitions.push_back(block);
    scope::holdThroughRepeatGaps(edit(), p);
    // Four beats of 0.5 s each make 2 s, which beats the 1.2 s delay still enabled on the same
    // track.
    EXPECT_DOUBLE_EQ(p.tailSilenceHold, 2.0);
}

// The path runs from t's send on bus 1 to the return on bus1, and on through that track's output
// to bus2. When not asked to follow, the mask is the track alone.
TEST_F(RenderScope, StemMasksFollowOutputsAndSendsOnlyWhenAsked)
{
    const auto t = track("t");
    const auto bus1 = track("bus1");
    const auto bus2 = track("bus2");
    const auto other = track("other");
    auto* send = add(t, audioengine::AuxSendPlugin::create(1));
    send->setEnabled(false); // masks follow sends whether enabled or not
    add(bus1, audioengine::AuxReturnPlugin::create(1));
    trackObject(bus1).getOutput().setOutputToTrack(&trackObject(bus2));

    EXPECT_EQ(scope::stemTrackMask(edit(), trackObject(t), true), bits({ t, bus1, bus2 }));
    EXPECT_EQ(scope::stemTrackMask(edit(), trackObject(t), false), bits({ t }));
    EXPECT_EQ(scope::stemTrackMask(edit(), trackObject(other), true), bits({ other }));
}

// Track a feeds the bus by its send, and b only by way of a's output. Unlike the stem masks, a
// disabled send doesn't count here, so off is missing; the bus itself isn't listed either.
TEST_F(RenderScope, ABusIsFedByEnabledSendsAndRoutedOutputsTransitively)
{
    const auto bus = track("bus");
    const auto a = track("a");
    const auto b = track("b");
    const auto off = track("off");
    add(bus, audioengine::AuxReturnPlugin::create(2));
    add(a, audioengine::AuxSendPlugin::create(2));
    add(off, audioengine::AuxSendPlugin::create(2))->setEnabled(false);
    trackObject(b).getOutput().setOutputToTrack(&trackObject(a));

    const auto sources = scope::auxReturnSources(edit(), trackObject(bus));
    ASSERT_EQ(sources.size(), 2);
    EXPECT_EQ(sources[0], &trackObject(a));
    EXPECT_EQ(sources[1], &trackObject(b));
}

// t is keyed by k, and k in turn by l, so both must be rendered for the keys to work but must not
// be heard. The source of a disabled plug-in is not pulled in.
TEST_F(RenderScope, KeySourcesOfKeySourcesRenderSilently)
{
    const auto t = track("t");
    const auto k = track("k");
    const auto l = track("l");
    track("unrelated");
    add(t, TailPlugin::xmlTypeName)->setSidechainSourceID(trackObject(k).itemID);
    add(k, TailPlugin::xmlTypeName)->setSidechainSourceID(trackObject(l).itemID);
    auto* disabled = add(t, TailPlugin::xmlTypeName);
    disabled->setSidechainSourceID(trackObject(track("ignored")).itemID);
    disabled->setEnabled(false);

    audioengine::Renderer::Parameters p;
    // Built after the last track is made, since the bits are track positions.
    p.tracksToDo = bits({ t });
    scope::addSilentKeySources(edit(), p);
    EXPECT_EQ(p.tracksToDo, bits({ t, k, l }));
    EXPECT_EQ(p.silentTracks, bits({ k, l }));
}

// The click at 0.1 s repeats at 1.3, 2.5, 3.7 and 4.9 s with levels 0.1, 0.01, 0.001 and 0.0001. A
// fifth at 6.1 s would be 0.00001, or -100 dBFS, too quiet to keep the render going.
TEST_F(RenderScope, ADelayWithLongGapsRendersThroughThemToItsLastRepeat)
{
    const auto t = track();
    // A single full-scale sample, so each repeat's level can be read directly as a power of ten.
    region(t, 0.1, 0.1, [](int i) { return i == 0 ? 1.0f : 0.0f; }, "click");
    auto* echo = add(t, EchoDelay::xmlTypeName);
    echo->getAutomatableParameterByID("delayTimeLeft")->setParameter(1200.0f, juce::dontSendNotification);
    echo->getAutomatableParameterByID("sync")->setParameter(1.0f, juce::dontSendNotification);

    BounceManager bounces(engine);
    Replies r;
    bounces.bounceMixAsync(0, 0, 44100, 24, "wav", false, 5.0, {}, r.reply());
    // The bounce answers later into r, so the test has to wait here before it reads the reply or
    // lets the locals go.
    ASSERT_TRUE(waitFor(r));
    ASSERT_TRUE((bool) r.first()["success"]) << juce::JSON::toString(r.first());
    const auto out = readWav(juce::File(r.first()["filePath"].toString()));

    // Repeats 1.2 s apart at a tenth each: the fourth (at 4.9 s) is the last above -90 dBFS.
    auto levelAround = [&](double seconds) {
        const int centre = (int) std::lround(seconds * 44100.0);
        // A window of 100 samples, about 2.3 ms, finds the repeat even if it lands a few samples
        // off.
        return out.buffer.getMagnitude(0, std::max(0, centre - 50), 100);
    };
    // The limit is -90 dBFS as a gain; the fourth repeat, at 0.0001, clears it by about 10 dB.
    for (int k = 1; k <= 4; ++k)
        EXPECT_GT(levelAround(0.1 + 1.2 * k), 3.16e-5f) << "repeat " << k;
    const double seconds = out.frames() / 44100.0;
    // The clip ends at 0.2 s, so a plain 5 s tail would stop at 5.2 s; reaching 6.1 s takes the
    // longer allowance.
    EXPECT_GE(seconds, 4.9 + 1.2);          // held through the silence after the last repeat
    EXPECT_LT(seconds, 4.9 + 1.2 + 0.05);   // and ended there, not at the 8 s tail allowance
}
