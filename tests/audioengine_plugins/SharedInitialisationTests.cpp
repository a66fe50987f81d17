// A plug-in prepared during a hydration's graph hold, at the device's rate and
// block size, is prepared once: the graph built after the hold takes it as it
// is, and the end of the hold leaves every plug-in a live graph uses prepared.
#include "TestPluginFormat.h"
#include "TestProcessor.h"
#include "tests/engine/EngineFixture.h"

#include "audioengine/plugins/PluginManager.h"
#include "audioengine/plugins/external/ExternalPlugin.h"

using namespace tarnvelle::test;
using audioengine::test::TestPluginFormat;
using audioengine::test::TestProcessor;

namespace
{
struct SharedInitialisation : public EngineManagerFixture
{
    SharedInitialisation()
    {
        manager.getEngine().getPluginManager().pluginFormatManager.addFormat (new TestPluginFormat());
        context().setDeviceFormat (48000.0, 128);
    }

    audioengine::EditPlaybackContext& context() { return *edit().getTransport().getCurrentPlaybackContext(); }

    audioengine::ExternalPlugin::Ptr addGain (audioengine::AudioTrack& t)
    {
        auto state = audioengine::ExternalPlugin::create (manager.getEngine(), TestPluginFormat::describe ("test:gain"));
        return dynamic_cast<audioengine::ExternalPlugin*> (t.getPluginList().insertPlugin (state, 0).get());
    }

    static TestProcessor& processorOf (audioengine::ExternalPlugin& p)
    {
        return *dynamic_cast<TestProcessor*> (p.getAudioPluginInstance());
    }
};
} // namespace

TEST_F (SharedInitialisation, APluginPreparedDuringAHoldIsPreparedOnceThroughTheRebuildAndTheEnd)
{
    auto* t = track (create());
    auto& transport = edit().getTransport();
    ASSERT_NE (transport.getCurrentPlaybackContext(), nullptr);
    manager.hydrationGraphHold = std::make_unique<audioengine::TransportControl::ReallocationInhibitor> (transport);

    // As insert creation does during a hydration: prepared at the device's format, and listed.
    auto kept = addGain (*t);
    auto removed = addGain (*t);
    for (auto& p : { kept, removed })
    {
        p->baseClassInitialise ({ {}, 48000.0, 128 });
        manager.deferredPluginDeinits.push_back (p);
    }

    removed->removeFromParent();
    auto rebuilds = transport.getNumRebuilds();
    transport.dispatchPendingRebuild();
    EXPECT_EQ (transport.getNumRebuilds(), rebuilds);   // held

    manager.endHydrationGraphHold ("hydration finished", true);
    transport.dispatchPendingRebuild();
    EXPECT_GT (transport.getNumRebuilds(), rebuilds);

    auto& processor = processorOf (*kept);
    EXPECT_TRUE (kept->isInitialised());
    EXPECT_EQ (processor.prepareCount.load(), 1);
    EXPECT_EQ (processor.releaseCount.load(), 0);
    EXPECT_EQ (processor.preparedRate.load(), 48000.0);
    EXPECT_EQ (processor.preparedBlock.load(), 128);

    // The live graph runs it as prepared.
    pull (512, 128);
    EXPECT_EQ (processor.prepareCount.load(), 1);

    // One that left its track during the hold is released at its end.
    EXPECT_FALSE (removed->isInitialised());
    EXPECT_EQ (processorOf (*removed).releaseCount.load(), 1);
}
