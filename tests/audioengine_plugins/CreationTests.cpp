// Creating hosted plug-ins through the one slot, asynchronously when the
// format insists, failing cleanly, and saving and restoring their state.
#include "HostingFixture.h"

using namespace audioengine;
using namespace audioengine::test;

namespace
{
using CreationTest = HostingFixture;

// The first hosted plug-in in the order getAllPlugins gives, or null when the edit holds none.
// Built-in plug-ins fail the cast and are passed over.
ExternalPlugin* firstExternal (Edit& edit)
{
    for (auto* p : getAllPlugins (edit, false))
        if (auto* external = dynamic_cast<ExternalPlugin*> (p))
            return external;

    return nullptr;
}

// Each call fills a new block, so the states of two instances can be compared whole, in size and
// in content.
juce::MemoryBlock stateOf (juce::AudioPluginInstance& instance)
{
    juce::MemoryBlock data;
    instance.getStateInformation (data);
    return data;
}
} // namespace

TEST_F (CreationTest, EveryInstanceOfACopyIsCreatedThroughTheSlotOnTheMessageThread)
{
    auto& edit = newEdit();
    auto a = addTrack (edit), b = addTrack (edit);
    addTestPlugin (*a, "gain");
    addTestPlugin (*b, "delay");
    addTestPlugin (*b, "gain");

    // Wrapped the way a creation watch wraps it: the previous function stays in charge.
    juce::StringArray seen;
    int offMessageThread = 0;
    // Kept for two uses: the wrapper forwards to it, so real instances are still made, and the end
    // of the test puts it back.
    auto previous = manager().createPluginInstance;
    manager().createPluginInstance = [&] (const juce::PluginDescription& d, double rate, int block, juce::String& error)
    {
        seen.add (d.fileOrIdentifier);
        // Counted here and checked after the copy, so one call on the wrong thread shows up in the
        // total whichever plug-in it was for.
        offMessageThread += juce::MessageManager::getInstance()->isThisTheMessageThread() ? 0 : 1;
        return previous (d, rate, block, error);
    };

    auto* copy = copyOf (edit);
    ASSERT_NE (copy, nullptr);
    // The wrapper went in after the three originals were added, so the list holds the copy's
    // creations alone: track a's gain, then track b's delay and gain. Comparing the whole array
    // also catches a plug-in created twice or left out.
    EXPECT_EQ (seen, juce::StringArray ({ "test:gain", "test:delay", "test:gain" }));
    EXPECT_EQ (offMessageThread, 0);

    for (auto* p : getAllPlugins (*copy, false))
    {
        if (auto* external = dynamic_cast<ExternalPlugin*> (p))
        {
            EXPECT_NE (external->getAudioPluginInstance(), nullptr) << external->getName();
        }
    }

    // The wrapper refers to locals of this test body, while the manager belongs to the fixture's
    // engine and outlives them, so the wrapper must not stay installed.
    manager().createPluginInstance = previous;
}

