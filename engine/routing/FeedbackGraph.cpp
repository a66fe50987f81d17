/*
 * Answers whether audio leaving one track can get back to another, as reachability over track
 * indices. Each edge is stored twice, forwards and backwards, so search() can follow it in either
 * direction; the public queries only choose the start, the direction and whether keyed edges
 * count. All edges must be added before a question is asked, as nothing is cached between
 * searches.
 */
#include "engine/routing/FeedbackGraph.h"

#include <algorithm>

namespace tarnvelle::routing
{
// A negative count gives an empty graph. The other lists take their size from plain, which works
// because the header declares plain first.
FeedbackGraph::FeedbackGraph(int numNodes)
    : plain((size_t) std::max(0, numNodes)), keyed(plain.size()), plainReverse(plain.size()),
      keyedReverse(plain.size()), keysByHolder(plain.size())
{
}

void FeedbackGraph::addEdge(int from, int to)
{
    // An edge with an end outside the graph is dropped, so search() can index by any stored node
    // unchecked.
    if (from < 0 || to < 0 || from >= size() || to >= size())
        return;
    plain[(size_t) from].push_back(to);
    plainReverse[(size_t) to].push_back(from);
}

void FeedbackGraph::addKeyInput(int source, int holder, int pluginIndex)
{
    if (source < 0 || holder < 0 || source >= size() || holder >= size())
        return;
    keyed[(size_t) source].push_back(holder);
    keyedReverse[(size_t) holder].push_back(source);
    keysByHolder[(size_t) holder].push_back({ holder, source, pluginIndex });
}

std::vector<bool> FeedbackGraph::search(int start, bool withKeys, bool reverse) const
{
    std::vector<bool> seen(plain.size(), false);
    if (start < 0 || start >= size())
        return seen;

    const auto& first = reverse ? plainReverse : plain;
    const auto& second = reverse ? keyedReverse : keyed;
    std::vector<int> stack { start };
    while (! stack.empty())
    {
        const auto node = stack.back();
        stack.pop_back();
        // A node can be stacked by several neighbours before its turn comes. This test expands it
        // once, which also ends the walk on a cycle.
        if (seen[(size_t) node])
            continue;
        seen[(size_t) node] = true;
        for (auto next : first[(size_t) node])
            if (! seen[(size_t) next])
                stack.push_back(next);
        if (withKeys)
            for (auto next : second[(size_t) node])
                if (! seen[(size_t) next])
                    stack.push_back(next);
    }
    return seen;
}

bool FeedbackGraph::reaches(int from, int to, bool withKeys) const
{
    if (to < 0 || to >= size())
        return false;
    return search(from, withKeys, false)[(size_t) to];
}

std::vector<bool> FeedbackGraph::reachableFrom(int from, bool withKeys) const
{
    return search(from, withKeys, false);
}

std::vector<bool> FeedbackGraph::reaching(int to, bool withKeys) const
{
    return search(to, withKeys, true);
}

namespace
{
// Among a holder's keyed plug-ins, the one keyed on the earliest accepted
// source, earlier plug-ins first for the same source.
template <typename Accept>
std::optional<FeedbackGraph::KeyInput> firstKeyOn(const std::vector<FeedbackGraph::KeyInput>& keys, Accept&& accept)
{
    std::optional<FeedbackGraph::KeyInput> best;
    for (const auto& key : keys)
        if (accept(key.source) && (! best.has_value() || key.source < best->source))
            best = key;
    return best;
}
} // namespace

// With edges 0 to 1 and 2 to 3 and a plug-in on 2 keyed on 1, asking for 0 and 3 finds holder 2,
// source 1: 0 reaches 1 plainly, and 2 reaches 3. An index out of range marks no node, so the
// answer is empty.
std::optional<FeedbackGraph::KeyInput> FeedbackGraph::findKeyInputOnPath(int a, int b) const
{
    const auto fromA = reachableFrom(a, false);
    const auto toB = reaching(b, true);
    for (int p = 0; p < size(); ++p)
        if (toB[(size_t) p] && ! keysByHolder[(size_t) p].empty())
            if (auto key = firstKeyOn(keysByHolder[(size_t) p], [&](int x) { return (bool) fromA[(size_t) x]; }))
                return key;
    return std::nullopt;
}
} // namespace tarnvelle::routing
