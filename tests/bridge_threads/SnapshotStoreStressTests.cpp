/*
 * Runs several threads against one SnapshotStore at the same moment, then checks what is left once
 * they have joined. The first test collects every reference handed out and compares it with the
 * stored text; the second keeps storing and clearing in a store of default size and checks only
 * that its entry count stays bounded.
 */
#include "bridge/SnapshotStore.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

using tarnvelle::bridge::SnapshotStore;

// Stores from lanes and the message thread at the same moment get distinct
// sequences and all land in the store; lookups and clears race with them.
TEST(SnapshotStoreThreads, ConcurrentStoresGetDistinctSequences)
{
    // All 2000 results (4 threads times 500) are looked up again after the join, so none may have
    // been evicted by then.
    SnapshotStore store(100000);
    constexpr int threads = 4;
    constexpr int perThread = 500;
    std::vector<std::vector<juce::var>> references(threads);
    std::atomic<bool> go { false };

    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            while (! go)
                std::this_thread::yield();
            for (int i = 0; i < perThread; ++i)
            {
                auto ref = store.storeJson("[" + juce::String(t) + "," + juce::String(i) + "]");
                store.lookup(ref["resourcePath"].toString());
                // Each worker appends only to its own inner vector, and the outer one is sized
                // beforehand, so no lock is needed.
                references[(size_t) t].push_back(ref);
            }
        });

    go = true;
    for (int i = 0; i < 200; ++i)
        store.lookup("tarnvelle/bridge-snapshots/snapshot-" + juce::String(i) + "-x.json");
    for (auto& w : workers)
        w.join();

    std::set<juce::int64> sequences;
    std::set<juce::String> paths;
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < perThread; ++i)
        {
            const auto& ref = references[(size_t) t][(size_t) i];
            sequences.insert((juce::int64) ref["sequence"]);
            paths.insert(ref["resourcePath"].toString());
            EXPECT_EQ(store.lookup(ref["resourcePath"].toString()),
                      "[" + juce::String(t) + "," + juce::String(i) + "]");
        }
    EXPECT_EQ(sequences.size(), (size_t) (threads * perThread));
    EXPECT_EQ(paths.size(), (size_t) (threads * perThread));
    // With 2000 distinct values, a smallest of 1 and a largest of 2000 leave no room for a gap.
    EXPECT_EQ(*sequences.begin(), 1);
    EXPECT_EQ(*sequences.rbegin(), threads * perThread);
}

TEST(SnapshotStoreThreads, EvictionAndClearRaceWithStores)
{
    SnapshotStore store;
    std::atomic<bool> stop { false };
    std::thread lane([&] {
        for (int i = 0; i < 2000; ++i)
            store.storeJson(juce::String::repeatedString("x", i % 64));
        stop = true;
    });
    while (! stop)
    {
        store.storeValue(juce::var(juce::Array<juce::var> { 1, 2 }));
        if (store.getNumEntries() > 100)
            store.clear();
    }
    lane.join();
    // The lane can still store after this loop's last clear, so the bound is 128 rather than the
    // 100 that triggers clearing.
    EXPECT_LE(store.getNumEntries(), 128);
}
