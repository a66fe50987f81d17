#include "platform/vst2host/Vst2HostCallback.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <map>
#include <mutex>

namespace tarnvelle
{
namespace
{
constexpr std::int32_t sizeWindowOpcode = 15; // audioMasterSizeWindow

std::atomic<Vst2HostCallback::Function> frameworkCallback { nullptr };

struct QueuedResizes
{
    std::mutex lock;
    std::map<const void*, std::pair<int, int>> sizes;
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
            queued.sizes[effect] = { index, (int) value };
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
    frameworkCallback.store(framework);
    return &hostCallback;
}

std::optional<std::pair<int, int>> Vst2HostCallback::takeQueuedResize(const void* effect)
{
    auto& queued = queuedResizes();
    const std::lock_guard<std::mutex> guard(queued.lock);
    const auto found = queued.sizes.find(effect);
    if (found == queued.sizes.end())
        return std::nullopt;
    const auto size = found->second;
    queued.sizes.erase(found);
    return size;
}

bool Vst2HostCallback::applyQueuedResize(void* effect)
{
    const auto size = takeQueuedResize(effect);
    auto* framework = frameworkCallback.load();
    if (! size || framework == nullptr || ! juce::MessageManager::existsAndIsCurrentThread())
        return false;
    framework(static_cast<Vst2::AEffect*>(effect), sizeWindowOpcode, size->first, size->second, nullptr, 0.0f);
    return true;
}
} // namespace tarnvelle
