// The effect-designer plug-in: applying chains, swapping racks, the stored
// text and rendering through the engine.
#include "tests/plugins_builtin/BuiltinFixture.h"

#include "platform/JsonReader.h"
#include "tests/support/MessageLoop.h"
#include "rack/GeneratedRack.h"
#include "rack/TarnvelleFxDesigner.h"

using namespace tarnvelle;
using namespace tarnvelle::test;

namespace
{
// The tests derive variants by replacing "id":"a" and "mix":1 in this text. Keep those spellings
// without spaces, or replace() finds nothing and the tests apply the unchanged chain.
const juce::String echoChain = R"([{"id":"a","modules":[{"type":"delay","params":{"timeMs":10,"feedback":0.5,"mix":1}}]}])";

// Adds to the built-in plug-in fixture a prepared designer, a short way to apply a chain, and a
// test signal.
struct FxDesignerTest : BuiltinFixture
{
    // The defaults matter to the numbers in the tests: at 44100 Hz the 10 ms echo is 441 samples
    // long.
    TarnvelleFxDesigner* designer(double rate = 44100.0, int blockSize = 512)
    {
        return createInitialised<TarnvelleFxDesigner>(TarnvelleFxDesigner::xmlTypeName, rate, blockSize);
    }

    // Drops the error text; tests that check refusals call applyChainJson() themselves.
    static bool apply(TarnvelleFxDesigner& d, const juce::String& text)
    {
        juce::String error;
        return d.applyChainJson(text, error);
    }

    // One full-scale sample on both channels at position 0, silence after it, so whatever sounds
    // later is echo.
    static juce::AudioBuffer<float> impulse(int samples)
    {
        juce::AudioBuffer<float> b(2, samples);
        b.clear();
        b.setSample(0, 0, 1.0f);
        b.setSample(1, 0, 1.0f);
        return b;
    }
};
} // namespace

TEST_F(FxDesignerTest, AParameterChangeKeepsTheRackAndItsRunningTail)
{
    // Two designers get the same chain and input, and only live is edited later. The reference
    // shows how the tail would have gone on without the edit.
    auto* live = designer();
    auto* reference = designer();
    for (auto* d : { live, reference })
        ASSERT_TRUE(apply(*d, echoChain));
    // Holding the rack here keeps it alive, so a replacement could not take the same address and
    // pass for it.
    const auto rackBefore = live->getRackForTesting();

    auto a = impulse(512), b = impulse(512);
    run(*live, a, 512);
    run(*reference, b, 512);

    // Only the mix changes: same rack, the echo keeps ringing where it was.
    ASSERT_TRUE(apply(*live, echoChain.replace("\"mix\":1", "\"mix\":0.5")));
    EXPECT_EQ(live->getRackForTesting(), rackBefore);
    EXPECT_FALSE(live->hasRetiredRacks());
    // Silent input, so all output comes from what the delay lines already hold. The impulse was
    // 512 samples earlier, which puts the fourth and fifth echoes at samples 1252 and 1693, inside
    // the range compared below.
    a = impulse(2048);
    a.clear();
    b = a;
    run(*live, a, 512);
    run(*reference, b, 512);
    // The mix glides from 1 to 0.5 over 882 samples; after it the live
    // output is half the reference's tail, sample for sample.
    for (int i = 900; i < 2048; ++i)
        ASSERT_NEAR(a.getSample(0, i), 0.5f * b.getSample(0, i), 1e-6f) << i;
    // Without this, two silent outputs would satisfy the comparison too.
    EXPECT_GT(b.getMagnitude(0, 900, 1148), 0.0f);
}

