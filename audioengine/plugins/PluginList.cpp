/*
 * Keeps a list of plug-in objects in step with the PLUGIN children of an owner's state. Control
 * runs one way: insertPlugin changes only the tree, and the nested ObjectList responds by fetching
 * the object from the edit's PluginCache. Until initialise has been called the list reads as empty
 * and inserts answer null.
 */
#include "audioengine/plugins/PluginList.h"
#include "audioengine/core/Identifiers.h"
#include "audioengine/engine/Engine.h"
#include "audioengine/model/Edit.h"
#include "audioengine/model/ObjectList.h"
#include "audioengine/plugins/PluginCache.h"
#include "audioengine/plugins/PluginManager.h"

namespace audioengine
{
struct PluginList::ObjectList : public ValueTreeObjectList<Plugin>
{
    ObjectList (PluginList& l, const juce::ValueTree& parentTree) : ValueTreeObjectList<Plugin> (parentTree), owner (l)
    {
        // Called here rather than left to the base constructor, because createNewObject is virtual
        // and needs owner to be set.
        rebuildObjects();
    }

    // Must happen in this destructor: by the time the base one runs, deleteObject no longer
    // dispatches to this class.
    ~ObjectList() override { freeObjects(); }

    bool isSuitableType (const juce::ValueTree& v) const override { return v.hasType (IDs::PLUGIN); }

    Plugin* createNewObject (const juce::ValueTree& v) override
    {
        auto p = owner.edit.getPluginCache().getOrCreatePluginFor (v);

        if (p == nullptr)
            return nullptr;

        // The list stores raw pointers, so it takes its reference by hand and deleteObject gives
        // it back. Together with the cache's own reference this makes 2, which keeps purgeUnused
        // away from a listed object.
        p->incReferenceCount();
        return p.get();
    }

    void deleteObject (Plugin* p) override { p->decReferenceCount(); }

    PluginList& owner;
};

PluginList::PluginList (Edit& e) : edit (e) {}
PluginList::~PluginList() { releaseObjects(); }

void PluginList::initialise (const juce::ValueTree& ownerState)
{
    // The old list lets go of its objects before state is pointed at another tree.
    releaseObjects();
    state = ownerState;
    list = std::make_unique<ObjectList> (*this, state);
}

void PluginList::releaseObjects()
{
    list.reset();
}

int PluginList::size() const { return list != nullptr ? list->objects.size() : 0; }
Plugin* PluginList::operator[] (int index) const { return list != nullptr ? list->objects[index] : nullptr; }
juce::Array<Plugin*> PluginList::getPlugins() const { return list != nullptr ? list->objects : juce::Array<Plugin*>(); }
int PluginList::indexOf (const Plugin* p) const { return list != nullptr ? list->objects.indexOf (const_cast<Plugin*> (p)) : -1; }
Plugin** PluginList::begin() const { return list != nullptr ? list->objects.begin() : nullptr; }
Plugin** PluginList::end() const { return list != nullptr ? list->objects.end() : nullptr; }

int PluginList::getNumPluginStates() const
{
    int n = 0;

    for (auto child : state)
        if (child.hasType (IDs::PLUGIN))
            ++n;

    return n;
}

bool PluginList::canAddPlugin() const
{
    auto limits = edit.engine.getEngineBehaviour().getEditLimits();
    auto max = state.hasType (IDs::MASTERTRACK) ? limits.maxNumMasterPlugins : limits.maxPluginsOnTrack;

    // Fewer children than the limit holds fewer plug-ins too; counting them
    // walks every child, and this is asked for each insert.
    if (state.getNumChildren() < max)
        return true;

    // Other children may have filled the gap: with a limit of 4 and 6 children, 3 of them PLUGIN,
    // the quick test fails but 3 < 4 still allows one more.
    return getNumPluginStates() < max;
}

Plugin::Ptr PluginList::insertPlugin (const juce::ValueTree& pluginState, int index, void*)
{
    if (list == nullptr || ! pluginState.hasType (IDs::PLUGIN))
        return {};

    auto v = pluginState;

    if (! edit.engine.getPluginManager().canCreate (v.getProperty (IDs::type).toString()))
        return {};

    auto oldParent = v.getParent();

    // A move within this list leaves the count as it is, so it is allowed even at the limit.
    if (oldParent != state && ! canAddPlugin())
        return {};

    // A state already placed elsewhere is moved, not shared. The cache keeps
    // the object alive across the move, so it is not recreated.
    if (oldParent.isValid())
        oldParent.removeChild (v, nullptr);

    // An id that another plug-in of the edit already carries gets a fresh one.
    auto id = EditItemID::fromID (v);

    // A state whose object the cache already holds keeps its id. The id is settled before
    // addChild, so an object created by the insert sees the final one.
    if (id.isInvalid() || (edit.findPluginForID (id) != nullptr && edit.getPluginCache().getPluginFor (v) == nullptr))
        EditItemID::allocate().writeID (v, nullptr);

    // Position among the PLUGIN children.
    int childIndex = -1, seen = 0;

    // The state has already left its old place, so index counts the remaining plug-ins. With
    // children X, P0, Y, P1 and index 1, P0 raises seen to 1 and P1 matches at i = 3, putting the
    // new state directly before P1.
    if (index >= 0)
    {
        for (int i = 0; i < state.getNumChildren(); ++i)
        {
            if (state.getChild (i).hasType (IDs::PLUGIN))
            {
                if (seen == index)
                {
                    childIndex = i;
                    break;
                }

                ++seen;
            }
        }
    }

    // With children P0, Y, P1, Z this gives 3, ahead of Z. With no PLUGIN child it stays -1, which
    // addChild takes as the end.
    if (childIndex < 0)
    {
        // After the last PLUGIN child.
        for (int i = state.getNumChildren(); --i >= 0;)
        {
            if (state.getChild (i).hasType (IDs::PLUGIN))
            {
                childIndex = i + 1;
                break;
            }
        }
    }

    state.addChild (v, childIndex, nullptr);

    if (auto* p = list->getObjectFor (v))
        return p;

    return {};
}

Plugin::Ptr PluginList::insertPlugin (const Plugin::Ptr& plugin, int index, void* sm)
{
    if (plugin == nullptr)
        return {};

    return insertPlugin (plugin->state, index, sm);
}
} // namespace audioengine
