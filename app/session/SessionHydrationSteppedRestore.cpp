/*
 * Drives the walk by letting each step post the next one, so an item is not scheduled before the
 * previous restore call has returned. scheduleItem chooses between the worker and a direct post,
 * and both lead to runItem on the message thread. There validity, a running editor call and the
 * hold are checked in that order before the restore.
 */
#include "app/session/SessionHydrationSteppedRestore.h"

#include <juce_events/juce_events.h>

#include <atomic>

namespace tarnvelle
{
std::shared_ptr<SteppedRestore> SteppedRestore::start(Hooks hooks)
{
    auto restore = std::make_shared<SteppedRestore>(std::move(hooks));
    restore->scheduleItem(0);
    return restore;
}

void SteppedRestore::scheduleItem(int index)
{
    auto self = shared_from_this();
    if (index < hooks.count)
    {
        if (hooks.needsPreparation && hooks.prepare && hooks.runOnWorker && hooks.needsPreparation(index))
        {
            hooks.runOnWorker([self, index] {
                auto prepared = self->hooks.prepare(index);
                juce::MessageManager::callAsync([self, index, prepared = std::move(prepared)]() mutable {
                    self->runItem(index, std::move(prepared), false);
                });
            });
            return;
        }
        juce::MessageManager::callAsync([self, index] { self->runItem(index, std::nullopt, false); });
        return;
    }

    juce::MessageManager::callAsync([self] {
        if (self->finished)
            return;
        self->finishWith(! self->hooks.isStillValid || self->hooks.isStillValid());
    });
}

void SteppedRestore::runItem(int index, std::optional<Prepared> prepared, bool announced)
{
    if (finished)
        return;
    if (hooks.isStillValid && ! hooks.isStillValid())
    {
        finishWith(false);
        return;
    }

    auto self = shared_from_this();
    // The deferred step starts again from the top, so validity is checked anew. Passing announced
    // along keeps an item that was already held from being held twice.
    if (hooks.deferWhileEditorCall
        && hooks.deferWhileEditorCall([self, index, prepared, announced] { self->runItem(index, prepared, announced); }))
        return;

    if (! announced && hooks.announce)
    {
        // Makes proceed work once. A second call, or a call after announce has returned false,
        // would otherwise restore the item twice and start a second chain of steps.
        auto used = std::make_shared<std::atomic<bool>>(false);
        auto proceed = [self, index, prepared, used] {
            if (used->exchange(true))
                return;
            juce::MessageManager::callAsync([self, index, prepared] { self->runItem(index, prepared, true); });
        };
        if (hooks.announce(index, proceed))
            return;
        used->store(true);
    }

    if (hooks.restore)
        hooks.restore(index, prepared);
    scheduleItem(index + 1);
}

void SteppedRestore::finishWith(bool valid)
{
    // Set before the hooks run, so a step still in the queue returns at its first check.
    finished = true;
    if (valid)
    {
        if (hooks.onComplete)
            hooks.onComplete();
    }
    else if (hooks.onCancelled)
    {
        hooks.onCancelled();
    }
}
} // namespace tarnvelle
