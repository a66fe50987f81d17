/*
 * Stands between VST2 plug-ins and the framework's host callback, holding back editor resizes
 * asked for off the message thread. Such requests wait in a locked queue per plug-in until the
 * message thread replays one of them through the framework. Other calls pass straight on.
 */
#include "platform/vst2host/Vst2HostCallback.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace tarnvelle
{
namespace
{
constexpr std::int32_t sizeWindowOpcode = 15; // audioMasterSizeWindow

std::atomic<Vst2HostCallback::Function> frameworkCallback { nullptr };

// A plug-in asks a few times between two ticks of its window at most; the
// oldest go beyond this many.
constexpr size_t keptPerPlugIn = 16;

struct QueuedResizes
{
    std::mutex lock;
    // The key is only compared here, so a new plug-in at a reused address would inherit old
    // entries unless they are forgotten first.
    std::map<const void*, std::vector<std::pair<int, int>>> sizes; // oldest first
};

// Never destroyed: a plug-in's thread may still ask while the process ends.
QueuedResizes& queuedResizes()
{
    static auto* queued = new QueuedResizes();
    return *queued;
}

std::intptr_t hostCallback(Vst2::AEffect* effect, std::int32_t opcode, std::int32_t index, std::intptr_t value, void* ptr, float opt)
{
    if (opcode == sizeWindowOpcode && effect != nullptr)
    {
        auto& queued = queuedResizes();
        if (! juce::MessageManager::existsAndIsCurrentThread())
        {
            const std::lock_guard<std::mutex> guard(queued.lock);
            auto& kept = queued.sizes[effect];
            if (kept.size() >= keptPerPlugIn)
                kept.erase(kept.begin());
            // Width comes in index and height in value, the order in which the replay hands them
            // back.
            kept.emplace_back(index, (int) value);
            return 1;
        }
        // Newer than anything queued before.
        const std::lock_guard<std::mutex> guard(queued.lock);
        queued.sizes.erase(effect);
    }
    auto* framework = frameworkCallback.load();
    return framework != nullptr ? framework(effect, opcode, index, value, ptr, opt) : 0;
}
} // namespace

Vst2HostCallback::Function Vst2HostCallback::around(Function framework) noexcept
{
    // One slot serves all plug-ins. It is filled before the wrapper is handed out, so a plug-in
    // calling back from its entry point already reaches the framework.
    frameworkCallback.store(framework);
    return &hostCallback;
}

void Vst2HostCallback::forgetQueuedResizes(const void* effect)
{
    auto& queued = queuedResizes();
    const std::lock_guard<std::mutex> guard(queued.lock);
    queued.sizes.erase(effect);
}

bool Vst2HostCallback::applyQueuedResize(void* effect, std::pair<int, int> current)
{
    // Taken out under the lock and replayed after its release: the plug-in may ask again during
    // the framework's call, which takes the same lock.
    std::vector<std::pair<int, int>> kept;
    {
        auto& queued = queuedResizes();
        const std::lock_guard<std::mutex> guard(queued.lock);
        const auto found = queued.sizes.find(effect);
        if (found == queued.sizes.end())
            return false;
        kept = std::move(found->second);
        queued.sizes.erase(found);
    }
    auto* framework = frameworkCallback.load();
    if (framework == nullptr || ! juce::MessageManager::existsAndIsCurrentThread())
        return false;
    // With 800x600 then 640x480 kept and the editor at 640x480, the newest is skipped and 800x600
    // applied.
    for (auto size = kept.rbegin(); size != kept.rend(); ++size)
        if (*size != current)
        {
            framework(static_cast<Vst2::AEffect*>(effect), sizeWindowOpcode, size->first, size->second, nullptr, 0.0f);
            return true;
        }
    return false;
}
} // namespace tarnvelle
