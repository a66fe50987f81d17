// The measurement copy of the session: which tracks it keeps, the stripped
// state, its external plug-ins, the guard's markers from load to grace, the
// blocklist, and a plug-in that crashes the process while a copy loads it.
#include "MeasureFixture.h"

#include "audioengine/model/EditUtilities.h"
#include "audioengine/plugins/PluginManager.h"
#include "audioengine/plugins/builtin/AuxReturnPlugin.h"
#include "audioengine/plugins/builtin/AuxSendPlugin.h"
#include "audioengine/plugins/external/ExternalPlugin.h"
#include "diagnostics/DiagnosticManager.h"
#include "render/MeasurementCopy.h"
#include "render/MeasurementPluginGuard.h"
#include "tests/audioengine_plugins/TestPluginFormat.h"
#include "tests/support/ChildRole.h"
#include "TestPluginPaths.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

using namespace tarnvelle::test;
using tarnvelle::measurementguard::MeasurementPluginGuard;
using tarnvelle::measurementguard::PluginEntry;
namespace loudness = tarnvelle::loudness;

namespace
{
// Adds to the measuring fixture a plug-in format whose plug-ins exist only in the tests, helpers
// that fill tracks with plug-ins, and a log of the guard's marker writes.
struct Copy : MeasureFixture
{
    void SetUp() override
    {
        MeasureFixture::SetUp();
        // The format manager takes ownership of the raw pointer. The format has to be registered
        // before a test inserts one of its plug-ins.
        engine.getEngine().getPluginManager().pluginFormatManager.addFormat(new audioengine::test::TestPluginFormat());
    }

    // The tests' guards live in their bodies, so the fixture's renderer must
    // not reach for one once the body has ended.
    void TearDown() override
    {
        renderer.setMeasurementGuard(nullptr);
        MeasureFixture::TearDown();
    }

    audioengine::AudioTrack& t(const juce::String& id) { return trackObject(id); }

    void insert(const juce::String& id, const juce::ValueTree& pluginState) { t(id).getPluginList().insertPlugin(pluginState, -1); }

    void insertExternal(const juce::String& id, const juce::String& identifier)
    {
        insert(id, audioengine::ExternalPlugin::create(engine.getEngine(), audioengine::test::TestPluginFormat::describe(identifier)));
    }

    // Bit i of the mask stands for the i-th track of getAllTracks, so the names come out in track
    // order, whatever order the tracks were asked for. An empty mask gives an empty list.
    juce::StringArray maskNames(const juce::BigInteger& mask)
    {
        juce::StringArray names;
        const auto all = audioengine::getAllTracks(edit());
        for (int i = 0; i < all.size(); ++i)
            if (mask[i])
                names.add(all[i]->getName());
        return names;
    }

    // Runs the dependency search for the given tracks and flattens the result into one string,
    // such as "bus sender", so that a whole mask fits in one comparison. An empty string means an
    // empty mask.
    juce::String maskOf(std::initializer_list<juce::String> ids)
    {
        juce::Array<audioengine::Track*> tracks;
        for (const auto& id : ids)
            tracks.add(&t(id));
        return maskNames(loudness::dependencyMask(edit(), tracks)).joinIntoString(" ");
    }

    // Every marker write as "phase mode loading", every clear as "clear".
    juce::StringArray record(MeasurementPluginGuard& guard)
    {
        // A null loading entry means that no single plug-in is being handled at that moment and is
        // logged as "-". The log belongs to the fixture, so it outlives a guard declared in a test
        // body.
        guard.markerObserver = [this](const juce::String& phase, bool perPlugin, const PluginEntry* loading) {
            events.add(phase.isEmpty() ? juce::String("clear")
                                       : phase + (perPlugin ? " per " : " whole ") + (loading != nullptr ? loading->name : "-"));
        };
        return events;
    }

    juce::StringArray events;
    TempFolder configuration;
};
} // namespace

