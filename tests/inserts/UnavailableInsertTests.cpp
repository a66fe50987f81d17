// Inactive inserts kept in their slots when their plug-in cannot be loaded,
// their return in place once a scan finds the plug-in, and the list of
// plug-ins on offer with crash-blocked and failed copies left out.
#include "InsertFixture.h"

#include "audioengine/plugins/PluginRenderContext.h"
#include "plugins/builtin/UnavailableInsertPlugin.h"
#include "plugins/inserts/UnavailableInserts.h"

using namespace tarnvelle::test;
namespace testplugins = tarnvelle::test::plugins;

namespace
{
juce::PluginDescription fake(const juce::String& file, const juce::String& format, const juce::String& name, const juce::String& category = "Fx")
{
    juce::PluginDescription d;
    d.fileOrIdentifier = file;
    d.pluginFormatName = format;
    d.name = name;
    d.manufacturerName = "Maker";
    d.category = category;
    d.uniqueId = name.hashCode();
    return d;
}

juce::var json(const char* text)
{
    return juce::JSON::parse(text);
}
} // namespace

using UnavailableInsert = InsertFixture;

TEST_F(UnavailableInsert, AMissingPluginWaitsForTheScanAndComesBackInPlace)
{
    const auto vox = track("Vox");
    const auto gainFile = copyOf(testplugins::vst3("TestGain"));

    // The gain's parameter id, from a real insert made before the plug-in "goes missing".
    const auto gain = describe(gainFile.getFullPathName(), "VST3");
    const auto probe = create(vox, gain.createIdentifierString());
    const auto listed = inserts.getInsertById(probe["id"].toString())["parameters"];
    ASSERT_TRUE(listed.getDynamicObject() != nullptr && listed.getDynamicObject()->getProperties().size() > 0);
    const auto parameterId = listed.getDynamicObject()->getProperties().getName(0).toString();
    ASSERT_TRUE(inserts.deleteInsert(probe["id"].toString()));
    engineManager.getEngine().getPluginManager().knownPluginList.clear();
    scanner.publishPluginSnapshot();

    auto keep = json(R"({"isExternal": true, "pluginName": "TestGain", "automationEnabledParams": ["x"]})");
    keep.getDynamicObject()->setProperty("pluginPath", gainFile.getFullPathName());
    auto parameters = std::make_unique<juce::DynamicObject>();
    parameters->setProperty(parameterId, 0.25);
    keep.getDynamicObject()->setProperty("parameters", juce::var(parameters.release()));

    scanner.scanInProgress = true;
    testing::internal::CaptureStdout();
    const auto kept = create(vox, gain.createIdentifierString(), 2, "g1", keep);
    const auto log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(juce::JSON::toString(kept["unavailable"], true), R"({"reason": "not_scanned_yet"})");
    EXPECT_NE(log.find("[InsertManager] Kept unavailable plug-in TestGain inactive (not_scanned_yet) appId=g1 slot=2\n"), std::string::npos)
        << log;
    EXPECT_EQ((int) kept["slotIndex"], 2);
    EXPECT_EQ(inserts.getAllInserts().size(), 1);
    // Its settings cannot change while it is inactive.
    EXPECT_EQ(inserts.setInsertParameter("g1", parameterId, 0.5)["error"]["message"].toString(),
              "TestGain is not available, so its parameters cannot be changed.");
    inserts.setInsertBypass("g1", true);

    // The scan ends without it: the next attempt calls it not installed.
    scanner.scanInProgress = false;
    EXPECT_FALSE(inserts.activateUnavailableInsert("g1", std::nullopt));
    EXPECT_EQ(inserts.getInsertById("g1")["unavailable"]["reason"].toString(), "not_installed");

    // A scan that finds it reaches the insert again only while the insert waits for a scan.
    describe(gainFile.getFullPathName(), "VST3");
    const auto identities = inserts.getInactiveInsertIdentities();
    EXPECT_TRUE(tarnvelle::unavailable::insertsTheScanHasReached(identities, scanner.getPluginTypesSnapshot(), {}).isEmpty());
    auto waiting = identities;
    waiting[0].reason = "not_scanned_yet";
    EXPECT_EQ(tarnvelle::unavailable::insertsTheScanHasReached(waiting, scanner.getPluginTypesSnapshot(), {}), juce::StringArray("g1"));

    testing::internal::CaptureStdout();
    EXPECT_TRUE(inserts.activateUnavailableInsert("g1", std::nullopt));
    const auto activated = testing::internal::GetCapturedStdout();
    EXPECT_NE(activated.find("[InsertManager] Activated TestGain in place, appId=g1\n"), std::string::npos) << activated;
    const auto back = inserts.getInsertById("g1");
    EXPECT_FALSE(back.hasProperty("unavailable"));
    EXPECT_EQ(back["format"].toString(), "VST3");
    EXPECT_EQ((int) back["slotIndex"], 2);
    EXPECT_TRUE((bool) back["bypassed"]);
    EXPECT_NEAR((double) back["parameters"][juce::Identifier(parameterId)], 0.25, 1.0e-4);
    EXPECT_EQ(juce::JSON::toString(back["automationEnabledParams"], true), R"(["x"])");
}

