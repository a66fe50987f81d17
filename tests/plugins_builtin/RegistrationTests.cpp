// Every built-in type is made by its type string, in the registered order.
#include "BuiltinFixture.h"

#include "plugins/builtin/effects/TarnvelleChannelPan.h"
#include "plugins/builtin/effects/TarnvelleUtility.h"

using namespace tarnvelle;
using namespace tarnvelle::test;

using RegistrationTest = BuiltinFixture;

TEST_F(RegistrationTest, TheThirtyOneTypesAreRegisteredInOrderAndEachMakesItsOwnPlugin)
{
    // The position in this list matters below: the first 29 entries must be TarnvellePlugin types,
    // and the last two, "tvLoudnessTap" and "tvUnavailableInsert", must not be.
    const juce::StringArray expected { "EQ", "COMPRESSOR", "LIMITER", "REVERB", "DELAY", "GATE", "CHORUS", "PHASER",
                                       "FLANGER", "OVERDRIVE", "TREMOLO", "VIBRATO", "AUTO_PAN", "BITCRUSHER", "UTILITY",
                                       "channelpan", "TAPE_SATURATION", "AUTO_FILTER", "DE_ESSER", "STEREO_IMAGER",
                                       "STEREO_SPREADER", "EXPANDER", "TARNVELLE_FX_DESIGNER", "SYNTH", "DRUM_MACHINE",
                                       "INSTRUMENT_SAMPLER", "DRUM_SAMPLER", "GUITAR_AMP", "BASS_AMP", "tvLoudnessTap",
                                       "tvUnavailableInsert" };
    // Runs parallel to the list above but is one shorter: "tvUnavailableInsert" has no fixed name
    // here, as the next test shows it taking one from its saved state.
    const juce::StringArray names { "EQ", "Compressor", "Limiter", "Reverb", "Delay", "Noise Gate", "Chorus", "Phaser",
                                    "Flanger", "Overdrive", "Tremolo", "Vibrato", "Auto Pan", "Bitcrusher", "Utility",
                                    "Channel Pan", "Tape Saturation", "Auto Filter", "De-Esser", "Stereo Imager",
                                    "Stereo Spreader", "Expander", "FX Designer", "Synth", "Drum Machine",
                                    "Instrument Sampler", "Drum Sampler", "Guitar Amp", "Bass Amp", "Loudness Tap" };

    // The engine's own types and the fixture's come first.
    auto all = engine.getPluginManager().getBuiltInTypes();
    juce::StringArray types;
    // Copies from "EQ" to the end, dropping whatever was registered earlier. A type added after
    // the last expected one therefore fails the comparison too.
    types.addArray(all, all.indexOf("EQ"));
    // Comparing the joined lists checks order, count and spelling at once, and a failure prints
    // both lists whole.
    EXPECT_EQ(types.joinIntoString(","), expected.joinIntoString(","));

    for (int i = 0; i < expected.size(); ++i)
    {
        auto* p = create<audioengine::Plugin>(expected[i]);
        ASSERT_NE(p, nullptr) << expected[i];
        EXPECT_EQ(p->getPluginType(), expected[i]);
        if (i < names.size())
        {
            EXPECT_EQ(p->getName(), names[i]);
        }
        EXPECT_EQ(dynamic_cast<TarnvellePlugin*>(p) != nullptr, i < 29) << expected[i];
    }

    // Asking for the concrete classes checks more than the loop does, which only tells
    // TarnvellePlugin types from the rest.
    EXPECT_NE(create<TarnvelleUtility>("UTILITY"), nullptr);
    EXPECT_NE(create<TarnvelleChannelPan>("channelpan"), nullptr);
    EXPECT_FALSE(create<TarnvelleChannelPan>("channelpan")->canBeAddedToRack());
}

// Both plug-ins are built from a saved tree with no name property. The gate must then show "Noise
// Gate" rather than its type string, and the placeholder must show the pluginName found in its
// saved JSON.
TEST_F(RegistrationTest, ARestoredGateShowsItsDisplayNameAndAPlaceholderItsInsertsName)
{
    juce::ValueTree saved("PLUGIN");
    saved.setProperty("type", "GATE", nullptr);
    saved.setProperty("threshold", -30.0, nullptr);
    auto* gate = create<TarnvellePlugin>("GATE", saved);
    ASSERT_NE(gate, nullptr);
    EXPECT_EQ(gate->getName(), "Noise Gate");
    // Exact comparison works because -30 has an exact float form, so the saved double loses
    // nothing on the way.
    EXPECT_EQ(gate->lookUpParamValue("threshold"), -30.0f);

    juce::ValueTree placeholder("PLUGIN");
    placeholder.setProperty("type", "tvUnavailableInsert", nullptr);
    placeholder.setProperty("tvUnavailableSavedInsert", R"({"identity":{"pluginType":"x","pluginName":"Missing Reverb"}})", nullptr);
    EXPECT_EQ(create<audioengine::Plugin>("tvUnavailableInsert", placeholder)->getName(), "Missing Reverb");
}