// The routes under test: sender outputs to bus and also sends to return over aux bus 1, while
// ducked is keyed from key. The track named other is connected to none of them and must stay
// alone.
TEST_F(Copy, TheMaskKeepsWhatAMeasuredTrackDependsOn)
{
    const auto sender = track("sender"), bus = track("bus"), ret = track("return"), other = track("other"), key = track("key"),
               ducked = track("ducked");
    t(sender).getOutput().setOutputToTrack(&t(bus));
    insert(sender, audioengine::AuxSendPlugin::create(1));
    insert(ret, audioengine::AuxReturnPlugin::create(1));
    insert(ducked, audioengine::Plugin::create("COMPRESSOR"));
    t(ducked).getAllPlugins().getLast()->setSidechainSourceID(t(key).itemID);

    // Names in track order (a new track goes first).
    EXPECT_EQ(maskOf({ ret }), "return bus sender");
    // Dependencies are followed through further tracks. Measuring return above needs sender, and
    // sender in turn brings in the bus it outputs to. Measuring bus needs the sender that feeds
    // it, but not the return.
    EXPECT_EQ(maskOf({ bus }), "bus sender");
    // The output destination of a measured track is kept as well, while the return that its send
    // reaches is left out.
    EXPECT_EQ(maskOf({ sender }), "bus sender");
    EXPECT_EQ(maskOf({ other }), "other");
    EXPECT_EQ(maskOf({ ducked }), "ducked key");

    // A key source that no longer exists, or the master: every track.
    t(ducked).getAllPlugins().getLast()->setSidechainSourceID(audioengine::EditItemID::fromRawID(987654321));
    // An empty mask is the fallback for "no restriction", not for "no tracks". A dependency that
    // can't be resolved therefore costs render time instead of dropping a source from the result.
    EXPECT_TRUE(maskOf({ ducked }).isEmpty());
    juce::Array<audioengine::Track*> master { edit().getMasterTrack() };
    EXPECT_TRUE(loudness::dependencyMask(edit(), master).isZero());
}

// An unkept track stays in the copied state as a shell: its properties and output routing survive,
// its clips and plug-ins go. Because no child is removed or moved, child i of the copy can be
// compared with child i of the session.
TEST_F(Copy, UnkeptTracksBecomeShellsWithoutSoundOrPlugIns)
{
    const auto kept = track("kept"), shell = track("shell");
    region(kept, 0.0, 1.0, [](int) { return 0.1f; }, "k");
    region(shell, 0.0, 1.0, [](int) { return 0.1f; }, "s");
    // The routing gives the shell an output entry that must survive, and the compressor gives it a
    // plug-in that must disappear.
    t(shell).getOutput().setOutputToTrack(&t(kept));
    insert(shell, audioengine::Plugin::create("COMPRESSOR"));

    const auto state = loudness::stateRenderingOnly(edit().state, { t(kept).itemID });
    EXPECT_EQ(state.getNumChildren(), edit().state.getNumChildren());
    for (int i = 0; i < state.getNumChildren(); ++i)
    {
        const auto child = state.getChild(i), original = edit().state.getChild(i);
        EXPECT_EQ(child.getType(), original.getType());
        if (child.hasType("TRACK") && child["name"].toString() == "shell")
        {
            EXPECT_EQ(child.getNumProperties(), original.getNumProperties());
            EXPECT_FALSE(child.getChildWithName("PLUGIN").isValid());
            EXPECT_FALSE(child.getChildWithName("AUDIOCLIP").isValid());
            EXPECT_TRUE(child.getChildWithName("OUTPUTDEVICES").isEquivalentTo(original.getChildWithName("OUTPUTDEVICES")));
        }
        else if (child.hasType("MASTERTRACK"))
            EXPECT_FALSE(child.getChildWithName("PLUGIN").isValid());
        else
            EXPECT_TRUE(child.isEquivalentTo(original)) << child.getType().toString();
    }
}

// Four external plug-ins make two entries: the gain on both tracks counts once, the delay once,
// and the one with a blank file name not at all.
TEST_F(Copy, ExternalPlugInsAreListedOncePerFile)
{
    const auto a = track("a"), b = track("b");
    insertExternal(a, "test:gain");
    insertExternal(b, "test:gain");
    insertExternal(b, "test:delay");
    auto unnamed = audioengine::ExternalPlugin::create(engine.getEngine(), audioengine::test::TestPluginFormat::describe("test:params"));
    // Only spaces, so a plain test for an empty string would let this one through.
    unnamed.setProperty("filename", "  ", nullptr);
    insert(a, unnamed);

    const auto entries = loudness::externalPluginsIn(edit().state);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].identifier, "test:gain");
    EXPECT_EQ(entries[1].identifier, "test:delay");

    // The lookup has three outcomes, tried in turn below: a match by file, a match by name when
    // the file is unknown, and a new entry made from the description when neither fits.
    juce::PluginDescription d;
    d.fileOrIdentifier = "test:delay";
    EXPECT_EQ(loudness::plannedEntryFor(d, entries).identifier, "test:delay");
    d.fileOrIdentifier = "/moved/elsewhere.vst3";
    d.name = entries[0].name;
    EXPECT_EQ(loudness::plannedEntryFor(d, entries).identifier, "test:gain");
    d.name = "Unknown";
    // The description never sets a format name, so "VST3" has to come from the ending of the path.
    const auto fresh = loudness::plannedEntryFor(d, entries);
    EXPECT_EQ(fresh.identifier, "/moved/elsewhere.vst3");
    EXPECT_EQ(fresh.format, "VST3");
}

