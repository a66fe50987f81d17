// Stem bounces: one file per eligible track, names, sends into clipless
// buses, progress, and cancellation in the middle of a job.
#include "tests/render_bounces/BounceFixture.h"
#include "tests/render_bounces/FakeRender.h"

#include "audioengine/model/EditUtilities.h"
#include "audioengine/plugins/PluginList.h"
#include "audioengine/plugins/builtin/AuxReturnPlugin.h"
#include "audioengine/plugins/builtin/AuxSendPlugin.h"

using namespace tarnvelle::test;

struct StemBounce : BounceFixture
{
    BounceManager bounces { engine };
    juce::File folder = temp / "stems";
    std::vector<std::tuple<int, int, juce::String>> progress;

    Replies stems(const juce::String& targets = {}, bool bake = false, const juce::File& out = {})
    {
        Replies r;
        bounces.bounceTracksAsync(0, 0, 44100, 24, "wav", false, 0.0, true, bake, true, targets,
                                  (out == juce::File() ? folder : out).getFullPathName(), r.reply(),
                                  [this](int i, int n, const juce::String& name) { progress.emplace_back(i, n, name); });
        waitFor(r);
        return r;
    }

    static juce::StringArray fileNames(const juce::var& answer)
    {
        juce::StringArray names;
        for (const auto& t : *answer["tracks"].getArray())
            names.add(t["fileName"].toString());
        return names;
    }
};

TEST_F(StemBounce, NamesFollowTheTracksAndTakenNamesGetTheNextNumber)
{
    const auto a = track("Bass");
    const auto b = track("Bass");
    const auto c = track("??"); // nothing left after cleaning
    for (const auto& id : { a, b, c })
        region(id, 0.0, 0.5, [](int i) { return sine(i); }, "clip" + id);

    const auto r = stems();
    ASSERT_EQ(r.count(), 1u);
    const auto& answer = r.first();
    EXPECT_FALSE(answer.hasProperty("success"));
    EXPECT_EQ(answer["outputDirectory"].toString(), folder.getFullPathName());
    EXPECT_EQ((int) answer["sampleRate"], 44100);
    EXPECT_EQ((int) answer["bitDepth"], 24);

    // Track order is the edit's; the third in it has the empty name.
    juce::StringArray expected;
    int bassCount = 0;
    int position = 0;
    for (auto* t : audioengine::getAudioTracks(edit()))
    {
        ++position;
        expected.add(t->getName() == "Bass" ? (bassCount++ == 0 ? "Bass.wav" : "Bass (1).wav")
                                            : "Track " + juce::String(position) + ".wav");
    }
    EXPECT_EQ(fileNames(answer).joinIntoString("|"), expected.joinIntoString("|"));
    for (const auto& t : *answer["tracks"].getArray())
    {
        EXPECT_TRUE((bool) t["success"]);
        EXPECT_EQ(t["contentType"].toString(), "audio/wav");
        EXPECT_TRUE(juce::File(t["filePath"].toString()).existsAsFile());
        EXPECT_EQ((juce::int64) t["fileSizeBytes"], juce::File(t["filePath"].toString()).getSize());
    }
    ASSERT_EQ(progress.size(), 3u);
    EXPECT_EQ(std::get<0>(progress[2]), 2);
    EXPECT_EQ(std::get<1>(progress[2]), 3);

    // A second bounce into the same folder takes the next free numbers.
    const auto again = stems(" " + a + " , " + b + " ");
    EXPECT_EQ(fileNames(again.first()).joinIntoString("|"), "Bass (2).wav|Bass (3).wav");
}

