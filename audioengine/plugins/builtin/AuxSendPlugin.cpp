/*
 * Binds a send's level, pans, mute and phase switch to its saved state and offers the first four
 * as automatable parameters. Pan-law mode, depth and fader-follow exist only as tree properties,
 * so refreshAudioThreadCopies() must run after they change before the audio thread's getters see
 * new values. No audio is processed here; auxSendDepthLawGains is a stateless helper that turns a
 * pan position into two gains.
 */
#include "audioengine/plugins/builtin/AuxSendPlugin.h"
#include "audioengine/core/Identifiers.h"
#include "audioengine/model/Edit.h"
#include "audioengine/plugins/builtin/VolumeAndPanPlugin.h"

namespace audioengine
{
AuxSendPlugin::AuxSendPlugin (PluginCreationInfo info) : Plugin (info)
{
    auto* um = &edit.getUndoManager();
    // Bound without the undo manager, so unlike the values below a bus change is not undoable.
    busNumber.referTo (state, IDs::busNum, nullptr, 0);
    sendLevel.referTo (state, IDs::sendLevel, um, decibelsToVolumeFaderPosition (0.0f));
    sendPanL.referTo (state, IDs::sendPanL, um, -1.0f);
    sendPanR.referTo (state, IDs::sendPanR, um, 1.0f);
    sendMute.referTo (state, IDs::sendMute, um, 0.0f);
    invertPhase.referTo (state, IDs::invertPhase, um, false);

    gainParam = addParam ("send level", "Send level", { 0.0f, 1.0f });
    gainParam->valueToStringFunction = [] (float v) { return juce::Decibels::toString (volumeFaderPositionToDB (v)); };
    gainParam->attachToCurrentValue (sendLevel);

    panLParam = addParam ("send pan L", "Send pan L", { -1.0f, 1.0f });
    panLParam->attachToCurrentValue (sendPanL);
    panRParam = addParam ("send pan R", "Send pan R", { -1.0f, 1.0f });
    panRParam->attachToCurrentValue (sendPanR);
    muteParam = addParam ("send mute", "Send mute", { 0.0f, 1.0f });
    muteParam->attachToCurrentValue (sendMute);

    refreshAudioThreadCopies();
}

AuxSendPlugin::~AuxSendPlugin()
{
    notifyListenersOfDeletion();

    // Parameters are reference-counted and may outlive this object, so each lets go of its
    // CachedValue member while that member still exists.
    for (auto* p : { gainParam.get(), panLParam.get(), panRParam.get(), muteParam.get() })
        p->detachFromCurrentValue();
}

juce::ValueTree AuxSendPlugin::create (int bus)
{
    auto v = Plugin::create (xmlTypeName);
    v.setProperty (IDs::busNum, std::max (0, bus), nullptr);
    return v;
}

// Reads the parameter rather than sendLevel, so a value set by automation is reported too.
float AuxSendPlugin::getGainDb() const
{
    return volumeFaderPositionToDB (gainParam->getCurrentValue());
}

void AuxSendPlugin::setGainDb (float db)
{
    // The fader law tops out at position 1, so asking for +12 dB gives +6 dB; -100 dB or less
    // gives position 0.
    gainParam->setParameter (decibelsToVolumeFaderPosition (db), juce::sendNotification);
}

void AuxSendPlugin::refreshAudioThreadCopies()
{
    panLawModeCopy = juce::jlimit (0, 2, (int) state.getProperty (IDs::sendPanLaw, 0));

    auto depth = (float) (double) state.getProperty (IDs::sendPanDepth, -3.0);
    // A NaN or infinite saved depth falls back to -3 dB.
    panDepthCopy = std::isfinite (depth) ? depth : -3.0f;
    followFaderCopy = (bool) state.getProperty (IDs::sendFollowsTrackFader, false);
    invertPhaseCopy = (bool) state.getProperty (IDs::invertPhase, false);
}

void AuxSendPlugin::restorePluginStateFromValueTree (const juce::ValueTree& v)
{
    Plugin::restorePluginStateFromValueTree (v);

    // The plain properties are taken as saved, or reset when absent.
    for (auto& [property, fallback] : { std::pair<juce::Identifier, juce::var> { IDs::sendPanLaw, 0 },
                                        std::pair<juce::Identifier, juce::var> { IDs::sendPanDepth, -3.0 },
                                        std::pair<juce::Identifier, juce::var> { IDs::sendFollowsTrackFader, false } })
    {
        auto value = v.getProperty (property, fallback);

        if (state.getProperty (property) != value || ! state.hasProperty (property))
            state.setProperty (property, value, nullptr);
    }

    // Unlike the three properties above, an absent phase flag is not reset by this step.
    if (v.hasProperty (IDs::invertPhase))
        invertPhase = (bool) v.getProperty (IDs::invertPhase);

    // The property callback mirrors only invertPhase, so the other three copies would stay stale
    // without this call.
    refreshAudioThreadCopies();
}

// Raises a sine/cosine pan curve to a power that sets the centre level. At pan 0 both sines are
// 0.7071 (-3 dB): exponent 2 gives 0.5 (-6 dB), 1.5 gives about -4.5 dB. Any depth not matched
// below keeps exponent 1.
void AuxSendPlugin::auxSendDepthLawGains (float x, float depth, float& left, float& right) noexcept
{
    auto exponent = 1.0f;

    if (std::abs (depth + 2.5f) < 0.0001f)        exponent = 0.8333333f;
    else if (std::abs (depth + 4.5f) < 0.0001f)   exponent = 1.5f;
    else if (std::abs (depth + 6.0f) < 0.0001f)   exponent = 2.0f;

    if (x < -1.0f)      { left = 1.0f; right = 0.0f; }
    else if (x > 1.0f)  { left = 0.0f; right = 1.0f; }
    else
    {
        auto t = (x + 1.0f) * 0.5f;
        left = std::sin (1.5707964f * (1.0f - t));
        right = std::sin (1.5707964f * t);
    }

    // Hard-panned gains of 0 and 1 are unchanged by these powers.
    left = std::pow (left, exponent);
    right = std::pow (right, exponent);
}
} // namespace audioengine
