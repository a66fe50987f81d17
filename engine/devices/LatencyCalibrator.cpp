/*
 * Turns one loopback measurement into a latency adjustment and keeps that adjustment per set of
 * open devices. A calibration runs a LoopbackTester; its offset goes through buildResult, which
 * subtracts the latency the driver reports, stores the rest as the manual adjustment and returns
 * the object that is posted to the completion. Reads and changes of the adjustment first call
 * followDevices, which loads the stored values when other devices are open, and changes are
 * written back through keep. An override held only in memory can stand in for the adjustment until
 * it is cleared.
 */
#include "engine/devices/LatencyCalibrator.h"

#include "engine/EngineManager.h"
#include "engine/devices/LoopbackTester.h"
#include "settings/AppSettings.h"

const char* const LatencyCalibrator::failureText =
    "Could not detect calibration signal. Make sure your output is routed to your input (e.g. headphones near "
    "microphone) and try again.";

LatencyCalibrator::LatencyCalibrator(EngineManager& engineManagerToUse) : engineManager(engineManagerToUse) {}

LatencyCalibrator::~LatencyCalibrator()
{
    *aliveToken = false;
    tester.reset();
}

void LatencyCalibrator::startCalibration(std::function<void(const juce::var&)> completion)
{
    // A call during a run is ignored and its completion is dropped uncalled.
    if (tester != nullptr)
        return;

    const auto runId = juce::Uuid().toString();
    tester = std::make_unique<LoopbackTester>(engineManager.getAudioDeviceManager());
    auto* created = tester.get();
    tester->resultCallback = [this, runId, created, completion, alive = aliveToken](std::optional<int> offset) {
        auto result = buildResult(runId, offset);
        // The callback runs inside the tester's timer tick, so resetting the tester directly would
        // destroy the object and the function still executing. Posting a message lets the tick
        // return first.
        juce::MessageManager::callAsync([this, alive, created, result, completion] {
            // Cancelled, replaced or destroyed meanwhile: nothing is delivered.
            if (! *alive || tester.get() != created)
                return;
            // Freed before the completion runs, so isCalibrating is already false there and the
            // completion can start another test.
            tester.reset();
            if (completion)
                completion(result);
        });
    };

    juce::Random random;
    tester->start(LoopbackTester::createSignal(random));
}

void LatencyCalibrator::cancelCalibration()
{
    // Deleting the tester stops its timer and detaches it from the device manager. A result
    // already queued then no longer matches the current tester.
    tester.reset();
}

// Splits the measured offset into the driver's part and a residual. At 48000 Hz an offset of 1440
// samples is 30 ms; with 240 samples reported each way the driver accounts for 480, or 10 ms, and
// the remaining 960 samples become a manual adjustment of 20 ms. A failed test returns early and
// leaves the adjustment alone.
juce::var LatencyCalibrator::buildResult(const juce::String& runId, std::optional<int> offset)
{
    auto* o = new juce::DynamicObject();
    o->setProperty("calibrationRunId", runId);
    o->setProperty("calibratedAtMs", juce::Time::currentTimeMillis());
    o->setProperty("success", offset.has_value());
    if (! offset.has_value())
    {
        o->setProperty("error", failureText);
        return juce::var(o);
    }

    // With no device open the latencies count as zero, so the whole offset becomes the residual,
    // converted at 44100 Hz.
    auto* device = engineManager.getAudioDeviceManager().getCurrentAudioDevice();
    const double rate = device != nullptr ? device->getCurrentSampleRate() : 44100.0;
    const int inLatency = device != nullptr ? device->getInputLatencyInSamples() : 0;
    const int outLatency = device != nullptr ? device->getOutputLatencyInSamples() : 0;
    const int buffer = device != nullptr ? device->getCurrentBufferSizeSamples() : 0;
    const int driver = inLatency + outLatency;
    const int residual = *offset - driver;
    auto ms = [rate](int samples) { return rate > 0 ? samples / rate * 1000.0 : 0.0; };

    o->setProperty("measuredLatencyMs", ms(*offset));
    o->setProperty("deviceLatencyMs", ms(driver));
    o->setProperty("residualMs", ms(residual));
    o->setProperty("sampleRate", rate);
    o->setProperty("bufferSize", buffer);
    o->setProperty("inputLatencySamples", inLatency);
    o->setProperty("outputLatencySamples", outLatency);
    o->setProperty("detectedOffsetSamples", *offset);
    o->setProperty("driverLatencySamples", driver);
    o->setProperty("residualSamples", residual);
    // Must come before the assignment: if the devices have changed, followDevices replaces
    // manualAdjustMs and would overwrite the new residual.
    followDevices();
    manualAdjustMs = ms(residual);
    keep();
    return juce::var(o);
}

void LatencyCalibrator::setManualAdjustMs(double ms)
{
    // Moves deviceKey to the open devices first, so that keep files the new value under them and a
    // later followDevices does not replace it.
    followDevices();
    legacyCompensationOverride.reset();
    // A NaN or infinite value becomes 0, and 700 becomes 500.
    manualAdjustMs = juce::jlimit(-500.0, 500.0, std::isfinite(ms) ? ms : 0.0);
    // An adjustment this close to zero switches the shift off; a larger one does not switch it on.
    if (std::abs(manualAdjustMs) <= 0.05)
        manualRegionShiftEnabled = false;
    keep();
}

