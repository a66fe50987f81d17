#pragma once

#include <optional>
#include <vector>

namespace tarnvelle::routing
{
// The ways audio moves between the tracks of an edit, as a graph over track
// indices in edit order: outputs, routed inputs and sends are plain edges,
// plug-in key inputs are edges that only count when keys are asked for.
// Built afresh for each question, so every answer reflects the edit as it is.
class FeedbackGraph
{
public:
    explicit FeedbackGraph(int numNodes);

    int size() const noexcept { return (int) plain.size(); }
    void addEdge(int from, int to);
    // A plug-in on `holder` keyed on `source`; pluginIndex is its place in the holder's list.
    void addKeyInput(int source, int holder, int pluginIndex);

    // Whether audio leaving `from` reaches `to`; a node reaches itself.
    bool reaches(int from, int to, bool withKeys) const;
    // Every node `from` reaches (itself included), in one search.
    std::vector<bool> reachableFrom(int from, bool withKeys) const;
    // Every node that reaches `to` (itself included), in one search.
    std::vector<bool> reaching(int to, bool withKeys) const;

    struct KeyInput
    {
        int holder = -1, source = -1, pluginIndex = -1;
        bool operator==(const KeyInput& o) const
        {
            return holder == o.holder && source == o.source && pluginIndex == o.pluginIndex;
        }
    };

    // The key input that makes `a` feed `b` when no plain path does: the first
    // holder P (in order) that reaches b, and within it the plug-in keyed on
    // the first source X (in order) that a reaches without keys. Two searches.
    std::optional<KeyInput> findKeyInputOnPath(int a, int b) const;

private:
    std::vector<std::vector<int>> plain, keyed, plainReverse, keyedReverse;
    std::vector<std::vector<KeyInput>> keysByHolder;   // in plug-in order

    std::vector<bool> search(int start, bool withKeys, bool reverse) const;
};
} // namespace tarnvelle::routing
