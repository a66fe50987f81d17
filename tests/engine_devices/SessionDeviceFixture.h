#pragma once

#include "audioengine/devices/DeviceManager.h"
#include "audioengine/devices/PacedAudioDeviceType.h"
#include "engine/EngineManager.h"
#include "engine/devices/PrewarmAudioDeviceType.h"
#include "tests/support/MessageLoop.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace tarnvelle::test
{
// A paced type that counts its device scans and can say its list changed,
// as a driver does when a device is plugged in (from any thread).
struct CountingPacedType : public audioengine::PacedAudioDeviceType
{
    using PacedAudioDeviceType::PacedAudioDeviceType;
    void scanForDevices() override { ++scans; }
    void announceDeviceListChange() { callDeviceChangeListeners(); }
    int scans = 0;
};

// Counts the device-list changes a type tells its listeners of, and on which thread.
struct ListChanges : public juce::AudioIODeviceType::Listener
{
    void audioDeviceListChanged() override
    {
        ++calls;
        onMessageThread = onMessageThread && juce::MessageManager::getInstance()->isThisTheMessageThread();
    }
    int calls = 0;
    bool onMessageThread = true;
};

// Registers stepped test device types before the engine session creates its
// types; each test shapes them through `typeOptions` first.
struct PacedTypes
{
    explicit PacedTypes(std::vector<audioengine::PacedAudioDeviceType::Options> options)
    {
        for (auto& o : options)
            audioengine::DeviceManager::addExtraDeviceTypeFactory(
                [o] { return std::make_unique<CountingPacedType>(o); });
    }
    ~PacedTypes() { audioengine::DeviceManager::clearExtraDeviceTypeFactories(); }
};

inline audioengine::PacedAudioDeviceType::Options studioOptions()
{
    audioengine::PacedAudioDeviceType::Options o;
    o.outputNames = { "Out", "Other Out" };
    o.inputNames = { "In", "Mic" };
    o.rates = { 44100.0, 48000.0 };
    o.typeName = "Paced A";
    return o;
}

// Captures the framework's log lines.
struct LogCapture : public juce::Logger
{
    LogCapture() { juce::Logger::setCurrentLogger(this); }
    ~LogCapture() override
    {
        if (juce::Logger::getCurrentLogger() == this)
            juce::Logger::setCurrentLogger(nullptr);
    }
    void logMessage(const juce::String& m) override { lines.add(m); }
    int count(const juce::String& part) const
    {
        int n = 0;
        for (auto& l : lines)
            n += l.contains(part) ? 1 : 0;
        return n;
    }
    juce::String all() const { return lines.joinIntoString("\n"); }
    juce::StringArray lines;
};

// An engine session on the paced types, with the paced type chosen as the
// saved driver and notices recorded.
struct SessionDeviceFixture : public ::testing::Test
{
    explicit SessionDeviceFixture(std::vector<audioengine::PacedAudioDeviceType::Options> options = { studioOptions() })
        : types(options), manager(std::make_unique<EngineManager>())
    {
        manager->createNewEdit();
        // The settings file outlives each test of the process: start clean.
        for (auto* key : { "tarnvelleChosenBufferSizes", "tarnvelleRequestedOutputDevice", "autoLowLatencyMonitoring" })
            manager->writeAppSetting(key, {});
        manager->getEngine().getPropertyStorage().removeProperty("audio_device_setup");
        manager->setChosenDriverTypeSetting(options.front().typeName);
        manager->onNotice = [this](const juce::String& id, const juce::String&, const juce::String& message) {
            notices.add(id + ": " + message);
        };
    }

    ~SessionDeviceFixture() override
    {
        if (manager != nullptr)
            manager->prepareToShutdown();
    }

    EngineManager& engine() { return *manager; }
    juce::AudioDeviceManager& framework() { return manager->getAudioDeviceManager(); }

    CountingPacedType& pacedType(const juce::String& name)
    {
        for (auto* type : framework().getAvailableDeviceTypes())
            if (type->getTypeName() == name)
                return dynamic_cast<CountingPacedType&>(dynamic_cast<PrewarmAudioDeviceType&>(*type).getInner());
        throw std::runtime_error("no such type");
    }

    audioengine::PacedAudioDevice* device()
    {
        return dynamic_cast<audioengine::PacedAudioDevice*>(framework().getCurrentAudioDevice());
    }

    // Opens through the queue and answers the result (the open runs at once here).
    juce::var open(const juce::String& input, const juce::String& output, double rate)
    {
        juce::var result;
        int calls = 0;
        manager->prepareSessionAudioDevicesAsync(input, output, rate, [&](const juce::var& r) {
            result = r;
            ++calls;
        });
        EXPECT_EQ(calls, 1);
        return result;
    }

    PacedTypes types;
    LogCapture log;
    juce::StringArray notices;
    std::unique_ptr<EngineManager> manager;
};
} // namespace tarnvelle::test
