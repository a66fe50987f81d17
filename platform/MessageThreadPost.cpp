#include "platform/MessageThreadPost.h"

#include <juce_events/juce_events.h>

#include <mutex>

namespace tarnvelle::messagethread
{
namespace
{
// JUCE starts once per process, so closed stays closed.
enum class QueueWatch
{
    none,
    watching,
    closed
};

std::mutex& postingLock()
{
    static std::mutex lock;
    return lock;
}

QueueWatch queueWatch = QueueWatch::none;

struct MessageQueueShutdownWatch;
// Also keeps the watch reachable for a process that ends without shutting
// JUCE down (exit() from a worker or a child): it is then not a leak.
MessageQueueShutdownWatch* volatile liveWatch = nullptr;

struct MessageQueueShutdownWatch : public juce::DeletedAtShutdown
{
    ~MessageQueueShutdownWatch() override
    {
        std::lock_guard<std::mutex> guard(postingLock());
        queueWatch = QueueWatch::closed;
        liveWatch = nullptr;
    }
};

// Caller holds postingLock. True on the message thread, whose manager cannot
// be going away under it; creates the watch the first time.
bool onMessageThreadLocked()
{
    if (queueWatch == QueueWatch::closed)
        return false;
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    if (mm == nullptr || ! mm->isThisTheMessageThread())
        return false;
    if (queueWatch == QueueWatch::none)
    {
        liveWatch = new MessageQueueShutdownWatch();
        queueWatch = QueueWatch::watching;
    }
    return true;
}

bool postLocked(std::function<void()>& task)
{
    if (juce::MessageManager::getInstanceWithoutCreating() == nullptr)
        return false;
    return juce::MessageManager::callAsync(std::move(task));
}
} // namespace

void watchShutdown()
{
    std::lock_guard<std::mutex> guard(postingLock());
    onMessageThreadLocked();
}

bool post(std::function<void()> task)
{
    std::lock_guard<std::mutex> guard(postingLock());
    if (queueWatch == QueueWatch::closed)
        return false;
    onMessageThreadLocked();
    return postLocked(task);
}

bool runOrPost(std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> guard(postingLock());
        if (queueWatch == QueueWatch::closed)
            return false;
        if (! onMessageThreadLocked())
            return postLocked(task);
    }
    task();
    return true;
}

bool hasClosed()
{
    std::lock_guard<std::mutex> guard(postingLock());
    return queueWatch == QueueWatch::closed;
}
} // namespace tarnvelle::messagethread
