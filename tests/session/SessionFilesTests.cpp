// The files behind a session: the hydration file gate and job, the project
// path job with its legacy plug-in states, and the content-addressed state files.
#include "app/session/SessionCommands.h"
#include "app/webview/ResourceProvider.h"
#include "engine/EngineManager.h"
#include "plugins/inserts/InsertManager.h"
#include "tests/services/FifoWithWriter.h"
#include "tests/support/TempFolder.h"
#include "tests/window/WindowFixture.h"

#include <filesystem>

using tarnvelle::SessionCommands;
using tarnvelle::test::TempFolder;

namespace
{
// Drives SessionCommands and the plug-in state functions against real files in temporary folders
// and compares the exact error code and message of what is refused. The plain tests call the
// static gate, the file reader and the state functions directly. The fixture tests send whole
// commands through tryDispatchAsync and pump messages until the reply arrives, then look at the
// window, its engine and the disk for what the command left behind. Refusals are checked twice: by
// their text, and by the absence of side effects such as new folders, tracks or readable files.
const juce::String uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Joins code and message with one space, so a reply without an error gives " " and not an empty
// string; a caller expecting no error has to trim it.
juce::String errorOf(const juce::var& reply)
{
    const auto error = reply.getProperty("error", {});
    return error.getProperty("code", {}).toString() + " " + error.getProperty("message", {}).toString();
}

struct SessionFilesFixture : WindowFixture
{
    void SetUp() override
    {
        // The base fixture goes first because the commands are built on the window it provides.
        WindowFixture::SetUp();
        commands = std::make_unique<SessionCommands>(*window);
        // Tests put files straight into this folder, so it has to exist before they start.
        SessionCommands::hydrationFolder().createDirectory();
    }

    void TearDown() override
    {
        // The commands refer to the window, so they go before the base fixture tears it down.
        commands.reset();
        WindowFixture::TearDown();
    }

    // Turns an asynchronous command into a plain call: it pumps messages for up to 30 seconds and
    // returns the first reply, or a void value after recording a failure.
    juce::var callAsync(const juce::String& method, const juce::var& params)
    {
        // Shared and captured by value, so a reply that comes after the wait has given up still
        // finds a live list to write to.
        auto replies = std::make_shared<juce::Array<juce::var>>();
        EXPECT_TRUE(commands->tryDispatchAsync(method, params, [replies](const juce::var& reply) { replies->add(reply); }));
        EXPECT_TRUE(tarnvelle::test::pumpUntil([&] { return ! replies->isEmpty(); }, 30000)) << method;
        return replies->isEmpty() ? juce::var() : replies->getFirst();
    }

    // Builds an object with one property. The returned value shares ownership of that object, so a
    // test can add further properties through getDynamicObject().
    static juce::var params(const juce::String& key, const juce::String& value)
    {
        auto object = std::make_unique<juce::DynamicObject>();
        object->setProperty(key, value);
        return juce::var(object.release());
    }

    std::unique_ptr<SessionCommands> commands;
};

// The page's path of a local JSON file.
juce::String localJsonPath(const juce::File& file)
{
    return "/tarnvelle/localjson/" + juce::URL::addEscapeChars(file.getFullPathName(), false);
}

// Makes a state as older documents embed it: a binary ValueTree in Base64. The name property lets
// a test tell afterwards which of several states was kept.
juce::String legacyState(const juce::String& name)
{
    juce::MemoryOutputStream stream;
    juce::ValueTree("PLUGIN").setProperty("name", name, nullptr).writeToStream(stream);
    return juce::Base64::toBase64(stream.getData(), stream.getDataSize());
}
} // namespace

