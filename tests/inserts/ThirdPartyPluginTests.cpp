// Real plug-ins of Debian's lsp-plugins-vst, iem-plugin-suite-vst,
// zam-plugins and zynaddsubfx-vst (unpacked by tools/fetch-plugin-fixtures.sh,
// never installed; their libraries come in on LD_LIBRARY_PATH), and the odd
// texts of TestOddTexts: names as people know them, the plug-ins' own value
// texts and parsers, values they round, parameters they keep from
// automation, and the instantiation pedal.
#include "InsertFixture.h"

#include "plugins/inserts/PluginCatalog.h"
#include "plugins/scan/ScanWorkerProtocol.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdlib>

namespace plugins = tarnvelle::test::plugins;
using tarnvelle::test::InsertFixture;

namespace
{
struct ThirdPartyPlugins : InsertFixture
{
    // Describes a file as the scan worker does and publishes it.
    juce::PluginDescription scanned(const std::string& path, const juce::String& formatName)
    {
        EXPECT_TRUE(juce::File(path).exists()) << path << "\n" << plugins::missingFixtureHint;
        juce::OwnedArray<juce::PluginDescription> found;
        auto& manager = engineManager.getEngine().getPluginManager();
        for (auto* format : manager.pluginFormatManager.getFormats())
            if (format->getName() == formatName)
                tarnvelle::pluginscan::findTypesForFile(*format, found, path);
        EXPECT_EQ(found.size(), 1) << path;
        if (found.isEmpty())
            return {};
        manager.knownPluginList.addType(*found.getFirst());
        scanner.publishPluginSnapshot();
        return *found.getFirst();
    }

    juce::String insertOf(const std::string& path, const juce::String& formatName)
    {
        const auto d = scanned(path, formatName);
        return createdId(track("Fx"), d.createIdentifierString());
    }

    juce::var schema(const juce::String& insertId, const juce::StringArray& ids = {})
    {
        return inserts.getInsertParameterSchema(insertId, {}, ids, 0, 500, false);
    }

    // The schema entry whose name is `name`.
    juce::var entry(const juce::String& insertId, const juce::String& name)
    {
        const auto s = schema(insertId);
        juce::StringArray names;
        if (const auto* list = s["parameters"].getArray())
            for (const auto& p : *list)
            {
                if (p["name"].toString() == name)
                    return p;
                names.add(p["name"].toString() + "=" + p["displayValue"].toString());
            }
        ADD_FAILURE() << "no parameter " << name << " among " << names.joinIntoString(", ");
        return {};
    }

    juce::var set(const juce::String& insertId, const juce::String& paramId, const juce::var& value)
    {
        return inserts.setInsertParameter(insertId, paramId, value);
    }
};
} // namespace

TEST_F(ThirdPartyPlugins, EveryPackageIsListedUnderItsPluginsOwnNames)
{
    struct Case
    {
        std::string path;
        const char* format;
        const char* name;
    };
    const Case cases[] = {
        { plugins::lspVst("compressor-stereo"), "VST", "Compressor Stereo" },
        // Effect names cut at the VST2 field's 31 characters, which four and four
        // plug-ins shared: the product string goes on from them.
        { plugins::lspVst("sc-mb-compressor-lr"), "VST", "Sidechain Multiband Compressor LeftRight x8" },
        { plugins::lspVst("sc-mb-compressor-mono"), "VST", "Sidechain Multiband Compressor Mono x8" },
        { plugins::lspVst("mb-dyna-processor-ms"), "VST", "Multiband Dynamic Processor MidSide x8" },
        { plugins::iemVst("FdnReverb"), "VST", "FdnReverb" },
        { plugins::zamVst("ZamComp"), "VST", "ZamComp" },
        { plugins::zamVst3("ZamComp"), "VST3", "ZamComp" },
        // Its effect name is its file's; its product string is only the kind of effect.
        { plugins::zynVst("ZynReverb"), "VST", "ZynReverb" },
        { plugins::zynVst("ZynAlienWah"), "VST", "ZynAlienWah" },
    };
    for (const auto& c : cases)
    {
        const auto d = scanned(c.path, c.format);
        EXPECT_EQ(tarnvelle::catalog::displayNameOf(d), c.name) << c.path;
        // The file name stays the identity a saved session refers to.
        if (juce::String(c.format) == "VST")
            EXPECT_EQ(d.name, juce::File(c.path).getFileNameWithoutExtension()) << c.path;
    }

    // The catalog, the scan list and an insert show the same name; a VST3
    // category reads as words.
    const auto zamVst3 = scanned(plugins::zamVst3("ZamComp"), "VST3");
    EXPECT_EQ(tarnvelle::catalog::categoryWords(zamVst3.category), "Dynamics, Mono") << zamVst3.category;
    const auto lsp = scanned(plugins::lspVst("compressor-stereo"), "VST");
    const auto created = create(track("Vox"), lsp.createIdentifierString());
    EXPECT_EQ(created["pluginName"].toString(), "Compressor Stereo");
    EXPECT_EQ(inserts.getInsertById(created["id"].toString())["pluginName"].toString(), "Compressor Stereo");
    bool listed = false;
    const auto available = inserts.getAvailablePlugins();
    if (auto* rows = available.getArray())
        for (const auto& row : *rows)
            listed = listed || row["name"].toString() == "Compressor Stereo";
    EXPECT_TRUE(listed);
}