// The last plug-in action, which the next start's incident reports carry,
// names the copy's plug-ins by name, format and file name only.
TEST_F(Copy, TheCopysBreadcrumbNamesItsPlugInsWithoutTheirFolders)
{
    TempFolder diagnostics;
    DiagnosticManager::instance().initialise(diagnostics.file());
    const auto id = track("fx");
    region(id, 0.0, 1.0, [](int i) { return sine(i); }, "fx");
    // The state carries a folder that must not be written out, quotes in the file name and a line
    // break in the name. The last two would break the JSON or its single line if they were not
    // escaped.
    auto hostile = audioengine::ExternalPlugin::create(engine.getEngine(), audioengine::test::TestPluginFormat::describe("test:gain"));
    hostile.setProperty("filename", "/home/someone/plug-ins/Gain \"Pro\".vst3", nullptr);
    hostile.setProperty("name", "Gain \"Pro\"\nsecond line", nullptr);
    insert(id, hostile);

    measure({ id }, 0.0, 0.5);
    ASSERT_TRUE(waitIdle());
    const auto text = diagnostics.file().getChildFile("last-plugin-action.json").loadFileAsString();
    EXPECT_EQ(text.trimEnd().indexOfAnyOf("\r\n"), -1) << "one line";
    EXPECT_FALSE(text.contains("/home/someone")) << text;
    const auto action = juce::JSON::parse(text);
    EXPECT_EQ(action["action"].toString(), "native.measurement.loudness.loadCopy");
    // The raw string leaves out its closing brace on purpose. The details repeat the plug-in's
    // three fields at the top level and inside "plugins", so the same text serves once followed by
    // the list and once closed by the brace.
    const auto plugin = R"({"pluginName": "Gain \"Pro\"\nsecond line", "pluginFormat": "VST3", "pluginIdentifier": "Gain \"Pro\".vst3")";
    EXPECT_EQ(juce::JSON::toString(action["details"], true), juce::String(plugin) + R"(, "plugins": [)" + plugin + "}]}") << text;
}

// Follows the marker through one measurement with two instances of the same plug-in, which is why
// each per-plug-in step appears twice.
TEST_F(Copy, TheGuardSeesEveryStepFromLoadToGrace)
{
    MeasurementPluginGuard guard(configuration.file());
    renderer.setMeasurementGuard(&guard);
    // With no grace the marker is cleared right after teardown, so the final "clear" is already in
    // the log when the renderer is idle.
    renderer.markerGraceMs = 0.0;
    record(guard);
    const auto id = track("fx");
    region(id, 0.0, 1.0, [](int i) { return sine(i); }, "fx");
    insertExternal(id, "test:gain");
    insertExternal(id, "test:gain");
    const auto name = audioengine::test::TestPluginFormat::describe("test:gain").name;

    const auto r = measure({ id }, 0.0, 1.0);
    ASSERT_TRUE(r.isObject()) << r.toString();
    ASSERT_TRUE(waitIdle());
    // The expected events below spell the name out, so this stops the test early if the format
    // describes the plug-in differently.
    ASSERT_EQ(name, "gain");
    // Loading starts with no plug-in named, then names each one just before a crash could be
    // blamed on it. Rendering runs them together, so its marker is for the whole copy. Teardown
    // opens whole and then names each plug-in again.
    EXPECT_EQ(events, (juce::StringArray { "load per -", "load per gain", "load per gain", "render whole -", "teardown whole -",
                                           "teardown per gain", "teardown per gain", "grace whole -", "clear" }));
    EXPECT_FALSE(guard.markerFile().exists());
}