void LatencyCalibrator::setManualRegionShiftEnabled(bool enabled)
{
    followDevices();
    manualRegionShiftEnabled = enabled;
    keep();
}

double LatencyCalibrator::getManualAdjustMs() const
{
    followDevices();
    return manualAdjustMs;
}

juce::String LatencyCalibrator::currentDeviceKey() const
{
    // The key joins driver type, input name and output name, as in "type|mic|speakers", so equal
    // names under two driver types are kept apart. An empty key means that no device is open.
    auto& manager = engineManager.getAudioDeviceManager();
    auto* device = manager.getCurrentAudioDevice();
    if (device == nullptr)
        return {};
    const auto setup = manager.getAudioDeviceSetup();
    return manager.getCurrentAudioDeviceType() + "|" + setup.inputDeviceName + "|" + setup.outputDeviceName;
}

void LatencyCalibrator::followDevices() const
{
    const auto key = currentDeviceKey();
    // Closed devices change nothing: the values stay those of the last ones.
    if (key.isEmpty() || key == deviceKey)
        return;
    const bool first = deviceKey.isEmpty();
    // Set before the branches below, because keep writes under deviceKey.
    deviceKey = key;
    juce::String text;
    if (auto* settings = engineManager.getAppSettings())
        text = settings->getValue(tarnvelle::settings::keys::recordingLatency);
    // A stored entry wins, even over values set before the first device opened. Going from devices
    // A at 20 ms to unknown devices B gives 0 ms and no shift; going back to A restores its stored
    // 20 ms.
    if (const auto kept = tarnvelle::settings::recordingLatencyFor(text, key))
    {
        manualAdjustMs = kept->manualAdjustMs;
        manualRegionShiftEnabled = kept->shiftNewTakes;
    }
    else if (! first)
    {
        // Other devices have a latency of their own, unknown until set or measured.
        manualAdjustMs = 0.0;
        manualRegionShiftEnabled = false;
    }
    else if (manualRegionShiftEnabled || std::abs(manualAdjustMs) > 0.0)
    {
        // Set before any device opened: it is these devices' from now on.
        keep();
    }
}

void LatencyCalibrator::keep() const
{
    // Before any device has opened there is no key to store under, so the values stay in memory
    // until followDevices finds one.
    if (deviceKey.isEmpty())
        return;
    juce::String text;
    if (auto* settings = engineManager.getAppSettings())
        text = settings->getValue(tarnvelle::settings::keys::recordingLatency);
    // The stored text is read again and passed in with the one entry to change; the setting is
    // written only when a new text comes back.
    if (const auto written = tarnvelle::settings::withRecordingLatency(text, deviceKey, { manualAdjustMs, manualRegionShiftEnabled }))
        engineManager.writeAppSetting(tarnvelle::settings::keys::recordingLatency, *written);
}

void LatencyCalibrator::setLegacyCompensationOverride(std::optional<double> ms)
{
    // An absent or non-finite value clears the override. It is not passed to keep, so it is not
    // stored with the devices.
    if (ms.has_value() && std::isfinite(*ms))
        legacyCompensationOverride = juce::jlimit(-500.0, 500.0, *ms);
    else
        legacyCompensationOverride.reset();
}

double LatencyCalibrator::getRegionShiftMs() const
{
    followDevices();
    if (! manualRegionShiftEnabled)
        return 0.0;
    // The override replaces the adjustment and is not added to it, but it too has an effect only
    // while the shift is enabled.
    return legacyCompensationOverride.value_or(manualAdjustMs);
}

juce::var LatencyCalibrator::getLatencyInfo() const
{
    followDevices();
    auto* device = engineManager.getAudioDeviceManager().getCurrentAudioDevice();
    double autoMs = 0.0;
    if (device != nullptr && device->getCurrentSampleRate() > 0)
        autoMs = (device->getInputLatencyInSamples() + device->getOutputLatencyInSamples())
                 / device->getCurrentSampleRate() * 1000.0;

    auto* o = new juce::DynamicObject();
    o->setProperty("autoCompensationMs", autoMs);
    const auto manual = legacyCompensationOverride.value_or(manualAdjustMs);
    o->setProperty("manualAdjustMs", manual);
    // The override counts as the complete compensation. With 10 ms automatic and 20 ms manual the
    // total is 30 ms; with an override of 25 ms both the manual and the total value read 25 ms.
    o->setProperty("totalCompensationMs", legacyCompensationOverride.has_value() ? manual : autoMs + manual);
    o->setProperty("manualRegionShiftEnabled", manualRegionShiftEnabled);
    if (device != nullptr)
    {
        o->setProperty("sampleRate", device->getCurrentSampleRate());
        o->setProperty("bufferSize", device->getCurrentBufferSizeSamples());
        o->setProperty("inputLatencySamples", device->getInputLatencyInSamples());
        o->setProperty("outputLatencySamples", device->getOutputLatencyInSamples());
    }
    return juce::var(o);
}