TEST_F(UnavailableInsert, PlaceholdersKeepTheirNameSlotAndIdentity)
{
    const auto vox = track("Vox");
    // A built-in type this version lacks, kept as such.
    const auto kept = create(vox, "FUTURE_EFFECT", 0, {}, json(R"({"isExternal": false})"));
    EXPECT_EQ(kept["unavailable"]["reason"].toString(), "unsupported_by_this_version");
    auto* placeholder = dynamic_cast<tarnvelle::UnavailableInsertPlugin*>(inserts.findPluginById(kept["id"].toString()));
    ASSERT_NE(placeholder, nullptr);
    // Without an insert id the edit item id names it; without a name, its type does.
    EXPECT_EQ(kept["id"].toString(), juce::String((juce::int64) placeholder->itemID.getRawID()));
    EXPECT_EQ(placeholder->getName(), "FUTURE_EFFECT");
    EXPECT_FALSE(inserts.activateUnavailableInsert(kept["id"].toString(), std::nullopt));

    // Audio passes unchanged, on as many channels as come in.
    EXPECT_EQ(placeholder->getNumOutputChannelsGivenInputs(3), 3);
    juce::AudioBuffer<float> buffer(2, 64);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 64; ++i)
            buffer.setSample(c, i, std::sin(0.1f * (float) i + (float) c));
    juce::AudioBuffer<float> input(buffer);
    audioengine::MidiMessageArray midi;
    placeholder->applyToBuffer(audioengine::PluginRenderContext(&buffer, juce::AudioChannelSet::stereo(), 0, 64, midi, {}, true, false));
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ(buffer.getSample(c, i), input.getSample(c, i));

    // Moved and deleted like any insert.
    juce::String error;
    EXPECT_EQ((int) inserts.moveInsert(kept["id"].toString(), 3, error)["slotIndex"], 3);
    EXPECT_TRUE(inserts.deleteInsert(kept["id"].toString()));
    EXPECT_TRUE(inserts.getUnavailableInserts().empty());
}