// When a plug-in is created asynchronously, the guard can't tie a load to a single plug-in, so
// every marker has to cover the whole copy, from the first load on.
TEST_F(Copy, APlugInCreatedOutsideTheCallbackKeepsEveryMarkerWhole)
{
    MeasurementPluginGuard guard(configuration.file());
    renderer.setMeasurementGuard(&guard);
    renderer.markerGraceMs = 0.0;
    const auto description = audioengine::test::TestPluginFormat::describe("test:async:gain");
    engine.getEngine().getPluginManager().knownPluginList.addType(description);
    const auto id = track("fx");
    insertExternal(id, "test:async:gain");
    // The condition is never true, so this pumps messages for the full 100 ms and lets the
    // session's own instance be created. Recording starts afterwards, which leaves only the
    // measurement's events in the log.
    runMessageLoopUntil([] { return false; }, 100);
    record(guard);

    const auto r = measure({ id }, 0.0, 0.5);
    ASSERT_TRUE(waitIdle());
    for (const auto& e : events)
        EXPECT_FALSE(e.contains(" per ")) << e;
    EXPECT_EQ(events[0], "load whole -");
    EXPECT_EQ(events[events.size() - 1], "clear");
}

// A finished measurement holds its marker for a while, and the delayed clear must not remove the
// marker of a measurement started in the meantime.
TEST_F(Copy, ANewMeasurementWithinTheGraceKeepsItsOwnMarker)
{
    MeasurementPluginGuard guard(configuration.file());
    renderer.setMeasurementGuard(&guard);
    // Long enough that a loaded machine still starts the second measurement
    // inside the first one's grace.
    renderer.markerGraceMs = 1000.0;
    const auto id = track("fx");
    insertExternal(id, "test:gain");
    measure({ id }, 0.0, 0.5);
    ASSERT_TRUE(waitIdle());
    ASSERT_TRUE(guard.gracePending);

    // The fake render stays in its render phase until told to finish, which holds the second
    // measurement open beyond the first one's grace.
    FakeMeasureRender fake;
    fake.install(renderer);
    Answers held;
    renderer.measureAsync({ id }, 0.0, 0.5, 100.0, held.callback(), nullptr, false);
    runMessageLoopUntil([] { return false; }, 1300); // past the first grace
    // By now 1300 ms have passed against a grace of 1000 ms. A clear left over from the first
    // measurement would have removed the file.
    const auto marker = tarnvelle::measurementguard::readMarker(guard.markerFile());
    EXPECT_TRUE(marker.exists);
    EXPECT_EQ(marker.phase, "render");
    // Releasing the render lets the reply and the clean-up happen while the guard and the answer
    // holder, both locals, still exist.
    fake.state->finish = true;
    ASSERT_TRUE(waitFor(held));
    ASSERT_TRUE(waitIdle());
}

TEST_F(Copy, ABlockedPlugInBlocksOnlyTheTracksThatUseIt)
{
    MeasurementPluginGuard guard(configuration.file());
    renderer.setMeasurementGuard(&guard);
    const auto description = audioengine::test::TestPluginFormat::describe("test:gain");
    // Entered by hand, in place of a crash in an earlier run.
    guard.blocklist.push_back({ "test:gain", description.name, "Unknown" });
    const auto clean = track("clean"), risky = track("risky");
    region(clean, 0.0, 1.0, [](int i) { return sine(i); }, "c");
    insertExternal(risky, "test:gain");

    // The clean track doesn't depend on the risky one, so its copy has no need of the blocked
    // plug-in.
    const auto r = measure({ clean }, 0.0, 1.0);
    EXPECT_TRUE(r.isObject()) << r.toString();
    ASSERT_TRUE(waitIdle());

    const auto refused = measure({ risky }, 0.0, 1.0);
    EXPECT_EQ(refused.toString(), loudness::blockedMessage({ guard.blocklist[0] }));
    EXPECT_TRUE(refused.toString().startsWith("error: " + description.name + " can't be measured. Tarnvelle Pro closed"));
    EXPECT_TRUE(refused.toString().endsWith("allow it again with Unblock in Plug-ins > Manage... > Blocked after a crash."));
    // A refusal must leave no marker behind, since the next start would take it for a crash during
    // a measurement.
    EXPECT_FALSE(guard.markerFile().exists());
    // The whole session (the master) holds it too.
    EXPECT_TRUE(measure({ "999" }, 0.0, 1.0).toString().contains("can't be measured"));
}

