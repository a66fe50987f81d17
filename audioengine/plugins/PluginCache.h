#pragma once

#include "audioengine/plugins/Plugin.h"

#include <juce_events/juce_events.h>

#include <cstdint>
#include <unordered_map>

// Only named here: the plug-in hosting headers (and the GUI headers they pull
// in) stay out of every unit that includes the edit.
namespace juce
{
class PluginDescription;
}

namespace audioengine
{
class Edit;

// Every plug-in object of an edit, placed or not. Lists ask it for the object
// of a state, so a state that moves between lists keeps its object. Objects
// nobody else holds and whose state is not placed are released on a timer.
class PluginCache : private juce::Timer,
                    private juce::ValueTree::Listener
{
public:
    explicit PluginCache (Edit&);
    ~PluginCache() override;

    Plugin::Ptr getPluginFor (EditItemID) const;
    Plugin::Ptr getPluginFor (const juce::ValueTree&) const;
    Plugin::Ptr getOrCreatePluginFor (const juce::ValueTree&);

    // A new object that is not placed anywhere; dropping it releases it.
    Plugin::Ptr createNewPlugin (juce::ValueTree state);
    Plugin::Ptr createNewPlugin (const juce::String& type, const juce::PluginDescription&);

    // Releases unplaced objects held only here. Answers how many remain.
    int purgeUnused();
    // Drops every object (the edit is going away).
    void releaseAll();

    juce::Array<Plugin*> getAllPlugins() const;

private:
    Edit& edit;
    juce::ReferenceCountedArray<Plugin> activePlugins;

    // The objects by the id their state carries now, each list in the order
    // of activePlugins. Finding a state's object is asked on every insert, and
    // walking every object of a session of hundreds of tracks made adding a
    // plug-in to each track quadratic. A listener on each object's state keeps
    // the keys current when an id is rewritten.
    std::unordered_map<std::uint64_t, juce::Array<Plugin*>> byStateId;

    Plugin::Ptr create (const juce::ValueTree&, bool isNew);
    void forget (Plugin&);
    void rebuildStateIdIndex();
    void timerCallback() override { purgeUnused(); }
    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override;
};
} // namespace audioengine
