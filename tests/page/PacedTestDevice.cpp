/*
 * Registers a factory that builds a paced device type from the test's options, and withdraws it on
 * destruction.
 */
#include "PacedTestDevice.h"

#include "audioengine/devices/DeviceManager.h"
#include "audioengine/devices/PacedAudioDeviceType.h"

namespace tarnvelle::test
{
PacedTestDevice::PacedTestDevice(Options options)
{
    // Captured by value, because the factory can run after the constructor's parameter is gone.
    audioengine::DeviceManager::addExtraDeviceTypeFactory([options] {
        audioengine::PacedAudioDeviceType::Options o;
        o.typeName = options.typeName;
        o.paced = ! options.stepped;
        o.outputLatency = options.outputLatency;
        o.rates = { 48000.0 };
        // 480 samples at 48 kHz last 10 ms, so a loopbackDelay of 480 is one block.
        o.bufferSizes = { 480 };
        o.outputNames = { options.portStem + " Out" };
        o.inputNames = { options.portStem + " In" };
        o.loopbackDelay = options.loopbackDelay;
        o.outputTap = options.outputTap;
        return std::make_unique<audioengine::PacedAudioDeviceType>(o);
    });
}

PacedTestDevice::~PacedTestDevice()
{
    // The call names no particular factory, so keep only one such object alive at a time.
    audioengine::DeviceManager::clearExtraDeviceTypeFactories();
}
} // namespace tarnvelle::test