TEST_F (CreationTest, BadPluginFilesGiveNoInstanceAndATrimmedLoadError)
{
    auto notALibrary = temp / "NotAPlugin.so";
    notALibrary.replaceWithText ("just text");
    auto bundle = temp / "Empty.vst3";
    // The bundle has the folder layout of a Linux VST3, so the failure comes from the text file
    // standing where the library belongs, not from a missing folder.
    bundle.getChildFile ("Contents/x86_64-linux").createDirectory();
    bundle.getChildFile ("Contents/x86_64-linux/Empty.so").replaceWithText ("no factory here");

    struct Case { juce::String what, identifier; };
    const Case cases[] = {
        { "missing VST3", "/nonexistent/Missing.vst3" },
        { "missing VST", "/nonexistent/libMissing.so" },
        { "text file named as a library", notALibrary.getFullPathName() },
        { "bundle without a loadable library", bundle.getFullPathName() },
        { "unknown identifier", "test:nothing" },
        { "no identifier", "" },
    };

    // 4410 frames at 44100 Hz last 0.1 s, the length of the clip, so the 0.05 s renders below lie
    // wholly inside the constant signal.
    auto dc = writeWav ("dc", 44100, 1, 4410, [] (int, int) { return 0.5f; });
    auto& edit = newEdit();
    auto t = addTrack (edit);
    t->insertWaveClip ("dc", dc, { range (0.0, 0.1), {} });

    for (auto& c : cases)
    {
        juce::PluginDescription d;
        d.name = "Broken";
        d.fileOrIdentifier = c.identifier;
        // The broken plug-ins stay on the track, so the first render runs through six of them in a
        // row. A failed creation still has to give a plug-in object, since that is what carries
        // the load error.
        auto p = addExternal (*t, d);
        ASSERT_NE (p, nullptr) << c.what;
        EXPECT_EQ (p->getAudioPluginInstance(), nullptr) << c.what;
        EXPECT_FALSE (p->isInitialisingAsync()) << c.what;
        EXPECT_TRUE (p->getLoadError().isNotEmpty()) << c.what;
        EXPECT_EQ (p->getLoadError(), p->getLoadError().trim()) << c.what;
    }

    // Without instances the chain passes the audio on unchanged.
    auto withBroken = renderEdit (paramsFor (edit, 0.0, 0.05));

    // The search starts afresh after each removal, so no list is walked while it changes. The loop
    // ends when firstExternal returns null.
    while (auto* p = firstExternal (edit))
        p->removeFromParent();

    auto without = renderEdit (paramsFor (edit, 0.0, 0.05));
    ASSERT_FALSE (without.left.empty());
    // Two silent renders would also be equal, so the signal must be shown to be there before the
    // comparison means anything.
    EXPECT_GT (without.left[100], 0.0f);
    EXPECT_EQ (withBroken.left, without.left);
}

TEST_F (CreationTest, AFormatThatInsistsCreatesAsynchronouslyAndIsPreparedWhenItArrives)
{
    auto& edit = newEdit();
    auto t = addTrack (edit);
    // The identifiers become "test:async:gain" and "test:async:nothing". The second names no
    // plug-in, which takes the failure through the asynchronous route as well.
    auto p = addTestPlugin (*t, "async:gain");
    auto failing = addTestPlugin (*t, "async:nothing");

    // While creation is pending there is neither an instance nor an error; an empty error alone
    // does not mean the plug-in has loaded.
    EXPECT_TRUE (p->isInitialisingAsync());
    EXPECT_EQ (p->getAudioPluginInstance(), nullptr);
    EXPECT_TRUE (p->getLoadError().isEmpty());

    // The live graph prepares the plug-in before its instance exists.
    ASSERT_TRUE (edit.getTransport().ensureContextAllocated());
    edit.getTransport().getCurrentPlaybackContext()->setDeviceFormat (48000.0, 128);
    EXPECT_TRUE (p->isInitialised());

    // The instances arrive while the message loop runs, so the test has to run it here. It waits
    // for both plug-ins, as the failing one sets its error on the same route.
    ASSERT_TRUE (tarnvelle::test::runMessageLoopUntil ([&] { return ! p->isInitialisingAsync() && ! failing->isInitialisingAsync(); }));
    ASSERT_NE (p->getAudioPluginInstance(), nullptr);
    auto& processor = processorOf (*p);
    // The rate and block size were set while no instance existed, so finding 48000 and 128 in the
    // processor shows they were kept and applied on arrival, and a count of 1 that this happened
    // once.
    EXPECT_EQ (processor.prepareCount.load(), 1);
    EXPECT_EQ (processor.preparedRate.load(), 48000.0);
    EXPECT_EQ (processor.preparedBlock.load(), 128);
    EXPECT_NE (p->getAutomatableParameterByID ("gain"), nullptr);

    // The rebuild it asked for finds it prepared already.
    edit.getTransport().dispatchPendingRebuild();
    EXPECT_EQ (processor.prepareCount.load(), 1);

    EXPECT_EQ (failing->getAudioPluginInstance(), nullptr);
    EXPECT_EQ (failing->getLoadError(), "There is no test plug-in test:async:nothing");

    // One deleted while its instance is on the way takes the instance with it.
    auto aliveBefore = TestProcessor::alive.load();
    auto gone = addTestPlugin (*t, "async:delay");
    gone->removeFromParent();
    gone = nullptr;
    // Taking the plug-in off the track and clearing the local pointer may leave the cache's
    // reference, so the cache is purged too. The message loop then runs for 50 ms to let the
    // pending creation finish; an instance left behind would raise the alive count.
    edit.getPluginCache().purgeUnused();
    tarnvelle::test::runMessageLoopFor (50);
    EXPECT_EQ (TestProcessor::alive.load(), aliveBefore);
}

