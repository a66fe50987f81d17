/*
 * Converts between fader positions, decibels and gain, and keeps a track's volume and pan as
 * automatable parameters bound to undoable state. Setters clamp and go through the parameters,
 * while getters read their current values. The pan law is a plain property mirrored into an atomic
 * for other threads, and getPanGains turns law and pan into channel gains without touching any
 * state.
 */
#include "audioengine/plugins/builtin/VolumeAndPanPlugin.h"
#include "audioengine/core/Identifiers.h"
#include "audioengine/model/Edit.h"

namespace audioengine
{
float volumeFaderPositionToDB (float position)
{
    // Written as a negated test so that NaN also lands on the -100 dB floor.
    if (! (position > 0.0f))
        return -100.0f;

    // Natural log, so halving the position costs about 13.9 dB: 0.5 gives -7.9 dB.
    return 20.0f * std::log (position) + 6.0f;
}

float decibelsToVolumeFaderPosition (float db)
{
    if (! (db > -100.0f))
        return 0.0f;

    // Inverse of the law above: -14 dB gives exp(-1), about 0.368. Levels over +6 dB are capped at
    // position 1.
    return std::min (1.0f, std::exp ((db - 6.0f) * (1.0f / 20.0f)));
}

float volumeFaderPositionToGain (float position)
{
    if (! (position > 0.0f))
        return 0.0f;

    // Positions under about 0.005 fall below -100 dB and yield a gain of exactly 0.
    return juce::Decibels::decibelsToGain (volumeFaderPositionToDB (position), -100.0f);
}

VolumeAndPanPlugin::VolumeAndPanPlugin (PluginCreationInfo info) : Plugin (info)
{
    auto* um = &edit.getUndoManager();
    volume.referTo (state, IDs::volume, um, decibelsToVolumeFaderPosition (0.0f));
    pan.referTo (state, IDs::pan, um, 0.0f);
    panLaw.referTo (state, IDs::panLaw, um, 0);

    volParam = addParam ("volume", "Volume", { 0.0f, 1.0f });
    volParam->valueToStringFunction = [] (float v) { return juce::Decibels::toString (volumeFaderPositionToDB (v)); };
    volParam->attachToCurrentValue (volume);

    panParam = addParam ("pan", "Pan", { -1.0f, 1.0f });
    panParam->attachToCurrentValue (pan);
    panLawCopy = getPanLaw();
}

// Keeps panLawCopy in step with the tree, whether the change came from setPanLaw, undo or
// elsewhere.
void VolumeAndPanPlugin::valueTreePropertyChanged (juce::ValueTree& v, const juce::Identifier& property)
{
    if (v == state && property == IDs::panLaw)
    {
        // The CachedValue listens to the same tree and may not have heard of the change yet, so it
        // is refreshed before being read.
        panLaw.forceUpdateOfCachedValue();
        panLawCopy = getPanLaw();
    }
}

VolumeAndPanPlugin::~VolumeAndPanPlugin()
{
    notifyListenersOfDeletion();
    volParam->detachFromCurrentValue();
    panParam->detachFromCurrentValue();
}

juce::ValueTree VolumeAndPanPlugin::create()
{
    return Plugin::create (xmlTypeName);
}

void VolumeAndPanPlugin::applyToBuffer (const PluginRenderContext&)
{
    // Gain and pan are applied by the playback graph's own node, which ramps
    // them across each block.
}

float VolumeAndPanPlugin::getVolumeDb() const { return volumeFaderPositionToDB (volParam->getCurrentValue()); }
void VolumeAndPanPlugin::setVolumeDb (float db) { setSliderPos (decibelsToVolumeFaderPosition (db)); }
float VolumeAndPanPlugin::getSliderPos() const { return volParam->getCurrentValue(); }
void VolumeAndPanPlugin::setSliderPos (float p) { volParam->setParameter (juce::jlimit (0.0f, 1.0f, p), juce::sendNotification); }
float VolumeAndPanPlugin::getPan() const { return panParam->getCurrentValue(); }
void VolumeAndPanPlugin::setPan (float p) { panParam->setParameter (juce::jlimit (-1.0f, 1.0f, p), juce::sendNotification); }
// Clamped on reading as well, since the stored property can hold any integer.
int VolumeAndPanPlugin::getPanLaw() const { return juce::jlimit (0, 4, panLaw.get()); }
void VolumeAndPanPlugin::setPanLaw (int law) { panLaw = juce::jlimit (0, 4, law); }

void VolumeAndPanPlugin::getPanGains (int law, float x, float& left, float& right) noexcept
{
    x = juce::jlimit (-1.0f, 1.0f, x);

    // Balance only attenuates the side panned away from: x = 0.5 gives left 0.5, right 1.
    if (law <= 0 || law > 4)
    {
        left = 1.0f - std::max (x, 0.0f);
        right = 1.0f + std::min (x, 0.0f);
        return;
    }

    // Indexed by law; entry 0 is a placeholder because law 0 has returned. At centre, law 4 gives
    // 0.7071 squared, or 0.5 (-6 dB).
    static constexpr float exponents[] = { 0.0f, 0.8333333f, 1.0f, 1.5f, 2.0f };
    auto t = (x + 1.0f) * 0.5f;
    left = std::pow (std::sin (1.5707964f * (1.0f - t)), exponents[law]);
    right = std::pow (std::sin (1.5707964f * t), exponents[law]);
}
} // namespace audioengine
