/*
 * Wraps another device type and hands out devices that were built ahead of the request, falling
 * back to the wrapped type when none fits. One slot holds either an action's device or a standby,
 * and a separate list holds probe devices. Slow work runs between begin and end calls: begin marks
 * the name pair as being built under the lock, the caller builds or opens without the lock, and
 * end unmarks the pair and decides whether the result is kept. A release counter tells standby
 * work that it has become outdated, and device scans wait until running builds have ended.
 */
#include "engine/devices/PrewarmAudioDeviceType.h"

#include <iostream>

// The base is initialised before the member, so innerType still owns the object when its name is
// read.
PrewarmAudioDeviceType::PrewarmAudioDeviceType(std::unique_ptr<juce::AudioIODeviceType> innerType)
    : juce::AudioIODeviceType(innerType->getTypeName()), inner(std::move(innerType))
{
    inner->addListener(this);
}

PrewarmAudioDeviceType::~PrewarmAudioDeviceType()
{
    inner->removeListener(this);
    // Makes the weak references in messages already posted return null, so those messages do
    // nothing.
    masterReference.clear();
    // Devices are deleted here, while the inner type that created them still exists.
    probeDevices.clear();
    heldDevice.reset();
}

int PrewarmAudioDeviceType::getDefaultDeviceIndex(bool forInput) const
{
    // An answer of 0 or more from the rule wins; a negative one leaves the choice to the inner
    // type.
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
        // Checked again because the last build may have ended before the flag was set. Its
        // endPrewarm would then have posted no scan, so the scan is done here instead.
        if (buildsInProgress.load() > 0)
            return;
        scanDeferred = false; // the last build ended in between
    }
    inner->scanForDevices();
}

// Looks for an exact name match in the slot, then among the probes, and only then creates a
// device. In each case the caller owns the returned pointer.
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
            // Only the pointer is emptied; the names and request id stay behind, which is why they
            // are read only after a check that heldDevice is not null.
            return heldDevice.release();
        }
        for (auto probe = probeDevices.begin(); probe != probeDevices.end(); ++probe)
        {
            if (probe->outputName != out || probe->inputName != in)
                continue;
            std::cout << "[Tarnvelle][devices] using pre-built '" << getTypeName() << "' device (out='" << out
                      << "' in='" << in << "') to compare sample rates" << std::endl;
            ++counters.claimed;
            auto* device = probe->device.release();
            probeDevices.erase(probe);
            return device;
        }
        // A request for both names, or a held device lacking one, replaces it.
        if (heldDevice != nullptr
            && ((out.isNotEmpty() && in.isNotEmpty()) || heldOutputName.isEmpty() || heldInputName.isEmpty()))
        {
            // A held device with both names survives a request that names only an output or only
            // an input. A held device lacking a name is dropped by any request that does not match
            // it.
            dropped = std::move(heldDevice);
            heldStandby = false;
        }
    }
    // Deletes the replaced device without the lock and before the inner type creates the new one,
    // so the two do not exist side by side.
    dropped.reset();

    const auto started = juce::Time::getMillisecondCounterHiRes();
    // Runs without the lock, so other threads can use the slot during a slow creation.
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
    // Declared outside the locked block, so the replaced device is deleted at the end of the
    // method, after the lock is released and waiters are notified.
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
    slotChanged.notify_all();
}

int PrewarmAudioDeviceType::getHeldRequestId() const
{
    std::lock_guard<std::mutex> guard(lock);
    // The stored id outlives the device, so an empty slot has to answer -1 explicitly.
    return heldDevice != nullptr ? heldRequestId : -1;
}

bool PrewarmAudioDeviceType::holdsDevice(int requestId) const
{
    std::lock_guard<std::mutex> guard(lock);
    return heldDevice != nullptr && heldRequestId == requestId;
}

// A negative id clears the slot and all probes. Any other id removes only what that request left
// behind and spares a standby, which belongs to no request.
void PrewarmAudioDeviceType::discardPrewarmedDevice(int requestId)
{
    std::unique_ptr<juce::AudioIODevice> taken;
    std::vector<ProbeDevice> probes;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (heldDevice != nullptr && (requestId < 0 || (heldRequestId == requestId && ! heldStandby)))
        {
            taken = std::move(heldDevice);
            heldStandby = false;
        }
        for (auto probe = probeDevices.begin(); probe != probeDevices.end();)
        {
            if (requestId < 0 || probe->requestId == requestId)
            {
                probes.push_back(std::move(*probe));
                // erase returns the next element, so the iterator advances only in the other
                // branch.
                probe = probeDevices.erase(probe);
            }
            else
                ++probe;
        }
    }
    // Deleted outside the lock, the probes first: closing a device may take long.
    probes.clear();
    taken.reset();
}