TEST_F (CreationTest, SavedStateComesBackByteForByte)
{
    auto& edit = newEdit();
    auto t = addTrack (edit);
    auto p = addTestPlugin (*t, "gain");
    auto& original = processorOf (*p);
    // The fixed seed gives the same 5000 bytes on each run, so a failure can be repeated. Random
    // bytes include values that a careless text encoding would lose.
    juce::Random random (7);
    original.blob.setSize (5000);
    random.fillBitsRandomly (original.blob.getData(), original.blob.getSize());
    // 0.375 is exact in binary and differs from the gain's starting value of 1, so a copy that
    // restored nothing would be noticed.
    p->getAutomatableParameterByID ("gain")->setParameter (0.375f, juce::sendNotification);

    auto* copy = copyOf (edit);
    auto* copied = firstExternal (*copy);
    ASSERT_NE (copied, nullptr);
    ASSERT_NE (copied->getAudioPluginInstance(), nullptr);

    EXPECT_EQ (stateOf (*copied->getAudioPluginInstance()), stateOf (original));
    EXPECT_FLOAT_EQ (copied->getAutomatableParameterByID ("gain")->getCurrentValue(), 0.375f);
}

TEST_F (CreationTest, SavedStateThatDoesNotDecodeIsNotHandedToThePlugin)
{
    // The size of 5 takes in the string's closing zero. JUCE's encoding writes the size, a dot and
    // then six bits a character, so five bytes need seven characters; "5.Z" has one.
    juce::MemoryBlock valid ("TPST", 5);
    const juce::String texts[] = {
        "not base64 at all",
        "5.Z",                        // fewer characters than the size says
        valid.toBase64Encoding() + "!!",
        "99999999999999.AAAA",        // a size nothing should allocate
        "-5.AAAA",
        ".AAAA",
    };

    auto& edit = newEdit();
    auto t = addTrack (edit);

    for (auto& text : texts)
    {
        auto state = ExternalPlugin::create (engine, TestPluginFormat::describe ("test:gain"));
        // The text goes in before insertion because inserting creates the instance, and that is
        // when a saved state is handed over.
        state.setProperty (IDs::state, text, nullptr);
        auto p = dynamic_cast<ExternalPlugin*> (t->getPluginList().insertPlugin (state, -1).get());
        ASSERT_NE (p, nullptr) << text;
        ASSERT_NE (p->getAudioPluginInstance(), nullptr) << text;
        // Bad state must not cost the user the plug-in: the instance exists, was given nothing and
        // keeps its starting gain of 1.
        EXPECT_EQ (processorOf (*p).setStateCount.load(), 0) << text;
        EXPECT_FLOAT_EQ (processorOf (*p).gain->getValue(), 1.0f) << text;
    }

    // The same route does hand over a state that decodes.
    auto state = ExternalPlugin::create (engine, TestPluginFormat::describe ("test:gain"));
    // Without this counterpart, the zero counts above would also pass if no state were ever handed
    // over.
    state.setProperty (IDs::state, valid.toBase64Encoding(), nullptr);
    auto p = dynamic_cast<ExternalPlugin*> (t->getPluginList().insertPlugin (state, -1).get());
    EXPECT_EQ (processorOf (*p).setStateCount.load(), 1);
}

TEST_F (CreationTest, DescriptionsComeFromTheKnownListOrFreshFromTheInstance)
{
    auto& edit = newEdit();
    auto t = addTrack (edit);
    auto unlisted = addTestPlugin (*t, "synth");
    EXPECT_EQ (unlisted->getPluginDescription().pluginFormatName, "TestFormat");
    EXPECT_EQ (unlisted->getPluginDescription().category, "Synth");
    EXPECT_TRUE (unlisted->isSynth());

    auto listed = TestPluginFormat::describe ("test:gain");
    // The changed category marks the list's entry, so the checks below can tell which source a
    // description came from: the list says "From the list", the instance itself "Effect".
    listed.category = "From the list";
    manager().knownPluginList.addType (listed);
    auto p = addTestPlugin (*t, "gain");
    EXPECT_EQ (p->getPluginDescription().category, "From the list");
    EXPECT_EQ (p->getFreshPluginDescription().category, "Effect");
    EXPECT_EQ (p->getFreshPluginDescription().version, "1.0");
}