// The user's files in the output folder are never written over or removed:
// a stem takes the next free name, made exclusively, and past the last one
// the track's stem is refused with a reason; normalising works beside the
// stem, never through a name the folder may hold.
TEST_F(StemBounce, FilesOfTheUserInTheFolderAreNeverWrittenOverAndPastTheLastFreeNameTheStemIsRefused)
{
    region(track("Bass"), 0.0, 0.5, [](int i) { return sine(i); }, "clip");
    folder.createDirectory();
    const juce::StringArray users { "Bass.wav", "Bass (1).wav", "Bass_norm.wav", "Bass (2)_norm.wav" };
    for (const auto& name : users)
        folder.getChildFile(name).replaceWithText("the user's " + name);

    Replies normalised;
    bounces.bounceTracksAsync(0, 0, 44100, 24, "wav", true, 0.0, true, false, true, {}, folder.getFullPathName(),
                              normalised.reply(), nullptr);
    ASSERT_TRUE(waitFor(normalised));
    ASSERT_EQ(fileNames(normalised.first()).joinIntoString("|"), "Bass (2).wav");
    EXPECT_NEAR(readWav(folder.getChildFile("Bass (2).wav")).peak(), 0.9885531f, 1.0e-6f);
    for (const auto& name : users)
        EXPECT_EQ(folder.getChildFile(name).loadFileAsString(), "the user's " + name) << name;

    for (int n = 3; n <= 10000; ++n)
        folder.getChildFile("Bass (" + juce::String(n) + ").wav").replaceWithText("taken");
    const auto full = stems();
    ASSERT_EQ(full.first()["tracks"].size(), 1);
    const auto refused = full.first()["tracks"][0];
    EXPECT_FALSE((bool) refused["success"]);
    EXPECT_EQ(refused["error"].toString(), "No file could be made for the stem of \"Bass\" in " + folder.getFullPathName()
                                               + ": every name from \"Bass.wav\" to \"Bass (10000).wav\" is taken");
    EXPECT_FALSE(folder.getChildFile("Bass (10001).wav").exists());
    EXPECT_EQ(folder.getChildFile("Bass (10000).wav").loadFileAsString(), "taken");
    EXPECT_TRUE(bounces.isIdle());
}

TEST_F(StemBounce, AClipLessBusFedByASendGetsOnlyWhatIsSent)
{
    const auto sender = track("sender");
    const auto bus = track("bus");
    region(sender, 0.0, 0.5, [](int i) { return sine(i); }, "sine");
    trackObject(sender).getPluginList().insertPlugin(audioengine::AuxSendPlugin::create(0), -1);
    trackObject(bus).getPluginList().insertPlugin(audioengine::AuxReturnPlugin::create(0), -1);

    const auto r = stems();
    ASSERT_EQ(r.first()["tracks"].size(), 2);
    Samples senderStem, busStem;
    for (const auto& t : *r.first()["tracks"].getArray())
        (t["trackId"].toString() == sender ? senderStem : busStem) = readWav(juce::File(t["filePath"].toString()));
    ASSERT_GT(busStem.peak(), 0.05f);

    // The mix is the sender's direct sound plus the bus: the bus stem holds no direct sound.
    Replies mixed;
    bounces.bounceMixAsync(0, 0, 44100, 24, "wav", false, 0.0, {}, mixed.reply());
    ASSERT_TRUE(waitFor(mixed));
    const auto mix = readWav(juce::File(mixed.first()["filePath"].toString()));
    ASSERT_EQ(mix.frames(), busStem.frames());
    for (int i = 0; i < mix.frames(); i += 7)
        ASSERT_NEAR(mix.buffer.getSample(0, i), senderStem.buffer.getSample(0, i) + busStem.buffer.getSample(0, i), 4.0e-7f) << i;

    // Baked in, the sender's stem carries the bus and the clipless bus has none.
    const auto baked = stems({}, true, temp / "baked");
    ASSERT_EQ(baked.first()["tracks"].size(), 1);
    const auto bakedStem = readWav(juce::File(baked.first()["tracks"][0]["filePath"].toString()));
    for (int i = 0; i < mix.frames(); i += 7)
        ASSERT_NEAR(bakedStem.buffer.getSample(0, i), mix.buffer.getSample(0, i), 2.0e-7f) << i;
}

