// Worker-built and standby devices. Some driver families take long to build a
// device; for them the device is built (and perhaps opened) on a detached
// worker while the message thread stays responsive, handed to the opening
// step through the type's slot, and may even be built at launch, before any
// session is chosen. A worker touches only its type's slot (under the type's
// lock), the action's token and its own running flag; it reaches the engine
// only through a message posted with the token.
//
// No driver type of this platform needs it: the switch stays off unless a
// platform layer (or a test) turns it on, so every device is then built by the
// opening step on the message thread and no thread is ever started. What runs
// regardless (releasing standby devices, the running-worker query) then finds
// nothing to do.
#include "engine/EngineManager.h"

#include "engine/devices/PrewarmAudioDeviceType.h"

#include <algorithm>
#include <iostream>
#include <thread>

using tarnvelle::sessionaudio::logDeviceLine;

namespace
{
// Adds to whatever names enableSessionDevicesOnWorker was given. createsSessionDevicesOnWorker
// checks both lists, and only once the switch is on.
const juce::StringArray& staticWorkerTypeNames()
{
    static const juce::StringArray names { "Windows Audio", "Windows Audio (Exclusive Mode)",
                                           "Windows Audio (Low Latency Mode)" };
    return names;
}

// Types that do not derive from PrewarmAudioDeviceType fail the cast and are skipped, so where no
// such type exists the visit is an empty loop.
template <typename Visit>
void forEachPrewarmType(juce::AudioDeviceManager& manager, Visit&& visit)
{
    for (auto* type : manager.getAvailableDeviceTypes())
        if (auto* prewarm = dynamic_cast<PrewarmAudioDeviceType*>(type))
            visit(*prewarm);
}

double nowMs() { return juce::Time::getMillisecondCounterHiRes(); }
// Rounds to whole milliseconds for log text: 12.6 ms elapsed prints as 13.
juce::String msSince(double startMs) { return juce::String(juce::roundToInt(nowMs() - startMs)); }

// The channels and rate a worker opens its device with.
struct OpenSpecification
{
    juce::BigInteger inputChannels, outputChannels;
    // Zero means no particular rate was asked for; workerOpenRate then picks one from the device's
    // own list.
    double sampleRate = 0.0;
};

// One device action's worker and what it was handed.
struct ActionWorker
{
    // Not owned. The detached thread uses it until the end of run(), so the type has to outlive
    // the worker.
    PrewarmAudioDeviceType* type = nullptr;
    juce::String outputName, inputName;
    // Output name first, input name second, the order in which run() unpacks each pair.
    std::vector<std::pair<juce::String, juce::String>> probePairs;
    int settleMs = 0;
    // Left empty for a build-only action; run() then hands the device over without trying to open
    // it.
    std::optional<OpenSpecification> open;
    std::shared_ptr<EngineManager::SessionPrepareToken> token;
    int requestId = 0;
    // Shared with the engine's list of worker flags, so either side may drop its reference first.
    std::shared_ptr<std::atomic<bool>> running;

    // Runs on the detached thread: waits, builds the comparison devices, gets the action's own
    // device, opens it if asked, puts it in the type's slot, and only then posts the finish
    // message. The message has to come after the hand-over, because the opening step looks for the
    // device in the slot.
    void run() const
    {
        const auto started = nowMs();
        const auto typeName = type->getTypeName();
        // The pause falls between the plan's beforeCreate hook, which already ran on the message
        // thread, and the first device built here. It counts towards the elapsed time that is
        // reported.
        if (settleMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));

        for (const auto& [probeOut, probeIn] : probePairs)
        {
            const auto probeStarted = nowMs();
            auto probe = type->buildOnWorker(probeOut, probeIn);
            // Read before the move below, which leaves the pointer empty whether or not the build
            // worked.
            const bool built = probe != nullptr;
            type->keepProbeDevice(std::move(probe), probeOut, probeIn, requestId);
            std::cout << "[Tarnvelle][devices] pre-built '" << typeName << "' device (out='" << probeOut << "' in='"
                      << probeIn << "') for a rate comparison in " << msSince(probeStarted) << "ms"
                      << (built ? "" : " (creation FAILED)") << std::endl;
        }