void PrewarmAudioDeviceType::releaseStandbyDevice()
{
    std::unique_ptr<juce::AudioIODevice> taken;
    {
        std::lock_guard<std::mutex> guard(lock);
        // Raised even when the slot is empty, to reach a standby still being built or opened. A
        // worker that began at count 3 finds 4 when it ends and drops its device.
        ++standbyReleaseCounter;
        if (heldDevice != nullptr && heldStandby)
        {
            taken = std::move(heldDevice);
            heldStandby = false;
        }
    }
    slotChanged.notify_all();
}

//==============================================================================
bool PrewarmAudioDeviceType::isBeingBuilt(const juce::String& out, const juce::String& in) const
{
    // Walks the shared list, so the caller must hold the lock.
    for (const auto& pair : pairsBeingBuilt)
        if (pair.first == out && pair.second == in)
            return true;
    return false;
}

void PrewarmAudioDeviceType::waitWhileBeingBuilt(std::unique_lock<std::mutex>& held, const juce::String& out,
                                                 const juce::String& in)
{
    // The wait gives up the lock while it sleeps, so the thread building this pair can finish.
    // Other pairs do not block it, but a begin without its matching end would leave waiters for
    // that pair stuck.
    slotChanged.wait(held, [&] { return ! isBeingBuilt(out, in); });
}

void PrewarmAudioDeviceType::unmarkBeingBuilt(const juce::String& out, const juce::String& in)
{
    for (auto pair = pairsBeingBuilt.begin(); pair != pairsBeingBuilt.end(); ++pair)
        if (pair->first == out && pair->second == in)
        {
            // Removes a single entry and returns at once, as the iterators are invalid after the
            // erase.
            pairsBeingBuilt.erase(pair);
            return;
        }
}

std::unique_ptr<juce::AudioIODevice> PrewarmAudioDeviceType::buildOnWorker(const juce::String& out, const juce::String& in)
{
    // The begin and end calls keep the build counted, so scanForDevices puts off its scan while
    // the inner type creates the device.
    beginPrewarm();
    std::unique_ptr<juce::AudioIODevice> device(inner->createDevice(out, in));
    endPrewarm();
    return device;
}

void PrewarmAudioDeviceType::keepProbeDevice(std::unique_ptr<juce::AudioIODevice> device, const juce::String& out,
                                             const juce::String& in, int requestId)
{
    // A failed build is not stored; otherwise createDevice could hand out the null pointer as a
    // match.
    if (device == nullptr)
        return;
    std::lock_guard<std::mutex> guard(lock);
    probeDevices.push_back({ out, in, requestId, std::move(device) });
}

int PrewarmAudioDeviceType::getNumProbeDevices() const
{
    std::lock_guard<std::mutex> guard(lock);
    return (int) probeDevices.size();
}

std::unique_ptr<juce::AudioIODevice> PrewarmAudioDeviceType::beginActionBuild(const juce::String& out, const juce::String& in)
{
    std::unique_lock<std::mutex> held(lock);
    // Waiting first lets a standby build of the same pair finish, so that its device can be taken
    // over below instead of being built twice.
    waitWhileBeingBuilt(held, out, in);
    std::unique_ptr<juce::AudioIODevice> standby;
    if (heldDevice != nullptr && heldStandby && heldOutputName == out && heldInputName == in)
    {
        standby = std::move(heldDevice);
        heldStandby = false;
    }
    // Marked under the same lock as the wait, so no other thread can start on this pair in
    // between. endActionBuild has to follow, whether or not a standby was returned.
    pairsBeingBuilt.emplace_back(out, in);
    return standby;
}

void PrewarmAudioDeviceType::endActionBuild(std::unique_ptr<juce::AudioIODevice> device, const juce::String& out,
                                            const juce::String& in, int requestId)
{
    std::unique_ptr<juce::AudioIODevice> dropped;
    {
        std::lock_guard<std::mutex> guard(lock);
        unmarkBeingBuilt(out, in);
        // The higher id wins whichever build ends first: if request 8 already fills the slot, the
        // late device of request 7 is dropped. A standby carries id 0 and so gives way to an
        // action's device. A failed build leaves the slot as it was.
        if (heldDevice != nullptr && heldRequestId > requestId)
            dropped = std::move(device); // a newer action's device stays
        else if (device != nullptr)
        {
            dropped = std::move(heldDevice);
            heldDevice = std::move(device);
            heldOutputName = out;
            heldInputName = in;
            heldRequestId = requestId;
            heldStandby = false;
        }
    }
    // Waiters are woken before the unwanted device is deleted, so they need not sit through a slow
    // close.
    slotChanged.notify_all();
    dropped.reset();
}

bool PrewarmAudioDeviceType::beginStandbyBuild(const juce::String& out, const juce::String& in, int releaseCount)
{
    std::unique_lock<std::mutex> held(lock);
    waitWhileBeingBuilt(held, out, in);
    // Tested after the wait, since the slot or the counter may have changed meanwhile. On false
    // the pair is not marked, so no endStandbyBuild belongs to it.
    if (heldDevice != nullptr || standbyReleaseCounter.load() != releaseCount)
        return false;
    pairsBeingBuilt.emplace_back(out, in);
    return true;
}