// The allowed length is 8 for "hydrate-", 36 for the UUID and 5 for ".json", together 49. The
// folder is passed in and the paths need not exist, so this checks the decision on the path alone.
TEST(HydrationFileGate, OnlyA49CharacterHydrateFileDirectlyInTheFolderIsAllowed)
{
    const juce::File folder("/cfg/Tarnvelle Pro/Hydration");
    struct Case { juce::String path; bool allowed; };
    // Each refused row breaks one rule. Dropping or adding a UUID character gives 48 or 50, while
    // "request-" is as long as "hydrate-" and so fails by its prefix alone. Letter case is free in
    // the extension but not in the prefix.
    const Case cases[] = {
        { "/cfg/Tarnvelle Pro/Hydration/hydrate-" + uuid + ".json", true },
        { "/cfg/Tarnvelle Pro/Hydration/hydrate-" + uuid + ".JSON", true },
        { "/cfg/Tarnvelle Pro/Hydration/Hydrate-" + uuid + ".json", false },
        { "/cfg/Tarnvelle Pro/Hydration/hydrate-" + uuid.substring(1) + ".json", false },
        { "/cfg/Tarnvelle Pro/Hydration/hydrate-" + uuid + "0.json", false },
        { "/cfg/Tarnvelle Pro/Hydration/sub/hydrate-" + uuid + ".json", false },
        { "/cfg/Tarnvelle Pro/hydrate-" + uuid + ".json", false },
        { "/cfg/Tarnvelle Pro/Hydration/request-" + uuid + ".json", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(SessionCommands::isAllowedHydrationResourceFile(juce::File(c.path), folder), c.allowed) << c.path;
    // A default File has an empty path and must not match any folder.
    EXPECT_FALSE(SessionCommands::isAllowedHydrationResourceFile(juce::File(), folder));
}

TEST(HydrationFileJob, ReadsOnlyAJsonObjectOfAValidSizeAndDeletesWhatItRead)
{
    TempFolder folder;
    struct Case { juce::String name, contents, error; bool deleted; };
    // With 200000 open brackets, a recursive parser without a depth limit could exhaust the stack.
    // The limit is 512 levels, so the error falls on the bracket in column 513.
    juce::String deep = juce::String::repeatedString("[", 200000);
    // The columns can be counted: {"tracks": [ is 12 characters, so both the text that ends there
    // and the stray single quote after it fail at column 13. In the "hidden" row the parser
    // therefore stops before it reaches the deep brackets.
    const Case cases[] = {
        { "empty", "", "VALIDATION Hydration resource size is invalid.", true },
        { "array", "[1, 2]", "VALIDATION Hydration resource is not a JSON object.", true },
        { "broken", "{\"tracks\": [", "VALIDATION Hydration resource is not valid JSON: unexpected end of text at line 1, column 13", true },
        { "deep", deep, "VALIDATION Hydration resource is not valid JSON: nesting deeper than 512 levels at line 1, column 513", true },
        { "hidden", "{\"tracks\": ['\"', " + deep + "]", "VALIDATION Hydration resource is not valid JSON: expected a JSON value at line 1, column 13", true },
        { "object", "{\"tempo\": 99}", "", true },
    };
    for (const auto& c : cases)
    {
        const auto file = folder.write(c.name, c.contents);
        const auto result = SessionCommands::readHydrationFile(file);
        // Trimmed because errorOf gives a lone space for the row that succeeds.
        EXPECT_EQ(errorOf(result.error).trim(), c.error) << c.name;
        // Every row expects deletion: a file that was refused for its size or contents is used up
        // just like one that parsed.
        EXPECT_EQ(file.exists(), ! c.deleted) << c.name;
        if (c.error.isEmpty())
        {
            EXPECT_EQ((int) result.document.getProperty("tempo", 0), 99);
        }
    }

    EXPECT_EQ(errorOf(SessionCommands::readHydrationFile(folder.file().getChildFile("missing")).error),
              "IO Hydration resource not found.");

    // A link is refused and removed, whether it leads outside, to a file
    // beside it or nowhere; the file it names is neither read nor touched.
    TempFolder outside;
    const auto elsewhere = outside.write("session.json", R"({"tracks": [{"id": "7"}]})");
    const auto beside = folder.write("beside", R"({"tracks": [{"id": "8"}]})");
    // The link has the same name in each round, so creating it succeeds only if the round before
    // really removed it.
    for (const auto& target : { elsewhere, beside, outside.file().getChildFile("nothing") })
    {
        const auto link = folder.file().getChildFile("link");
        ASSERT_EQ(::symlink(target.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);
        const auto result = SessionCommands::readHydrationFile(link);
        EXPECT_EQ(errorOf(result.error), "VALIDATION Hydration resource is a link, not a regular file.") << target.getFullPathName();
        EXPECT_TRUE(result.document.isVoid());
        // exists() follows the link and is false for one whose target is missing, so
        // isSymbolicLink() is needed to see a dangling link left behind.
        EXPECT_FALSE(link.exists() || link.isSymbolicLink()) << target.getFullPathName();
    }
    EXPECT_TRUE(elsewhere.existsAsFile());
    EXPECT_TRUE(beside.existsAsFile());

    const auto huge = folder.file().getChildFile("huge");
    huge.create();
    // Sets the length without writing the contents; resize_file needs the file to exist already.
    // One byte over the maximum is the smallest size that is too large.
    std::filesystem::resize_file(huge.getFullPathName().toStdString(), (std::uintmax_t) SessionCommands::maximumHydrationFileBytes + 1);
    EXPECT_EQ(errorOf(SessionCommands::readHydrationFile(huge).error), "VALIDATION Hydration resource size is invalid.");
    EXPECT_FALSE(huge.exists());
}

TEST_F(SessionFilesFixture, AHydrationFileIsReadOnTheLaneDeletedAndHydrated)
{
    const auto file = SessionCommands::hydrationFolder().getChildFile("hydrate-" + uuid + ".json");
    ASSERT_TRUE(file.replaceWithText(R"({"tracks": [{"id": "12", "name": "From file"}]})"));

    const auto reply = callAsync("session.hydrate", params("resourceFile", file.getFullPathName()));
    EXPECT_TRUE((bool) reply.getProperty("success", false)) << juce::JSON::toString(reply);
    EXPECT_FALSE(file.exists());
    EXPECT_NE(window->getEngineManager().findTrackById("12"), nullptr);

    struct Case { juce::var params; };
    // The last path has a correct file name in the wrong folder, so the command must check the
    // folder as well as the name.
    for (const auto& path : { juce::String(), juce::String("relative/hydrate-" + uuid + ".json"),
                              juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile("hydrate-" + uuid + ".json").getFullPathName() })
        EXPECT_EQ(errorOf(callAsync("session.hydrate", params("resourceFile", path))), "VALIDATION Invalid hydration resource path.") << path;

    // The same path passes the gate again, but the first hydrate deleted the file. The code is
    // therefore IO and not VALIDATION: a hydration file serves once.
    EXPECT_EQ(errorOf(callAsync("session.hydrate", params("resourceFile", file.getFullPathName()))), "IO Hydration resource not found.");

    // A link named as a hydration file leads nowhere: the document behind it is not opened.
    TempFolder outside;
    const auto elsewhere = outside.write("session.json", R"({"tracks": [{"id": "13", "name": "Outside"}]})");
    // The earlier read freed this name. The name satisfies the gate, so the refusal below has to
    // come from the reading step.
    ASSERT_EQ(::symlink(elsewhere.getFullPathName().toRawUTF8(), file.getFullPathName().toRawUTF8()), 0);
    EXPECT_EQ(errorOf(callAsync("session.hydrate", params("resourceFile", file.getFullPathName()))),
              "VALIDATION Hydration resource is a link, not a regular file.");
    EXPECT_EQ(window->getEngineManager().findTrackById("13"), nullptr);
    // A refused hydrate leaves the session that was open as it was.
    EXPECT_NE(window->getEngineManager().findTrackById("12"), nullptr);
    EXPECT_FALSE(file.isSymbolicLink());
    EXPECT_TRUE(elsewhere.existsAsFile());
}

TEST_F(SessionFilesFixture, TheProjectPathPreparesTheAudioFolderAndConvertsLegacyStates)
{
    TempFolder project;
    const auto sessionFile = project.file().getChildFile("Song.tvs");
    // Insert "a" appears twice and "b" has an empty state. The later "a" wins and "b" gets no
    // reference, so three entries end as one stored state.
    const auto legacy = project.write("old.tvs", R"({"inserts": [
        {"id": "a", "externalState": ")" + legacyState("first") + R"("},
        {"id": "b", "externalState": ""},
        {"id": "a", "externalState": ")" + legacyState("second") + R"("}
    ]})");

    auto request = params("path", sessionFile.getFullPathName());
    request.getDynamicObject()->setProperty("legacySourcePath", legacy.getFullPathName());
    const auto reply = callAsync("session.setProjectPath", request);

    EXPECT_TRUE(project.file().getChildFile("audio-files").isDirectory());
    const auto refs = reply.getProperty("legacyStateRefs", {});
    ASSERT_TRUE(refs.isObject()) << juce::JSON::toString(reply);
    EXPECT_FALSE(refs.hasProperty("b"));
    const auto reference = refs.getProperty("a", {});
    // The reference is resolved against the folder that holds the session file, which is where the
    // conversion stored the state.
    const auto stored = tarnvelle::plugin_state::readVerifiedSidecar(project.file(), reference);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(juce::ValueTree::readFromData(stored->getData(), stored->getSize()).getProperty("name").toString(), "second");
    EXPECT_EQ(commands->getSessionProjectPath(), sessionFile.getFullPathName());
    EXPECT_EQ(window->getInsertManager().getLegacyStates().size(), 1u);

    // The project folder of a session file becomes readable by the page.
    project.write("notes.json", "{}");
    // The file was written after the command had answered, so it is readable through its folder
    // and not through a list of files made at that time.
    EXPECT_TRUE(window->getResourceProvider().getResource(localJsonPath(project.file().getChildFile("notes.json"))).has_value());
}

TEST_F(SessionFilesFixture, ProjectPathFailuresAnswerIOAndAFolderBecomesNoRoot)
{
    TempFolder project;
    EXPECT_EQ(errorOf(callAsync("session.setProjectPath", params("path", ""))), "IO The session project path is empty.");

    // "%%%" is not Base64, so this state fails at decoding, and the message names the insert it
    // belongs to.
    const auto bad = project.write("bad.tvs", R"({"inserts": [{"id": "x", "externalState": "%%%"}]})");
    auto request = params("path", project.file().getChildFile("Song.tvs").getFullPathName());
    request.getDynamicObject()->setProperty("legacySourcePath", bad.getFullPathName());
    EXPECT_EQ(errorOf(callAsync("session.setProjectPath", request)), "IO Invalid legacy external plugin state for x");

    // "AA==" is valid Base64 for a single zero byte. Read as a ValueTree that is an empty type
    // name, which gives no valid tree, so this fails one step later than the state above.
    const auto notTree = project.write("tree.tvs", R"({"inserts": [{"id": "y", "externalState": "AA=="}]})");
    request.getDynamicObject()->setProperty("legacySourcePath", notTree.getFullPathName());
    EXPECT_EQ(errorOf(callAsync("session.setProjectPath", request)), "IO Unreadable legacy external plugin state for y");

    // An older document nested past the reader's depth carries no states rather than overflowing the stack.
    const auto deep = project.write("deep.tvs", juce::String::repeatedString("[", 200000));
    request.getDynamicObject()->setProperty("legacySourcePath", deep.getFullPathName());
    const auto deepReply = callAsync("session.setProjectPath", request);
    // Has to stop the test on failure, because the next line dereferences the object.
    ASSERT_TRUE(deepReply.getProperty("legacyStateRefs", {}).isObject());
    EXPECT_EQ(deepReply.getProperty("legacyStateRefs", {}).getDynamicObject()->getProperties().size(), 0);

    // A folder named as the project is refused and never trusted as a root.
    TempFolder other;
    other.write("secret.json", "{}");
    const auto reply = callAsync("session.setProjectPath", params("path", other.file().getFullPathName()));
    EXPECT_EQ(errorOf(reply), "VALIDATION The session project path names a folder, not a session file: "
                                  + other.file().getFullPathName());
    EXPECT_FALSE(window->getResourceProvider()
                     .getResource(localJsonPath(other.file().getChildFile("secret.json")))
                     .has_value());
}

TEST_F(SessionFilesFixture, AProjectPathThatNamesNoSessionFileIsRefusedBeforeAnythingIsMade)
{
    TempFolder project;
    const auto root = project.file().getFullPathName();
    // A folder with a session file's extension: the name alone would pass, so what is on disk must
    // be looked at too.
    project.file().getChildFile("x.tvs").createDirectory();
    project.write("secret.json", "{}");
    tarnvelle::test::FifoWithWriter legacyPipe(project.file().getChildFile("old.tvs"));
    ASSERT_TRUE(legacyPipe.ok());
    const auto& pipe = legacyPipe.path();
    // The parent "new" does not exist either, so a folder created before the length check would
    // show up in the listing below.
    const auto longName = root + "/new/" + juce::String::repeatedString("x", 5000) + ".tvs";

    struct Case { juce::String path, legacy, error; };
    // All rows run against one window and one project folder, so the checks after the loop cover
    // them together. The last row has an acceptable project path and is refused for its older
    // document alone.
    const Case cases[] = {
        { root, {}, "VALIDATION The session project path names a folder, not a session file: " + root },
        { root + "/x.tvs", {}, "VALIDATION The session project path names a folder, not a session file: " + root + "/x.tvs" },
        { root + "/notes.txt", {},
          "VALIDATION The session project path must name a \".tvs\" file or a \"session.json\" file: " + root + "/notes.txt" },
        { longName, {}, "VALIDATION The session project path is too long." },
        { root + "/new/../Song.tvs", {},
          "VALIDATION The session project path must not have \".\" or \"..\" components: " + root + "/new/../Song.tvs" },
        { "music/Song.tvs", {}, "VALIDATION The session project path must be absolute: music/Song.tvs" },
        // The older document is read on the lane only when it is a regular file.
        { root + "/Song.tvs", pipe.getFullPathName(),
          "VALIDATION \"" + pipe.getFullPathName() + "\" is a named pipe, not a regular file." },
    };

    for (auto& c : cases)
    {
        auto request = params("path", c.path);
        if (c.legacy.isNotEmpty())
            request.getDynamicObject()->setProperty("legacySourcePath", c.legacy);
        EXPECT_EQ(errorOf(callAsync("session.setProjectPath", request)), c.error);
    }

    // Nothing was made, registered or taken over.
    juce::StringArray names;
    for (auto& child : project.file().findChildFiles(juce::File::findFilesAndDirectories, false, "*"))
        names.add(child.getFileName());
    // The order in which a directory is listed is not guaranteed, so the names are sorted before
    // the comparison. Just the three entries made above may remain, with neither "audio-files" nor
    // "new" among them.
    names.sort(false);
    EXPECT_EQ(names, juce::StringArray({ "old.tvs", "secret.json", "x.tvs" }));
    EXPECT_TRUE(commands->getSessionProjectPath().isEmpty());
    // The file does exist, so an empty answer means its folder was not opened to the page.
    EXPECT_FALSE(window->getResourceProvider().getResource(localJsonPath(project.file().getChildFile("secret.json"))).has_value());

    // Either letter case of a session file's name is taken.
    for (auto name : { "Song.TVS", "SESSION.JSON" })
    {
        TempFolder accepted;
        const auto file = accepted.file().getChildFile(name).getFullPathName();
        // An error reply has no legacyStateRefs, so an object here shows success even though no
        // older document was named.
        EXPECT_TRUE(callAsync("session.setProjectPath", params("path", file)).getProperty("legacyStateRefs", {}).isObject()) << name;
        EXPECT_TRUE(accepted.file().getChildFile("audio-files").isDirectory()) << name;
        EXPECT_EQ(commands->getSessionProjectPath(), file);
    }
}

TEST(PluginStateFiles, AReferenceReadsBackOnlyWhenItsFileMatchesExactly)
{
    TempFolder project;
    // The 13 bytes are the text without its terminating zero; the size row below relies on this
    // number.
    juce::MemoryBlock state("plug-in state", 13);
    juce::String error;
    ASSERT_TRUE(tarnvelle::plugin_state::writeSidecar(state, project.file(), error)) << error;
    // Computed from the bytes alone, without reading the file, so it can be made before or after
    // writing.
    const auto reference = tarnvelle::plugin_state::makeReference(state);
    EXPECT_TRUE(reference.getProperty("path", {}).toString().startsWith("plugin-state/sha256-"));
    EXPECT_EQ(tarnvelle::plugin_state::readVerifiedSidecar(project.file(), reference), state);

    // Clones the reference and changes one field, so each check below fails for that field alone
    // and the original stays usable.
    auto tampered = [&](const char* key, const juce::var& value) {
        auto copy = reference.getDynamicObject()->clone();
        copy->setProperty(key, value);
        return tarnvelle::plugin_state::readVerifiedSidecar(project.file(), juce::var(copy.get())).has_value();
    };
    EXPECT_FALSE(tampered("size", 12));
    EXPECT_FALSE(tampered("sha256", juce::String::repeatedString("0", 64)));
    EXPECT_FALSE(tampered("path", "../outside.tvs-plugin-state"));
    EXPECT_FALSE(tarnvelle::plugin_state::readVerifiedSidecar(juce::File(), reference).has_value());

    TempFolder copy;
    juce::Array<juce::var> references { reference };
    ASSERT_TRUE(tarnvelle::plugin_state::copySidecars(project.file(), copy.file(), references, error)) << error;
    // The path in a reference is relative to the project folder, so the same reference works in
    // the copy.
    EXPECT_EQ(tarnvelle::plugin_state::readVerifiedSidecar(copy.file(), reference), state);
    // 18 characters replace 13 bytes, so size and hash both stop matching.
    project.file().getChildFile(reference.getProperty("path", {}).toString()).replaceWithText("changed but longer");
    // The copy still holds the good file from before, yet the call fails: the source is verified
    // each time. The message says "missing" for a file that is present but no longer matches.
    EXPECT_FALSE(tarnvelle::plugin_state::copySidecars(project.file(), copy.file(), references, error));
    EXPECT_TRUE(error.startsWith("External plugin state sidecar is missing: ")) << error;
}
