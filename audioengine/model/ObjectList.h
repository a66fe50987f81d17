#pragma once

#include <juce_data_structures/juce_data_structures.h>

namespace audioengine
{
// Keeps a list of objects in step with the children of a tree: a child of a
// suitable type gets an object when it is added, loses it when removed, and
// the objects follow the children's order. Objects are never recreated by a
// reorder. A subclass calls rebuildObjects() in its constructor and
// freeObjects() in its destructor.
template <typename ObjectType>
class ValueTreeObjectList : public juce::ValueTree::Listener
{
public:
    explicit ValueTreeObjectList (const juce::ValueTree& parentTree) : parent (parentTree)
    {
        parent.addListener (this);
    }

    ~ValueTreeObjectList() override
    {
        jassert (objects.isEmpty()); // the subclass must call freeObjects()
    }

    void rebuildObjects()
    {
        jassert (objects.isEmpty());

        for (auto v : parent)
            if (isSuitableType (v))
                if (auto* o = createNewObject (v))
                    objects.add (o);
    }

    void freeObjects()
    {
        parent.removeListener (this);

        while (! objects.isEmpty())
            deleteObject (objects.removeAndReturn (objects.size() - 1));
    }

    virtual bool isSuitableType (const juce::ValueTree&) const = 0;
    // May answer null, in which case the child simply has no object.
    virtual ObjectType* createNewObject (const juce::ValueTree&) = 0;
    virtual void deleteObject (ObjectType*) = 0;

    virtual void newObjectAdded (ObjectType*) {}
    virtual void objectRemoved (ObjectType*) {}
    virtual void objectOrderChanged() {}

    ObjectType* getObjectFor (const juce::ValueTree& v) const
    {
        for (auto* o : objects)
            if (o->state == v)
                return o;

        return nullptr;
    }

    juce::Array<ObjectType*> objects;
    juce::ValueTree parent;

protected:
    void valueTreeChildAdded (juce::ValueTree& p, juce::ValueTree& child) override
    {
        if (p != parent || ! isSuitableType (child) || getObjectFor (child) != nullptr)
            return;

        if (auto* o = createNewObject (child))
        {
            objects.insert (insertIndexFor (child), o);
            newObjectAdded (o);
        }
    }

    void valueTreeChildRemoved (juce::ValueTree& p, juce::ValueTree& child, int) override
    {
        if (p != parent)
            return;

        for (int i = objects.size(); --i >= 0;)
        {
            if (objects.getUnchecked (i)->state == child)
            {
                auto* o = objects.removeAndReturn (i);
                objectRemoved (o);
                deleteObject (o);
                return;
            }
        }
    }

    void valueTreeChildOrderChanged (juce::ValueTree& p, int, int) override
    {
        if (p != parent)
            return;

        juce::Array<ObjectType*> reordered;
        reordered.ensureStorageAllocated (objects.size());

        for (auto v : parent)
            if (auto* o = getObjectFor (v))
                reordered.add (o);

        if (reordered != objects)
        {
            objects.swapWith (reordered);
            objectOrderChanged();
        }
    }

    void valueTreeRedirected (juce::ValueTree&) override { jassertfalse; }

private:
    int insertIndexFor (const juce::ValueTree& child) const
    {
        auto childIndex = parent.indexOf (child);

        if (childIndex == parent.getNumChildren() - 1)
            return objects.size();

        int j = 0;

        for (int i = 0; i < childIndex && j < objects.size(); ++i)
            if (objects.getUnchecked (j)->state == parent.getChild (i))
                ++j;

        return j;
    }
};
} // namespace audioengine