TEST_F(ThirdPartyPlugins, Vst2ValuesShowThePluginsOwnTextAndUnit)
{
    const auto id = insertOf(plugins::lspVst("compressor-stereo"), "VST");
    const auto before = entry(id, "g_in");
    ASSERT_TRUE(before.isObject());
    EXPECT_EQ(before["unit"].toString(), "dB");
    EXPECT_TRUE(before["displayValue"].toString().endsWith(" dB")) << before["displayValue"].toString();

    set(id, before["id"].toString(), 0.9);
    const auto after = entry(id, "g_in");
    EXPECT_TRUE(after["displayValue"].toString().endsWith(" dB")) << after["displayValue"].toString();
    EXPECT_NE(after["displayValue"], before["displayValue"]);
    // The text is the plug-in's, not the normalised number.
    EXPECT_NE(after["displayValue"].toString(), juce::String(0.9, 3) + " dB");
}

TEST_F(ThirdPartyPlugins, TypedTextIsReadByThePluginOrRefusedWithoutChange)
{
    struct Case
    {
        std::string path;
        const char* format;
        const char* parameter;
        const char* text;
        bool acceptsText;
    };
    // LSP's and Zam's VST2 plug-ins have no text parser; a VST3 plug-in
    // reads text, but "abc" is no value.
    const Case cases[] = {
        { plugins::lspVst("compressor-stereo"), "VST", "g_in", "-6", false },
        { plugins::zamVst("ZamComp"), "VST", "Attack", "20", false },
        { plugins::zamVst3("ZamComp"), "VST3", "Release", "abc", true },
    };
    for (const auto& c : cases)
    {
        const auto id = insertOf(c.path, c.format);
        const auto p = entry(id, c.parameter);
        ASSERT_TRUE(p.isObject()) << c.path;
        EXPECT_EQ((bool) p["acceptsDisplayText"], c.acceptsText) << c.path;

        const auto reply = set(id, p["id"].toString(), juce::String(c.text));
        EXPECT_EQ(reply["error"]["code"].toString(), "VALIDATION") << c.path << ": " << juce::JSON::toString(reply);
        EXPECT_TRUE(reply["error"]["message"].toString().contains(c.parameter)) << reply["error"]["message"].toString();
        EXPECT_EQ(entry(id, c.parameter)["normalizedValue"], p["normalizedValue"]) << c.path;
    }

    // A value the plug-in can read sets what it read.
    const auto vst3 = insertOf(plugins::zamVst3("ZamComp"), "VST3");
    const auto release = entry(vst3, "Release");
    const auto reply = set(vst3, release["id"].toString(), juce::String("200"));
    EXPECT_FALSE(reply.hasProperty("error")) << juce::JSON::toString(reply);
    EXPECT_TRUE(entry(vst3, "Release")["displayValue"].toString().startsWith("200")) << juce::JSON::toString(entry(vst3, "Release"));
}