        // A non-null result is a device that already exists and is taken over, which saves a
        // build; a fresh one is built only when there is none.
        auto device = type->beginActionBuild(outputName, inputName);
        const bool tookOver = device != nullptr;
        if (device == nullptr)
            device = type->buildOnWorker(outputName, inputName);

        juce::String note;
        // Opening has to happen before endActionBuild, since ownership leaves this thread there. A
        // failed open only changes the log note: the device is still handed over, closed.
        if (device != nullptr && open.has_value())
            note = openOnWorker(*device);

        const bool built = device != nullptr;
        type->endActionBuild(std::move(device), outputName, inputName, requestId);
        std::cout << "[Tarnvelle][startup] prewarmed '" << typeName << "' device (out='" << outputName << "' in='"
                  << inputName << "') in " << msSince(started) << "ms"
                  << (tookOver ? " (took over the device built at launch)" : "") << (built ? "" : " (creation FAILED)")
                  << note << std::endl;

        // Checked after the hand-over, so a cancel that arrived during the long build is noticed
        // here and the device just stored under this request id is discarded instead of waiting in
        // the slot.
        if (token->cancelled.load())
            type->discardPrewarmedDevice(requestId);

        const auto elapsed = nowMs() - started;
        // Captures copies rather than this, because the worker object may be gone when the message
        // is handled. token->manager is read on the message thread, and when it is null the
        // message does nothing.
        juce::MessageManager::callAsync([token = token, id = requestId, type = type, elapsed] {
            if (auto* manager = token->manager)
                manager->finishSessionPrepare(id, type, elapsed);
        });
        // Kept as the last step, so isSessionDeviceWorkerRunning reports this worker until its
        // message has been posted.
        running->store(false);
    }

    // Needs open to hold a value, which run() checks first. The returned text is just the tail of
    // the log line; success or failure is not reported in any other way.
    juce::String openOnWorker(juce::AudioIODevice& device) const
    {
        const auto rate = EngineManager::workerOpenRate(device.getAvailableSampleRates(), open->sampleRate);
        // A taken-over device is left alone only if it is open and its rate, both channel sets and
        // buffer size all match what would be requested now. One difference, such as 48000 Hz
        // running against 44100 Hz wanted, leads to a new open.
        if (device.isOpen() && device.getCurrentSampleRate() == rate
            && device.getActiveInputChannels() == open->inputChannels
            && device.getActiveOutputChannels() == open->outputChannels
            && device.getCurrentBufferSizeSamples() == device.getDefaultBufferSize())
            return ", already open at " + juce::String(rate) + " Hz (opened when the session was chosen)";

        const auto openStarted = nowMs();
        const auto error = device.open(open->inputChannels, open->outputChannels, rate, device.getDefaultBufferSize());
        if (error.isNotEmpty())
        {
            // Leaves the device closed after a failed open, so the opening step does not receive
            // one that is half set up.
            device.close();
            return ", open on the worker FAILED after " + msSince(openStarted) + "ms (" + error + ")";
        }
        return ", opened on the worker at " + juce::String(rate) + " Hz in " + msSince(openStarted) + "ms";
    }
};

// The type's default input and output, as an empty request resolves them.
std::pair<juce::String, juce::String> defaultNames(juce::AudioIODeviceType& type)
{
    // The pair holds the input first and the output second. The type's build and standby calls
    // take the output first, so callers swap the two when passing them on.
    return { tarnvelle::sessionaudio::resolveSessionDeviceName(type, type.getDeviceNames(true), {}, true),
             tarnvelle::sessionaudio::resolveSessionDeviceName(type, type.getDeviceNames(false), {}, false) };
}
} // namespace

