// Inserts of the in-tree test plug-ins: the copy loop and the instantiation
// pedal, saved state moved between copies, state files and their capture,
// the parameter schema, and transfers that must not lose an insert.
#include "InsertFixture.h"

#include "tests/support/MessageLoop.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace plugins = tarnvelle::test::plugins;
using tarnvelle::test::InsertFixture;

namespace
{
// Adds ways to look past the insert manager at the hosted plug-in, and to save an insert's state
// as a file. save() writes beside the active project path, so a test must call useProject() before
// it.
struct ExternalInserts : InsertFixture
{
    // Null for a built-in insert as well as for an id that is not found, because the cast fails
    // for any other plug-in class. Tests that dereference the result directly rely on the insert
    // having been created as external.
    audioengine::ExternalPlugin* external(const juce::String& id)
    {
        return dynamic_cast<audioengine::ExternalPlugin*>(inserts.findPluginById(id));
    }

    // The first hosted parameter ("Gain" of the gain plug-in); its id is the format's own.
    juce::String firstParameter(const juce::String& id)
    {
        // Takes entry 0 of the automatable list, and answers an empty string when the insert is
        // not external or has no parameters.
        auto* p = external(id);
        return p != nullptr && p->getNumAutomatableParameters() > 0 ? p->getAutomatableParameter(0)->paramID : juce::String();
    }

    // Asks the live processor for its bytes, not the insert's stored properties, so an equal
    // result means the plug-in itself holds the same state. With nothing loaded the block is
    // empty; check that the insert loaded before comparing two of them.
    juce::MemoryBlock processorState(const juce::String& id)
    {
        juce::MemoryBlock bytes;
        if (auto* p = external(id); p != nullptr && p->getAudioPluginInstance() != nullptr)
            p->getAudioPluginInstance()->getStateInformation(bytes);
        return bytes;
    }

    // The project whose folder holds the state files.
    juce::File useProject()
    {
        // Only the folder is created, not Song.tvs itself: the state files need a place to go, and
        // the project file serves just as the path they are resolved against.
        auto file = state.file().getChildFile("project").getChildFile("Song.tvs");
        file.getParentDirectory().createDirectory();
        InsertManager::PreparedExternalPluginProject prepared;
        prepared.projectFilePath = file.getFullPathName();
        // Gives the manager its active project path without loading a project. save() reads that
        // path back, and createInsert() looks up references beside it.
        inserts.takeOverPreparedProject(std::move(prepared));
        return file;
    }

    // Saves one insert's state beside the project, as the save job does; answers its reference.
    juce::var save(const juce::String& id)
    {
        std::vector<InsertManager::ExternalPluginStateCapture> captures;
        // Fills captures with the blob to write; the returned object is the insert's own
        // description. One insert must give exactly one capture, since the lines below use
        // captures[0].
        EXPECT_TRUE(inserts.captureInsertForExternalState(id, captures).isObject());
        EXPECT_EQ(captures.size(), 1u);
        juce::String error;
        EXPECT_TRUE(InsertManager::writeExternalPluginStateSidecar(captures[0].blob, juce::File(inserts.getActiveProjectPath()), error)) << error;
        // The reference is made from the same blob that was just written, so its path and size
        // describe that file and can be verified when the state is read back.
        const auto reference = tarnvelle::plugin_state::makeReference(captures[0].blob);
        // Tells the manager that this state is now on disk. Without it the insert would still
        // count as changed, and a capture of changed inserts only would pick it up again.
        inserts.noteExternalStateWritten({ { id, reference } });
        return reference;
    }
};
} // namespace

