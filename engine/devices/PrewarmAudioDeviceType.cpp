#include "engine/devices/PrewarmAudioDeviceType.h"

#include <iostream>

PrewarmAudioDeviceType::PrewarmAudioDeviceType(std::unique_ptr<juce::AudioIODeviceType> innerType)
    : juce::AudioIODeviceType(innerType->getTypeName()), inner(std::move(innerType))
{
    inner->addListener(this);
}

PrewarmAudioDeviceType::~PrewarmAudioDeviceType()
{
    inner->removeListener(this);
    masterReference.clear();
    heldDevice.reset();
}

int PrewarmAudioDeviceType::getDefaultDeviceIndex(bool forInput) const
{
    if (defaultDeviceRule)
        if (auto answer = defaultDeviceRule(forInput); answer >= 0)
            return answer;
    return inner->getDefaultDeviceIndex(forInput);
}

void PrewarmAudioDeviceType::scanForDevices()
{
    if (buildsInProgress.load() > 0)
    {
        scanDeferred = true;
        ++deferredScanCount;
        if (buildsInProgress.load() > 0)
            return;
        scanDeferred = false; // the last build ended in between
    }
    inner->scanForDevices();
}

juce::AudioIODevice* PrewarmAudioDeviceType::createDevice(const juce::String& out, const juce::String& in)
{
    std::unique_ptr<juce::AudioIODevice> dropped;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (heldDevice != nullptr && heldOutputName == out && heldInputName == in)
        {
            std::cout << "[Tarnvelle][startup] using prewarmed '" << getTypeName() << "' device (out='" << out
                      << "' in='" << in << "')" << (heldStandby ? " built at launch" : "") << std::endl;
            ++counters.claimed;
            heldStandby = false;
            return heldDevice.release();
        }
        // A request for both names, or a held device lacking one, replaces it.
        if (heldDevice != nullptr
            && ((out.isNotEmpty() && in.isNotEmpty()) || heldOutputName.isEmpty() || heldInputName.isEmpty()))
        {
            dropped = std::move(heldDevice);
            heldStandby = false;
        }
    }
    dropped.reset();

    const auto started = juce::Time::getMillisecondCounterHiRes();
    auto* device = inner->createDevice(out, in);
    const auto ms = juce::Time::getMillisecondCounterHiRes() - started;
    {
        std::lock_guard<std::mutex> guard(lock);
        ++counters.created;
        counters.creationMs += ms;
    }
    std::cout << "[Tarnvelle][devices] created '" << getTypeName() << "' device (out='" << out << "' in='" << in
              << "') without a prewarm in " << juce::roundToInt(ms) << "ms"
              << (device == nullptr ? " (creation FAILED)" : "") << std::endl;
    return device;
}

void PrewarmAudioDeviceType::holdDevice(std::unique_ptr<juce::AudioIODevice> device, const juce::String& outputName,
                                        const juce::String& inputName, int requestId, bool standby)
{
    std::unique_ptr<juce::AudioIODevice> previous;
    {
        std::lock_guard<std::mutex> guard(lock);
        previous = std::move(heldDevice);
        heldDevice = std::move(device);
        heldOutputName = outputName;
        heldInputName = inputName;
        heldRequestId = requestId;
        heldStandby = standby;
    }
}

bool PrewarmAudioDeviceType::holdsDevice(int requestId) const
{
    std::lock_guard<std::mutex> guard(lock);
    return heldDevice != nullptr && heldRequestId == requestId;
}

void PrewarmAudioDeviceType::discardPrewarmedDevice(int requestId)
{
    std::unique_ptr<juce::AudioIODevice> taken;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (heldDevice != nullptr && (requestId < 0 || (heldRequestId == requestId && ! heldStandby)))
        {
            taken = std::move(heldDevice);
            heldStandby = false;
        }
    }
    // Deleted outside the lock: closing a device may take long.
}

void PrewarmAudioDeviceType::releaseStandbyDevice()
{
    std::unique_ptr<juce::AudioIODevice> taken;
    {
        std::lock_guard<std::mutex> guard(lock);
        ++standbyReleaseCounter;
        if (heldDevice != nullptr && heldStandby)
        {
            taken = std::move(heldDevice);
            heldStandby = false;
        }
    }
}

void PrewarmAudioDeviceType::endPrewarm()
{
    if (--buildsInProgress == 0 && scanDeferred.load())
        juce::MessageManager::callAsync([weak = juce::WeakReference<PrewarmAudioDeviceType>(this)] {
            if (auto* self = weak.get())
                self->runDeferredScan();
        });
}

void PrewarmAudioDeviceType::runDeferredScan()
{
    if (buildsInProgress.load() > 0 || ! scanDeferred.exchange(false))
        return;
    const auto inputsBefore = inner->getDeviceNames(true);
    const auto outputsBefore = inner->getDeviceNames(false);
    inner->scanForDevices();
    if (inner->getDeviceNames(true) != inputsBefore || inner->getDeviceNames(false) != outputsBefore)
        audioDeviceListChanged();
}

PrewarmAudioDeviceType::Counters PrewarmAudioDeviceType::takeCounters()
{
    std::lock_guard<std::mutex> guard(lock);
    auto taken = counters;
    counters = {};
    return taken;
}

void PrewarmAudioDeviceType::audioDeviceListChanged()
{
    {
        std::unique_ptr<juce::AudioIODevice> taken;
        std::lock_guard<std::mutex> guard(lock);
        ++standbyReleaseCounter;
        if (heldDevice != nullptr && heldStandby)
        {
            taken = std::move(heldDevice);
            heldStandby = false;
        }
        // taken is destroyed after the guard is released (declared first).
    }
    notifyListenersOnMessageThread();
}

void PrewarmAudioDeviceType::notifyListenersOnMessageThread()
{
    if (juce::MessageManager::existsAndIsCurrentThread())
    {
        callDeviceChangeListeners();
        return;
    }
    juce::MessageManager::callAsync([weak = juce::WeakReference<PrewarmAudioDeviceType>(this)] {
        if (auto* self = weak.get())
            self->callDeviceChangeListeners();
    });
}
