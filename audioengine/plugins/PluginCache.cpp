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
    for (auto* p : activePlugins)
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

        if (! isTimerRunning())
            startTimer (1000);
    }

    return p;
}

int PluginCache::purgeUnused()
{
    for (int i = activePlugins.size(); --i >= 0;)
    {
        auto* p = activePlugins.getObjectPointerUnchecked (i);

        if (p->getReferenceCount() == 1 && ! p->state.getParent().isValid())
        {
            Plugin::Ptr keep (p);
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
    stopTimer();

    for (auto* p : activePlugins)
    {
        p->notifyListenersOfDeletion();
        p->baseClassDeinitialise();
    }

    activePlugins.clear();
}

juce::Array<Plugin*> PluginCache::getAllPlugins() const
{
    juce::Array<Plugin*> all;

    for (auto* p : activePlugins)
        all.add (p);

    return all;
}
} // namespace audioengine
