#pragma once

#include "audioengine/plugins/Plugin.h"

namespace audioengine
{
class Edit;

// The plug-ins of a track or of the master, in processing order: the order
// of the PLUGIN children of the owner's state. Moving a state child moves the
// object; nothing is recreated.
class PluginList
{
public:
    PluginList (Edit&);
    ~PluginList();

    // Starts following an owner's state (TRACK or MASTERTRACK).
    void initialise (const juce::ValueTree& ownerState);
    void releaseObjects();

    int size() const;
    Plugin* operator[] (int index) const;
    Plugin* getPlugin (int index) const { return (*this)[index]; }
    juce::Array<Plugin*> getPlugins() const;
    int indexOf (const Plugin*) const;
    bool contains (const Plugin* p) const { return indexOf (p) >= 0; }
    Plugin** begin() const;
    Plugin** end() const;

    // index -1 (or past the end) appends. Answers null, changing nothing, at
    // the edit's limit or for a type that cannot be created.
    Plugin::Ptr insertPlugin (const juce::ValueTree& pluginState, int index, void* selectionManager = nullptr);
    Plugin::Ptr insertPlugin (const Plugin::Ptr&, int index, void* selectionManager = nullptr);

    // The number of PLUGIN children (objects or not), which the limits count.
    int getNumPluginStates() const;
    bool canAddPlugin() const;

    template <typename PluginType>
    PluginType* findFirstPluginOfType() const
    {
        for (auto* p : getPlugins())
            if (auto* t = dynamic_cast<PluginType*> (p))
                return t;

        return nullptr;
    }

    Edit& edit;
    juce::ValueTree state;

private:
    struct ObjectList;
    std::unique_ptr<ObjectList> list;
};
} // namespace audioengine