// Both copies are described while they exist and then deleted one at a time, so the list still
// names them but loading fails. The first creation loses only the VST3 copy and falls back to VST;
// the second finds neither.
TEST_F(ExternalInserts, ACopyThatFailsGivesWayToTheNextAndIsNotTriedAgain)
{
    const auto vox = track("Vox");
    const auto vst3Bundle = copyOf(plugins::vst3("TestGain"));
    const auto vst3 = describe(vst3Bundle.getFullPathName(), "VST3");
    const auto vstFile = copyOf(plugins::vst("TestGain"));
    const auto vst = describe(vstFile.getFullPathName(), "VST");
    // Deleted after describe(), which needs the file. The stale description is what makes the
    // manager try this copy and fail.
    ASSERT_TRUE(vst3Bundle.deleteRecursively());

    const auto created = create(vox, vst3.createIdentifierString());
    ASSERT_FALSE(created.hasProperty("creationError")) << juce::JSON::toString(created);
    EXPECT_EQ(created["format"].toString(), "VST");
    // The insert reports the copy that loaded, not the one asked for: type, format and path all
    // belong to the VST file.
    EXPECT_EQ(created["pluginType"].toString(), vst.createIdentifierString());
    EXPECT_EQ(created["pluginPath"].toString(), vstFile.getFullPathName());
    EXPECT_TRUE(inserts.failedThisSession.contains(vst3.createIdentifierString()));

    // The pedal covers the instantiation only: gone once the copy loaded.
    const auto pedal = scanner.getInstantiationPedalFile();
    EXPECT_FALSE(pedal.exists());

    // Now the fallback is gone too, so the same request has no copy left to load.
    ASSERT_TRUE(vstFile.deleteFile());
    const auto failed = create(vox, vst3.createIdentifierString());
    EXPECT_EQ(failed["failureKind"].toString(), "plugin");
    EXPECT_EQ(failed["requestedPluginId"].toString(), vst3.createIdentifierString());
    ASSERT_EQ(failed["attempts"].size(), 2);
    // The VST3 copy failed in the first creation and is on the session's failed list, so it is
    // reported without another attempt. The VST copy was really tried, so its text comes from the
    // loader and only the prefix is checked.
    EXPECT_EQ(failed["attempts"][0].toString(), "VST3: unavailable or blocked");
    EXPECT_TRUE(failed["attempts"][1].toString().startsWith("VST: "));
    // The message joins the same attempts with "; " in the order they were considered, the
    // requested format first.
    EXPECT_TRUE(error(failed).startsWith("Could not load " + vst3.name + ". Tried VST3: unavailable or blocked; VST: "));
    EXPECT_FALSE(pedal.exists());

    // Kept as an external plug-in, the same failure is a placeholder.
    const auto kept = create(vox, vst3.createIdentifierString(), -1, "kept", juce::JSON::parse(R"({"isExternal": true})"));
    // The isExternal property in the last argument is what turns the failure into a kept insert:
    // the answer has an "unavailable" object where the earlier one had attempts and a failure
    // kind.
    EXPECT_EQ(kept["unavailable"]["reason"].toString(), "failed_to_load");
}