TEST_F(ThirdPartyPlugins, ATypedValueOutOfRangeAnInfinityOrAnotherUnitIsRefusedWithTheNearestItTakes)
{
    // IEM's VST2 plug-ins parse text; a VST3 plug-in reads it through the framework.
    struct Case
    {
        std::string path;
        const char* format;
        const char* parameter;
        const char* typed;
        const char* refusal; // empty: taken
    };
    const Case cases[] = {
        { plugins::iemVst("FdnReverb"), "VST", "Room Size", "100000", "\"100000\" is out of range for Room Size; the nearest value it takes is 30." },
        { plugins::iemVst("FdnReverb"), "VST", "Room Size", "25", "" },
        { plugins::zamVst3("ZamComp"), "VST3", "Release", "100000",
          "\"100000\" is out of range for Release; the nearest value it takes is 500.000000." },
        { plugins::zamVst3("ZamComp"), "VST3", "Release", "-5", "\"-5\" is out of range for Release; the nearest value it takes is 1.000000." },
        { plugins::zamVst3("ZamComp"), "VST3", "Release", "500", "" }, // its end itself
        // Infinities, which the plug-ins read as their ends.
        { plugins::iemVst("FdnReverb"), "VST", "Room Size", "inf", "\"inf\" is out of range for Room Size; the nearest value it takes is 30." },
        { plugins::zamVst3("ZamComp"), "VST3", "Release", "-inf", "\"-inf\" is out of range for Release; the nearest value it takes is 1.000000." },
        // A level typed where a time goes, which the plug-in reads as its number.
        { plugins::zamVst3("ZamComp"), "VST3", "Release", "-6 dB", "\"-6 dB\" is not a value in ms for Release." },
    };
    for (const auto& c : cases)
    {
        const auto id = insertOf(c.path, c.format);
        const auto before = entry(id, c.parameter);
        const auto reply = set(id, before["id"].toString(), juce::String(c.typed));
        const auto after = entry(id, c.parameter);
        if (juce::String(c.refusal).isEmpty())
        {
            EXPECT_FALSE(reply.hasProperty("error")) << c.typed << ": " << juce::JSON::toString(reply);
            EXPECT_TRUE(after["displayValue"].toString().startsWith(c.typed)) << juce::JSON::toString(after);
            continue;
        }
        EXPECT_EQ(reply["error"]["code"].toString(), "VALIDATION") << c.typed << ": " << juce::JSON::toString(reply);
        EXPECT_EQ(reply["error"]["message"].toString(), c.refusal);
        EXPECT_EQ(after["normalizedValue"], before["normalizedValue"]) << "a refused value changes nothing";
    }
}

TEST_F(ThirdPartyPlugins, SettingAnswersTheValueThePluginTookPastTheFirst128)
{
    // ZamTube's "Insane Boost" is on or off; OmniCompressor's order is stepped.
    struct Case
    {
        std::string path;
        const char* parameter;
        double sent, took;
    };
    const Case cases[] = {
        { plugins::zamVst("ZamTube"), "Insane Boost", 0.2, 0.0 },
        { plugins::iemVst("OmniCompressor"), "Ambisonics Order", 0.2, 0.25 },
    };
    for (const auto& c : cases)
    {
        const auto id = insertOf(c.path, "VST");
        const auto p = entry(id, c.parameter);
        ASSERT_TRUE(p.isObject()) << c.path;
        const auto reply = set(id, p["id"].toString(), c.sent);
        EXPECT_NEAR((double) reply["parameters"][juce::Identifier(p["id"].toString())], c.took, 1.0e-6) << juce::JSON::toString(reply);
        EXPECT_NEAR((double) entry(id, c.parameter)["normalizedValue"], c.took, 1.0e-6);
    }

    // A parameter past the first 128 is in the reply too.
    const auto eq = insertOf(plugins::lspVst("para-equalizer-x32-stereo"), "VST");
    auto* external = dynamic_cast<audioengine::ExternalPlugin*>(inserts.findPluginById(eq));
    ASSERT_NE(external, nullptr);
    ASSERT_GT(external->getNumAutomatableParameters(), 200);
    const auto late = external->getAutomatableParameter(200)->paramID;
    const auto reply = set(eq, late, 0.5);
    EXPECT_TRUE(reply["parameters"].hasProperty(juce::Identifier(late))) << juce::JSON::toString(reply).substring(0, 300);
}