TEST_F(FxDesignerTest, ANewShapeBuildsANewRackAndRetiresTheOldOneAfterUse)
{
    auto* d = designer();
    ASSERT_TRUE(apply(*d, echoChain));
    // A weak pointer, because a shared one held by the test would itself keep the old rack from
    // being released.
    std::weak_ptr<GeneratedRack> old = d->getRackForTesting();

    // Not processing: the replaced rack goes at once.
    ASSERT_TRUE(apply(*d, echoChain.replace("\"id\":\"a\"", "\"id\":\"b\"")));
    // The two chains differ only in the block id, so the id counts as part of the shape: a new one
    // means a new rack, where the changed mix above did not.
    EXPECT_TRUE(old.expired());
    EXPECT_FALSE(d->hasRetiredRacks());
    EXPECT_EQ(d->getStringParamValue("chainJson").contains("\"b\""), true);

    // Swapped while processBlock runs the rack: it waits in the retired list
    // until that block ends, then the 50 ms timer releases it.
    old = d->getRackForTesting();
    bool swapped = false;
    // Called while processBlock holds the rack, which makes the overlap repeatable without a
    // second thread. The flag limits the swap to the first call. The lambda refers to locals of
    // this test, so no block may be processed after the test body ends.
    d->whileRackInUseForTesting = [&]
    {
        if (swapped)
            return;
        swapped = true;
        ASSERT_TRUE(apply(*d, echoChain.replace("\"id\":\"a\"", "\"id\":\"c\"")));
        EXPECT_FALSE(old.expired());
        EXPECT_TRUE(d->hasRetiredRacks());
    };
    auto b = impulse(512);
    run(*d, b, 512);
    // Shows that the hook ran at all; otherwise the checks inside it would have been skipped
    // unnoticed.
    ASSERT_TRUE(swapped);
    // The end of the block alone does not free the rack. That is left to the timer, which needs
    // the message loop to run, so the test pumps it next.
    EXPECT_FALSE(old.expired());
    EXPECT_TRUE(runMessageLoopUntil([&] { return old.expired(); }, 30000));
    EXPECT_FALSE(d->hasRetiredRacks());
}

TEST_F(FxDesignerTest, RefusedChainsChangeNothing)
{
    auto* d = designer();
    ASSERT_TRUE(apply(*d, echoChain));
    const auto stored = d->getStringParamValue("chainJson");
    const auto rackBefore = d->getRackForTesting();
    auto soundBefore = impulse(512);
    run(*d, soundBefore, 512);

    // One text for each kind of refusal: broken syntax, a value that is not numeric, nesting too
    // deep, and a number that overflows to infinity.
    for (auto text : { juce::String("{not json"), juce::String(R"([{"modules":[{"type":"delay","params":{"timeMs":"x"}}]}])"),
                       juce::String::repeatedString("[", 600), juce::String(R"([{"volumeDb":1e999,"modules":[{"type":"gain","params":{}}]}])") })
    {
        // Fresh for each text, so a message left from the previous one cannot satisfy the check
        // below.
        juce::String error;
        EXPECT_FALSE(d->applyChainJson(text, error));
        EXPECT_FALSE(error.isEmpty());
        // Stored text, rack and definitions describe the same chain, and a refusal must leave all
        // three as they were.
        EXPECT_EQ(d->getStringParamValue("chainJson"), stored);
        EXPECT_EQ(d->getRackForTesting(), rackBefore);
        // Guards the reads of definitions. It is taken last, so it is released at the end of each
        // round, before the next applyChainJson().
        const juce::ScopedLock sl(d->definitionsLock);
        ASSERT_EQ(d->definitions.size(), 1u);
        EXPECT_EQ(d->definitions[0].id, "a");
    }
}

