// The feedback search: reachability over outputs, sends and key inputs, and
// the key-input phrase found in two searches agreeing with the search of
// every track pair on random graphs.
#include "RoutingFixture.h"

#include "audioengine/plugins/builtin/AuxReturnPlugin.h"
#include "audioengine/plugins/builtin/AuxSendPlugin.h"
#include "engine/routing/FeedbackGraph.h"

#include <random>

using namespace tarnvelle::test;
using tarnvelle::routing::FeedbackGraph;

namespace
{
// The key input on the path from a to b as the rule reads, one search per
// pair of nodes: the first holder that reaches b, then the first source a
// reaches without keys, then the holder's plug-ins in order.
std::optional<FeedbackGraph::KeyInput> keyInputOnPathPairwise(const FeedbackGraph& g,
                                                              const std::vector<FeedbackGraph::KeyInput>& keys, int a, int b)
{
    // The loop order is the rule: the lowest holder wins, then the lowest source, then the first
    // key in the list. Swapping the loops would still find a key input, but could name a different
    // one. A node reaches itself, so the source may be a and the holder may be b.
    for (int p = 0; p < g.size(); ++p)
        for (int x = 0; x < g.size(); ++x)
            if (g.reaches(a, x, false) && g.reaches(p, b, true))
                for (const auto& key : keys)
                    if (key.holder == p && key.source == x)
                        return key;
    // Without a match, b is either out of reach of a or reached over plain edges alone.
    return std::nullopt;
}
} // namespace

TEST(FeedbackGraphTest, KeyInputsCountOnlyWhenAsked)
{
    FeedbackGraph g(3);
    g.addEdge(0, 1);
    // The arguments are source, holder and plug-in index, so audio flows from 1 to 2 along the
    // key.
    g.addKeyInput(1, 2, 0);   // a plug-in on 2 keyed on 1
    EXPECT_TRUE(g.reaches(0, 1, false));
    EXPECT_FALSE(g.reaches(0, 2, false));
    EXPECT_TRUE(g.reaches(0, 2, true));
    EXPECT_TRUE(g.reaches(2, 2, false));   // a node reaches itself
    EXPECT_FALSE(g.reaches(2, 0, true));
}

TEST(FeedbackGraphTest, TheTwoSearchAnswerMatchesThePairwiseSearchOnRandomGraphs)
{
    // The standard fixes the output of mt19937 for a given seed, so the same 300 graphs are tested
    // everywhere and a reported round can be replayed.
    std::mt19937 random(20261214);
    int withKey = 0;
    for (int round = 0; round < 300; ++round)
    {
        // Graphs have 2 to 13 nodes and up to 2n - 1 edges. Both ends are drawn freely, so
        // self-loops, duplicate edges and cycles can occur.
        const int n = 2 + (int) (random() % 12);
        FeedbackGraph g(n);
        const int edges = (int) (random() % (size_t) (2 * n));
        for (int e = 0; e < edges; ++e)
            g.addEdge((int) (random() % (size_t) n), (int) (random() % (size_t) n));
        std::vector<FeedbackGraph::KeyInput> keys;
        // Runs as many times as the number drawn, from none to five: a 3 gives passes with k at 2,
        // 1 and 0.
        for (int k = (int) (random() % 6); --k >= 0;)
        {
            const int source = (int) (random() % (size_t) n), holder = (int) (random() % (size_t) n);
            g.addKeyInput(source, holder, (int) keys.size());
            // The struct takes the holder first, while addKeyInput takes the source first. The
            // index is read before the push, so it equals the one given to the graph above.
            keys.push_back({ holder, source, (int) keys.size() });
        }

        for (int a = 0; a < n; ++a)
            for (int b = 0; b < n; ++b)
            {
                const auto fast = g.findKeyInputOnPath(a, b);
                // Compares the whole answer and not just whether there is one, so both searches
                // must pick the same plug-in when several qualify.
                EXPECT_EQ(fast, keyInputOnPathPairwise(g, keys, a, b)) << round << " " << a << "->" << b;
                withKey += fast.has_value() ? 1 : 0;

                // The forward set from a and the backward set from b must both agree with the
                // single query; one is indexed by the target, the other by the origin.
                const auto from = g.reachableFrom(a, true);
                const auto to = g.reaching(b, true);
                EXPECT_EQ((bool) from[(size_t) b], g.reaches(a, b, true));
                EXPECT_EQ((bool) to[(size_t) a], g.reaches(a, b, true));
            }
    }
    // Guards the test itself: if the graphs rarely had a key on a path, the comparison above would
    // mostly match empty with empty.
    EXPECT_GT(withKey, 100);   // the graphs do exercise key inputs
}