TEST_F(UnavailableInsert, TheScanReachesInsertsByPathTypeOrUniqueId)
{
    using tarnvelle::unavailable::InactiveInsertIdentity;
    auto scanned = fake("/p/A.vst3", "VST3", "A");
    scanned.uniqueId = 0;
    scanned.deprecatedUid = 0x1abc;
    const std::vector<InactiveInsertIdentity> identities {
        { "by-path", "not_scanned_yet", "", "/p/A.vst3", "" },
        { "by-type", "not_scanned_yet", "/p/A.vst3", "/elsewhere/A.vst3", "" },
        { "by-id", "not_scanned_yet", "", "/elsewhere/A.vst3", "1ABC" },
        { "blocked-file", "not_scanned_yet", "", "/p/Blocked.vst3", "" },
        { "not-waiting", "not_installed", "", "/p/A.vst3", "" },
        { "unknown", "not_scanned_yet", "", "/p/Z.vst3", "ffff" },
    };
    EXPECT_EQ(tarnvelle::unavailable::insertsTheScanHasReached(identities, { scanned }, { "/p/Blocked.vst3" }),
              juce::StringArray("by-path", "by-type", "by-id", "blocked-file"));
}

TEST_F(UnavailableInsert, TheAvailableListOffersBuiltInsThenOneCopyPerProduct)
{
    const auto builtIns = inserts.getAvailablePlugins();
    ASSERT_EQ(builtIns.size(), 28);
    EXPECT_EQ(juce::JSON::toString(builtIns[0], true),
              R"({"type": "EQ", "name": "EQ", "category": "EQ", "isBuiltIn": true, "isExternal": false, "isInstrument": false})");
    EXPECT_EQ(builtIns[22]["type"].toString(), "SYNTH");
    EXPECT_EQ(builtIns[27]["type"].toString(), "BASS_AMP");

    const auto vst3 = fake("/p/Prod.vst3", "VST3", "Prod"), vst = fake("/p/Prod.so", "VST", "Prod");
    auto& list = engineManager.getEngine().getPluginManager().knownPluginList;
    list.addType(vst3);
    list.addType(vst);
    list.addType(fake("/p/Long.vst3", "VST3", juce::String::repeatedString("n", 250), ""));
    scanner.publishPluginSnapshot();

    auto externalRows = [](const juce::var& rows) {
        juce::StringArray paths;
        for (int i = 28; i < rows.size(); ++i)
            paths.add(rows[i]["filePath"].toString());
        return paths;
    };
    const auto rows = inserts.getAvailablePlugins();
    EXPECT_EQ(externalRows(rows), juce::StringArray("/p/Long.vst3", "/p/Prod.vst3"));
    EXPECT_EQ(rows[28]["name"].toString().length(), 200);
    EXPECT_EQ(rows[28]["category"].toString(), "Uncategorized");

    // The VST3 copy failed to load earlier in this run: the VST one stands for the product.
    inserts.failedThisSession.add(vst3.createIdentifierString());
    EXPECT_EQ(externalRows(inserts.getAvailablePlugins()), juce::StringArray("/p/Long.vst3", "/p/Prod.so"));
    inserts.failedThisSession.clear();

    // The VST3 copy crashed the program while loading (a scanner that starts after that crash).
    TempFolder crashedState;
    crashedState.write("plugin-instantiate-pedal.txt", vst3.fileOrIdentifier);
    PluginScanner afterCrash(engineManager.getEngine(), crashedState.file());
    afterCrash.publishPluginSnapshot();
    InsertManager crashedInserts(engineManager, afterCrash);
    EXPECT_EQ(externalRows(crashedInserts.getAvailablePlugins()), juce::StringArray("/p/Long.vst3", "/p/Prod.so"));

    // What the list keeps from an unchanged scan follows the blocklist of the
    // moment, and a caller that changes its rows changes no later answer.
    afterCrash.unblockInstantiationPlugin(vst3.fileOrIdentifier);
    auto again = crashedInserts.getAvailablePlugins();
    EXPECT_EQ(externalRows(again), juce::StringArray("/p/Long.vst3", "/p/Prod.vst3"));
    again[28].getDynamicObject()->setProperty("name", "changed");
    EXPECT_EQ(crashedInserts.getAvailablePlugins()[28]["name"].toString().length(), 200);
    EXPECT_EQ(juce::JSON::toString(crashedInserts.getAvailablePlugins()[29], true),
              juce::JSON::toString(rows[29], true));
}