// The VST3 copy crashed the program while loading: an insert of it stays
// inactive, its VST copy is not loaded in its place; the VST copy asked for
// by itself (the catalog lists it instead) still loads.
TEST_F(ExternalInserts, ACrashBlockedCopyKeepsItsInsertInactiveInEveryFormat)
{
    const auto vox = track("Vox");
    const auto vst3 = describe(copyOf(plugins::vst3("TestGain")).getFullPathName(), "VST3");
    const auto vst = describe(copyOf(plugins::vst("TestGain")).getFullPathName(), "VST");

    tarnvelle::test::TempFolder crashedState;
    // A pedal file naming the VST3 copy is what a run leaves when it dies during instantiation. It
    // must be in the folder before the scanner is built on it, so that the scanner starts as after
    // a crash.
    crashedState.write("plugin-instantiate-pedal.txt", vst3.fileOrIdentifier);
    PluginScanner afterCrash(engineManager.getEngine(), crashedState.file());
    afterCrash.publishPluginSnapshot();
    InsertManager crashedInserts(engineManager, afterCrash);
    const auto keep = juce::JSON::parse(R"({"isExternal": true, "pluginName": "TestGain"})");

    // The crash is told apart from an ordinary load failure: the reason is "blocked" here, but
    // "failed_to_load" for a copy whose file is merely gone.
    const auto kept = crashedInserts.createInsert(vox, vst3.createIdentifierString(), -1, "kept", {}, {}, std::nullopt, keep);
    EXPECT_EQ(juce::JSON::toString(kept["unavailable"], true), R"({"reason": "blocked", "detail": "crashed while loading"})")
        << juce::JSON::toString(kept);
    // The same request without the properties that keep the insert. One blocked VST3 copy gives
    // two refused attempts, as the VST copy is refused too when it would stand in for the blocked
    // one.
    const auto refused = crashedInserts.createInsert(vox, vst3.createIdentifierString(), -1, {}, {}, {}, std::nullopt, {});
    EXPECT_EQ(juce::JSON::toString(refused["attempts"], true), R"(["VST3: unavailable or blocked", "VST: unavailable or blocked"])")
        << juce::JSON::toString(refused);
    EXPECT_FALSE(afterCrash.getInstantiationPedalFile().exists()) << "no copy was instantiated";

    // The same manager and the same VST file as in the refusal above; only the requested
    // identifier differs. The block therefore hangs on what was asked for, not on the VST copy.
    const auto byItself = crashedInserts.createInsert(vox, vst.createIdentifierString(), -1, {}, {}, {}, std::nullopt, {});
    EXPECT_EQ(byItself["format"].toString(), "VST") << juce::JSON::toString(byItself);
}

TEST_F(ExternalInserts, AStateSavedFromOneCopyIsRestoredOnAnotherUnderItsIdentity)
{
    const auto vox = track("Vox");
    const auto vst = describe(plugins::vst("TestGain"), "VST");
    const auto vst3 = describe(plugins::vst3("TestGain"), "VST3");
    useProject();

    const auto fromVst = createdId(vox, vst.createIdentifierString());
    ASSERT_EQ(external(fromVst)->getPluginDescription().pluginFormatName, "VST");
    // Moves the plug-in off its defaults before the state is saved.
    inserts.setInsertParameter(fromVst, firstParameter(fromVst), 0.75);
    // The engine's own item id, kept to show below that the restored insert does not take it over.
    const auto savedId = external(fromVst)->state.getProperty("id").toString();
    const auto reference = save(fromVst);

    // No prepared state is passed, so the manager finds and reads the file itself from the
    // reference. The saved state describes a VST plug-in while the request names the VST3 copy;
    // the requested copy must win.
    const auto restored = inserts.createInsert(vox, vst3.createIdentifierString(), -1, "r", reference, {}, std::nullopt, {});
    ASSERT_FALSE(restored.hasProperty("creationError")) << juce::JSON::toString(restored);
    EXPECT_EQ(restored["pluginType"].toString(), vst3.createIdentifierString());
    const auto& s = external("r")->state;
    EXPECT_EQ(s.getProperty("filename").toString(), vst3.fileOrIdentifier);
    EXPECT_EQ(s.getProperty("name").toString(), vst3.name);
    EXPECT_EQ(s.getProperty("manufacturer").toString(), vst3.manufacturerName);
    // The cast through uint32 keeps a negative id at eight hex digits: -1 gives ffffffff, where
    // widening it directly to 64 bits would give sixteen.
    EXPECT_EQ(s.getProperty("uniqueId").toString(), juce::String::toHexString((juce::int64) (juce::uint32) vst3.uniqueId));
    // Both inserts live in the same edit, so restoring the saved id would leave two plug-ins with
    // one id.
    EXPECT_NE(s.getProperty("id").toString(), savedId);
}

