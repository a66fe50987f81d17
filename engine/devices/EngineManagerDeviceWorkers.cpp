// Worker-built and standby devices. Some driver families take long to build
// a device; for them a device could be built on a worker while the message
// thread stays responsive. No driver type of this platform needs it: the
// switch stays off, so no thread is ever started and every device is built by
// the opening step on the message thread. What runs regardless (releasing
// standby devices, the running-worker query) finds nothing to do.
#include "engine/EngineManager.h"

#include "engine/devices/PrewarmAudioDeviceType.h"

namespace
{
const juce::StringArray& staticWorkerTypeNames()
{
    static const juce::StringArray names { "Windows Audio", "Windows Audio (Exclusive Mode)",
                                           "Windows Audio (Low Latency Mode)" };
    return names;
}

template <typename Visit>
void forEachPrewarmType(juce::AudioDeviceManager& manager, Visit&& visit)
{
    for (auto* type : manager.getAvailableDeviceTypes())
        if (auto* prewarm = dynamic_cast<PrewarmAudioDeviceType*>(type))
            visit(*prewarm);
}
} // namespace

bool EngineManager::createsSessionDevicesOnWorker(const juce::String& typeName) const
{
    if (! sessionDevicesOnWorker)
        return false;
    return staticWorkerTypeNames().contains(typeName) || workerDeviceTypeNames.contains(typeName);
}

std::optional<EngineManager::DeviceCreationPlan> EngineManager::planSessionPrepare(const juce::String&,
                                                                                   const juce::String&)
{
    // Only a worker type is planned for, and with the switch off there is
    // none: the "session" action is applied on the message thread.
    return std::nullopt;
}

void EngineManager::addOpenOnWorker(std::optional<DeviceCreationPlan>& plan, double sampleRate) const
{
    if (! plan.has_value() || plan->deviceType == nullptr)
        return;
    const auto name = plan->deviceType->getTypeName();
    if (! createsSessionDevicesOnWorker(name) || ! (name == "Windows Audio" || workerOpenTypeNames.contains(name)))
        return;

    plan->openOnWorker = true;
    plan->inputChannels.clear();
    plan->outputChannels.clear();
    if (plan->inputName.isNotEmpty())
        plan->inputChannels.setRange(0, 2, true);
    if (plan->outputName.isNotEmpty())
        plan->outputChannels.setRange(0, 2, true);
    plan->sampleRate = sampleRate;
}

bool EngineManager::isSessionDeviceWorkerRunning() const
{
    for (auto& flag : sessionDeviceWorkerFlags)
        if (flag != nullptr && flag->load())
            return true;
    return false;
}

void EngineManager::prewarmStartupDevice()
{
    if (shutdownPrepared || ! sessionClosedMark || sessionAudioOpen || sessionPrepareInFlight.has_value()
        || ! sessionPrepareQueue.empty())
        return;
    // Only worker types get a standby device; with the switch off there is none,
    // and the driver choice (which may raise a notice) is left to the first open.
    if (! sessionDevicesOnWorker)
        return;
    auto* type = findSessionAudioDeviceType();
    if (type == nullptr || ! createsSessionDevicesOnWorker(type->getTypeName()))
        return;
}

void EngineManager::openLaunchDeviceForSessionOpen()
{
    if (standbyOpenedForSession || shutdownPrepared || ! sessionClosedMark || sessionAudioOpen
        || sessionPrepareInFlight.has_value() || ! sessionPrepareQueue.empty())
        return;
    if (! sessionDevicesOnWorker)
        return; // only a worker type holds a standby device to open
    auto* type = findSessionAudioDeviceType();
    if (type == nullptr || ! createsSessionDevicesOnWorker(type->getTypeName()))
        return;
}

void EngineManager::closeOpenStandbyDevicesOnWorker()
{
    // Standby devices exist only for worker types; with the switch off there is none.
    if (! sessionDevicesOnWorker)
        return;
    forEachPrewarmType(getAudioDeviceManager(), [](PrewarmAudioDeviceType& type) { type.releaseStandbyDevice(); });
}

void EngineManager::releaseStandbyDevices()
{
    closeOpenStandbyDevicesOnWorker();
    forEachPrewarmType(getAudioDeviceManager(), [](PrewarmAudioDeviceType& type) { type.releaseStandbyDevice(); });
}
