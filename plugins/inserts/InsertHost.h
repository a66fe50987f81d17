#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <map>

namespace audioengine
{
class Edit;
class Plugin;
class Track;
} // namespace audioengine

// The tracks that host inserts (every audio track, then the master), which
// plug-ins of their lists are inserts, and where a slot lands in a list.
struct InsertHost
{
    static constexpr int maxInserts = 20;
    static constexpr int highestSlot = maxInserts - 1;

    static const juce::Identifier appInsertIdProp;   // "tvAppInsertId"
    static const juce::Identifier slotIndexProp;     // "tvSlotIndex"

    // False for the engine's and other subsystems' fixed track plug-ins.
    static bool isInsertPlugin(const audioengine::Plugin&);
    static juce::Array<audioengine::Track*> allHosts(const audioengine::Edit&);
    // The list index at which an insert for the slot is placed; the ignored
    // plug-in (the one being moved) still counts for positions.
    static int densePositionForSlot(audioengine::Track&, int slot, const audioengine::Plugin* ignored);
    static int storedSlot(const audioengine::Plugin&);
};

// The insert id of a plug-in, its edit item id in decimal assigned when it has none.
juce::String ensureInsertAppId(audioengine::Plugin&);

namespace tarnvelle
{
// Creations the bridge accepted and has not finished: "queued", "creating";
// any other id reads "none". Message thread only.
class InsertCreateRegistry
{
public:
    void queued(const juce::String& insertId)
    {
        if (insertId.isNotEmpty())
            statuses[insertId] = "queued";
    }
    void creating(const juce::String& insertId)
    {
        if (auto it = statuses.find(insertId); it != statuses.end())
            it->second = "creating";
    }
    void erase(const juce::String& insertId) { statuses.erase(insertId); }
    juce::String status(const juce::String& insertId) const
    {
        const auto it = statuses.find(insertId);
        return it == statuses.end() ? juce::String("none") : it->second;
    }

private:
    std::map<juce::String, juce::String> statuses;
};
} // namespace tarnvelle