TEST_F(FxDesignerTest, StoresTheNormalisedChainAndRebuildsFromItWhenPrepared)
{
    // Before the first prepare: no rack, audio passes, the chain read is empty.
    juce::ValueTree saved("PLUGIN");
    // Builds the state a saved project would hand over, with the chain in its short, unnormalised
    // form.
    saved.setProperty("type", TarnvelleFxDesigner::xmlTypeName, nullptr);
    saved.setProperty("chainJson", echoChain, nullptr);
    auto* restored = create<TarnvelleFxDesigner>(TarnvelleFxDesigner::xmlTypeName, saved);
    EXPECT_EQ(restored->getRackForTesting(), nullptr);
    EXPECT_TRUE(restored->definitions.empty());
    auto in = impulse(256), out = in;
    // Called directly, since the designer has not been initialised yet; the impulse has to come
    // through unchanged.
    restored->processBlock(out, 256);
    EXPECT_EQ(out.getSample(0, 0), 1.0f);

    // The stored text is rebuilt at prepare, then written back normalised.
    restored->initialise({ {}, 44100.0, 512 });
    ASSERT_NE(restored->getRackForTesting(), nullptr);
    const auto normalised = restored->getStringParamValue("chainJson");
    // echoChain has no noteValue, so finding it shows that defaults were filled in and written
    // back to the property.
    EXPECT_TRUE(normalised.contains("\"noteValue\""));
    EXPECT_EQ((double) JsonReader::parse(normalised)[0]["modules"][0]["params"]["timeMs"], 10.0);

    // Spaces and out-of-range values: the clamped form is what is kept.
    auto* d = designer();
    EXPECT_EQ(d->getStringParamValue("chainJson"), juce::String("[]"));
    // The id and type are trimmed, 99 dB ends at 12 and -400 dB at -24.
    ASSERT_TRUE(apply(*d, R"(  [ { "id" : " x ", "volumeDb" : 99, "modules" : [ { "type" : " gain ", "params" : { "gainDb" : -400 } } ] } ]  )"));
    const auto json = JsonReader::parse(d->getStringParamValue("chainJson"));
    EXPECT_EQ(json[0]["id"], juce::var("x"));
    EXPECT_EQ((double) json[0]["volumeDb"], 12.0);
    EXPECT_EQ((double) json[0]["modules"][0]["params"]["gainDb"], -24.0);

    // An empty property prepares as an empty chain.
    d->state.setProperty("chainJson", "", nullptr);
    // The property was changed directly, past applyChainJson(), so it is this second prepare that
    // reads it. The gain chain applied before must be gone from the definitions, and the empty
    // text is replaced by "[]".
    d->initialise({ {}, 48000.0, 256 });
    EXPECT_TRUE(d->definitions.empty());
    EXPECT_EQ(d->getStringParamValue("chainJson"), juce::String("[]"));
}

TEST_F(FxDesignerTest, TailIsTheChainsEstimateUpToTwoMinutes)
{
    auto* d = designer();
    EXPECT_EQ(d->getTailLength(), 0.0);
    // The same delay as in the chain format tests, with the same 5 s estimate.
    ASSERT_TRUE(apply(*d, R"([{"modules":[{"type":"delay","params":{"timeMs":500,"feedback":0.5,"mix":0.3}}]}])"));
    EXPECT_DOUBLE_EQ(d->getTailLength(), 5.0);
    // Three long delays in one block add up to well over the limit, so exactly 120 is reported.
    ASSERT_TRUE(apply(*d, R"([{"modules":[{"type":"delay","params":{"timeMs":5000,"feedback":0.85,"mix":1}},
                                            {"type":"delay","params":{"timeMs":5000,"feedback":0.85,"mix":1}},
                                            {"type":"delay","params":{"timeMs":5000,"feedback":0.85,"mix":1}}]}])"));
    EXPECT_EQ(d->getTailLength(), 120.0);
}

