#include "engine/devices/PrewarmAudioDeviceType.h"

PrewarmAudioDeviceType::PrewarmAudioDeviceType(std::unique_ptr<juce::AudioIODeviceType> innerType)
    : juce::AudioIODeviceType(innerType->getTypeName()), inner(std::move(innerType))
{
    inner->addListener(this);
}

PrewarmAudioDeviceType::~PrewarmAudioDeviceType()
{
    inner->removeListener(this);
}

int PrewarmAudioDeviceType::getDefaultDeviceIndex(bool forInput) const
{
    auto innerDefault = inner->getDefaultDeviceIndex(forInput);
    return defaultDeviceRule ? defaultDeviceRule(*inner, forInput, innerDefault) : innerDefault;
}