//==============================================================================
void EngineManager::enableSessionDevicesOnWorker(const juce::StringArray& workerTypes,
                                                 const juce::StringArray& exclusiveTypes,
                                                 const juce::StringArray& openTypes)
{
    // Each call replaces all three lists instead of adding to them.
    sessionDevicesOnWorker = true;
    workerDeviceTypeNames = workerTypes;
    // Extends holdsEndpointsExclusively: startOnWorker treats a type as exclusive if either source
    // says so.
    exclusiveDeviceTypeNames = exclusiveTypes;
    workerOpenTypeNames = openTypes;
}

bool EngineManager::createsSessionDevicesOnWorker(const juce::String& typeName) const
{
    // The switch outranks both lists: while it is off, even the built-in names give false.
    if (! sessionDevicesOnWorker)
        return false;
    return staticWorkerTypeNames().contains(typeName) || workerDeviceTypeNames.contains(typeName);
}

bool EngineManager::opensSessionDevicesOnWorker(const juce::String& typeName) const
{
    // Opening implies building, so a name given only in openTypes has no effect. Of the built-in
    // names just "Windows Audio" is opened by default; the exclusive and low latency ones are
    // built on the worker but opened there only if listed.
    return createsSessionDevicesOnWorker(typeName) && (typeName == "Windows Audio" || workerOpenTypeNames.contains(typeName));
}

// Picks a rate the device offers. With 22050, 48000 and 44100 on offer, a request for 48000 gives
// 48000, while a request for 96000 or for 0 gives 44100, the lowest rate that is at least 44100.
double EngineManager::workerOpenRate(const juce::Array<double>& rates, double requested)
{
    if (requested > 0.0 && rates.contains(requested))
        return requested;
    // Zero stands for nothing found yet, which lets the first suitable rate in and makes the loop
    // independent of the list's order.
    double lowest = 0.0;
    for (auto rate : rates)
        if (rate >= 44100.0 && (lowest == 0.0 || rate < lowest))
            lowest = rate;
    if (lowest > 0.0)
        return lowest;
    // Reached when every offered rate is below 44100: 8000 and 16000 give 8000, the first entry.
    // An empty list gives 0.
    return rates.isEmpty() ? 0.0 : rates.getFirst();
}

std::shared_ptr<std::atomic<bool>> EngineManager::addSessionDeviceWorkerFlag(bool dropFinished)
{
    // Pruning keeps the list from growing with each worker. Erasing a flag does not disturb a
    // thread, which holds its own reference.
    if (dropFinished)
        sessionDeviceWorkerFlags.erase(std::remove_if(sessionDeviceWorkerFlags.begin(), sessionDeviceWorkerFlags.end(),
                                                      [](const auto& flag) { return flag == nullptr || ! flag->load(); }),
                                       sessionDeviceWorkerFlags.end());
    // Starts out true, before the thread exists, so there is no gap in which a started worker goes
    // unreported.
    auto flag = std::make_shared<std::atomic<bool>>(true);
    sessionDeviceWorkerFlags.push_back(flag);
    return flag;
}