TEST_F(FxDesignerTest, ReadingsReachTheTelemetryOnlyWhenAsked)
{
    auto* d = designer();
    ASSERT_TRUE(apply(*d, R"([{"id":"k","modules":[{"type":"gain","params":{}},{"type":"limiter","params":{"thresholdDb":-12}}]}])"));
    std::vector<TarnvellePlugin::ModuleGainReduction> gr;
    std::vector<TarnvellePlugin::ModuleLevels> levels;

    // First round without any telemetry kind set: the limiter works, but both lists stay empty.
    auto b = sine(2, 512, 440, 44100, 1.0f);
    run(*d, b, 512);
    d->takeModuleGainReduction(gr);
    d->takeModuleLevels(levels);
    EXPECT_TRUE(gr.empty());
    EXPECT_TRUE(levels.empty());

    // With these two bits set, both lists fill.
    d->setTelemetryKinds(1 | 16);
    // run() overwrites the buffer with the output, so the full-scale sine has to be made again.
    b = sine(2, 512, 440, 44100, 1.0f);
    run(*d, b, 512);
    d->takeModuleGainReduction(gr);
    d->takeModuleLevels(levels);
    // Two modules but one entry: the gain module reports no reduction, and index 1 is the limiter.
    // A peak of 0 dB held to -12 dB gives the 12 dB expected, and 10^(-12/20) = 0.2512 is the
    // output peak.
    ASSERT_EQ(gr.size(), 1u);
    EXPECT_EQ(gr[0].blockId, "k");
    EXPECT_EQ(gr[0].moduleIndex, 1);
    EXPECT_NEAR(gr[0].gainReductionDb, 12.0f, 0.1f);
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_NEAR(levels[0].outputPeak, 0.2511886f, 1e-4f);
}

TEST_F(FxDesignerTest, AHalfGainChainRendersAtHalfAmplitudeAndACopiedEditRendersTheSame)
{
    auto sineFile = writeWav("sine", 44100, 2, 44100, [](int, int i) { return 0.8f * (float) std::sin(2 * juce::MathConstants<double>::pi * 1000 * i / 44100); });
    auto& e = newEdit();
    auto track = e.insertNewAudioTrack(audioengine::TrackInsertPoint::atEnd(), nullptr);
    track->insertWaveClip("s", sineFile, { range(0.0, 1.0), {} });
    auto state = audioengine::Plugin::create(TarnvelleFxDesigner::xmlTypeName);
    // -6.0206 dB is a factor of 0.5. The chain goes in as a property of the state, so this also
    // covers the path where it is built on prepare.
    state.setProperty("chainJson", R"([{"id":"h","volumeDb":-6.0206,"modules":[{"type":"gain","params":{}}]}])", nullptr);
    track->getPluginList().insertPlugin(state, 0);

    auto r = renderEdit(paramsFor(e, 0.0, 0.5, 44100));
    ASSERT_TRUE(r.error.isEmpty()) << r.error;
    float peak = 0.0f;
    // Skips the first 0.1 s, so the start of the render does not affect the peak.
    for (size_t i = 4410; i < r.left.size(); ++i)
        peak = std::max(peak, std::abs(r.left[i]));

    // The reference: the same edit without the designer.
    auto& plain = newEdit();
    // Dividing by this render cancels whatever level the track itself applies, leaving only the
    // designer's factor.
    auto plainTrack = plain.insertNewAudioTrack(audioengine::TrackInsertPoint::atEnd(), nullptr);
    plainTrack->insertWaveClip("s", sineFile, { range(0.0, 1.0), {} });
    auto reference = renderEdit(paramsFor(plain, 0.0, 0.5, 44100));
    float referencePeak = 0.0f;
    for (size_t i = 4410; i < reference.left.size(); ++i)
        referencePeak = std::max(referencePeak, std::abs(reference.left[i]));
    // Also keeps a silent reference from becoming the divisor below.
    ASSERT_GT(referencePeak, 0.1f);
    EXPECT_NEAR(peak / referencePeak, 0.5f, 1e-4f);

    // A copy of the edit keeps the chain and renders the same samples.
    auto* copy = copyOf(e);
    ASSERT_NE(copy, nullptr);
    auto again = renderEdit(paramsFor(*copy, 0.0, 0.5, 44100));
    // Checked first, since the loop indexes both renders by the length of one. The samples are
    // then compared exactly, with no tolerance.
    ASSERT_EQ(again.left.size(), r.left.size());
    for (size_t i = 0; i < r.left.size(); ++i)
        ASSERT_EQ(again.left[i], r.left[i]) << i;
}