// The chain must come back character for character. The second, unsaved designer reports "[]",
// which shows that the first value came from the saved tree and is not the default.
TEST_F(RegistrationTest, TheEffectDesignerKeepsItsRestoredChain)
{
    juce::ValueTree saved("PLUGIN");
    saved.setProperty("type", "TARNVELLE_FX_DESIGNER", nullptr);
    saved.setProperty("chainJson", "[{\"module\":\"gain\"}]", nullptr);
    auto* designer = create<TarnvellePlugin>("TARNVELLE_FX_DESIGNER", saved);
    EXPECT_EQ(designer->getStringParamValue("chainJson"), "[{\"module\":\"gain\"}]");
    EXPECT_EQ(create<TarnvellePlugin>("TARNVELLE_FX_DESIGNER")->getStringParamValue("chainJson"), "[]");
}

TEST_F(RegistrationTest, EveryEffectRunsAtExtremeRatesAndBlockSizes)
{
    for (auto type : { "channelpan", "UTILITY", "STEREO_IMAGER", "EQ", "COMPRESSOR", "LIMITER", "GATE", "EXPANDER", "DE_ESSER" })
    {
        for (double fs : { 8000.0, 384000.0 })
        {
            // The same size is used to prepare the plug-in and to render: the 8192 samples become
            // 8192 blocks of 1 or two blocks of 4096.
            for (int blockSize : { 1, 4096 })
            {
                // A new plug-in for each rate and block size, so no state carries over from one
                // combination to the next.
                auto* p = createInitialised(type, fs, blockSize);
                ASSERT_NE(p, nullptr);
                auto b = noise(2, 8192, 0.9f);
                run(*p, b, blockSize, fs, true);
                // The input stays within 0.9, so the limit of 4 leaves room for ordinary gain yet
                // catches a filter that runs away. ASSERT stops at the first bad sample, which the
                // message locates.
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < b.getNumSamples(); ++i)
                        ASSERT_TRUE(std::isfinite(b.getSample(ch, i)) && std::abs(b.getSample(ch, i)) < 4.0f)
                            << type << " " << fs << " " << blockSize << " at " << i;
            }
        }
    }
}

// A render starts every plug-in afresh: each effect, having played, then
// taken into a render by the engine, plays the same sound again sample for
// sample, as from new, however long it played before.
TEST_F(RegistrationTest, EveryEffectTakenIntoARenderPlaysAsFromNew)
{
    for (auto type : { "EQ", "COMPRESSOR", "LIMITER", "REVERB", "DELAY", "GATE", "CHORUS", "PHASER", "FLANGER", "OVERDRIVE",
                       "TREMOLO", "VIBRATO", "AUTO_PAN", "BITCRUSHER", "UTILITY", "channelpan", "TAPE_SATURATION", "AUTO_FILTER",
                       "DE_ESSER", "STEREO_IMAGER", "STEREO_SPREADER", "EXPANDER", "TARNVELLE_FX_DESIGNER", "GUITAR_AMP", "BASS_AMP" })
    {
        auto* p = create(type);
        ASSERT_NE(p, nullptr) << type;
        // The rate and block size here must match those given to run below.
        const audioengine::PluginInitialisationInfo info { {}, 48000.0, 512 };
        // Initialised through prepareForGraph, with false for ordinary playing; the later call
        // passes true, the case in which the plug-in must start afresh.
        p->prepareForGraph(info, false);
        // Noise, then silence for gates and tails.
        auto input = noise(2, 48000, 0.5f, 7);
        for (int ch = 0; ch < 2; ++ch)
            input.clear(ch, 24000, 24000);
        // Rendering is in place, so the input is kept untouched for the second playing.
        auto first = input;
        run(*p, first, 512, 48000.0, true);
        // Some of it again, a stretch that ends in no whole block.
        auto more = noise(2, 7777, 0.5f, 8);
        // 7777 samples are 15 blocks of 512 and 97 more. With different noise as well, delay
        // lines, envelopes and oscillators are left in a state unlike the one the first run began
        // from.
        run(*p, more, 512, 48000.0, true);

        // Nothing deinitialises the plug-in in between, so this call alone has to clear what it
        // played before; a leftover tail or phase would show in the comparison.
        p->prepareForGraph(info, true);
        auto again = input;
        run(*p, again, 512, 48000.0, true);
        // The comparison is of bytes, with no tolerance: even 0.0 against -0.0 counts as a
        // difference. Both runs use the same division into blocks, so block size cannot explain a
        // mismatch.
        for (int ch = 0; ch < 2; ++ch)
            ASSERT_EQ(std::memcmp(first.getReadPointer(ch), again.getReadPointer(ch), sizeof(float) * (size_t) input.getNumSamples()), 0)
                << type << ", channel " << ch;
        p->baseClassDeinitialise();
    }
}