TEST_F(ExternalInserts, StateFilesBringTheExactStateBackAndOnlyChangedInsertsAreCapturedAgain)
{
    const auto vox = track("Vox");
    const auto gain = describe(plugins::vst3("TestGain"), "VST3");
    useProject();
    const auto a = createdId(vox, gain.createIdentifierString(), 0, "a");
    const auto b = createdId(vox, gain.createIdentifierString(), 1, "b");
    inserts.setInsertParameter(a, firstParameter(a), 0.25);
    const auto bytes = processorState(a);
    const auto reference = save(a);
    // The second insert is saved too, so that neither counts as changed when the capture below
    // starts.
    save(b);

    std::vector<InsertManager::ExternalPluginStateCapture> captures;
    // With false, unchanged inserts yield no blob, but each is still listed with the reference to
    // its existing file. A project saved from this list keeps pointing at that file.
    const auto listed = inserts.captureAllInsertsForExternalState(captures, false);
    EXPECT_TRUE(captures.empty());
    EXPECT_EQ(juce::JSON::toString(listed[0]["externalStateRef"]), juce::JSON::toString(reference));
    // A bypass change is enough to make the insert count as changed, although no plug-in parameter
    // moved. Insert "a" stays out of the capture.
    inserts.setInsertBypass(b, true);
    inserts.captureAllInsertsForExternalState(captures, false);
    ASSERT_EQ(captures.size(), 1u);
    EXPECT_EQ(captures[0].insertId, b);
    // Emptied so that the next count belongs to the full capture alone: with true, both inserts
    // are captured whether changed or not.
    captures.clear();
    inserts.captureAllInsertsForExternalState(captures, true);
    EXPECT_EQ(captures.size(), 2u);

    // A new edit, the same insert restored from its file: byte for byte.
    inserts.resetForEditReplacement();
    // The manager is reset before the edit it works on is replaced. The old track goes with that
    // edit, hence the new track below; the state file stays on disk and is all that carries over.
    engineManager.createNewEdit();
    const auto again = track("Vox");
    const auto restored = inserts.createInsert(again, gain.createIdentifierString(), 0, "a", reference, {}, std::nullopt, {});
    ASSERT_FALSE(restored.hasProperty("creationError")) << juce::JSON::toString(restored);
    EXPECT_EQ(processorState("a"), bytes);

    // Unverified state is ignored: the plug-in starts from its defaults.
    auto tampered = reference.getDynamicObject()->clone();
    // Changed on a clone, so the original reference stays as it was. The size no longer fits the
    // file, which makes verification fail although the path is still right.
    tampered->setProperty("size", 3);
    inserts.createInsert(again, gain.createIdentifierString(), 1, "fresh", juce::var(tampered.get()), {}, std::nullopt, {});
    EXPECT_NE(processorState("fresh"), bytes);
    // 60/72 is about 0.833, well away from the saved 0.25, so the default cannot be mistaken for a
    // restored value.
    EXPECT_NEAR(external("fresh")->getAutomatableParameter(0)->getCurrentValue(), 60.0f / 72.0f, 1.0e-4f);
}

// Hydration reads a state file on a worker before the insert's turn; the
// state it read is used only when it was read beside the project file the
// insert manager holds at creation. Otherwise the file is looked up there.
TEST_F(ExternalInserts, APreparedStateIsUsedOnlyWhenItWasReadBesideThePresentProject)
{
    const auto vox = track("Vox");
    const auto gain = describe(plugins::vst3("TestGain"), "VST3");
    const auto project = useProject();
    const auto a = createdId(vox, gain.createIdentifierString(), 0, "a");
    inserts.setInsertParameter(a, firstParameter(a), 0.25);
    const auto bytes = processorState(a);
    const auto reference = save(a);
    // Reads the file the way the worker does, through the same verified read, and keeps the result
    // in memory.
    const auto readHere = tarnvelle::plugin_state::readVerifiedState(project.getParentDirectory(), reference);
    ASSERT_TRUE(readHere.has_value());
    // With the file gone, a restored state can only have come from the prepared one, and a fresh
    // lookup must report the file as missing.
    ASSERT_TRUE(project.getParentDirectory().getChildFile(reference["path"].toString()).deleteFile());

    struct Case
    {
        const char* what;
        tarnvelle::hydration::PreparedExternalPluginState prepared;
        bool restored;
        juce::String problem;
    };
    // The first case is used as it stands. The second was read in another folder, so it is dropped
    // and the lookup beside the present project finds no file. The third comes from the right
    // folder without a state, so its own problem is passed on and no new lookup replaces it.
    const Case cases[] = {
        { "read beside the project", { project.getParentDirectory(), readHere, {} }, true, {} },
        { "read beside another project", { state.file().getChildFile("elsewhere"), readHere, {} }, false, "its state file is missing" },
        { "found damaged beside the project", { project.getParentDirectory(), std::nullopt, "failed hash verification" }, false,
          "failed hash verification" },
    };
    // Slot 0 is taken by "a", so the cases go to slots 1 to 3 as p1, p2 and p3.
    int slot = 1;
    for (const auto& c : cases)
    {
        const auto id = juce::String("p") + juce::String(slot);
        juce::String problem;
        const auto created = inserts.createInsert(vox, gain.createIdentifierString(), slot++, id, reference, {}, c.prepared, {}, &problem);
        // A state that cannot be restored does not fail the creation: the insert still loads, and
        // the reason comes back through the last argument.
        ASSERT_FALSE(created.hasProperty("creationError")) << c.what << ": " << juce::JSON::toString(created);
        EXPECT_EQ(processorState(id) == bytes, c.restored) << c.what;
        EXPECT_EQ(problem, c.problem) << c.what;
    }
}