// Decides whether the coming session open needs a new device and, if so, names it. An empty result
// means there is nothing to build ahead, not that something failed.
std::optional<EngineManager::DeviceCreationPlan> EngineManager::planSessionPrepare(const juce::String& inputId,
                                                                                   const juce::String& outputId)
{
    // With the switch off no type qualifies; the driver choice (which may
    // raise a notice) is then left to the opening step.
    if (! sessionDevicesOnWorker)
        return std::nullopt;
    auto* type = findSessionAudioDeviceType();
    if (type == nullptr || ! createsSessionDevicesOnWorker(type->getTypeName())
        || dynamic_cast<PrewarmAudioDeviceType*>(type) == nullptr)
        return std::nullopt;

    const auto scanStarted = nowMs();
    // The device names come from the last scan, so scanning has to precede both name lookups
    // below.
    type->scanForDevices();
    const auto scanMs = msSince(scanStarted);
    const auto in = tarnvelle::sessionaudio::resolveSessionDeviceName(*type, type->getDeviceNames(true), inputId, true);
    const auto out = tarnvelle::sessionaudio::resolveSessionDeviceName(*type, type->getDeviceNames(false), outputId, false);

    auto& manager = getAudioDeviceManager();
    const auto setup = manager.getAudioDeviceSetup();
    // The input counts as unchanged if the names match, or if the setup has no input and
    // inputOpenFallback recorded this same driver, input and output. Without the second case, a
    // session running on that fallback would ask for a new device every time.
    const bool inputKept = setup.inputDeviceName == in
                           || (setup.inputDeviceName.isEmpty() && inputOpenFallback.has_value()
                               && inputOpenFallback->driverType == manager.getCurrentAudioDeviceType()
                               && inputOpenFallback->inputName == in && inputOpenFallback->outputName == out);
    // The open device can stay only if the session's audio is open and both endpoints match. Block
    // reason 1, another app having changed the rate, forces a new device even when the names are
    // the same.
    const bool needed = ! (sessionAudioOpen && manager.getCurrentAudioDevice() != nullptr
                           && ! (sampleRateBlock.has_value() && sampleRateBlock->reason == 1)
                           && setup.outputDeviceName == out && inputKept);
    if (! needed)
        return std::nullopt;

    logDeviceLine("[session-audio] Device scan on the message thread took " + scanMs + " ms");
    DeviceCreationPlan plan;
    plan.deviceType = type;
    plan.inputName = in;
    plan.outputName = out;
    plan.label = out;
    return plan;
}

// Leaves the plan as build-only when its type does not open on a worker.
void EngineManager::addOpenOnWorker(std::optional<DeviceCreationPlan>& plan, double sampleRate) const
{
    if (! plan.has_value() || plan->deviceType == nullptr || ! opensSessionDevicesOnWorker(plan->deviceType->getTypeName()))
        return;

    plan->openOnWorker = true;
    // Channels 0 and 1 are requested for each side that has a device name. A side without a name
    // keeps an empty set, so an output-only plan opens no inputs.
    plan->inputChannels.clear();
    plan->outputChannels.clear();
    if (plan->inputName.isNotEmpty())
        plan->inputChannels.setRange(0, 2, true);
    if (plan->outputName.isNotEmpty())
        plan->outputChannels.setRange(0, 2, true);
    // Stored as requested; whether the device offers it is settled on the worker, once there is a
    // device to ask.
    plan->sampleRate = sampleRate;
}

// Returns true once a worker has taken the plan. Every false return comes before the hook runs and
// before request is moved from, so the caller can still use both to create the device itself.
bool EngineManager::startOnWorker(SessionPrepareRequest& request, DeviceCreationPlan& plan)
{
    if ((plan.inputName.isEmpty() && plan.outputName.isEmpty()) || plan.deviceType == nullptr)
        return false;
    const auto typeName = plan.deviceType->getTypeName();
    auto* type = dynamic_cast<PrewarmAudioDeviceType*>(plan.deviceType);
    if (! createsSessionDevicesOnWorker(typeName) || type == nullptr)
        return false;

    const bool exclusive = holdsEndpointsExclusively(typeName) || exclusiveDeviceTypeNames.contains(typeName);
    // Building a second device for exclusively held endpoints has to wait until the first is gone.
    // A plan with a beforeCreate hook gets past this check, because the hook runs before the
    // worker starts.
    if (exclusive && ! plan.beforeCreate && getAudioDeviceManager().getCurrentAudioDevice() != nullptr)
    {
        logDeviceLine("[session-audio] '" + typeName + "' holds its endpoints exclusively and a device is open: the new "
                      "device is created on the message thread, after the open one is closed");
        return false;
    }

    ActionWorker worker;
    worker.type = type;
    worker.outputName = plan.outputName;
    worker.inputName = plan.inputName;
    worker.probePairs = plan.probePairs;
    worker.settleMs = juce::jmax(0, plan.settleMs);
    if (plan.openOnWorker)
        worker.open = OpenSpecification { plan.inputChannels, plan.outputChannels, plan.sampleRate };

    if (plan.beforeCreate)
        plan.beforeCreate();

    // Copied now because request is moved away two lines further down, and the kind is needed
    // after that.
    const auto kind = request.kind;
    request.prewarmType = type;
    putSessionPrepareInFlight(std::move(request), plan.label);
    if (kind == "session")
        deviceSetupReady = false;
    // The token and id are read only after the request has been put in flight, as the id belongs
    // to the in-flight entry.
    worker.token = sessionPrepareToken;
    worker.requestId = sessionPrepareInFlight->id;

    logDeviceLine("[session-audio] Creating '" + plan.inputName + "' / '" + plan.outputName + "' (" + typeName
                  + ") on a worker for " + kind);
    worker.running = addSessionDeviceWorkerFlag(true);
    // The worker is captured by value, since the detached thread outlives this call's locals.
    std::thread([worker] { worker.run(); }).detach();
    armSessionPrepareDeadline(worker.requestId);
    return true;
}