bool PrewarmAudioDeviceType::endStandbyBuild(std::unique_ptr<juce::AudioIODevice> device, const juce::String& out,
                                             const juce::String& in, int releaseCount)
{
    std::unique_ptr<juce::AudioIODevice> dropped;
    bool kept = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        unmarkBeingBuilt(out, in);
        // A standby never displaces a held device, and a release during the build makes it
        // unwanted. In both cases, and after a failed build, the result is false.
        if (heldDevice != nullptr || standbyReleaseCounter.load() != releaseCount)
            dropped = std::move(device);
        else if (device != nullptr)
        {
            heldDevice = std::move(device);
            heldOutputName = out;
            heldInputName = in;
            heldRequestId = 0;
            heldStandby = true;
            kept = true;
        }
    }
    slotChanged.notify_all();
    dropped.reset();
    return kept;
}

std::unique_ptr<juce::AudioIODevice> PrewarmAudioDeviceType::beginStandbyOpen(const juce::String& out, const juce::String& in,
                                                                              int releaseCount)
{
    std::unique_lock<std::mutex> held(lock);
    waitWhileBeingBuilt(held, out, in);
    // Only the standby with exactly these names and an unchanged release count is handed over. An
    // empty result marks nothing, so no endStandbyOpen follows it.
    if (heldDevice == nullptr || ! heldStandby || heldOutputName != out || heldInputName != in
        || standbyReleaseCounter.load() != releaseCount)
        return {};
    heldStandby = false;
    // While the device is out of the slot, this flag is how takeOpenStandbyDevice knows that one
    // is being opened.
    standbyBeingOpened = true;
    pairsBeingBuilt.emplace_back(out, in);
    return std::move(heldDevice);
}

bool PrewarmAudioDeviceType::endStandbyOpen(std::unique_ptr<juce::AudioIODevice> device, const juce::String& out,
                                            const juce::String& in, int releaseCount)
{
    std::unique_ptr<juce::AudioIODevice> dropped;
    bool kept = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        unmarkBeingBuilt(out, in);
        standbyBeingOpened = false;
        // If the slot was filled or the counter moved during the opening, the opened device is
        // dropped and not put back.
        if (heldDevice != nullptr || standbyReleaseCounter.load() != releaseCount)
            dropped = std::move(device);
        else
        {
            heldDevice = std::move(device);
            heldOutputName = out;
            heldInputName = in;
            heldRequestId = 0;
            heldStandby = true;
            kept = true;
        }
    }
    slotChanged.notify_all();
    dropped.reset();
    return kept;
}

std::unique_ptr<juce::AudioIODevice> PrewarmAudioDeviceType::takeOpenStandbyDevice()
{
    std::unique_ptr<juce::AudioIODevice> taken;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (standbyBeingOpened)
            ++standbyReleaseCounter; // the opening worker closes it
        // A standby that is built but not yet open stays in the slot.
        if (heldDevice != nullptr && heldStandby && heldDevice->isOpen())
        {
            // Standby work that began with the earlier count is refused from here on.
            ++standbyReleaseCounter;
            taken = std::move(heldDevice);
            heldStandby = false;
        }
    }
    if (taken != nullptr)
        slotChanged.notify_all();
    return taken;
}

bool PrewarmAudioDeviceType::holdsStandbyDevice() const
{
    std::lock_guard<std::mutex> guard(lock);
    return heldDevice != nullptr && heldStandby;
}

void PrewarmAudioDeviceType::endPrewarm()
{
    // Only the build that brings the count to zero posts the scan. The weak reference turns the
    // message into nothing if this object is gone by then.
    if (--buildsInProgress == 0 && scanDeferred.load())
        juce::MessageManager::callAsync([weak = juce::WeakReference<PrewarmAudioDeviceType>(this)] {
            if (auto* self = weak.get())
                self->runDeferredScan();
        });
}

void PrewarmAudioDeviceType::runDeferredScan()
{
    // If another build has started, the flag stays set and the end of that build posts again.
    // exchange clears it in one step, so two posted messages lead to one scan.
    if (buildsInProgress.load() > 0 || ! scanDeferred.exchange(false))
        return;
    const auto inputsBefore = inner->getDeviceNames(true);
    const auto outputsBefore = inner->getDeviceNames(false);
    inner->scanForDevices();
    // Listeners are told only when the input or output names differ from those before the scan.
    if (inner->getDeviceNames(true) != inputsBefore || inner->getDeviceNames(false) != outputsBefore)
        audioDeviceListChanged();
}

PrewarmAudioDeviceType::Counters PrewarmAudioDeviceType::takeCounters()
{
    // Copy and reset share one lock, so no count made in between is lost.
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
        // Also makes standby work in progress outdated, as it began with the former device list.
        // An action's held device is left in place.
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
    // On the message thread listeners are called before this returns; from other threads the call
    // is posted and dropped if the object has gone.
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