TEST_F(ExternalInserts, TheSchemaPagesThroughThreeHundredParameters)
{
    const auto vox = track("Vox");
    const auto many = describe(plugins::vst3("TestManyParameters"), "VST3");
    const auto id = createdId(vox, many.createIdentifierString());
    // The insert's own description stops at 128 parameters; the schema below is the way to reach
    // the rest.
    EXPECT_EQ(inserts.getInsertById(id)["parameters"].getDynamicObject()->getProperties().size(), 128);

    auto schema = [&](int offset, int limit, const juce::String& query = {}, const juce::StringArray& ids = {}) {
        return inserts.getInsertParameterSchema(id, query, ids, offset, limit, false);
    };
    // Out-of-range paging is corrected, not refused: offset -5 becomes 0 and limit 0 becomes the
    // default of 100. The answer states the values actually used.
    const auto first = schema(-5, 0);
    EXPECT_EQ((int) first["offset"], 0);
    EXPECT_EQ((int) first["limit"], 100);
    // The plug-in's 300 and the bypass that the VST3 wrapper adds at the end.
    EXPECT_EQ((int) first["total"], 301);
    EXPECT_EQ(first["parameters"].size(), 100);
    // The limit is cut from 1000 to 500, which still covers all 301 parameters in one page.
    const auto wide = schema(0, 1000);
    EXPECT_EQ((int) wide["limit"], 500);
    EXPECT_EQ(wide["parameters"].size(), 301);
    // The offset lies past the last parameter, so the page is empty.
    EXPECT_EQ(schema(400, 10)["parameters"].size(), 0);

    const auto revision = first["schemaRevision"].toString();
    EXPECT_EQ(revision.length(), 64);
    // The revision describes the parameter set, not the page: another offset, limit or search text
    // leaves it alone. Selecting by ids does change it, as the list without entry 0 shows below.
    EXPECT_EQ(schema(100, 50)["schemaRevision"].toString(), revision);
    EXPECT_EQ(schema(0, 10, "switch")["schemaRevision"].toString(), revision);
    juce::StringArray allButOne;
    for (const auto& entry : *wide["parameters"].getArray())
        allButOne.add(entry["id"].toString());
    allButOne.remove(0);
    EXPECT_NE(schema(0, 10, {}, allButOne)["schemaRevision"].toString(), revision);
    // Here total is what the id selection leaves. "P1" is not an id the hosted plug-in reports, so
    // nothing matches.
    EXPECT_EQ((int) schema(0, 10, {}, { "P1" })["total"], 0);

    const auto entries = *wide["parameters"].getArray();
    // Nested groups are joined from the outside in with " / ". A parameter outside any group has
    // no group property at all, not an empty one.
    EXPECT_EQ(entries[0]["group"].toString(), "Filters / Cutoff");
    EXPECT_EQ(entries[60]["group"].toString(), "Filters");
    EXPECT_EQ(entries[150]["group"].toString(), "Envelope");
    EXPECT_FALSE(entries[250].hasProperty("group"));
    const auto toggle = entries[3];
    EXPECT_EQ(toggle["name"].toString(), "Switch 3");
    // VST3 carries no boolean flag: the host sees a switch as two discrete steps.
    EXPECT_EQ(toggle["kind"].toString(), "choice");
    EXPECT_EQ((int) toggle["stepCount"], 2);
    EXPECT_EQ(toggle["choices"].size(), 2);
    const auto mode = entries[7];
    EXPECT_EQ(mode["kind"].toString(), "choice");
    ASSERT_EQ(mode["choices"].size(), 3);
    EXPECT_EQ(mode["choices"][2]["label"].toString(), "High");
    EXPECT_EQ(entries[0]["kind"].toString(), "continuous");

    // Matching ignores case, since "switch" finds "Switch 3", and total counts the matches instead
    // of all 301.
    EXPECT_EQ((int) schema(0, 500, "switch")["total"], 30);
    // A search made only of bars matches nothing, unlike an empty search, which lets every
    // parameter through.
    EXPECT_EQ((int) schema(0, 500, "||")["total"], 0);
    EXPECT_TRUE(inserts.getInsertParameterSchema("nope", {}, {}, 0, 0, false).isVoid());
    EXPECT_EQ(inserts.getInsertParameterSchema(id, {}, {}, 0, 1, true)["pluginIdentity"]["pluginId"].toString(),
              many.createIdentifierString());
}