// Covers action, launch, standby-open and closing workers alike, since all of them register a flag
// through addSessionDeviceWorkerFlag.
bool EngineManager::isSessionDeviceWorkerRunning() const
{
    for (auto& flag : sessionDeviceWorkerFlags)
        if (flag != nullptr && flag->load())
            return true;
    return false;
}

//==============================================================================
void EngineManager::prewarmStartupDevice()
{
    // A standby device is built only while the session is marked closed and no device action is
    // running or queued; otherwise it could compete with a real open.
    if (shutdownPrepared || ! sessionClosedMark || sessionAudioOpen || sessionPrepareInFlight.has_value()
        || ! sessionPrepareQueue.empty())
        return;
    // Only worker types get a standby device; with the switch off there is none,
    // and the driver choice (which may raise a notice) is left to the first open.
    if (! sessionDevicesOnWorker)
        return;
    auto* type = findSessionAudioDeviceType();
    auto* prewarm = dynamic_cast<PrewarmAudioDeviceType*>(type);
    if (prewarm == nullptr || ! createsSessionDevicesOnWorker(type->getTypeName()))
        return;
    const auto [in, out] = defaultNames(*type);
    if (in.isEmpty() && out.isEmpty())
        return;

    const auto typeName = type->getTypeName();
    logDeviceLine("[session-audio] Building '" + in + "' / '" + out + "' (" + typeName
                  + ") on a worker at launch, for the first session open");
    // Sampled before the thread starts and passed to both the begin and end calls, which is how a
    // release in the meantime is recognised and the device dropped.
    const auto releaseCount = prewarm->getStandbyReleaseCount();
    auto running = addSessionDeviceWorkerFlag(true);
    // No this is captured, so the thread touches just the type and its flag. The in = in form is
    // needed because structured bindings cannot be captured by name in C++17.
    std::thread([prewarm, typeName, in = in, out = out, releaseCount, running] {
        const auto started = nowMs();
        juce::String note;
        if (! prewarm->beginStandbyBuild(out, in, releaseCount))
            note = "not built (released or another device waits)";
        else
        {
            auto device = prewarm->buildOnWorker(out, in);
            const bool built = device != nullptr;
            const bool kept = prewarm->endStandbyBuild(std::move(device), out, in, releaseCount);
            // Three outcomes: no device came back, it was built and kept, or it was built but
            // endStandbyBuild refused it.
            note = ! built ? juce::String("creation FAILED")
                   : kept  ? "built in " + msSince(started) + "ms"
                           : juce::String("built but dropped (released meanwhile)");
        }
        std::cout << "[Tarnvelle][startup] standby '" << typeName << "' device (out='" << out << "' in='" << in << "') "
                  << note << std::endl;
        running->store(false);
    }).detach();
}

