#pragma once

#include <functional>

namespace tarnvelle
{
// Posting to JUCE's message queue from threads that may outlive it.
//
// JUCE deletes its message manager (and with it the queue) at shutdown, and a
// worker still running then must not post nor even look at the manager while
// that happens. Once watching has begun (see watchMessageQueueShutdown), JUCE
// deletes a small watch object before the queue; posting and the watch's end
// are serialised, and from then on every post is dropped. Before any watch
// exists, posts go straight to JUCE as they always did.
namespace messagethread
{
// Starts watching; does nothing off the message thread. Components whose
// workers post call this from their constructors (on the message thread).
void watchShutdown();

// Queues the task for the message thread. False when the queue has closed or
// there is no message manager (the task is then destroyed, never run).
bool post(std::function<void()> task);

// Runs the task at once on the message thread, otherwise posts it.
bool runOrPost(std::function<void()> task);

// True once JUCE began deleting its queue.
bool hasClosed();
} // namespace messagethread
} // namespace tarnvelle