TEST_F(ThirdPartyPlugins, ParametersKeptFromAutomationAreListedAndSettable)
{
    const auto id = insertOf(plugins::zynVst("ZynReverb"), "VST");
    const auto s = schema(id);
    ASSERT_TRUE(s.isObject());
    EXPECT_EQ((int) s["total"], 11);
    int automatable = 0;
    juce::var kept;
    for (const auto& p : *s["parameters"].getArray())
    {
        automatable += (bool) p["automatable"] ? 1 : 0;
        if (! (bool) p["automatable"] && ! kept.isObject())
            kept = p;
    }
    EXPECT_EQ(automatable, 3);
    ASSERT_TRUE(kept.isObject());

    // Set from the parameter page, it reaches the plug-in (and so its saved
    // state), and no engine parameter offers it to a lane.
    const auto keptId = kept["id"].toString();
    const double target = (double) kept["normalizedValue"] > 0.5 ? 0.1 : 0.9;
    const auto reply = set(id, keptId, target);
    EXPECT_FALSE(reply.isVoid());
    EXPECT_FALSE(reply.hasProperty("error")) << juce::JSON::toString(reply);
    const auto after = schema(id, { keptId })["parameters"][0];
    EXPECT_NEAR((double) after["normalizedValue"], target, 0.02);
    EXPECT_EQ(inserts.findPluginById(id)->getAutomatableParameterByID(keptId), nullptr);
}

TEST_F(ThirdPartyPlugins, ThePedalIsGoneOnceTheInstantiationReturns)
{
    const auto d = scanned(plugins::zamVst3("ZamEQ2"), "VST3");
    createdId(track("Vox"), d.createIdentifierString());
    EXPECT_FALSE(scanner.getInstantiationPedalFile().exists());
}

TEST_F(ThirdPartyPlugins, OddTextsAndParameterCountsGiveCutEscapedSchemas)
{
    for (const char* count : { "0", "4", "100000" })
    {
        setenv("TARNVELLE_TEST_ODD_PARAMETERS", count, 1);
        const auto id = insertOf(plugins::vst("TestOddTexts"), "VST");
        ASSERT_TRUE(id.isNotEmpty()) << count;
        const auto s = schema(id);
        ASSERT_TRUE(s.isObject()) << count;
        EXPECT_EQ((int) s["total"], juce::String(count).getIntValue());
        // Whatever the texts, the reply is JSON that reads back the same.
        const auto text = juce::JSON::toString(s);
        EXPECT_EQ(juce::JSON::toString(juce::JSON::parse(text)), text) << count;
        for (const auto& p : *s["parameters"].getArray())
        {
            EXPECT_LE(p["displayValue"].toString().length(), 256);
            EXPECT_FALSE((bool) p["acceptsDisplayText"]);
        }
        if (juce::String(count) == "4")
        {
            EXPECT_EQ(s["parameters"][0]["name"].toString(), "Unnamed 1");
            const auto refused = set(id, s["parameters"][1]["id"].toString(), juce::String("-6"));
            EXPECT_EQ(refused["error"]["code"].toString(), "VALIDATION");
        }
        inserts.deleteInsert(id);
    }
    unsetenv("TARNVELLE_TEST_ODD_PARAMETERS");
}


// Debian's VST2 side-chain plug-ins name no buses: their inputs beyond their
// outputs (two of four, or one of three) are their key, and each takes a key
// track.
TEST_F(ThirdPartyPlugins, Vst2SideChainPlugInsTakeAKeyTrack)
{
    const std::string cases[] = { plugins::lspVst("sc-compressor-stereo"), plugins::lspVst("sc-compressor-mono"),
                                  plugins::zamVst("ZamCompX2"), plugins::zamVst("ZamGateX2"),
                                  std::string(plugins::dpfVstFolder) + "/AmplitudeImposer-vst.so" };
    for (const auto& path : cases)
    {
        SCOPED_TRACE(path);
        const auto key = track("Kick");
        const auto id = insertOf(path, "VST");
        ASSERT_TRUE(id.isNotEmpty());
        EXPECT_TRUE((bool) inserts.getInsertById(id)["supportsKeyInput"]);
        juce::String error;
        const auto keyed = inserts.setInsertKeyInput(id, juce::JSON::parse(R"({"kind": "track", "trackId": ")" + key + "\"}"), error);
        EXPECT_TRUE(error.isEmpty()) << error;
        EXPECT_EQ(keyed["keyInput"]["trackId"].toString(), key);
    }
}