//==============================================================================
// A plug-in that aborts the process on its second load in a process. Children
// of the test binary play the roles: one describes it as a scan does (its
// first load), another inserts it (first load) and measures its track, whose
// copy loads it again and crashes. The parent only inserts it.
namespace
{
// The parent hands its temporary folder to the child processes through this environment variable,
// so it must be set before any of them runs.
juce::File childFolder() { return juce::File(juce::SystemStats::getEnvironmentVariable("TARNVELLE_MEASURE_CRASH_FOLDER", {})); }
juce::File descriptionFile() { return childFolder().getChildFile("description.xml"); }

// Used by the measuring child and by the parent, each in a process of its own, so that this insert
// is the first load there. It needs the description file, which the describing child must have
// written before. EXPECT is used because ASSERT can't return from a function with a result.
juce::String insertCrashingPlugIn(EngineManager& engine)
{
    juce::PluginDescription description;
    auto xml = juce::parseXML(descriptionFile());
    EXPECT_TRUE(xml != nullptr && description.loadFromXml(*xml));
    const auto id = engine.createTrack("audio", "crashy", -1, {}, {}, {}, 2).getProperty("id", {}).toString();
    engine.findTrackById(id)->getPluginList().insertPlugin(audioengine::ExternalPlugin::create(engine.getEngine(), description), -1);
    return id;
}
} // namespace

// The scan loads the plug-in once. Doing it in a separate process keeps that load from counting
// towards the two that lead to the crash.
TARNVELLE_CHILD_ROLE(MeasureCrashDescribe)
{
    juce::OwnedArray<juce::PluginDescription> found;
    juce::VST3PluginFormat().findAllTypesForFile(found, tarnvelle::test::plugins::vst3("TestCrashOnSecondLoad"));
    ASSERT_EQ(found.size(), 1);
    ASSERT_TRUE(found[0]->createXml()->writeTo(descriptionFile()));
}

// The insert is the first load and the copy made by measureAsync the second. No message loop runs
// here, so the crash has to happen within that call; the line after it is reached only if the
// plug-in survived.
TARNVELLE_CHILD_ROLE(MeasureCrashMeasure)
{
    EngineManager engine;
    engine.createNewEdit();
    MeasurementPluginGuard guard(childFolder());
    LoudnessRenderer renderer(engine);
    renderer.setMeasurementGuard(&guard);
    const auto id = insertCrashingPlugIn(engine);
    Answers a;
    renderer.measureAsync({ id }, 0.0, 1.0, 100.0, a.callback(), nullptr, false);
    ADD_FAILURE() << "the copy loaded without crashing: " << a.text();
}

TEST(MeasureCrash, APlugInThatCrashesACopyIsBlockedAtTheNextStart)
{
    TempFolder folder;
    setenv("TARNVELLE_MEASURE_CRASH_FOLDER", folder.file().getFullPathName().toRawUTF8(), 1);
    ASSERT_EQ(ChildRole::run("MeasureCrashDescribe"), 0);
    ChildRole::run("MeasureCrashMeasure"); // killed by the abort; the marker it leaves tells where

    // Read before recovery runs, so the checks see just what the dying child left on disk.
    const auto marker = tarnvelle::measurementguard::readMarker(folder.file().getChildFile(MeasurementPluginGuard::markerFileName));
    ASSERT_TRUE(marker.exists);
    EXPECT_EQ(marker.phase, "load");
    ASSERT_TRUE(marker.loading.has_value());
    EXPECT_TRUE(marker.loading->identifier.endsWith("TestCrashOnSecondLoad.vst3")) << marker.loading->identifier;

    // The next start: the notice, then measuring that track is refused by name.
    MeasurementPluginGuard guard(folder.file());
    // This guard uses the same folder as the child's. Recovery turns the leftover marker into one
    // blocked plug-in and one notice for the user.
    ASSERT_EQ(guard.recoverFromPreviousRun().size(), 1u);
    const auto notices = guard.takeStartupNotices();
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices[0]["code"].toString(), "measurement-plugin-crashed");

    EngineManager engine;
    engine.createNewEdit();
    LoudnessRenderer renderer(engine);
    renderer.setMeasurementGuard(&guard);
    // The environment variable must still be set here, as the description is read through it. This
    // is the first load in the parent, so it doesn't crash.
    const auto id = insertCrashingPlugIn(engine);
    Answers a;
    renderer.measureAsync({ id }, 0.0, 1.0, 100.0, a.callback(), nullptr, false);
    // The refusal arrives before measureAsync returns, without a message loop. Had a copy been
    // loaded instead, the second load would have aborted the test process itself.
    ASSERT_TRUE(a.answered());
    EXPECT_TRUE(a.text().startsWith("error: TestCrashOnSecondLoad (VST3) can't be measured.")) << a.text();
    unsetenv("TARNVELLE_MEASURE_CRASH_FOLDER");
}
