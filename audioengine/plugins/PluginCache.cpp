/*
 * Holds one reference to each plug-in object of an edit and finds objects by their state. Objects
 * enter through create, which fills the array and the id index together and starts listening to
 * the state; forget undoes the index and listener part. They leave in the timer's sweep, once
 * nothing else holds them and their state has no parent, or all at once in releaseAll.
 */
#include "audioengine/plugins/PluginCache.h"
#include "audioengine/core/Identifiers.h"
#include "audioengine/engine/Engine.h"
#include "audioengine/model/Edit.h"
#include "audioengine/plugins/PluginManager.h"
#include "audioengine/plugins/external/ExternalPlugin.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace audioengine
{
PluginCache::PluginCache (Edit& e) : edit (e) {}

PluginCache::~PluginCache()
{
    releaseAll();
}

Plugin::Ptr PluginCache::getPluginFor (EditItemID id) const
{
    if (id.isValid())
        for (auto* p : activePlugins)
            if (p->itemID == id)
                return p;

    return {};
}

Plugin::Ptr PluginCache::getPluginFor (const juce::ValueTree& v) const
{
    // The id only narrows the search. ValueTree's == asks whether both refer to the same
    // underlying node, so a copy carrying the same id does not match.
    auto found = byStateId.find (EditItemID::fromID (v).getRawID());

    if (found != byStateId.end())
        for (auto* p : found->second)
            if (p->state == v)
                return p;

    return {};
}

Plugin::Ptr PluginCache::getOrCreatePluginFor (const juce::ValueTree& v)
{
    if (auto p = getPluginFor (v))
        return p;

    return create (v, false);
}

Plugin::Ptr PluginCache::createNewPlugin (juce::ValueTree v)
{
    if (! v.hasType (IDs::PLUGIN))
        return {};

    return create (v, true);
}

Plugin::Ptr PluginCache::createNewPlugin (const juce::String& type, const juce::PluginDescription& desc)
{
    if (type == ExternalPlugin::xmlTypeName)
        return createNewPlugin (ExternalPlugin::create (edit.engine, desc));

    return createNewPlugin (Plugin::create (type));
}

Plugin::Ptr PluginCache::create (const juce::ValueTree& v, bool isNew)
{
    auto p = edit.engine.getPluginManager().createPlugin (edit, v, isNew);

    if (p != nullptr)
    {
        activePlugins.add (p);
        // The key is read from the object's state after construction, so it is the id the state
        // ends up with.
        byStateId[EditItemID::fromID (p->state).getRawID()].add (p.get());
        p->state.addListener (this);

        if (! isTimerRunning())
            startTimer (1000);
    }

    return p;
}

int PluginCache::purgeUnused()
{
    // Runs backwards so that removing entry i leaves the entries still to visit at their indices.
    for (int i = activePlugins.size(); --i >= 0;)
    {
        auto* p = activePlugins.getObjectPointerUnchecked (i);

        // A count of 1 is the cache's own reference; an object in a PluginList has at least 2.
        if (p->getReferenceCount() == 1 && ! p->state.getParent().isValid())
        {
            // Keeps the object alive past its removal from the array, so it can still be told to
            // shut down.
            Plugin::Ptr keep (p);
            forget (*p);
            activePlugins.remove (i);
            keep->notifyListenersOfDeletion();
            keep->baseClassDeinitialise();
        }
    }

    if (activePlugins.isEmpty())
        stopTimer();

    return activePlugins.size();
}

void PluginCache::releaseAll()
{
    // Timer, listeners and index go first, so nothing calls back or finds an object while the
    // objects shut down. A second call finds an empty array and does nothing more.
    stopTimer();

    for (auto* p : activePlugins)
        p->state.removeListener (this);

    byStateId.clear();

    for (auto* p : activePlugins)
    {
        p->notifyListenersOfDeletion();
        p->baseClassDeinitialise();
    }

    activePlugins.clear();
}

void PluginCache::forget (Plugin& p)
{
    p.state.removeListener (this);

    // Relies on the index being keyed by the current id, which valueTreePropertyChanged maintains.
    auto found = byStateId.find (EditItemID::fromID (p.state).getRawID());

    if (found != byStateId.end())
    {
        found->second.removeFirstMatchingValue (&p);

        if (found->second.isEmpty())
            byStateId.erase (found);
    }
}

void PluginCache::rebuildStateIdIndex()
{
    byStateId.clear();

    for (auto* p : activePlugins)
        byStateId[EditItemID::fromID (p->state).getRawID()].add (p);
}

void PluginCache::valueTreePropertyChanged (juce::ValueTree& v, const juce::Identifier& property)
{
    // Ids are rewritten rarely (repairs, copies placed again), so the whole
    // index is made again rather than tracking the old key.
    if (property == IDs::id && v.hasType (IDs::PLUGIN))
        rebuildStateIdIndex();
}

juce::Array<Plugin*> PluginCache::getAllPlugins() const
{
    juce::Array<Plugin*> all;

    for (auto* p : activePlugins)
        all.add (p);

    return all;
}
} // namespace audioengine