TEST_F(RoutingFixture, FeedsFollowsSendsToEveryReturnAndKeysOnlyWithSidechains)
{
    const auto a = make("A"), r1 = make("R1"), r2 = make("R2"), k = make("K");
    // One send on bus 2 meets returns on both R1 and R2, so A has to feed both tracks, not just
    // the first return found.
    t(a).getPluginList().insertPlugin(audioengine::AuxSendPlugin::create(2), 0);
    t(r1).getPluginList().insertPlugin(audioengine::AuxReturnPlugin::create(2), 0);
    t(r2).getPluginList().insertPlugin(audioengine::AuxReturnPlugin::create(2), 0);
    auto keyed = t(k).getPluginList().insertPlugin(audioengine::LevelMeterPlugin::create(), 0);
    // Keys the meter on K from R2, which makes the only way from A to K run over the send, then
    // R2, then this key input.
    keyed->state.setProperty(audioengine::IDs::sidechainSourceID, t(r2).itemID.toString(), nullptr);

    EXPECT_TRUE(manager.trackFeeds(t(a), t(r1), true));
    EXPECT_TRUE(manager.trackFeeds(t(a), t(r2), false));
    // Without sidechains the path stops at R2; the next check counts the key and gets through to
    // K.
    EXPECT_FALSE(manager.trackFeeds(t(a), t(k), false));
    EXPECT_TRUE(manager.trackFeeds(t(a), t(k), true));
    EXPECT_FALSE(manager.trackFeeds(t(r1), t(a), true));

    // The first argument would send to the second. A already feeds R1, so the new send would close
    // a loop, and the sentence names the kind of route that is already there.
    EXPECT_EQ(*manager.sendFeedbackRefusal(t(r1), t(a)),
              "R1 can't send to A: A already feeds R1, through its output or a send, so the audio would feed back on "
              "itself. Remove that route, or choose another destination.");
    // This path needs a key input, so the refusal names the plug-in and its track, which tells the
    // user what to remove.
    EXPECT_EQ(*manager.sendFeedbackRefusal(t(k), t(a)),
              "K can't send to A: A already feeds K, through the key input of " + keyed->getName()
                  + " on K, so the audio would feed back on itself. Remove that route, or choose another destination.");
    EXPECT_EQ(*manager.sendFeedbackRefusal(t(a), t(a)), "A can't send to itself: the audio would feed back on itself.");
    // A send from A to K runs along the existing direction and closes no loop, so there is no
    // refusal.
    EXPECT_FALSE(manager.sendFeedbackRefusal(t(a), t(k)).has_value());
    // The flag picks the wording for taking an input in place of sending, and the route phrase is
    // set in right after "feeds B".
    EXPECT_EQ(tarnvelle::routing::feedbackRefusal("A", "B", true, ", through its output or a send,"),
              "A can't take B as its input: A already feeds B, through its output or a send, so the audio would feed "
              "back on itself. Remove that route or choose another input, then press Record again.");
}

TEST_F(RoutingFixture, ACycleMadeBehindTheSystemsBackIsSearchedWithoutHanging)
{
    const auto a = make("A"), b = make("B");
    // Sets the outputs on the tracks directly, past the manager's check, as the last check below
    // shows that the normal route change is refused.
    t(a).getOutput().setOutputToTrack(&t(b));
    t(b).getOutput().setOutputToTrack(&t(a));
    EXPECT_TRUE(manager.trackFeeds(t(a), t(b), true));
    EXPECT_TRUE(manager.trackFeeds(t(b), t(a), true));
    // A already plays into B, yet asking for that same route again is still an error, because B
    // feeds A.
    EXPECT_TRUE(output(a, route("track", "targetId", b)).hasProperty("error"));

    // The graph of the loop still builds and plays.
    manager.applyRoutedInputSources();
    manager.play();
    // Carries out the pending rebuild now, so the pull below runs on a graph that contains the
    // loop.
    edit().getTransport().dispatchPendingRebuild();
    // Getting all 1024 samples back shows that rendering the loop came to an end; their values are
    // not checked.
    EXPECT_EQ(pull(1024).size(), 1024u);
    manager.stop();
}