TEST_F(StemBounce, NoEligibleTrackAnswersAnEmptyListWithoutProgress)
{
    track("empty");
    const auto r = stems();
    ASSERT_EQ(r.count(), 1u);
    EXPECT_EQ(r.first()["tracks"].size(), 0);
    EXPECT_TRUE(r.first()["tracks"].isArray());
    EXPECT_TRUE(progress.empty());
    EXPECT_TRUE(bounces.isIdle());
}

TEST_F(StemBounce, ACancelAnswersTheJobOnceAndLateCompletionsChangeNothing)
{
    FakeRender fake;
    fake.install(bounces);
    for (const auto& name : { "one", "two" })
        region(track(name), 0.0, 0.5, [](int i) { return sine(i); }, juce::String("clip-") + name);

    Replies r;
    bounces.bounceTracksAsync(0, 0, 0, 0, "wav", false, 0.0, true, false, true, {}, folder.getFullPathName(), r.reply(), nullptr);
    ASSERT_TRUE(runMessageLoopUntil([&] { return fake.state->started == 1; }));

    fake.state->latest.load()->progress = 0.5f;
    const auto progressNow = bounces.getStemsProgress();
    EXPECT_EQ(juce::JSON::toString(progressNow, true).contains("\"overallProgress\": 0.25"), true)
        << juce::JSON::toString(progressNow, true);
    EXPECT_EQ((int) progressNow["totalTracks"], 2);
    EXPECT_TRUE(bounces.getMixProgress().isVoid());

    fake.state->finish = true; // the render completes just as the cancel arrives
    bounces.cancelActiveRenderAsync();
    ASSERT_EQ(r.count(), 1u);
    EXPECT_EQ(r.error(), "Bounce cancelled");
    ASSERT_TRUE(runMessageLoopUntil([&] { return bounces.isIdle(); }));
    runMessageLoopFor(50);
    EXPECT_EQ(r.count(), 1u);
    EXPECT_EQ(fake.state->started, 1);
}

// The job renders the tracks there were when it started: one deleted while
// an earlier stem renders is a failure naming it, and one created meanwhile
// is not rendered. Walking the live list by position skipped or repeated a
// stem when the list changed under it.
TEST_F(StemBounce, TracksDeletedOrCreatedDuringTheJobChangeNoOtherStem)
{
    FakeRender fake;
    fake.install(bounces);
    for (const auto& name : { "one", "two", "three" })
        region(track(name), 0.0, 0.5, [](int i) { return sine(i); }, juce::String("clip-") + name);
    juce::StringArray order; // the edit's order
    for (auto* t : audioengine::getAudioTracks(edit()))
        order.add(t->getName());

    Replies r;
    bounces.bounceTracksAsync(0, 0, 0, 0, "wav", false, 0.0, true, false, true, {}, folder.getFullPathName(), r.reply(),
                              [this](int i, int n, const juce::String& name) { progress.emplace_back(i, n, name); });
    ASSERT_TRUE(runMessageLoopUntil([&] { return fake.state->started == 1; }));
    const auto second = engine.getTrackAppId(*audioengine::getAudioTracks(edit())[1]);
    ASSERT_TRUE(engine.deleteTrack(second));
    region(track("four"), 0.0, 0.5, [](int i) { return sine(i); }, "clip-four"); // placed first in the list
    fake.state->finish = true;
    ASSERT_TRUE(waitFor(r));

    juce::StringArray outcomes;
    for (const auto& t : *r.first()["tracks"].getArray())
        outcomes.add(t["name"].toString() + ": " + ((bool) t["success"] ? juce::String("ok") : t["error"].toString()));
    EXPECT_EQ(outcomes.joinIntoString("|"), order[0] + ": ok|" + order[1] + ": Track is not in the Edit's track list|" + order[2] + ": ok");
    EXPECT_EQ((*r.first()["tracks"].getArray())[1]["trackId"].toString(), second);
    EXPECT_EQ(fake.state->started, 2);
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_EQ(std::get<1>(progress[1]), 3);
}