void EngineManager::openLaunchDeviceForSessionOpen()
{
    if (standbyOpenedForSession || shutdownPrepared || ! sessionClosedMark || sessionAudioOpen
        || sessionPrepareInFlight.has_value() || ! sessionPrepareQueue.empty())
        return;
    if (! sessionDevicesOnWorker)
        return; // only a worker type holds a standby device to open
    auto* type = findSessionAudioDeviceType();
    auto* prewarm = dynamic_cast<PrewarmAudioDeviceType*>(type);
    if (prewarm == nullptr || ! opensSessionDevicesOnWorker(type->getTypeName()))
        return;
    const auto [in, out] = defaultNames(*type);
    if (in.isEmpty() && out.isEmpty())
        return;

    std::optional<DeviceCreationPlan> plan = DeviceCreationPlan {};
    plan->deviceType = type;
    plan->inputName = in;
    plan->outputName = out;
    plan->label = out;
    // Passing 0 lets the device choose its rate. If it settles on 48000 and openOnWorker later
    // works out 44100 for the session, the device is opened again there.
    addOpenOnWorker(plan, 0.0);

    const auto typeName = type->getTypeName();
    logDeviceLine("[session-audio] Opening '" + in + "' / '" + out + "' (" + typeName
                  + ") on a worker now that a session was chosen");
    // Set before the thread starts, so a second call returns at the first check even while the
    // open is still running.
    standbyOpenedForSession = true;
    const auto releaseCount = prewarm->getStandbyReleaseCount();
    auto running = addSessionDeviceWorkerFlag(true);
    std::thread([prewarm, typeName, in = in, out = out, releaseCount, running, inputs = plan->inputChannels,
                 outputs = plan->outputChannels, requested = plan->sampleRate] {
        const auto started = nowMs();
        auto device = prewarm->beginStandbyOpen(out, in, releaseCount);
        if (device == nullptr)
        {
            std::cout << "[Tarnvelle][startup] no standby '" << typeName << "' device to open (released or taken)"
                      << std::endl;
            // This early exit has to clear the flag as well, or the running-worker query would
            // stay true.
            running->store(false);
            return;
        }
        // A requested rate of 0 leaves the choice to the device.
        const auto rate = requested > 0.0 ? workerOpenRate(device->getAvailableSampleRates(), requested) : 0.0;
        const auto error = device->open(inputs, outputs, rate, device->getDefaultBufferSize());
        // A device that failed to open is closed but still goes through endStandbyOpen, which
        // receives it in either case.
        if (error.isNotEmpty())
            device->close();
        // Read before the device is moved away on the next line.
        const auto openedRate = device->getCurrentSampleRate();
        const bool kept = prewarm->endStandbyOpen(std::move(device), out, in, releaseCount);
        std::cout << "[Tarnvelle][startup] standby '" << typeName << "' device "
                  << (error.isEmpty() ? "opened at " + juce::String(openedRate) + " Hz" : "open FAILED (" + error + ")")
                  << " on a worker in " << msSince(started) << "ms" << (kept ? "" : " (released meanwhile: closed)")
                  << std::endl;
        running->store(false);
    }).detach();
}

void EngineManager::closeOpenStandbyDevicesOnWorker()
{
    forEachPrewarmType(getAudioDeviceManager(), [this](PrewarmAudioDeviceType& type) {
        auto device = type.takeOpenStandbyDevice();
        if (device == nullptr)
            return;
        logDeviceLine("[session-audio] Closing the '" + type.getTypeName()
                      + "' device opened for a session that did not open it (on a worker)");
        // Passing false skips the pruning, so this call only appends to the flag list.
        auto running = addSessionDeviceWorkerFlag(false);
        std::thread([closing = std::shared_ptr<juce::AudioIODevice>(std::move(device)), running]() mutable {
            // Destroys the device on this thread. Without the explicit reset, the capture would be
            // destroyed after the flag went false, and the query would report no worker while the
            // device was still closing.
            closing.reset();
            running->store(false);
        }).detach();
    });
}

void EngineManager::releaseStandbyDevices()
{
    // Opened devices are taken out first so that their slow close runs on workers;
    // releaseStandbyDevice then deals with what remains in each type.
    closeOpenStandbyDevicesOnWorker();
    forEachPrewarmType(getAudioDeviceManager(), [](PrewarmAudioDeviceType& type) { type.releaseStandbyDevice(); });
}
