// The cache finds a state's object through an index by the state's id; it
// must answer exactly what a walk over every object in creation order gives,
// whatever happens to the ids and the states in between.
#include "EngineFixture.h"

using namespace audioengine;
using namespace audioengine::test;

namespace
{
struct PluginCacheTest : public EngineFixture
{
    // The first object, in creation order, whose state is this one.
    static Plugin* walkedObjectFor (PluginCache& cache, const juce::ValueTree& v)
    {
        for (auto* p : cache.getAllPlugins())
            if (p->state == v)
                return p;

        return nullptr;
    }

    // Every state an object holds, every PLUGIN state of the edit and the
    // extra states a step keeps (copies, unplaced ones).
    void expectLookupsEqualTheWalk (Edit& edit, const std::vector<juce::ValueTree>& extra, const char* step)
    {
        SCOPED_TRACE (step);
        auto& cache = edit.getPluginCache();
        std::vector<juce::ValueTree> states (extra);

        for (auto* p : cache.getAllPlugins())
            states.push_back (p->state);

        std::function<void (const juce::ValueTree&)> collect = [&] (const juce::ValueTree& v)
        {
            if (v.hasType (IDs::PLUGIN))
                states.push_back (v);

            for (auto child : v)
                collect (child);
        };
        collect (edit.state);

        for (auto& v : states)
            EXPECT_EQ (cache.getPluginFor (v).get(), walkedObjectFor (cache, v)) << v.toXmlString();
    }
};

TEST_F (PluginCacheTest, FindsEachStatesObjectExactlyAsAWalkOverEveryObjectDoes)
{
    auto& edit = newEdit();
    auto& cache = edit.getPluginCache();
    auto a = addTrack (edit);
    auto b = addTrack (edit);
    std::vector<juce::ValueTree> extra;

    auto meter = a->getPluginList().insertPlugin (LevelMeterPlugin::create(), -1);
    auto gain = b->getPluginList().insertPlugin (Plugin::create (TestGainPlugin::xmlTypeName), 0);
    ASSERT_NE (meter, nullptr);
    ASSERT_NE (gain, nullptr);
    expectLookupsEqualTheWalk (edit, extra, "placed");

    // A copy carries the same id but is another state: no object.
    extra.push_back (meter->state.createCopy());
    EXPECT_EQ (cache.getPluginFor (extra.back()), nullptr);
    expectLookupsEqualTheWalk (edit, extra, "copy");

    // Ids rewritten, removed and given as text on states that have objects.
    EditItemID::allocate().writeID (meter->state, nullptr);
    EXPECT_EQ (cache.getPluginFor (meter->state), meter);
    gain->state.removeProperty (IDs::id, nullptr);
    EXPECT_EQ (cache.getPluginFor (gain->state), gain);
    expectLookupsEqualTheWalk (edit, extra, "ids rewritten and removed");
    gain->state.setProperty (IDs::id, meter->state[IDs::id].toString(), nullptr); // two states, one id
    EXPECT_EQ (cache.getPluginFor (gain->state), gain);
    EXPECT_EQ (cache.getPluginFor (meter->state), meter);
    expectLookupsEqualTheWalk (edit, extra, "one id on two states");

    // Moved to another track: the same object.
    auto moved = b->getPluginList().insertPlugin (meter, -1);
    EXPECT_EQ (moved, meter);
    expectLookupsEqualTheWalk (edit, extra, "moved");

    // Unplaced objects, one made twice for the same state: the older answers.
    auto unplacedState = Plugin::create (TestGainPlugin::xmlTypeName);
    auto first = cache.createNewPlugin (unplacedState);
    auto second = cache.createNewPlugin (unplacedState);
    ASSERT_NE (first, nullptr);
    ASSERT_NE (second, nullptr);
    EXPECT_EQ (cache.getPluginFor (unplacedState), first);
    extra.push_back (unplacedState);
    expectLookupsEqualTheWalk (edit, extra, "unplaced");

    // Removed from its list and purged: gone from the index too.
    const auto removedState = gain->state;
    b->getPluginList().state.removeChild (removedState, nullptr);
    gain = nullptr;
    first = nullptr;
    second = nullptr;
    cache.purgeUnused();
    EXPECT_EQ (cache.getPluginFor (removedState), nullptr);
    EXPECT_EQ (cache.getPluginFor (unplacedState), nullptr);
    extra.push_back (removedState);
    expectLookupsEqualTheWalk (edit, extra, "purged");

    // A purged state placed again gets a new object, found by its state.
    auto again = a->getPluginList().insertPlugin (removedState, 0);
    ASSERT_NE (again, nullptr);
    EXPECT_EQ (cache.getPluginFor (removedState), again);
    expectLookupsEqualTheWalk (edit, extra, "placed again");

    meter = nullptr;
    moved = nullptr;
    again = nullptr;
}
} // namespace