TEST_F(ExternalInserts, AFailedTransferLeavesTheInsertWithItsValues)
{
    const auto from = track("From");
    const auto to = track("To");
    // A private copy, because the test deletes the bundle while the insert is running.
    const auto bundle = copyOf(plugins::vst3("TestGain"));
    const auto gain = describe(bundle.getFullPathName(), "VST3");
    const auto id = createdId(from, gain.createIdentifierString(), 0, "g");
    inserts.setInsertParameter(id, firstParameter(id), 0.3);
    const auto gainId = firstParameter(id);
    // Read back from the plug-in instead of expecting 0.3, so the later comparison does not depend
    // on how the plug-in rounds the value.
    const auto value = external(id)->getAutomatableParameter(0)->getCurrentValue();
    // The loaded instance keeps running, but the transfer can no longer get a new one from the
    // file and must fail.
    ASSERT_TRUE(bundle.deleteRecursively());

    juce::String error;
    EXPECT_TRUE(inserts.transferInsert(id, to, 0, error).isVoid());
    EXPECT_FALSE(error.isEmpty());
    // After the failure the insert must still be on its old track, with its value and a live
    // processor, so the transfer may not give up the old instance before the new one has loaded.
    const auto json = inserts.getInsertById(id);
    EXPECT_EQ(json["trackId"].toString(), from);
    EXPECT_FLOAT_EQ((float) (double) json["parameters"][juce::Identifier(gainId)], value);
    EXPECT_NE(external(id)->getAudioPluginInstance(), nullptr);
}

TEST_F(ExternalInserts, ProcessorRefreshesAnswerOncePerDistinctIdAndAtMost32)
{
    juce::Array<juce::var> ids;
    // Forty distinct ids give 32 answers; the last eight get none.
    for (int i = 0; i < 40; ++i)
        ids.add("id" + juce::String(i));
    EXPECT_EQ(inserts.refreshExternalPluginProcessors(ids).size(), 32);
    // Ids are trimmed before they are compared, so "x" and " x " count once, and the empty id is
    // dropped. An unknown id still gets an answer, one that carries an error.
    const auto same = inserts.refreshExternalPluginProcessors(juce::JSON::parse(R"(["x", " x ", ""])"));
    ASSERT_EQ(same.size(), 1);
    EXPECT_EQ(same[0]["error"].toString(), "External insert not found");
    // A bare string is not taken as a list of one id.
    EXPECT_EQ(inserts.refreshExternalPluginProcessors("x").size(), 0);
}
