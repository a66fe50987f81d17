/*
 * Collects released instances under a lock and destroys them together from the async callback, or
 * in the destructor if that comes first.
 */
#include "audioengine/plugins/external/InstanceDeleter.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace audioengine
{
InstanceDeleter::InstanceDeleter() = default;

InstanceDeleter::~InstanceDeleter()
{
    // Cancelled first, so that no callback reaches this object once it is gone.
    cancelPendingUpdate();
    deletePending();
}

void InstanceDeleter::deleteLater (std::unique_ptr<juce::AudioPluginInstance> instance)
{
    if (instance == nullptr)
        return;

    {
        const juce::ScopedLock sl (lock);
        pending.push_back (std::move (instance));
    }

    triggerAsyncUpdate();
}

int InstanceDeleter::getNumPending() const
{
    const juce::ScopedLock sl (lock);
    return (int) pending.size();
}

void InstanceDeleter::deletePending()
{
    std::vector<std::unique_ptr<juce::AudioPluginInstance>> toDelete;

    {
        const juce::ScopedLock sl (lock);
        // The swap leaves pending empty, so an instance released meanwhile never lands in the
        // vector being walked.
        toDelete.swap (pending);
    }

    // In release order, outside the lock: a destructor may release more.
    for (auto& instance : toDelete)
        instance.reset();
}
} // namespace audioengine
