#pragma once

#include "audioengine/plugins/Plugin.h"

#include <juce_events/juce_events.h>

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
class PluginCache : private juce::Timer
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

    Plugin::Ptr create (const juce::ValueTree&, bool isNew);
    void timerCallback() override { purgeUnused(); }
};
} // namespace audioengine
